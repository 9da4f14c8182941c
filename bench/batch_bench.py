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
the reference, the loading's time (the console's Tables line), the largest resident
memory of one process (the loading process or an event's) and the size of the table
store. With --before, the event-list cases of another build (an older commit's) run
interleaved with this build's, in the same repeats, as build=before lines; their
results are checked equal too. Standard library only.
  batch_bench.py --holvec build/release/holvec [--repeat 3] [--before OTHER/holvec]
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
    ap.add_argument("--before", help="another build whose event-list cases run beside this one's")
    a = ap.parse_args()
    holvec = os.path.abspath(a.holvec)
    builds = {"this": holvec}
    if a.before:
        builds["before"] = os.path.abspath(a.before)
    cores = os.cpu_count() or 1
    root = tempfile.mkdtemp(prefix="holvecbatch")
    try:
        folders = cb.prepare(root, os.path.join(cb.CAT, "picks.obs"))
        with open(os.path.join(root, "events.txt"), "w", encoding="utf-8") as f:
            f.write("".join(os.path.basename(d) + "\n" for d in folders))
        n = len(folders)
        separate(holvec, folders[:1], ARGS + CACHE, cores)  # fills the cache
        line = ("batch_bench case=%s pcf=%s threads=%d events=%d ms_per_event=%.1f cpu_ms_per_event=%.1f "
                "speedup=%.2f %s")
        if a.before:
            line = line.replace("case=%s", "build=%s case=%s")
        for pcf in ("0", "1"):
            args = ARGS + ["Pcf=" + pcf]
            cases = [("this", "separate", tuple(CACHE), 1)]
            for b in builds:
                cases += [(b, "list", tuple(CACHE), 1), (b, "list", tuple(CACHE), cores), (b, "list_nocache", (), cores)]
            wall = {c: [] for c in cases}
            cpu = {c: [] for c in cases}
            store, load, same = {}, {}, {}
            want = None
            # The cases interleaved, each repeat in turn, the fastest kept: a
            # shared machine's load then weighs on all of them alike.
            for _ in range(a.repeat):
                for c in cases:
                    build, name, extra, threads = c
                    u0 = resource.getrusage(resource.RUSAGE_CHILDREN)
                    if name == "separate":
                        s = separate(builds[build], folders, args + list(extra), threads)
                        want = results(folders)
                    else:
                        s, err = listed(builds[build], root, args + list(extra), threads)
                        m = re.search(r"Tables\.+ (\d+) in memory, ([0-9.]+) MB, ([0-9.]+) s", err)
                        store[c] = m.group(2) if m else "-"
                        if m:
                            load.setdefault(c, []).append(float(m.group(3)))
                        # Without the cache the logs have no cache block: compared in the tests.
                        same[c] = results(folders) == want if extra else None
                        if same[c] is False:
                            raise SystemExit("batch_bench: the event list's results differ from separate runs")
                    u1 = resource.getrusage(resource.RUSAGE_CHILDREN)
                    wall[c].append(s)
                    cpu[c].append(u1.ru_utime + u1.ru_stime - u0.ru_utime - u0.ru_stime)
            ref = min(wall[cases[0]])
            rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
            for c in cases:
                build, name, extra, threads = c
                s = min(wall[c])
                tail = "load_s=%s rss_mb=%.0f store_mb=%s same_results=%s" % (
                    "%.2f" % min(load[c]) if c in load else "-", rss, store.get(c, "-"),
                    {True: "yes", False: "NO", None: "-"}[same.get(c)])
                fields = (name, pcf, threads, n, 1e3 * s / n, 1e3 * min(cpu[c]) / n, ref / s, tail)
                print(line % (((build,) if a.before else ()) + fields), flush=True)
        print("batch_bench load_average=%s" % open("/proc/loadavg").read().split()[0], flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
