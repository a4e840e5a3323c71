#!/usr/bin/env bash
# The factory under load: STATIONS tolvane-flash processes, each updating DEVICES simulated
# devices (paced at BAUD bit/s) in --every-port runs until it has updated UNITS units with
# publishing and UNITS without, the two kinds of run alternating so both meet the same load.
# A real Mosquitto and PostgreSQL (tests/e2e/factory_lib.sh) and one tolvane-records.
# Prints: the mean update time of a unit with and without publishing and their ratio; from a
# unit's result to its committed row, the median and the 99th percentile; records lost and
# duplicate rows. Figures: bench/README.md.
# usage: factory_bench.sh BUILD_DIR [STATIONS] [UNITS] [DEVICES] [BAUD]
set -Eeuo pipefail

build=$1
stations=${2:-16}
units=${3:-100}
devices=${4:-2}
baud=${5:-460800}
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-factory-bench.XXXXXX")
chmod 755 "$work"
# shellcheck source=tests/e2e/factory_lib.sh
source "$(dirname "$0")/../tests/e2e/factory_lib.sh"
trap 'factory_cleanup; rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Devices paced like a real USB-serial line, so a unit's time is the line's and not the CPU's.
make_paced_station() {
    local name=$1 i
    mkdir -p "$work/$name"
    "$scene" "$work/$name/sys" "$devices"
    for ((i = 0; i < devices; i++)); do
        "$simdev" --link "$work/$name/unit$i" --baud "$baud" >"$work/$name/unit$i.log" 2>&1 &
        factory_pids+=($!)
    done
    for ((i = 0; i < devices; i++)); do
        for _ in $(seq 1 250); do [[ -e $work/$name/unit$i ]] && break; sleep 0.02; done
    done
    echo "$devices" >"$work/$name/count"
}

broker_port=$(free_port)
pg_port=$(free_port)
url="mqtt://127.0.0.1:$broker_port/plant"
make_image 20000
start_database
start_broker
start_records a --broker "$url"

runs=$(((units + devices - 1) / devices))
loops=()
for ((s = 1; s <= stations; s++)); do
    name=st$s
    make_paced_station "$name"
    binds=()
    for ((i = 0; i < devices; i++)); do binds+=(--bind "COM$((65 + i))=$work/$name/unit$i"); done
    (
        for ((run = 1; run <= runs; run++)); do
            # Alternating: the plain run writes its own log, not counted in the database.
            "$flash" --sysfs-root "$work/$name/sys" "${binds[@]}" --every-port --quiet --log "$work/$name/plain.jsonl" "$work/image.bin" >/dev/null 2>>"$work/$name/err"
            station_run "$name" --quiet --publish "$url" --publish-wait 10
        done
    ) &
    loops+=($!)
done
started=$(date +%s)
for pid in "${loops[@]}"; do wait "$pid"; done
elapsed=$(($(date +%s) - started))

mean_seconds() { cat "$@" | sed -n 's/.*"code":0,.*"seconds":\([0-9.]*\),.*/\1/p' | awk '{ s += $1; n++ } END { printf "%.4f %d\n", s / n, n }'; }
read -r plain plain_n < <(mean_seconds "$work"/*/plain.jsonl)
read -r published published_n < <(mean_seconds "$work"/*/units.jsonl)
expect_rows 240 >/dev/null
lost=$(diff <(logged_results) <(stored_results) | grep -c '^<' || true)
duplicates=$(sql "SELECT count(*) - count(DISTINCT unit_id) FROM records WHERE event = 'result'")
latency=$(sql "SELECT round(1000 * percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM stored_at - event_time)))::text || ' ' ||
                      round(1000 * percentile_cont(0.99) WITHIN GROUP (ORDER BY extract(epoch FROM stored_at - event_time)))::text
                 FROM records WHERE event = 'result'")
read -r median p99 <<<"$latency"
echo "$stations stations x $devices devices, $published_n units published and $plain_n not, in ${elapsed} s"
echo "update time: ${plain} s without publishing, ${published} s with, ratio $(awk -v a="$published" -v b="$plain" 'BEGIN { printf "%.4f", a / b }')"
echo "result to row: median ${median} ms, 99th percentile ${p99} ms"
echo "records lost: $lost, duplicate rows: $duplicates"
