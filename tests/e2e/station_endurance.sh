#!/usr/bin/env bash
# A shift on the line: one `tolvane-flash --watch` process updates UNITS simulated devices that
# are plugged into SLOTS hub ports and pulled out again, each with a serial number of its own.
# Every 20th unit is silent, every 20th refuses verify and every 20th vanishes mid-transfer.
# Checks that every unit gets exactly one result line and one record line with the result its
# fault calls for, that the tally matches, and that the flasher's descriptors and threads are the
# same whenever no unit is being updated. Prints the flasher's memory, descriptors and threads at
# those moments; with --max-growth-kb, fails when the memory grew more than that from unit 100
# to the end.
# usage: station_endurance.sh BUILD_DIR UNITS [SLOTS] [--max-growth-kb KB] [--figures FILE]
set -euo pipefail

build=$1
units=$2
shift 2
slots=4
if [[ $# -gt 0 && $1 != --* ]]; then
    slots=$1
    shift
fi
max_growth_kb=
figures=
while [[ $# -gt 0 ]]; do
    case $1 in
    --max-growth-kb) max_growth_kb=$2; shift 2 ;;
    --figures) figures=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
flash=$build/cli/tolvane-flash
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage
scene=$build/tests/e2e/tolvane-sysfs-scene

# shellcheck source=tests/support/e2e_common.sh
source "$(dirname "$0")/../support/e2e_common.sh"
e2e_begin endurance
e2e_show "last lines of standard output" "$work/out" 20
e2e_show "last lines of standard error" "$work/err" 20
flash_pid=
# The slots' devices are started by their drivers in subshells: found by their own links.
# shellcheck disable=SC2016  # expanded when the step runs, at exit
e2e_at_exit '[[ -n $flash_pid ]] && kill "$flash_pid" 2>/dev/null; pkill -f -- "--link $work/slot" 2>/dev/null; wait 2>/dev/null'

serial_of() { printf 'QN-E%05d' "$1"; }
# The fault unit N plays, and the result it calls for.
kind_of() {
    case $(($1 % 20)) in
    5) echo silent ;;
    10) echo refuses_verify ;;
    15) echo vanishes ;;
    *) echo good ;;
    esac
}
declare -A options=([good]="" [silent]="--silent" [refuses_verify]="--refuse-verify 20" [vanishes]="--vanish-after 3000")
declare -A wanted=([good]="Upgrade Successful" [silent]="Communication Timeout" [refuses_verify]="Verification Error"
                   [vanishes]="Communication Error")

# The tree shows what each slot holds ($work/slotN.holds: a serial number or "-"); it is
# rebuilt whole and swapped in at once, as the kernel's tree changes for one device at a time.
show_slots() {
    (
        flock 9
        local holds=() i
        for ((i = 0; i < slots; i++)); do holds+=("$(cat "$work/slot$i.holds")"); done
        local list
        list=$(IFS=,; echo "${holds[*]}")
        local next
        next=$(mktemp -u "$work/tree.XXXXXX")
        "$scene" "$next" --units "$list" --adapters 0
        local old
        old=$(readlink "$work/sys" || true)
        ln -sfn "$next" "$work/sys.new" && mv -T "$work/sys.new" "$work/sys"
        if [[ -n $old && $old != "$work/tree.empty" ]]; then rm -rf "$old"; fi
    ) 9>"$work/tree.lock"
}

# Slot SLOT now holds WHAT; written whole, so a rebuild of the tree never reads half of it.
hold() {
    echo "$2" >"$work/slot$1.holds.new" && mv "$work/slot$1.holds.new" "$work/slot$1.holds"
}

# The next unit's number, or nothing past LIMIT.
take_unit() {
    local limit=$1
    (
        flock 9
        local n
        n=$(($(cat "$work/next") + 1))
        ((n > limit)) && exit 0
        echo "$n" >"$work/next"
        echo "$n"
    ) 9>"$work/next.lock"
}

results() { grep -c "(passed " "$work/out" || true; }

# One slot's life: plug in a device for each unit it takes, wait for its line, pull it out.
run_slot() {
    local slot=$1 limit=$2 n kind device serial
    while n=$(take_unit "$limit") && [[ -n $n ]]; do
        kind=$(kind_of "$n")
        serial=$(serial_of "$n")
        rm -f "$work/slot$slot"
        # shellcheck disable=SC2086
        "$simdev" --link "$work/slot$slot" ${options[$kind]} >"$work/device$n.log" 2>&1 &
        device=$!
        for _ in $(seq 1 1500); do [[ -e $work/slot$slot ]] && break; sleep 0.02; done
        if [[ ! -e $work/slot$slot ]]; then
            echo "unit $n: the device made no port in 30 s: $(cat "$work/device$n.log")" >"$work/slot$slot.failed"
            return
        fi
        hold "$slot" "$serial"
        show_slots
        local found=
        for _ in $(seq 1 1500); do
            if grep -q "serial $serial .*(passed " "$work/out"; then found=1; break; fi
            sleep 0.02
        done
        hold "$slot" -
        show_slots
        kill "$device" 2>/dev/null || true
        wait "$device" 2>/dev/null || true
        rm -f "$work/device$n.log"
        [[ -n $found ]] || { echo "unit $n ($serial, $kind): no result line within 30 s" >"$work/slot$slot.failed"; return; }
    done
}

