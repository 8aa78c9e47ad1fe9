#!/bin/sh
# Runs a test program on a virtual X server of its own; exit code 77 (skipped) where xvfb-run is missing.
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run is missing: skipped"; exit 77; }
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
