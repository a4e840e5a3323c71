#!/usr/bin/env bash
# A whole shift for the station, by hand (about ten minutes on two cores): one
# `tolvane-flash --watch` through 2,000 simulated units on eight hub ports, with silent,
# verify-refusing and vanishing units among them, then 100 runs of `--every-port` on sixteen
# devices. Prints the flasher's descriptors, threads and memory as it goes; fails when any unit
# lacks its one result, when descriptors or threads differ between units, or when memory grew by
# more than 1 MB from unit 100 to the end. Figures: bench/README.md.
#   scripts/endurance.sh [UNITS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
units=${1:-2000}
runs=${2:-100}

cmake --preset default >/dev/null
cmake --build --preset default -j "${TOLVANE_JOBS:-$(nproc)}" --target tolvane-flash tolvane-simdev tolvane-mkimage tolvane-sysfs-scene
bash tests/e2e/station_endurance.sh build/default "$units" 8 --max-growth-kb 1024
bash tests/e2e/station_every_port_loop.sh build/default "$runs" 16
