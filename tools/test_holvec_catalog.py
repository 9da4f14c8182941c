#!/usr/bin/env python3
"""Tests of the catalogue tool: the local projection against published
lengths of a degree and its own round trip, the pick reader (exact relative
times across minute and day boundaries, malformed events, skipped phases),
the bundled catalogue located end to end with the built program (CSV rows
against each event's log, one answer per row against travel times in closed
form and the truth, QuakeML parsed back and validated against the schema,
the table cache read by later runs), NLLOC_OBS variants against one control
and other formats refused, the station readers, the inputs refused before
any event, suspect events and their warnings, a pick file with a malformed
event, the Slurm folders run task by task and collected, and the installed
commands run from another folder.
Run by CTest (tools/tools.cmake) with HOLVEC_BIN naming the built program,
HOLVEC_BUILD_DIR its build tree and HOLVEC_QUAKEML_XSD the schema.
Standard library only (and xmllint for the schema, skipped without it).
"""

import atexit
import csv
import datetime
import json
import math
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CATALOGUE = os.path.join(ROOT, "examples", "catalogue")
TOOL = os.path.join(HERE, "holvec_catalog.py")
sys.path.insert(0, HERE)

import holvec_catalog as hc  # noqa: E402

NS = {"q": hc.QML_NS, "b": hc.BED_NS}
HOLVEC = os.environ.get("HOLVEC_BIN", "")


# Every temporary folder of the run, removed when the tests end (kept when
# HOLVEC_KEEP_TMP is set, to look into a failure).
_TMPDIRS = []


@atexit.register
def _remove_tmpdirs():
    if not os.environ.get("HOLVEC_KEEP_TMP"):
        for d in _TMPDIRS:
            shutil.rmtree(d, ignore_errors=True)


def tmpdir():
    d = tempfile.mkdtemp(prefix="holvecCatalog")
    _TMPDIRS.append(d)
    if "-" in d:
        raise unittest.SkipTest("temporary folder %s holds a hyphen" % d)
    return d


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))


def tags(path):
    """First value of each tag of a log, as the catalogue reads it."""
    return {k: v[0] for k, v in hc.read_log(path).tags.items() if v}


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def run_catalogue(*extra):
    """Locates the bundled catalogue into a fresh folder, two events at once;
    returns the folder, the finished tool and the CSV rows (none on failure)."""
    out = os.path.join(tmpdir(), "cat")
    r = run_tool("run", *[os.path.join(CATALOGUE, f) for f in
                          ("picks.obs", "stations.txt", "catalogue.vel", "catalogue.rcp")],
                 "-o", out, "--holvec", HOLVEC, "--origin", "46.05,14.5", "--jobs", "2", *extra)
    return out, r, read_csv(os.path.join(out, hc.CSV_NAME)) if r.returncode == 0 else []


def read_truth():
    """Event folder name -> true x, y, z [km] and origin time [s since 1970]."""
    truth = {}
    with open(os.path.join(CATALOGUE, "truth.txt")) as f:
        for line in f:
            if not line.startswith("#"):
                w = line.split()
                truth["ev%04d" % int(w[0])] = [float(a) for a in w[1:5]]
    return truth


def epoch(iso):
    """Seconds since 1970 of a catalogue time."""
    t = datetime.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ")
    return t.replace(tzinfo=datetime.timezone.utc).timestamp()


def pick_line(label, phase, date, hm, sec, err="2.00e-02"):
    return "%-6s ?    ?    ? %-6s ? %s %s %s GAU %s -1.00e+00 -1.00e+00 -1.00e+00\n" % (
        label, phase, date, hm, sec, err)


class ProjectionTest(unittest.TestCase):
    def test_lengths_of_a_degree_match_the_ellipsoid(self):
        # A tenth of a degree of longitude on the equator is a * pi / 1800
        # (the projection's scale there is 1 + 8e-7); one degree of latitude
        # centred on 45 deg is 111.132 km (WGS84 meridian arc).
        p = hc.Projection(0.0, 0.0)
        x, y = p.forward(0.0, 0.1)
        self.assertAlmostEqual(x, 6378.137 * math.pi / 1800.0, delta=1e-4)
        self.assertAlmostEqual(y, 0.0, delta=1e-12)
        p = hc.Projection(44.5, 10.0)
        _x, y = p.forward(45.5, 10.0)
        self.assertAlmostEqual(y, 111.132, delta=0.002)

    def test_round_trip_within_a_millimetre(self):
        # The forward and inverse series agree to 0.8 mm within 100 km.
        for lat0, lon0 in ((46.05, 14.5), (-33.9, 151.2), (64.1, -21.9), (0.0, 179.9)):
            p = hc.Projection(lat0, lon0, 20.0, 20.0)
            for dx, dy in ((0, 0), (35.0, -12.0), (-80.0, 60.0), (100.0, 100.0)):
                lat, lon = p.inverse(20.0 + dx, 20.0 + dy)
                x, y = p.forward(lat, lon)
                self.assertAlmostEqual(x, 20.0 + dx, delta=2e-6)
                self.assertAlmostEqual(y, 20.0 + dy, delta=2e-6)
                lat2, lon2 = p.inverse(x, y)
                self.assertAlmostEqual(lat2, lat, delta=2e-8)
                self.assertAlmostEqual((lon2 - lon + 180) % 360 - 180, 0.0, delta=2e-8)

    def test_bad_origins_are_refused(self):
        for text in ("46", "46,14,1", "a,b", "95,14", "nan,14"):
            with self.assertRaises(hc.CatalogError):
                hc.parse_origin(text)


class PickReaderTest(unittest.TestCase):
    def test_events_times_and_errors(self):
        d = tmpdir()
        path = os.path.join(d, "p.obs")
        write(path, "# a comment line\n"
              + pick_line("AA", "P", "20261231", "2359", "59.9000")
              + pick_line("BB", "P", "20270101", "0000", "0.1001")
              + pick_line("BB", "S", "20270101", "0000", "2.0")
              + "\n\n"
              + "PUBLIC_ID quake_7\n\n"
              + pick_line("AA", "P", "20260301", "0154", "31.7553")
              + "AA ? ? ? P ? 2026031 0154 31.7 GAU 0.02 -1 -1 -1\n"
              + "\n"
              + "AA ? ? P\n")
        ev = hc.read_picks(path)
        self.assertEqual(len(ev), 3)
        self.assertIsNone(ev[0]["error"])
        t = [p["time"] for p in ev[0]["picks"]]
        self.assertEqual(t[1] - t[0], Decimal("0.2001"))
        self.assertEqual(ev[1]["id"], "quake_7")
        self.assertIn("p.obs line 10", ev[1]["error"])
        self.assertIn("p.obs line 12", ev[2]["error"])
        self.assertIn("at least 11 fields", ev[2]["error"])

    def test_station_file_keeps_the_digits_and_skips_other_phases(self):
        stations = [("AA", "1.5", "2", "0"), ("BB", "3", "4", "0.25"), ("CC", "5", "6", "0")]
        ev = {"picks": [
            {"label": "AA", "phase": "P", "time": Decimal("1772323259.9000"), "sigma": 0.02},
            {"label": "BB", "phase": "Pg", "time": Decimal("1772323260.1001"), "sigma": 0.05},
            {"label": "BB", "phase": "S", "time": Decimal("1772323262.0"), "sigma": 0.05},
            {"label": "CC", "phase": "P", "time": Decimal("1772323261.0"), "sigma": 0.0},
            {"label": "CC", "phase": "Pn", "time": Decimal("1772323260.5"), "sigma": 0.03},
            {"label": "ZZ", "phase": "P", "time": Decimal("1772323260.0"), "sigma": 0.02},
            {"label": "AA", "phase": "PcP", "time": Decimal("1772323290.0"), "sigma": 0.02}]}
        picks, skipped, index = hc.select_picks(ev, stations)
        self.assertEqual(skipped, {"S": 1, "other": 1, "unknown station": 1, "second P": 1})
        text, ref = hc.station_file(picks, stations, index)
        self.assertEqual(ref, Decimal("1772323259.9000"))
        self.assertEqual(text, "1 1.5 2 0 0.0000 0.0004\n2 3 4 0.25 0.2001 0.0025\n"
                               "3 5 6 0 0.6000 0.0009\n")

    def test_s_picks_pass_through_with_a_way_to_s_times(self):
        stations = [("AA", "1.5", "2", "0"), ("BB", "3", "4", "0.25"), ("CC", "5", "6", "0")]
        ev = {"picks": [
            {"label": "AA", "phase": "P", "time": Decimal("100.0"), "sigma": 0.02},
            {"label": "BB", "phase": "Sg", "time": Decimal("103.5"), "sigma": 0.05},
            {"label": "BB", "phase": "S", "time": Decimal("103.0"), "sigma": 0.04},
            {"label": "AA", "phase": "S", "time": Decimal("102.25"), "sigma": 0.0},
            {"label": "CC", "phase": "Pn", "time": Decimal("101.0"), "sigma": 0.03},
            {"label": "CC", "phase": "SmS", "time": Decimal("104.0"), "sigma": 0.03}]}
        picks, skipped, index = hc.select_picks(ev, stations, True)
        # SmS is no first arrival: not in the phase map, so "other".
        self.assertEqual(skipped, {"S": 0, "other": 1, "unknown station": 0, "second P": 0, "second S": 1})
        self.assertEqual([(p["label"], p["phase"]) for p in picks],
                         [("AA", "P"), ("AA", "S"), ("BB", "S"), ("CC", "Pn")])
        text, ref = hc.station_file(picks, stations, index, True)
        self.assertEqual(ref, Decimal("100.0"))
        self.assertEqual(text, "1 1.5 2 0 0.0 P 0.0004\n1 1.5 2 0 2.25 S 1\n2 3 4 0.25 3.0 S 0.0016\n"
                               "3 5 6 0 1.0 P 0.0009\n")
        # Without a way to S times they are skipped, as before.
        picks, skipped, _ = hc.select_picks(ev, stations)
        self.assertEqual(([p["label"] for p in picks], skipped["S"]), (["AA", "CC"], 3))
        base = hc.holvec_args({})
        self.assertEqual(base, hc.HOLVEC_ARGS)
        self.assertEqual(hc.holvec_args({"vps": 1.73}), [w for w in base if w not in ("Fdi=1", "-q")]
                         + ["Fdi=2", "Vps=1.73", "-q"])
        self.assertEqual(hc.holvec_args({"vps": None, "s_model": True})[-3:], ["Fdi=2", "-S../model_s.vel", "-q"])

    def test_records_are_written_as_json_writes_them(self):
        cases = [{}, [], "", None, True, 0, -7, 0.1, 1e300, -0.0, float("nan"), float("inf"), -float("inf"),
                 {"id": "x\udcff\u00e9\n\"\\\x01", "error": None, "picks": [], "skipped": {"weight 0": 0}},
                 {"a": [1, [2, {}], {"k": [None, False]}], "t": (1.5, "b")},
                 # Keys that are not text, and what JSON cannot hold, take json's own path.
                 {1: "a", "b": {2.5: None}}, {"s": {1, 2}}]
        for value in cases:
            with self.subTest(repr(value)[:40]):
                try:
                    expect = json.dumps(value, indent=1)
                except TypeError:
                    with self.assertRaises(TypeError):
                        hc.json_text(value)
                    continue
                self.assertEqual(hc.json_text(value), expect)

    def test_folder_names_are_safe_for_the_key_search(self):
        for raw in ("ev-Dx", "a=b", "smi:local/ev 1", "-q", "..", "Ok_1.2"):
            n = hc.safe_name(raw)
            self.assertNotIn("=", n)
            self.assertNotIn("-", n)
            self.assertRegex(n, r"^[A-Za-z0-9_.]+$")
        self.assertEqual(hc.safe_name("Ok_1.2"), "Ok_1.2")


