# shellcheck shell=bash
# shellcheck disable=SC2154  # $build, $demo, $package, $dev_key and $sim_pid are demo-setup.sh's
# The demo's --latest (sourced by scripts/demo.sh after demo-setup.sh): the sample package as
# release 1.0.0 of a release catalogue made here with keys of its own, served over http from
# this computer by nginx, and the flasher taking the newest release for the simulated device.

catalogue=$(realpath -m "$demo/catalogue")
keys=$demo/catalogue-keys
rm -rf "$catalogue" "$keys" "$demo/state"
mkdir -p "$keys"
chmod 700 "$keys"
for key in root catalogue; do
    "$build/tools/tolvane-mkimage" keygen --name "demo $key key" -o "$keys/$key" >/dev/null
done
"$build/tools/tolvane-mkimage" catalogue init "$catalogue" --root-key "$keys/root.pub" \
    --catalogue-key "$keys/catalogue.pub" >/dev/null
cp "$package" "$demo/probe-1.0.0.bin"
"$build/tools/tolvane-mkimage" sign --key "$dev_key.key" --version 1.0.0 "$demo/probe-1.0.0.bin" >/dev/null
"$build/tools/tolvane-mkimage" catalogue add "$catalogue" --package "$demo/probe-1.0.0.bin"
for key in root catalogue; do "$build/tools/tolvane-mkimage" catalogue sign "$catalogue" --key "$keys/$key.key"; done

# nginx on a free port of this computer; its workers (nobody) read the catalogue only.
chmod 755 "$catalogue"
chmod 644 "$catalogue"/*
nginx_dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-demo-nginx.XXXXXX")
http_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$nginx_dir/nginx.conf" <<CONF
worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 16; }
http {
    access_log $nginx_dir/access.log;
    client_body_temp_path $nginx_dir/body;
    proxy_temp_path $nginx_dir/proxy;
    fastcgi_temp_path $nginx_dir/fastcgi;
    uwsgi_temp_path $nginx_dir/uwsgi;
    scgi_temp_path $nginx_dir/scgi;
    server { listen 127.0.0.1:$http_port; root $catalogue; }
}
CONF
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
trap '[[ -n $sim_pid ]] && kill $sim_pid 2>/dev/null; kill $nginx_pid 2>/dev/null; wait 2>/dev/null || true; rm -rf "$nginx_dir"' EXIT
for _ in $(seq 1 250); do
    curl -sf -o /dev/null "http://127.0.0.1:$http_port/catalogue.json" && break
    sleep 0.02
done
echo "Release catalogue served at http://127.0.0.1:$http_port/"
# The demo's root stands in for the maker's root installed with the programs.
latest=(--latest --catalogue "http://127.0.0.1:$http_port/" --catalogue-root "$catalogue/1.root.json"
        --state "$demo/state")
"$build/cli/tolvane-flash" releases "${latest[@]:1}"
