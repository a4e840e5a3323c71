#!/usr/bin/env bash
# The factory end to end: stations of tolvane-flash publishing their records to a real
# Mosquitto, tolvane-records storing them in a real PostgreSQL, and each failure a plant meets.
# Every case ends with exactly one row per unit the stations logged, none missing.
# usage: factory_e2e.sh BUILD_DIR CASE
#   shift              three stations, two tolvane-records instances
#   broker_outage      the broker stopped mid-shift for FACTORY_OUTAGE_S seconds (default 30)
#   station_killed     a station killed (SIGKILL) with records not yet acknowledged, restarted
#   database_restart   PostgreSQL stopped and started again while records flow
#   duplicate          the same record published twice
#   wrong_credentials  refused by the broker: a clear error, the outbox kept, sent once fixed
#   tls                mqtts:// with a test certificate authority
#   policy             the administrator's publishing policy instead of --publish
# shellcheck disable=SC2119  # expect_rows's one argument (how long to wait) is optional
set -Eeuo pipefail

build=$1
case_name=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-factory.XXXXXX")
chmod 755 "$work"
# shellcheck source=tests/e2e/factory_lib.sh
source "$(dirname "$0")/factory_lib.sh"

cleanup() {
    factory_cleanup
    rm -rf "$work"
}
trap cleanup EXIT
trap 'fail "a command failed (status $?) at line $LINENO"' ERR

