#!/usr/bin/env bash
# Builds the page into build/web/site: the WebAssembly module and the page's files (the `web`
# preset), and the sample package the page offers, made by the native image builder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)
export NODE_PATH=/usr/share/nodejs  # where Debian's emscripten finds its JavaScript modules

cmake --preset web >/dev/null
cmake --build --preset web -j "$jobs"

if [[ ! -x build/default/tools/tolvane-mkimage ]]; then
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$jobs" --target tolvane-mkimage
fi
mkimage=build/default/tools/tolvane-mkimage
sample=build/web/site/sample
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$sample"
# Sections for the simulated device (variant 1) and for another variant, as a release holds.
"$mkimage" image -o "$work/variant1.bin" random:96K:1 random:32K:2 >/dev/null
"$mkimage" image -o "$work/variant2.bin" random:48K:3 >/dev/null
"$mkimage" container -o "$sample/tolvane-sample.bin" 1="$work/variant1.bin" 2="$work/variant2.bin" >/dev/null
echo "The page is in build/web/site"