@unittest.skipUnless(HOLVEC and os.access(HOLVEC, os.X_OK), "HOLVEC_BIN does not name the built program")
class CatalogueRunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out, cls.r, cls.rows = run_catalogue("--network", "SY")

    def test_every_event_located_and_skipped_phases_counted(self):
        self.assertEqual(self.r.returncode, 0, self.r.stderr + self.r.stdout)
        self.assertEqual(len(self.rows), 20)
        self.assertIn("20 events, 20 located, 0 suspect, 0 failed; 200 P picks used, 100 S and 0 other picks skipped",
                      self.r.stdout)

    def test_rows_agree_with_each_events_log(self):
        # The bundled settings refine: each row's answer is the refined one
        # (log tags #Q..), the node's kept under node_ (tags #C.., #E..).
        refined = {"x_km": "Q8", "y_km": "Qa", "z_km": "Qc", "mean_x_km": "Q9", "mean_y_km": "Qb",
                   "mean_z_km": "Qd", "sd_x_km": "Qg", "sd_y_km": "Qh", "sd_z_km": "Qi", "corr_xy": "Qj",
                   "corr_xz": "Qk", "corr_yz": "Ql", "rms_s": "Q5", "depth_km": "Qc"}
        node = {"node_x_km": "C8", "node_y_km": "Ca", "node_z_km": "Cc", "node_mean_x_km": "C9",
                "node_mean_y_km": "Cb", "node_mean_z_km": "Cd", "node_sd_x_km": "E1", "node_sd_y_km": "E2",
                "node_sd_z_km": "E3", "node_corr_xy": "E4", "node_corr_xz": "E5", "node_corr_yz": "E6",
                "node_rms_s": "C2", "n_stations": "D0"}
        for row in self.rows:
            ev = os.path.join(self.out, row["event"])
            t = tags(os.path.join(ev, hc.LOG))
            with open(os.path.join(ev, hc.EVENT)) as f:
                info = json.load(f)
            self.assertEqual((row["status"], row["answer"], row["warnings"]), ("located", "refined", ""))
            for col, tag in list(refined.items()) + list(node.items()):
                self.assertEqual(row[col], t[tag], (row["event"], col))
            # The 68 % regions of both answers: the refined ones (#U7, #U8)
            # in the row's columns, the node's (#U3, #U4) under node_.
            lines = hc.read_log(os.path.join(ev, hc.LOG)).tags
            regions = ["ell68_major_km", "ell68_intermediate_km", "ell68_minor_km", "ell68_azimuth_deg",
                       "ell68_plunge_deg", "ell68_rotation_deg"]
            horizontal = ["hor68_major_km", "hor68_minor_km", "hor68_azimuth_deg", "dep68_half_km"]
            for prefix, etag, htag in (("", "U7", "U8"), ("node_", "U3", "U4")):
                got = [row[prefix + c] for c in regions + horizontal]
                self.assertEqual(got, lines[etag] + lines[htag], (row["event"], prefix))
                self.assertTrue(all(math.isfinite(float(v)) for v in got), (row["event"], got))
                major, mid, minor = (float(v) for v in got[:3])
                self.assertTrue(major >= mid >= minor > 0, (row["event"], got))
            ref = Decimal(info["reference"])
            self.assertEqual(row["origin_time_utc"], hc.iso_time(ref + Decimal(t["Qe"])))
            self.assertEqual(row["node_origin_time_utc"], hc.iso_time(ref + Decimal(t["Ce"])))
            # The first table of each run was solved or read; after the first
            # event every table is in the cache.
            self.assertEqual(int(t["T2"]) + int(t["T3"]), 10)

    def test_locations_near_the_truth(self):
        truth = read_truth()
        for row in self.rows:
            x, y, z, t0 = truth[row["event"]]
            # The bundled parameters use the factored sweeps from the stations'
            # own positions: the answer within 1 km (measured 0.04-0.59 km
            # with 0.02 s pick noise) and the origin time within 0.25 s
            # (measured -0.13 to +0.06 s); swapped axes or a pick read in the
            # wrong minute would miss by far more.
            d = math.dist((x, y, z), (float(row["x_km"]), float(row["y_km"]), float(row["z_km"])))
            self.assertLess(d, 1.0, row["event"])
            self.assertLess(abs(epoch(row["origin_time_utc"]) - t0), 0.25, row["event"])

    def test_each_row_is_one_answer_within_its_spreads(self):
        # The origin time of a row is the one of that row's position: the
        # mean of pick time minus travel time from it (equal pick errors,
        # Gaussian misfit), the travel times those of the bundled gradient
        # v = 5.5 + 0.05 z km/s in closed form, t = acosh(1 + g^2 R^2 /
        # (2 v_s v_r)) / g. Node and refined answers differ by up to 67 ms;
        # the grid's travel times are within 5 ms of the closed form.
        stations = {s[0]: tuple(map(float, s[1:4])) for s in
                    hc.read_stations(os.path.join(CATALOGUE, "stations.txt"))}

        def implied_origin(info, x, y, z):
            v0, g = 5.5, 0.05
            lags = []
            for p in info["picks"]:
                sx, sy, sz = stations[p["label"]]
                r = math.dist((x, y, z), (sx, sy, sz))
                tt = math.acosh(1 + g * g * r * r / (2 * (v0 + g * z) * (v0 + g * sz))) / g
                lags.append(float(Decimal(p["time"])) - tt)
            return sum(lags) / len(lags)

        truth, inside = read_truth(), 0
        for row in self.rows:
            with open(os.path.join(self.out, row["event"], hc.EVENT)) as f:
                info = json.load(f)
            for prefix in ("", "node_"):
                pos = [float(row[prefix + c + "_km"]) for c in "xyz"]
                self.assertAlmostEqual(epoch(row[prefix + "origin_time_utc"]), implied_origin(info, *pos),
                                       delta=0.006, msg=(row["event"], prefix))
            x, y, _z, _t = truth[row["event"]]
            inside += abs(float(row["x_km"]) - x) <= 3 * float(row["sd_x_km"])
            inside += abs(float(row["y_km"]) - y) <= 3 * float(row["sd_y_km"])
        # Measured 40 of 40 with the refined spreads (26 with the node's).
        self.assertGreaterEqual(inside, 38)

    def test_quakeml_parses_back_to_the_csv(self):
        root = ET.parse(os.path.join(self.out, hc.XML_NAME)).getroot()
        self.assertEqual(root.tag, "{%s}quakeml" % hc.QML_NS)
        events = root.findall("b:eventParameters/b:event", NS)
        self.assertEqual(len(events), len(self.rows))
        for ev, row in zip(events, self.rows):
            # The bundled runs refine: the origin is the refined estimate.
            t = tags(os.path.join(self.out, row["event"], hc.LOG))
            o = ev.find("b:origin", NS)
            self.assertEqual(ev.findtext("b:preferredOriginID", namespaces=NS), o.get("publicID"))
            self.assertEqual(o.findtext("b:time/b:value", namespaces=NS), row["origin_time_utc"])
            self.assertAlmostEqual(float(o.findtext("b:latitude/b:value", namespaces=NS)), float(row["latitude_deg"]))
            self.assertAlmostEqual(float(o.findtext("b:longitude/b:value", namespaces=NS)),
                                   float(row["longitude_deg"]))
            self.assertAlmostEqual(float(o.findtext("b:depth/b:value", namespaces=NS)), 1000 * float(row["z_km"]),
                                   delta=0.05)
            self.assertAlmostEqual(float(o.findtext("b:depth/b:uncertainty", namespaces=NS)),
                                   1000 * float(t["Qi"]), delta=0.1)
            self.assertAlmostEqual(float(o.findtext("b:quality/b:standardError", namespaces=NS)), float(t["Q5"]))
            # The uncertainty is the refined answer's 68 % ellipsoid (#U7)
            # and horizontal ellipse (#U8), lengths in metres.
            lines = hc.read_log(os.path.join(self.out, row["event"], hc.LOG)).tags
            u = o.find("b:originUncertainty", NS)
            ell = [float(u.findtext("b:confidenceEllipsoid/b:" + n, namespaces=NS)) for n in
                   ("semiMajorAxisLength", "semiIntermediateAxisLength", "semiMinorAxisLength",
                    "majorAxisAzimuth", "majorAxisPlunge", "majorAxisRotation")]
            want = [float(v) for v in lines["U7"]]
            for k, (g, w) in enumerate(zip(ell, want)):
                self.assertAlmostEqual(g, 1000 * w if k < 3 else w, delta=0.05 if k < 3 else 1e-9)
            hor = [float(u.findtext("b:" + n, namespaces=NS)) for n in
                   ("maxHorizontalUncertainty", "minHorizontalUncertainty", "azimuthMaxHorizontalUncertainty",
                    "horizontalUncertainty")]
            want = [float(v) for v in lines["U8"]]
            for g, w in zip(hor, [1000 * want[0], 1000 * want[1], want[2], 1000 * want[0]]):
                self.assertAlmostEqual(g, w, delta=0.05)
            self.assertEqual((u.findtext("b:preferredDescription", namespaces=NS),
                              u.findtext("b:confidenceLevel", namespaces=NS)), ("confidence ellipsoid", "68"))
            picks = {p.get("publicID"): p for p in ev.findall("b:pick", NS)}
            arrivals = o.findall("b:arrival", NS)
            self.assertEqual(len(arrivals), int(row["n_stations"]))
            stations = {s[0]: s for s in hc.read_stations(os.path.join(CATALOGUE, "stations.txt"))}
            x0, y0 = float(row["x_km"]), float(row["y_km"])
            res = hc.read_residuals(os.path.join(self.out, row["event"], hc.RES), "REF")
            for a in arrivals:
                p = picks[a.findtext("b:pickID", namespaces=NS)]
                label = p.find("b:waveformID", NS).get("stationCode")
                self.assertEqual(p.find("b:waveformID", NS).get("networkCode"), "SY")
                num = int(label[2:])
                self.assertAlmostEqual(float(a.findtext("b:timeResidual", namespaces=NS)), res[(num, "P")],
                                       places=6)
                self.assertEqual(a.findtext("b:phase", namespaces=NS), "P")
                # Distance in degrees of the 6371 km sphere, azimuth from north (y).
                sx, sy = (float(v) for v in stations[label][1:3])
                self.assertAlmostEqual(float(a.findtext("b:distance", namespaces=NS)) * 6371 * math.pi / 180,
                                       math.hypot(sx - x0, sy - y0), delta=1e-3)
                az = math.degrees(math.atan2(sx - x0, sy - y0)) % 360
                self.assertAlmostEqual(float(a.findtext("b:azimuth", namespaces=NS)), az, delta=0.01)
            q = o.find("b:quality", NS)
            dist = [float(a.findtext("b:distance", namespaces=NS)) for a in arrivals]
            self.assertEqual((float(q.findtext("b:minimumDistance", namespaces=NS)),
                              float(q.findtext("b:maximumDistance", namespaces=NS))), (min(dist), max(dist)))
            az = sorted(float(a.findtext("b:azimuth", namespaces=NS)) for a in arrivals)
            gap = max([b - a for a, b in zip(az, az[1:])] + [az[0] + 360 - az[-1]])
            self.assertAlmostEqual(float(q.findtext("b:azimuthalGap", namespaces=NS)), gap, delta=0.02)
            # The projection's inverse of the model position gives the epicentre.
            x, y = hc.parse_origin("46.05,14.5").forward(float(row["latitude_deg"]), float(row["longitude_deg"]))
            self.assertAlmostEqual(x, float(row["x_km"]), delta=1e-4)
            self.assertAlmostEqual(y, float(row["y_km"]), delta=1e-4)

    def test_quakeml_validates_against_the_schema(self):
        xmllint_validates(self, os.path.join(self.out, hc.XML_NAME))

    def test_runs_without_the_refinement_give_the_node(self):
        # Three events with the bundled settings but no refinement, from the
        # warm cache of the class: no refined columns, the QuakeML origin at
        # the maximum-likelihood node with the joint block's residuals.
        d = tmpdir()
        with open(os.path.join(CATALOGUE, "picks.obs")) as f:
            write(os.path.join(d, "p.obs"), "\n\n".join(f.read().split("\n\n")[:3]) + "\n")
        with open(os.path.join(CATALOGUE, "catalogue.rcp")) as f:
            write(os.path.join(d, "p.rcp"), "".join(l for l in f if not l.startswith("Lrf=")))
        out = os.path.join(d, "out")
        r = run_tool("run", os.path.join(d, "p.obs"), os.path.join(CATALOGUE, "stations.txt"),
                     os.path.join(CATALOGUE, "catalogue.vel"), os.path.join(d, "p.rcp"), "-o", out,
                     "--holvec", HOLVEC, "--origin", "46.05,14.5", "--cache", os.path.join(self.out, hc.TABLES))
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        rows = read_csv(os.path.join(out, hc.CSV_NAME))
        events = ET.parse(os.path.join(out, hc.XML_NAME)).getroot().findall("b:eventParameters/b:event", NS)
        self.assertEqual(len(rows), 3)
        for k, (row, ev) in enumerate(zip(rows, events)):
            t = tags(os.path.join(out, row["event"], hc.LOG))
            self.assertEqual(t["T3"], "0")
            self.assertNotIn("Q8", t)
            self.assertEqual(row["answer"], "node")
            for col in ("origin_time_utc", "x_km", "y_km", "z_km", "sd_x_km", "corr_xy", "rms_s"):
                # The node's answer, the one the refining runs keep beside their refined one.
                self.assertEqual(row[col], row["node_" + col])
                self.assertEqual(row[col], self.rows[k]["node_" + col])
            o = ev.find("b:origin", NS)
            self.assertEqual(o.findtext("b:time/b:value", namespaces=NS), row["origin_time_utc"])
            self.assertAlmostEqual(float(o.findtext("b:depth/b:value", namespaces=NS)), 1000 * float(row["z_km"]),
                                   delta=0.05)
            lat, _lon = hc.parse_origin("46.05,14.5").inverse(float(row["x_km"]), float(row["y_km"]))
            self.assertAlmostEqual(float(row["latitude_deg"]), lat, places=6)
            res = hc.read_residuals(os.path.join(out, row["event"], hc.RES))
            got = [float(a.findtext("b:timeResidual", namespaces=NS)) for a in o.findall("b:arrival", NS)]
            self.assertEqual(got, [res[k2] for k2 in sorted(res)])

    def test_warm_cache_reads_every_table(self):
        ev = os.path.join(self.out, self.rows[-1]["event"])
        subprocess.run(["holvec"] + hc.HOLVEC_ARGS, executable=HOLVEC, cwd=ev, check=True,
                       env=dict(os.environ, OMP_NUM_THREADS="1"))
        t = tags(os.path.join(ev, hc.LOG))
        self.assertEqual((t["T2"], t["T3"]), ("10", "0"))
        self.assertEqual(len(os.listdir(os.path.join(self.out, hc.TABLES))), 10)


