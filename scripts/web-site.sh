#!/usr/bin/env bash
# Builds the page into build/web/site: the WebAssembly module and the page's files (the `web`
# preset); the keys the page trusts, every packaging/keys/*.pub (a maker's release process puts
# its public keys there), listed in keys/list.txt; the release catalogue's root and folder when
# there are any (below); and the sample package the page offers, made
# and signed with the development key by the native image builder, beside that key's public half.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=${TOLVANE_JOBS:-$(nproc)}  # a shared machine can ask for fewer
export NODE_PATH=/usr/share/nodejs  # where Debian's emscripten finds its JavaScript modules

cmake --preset web >/dev/null
cmake --build --preset web -j "$jobs"

if [[ ! -x build/default/tools/tolvane-mkimage ]]; then
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$jobs" --target tolvane-mkimage
fi
mkimage=build/default/tools/tolvane-mkimage
site=build/web/site
sample=$site/sample
development_key=tests/fixtures/signing/tolvane-development
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$site/keys" "$sample"
mkdir -p "$site/keys" "$sample"
# A static host lists no folder: the page reads the names of the keys from keys/list.txt.
: >"$site/keys/list.txt"
shopt -s nullglob
for key in packaging/keys/*.pub; do
    cp "$key" "$site/keys/"
    basename "$key" >>"$site/keys/list.txt"
done
shopt -u nullglob
# The release catalogue: its trusted root ships with the site's keys (a maker's release process
# puts it at packaging/catalogue/root.json, as for the installed programs), and the catalogue
# folder itself sits beside the page as catalogue/ (TOLVANE_WEB_CATALOGUE=FOLDER copies one in;
# the maker may as well publish it there straight from `tolvane-mkimage catalogue`).
rm -rf "$site/catalogue"
if [[ -f packaging/catalogue/root.json ]]; then
    cp packaging/catalogue/root.json "$site/keys/catalogue-root.json"
fi
if [[ -n ${TOLVANE_WEB_CATALOGUE:-} ]]; then
    cp -R "$TOLVANE_WEB_CATALOGUE" "$site/catalogue"
fi
# Sections for the simulated device (variant 1) and for another variant, as a release holds.
"$mkimage" image -o "$work/variant1.bin" random:96K:1 random:32K:2 >/dev/null
"$mkimage" image -o "$work/variant2.bin" random:48K:3 >/dev/null
"$mkimage" container -o "$sample/tolvane-sample.bin" 1="$work/variant1.bin" 2="$work/variant2.bin" >/dev/null
usage=$("$mkimage" 2>&1 || true)
if [[ -f $development_key.key && $usage == *"tolvane-mkimage sign"* ]]; then
    "$mkimage" sign --key "$development_key.key" "$sample/tolvane-sample.bin" >/dev/null
    cp "$development_key.pub" "$sample/"
else
    echo "note: the sample package is not signed: this needs $development_key.key and a $mkimage that signs" >&2
fi
echo "The page is in build/web/site"
