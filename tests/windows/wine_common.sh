# shellcheck shell=bash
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

# shellcheck source=tests/support/e2e_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e_common.sh"
e2e_begin wine
e2e_show "device log" "$work/sim.log"
linked=()
# shellcheck disable=SC2016  # expanded at exit
e2e_at_exit 'local link; for link in "${linked[@]}"; do rm -f "$link"; done'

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

# The line settings the port has now, as the Linux side sees them.
line_settings() { stty -F "$1" -a; }
