#!/usr/bin/env bash
# End-to-end runs of tolvane-flash on several ports at once, against several tolvane-simdev
# devices on their own pseudo-terminals, and on sysfs trees with several Quarnel devices.
# usage: station_e2e.sh BUILD_DIR CASE
set -euo pipefail

build=$1
case_name=$2
flash=$build/cli/tolvane-flash
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage
scene=$build/tests/e2e/tolvane-sysfs-scene
json_lines=$build/tests/e2e/tolvane-json-lines

# shellcheck source=tests/support/e2e_common.sh
source "$(dirname "$0")/../support/e2e_common.sh"
e2e_begin station
e2e_show "standard output" "$work/out"
e2e_show "standard error" "$work/err"

# Here every device has a name: NAME and its options; its port is $work/NAME.
start_device() { start_named_device "$@"; }

# Runs the flasher; its standard output is in $work/out, standard error in $work/err.
run_flash() {
    set +e
    timeout 120 "$flash" "$@" >"$work/out" 2>"$work/err"
    status=$?
    set -e
}

# The summary table's result for PORT.
result_of() { awk -v port="$1" '$1 == port { $1 = ""; print }' "$work/out"; }

expect_row() {
    local port=$1 want=$2
    result_of "$port" | grep -q -- "$want" || fail "$port: wanted '$want' in its summary row"
}

case $case_name in
several_ports)
    # Four devices at once: each ends with its own result, and one device's trouble does not
    # touch the others.
    head -c 60000 /dev/urandom >"$work/app.bin"
    "$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
    "$mkimage" container -o "$work/package.bin" "1=$work/image.bin" >/dev/null
    start_device good --dump "$work/good.dump"
    start_device silent --silent
    start_device other --variant 2
    start_device vanish --vanish-after 20000
    start_device second --dump "$work/second.dump"
    run_flash --port "$work/good" --port "$work/silent" --port "$work/other" --port "$work/vanish" \
        --port "$work/second" "$work/package.bin"
    # The first port, in the order given, that failed: the silent one.
    [[ $status == 4 ]] || fail "exit status $status, wanted 4 (the silent device's Communication Timeout)"
    expect_row "$work/good" "Upgrade Successful"
    expect_row "$work/silent" "Communication Timeout"
    expect_row "$work/other" "Broken Update Package"
    expect_row "$work/vanish" "Communication"
    expect_row "$work/second" "Upgrade Successful"
    kill -TERM "${more_pids[0]}" "${more_pids[4]}"
    wait "${more_pids[0]}" "${more_pids[4]}" || true
    cmp "$work/app.bin" "$work/good.dump" || fail "the first good device holds other data than was sent"
    cmp "$work/app.bin" "$work/second.dump" || fail "the second good device holds other data than was sent"
    # Not on a terminal: one line per event, each starting with its port; causes likewise.
    grep -q "^$work/other: tolvane-flash: $work/package.bin holds sections for variants 0x01; the device is variant 0x02" \
        "$work/err" || fail "no cause for the device of another variant"
    grep -q "^$work/good: progress 100%" "$work/err" || fail "no progress lines for the good device"
    grep -q "^$work/silent: tolvane-flash: the device stopped answering the identify request" "$work/err" ||
        fail "no cause for the silent device"
    ;;
one_port_of_several)
    # One --port among several devices updates that one only.
    head -c 3000 /dev/urandom >"$work/app.bin"
    "$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
    start_device chosen
    start_device other
    run_flash --port "$work/chosen" "$work/image.bin"
    [[ $status == 0 && $(cat "$work/out") == "Upgrade Successful" ]] || fail "exit status $status"
    grep -q "identify" "$work/other.log" && fail "the device not named was spoken to"
    ;;
several_makers_refused)
    # Without --port the flasher does not guess between two Quarnel devices.
    "$scene" "$work/sys" 2
    head -c 3000 /dev/urandom >"$work/image.bin"
    run_flash --sysfs-root "$work/sys" "$work/image.bin"
    [[ $status == 64 ]] || fail "exit status $status, wanted 64"
    grep -q "several Quarnel devices" "$work/err" || fail "no reason given"
    { grep -q "/dev/ttyACM0" "$work/err" && grep -q "/dev/ttyACM1" "$work/err"; } || fail "the devices are not listed"
    # One Quarnel device is taken without asking.
    rm -rf "$work/sys"
    "$scene" "$work/sys" 1
    run_flash --sysfs-root "$work/sys" "$work/image.bin"
    grep -q "^Using .*(/dev/ttyACM0)" "$work/err" || fail "the one Quarnel port was not taken"
    ;;
