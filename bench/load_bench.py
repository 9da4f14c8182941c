#!/usr/bin/env python3
"""Threads on a loaded machine against one thread, side by side in one run
(`make bench` runs it after the C++ benchmarks):

1. The bundled example (121 x 121 x 61 nodes, 14 stations, marginals, Fisher
   information and a 5-row Cp scan, in the accurate mode).
2. A 405-node grid (9 x 9 x 5, 8 stations) with a 1000-row Cp scan: each row
   is a whole location of a tiny grid, so the run is all start-up and end of
   parallel regions.

Each case runs at one thread and at all threads, in turn within every
repetition (so that a change of the machine's load touches both alike),
first on the machine as it is, then with one spinning process per core
started by the benchmark (the load of a shared node), under the program's
own wait policy; with --runtime-spin also under the runtime's spinning
default (GOMP_SPINCOUNT=300000, the GNU runtime's own default, given by
hand; a user's setting keeps the program from choosing). The figure that
matters is the ratio all threads / one thread under load with the
program's policy: at most 1.

With --before BUILD (a build tree of an earlier version, holding its holvec,
fsm_bench and pdf_bench) the same cases run with its program too, and the
solver's and the density's benchmarks of both trees run in turn on the
machine as it is, with the program's wait policy: one line per case with
each tree's all-thread speed-up (one thread's time over all threads' time).

Prints one "load_bench ..." line per figure, each with the load average
(1 minute) when it was taken. Standard library only.
  load_bench.py --holvec build/release/holvec [--repeat N] [--skip-example]
                [--runtime-spin] [--before BUILD] [--benches-only]
"""

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXAMPLE = os.path.join(ROOT, "examples")

# The tiny case: grid, homogeneous velocity, event and stations (km, km/s, s).
TINY_N = (9, 9, 5)
TINY_H = 0.5
TINY_V = 6.0
TINY_EVENT = (2.1, 1.7, 1.2, 1.0)
TINY_STATIONS = [(0.0, 0.0), (4.0, 0.0), (0.0, 4.0), (4.0, 4.0), (2.0, 0.5), (0.5, 2.0), (3.5, 2.5),
                 (2.5, 3.5)]
# 0.01 s to 10 s in steps of 0.01 s: the 1000 rows the scan may hold.
TINY_SCAN = "-e Cpm=0.01 CpM=10 Cpi=0.01 Cpf=0"


def write_tiny(folder):
    nx, ny, nz = TINY_N
    with open(os.path.join(folder, "tiny.vel"), "w") as f:
        f.write("# GVX 1.0\n# DIMENSION 1\n# FORMAT ASCII\n# DESCRIPTION homogeneous, load benchmark\n")
        f.write("# STRUCTURE 0\n# SIZE %d %d %d %d\n" % (nx, ny, nz, nx * ny * nz))
        for axis, n in zip("XYZ", TINY_N):
            f.write("# %sAXIS 0 %g %g\n" % (axis, (n - 1) * TINY_H, TINY_H))
        for _ in range(nz):
            f.write("%f\n" % TINY_V)
    ex, ey, ez, t0 = TINY_EVENT
    with open(os.path.join(folder, "tiny.dat"), "w") as f:
        for i, (x, y) in enumerate(TINY_STATIONS):
            t = t0 + math.sqrt((x - ex) ** 2 + (y - ey) ** 2 + ez ** 2) / TINY_V
            f.write("%3d %8.3f %8.3f %8.3f %10.5f\n" % (i + 1, x, y, 0.0, t))
    with open(os.path.join(folder, "tiny.rcp"), "w") as f:
        f.write("-Dtiny.dat\n-Vtiny.vel\n-Ltiny.log\n-Xtiny.ext\nIp=g\nCp=0.05\n")
        f.write("\n".join(TINY_SCAN.split()) + "\n")


def write_example(folder):
    for name in ("example.rcp", "example.dat", "example.vel"):
        shutil.copy(os.path.join(EXAMPLE, name), folder)


# Name, writer, parameter file, runs per figure (the fastest and the median
# kept): the tiny case lasts tens of milliseconds, which the load makes noisy.
CASES = [("example", write_example, "example.rcp", 1), ("tiny405_scan1000", write_tiny, "tiny.rcp", 11)]


