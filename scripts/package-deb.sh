#!/usr/bin/env bash
# Builds the Debian package into build/packages/: the programs in a release build with
# Debian's own compiler and linker flags (dpkg-buildflags: hardening, optimisation), packed
# by CPack with dependencies from dpkg-shlibdeps, then checked with lintian, which must report
# no error and no warning.
# TOLVANE_JOBS=N sets the build's parallelism (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TOLVANE_JOBS:-$(nproc)}
build=build/packages/deb-build
out=build/packages
for tool in dpkg-buildflags dpkg-shlibdeps lintian; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# Every hardening feature Debian offers. CMake reads no CPPFLAGS, so they join the compiler's
# flags; the flags are given explicitly so a build tree configured before takes them too.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# None: the flags above decide optimisation and debugging information, as in a Debian build.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && cpack -G DEB >/dev/null)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$(ls "$build"/tolvane_"$version"_*.deb)
cp "$deb" "$out/"
deb=$out/$(basename "$deb")
echo "=== $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Installed-Size\):/  \1:/p'

echo "=== lintian"
# --fail-on warning: a warning fails the build as an error does.
lintian --fail-on error,warning --display-info "$deb"
echo "lintian: no errors, no warnings"
