#!/usr/bin/env bash
# `tolvane-flash --every-port` run again and again from one shell loop against the same DEVICES
# simulated devices: every run must open and update every port, so none was left open or
# locked by the run before, and each device ends having verified exactly RUNS updates.
# usage: station_every_port_loop.sh BUILD_DIR RUNS [DEVICES]
set -euo pipefail

build=$1
runs=$2
count=${3:-16}
flash=$build/cli/tolvane-flash
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage
scene=$build/tests/e2e/tolvane-sysfs-scene

# shellcheck source=tests/support/e2e_common.sh
source "$(dirname "$0")/../support/e2e_common.sh"
e2e_begin every-port
e2e_show "standard output" "$work/out"
e2e_show "standard error" "$work/err" 30

head -c 5000 /dev/urandom >"$work/app.bin"
"$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
"$scene" "$work/sys" "$count"
binds=()
devices=()
for ((i = 0; i < count; i++)); do
    "$simdev" --link "$work/unit$i" >"$work/unit$i.log" 2>&1 &
    devices+=($!)
    e2e_track $!
    binds+=(--bind "COM$((65 + i))=$work/unit$i")
done
for ((i = 0; i < count; i++)); do
    for _ in $(seq 1 250); do [[ -e $work/unit$i ]] && break; sleep 0.02; done
    [[ -e $work/unit$i ]] || fail "device $i printed no port"
done

started=$(date +%s)
for ((run = 1; run <= runs; run++)); do
    set +e
    timeout 120 "$flash" --sysfs-root "$work/sys" "${binds[@]}" --every-port "$work/image.bin" >"$work/out" 2>"$work/err"
    status=$?
    set -e
    [[ $status == 0 ]] || fail "run $run: exit status $status"
    passed=$(grep -c "Upgrade Successful" "$work/out" || true)
    [[ $passed == "$count" ]] || fail "run $run: $passed of $count ports updated"
done
seconds=$(($(date +%s) - started))

for ((i = 0; i < count; i++)); do kill -TERM "${devices[$i]}"; wait "${devices[$i]}" || true; done
devices=()
for ((i = 0; i < count; i++)); do
    grep -q "^STATS .* begins=$runs .* verified=$runs$" "$work/unit$i.log" ||
        fail "device $i: $(grep '^STATS' "$work/unit$i.log"), wanted $runs begins and verified updates"
done
echo "$runs runs of --every-port on $count devices in ${seconds} s"
echo "PASS every-port loop"
