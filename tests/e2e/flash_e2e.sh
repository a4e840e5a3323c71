#!/usr/bin/env bash
# End-to-end runs of tolvane-flash against tolvane-simdev over a real pseudo-terminal pair.
# usage: flash_e2e.sh BUILD_DIR CASE
set -euo pipefail

build=$1
case_name=$2
flash=$build/cli/tolvane-flash
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage

# shellcheck source=tests/support/e2e_common.sh
source "$(dirname "$0")/../support/e2e_common.sh"
e2e_begin e2e
e2e_show "device log" "$work/sim.log"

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

# Waits up to a minute for the COUNTth device log line matching PATTERN (default: the first).
wait_for_log() {
    local pattern=$1 count=${2:-1}
    for _ in $(seq 1 3000); do
        (($(grep -c -- "$pattern" "$work/sim.log" || true) >= count)) && return 0
        sleep 0.02
    done
    return 1
}

# Waits for the flasher started in the background as $flash_pid; sets $status.
wait_flasher() {
    set +e
    wait "$flash_pid"
    status=$?
    set -e
}

# A stopped flasher exits with STATUS and prints "Stopped" as its result, on standard output.
expect_stopped() {
    local want_status=$1
    [[ $status == "$want_status" ]] || fail "exit status $status after the stop, wanted $want_status ($(cat "$work/flash.err"))"
    [[ $(cat "$work/flash.out") == Stopped ]] || fail "printed '$(cat "$work/flash.out")' after the stop, wanted 'Stopped'"
    ! grep -q Stopped "$work/flash.err" || fail "'Stopped' went to standard error"
}

# The flasher refused FILE for REASON without trying the device.
expect_refused() {
    expect_result 2 "File System Error"
    grep -qF "tolvane-flash: cannot read $1: $2" "$work/flash.err" || fail "no reason given for $1: $(cat "$work/flash.err")"
}

# Sends SIGNAL once a transfer is under way, expects STATUS, then checks that the port was
# closed: the same port opens again at once, and a new run succeeds.
stop_mid_transfer() {
    local signal=$1 want_status=$2
    data 200000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    start_device --baud 115200
    "$flash" --port "$port" "$work/image.bin" >"$work/flash.out" 2>"$work/flash.err" &
    flash_pid=$!
    for _ in $(seq 1 500); do
        grep -q 'progress [1-9]' "$work/flash.err" 2>/dev/null && break
        sleep 0.02
    done
    kill "-$signal" "$flash_pid"
    wait_flasher
    expect_stopped "$want_status"
    data 1000 small.raw
    "$mkimage" image -o "$work/small.bin" "$work/small.raw"
    run_flash --port "$port" "$work/small.bin"
    expect_result 0 "Upgrade Successful"
}

# shellcheck source=tests/support/flash_cases.sh
source "$(dirname "$0")/../support/flash_cases.sh"
flash_port() { flash_at=$2; }

if run_shared_flash_case "$case_name"; then
    echo "PASS $case_name"
    exit 0
fi

case $case_name in
device_causes)
    # Each fault of the simulated device: the result, and the same cause on standard error and
    # in the record (--log).
    data 1000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    while IFS='|' read -r option want_status want_text cause; do
        # shellcheck disable=SC2086  # the option and its count are two words
        start_device $option
        run_flash --log "$work/record.jsonl" --port "$port" "$work/image.bin"
        stop_device
        expect_result "$want_status" "$want_text"
        grep -qF "tolvane-flash: $cause" "$work/flash.err" || fail "$option: standard error says $(cat "$work/flash.err")"
        tail -n 1 "$work/record.jsonl" | grep -qF "\"code\":$want_status,\"text\":\"$want_text\"" ||
            fail "$option: the record is $(tail -n 1 "$work/record.jsonl")"
        tail -n 1 "$work/record.jsonl" | grep -qF "\"cause\":\"$cause" || fail "$option: the record's cause is $(tail -n 1 "$work/record.jsonl")"
    done <<'CASES'
