#!/usr/bin/env python3
"""Runs the benchmark pairs that compare our code with a peer and prints the ratio table.

Each row names one benchmark program of the normal build and two name patterns: ours and the peer's.
Both sides run on one pinned core, alternated (ours first in odd rounds, the peer first in even ones),
and each case's ratio is peer time / our time (above 1: ours is faster), matched by the case's
arguments (the part of the name after the first "/"). Where both sides run on one thread the ratio
divides CPU time, which leaves out what other programs take of the core; where threads or another
program are part of the work (framewell, and the ffmpeg program it is compared with) it divides real
time. The table's "time" column says which. A row of kind "counter" reads a counter that the
benchmark itself reports (such as our time as a multiple of a memcpy of the same bytes).
--smoke (CTest's run) measures nothing: one case of each row and the peer's case of the same
arguments, on small inputs, once, unpinned, so that the rows keep matching the benchmarks.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

# label, program, ours (regex), peer (regex), time; or label, program, benchmark (regex), ("counter", name).
# time is the field that is divided: "cpu_time" where both sides run on one thread, "real_time" where
# threads or another program are part of the work.
CPU, REAL = "cpu_time", "real_time"
ROWS = [
    ("sm_csr_1.5 read vs from_chars", "bench/math/math_bench_matrix", "BM_FromCSR_Ours", "BM_FromCSR_Peer", CPU),
    ("sm_csr_1.5 write vs to_chars", "bench/math/math_bench_matrix", "BM_ToCSR_Ours", "BM_ToCSR_Peer", CPU),
    ("MemParser vs from_chars", "bench/common/common_bench_memparser", "BM_MemParser_Ours", "BM_MemParser_Peer", CPU),
    ("memory stream vs ostringstream", "bench/common/common_bench_memstream", "BM_OMemStream", "BM_OStringStream",
     CPU),
    ("multiplyVector vs Eigen", "bench/math/math_bench_matrix", "BM_MultiplyVector_Ours", "BM_MultiplyVector_Eigen",
     CPU),
    ("plusTransposeCopy vs Eigen", "bench/math/math_bench_matrix", "BM_PlusTransposeCopy_Ours",
     "BM_PlusTransposeCopy_Eigen", CPU),
    ("transpose (per-row storage) vs Eigen", "bench/math/math_bench_matrix", "BM_Transpose_Ours",
     "BM_Transpose_Eigen", CPU),
    ("CondProbTable type 1 vs Eigen with its divisions", "bench/algorithms/algorithms_bench_cond_prob_table",
     "BM_InferRow_Type1_Ours", "BM_InferRow_Type1_Eigen", CPU),
    ("CondProbTable type 3 vs Eigen with its divisions", "bench/algorithms/algorithms_bench_cond_prob_table",
     "BM_InferRow_Type3_Ours", "BM_InferRow_Type3_Eigen", CPU),
    ("background model update, time / memcpy of the model (lower is better)", "bench/chromisk/chromisk_bench_chromisk",
     "BM_ModelUpdateAgainstCopy", ("counter", "copy_ratio")),
    ("framewell delivery vs ffmpeg", "bench/framewell/framewell_bench_delivery", "BM_Delivery_Ours",
     "BM_Delivery_Ffmpeg", REAL),
    ("framewell delivery vs its floor (decode and convert, no queue; at most about 1)",
     "bench/framewell/framewell_bench_delivery", "BM_Delivery_Ours", "BM_Delivery_Floor", REAL),
    ("framewell cut vs ffmpeg", "bench/framewell/framewell_bench_clip_jobs", "BM_SubClip_Ours", "BM_SubClip_Ffmpeg",
     REAL),
    ("framewell join vs ffmpeg", "bench/framewell/framewell_bench_clip_jobs", "BM_JoinClip_Ours",
     "BM_JoinClip_Ffmpeg", REAL),
]
TIME_NAMES = {CPU: "CPU", REAL: "real"}

# The build this script sits beside, wherever it is started from.
DEFAULT_BUILD = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "normal"))


def run(program, pattern, core, min_time, smoke):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [program, "--benchmark_filter=^(%s)(/|$)" % pattern, "--benchmark_out=" + out.name,
               "--benchmark_out_format=json"]
        if not smoke:  # a smoke run measures nothing and stays on the cores it was given
            cmd = ["taskset", "-c", str(core)] + cmd
        if min_time is not None:
            cmd.append("--benchmark_min_time=%g" % min_time)
        env = dict(os.environ)
        if smoke:
            env["HVX_BENCH_SMOKE"] = "1"
        else:
            # framewell's long inputs are made once and kept from round to round.
            if "FW_BENCH_INPUTS" not in env:
                env["FW_BENCH_INPUTS"] = os.path.abspath(os.path.join(os.path.dirname(program), "..", "..", "bench-inputs"))
                os.makedirs(env["FW_BENCH_INPUTS"], exist_ok=True)
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        if done.returncode != 0:
            sys.stderr.write(done.stderr.decode(errors="replace"))
            raise SystemExit("%s failed with status %d" % (" ".join(cmd), done.returncode))
        results = json.load(open(out.name))
    cases = {}
    for b in results["benchmarks"]:
        if b.get("error_occurred"):
            sys.stderr.write("%s: %s\n" % (b["name"], b.get("error_message", "failed")))
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        name = b["name"]
        args = name.split("/", 1)[1] if "/" in name else ""
        cases[args] = b
    return cases


def cases(program, pattern):
    """The names of the cases a pattern selects, as a smoke run's program lists them."""
    cmd = [program, "--benchmark_list_tests", "--benchmark_filter=^(%s)(/|$)" % pattern]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=dict(os.environ, HVX_BENCH_SMOKE="1"))
    if done.returncode != 0:
        sys.stderr.write(done.stderr.decode(errors="replace"))
        raise SystemExit("%s failed with status %d" % (" ".join(cmd), done.returncode))
    return done.stdout.decode().split()


