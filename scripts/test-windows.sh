#!/usr/bin/env bash
# Cross-builds the Windows programs and their tests (MinGW-w64, the `windows` preset) and runs
# the tests under Wine: the platform-neutral tests, the Windows sources' own tests, and the
# flasher end to end against the simulated device, which runs as a Linux program (built
# from the `default` preset) on a pseudo-terminal that Wine sees as a COM port.
# TOLVANE_JOBS=N sets the build and test parallelism (default: the number of processors).
# Needs the Debian packages g++-mingw-w64-x86-64, wine64 and, for the dialog's test, xvfb and
# xauth (scripts/install-deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TOLVANE_JOBS:-$(nproc)}
build=build/windows
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
for tool in x86_64-w64-mingw32-g++-posix "$wine" "$wineserver"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

echo "=== Linux tools for the end-to-end tests (default preset)"
[[ -f build/default/CMakeCache.txt ]] || cmake --preset default
cmake --build build/default -j "$jobs" --target tolvane-simdev tolvane-mkimage

echo "=== windows configure"
cmake --preset windows

# The build runs the test programs to list their tests, so the prefixes must exist first.
# They are the build's own: the tests' emulator points at wineprefix, and the discovery tests,
# which enter devices in Wine's registry, have wineprefix-discovery. (The dialog's Xvfb test
# sets up a prefix of its own.)
export WINEDEBUG=-all
prefixes=("$PWD/$build/wineprefix" "$PWD/$build/wineprefix-discovery")
for prefix in "${prefixes[@]}"; do
    if [[ ! -f $prefix/system.reg ]]; then
        echo "=== Wine prefix $prefix"
        # No 32-bit Wine here: the prefix update's complaint about syswow64 is harmless.
        WINEPREFIX=$prefix "$wine" wineboot --init >/dev/null 2>&1 || true
        WINEPREFIX=$prefix "$wineserver" --wait
    fi
done

# While no Windows program runs, Wine shuts a prefix's system services down, and the next
# program waits seconds for them to start again. A console waiting for input keeps them up.
keepers=()
keeper_fds=()
keeper_dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-wine-keepers.XXXXXX")
stop_keepers() {
    local pid
    for pid in "${keepers[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    local fd
    for fd in "${keeper_fds[@]}"; do exec {fd}>&-; done
    rm -rf "$keeper_dir"
}
trap stop_keepers EXIT
for i in "${!prefixes[@]}"; do
    mkfifo "$keeper_dir/$i"
    # Held open for writing here, so the console never reads an end of input.
    exec {fd}<>"$keeper_dir/$i"
    keeper_fds+=("$fd")
    WINEPREFIX=${prefixes[$i]} "$wine" cmd.exe <"$keeper_dir/$i" >/dev/null 2>&1 &
    keepers+=($!)
done

echo "=== windows build"
cmake --build --preset windows -j "$jobs"

echo "=== windows tests (under Wine)"
ctest --preset windows -j "$jobs"