fail() {
    trap - ERR
    echo "FAIL: $*" >&2
    local file
    for file in "$work"/records-*.log "$work"/*/err "$work/broker/broker.log"; do
        [[ -f $file ]] && { echo "--- $file:" >&2; tail -n 15 "$file" >&2; }
    done
    exit 1
}

broker_port=$(free_port)
pg_port=$(free_port)
url="mqtt://127.0.0.1:$broker_port/plant"
publish=(--publish "$url" --publish-wait 2)

# Runs station NAME RUNS times in the background; its pid in $last_station.
station_loop() {
    local name=$1 runs=$2 run
    shift 2
    (
        for ((run = 1; run <= runs; run++)); do station_run "$name" "$@" || echo "run $run: exit $?" >>"$work/$name/err"; done
    ) &
    last_station=$!
}

waiting_in() { wc -l <"$work/$1/units.jsonl.outbox"; }

make_image 5000
start_database
start_broker

case $case_name in
shift)
    start_records a --broker "$url"
    start_records b --broker "$url"
    loops=()
    for name in st1 st2 st3; do
        make_station "$name" 4
        station_loop "$name" 5 "${publish[@]}"
        loops+=("$last_station")
    done
    for pid in "${loops[@]}"; do wait "$pid"; done
    expect_rows
    # Every station said it is online, with its version and package.
    [[ $(sql "SELECT count(DISTINCT station) FROM station_presence WHERE state = 'online' AND body->'package'->>'sha256' <> ''") == 3 ]] ||
        fail "not every station's online status was stored"
    [[ $(sql "SELECT count(*) FROM station_yield_hourly") -ge 3 ]] || fail "no yield per station and hour"
    ;;
broker_outage)
    outage=${FACTORY_OUTAGE_S:-30}
    start_records a --broker "$url"
    loops=()
    for name in st1 st2; do
        make_station "$name" 4
        station_loop "$name" 14 "${publish[@]}"
        loops+=("$last_station")
    done
    sleep 3
    stop_broker
    sleep "$outage"
    grep -q "cannot publish to $url" "$work/st1/err" || fail "st1 did not say the broker is away"
    grep -q "records waiting in $work/st1/units.jsonl.outbox" "$work/st1/err" || fail "st1 did not say how far behind it is"
    start_broker
    for pid in "${loops[@]}"; do wait "$pid"; done
    expect_rows
    ;;
station_killed)
    start_records a --broker "$url"
    make_station st1 4
    station_run st1 "${publish[@]}"
    # The broker frozen: nothing is acknowledged, so the outbox holds the run's records when
    # the station is killed in the middle of its next run.
    kill -STOP "$broker_pid"
    station_run st1 --publish "$url" --publish-wait 0
    station_exec=1 station_run st1 "${publish[@]}" &
    victim=$!
    sleep 0.15
    kill -9 "$victim"
    wait "$victim" 2>/dev/null || true
    held=$(waiting_in st1)
    [[ $held -ge 12 ]] || fail "the outbox held $held records when the station was killed"
    kill -CONT "$broker_pid"
    station_run st1 "${publish[@]}"
    [[ $(waiting_in st1) == 0 ]] || fail "the restarted station left $(waiting_in st1) records in its outbox"
    expect_rows
    # The broker said the killed station went offline (its last will); the others said so on
    # their way out.
    for _ in $(seq 1 40); do
        [[ $(sql "SELECT count(*) FROM station_offline_events WHERE station = 'st1' AND reason = 'connection lost'") -ge 1 ]] && break
        sleep 0.25
    done
    [[ $(sql "SELECT count(*) FROM station_offline_events WHERE station = 'st1' AND reason = 'connection lost'") -ge 1 ]] ||
        fail "no offline event (last will) for the killed station"
    [[ $(sql "SELECT count(*) FROM station_offline_events WHERE station = 'st1' AND reason = 'stopped'") -ge 1 ]] ||
        fail "no offline event for a station that ended on purpose"
    ;;
database_restart)
    start_records a --broker "$url"
    make_station st1 4
    make_station st2 4
    station_loop st1 12 "${publish[@]}"
    one=$last_station
    station_loop st2 12 "${publish[@]}"
    two=$last_station
    sleep 2
    stop_database
    sleep 5
    grep -q "the broker keeps" "$work/records-a.log" || fail "tolvane-records did not say the database is away"
    start_database
    wait "$one"
    wait "$two"
    expect_rows
    grep -q "the database is back" "$work/records-a.log" || fail "tolvane-records did not say the database is back"
    ;;
duplicate)
    start_records a --broker "$url"
    make_station st1 2
    station_run st1 "${publish[@]}"
    expect_rows
    before=$(sql "SELECT count(*) FROM records")
    # A record as the broker delivered it, published again twice, and a new one twice.
    body=$(sql "SELECT body FROM records WHERE event = 'result' LIMIT 1")
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t plant/st1/units -m "$body"
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t plant/st1/units -m "$body"
    fresh=$(sql "SELECT jsonb_set(jsonb_set(body, '{record_id}', to_jsonb('again-' || record_id)), '{unit_id}',
                                  to_jsonb('again-' || unit_id)) FROM records WHERE event = 'result' LIMIT 1")
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t plant/st1/units -m "$fresh"
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t plant/st1/units -m "$fresh"
    # A station that lost its acknowledged position (the outbox as it was before the broker
    # acknowledged it) sends those records again.
    kill -STOP "$broker_pid"
    station_run st1 --publish "$url" --publish-wait 0
    cp "$work/st1/units.jsonl.outbox" "$work/outbox.copy"
    kill -CONT "$broker_pid"
    station_run st1 "${publish[@]}"
    cp "$work/outbox.copy" "$work/st1/units.jsonl.outbox"
    rm -f "$work/st1/units.jsonl.outbox.sent"
    station_run st1 "${publish[@]}"
    [[ $(waiting_in st1) == 0 ]] || fail "the records sent again were not acknowledged"
    [[ $(grep -c . "$work/outbox.copy") == 6 ]] || fail "the copied outbox holds $(grep -c . "$work/outbox.copy") records, wanted 6"
    for _ in $(seq 1 40); do [[ $(sql "SELECT count(*) FROM records WHERE record_id LIKE 'again-%'") == 1 ]] && break; sleep 0.25; done
    [[ $(sql "SELECT count(*) FROM records WHERE record_id LIKE 'again-%'") == 1 ]] || fail "the record published twice is not one row"
    sql "DELETE FROM records WHERE record_id LIKE 'again-%'" >/dev/null
    expect_rows
    [[ $(sql "SELECT count(*) FROM records") -gt $before ]] || fail "the second run's records did not arrive"
    ;;
wrong_credentials)
    stop_broker
    rm -f "$work/broker.conf"
    broker_passwords=$work/broker/passwords
    mkdir -p "$work/broker"
    mosquitto_passwd -c -b "$broker_passwords" line-station 'right horse battery' >/dev/null 2>&1
    chown "$server_user:$server_group" "$broker_passwords"
    start_broker
    printf 'username = line-station\npassword = right horse battery\n' >"$work/good.cred"
    printf 'username = line-station\npassword = wrong-staple-secret\n' >"$work/bad.cred"
    chmod 600 "$work/good.cred" "$work/bad.cred"
    start_records a --broker "$url" --credentials "$work/good.cred"
    make_station st1 3
    station_run st1 "${publish[@]}" --publish-credentials "$work/bad.cred" || true
    grep -q "the broker refused the connection: .*not authorised.* $work/bad.cred" "$work/st1/err" ||
        fail "no clear error for wrong credentials"
    ! grep -rq "wrong-staple-secret" "$work/st1" || fail "the password appears in the station's output, log or outbox"
    [[ $(waiting_in st1) == 9 ]] || fail "the outbox holds $(waiting_in st1) records, wanted 9 (3 units)"
    # A credentials file others can read is refused before any device is touched.
    chmod 644 "$work/bad.cred"
    status=0
    station_run st1 "${publish[@]}" --publish-credentials "$work/bad.cred" || status=$?
    [[ $status == 78 ]] || fail "a credentials file others can read: exit $status, wanted 78"
    grep -q "bad.cred: others may read or change it" "$work/st1/err" || fail "no reason for the refused credentials file"
    station_run st1 "${publish[@]}" --publish-credentials "$work/good.cred"
    [[ $(waiting_in st1) == 0 ]] || fail "the outbox kept $(waiting_in st1) records after the right credentials"
    expect_rows
    ;;
tls)
    stop_broker
    rm -f "$work/broker.conf"
    mkdir -p "$work/tls"
    (
        cd "$work/tls"
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tolvane test CA" -keyout ca.key -out ca.crt
        openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr
        printf 'subjectAltName = IP:127.0.0.1\n' >san.ext
        openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.crt
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another CA" -keyout other.key -out other.crt
    ) >"$work/openssl.log" 2>&1 || fail "openssl: $(tail -n 5 "$work/openssl.log")"
    chown -R "$server_user:$server_group" "$work/tls"
    broker_tls_port=$(free_port)
    start_broker
    tls_url="mqtts://127.0.0.1:$broker_tls_port/plant"
    start_records a --broker "$tls_url" --ca "$work/tls/ca.crt"
    make_station st1 3
    # Another authority's certificate: refused, the records kept.
    station_run st1 --publish "$tls_url" --publish-ca "$work/tls/other.crt" --publish-wait 1
    grep -q "cannot publish to $tls_url" "$work/st1/err" || fail "no error for a broker the CA did not sign"
    [[ $(waiting_in st1) == 9 ]] || fail "the outbox holds $(waiting_in st1) records, wanted 9"
    station_run st1 --publish "$tls_url" --publish-ca "$work/tls/ca.crt" --publish-wait 5
    [[ $(waiting_in st1) == 0 ]] || fail "the outbox kept $(waiting_in st1) records over TLS"
    expect_rows
    ;;
policy)
    start_records a --broker "$url"
    make_station st1 2
    printf '# the plant\npublish = %s\n' "$url" >"$work/publish.policy"
    station_run st1 --publish-policy "$work/publish.policy" --publish-wait 5
    [[ $(waiting_in st1) == 0 ]] || fail "the policy's broker did not get the records"
    printf 'publish = %s\nbroker = elsewhere\n' "$url" >"$work/bad.policy"
    status=0
    station_run st1 --publish-policy "$work/bad.policy" || status=$?
    [[ $status == 78 ]] || fail "a policy with a line it does not know: exit $status, wanted 78"
    grep -q "bad.policy: line 2 is not" "$work/st1/err" || fail "no reason for the refused policy"
    expect_rows
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "PASS factory $case_name"