--refuse-begin 100|7|Operation Failed|the device refused the begin request 4 times (status 1): it did not start an update; restart the device and try again
--refuse-end 100|7|Operation Failed|the device refused the end request 9 times (status 1), after all 1256 bytes of the image were acknowledged
--refuse-verify 100|9|Verification Error|the device refused the verify request 7 times (last status 1), and the port was closed and opened again after each of the first 6
--refuse-block 100|6|Not Allowed|the device refused the header of region 1 10 times (status 1): the device does not accept this region
--wrong-echo 100|8|Programming Error|the device acknowledged the data frame for 0x
--wrong-digest 1|11|Broken Update Package|the device reported the MD5 
--wrong-length 1|5|Invalid Response|while waiting for the reply to the identify request, the device sent an identity reply of 128 bytes (one of 129 is expected)
CASES
    ;;
version)
    # Every program answers --version with its name and version (and the git description when
    # built from a checkout), and exits 0 without touching anything else.
    for program in "$flash" "$simdev" "$mkimage" "$build/app/qt/tolvane"; do
        name=$(basename "$program")
        set +e
        said=$("$program" --version 2>&1)
        status=$?
        set -e
        [[ $status == 0 ]] || fail "$name --version exited $status"
        [[ $said =~ ^$name\ [0-9]+\.[0-9]+\.[0-9]+(\ \(git\ [^\)]+\))?$ ]] || fail "$name --version printed '$said'"
    done
    ;;
missing_port)
    data 1000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    run_flash --port "$work/no-such-port" "$work/image.bin"
    expect_result 1 "Error Opening Port"
    grep -q "cannot open $work/no-such-port: No such file or directory" "$work/flash.err" ||
        fail "no cause on standard error: $(cat "$work/flash.err")"
    # A node that is no serial line says so.
    run_flash --port /dev/null "$work/image.bin"
    expect_result 1 "Error Opening Port"
    grep -q "cannot open /dev/null: not a serial port" "$work/flash.err" || fail "no cause: $(cat "$work/flash.err")"
    # A COM number names itself beside the node it opens.
    run_flash --port COM99 "$work/image.bin"
    expect_result 1 "Error Opening Port"
    grep -q "cannot open COM99 (/dev/tty[A-Za-z]*[0-9]*): " "$work/flash.err" ||
        fail "COM99 is not named: $(cat "$work/flash.err")"
    ;;
bad_arguments)
    run_flash --port
    [[ $status == 64 ]] || fail "exit status $status for a missing value, wanted 64"
    run_flash --port COM7
    [[ $status == 64 ]] || fail "exit status $status without a file, wanted 64"
    run_flash --bogus x.bin
    [[ $status == 64 ]] || fail "exit status $status for an unknown option, wanted 64"
    # The mistake and one line pointing to --help, not the whole help over it.
    [[ $(cat "$work/flash.err") == "tolvane-flash: The following argument was not expected: --bogus
Run 'tolvane-flash --help' for the options." ]] || fail "a usage error printed: $(cat "$work/flash.err")"
    [[ -z $out ]] || fail "a usage error wrote to standard output: $out"
    # A port that names no port is a usage error, found before the (missing) file is looked at.
    run_flash --port COM0 x.bin
    [[ $status == 64 ]] || fail "exit status $status for COM0, wanted 64"
    ;;
interrupt)
    stop_mid_transfer INT 130
    ;;
terminate)
    stop_mid_transfer TERM 143
    ;;
interrupt_reopen)
    # The device refuses verify and restarts, away for longer than the reopen tries would
    # wait between them; Ctrl-C during those pauses ends the flasher at once.
    data 2000 r0.bin
    "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
    start_device --link "$work/port" --restart-on-verify 6
    "$flash" --port "$work/port" "$work/image.bin" >"$work/flash.out" 2>"$work/flash.err" &
    flash_pid=$!
    wait_for_log '^RESTARTING' || fail "the device did not restart"
    sleep 0.3  # the worker has closed the port and pauses before its first reopen try
    started=$(date +%s%N)
    kill -INT "$flash_pid"
    wait_flasher
    elapsed_ms=$((($(date +%s%N) - started) / 1000000))
    expect_stopped 130
    # Waiting out the pauses would take until the device is back, six seconds.
    ((elapsed_ms < 3000)) || fail "the flasher took $elapsed_ms ms to stop after Ctrl-C"
    # The device returns on the same path, and a new run opens it and succeeds.
    wait_for_log '^PORT' 2 || fail "the device did not come back"
    run_flash --port "$work/port" "$work/image.bin"
    expect_result 0 "Upgrade Successful"
    ;;
