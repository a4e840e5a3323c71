#!/usr/bin/env bash
# Builds the page and serves it on http://localhost:8080 (a secure context, as Web Serial
# requires). Open it in Chrome or Edge; choose "Simulated device", download the sample
# package, choose it, and press Update.   --port N: another port.
set -euo pipefail
cd "$(dirname "$0")/.."
port=8080
if [[ ${1:-} == --port ]]; then port=$2; fi

bash scripts/web-site.sh
exec node web/serve.mjs --root build/web/site --port "$port"
