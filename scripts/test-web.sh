#!/usr/bin/env bash
# The page's tests: the site built (scripts/web-site.sh), then whole updates through the page's
# own controls in Debian's Chromium, driven by playwright-core (pinned by tests/web's lockfile;
# it downloads no browser). Uses the native image builder of build/default for its packages.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/web-site.sh
echo "=== docs/web.md against the site"
python3 tests/web/check_doc_figures.py build/web/site
echo "=== web tests"
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
cd tests/web
node --test page.test.mjs
