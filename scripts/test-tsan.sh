#!/usr/bin/env bash
# Builds the update worker's and the dialog's tests with ThreadSanitizer and runs them: the
# tests where the user-interface thread and the worker thread meet (label "threads"). The
# other test programs are not built: Qt's and the system's libraries are not instrumented,
# and these tests need neither.
#
# Needs nothing beyond scripts/install-deps.sh: ThreadSanitizer's runtime (libtsan2) comes
# with g++ on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=${TOLVANE_JOBS:-$(nproc)}
if ((jobs > 2)); then jobs=2; fi

echo "=== tsan configure"
cmake --preset tsan
echo "=== tsan build"
cmake --build --preset tsan -j "$jobs"
echo "=== tsan tests"
ctest --preset tsan
