#!/usr/bin/env bash
# The single entry to the tests: installs what is missing, builds under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then the ThreadSanitizer suites, the fuzz targets for a short
# while each, and checks that the optimised benchmarks build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/deps.sh

export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== test build (ASan + UBSan)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DXJQ_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600

# Threaded suites again under ThreadSanitizer: the test files that name themselves with a "// tsan" first line.
tsan_tests=$(grep -l -m1 '^// tsan' -r tests --include='*_test.cpp' 2>/dev/null | xargs -r -n1 basename | sed 's/\.cpp$//' || true)
if [[ -n "$tsan_tests" ]]; then
    echo "== ThreadSanitizer build"
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DXJQ_TSAN=ON >/dev/null
    cmake --build build/tsan -j "$jobs" --target $tsan_tests
    for t in $tsan_tests; do
        echo "-- $t"
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/"$t" --gtest_brief=1
    done
fi

# Fuzz targets: 30 s each on their seed corpus (fuzz/corpus/<name>/), failing on a crash.
if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
    echo "== fuzz build (clang)"
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DXJQ_FUZZ=ON >/dev/null
    cmake --build build/fuzz -j "$jobs" --target fuzzers
    for f in fuzz/*_fuzz.cpp; do
        name=$(basename "$f" .cpp)
        work=$(mktemp -d)
        [[ -d "fuzz/corpus/$name" ]] && cp -r "fuzz/corpus/$name/." "$work/"
        echo "-- $name"
        build/fuzz/fuzz/"$name" -max_total_time="${FUZZ_SECONDS:-30}" -print_final_stats=0 "$work" 2>"$work.log" || {
            tail -n 60 "$work.log" >&2; rm -rf "$work" "$work.log"; exit 1; }
        rm -rf "$work" "$work.log"
    done
fi

echo "== release build (benchmarks)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DXJQ_TESTS=OFF -DXJQ_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs" --target benches
echo "== all tests passed"
