#!/bin/sh
# Runs a test program on a virtual X server of its own; exit code 77 (skipped) where xvfb-run is missing.
# -noreset: by default the server resets whenever its last client leaves, and a client connecting during the reset is
# refused. Tests that look for windows open and close a connection per look, so a child program starting just then
# failed to open the display.
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run is missing: skipped"; exit 77; }
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"
