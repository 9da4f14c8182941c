#!/usr/bin/env python3
"""Locate a catalogue of events with holvec: one run for all events where
the program locates many events in one run, else one run per event.

Reads the picks of many events (NLLOC_OBS), a station list (or GTSRCE
statements), the velocity model and a parameter file; checks them against
each other before any event runs; writes one folder per event with its
station file, locates every folder with a shared travel-time table cache
(one many-event run of holvec, or one run per folder, several at once), and
collects the results into a CSV catalogue (one answer per row) and a
QuakeML 1.2 (BED) file. An event whose
run warned of a doubtful answer is "suspect"; the tool exits with status 1
when an event failed (with --strict also when one is suspect).

  holvec_catalog.py run PICKS STATIONS MODEL PARAMS -o OUT [options]
  holvec_catalog.py collect OUT

`run --slurm` writes the folders and a Slurm array job script instead of
running; `collect OUT` gathers the results afterwards. Standard library only;
the readers are in holvec_inputs, the log's in holvec_log, the QuakeML
writer in holvec_quakeml, all beside this file.
Tests: tools/test_holvec_catalog.py.
"""

import argparse
import csv
import datetime
import decimal
import io
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from decimal import Decimal

# The modules beside this file, also when the tool is installed or called
# through a link from another folder.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from holvec_inputs import (DEFAULT_PHASE_MAP, TIME_LAST, CatalogError, Projection,  # noqa: E402,F401
                           check_params, check_stations, parse_origin, parse_phase_map, phase_kind,
                           printable, program_keys, read_grid, read_picks, read_stations, station_codes)
from holvec_log import LogError, read_log  # noqa: E402
from holvec_quakeml import BED_NS, QML_NS, QuakemlWriter, unique_tokens, write_quakeml  # noqa: E402,F401

# A catalogue's run waits for its tool to start: the modules that only some
# paths need (a long id's digest, a fault's place, the sync, one run per
# event, the job script) are imported where they are used.

# Fewest arrivals the program accepts.
MIN_STATIONS = 3
# Names inside an output folder. Every word handed to holvec is one of these
# plain relative names: the program finds its keys as substrings of its whole
# command line, so no word may hold a hyphen followed by a letter or an "=".
MODEL, PARAMS, TABLES, S_MODEL = "model.vel", "params.rcp", "tables", "model_s.vel"
STATIONS_DAT, LOG, RES, CONSOLE, STATUS, EVENT = ("stations.dat", "holvec.log", "holvec.res",
                                                  "console.txt", "status", "event.json")
SETTINGS, CSV_NAME, XML_NAME, SLURM = "catalog.json", "catalog.csv", "catalog.xml", "holvec_array.sh"
# The program's many-event switch: -E<list> locates every event folder the
# list names (one a line, relative to where it runs) as the same words would
# in that folder, each writing its own CONSOLE and STATUS, with the tables
# read once. The list of the whole catalogue, the console of such a run, and
# the folder of a Slurm task's lists (TASKS/task0001.txt ...).
MANY, EVENTS, MANY_CONSOLE, TASKS = "-E", "events.txt", "console.txt", "tasks"
# The program's commit without syncs: each run renames its result set whole
# and leaves it to the disk's own pace; the tool syncs the catalogue once,
# after the last run (a Slurm task after its own), instead of every run
# waiting for the disk several times (most of a warm event's time).
NOSYNC = "Rsy=0"
# Events of one Slurm task's many-event run (--events-per-task): the tables
# are read once per task, and a catalogue of thousands of events still
# spreads over tens of tasks.
EVENTS_PER_TASK = 100
# Largest distance [km] a station with picks may lie outside the model's grid
# (--off-grid) before its events are suspect: the program gives such a
# station the travel times of the nearest edge node, sound only close to the
# grid. Ten times as far is refused before any event runs.
OFF_GRID_KM = 1.0
# Longest a run may take [s] before it is stopped and its event failed
# (--event-timeout; 0: no limit): a grid of ten million nodes solves its
# tables in minutes, so an hour means a run that hangs (a FIFO or a
# network file system that no longer answers).
EVENT_TIMEOUT_S = 3600.0
# Seconds a stopped run has between SIGTERM (it removes its temporaries)
# and SIGKILL.
KILL_GRACE_S = 5.0
# Longest event id kept in a folder name or a QuakeML identifier; a longer
# one is cut and given a digest of the whole id, so that ids alike in their
# first characters stay apart.
NAME_MAX = 64


# ------------------------------------------------------------------ preparing

def safe_name(text):
    """A folder name the program's key search cannot mistake for a key: only
    letters, digits, "_" and "."; no hyphen, no "="; at most NAME_MAX
    characters, a longer one cut and ended by 8 hex digits of its digest."""
    s = re.sub(r"[^A-Za-z0-9_.]", "_", text).strip(".")
    if len(s) > NAME_MAX:
        import hashlib
        digest = hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:8]
        s = s[:NAME_MAX - 9] + "_" + digest
    return s or "event"


def select_picks(ev, stations, with_s=False, pmap=None):
    """The picks the program locates with, one P and (with_s) one S per
    listed station (the earliest of each), in station order, P before S;
    and the counts of what is skipped. Each pick kept gets its kind, P or S,
    from the phase map (default DEFAULT_PHASE_MAP)."""
    pmap = pmap or parse_phase_map(DEFAULT_PHASE_MAP)
    index = {s[0]: i for i, s in enumerate(stations)}
    use, skipped = {}, {"S": 0, "other": 0, "unknown station": 0, "second P": 0}
    if with_s:
        skipped["second S"] = 0
    for p in ev["picks"]:
        kind = phase_kind(p["phase"], pmap)
        if kind is None or (kind == "S" and not with_s):
            skipped["S" if kind == "S" else "other"] += 1
        elif p["label"] not in index:
            skipped["unknown station"] += 1
        elif (p["label"], kind) in use:
            skipped["second " + kind] += 1
            if p["time"] < use[(p["label"], kind)]["time"]:
                use[(p["label"], kind)] = dict(p, kind=kind)
        else:
            use[(p["label"], kind)] = dict(p, kind=kind)
    order = sorted(use, key=lambda k: (index[k[0]], k[1]))
    return [use[k] for k in order], skipped, index


def station_file(picks, stations, index, with_s=False):
    """Text of the station file: number, x, y, z, arrival time relative to
    the earliest pick (exact: decimal arithmetic on the picks' own digits)
    and the pick variance (Fdi=1); with_s the phase format (Fdi=2), the
    phase P or S before the variance. Returns (text, reference time)."""
    ref = min(p["time"] for p in picks)
    rows = []
    for p in picks:
        i = index[p["label"]]
        x, y, z = stations[i][1:4]
        var = p["sigma"] ** 2 if p["sigma"] > 0 else 1.0
        t = format(p["time"] - ref, "f")
        if with_s:
            rows.append("%d %s %s %s %s %s %.10g" % (i + 1, x, y, z, t, p["kind"], var))
        else:
            rows.append("%d %s %s %s %s %.10g" % (i + 1, x, y, z, t, var))
    return "\n".join(rows) + "\n", ref


