# Shared by the demo scripts (sourced, not run): installs, builds, makes and signs the sample
# package and starts the simulated device. Sets build, demo, package, trust, port and sim_pid.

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
package=$(realpath "$demo/sample-package.bin")
# Signed with the development key, which Tolvane trusts only when told (--trust-key): a demo
# key, never a release key.
dev_key=tests/fixtures/signing/tolvane-development
"$build/tools/tolvane-mkimage" sign --key "$dev_key.key" --version "demo" "$package" >/dev/null
trust=(--trust-key "$dev_key.pub")

# The simulated device of variant 2, paced at the device's real line speed.
"$build/tools/tolvane-simdev" --variant 2 --baud 921600 >"$demo/device.log" 2>&1 &
sim_pid=$!
port=
for _ in $(seq 1 200); do
    port=$(awk '/^PORT /{print $2; exit}' "$demo/device.log")
    [[ -n $port ]] && break
    sleep 0.02
done
[[ -n $port ]] || { echo "the simulated device did not start" >&2; exit 1; }
