#!/usr/bin/env bash
# The program's main job, end to end: installs what is missing, builds the optimised host with the demo skin
# embedded, writes and serves a demo repository on loopback, and lets the host's demo workflow install its build into
# the demo folder; then compares the folder with the build. Exits with the host's code (1 when the trees differ).
#
#   bash scripts/run.sh [--headless]
#
# --headless runs the host as its self-update runner (no window, no web engine). Without a display the window opens
# on a virtual X server of its own (xvfb-run -a), and the host answers its own message boxes (--cmdline) and closes
# its window a few seconds after the outcome. The demo folder is build/demo/folder/ of the clone; its state file lies
# beside it (folder.json); removing both resets the demo, and a later run installs the build again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# It answers its command line as every program of the project does: -h/--help and -v/--version alone (exit 0), one
# line and exit code 2 for anything else it does not take.
usage="usage: bash scripts/run.sh [--headless]
Builds the optimised host with the demo skin, serves the demo repository on loopback and installs its build."
headless=0
for argument in "$@"; do
    case "$argument" in
    --headless) headless=1 ;;
    -h | --help | -v | --version)
        if [[ $# -ne 1 ]]; then
            echo "scripts/run.sh: $argument takes no other argument (bash scripts/run.sh --help shows the usage)" >&2
            exit 2
        fi
        if [[ $argument == -h || $argument == --help ]]; then
            echo "$usage"
        else
            echo "run.sh $(sed -n 's/.*PROGRAM_VERSION = "\(.*\)";/\1/p' core/programargs.h)"
        fi
        exit 0
        ;;
    -*) echo "scripts/run.sh: unknown option $argument (bash scripts/run.sh --help shows the usage)" >&2; exit 2 ;;
    *) echo "scripts/run.sh: \"$argument\" is no option (bash scripts/run.sh --help shows the usage)" >&2; exit 2 ;;
    esac
done

# One run at a time in a clone: a second would rebuild the program and rewrite the repository under the first.
# The lock goes with the process that holds it, however it ends.
mkdir -p build
exec 9>build/run.lock
if ! flock -n 9; then
    echo "scripts/run.sh: another run is under way in this clone ($root); wait for it to end, or run from another clone (each has its demo folder and its runtime folder)" >&2
    exit 1
fi

scripts/deps.sh

export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
jobs="${JOBS:-$(nproc)}"

echo "== build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DXJQ_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" --target xjqhost
host="$root/build/release/host/xjqhost"

echo "== demo repository"
demo="$root/build/demo"
repo="$demo/repo"
rm -rf "$repo"
mkdir -p "$demo"
/usr/bin/python3 tools/mkrepo.py demo "$repo"

# The server prints its port first; it stops by itself after five minutes without requests, and at the end of this script.
# It and the program do not inherit the run's lock: a process they leave behind must not hold it.
portfile="$demo/server.out"
: >"$portfile"
/usr/bin/python3 tools/repo_server.py "$repo" --log "$demo/requests.log" --idle 300 >"$portfile" 2>"$demo/server.err" 9>&- &
server=$!
stop_server() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
trap stop_server EXIT
port=""
for _ in $(seq 1 100); do
    port=$(head -n 1 "$portfile" | tr -dc '0-9')
    [[ -n "$port" ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if [[ -z "$port" ]]; then
    echo "the demo repository server did not start (see $demo/server.err)" >&2
    exit 1
fi

# Each clone has a demo folder and a runtime folder of its own, so that runs in two clones at once neither install into
# one folder nor meet as one application's instances (whose lock and socket the runtime folder holds). The session's
# display and message bus stay reachable: their sockets are named by absolute paths into the session's own folder.
folder="$demo/folder/"
runtime="$demo/run"
mkdir -p -m 700 "$runtime"
session_runtime="${XDG_RUNTIME_DIR:-}"
if [[ $session_runtime == /* ]]; then
    if [[ -n "${WAYLAND_DISPLAY:-}" && $WAYLAND_DISPLAY != /* ]]; then
        export WAYLAND_DISPLAY="$session_runtime/$WAYLAND_DISPLAY"
    fi
    if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" && -S "$session_runtime/bus" ]]; then
        export DBUS_SESSION_BUS_ADDRESS="unix:path=$session_runtime/bus"
    fi
fi
export XDG_RUNTIME_DIR="$runtime"
log="$demo/host.developer.log"
rm -f "$log"
arguments=(--demorepo="http://127.0.0.1:$port/" --demodir="$folder" --debug --debugdir="$demo")
launcher=()
if [[ $headless -eq 1 ]]; then
    arguments+=(--wfselfupdate --cmdline)
elif [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    arguments+=(--cmdline)
    launcher=(xvfb-run -a)
fi

echo "== run: ${launcher[*]} $host ${arguments[*]}"
set +e
# A web proxy of the environment must not carry loopback requests.
env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY "${launcher[@]}" "$host" "${arguments[@]}" 9>&-
code=$?
set -e
stop_server
trap - EXIT

if ! diff -r "$repo/build1" "$folder" >"$demo/diff.txt" 2>&1; then
    echo "the demo folder differs from the demo build (see $demo/diff.txt)" >&2
    [[ $code -eq 0 ]] && code=1
fi
echo "demo folder: $folder"
echo "state file: ${folder%/}.json (reset: rm -rf '$folder' '${folder%/}.json')"
echo "demo build: $repo/build1"
echo "log: $log"
echo "exit code: $code"
exit "$code"
