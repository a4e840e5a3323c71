#!/usr/bin/env bash
# The builds users and packagers make, without the developers' presets: a plain Release build
# with Debian's GCC and one with clang, programs only. Warnings are shown (they are on
# everywhere) but stop only the presets' builds; these must build whatever the compiler's
# version warns about.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TOLVANE_JOBS:-$(nproc)}
build() {
    local dir=$1; shift
    echo "=== plain build: $*"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" 2>&1 | tee "$dir/build.log" | grep -E "warning:|error:" || true
    for program in cli/tolvane-flash tools/tolvane-mkimage tools/tolvane-simdev app/qt/tolvane; do
        [[ -x "$dir/$program" ]] || { echo "missing $dir/$program" >&2; exit 1; }
    done
    "$dir/tools/tolvane-mkimage" image -o "$dir/check.bin" random:4K:1 >/dev/null
    "$dir/tools/tolvane-mkimage" info "$dir/check.bin" >/dev/null
}
build build/release-gcc -DCMAKE_CXX_COMPILER=g++
build build/release-clang -DCMAKE_CXX_COMPILER=clang++
echo "plain Release builds with GCC and clang: done"