@unittest.skipUnless(HOLVEC and os.access(HOLVEC, os.X_OK), "HOLVEC_BIN does not name the built program")
class PhaseCatalogueTest(unittest.TestCase):
    """The bundled catalogue with its S picks (every second station) located
    with the ratio form: each arrival reaches the program and comes back in
    the residua and the QuakeML with its phase."""

    @classmethod
    def setUpClass(cls):
        cls.out, cls.r, cls.rows = run_catalogue("--vps", "1.73")

    def test_s_picks_are_located_and_listed_with_their_phase(self):
        self.assertEqual(self.r.returncode, 0, self.r.stderr + self.r.stdout)
        self.assertIn("20 events, 20 located, 0 suspect, 0 failed; 200 P and 100 S picks used, 0 other picks skipped",
                      self.r.stdout)
        root = ET.parse(os.path.join(self.out, hc.XML_NAME)).getroot()
        events = root.findall("b:eventParameters/b:event", NS)
        self.assertEqual(len(events), 20)
        for ev, row in zip(events, self.rows):
            t = tags(os.path.join(self.out, row["event"], hc.LOG))
            self.assertEqual((row["n_stations"], row["n_p_picks"], row["n_s_picks"]), ("10", "10", "5"))
            self.assertEqual((t["D0"], t["J1"], t["J2"], t["J3"]), ("15", "10", "5", "1.73"))
            # The S tables are the P tables scaled: no table beyond the 10 P ones.
            self.assertEqual(int(t["T2"]) + int(t["T3"]), 10)
            o = ev.find("b:origin", NS)
            self.assertEqual(o.findtext("b:quality/b:usedPhaseCount", namespaces=NS), "15")
            self.assertEqual(o.findtext("b:quality/b:usedStationCount", namespaces=NS), "10")
            picks = {p.get("publicID"): p for p in ev.findall("b:pick", NS)}
            self.assertEqual(len(picks), 15)
            res = hc.read_residuals(os.path.join(self.out, row["event"], hc.RES), "REF")
            self.assertEqual(sorted(k[1] for k in res), ["P"] * 10 + ["S"] * 5)
            phases = []
            for a in o.findall("b:arrival", NS):
                p = picks[a.findtext("b:pickID", namespaces=NS)]
                phase = a.findtext("b:phase", namespaces=NS)
                self.assertEqual(p.findtext("b:phaseHint", namespaces=NS), phase)
                num = int(p.find("b:waveformID", NS).get("stationCode")[2:])
                self.assertAlmostEqual(float(a.findtext("b:timeResidual", namespaces=NS)),
                                       res[(num, phase[0])], places=6)
                phases.append(phase)
            self.assertEqual(sorted(phases), ["P"] * 10 + ["S"] * 5)


