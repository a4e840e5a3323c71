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
mkdir -p build/packages
rm -f "build/packages/tolvane-$version-web.zip"
(cd "$stage" && zip -qr -X "$OLDPWD/build/packages/tolvane-$version-web.zip" "tolvane-$version-web")
echo "build/packages/tolvane-$version-web.zip"