def _link_or_copy(src, dst):
    if os.path.lexists(dst):
        os.remove(dst)
    try:
        os.symlink(os.path.abspath(src), dst)
    except OSError:
        shutil.copyfile(src, dst)


def _opt(args, name, default=None):
    """An option of args, or its default for callers that build args by hand."""
    return getattr(args, name, default)


def check_inputs(args, keys):
    """Reads and checks every input before any event runs: the parameter
    file against the program's keys (when given), the picks against the
    stations, the stations against the model's grid. Returns (stations,
    events, phase map, with_s, labels of picks at unlisted stations, refused
    stations: label -> reason)."""
    proj = parse_origin(args.origin) if args.origin else None
    geographic, network = _opt(args, "geographic", False), _opt(args, "network") or "XX"
    if geographic and not proj:
        raise CatalogError("--geographic needs --origin LAT,LON")
    for f in (args.model, args.params) + ((args.s_model,) if _opt(args, "s_model") else ()):
        if not os.path.isfile(f):
            raise CatalogError("%s: no such file" % f)
    vps = _opt(args, "vps")
    if vps is not None and not (math.isfinite(vps) and vps > 0):
        raise CatalogError("--vps must be a ratio above 0, got %g" % vps)
    if keys:
        check_params(args.params, keys)
    pmap = parse_phase_map(_opt(args, "phase_map") or DEFAULT_PHASE_MAP)
    with_s = vps is not None or bool(_opt(args, "s_model"))
    refused = {}
    stations = read_stations(args.stations, proj, geographic, network, refused)
    events = read_picks(args.picks)
    if not events:
        raise CatalogError("%s: no events" % args.picks)
    listed = {s[0] for s in stations}
    picked = [p for ev in events for p in ev["picks"] if phase_kind(p["phase"], pmap) is not None]
    used = {p["label"] for p in picked if p["label"] in listed}
    if picked and not used:
        raise CatalogError("%s line %d: no P or S pick is at a station of %s (this pick's label %s; the "
                           "list has labels such as %s): the labels must match exactly"
                           % (args.picks, picked[0]["line"], args.stations, picked[0]["label"],
                              ", ".join(s[0] for s in stations[:3])))
    off = _opt(args, "off_grid", OFF_GRID_KM)
    check_stations(args.stations, stations, read_grid(args.model), used,
                   OFF_GRID_KM if off is None else off, geographic)
    unlisted = sorted({p["label"] for p in picked} - listed - set(refused))
    return stations, events, pmap, with_s, unlisted, refused


def refused_station(ev, refused, pmap, with_s):
    """Reason an event cannot run: a pick it would use is at a station the
    list refused (the reason names the list's line); or None."""
    for p in ev["picks"]:
        if p["label"] not in refused:
            continue
        kind = phase_kind(p["phase"], pmap)
        if kind == "P" or (kind == "S" and with_s):
            return "%s (a %s pick of this event, line %d)" % (refused[p["label"]], p["phase"], p["line"])
    return None


def event_folder(k, ev, names):
    """Unique folder name of the k-th event: evNNNN and its id made safe."""
    folder = "ev%04d" % k + ("_" + safe_name(ev["id"]) if ev["id"] else "")
    while folder in names:
        folder += "_"
    names.add(folder)
    return folder


def prepare_event(args, d, ev, stations, pmap, with_s, refused):
    """The event's record (event.json) and its station file in folder d;
    the record's error says why the event cannot run."""
    info = {"id": ev["id"] or os.path.basename(d), "folder": os.path.basename(d), "error": ev["error"],
            "reference": None, "picks": [], "skipped": {"weight 0": ev["weight0"]}}
    info["error"] = info["error"] or refused_station(ev, refused, pmap, with_s)
    if info["error"]:
        return info
    picks, skipped, index = select_picks(ev, stations, with_s, pmap)
    info["skipped"].update(skipped)
    if len(picks) < MIN_STATIONS:
        info["error"] = "%s line %d: %d %s picks at listed stations, at least %d needed" % (
            args.picks, ev["line"], len(picks), "P and S" if with_s else "P", MIN_STATIONS)
        return info
    text, ref = station_file(picks, stations, index, with_s)
    write_text(os.path.join(d, STATIONS_DAT), text)
    info["reference"] = str(ref)
    info["picks"] = [{"label": p["label"], "number": index[p["label"]] + 1,
                      "phase": p["phase"], "kind": p["kind"], "time": str(p["time"]),
                      "sigma": p["sigma"], "x": float(stations[index[p["label"]]][1]),
                      "y": float(stations[index[p["label"]]][2])}
                     for p in picks]
    return info


def contained(what, e):
    """Message of a fault met while handling one event, naming where in the
    tool it arose: the event fails with it and the others go on."""
    import traceback
    where = traceback.extract_tb(e.__traceback__)[-1] if e.__traceback__ else None
    at = " (%s line %d)" % (os.path.basename(where.filename), where.lineno) if where else ""
    return printable("%s: %s: %s%s" % (what, type(e).__name__, e, at))


def json_text(value):
    """json.dumps(value, indent=1), written directly for the records the
    tool keeps (dicts with text keys, lists, text, numbers, booleans, None):
    the same text in a fraction of the time, which every event's record
    costs before its run can start. Anything else goes to json.dumps."""
    try:
        return _json(value, "\n")
    except TypeError:
        return json.dumps(value, indent=1)


def _json(v, pad):
    """v's text for json_text, its lines inside starting with pad + one space."""
    if isinstance(v, str):
        return _JSON_STR(v)
    if v is None or isinstance(v, bool):
        return "null" if v is None else "true" if v else "false"
    if isinstance(v, int):
        return int.__repr__(v)
    if isinstance(v, float):
        return float.__repr__(v) if math.isfinite(v) else "NaN" if v != v else "Infinity" if v > 0 else "-Infinity"
    inner = pad + " "
    if isinstance(v, dict):
        if not v:
            return "{}"
        if not all(isinstance(k, str) for k in v):
            raise TypeError("a key that is not text")
        return "{" + ",".join(inner + _JSON_STR(k) + ": " + _json(x, inner) for k, x in v.items()) + pad + "}"
    if isinstance(v, (list, tuple)):
        return "[" + ",".join(inner + _json(x, inner) for x in v) + pad + "]" if v else "[]"
    raise TypeError("%s is no JSON value" % type(v).__name__)


_JSON_STR = json.encoder.encode_basestring_ascii


