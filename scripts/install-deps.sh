#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tools and the tests need.
set -euo pipefail

packages=(
    cmake g++ make pkg-config   # toolchain
    libssl-dev                  # MD5 from OpenSSL's libcrypto
    libgtest-dev libgmock-dev   # tests
    qt6-base-dev                # the dialog (Qt 6 Widgets) and its tests (Qt Test)
    qt6-wayland                 # the dialog on a Wayland desktop without X
    libudev-dev                 # port arrivals and removals
    libcli11-dev                # the flasher's command line
    nlohmann-json3-dev          # the flasher's JSON Lines output
    libmosquitto-dev libpq-dev  # records to an MQTT broker (the flasher) and into PostgreSQL (tolvane-records)
    mosquitto mosquitto-clients postgresql openssl python3
                                # the factory tests: a real broker and database, a test CA, free ports
    libcurl4-openssl-dev        # the release catalogue over HTTPS
    nginx openssl curl python3-cryptography
                                # the catalogue's tests: an HTTPS server, a test authority, forged metadata
    fonts-liberation            # the dialog's font where Arial is missing (metric-compatible)
    coreutils gawk              # the end-to-end test scripts
    clang libclang-rt-14-dev    # the fuzz targets (libFuzzer, ASan, UBSan)
    clang-format clang-tidy shellcheck
                                # the style checks (scripts/check-style.sh)
    g++-mingw-w64-x86-64        # the 64-bit Windows build
    wine64 wine                 # the Windows build's tests
    fonts-wine libxrender1 libxrandr2 libxi6 libxcursor1 libxinerama1 libxcomposite1 libxfixes3
                                # what Wine needs to draw windows on X
    xvfb xauth imagemagick      # the Windows dialog's test under Xvfb, and its screenshot
    at-spi2-core python3-pyatspi dbus
                                # the Qt dialog read through AT-SPI (tests/qt/atspi_dialog_test.sh)
    nsis zip                    # the Windows installer and the portable zip
    dpkg-dev lintian file desktop-file-utils appstream
                                # the Debian package: its build, lintian, and the install test
    emscripten                  # the page: the update core in WebAssembly
    chromium                    # the page's tests and benchmark, in a real browser
)
# Node.js comes with emscripten; npm (the page's test driver, pinned by its lockfile) is a
# package of its own on Debian, but part of Node.js where that came from elsewhere.
command -v npm >/dev/null || packages+=(npm)

as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
