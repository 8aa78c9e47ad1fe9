#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, once; does nothing when all are present.
# Another package job (a new machine's own at boot, an unattended upgrade, apt-get in another terminal) may hold the
# package locks: the script waits for them, up to DEPS_LOCK_WAIT seconds (600 by default), saying so on one line.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev binutils lld
    libgtest-dev libgmock-dev libbenchmark-dev
    zlib1g-dev libzip-dev libssl-dev libpcre2-dev libfmt-dev libcurl4-openssl-dev nghttp2-server nginx-light
    duktape-dev libglib2.0-dev gsettings-desktop-schemas
    python3 python3-yaml python3-jwt python3-cryptography rapidjson-dev libyaml-dev libexpat1-dev libpugixml-dev xdelta3 zsync openssl osslsigncode curl zip unzip
    desktop-file-utils libglib2.0-bin iproute2 linux-kbuild-6.1 llvm-14
    libsecret-1-dev gnome-keyring libsecret-tools dbus-daemon libpsl-dev publicsuffix
    libgtk-3-dev libwebkit2gtk-4.1-dev libgdk-pixbuf-2.0-dev libnotify-dev libx11-dev xvfb xauth xdotool openbox xsettingsd python3-pil python3-gi gir1.2-glib-2.0
    gdb stress-ng
)

# One query for all: the test command runs this script every time, and a query per package takes seconds on a busy
# machine.
installed=" $(dpkg-query -W -f='${Package}:${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null |
    sed -n 's/:ii *$//p' | tr '\n' ' ' || true) "
missing=()
for p in "${packages[@]}"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "Missing packages and not root: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

lock_wait="${DEPS_LOCK_WAIT:-600}"
deadline=$(($(date +%s) + lock_wait))
lists_lock=/var/lib/apt/lists/lock
install_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/cache/apt/archives/lock)

# The process that holds a lock on the file, as "process 1234 (apt-get)"; nothing when none does. apt and dpkg take
# their locks with fcntl, which the kernel lists in /proc/locks by device and inode (waiters, marked "->", hold none).
# Read there, it needs no tool that a fresh machine may lack, and a lock file merely left open does not count.
lock_holder() {
    local file="$1" dev inode id
    [[ -e "$file" ]] || return 0
    read -r dev inode < <(stat -c '%d %i' "$file")
    id=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$inode")
    awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks | while read -r pid; do
        if [[ "$pid" -gt 0 && -r "/proc/$pid/comm" ]]; then
            echo "process $pid ($(<"/proc/$pid/comm"))"
        else
            echo "another process"
        fi
    done
}

give_up() {
    echo "deps.sh: the package lock $1 is still held by $2 after ${lock_wait} s of waiting; run" \
        "bash scripts/deps.sh (or the test command) again once that package job has ended, or with DEPS_LOCK_WAIT set" \
        "to more seconds." >&2
}

# Waits until no process holds any of the named locks, saying once which lock it waits for and who holds it; false,
# with a sentence naming the lock and what to run again, when one is still held at the deadline.
wait_for_locks() {
    local file holder said=""
    while true; do
        holder=""
        for file in "$@"; do
            holder=$(lock_holder "$file")
            [[ -n "$holder" ]] && break
        done
        [[ -z "$holder" ]] && return 0
        if [[ $(date +%s) -ge $deadline ]]; then
            give_up "$file" "$holder"
            return 1
        fi
        if [[ "$said" != "$file" ]]; then
            echo "deps.sh: waiting up to $((deadline - $(date +%s))) s for the package lock $file, held by $holder" \
                "(another package job is running)"
            said="$file"
        fi
        sleep 1
    done
}

# Runs an apt-get command once the locks are free. apt-get waits for the dpkg locks itself for as long as
# DPkg::Lock::Timeout says, but not for the lists lock of "update"; and another job may take a lock between the wait
# here and apt-get's own start. A command that failed for a lock (its own words, "Could not get lock") waits again.
apt_get() {
    local status errors
    errors=$(mktemp)
    while true; do
        wait_for_locks "$lists_lock" "${install_locks[@]}" || { rm -f "$errors"; return 1; }
        status=0
        { $sudo apt-get -o DPkg::Lock::Timeout=$((deadline - $(date +%s) > 0 ? deadline - $(date +%s) : 0)) "$@" \
            2>&1 1>&3 | tee "$errors" >&2; } 3>&1 || status=$?
        if [[ $status -eq 0 ]] || ! grep -q 'Could not get lock' "$errors"; then
            rm -f "$errors"
            return $status
        fi
        if [[ $(date +%s) -ge $deadline ]]; then
            give_up "$(grep -o -m1 '/[^ ]*lock[^ .]*' "$errors" || echo "$lists_lock")" "another package job"
            rm -f "$errors"
            return $status
        fi
    done
}

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