every_port)
    # --every-port takes every Quarnel port of the list, and only those.
    "$scene" "$work/sys" 2
    head -c 3000 /dev/urandom >"$work/image.bin"
    run_flash --sysfs-root "$work/sys" --every-port "$work/image.bin"
    [[ -n $(result_of /dev/ttyACM0) && -n $(result_of /dev/ttyACM1) ]] || fail "not both Quarnel ports updated"
    [[ -z $(result_of /dev/ttyUSB0) ]] || fail "a port not Quarnel's was updated"
    ;;
interrupt)
    # Ctrl-C stops every run, closes every port and says where each had got to.
    head -c 400000 /dev/urandom >"$work/app.bin"
    "$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
    start_device slow1 --baud 115200
    start_device slow2 --baud 115200
    "$flash" --port "$work/slow1" --port "$work/slow2" "$work/image.bin" >"$work/out" 2>"$work/err" &
    flash_pid=$!
    for _ in $(seq 1 500); do
        grep -q "progress" "$work/err" 2>/dev/null && break
        sleep 0.02
    done
    kill -INT "$flash_pid"
    set +e
    wait "$flash_pid"
    status=$?
    set -e
    [[ $status == 130 ]] || fail "exit status $status, wanted 130"
    expect_row "$work/slow1" "Stopped at"
    expect_row "$work/slow2" "Stopped at"
    # Each port was closed: the device sees its line go quiet and can be opened again.
    for name in slow1 slow2; do
        exec {probe}<>"$work/$name" || fail "$name cannot be opened after the stop"
        exec {probe}>&-
    done
    ;;
watch)
    # Devices come and go in a sysfs tree (a link swapped between a tree without the device and
    # one with it); COM65, the tree's ttyACM0, is bound to a simulated device's port.
    "$scene" "$work/sys-none" 0
    "$scene" "$work/sys-one" 1
    ln -sfn "$work/sys-none" "$work/sys"
    head -c 5000 /dev/urandom >"$work/app.bin"
    "$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
    start_device unit --dump "$work/unit.dump"
    "$flash" --watch --count 2 --sysfs-root "$work/sys" --bind "COM65=$work/unit" "$work/image.bin" \
        >"$work/out" 2>"$work/err" &
    flash_pid=$!
    updates() { grep -c "Upgrade Successful" "$work/out" || true; }
    wait_updates() {
        for _ in $(seq 1 1500); do
            (($(updates) >= $1)) && return 0
            sleep 0.02
        done
        fail "no $1th update"
    }
    sleep 0.5
    [[ $(updates) == 0 ]] || fail "updated with no device present"
    ln -sfn "$work/sys-one" "$work/sys.new" && mv -T "$work/sys.new" "$work/sys"   # plugged in
    wait_updates 1
    grep -q "serial QN-1000" "$work/out" || fail "the device's line does not name it"
    # Still plugged in, longer than a restart takes: not updated again.
    sleep 4
    [[ $(updates) == 1 ]] || fail "a device that stayed connected was updated again"
    ln -sfn "$work/sys-none" "$work/sys.new" && mv -T "$work/sys.new" "$work/sys"  # unplugged
    sleep 4
    ln -sfn "$work/sys-one" "$work/sys.new" && mv -T "$work/sys.new" "$work/sys"   # and back
    wait_updates 2
    set +e
    wait "$flash_pid"
    status=$?
    set -e
    [[ $status == 0 ]] || fail "exit status $status after --count 2 devices, wanted 0"
    grep -q "^passed 2, failed 0$" "$work/out" || fail "no tally of two passed"
    ;;
