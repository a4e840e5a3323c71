#!/usr/bin/env bash
# The "Firmware Update" dialog of tolvane.exe end to end, under Wine on an Xvfb display: the
# simulated device (tolvane-simdev, variant 2, paced at 921600 bit/s) on a pseudo-terminal
# that Wine's COM23 links to; the dialog started with --maker-port COM23 so that the port is
# listed as a Quarnel device's; and dialog_driver.exe playing the user through the dialog's
# window messages, from start-up through an update withdrawn with Stop and a whole update to
# "Upgrade Successful" (tests/windows/dialog_driver.cpp lists its checks). A screenshot
# is taken while the bar is past a quarter, and its pixels are checked: the filled part in the
# bar's blue with the path in white over it.
#
# usage: windows-dialog-test.sh TOLVANE_EXE DRIVER_EXE WINE WINEPREFIX HOST_TOOLS_DIR OUT_DIR
#   OUT_DIR receives the screenshot (tolvane-dialog-windows.png, the dialog, and
#   tolvane-dialog-windows-full.png, the whole display) and the logs.
# Exit status 77 (skipped) when Xvfb or the Linux tools are missing.
set -euo pipefail

tolvane_exe=$(realpath "$1")
driver_exe=$(realpath "$2")
WINE=$3
WINEPREFIX=$4
HOST_TOOLS=$5
out=$6

if ! command -v Xvfb >/dev/null; then
    echo "SKIP: Xvfb is not installed (Debian package xvfb); the dialog needs an X display" >&2
    exit 77
fi
for tool in import convert; do
    command -v "$tool" >/dev/null || { echo "FAIL: no $tool (Debian package imagemagick)" >&2; exit 1; }
done

source "$(dirname "$0")/../tests/windows/wine_common.sh"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts in a new prefix

