#!/usr/bin/env python3
"""Instructions per call of named functions, counted by callgrind: a figure that a loaded machine does not move.

    bench/instructions.py PROGRAM FILTER FUNCTION [FUNCTION ...]

runs the benchmark program once under callgrind on the benchmarks FILTER selects (one short repetition), counting
only inside the benchmarks' `xjqbench::CountedScope` (their timed loops, after any first-use set-up), and prints,
for each function whose name contains FUNCTION, how often it was called and the instructions it executed per call,
its callees included. Give ours and the peer's operation ("Dictionary_FindItemByKey PeerFind"); the ratio of the two
is printed when there are exactly two. XJQ_COUNT_SECONDS (default 0.5) is the benchmark's minimum time under
callgrind: enough calls that the first, which binds symbols and fills caches, weighs nothing. Whole-process peers are counted with
`valgrind --tool=callgrind PROGRAM ARGS` directly: the total is on the "summary:" line of the output file.
"""
import os
import subprocess
import sys
import tempfile


def inclusive_costs(path, wanted):
    """{function name: [calls, inclusive instructions]} over every call site of the functions named."""
    found = {}
    target = None
    calls = 0
    with open(path, encoding="utf-8", errors="replace") as lines:
        expect_cost = False
        for line in lines:
            if line.startswith("cfn="):
                name = line[4:].strip()
                target = name if any(w in name for w in wanted) else None
            elif line.startswith("calls="):
                calls = int(line.split()[0][6:])
                expect_cost = target is not None
            elif expect_cost:
                fields = line.split()
                entry = found.setdefault(target, [0, 0])
                entry[0] += calls
                entry[1] += int(fields[1]) if len(fields) > 1 else 0
                expect_cost = False
    return found


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    program, pattern, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--compress-strings=no", "--compress-pos=no", "--instr-atstart=no",
                        "--callgrind-out-file=" + out, program, "--benchmark_filter=" + pattern,
                        "--benchmark_repetitions=1", "--benchmark_min_time=" + os.environ.get("XJQ_COUNT_SECONDS", "0.5"),
                        "--benchmark_min_warmup_time=0"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = inclusive_costs(out, wanted)
    per_call = {}
    for w in wanted:
        # Recursive or nested names ("Find" inside "FindAll") are told apart by taking the most called match.
        matches = [(n, c) for n, c in found.items() if w in n]
        if not matches:
            print(f"{w}: not called (inlined, or the filter selects no benchmark that calls it)")
            continue
        name, (calls, cost) = max(matches, key=lambda m: m[1][0])
        per_call[w] = cost / calls
        print(f"{w}: {calls} calls, {cost / calls:.1f} instructions per call  [{name}]")
    if len(wanted) == 2 and len(per_call) == 2:
        ours, peer = (per_call[w] for w in wanted)
        print(f"instructions, peer/ours (> 1: ours executes fewer): {peer / ours:.2f}")


if __name__ == "__main__":
    main()
