#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from a copy of its
# committed corpus in tests/fuzz/corpus/<target>, so the corpus itself is left as it is. Fails
# when a target crashes or reports a broken invariant; the input that did it is kept under
# build/fuzz/artifacts/<target>/.
#
#   scripts/test-fuzz.sh                       every target, 20 seconds each
#   scripts/test-fuzz.sh -t 600 frames usb     the named targets, 600 seconds each
#   scripts/test-fuzz.sh -n 10000000 package   the named target for 10 million inputs
#   scripts/test-fuzz.sh --seeds               rewrite the generated seeds in the corpus
#
# Targets: frames package signature usb port-entry device-change.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${TOLVANE_FUZZ_SECONDS:-20}
runs=""
write_seeds=0
targets=()
while (($#)); do
    case "$1" in
        -t) seconds=$2; shift 2 ;;
        -n) runs=$2; shift 2 ;;
        --seeds) write_seeds=1; shift ;;
        -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
        *) targets+=("$1"); shift ;;
    esac
done
((${#targets[@]})) || targets=(frames package signature usb port-entry device-change)

bash scripts/install-deps.sh
if ! command -v clang++ >/dev/null; then
    echo "clang++ not found: the fuzz targets need clang and libclang-rt-14-dev" >&2
    exit 1
fi

jobs=${TOLVANE_JOBS:-$(nproc)}
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"

bin=build/fuzz/tests/fuzz
if ((write_seeds)); then
    for t in "${targets[@]}"; do
        TOLVANE_FUZZ_SEEDS="tests/fuzz/corpus/$t" "$bin/tolvane-fuzz-$t"
        echo "seeds written to tests/fuzz/corpus/$t"
    done
    exit 0
fi

# A smaller quarantine keeps the allocator's memory warm; use-after-free within one input is
# still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
    [[ -x "$bin/tolvane-fuzz-$t" ]] || { echo "no fuzz target named $t" >&2; exit 1; }
    cp -r "tests/fuzz/corpus/$t" "$work/$t"
    artifacts="build/fuzz/artifacts/$t"
    mkdir -p "$artifacts"
    limit=(-max_total_time="$seconds")
    [[ -n "$runs" ]] && limit=(-runs="$runs")
    echo "=== $t: ${limit[*]}"
    if "$bin/tolvane-fuzz-$t" "${limit[@]}" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$work/$t" >"$work/$t.log" 2>&1; then
        grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t.log" | tail -n 1 || true
        grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$work/$t.log" || true
    else
        failed+=("$t")
        tail -n 60 "$work/$t.log"
        echo "*** $t failed; reproduce with: $bin/tolvane-fuzz-$t <input from $artifacts/>"
    fi
done

if ((${#failed[@]})); then
    echo "fuzz targets that failed: ${failed[*]}" >&2
    exit 1
fi
echo "all fuzz targets ran clean"
