#!/usr/bin/env bash
# Runs a Windows test program under Wine: wine_run.sh WINE PROGRAM [ARGS...] (WINEPREFIX from
# the environment). Under a loaded machine Wine now and then fails to start a program at all:
# it ends within milliseconds, non-zero, having printed nothing. A test program always prints
# (GoogleTest names what it runs), so such a run is started again, at most twice, and said on
# standard error; any run that printed something is taken as it ended.
set -uo pipefail
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/tolvane-wine-run.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/tolvane-wine-run.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2 3; do
    "$wine" "$@" >"$out" 2>"$err"
    status=$?
    if [[ $status == 0 || -s $out || -s $err || $attempt == 3 ]]; then
        break
    fi
    echo "wine_run: Wine ended $1 with status $status before it printed anything; starting it again" >&2
    sleep 1
done
cat "$out"
cat "$err" >&2
exit "$status"