watch_record_lost)
    # The record log fills up (a file size limit stands in for a full disk) while a watching
    # flasher records its first unit: the broken line is taken back, the flasher takes no more
    # units and ends at once with the cause and 74, rather than update units it cannot record.
    "$scene" "$work/sys" 1
    head -c 5000 /dev/urandom >"$work/app.bin"
    "$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
    start_device unit
    printf '{"note":"%s"}\n' "$(head -c 1985 /dev/zero | tr '\0' x)" >"$work/record.jsonl"
    before=$(stat -c %s "$work/record.jsonl")
    set +e
    (
        trap '' XFSZ
        ulimit -f 2  # 2048 bytes: the first result line does not fit whole
        exec timeout 60 "$flash" --watch --count 3 --sysfs-root "$work/sys" --bind "COM65=$work/unit" \
            --log "$work/record.jsonl" "$work/image.bin" >"$work/out" 2>"$work/err"
    )
    status=$?
    set -e
    [[ $status == 74 ]] || fail "exit status $status with a record log that is full, wanted 74"
    grep -q "cannot write to $work/record.jsonl: File too large" "$work/err" || fail "the record's failure was not said"
    grep -q "stopped taking units" "$work/err" || fail "no word that the station stopped taking units"
    [[ $(stat -c %s "$work/record.jsonl") == "$before" ]] || fail "the broken record line was left in the log"
    [[ $(grep -c "Upgrade Successful" "$work/out") == 1 ]] || fail "not exactly the one unit updated"
    ;;
watch_unplugged)
    # Three units at once under --watch; one is pulled out mid-transfer. It ends with its error
    # and cause and its port is closed, the other two finish; plugged back in at once it is
    # left alone, and only after three seconds away is it a new unit to update.
    "$scene" "$work/all" --units QN-U1,QN-U2,QN-U3 --adapters 0
    "$scene" "$work/others" --units -,QN-U2,QN-U3 --adapters 0
    ln -sfn "$work/all" "$work/sys"
    swap_to() { ln -sfn "$work/$1" "$work/sys.new" && mv -T "$work/sys.new" "$work/sys"; }
    head -c 200000 /dev/urandom >"$work/app.bin"
    "$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
    start_device pulled --baud 921600 --vanish-after 100000
    start_device second --baud 921600 --dump "$work/second.dump"
    start_device third --baud 921600 --dump "$work/third.dump"
    pulled_tty=$(awk '/^PORT / { print $2; exit }' "$work/pulled.log")
    "$flash" --watch --count 4 --sysfs-root "$work/sys" --bind "COM65=$work/pulled" --bind "COM66=$work/second" \
        --bind "COM67=$work/third" --log "$work/record.jsonl" "$work/image.bin" >"$work/out" 2>"$work/err" &
    flash_pid=$!
    lines_of() { grep -c "serial $1 .*(passed " "$work/out" || true; }
    wait_line() {
        for _ in $(seq 1 1500); do
            (($(lines_of "$1") >= $2)) && return 0
            sleep 0.02
        done
        fail "no line $2 for $1"
    }
    wait_line QN-U1 1
    grep -q "^$work/pulled  serial QN-U1 at 1-1  Communication Error  " "$work/out" || fail "the pulled unit's line"
    grep -q "^$work/pulled: tolvane-flash: the port went away (device unplugged?) while .*the data frame for 0x0801.* of 200256 image bytes were acknowledged" \
        "$work/err" || fail "no cause for the pulled unit, naming what happened and where it was"
    # Its port is closed while the others still run.
    (($(lines_of QN-U2) == 0 && $(lines_of QN-U3) == 0)) || fail "the other units ended with the pulled one"
    for fd in "/proc/$flash_pid/fd/"*; do
        [[ $(readlink "$fd") != "$pulled_tty" ]] || fail "the pulled unit's port $pulled_tty is still open"
    done
    wait_line QN-U2 1
    wait_line QN-U3 1
    { grep -q "serial QN-U2 .*Upgrade Successful" "$work/out" && grep -q "serial QN-U3 .*Upgrade Successful" "$work/out"; } ||
        fail "the other units did not both pass"
    # Plugged back in at once: a device that comes back within three seconds is not a new unit.
    kill -TERM "${more_pids[0]}"
    wait "${more_pids[0]}" || true
    start_device pulled --dump "$work/pulled.dump"
    swap_to others
    sleep 0.5
    swap_to all
    sleep 4
    (($(lines_of QN-U1) == 1)) || fail "the unit was updated again without being away three seconds"
    # Away for longer than three seconds: updated again when it returns.
    swap_to others
    sleep 3.5
    swap_to all
    wait_line QN-U1 2
    set +e
    wait "$flash_pid"
    status=$?
    set -e
    [[ $status == 3 ]] || fail "exit status $status, wanted 3 (the pulled unit's Communication Error)"
    grep -q "^passed 3, failed 1$" "$work/out" || fail "no tally of three passed and one failed"
    [[ $(grep -c '"usb_serial":"QN-U1"' "$work/record.jsonl") == 2 ]] || fail "not two records of the pulled unit"
    grep -q '"code":3,.*"usb_serial":"QN-U1",.*"cause":"the port went away (device unplugged?) while ' "$work/record.jsonl" ||
        fail "the pulled unit's record says not why: $(cat "$work/record.jsonl")"
    kill -TERM "${more_pids[1]}" "${more_pids[2]}" "${more_pids[3]}"
    wait "${more_pids[1]}" "${more_pids[2]}" "${more_pids[3]}" || true
    for name in second third pulled; do
        cmp "$work/app.bin" "$work/$name.dump" || fail "$name holds other data than was sent"
    done
    ;;