@unittest.skipUnless(HOLVEC and os.access(HOLVEC, os.X_OK), "HOLVEC_BIN does not name the built program")
class FailureAndSlurmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One table cache for the class, kept outside the output folders.
        cls.cache = os.path.join(tmpdir(), "shared_tables")

    def setUp(self):
        self.d = tmpdir()
        with open(os.path.join(CATALOGUE, "picks.obs")) as f:
            blocks = f.read().split("\n\n")
        # Three events: the second with a pick line cut short, the third with
        # only two P picks left.
        bad = blocks[1].split("\n")
        bad[3] = " ".join(bad[3].split()[:8])
        few = [l for l in blocks[2].split("\n") if l.split()[4] == "P"][:2]
        write(os.path.join(self.d, "p.obs"), "\n\n".join([blocks[0], "\n".join(bad), "\n".join(few)]) + "\n")
        self.inputs = [os.path.join(self.d, "p.obs")] + [os.path.join(CATALOGUE, f) for f in
                                                        ("stations.txt", "catalogue.vel", "catalogue.rcp")]
        self.inputs += ["--cache", self.cache]

    def check_failures(self, out, r):
        self.assertEqual(r.returncode, 1, r.stderr + r.stdout)
        self.assertIn("3 events, 1 located, 0 suspect, 2 failed", r.stdout)
        rows = read_csv(os.path.join(out, hc.CSV_NAME))
        self.assertEqual([x["status"] for x in rows], ["located", "failed", "failed"])
        self.assertIn("p.obs line", rows[1]["message"])
        self.assertIn("at least 11 fields", rows[1]["message"])
        self.assertIn("2 P picks at listed stations, at least 3 needed", rows[2]["message"])
        root = ET.parse(os.path.join(out, hc.XML_NAME)).getroot()
        events = root.findall("b:eventParameters/b:event", NS)
        self.assertEqual(len(events), 3)
        self.assertIsNone(events[1].find("b:origin", NS))
        self.assertIn("location failed", events[1].findtext("b:comment/b:text", namespaces=NS))
        self.assertEqual(len(events[2].findall("b:pick", NS)), 0)

    def test_malformed_event_is_listed_and_the_others_located(self):
        out = os.path.join(self.d, "run")
        self.check_failures(out, run_tool("run", *self.inputs, "-o", out, "--holvec", HOLVEC))

    def test_failed_run_gives_the_programs_message(self):
        out = os.path.join(self.d, "run")
        write(os.path.join(self.d, "bad.rcp"), "Cp=0\n")
        r = run_tool("run", self.inputs[0], self.inputs[1], self.inputs[2], os.path.join(self.d, "bad.rcp"),
                     "-o", out, "--holvec", HOLVEC, "--cache", self.cache)
        self.assertEqual(r.returncode, 1)
        rows = read_csv(os.path.join(out, hc.CSV_NAME))
        self.assertEqual(rows[0]["status"], "failed")
        self.assertIn("Scale Cp= must be greater than 0", rows[0]["message"])

    def test_slurm_folders_run_task_by_task_then_collected(self):
        out = os.path.join(self.d, "slurm")
        r = run_tool("run", *self.inputs, "-o", out, "--holvec", HOLVEC, "--slurm", "--cpus-per-task", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        script = os.path.join(out, hc.SLURM)
        with open(script) as f:
            text = f.read()
        self.assertIn("#SBATCH --array=1-1\n", text)
        self.assertFalse(os.path.exists(os.path.join(out, "ev0001", hc.LOG)))
        if shutil.which("bash") is None:
            self.skipTest("no bash to play the scheduler")
        subprocess.run(["bash", script], check=True, env=dict(os.environ, SLURM_ARRAY_TASK_ID="1"))
        self.check_failures(out, run_tool("collect", out))


def catalogue_blocks(n):
    """The first n events of the bundled pick file, each a list of lines."""
    with open(os.path.join(CATALOGUE, "picks.obs")) as f:
        return [b.strip("\n").split("\n") for b in f.read().split("\n\n")[:n]]


# The columns of one answer, compared between a variant and its control.
ANSWER_COLUMNS = ("origin_time_utc", "x_km", "y_km", "z_km", "sd_x_km", "sd_z_km", "corr_xy", "n_p_picks")


def renamed(lines, names):
    """Pick lines with their P phases renamed in turn to names."""
    out, k = [], 0
    for line in lines:
        w = line.split()
        if w[4] == "P":
            w[4], k = names[k % len(names)], k + 1
        out.append(" ".join(w))
    return out


def with_weights(lines):
    """Pick lines with an explicit prior weight 1."""
    return [l + " 1.00e+00" for l in lines]


@unittest.skipUnless(HOLVEC and os.access(HOLVEC, os.X_OK), "HOLVEC_BIN does not name the built program")
class PickVariantTest(unittest.TestCase):
    """NLLOC_OBS as networks write it, each variant of two bundled events
    against the control: the same answers, or one refusal naming the format."""

    @classmethod
    def setUpClass(cls):
        cls.d = tmpdir()
        cls.cache = os.path.join(cls.d, "tables")
        cls.blocks = catalogue_blocks(2)
        cls.control = cls.locate("control", "\n\n".join("\n".join(b) for b in cls.blocks) + "\n")

    @classmethod
    def locate(cls, name, text, *extra):
        path = os.path.join(cls.d, name + ".obs")
        with open(path, "w", newline="") as f:
            f.write(text)
        out = os.path.join(cls.d, name)
        r = run_tool("run", path, *[os.path.join(CATALOGUE, f) for f in
                                    ("stations.txt", "catalogue.vel", "catalogue.rcp")],
                     "-o", out, "--holvec", HOLVEC, "--cache", cls.cache, *extra)
        rows = read_csv(os.path.join(out, hc.CSV_NAME)) if os.path.exists(os.path.join(out, hc.CSV_NAME)) else []
        return r, rows

    def test_layouts_weights_events_and_phase_names_give_the_control_answer(self):
        b1, b2 = self.blocks
        # An earlier, wrong P at ST03 would replace the right one as the
        # station's first P; with prior weight 0 it is left out.
        wrong = b1[0].split()
        wrong[0], wrong[8] = "ST03", "%.4f" % (float(wrong[8]) - 1.5)
        weighted = with_weights(b1) + [" ".join(wrong[:14]) + " 0.00e+00"]
        cases = [
            ("CRLF line ends", "\r\n".join(b1) + "\r\n\r\n" + "\r\n".join(b2) + "\r\n", (), 0),
            ("tabs and runs of blanks", "\n".join(l.replace("   ", "\t").replace(" ", "  ") for l in b1)
             + "\n\n" + "\n".join(l.replace(" ", "\t") for l in b2) + "\n", (), 0),
            ("comment lines", "# picks of two events\n" + "\n".join(b1[:3] + ["# reviewed"] + b1[3:])
             + "\n\n# second\n" + "\n".join(b2) + "\n", (), 0),
            ("prior weight 0 leaves the pick out", "\n".join(weighted) + "\n\n" + "\n".join(with_weights(b2))
             + "\n", (), 1),
            ("PUBLIC_ID without a blank line", "PUBLIC_ID quake_a\n" + "\n".join(b1) + "\nPUBLIC_ID quake_b\n"
             + "\n".join(b2) + "\n", (), 0),
            ("phase names p, Pg, Pn, Pb, P1", "\n".join(renamed(b1, ["p", "Pg", "Pn", "Pb", "P1"])) + "\n\n"
             + "\n".join(renamed(b2, ["P2", "P"])) + "\n", (), 0),
            ("a phase map of the user's", "\n".join(renamed(b1, ["Px"])) + "\n\n" + "\n".join(renamed(b2, ["Px"]))
             + "\n", ("--phase-map", "P=Px;S=Sx"), 0),
        ]
        want = [[c[col] for col in ANSWER_COLUMNS] for c in self.control[1]]
        self.assertEqual(len(want), 2, self.control[0].stderr)
        for k, (name, text, extra, weight0) in enumerate(cases):
            with self.subTest(name):
                r, rows = self.locate("v%d" % k, text, *extra)
                self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
                self.assertEqual([[row[col] for col in ANSWER_COLUMNS] for row in rows], want)
                self.assertEqual(rows[0]["n_weight0_picks"], str(weight0))
                if weight0:
                    self.assertIn("%d picks left out by their prior weight 0" % weight0, r.stdout)
                if "PUBLIC_ID" in name:
                    self.assertEqual([row["event"] for row in rows], ["quake_a", "quake_b"])

    def test_other_formats_are_refused_once_naming_the_format(self):
        nordic = (" 2026 0301 0154 29.5 L  46.201  14.885 12.8  TES  5 0.1".ljust(79) + "1\n"
                  + " STAT SP IPHASW D HRMM SECON CODA AMPLIT PERI AZIMU VELO AIN AR TRES W  DIS CAZ7\n"
                  + " ST01 SZ IP   U  0154 31.76".ljust(80) + "\n")
        cases = [
            ("HYPO71", "ST01IPU0 260301015431.76\nST02IPD0 260301015434.54\n\n"),
            ("Hypoinverse", "20260301015429472046 1205 14 5309  1284\n"
                            "ST01 SY  HHZ IPU0202603010154 3176\n"),
            ("Nordic", nordic),
        ]
        for k, (fmt, text) in enumerate(cases):
            with self.subTest(fmt):
                r, rows = self.locate("f%d" % k, text)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn("f%d.obs line 1: this is a %s pick file; expected NLLOC_OBS pick lines" % (k, fmt),
                              r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.d, "f%d" % k)))


