#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test:
#   - the Linux build, once as is and once with AddressSanitizer and UndefinedBehaviorSanitizer;
#   - plain Release builds with GCC and clang, as users and packagers make them;
#   - the Debian package: built, checked with lintian, installed, used for an update, purged;
#   - the worker and dialog tests under ThreadSanitizer;
#   - each fuzz target for a short, bounded time;
#   - a short fault soak: whole updates against the simulated device with seeded faults;
#   - the 64-bit Windows build (MinGW-w64) and its tests under Wine;
#   - the Windows installer: built, installed silently under Wine, used for an update,
#     uninstalled;
#   - the page: built to WebAssembly, and whole updates through it in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=${TOLVANE_JOBS:-$(nproc)}

for preset in default sanitize; do
    echo "=== $preset build"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== $preset tests"
    # Every test is labelled (docs/testing.md), so `ctest -L unit` and the like miss none.
    unlabelled=$(ctest --preset "$preset" -N -LE . | sed -n 's/^ *Test *#[0-9]*: //p')
    [[ -z $unlabelled ]] || { echo "tests without a label: $unlabelled" >&2; exit 1; }
    ctest --preset "$preset" -j "$jobs"
done

bash scripts/test-builds.sh
bash scripts/test-deb.sh
bash scripts/test-tsan.sh
bash scripts/test-fuzz.sh
bash scripts/test-soak.sh
bash scripts/test-windows.sh
bash scripts/test-windows-installer.sh
bash scripts/test-web.sh
