#!/usr/bin/env bash
# Builds the page and serves it on http://localhost:8080 (a secure context, as Web Serial
# requires). Open it in Chrome or Edge; choose "Simulated device", download the sample
# package, choose it, and press Update.   --port N: another port.
# --latest: the site also carries a release catalogue made here with keys of its own (the
# sample package as release 1.0.0), so "Update to the latest firmware" is offered; add the
# development key with "Trust a key file…" first, since it signs the sample.
set -euo pipefail
cd "$(dirname "$0")/.."
port=8080
latest=
while [[ $# -gt 0 ]]; do
    case $1 in
    --port) port=$2; shift 2 ;;
    --latest) latest=1; shift ;;
    *) echo "usage: scripts/web.sh [--port N] [--latest]" >&2; exit 64 ;;
    esac
done

bash scripts/web-site.sh
if [[ -n $latest ]]; then
    mkimage=build/default/tools/tolvane-mkimage
    site=build/web/site
    keys=build/web/demo-catalogue-keys
    rm -rf "$keys" "$site/catalogue"
    mkdir -p "$keys"
    chmod 700 "$keys"
    for key in root catalogue; do "$mkimage" keygen --name "demo $key key" -o "$keys/$key" >/dev/null; done
    "$mkimage" catalogue init "$site/catalogue" --root-key "$keys/root.pub" --catalogue-key "$keys/catalogue.pub" >/dev/null
    cp "$site/sample/tolvane-sample.bin" "$keys/probe-1.0.0.bin"
    "$mkimage" sign --key tests/fixtures/signing/tolvane-development.key --version 1.0.0 "$keys/probe-1.0.0.bin" >/dev/null
    "$mkimage" catalogue add "$site/catalogue" --package "$keys/probe-1.0.0.bin" >/dev/null
    for key in root catalogue; do "$mkimage" catalogue sign "$site/catalogue" --key "$keys/$key.key" >/dev/null; done
    # The demo's root stands in for the maker's, shipped with the site's keys.
    cp "$site/catalogue/1.root.json" "$site/keys/catalogue-root.json"
    echo "The site carries a release catalogue (release 1.0.0, the sample package)"
fi
exec node web/serve.mjs --root build/web/site --port "$port"
