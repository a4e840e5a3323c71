#!/usr/bin/env bash
# Runs the full-update benchmark of an existing build: tolvane-bench-update starts the
# simulated device and the flasher of that build, times unpaced and paced updates of a 1 MiB
# image, and prints the table. Builds nothing.
#
#   bench/run_update_bench.sh [BUILD_DIR] [tolvane-bench-update options...]
#
# BUILD_DIR defaults to build/default (the "default" preset). Options go to the program,
# e.g. --runs 5, --mode paced, --check (exit 1 when a paced target is missed).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

build=$repo/build/default
if [[ $# -gt 0 && $1 != -* ]]; then
    build=$1
    shift
fi
program=$build/bench/tolvane-bench-update
if [[ ! -x $program ]]; then
    echo "run_update_bench.sh: no $program; build first, e.g." >&2
    echo "  cmake --preset default && cmake --build --preset default" >&2
    exit 1
fi
for tool in tools/tolvane-simdev cli/tolvane-flash; do
    if [[ ! -x $build/$tool ]]; then
        echo "run_update_bench.sh: no $build/$tool; build the whole tree first" >&2
        exit 1
    fi
done
# The programs of this build directory, wherever it was configured from.
exec "$program" --simdev "$build/tools/tolvane-simdev" --flash "$build/cli/tolvane-flash" "$@"