watch_package_kept)
    # A station keeps the package it started with: the file and its signature replaced between
    # two units (by another image, then by an older release validly signed) change nothing
    # that is sent or recorded. Each unit's start record states the digest and signer of the
    # bytes it was sent.
    keys=$(dirname "$0")/../fixtures/signing
    "$scene" "$work/sys-none" 0
    "$scene" "$work/sys-one" 1
    ln -sfn "$work/sys-none" "$work/sys"
    swap_to() { ln -sfn "$work/$1" "$work/sys.new" && mv -T "$work/sys.new" "$work/sys"; }
    head -c 5000 /dev/urandom >"$work/v2.bin"
    head -c 7000 /dev/urandom >"$work/v1.bin"
    "$mkimage" image -o "$work/fw.bin" "$work/v2.bin" >/dev/null
    "$mkimage" image -o "$work/old.bin" "$work/v1.bin" >/dev/null
    SOURCE_DATE_EPOCH=1797465600 "$mkimage" sign --key "$keys/tolvane-development.key" --version 2.0 "$work/fw.bin" >/dev/null
    SOURCE_DATE_EPOCH=1797465600 "$mkimage" sign --key "$keys/tolvane-development.key" --version 1.0 "$work/old.bin" >/dev/null
    wanted=$(sha256sum "$work/fw.bin" | cut -c1-64)
    for round in other old; do
        cp "$work/fw.bin" "$work/kept.bin"
        cp "$work/fw.bin.sig" "$work/kept.bin.sig"
        ln -sfn "$work/sys-none" "$work/sys"
        start_device "unit-$round" --dump "$work/unit-$round.dump"
        # The older release is validly signed: only the station's own check of what it read
        # stands between it and the device.
        required=()
        [[ $round == old ]] && required=(--require-signature)
        "$flash" --watch --count 2 --json --log "$work/record-$round.jsonl" --sha256 "$wanted" "${required[@]}" \
            --trust-key "$keys/tolvane-development.pub" --sysfs-root "$work/sys" --bind "COM65=$work/unit-$round" \
            "$work/kept.bin" >"$work/out" 2>"$work/err" &
        flash_pid=$!
        results() { grep -c '"event":"result"' "$work/out" || true; }
        wait_results() {
            for _ in $(seq 1 1500); do
                (($(results) >= $1)) && return 0
                sleep 0.02
            done
            fail "$round: no $1th unit"
        }
        swap_to sys-one
        wait_results 1
        # The checks are behind the station: the file is now another one.
        if [[ $round == other ]]; then
            "$mkimage" image -o "$work/kept.bin" random:9K:7 >/dev/null
            rm -f "$work/kept.bin.sig"
        else
            cp "$work/old.bin" "$work/kept.bin"
            cp "$work/old.bin.sig" "$work/kept.bin.sig"
        fi
        swap_to sys-none
        sleep 4
        swap_to sys-one
        wait_results 2
        set +e
        wait "$flash_pid"
        status=$?
        set -e
        [[ $status == 0 ]] || fail "$round: exit status $status, wanted 0 ($(cat "$work/err"))"
        [[ $(grep -c '"event":"result".*"code":0' "$work/out") == 2 ]] || fail "$round: not two successes"
        starts=$(grep '"event":"start"' "$work/out")
        [[ $(grep -c "\"sha256\":\"$wanted\"" <<<"$starts") == 2 ]] || fail "$round: the start records do not both state $wanted"
        [[ $(grep -c '"signed_version":"2.0"' <<<"$starts") == 2 ]] || fail "$round: the start records do not both state 2.0"
        # The record log keeps the result lines, and they say which package each unit got.
        [[ $(grep -c "\"sha256\":\"$wanted\".*\"signed_version\":\"2.0\"" "$work/record-$round.jsonl") == 2 ]] ||
            fail "$round: the record log does not state the package of both units: $(cat "$work/record-$round.jsonl")"
        kill -TERM "${devices[-1]}"
        wait "${devices[-1]}" || true
        cmp "$work/v2.bin" "$work/unit-$round.dump" || fail "$round: the second unit holds other data than the package checked"
    done
    ;;
