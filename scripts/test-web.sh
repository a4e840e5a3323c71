#!/usr/bin/env bash
# The page's tests: the site built (scripts/web-site.sh); the test tools installed from
# tests/web's lockfile (npm ci: playwright-core, TypeScript, ESLint, axe-core; no browser is
# downloaded); the type check (tsc --noEmit over the page and over its workers) and ESLint over
# the site's code; node's unit tests of the serial line and of the contract with the C++ core;
# then whole updates and the accessibility checks through the page's own controls in Debian's
# Chromium. Uses the native image builder of build/default for its packages.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/web-site.sh
echo "=== docs/web.md against the site"
python3 tests/web/check_doc_figures.py build/web/site
echo "=== web tests"
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
bin=tests/web/node_modules/.bin
echo "--- type check"
"$bin/tsc" -p tests/web/tsconfig.page.json
"$bin/tsc" -p tests/web/tsconfig.workers.json
echo "--- lint"
"$bin/eslint" -c tests/web/eslint.config.mjs web/site web/serve.mjs tests/web bench/web_update_bench.mjs
echo "--- unit and page tests"
cd tests/web
node --test port.test.mjs contract.test.mjs catalogue_fetch.test.mjs page.test.mjs catalogue.test.mjs