# Descriptors, threads and resident memory of the flasher, at a moment no unit is updated.
sample() {
    local label=$1 fds threads rss
    fds=$(find "/proc/$flash_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$flash_pid/status")
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$flash_pid/status")
    echo "$label $fds $threads $rss" >>"$work/samples"
    printf '%-12s descriptors %3d  threads %2d  resident %6d kB\n' "$label" "$fds" "$threads" "$rss"
}

head -c 5000 /dev/urandom >"$work/app.bin"
"$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
"$scene" "$work/tree.empty" --units - --adapters 0
ln -sfn "$work/tree.empty" "$work/sys"
binds=()
for ((i = 0; i < slots; i++)); do
    echo - >"$work/slot$i.holds"
    binds+=(--bind "COM$((65 + i))=$work/slot$i")
done
echo 0 >"$work/next"
: >"$work/record.jsonl"
"$flash" --watch --sysfs-root "$work/sys" "${binds[@]}" --log "$work/record.jsonl" "$work/image.bin" \
    >"$work/out" 2>"$work/err" &
flash_pid=$!

started=$(date +%s)
# Stretches of units, with every slot empty between them: a look at the flasher after each.
stops=("$slots")
for mark in 100 250 500 1000 1500 2000 3000 4000 5000; do ((mark > slots && mark < units)) && stops+=("$mark"); done
stops+=("$units")
for stop in "${stops[@]}"; do
    ((stop > units)) && continue
    pids=()
    for ((i = 0; i < slots; i++)); do
        run_slot "$i" "$stop" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || fail "a slot's driver ended early (status $?)"
    done
    for ((i = 0; i < slots; i++)); do
        [[ -e $work/slot$i.failed ]] && fail "$(cat "$work/slot$i.failed")"
    done
    [[ $(results) == "$stop" ]] || fail "$(results) result lines after $stop units"
    kill -0 "$flash_pid" 2>/dev/null || fail "the flasher ended on its own"
    sleep 0.3
    sample "unit $stop"
done
seconds=$(($(date +%s) - started))
kill -INT "$flash_pid"
set +e
wait "$flash_pid"
status=$?
set -e
flash_pid=
[[ $status == 130 ]] || fail "exit status $status when stopped with no unit under way, wanted 130"

# Exactly one result line and one record line per unit, each with the result its fault calls for.
declare -A count=([good]=0 [silent]=0 [refuses_verify]=0 [vanishes]=0)
for ((n = 1; n <= units; n++)); do
    serial=$(serial_of "$n")
    kind=$(kind_of "$n")
    count[$kind]=$((count[$kind] + 1))
    lines=$(grep -c "serial $serial .*(passed " "$work/out" || true)
    [[ $lines == 1 ]] || fail "unit $n ($serial): $lines result lines"
    grep "serial $serial .*(passed " "$work/out" | grep -q "  ${wanted[$kind]}  " ||
        fail "unit $n ($serial, $kind): $(grep "serial $serial " "$work/out"), wanted ${wanted[$kind]}"
    records=$(grep -c "\"usb_serial\":\"$serial\"" "$work/record.jsonl" || true)
    [[ $records == 1 ]] || fail "unit $n ($serial): $records record lines"
done
[[ $(wc -l <"$work/record.jsonl") == "$units" ]] || fail "$(wc -l <"$work/record.jsonl") record lines for $units units"
failed=$((units - count[good]))
grep -q "^passed ${count[good]}, failed $failed$" "$work/out" ||
    fail "the tally is '$(tail -n 1 "$work/out")', wanted passed ${count[good]}, failed $failed"

# Descriptors and threads are what they were after the first units, at every look.
read -r _ _ fds0 threads0 _ < <(head -n 1 "$work/samples")
while read -r _ at fds threads _; do
    [[ $fds == "$fds0" && $threads == "$threads0" ]] ||
        fail "after unit $at: $fds descriptors and $threads threads, against $fds0 and $threads0 after the first units"
done <"$work/samples"

echo "units $units in ${seconds} s over $slots slots: passed ${count[good]}, silent ${count[silent]}," \
    "refused verify ${count[refuses_verify]}, vanished ${count[vanishes]}"
if ((units >= 100)); then
    rss100=$(awk '$2 == 100 { print $5 }' "$work/samples")
    rss_end=$(tail -n 1 "$work/samples" | awk '{ print $5 }')
    echo "resident memory: ${rss100} kB at unit 100, ${rss_end} kB at unit $units: growth $((rss_end - rss100)) kB"
    if [[ -n $max_growth_kb ]] && ((rss_end - rss100 > max_growth_kb)); then
        fail "the flasher's memory grew $((rss_end - rss100)) kB from unit 100 to unit $units"
    fi
fi
[[ -n $figures ]] && cp "$work/samples" "$figures"
echo "PASS endurance"
