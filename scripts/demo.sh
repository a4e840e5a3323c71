#!/usr/bin/env bash
# Installs what is needed, builds, and updates the built-in simulated device with a sample
# package: a container with sections for two device variants, sent over a pseudo-terminal
# at the device's real line speed. Where a display is present it opens the dialog for that
# (scripts/demo-gui.sh); without one, or with --headless, the flasher does the update.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} != --headless && ( -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ) ]]; then
    exec bash scripts/demo-gui.sh
fi

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

build=build/default
demo=$build/demo
mkdir -p "$demo"
sim_pid=
trap '[[ -n $sim_pid ]] && kill $sim_pid 2>/dev/null; wait 2>/dev/null || true' EXIT

# The sample package: variant 1 gets one region, variant 2 (the simulated device) three.
"$build/tools/tolvane-mkimage" image -o "$demo/variant1.bin" random:64K:1
"$build/tools/tolvane-mkimage" image -o "$demo/variant2.bin" random:160K:2 random:48K:3 random:16K:4
"$build/tools/tolvane-mkimage" container -o "$demo/sample-package.bin" 1="$demo/variant1.bin" 2="$demo/variant2.bin"
"$build/tools/tolvane-mkimage" info "$demo/sample-package.bin"

"$build/tools/tolvane-simdev" --variant 2 --baud 921600 >"$demo/device.log" 2>&1 &
sim_pid=$!
port=
for _ in $(seq 1 200); do
    port=$(awk '/^PORT /{print $2; exit}' "$demo/device.log")
    [[ -n $port ]] && break
    sleep 0.02
done
[[ -n $port ]] || { echo "the simulated device did not start" >&2; exit 1; }
echo "Simulated device (variant 2) on $port"

set +e
"$build/cli/tolvane-flash" --port "$port" "$demo/sample-package.bin"
status=$?
set -e
sleep 0.2
echo "Device: $(grep '^VERIFY' "$demo/device.log" | tail -n 1)"
exit $status