wineserver=$(dirname "$WINE")/wineserver
readonly com=23
readonly desktop_size=760x300
mkdir -p "$out"
rm -f "$out"/tolvane-dialog-windows*.png "$out"/*.log

xvfb_pid=
app_pid=
driver_pid=
dialog_cleanup() {
    # A process that has ended already must not end the clean-up (set -e): Xvfb and the device
    # would be left holding CTest's output.
    [[ -z $driver_pid ]] || kill "$driver_pid" 2>/dev/null || true
    [[ -z $app_pid ]] || kill "$app_pid" 2>/dev/null || true
    # Ends what is left in this test's own prefix only.
    "$wineserver" -k 2>/dev/null || true
    [[ -z $xvfb_pid ]] || kill "$xvfb_pid" 2>/dev/null || true
    local pid
    for pid in $driver_pid $app_pid $xvfb_pid; do wait "$pid" 2>/dev/null || true; done
    local log
    for log in app driver sim xvfb wineboot; do cp "$work/$log.log" "$out/" 2>/dev/null || true; done
    e2e_cleanup
}
trap dialog_cleanup EXIT

dialog_fail() {
    echo "--- driver:" >&2
    cat "$work/driver.log" >&2 2>/dev/null || true
    echo "--- dialog:" >&2
    cat "$work/app.log" >&2 2>/dev/null || true
    fail "$@"
}

# A Unix path as Wine's drive Z: names it.
windows_path() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }

# The display: Xvfb picks a free number and tells it on fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 250); do [[ -s $work/display ]] && break; sleep 0.02; done
[[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

# A prefix of its own, made once (the first run takes a minute).
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "making the Wine prefix $WINEPREFIX"
    "$WINE" wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot failed: $(tail -n 5 "$work/wineboot.log")"
fi
# The prefix's server, started here so that what it reports goes to its own log rather than
# the dialog's.
"$wineserver" -p >"$work/wineserver.log" 2>&1 || true
# Every program of the prefix in one Wine desktop of this size, which draws the window frames
# that no window manager draws on Xvfb; the dialog and the driver meet there.
"$WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
"$WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$desktop_size" /f >/dev/null 2>&1
# A crash ends the program instead of waiting in Wine's crash dialog.
"$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

# The package: a decoy for variant 1 and one region for variant 2, the simulated device's.
data 4096 v1r0.bin
data 600000 v2r0.bin
"$mkimage" image -o "$work/v1.bin" "$work/v1r0.bin" >/dev/null
"$mkimage" image -o "$work/v2.bin" "$work/v2r0.bin" >/dev/null
"$mkimage" container -o "$work/sample-package.bin" 1="$work/v1.bin" 2="$work/v2.bin" >/dev/null
# Signed with the development key, which the dialog trusts because it is told to: the result
# names the signer (checked with Windows' own cryptography).
dev_key=$(dirname "$0")/../tests/fixtures/signing/tolvane-development
SOURCE_DATE_EPOCH=1797465600 "$mkimage" sign --key "$dev_key.key" --version dialog-test "$work/sample-package.bin" >/dev/null

start_device --variant 2 --baud 921600 --dump "$work/flash.dump"
link_com "$com" "$port"

# The dialog.
"$WINE" "$tolvane_exe" --trust-key "$(windows_path "$dev_key.pub")" --maker-port "COM$com" >"$work/app.log" 2>&1 &
app_pid=$!

marker=$work/midway
"$WINE" "$driver_exe" tolvane "COM$com" "$(windows_path "$work/sample-package.bin")" "$(windows_path "$work/gone.bin")" \
    "$(windows_path "$marker")" >"$work/driver.log" 2>&1 &
driver_pid=$!

# The screenshot, once the driver has seen the bar past a quarter.
shot=$work/shot.png
while kill -0 "$driver_pid" 2>/dev/null; do
    if [[ -s $marker && ! -f $shot ]]; then
        import -window root "$shot"
    fi
    sleep 0.05
done
set +e
wait "$driver_pid"
driver_status=$?
set -e
driver_pid=
tr -d '\r' <"$work/driver.log"
[[ $driver_status == 0 ]] || dialog_fail "the driver's checks failed (status $driver_status)"

# The program ends with its dialog.
for _ in $(seq 1 500); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.02; done
if kill -0 "$app_pid" 2>/dev/null; then dialog_fail "tolvane.exe did not end when its dialog closed"; fi
set +e
wait "$app_pid"
app_status=$?
set -e
app_pid=
[[ $app_status == 0 ]] || dialog_fail "tolvane.exe ended with status $app_status"

# The device received variant 2's region, whole, and verified it.
stop_device
grep -q '^VERIFY ok regions=1 ' "$work/sim.log" || fail "the device did not verify one region"
cmp -s "$work/v2r0.bin" "$work/flash.dump" || fail "the device's flash differs from variant 2's region"
echo "ok   the device holds variant 2's region and verified it"

# The screenshot: the bar's client rectangle and position when it was asked for.
[[ -f $shot ]] || fail "no screenshot was taken"
read -r left top right bottom position dialog_left dialog_top dialog_right dialog_bottom <"$marker"
pixel() { convert "$shot" -format "%[pixel:p{$1,$2}]" info:; }
inner_left=$((left + 2)) inner_top=$((top + 2)) inner_right=$((right - 2)) inner_bottom=$((bottom - 2))
fill=$(((inner_right - inner_left) * position / 100))
first=$(pixel "$inner_left" "$inner_top")
[[ $first == "srgb(0,120,215)" ]] || fail "the filled part's first pixel is $first, not the bar's blue"
# White letters of the path over the filled part.
whites=$(convert "$shot" -crop "${fill}x$((inner_bottom - inner_top))+$inner_left+$inner_top" +repage txt:- |
    grep -c '#FFFFFF' || true)
((whites > 0)) || fail "no white text over the filled part"
echo "ok   screenshot: the bar at $position% is blue from its left edge, with $whites white text pixels over it"

# The dialog with a margin of the desktop around it, for the documentation.
margin=12
crop_left=$((dialog_left > margin ? dialog_left - margin : 0))
crop_top=$((dialog_top > margin ? dialog_top - margin : 0))
convert "$shot" -crop "$((dialog_right + margin - crop_left))x$((dialog_bottom + margin - crop_top))+$crop_left+$crop_top" \
    +repage "$out/tolvane-dialog-windows.png"
cp "$shot" "$out/tolvane-dialog-windows-full.png"
echo "screenshot: $out/tolvane-dialog-windows.png"
