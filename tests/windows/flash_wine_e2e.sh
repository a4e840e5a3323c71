#!/usr/bin/env bash
# End-to-end runs of tolvane-flash.exe under Wine against the simulated device: the device is
# a Linux program on a pseudo-terminal, and Wine's COM port is a link to it.
# usage: flash_wine_e2e.sh FLASH_EXE WINE WINEPREFIX HOST_TOOLS_DIR CASE
set -euo pipefail

flash_exe=$1
WINE=$2
WINEPREFIX=$3
HOST_TOOLS=$4
case_name=$5
source "$(dirname "$0")/wine_common.sh"

# Runs the flasher; sets $out (its standard output) and $status.
run_flash() {
    set +e
    out=$(timeout 120 "$WINE" "$flash_exe" "$@" 2>"$work/flash.err" | tr -d '\r')
    status=${PIPESTATUS[0]}
    set -e
}

expect_result() {
    local want_status=$1 want_text=$2
    [[ $status == "$want_status" ]] || fail "exit status $status, wanted $want_status (output: $out; $(cat "$work/flash.err"))"
    [[ $out == "$want_text" ]] || fail "printed '$out', wanted '$want_text'"
}

# What the port's line must look like once Wine's serial driver has applied the settings.
expect_line_settings() {
    local settings
    settings=$(line_settings "$1")
    local want
    for want in "speed 921600 baud" cs8 -parenb -cstopb -crtscts -ixon -ixoff; do
        grep -qw -- "$want" <<<"$settings" || fail "the line lacks '$want': $settings"
    done
}

# shellcheck source=tests/support/flash_cases.sh
source "$(dirname "$0")/../support/flash_cases.sh"
# The device's node is linked as COM port N in the prefix's dosdevices.
flash_port() {
    link_com "$1" "$2"
    if [[ ${3:-} == device ]]; then flash_at='\\.\COM'$1; else flash_at=COM$1; fi
}
# Wine's serial driver sets the line: it starts at another speed, and is at the updater's
# settings once it has run.
case_started() {
    [[ $1 == one_region ]] || return 0
    ! grep -qw "speed 921600 baud" <<<"$(line_settings "$port")" || fail "the line starts at 921600 already"
}
case_flashed() {
    [[ $1 == one_region ]] || return 0
    expect_line_settings "$port"
}

if run_shared_flash_case "$case_name"; then
    echo "PASS $case_name"
    exit 0
fi

case $case_name in
missing_port)
    data 1000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    unlink_com 45
    run_flash --port COM45 "$work/image.bin"
    expect_result 1 "Error Opening Port"
    ;;
bad_arguments)
    run_flash --port
    [[ $status == 64 ]] || fail "exit status $status for a missing value, wanted 64"
    run_flash --port COM7
    [[ $status == 64 ]] || fail "exit status $status without a file, wanted 64"
    # Device nodes and sysfs are not Windows' ways.
    run_flash --port /dev/ttyS0 x.bin
    [[ $status == 64 ]] || fail "exit status $status for a device node, wanted 64"
    run_flash --sysfs-root /sys x.bin
    [[ $status == 64 ]] || fail "exit status $status for --sysfs-root, wanted 64"
    ;;
interrupt)
    data 200000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    start_device --baud 115200
    link_com 46 "$port"
    "$WINE" "$flash_exe" --port COM46 "$work/image.bin" >"$work/flash.out" 2>"$work/flash.err" &
    flash_pid=$!
    # Interrupt once the transfer is under way; Wine turns SIGINT into the console's Ctrl-C.
    for _ in $(seq 1 750); do
        grep -q 'progress [1-9]' "$work/flash.err" 2>/dev/null && break
        sleep 0.02
    done
    kill -INT "$flash_pid"
    set +e
    wait "$flash_pid"
    status=$?
    set -e
    [[ $status == 130 ]] || fail "exit status $status after Ctrl-C, wanted 130 ($(cat "$work/flash.err"))"
    # "Stopped" is the result text, on standard output like every other.
    [[ $(tr -d '\r' <"$work/flash.out") == Stopped ]] || fail "printed '$(cat "$work/flash.out")' after Ctrl-C, wanted 'Stopped'"
    ! grep -q Stopped "$work/flash.err" || fail "'Stopped' went to standard error"
    # The port was closed: it opens again at once, and a new run succeeds.
    data 1000 small.raw
    "$mkimage" image -o "$work/small.bin" "$work/small.raw"
    run_flash --port COM46 "$work/small.bin"
    expect_result 0 "Upgrade Successful"
    ;;