def write_text(path, text):
    """path holding text in UTF-8, as open(path, "w", encoding="utf-8")
    writes it, by one open, write and close of the system (no text layer):
    each event's two files are made so."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        data = memoryview(text.encode("utf-8"))
        while data:
            data = data[os.write(fd, data):]
    finally:
        os.close(fd)


def _clear_folder(d):
    """The event folder d made, or emptied of the files of an earlier run."""
    try:
        os.mkdir(d)
        return
    except FileExistsError:
        if not os.path.isdir(d):
            raise
    for f in (STATIONS_DAT, LOG, RES, CONSOLE, STATUS):
        if os.path.exists(os.path.join(d, f)):
            os.remove(os.path.join(d, f))


def prepare(args, keys=None):
    """Writes the output folder: shared inputs, the cache, one folder per
    event and the settings collect needs. Returns the settings."""
    settings, _infos, write_records = prepare_events(args, keys)
    write_records()
    return settings


def prepare_events(args, keys=None):
    """prepare without writing the events' records (event.json): a run
    needs only the station files, so that the records can be written while
    the program starts. Returns the settings, every event's record in
    catalogue order and the function that writes the records."""
    stations, events, pmap, with_s, unlisted, refused = check_inputs(args, keys)
    out = args.out
    os.makedirs(out, exist_ok=True)
    _link_or_copy(args.model, os.path.join(out, MODEL))
    if _opt(args, "s_model"):
        _link_or_copy(args.s_model, os.path.join(out, S_MODEL))
    shutil.copyfile(args.params, os.path.join(out, PARAMS))
    tables = os.path.join(out, TABLES)
    if _opt(args, "cache"):
        # The cache may lie anywhere (a path the key search would misread
        # too); the runs reach it through a plain name in the output folder.
        os.makedirs(args.cache, exist_ok=True)
        if os.path.islink(tables):
            os.remove(tables)
        if os.path.exists(tables):
            raise CatalogError("%s exists: remove it to use the cache %s" % (tables, args.cache))
        os.symlink(os.path.abspath(args.cache), tables)
    else:
        os.makedirs(tables, exist_ok=True)

    names, listed, infos = set(), [], []
    for k, ev in enumerate(events, 1):
        folder = event_folder(k, ev, names)
        d = os.path.join(out, folder)
        _clear_folder(d)
        try:
            info = prepare_event(args, d, ev, stations, pmap, with_s, refused)
        except Exception as e:  # one event's fault, whatever it is, fails that event alone
            info = {"id": ev["id"] or folder, "folder": folder, "reference": None, "picks": [],
                    "skipped": {"weight 0": ev["weight0"]}, "error": contained("cannot prepare the event", e)}
        listed.append(folder)
        infos.append(info)
    settings = {"origin": args.origin, "network": _opt(args, "network") or "XX", "events": listed,
                "vps": _opt(args, "vps"), "s_model": bool(_opt(args, "s_model")),
                "off_grid": _opt(args, "off_grid", OFF_GRID_KM), "unlisted": unlisted,
                "refused": sorted(refused.values()), "nosync": bool(keys) and NOSYNC.split("=")[0] + "=" in keys}
    with open(os.path.join(out, SETTINGS), "w", encoding="utf-8") as f:
        f.write(json_text(settings))

    def write_records():
        for info in infos:
            write_text(os.path.join(out, info["folder"], EVENT), json_text(info))
    return settings, infos, write_records


# -------------------------------------------------------------------- running

HOLVEC_ARGS = ["-P../" + PARAMS, "-D" + STATIONS_DAT, "-V../" + MODEL, "-L" + LOG, "-R" + RES,
               "-T../" + TABLES, "Fdi=1", "Rgn=1", "-q"]


def holvec_args(settings):
    """The command-line words of every run (the confidence regions on, for
    the catalogue's ellipsoids): HOLVEC_ARGS, or with S picks the
    phase format and the way to S times (the ratio, or the S model through
    its plain name in the output folder); and NOSYNC where the program has
    it (the catalogue is synced once, sync_output)."""
    tail = [NOSYNC] if settings.get("nosync") else []
    if settings.get("vps") is not None:
        way = ["Vps=%.10g" % settings["vps"]]
    elif settings.get("s_model"):
        way = ["-S../" + S_MODEL]
    else:
        return HOLVEC_ARGS[:-1] + tail + ["-q"]
    return [w for w in HOLVEC_ARGS if w != "Fdi=1"][:-1] + ["Fdi=2"] + way + tail + ["-q"]


def sync_output(out):
    """Waits until everything written in out's file system is on the disk
    (syncfs(2), else sync(2)): the runs' result sets, renamed whole but not
    synced one by one (NOSYNC), reach the disk together."""
    import ctypes
    fd = os.open(out, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).syncfs(fd) != 0:
            os.sync()
    except (OSError, AttributeError):
        os.sync()
    finally:
        os.close(fd)


def find_holvec(name):
    """The program: the name given, $HOLVEC_BIN, the one installed with this
    tool (PREFIX/bin beside PREFIX/lib/holvec), or holvec on PATH."""
    here = os.path.dirname(os.path.realpath(__file__))
    installed = os.path.join(here, os.pardir, os.pardir, "bin", "holvec")
    path = name or os.environ.get("HOLVEC_BIN") or (installed if os.path.basename(here) == "holvec" and
                                                    os.access(installed, os.X_OK) else None) \
        or shutil.which("holvec")
    if not path or not os.access(path, os.X_OK):
        raise CatalogError("holvec not found: give --holvec PATH, set HOLVEC_BIN or put it on PATH")
    return os.path.abspath(path)


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


TIMED_OUT = "timeout"


def _wait_or_stop(proc, limit):
    """Exit status of proc, or None when it ran past limit [s] (0: no
    limit) and was stopped: SIGTERM, then SIGKILL after KILL_GRACE_S."""
    try:
        return proc.wait(timeout=limit or None)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=KILL_GRACE_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        return None


def run_event(holvec, folder, threads, args=None, limit=EVENT_TIMEOUT_S):
    """One holvec run in its folder, called as plain "holvec" (its own path
    is part of the text it searches for keys); console and status kept. A
    run past limit seconds is stopped, its status "timeout LIMIT"."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    with open(os.path.join(folder, CONSOLE), "wb") as err:
        try:
            proc = subprocess.Popen(["holvec"] + (args or HOLVEC_ARGS), executable=holvec, cwd=folder,
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            rc = _wait_or_stop(proc, limit)
            status = "%d" % rc if rc is not None else "%s %g" % (TIMED_OUT, limit)
        except OSError as e:
            err.write(("*** ERROR: cannot start %s: %s\n" % (holvec, e)).encode("utf-8", "replace"))
            status = "127"
    with open(os.path.join(folder, STATUS), "w", encoding="utf-8") as f:
        f.write(status + "\n")


class Progress:
    """Events done, rate and time left on one terminal line (standard error)."""

    def __init__(self, total, show):
        self.total, self.done, self.show, self.t0 = total, 0, show, time.monotonic()
        self.lock = threading.Lock()

    def step(self):
        with self.lock:
            self.done += 1
            if not self.show:
                return
            dt = max(time.monotonic() - self.t0, 1e-9)
            rate = self.done / dt
            left = (self.total - self.done) / rate if rate > 0 else 0
            bar = int(30 * self.done / self.total)
            sys.stderr.write("\r %d/%d events [%s%s] %.1f events/s, %d:%02d left " % (
                self.done, self.total, "#" * bar, "." * (30 - bar), rate, left // 60, left % 60))
            if self.done == self.total:
                sys.stderr.write("\n")
            sys.stderr.flush()


def locatable(out, settings):
    """The event folders (names in out) whose event can run: those prepared
    without an error."""
    todo = []
    for folder in settings["events"]:
        with open(os.path.join(out, folder, EVENT), encoding="utf-8") as f:
            if not json.load(f)["error"]:
                todo.append(folder)
    return todo


def many_events(keys):
    """True when the program's help lists the many-event switch."""
    return MANY in keys


def run_all(out, settings, holvec, jobs, show, limit=EVENT_TIMEOUT_S, many=False, todo=None, ended=None,
            started=None):
    """Runs every locatable event (todo: their folder names, by default
    read from the folders): with many, in one many-event run of the
    program (run_many); else one run per event, jobs at once with
    cores/jobs threads each, each stopped after limit seconds. The first
    event runs alone with every core, so that it fills the table cache for
    its stations before the others read it. started() is called before
    any run's results are read (with many, once the program has started,
    while it reads its tables), ended(folder) for each event whose run has
    ended, while the others still run. Returns the
    function that waits for the sync of out (sync_output), begun on a
    thread of its own once the runs have ended."""
    todo = [os.path.join(out, f) for f in (locatable(out, settings) if todo is None else todo)]
    if many:
        run_many(out, todo, holvec, holvec_args(settings), show, limit, ended, started)
        return background(sync_output, out)
    if started:
        started()
    n = cores()
    jobs = max(1, min(jobs or n, len(todo) or 1))
    threads = max(1, n // jobs)
    prog = Progress(len(todo), show and len(todo) > 0)
    args = holvec_args(settings)

    def done(d):
        prog.step()
        if ended:
            ended(os.path.basename(d))

    if todo:
        run_event(holvec, todo[0], n, args, limit)
        done(todo[0])
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for d, fut in [(d, pool.submit(run_event, holvec, d, threads, args, limit)) for d in todo[1:]]:
            fut.result()
            done(d)
    return background(sync_output, out)


def background(f, *args):
    """Starts f(*args) on a thread of its own; returns the function that
    waits for it to end and raises what it raised."""
    fault = []

    def body():
        try:
            f(*args)
        except BaseException as e:  # handed to the waiting thread
            fault.append(e)

    t = threading.Thread(target=body, daemon=True)
    t.start()

    def wait():
        t.join()
        if fault:
            raise fault[0]
    return wait


# How often a many-event run's folders are looked at [s]: the events whose
# runs have ended are collected while the others run, so that little is left
# to do once the run ends.
FOLLOW_S = 0.02


def many_limit(limit, events, threads):
    """Longest a many-event run may take [s] (0: no limit): the per-event
    limit once for every round of events the threads locate at once."""
    return limit * max(1, -(-events // max(1, threads))) if limit else 0.0


def run_many(out, todo, holvec, args, show, limit=EVENT_TIMEOUT_S, ended=None, started=None):
    """Every folder of todo located by one run of the program with the
    many-event switch, from out with every core: the tables are read or
    solved once, each event writes its console and status in its folder.
    The progress line counts the status files written. The run is stopped
    after many_limit (SIGTERM to its process group, SIGKILL after
    KILL_GRACE_S); an event it left without a status then gets "timeout
    LIMIT", and after a run that stopped by itself the run's exit status and
    its console, so that collect gives the program's message. started() is
    called once the run has started (or failed to start), while the program
    reads its tables; ended(folder) for each event the run gave its status,
    as the run goes on."""
    if not todo:
        if started:
            started()
        return
    with open(os.path.join(out, EVENTS), "w", encoding="utf-8") as f:
        f.write("".join(os.path.relpath(d, out) + "\n" for d in todo))
    n = cores()
    whole = many_limit(limit, len(todo), n)
    console = os.path.join(out, MANY_CONSOLE)
    prog = Progress(len(todo), show)
    with open(console, "wb") as err:
        try:
            proc = subprocess.Popen(["holvec", MANY + EVENTS] + args, executable=holvec, cwd=out,
                                    env=dict(os.environ, OMP_NUM_THREADS=str(n)), stdin=subprocess.DEVNULL,
                                    stdout=err, stderr=err, start_new_session=True)
        except OSError as e:
            err.write(("*** ERROR: cannot start %s: %s\n" % (holvec, e)).encode("utf-8", "replace"))
            proc = None
        if started:
            try:
                started()
            except BaseException:
                if proc is not None:
                    _stop_group(proc)
                raise
        rc, left = (127, todo) if proc is None else _follow(proc, todo, whole, prog, ended)
    for d in left:
        if os.path.exists(os.path.join(d, STATUS)):
            continue
        if rc is not None:
            shutil.copyfile(console, os.path.join(d, CONSOLE))
        with open(os.path.join(d, STATUS), "w", encoding="utf-8") as f:
            f.write(("%d" % rc if rc is not None else "%s %g" % (TIMED_OUT, whole)) + "\n")


def _follow(proc, todo, limit, prog, ended=None):
    """Exit status of a many-event run, or None when it ran past limit [s]
    (0: no limit) and was stopped, and the folders of todo whose status it
    did not see written; meanwhile the progress line follows the
    status files of todo, looked at every FOLLOW_S, and ended(folder) is
    called for each event whose status the run wrote. A thread of its own
    waits for the run, so that its end is seen at once."""
    t0, left = time.monotonic(), list(todo)
    over = threading.Event()
    threading.Thread(target=lambda: (proc.wait(), over.set()), daemon=True).start()
    while True:
        over.wait(FOLLOW_S)
        rc = proc.returncode if over.is_set() else None
        waiting = []
        for d in left:
            if not _has_status(d):
                waiting.append(d)
                continue
            prog.step()
            if ended:
                ended(os.path.basename(d))
        left = waiting
        if rc is not None:
            return rc, left
        if limit and time.monotonic() - t0 > limit:
            _stop_group(proc)
            return None, left


def _has_status(d):
    """Whether the run wrote the status of the event folder d: the file
    holds its line (the program writes it whole, in one write)."""
    try:
        return os.stat(os.path.join(d, STATUS)).st_size > 0
    except OSError:
        return False


def _stop_group(proc):
    """SIGTERM to the run's process group (its forked events too), SIGKILL
    after KILL_GRACE_S."""
    for sig, wait in ((signal.SIGTERM, KILL_GRACE_S), (signal.SIGKILL, None)):
        try:
            os.killpg(proc.pid, sig)
        except OSError:
            pass
        try:
            proc.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


def check_script_paths(*paths):
    """Refuses a path a job script cannot hold as one word: a control
    character (a newline would end the quoted word's line and start a
    command of its own). Any other character is quoted."""
    import unicodedata
    for path in paths:
        bad = [c for c in path if unicodedata.category(c) == "Cc" or 0xDC80 <= ord(c) <= 0xDCFF]
        if bad:
            what = "the byte %s, which is not UTF-8" if 0xDC80 <= ord(bad[0]) else "the control character %s"
            raise CatalogError("--slurm: the path '%s' holds %s; a job script cannot hold it safely: choose a "
                               "folder name without it" % (printable(path), what % printable(bad[0])))


def write_slurm(out, settings, holvec, cpus, limit=EVENT_TIMEOUT_S, per_task=0):
    """Job script of a Slurm array; every path in it one quoted word, each
    run stopped by timeout(1) (limit 0: no limit), its status then "timeout
    LIMIT". per_task 0: one task per event folder with a station file, one
    run each; else each task runs the many-event switch on its slice of
    per_task folders (TASKS/taskNNNN.txt), its limit many_limit of them,
    and writes the status of every event of its slice the run left without
    one. Returns the script's path and the number of tasks."""
    import shlex
    check_script_paths(os.path.abspath(out), holvec)
    todo = locatable(out, settings)
    with open(os.path.join(out, EVENTS), "w", encoding="utf-8") as f:
        f.write("".join(t + "\n" for t in todo))
    root = os.path.abspath(out)
    fields = dict(cpus=cpus, root=shlex.quote(root),
                  # Slurm expands %-patterns in --output: a "%" of the folder is written "%%".
                  out=shlex.quote(os.path.join(root.replace("%", "%%"), "slurm_%a.txt")), grace=KILL_GRACE_S,
                  timed_out=TIMED_OUT, holvec=shlex.quote(holvec),
                  args=" ".join(map(shlex.quote, holvec_args(settings))), console=CONSOLE, status=STATUS,
                  # The run renamed its results without syncing them (NOSYNC): one sync of
                  # the file system for the task.
                  sync="sync -f . 2>/dev/null || sync\n" if settings.get("nosync") else "")
    head = """#!/bin/bash
#SBATCH --job-name=holvec
#SBATCH --array=1-{n}
#SBATCH --cpus-per-task={cpus}
#SBATCH --output={out}
"""
    if not per_task:
        script = head + """# One task per event folder listed in events.txt, written by holvec_catalog.py.
# Afterwards: holvec_catalog.py collect {root}
# holvec is called by its plain name: it searches its own path for keys too.
dir=$(sed -n "${{SLURM_ARRAY_TASK_ID}}p" {root}/events.txt)
cd {root}/"$dir" || exit 1
export OMP_NUM_THREADS=${{SLURM_CPUS_PER_TASK:-1}}
timeout -k {grace:g} {limit:g} bash -c 'exec -a holvec "$0" "$@"' {holvec} {args} >/dev/null 2>{console}
rc=$?
if [ $rc -eq 124 ]; then echo "{timed_out} {limit:g}"; else echo $rc; fi > {status}
{sync}"""
        script = script.format(n=max(1, len(todo)), limit=limit, **fields)
        ntasks = len(todo)
    else:
        slices = [todo[i:i + per_task] for i in range(0, len(todo), per_task)]
        tasks = os.path.join(out, TASKS)
        if os.path.isdir(tasks):
            shutil.rmtree(tasks)
        os.makedirs(tasks)
        for k, part in enumerate(slices, 1):
            with open(os.path.join(tasks, "task%04d.txt" % k), "w", encoding="utf-8") as f:
                f.write("".join(t + "\n" for t in part))
        script = head + """# Each task locates the event folders of its list {tasks}/taskNNNN.txt (at
# most {per} of events.txt, written by holvec_catalog.py) in one run of
# holvec's many-event switch, reading the tables once. Afterwards:
# holvec_catalog.py collect {root}
# holvec is called by its plain name: it searches its own path for keys too.
cd {root} || exit 1
list={tasks}/task$(printf %04d "$SLURM_ARRAY_TASK_ID").txt
export OMP_NUM_THREADS=${{SLURM_CPUS_PER_TASK:-1}}
timeout -k {grace:g} {limit:g} bash -c 'exec -a holvec "$0" "$@"' {holvec} {many}"$list" {args} >/dev/null 2>"$list.{console}"
rc=$?
# An event the run left without a status: stopped with the run, or never run.
while IFS= read -r dir; do
    [ -e "$dir/{status}" ] && continue
    [ $rc -eq 124 ] || cp "$list.{console}" "$dir/{console}"
    if [ $rc -eq 124 ]; then echo "{timed_out} {limit:g}"; else echo $rc; fi > "$dir/{status}"
done < "$list"
{sync}"""
        script = script.format(n=max(1, len(slices)), tasks=TASKS, per=per_task, many=MANY,
                               limit=many_limit(limit, per_task, cpus), **fields)
        ntasks = len(slices)
    path = os.path.join(out, SLURM)
    with open(path, "w", encoding="utf-8") as f:
        f.write(script)
    os.chmod(path, 0o755)
    return path, ntasks


# ----------------------------------------------------------------- collecting

# First time the catalogue can write, 0001-01-01T00:00:00.000 [s since 1970].
TIME_FIRST = Decimal((datetime.date(1, 1, 1) - datetime.date(1970, 1, 1)).days * 86400)


def iso_time(epoch):
    """ISO 8601 UTC text with milliseconds of Decimal seconds since 1970;
    ValueError for a time outside the years 1 to 9999."""
    if not epoch.is_finite() or not TIME_FIRST <= epoch <= TIME_LAST:
        raise ValueError("time %s s since 1970 lies outside the years 1 to 9999" % epoch)
    ms = int(epoch.quantize(Decimal("0.001"), rounding=decimal.ROUND_HALF_EVEN) * 1000)
    sec, ms = divmod(ms, 1000)
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=sec)
    return t.strftime("%Y-%m-%dT%H:%M:%S") + ".%03dZ" % ms


# One answer per row: each column of the answer, the log tags it comes
# from when the run refined its answer and when it did not (the node's), and
# the place of its figure on the tag's line. The node's answer is also kept
# under the prefix "node_". Time is the origin time, sd_ the spreads
# (standard deviations), corr_ the correlations of the covariance, mean_
# the average point; ell68_ the 68 % confidence ellipsoid (semi-axes, the
# major axis' azimuth clockwise from north and its elevation, taken pointing
# up or level, and the minor axis' turn about it), hor68_ the 68 %
# horizontal ellipse and dep68_ the 68 % depth half-width.
ANSWER = [("origin_time_utc", "Qe", "Ce", 0), ("x_km", "Q8", "C8", 0), ("y_km", "Qa", "Ca", 0),
          ("z_km", "Qc", "Cc", 0), ("sd_x_km", "Qg", "E1", 0), ("sd_y_km", "Qh", "E2", 0),
          ("sd_z_km", "Qi", "E3", 0), ("corr_xy", "Qj", "E4", 0), ("corr_xz", "Qk", "E5", 0),
          ("corr_yz", "Ql", "E6", 0), ("rms_s", "Q5", "C2", 0), ("mean_x_km", "Q9", "C9", 0),
          ("mean_y_km", "Qb", "Cb", 0), ("mean_z_km", "Qd", "Cd", 0),
          ("ell68_major_km", "U7", "U3", 0), ("ell68_intermediate_km", "U7", "U3", 1),
          ("ell68_minor_km", "U7", "U3", 2), ("ell68_azimuth_deg", "U7", "U3", 3),
          ("ell68_plunge_deg", "U7", "U3", 4), ("ell68_rotation_deg", "U7", "U3", 5),
          ("hor68_major_km", "U8", "U4", 0), ("hor68_minor_km", "U8", "U4", 1),
          ("hor68_azimuth_deg", "U8", "U4", 2), ("dep68_half_km", "U8", "U4", 3)]
# The regions' lines: a run that refined but wrote none (one run by hand
# without Rgn=1) still gives its refined answer, with these columns empty.
REGION_TAGS = ("U3", "U4", "U7", "U8")
NODE = "node_"
CSV_FIELDS = (["event", "status", "answer", "origin_time_utc", "latitude_deg", "longitude_deg", "depth_km"]
              + [a[0] for a in ANSWER[1:]] + [NODE + a[0] for a in ANSWER]
              + ["n_stations", "n_p_picks", "n_s_picks", "n_weight0_picks", "warnings", "message"])

# The run's warnings the catalogue tells apart, by the start of their text:
# a short code for the CSV and whether it makes the answer doubtful
# ("suspect"). A station outside the grid is doubtful only beyond the
# distance --off-grid allows. Any other warning is listed as "other".
WARNINGS = [
    ("Maximum-likelihood point on the grid's boundary", "boundary", True),
    ("Station outside the grid", "station_off_grid", "off_grid"),
    ("Residual RMS at the maximum-likelihood point is more than", "rms_high", True),
    ("Travel-time table still holds the initial time", "tt_unreached", True),
    ("Cp from the data is well above the picks' errors", "cp_high", True),
    ("The density lies within one node", "within_one_node", False),
]


def classify(text, off_grid):
    """(code, suspect) of one warning text of a log."""
    for start, code, suspect in WARNINGS:
        if text.startswith(start):
            if suspect == "off_grid":
                m = re.search(r"lies (\S+) outside the grid", text)
                suspect = bool(m) and float(m.group(1)) > off_grid
            return code, suspect
    return "other", False


def read_residuals(path, block="XYZ"):
    """Residual at the maximum-likelihood point per (station number, phase),
    from one block of a residua file: XYZ the joint density's, REF the
    refined point's. The phase is the line's last column in the phase mode,
    else P."""
    res = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            w = line.split()
            if len(w) >= 10 and w[0] == block:
                res[(int(w[1]), w[10] if len(w) > 10 else "P")] = float(w[7])
    return res


def console_message(path, status):
    """The program's error text from its console, or the exit status."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = [l.strip() for l in f if l.strip()]
    except OSError:
        lines = []
    for i, l in enumerate(lines):
        if l.startswith("*** ERROR"):
            text = l[len("*** ERROR"):].strip(" *")
            if text.startswith("in ") and i + 1 < len(lines):
                text = lines[i + 1].strip(" *")
            if text:
                return text
    return lines[-1] if lines else "holvec stopped with exit status %s" % status


def _value(log, tag, v):
    """The figure v of a log line #tag, checked: a number, finite."""
    try:
        if math.isfinite(float(v)):
            return v
    except ValueError:
        pass
    raise LogError("%s: line #%s holds %s, not a finite number" % (log, tag, printable(v)))


def _answer(row, tags, ref, refined, proj, log=LOG):
    """Fills the row's answer (refined or node) and its node_ columns;
    LogError for a figure that is no finite number or a time outside the
    years the catalogue writes."""
    for name, rtag, ntag, i in ANSWER:
        for prefix, tag in (("", rtag if refined else ntag), (NODE, ntag)):
            words = tags.get(tag, [])
            if words and len(words) <= i:
                raise LogError("%s: line #%s holds %d figures, %d expected" % (log, tag, len(words), i + 1))
            v = words[i] if words else ""
            if v and name == "origin_time_utc":
                try:
                    v = iso_time(ref + Decimal(_value(log, tag, v)))
                except (ValueError, decimal.DecimalException) as e:
                    raise LogError("%s: origin time #%s %s s after the first pick: %s"
                                   % (log, tag, printable(v), e)) from None
            row[prefix + name] = _value(log, tag, v) if v and name != "origin_time_utc" else v
    row["answer"] = "refined" if refined else "node"
    row["depth_km"] = row["z_km"]
    if proj:
        lat, lon = proj.inverse(float(row["x_km"]), float(row["y_km"]))
        row.update(latitude_deg="%.6f" % lat, longitude_deg="%.6f" % lon)


def _run_outcome(d, folder, info, row, extra, proj, off_grid):
    """Reads one run's status, log and residua into row and extra; returns
    the failure message or None."""
    try:
        with open(os.path.join(d, STATUS), encoding="utf-8") as f:
            status = f.read().strip()
    except OSError:
        return "not run"
    if status.startswith(TIMED_OUT):
        return "no answer within %s s: the run was stopped (--event-timeout)" % status.split()[-1]
    if status != "0" or not os.path.isfile(os.path.join(d, LOG)):
        return console_message(os.path.join(d, CONSOLE), status)
    try:
        log = read_log(os.path.join(d, LOG))
        lines = {k: v for k, v in log.tags.items() if v}
        tags = {k: v[0] for k, v in lines.items()}
        missing = [t for t in ("Ce", "C2", "D0") if t not in tags]
        if missing:
            raise LogError("%s: no line #%s" % (os.path.join(folder, LOG), missing[0]))
    except LogError as e:
        return str(e)
    refined = all(t in tags for _n, t, _t, _i in ANSWER if t not in REGION_TAGS)
    extra.update(tags=tags, refined=refined)
    before = dict(row)
    try:
        _answer(row, lines, Decimal(info["reference"]), refined, proj, os.path.join(folder, LOG))
    except LogError as e:
        row.update(before)  # no half-filled answer in the row of a failed event
        return str(e)
    marks = [(classify(text, off_grid), tag, text) for tag, text in log.warnings]
    row["warnings"] = " | ".join("%s %s: %s" % (code, tag, text) for (code, _s), tag, text in marks)
    extra["suspect"] = [code for (code, s), _t, _x in marks if s]
    if os.path.isfile(os.path.join(d, RES)):
        extra["residuals"] = read_residuals(os.path.join(d, RES), "REF" if refined else "XYZ")
    return None


def collect_event(out, folder, proj, off_grid=OFF_GRID_KM, strict=False):
    """Row of one event and what QuakeML needs beyond it; a fault met
    reading its results fails the event alone, with the fault's text."""
    try:
        return _collect_event(out, folder, proj, off_grid, strict)
    except Exception as e:  # whatever the cause, this event fails and the catalogue is written
        row = dict.fromkeys(CSV_FIELDS, "")
        row.update(event=folder, status="failed", message=contained("cannot read the results", e))
        info = {"id": folder, "folder": folder, "error": row["message"], "reference": None, "picks": [],
                "skipped": {}}
        return row, {"info": info, "residuals": {}, "tags": {}, "refined": False, "suspect": []}


def _collect_event(out, folder, proj, off_grid, strict):
    d = os.path.join(out, folder)
    with open(os.path.join(d, EVENT), encoding="utf-8") as f:
        info = json.load(f)
    row = dict.fromkeys(CSV_FIELDS, "")
    row["event"] = info["id"]
    # Stations, and the picks of each phase the run was given.
    row["n_stations"] = len(set(p["number"] for p in info["picks"]))
    row["n_p_picks"] = sum((p.get("kind") or "P") == "P" for p in info["picks"])
    row["n_s_picks"] = len(info["picks"]) - row["n_p_picks"]
    row["n_weight0_picks"] = info["skipped"].get("weight 0", 0)
    extra = {"info": info, "residuals": {}, "tags": {}, "refined": False, "suspect": []}
    msg = info["error"] or _run_outcome(d, folder, info, row, extra, proj, off_grid)
    if msg:
        row["status"] = "failed"
    elif extra["suspect"]:
        row["status"] = "suspect"
        if strict:
            row["status"], msg = "failed", "suspect (--strict): " + ", ".join(extra["suspect"])
    else:
        row["status"] = "located"
    row["message"] = msg or ""
    return row, extra


class EarlyCollect:
    """The events of a catalogue collected as their runs end, while the
    others still run: each event's row (collect_event, as collect reads it)
    and its QuakeML element, so that collect has little left to do once the
    last run ends. Called with the folder name of an event whose run ended;
    an event it could not take is left to collect."""

    def __init__(self, out, settings, infos, strict=False):
        self.out, self.strict = out, strict
        self.proj = parse_origin(settings["origin"]) if settings.get("origin") else None
        off = settings.get("off_grid")
        self.off_grid = OFF_GRID_KM if off is None else off
        self.writer = QuakemlWriter(self.proj, settings.get("network") or "XX", iso_time, safe_name)
        # The QuakeML identifier of each event as collect will make it from
        # the rows' ids.
        self.eids = dict(zip((i["folder"] for i in infos), unique_tokens([safe_name(i["id"]) for i in infos])))
        self.done = {}  # folder -> (row, extra, the row's CSV line)

    def __call__(self, folder):
        try:
            row, ex = collect_event(self.out, folder, self.proj, self.off_grid, self.strict)
            self.writer.event_ready(row, ex, self.eids[folder])
            self.done[folder] = (row, ex, csv_text([row]))
        except Exception:  # whatever went wrong here, collect reads the event again
            self.done.pop(folder, None)


def csv_text(rows, header=False):
    """The lines of rows in the CSV catalogue (with header its header line
    first), as csv.DictWriter writes them."""
    buf = io.StringIO(newline="")
    w = csv.DictWriter(buf, fieldnames=CSV_FIELDS)
    if header:
        w.writeheader()
    w.writerows({k: printable(v) if isinstance(v, str) else v for k, v in r.items()} for r in rows)
    return buf.getvalue()


def collect(out, network=None, strict=False, early=None):
    """Reads every event folder of out; writes the CSV and QuakeML catalogue.
    Returns (rows, skipped counts, settings). early: an EarlyCollect of the
    same folder, network and strictness, whose events are not read again."""
    try:
        with open(os.path.join(out, SETTINGS), encoding="utf-8") as f:
            settings = json.load(f)
    except (OSError, ValueError) as e:
        raise CatalogError("%s: not an output folder of holvec_catalog.py (%s)" % (out, e)) from None
    proj = parse_origin(settings["origin"]) if settings.get("origin") else None
    off = settings.get("off_grid")
    rows, extras, lines, skipped = [], [], [], {}
    for folder in settings["events"]:
        taken = early.done.get(folder) if early else None
        if taken:
            row, ex, line = taken
        else:
            row, ex = collect_event(out, folder, proj, OFF_GRID_KM if off is None else off, strict)
            line = None
        rows.append(row)
        extras.append(ex)
        lines.append(line)
        for k, v in ex["info"]["skipped"].items():
            skipped[k] = skipped.get(k, 0) + v
    writer = early.writer if early else QuakemlWriter(proj, network or settings.get("network") or "XX", iso_time,
                                                      safe_name)
    unwritten = writer.write(os.path.join(out, XML_NAME), rows, extras)
    for i, why in unwritten.items():
        rows[i].update(status="failed", message=printable(why))
        lines[i] = None
    with open(os.path.join(out, CSV_NAME), "w", newline="", encoding="utf-8") as f:
        f.write(csv_text([], header=True) + "".join(line or csv_text([r]) for line, r in zip(lines, rows)))
    return rows, skipped, settings


def summary(out, rows, skipped, settings=None):
    n = {s: sum(r["status"] == s for r in rows) for s in ("located", "suspect", "failed")}
    answered = [r for r in rows if r["status"] != "failed"]
    used_p = sum(int(r["n_p_picks"] or 0) for r in answered)
    used_s = sum(int(r["n_s_picks"] or 0) for r in answered)
    head = "holvec_catalog: %d events, %d located, %d suspect, %d failed; " % (
        len(rows), n["located"], n["suspect"], n["failed"])
    if "second S" in skipped:
        text = head + "%d P and %d S picks used, %d other picks skipped" % (used_p, used_s, skipped.get("other", 0))
    else:
        text = head + "%d P picks used, %d S and %d other picks skipped (S picks are located with --vps or " \
                      "--s-model)" % (used_p, skipped.get("S", 0), skipped.get("other", 0))
    if skipped.get("weight 0"):
        text += ", %d picks left out by their prior weight 0" % skipped["weight 0"]
    if skipped.get("unknown station") or skipped.get("second P") or skipped.get("second S"):
        text += ", %d picks at unlisted stations, %d second P picks" % (
            skipped.get("unknown station", 0), skipped.get("second P", 0))
        if "second S" in skipped:
            text += ", %d second S picks" % skipped["second S"]
    unlisted = (settings or {}).get("unlisted") or []
    if unlisted:
        text += "\n  stations with picks but not in the station list: %s%s" % (
            " ".join(map(printable, unlisted[:10])), " ..." if len(unlisted) > 10 else "")
    for why in (settings or {}).get("refused") or []:
        text += "\n  station refused: %s" % printable(why)
    text += "\n  catalogue: %s, %s" % (os.path.join(out, CSV_NAME), os.path.join(out, XML_NAME))
    for r in ({k: printable(r[k]) for k in ("event", "status", "warnings", "message")} for r in rows):
        if r["status"] == "located" and r["warnings"]:
            text += "\n  warned %s (not doubtful): %s" % (r["event"], r["warnings"])
        elif r["status"] == "suspect":
            text += "\n  suspect %s: %s" % (r["event"], r["warnings"])
        elif r["status"] == "failed":
            text += "\n  failed %s: %s" % (r["event"], r["message"])
            if r["warnings"]:
                text += "\n    warnings: %s" % r["warnings"]
    return text


def exit_status(rows):
    """1 when an event failed (with --strict suspect events count as failed)."""
    return 1 if any(r["status"] == "failed" for r in rows) else 0


# ----------------------------------------------------------------------- main

def _seconds(text):
    """A time limit [s] of the command line: finite, not negative."""
    try:
        v = float(text)
    except ValueError:
        v = -1.0
    if not (math.isfinite(v) and v >= 0):
        raise argparse.ArgumentTypeError("expected seconds, 0 or more, got %s" % text)
    return v


def _parser():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run", help="check the inputs, prepare the event folders, locate every event, collect")
    r.add_argument("picks", help="picks of all events, NLLOC_OBS layout; a blank line or a PUBLIC_ID line "
                                 "starts an event; a prior weight 0 leaves a pick out")
    r.add_argument("stations", help="station list: label x y z [km, z down], or with --geographic label "
                                    "latitude longitude elevation [deg, deg, m]; or GTSRCE statements "
                                    "(LATLON or XYZ, depth and elevation in km)")
    r.add_argument("model", help="velocity model (GVX), shared by every event")
    r.add_argument("params", help="parameter file of holvec, shared by every event (checked against "
                                  "the program's keys first)")
    r.add_argument("-o", "--out", required=True, help="output folder (created)")
    r.add_argument("--holvec", help="the holvec program (default: $HOLVEC_BIN, then beside this tool, "
                                    "then PATH)")
    r.add_argument("-j", "--jobs", type=int, default=0, help="events at once (default: the cores)")
    r.add_argument("--origin", help="LAT,LON[,X,Y]: the model frame's point (X, Y) [km, default 0, 0] "
                                    "lies at LAT, LON; gives the catalogue latitudes and longitudes")
    r.add_argument("--geographic", action="store_true", help="the station list holds latitude, "
                   "longitude and elevation (needs --origin)")
    way = r.add_mutually_exclusive_group()
    way.add_argument("--vps", type=float, help="locate with the S picks too, their travel times the "
                     "P times times this Vp/Vs ratio (holvec's Vps=)")
    way.add_argument("--s-model", metavar="FILE", help="locate with the S picks too, their travel "
                     "times solved in this S-velocity model on the model's grid (holvec's -S)")
    r.add_argument("--phase-map", metavar="MAP", help="phase names read as P and S, replacing the default "
                   "%s (NAME# is NAME followed by digits)" % DEFAULT_PHASE_MAP)
    r.add_argument("--off-grid", type=float, default=OFF_GRID_KM, metavar="KM", help="largest distance a "
                   "station with picks may lie outside the model's grid before its events are suspect "
                   "(default %g km; ten times as far is refused)" % OFF_GRID_KM)
    r.add_argument("--cache", help="travel-time table cache folder (default: OUT/tables)")
    r.add_argument("--network", default="XX", help="network code in QuakeML of plain station labels "
                   "(default XX); labels NET_STA_LOC and NET.STA.LOC.CHA carry their own codes")
    r.add_argument("--strict", action="store_true", help="a suspect event counts as failed")
    r.add_argument("--slurm", action="store_true", help="write the folders and a Slurm array job "
                   "script instead of running")
    r.add_argument("--cpus-per-task", type=int, default=4, help="threads per task with --slurm")
    r.add_argument("--event-timeout", type=_seconds, default=EVENT_TIMEOUT_S, metavar="SECONDS",
                   help="longest a run may take before it is stopped and its event failed (default %g s; "
                   "0: no limit), with --slurm too" % EVENT_TIMEOUT_S)
    r.add_argument("--one-process-per-event", action="store_true", help="one holvec run per event (with "
                   "--slurm one task per event) even where the program locates many events in one run "
                   "(its -E switch, used by default when its help lists it)")
    r.add_argument("--events-per-task", type=int, default=EVENTS_PER_TASK, metavar="N", help="with --slurm "
                   "and the many-event switch, events of one array task (default %d)" % EVENTS_PER_TASK)
    r.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    c = sub.add_parser("collect", help="gather the results of an output folder")
    c.add_argument("out", help="output folder written by run")
    c.add_argument("--strict", action="store_true", help="a suspect event counts as failed")
    return ap


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        if args.cmd == "collect":
            rows, skipped, settings = collect(args.out, strict=args.strict)
            print(summary(args.out, rows, skipped, settings))
            return exit_status(rows)
        holvec = find_holvec(args.holvec)
        if args.events_per_task < 1:
            raise CatalogError("--events-per-task must be 1 or more, got %d" % args.events_per_task)
        if args.slurm:
            check_script_paths(os.path.abspath(args.out), holvec)
        keys = program_keys(holvec)
        many = many_events(keys) and not args.one_process_per_event
        settings, infos, write_records = prepare_events(args, keys)
        if args.slurm:
            write_records()
            path, n = write_slurm(args.out, settings, holvec, args.cpus_per_task, args.event_timeout,
                                  args.events_per_task if many else 0)
            print("holvec_catalog: %d event folders and the job script %s (%d tasks); submit it with sbatch "
                  "%s, then run: %s collect %s" % (len(locatable(args.out, settings)), path, n, path, sys.argv[0],
                                                   args.out))
            return 0
        early = EarlyCollect(args.out, settings, infos, args.strict)
        synced = run_all(args.out, settings, holvec, args.jobs, not args.quiet and sys.stderr.isatty(),
                         args.event_timeout, many, [i["folder"] for i in infos if not i["error"]], early,
                         write_records)
        try:
            rows, skipped, settings = collect(args.out, strict=args.strict, early=early)
        finally:
            synced()
        print(summary(args.out, rows, skipped, settings))
        return exit_status(rows)
    except (CatalogError, OSError) as e:
        print("holvec_catalog: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
