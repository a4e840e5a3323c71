# shellcheck shell=bash
# shellcheck disable=SC2154  # $build, $work, $broker_port and $pg_port are set by the sourcing script
# Shared by the factory tests and the benchmark: a real Mosquitto and a real PostgreSQL on free
# localhost ports in $work, run as an unprivileged user (both refuse root or should not run as
# it), stations of tolvane-flash against simulated devices, and the checks on the rows.
# The caller sets build, work and a fail() function, and calls factory_cleanup on exit.

flash=$build/cli/tolvane-flash
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage
scene=$build/tests/e2e/tolvane-sysfs-scene
records=$build/cli/records/tolvane-records
# As root (CI), the servers run as nobody; as anyone else, as that user.
if [[ $(id -u) == 0 ]]; then
    server_user=nobody
    server_group=$(id -gn nobody)
else
    server_user=$(id -un)
    server_group=$(id -gn)
fi
factory_pids=()
broker_pid=
records_pids=()

server_command=(setpriv --reuid="$server_user" --regid="$server_group" --clear-groups --)
[[ $(id -u) == 0 ]] || server_command=(env)
as_server() { "${server_command[@]}" "$@"; }

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

factory_cleanup() {
    local pid
    for pid in "${records_pids[@]}" "${factory_pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    [[ -n $broker_pid ]] && { kill -CONT "$broker_pid" 2>/dev/null; kill "$broker_pid" 2>/dev/null || true; }
    if [[ -f $work/pg/postmaster.pid ]]; then
        as_server /usr/lib/postgresql/15/bin/pg_ctl -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true
    fi
    wait 2>/dev/null || true
}

# The broker: a listener on $broker_port (plain) and, with tls, one on $broker_tls_port.
# Persistent, so its sessions' queued records survive a restart; no limit on a session's queue.
write_broker_config() {
    mkdir -p "$work/broker"
    chown "$server_user:$server_group" "$work/broker"
    {
        echo "per_listener_settings false"
        echo "persistence true"
        echo "persistence_location $work/broker/"
        echo "autosave_interval 1"
        echo "max_queued_messages 0"
        echo "log_dest file $work/broker/broker.log"
        echo "log_type error"
        echo "log_type warning"
        echo "log_type notice"
        if [[ -n ${broker_passwords:-} ]]; then
            echo "allow_anonymous false"
            echo "password_file $broker_passwords"
        else
            echo "allow_anonymous true"
        fi
        echo "listener $broker_port 127.0.0.1"
        if [[ -n ${broker_tls_port:-} ]]; then
            echo "listener $broker_tls_port 127.0.0.1"
            echo "cafile $work/tls/ca.crt"
            echo "certfile $work/tls/server.crt"
            echo "keyfile $work/tls/server.key"
        fi
    } >"$work/broker.conf"
    chmod 644 "$work/broker.conf"
}

start_broker() {
    [[ -f $work/broker.conf ]] || write_broker_config
    "${server_command[@]}" /usr/sbin/mosquitto -c "$work/broker.conf" >>"$work/broker.out" 2>&1 &
    broker_pid=$!
    for _ in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$broker_port") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    fail "the broker did not start: $(tail -n 5 "$work/broker.out" "$work/broker/broker.log" 2>/dev/null)"
}

stop_broker() {
    kill -TERM "$broker_pid"
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=
}

pg_bin=/usr/lib/postgresql/15/bin

start_database() {
    if [[ ! -d $work/pg ]]; then
        mkdir -p "$work/pg" "$work/pgsock"
        chown "$server_user:$server_group" "$work/pg" "$work/pgsock"
        as_server "$pg_bin/initdb" -D "$work/pg" -U tolvane -A trust -N >"$work/initdb.log" 2>&1 ||
            fail "initdb failed: $(tail -n 5 "$work/initdb.log")"
    fi
    as_server "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg/server.log" -w -t 60 \
        -o "-p $pg_port -k $work/pgsock -c listen_addresses=127.0.0.1" start >/dev/null ||
        fail "PostgreSQL did not start: $(tail -n 5 "$work/pg/server.log")"
    if [[ $(sql_at postgres "SELECT count(*) FROM pg_database WHERE datname = 'tolvane'") == 0 ]]; then
        sql_at postgres "CREATE DATABASE tolvane" >/dev/null
    fi
}