def smoke_patterns(program, row):
    """A smoke run's patterns for a row: one case of ours and the peer's case of the same arguments,
    so that each row still checks that its sides pair up, in seconds. None when they do not."""
    args = lambda name: name.split("/", 1)[1] if "/" in name else ""
    ours = cases(program, row[2])
    if isinstance(row[3], tuple):
        return (re.escape(ours[0]), row[3]) if ours else None
    peer = {args(n): n for n in cases(program, row[3])}
    for n in ours:
        if args(n) in peer:
            return re.escape(n), re.escape(peer[args(n)])
    return None


def spread(values):
    return "%.2f [%.2f, %.2f]" % (statistics.median(values), min(values), max(values))


def core_list(cores):
    """Cores as taskset -c writes them: 0-3,6."""
    spans = []
    for c in sorted(cores):
        if spans and c == spans[-1][1] + 1:
            spans[-1][1] = c
        else:
            spans.append([c, c])
    return ",".join("%d" % lo if lo == hi else "%d-%d" % (lo, hi) for lo, hi in spans)


def main():
    allowed = os.sched_getaffinity(0)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=DEFAULT_BUILD, metavar="DIR",
                    help="the normal build's folder (default: %(default)s, the build beside this script)")
    ap.add_argument("--rounds", type=int, default=5, metavar="N", help="alternated rounds (default: %(default)s)")
    ap.add_argument("--core", type=int, default=max(allowed), metavar="N",
                    help="the core both sides run on (default: %%(default)s, the last of the cores this script "
                         "was started on, %s); choose another with --core N, or start the script under "
                         "taskset -c LIST to have it take the last of LIST" % core_list(allowed))
    ap.add_argument("--min-time", type=float, default=None, metavar="S",
                    help="seconds per case (Google Benchmark's own default)")
    ap.add_argument("--only", default=None, metavar="WORD", help="rows whose label holds this word")
    ap.add_argument("--smoke", action="store_true",
                    help="one case of each row on small inputs, one round, unpinned: checks the table still runs")
    a = ap.parse_args()
    # Every refusal comes before the first benchmark runs.
    rows = [row for row in ROWS if not a.only or a.only.lower() in row[0].lower()]
    if not rows:
        ap.error("--only \"%s\" matches no pair; the pairs are:\n  %s" % (a.only, "\n  ".join(r[0] for r in ROWS)))
    if a.core not in allowed:
        ap.error("--core %d is not one of the cores this script may run on (%s)" % (a.core, core_list(allowed)))
    build = os.path.abspath(a.build)
    missing = sorted({r[1] for r in rows if not (os.path.isfile(os.path.join(build, r[1])) and
                                                 os.access(os.path.join(build, r[1]), os.X_OK))})
    if missing:
        ap.error("%s does not hold the benchmark programs (missing %s): build them with cmake --preset normal "
                 "and cmake --build --preset normal, or name the build folder with --build" %
                 (build, ", ".join(missing)))
    if a.smoke:
        a.rounds, a.min_time = 1, 0.001
        # framewell's inputs are made once for the whole smoke run.
        kept = tempfile.TemporaryDirectory(prefix="bench-ratios-smoke-")
        os.environ["FW_BENCH_INPUTS"] = kept.name
    failed = False
    print("| what | case | time | peer time / ours (median [min, max] of %d rounds) |" % a.rounds)
    print("|---|---|---|---|")
    for row in rows:
        label, program = row[0], os.path.join(build, row[1])
        if a.smoke:
            patterns = smoke_patterns(program, row)
            if patterns is None:
                print("| %s | - | - | no case of ours matched a case of the peer |" % label)
                failed = True
                continue
            row = (label, row[1]) + patterns + tuple(row[4:])
        if isinstance(row[3], tuple):  # a counter the benchmark reports itself
            values = {}
            for _ in range(a.rounds):
                for args, b in run(program, row[2], a.core, a.min_time, a.smoke).items():
                    values.setdefault(args, []).append(float(b[row[3][1]]))
            for args, v in sorted(values.items()):
                print("| %s | %s | the benchmark's own | %s: %s |" % (label, args or "-", row[3][1], spread(v)))
            if not values:
                print("| %s | - | - | no case ran |" % label)
                failed = failed or not a.smoke
            continue
        clock = row[4]
        ratios = {}
        for r in range(a.rounds):
            order = [("ours", row[2]), ("peer", row[3])]
            if r % 2:
                order.reverse()
            got = {side: run(program, pattern, a.core, a.min_time, a.smoke) for side, pattern in order}
            for args, ours in got["ours"].items():
                peer = got["peer"].get(args)
                if peer is None:
                    continue
                ratios.setdefault(args, []).append(float(peer[clock]) / float(ours[clock]))
        for args, v in sorted(ratios.items()):
            print("| %s | %s | %s | %s |" % (label, args or "-", TIME_NAMES[clock], spread(v)))
        if not ratios and a.smoke:
            # On a smoke run's tiny inputs a side may report an error (ffmpeg's start-up varies more
            # than its work): the pair matched, which is what the smoke run checks.
            print("| %s | - | %s | no ratio: a side reported an error |" % (label, TIME_NAMES[clock]))
        elif not ratios:
            print("| %s | - | %s | no case of ours matched a case of the peer |" % (label, TIME_NAMES[clock]))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
