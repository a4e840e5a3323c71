#!/usr/bin/env bash
# The Windows installer's whole cycle under Wine, in a fresh prefix of its own: a silent
# install for all users (its files, Start-menu shortcut and uninstall entry), the installed
# programs updating the simulated device through a COM port, a second, per-user install
# beside it, the per-user uninstaller removing its own, the entry's QuietUninstallString
# removing the other, and nothing left behind. The packages are built first
# (scripts/package-windows.sh; quick when up to date), so the installer tested is the
# sources' own. The simulated device is a Linux program (the default preset's) on a
# pseudo-terminal that Wine sees as a COM port.
# TOLVANE_JOBS=N sets the build parallelism (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TOLVANE_JOBS:-$(nproc)}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
for tool in "$wine" "$wineserver"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

echo "=== packages"
TOLVANE_JOBS=$jobs bash scripts/package-windows.sh
version=$(<build/pkg-windows/version.txt)
setup=$PWD/build/packages/tolvane-$version-win64-setup.exe
staged=$PWD/build/pkg-windows/stage/tolvane-$version

echo "=== Linux simulated device (default preset)"
[[ -f build/default/CMakeCache.txt ]] || cmake --preset default
cmake --build build/default -j "$jobs" --target tolvane-simdev
simdev=$PWD/build/default/tools/tolvane-simdev

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-installer.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# No desktop entries in this machine's menus for the shortcut, no offers of Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
keeper_pid=
sim_pid=
stop_keeper() {
    if [[ -n $keeper_pid ]]; then
        kill "$keeper_pid" 2>/dev/null || true
        wait "$keeper_pid" 2>/dev/null || true
        exec {keeper_fd}>&-
    fi
    keeper_pid=
}
cleanup() {
    if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    stop_keeper
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    if [[ -s $work/sim.log ]]; then
        echo "--- device log:" >&2
        cat "$work/sim.log" >&2
    fi
    exit 1
}

# While no Windows program runs, Wine shuts the prefix's services down and the next program
# waits for them to start again. A console waiting for input keeps them up.
start_keeper() {
    [[ -p $work/keeper ]] || mkfifo "$work/keeper"
    # Held open for writing here, so the console never reads an end of input.
    exec {keeper_fd}<>"$work/keeper"
    "$wine" cmd.exe <"$work/keeper" >/dev/null 2>&1 &
    keeper_pid=$!
}

# Waits until every program of the prefix has ended (an NSIS uninstaller runs on as a copy of
# itself after the one started returns).
wait_for_wine() {
    stop_keeper
    timeout 120 "$wineserver" --wait || fail "Wine programs still running 120 s after the uninstaller started"
}

# A Unix path as Windows programs name it (drive Z: is the Unix root), as a Windows user
# would type it.
windows_path() { echo "Z:${1//\//\\}"; }

