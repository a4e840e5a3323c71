#!/usr/bin/env bash
# The style checks, first in CI because they fail in a minute:
#   - every C++ source in the house style (.clang-format, clang-format);
#   - every shell script clean under shellcheck (sourced files followed);
#   - clang-tidy (.clang-tidy) over the C++ sources the commits since the base touched.
#
# usage: scripts/check-style.sh [--fix | --tidy-all | --format | --shell | --tidy]
#   (none)      all three checks; clang-tidy over the touched sources only
#   --fix       rewrites every C++ source in the house style (clang-format -i), then checks
#   --tidy-all  clang-tidy over every source of the default build (by hand: a few minutes)
#   --format, --shell, --tidy   one check alone
#
# The base of "touched": TOLVANE_STYLE_BASE if set, else where HEAD left origin/main (in a
# fresh clone of a branch), else HEAD~1; uncommitted changes count as touched too.
# TOLVANE_JOBS sets the parallelism (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TOLVANE_JOBS:-$(nproc)}
mode=${1:-all}
case $mode in
    all | --fix | --tidy-all | --format | --shell | --tidy) ;;
    *)
        echo "usage: scripts/check-style.sh [--fix | --tidy-all | --format | --shell | --tidy]" >&2
        exit 64
        ;;
esac

for tool in clang-format clang-tidy shellcheck; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# The C++ sources under version control (fuzz corpora hold inputs, not code).
cxx_sources() { git ls-files -- '*.cpp' '*.h' | grep -v '^tests/fuzz/corpus/'; }
# Every shell script: named *.sh, or an executable file that starts with a bash line.
shell_scripts() {
    local file
    git ls-files | while read -r file; do
        case $file in
            *.sh) echo "$file" ;;
            *.*) ;;
            *) [[ -f $file ]] && head -n 1 "$file" | grep -q '^#!.*\bbash\b' && echo "$file" ;;
        esac
    done
}

failed=0

check_format() {
    if [[ $mode == --fix ]]; then
        echo "=== clang-format: rewriting every C++ source"
        cxx_sources | xargs -P "$jobs" -n 20 clang-format -i --style=file
    fi
    echo "=== clang-format"
    local out
    out=$(mktemp)
    if cxx_sources | xargs -P "$jobs" -n 20 clang-format --dry-run --Werror --style=file >"$out" 2>&1; then
        echo "ok   every C++ source is in the house style"
    else
        grep -o '^[^:]*:[0-9]*:[0-9]*:' "$out" | cut -d: -f1 | sort | uniq -c | sort -rn |
            awk '{printf "FAIL %s: %d places\n", $2, $1}' | head -n 40
        echo "FAIL C++ sources out of style; 'bash scripts/check-style.sh --fix' rewrites them" >&2
        failed=1
    fi
    rm -f "$out"
}

check_shell() {
    echo "=== shellcheck"
    local scripts
    mapfile -t scripts < <(shell_scripts)
    if shellcheck -x -P SCRIPTDIR "${scripts[@]}"; then
        echo "ok   ${#scripts[@]} scripts are clean"
    else
        failed=1
    fi
}

# The translation units of the default build's compile database, relative to the top.
compile_database() {
    [[ -f build/default/compile_commands.json ]] || cmake --preset default >/dev/null
    python3 - <<'EOF'
import json, os
top = os.getcwd() + "/"
for entry in json.load(open("build/default/compile_commands.json")):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(top) and not path.startswith(top + "build/"):
        print(path[len(top):])
EOF
}

style_base() {
    if [[ -n ${TOLVANE_STYLE_BASE:-} ]]; then
        echo "$TOLVANE_STYLE_BASE"
    elif git rev-parse -q --verify origin/main >/dev/null && ! git merge-base --is-ancestor HEAD origin/main; then
        git merge-base HEAD origin/main
    elif git rev-parse -q --verify HEAD~1 >/dev/null; then
        echo HEAD~1
    fi
}

check_tidy() {
    local units
    mapfile -t units < <(compile_database | sort)
    local chosen=()
    if [[ $mode == --tidy-all ]]; then
        chosen=("${units[@]}")
        echo "=== clang-tidy: all ${#chosen[@]} sources of the default build"
    else
        local base
        base=$(style_base)
        local touched
        touched=$({ [[ -n $base ]] && git diff --name-only "$base" HEAD --; git diff --name-only HEAD --; } | sort -u)
        # A touched header counts through the source of the same name beside it.
        local unit
        for unit in "${units[@]}"; do
            if grep -qxF -e "$unit" -e "${unit%.cpp}.h" <<<"$touched"; then chosen+=("$unit"); fi
        done
        echo "=== clang-tidy: ${#chosen[@]} sources touched since ${base:-the first commit}"
    fi
    ((${#chosen[@]} > 0)) || { echo "ok   nothing to check"; return; }
    local out
    out=$(mktemp)
    local start=$SECONDS
    if printf '%s\n' "${chosen[@]}" | xargs -P "$jobs" -n 1 clang-tidy -p build/default --quiet >"$out" 2>&1; then
        echo "ok   clang-tidy found nothing ($((SECONDS - start)) s)"
    else
        grep -E 'error:|warning:' "$out" | grep -v 'warnings generated' | sort -u | head -n 80
        echo "FAIL clang-tidy ($((SECONDS - start)) s)" >&2
        failed=1
    fi
    rm -f "$out"
}

case $mode in
    --format) check_format ;;
    --shell) check_shell ;;
    --tidy | --tidy-all) check_tidy ;;
    *)
        check_format
        check_shell
        check_tidy
        ;;
esac
exit "$failed"
