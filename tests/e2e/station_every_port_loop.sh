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

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-every-port.XXXXXX")
devices=()
cleanup() {
    local pid
    for pid in "${devices[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- standard output:" >&2; cat "$work/out" >&2 2>/dev/null || true
    echo "--- standard error:" >&2; tail -n 30 "$work/err" >&2 2>/dev/null || true
    exit 1
}

head -c 5000 /dev/urandom >"$work/app.bin"
"$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
"$scene" "$work/sys" "$count"
binds=()
for ((i = 0; i < count; i++)); do
    "$simdev" --link "$work/unit$i" >"$work/unit$i.log" 2>&1 &
    devices+=($!)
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
