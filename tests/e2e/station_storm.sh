#!/usr/bin/env bash
# A hot-plug storm around a watching flasher: while one unit is updated (a paced simulated
# device), eight serial adapters that are not Quarnel's come and go on other hub ports, each
# swap of the tree eight arrivals or eight removals, at least 64 events a second. A second
# Quarnel unit is plugged in while the storm goes on. Checks that both units are updated once
# and nothing else is, and prints the first unit's seconds with and without the storm.
# usage: station_storm.sh BUILD_DIR [RUNS]
set -euo pipefail

build=$1
runs=${2:-1}
flash=$build/cli/tolvane-flash
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage
scene=$build/tests/e2e/tolvane-sysfs-scene

# shellcheck source=tests/support/e2e_common.sh
source "$(dirname "$0")/../support/e2e_common.sh"
e2e_begin storm
e2e_show "standard output" "$work/out"
e2e_show "standard error" "$work/err" 30

swap_to() { ln -sfn "$work/$1" "$work/sys.new" && mv -T "$work/sys.new" "$work/sys"; }

head -c 200000 /dev/urandom >"$work/app.bin"
"$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
"$scene" "$work/none" --units -,- --adapters 0
"$scene" "$work/one" --units QN-S1,- --adapters 0
"$scene" "$work/one-adapters" --units QN-S1,- --adapters 8
"$scene" "$work/two" --units QN-S1,QN-S2 --adapters 0
"$scene" "$work/two-adapters" --units QN-S1,QN-S2 --adapters 8

# Swaps the tree between STATE and STATE-adapters every 40 ms until $work/calm appears; STATE
# is read from $work/state at each swap. Counts the events in $work/events.
storm() {
    local events=0 state
    while [[ ! -e $work/calm ]]; do
        state=$(cat "$work/state")
        swap_to "$state-adapters"
        sleep 0.04
        swap_to "$state"
        sleep 0.04
        events=$((events + 16))
        echo "$events" >"$work/events"
    done
}

# One shift of two units, with or without the storm; prints the first unit's seconds.
shift_of_two() {
    local stormy=$1
    rm -f "$work/calm" "$work/record.jsonl" "$work/unit1" "$work/unit2"
    echo 0 >"$work/events"
    swap_to none
    "$simdev" --link "$work/unit1" --baud 921600 --dump "$work/unit1.dump" >"$work/unit1.log" 2>&1 &
    local first=$!
    "$simdev" --link "$work/unit2" --dump "$work/unit2.dump" >"$work/unit2.log" 2>&1 &
    local second=$!
    e2e_track "$first" "$second"
    for _ in $(seq 1 250); do [[ -e $work/unit1 && -e $work/unit2 ]] && break; sleep 0.02; done
    "$flash" --watch --count 2 --sysfs-root "$work/sys" --bind "COM65=$work/unit1" --bind "COM66=$work/unit2" \
        --log "$work/record.jsonl" "$work/image.bin" >"$work/out" 2>"$work/err" &
    local flasher=$!
    e2e_track "$flasher"
    echo one >"$work/state"
    swap_to one
    local storming=
    if [[ $stormy == yes ]]; then
        storm &
        storming=$!
        e2e_track "$storming"
    fi
    for _ in $(seq 1 1500); do grep -q "QN-S1 .*(passed " "$work/out" && break; sleep 0.02; done
    grep -q "QN-S1 .*Upgrade Successful" "$work/out" || fail "the first unit was not updated"
    echo two >"$work/state"
    [[ $stormy == yes ]] || swap_to two
    set +e
    timeout 120 tail --pid="$flasher" -f /dev/null
    wait "$flasher"
    local status=$?
    set -e
    touch "$work/calm"
    [[ -n $storming ]] && wait "$storming"
    [[ $status == 0 ]] || fail "exit status $status"
    grep -q "^passed 2, failed 0$" "$work/out" || fail "not both units passed"
    grep -q "ttyUSB" "$work/out" "$work/err" && fail "a serial adapter was taken for a unit"
    kill -TERM "$first" "$second"
    wait "$first" "$second" || true
    cmp -s "$work/app.bin" "$work/unit1.dump" || fail "the first unit holds other data than was sent"
    cmp -s "$work/app.bin" "$work/unit2.dump" || fail "the second unit holds other data than was sent"
    if [[ $stormy == yes ]]; then
        echo "storm: $(cat "$work/events") adapter arrivals and removals" >&2
    fi
    sed -n 's/.*"seconds":\([0-9.]*\).*"usb_serial":"QN-S1".*/\1/p' "$work/record.jsonl"
}

calm=()
stormy=()
for ((run = 1; run <= runs; run++)); do
    calm+=("$(shift_of_two no)")
    stormy+=("$(shift_of_two yes)")
done
echo "the first unit's seconds without the storm: ${calm[*]}"
echo "the first unit's seconds during the storm:  ${stormy[*]}"
echo "PASS storm"
