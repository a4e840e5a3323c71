#!/usr/bin/env bash
# The release catalogue through WinHTTP: tolvane-flash.exe --latest under Wine against a
# catalogue that tolvane-mkimage builds here and nginx (or the misbehaving server) serves on
# 127.0.0.1 over plain http, which the client takes only from this computer. The device is the
# simulated one on a pseudo-terminal behind a COM port, as in flash_wine_e2e.sh. The HTTPS case
# trusts a test authority in a Wine prefix of its own.
# usage: catalogue_wine_e2e.sh FLASH_EXE WINE WINEPREFIX HOST_TOOLS_DIR CASE
set -euo pipefail

flash_exe=$1
WINE=$2
WINEPREFIX=$3
HOST_TOOLS=$4
case_name=$5
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/windows/wine_common.sh
source "$here/wine_common.sh"
devkey=$here/../fixtures/signing/tolvane-development
command -v nginx >/dev/null || { echo "SKIP: no nginx" >&2; exit 77; }
# nginx's workers run as nobody: they read the site.
chmod 755 "$work"
e2e_show "nginx log" "$work/nginx-error.log"
e2e_show "server log" "$work/misbehaving.log"
e2e_show "flasher's errors" "$work/flash.err"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A catalogue of two releases for variant 1 (2.4.1, then 2.5.0), its root trusted by the test.
mkdir -p "$work/keys" "$work/packages" "$work/site"
for key in r1 c1; do "$mkimage" keygen --name "test $key" -o "$work/keys/$key" >/dev/null; done
"$mkimage" catalogue init "$work/site" --root-key "$work/keys/r1.pub" --root-threshold 1 \
    --catalogue-key "$work/keys/c1.pub" --catalogue-threshold 1 >/dev/null
for version in 2.4.1 2.5.0; do
    data 40000 "packages/data-$version"
    "$mkimage" image -o "$work/packages/image-$version" "$work/packages/data-$version" >/dev/null
    "$mkimage" container -o "$work/packages/fw-$version.bin" 1="$work/packages/image-$version" >/dev/null
    "$mkimage" sign --key "$devkey.key" --version "$version" "$work/packages/fw-$version.bin" >/dev/null
    "$mkimage" catalogue add "$work/site" --package "$work/packages/fw-$version.bin" >/dev/null
done
for key in r1 c1; do "$mkimage" catalogue sign "$work/site" --key "$work/keys/$key.key" >/dev/null; done
cp "$work/site/1.root.json" "$work/trusted-root.json"

start_nginx() {
    nginx_port=$(free_port)
    mkdir -p "$work/nginx-tmp"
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
        listen 127.0.0.1:$nginx_port;
        root $work/site;
    }
}
CONF
    nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/nginx-error.log" &
    e2e_track $!
    for _ in $(seq 1 250); do
        curl -s -o /dev/null "http://127.0.0.1:$nginx_port/catalogue.json" && return 0
        sleep 0.02
    done
    fail "nginx did not start"
}

start_misbehaving() {
    python3 "$here/../catalogue/e2e/misbehaving_server.py" "$work/site" - - "$work/misbehaving.port" \
        2>"$work/misbehaving.log" &
    e2e_track $!
    for _ in $(seq 1 250); do
        [[ -f $work/misbehaving.port ]] && { bad_port=$(cat "$work/misbehaving.port"); return 0; }
        sleep 0.02
    done
    fail "the misbehaving server did not start"
}

# Runs the flasher with the test's root, state and package key; sets $out, $status.
run_flash() {
    set +e
    out=$(timeout 150 "$WINE" "$flash_exe" --catalogue-root "$work/trusted-root.json" --state "$work/state" \
        --trust-key "$devkey.pub" "$@" 2>"$work/flash.err" | tr -d '\r')
    status=${PIPESTATUS[0]}
    set -e
}

expect_refusal() {
    local words=$1
    [[ $status == 11 ]] || fail "exit status $status, wanted 11 ($out)"
    [[ $out == "Broken Update Package" ]] || fail "printed '$out'"
    grep -qF -- "$words" "$work/flash.err" || fail "the refusal does not say '$words'"
}

# The device received nothing (catalogue refusals) or nothing beyond identify (package ones).
expect_untouched() {
    stop_device
    grep -q '^STATS frames=0 ' "$work/sim.log" || fail "the device received frames: $(grep STATS "$work/sim.log")"
}
expect_identified_only() {
    stop_device
    grep -q '^STATS .* begins=0 ' "$work/sim.log" || fail "the device was asked to begin: $(grep STATS "$work/sim.log")"
}

case $case_name in
good_path)
    start_nginx
    run_flash releases --catalogue "http://127.0.0.1:$nginx_port/"
    [[ $status == 0 ]] || fail "releases: exit status $status ($out)"
    grep -qE '^  \* 2\.5\.0 ' <<<"$out" || fail "releases does not choose 2.5.0: $out"
    start_device --variant 1 --dump "$work/flash.dump"
    link_com 81 "$port"
    run_flash --latest --catalogue "http://127.0.0.1:$nginx_port/" --port COM81 --json
    [[ $status == 0 ]] || fail "exit status $status ($out)"
    grep -q '"release":"2.5.0","channel":"stable"' <<<"$out" || fail "the device did not get 2.5.0: $out"
    stop_device
    grep -q '^VERIFY ok' "$work/sim.log" || fail "the device did not verify"
    cmp "$work/packages/data-2.5.0" "$work/flash.dump" || fail "the device holds other data than 2.5.0's"
    grep -q '"1": "2.5.0"' "$work/state/state.json" || fail "the state does not hold 2.5.0: $(cat "$work/state/state.json")"
    # Fetched once, through WinHTTP, from the server.
    [[ $(grep -c 'GET /fw-2.5.0.bin ' "$work/access.log") == 1 ]] || fail "the package was not fetched once"
    ;;
