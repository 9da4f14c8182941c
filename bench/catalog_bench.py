#!/usr/bin/env python3
"""Speed of a catalogue with and without the travel-time table cache, side by
side in one run (`make bench` runs it after the C++ benchmarks):

1. The bundled catalogue (20 events, 10 stations, 81 x 81 x 41 nodes), each
   event one holvec run in turn, at 1 thread and at all threads, with the
   specified solver (Fso=0) and the factored one (Fso=1): without the cache,
   with a warm cache, and the rest of a run (start-up, reading, the
   probability stage and the output) measured as a run that solves nothing
   (Fit=0, same grid and stations, no cache).
   Then the accurate mode (Fso=2 Lrf=1, warm cache) with the density over
   every node and coarse to fine (Pcf=1), with the largest differences of
   their answers; and its time per event at one thread, one process per
   event beside one many-event run of the program (-E, where its help
   lists it), each with the result files and without them (what the
   writers and their synced commit cost).
2. N synthetic events (default 200, the same network and model) through
   tools/holvec_catalog.py with its default parallelism and a warm cache,
   against N sequential runs without the cache at the default threads, both
   with the specified solver; and the accurate mode with Pcf=1 through the
   tool on all threads against the same N events one at a time on one
   thread, both warm, and what the tool adds to its many-event run (the
   tool's wall time less the program's in the same run), with the program
   alone over the tool's folders beside it.

Prints one "catalog_bench ..." line per case. Standard library only.
  catalog_bench.py --holvec build/release/holvec --gen build/release/make_example [--events 200] [--passive]
                   [--before OLD/holvec]
"""

import argparse
import json
import math
import os
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import holvec_catalog as hc  # noqa: E402

CAT = os.path.join(ROOT, "examples", "catalogue")
INPUTS = ["stations.txt", "catalogue.vel", "catalogue.rcp"]


def prepare(out, picks):
    """Event folders of the tool for the given pick file (no run)."""
    args = argparse.Namespace(picks=picks, stations=os.path.join(CAT, INPUTS[0]),
                              model=os.path.join(CAT, INPUTS[1]), params=os.path.join(CAT, INPUTS[2]),
                              out=out, origin=None, geographic=False, cache=None, network="XX",
                              s_model=None, vps=None)
    settings = hc.prepare(args)
    return [os.path.join(out, f) for f in settings["events"]]


