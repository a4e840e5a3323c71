#!/usr/bin/env bash
# The Debian package's whole life on this machine: build it (scripts/package-deb.sh, lintian
# included), install it with apt-get, run the installed programs for a whole update against
# the installed simulated device, check what else it installed, remove it with --purge, and
# check that nothing of it is left. Needs root (or sudo) for apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }
fail() { echo "test-deb: $*" >&2; exit 1; }

bash scripts/package-deb.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/packages/deb-build/CMakeCache.txt)
deb=$(ls "$PWD"/build/packages/tolvane_"$version"_*.deb)

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-deb.XXXXXX")
sim_pid=
placed=()  # files this test put into the system, removed whatever happens
cleanup() {
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    ((${#placed[@]} == 0)) || as_root rm -f "${placed[@]}"
    rm -rf "$work"
}
trap cleanup EXIT

# A package left installed by an earlier, interrupted run would hide what this one installs.
if dpkg-query -W -f='${Status}' tolvane 2>/dev/null | grep -q "installed"; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y tolvane >/dev/null
fi

echo "=== apt-get install $deb"
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | grep -v '/$' >"$work/files"

echo "=== the installed programs"
for program in tolvane tolvane-flash tolvane-mkimage tolvane-simdev tolvane-records; do
    said=$("/usr/bin/$program" --version)
    [[ $said =~ ^$program\ $version( |$) ]] || fail "/usr/bin/$program --version printed '$said'"
done

head -c 70000 /dev/urandom >"$work/app.bin"
/usr/bin/tolvane-mkimage image -o "$work/image.bin" "$work/app.bin" >/dev/null
/usr/bin/tolvane-simdev --link "$work/port" --dump "$work/flash.dump" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
    [[ -e $work/port ]] && break
    sleep 0.02
done
set +e
out=$(timeout 120 /usr/bin/tolvane-flash --quiet --port "$work/port" "$work/image.bin" 2>"$work/flash.err")
status=$?
set -e
[[ $status == 0 && $out == "Upgrade Successful" ]] ||
    fail "the installed flasher exited $status with '$out' ($(cat "$work/flash.err"))"
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=
cmp "$work/app.bin" "$work/flash.dump" || fail "the device holds other data than was sent"
echo "a whole update through /usr/bin/tolvane-flash: Upgrade Successful, the device's flash matches"

echo "=== signatures: the installed keys and the administrator's policy"
keys=/usr/share/tolvane/keys
[[ -f $keys/README ]] || fail "no $keys/README"
# A key installed as a release installs its keys is trusted without being named.
/usr/bin/tolvane-mkimage keygen --name "deb test key" -o "$work/release" >/dev/null
as_root cp "$work/release.pub" "$keys/tolvane-deb-test.pub"
placed+=("$keys/tolvane-deb-test.pub")
/usr/bin/tolvane-mkimage sign --key "$work/release.key" --version 9.9 "$work/image.bin" >/dev/null
said=$(/usr/bin/tolvane-mkimage verify "$work/image.bin")
[[ $said == *'signed by "deb test key"'*'version 9.9'* ]] || fail "verify with the installed key said '$said'"
# The administrator requires signatures: an unsigned package is refused before the device is
# opened, and a key of the user's own cannot be added.
if [[ -e /etc/tolvane/policy ]]; then
    echo "SKIP: /etc/tolvane/policy exists on this machine; its policy is left as it is"
else
    as_root mkdir -p /etc/tolvane
    placed+=(/etc/tolvane/policy)
    echo "require-signature = yes" | as_root tee /etc/tolvane/policy >/dev/null
    rm "$work/image.bin.sig"
    set +e
    out=$(/usr/bin/tolvane-flash --quiet --port /dev/null "$work/image.bin" 2>"$work/flash.err")
    status=$?
    /usr/bin/tolvane-flash --trust-key "$work/release.pub" --port /dev/null "$work/image.bin" 2>"$work/trust.err" >/dev/null
    trust_status=$?
    set -e
    as_root rm -f /etc/tolvane/policy
    as_root rmdir /etc/tolvane 2>/dev/null || true
    [[ $status == 11 && $out == "Broken Update Package" ]] || fail "an unsigned package under the policy: $status '$out'"
    grep -q "the administrator's policy (/etc/tolvane/policy) requires a signature" "$work/flash.err" ||
        fail "the refusal did not name the policy: $(cat "$work/flash.err")"
    { [[ $trust_status == 64 ]] && grep -q "requires signatures by the installed keys" "$work/trust.err"; } ||
        fail "--trust-key under the policy exited $trust_status: $(cat "$work/trust.err")"
    echo "the policy file refuses unsigned packages, and --trust-key with it"
fi

echo "=== what else it installed"
appstreamcli validate --no-net /usr/share/metainfo/com.quarnel.Tolvane.metainfo.xml
desktop-file-validate /usr/share/applications/com.quarnel.Tolvane.desktop
for size in 16 24 32 48 64 128 256; do
    png=/usr/share/icons/hicolor/${size}x${size}/apps/tolvane.png
    [[ $(file -b "$png") == "PNG image data, $size x $size,"* ]] || fail "$png: $(file -b "$png")"
done
for page in tolvane tolvane-flash tolvane-mkimage tolvane-simdev tolvane-records; do
    zcat "/usr/share/man/man1/$page.1.gz" | grep -q "^\.SH NAME" || fail "no man page for $page"
    # Every installed file a man page points to is there.
    for named in $(zcat "/usr/share/man/man1/$page.1.gz" | grep -o '/usr/share/doc/tolvane/[A-Za-z0-9._-]*' | sort -u); do
        [[ -f $named ]] || fail "the $page man page names $named, which the package does not install"
    done
done
rule=/usr/lib/udev/rules.d/70-tolvane.rules
grep -q 'ATTRS{manufacturer}=="Quarnel Pty Ltd", TAG+="uaccess", ENV{ID_MM_DEVICE_IGNORE}="1"' "$rule" ||
    fail "$rule does not tag Quarnel ports"
# The rule must come before the rules that act on its tag and property.
for later in 73-seat-late.rules 77-mm-usb-device-blacklist.rules 80-mm-candidate.rules; do
    [[ 70-tolvane.rules < $later ]] || fail "70-tolvane.rules does not sort before $later"
done
completed=$(bash -c 'source /usr/share/bash-completion/completions/tolvane-flash
    COMP_WORDS=(tolvane-flash --po); COMP_CWORD=1; _tolvane_flash; echo "${COMPREPLY[*]}"')
[[ $completed == --port ]] || fail "bash completion of --po gave '$completed'"

echo "=== apt-get remove --purge tolvane"
as_root env DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y tolvane >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get remove failed"; }
! dpkg-query -W -f='${Status}' tolvane 2>/dev/null | grep -q "installed" || fail "dpkg still knows tolvane"
left=()
while read -r file; do [[ -e $file ]] && left+=("$file"); done <"$work/files"
if [[ -e /usr/share/doc/tolvane ]]; then left+=(/usr/share/doc/tolvane); fi
((${#left[@]} == 0)) || fail "left after purge: ${left[*]}"
echo "removed: none of its $(wc -l <"$work/files") files is left"
