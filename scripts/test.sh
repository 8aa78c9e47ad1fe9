#!/usr/bin/env bash
# The single entry to the tests: installs what is missing, builds under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then the ThreadSanitizer suites, the fuzz targets for a short
# while each, and checks that the optimised benchmarks build. Prints each stage's wall time and the slowest tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
echo "== $jobs cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"

scripts/deps.sh

# Python peers and fixture scripts run on Debian's python3, the interpreter whose modules deps.sh installs. A version
# manager's python3 earlier on the path lacks those modules and its shim costs seconds per start, which the tests that
# start one per table row pay hundreds of times over.
if [[ -x /usr/bin/python3 && "$(command -v python3)" != /usr/bin/python3 ]]; then
    mkdir -p build/bin
    ln -sf /usr/bin/python3 build/bin/python3
    export PATH="$root/build/bin:$PATH"
fi

# The compiler cache lives in the user's cache folder and is shared by every clone: objects name their sources
# relative to the checkout (see CMakeLists.txt), so a clone in another folder hits the same entries.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# Depend mode: a compile the cache lacks takes its list of headers from the compiler's own dependency output rather
# than from running the preprocessor first, which spares a tenth of each such compile; entries are found as before
# (by the source, the command and the headers' contents), by this and by any other build on the same cache.
export CCACHE_DEPEND=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Each stage's wall time and the processor time its programs used (user and system, from this shell's record of the
# children it waited for): the processor time hardly depends on what else the machine runs, so it compares runs on
# busy machines and tells what a stage would take on fewer cores.
stages=()
stage_start=0
stage_cpu=0
cpu_ticks() {
    local stat
    stat=$(</proc/$$/stat)
    # shellcheck disable=SC2086
    set -- ${stat##*) }
    echo $((${12} + ${13} + ${14} + ${15}))
}
ticks=$(getconf CLK_TCK)
begin() {
    stage_start=$(date +%s)
    stage_cpu=$(cpu_ticks)
    echo "== $1"
}
end() {
    stages+=("$(printf '%-34s %5d s wall %6d s cpu' "$1" $(($(date +%s) - stage_start)) \
        $((($(cpu_ticks) - stage_cpu) / ticks)))")
}
report() {
    echo "== stage times"
    printf '%s\n' "${stages[@]}"
}
trap report EXIT

# The test builds carry line tables only (-g1): enough for the sanitizers' reports and a backtrace, and half the disk
# and link time of full debug information over some two hundred test programs. A build for a debugger is a separate
# folder configured without these flags.
debug_flags=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# The AddressSanitizer test build is compiled by clang, which compiles a test file in about half the time g++ takes
# under the sanitizers and runs the suite in no more processor time; its libraries and programs link clang's shared
# sanitizer runtime (see CMakeLists.txt). The compiler is named on the command line, so a folder first configured
# with g++ is configured anew. The ThreadSanitizer and optimised builds stay with g++, the optimised one being what
# users get.
begin "test build: configure"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DXJQ_SANITIZE=ON -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ "${debug_flags[@]}" >/dev/null
end "ASan+UBSan configure"
begin "test build: build"
cmake --build build/test -j "$jobs"
end "ASan+UBSan build"

# Runs the command in the background once fewer than $jobs of the stage's commands are running.
throttled() {
    while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do
        wait -n || true
    done
    "$@" &
}

# Twice as many tests as cores at once: much of a test's time goes to waiting on the programs, servers and timers it
# drives, and the cores would idle through it with one test each. TEST_JOBS overrides. A test is a whole program (or a
# shard of one): a failed one's output is kept up to 4 MB, its start and its end (the list of failed cases) when longer.
begin "test build: run"
ctest --test-dir build/test --output-on-failure -j "${TEST_JOBS:-$((jobs * 2))}" --timeout 600 \
    --test-output-size-failed 4000000 --test-output-truncation middle
end "ASan+UBSan tests"
# The ten slowest test programs of the run, from CTest's own record of it.
if [[ -f build/test/Testing/Temporary/CTestCostData.txt ]]; then
    echo "== slowest test programs (s)"
    awk 'NF == 3 && $1 != "---" { printf "%8.2f  %s\n", $3, $1 }' build/test/Testing/Temporary/CTestCostData.txt |
        sort -rn | sed -n '1,10p'
fi

# The threaded and process-spawning suites again, whole programs run several times over: a wake that can be lost, two
# handles of one file meeting, or state one test leaves for the next in the same process shows up only now and then,
# and a single pass lets it through. Each pass is a process of its own, as the suites are written to run. REPEAT sets
# the number of passes (0 skips the stage); by default the stage is sized to the machine: three passes with eight cores
# or more, two with four. Below that, where the whole command must still end within twenty minutes, one pass of the
# suites the ThreadSanitizer stage below does not run: the threaded suites' second run is that stage's.
tsan_tests=$(grep -l -m1 '^// tsan' -r tests --include='*_test.cpp' 2>/dev/null | xargs -r -n1 basename | sed 's/\.cpp$//' || true)
spawning_tests="repodriver_test repository_test copyqueue_test storagerequest_test notificationep_test"
repeat_tests="$tsan_tests $spawning_tests"
if [[ -n "${REPEAT:-}" ]]; then
    repeat="$REPEAT"
elif [[ $jobs -ge 8 ]]; then
    repeat=3
elif [[ $jobs -ge 4 ]]; then
    repeat=2
else
    repeat=1
    repeat_tests=$(for name in $spawning_tests; do grep -qx "$name" <<<"$tsan_tests" || echo "$name"; done)
fi

# The named test programs, longest first by the times of their tests in the run above, so that a long program does not
# start last and run on alone; in the given order where that run left no record.
by_cost() {
    local cost=build/test/Testing/Temporary/CTestCostData.txt name
    if [[ ! -f $cost ]]; then
        printf '%s\n' "$@"
        return
    fi
    # A program's record is its own line, or one line per shard ("<name>/<index>"): a sharded program runs here as
    # its shards too ("<name>/<index>/<count>"), so that its passes do not run on alone at the end of the stage.
    for name in "$@"; do
        awk -v name="$name" 'NF == 3 && $1 == name { whole = $3 }
            NF == 3 && index($1, name "/") == 1 { shard[substr($1, length(name) + 2)] = $3; count++ }
            END {
                if (count > 0)
                    for (index_ in shard) printf "%d %s/%s/%d\n", shard[index_], name, index_, count
                else
                    printf "%d %s\n", whole, name
            }' "$cost"
    done | sort -s -k1,1rn | cut -d' ' -f2
}

# The passes run each program's cases in a shuffled order, so that a test which passes only after (or before) another
# shows. The stage's seed is printed; pass N of every program uses seed + N - 1, and SHUFFLE_SEED replays a run.
shuffle_seed="${SHUFFLE_SEED:-$(((RANDOM * 32768 + RANDOM) % 99000 + 1))}"

# Runs each named program of the folder (with the environment settings before it) the given number of times, as many
# programs at once as there are cores, each pass a process of its own, its cases shuffled; a failing program's log tail
# is shown, with the seed that replays its order. A pass
# that outlives PROGRAM_LIMIT seconds (as long as CTest gives one test) is a hang: it is ended and fails the stage, its
# log naming the test it was in, rather than holding the whole run until its outer limit. The number of programs run
# is left in $count; false when one failed.
program_limit="${PROGRAM_LIMIT:-600}"
run_programs() {
    local folder="$1" passes="$2" names="$3" logs
    shift 3
    logs=$(dirname "$folder")/logs-$(basename "$folder")
    rm -rf "$logs"
    mkdir -p "$logs"
    run_one() {
        local name="$1" pass seed status program="${1%%/*}" log="$logs/${1//\//-}" shard=()
        shift
        if [[ $name == */*/* ]]; then
            shard=("GTEST_SHARD_INDEX=$(cut -d/ -f2 <<<"$name")" "GTEST_TOTAL_SHARDS=$(cut -d/ -f3 <<<"$name")")
        fi
        for ((pass = 1; pass <= passes; pass++)); do
            status=0
            seed=$((shuffle_seed + pass - 1))
            timeout -k 10 "$program_limit" env "$@" "${shard[@]}" "$folder/$program" --gtest_shuffle \
                --gtest_random_seed="$seed" >"$log.log" 2>&1 || status=$?
            if [[ $status -ne 0 ]]; then
                if [[ $status -eq 124 || $status -eq 137 ]]; then
                    echo "-- $name TIMED OUT after $program_limit s in pass $pass, shuffle seed $seed (the last test it" \
                        "started is below)" >&2
                else
                    echo "-- $name FAILED in pass $pass, shuffle seed $seed" >&2
                fi
                tail -n 80 "$log.log" >&2
                touch "$logs/failed-${name//\//-}"
                return
            fi
        done
        echo "-- $name"
    }
    count=0
    # shellcheck disable=SC2086
    for t in $(by_cost $names); do
        throttled run_one "$t" "$@"
        count=$((count + 1))
    done
    wait
    ! compgen -G "$logs/failed-*" >/dev/null
}
if [[ "$repeat" -gt 0 ]]; then
    begin "repeat: threaded suites, $repeat passes each"
    echo "repeat: cases shuffled, seed $shuffle_seed (SHUFFLE_SEED=$shuffle_seed replays the order)"
    run_programs build/test/tests "$repeat" "$repeat_tests" || exit 1
    echo "repeat: $count programs and shards, $repeat passes each"
    end "repeat ($count runs x $repeat)"
fi

# Threaded suites again under ThreadSanitizer: the test files that name themselves with a "// tsan" first line, as
# many at once as there are cores.
if [[ -n "$tsan_tests" ]]; then
    begin "ThreadSanitizer: configure and build"
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DXJQ_TSAN=ON "${debug_flags[@]}" >/dev/null
    # shellcheck disable=SC2086
    cmake --build build/tsan -j "$jobs" --target $tsan_tests
    end "TSan configure+build"
    begin "ThreadSanitizer: run"
    echo "ThreadSanitizer: cases shuffled, seed $shuffle_seed"
    run_programs build/tsan/tests 1 "$tsan_tests" "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1" || exit 1
    end "TSan tests ($count runs)"
fi

# Fuzz targets on their seed corpus (fuzz/corpus/<name>/), failing on a crash, as many at once as there are cores: one
# minute of wall time shared among them, each target between 5 and 30 s; half a minute below four cores, where the
# whole command must still end within twenty minutes (each target still reads its whole corpus and mutates it some
# thousands of times: a smoke run, not a campaign). FUZZ_SECONDS sets the time per target.
fuzzers=(fuzz/*_fuzz.cpp)
if [[ -e "${fuzzers[0]}" ]]; then
    begin "fuzz: build"
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DXJQ_FUZZ=ON "${debug_flags[@]}" >/dev/null
    cmake --build build/fuzz -j "$jobs" --target fuzzers
    end "fuzz configure+build"
    rounds=$(((${#fuzzers[@]} + jobs - 1) / jobs))
    fuzz_budget=$((jobs >= 4 ? 60 : 30))
    per_target="${FUZZ_SECONDS:-$(((fuzz_budget / rounds) < 5 ? 5 : (fuzz_budget / rounds) > 30 ? 30 : fuzz_budget / rounds))}"
    begin "fuzz: run (${per_target} s per target, $jobs at once)"
    artifacts="$root/build/fuzz/artifacts"
    mkdir -p "$artifacts"
    # A target that fails is named with how it ended: its own exit code, or the signal that ended it. A signal from
    # outside (the kernel's kill when memory runs out, a stop from the terminal) leaves no line of the fuzzer's own,
    # so the signal is all there is to tell it by. Its whole log is kept beside the artifacts.
    run_fuzzer() {
        local name="$1" work status=0 how
        work=$(mktemp -d)
        [[ -d "fuzz/corpus/$name" ]] && cp -r "fuzz/corpus/$name/." "$work/"
        build/fuzz/fuzz/"$name" -max_total_time="$per_target" -print_final_stats=0 \
            -artifact_prefix="$artifacts/$name-" "$work" 2>"$work.log" || status=$?
        if [[ $status -eq 0 ]]; then
            echo "-- $name"
            rm -rf "$work" "$work.log"
            return 0
        fi
        how="exit code $status"
        if [[ $status -gt 128 ]]; then
            how="ended by signal $((status - 128)) (SIG$(kill -l $((status - 128)) 2>/dev/null || echo '?'))"
        fi
        echo "-- $name FAILED: $how; its whole log is $artifacts/$name.log" >&2
        tail -n 60 "$work.log" >&2
        mv "$work.log" "$artifacts/$name.log"
        rm -rf "$work"
        touch "$artifacts/failed-$name"
    }
    rm -f "$artifacts"/failed-* "$artifacts"/*.log
    for f in "${fuzzers[@]}"; do
        throttled run_fuzzer "$(basename "$f" .cpp)"
    done
    wait
    if compgen -G "$artifacts/failed-*" >/dev/null; then
        exit 1
    fi
    end "fuzz run (${#fuzzers[@]} targets)"
fi

# The optimised build of every target a user gets: the programs, the tools and the benchmarks. The programs must carry
# none of the test hooks.
begin "release build (every target)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DXJQ_TESTS=OFF -DXJQ_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"
for program in build/release/host/xjqhost build/release/tools/wf-run; do
    if strings "$program" | grep -q 'XJQ_TEST_'; then
        echo "$program carries a test hook" >&2
        exit 1
    fi
done
end "release configure+build"
echo "== all tests passed (load average $(cut -d' ' -f1-3 /proc/loadavg))"
