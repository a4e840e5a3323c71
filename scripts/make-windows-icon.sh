#!/usr/bin/env bash
# Draws tolvane.exe's icon (app/win32/make_icon.cpp, built for this machine) into
# app/win32/tolvane.ico, which the Windows build compiles into the program.
#   --check   only compare: exit 1 when the kept icon differs from a fresh drawing
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$work/make_icon" app/win32/make_icon.cpp
"$work/make_icon" "$work/tolvane.ico"

if [[ ${1:-} == --check ]]; then
    cmp -s "$work/tolvane.ico" app/win32/tolvane.ico || { echo "app/win32/tolvane.ico is not what make_icon.cpp draws" >&2; exit 1; }
    echo "app/win32/tolvane.ico is up to date"
else
    cp "$work/tolvane.ico" app/win32/tolvane.ico
    echo "wrote app/win32/tolvane.ico ($(stat -c %s app/win32/tolvane.ico) bytes)"
fi
