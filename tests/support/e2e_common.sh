# shellcheck shell=bash
# What the end-to-end shell tests share (sourced; tests/e2e/*.sh, tests/windows/*.sh): a work
# folder removed at exit with every process the test started, simulated devices on
# pseudo-terminals, and failure reports that show the files the test names.
#
#   e2e_begin NAME           the work folder $work (tolvane-NAME.XXXXXX); cleanup at exit
#   e2e_track PID...         processes to end (TERM, then wait) at exit
#   e2e_at_exit COMMAND      one more step of the cleanup, run before the folder goes
#   e2e_show LABEL FILE [N]  a file fail prints (its last N lines, or whole)
#   fail MESSAGE             prints FAIL and the files to show, and exits 1
#   start_device [OPTION]... tolvane-simdev ($simdev) on a new pseudo-terminal: $port, $sim_pid,
#                            its log $work/sim.log (shown on failure)
#   start_named_device NAME [OPTION]...
#                            another one behind the link $work/NAME, its log $work/NAME.log;
#                            $more_pids holds their processes in the order started
#   stop_device              ends the first device and waits for its dump and statistics
#   data SIZE NAME           SIZE random bytes in $work/NAME

# The sourcing script sets $simdev (the tolvane-simdev to start) before starting devices.
: "${simdev:?the sourcing script sets simdev}"
e2e_pids=()
more_pids=()
e2e_exit_steps=()
e2e_shown=()
sim_pid=
port=

e2e_cleanup() {
    local step pid
    for step in "${e2e_exit_steps[@]}"; do eval "$step" || true; done
    for pid in "${e2e_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${e2e_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [[ -n ${work:-} ]] && rm -rf "$work"
}

e2e_begin() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-$1.XXXXXX")
    trap e2e_cleanup EXIT
}

e2e_track() { e2e_pids+=("$@"); }

e2e_at_exit() { e2e_exit_steps+=("$1"); }

e2e_show() { e2e_shown+=("$1|$2|${3:-}"); }

fail() {
    echo "FAIL: $*" >&2
    local entry label file lines
    for entry in "${e2e_shown[@]}"; do
        IFS='|' read -r label file lines <<<"$entry"
        [[ -e $file ]] || continue
        echo "--- $label:" >&2
        if [[ -n $lines ]]; then tail -n "$lines" "$file" >&2; else cat "$file" >&2; fi
    done
    exit 1
}

start_device() {
    "$simdev" "$@" >"$work/sim.log" 2>&1 &
    sim_pid=$!
    e2e_track "$sim_pid"
    local _
    for _ in $(seq 1 250); do
        port=$(awk '/^PORT /{print $2; exit}' "$work/sim.log")
        [[ -n $port ]] && return 0
        kill -0 "$sim_pid" 2>/dev/null || fail "the simulated device ended at start"
        sleep 0.02
    done
    fail "the simulated device printed no port"
}

start_named_device() {
    local name=$1
    shift
    "$simdev" --link "$work/$name" "$@" >"$work/$name.log" 2>&1 &
    more_pids+=($!)
    e2e_track $!
    local _
    for _ in $(seq 1 250); do
        [[ -e $work/$name ]] && return 0
        sleep 0.02
    done
    fail "the simulated device $name made no port"
}

stop_device() {
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

data() { head -c "$1" /dev/urandom >"$work/$2"; }