class StationReaderTest(unittest.TestCase):
    def test_list_and_both_gtsrce_forms(self):
        d = tmpdir()
        path = os.path.join(d, "s.txt")
        # GTSRCE: depth and elevation in km, the station at depth - elevation.
        write(path, "# label x y z\nAA 1.5 2 0.1\nGTSRCE BB XYZ 3.0 4.0 0.0 0.25\n"
                    "GTSRCE SY_CC_-- LATLON 46.1 14.6 0.0 0.5\n")
        proj = hc.parse_origin("46.05,14.5,10,10")
        got = hc.read_stations(path, proj)
        cx, cy = proj.forward(46.1, 14.6)
        self.assertEqual([s[:4] for s in got], [("AA", "1.5", "2", "0.1"), ("BB", "3.000000", "4.000000", "-0.250000"),
                                               ("SY_CC_--", "%.6f" % cx, "%.6f" % cy, "-0.500000")])
        self.assertEqual([s[5] for s in got], [2, 3, 4])
        bad = [("GTSRCE DD LATLON 46 14 0\n", "expected GTSRCE label LATLON"),
               ("GTSRCE DD LATLON 95 14 0 0\n", "out of range"),
               ("GTSRCE DD XYZ 1 a 0 0\n", "must be numbers"),
               ("AA 1 2 3\nAA 1 2 3\n", "line 2: station AA listed twice"),
               ("XX_STATION123_00 1 2 3\n", "its station code STATION123 has 10 characters, QuakeML allows 8")]
        for text, expect in bad:
            with self.subTest(expect):
                write(path, text)
                with self.assertRaises(hc.CatalogError) as cm:
                    hc.read_stations(path, proj)
                self.assertIn(expect, str(cm.exception))
        write(path, "GTSRCE DD LATLON 46 14 0 0\n")
        with self.assertRaisesRegex(hc.CatalogError, "GTSRCE LATLON needs --origin"):
            hc.read_stations(path)

    def test_labels_split_into_waveform_codes(self):
        cases = [("AK_RC01_--", ("AK", "RC01", "", "")), ("AK.RC01.00.HHZ", ("AK", "RC01", "00", "HHZ")),
                 ("SL_VOJK", ("SL", "VOJK", "", "")), ("ST01", ("SY", "ST01", "", "")),
                 ("NZ.WEL.10", ("NZ", "WEL", "10", ""))]
        for label, codes in cases:
            self.assertEqual(hc.station_codes(label, "SY"), codes)
        with self.assertRaisesRegex(hc.CatalogError, "station label TOOLONGNET_A: its network code"):
            hc.station_codes("TOOLONGNET_A", "SY")


@unittest.skipUnless(HOLVEC and os.access(HOLVEC, os.X_OK), "HOLVEC_BIN does not name the built program")
class InputCheckTest(unittest.TestCase):
    """Inputs that would give wrong answers with exit status 0 are refused
    before any event runs, naming the file, the line and what to do."""

    def test_parameter_words_against_the_programs_keys(self):
        keys = hc.program_keys(HOLVEC)
        self.assertIn("Cp=", keys)
        self.assertIn("-P", keys)
        d = tmpdir()
        path = os.path.join(d, "p.rcp")
        hc.check_params(os.path.join(CATALOGUE, "catalogue.rcp"), keys)
        cases = [("cp=0.04", "line 2: 'cp=0.04' is no key of the program", "did you mean Cp=?"),
                 ("Cp = 0.04", "line 2: 'Cp =': the program reads a key only as one word", "write Cp=VALUE"),
                 ("Cp= 0.04", "line 2: 'Cp= 0.04': the program reads a key only as one word", "write Cp=VALUE"),
                 ("ia=n", "'ia=n' is no key", "did you mean Ia=?"),
                 ("Xyz=1", "'Xyz=1' is no key of the program", "keep the default"),
                 ("Lrf=1 as (Cp=1) said", "'(Cp=1)' holds the key Cp= inside a word", "reword it"),
                 ("Lrf=1 well-Located", "'well-Located' holds the key -L inside a word", "the program reads it"),
                 ("-p other.rcp", "'-p' is no key of the program", "did you mean -P?")]
        for line, expect, hint in cases:
            with self.subTest(line):
                write(path, "Ia=n\n%s\n" % line)
                with self.assertRaises(hc.CatalogError) as cm:
                    hc.check_params(path, keys)
                self.assertIn(expect, str(cm.exception))
                self.assertIn(hint, str(cm.exception))

    def test_refused_before_any_event(self):
        d = tmpdir()
        stations = hc.read_stations(os.path.join(CATALOGUE, "stations.txt"))
        proj = hc.parse_origin("46.05,14.5")
        degrees = "".join("%s %.6f %.6f 300\n" % ((s[0],) + proj.inverse(float(s[1]), float(s[2]))) for s in stations)
        far = "".join("%s %s %s %s\n" % (s[0], float(s[1]) + (60 if k < 3 else 0), s[2], s[3])
                      for k, s in enumerate(stations))
        write(os.path.join(d, "misspelt.rcp"), "Ia=n\ncp=0.04\n")
        write(os.path.join(d, "deg.txt"), degrees)
        write(os.path.join(d, "far.txt"), far)
        write(os.path.join(d, "other.txt"), "".join("X%s %s %s %s\n" % s[:4] for s in stations))
        write(os.path.join(d, "huge.txt"), "".join("%s %s %s %s\n" % (s[:1] + ("1e300" if k == 4 else s[1],) + s[2:4])
                                                   for k, s in enumerate(stations)))
        picks, st, vel, rcp = (os.path.join(CATALOGUE, f) for f in
                               ("picks.obs", "stations.txt", "catalogue.vel", "catalogue.rcp"))
        cases = [
            ("misspelt parameter file", (picks, st, vel, os.path.join(d, "misspelt.rcp")),
             "misspelt.rcp line 2: 'cp=0.04' is no key of the program"),
            ("degrees without --geographic", (picks, os.path.join(d, "deg.txt"), vel, rcp),
             "km outside the model's grid (x 0..40, y 0..40, z 0..20 km); the list looks like latitude, longitude "
             "[deg] and elevation [m]: give --geographic and --origin LAT,LON"),
            ("kilometres with --geographic", (picks, st, vel, rcp, "--geographic", "--origin", "46.05,14.5"),
             "with --geographic the list holds degrees, but its numbers lie inside the grid as kilometres"),
            ("stations far off the grid", (picks, os.path.join(d, "far.txt"), vel, rcp),
             "3 of the 10 stations with picks lie more than 10 km outside"),
            ("a station at 1e300 km", (picks, os.path.join(d, "huge.txt"), vel, rcp),
             "station ST05 at (1e300, "),
            ("picks at no listed station", (picks, os.path.join(d, "other.txt"), vel, rcp),
             "picks.obs line 1: no P or S pick is at a station of"),
        ]
        for k, (name, args, expect) in enumerate(cases):
            with self.subTest(name):
                out = os.path.join(d, "out%d" % k)
                r = run_tool("run", *args, "-o", out, "--holvec", HOLVEC)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(expect, r.stderr)
                self.assertFalse(os.path.exists(out))


def xmllint_validates(test, path):
    """Validates a QuakeML file against the QuakeML 1.2 schema with xmllint
    (Debian: libxml2-utils); skips the test, saying why, without it."""
    schema = os.environ.get("HOLVEC_QUAKEML_XSD", "")
    tool = shutil.which("xmllint")
    if not tool or not os.path.isfile(schema):
        test.skipTest("cannot validate QuakeML: %s" % ("no xmllint (apt-get install libxml2-utils)" if not tool
                                                       else "no schema at %s" % schema))
    r = subprocess.run([tool, "--noout", "--schema", schema, path], capture_output=True, text=True)
    test.assertEqual(r.returncode, 0, r.stderr[-2000:])
    test.assertIn("validates", r.stderr)