def run(holvec, folder, rcp, threads, spinning):
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(threads)
    env.pop("OMP_WAIT_POLICY", None)
    env.pop("GOMP_SPINCOUNT", None)
    if spinning:
        env["GOMP_SPINCOUNT"] = "300000"
    t0 = time.perf_counter()
    r = subprocess.run(["holvec", "-P" + rcp, "-q"], executable=holvec, cwd=folder, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit("load_bench: holvec failed in %s: %s" % (folder, r.stderr.decode()[-300:]))
    return dt


def start_spinners(n):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def stop_spinners(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def load_now():
    try:
        return "%.1f" % os.getloadavg()[0]
    except OSError:
        return "?"


def cases(programs, work, args, cores):
    """The two cases at one thread and at all, as is and loaded."""
    for name, write, rcp, repeat in CASES:
        repeat = args.repeat or repeat
        if args.skip_example and name == "example":
            continue
        folder = os.path.join(work, name)
        os.mkdir(folder)
        write(folder)
        for _, holvec in programs:
            run(holvec, folder, rcp, 1, False)  # warm the page cache
        for loaded in (False, True):
            machine = "spinning%d" % cores if loaded else "as_is"
            spinners = start_spinners(cores) if loaded else []
            try:
                time.sleep(0.5 if loaded else 0.0)
                for spinning in ((False, True) if args.runtime_spin else (False,)):
                    waits = "runtime_spin" if spinning else "program"
                    t = {}
                    for _ in range(repeat):
                        for tree, holvec in programs:
                            for threads in (1, cores):
                                t.setdefault((tree, threads), []).append(
                                    run(holvec, folder, rcp, threads, spinning))
                    for tree, _ in programs:
                        for threads in (1, cores):
                            v = sorted(t[tree, threads])
                            print("load_bench case=%s tree=%s machine=%s waits=%s threads=%d seconds=%.3f "
                                  "median=%.3f load=%s" % (name, tree, machine, waits, threads, v[0],
                                                          v[len(v) // 2], load_now()), flush=True)
                        print("load_bench case=%s tree=%s machine=%s waits=%s all_over_one=%.2f "
                              "median_all_over_one=%.2f load=%s" %
                              (name, tree, machine, waits, min(t[tree, cores]) / min(t[tree, 1]),
                               sorted(t[tree, cores])[repeat // 2] / sorted(t[tree, 1])[repeat // 2],
                               load_now()), flush=True)
            finally:
                stop_spinners(spinners)


# The benchmarks whose all-thread speed-up is compared between the trees,
# with their arguments: the solver's team on one table of 101^3 nodes, and
# the density's passes on its default grid (its slow pairwise reference
# left out).
BENCHES = [("fsm_bench", ["--sizes=101", "--benchmark_filter=BM_Fast|BM_Team"]),
           ("pdf_bench", ["--benchmark_filter=-BM_LikePairwise"])]


def bench_lines(path, argv):
    # The program's own wait policy, unless the caller set one.
    env = dict(os.environ)
    if "OMP_WAIT_POLICY" not in env and "GOMP_SPINCOUNT" not in env:
        env["OMP_WAIT_POLICY"] = "passive"
    r = subprocess.run([path] + argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if r.returncode != 0:
        raise SystemExit("load_bench: %s failed" % path)
    return [l.split() for l in r.stdout.splitlines() if l.startswith(("fsm_bench case=", "pdf_bench case="))]


def fields(words):
    return dict(w.split("=", 1) for w in words[1:] if "=" in w)


def speedups(lines, cores):
    """Case name -> all-thread speed-up, from one run's summary lines."""
    out, one, many = {}, {}, {}
    for words in lines:
        f = fields(words)
        if f.get("case") == "team":
            out["fsm team n=%s model=%s" % (f["n"], f["model"])] = float(f["over_fast_1thread"])
        elif words[0] == "pdf_bench" and "ms" in f:
            key = "pdf %s%s" % (f["case"], " norm=" + f["norm"] if "norm" in f else "")
            (one if f["threads"] == "1" else many)[key] = float(f["ms"])
    for key in one:
        if key in many and many[key] > 0:
            out[key] = one[key] / many[key]
    return out


def benches(trees, cores, rounds):
    """Each bench of each tree in turn, rounds times; the best speed-up kept."""
    best = {}
    for _ in range(rounds):
        for bench, argv in BENCHES:
            for tree, folder in trees:
                load = load_now()
                for key, s in speedups(bench_lines(os.path.join(folder, bench), argv), cores).items():
                    if s > best.get((tree, key), (0.0, ""))[0]:
                        best[tree, key] = (s, load)
    keys = sorted({k for _, k in best})
    for key in keys:
        row = " ".join("%s_speedup=%.2f %s_load=%s" % (tree, best[tree, key][0], tree, best[tree, key][1])
                       for tree, _ in trees if (tree, key) in best)
        print("load_bench bench=%s threads=%d %s" % (key.replace(" ", ":"), cores, row), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--holvec", required=True)
    ap.add_argument("--repeat", type=int, default=0,
                    help="runs per figure (default: the case's own); the fastest and the median are kept")
    ap.add_argument("--skip-example", action="store_true", help="only the 405-node case")
    ap.add_argument("--runtime-spin", action="store_true", help="also under the runtime's spinning waits")
    ap.add_argument("--before", help="build tree of an earlier version to run beside this one")
    ap.add_argument("--benches-only", action="store_true", help="with --before: only the benchmarks")
    ap.add_argument("--rounds", type=int, default=2, help="runs of each benchmark per tree (default 2)")
    args = ap.parse_args()
    holvec = os.path.abspath(args.holvec)
    cores = os.cpu_count() or 1
    programs = [("now", holvec)]
    trees = [("now", os.path.dirname(holvec))]
    if args.before:
        before = os.path.abspath(args.before)
        programs.append(("before", os.path.join(before, "holvec")))
        trees.append(("before", before))
    work = tempfile.mkdtemp(prefix="holvecload")
    try:
        if not args.benches_only:
            cases(programs, work, args, cores)
        if args.before:
            benches(trees, cores, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
