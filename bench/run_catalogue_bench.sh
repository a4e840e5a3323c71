#!/usr/bin/env bash
# What the release catalogue adds to an update: a 1 MiB one-region package, served by nginx over
# HTTPS (a test authority made here) from a catalogue built by tolvane-mkimage, flashed to
# tolvane-simdev paced at 921600 bit/s. Times, as medians of --runs runs:
#   file      tolvane-flash --port P FILE (the package already on disk)
#   latest    tolvane-flash --latest --port P, with an empty cache: refresh, identify, download,
#             checks, update
#   cached    the same with the package in the cache
#   refresh   tolvane-flash releases (the roots and the catalogue fetched and checked, nothing else)
# and a station of --devices paced devices through one --latest flasher, counting the package's
# downloads in nginx's log.
# usage: bench/run_catalogue_bench.sh [BUILD_DIR] [--runs N] [--devices N]
set -euo pipefail
build=build/default
runs=3
devices=16
if [[ ${1:-} != --* && -n ${1:-} ]]; then build=$1; shift; fi
while (($#)); do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --devices) devices=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 64 ;;
    esac
done
build=$(realpath "$build")
flash=$build/cli/tolvane-flash
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage
devkey=$(realpath "$(dirname "$0")/../tests/fixtures/signing/tolvane-development")

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-catalogue-bench.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/keys" "$work/site" "$work/tls"
chmod 700 "$work/keys"
for key in root catalogue; do "$mkimage" keygen --name "bench $key" -o "$work/keys/$key" >/dev/null; done
"$mkimage" catalogue init "$work/site" --root-key "$work/keys/root.pub" --catalogue-key "$work/keys/catalogue.pub" >/dev/null
"$mkimage" image -o "$work/fw-1.0.0.bin" random:1M:7 >/dev/null
"$mkimage" sign --key "$devkey.key" --version 1.0.0 "$work/fw-1.0.0.bin" >/dev/null
"$mkimage" catalogue add "$work/site" --package "$work/fw-1.0.0.bin" >/dev/null
for key in root catalogue; do "$mkimage" catalogue sign "$work/site" --key "$work/keys/$key.key" >/dev/null; done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
    -keyout "$work/tls/ca.key" -out "$work/tls/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/tls/server.key" -out "$work/tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/tls/san.ext"
openssl x509 -req -in "$work/tls/server.csr" -CA "$work/tls/ca.crt" -CAkey "$work/tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/tls/san.ext" -out "$work/tls/server.crt" 2>/dev/null
chmod 644 "$work"/tls/*
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/tls/server.crt;
        ssl_certificate_key $work/tls/server.key;
        root $work/site;
    }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 1 250); do
    curl -s --cacert "$work/tls/ca.crt" -o /dev/null "https://127.0.0.1:$port/catalogue.json" && break
    sleep 0.02
done
catalogue=(--catalogue "https://127.0.0.1:$port/" --ca-file "$work/tls/ca.crt" --catalogue-root "$work/site/1.root.json"
           --trust-key "$devkey.pub")

# Starts a paced device; sets $dev_port.
start_device() {
    local log=$work/sim-$RANDOM$RANDOM.log
    "$simdev" --baud 921600 >"$log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 200); do
        dev_port=$(awk '/^PORT /{print $2; exit}' "$log")
        [[ -n $dev_port ]] && return 0
        sleep 0.02
    done
    echo "the simulated device did not start" >&2
    exit 1
}

# Wall seconds of a command (which must succeed).
timed() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; exit 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

file_times=() latest_times=() cached_times=() refresh_times=()
start_device
for _ in $(seq 1 "$runs"); do
    file_times+=("$(timed "$flash" -q --trust-key "$devkey.pub" --port "$dev_port" "$work/fw-1.0.0.bin")")
    rm -rf "$work/state"
    latest_times+=("$(timed "$flash" -q --latest "${catalogue[@]}" --state "$work/state" --port "$dev_port")")
    cached_times+=("$(timed "$flash" -q --latest "${catalogue[@]}" --state "$work/state" --port "$dev_port")")
    refresh_times+=("$(timed "$flash" releases "${catalogue[@]:0:6}" --state "$work/state")")
done
file=$(median "${file_times[@]}")
latest=$(median "${latest_times[@]}")
cached=$(median "${cached_times[@]}")
refresh=$(median "${refresh_times[@]}")
printf 'runs %d, 1 MiB package, paced at 921600 bit/s, medians:\n' "$runs"
printf '  file     %8.3f s\n' "$file"
printf '  latest   %8.3f s   +%.3f s = %+.2f %% (empty cache: refresh, identify, download, update)\n' \
    "$latest" "$(echo "$latest - $file" | bc -l)" "$(echo "($latest - $file) * 100 / $file" | bc -l)"
printf '  cached   %8.3f s   +%.3f s = %+.2f %%\n' "$cached" "$(echo "$cached - $file" | bc -l)" \
    "$(echo "($cached - $file) * 100 / $file" | bc -l)"
printf '  refresh  %8.3f s   (tolvane-flash releases: roots and catalogue fetched and checked)\n' "$refresh"

# A station: every device at once, through one flasher, one download.
station_ports=()
for _ in $(seq 1 "$devices"); do start_device; station_ports+=(--port "$dev_port"); done
rm -rf "$work/state"
before=$(grep -c 'GET /fw-1.0.0.bin ' "$work/access.log" || true)
station=$(timed "$flash" -q --latest "${catalogue[@]}" --state "$work/state" "${station_ports[@]}")
after=$(grep -c 'GET /fw-1.0.0.bin ' "$work/access.log" || true)
printf '  station  %8.3f s   %d devices, the package downloaded %d time(s)\n' "$station" "$devices" "$((after - before))"
