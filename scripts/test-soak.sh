#!/usr/bin/env bash
# Short fault soak for CI: 51 updates of tolvane-flash against tolvane-simdev over
# pseudo-terminals in real time, three of every fault kind, each with its own seeded fault.
# Fails on any run whose outcome is not the one its fault calls for, on a hang, and on a
# success whose flash differs from the image. Takes about two minutes on two cores.
#
#   bash scripts/test-soak.sh                       # the CI soak (seeds 1..51)
#   SOAK_SEED=7000 bash scripts/test-soak.sh        # the same with other seeds
#   bash scripts/test-soak.sh --runs 1000           # any tolvane-soak options go through
#
# A failing run prints the seed and the command that repeats it.
set -euo pipefail
cd "$(dirname "$0")/.."

# SOAK_JOBS: the runs at once (two, as on CI); TOLVANE_JOBS: the build's parallelism.
jobs=${SOAK_JOBS:-2}
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${TOLVANE_JOBS:-$(nproc)}" --target tolvane-soak tolvane-flash tolvane-simdev

args=(--runs 51 --each-kind)
# Options given on the command line replace the short set.
[[ $# -gt 0 ]] && args=()
exec build/default/tests/soak/tolvane-soak --seed "${SOAK_SEED:-1}" --jobs "$jobs" "${args[@]}" "$@"
