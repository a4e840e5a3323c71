#!/usr/bin/env bash
# Installs what is needed, builds, and updates the built-in simulated device with a sample
# package: a container with sections for two device variants, sent over a pseudo-terminal
# at the device's real line speed. Where a display is present it opens the dialog for that
# (scripts/demo-gui.sh); without one, or with --headless, the flasher does the update.
# It builds only the programs the demo runs and prints a line a step (the build's output goes
# to build/default/demo/setup.log, shown if a step fails); the result and what the device
# holds are the last lines.
set -euo pipefail
cd "$(dirname "$0")/.."

# --latest: the flasher takes the newest release from a release catalogue the demo builds and
# serves (docs/catalogue.md), instead of the package file.
latest_mode=
headless=
for argument in "$@"; do
    case $argument in
        --latest) latest_mode=1 headless=1 ;;
        --headless) headless=1 ;;
        *)
            echo "usage: bash scripts/demo.sh [--headless] [--latest]" >&2
            exit 64
            ;;
    esac
done
if [[ -z $headless && ( -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ) ]]; then
    exec bash scripts/demo-gui.sh
fi

demo_targets=(tolvane-flash)
source scripts/demo-setup.sh
echo "Sample package: $package (sections for variants 1 and 2, signed with the development key)"
echo "Simulated device (variant 2) on $port; updating it with tolvane-flash:"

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
