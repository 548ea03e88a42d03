#!/usr/bin/env python3
"""Runs the benchmark pairs that compare our code with a peer and prints the ratio table.

Each row names one benchmark program of the normal build and two name patterns: ours and the peer's.
Both sides run on one pinned core, alternated (ours first in odd rounds, the peer first in even ones),
and each case's ratio is peer time / our time (above 1: ours is faster), matched by the case's
arguments (the part of the name after the first "/"). A row of kind "counter" reads a counter that
the benchmark itself reports (such as our time as a multiple of a memcpy of the same bytes).
--smoke (CTest's run) measures nothing: one case of each row and the peer's case of the same
arguments, on small inputs, once, unpinned, so that the rows keep matching the benchmarks.

usage: scripts/bench-ratios.py [--build build/normal] [--rounds 5] [--core N] [--min-time S]
                               [--only WORD] [--smoke]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

# label, program, ours (regex), peer (regex); or label, program, benchmark (regex), ("counter", name)
ROWS = [
    ("sm_csr_1.5 read vs from_chars", "bench/math/math_bench_matrix", "BM_FromCSR_Ours", "BM_FromCSR_Peer"),
    ("sm_csr_1.5 write vs to_chars", "bench/math/math_bench_matrix", "BM_ToCSR_Ours", "BM_ToCSR_Peer"),
    ("MemParser vs from_chars", "bench/common/common_bench_memparser", "BM_MemParser_Ours", "BM_MemParser_Peer"),
    ("memory stream vs ostringstream", "bench/common/common_bench_memstream", "BM_OMemStream", "BM_OStringStream"),
    ("multiplyVector vs Eigen", "bench/math/math_bench_matrix", "BM_MultiplyVector_Ours", "BM_MultiplyVector_Eigen"),
    ("plusTransposeCopy vs Eigen", "bench/math/math_bench_matrix", "BM_PlusTransposeCopy_Ours",
     "BM_PlusTransposeCopy_Eigen"),
    ("transpose (per-row storage) vs Eigen", "bench/math/math_bench_matrix", "BM_Transpose_Ours",
     "BM_Transpose_Eigen"),
    ("CondProbTable type 1 vs Eigen with its divisions", "bench/algorithms/algorithms_bench_cond_prob_table",
     "BM_InferRow_Type1_Ours", "BM_InferRow_Type1_Eigen"),
    ("CondProbTable type 3 vs Eigen with its divisions", "bench/algorithms/algorithms_bench_cond_prob_table",
     "BM_InferRow_Type3_Ours", "BM_InferRow_Type3_Eigen"),
    ("background model update, time / memcpy of the model (lower is better)", "bench/chromisk/chromisk_bench_chromisk",
     "BM_ModelUpdateAgainstCopy", ("counter", "copy_ratio")),
    ("framewell delivery vs ffmpeg", "bench/framewell/framewell_bench_delivery", "BM_Delivery_Ours",
     "BM_Delivery_Ffmpeg"),
    ("framewell delivery vs its floor (decode and convert, no queue; at most about 1)",
     "bench/framewell/framewell_bench_delivery", "BM_Delivery_Ours", "BM_Delivery_Floor"),
    ("framewell cut vs ffmpeg", "bench/framewell/framewell_bench_clip_jobs", "BM_SubClip_Ours", "BM_SubClip_Ffmpeg"),
    ("framewell join vs ffmpeg", "bench/framewell/framewell_bench_clip_jobs", "BM_JoinClip_Ours",
     "BM_JoinClip_Ffmpeg"),
]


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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/normal")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--core", type=int, default=(os.cpu_count() or 1) - 1)
    ap.add_argument("--min-time", type=float, default=None, help="seconds per case (Google Benchmark's own default)")
    ap.add_argument("--only", default=None, help="rows whose label holds this word")
    ap.add_argument("--smoke", action="store_true",
                    help="one case of each row on small inputs, one round, unpinned: checks the table still runs")
    a = ap.parse_args()
    if a.smoke:
        a.rounds, a.min_time = 1, 0.001
        # framewell's inputs are made once for the whole smoke run.
        kept = tempfile.TemporaryDirectory(prefix="bench-ratios-smoke-")
        os.environ["FW_BENCH_INPUTS"] = kept.name
    failed = False
    print("| what | case | peer time / ours (median [min, max] of %d rounds) |" % a.rounds)
    print("|---|---|---|")
    for row in ROWS:
        label, program = row[0], os.path.join(a.build, row[1])
        if a.only and a.only.lower() not in label.lower():
            continue
        if a.smoke:
            patterns = smoke_patterns(program, row)
            if patterns is None:
                print("| %s | - | no case of ours matched a case of the peer |" % label)
                failed = True
                continue
            row = (label, row[1]) + patterns + tuple(row[4:])
        if isinstance(row[3], tuple):  # a counter the benchmark reports itself
            values = {}
            for _ in range(a.rounds):
                for args, b in run(program, row[2], a.core, a.min_time, a.smoke).items():
                    values.setdefault(args, []).append(float(b[row[3][1]]))
            for args, v in sorted(values.items()):
                print("| %s | %s | %s: %s |" % (label, args or "-", row[3][1], spread(v)))
            if not values:
                print("| %s | - | no case ran |" % label)
                failed = failed or not a.smoke
            continue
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
                ratios.setdefault(args, []).append(float(peer["real_time"]) / float(ours["real_time"]))
        for args, v in sorted(ratios.items()):
            print("| %s | %s | %s |" % (label, args or "-", spread(v)))
        if not ratios and a.smoke:
            # On a smoke run's tiny inputs a side may report an error (ffmpeg's start-up varies more
            # than its work): the pair matched, which is what the smoke run checks.
            print("| %s | - | no ratio: a side reported an error |" % label)
        elif not ratios:
            print("| %s | - | no case of ours matched a case of the peer |" % label)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