def run(holvec, folder, threads, args):
    env = dict(os.environ)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    r = subprocess.run(["holvec"] + args, executable=holvec, cwd=folder, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise SystemExit("catalog_bench: holvec failed in %s: %s" % (folder, r.stderr.decode()[-300:]))


def timed(holvec, folders, threads, args):
    t0 = time.perf_counter()
    for d in folders:
        run(holvec, d, threads, args)
    return time.perf_counter() - t0


def without(args, key):
    return [a for a in args if not a.startswith(key)]


def accurate_pcf(holvec, folders, ncores):
    """The accurate mode (Fso=2 Lrf=1) with a warm cache, every event with the
    density over every node and coarse to fine (Pcf=1), at one thread and at
    all: the time per event of each, and the largest distance between their
    refined points and difference of their spreads."""
    import holvec_log as hl
    args = ["Fso=2", "Lrf=1"] + hc.HOLVEC_ARGS
    run(holvec, folders[0], 0, args)  # fills the cache for Fso=2
    n = len(folders)
    for threads in (1, ncores):
        t, logs = {}, {}
        for pcf in ("Pcf=0", "Pcf=1"):
            t[pcf] = timed(holvec, folders, threads, args + [pcf])
            logs[pcf] = [hl.read_log(os.path.join(d, hc.LOG)) for d in folders]
        dist = max(math.dist(p.rml, q.rml) for p, q in zip(logs["Pcf=0"], logs["Pcf=1"]))
        spread = max(abs(q.sd[k] / p.sd[k] - 1.0) for p, q in zip(logs["Pcf=0"], logs["Pcf=1"]) for k in range(3))
        print("catalog_bench case=accurate_pcf threads=%d events=%d full_event_ms=%.1f pcf_event_ms=%.1f "
              "ratio=%.2f max_refined_shift_km=%.2g max_spread_change=%.2g" % (
                  threads, n, 1e3 * t["Pcf=0"] / n, 1e3 * t["Pcf=1"] / n, t["Pcf=1"] / t["Pcf=0"], dist, spread))
        sys.stdout.flush()


def many(holvec, root, folders, threads, args):
    """One many-event run (-E) from root over folders at threads threads;
    its wall time [s]. Every event must succeed."""
    listed = os.path.join(root, "bench_events.txt")
    with open(listed, "w") as f:
        f.write("".join(os.path.relpath(d, root) + "\n" for d in folders))
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    t0 = time.perf_counter()
    r = subprocess.run(["holvec", hc.MANY + "bench_events.txt"] + args, executable=holvec, cwd=root, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    t = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit("catalog_bench: holvec -E failed in %s: %s" % (root, r.stderr.decode()[-300:]))
    return t


def children_cpu():
    """CPU time [s] of the finished child processes so far, their own
    finished children included: the work of a run, whatever the machine's
    load does to its wall time."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def per_event(holvec, root, folders, has_many, before=None):
    """The accurate mode's time per warm event at one thread, every node and
    Pcf=1: one process per event and one many-event run, each with the log
    and residua committed as by default (synced), with Rsy=0 (renamed
    without syncs) and without result files; with before (an earlier
    build's holvec) its one process per event with the files, interleaved,
    and this build's best form against it."""
    base = ["Fso=2", "Lrf=1"] + hc.HOLVEC_ARGS
    n = len(folders)
    for pcf in ("Pcf=0", "Pcf=1"):
        forms = {"synced": base + [pcf], "nosync": base + [pcf, "Rsy=0"],
                 "nofiles": [a for a in base + [pcf] if not a.startswith(("-L", "-R"))]}
        ms, cpu = {}, {}

        def measure(key, f):
            c0 = children_cpu()
            ms[key] = f()
            cpu[key] = children_cpu() - c0

        if before:
            measure("before_process", lambda: timed(before, folders, 1, forms["synced"]))
        for name, args in forms.items():
            measure("process_" + name, lambda: timed(holvec, folders, 1, args))
            if has_many:
                measure("many_" + name, lambda: many(holvec, root, folders, 1, args))
        line = "catalog_bench case=per_event threads=1 events=%d %s " % (n, pcf.replace("=", "")) + \
            " ".join("%s_event_ms=%.1f %s_cpu_ms=%.1f" % (k, 1e3 * v / n, k, 1e3 * cpu[k] / n) for k, v in ms.items())
        if before:
            best = min(v for k, v in ms.items() if k != "before_process" and not k.endswith("nofiles"))
            line += " best_over_before=%.2f" % (best / ms["before_process"])
        print(line)
        sys.stdout.flush()


def spanned(holvec, work):
    """A stand-in for the program that runs it and appends the start and end
    [s, the clock of bash's EPOCHREALTIME] of each many-event run to a file;
    returns the stand-in and the file. bash only (its start, a few ms, counts
    to the caller's side)."""
    path, spans = os.path.join(work, "spanvec"), os.path.join(work, "spans.txt")
    with open(path, "w") as f:
        f.write("#!/bin/bash\ncase $1 in -E*) ;; *) exec -a holvec %s \"$@\";; esac\nt0=$EPOCHREALTIME\n"
                "(exec -a holvec %s \"$@\")\nrc=$?\necho \"$t0 $EPOCHREALTIME\" >> %s\nexit $rc\n"
                % (shlex.quote(holvec), shlex.quote(holvec), shlex.quote(spans)))
    os.chmod(path, 0o755)
    return path, spans


def parallel(holvec, gen, work, cache, ncores):
    """The accurate mode with Pcf=1, warm: N events through the tool on all
    threads (one many-event run where the program has it) against the same
    N events one at a time on one thread; and what the tool adds to its
    many-event run: its own time (the tool's wall time less the program's,
    in the same run), and beside it the program alone over the tool's
    folders. Tool and program alone twice each, interleaved, the better of
    each."""
    params = os.path.join(work, "accurate.rcp")
    with open(os.path.join(CAT, INPUTS[2])) as f, open(params, "w") as g:
        g.write("Fso=2\nPcf=1\n" + f.read())
    folders = prepare(os.path.join(work, "seq"), os.path.join(gen, "picks.obs"))
    os.rmdir(os.path.join(work, "seq", hc.TABLES))
    os.symlink(cache, os.path.join(work, "seq", hc.TABLES))
    shutil.copyfile(params, os.path.join(work, "seq", hc.PARAMS))
    run(holvec, folders[0], 0, hc.HOLVEC_ARGS)  # fills the cache for Fso=2
    t_seq = timed(holvec, folders, 1, hc.HOLVEC_ARGS)
    out = os.path.join(work, "par")
    has_many = hc.many_events(hc.program_keys(holvec))
    stand_in, spans = spanned(holvec, work)
    t_par = t_own = t_alone = math.inf
    for _ in range(2):
        shutil.rmtree(out, ignore_errors=True)
        if os.path.exists(spans):
            os.remove(spans)
        t0 = time.perf_counter()
        r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "holvec_catalog.py"), "run",
                            os.path.join(gen, "picks.obs")] + [os.path.join(CAT, f) for f in INPUTS[:2]] + [params] +
                           ["-o", out, "--holvec", stand_in, "--cache", cache, "-q"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        t = time.perf_counter() - t0
        t_par = min(t_par, t)
        if r.returncode != 0:
            raise SystemExit("catalog_bench: the tool failed: %s" % r.stderr.decode()[-300:])
        if has_many:
            with open(spans) as f:
                # EPOCHREALTIME holds the locale's decimal point.
                a, b = (float(v.replace(",", ".")) for v in f.read().split())
            t_own = min(t_own, t - (b - a))
            with open(os.path.join(out, hc.SETTINGS)) as f:
                words = hc.holvec_args(json.load(f))
            with open(os.path.join(out, hc.EVENTS)) as f:
                listed = [os.path.join(out, line.strip()) for line in f if line.strip()]
            t_alone = min(t_alone, many(holvec, out, listed, ncores, words))
    n = len(folders)
    line = ("catalog_bench case=parallel events=%d threads=%d Fso2 Lrf1 Pcf1 one_thread_sequential_s=%.2f "
            "tool_all_threads_s=%.2f speedup=%.2f many=%s" % (n, ncores, t_seq, t_par, t_seq / t_par,
                                                                "yes" if has_many else "no"))
    if has_many:
        line += " tool_own_s=%.3f program_alone_s=%.2f program_alone_speedup=%.2f" % (t_own, t_alone,
                                                                                        t_seq / t_alone)
    print(line)
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--holvec", required=True)
    ap.add_argument("--gen", required=True, help="the example generator (make_example)")
    ap.add_argument("--events", type=int, default=200, help="events of the tool case; 0 skips it")
    ap.add_argument("--before", metavar="HOLVEC", help="the holvec of an earlier build: its warm accurate-mode "
                    "event is timed beside this build's")
    ap.add_argument("--passive", action="store_true", help="OMP_WAIT_POLICY=passive for every run: on a "
                    "machine that other work loads, spinning threads time each other out")
    a = ap.parse_args()
    if a.passive:
        os.environ["OMP_WAIT_POLICY"] = "passive"
    holvec = os.path.abspath(a.holvec)
    ncores = hc.cores()
    work = tempfile.mkdtemp(prefix="holvecCatBench")
    try:
        out = os.path.join(work, "cat20")
        folders = prepare(out, os.path.join(CAT, "picks.obs"))
        print("# catalog_bench: %d events, 10 stations, 81 x 81 x 41 nodes; all threads = %d" %
              (len(folders), ncores))
        n = len(folders)
        for threads in (1, ncores):
            # What a run costs besides its tables: the same run solving nothing.
            t_rest = timed(holvec, folders, threads, without(hc.HOLVEC_ARGS, "-T") + ["Fso=0", "Fit=0"])
            for solver in ("Fso=0", "Fso=1"):
                cached = [solver] + hc.HOLVEC_ARGS
                plain = without(cached, "-T")
                run(holvec, folders[0], 0, cached)  # fills the cache
                t_plain = timed(holvec, folders, threads, plain)
                t_warm = timed(holvec, folders, threads, cached)
                print("catalog_bench case=catalogue solver=%s threads=%d events=%d nocache_s=%.3f "
                      "warm_cache_s=%.3f speedup=%.2f warm_event_ms=%.1f rest_event_ms=%.1f "
                      "warm_over_rest=%.2f solve_share_nocache=%.2f" % (
                          solver, threads, n, t_plain, t_warm, t_plain / t_warm, 1e3 * t_warm / n,
                          1e3 * t_rest / n, t_warm / t_rest, 1.0 - t_rest / t_plain))
                sys.stdout.flush()

        accurate_pcf(holvec, folders, ncores)
        per_event(holvec, out, folders, hc.many_events(hc.program_keys(holvec)),
                  os.path.abspath(a.before) if a.before else None)

        if a.events <= 0:
            return 0
        # N events of the same network and model: the generator with the same
        # seed draws the same stations first.
        gen = os.path.join(work, "gen")
        os.makedirs(gen)
        subprocess.run([os.path.abspath(a.gen), gen, "catalogue=%d" % a.events, "stations=10"], check=True,
                       stdout=subprocess.DEVNULL)
        many = os.path.join(work, "many")
        folders = prepare(many, os.path.join(gen, "picks.obs"))
        # The specified solver on both sides (the command line wins over the
        # parameter file's solver).
        t_seq = timed(holvec, folders, 0, ["Fso=0"] + without(hc.HOLVEC_ARGS, "-T"))
        tool_out = os.path.join(work, "tool")
        params = os.path.join(work, "fso0.rcp")
        with open(os.path.join(CAT, INPUTS[2])) as f, open(params, "w") as g:
            g.write("Fso=0\n" + f.read())
        cache = os.path.join(out, hc.TABLES)
        t0 = time.perf_counter()
        r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "holvec_catalog.py"), "run",
                            os.path.join(gen, "picks.obs")] + [os.path.join(CAT, f) for f in INPUTS[:2]] +
                           [params] +
                           ["-o", tool_out, "--holvec", holvec, "--cache", cache, "-q"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        t_tool = time.perf_counter() - t0
        if r.returncode != 0:
            raise SystemExit("catalog_bench: the tool failed: %s" % r.stderr.decode()[-300:])
        print("catalog_bench case=tool events=%d jobs=%d sequential_nocache_s=%.2f "
              "sequential_events_per_s=%.1f tool_warm_cache_s=%.2f tool_events_per_s=%.1f speedup=%.2f" % (
                  a.events, ncores, t_seq, a.events / t_seq, t_tool, a.events / t_tool, t_seq / t_tool))
        sys.stdout.flush()
        parallel(holvec, gen, work, cache, ncores)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
