#!/usr/bin/env bash
# The local HTTP server against nginx (one worker) on the same files, both on loopback, driven by wrk in one run:
# 64 connections on a 13-byte file and 16 connections on a 1 MiB file, 10 s each. Prints both rates, the ratio of
# the small-file rates (goal: at least 0.5) and the 1 MiB throughput of each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds="${BENCH_SECONDS:-10}"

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

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DXJQ_TESTS=OFF >/dev/null
cmake --build build/release --target xjqserve >/dev/null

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
# nginx's worker may run as another user: the files must be readable to all.
chmod 755 "$work" "$work/www"
printf 'hello, world\n' >"$work/www/small.txt"
head -c 1048576 /dev/urandom >"$work/www/big.bin"
chmod 644 "$work/www/small.txt" "$work/www/big.bin"

# Our server: its first line names the port.
build/release/tools/xjqserve "$work/www" >"$work/xjqserve.out" &
server_pid=$!
for _ in $(seq 100); do
    [[ -s "$work/xjqserve.out" ]] && break
    sleep 0.05
done
ours=$(sed -n '1s/.*://p' "$work/xjqserve.out")

# nginx on a free loopback port, one worker, no logs.
theirs=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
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
    curl -s -o /dev/null "http://127.0.0.1:$theirs/small.txt" && break
    sleep 0.05
done

# Requests per second and transfer per second of one wrk run.
measure() {
    local out
    out=$(wrk -t2 -c"$1" -d"${seconds}s" "$2")
    echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")"
}

read -r ours_small _ < <(measure 64 "http://127.0.0.1:$ours/small.txt")
read -r theirs_small _ < <(measure 64 "http://127.0.0.1:$theirs/small.txt")
read -r _ ours_big < <(measure 16 "http://127.0.0.1:$ours/big.bin")
read -r _ theirs_big < <(measure 16 "http://127.0.0.1:$theirs/big.bin")

ratio=$(awk -v a="$ours_small" -v b="$theirs_small" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "13-byte file, 64 connections: xjqserve ${ours_small} req/s, nginx ${theirs_small} req/s, ratio ${ratio} (goal >= 0.5)"
echo "1 MiB file, 16 connections:   xjqserve ${ours_big}/s, nginx ${theirs_big}/s"