@unittest.skipUnless(HOLVEC and os.access(HOLVEC, os.X_OK), "HOLVEC_BIN does not name the built program")
class SuspectAndQuakeMLTest(unittest.TestCase):
    """Three bundled events with network labels; ST01 put 3 km above the
    grid (within ten times --off-grid, so it runs): every run warns, every
    event is suspect, with --strict failed."""

    @classmethod
    def setUpClass(cls):
        cls.d = tmpdir()
        labels = {"ST01": "SY_ST01_--", "ST02": "SY.ST02.00.HHZ", "ST03": "AK_RC03"}
        with open(os.path.join(CATALOGUE, "stations.txt")) as f:
            text = f.read()
        for old, new in labels.items():
            text = text.replace(old + " ", new + " ")
        lines = text.split("\n")
        lines = [(" ".join(l.split()[:3] + ["-3.0"]) if l.startswith("SY_ST01_--") else l) for l in lines]
        write(os.path.join(cls.d, "st.txt"), "\n".join(lines))
        blocks = catalogue_blocks(3)
        picks = "\n\n".join("\n".join(b) for b in blocks) + "\n"
        for old, new in labels.items():
            picks = picks.replace(old + " ", new + " ")
        write(os.path.join(cls.d, "p.obs"), picks)
        cls.args = [os.path.join(cls.d, "p.obs"), os.path.join(cls.d, "st.txt"),
                    os.path.join(CATALOGUE, "catalogue.vel"), os.path.join(CATALOGUE, "catalogue.rcp"),
                    "--holvec", HOLVEC, "--origin", "46.05,14.5", "--cache", os.path.join(cls.d, "tables")]
        cls.out = os.path.join(cls.d, "out")
        cls.r = run_tool("run", *cls.args, "-o", cls.out)
        cls.rows = read_csv(os.path.join(cls.out, hc.CSV_NAME))

    def test_warnings_reach_the_csv_the_quakeml_and_the_summary(self):
        self.assertEqual(self.r.returncode, 0, self.r.stderr + self.r.stdout)
        self.assertIn("3 events, 0 located, 3 suspect, 0 failed", self.r.stdout)
        self.assertEqual(self.r.stdout.count("\n  suspect ev000"), 3)
        events = ET.parse(os.path.join(self.out, hc.XML_NAME)).getroot().findall("b:eventParameters/b:event", NS)
        for row, ev in zip(self.rows, events):
            self.assertEqual(row["status"], "suspect")
            self.assertIn("station_off_grid W-0: Station outside the grid", row["warnings"])
            self.assertIn("lies 3 outside the grid", row["warnings"])
            comments = [c.findtext("b:text", namespaces=NS) for c in ev.findall("b:origin/b:comment", NS)]
            self.assertIn("suspect; warnings of the run: " + row["warnings"], comments)
            self.assertIsNotNone(ev.find("b:preferredOriginID", NS))

    def test_strict_makes_suspect_events_fail(self):
        out = os.path.join(self.d, "strict")
        shutil.copytree(self.out, out, symlinks=True)
        r = run_tool("collect", out, "--strict")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("3 events, 0 located, 0 suspect, 3 failed", r.stdout)
        rows = read_csv(os.path.join(out, hc.CSV_NAME))
        self.assertEqual({x["message"] for x in rows}, {"suspect (--strict): station_off_grid"})
        # A wider allowance: the same runs are located.
        out = os.path.join(self.d, "wide")
        r = run_tool("run", *self.args, "-o", out, "--off-grid", "5", "--strict")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("3 events, 3 located, 0 suspect, 0 failed", r.stdout)

    def test_network_labels_give_waveform_codes_and_the_schema_holds(self):
        root = ET.parse(os.path.join(self.out, hc.XML_NAME)).getroot()
        codes = {}
        for w in root.iter("{%s}waveformID" % hc.BED_NS):
            codes[w.get("stationCode")] = (w.get("networkCode"), w.get("locationCode"), w.get("channelCode"))
        self.assertEqual(codes["ST01"], ("SY", None, None))
        self.assertEqual(codes["ST02"], ("SY", "00", "HHZ"))
        self.assertEqual(codes["RC03"], ("AK", None, None))
        self.assertEqual(codes["ST04"], ("XX", None, None))
        for ev in root.iter("{%s}origin" % hc.BED_NS):
            self.assertEqual(ev.findtext("b:creationInfo/b:author", namespaces=NS), "holvec_catalog")
        xmllint_validates(self, os.path.join(self.out, hc.XML_NAME))

    def test_quakeml_made_event_by_event_is_the_one_tree(self):
        assert_quakeml_by_event(self, self.out, "46.05,14.5")


def assert_quakeml_by_event(test, out, origin=None, network="XX"):
    """The QuakeML of out's events made one at a time, some of them early as
    a run's events end (one under an identifier collect does not give it),
    is the document ElementTree writes as one tree; with the writer's own
    element text and with ElementTree's."""
    with open(os.path.join(out, hc.SETTINGS)) as f:
        folders = json.load(f)["events"]
    proj = hc.parse_origin(origin) if origin else None
    got = [hc.collect_event(out, folder, proj) for folder in folders]
    rows, extras = [g[0] for g in got], [g[1] for g in got]
    eids = hc.unique_tokens([hc.safe_name(r["event"]) for r in rows])
    qml, d = sys.modules[hc.QuakemlWriter.__module__], tmpdir()
    own = qml._ESCAPE_TEXT
    for escape in (own, None):
        with test.subTest("own element text" if escape else "ElementTree's"):
            qml._ESCAPE_TEXT = escape
            try:
                writer = hc.QuakemlWriter(proj, network, hc.iso_time, hc.safe_name)
                for k, (row, ex, eid) in enumerate(zip(rows, extras, eids)):
                    if k % 2 == 0:
                        writer.event_ready(row, ex, eid if k else "not_" + eid)
                by_event, one_tree = os.path.join(d, "events.xml"), os.path.join(d, "tree.xml")
                failed = writer.write(by_event, rows, extras)
            finally:
                qml._ESCAPE_TEXT = own
            test.assertEqual(writer._write_tree(one_tree, rows, extras, eids), failed)
            with open(by_event, "rb") as f, open(one_tree, "rb") as g:
                test.assertEqual(f.read(), g.read())


def first_field(lines, field, value, line=0):
    """Pick lines with one field of one line replaced."""
    w = lines[line].split()
    w[field] = value
    return lines[:line] + [" ".join(w)] + lines[line + 1:]


def with_pick(lines, label, line=0):
    """Pick lines and a copy of one of them at another station."""
    w = lines[line].split()
    return lines + [" ".join([label] + w[1:])]


