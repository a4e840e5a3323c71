#!/usr/bin/env bash
# The release catalogue end to end: tolvane-mkimage catalogue builds a catalogue, nginx serves
# it over HTTPS with a certificate authority made here, a misbehaving server of our own does what
# nginx will not, and tolvane-flash --latest updates tolvane-simdev from it or refuses. Every
# refusal is checked for its words and for the device having received nothing: no byte at all
# when the catalogue is refused, nothing beyond the identify request when the release for the
# device's variant is (the variant chooses the release, so the package comes after identify).
# usage: catalogue_e2e.sh BUILD_DIR CASE
set -euo pipefail

build=$1
case_name=$2
# Where the flasher was built to find its installed files (PREFIX/share).
datadir=${3:-/usr/local/share}
here=$(cd "$(dirname "$0")" && pwd)
flash=$build/cli/tolvane-flash
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage
devkey=$here/../../fixtures/signing/tolvane-development
forge="python3 $here/forge_catalogue.py"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-catalogue-e2e.XXXXXX")
# nginx's workers run as nobody: they read the site, never the keys.
chmod 755 "$work"
sim_pids=()
server_pids=()
cleanup() {
    for pid in "${sim_pids[@]}" "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${sim_pids[@]}" "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/sim*.log "$work"/nginx-error.log "$work"/misbehaving.log; do
        [[ -f $log ]] && { echo "--- $log:" >&2; cat "$log" >&2; }
    done
    exit 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts a simulated device; appends its port to $ports and its pid to $sim_pids.
ports=()
start_device() {
    local n=${#sim_pids[@]}
    "$simdev" "$@" >"$work/sim$n.log" 2>&1 &
    sim_pids+=($!)
    for _ in $(seq 1 200); do
        local port
        port=$(awk '/^PORT /{print $2; exit}' "$work/sim$n.log")
        if [[ -n $port ]]; then ports+=("$port"); return 0; fi
        sleep 0.02
    done
    fail "the simulated device printed no port"
}

# Stops every device, so each has written its statistics.
stop_devices() {
    for pid in "${sim_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    sim_pids=()
}

# The device received no byte at all (catalogue refusals), or nothing beyond identify.
expect_untouched() {
    stop_devices
    grep -q '^STATS frames=0 ' "$work/sim0.log" || fail "the device received frames: $(grep STATS "$work/sim0.log")"
}
expect_identified_only() {
    stop_devices
    grep -q '^STATS .* begins=0 ' "$work/sim0.log" || fail "the device was asked to begin: $(grep STATS "$work/sim0.log")"
    grep -q '^STATS .*identifies=[1-9]' "$work/sim0.log" || fail "the device was not identified"
}

# --- the maker's side
mkdir -p "$work/keys" "$work/packages" "$work/site"
chmod 700 "$work/keys"
for key in r1 r2 c1 c2 n1 n2 attacker; do
    "$mkimage" keygen --name "test $key" -o "$work/keys/$key" >/dev/null
done

# A signed package of VERSION holding sections for VARIANTS.
make_package() {
    local version=$1; shift
    head -c 3000 /dev/urandom >"$work/packages/data-$version"
    "$mkimage" image -o "$work/packages/image-$version" "$work/packages/data-$version" >/dev/null
    local sections=()
    for variant in "$@"; do sections+=("$variant=$work/packages/image-$version"); done
    "$mkimage" container -o "$work/packages/fw-$version.bin" "${sections[@]}" >/dev/null
    "$mkimage" sign --key "$devkey.key" --version "$version" "$work/packages/fw-$version.bin" >/dev/null
}

sign_all() {
    for key in r1 r2 c1 c2; do "$mkimage" catalogue sign "$work/site" --key "$work/keys/$key.key" >/dev/null; done
}

# Root: two of r1, r2. Catalogue: two of c1, c2. Releases 2.4.1 (variants 1, 2), 2.5.0 (1).
"$mkimage" catalogue init "$work/site" --root-key "$work/keys/r1.pub" --root-key "$work/keys/r2.pub" \
    --root-threshold 2 --catalogue-key "$work/keys/c1.pub" --catalogue-key "$work/keys/c2.pub" \
    --catalogue-threshold 2 >/dev/null
make_package 2.4.1 1 2
make_package 2.5.0 1
"$mkimage" catalogue add "$work/site" --package "$work/packages/fw-2.4.1.bin" >/dev/null
sign_all
cp "$work/site/catalogue.json" "$work/catalogue-v2.json"
"$mkimage" catalogue add "$work/site" --package "$work/packages/fw-2.5.0.bin" >/dev/null
sign_all
"$mkimage" catalogue verify "$work/site" --trust-key "$devkey.pub" >"$work/verify.out" ||
    fail "the catalogue does not verify: $(cat "$work/verify.out")"
# What every client installs: root version 1.
cp "$work/site/1.root.json" "$work/trusted-root.json"

# --- the servers
mkdir -p "$work/tls" "$work/nginx-tmp"
make_ca() {
    local name=$1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Tolvane test CA $name" \
        -keyout "$work/tls/$name-ca.key" -out "$work/tls/$name-ca.crt" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$work/tls/$name-server.key" -out "$work/tls/$name-server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/tls/san.ext"
    openssl x509 -req -in "$work/tls/$name-server.csr" -CA "$work/tls/$name-ca.crt" -CAkey "$work/tls/$name-ca.key" \
        -CAcreateserial -days 2 -extfile "$work/tls/san.ext" -out "$work/tls/$name-server.crt" 2>/dev/null
}
make_ca test
chmod 644 "$work"/tls/*

start_nginx() {
    nginx_port=$(free_port)
    cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
    access_log $work/access.log;
    client_body_temp_path $work/nginx-tmp/body;
    proxy_temp_path $work/nginx-tmp/proxy;
    fastcgi_temp_path $work/nginx-tmp/fastcgi;
    uwsgi_temp_path $work/nginx-tmp/uwsgi;
    scgi_temp_path $work/nginx-tmp/scgi;
    types { application/json json; application/octet-stream bin sig; }
    server {
        listen 127.0.0.1:$nginx_port ssl;
        ssl_certificate $work/tls/test-server.crt;
        ssl_certificate_key $work/tls/test-server.key;
        root $work/site;
    }
}
CONF
    nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/nginx-error.log" &
    server_pids+=($!)
    for _ in $(seq 1 250); do
        curl -s --cacert "$work/tls/test-ca.crt" -o /dev/null "https://127.0.0.1:$nginx_port/catalogue.json" && return 0
        sleep 0.02
    done
    fail "nginx did not start"
}

start_misbehaving() {
    python3 "$here/misbehaving_server.py" "$work/site" "$work/tls/test-server.crt" "$work/tls/test-server.key" \
        "$work/misbehaving.port" 2>"$work/misbehaving.log" &
    server_pids+=($!)
    for _ in $(seq 1 250); do
        [[ -f $work/misbehaving.port ]] && { bad_port=$(cat "$work/misbehaving.port"); return 0; }
        sleep 0.02
    done
    fail "the misbehaving server did not start"
}

# Runs tolvane-flash with the test's trust and state; sets $status, $out; stderr in flash.err.
run_flash() {
    set +e
    out=$(timeout 150 "$flash" --catalogue-root "$work/trusted-root.json" --state "$work/state" \
        --trust-key "$devkey.pub" "$@" 2>"$work/flash.err")
    status=$?
    set -e
}

latest_from_nginx() {
    run_flash --latest --catalogue "https://127.0.0.1:$nginx_port/" --ca-file "$work/tls/test-ca.crt" "$@"
}

expect_success() {
    [[ $status == 0 ]] || fail "exit status $status, wanted 0 ($out; $(cat "$work/flash.err"))"
}

# Refused before the device saw anything, with the words given.
expect_refusal() {
    local words=$1
    [[ $status == 11 ]] || fail "exit status $status, wanted 11 ($out; $(cat "$work/flash.err"))"
    [[ $out == "Broken Update Package" || $out == *'"event":"result"'* ]] || fail "printed '$out'"
    grep -qF -- "$words" "$work/flash.err" || fail "the refusal does not say '$words': $(cat "$work/flash.err")"
}

# Runs the flasher as installed, under the administrator's policy POLICY: in a mount namespace
# of its own, /etc and the flasher's share folder are overlaid, so the machine's
# /etc/tolvane/policy and installed files are never touched, and the trusted root is laid where
# the flasher was built to find it (owned by root, as an install leaves it). Sets $status, $out;
# stderr in flash.err.
policy_flash() {
    local policy=$1
    shift
    mkdir -p "$work/etc-upper" "$work/etc-work" "$work/share-upper" "$work/share-work"
    printf '%s\n' "$policy" >"$work/policy"
    set +e
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    out=$(timeout 150 unshare -m sh -c 'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc &&
        mount -t overlay overlay -o "lowerdir=$4,upperdir=$5,workdir=$6" "$4" &&
        mkdir -p /etc/tolvane "$4/tolvane/catalogue" && cp "$3" /etc/tolvane/policy &&
        cp "$7" "$4/tolvane/catalogue/root.json" && shift 7 && exec "$@"' policy \
        "$work/etc-upper" "$work/etc-work" "$work/policy" "$datadir" "$work/share-upper" "$work/share-work" \
        "$work/trusted-root.json" "$flash" --state "$work/state" \
        --trust-key "$devkey.pub" "$@" 2>"$work/flash.err")
    status=$?
    set -e
}

package_gets() { grep -c "GET /fw-$1.bin " "$work/access.log" || true; }

case $case_name in
newest_per_variant)
    start_nginx
    start_device --variant 1
    start_device --variant 2
    latest_from_nginx --port "${ports[0]}" --json
    expect_success
    grep -q '"release":"2.5.0","channel":"stable","catalogue_version":3' <<<"$out" || fail "variant 1 did not get 2.5.0: $out"
    latest_from_nginx --port "${ports[1]}" --json
    expect_success
    grep -q '"release":"2.4.1"' <<<"$out" || fail "variant 2 did not get 2.4.1: $out"
    stop_devices
    if ! { grep -q '^VERIFY ok' "$work/sim0.log" && grep -q '^VERIFY ok' "$work/sim1.log"; }; then
        fail "a device did not verify"
    fi
    if ! { grep -q '"2": "2.4.1"' "$work/state/state.json" && grep -q '"1": "2.5.0"' "$work/state/state.json"; }; then
        fail "the state does not hold the releases installed: $(cat "$work/state/state.json")"
    fi
    run_flash releases --catalogue "https://127.0.0.1:$nginx_port/" --ca-file "$work/tls/test-ca.crt"
    expect_success
    grep -qE '^  \* 2\.5\.0 .*chosen: the newest on "stable"' <<<"$out" || fail "releases: $out"
    ;;
offline_folder)
    start_device --variant 2
    run_flash --latest --catalogue "$work/site" --port "${ports[0]}"
    expect_success
    # Without --state, a root of the person's own keeps its record apart from the maker's.
    set +e
    HOME=$work/home XDG_STATE_HOME='' XDG_CACHE_HOME='' timeout 150 "$flash" --latest --catalogue "$work/site" \
        --catalogue-root "$work/trusted-root.json" --trust-key "$devkey.pub" --port "${ports[0]}" >/dev/null 2>"$work/flash.err"
    status=$?
    set -e
    expect_success
    root_sum=$(sha256sum "$work/trusted-root.json" | cut -c1-16)
    [[ -f $work/home/.local/state/tolvane/roots/$root_sum/state.json && ! -e $work/home/.local/state/tolvane/state.json ]] ||
        fail "the state of a root of one's own is not kept apart: $(find "$work/home" -type f)"
    ls "$work/home/.cache/tolvane/packages/"*.bin >/dev/null || fail "no package in the user's cache"
    stop_devices
    grep -q '^VERIFY ok' "$work/sim0.log" || fail "the device did not verify"
    ;;
root_rotation)
    "$mkimage" catalogue rotate-root "$work/site" --root-key "$work/keys/n1.pub" --root-key "$work/keys/n2.pub" \
        --root-threshold 2 --catalogue-key "$work/keys/c1.pub" --catalogue-key "$work/keys/c2.pub" \
        --catalogue-threshold 2 >/dev/null
    for key in r1 r2 n1 n2; do "$mkimage" catalogue sign "$work/site" --key "$work/keys/$key.key" >/dev/null; done
    start_nginx
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_success
    grep -q '"root-version": 2' "$work/state/state.json" || fail "root 2 not taken: $(cat "$work/state/state.json")"
    ;;
cache_hit)
    start_nginx
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_success
    latest_from_nginx --port "${ports[0]}"
    expect_success
    grep -q "already downloaded" "$work/flash.err" || fail "the second run did not use the cache: $(cat "$work/flash.err")"
    [[ $(package_gets 2.5.0) == 1 ]] || fail "the package was fetched $(package_gets 2.5.0) times"
    ;;
sixteen_ports)
    start_nginx
    args=()
    for _ in $(seq 1 16); do start_device --variant 1; done
    for port in "${ports[@]}"; do args+=(--port "$port"); done
    latest_from_nginx "${args[@]}" --quiet
    expect_success
    [[ $(package_gets 2.5.0) == 1 ]] || fail "the package was fetched $(package_gets 2.5.0) times for 16 ports"
    stop_devices
    [[ $(grep -l '^VERIFY ok' "$work"/sim*.log | wc -l) == 16 ]] || fail "not every device verified"
    ;;
older_than_installed)
    start_nginx
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_success
    latest_from_nginx --port "${ports[0]}" --pin 2.4.1
    expect_refusal "release 2.4.1 for this device (variant 0x01) is older than 2.5.0, which this computer has already installed from the catalogue: someone may be rolling devices back"
    latest_from_nginx --port "${ports[0]}" --pin 2.4.1 --allow-older
    expect_success
    ;;
arbitrary_package)
    start_nginx
    length=$(stat -c %s "$work/site/fw-2.5.0.bin")
    head -c "$length" /dev/urandom >"$work/site/fw-2.5.0.bin"
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_refusal "fw-2.5.0.bin is not the file the catalogue lists (its SHA-256 differs): a mirror may be serving a changed file"
    expect_identified_only
    ;;
mix_and_match)
    # A mirror serves another release's (validly signed) package and .sig under 2.5.0's names.
    start_nginx
    cp "$work/site/fw-2.4.1.bin" "$work/site/fw-2.5.0.bin"
    cp "$work/site/fw-2.4.1.bin.sig" "$work/site/fw-2.5.0.bin.sig"
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_refusal "fw-2.5.0.bin.sig is larger than the"
    expect_refusal "bytes the catalogue lists for it: it is not the file released"
    expect_identified_only
    ;;
rollback)
    start_nginx
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_success
    cp "$work/catalogue-v2.json" "$work/site/catalogue.json"
    latest_from_nginx --port "${ports[0]}" --json --log "$work/record.jsonl"
    expect_refusal "catalogue.json is older (version 2) than the one this computer already has (version 3): someone may be holding back updates"
    # The refusal is one result line, with an empty port, on standard output and in the log.
    grep -q '"event":"result".*"port":"","code":11.*someone may be holding back updates' <<<"$out" ||
        fail "no JSON result line for the refusal: $out"
    grep -q '"port":"","code":11.*someone may be holding back updates' "$work/record.jsonl" ||
        fail "the record log lacks the refusal: $(cat "$work/record.jsonl")"
    stop_devices
    if ! { [[ $(grep -c '^STATS' "$work/sim0.log") == 1 ]] && grep -q 'begins=1 ' "$work/sim0.log"; }; then
        fail "the refused run reached the device: $(grep STATS "$work/sim0.log")"
    fi
    ;;
indefinite_freeze)
    SOURCE_DATE_EPOCH=$(($(date +%s) - 40 * 86400)) "$mkimage" catalogue renew "$work/site" --expires 30 >/dev/null
    for key in c1 c2; do "$mkimage" catalogue sign "$work/site" --key "$work/keys/$key.key" >/dev/null; done
    start_nginx
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_refusal ": someone may be serving an old copy to hold back updates (a freeze)"
    expect_untouched
    ;;
endless_data)
    start_misbehaving
    start_device --variant 1
    run_flash --latest --catalogue "https://127.0.0.1:$bad_port/endless/" --ca-file "$work/tls/test-ca.crt" --port "${ports[0]}"
    expect_refusal "catalogue.json sent more than 1048576 bytes, more than it may hold: endless data, the transfer was cut"
    expect_untouched
    ;;
slow_retrieval)
    start_misbehaving
    start_device --variant 1
    run_flash --latest --catalogue "https://127.0.0.1:$bad_port/slow/" --ca-file "$work/tls/test-ca.crt" \
        --network-timeout 2 --port "${ports[0]}"
    expect_refusal "the server is too slow or has stopped sending (slow retrieval), so the transfer was given up"
    expect_untouched
    ;;
malicious_mirror)
    # The mirror points 2.5.0 at a package of its own without the maker's keys.
    start_nginx
    head -c 9000 /dev/urandom >"$work/site/evil.bin"
    sum=$(sha256sum "$work/site/evil.bin" | cut -d' ' -f1)
    $forge "$work/site/catalogue.json" --keep-signatures --set "releases/1/package/path=\"evil.bin\"" \
        --set "releases/1/package/sha256=\"$sum\"" --set "releases/1/package/length=9000"
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_refusal "catalogue.json is not signed by enough of the maker's catalogue keys (0 good signatures of the 2 needed): it may be forged or changed"
    expect_untouched
    ;;
key_compromise_below_threshold)
    # One catalogue key stolen: a newer catalogue pointing 2.5.0 elsewhere, signed with it alone.
    start_nginx
    $forge "$work/site/catalogue.json" --set "version=9" --set "releases/1/package/path=\"fw-2.4.1.bin\"" \
        --key "$work/keys/c1.key"
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_refusal "catalogue.json is not signed by enough of the maker's catalogue keys (1 good signature of the 2 needed)"
    expect_untouched
    ;;
root_rotated_wrong_way)
    # A new root that takes over with keys of its own, signed by one old key and its own.
    "$mkimage" catalogue rotate-root "$work/site" --root-key "$work/keys/attacker.pub" \
        --catalogue-key "$work/keys/attacker.pub" >/dev/null
    for key in r1 attacker; do "$mkimage" catalogue sign "$work/site" --key "$work/keys/$key.key" >/dev/null; done
    start_nginx
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_refusal "2.root.json is not signed by the keys this computer trusts for the catalogue's root (1 good signature of the 2 needed): someone may be trying to put keys of their own in charge"
    expect_untouched
    ;;
wrong_software)
    start_nginx
    start_device --variant 7
    latest_from_nginx --port "${ports[0]}"
    expect_refusal "the catalogue lists no release on the channel \"stable\" for this device (variant 0x07): no firmware meant for another device is put on it"
    expect_identified_only
    ;;
path_traversal)
    # Even the maker's own keys cannot list a path outside the catalogue's folder.
    start_nginx
    $forge "$work/site/catalogue.json" --set "version=9" --set "releases/1/package/path=\"../../../etc/passwd\"" \
        --key "$work/keys/c1.key" --key "$work/keys/c2.key"
    start_device --variant 1
    latest_from_nginx --port "${ports[0]}"
    expect_refusal "release 2 (2.5.0): its package path \"../../../etc/passwd\" leaves the catalogue's folder"
    expect_untouched
    ;;
redirect_other_host)
    start_misbehaving
    start_device --variant 1
    run_flash --latest --catalogue "https://127.0.0.1:$bad_port/redirect-host/" --ca-file "$work/tls/test-ca.crt" --port "${ports[0]}"
    expect_refusal "redirected to another host, localhost: someone may be steering the download to a server of theirs"
    expect_untouched
    ;;
redirect_plain_http)
    start_misbehaving
    start_device --variant 1
    run_flash --latest --catalogue "https://127.0.0.1:$bad_port/redirect-http/" --ca-file "$work/tls/test-ca.crt" --port "${ports[0]}"
    expect_refusal "which is not https: someone may be steering the download to a connection anyone can read and change"
    expect_untouched
    ;;
unknown_authority)
    start_nginx
    make_ca other
    start_device --variant 1
    run_flash --latest --catalogue "https://127.0.0.1:$nginx_port/" --ca-file "$work/tls/other-ca.crt" --port "${ports[0]}"
    expect_refusal "the server's certificate is not from an authority this computer trusts"
    expect_refusal "someone may be posing as the catalogue's server"
    expect_untouched
    ;;
plain_http_refused)
    start_device --variant 1
    run_flash --latest --catalogue "http://updates.example.com/" --port "${ports[0]}"
    expect_refusal "is plain http: only https is accepted, except from this computer"
    expect_untouched
    ;;
watch_latest)
    # A station watching: four devices of variants 1, 2, 7 and 1 come at once (a sysfs tree of
    # four Quarnel units bound to simulated devices); each variant's release is fetched once.
    start_nginx
    scene=$build/tests/e2e/tolvane-sysfs-scene
    "$scene" "$work/sys" --units QN-U1,QN-U2,QN-U3,QN-U4 --adapters 0
    start_device --variant 1 --link "$work/u1"
    start_device --variant 2 --link "$work/u2"
    start_device --variant 7 --link "$work/u3"
    start_device --variant 1 --link "$work/u4"
    run_flash --watch --latest --count 4 --sysfs-root "$work/sys" --bind "COM65=$work/u1" --bind "COM66=$work/u2" \
        --bind "COM67=$work/u3" --bind "COM68=$work/u4" --catalogue "https://127.0.0.1:$nginx_port/" \
        --ca-file "$work/tls/test-ca.crt" --json
    [[ $status == 11 ]] || fail "exit status $status, wanted 11 for the refused unit ($out; $(cat "$work/flash.err"))"
    grep -q "^passed 3, failed 1$" "$work/flash.err" || fail "no tally of three passed, one failed: $(cat "$work/flash.err")"
    # Each unit's start line names its own release, package and signature.
    [[ $(grep -c '"event":"start".*"signature":"signed".*"release":"2.5.0","channel":"stable","catalogue_version":3' <<<"$out") == 2 &&
       $(grep -c '"event":"start".*"release":"2.4.1"' <<<"$out") == 1 ]] || fail "the start lines: $out"
    sha=$(sha256sum "$work/site/fw-2.4.1.bin" | cut -d' ' -f1)
    grep -q "\"sha256\":\"$sha\".*\"release\":\"2.4.1\"" <<<"$out" || fail "2.4.1's start line lacks its SHA-256: $out"
    # Each unit's result line (what --log keeps) states the package that unit was sent, though
    # the units of other variants started after it: its own SHA-256 and release.
    sha5=$(sha256sum "$work/site/fw-2.5.0.bin" | cut -d' ' -f1)
    [[ $(grep -c "\"event\":\"result\".*\"code\":0,.*\"sha256\":\"$sha5\".*\"release\":\"2.5.0\"}" <<<"$out") == 2 &&
       $(grep -c "\"event\":\"result\".*\"code\":0,.*\"sha256\":\"$sha\".*\"release\":\"2.4.1\"}" <<<"$out") == 1 ]] ||
        fail "the result lines do not each state their unit's package and release: $out"
    grep -qF "the catalogue lists no release on the channel \"stable\" for this device (variant 0x07)" "$work/flash.err" ||
        fail "the variant 7 device's refusal is not said: $(cat "$work/flash.err")"
    [[ $(package_gets 2.5.0) == 1 && $(package_gets 2.4.1) == 1 ]] ||
        fail "downloads: 2.5.0 $(package_gets 2.5.0), 2.4.1 $(package_gets 2.4.1)"
    stop_devices
    for n in 0 1 3; do grep -q '^VERIFY ok' "$work/sim$n.log" || fail "device $n did not verify"; done
    grep -q '^STATS .* begins=0 ' "$work/sim2.log" || fail "the variant 7 device was asked to begin"
    if ! { grep -q '"1": "2.5.0"' "$work/state/state.json" && grep -q '"2": "2.4.1"' "$work/state/state.json"; }; then
        fail "the state does not hold the releases installed: $(cat "$work/state/state.json")"
    fi
    ;;
policy_minimum_version)
    # The administrator's floor holds even against --allow-older; the policy's catalogue is used
    # without --catalogue, and its channel cannot be changed.
    start_nginx
    start_device --variant 2
    policy="catalogue = https://127.0.0.1:$nginx_port/
channel = stable
minimum-version = 2.5"
    policy_flash "$policy" --latest --ca-file "$work/tls/test-ca.crt" --port "${ports[0]}" --allow-older
    expect_refusal "release 2.4.1 for this device (variant 0x02) is older than 2.5, the oldest the administrator allows (minimum-version in /etc/tolvane/policy)"
    policy_flash "$policy" --latest --ca-file "$work/tls/test-ca.crt" --port "${ports[0]}" --channel beta
    if ! { [[ $status == 64 ]] && grep -q "sets the channel \"stable\"; --channel cannot change it" "$work/flash.err"; }; then
        fail "--channel against the policy: $status $(cat "$work/flash.err")"
    fi
    policy_flash "$policy" --latest --ca-file "$work/tls/test-ca.crt" --port "${ports[0]}" \
        --catalogue-root "$work/trusted-root.json"
    if ! { [[ $status == 64 ]] && grep -q "trusts the installed catalogue root only" "$work/flash.err"; }; then
        fail "--catalogue-root under the policy: $status $(cat "$work/flash.err")"
    fi
    expect_identified_only
    [[ ! -e /etc/tolvane/policy || $(cat /etc/tolvane/policy) != *minimum-version* ]] || fail "the machine's policy was changed"
    ;;
policy_require_catalogue)
    # Only releases the catalogue lists may be flashed, a named FILE included.
    start_nginx
    start_device --variant 1
    policy="catalogue = https://127.0.0.1:$nginx_port/
require-catalogue = yes"
    make_package 9.9.9 1
    policy_flash "$policy" --ca-file "$work/tls/test-ca.crt" --port "${ports[0]}" "$work/packages/fw-9.9.9.bin"
    expect_refusal "fw-9.9.9.bin is not a release listed in the catalogue https://127.0.0.1:$nginx_port/, and the administrator's policy (/etc/tolvane/policy) requires one"
    policy_flash "$policy" --ca-file "$work/tls/test-ca.crt" --port "${ports[0]}" "$work/packages/fw-2.5.0.bin"
    expect_success
    policy_flash "$policy" --latest --ca-file "$work/tls/test-ca.crt" --port "${ports[0]}"
    expect_success
    stop_devices
    [[ $(grep -c '^VERIFY ok' "$work/sim0.log") == 2 ]] || fail "the listed package and the latest were not both flashed"
    ;;
maker_workflow)
    # Signatures merge key holder by key holder; verify says what is missing.
    "$mkimage" catalogue renew "$work/site" >/dev/null
    set +e
    "$mkimage" catalogue verify "$work/site" >"$work/verify.out" 2>&1
    verify_status=$?
    set -e
    if ! { [[ $verify_status == 1 ]] && grep -q "0 good signatures of the 2 needed" "$work/verify.out"; }; then
        fail "an unsigned catalogue verified: $(cat "$work/verify.out")"
    fi
    "$mkimage" catalogue sign "$work/site" --key "$work/keys/c1.key" | grep -q "1 of the 2 signatures it needs$" ||
        fail "the first signature did not count"
    "$mkimage" catalogue sign "$work/site" --key "$work/keys/c2.key" | grep -q "2 of the 2 signatures it needs (complete)" ||
        fail "the second signature did not complete it"
    "$mkimage" catalogue verify "$work/site" --trust-key "$devkey.pub" >"$work/verify.out" ||
        fail "the signed catalogue does not verify: $(cat "$work/verify.out")"
    grep -q "catalogue version 4" "$work/verify.out" || fail "verify: $(cat "$work/verify.out")"
    set +e
    "$mkimage" catalogue sign "$work/site" --key "$work/keys/attacker.key" 2>"$work/sign.err"
    sign_status=$?
    set -e
    if ! { [[ $sign_status == 1 ]] && grep -q "holds no role" "$work/sign.err"; }; then
        fail "a stranger's key signed"
    fi
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 64
    ;;
esac
echo "ok $case_name"
