#!/usr/bin/env bash
# End-to-end runs of tolvane-flash against tolvane-simdev over a real pseudo-terminal pair.
# usage: flash_e2e.sh BUILD_DIR CASE
set -euo pipefail

build=$1
case_name=$2
flash=$build/cli/tolvane-flash
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-e2e.XXXXXX")
sim_pid=
cleanup() {
    if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; echo "--- device log:" >&2; cat "$work/sim.log" >&2 2>/dev/null || true; exit 1; }

# Starts the simulated device with the given options and sets $port to the path it prints.
start_device() {
    "$simdev" "$@" >"$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 1 200); do
        port=$(awk '/^PORT /{print $2; exit}' "$work/sim.log")
        [[ -n $port ]] && return 0
        sleep 0.02
    done
    fail "the simulated device printed no port"
}

# Stops the device and waits until it has written its dump and statistics.
stop_device() {
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

data() { head -c "$1" /dev/urandom >"$work/$2"; }

# Runs the flasher; sets $out (its standard output) and $status.
run_flash() {
    set +e
    out=$(timeout 120 "$flash" "$@" 2>"$work/flash.err")
    status=$?
    set -e
}

expect_result() {
    local want_status=$1 want_text=$2
    [[ $status == "$want_status" ]] || fail "exit status $status, wanted $want_status (output: $out; $(cat "$work/flash.err"))"
    [[ $out == "$want_text" ]] || fail "printed '$out', wanted '$want_text'"
}

case $case_name in
one_region)
    data 70000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    start_device --dump "$work/flash.dump"
    run_flash --port "$port" "$work/image.bin"
    expect_result 0 "Upgrade Successful"
    stop_device
    cmp "$work/r0.bin" "$work/flash.dump" || fail "the device's flash differs from the region"
    grep -q '^VERIFY ok regions=1 ' "$work/sim.log" || fail "the device did not verify"
    ;;
container_variants)
    for i in 0 1 2 3 4; do data $((3000 + i * 1111)) "v2r$i.bin"; done
    data 5000 v1r0.bin
    data 4000 v3r0.bin
    "$mkimage" image -o "$work/v1.bin" "$work/v1r0.bin"
    "$mkimage" image -o "$work/v2.bin" "$work"/v2r{0,1,2,3,4}.bin
    "$mkimage" image -o "$work/v3.bin" "$work/v3r0.bin"
    "$mkimage" container -o "$work/package.bin" 1="$work/v1.bin" 2="$work/v2.bin" 3="$work/v3.bin"
    start_device --variant 2 --dump "$work/flash.dump"
    run_flash --port "$port" "$work/package.bin"
    expect_result 0 "Upgrade Successful"
    stop_device
    cat "$work"/v2r{0,1,2,3,4}.bin >"$work/expected.bin"
    cmp "$work/expected.bin" "$work/flash.dump" || fail "the device holds other data than variant 2's five regions"
    ;;
silent_device)
    data 1000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    start_device --silent
    run_flash --port "$port" "$work/image.bin"
    expect_result 4 "Communication Timeout"
    ;;
restart_on_verify)
    data 2000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    start_device --link "$work/port" --restart-on-verify 2.5 --dump "$work/flash.dump"
    run_flash --port "$work/port" "$work/image.bin"
    expect_result 0 "Upgrade Successful"
    stop_device
    grep -q '^RESTARTING' "$work/sim.log" || fail "the device did not restart"
    cmp "$work/r0.bin" "$work/flash.dump" || fail "the device's flash differs from the region"
    ;;
missing_port)
    data 1000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    run_flash --port "$work/no-such-port" "$work/image.bin"
    expect_result 1 "Error Opening Port"
    ;;
bad_arguments)
    run_flash --port
    [[ $status == 64 ]] || fail "exit status $status for a missing value, wanted 64"
    run_flash --port COM7
    [[ $status == 64 ]] || fail "exit status $status without a file, wanted 64"
    run_flash --bogus x.bin
    [[ $status == 64 ]] || fail "exit status $status for an unknown option, wanted 64"
    ;;
interrupt)
    data 200000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    start_device --baud 115200
    "$flash" --port "$port" "$work/image.bin" >"$work/flash.out" 2>"$work/flash.err" &
    flash_pid=$!
    # Interrupt once the transfer is under way.
    for _ in $(seq 1 500); do
        grep -q 'progress [1-9]' "$work/flash.err" 2>/dev/null && break
        sleep 0.02
    done
    kill -INT "$flash_pid"
    set +e
    wait "$flash_pid"
    status=$?
    set -e
    [[ $status == 130 ]] || fail "exit status $status after Ctrl-C, wanted 130"
    [[ ! -s $work/flash.out ]] || fail "a result was printed after Ctrl-C: $(cat "$work/flash.out")"
    # The port was closed: the same port opens again at once, and a new run succeeds.
    data 1000 small.raw
    "$mkimage" image -o "$work/small.bin" "$work/small.raw"
    run_flash --port "$port" "$work/small.bin"
    expect_result 0 "Upgrade Successful"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "PASS $case_name"
