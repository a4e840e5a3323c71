# shellcheck shell=bash
# Shared by the demo scripts (sourced, not run): installs, builds what the demo needs, makes and
# signs the sample package and starts the simulated device. The sourcing script sets
# demo_targets (the programs it runs); this sets build, demo, package, trust, port and sim_pid.
# What the tools print goes to $demo/setup.log, shown only when a step fails.

build=build/default
demo=$build/demo
mkdir -p "$demo"
setup_log=$demo/setup.log
: >"$setup_log"
sim_pid=
trap '[[ -n $sim_pid ]] && kill $sim_pid 2>/dev/null; wait 2>/dev/null || true' EXIT

# One line for a step (none when WHAT is empty); its output to the log, and the log's end on
# failure.
step() {
    local what=$1
    shift
    [[ -z $what ]] || echo "$what"
    if ! "$@" >>"$setup_log" 2>&1; then
        echo "failed: ${what:-$*}; the last lines of $setup_log:" >&2
        tail -n 30 "$setup_log" >&2
        exit 1
    fi
}

step "Installing what the build needs (scripts/install-deps.sh)" bash scripts/install-deps.sh
step "Configuring the build (cmake --preset default)" cmake --preset default
# shellcheck disable=SC2154  # demo_targets: set by the sourcing script
step "Building ${demo_targets[*]}" cmake --build --preset default -j "${TOLVANE_JOBS:-$(nproc)}" --target \
    "${demo_targets[@]}" tolvane-mkimage tolvane-simdev

# The sample package: variant 1 gets one region, variant 2 (the simulated device) three.
echo "Making the sample package"
step "" "$build/tools/tolvane-mkimage" image -o "$demo/variant1.bin" random:64K:1
step "" "$build/tools/tolvane-mkimage" image -o "$demo/variant2.bin" random:160K:2 random:48K:3 random:16K:4
step "" "$build/tools/tolvane-mkimage" container -o "$demo/sample-package.bin" 1="$demo/variant1.bin" \
    2="$demo/variant2.bin"
package=$(realpath "$demo/sample-package.bin")
# Signed with the development key, which Tolvane trusts only when told (--trust-key): a demo
# key, never a release key.
dev_key=tests/fixtures/signing/tolvane-development
step "" "$build/tools/tolvane-mkimage" sign --key "$dev_key.key" --version "demo" "$package"
# shellcheck disable=SC2034  # read by the scripts that source this one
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
