#!/usr/bin/env bash
# Builds everything Tolvane ships into build/packages/:
#   - the Debian package tolvane_<version>_amd64.deb, checked with lintian (package-deb.sh);
#   - the Windows installer tolvane-<version>-win64-setup.exe and the portable
#     tolvane-<version>-win64-portable.zip (package-windows.sh);
#   - the page, ready to host: tolvane-<version>-web.zip (package-web.sh).
# Run scripts/install-deps.sh first on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/package-deb.sh
bash scripts/package-windows.sh
bash scripts/package-web.sh
echo "=== build/packages"
ls -l build/packages/*.deb build/packages/*.exe build/packages/*.zip
