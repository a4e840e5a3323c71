#!/usr/bin/env bash
# Text from devices on every output of tolvane-flash: two Quarnel devices whose USB serial
# number and product string carry C0 codes, ESC sequences, BEL, DEL, the C1 introducer U+009B
# and a newline followed by "Upgrade Successful". No output may carry a control code from a
# device (each is written out, as \x1b or \u009b), and no serial number may forge a result line.
# usage: device_text_e2e.sh BUILD_DIR
set -euo pipefail

build=$1
flash=$build/cli/tolvane-flash
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage
scene=$build/tests/e2e/tolvane-sysfs-scene
json_lines=$build/tests/e2e/tolvane-json-lines

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-device-text.XXXXXX")
devices=()
cleanup() {
    local pid
    for pid in "${devices[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- standard output:" >&2; cat -v "$work/out" >&2 2>/dev/null || true
    echo "--- standard error:" >&2; cat -v "$work/err" >&2 2>/dev/null || true
    exit 1
}

start_device() {
    local name=$1
    shift
    "$simdev" --link "$work/$name" "$@" >"$work/$name.log" 2>&1 &
    devices+=($!)
    for _ in $(seq 1 200); do
        [[ -e $work/$name ]] && return 0
        sleep 0.02
    done
    fail "device $name printed no port"
}

run_flash() {
    set +e
    timeout 120 "$flash" "$@" >"$work/out" 2>"$work/err"
    status=$?
    set -e
}

# Neither output of the last run holds a C0 code but the newline ending a line, DEL or a C1
# code (UTF-8 0xC2 0x80..0x9F), and no line starts with a result the device did not earn.
expect_clean() {
    local what=$1 file
    for file in "$work/out" "$work/err"; do
        if LC_ALL=C grep -qP '[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]' "$file"; then
            fail "$what: $(basename "$file") carries a control code from a device"
        fi
    done
    if grep -q '^Upgrade Successful' "$work/out" "$work/err"; then
        fail "$what: a serial number or product forged a result line"
    fi
}

serial=$'QN\e[2J\a\x7f\xc2\x9b31m\nUpgrade Successful'
product=$'Probe\e]0;owned\a\xc2\x9b\x01\nUpgrade Successful'
# How the flasher shows them.
shown_serial='QN\x1b[2J\x07\x7f\u009b31m\x0aUpgrade Successful'
shown_product='Probe\x1b]0;owned\x07\u009b\x01\x0aUpgrade Successful'

"$scene" "$work/sys" --units "$serial,QN-2" --adapters 1 --product "$product"
head -c 3000 /dev/urandom >"$work/app.bin"
"$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null

# The port list, filtered and whole.
run_flash --list --sysfs-root "$work/sys"
expect_clean "--list"
grep -qF "serial \"$shown_serial\" at 1-1" "$work/out" || fail "--list does not show the serial number written out"
grep -qF "\"$shown_product\"" "$work/out" || fail "--list does not show the product written out"
run_flash --list --all --sysfs-root "$work/sys"
expect_clean "--list --all"
grep -qF "${shown_product:0:40}" "$work/out" || fail "--list --all does not show the product written out"

# The doctor.
run_flash doctor --sysfs-root "$work/sys"
expect_clean "doctor"
grep -q "COM65\|ttyACM0" "$work/out" || fail "the doctor does not name the device's port"

# The refusal to guess between two Quarnel devices lists them, written out.
run_flash --sysfs-root "$work/sys" "$work/image.bin"
[[ $status == 64 ]] || fail "exit status $status, wanted 64"
expect_clean "several Quarnel devices"
grep -qF "serial $shown_serial" "$work/err" || fail "the refusal does not show the serial number written out"

# --every-port: the device with the hostile serial number is silent and fails, the other passes.
start_device silent --silent
start_device good
run_flash --sysfs-root "$work/sys" --bind "COM65=$work/silent" --bind "COM66=$work/good" --every-port \
    --log "$work/record.jsonl" "$work/image.bin"
[[ $status == 4 ]] || fail "--every-port: exit status $status, wanted 4 (the silent device)"
expect_clean "--every-port"
grep -q "Communication Timeout" "$work/out" || fail "--every-port: no failure in the summary"
"$json_lines" "$work/record.jsonl" >/dev/null || fail "the record is not JSON Lines"
grep -qF '"usb_serial":"QN\\x1b[2J' "$work/record.jsonl" || fail "the record does not carry the serial number as shown"

# Several ports named.
run_flash --sysfs-root "$work/sys" --bind "COM65=$work/silent" --bind "COM66=$work/good" -p COM65 -p COM66 \
    --log "$work/record2.jsonl" "$work/image.bin"
[[ $status == 4 ]] || fail "-p -p: exit status $status, wanted 4"
expect_clean "several ports"

# --watch: both units, one line each.
run_flash --watch --count 2 --sysfs-root "$work/sys" --bind "COM65=$work/silent" --bind "COM66=$work/good" \
    "$work/image.bin"
expect_clean "--watch"
grep -qF "serial $shown_serial at 1-1" "$work/out" || fail "--watch does not show the serial number written out"
grep -q "serial QN-2 .*Upgrade Successful" "$work/out" || fail "--watch: the good unit did not pass"
echo "PASS device_text"
