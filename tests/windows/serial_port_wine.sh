#!/usr/bin/env bash
# Runs the Windows serial port's tests under Wine with the simulated device on COM ports.
# usage: serial_port_wine.sh TEST_EXE WINE WINEPREFIX HOST_TOOLS_DIR
set -euo pipefail

test_exe=$1
WINE=$2
WINEPREFIX=$3
HOST_TOOLS=$4
source "$(dirname "$0")/wine_common.sh"

# COM numbers of this script's own; the flasher's cases use others. Wine gives its first
# numbers to the machine's own serial ports each time it starts, so keep clear of COM1 and
# the numbers just above.
device=9
device_high=47
not_serial=48
absent=49
variant=0x5A

start_device --variant "$variant"
link_com "$device" "$port"
link_com "$device_high" "$port"
link_com "$not_serial" /dev/null
unlink_com "$absent"

set +e
TOLVANE_TEST_COM_DEVICE=$device TOLVANE_TEST_COM_DEVICE_HIGH=$device_high \
    TOLVANE_TEST_COM_NOT_SERIAL=$not_serial TOLVANE_TEST_COM_ABSENT=$absent \
    TOLVANE_TEST_DEVICE_VARIANT=$variant \
    timeout 300 bash "$(dirname "$0")/wine_run.sh" "$WINE" "$test_exe" >"$work/tests.out" 2>&1
status=$?
set -e
cat "$work/tests.out"
[[ $status == 0 ]] || fail "the serial port tests failed (exit status $status)"
! grep -q '^\[  SKIPPED \]' "$work/tests.out" || fail "tests were skipped although the ports were there"
echo "PASS serial port"
