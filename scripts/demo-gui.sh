#!/usr/bin/env bash
# The "Firmware Update" dialog against the built-in simulated device: installs what is needed,
# builds, makes a sample package, starts the simulated device on a pseudo-terminal at the
# device's real line speed, and opens the dialog with that device listed as a Quarnel port
# (COM256). Choose the sample package with Browse, then press Update.
# Without a display ($DISPLAY or $WAYLAND_DISPLAY) it runs the headless demo (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    echo "No display (\$DISPLAY and \$WAYLAND_DISPLAY are unset): running the headless demo instead."
    exec bash scripts/demo.sh --headless
fi

demo_targets=(tolvane)
source scripts/demo-setup.sh
echo "Simulated device (variant 2) on $port, listed as \"Quarnel Debug Port (COM256)\"."
echo "In the dialog: press Browse and choose the sample package"
echo "    $package"
echo "then press Update. Close the dialog to end the demo."

set +e
"$build/app/qt/tolvane" "${trust[@]}" --bind COM256="$port" --maker-port COM256
status=$?
set -e
if grep -q '^VERIFY' "$demo/device.log"; then
    echo "Device: $(grep '^VERIFY' "$demo/device.log" | tail -n 1)"
fi
exit $status