endless_catalogue)
    start_misbehaving
    start_device --variant 1
    link_com 82 "$port"
    run_flash --latest --catalogue "http://127.0.0.1:$bad_port/endless/" --port COM82
    expect_refusal "catalogue.json sent more than 1048576 bytes, more than it may hold: endless data, the transfer was cut"
    expect_untouched
    ;;
endless_package)
    start_misbehaving
    start_device --variant 1
    link_com 83 "$port"
    run_flash --latest --catalogue "http://127.0.0.1:$bad_port/endless-package/" --port COM83
    expect_refusal "is larger than the"
    expect_refusal "the server sends endless data"
    expect_identified_only
    ;;
stalled)
    start_misbehaving
    start_device --variant 1
    link_com 84 "$port"
    # The server holds the transfer for a minute and then ends it short: only giving up on the
    # stalled read gives these words.
    run_flash --latest --catalogue "http://127.0.0.1:$bad_port/slow/" --network-timeout 2 --port COM84
    expect_refusal "the server is too slow or has stopped sending (slow retrieval), so the transfer was given up"
    expect_untouched
    ;;
redirect_other_host)
    start_misbehaving
    start_device --variant 1
    link_com 85 "$port"
    run_flash --latest --catalogue "http://127.0.0.1:$bad_port/redirect-host/" --port COM85
    expect_refusal "redirected to another host, localhost: someone may be steering the download to a server of theirs"
    expect_untouched
    ;;
https_good_path)
    # A Wine prefix of the test's own trusts a test authority in its user's Root store, so
    # neither the machine's trust store nor the build's prefix learns of it.
    tls=$work/tls
    mkdir -p "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tolvane test CA" \
        -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
        -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$tls/san.ext"
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
        -extfile "$tls/san.ext" -out "$tls/server.crt" 2>/dev/null
    test_prefix=$work/prefix
    export WINEPREFIX=$test_prefix
    wineserver=$(dirname "$WINE")/wineserver
    # This prefix's server only (the build's prefix serves the other tests), ended before the
    # folder goes.
    # shellcheck disable=SC2016  # expanded at exit
    e2e_at_exit 'WINEPREFIX=$test_prefix "$wineserver" -k >/dev/null 2>&1; WINEPREFIX=$test_prefix "$wineserver" -w >/dev/null 2>&1 || true'
    "$WINE" wineboot --init >/dev/null 2>&1 || true
    # The certificate as the system store keeps it: a property record (CERT_CERT_PROP_ID, 32)
    # holding its DER, under its SHA-1 thumbprint.
    openssl x509 -in "$tls/ca.crt" -outform DER -out "$tls/ca.der"
    python3 - "$tls/ca.der" "$tls/ca.reg" <<'PY'
import hashlib, struct, sys
der = open(sys.argv[1], "rb").read()
blob = struct.pack("<III", 32, 1, len(der)) + der
with open(sys.argv[2], "w", newline="") as out:
    out.write("Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_CURRENT_USER\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]\r\n"
              "\"Blob\"=hex:%s\r\n" % (hashlib.sha1(der).hexdigest().upper(), ",".join("%02x" % b for b in blob)))
PY
    "$WINE" regedit /S "$tls/ca.reg" >/dev/null 2>&1
    "$wineserver" --wait >/dev/null 2>&1
    python3 "$here/../catalogue/e2e/misbehaving_server.py" "$work/site" "$tls/server.crt" "$tls/server.key" \
        "$work/misbehaving.port" 2>"$work/misbehaving.log" &
    e2e_track $!
    for _ in $(seq 1 250); do [[ -f $work/misbehaving.port ]] && break; sleep 0.02; done
    https_port=$(cat "$work/misbehaving.port")
    start_device --variant 1 --dump "$work/flash.dump"
    link_com 86 "$port"
    run_flash --latest --catalogue "https://localhost:$https_port/plain/" --port COM86 --json
    [[ $status == 0 ]] || fail "exit status $status ($out)"
    grep -q '"release":"2.5.0","channel":"stable"' <<<"$out" || fail "the device did not get 2.5.0: $out"
    stop_device
    cmp "$work/packages/data-2.5.0" "$work/flash.dump" || fail "the device holds other data than 2.5.0's"
    # The build's prefix, which trusts no test authority, refuses the same server.
    export WINEPREFIX=$3
    run_flash releases --catalogue "https://localhost:$https_port/plain/"
    expect_refusal "the secure connection could not be set up (the server's certificate is not trusted"
    expect_refusal "someone may be posing as the catalogue's server"
    ;;
*)
    fail "no case $case_name"
    ;;
esac
echo "PASS: $case_name"
