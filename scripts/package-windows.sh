#!/usr/bin/env bash
# Builds the Windows packages into build/packages/: the installer
# tolvane-<version>-win64-setup.exe (NSIS, packaging/windows/tolvane.nsi) and
# tolvane-<version>-win64-portable.zip (the same programs in a folder tolvane-<version>/).
# The programs are cross-built in Release with MinGW-w64 in build/pkg-windows, without the
# tests, and stripped. The version is the one the build writes (the project's).
# TOLVANE_JOBS=N sets the build parallelism (default: the number of processors).
# Needs g++-mingw-w64-x86-64, nsis and zip (scripts/install-deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TOLVANE_JOBS:-$(nproc)}
build=build/pkg-windows
out=build/packages
strip=x86_64-w64-mingw32-strip
for tool in x86_64-w64-mingw32-g++-posix "$strip" makensis zip; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

echo "=== Windows release build ($build)"
# A packager's build: warnings do not stop it (the presets' builds catch them).
cmake -S . -B "$build" --toolchain "$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF -DTOLVANE_WARNINGS_AS_ERRORS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tolvane tolvane-flash tolvane-mkimage

version=$(<"$build/version.txt")
[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "no version in $build/version.txt: '$version'" >&2; exit 1; }

# The folder both packages hold.
stage=$build/stage
folder=tolvane-$version
rm -rf "$stage"
mkdir -p "$stage/$folder" "$out"
"$strip" -o "$stage/$folder/tolvane.exe" "$build/app/win32/tolvane.exe"
"$strip" -o "$stage/$folder/tolvane-flash.exe" "$build/cli/tolvane-flash.exe"
"$strip" -o "$stage/$folder/tolvane-mkimage.exe" "$build/tools/tolvane-mkimage.exe"
sed 's/$/\r/' packaging/windows/README.txt >"$stage/$folder/README.txt"
# The trusted signing keys, in the folder "keys" beside the programs.
mkdir -p "$stage/$folder/keys"
sed 's/$/\r/' packaging/keys/README >"$stage/$folder/keys/README.txt"
for key in packaging/keys/*.pub; do
    [[ -e $key ]] && cp "$key" "$stage/$folder/keys/"
done
# The release catalogue's trusted root, in the folder "catalogue" beside the programs.
mkdir -p "$stage/$folder/catalogue"
sed 's/$/\r/' packaging/catalogue/README >"$stage/$folder/catalogue/README.txt"
[[ -e packaging/catalogue/root.json ]] && cp packaging/catalogue/root.json "$stage/$folder/catalogue/"

setup=$out/$folder-win64-setup.exe
portable=$out/$folder-win64-portable.zip

echo "=== $setup"
rm -f "$setup"
makensis -V2 -DVERSION="$version" -DSTAGEDIR="$PWD/$stage/$folder" -DOUTFILE="$PWD/$setup" "$PWD/packaging/windows/tolvane.nsi"

echo "=== $portable"
# zip adds to an archive that exists: start afresh.
rm -f "$portable"
(cd "$stage" && zip -q -r -X "$OLDPWD/$portable" "$folder")

for file in "$setup" "$portable"; do
    size=$(stat -c %s "$file")
    echo "$file: $size bytes ($(numfmt --to=iec --suffix=B "$size"))"
done
