#!/usr/bin/env bash
# Installs the Debian packages (and npm packages) that building, running or
# testing needs. Idempotent: only what is missing is installed.
#   scripts/deps.sh app    - what building and running the app needs
#   scripts/deps.sh test   - everything the test suite needs as well
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat << 'EOF'
Usage: scripts/deps.sh [app|test]

Installs the Debian packages (apt-get, with sudo when not root) and the npm
packages that building, running or testing needs. Only what is missing is
installed; a second run changes nothing.

  app          what building and running the app needs
  test         everything the test suite needs as well (default)
  -h, --help   print this and exit (checks and installs nothing)
EOF
}

kind="${1:-test}"
case "$kind" in
    -h | --help) usage; exit 0 ;;
    app | test) ;;
    *) echo "deps: unknown kind '$kind'" >&2; usage >&2; exit 2 ;;
esac

build_packages=(
    cmake g++ make pkg-config ccache git dpkg-dev
    juce-modules-source
    libflac-dev libvorbis-dev libogg-dev
    libavahi-client-dev libdbus-1-dev
    libjack-jackd2-dev
    libasound2-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
    libnats-dev libssl-dev
    fonts-league-spartan
)
app_packages=(
    xvfb xauth iproute2
    espeak-ng sox
)
test_packages=(
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth x11-utils iproute2 procps
    python3-websockets
    liblo-tools
    jackd2
    curl
    dbus avahi-daemon avahi-utils
    chromium fonts-dejavu-core
    ardour lilv-utils lv2-dev
    xdotool imagemagick
    clang libclang-rt-dev
    lintian
    nats-server
)

packages=("${build_packages[@]}" "${app_packages[@]}")
if [ "$kind" = test ]; then
    packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then
    sudo_cmd=(sudo)
fi

# Node.js and npm may come from Debian or be on the machine already.
if ! command -v npm > /dev/null; then
    for p in nodejs npm; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "deps: installing ${missing[*]}"
    # The tests start their own D-Bus and Avahi daemons inside network
    # namespaces; installing the packages must not start machine-wide ones
    # (Avahi would announce this machine on the real network).
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" > /dev/null
        "${sudo_cmd[@]}" chmod 755 "$policy"
        trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
    fi
    # jackd2 asks whether to enable realtime scheduling for the audio group;
    # the tests run their JACK servers without it.
    echo "jackd2 jackd2/tweak-rt-limits boolean false" | "${sudo_cmd[@]}" debconf-set-selections
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "deps: all ${#packages[@]} Debian packages present"
fi

# npm packages: the QR code library the app embeds, and for tests the peers.
npm_flags=(--no-audit --no-fund --loglevel=error)
if [ "$kind" != test ]; then
    npm_flags+=(--omit=dev)
fi
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ] \
    || { [ "$kind" = test ] && { [ ! -d node_modules/ws ] || [ ! -d node_modules/jsqr ]; }; }; then
    echo "deps: installing npm packages (${kind})"
    npm ci "${npm_flags[@]}"
else
    echo "deps: npm packages present"
fi