@unittest.skipUnless(HOLVEC and os.access(HOLVEC, os.X_OK), "HOLVEC_BIN does not name the built program")
class MalformedEventTest(unittest.TestCase):
    """One catalogue of good events and damaged ones side by side: each
    damaged event fails alone with its file, line and reason; the others
    are located; the CSV and a QuakeML with unique identifiers that
    validates are written, whatever the bytes of the ids and labels."""

    # PUBLIC_ID, the event's pick lines from the first bundled event, the
    # status and what its message says.
    @staticmethod
    def cases(b):
        nul, latin = "ST\x0011", "ST12"
        return [
            ("good", b, "located", ""),
            ("err_1e200", first_field(b, 10, "1e200"), "failed", "p.obs line 19: pick error 1e+200 s is above 100 s"),
            ("err_1e400", first_field(b, 10, "1e400"), "failed", "expected date yyyymmdd, hour-minute hhmm"),
            ("sec_1e20", first_field(b, 8, "1e20"), "failed", "pick time 1e+20 s since 1970 lies after 9999-12-31"),
            ("sec_1e12", first_field(b, 8, "1e12"), "failed", "lies after 9999-12-31T23:59:59.999"),
            ("sec_1e400", first_field(b, 8, "1e400"), "failed", "pick time 1e+300 s since 1970 lies after"),
            ("last_ms", first_field(first_field(first_field(b, 6, "99991231"), 7, "2359"), 8, "59.9999"),
             "failed", "lies after 9999-12-31T23:59:59.999"),
            ("next_day", first_field(b, 6, "20260302", 1), "failed", "an event's picks span at most 3600 s"),
            ("bad_byte", first_field(b, 0, "ST\udcff1"), "failed", "byte 0xff at column 3 is not UTF-8 text"),
            ("nul_station", with_pick(b, nul), "failed",
             "st.txt line 12: station label 'ST\\x0011' holds the control character \\x00"),
            ("latin_station", with_pick(b, latin), "failed", "st.txt line 13: byte 0xe9 at column 14 is not UTF-8"),
            ("twin", b, "located", ""),
            ("twin", b, "located", ""),
            ("twin_2", b, "located", ""),
            ("a/b", b, "located", ""),
            ("a_b", b, "located", ""),
            ("x" * 300, b, "located", ""),
            ("ctl\x01id", b, "located", ""),
            ("labels", with_pick([l.replace("ST01 ", "ST-01 ") for l in b], "ST_01"), "located", ""),
        ]

    @classmethod
    def setUpClass(cls):
        cls.d = tmpdir()
        b = catalogue_blocks(1)[0]
        cls.table = cls.cases(b)
        text = "".join("PUBLIC_ID %s\n%s\n\n" % (name, "\n".join(lines)) for name, lines, _s, _m in cls.table)
        with open(os.path.join(CATALOGUE, "stations.txt")) as f:
            st = f.read()
        st01 = [l for l in st.split("\n") if l.startswith("ST01 ")][0].split()[1:]
        st += "ST\x0011 10 10 0\nST12 12 12 0 \udce9t\udce9\n" + "".join("%s %s\n" % (n, " ".join(st01))
                                                                        for n in ("ST-01", "ST_01"))
        for name, body in (("p.obs", text), ("st.txt", st)):
            with open(os.path.join(cls.d, name), "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(body)
        cls.out = os.path.join(cls.d, "out")
        cls.r = run_tool("run", os.path.join(cls.d, "p.obs"), os.path.join(cls.d, "st.txt"),
                         os.path.join(CATALOGUE, "catalogue.vel"), os.path.join(CATALOGUE, "catalogue.rcp"),
                         "-o", cls.out, "--holvec", HOLVEC, "--jobs", "2")

    def test_each_damaged_event_fails_alone_with_its_reason(self):
        self.assertEqual(self.r.returncode, 1, self.r.stderr)
        self.assertNotIn("Traceback", self.r.stderr)
        rows = read_csv(os.path.join(self.out, hc.CSV_NAME))
        self.assertEqual(len(rows), len(self.table))
        for row, (name, _l, status, message) in zip(rows, self.table):
            with self.subTest(name[:20]):
                self.assertEqual(row["status"], status, row["message"])
                self.assertIn(message, row["message"])
                if status == "located":
                    self.assertRegex(row["origin_time_utc"], r"^2026-03-01T01:54:")
        self.assertEqual(rows[-2]["event"], "ctl\\x01id")
        self.assertIn("station refused: ", self.r.stdout)
        # Folder names stay short and apart: the 300-character id is cut
        # and given a digest.
        with open(os.path.join(self.out, hc.SETTINGS)) as f:
            folders = json.load(f)["events"]
        self.assertEqual(len(set(folders)), len(folders))
        self.assertLessEqual(max(map(len, folders)), 7 + hc.NAME_MAX)

    def test_quakeml_identifiers_are_unique_and_the_schema_holds(self):
        path = os.path.join(self.out, hc.XML_NAME)
        root = ET.parse(path).getroot()
        ids = [e.get("publicID") for e in root.iter() if e.get("publicID")]
        self.assertEqual(len(ids), len(set(ids)), [i for i in ids if ids.count(i) > 1][:5])
        events = root.findall("b:eventParameters/b:event", NS)
        self.assertEqual(len(events), len(self.table))
        labels = events[-1].findall("b:pick", NS)
        self.assertEqual(len(labels), 11)
        for ev, (_n, _l, status, _m) in zip(events, self.table):
            self.assertEqual(ev.find("b:origin", NS) is not None, status == "located")
            if status == "located":
                picks = {p.get("publicID") for p in ev.findall("b:pick", NS)}
                self.assertEqual({a.findtext("b:pickID", namespaces=NS)
                                  for a in ev.findall("b:origin/b:arrival", NS)}, picks)
        xmllint_validates(self, path)

    def test_quakeml_made_event_by_event_is_the_one_tree(self):
        assert_quakeml_by_event(self, self.out)


def fake_holvec(d, slow_word):
    """A stand-in for the program that never answers in a folder whose name
    holds slow_word and runs the built program elsewhere."""
    path = os.path.join(d, "slowvec")
    write(path, "#!/bin/bash\ncase \"$PWD\" in *%s*) exec sleep 60;; esac\nexec -a holvec %s \"$@\"\n"
          % (slow_word, shlex.quote(HOLVEC)))
    os.chmod(path, 0o755)
    return path


@unittest.skipUnless(HOLVEC and os.access(HOLVEC, os.X_OK) and shutil.which("bash"),
                     "HOLVEC_BIN does not name the built program, or no bash")
class TimeoutAndScriptTest(unittest.TestCase):
    """One run per event (--one-process-per-event): a run that hangs is
    stopped after --event-timeout and its event failed, the others located; job scripts hold hostile folder names as
    quoted words and refuse a control character. The cache is filled
    first, so that the runs that answer take a fraction of the limit."""

    LIMIT = "5"

    @classmethod
    def setUpClass(cls):
        cls.d = tmpdir()
        blocks = catalogue_blocks(3)
        cls.picks = os.path.join(cls.d, "p.obs")
        write(cls.picks, "".join("PUBLIC_ID %s\n%s\n\n" % (n, "\n".join(b))
                                 for n, b in zip(("quick", "stuck", "brisk"), blocks)))
        cls.rest = [os.path.join(CATALOGUE, f) for f in ("stations.txt", "catalogue.vel", "catalogue.rcp")]
        cls.cache = os.path.join(cls.d, "tables")
        r = run_tool("run", cls.picks, *cls.rest, "-o", os.path.join(cls.d, "warm"), "--holvec", HOLVEC,
                     "--cache", cls.cache)
        assert r.returncode == 0, r.stdout + r.stderr

    def test_a_hanging_run_is_stopped_and_its_event_failed(self):
        out = os.path.join(self.d, "timed")
        r = run_tool("run", self.picks, *self.rest, "-o", out, "--holvec", fake_holvec(self.d, "stuck"),
                     "--cache", self.cache, "--event-timeout", self.LIMIT, "--one-process-per-event")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("3 events, 2 located, 0 suspect, 1 failed", r.stdout)
        self.assertIn("failed stuck: no answer within 5 s: the run was stopped (--event-timeout)", r.stdout)
        r = run_tool("run", self.picks, *self.rest, "-o", out, "--event-timeout", "soon")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--event-timeout: expected seconds, 0 or more, got soon", r.stderr)

    def test_hostile_folder_names_stay_words_of_the_job_script(self):
        marker = os.path.join(self.d, "INJECTED")
        for k, name in enumerate(("two words", "it's", "$(touch %s)" % marker, "`touch %s`" % marker,
                                  "a;touch %s;b" % marker, "pct%a", '"dq"\\x')):
            with self.subTest(name):
                out = os.path.join(self.d, "s%d" % k, name)
                r = run_tool("run", self.picks, *self.rest, "-o", out, "--holvec", fake_holvec(self.d, "stuck"),
                             "--cache", self.cache, "--slurm", "--event-timeout", self.LIMIT,
                             "--one-process-per-event")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                script = os.path.join(out, hc.SLURM)
                self.assertEqual(subprocess.run(["bash", "-n", script]).returncode, 0)
                with open(script) as f:
                    text = f.read()
                self.assertNotIn("\ntouch ", text)
                self.assertIn("#SBATCH --output=%s\n" % shlex.quote(os.path.join(
                    os.path.abspath(out).replace("%", "%%"), "slurm_%a.txt")), text)
                # Played as the scheduler would: the quick event is located
                # (the first name's stuck one stopped too), and nothing of
                # the name ran.
                for task in ("1", "2") if k == 0 else ("1",):
                    subprocess.run(["bash", script], cwd=self.d, env=dict(os.environ, SLURM_ARRAY_TASK_ID=task),
                                   check=True)
                self.assertFalse(os.path.exists(marker))
                r = run_tool("collect", out)
                rows = read_csv(os.path.join(out, hc.CSV_NAME))
                self.assertEqual(rows[0]["status"], "located", rows[0]["message"])
                if k == 0:
                    self.assertEqual(rows[1]["status"], "failed")
                    self.assertIn("failed stuck: no answer within 5 s", r.stdout)
        out = os.path.join(self.d, "nl", "a\ntouch %s" % marker)
        r = run_tool("run", self.picks, *self.rest, "-o", out, "--holvec", HOLVEC, "--slurm")
        self.assertEqual(r.returncode, 2)
        self.assertIn("holds the control character \\x0a", r.stderr)
        self.assertFalse(os.path.exists(os.path.dirname(out)))


def many_holvec(d, stuck_word=None):
    """The program with a many-event switch as the tool expects it, for a
    program built without one: its help lists -E; -E<list> runs the built
    program once per folder of the list (# lines and blank ones skipped)
    with the other words, each writing its console and status there, and
    exits 1 when one failed; a folder whose name holds stuck_word hangs.
    Each many-event run appends its words and folder to calls.txt in d."""
    path = os.path.join(d, "manyvec_" + (stuck_word or "quick"))
    write(path, """#!%s
import os, subprocess, sys, time
REAL, CALLS, STUCK = %r, %r, %r
args = sys.argv[1:]
if args == ["-h"]:
    r = subprocess.run(["holvec", "-h"], executable=REAL, capture_output=True)
    sys.stdout.buffer.write(r.stdout)
    sys.stderr.buffer.write(r.stderr + b"  -E    list of event folders, each located as its own run\\n")
    sys.exit(r.returncode)
lists = [a for a in args if a.startswith("-E")]
if not lists:
    os.execv(REAL, ["holvec"] + args)
with open(CALLS, "a") as f:
    f.write(os.getcwd() + " " + " ".join(args) + "\\n")
words = [a for a in args if not a.startswith("-E")]
failed = 0
for line in open(lists[0][2:]):
    folder = line.strip()
    if not folder or folder.startswith("#"):
        continue
    if STUCK and STUCK in folder:
        time.sleep(60)
    with open(os.path.join(folder, "console.txt"), "wb") as err:
        rc = subprocess.run(["holvec"] + words, executable=REAL, cwd=folder, stdout=subprocess.DEVNULL,
                            stderr=err).returncode
    with open(os.path.join(folder, "status"), "w") as f:
        f.write("%%d\\n" %% rc)
    failed |= rc != 0
sys.exit(1 if failed else 0)
""" % (sys.executable, HOLVEC, os.path.join(d, "calls.txt"), stuck_word))
    os.chmod(path, 0o755)
    return path


@unittest.skipUnless(HOLVEC and os.access(HOLVEC, os.X_OK) and shutil.which("bash"),
                     "HOLVEC_BIN does not name the built program, or no bash")
class ManyEventTest(unittest.TestCase):
    """Where the program's help lists its many-event switch, the tool
    locates the catalogue in one run of it from the output folder: the same
    catalogue as one run per event (--one-process-per-event), a failed
    event alone, the whole run stopped after its limit, and Slurm tasks
    that each run the switch on their slice of the folders. Played with a
    stand-in for the switch where the built program has none."""

    @classmethod
    def setUpClass(cls):
        cls.d = tmpdir()
        blocks = catalogue_blocks(4)
        bad = list(blocks[1])
        bad[3] = " ".join(bad[3].split()[:8])
        cls.picks = os.path.join(cls.d, "p.obs")
        write(cls.picks, "".join("PUBLIC_ID %s\n%s\n\n" % (n, "\n".join(b))
                                 for n, b in zip(("quick", "cut", "stuck", "brisk"), (blocks[0], bad) + tuple(blocks[2:]))))
        cls.rest = [os.path.join(CATALOGUE, f) for f in ("stations.txt", "catalogue.vel", "catalogue.rcp")]
        cls.cache = os.path.join(cls.d, "tables")
        has_many = hc.many_events(hc.program_keys(HOLVEC))
        cls.many = HOLVEC if has_many else many_holvec(cls.d)
        cls.calls = os.path.join(cls.d, "calls.txt")
        cls.one = os.path.join(cls.d, "one")
        cls.r_one = run_tool("run", cls.picks, *cls.rest, "-o", cls.one, "--holvec", cls.many, "--cache", cls.cache,
                             "--one-process-per-event")

    def many_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_one_run_gives_the_catalogue_of_one_run_per_event(self):
        self.assertEqual(self.r_one.returncode, 1, self.r_one.stdout + self.r_one.stderr)
        self.assertIn("4 events, 3 located, 0 suspect, 1 failed", self.r_one.stdout)
        before = self.many_calls()
        out = os.path.join(self.d, "many")
        r = run_tool("run", self.picks, *self.rest, "-o", out, "--holvec", self.many, "--cache", self.cache)
        self.assertEqual(r.stdout.replace(out, self.one), self.r_one.stdout)
        self.assertEqual(read_csv(os.path.join(out, hc.CSV_NAME)), read_csv(os.path.join(self.one, hc.CSV_NAME)))
        # The logs alike but for the time and the threads (the run per event
        # gives each event after the first one thread of the cores) with the
        # memory their scratch takes; the first event of the run per event
        # solved the tables.
        other = (" Date", " CPU", " Memory", " #P3")
        for ev in ("ev0003_stuck", "ev0004_brisk"):
            with open(os.path.join(out, ev, hc.LOG)) as f, open(os.path.join(self.one, ev, hc.LOG)) as g:
                self.assertEqual([l for l in f if not l.startswith(other)], [l for l in g if not l.startswith(other)])
            with open(os.path.join(out, ev, hc.RES)) as f, open(os.path.join(self.one, ev, hc.RES)) as g:
                self.assertEqual(f.read(), g.read())
        with open(os.path.join(out, hc.EVENTS)) as f:
            self.assertEqual(f.read(), "ev0001_quick\nev0003_stuck\nev0004_brisk\n")
        with open(os.path.join(out, hc.SETTINGS)) as f:
            words = hc.holvec_args(json.load(f))
        self.assertIn(hc.NOSYNC, words)
        if self.many != HOLVEC:
            self.assertEqual(self.many_calls()[len(before):], ["%s -Eevents.txt %s" % (out, " ".join(words))])

    def test_a_run_past_its_limit_is_stopped_and_its_unfinished_events_failed(self):
        out = os.path.join(self.d, "timed")
        r = run_tool("run", self.picks, *self.rest, "-o", out, "--holvec", many_holvec(self.d, "stuck"),
                     "--cache", self.cache, "--event-timeout", "3")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        rows = {x["event"]: x for x in read_csv(os.path.join(out, hc.CSV_NAME))}
        self.assertEqual(rows["quick"]["status"], "located", rows["quick"]["message"])
        limit = hc.many_limit(3.0, 3, hc.cores())
        for ev in ("stuck", "brisk"):
            self.assertEqual(rows[ev]["status"], "failed")
            self.assertEqual(rows[ev]["message"], "no answer within %g s: the run was stopped (--event-timeout)"
                             % limit)

    def test_events_are_collected_while_the_run_goes_on(self):
        # A program whose second event ends only once the tool has
        # collected the first; had the tool waited for the run's end, the
        # second would end unlocated after the wait.
        d = tmpdir()
        for folder in ("a", "b"):
            os.mkdir(os.path.join(d, folder))
        prog = os.path.join(d, "prog")
        write(prog, "#!/bin/sh\necho 0 > a/status\n"
                    "for i in $(seq 100); do [ -e seen_a ] && break; sleep 0.05; done\n"
                    "[ -e seen_a ] && echo 0 > b/status\nexit 0\n")
        os.chmod(prog, 0o755)
        seen = []

        def ended(folder):
            seen.append(folder)
            write(os.path.join(d, "seen_" + folder), "")
        hc.run_many(d, [os.path.join(d, "a"), os.path.join(d, "b")], prog, [], False, 60, ended)
        self.assertEqual(seen, ["a", "b"])
        self.assertFalse(os.path.exists(os.path.join(d, "b", hc.CONSOLE)))

    def test_slurm_tasks_run_the_switch_on_their_slices(self):
        # A folder name the script must hold as one quoted word.
        marker = os.path.join(self.d, "INJECTED")
        out = os.path.join(self.d, "slurm $(touch %s) it's" % marker)
        r = run_tool("run", self.picks, *self.rest, "-o", out, "--holvec", self.many, "--cache", self.cache,
                     "--slurm", "--cpus-per-task", "1", "--events-per-task", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("3 event folders and the job script", r.stdout)
        self.assertIn("(2 tasks)", r.stdout)
        with open(os.path.join(out, hc.SLURM)) as f:
            self.assertIn("#SBATCH --array=1-2\n", f.read())
        with open(os.path.join(out, hc.TASKS, "task0002.txt")) as f:
            self.assertEqual(f.read(), "ev0004_brisk\n")
        for task in ("1", "2"):
            subprocess.run(["bash", os.path.join(out, hc.SLURM)], check=True,
                           env=dict(os.environ, SLURM_ARRAY_TASK_ID=task))
        self.assertFalse(os.path.exists(marker))
        r = run_tool("collect", out)
        self.assertEqual(read_csv(os.path.join(out, hc.CSV_NAME)), read_csv(os.path.join(self.one, hc.CSV_NAME)))
        r = run_tool("run", self.picks, *self.rest, "-o", out, "--holvec", self.many, "--slurm",
                     "--events-per-task", "0")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--events-per-task must be 1 or more, got 0", r.stderr)


@unittest.skipUnless(HOLVEC and os.access(HOLVEC, os.X_OK) and os.environ.get("HOLVEC_BUILD_DIR"),
                     "HOLVEC_BIN and HOLVEC_BUILD_DIR do not name the built program and its build tree")
class InstallTest(unittest.TestCase):
    def test_installed_commands_run_from_another_folder(self):
        d = tmpdir()
        prefix, elsewhere = os.path.join(d, "prefix"), os.path.join(d, "elsewhere")
        os.makedirs(elsewhere)
        r = subprocess.run(["cmake", "--install", os.environ["HOLVEC_BUILD_DIR"], "--prefix", prefix],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        tools = [n[len("holvec_"):-3] for n in os.listdir(HERE) if n.startswith("holvec_") and n.endswith(".py")]
        commands = {"catalog", "plot"} | ({"model"} if "model" in tools else set())
        self.assertEqual({n for n in os.listdir(os.path.join(prefix, "bin")) if n.startswith("holvec-")},
                         {"holvec-" + c for c in commands})
        # No HOLVEC_BIN and no holvec on PATH: the catalogue tool runs the
        # holvec installed with it, also called through a link of its own.
        env = {k: v for k, v in os.environ.items() if k != "HOLVEC_BIN"}
        env.update(PATH="/usr/bin:/bin", OMP_NUM_THREADS="1")
        os.symlink(os.path.join(prefix, "bin", "holvec-catalog"), os.path.join(elsewhere, "cat"))
        write(os.path.join(elsewhere, "p.obs"), "\n\n".join("\n".join(b) for b in catalogue_blocks(3)) + "\n")
        r = subprocess.run([os.path.join(elsewhere, "cat"), "run", "p.obs"]
                           + [os.path.join(CATALOGUE, f) for f in ("stations.txt", "catalogue.vel", "catalogue.rcp")]
                           + ["-o", "out", "-q"], cwd=elsewhere, env=env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("3 events, 3 located, 0 suspect, 0 failed", r.stdout)
        self.assertEqual(len(read_csv(os.path.join(elsewhere, "out", hc.CSV_NAME))), 3)
        for c in sorted(commands - {"catalog"}):
            with self.subTest(c):
                r = subprocess.run([os.path.join(prefix, "bin", "holvec-" + c), "--help"], cwd=elsewhere,
                                   env=env, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("usage:", r.stdout)


if __name__ == "__main__":
    cases = [a for a in sys.argv[1:] if not a.startswith("-")]
    if cases:
        sys.argv = sys.argv[:1] + [a for a in sys.argv[1:] if a.startswith("-")]
        suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromName(c, sys.modules[__name__])
                                   for c in cases)
        ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
        sys.exit(0 if ok else 1)
    unittest.main(verbosity=2)
