#!/usr/bin/env bash
# Runs the Windows serial port's line-failure tests under Wine: devices that vanish once they
# have a byte (their pseudo-terminal closes, as a device unplugged mid-update), and one that stays
# for the port to open afterwards.
# usage: serial_line_gone_wine.sh TEST_EXE WINE WINEPREFIX HOST_TOOLS_DIR
set -euo pipefail

test_exe=$1
WINE=$2
WINEPREFIX=$3
HOST_TOOLS=$4
source "$(dirname "$0")/wine_common.sh"

# COM numbers of this script's own; serial_port_wine.sh and the flasher's cases use others.
device=61
vanishing_read=62
vanishing_write=63
absent=64

# The Wine server holds the ports' terminals, and takes the first it opens as its controlling
# terminal: when that one hangs up it is sent SIGHUP and lists every object it holds on its
# standard error. Started here, that goes nowhere; if it runs already, this one leaves at once.
wineserver=$(dirname "$WINE")/wineserver
if [[ -x $wineserver ]]; then "$wineserver" -p5 >/dev/null 2>&1 || true; fi

# shellcheck disable=SC2119  # no options: a device with the defaults
start_device
link_com "$device" "$port"
start_named_device vanishing-read --vanish-after 1
start_named_device vanishing-write --vanish-after 1
link_com "$vanishing_read" "$work/vanishing-read"
link_com "$vanishing_write" "$work/vanishing-write"
unlink_com "$absent"

set +e
TOLVANE_TEST_COM_DEVICE=$device TOLVANE_TEST_COM_ABSENT=$absent \
    TOLVANE_TEST_COM_VANISHING_READ=$vanishing_read TOLVANE_TEST_COM_VANISHING_WRITE=$vanishing_write \
    timeout 120 bash "$(dirname "$0")/wine_run.sh" "$WINE" "$test_exe" \
    --gtest_filter='VanishingDevices/SerialPortLineGone.*' >"$work/tests.out" 2>&1
status=$?
set -e
cat "$work/tests.out"
[[ $status == 0 ]] || fail "the line-failure tests failed (exit status $status)"
ran=$(grep -c '^\[       OK \] VanishingDevices/SerialPortLineGone\.' "$work/tests.out" || true)
[[ $ran == 2 ]] || fail "$ran of the 2 line-failure tests ran"
echo "PASS serial line failures"