# A Windows path of drive C: as the Unix path of this prefix.
unix_path() {
    local path=${1#[Cc]:\\}
    echo "$WINEPREFIX/drive_c/${path//\\//}"
}

# Sets the associative array $values to the registry key's values (name -> data); returns 1
# when the key is missing.
declare -A values
read_key() {
    values=()
    local out line
    out=$("$wine" reg query "$1" 2>/dev/null | tr -d '\r') || return 1
    while IFS= read -r line; do
        if [[ $line =~ ^\ {4}([^\ ]+)\ {4}REG_[A-Z_]+\ {4}(.*)$ ]]; then
            values[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
        fi
    done <<<"$out"
}

expect_value() {
    local key=$1 name=$2 want=$3
    [[ ${values[$name]+set} ]] || fail "$key has no value $name"
    [[ ${values[$name]} == "$want" ]] || fail "$key\\$name is '${values[$name]}', wanted '$want'"
}

echo "=== fresh Wine prefix $WINEPREFIX"
"$wine" wineboot --init >/dev/null 2>&1 || true
"$wineserver" --wait
start_keeper

# The folders the installer chooses by, as this prefix's Windows names them.
declare -A env_of
while IFS='=' read -r name value; do
    if [[ -n $name ]]; then env_of[${name^^}]=$value; fi
done < <("$wine" cmd.exe /c set | tr -d '\r')
for name in PROGRAMFILES PROGRAMDATA APPDATA LOCALAPPDATA; do
    [[ -n ${env_of[$name]:-} ]] || fail "Wine's environment has no $name"
done
uninst=Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvane
start_menu=Microsoft\\Windows\\Start\ Menu\\Programs

# Where each mode installs: the folder, the registry root of the uninstall entry, and the
# Start-menu folder.
declare -A dir_of root_of programs_of
dir_of[AllUsers]=${env_of[PROGRAMFILES]}\\Tolvane
root_of[AllUsers]=HKLM
programs_of[AllUsers]=${env_of[PROGRAMDATA]}\\$start_menu
dir_of[CurrentUser]=${env_of[LOCALAPPDATA]}\\Programs\\Tolvane
root_of[CurrentUser]=HKCU
programs_of[CurrentUser]=${env_of[APPDATA]}\\$start_menu

install() {
    echo "=== install /S /$1"
    "$wine" "$setup" /S "/$1" || fail "the installer exited with $?"
}

# Runs an uninstaller and waits until it has finished.
uninstall() {
    echo "=== uninstall: $*"
    "$wine" "$@" || fail "the uninstaller exited with $?"
    wait_for_wine
    start_keeper
}

# MODE's installation is whole: the packaged files, the shortcut, the uninstall entry.
expect_installed() {
    local mode=$1
    local dir=${dir_of[$mode]} key=${root_of[$mode]}\\$uninst shortcut=${programs_of[$mode]}\\Tolvane.lnk
    local udir ushortcut file
    udir=$(unix_path "$dir")
    ushortcut=$(unix_path "$shortcut")
    for file in tolvane.exe tolvane-flash.exe tolvane-mkimage.exe README.txt keys/README.txt catalogue/README.txt uninstall.exe; do
        [[ -f $udir/$file ]] || fail "$dir\\$file is not installed"
    done
    for file in tolvane.exe tolvane-flash.exe tolvane-mkimage.exe README.txt keys/README.txt catalogue/README.txt; do
        cmp -s "$staged/$file" "$udir/$file" || fail "$dir\\$file differs from the packaged one"
    done
    [[ -f $ushortcut ]] || fail "no Start-menu shortcut $shortcut"
    grep -aqF "$dir\\tolvane.exe" "$ushortcut" || fail "the shortcut $shortcut does not lead to $dir\\tolvane.exe"

    read_key "$key" || fail "no uninstall entry $key"
    expect_value "$key" DisplayName Tolvane
    expect_value "$key" DisplayVersion "$version"
    expect_value "$key" Publisher "Quarnel Pty Ltd"
    expect_value "$key" InstallLocation "$dir"
    expect_value "$key" DisplayIcon "$dir\\tolvane.exe,0"
    expect_value "$key" UninstallString "\"$dir\\uninstall.exe\" /$mode"
    expect_value "$key" QuietUninstallString "\"$dir\\uninstall.exe\" /$mode /S"
    expect_value "$key" NoModify 0x1
    expect_value "$key" NoRepair 0x1
    # The installed files' size in KiB, give or take the rounding of each file.
    local bytes estimated
    bytes=$(find "$udir" -type f -exec cat {} + | wc -c)
    estimated=$((${values[EstimatedSize]:-0}))
    ((estimated * 1024 >= bytes - 8 * 1024 && estimated * 1024 <= bytes + 8 * 1024)) ||
        fail "EstimatedSize is $estimated KiB for $bytes bytes"
}

# Nothing of MODE's installation is there.
expect_absent() {
    local mode=$1
    local dir=${dir_of[$mode]} key=${root_of[$mode]}\\$uninst shortcut=${programs_of[$mode]}\\Tolvane.lnk
    local udir
    udir=$(unix_path "$dir")
    if [[ -e $udir ]]; then fail "$dir is there: $(find "$udir" -mindepth 1 -maxdepth 1 -printf '%f ')"; fi
    [[ ! -e $(unix_path "$shortcut") ]] || fail "the shortcut $shortcut is there"
    ! read_key "$key" || fail "the uninstall entry $key is there"
}

expect_version() {
    local dir=${dir_of[$1]} out
    out=$("$wine" "$dir\\tolvane-flash.exe" --version | tr -d '\r') || fail "tolvane-flash.exe --version exited with $?"
    [[ $out =~ ^tolvane-flash\ $version(\ |$) ]] || fail "$dir\\tolvane-flash.exe --version printed '$out', wanted version $version"
}

# The installed mkimage builds a package for variant 2; the installed flasher writes it to the
# simulated device through COM41; the device's flash must then hold the variant's regions.
update_device() {
    local dir=$1
    head -c 70000 /dev/urandom >"$work/r0.bin"
    head -c 5000 /dev/urandom >"$work/r1.bin"
    head -c 3000 /dev/urandom >"$work/other.bin"
    local w
    w=$(windows_path "$work")
    "$wine" "$dir\\tolvane-mkimage.exe" image -o "$w\\v2.bin" "$w\\r0.bin" "$w\\r1.bin" >/dev/null ||
        fail "tolvane-mkimage.exe image exited with $?"
    "$wine" "$dir\\tolvane-mkimage.exe" image -o "$w\\v1.bin" "$w\\other.bin" >/dev/null ||
        fail "tolvane-mkimage.exe image exited with $?"
    "$wine" "$dir\\tolvane-mkimage.exe" container -o "$w\\package.bin" 1="$w\\v1.bin" 2="$w\\v2.bin" >/dev/null ||
        fail "tolvane-mkimage.exe container exited with $?"

    "$simdev" --variant 2 --dump "$work/flash.dump" >"$work/sim.log" 2>&1 &
    sim_pid=$!
    local port=
    for _ in $(seq 1 250); do
        port=$(awk '/^PORT /{print $2; exit}' "$work/sim.log")
        [[ -n $port ]] && break
        kill -0 "$sim_pid" 2>/dev/null || fail "the simulated device ended at start"
        sleep 0.02
    done
    [[ -n $port ]] || fail "the simulated device printed no port"
    # Wine's COM41 is the device's terminal (Wine gives the low numbers to the machine's own).
    mkdir -p "$WINEPREFIX/dosdevices"
    ln -sfn "$port" "$WINEPREFIX/dosdevices/com41"

    echo "=== update through COM41"
    local out status
    set +e
    out=$(timeout 120 "$wine" "$dir\\tolvane-flash.exe" --port COM41 "$w\\package.bin" 2>"$work/flash.err" | tr -d '\r')
    status=${PIPESTATUS[0]}
    set -e
    # The wineserver holds the device's pseudo-terminal as its controlling terminal; were the
    # device to leave first, the hang-up would make it print a dump of its objects.
    wait_for_wine
    start_keeper
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    rm -f "$WINEPREFIX/dosdevices/com41"
    [[ $status == 0 && $out == "Upgrade Successful" ]] ||
        fail "the installed flasher exited with $status and printed '$out' ($(tr -d '\r' <"$work/flash.err" | tail -3))"
    cat "$work/r0.bin" "$work/r1.bin" >"$work/expected.bin"
    cmp -s "$work/expected.bin" "$work/flash.dump" || fail "the device's flash differs from variant 2's regions"
    grep -q '^VERIFY ok regions=2 ' "$work/sim.log" || fail "the device did not verify two regions"
}

install AllUsers
expect_installed AllUsers
expect_absent CurrentUser
expect_version AllUsers
update_device "${dir_of[AllUsers]}"

# Both kinds side by side, as where a user installed for themselves on a shared machine.
install CurrentUser
expect_installed CurrentUser
expect_installed AllUsers
expect_version CurrentUser

# Started from its folder without a switch, the per-user uninstaller removes its own
# installation, though an administrator's default is the one for all users.
uninstall "${dir_of[CurrentUser]}\\uninstall.exe" /S
expect_absent CurrentUser
expect_installed AllUsers

# The entry's quiet command as a system tool runs it: the quoted program, then its switches.
read_key "HKLM\\$uninst" || fail "no uninstall entry HKLM\\$uninst"
quiet=${values[QuietUninstallString]}
[[ $quiet =~ ^\"([^\"]+)\"\ (.*)$ ]] || fail "QuietUninstallString is not a quoted program and switches: $quiet"
read -ra switches <<<"${BASH_REMATCH[2]}"
uninstall "${BASH_REMATCH[1]}" "${switches[@]}"
expect_absent AllUsers
expect_absent CurrentUser

echo "PASS: Windows installer $version: installs for all users and for one, updates a device, uninstalls"
