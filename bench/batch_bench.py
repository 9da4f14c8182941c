#!/usr/bin/env python3
"""Many events in one run (-E) against one process per event, side by side in one
run (`make bench` runs it after the C++ benchmarks):

The bundled catalogue (20 events, 10 stations, 81 x 81 x 41 nodes) in the accurate
mode (Fso=2 Lrf=1), tables warm in the cache folder, with the density over every
node and coarse to fine (Pcf=1): one process per event in turn at one thread (the
reference), the event list at one thread and at all threads; and the event list
without the cache (its tables solved once, in memory). Every case's result files
are checked equal to the reference's (logs without their date and time lines).

Prints one "batch_bench ..." line per case: the time per event, the speed-up over
the reference, the largest resident memory of one process (the loading process
or an event's) and the size of the table store. Standard library only.
  batch_bench.py --holvec build/release/holvec [--repeat 3]
"""

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import catalog_bench as cb  # noqa: E402  (the catalogue's event folders)

ARGS = ["-P../params.rcp", "-Dstations.dat", "-V../model.vel", "-Lholvec.log", "-Rholvec.res",
        "Fdi=1", "Rgn=1", "Fso=2", "Lrf=1", "-q"]
CACHE = ["-T../tables"]
MASK = re.compile(r"^ (Date|CPU) .*$", re.M)


def env_at(threads):
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(threads)
    return env


def separate(holvec, folders, args, threads):
    """One process per event in turn; the seconds it took."""
    t0 = time.perf_counter()
    for d in folders:
        r = subprocess.run(["holvec"] + args, executable=holvec, cwd=d, env=env_at(threads),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise SystemExit("batch_bench: holvec failed in %s: %s" % (d, r.stderr.decode()[-300:]))
    return time.perf_counter() - t0


def listed(holvec, root, args, threads):
    """The event list in one run; the seconds it took and its console."""
    t0 = time.perf_counter()
    r = subprocess.run(["holvec", "-Eevents.txt"] + [a for a in args if a != "-q"], executable=holvec, cwd=root,
                       env=env_at(threads), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    s = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit("batch_bench: the event list failed: %s" % r.stderr.decode()[-600:])
    return s, r.stderr.decode()


def results(folders):
    out = {}
    for d in folders:
        for f in ("holvec.log", "holvec.res"):
            with open(os.path.join(d, f), encoding="utf-8") as fh:
                out[(os.path.basename(d), f)] = MASK.sub("", fh.read())
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--holvec", required=True)
    ap.add_argument("--repeat", type=int, default=3, help="runs of each case; the fastest counts")
    a = ap.parse_args()
    holvec = os.path.abspath(a.holvec)
    cores = os.cpu_count() or 1
    root = tempfile.mkdtemp(prefix="holvecbatch")
    try:
        folders = cb.prepare(root, os.path.join(cb.CAT, "picks.obs"))
        with open(os.path.join(root, "events.txt"), "w", encoding="utf-8") as f:
            f.write("".join(os.path.basename(d) + "\n" for d in folders))
        n = len(folders)
        separate(holvec, folders[:1], ARGS + CACHE, cores)  # fills the cache
        for pcf in ("0", "1"):
            args = ARGS + ["Pcf=" + pcf]
            best = lambda f: min(f() for _ in range(a.repeat))  # noqa: E731
            ref = best(lambda: separate(holvec, folders, args + CACHE, 1))
            want = results(folders)
            line = "batch_bench case=%s pcf=%s threads=%d events=%d ms_per_event=%.1f speedup=%.2f %s"
            print(line % ("separate", pcf, 1, n, 1e3 * ref / n, 1.0, "rss_mb=-"), flush=True)
            for name, extra, threads in (("list", CACHE, 1), ("list", CACHE, cores), ("list_nocache", [], cores)):
                runs = [listed(holvec, root, args + extra, threads) for _ in range(a.repeat)]
                s = min(r[0] for r in runs)
                store = re.search(r"Tables\.+ (\d+) in memory, ([0-9.]+) MB", runs[0][1])
                # Without the cache the logs have no cache block: compared in the tests.
                same = results(folders) == want if extra else None
                rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
                print(line % (name, pcf, threads, n, 1e3 * s / n, ref / s,
                              "rss_mb=%.0f store_mb=%s same_results=%s" % (rss, store.group(2) if store else "-",
                                                                          {True: "yes", False: "NO", None: "-"}[same])), flush=True)
                if same is False:
                    raise SystemExit("batch_bench: the event list's results differ from separate runs")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
