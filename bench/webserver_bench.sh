#!/usr/bin/env bash
# The local HTTP server (xjqserve) against nginx on the same files, both on loopback, driven by wrk: 32 connections on
# a 4 KiB file and 16 connections on a 1 MiB file. nginx runs as many worker processes as xjqserve has busy threads,
# with sendfile as its documentation advises. The two servers take turns, ROUNDS rounds (default 7) of BENCH_SECONDS
# (default 5) per file and server; each round gives the ratio of the rates and of the CPU time per request (ours over
# nginx's), and the script prints the median of the per-round ratios with their range, and the load average.
# Goals: at least 0.8 of nginx's rate; at most 1.5 times its CPU per request. Last, when strace is there, one traced
# run per server on the 4 KiB file gives the system calls per request, a figure the machine's load does not move.
#
# Takes the optimised xjqserve from XJQSERVE (default build/release/tools/xjqserve; build it with
# `cmake --build build/release --target xjqserve`); it builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${BENCH_SECONDS:-5}"
rounds="${ROUNDS:-7}"
xjqserve="${XJQSERVE:-build/release/tools/xjqserve}"
[[ -x "$xjqserve" ]] || { echo "no xjqserve at $xjqserve: build the release tree first" >&2; exit 2; }

# wrk and nginx come from Debian's packages; installed here when missing, as the other build steps do.
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
if [[ ${#need[@]} -gt 0 ]]; then
    sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx"
# nginx's workers may run as another user: the files must be readable to all.
chmod 755 "$work" "$work/www"
head -c 4096 /dev/urandom >"$work/www/small.bin"
head -c 1048576 /dev/urandom >"$work/www/big.bin"
chmod 644 "$work/www/small.bin" "$work/www/big.bin"

# Our server: its first line names the port.
"$xjqserve" "$work/www" >"$work/xjqserve.out" &
server_pid=$!
for _ in $(seq 100); do
    [[ -s "$work/xjqserve.out" ]] && break
    sleep 0.05
done
ours=$(sed -n '1s/.*://p' "$work/xjqserve.out")

# CPU ticks (user + system) of the processes given, their threads included.
ticks() {
    local total=0 pid
    for pid in "$@"; do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    echo "$total"
}

# xjqserve's busy threads: those that used at least a tenth of the busiest one's CPU during a short load.
wrk -t2 -c32 -d2s "http://127.0.0.1:$ours/small.bin" >/dev/null
workers=$(for task in /proc/"$server_pid"/task/*; do awk '{print $14 + $15}' "$task/stat"; done |
    sort -n | awk '{ v[NR] = $1 } END { n = 0; for (i = 1; i <= NR; i++) if (v[i] * 10 >= v[NR] && v[i] > 0) n++; print (n > 0 ? n : 1) }')

theirs=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server { listen 127.0.0.1:$theirs; root $work/www; }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$theirs/small.bin" && break
    sleep 0.05
done
nginx_pids=("$nginx_pid" $(pgrep -P "$nginx_pid" || true))

# Both serve the same bytes.
for file in small.bin big.bin; do
    for port in "$ours" "$theirs"; do
        curl -sf "http://127.0.0.1:$port/$file" | cmp -s - "$work/www/$file" ||
            { echo "port $port serves $file wrongly" >&2; exit 1; }
    done
done

# One wrk run against a server: "requests/s CPU-ticks-per-request".
measure() {
    local connections=$1 url=$2 before after out requests
    shift 2
    before=$(ticks "$@")
    out=$(wrk -t2 -c"$connections" -d"${seconds}s" "$url")
    after=$(ticks "$@")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk -v t=$((after - before)) -v r="$requests" 'BEGIN { print (r > 0 ? t / r : 0) }')"
}

: >"$work/rounds"
for round in $(seq "$rounds"); do
    for file in small.bin:32 big.bin:16; do
        name=${file%%:*}
        connections=${file##*:}
        # Which server goes first alternates, so that neither always meets the other's aftermath.
        if ((round % 2)); then
            read -r ours_rate ours_cpu < <(measure "$connections" "http://127.0.0.1:$ours/$name" "$server_pid")
            read -r theirs_rate theirs_cpu < <(measure "$connections" "http://127.0.0.1:$theirs/$name" "${nginx_pids[@]}")
        else
            read -r theirs_rate theirs_cpu < <(measure "$connections" "http://127.0.0.1:$theirs/$name" "${nginx_pids[@]}")
            read -r ours_rate ours_cpu < <(measure "$connections" "http://127.0.0.1:$ours/$name" "$server_pid")
        fi
        echo "$name $ours_rate $theirs_rate $ours_cpu $theirs_cpu" >>"$work/rounds"
    done
done

# System calls per request of a short run under strace (every thread of the processes given); "-" without strace.
syscalls() {
    local connections=$1 url=$2 pid task tracer out requests calls
    shift 2
    command -v strace >/dev/null || { echo "-"; return; }
    local args=()
    for pid in "$@"; do args+=(-p "$pid"); done
    strace -f -c -o "$work/strace" "${args[@]}" 2>/dev/null &
    tracer=$!
    # The run starts once strace holds every thread, so that no request goes uncounted.
    for pid in "$@"; do
        for task in /proc/"$pid"/task/*; do
            until [[ $(awk '/^TracerPid:/ {print $2}' "$task/status" 2>/dev/null || echo 1) != 0 ]]; do
                kill -0 "$tracer" 2>/dev/null || { echo "-"; return; }
                sleep 0.01
            done
        done
    done
    out=$(wrk -t2 -c"$connections" -d2s "$url")
    kill -INT "$tracer"
    wait "$tracer" || true
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    calls=$(awk '$NF == "total" {print $4}' "$work/strace")
    awk -v c="${calls:-0}" -v r="${requests:-0}" 'BEGIN { if (r > 0 && c > 0) printf "%.1f\n", c / r; else print "-" }'
}
ours_calls=$(syscalls 32 "http://127.0.0.1:$ours/small.bin" "$server_pid")
theirs_calls=$(syscalls 32 "http://127.0.0.1:$theirs/small.bin" "${nginx_pids[@]}")

python3 - "$work/rounds" "$workers" "$ours_calls" "$theirs_calls" <<'PY'
import os, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, ours, theirs, ours_cpu, theirs_cpu = line.split()
    rows.setdefault(name, []).append((float(ours), float(theirs), float(ours_cpu), float(theirs_cpu)))
def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"
print(f"nginx workers: {sys.argv[2]}; load average {os.getloadavg()[0]:.1f}")
for name, label in (("small.bin", "4 KiB file, 32 connections"), ("big.bin", "1 MiB file, 16 connections")):
    r = rows[name]
    rates = [o / t for o, t, _, _ in r if t > 0]
    cpu = [oc / tc for _, _, oc, tc in r if tc > 0]
    print(f"{label}: xjqserve/nginx rate {spread(rates)} (goal >= 0.8), CPU per request {spread(cpu) if cpu else '-'}"
          f" (goal <= 1.5); medians {statistics.median(o for o, _, _, _ in r):.0f} vs"
          f" {statistics.median(t for _, t, _, _ in r):.0f} req/s, n={len(r)}")
print(f"system calls per request (4 KiB file, traced): xjqserve {sys.argv[3]}, nginx {sys.argv[4]}")
PY
