#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, once; does nothing when all are present.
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
    gdb
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "Missing packages and not root: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