signature)
    # A package whose signature does not hold is refused before the port is opened: the device
    # sees not a byte, and the cause says why. A good one goes through, saying who signed it.
    keys=$(dirname "$0")/../fixtures/signing
    "$mkimage" image -o "$work/fw.bin" random:20K:1 >/dev/null
    SOURCE_DATE_EPOCH=1797465600 "$mkimage" sign --key "$keys/tolvane-development.key" --version 3.1 "$work/fw.bin" >/dev/null
    cp "$work/fw.bin" "$work/tampered.bin"
    cp "$work/fw.bin.sig" "$work/tampered.bin.sig"
    printf '\x5a' | dd of="$work/tampered.bin" bs=1 seek=300 conv=notrunc 2>/dev/null
    cmp -s "$work/fw.bin" "$work/tampered.bin" && fail "the tampered copy is the same"
    "$mkimage" image -o "$work/plain.bin" random:8K:2 >/dev/null
    start_device
    run_flash --trust-key "$keys/tolvane-development.pub" --port "$port" "$work/tampered.bin"
    expect_result 11 "Broken Update Package"
    grep -q "tampered.bin is not the file \"Tolvane development key - not for releases\" (key 3e8ceb018019e00d) signed: it was changed after signing" "$work/flash.err" ||
        fail "the cause was not said: $(cat "$work/flash.err")"
    run_flash --port "$port" "$work/fw.bin"
    expect_result 11 "Broken Update Package"
    grep -q "signed by key 3e8ceb018019e00d, which is not among the trusted keys" "$work/flash.err" ||
        fail "an untrusted key was not said: $(cat "$work/flash.err")"
    run_flash --require-signature --port "$port" "$work/plain.bin"
    expect_result 11 "Broken Update Package"
    grep -q "plain.bin is not signed (there is no .*plain.bin.sig), and --require-signature requires a signature" "$work/flash.err" ||
        fail "the missing signature was not said: $(cat "$work/flash.err")"
    # A FIFO as the signature is refused at once, not waited on.
    cp "$work/plain.bin" "$work/piped.bin"
    mkfifo "$work/piped.bin.sig"
    run_flash --port "$port" "$work/piped.bin"
    expect_result 11 "Broken Update Package"
    grep -q "cannot read the signature .*piped.bin.sig: it is not a regular file" "$work/flash.err" ||
        fail "a FIFO as the signature was not refused: $(cat "$work/flash.err")"
    run_flash --json --trust-key "$keys/tolvane-development.pub" --port "$port" "$work/tampered.bin"
    [[ $status == 11 ]] || fail "--json: exit status $status"
    grep -q '"port":"","code":11,"text":"Broken Update Package",.*"cause":".*was changed after signing' <<<"$out" ||
        fail "--json: no result with the cause: $out"
    stop_device
    grep -q '^STATS frames=0 ' "$work/sim.log" || fail "the device received frames from a refused package"
    start_device
    run_flash --quiet --trust-key "$keys/tolvane-development.pub" --require-signature --port "$port" "$work/fw.bin"
    expect_result 0 "Upgrade Successful"
    grep -q 'fw.bin: signed by "Tolvane development key - not for releases" (key 3e8ceb018019e00d), version 3.1, 2026-12-17' "$work/flash.err" ||
        fail "the signer was not said: $(cat "$work/flash.err")"
    run_flash --quiet --port "$port" "$work/plain.bin"
    expect_result 0 "Upgrade Successful"
    grep -q "note: .*plain.bin is not signed" "$work/flash.err" || fail "no note for an unsigned package: $(cat "$work/flash.err")"
    stop_device
    ;;
package_files)
    # The package is read once, as a regular file opened without blocking, its size judged
    # first: a device or a FIFO is refused at once (never read for ever, never waited on), and
    # a file larger than a package may be is refused for its size, not "to check its signature".
    mkfifo "$work/fifo.bin"
    truncate -s 5G "$work/big.bin"
    start_device
    for options in "" "--sha256 $(printf '0%.0s' $(seq 64))" "--json" "--require-signature"; do
        for file in /dev/zero "$work/fifo.bin"; do
            # shellcheck disable=SC2086
            run_flash $options --port "$port" "$file"
            [[ $status == 2 ]] || fail "$file ($options): exit status $status, wanted 2"
            grep -qF "tolvane-flash: cannot read $file: not a regular file" "$work/flash.err" ||
                fail "$file ($options): no reason: $(cat "$work/flash.err")"
        done
        # shellcheck disable=SC2086
        run_flash $options --port "$port" "$work/big.bin"
        [[ $status == 10 ]] || fail "5 GiB ($options): exit status $status, wanted 10"
        grep -qF "tolvane-flash: cannot read $work/big.bin: it is 5368709120 bytes, more than a package may hold" \
            "$work/flash.err" || fail "5 GiB ($options): no reason: $(cat "$work/flash.err")"
        ! grep -q "signature" "$work/flash.err" || fail "5 GiB ($options): refused for its signature: $(cat "$work/flash.err")"
    done
    stop_device
    grep -q '^STATS frames=0 ' "$work/sim.log" || fail "the device received frames"
    ;;
