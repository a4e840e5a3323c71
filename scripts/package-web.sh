#!/usr/bin/env bash
# Leaves the page ready to host as build/packages/tolvane-<version>-web.zip: the site's files
# in a folder tolvane-<version>-web/, for any static HTTPS host (docs/web.md says which headers).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/web-site.sh
version=$(<build/web/version.txt)
[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "no version in build/web/version.txt: '$version'" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r build/web/site "$stage/tolvane-$version-web"
# The headers docs/web.md asks of a host, in the _headers form several static hosts read; the
# policy comes from its one source, as the page's and web/serve.mjs's do.
csp=$(grep -v '^[[:space:]]*$' web/content-security-policy.txt | paste -sd ';' | sed 's/;/; /g')
cat >"$stage/tolvane-$version-web/_headers" <<EOF
/*
  Content-Security-Policy: $csp
  X-Content-Type-Options: nosniff
  Referrer-Policy: no-referrer
  Cross-Origin-Opener-Policy: same-origin
  Cross-Origin-Embedder-Policy: require-corp
EOF
mkdir -p build/packages
rm -f "build/packages/tolvane-$version-web.zip"
(cd "$stage" && zip -qr -X "$OLDPWD/build/packages/tolvane-$version-web.zip" "tolvane-$version-web")
echo "build/packages/tolvane-$version-web.zip"
