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

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

build=build/default
demo=$build/demo
mkdir -p "$demo"
sim_pid=
trap '[[ -n $sim_pid ]] && kill $sim_pid 2>/dev/null; wait 2>/dev/null || true' EXIT

# The sample package, as scripts/demo.sh makes it: variant 1 gets one region, variant 2 (the
# simulated device) three.
"$build/tools/tolvane-mkimage" image -o "$demo/variant1.bin" random:64K:1
"$build/tools/tolvane-mkimage" image -o "$demo/variant2.bin" random:160K:2 random:48K:3 random:16K:4
"$build/tools/tolvane-mkimage" container -o "$demo/sample-package.bin" 1="$demo/variant1.bin" 2="$demo/variant2.bin"

"$build/tools/tolvane-simdev" --variant 2 --baud 921600 >"$demo/device.log" 2>&1 &
sim_pid=$!
port=
for _ in $(seq 1 200); do
    port=$(awk '/^PORT /{print $2; exit}' "$demo/device.log")
    [[ -n $port ]] && break
    sleep 0.02
done
[[ -n $port ]] || { echo "the simulated device did not start" >&2; exit 1; }

package=$(realpath "$demo/sample-package.bin")
echo "Simulated device (variant 2) on $port, listed as \"Quarnel Debug Port (COM256)\"."
echo "In the dialog: press Browse and choose the sample package"
echo "    $package"
echo "then press Update. Close the dialog to end the demo."

set +e
"$build/app/qt/tolvane" --bind COM256="$port" --maker-port COM256
status=$?
set -e
if grep -q '^VERIFY' "$demo/device.log"; then
    echo "Device: $(grep '^VERIFY' "$demo/device.log" | tail -n 1)"
fi
exit $status