more_regions)
    # An image of six regions cannot be sent by one update: refused once the device has said
    # who it is, before it is asked to begin, with the cause. --allow-more-regions sends it,
    # and it runs out of retries when the sixth header is due.
    for i in 1 2 3 4 5 6; do data 300 "part$i.bin"; done
    "$mkimage" image --allow-more-regions -o "$work/six.bin" "$work"/part{1,2,3,4,5,6}.bin >/dev/null 2>&1
    start_device
    run_flash --port "$port" "$work/six.bin"
    expect_result 11 "Broken Update Package"
    grep -qF "tolvane-flash: $work/six.bin was not sent: the image has 6 regions; one update can send at most five (tolvane-flash --allow-more-regions sends it anyway)" \
        "$work/flash.err" || fail "no cause: $(cat "$work/flash.err")"
    run_flash --json --port "$port" "$work/six.bin"
    grep -q '"event":"result".*"code":11,.*"cause":".*was not sent: the image has 6 regions' <<<"$out" ||
        fail "--json: no cause: $out"
    stop_device
    grep -q '^STATS frames=2 identifies=2 begins=0 ' "$work/sim.log" || fail "the device heard more than identify: $(grep STATS "$work/sim.log")"
    start_device
    run_flash --allow-more-regions --port "$port" "$work/six.bin"
    expect_result 4 "Communication Timeout"
    stop_device
    ;;
unreadable_file)
    # Refused before any port is looked up or opened: the device sees nothing, and without
    # --port the (empty) port list is never read, which would end in "Error Opening Port".
    mkdir "$work/folder"
    files=("$work/missing.bin|No such file or directory" "$work/folder|Is a directory")
    if [[ $(id -u) != 0 ]]; then
        data 1000 locked.bin
        chmod 000 "$work/locked.bin"
        files+=("$work/locked.bin|Permission denied")
    fi
    start_device
    for entry in "${files[@]}"; do
        file=${entry%|*}
        reason=${entry##*|}
        run_flash --port "$port" "$file"
        expect_refused "$file" "$reason"
        run_flash --sysfs-root "$work/no-sysfs" "$file"
        expect_refused "$file" "$reason"
    done
    stop_device
    grep -q '^STATS frames=0 ' "$work/sim.log" || fail "the device received frames"
    # An empty file can be read: the worker judges it, after the device has identified itself.
    : >"$work/empty.bin"
    start_device
    run_flash --port "$port" "$work/empty.bin"
    expect_result 11 "Broken Update Package"
    stop_device
    grep -q '^STATS frames=1 identifies=1 ' "$work/sim.log" || fail "the device was not asked who it is"
    ;;
doctor)
    # Below a tree without ports there is no Quarnel port: the doctor says what to do and
    # exits with 1; it takes no file.
    mkdir "$work/sys"
    run_flash doctor --sysfs-root "$work/sys"
    [[ $status == 1 ]] || fail "exit status $status without a Quarnel port, wanted 1 ($(cat "$work/flash.err"))"
    [[ $out == *"Quarnel ports: none found"*"-> Plug the device in"*"Not ready"* ]] || fail "printed '$out'"
    run_flash --doctor "$work/image.bin"
    [[ $status == 64 ]] || fail "exit status $status for doctor with a file, wanted 64"
    # --json: the same findings as one JSON object, and the same exit status.
    run_flash doctor --json --sysfs-root "$work/sys"
    [[ $status == 1 ]] || fail "doctor --json exited $status, wanted 1"
    python3 -c '
import json, sys
report = json.loads(sys.argv[1])
assert report["ready"] is False, report
assert report["ports"] == [], report
assert any("Plug the device in" in line for line in report["advice"]), report
' "$out" || fail "doctor --json printed: $out"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "PASS $case_name"