json_record)
    # --json: standard output is JSON Lines only, exactly one result per port; --log keeps the
    # result lines, the same as those printed.
    head -c 20000 /dev/urandom >"$work/app.bin"
    "$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
    "$mkimage" container -o "$work/package.bin" "1=$work/image.bin" >/dev/null
    start_device good
    start_device silent --silent
    start_device other --variant 2
    echo '{"event":"result","earlier":"line"}' >"$work/record.jsonl"
    run_flash --json --log "$work/record.jsonl" --port "$work/good" --port "$work/silent" --port "$work/other" \
        "$work/package.bin"
    [[ $status == 4 ]] || fail "exit status $status, wanted 4"
    "$json_lines" "$work/out" >"$work/events" || fail "standard output is not JSON Lines only"
    for port in good silent other; do
        [[ $(grep -c "^start $work/$port\$" "$work/events") == 1 ]] || fail "not one start event for $port"
        [[ $(grep -c "^result $work/$port " "$work/events") == 1 ]] || fail "not one result event for $port"
    done
    grep -q "^result $work/good 0 Upgrade Successful$" "$work/events" || fail "no success for the good device"
    grep -q "^result $work/silent 4 Communication Timeout$" "$work/events" || fail "no time-out for the silent device"
    grep -q "^result $work/other 11 Broken Update Package$" "$work/events" || fail "no refusal for the other variant"
    grep -q "^device $work/other 2 " "$work/events" || fail "no device event for the other variant"
    grep -q "^progress $work/good" "$work/events" || fail "no progress events"
    # The record: what was there, then the three result lines exactly as printed.
    grep '"event":"result"' "$work/out" >"$work/printed"
    tail -n +2 "$work/record.jsonl" | cmp - "$work/printed" || fail "the record log differs from the result lines"
    grep -q "Upgrade Successful" "$work/err" || fail "the summary for people did not go to standard error"
    ;;
wrong_package)
    # --sha256 refuses another file before any device hears a thing.
    head -c 3000 /dev/urandom >"$work/image.bin"
    start_device unit
    run_flash --sha256 "$(printf '0%.0s' $(seq 64))" --json --port "$work/unit" "$work/image.bin"
    [[ $status == 65 ]] || fail "exit status $status, wanted 65"
    grep -q "is not the package wanted: its SHA-256 is $(sha256sum "$work/image.bin" | cut -c1-64)" "$work/err" ||
        fail "the reason does not give the file's SHA-256"
    [[ ! -s $work/out ]] || fail "events were written for a refused package"
    kill -TERM "${more_pids[0]}"
    wait "${more_pids[0]}" || true
    grep -q "^STATS frames=0 " "$work/unit.log" || fail "the device heard something"
    ;;
by_serial)
    # --serial names one board among identical ones; the record tells it apart.
    "$scene" "$work/sys" 2
    head -c 3000 /dev/urandom >"$work/app.bin"
    "$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
    start_device second --dump "$work/second.dump"
    run_flash --sysfs-root "$work/sys" --bind "COM66=$work/second" --serial QN-1001 --json "$work/image.bin"
    [[ $status == 0 ]] || fail "exit status $status"
    "$json_lines" "$work/out" >"$work/events" || fail "standard output is not JSON Lines only"
    grep -q "^device .* 1 QN-1001 1-2$" "$work/events" || fail "the device event does not name the board"
    run_flash --sysfs-root "$work/sys" --serial QN-9999 "$work/image.bin"
    [[ $status == 1 ]] || fail "exit status $status for a serial number not connected, wanted 1"
    grep -q "no Quarnel device with the serial number QN-9999" "$work/err" || fail "no reason given"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "PASS $case_name"