several_ports)
    # Three devices at once through three COM links: each its own result, the good one whole.
    data 30000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    "$mkimage" container -o "$work/package.bin" 1="$work/image.bin"
    start_named_device good --dump "$work/good.dump"
    start_named_device silent --silent
    start_named_device other --variant 2
    link_com 51 "$work/good"
    link_com 52 "$work/silent"
    link_com 53 "$work/other"
    run_flash --port COM51 --port COM52 --port COM53 "$work/package.bin"
    # The first port, in the order given, that failed: the silent one.
    [[ $status == 4 ]] || fail "exit status $status, wanted 4 ($out; $(cat "$work/flash.err"))"
    for row in "COM51 .*Upgrade Successful" "COM52 .*Communication Timeout" "COM53 .*0x02 .*Broken Update Package"; do
        grep -q "^$row" <<<"$out" || fail "no summary row '$row' in: $out"
    done
    kill -TERM "${more_pids[0]}"
    wait "${more_pids[0]}" || true
    cmp "$work/r0.bin" "$work/good.dump" || fail "the good device holds other data than was sent"
    ;;
json_record)
    # --json and --log from the Windows flasher: JSON Lines only on standard output, the result
    # line appended to the record.
    data 3000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    start_device
    link_com 54 "$port"
    run_flash --json --log "$work/record.jsonl" --sha256 "$(sha256sum "$work/image.bin" | cut -c1-64)" --port COM54 \
        "$work/image.bin"
    [[ $status == 0 ]] || fail "exit status $status ($(cat "$work/flash.err"))"
    while read -r line; do
        [[ $line == '{"event":'* ]] || fail "not an event on standard output: $line"
    done <<<"$out"
    [[ $(grep -c '"event":"result"' <<<"$out") == 1 ]] || fail "not one result event: $out"
    grep -q '"port":"COM54","code":0,"text":"Upgrade Successful"' "$work/record.jsonl" || fail "no result in the record"
    # A device in the log's place is refused before any device is touched.
    run_flash --log NUL --port COM54 "$work/image.bin"
    [[ $status == 74 ]] || fail "--log NUL: exit status $status, wanted 74 ($(cat "$work/flash.err"))"
    grep -q "cannot open NUL: it is not a regular file" "$work/flash.err" || fail "--log NUL: $(cat "$work/flash.err")"
    ;;
record_short_write)
    # The record log fills up (a file size limit stands in for a full disk) while the result
    # line is written: the part of it that got in is cut back off, so the log ends with its
    # last whole record, and the flasher says why with 74.
    data 3000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    start_device
    link_com 55 "$port"
    printf '{"note":"%s"}\n' "$(head -c 1985 /dev/zero | tr '\0' x)" >"$work/record.jsonl"
    before=$(sha256sum <"$work/record.jsonl")
    # Wine's server must not start under the limit (it writes the prefix's registry).
    "$WINE" cmd.exe /c exit >/dev/null 2>&1 || true
    set +e
    (
        trap '' XFSZ
        ulimit -f 2  # 2048 bytes: the result line does not fit whole
        exec timeout 120 "$WINE" "$flash_exe" --log "$work/record.jsonl" --port COM55 "$work/image.bin" \
            >"$work/flash.out" 2>"$work/flash.err"
    )
    status=$?
    set -e
    [[ $status == 74 ]] || fail "exit status $status with a record log that is full, wanted 74 ($(cat "$work/flash.err"))"
    grep -q "cannot write to .*record.jsonl: " "$work/flash.err" || fail "the record's failure was not said: $(cat "$work/flash.err")"
    [[ $(sha256sum <"$work/record.jsonl") == "$before" ]] ||
        fail "the broken record line was left in the log: $(tail -c 200 "$work/record.jsonl")"
    ;;
shared_record)
    # Several flashers, each updating its own devices, record to one log at once: every line
    # stays whole and none is written over (each takes its turn under the file's lock and
    # writes where the end is then).
    data 3000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    echo '{"note":"the shift begins"}' >"$work/record.jsonl"
    pids=()
    for i in 1 2 3; do
        start_named_device "unit$i-a"
        start_named_device "unit$i-b"
        link_com "6${i}1" "$work/unit$i-a"
        link_com "6${i}2" "$work/unit$i-b"
        timeout 120 "$WINE" "$flash_exe" --log "$work/record.jsonl" --port "COM6${i}1" --port "COM6${i}2" \
            "$work/image.bin" >"$work/flash$i.out" 2>"$work/flash$i.err" &
        pids+=($!)
    done
    for i in 1 2 3; do
        wait "${pids[$((i - 1))]}" || fail "flasher $i: exit status $? ($(cat "$work/flash$i.err"))"
    done
    python3 - "$work/record.jsonl" <<'PY' || fail "the shared log: $(cat "$work/record.jsonl")"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
assert lines[-1] == "", "the log does not end with a whole line"
records = [json.loads(line) for line in lines[:-1]]
assert records[0] == {"note": "the shift begins"}, records[0]
ports = sorted(r["port"] for r in records[1:])
assert ports == sorted(f"COM6{i}{j}" for i in (1, 2, 3) for j in (1, 2)), ports
assert all(r["code"] == 0 for r in records[1:]), records
PY
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "PASS $case_name"
