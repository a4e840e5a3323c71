#!/usr/bin/env bash
# The Qt dialog read through AT-SPI on an Xvfb display in a D-Bus session of its own, with the
# simulated device listed as a Quarnel port: tests/qt/atspi_dialog_test.py checks names, roles
# and the keyboard path; this checks the device holds the image afterwards.
# usage: atspi_dialog_test.sh BUILD_DIR   (exit 77, skipped, without Xvfb or pyatspi)
set -euo pipefail

build=$1
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage
dialog=$build/app/qt/tolvane
here=$(dirname "$0")

for tool in Xvfb dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "SKIP: no python3-pyatspi"; exit 77; }

# shellcheck source=tests/support/e2e_common.sh
source "$here/../support/e2e_common.sh"
e2e_begin atspi
e2e_show "device log" "$work/sim.log"
e2e_show "dialog" "$work/dialog.log"

data 300000 r0.bin
# Typed key by key into the file dialog: a path of small letters, digits and punctuation only.
typed=$(mktemp -d /tmp/tolvane-atspi-XXXXXXXX)
mv "$typed" "${typed,,}" 2>/dev/null || true
typed=${typed,,}
mkdir -p "$typed"
e2e_at_exit "rm -rf '$typed'"
"$mkimage" image -o "$typed/fw.bin" "$work/r0.bin" >/dev/null
start_device --baud 921600 --dump "$work/flash.dump"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
e2e_track $!
for _ in $(seq 1 250); do [[ -s $work/display ]] && break; sleep 0.02; done
[[ -s $work/display ]] || fail "Xvfb did not start"
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

# In the session: the dialog with the bridge to AT-SPI always on, and the reader.
cat >"$work/session.sh" <<SESSION
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
"$dialog" --bind COM300="$port" --maker-port COM300 >"$work/dialog.log" 2>&1 &
dialog_pid=\$!
status=0
/usr/bin/python3 "$here/atspi_dialog_test.py" "$typed/fw.bin" || status=\$?
for _ in \$(seq 1 100); do kill -0 \$dialog_pid 2>/dev/null || break; sleep 0.1; done
if kill -0 \$dialog_pid 2>/dev/null; then echo "FAIL the dialog did not end"; kill \$dialog_pid; status=1; fi
exit \$status
SESSION
set +e
dbus-run-session -- bash "$work/session.sh" 2> >(grep -v "dbus-daemon\|SpiRegistry" >&2)
status=$?
set -e
((status == 0)) || fail "the AT-SPI checks failed"
stop_device
cmp -s "$work/r0.bin" "$work/flash.dump" || fail "the device's flash differs from the image"
echo "ok   the device holds the image sent by keyboard"
