#!/usr/bin/env bash
# Installs what is needed, builds, and updates the built-in simulated device with a sample
# package: a container with sections for two device variants, sent over a pseudo-terminal
# at the device's real line speed. Where a display is present it opens the dialog for that
# (scripts/demo-gui.sh); without one, or with --headless, the flasher does the update.
set -euo pipefail
cd "$(dirname "$0")/.."

# --latest: the flasher takes the newest release from a release catalogue the demo builds and
# serves (docs/catalogue.md), instead of the package file.
latest_mode=
if [[ ${1:-} == --latest ]]; then latest_mode=1; shift; set -- --headless "$@"; fi
if [[ ${1:-} != --headless && ( -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ) ]]; then
    exec bash scripts/demo-gui.sh
fi

source scripts/demo-setup.sh
"$build/tools/tolvane-mkimage" info "$package"
echo "Simulated device (variant 2) on $port"

set +e
if [[ -n $latest_mode ]]; then
    source scripts/demo-latest.sh
    "$build/cli/tolvane-flash" "${trust[@]}" "${latest[@]}" --port "$port"
else
    "$build/cli/tolvane-flash" "${trust[@]}" --port "$port" "$package"
fi
status=$?
set -e
sleep 0.2
echo "Device: $(grep '^VERIFY' "$demo/device.log" | tail -n 1)"
exit $status
