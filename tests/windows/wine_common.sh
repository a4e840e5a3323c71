# Shared by the scripts that run Windows programs under Wine against the simulated device
# (a Linux program on a pseudo-terminal). Sourced; expects:
#   WINE        the 64-bit Wine loader
#   WINEPREFIX  the build's Wine prefix
#   HOST_TOOLS  the directory holding the Linux tolvane-simdev and tolvane-mkimage
# A COM port is a link $WINEPREFIX/dosdevices/com<N> to a device node; Wine opens
# \\.\COM<N> through it. When Wine starts it points COM1, COM2, ... at the machine's own
# serial ports, so the scripts keep clear of the low numbers (COM8 and COM9 stand for the
# numbers below 10).

export WINEPREFIX WINEDEBUG=-all
simdev=$HOST_TOOLS/tolvane-simdev
mkimage=$HOST_TOOLS/tolvane-mkimage

# Without the Linux tools there is nothing to talk to: skip (CTest's SKIP_RETURN_CODE).
if [[ ! -x $simdev || ! -x $mkimage ]]; then
    echo "SKIP: no $simdev or $mkimage; build the default preset's tolvane-simdev and tolvane-mkimage" >&2
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-wine.XXXXXX")
sim_pid=
more_pids=()  # further devices, for cases with several
linked=()
cleanup() {
    local pid
    for pid in $sim_pid "${more_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    local link
    for link in "${linked[@]}"; do rm -f "$link"; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- device log:" >&2
    cat "$work/sim.log" >&2 2>/dev/null || true
    exit 1
}

# Points COM<number> at a path (a device node, or a link that the device keeps up to date).
link_com() {
    local number=$1 target=$2
    local link=$WINEPREFIX/dosdevices/com$number
    mkdir -p "$WINEPREFIX/dosdevices"
    ln -sfn "$target" "$link"
    linked+=("$link")
}

unlink_com() {
    rm -f "$WINEPREFIX/dosdevices/com$1"
}

# Starts the simulated device with the given options and sets $port to the path it prints.
start_device() {
    "$simdev" "$@" >"$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 1 250); do
        port=$(awk '/^PORT /{print $2; exit}' "$work/sim.log")
        [[ -n $port ]] && return 0
        kill -0 "$sim_pid" 2>/dev/null || fail "the simulated device ended at start"
        sleep 0.02
    done
    fail "the simulated device printed no port"
}

# Starts one more simulated device NAME, with the given options, behind the link $work/NAME.
start_named_device() {
    local name=$1
    shift
    "$simdev" --link "$work/$name" "$@" >"$work/$name.log" 2>&1 &
    more_pids+=($!)
    for _ in $(seq 1 250); do
        [[ -e $work/$name ]] && return 0
        sleep 0.02
    done
    fail "the simulated device $name made no port"
}

# Stops the device and waits until it has written its dump and statistics.
stop_device() {
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

data() { head -c "$1" /dev/urandom >"$work/$2"; }

# The line settings the port has now, as the Linux side sees them.
line_settings() { stty -F "$1" -a; }