stop_database() { as_server "$pg_bin/pg_ctl" -D "$work/pg" -m fast -w stop >/dev/null; }

sql_at() { psql -X -q -A -t -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$pg_port user=tolvane dbname=$1" -c "$2"; }
sql() { sql_at tolvane "$1"; }

conninfo() { echo "host=127.0.0.1 port=$pg_port user=tolvane dbname=tolvane"; }

# tolvane-records NAME [options...]: its own session; waits until it receives.
start_records() {
    local name=$1
    shift
    "$records" --database "$(conninfo)" --client-id "records-$name" "$@" >"$work/records-$name.log" 2>&1 &
    records_pids+=($!)
    for _ in $(seq 1 200); do
        grep -qs "receiving records from" "$work/records-$name.log" && return 0
        sleep 0.05
    done
    fail "tolvane-records $name did not subscribe: $(tail -n 5 "$work/records-$name.log")"
}

# A station's simulated devices and sysfs tree: station NAME with DEVICES devices.
make_station() {
    local name=$1 count=$2 i
    mkdir -p "$work/$name"
    "$scene" "$work/$name/sys" "$count"
    for ((i = 0; i < count; i++)); do
        "$simdev" --link "$work/$name/unit$i" >"$work/$name/unit$i.log" 2>&1 &
        factory_pids+=($!)
    done
    for ((i = 0; i < count; i++)); do
        for _ in $(seq 1 250); do [[ -e $work/$name/unit$i ]] && break; sleep 0.02; done
        [[ -e $work/$name/unit$i ]] || fail "$name: device $i printed no port"
    done
    echo "$count" >"$work/$name/count"
}

# One --every-port run of station NAME, with the publishing options after it. With
# station_exec=1 the shell becomes the flasher (so a background run's $! is the flasher's).
station_run() {
    local name=$1 count i
    shift
    count=$(cat "$work/$name/count")
    local binds=()
    for ((i = 0; i < count; i++)); do binds+=(--bind "COM$((65 + i))=$work/$name/unit$i"); done
    local run=()
    [[ ${station_exec:-0} == 1 ]] && run=(exec)
    "${run[@]}" "$flash" --sysfs-root "$work/$name/sys" "${binds[@]}" --every-port --log "$work/$name/units.jsonl" \
        --station "$name" "$@" "$work/image.bin" >>"$work/$name/out" 2>>"$work/$name/err"
}

make_image() {
    head -c "${1:-5000}" /dev/urandom >"$work/app.bin"
    "$mkimage" image -o "$work/image.bin" "$work/app.bin" >/dev/null
}

# The result lines the stations wrote to their --log files, as "station|time|port".
logged_results() {
    local log name
    for log in "$work"/*/units.jsonl; do
        [[ -f $log ]] || continue
        name=$(basename "$(dirname "$log")")
        sed -n 's/.*"time":"\([^"]*\)","port":"\([^"]*\)".*/\1|\2/p' "$log" | sed "s/^/$name|/"
    done | sort
}

stored_results() {
    sql "SELECT station || '|' || (body->>'time') || '|' || port FROM records WHERE event = 'result'" | sort
}

# Waits until the database holds every result the stations logged, then checks exactly one
# row per unit, each with its start, and nothing more.
expect_rows() {
    local want stored
    want=$(logged_results | wc -l)
    [[ $want -gt 0 ]] || fail "the stations logged no results"
    for _ in $(seq 1 "${1:-120}"); do
        stored=$(sql "SELECT count(*) FROM records WHERE event = 'result'" 2>/dev/null || echo 0)
        [[ $stored -ge $want ]] && break
        sleep 0.5
    done
    diff <(logged_results) <(stored_results) >"$work/rows.diff" ||
        fail "the results in the database are not those the stations logged: $(head -n 10 "$work/rows.diff")"
    local units duplicated unstarted
    units=$(sql "SELECT count(*) FROM units")
    duplicated=$(sql "SELECT count(*) FROM (SELECT unit_id FROM records GROUP BY unit_id, event HAVING count(*) > 1) d")
    unstarted=$(sql "SELECT count(*) FROM units WHERE started_at IS NULL AND port <> ''")
    [[ $units == "$want" ]] || fail "$units units in the database, $want logged"
    [[ $duplicated == 0 ]] || fail "$duplicated units have an event twice"
    [[ $unstarted == 0 ]] || fail "$unstarted units have no start record"
    echo "$want units, one row each"
}
