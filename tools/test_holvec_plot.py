#!/usr/bin/env python3
"""Tests of the plotting tool: its readers on the fixtures tests/data/plot_run*
(a tilted Gaussian density on a 13 x 11 x 7 grid, written by
tests/data/plot_fixtures.py in the program's record formats) and on damaged
copies of them, the highest-density levels, the rendered density images, the
command line run in a fresh temporary directory, and a small run of the built
program (HOLVEC_BIN) whose own files are read and drawn.
Run by CTest (tools/tools.cmake) with a Python that has numpy and matplotlib;
exits with status 77 (skipped) when the interpreter lacks them.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.environ.get("HOLVEC_TEST_DATA", os.path.join(HERE, "..", "tests", "data"))
TOOL = os.path.join(HERE, "holvec_plot.py")
sys.path.insert(0, HERE)

# Exit status that CTest counts as a skipped test (SKIP_RETURN_CODE).
SKIP = 77
try:
    import numpy as np
    import matplotlib  # noqa: F401
except ImportError as e:
    print("SKIP: %s cannot import numpy and matplotlib (%s); install python3-numpy and "
          "python3-matplotlib" % (sys.executable, e))
    sys.exit(SKIP)

import holvec_plot as hp  # noqa: E402

# The fixture's grid and the node of its largest density.
GRID = {"x": (-6.0, 1.0, 13), "y": (-5.0, 1.0, 11), "z": (0.0, 1.5, 7)}
PEAK = (1.0, -1.0, 4.5)
FIGURES = {"xy": hp.SIZE_PLANE, "xz": hp.SIZE_PLANE, "yz": hp.SIZE_PLANE,
           "1d": hp.SIZE_1D, "cp": hp.SIZE_CP}


def fixture(name):
    return os.path.join(DATA, name)


def read_text(path):
    with open(path) as f:
        return f.read()


def png_size(path):
    """Width and height from the PNG header, read independently of matplotlib."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("%s is not a PNG file" % path)
    return struct.unpack(">II", head[16:24])


class TmpDir(unittest.TestCase):
    """Each test works in a new directory whose path holds no hyphen
    followed by a letter."""

    def setUp(self):
        # The program reads switches from its whole command line: a folder
        # name with a hyphen before a letter would read as one.
        base = tempfile.gettempdir()
        if re.search(r"-[A-Za-z]", base):
            base = "/tmp"
        self.dir = tempfile.mkdtemp(prefix="holvec_plot_", dir=base)
        self.assertIsNone(re.search(r"-[A-Za-z]", self.dir), self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def copy(self, name, as_name=None):
        dst = self.path(as_name or name)
        shutil.copy(fixture(name), dst)
        return dst

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def refuses(self, func, *args, expect):
        with self.assertRaises(hp.PlotError) as cm:
            func(*args)
        self.assertIn(expect, str(cm.exception))
        return str(cm.exception)


class PdfReaderTest(TmpDir):
    def test_reads_marginal_layout_in_grid_order(self):
        pf = hp.read_pdf_file(fixture("plot_run.out"))
        self.assertEqual(pf.layout(), 0)
        for a, (lo, h, n) in GRID.items():
            np.testing.assert_allclose(pf.axes[a], lo + h * np.arange(n))
        self.assertEqual(pf.dens["2D-XY"].shape, (11, 13))
        self.assertEqual(pf.dens["2D-XZ"].shape, (7, 13))
        self.assertEqual(pf.dens["2D-YZ"].shape, (7, 11))
        # Orientation: the largest cell of each plane is at the peak node.
        for tag, (u, v) in (("2D-XY", ("x", "y")), ("2D-XZ", ("x", "z")), ("2D-YZ", ("y", "z"))):
            j, i = np.unravel_index(np.argmax(pf.dens[tag]), pf.dens[tag].shape)
            self.assertEqual((pf.axes[u][i], pf.axes[v][j]),
                             (PEAK["xyz".index(u)], PEAK["xyz".index(v)]), tag)
        # Each marginal is a density: its sum times the cell size is 1.
        for tag, cell in (("1D-X", 1.0), ("1D-Y", 1.0), ("1D-Z", 1.5), ("2D-XY", 1.0),
                          ("2D-XZ", 1.5), ("2D-YZ", 1.5)):
            self.assertAlmostEqual(pf.dens[tag].sum() * cell, 1.0, delta=1e-4, msg=tag)

    def test_sums_3d_records_like_the_written_marginals(self):
        pf3 = hp.read_pdf_file(fixture("plot_run3.out"))
        self.assertEqual(pf3.layout(), 3)
        self.assertEqual(pf3.dens["3D-XYZ"].shape, (7, 11, 13))
        m1, m2, source = hp.marginals(pf3)
        self.assertEqual(source, "3-D density")
        pf0 = hp.read_pdf_file(fixture("plot_run.out"))
        for tag, key in (("1D-X", "x"), ("1D-Y", "y"), ("1D-Z", "z")):
            np.testing.assert_allclose(m1[key], pf0.dens[tag], rtol=1e-4, atol=1e-9, err_msg=tag)
        for tag, key in (("2D-XY", "xy"), ("2D-XZ", "xz"), ("2D-YZ", "yz")):
            np.testing.assert_allclose(m2[key], pf0.dens[tag], rtol=1e-4, atol=1e-9, err_msg=tag)

    def test_all_layout_reads_its_own_marginals(self):
        text = read_text(fixture("plot_run.out")) + read_text(fixture("plot_run3.out"))
        pf = hp.read_pdf_file(self.write("r4.out", text))
        self.assertEqual(pf.layout(), 4)
        m1, m2, source = hp.marginals(pf)
        self.assertEqual(source, "file")
        self.assertIs(m2["xz"], pf.dens["2D-XZ"])

    def test_without_marginals_sums_3d_else_refuses(self):
        good = read_text(fixture("plot_run.out"))
        zero = "".join(line.rsplit(" ", 1)[0] + " 0\n" for line in good.splitlines())
        pf = hp.read_pdf_file(self.write("z0.out", zero))
        self.refuses(hp.marginals, pf, expect="run with -m")
        pf = hp.read_pdf_file(self.write("z4.out", zero + read_text(fixture("plot_run3.out"))))
        m1, m2, source = hp.marginals(pf)
        self.assertEqual(source, "3-D density")
        self.assertGreater(m2["xy"].max(), 0)

    def test_refuses_damaged_files(self):
        good = read_text(fixture("plot_run.out"))
        lines = good.splitlines(keepends=True)
        nyz = 11 * 7
        cases = [
            ("cut inside a line", good[:-9], "truncated: its last line"),
            ("cut inside the last plane", "".join(lines[:-3]), "2D-YZ block is truncated"),
            ("last plane missing", "".join(lines[:-11]), "the file is truncated"),
            ("last block missing", "".join(lines[:-nyz]), "truncated or damaged"),
            ("number damaged", good.replace("0.00010621", "0.0001x621"), "is not a number"),
            ("field missing", good.replace("1D-Y    -5                   ", "1D-Y    "),
             "has 3 fields, found 2"),
            ("unknown record", "2D-QQ   1 2 3\n" + good, "unknown record '2D-QQ'"),
            ("blocks swapped", "".join(lines[13:24] + lines[:13] + lines[24:]), "out of order"),
            ("rows swapped", "".join(lines[:40] + [lines[41], lines[40]] + lines[42:]),
             "not in grid order"),
            ("empty", "", "empty file"),
        ]
        for name, text, expect in cases:
            with self.subTest(name):
                self.refuses(hp.read_pdf_file, self.write("bad.out", text), expect=expect)
        self.refuses(hp.read_pdf_file, self.path("absent.out"), expect="cannot read PDF output")


class LogAndDataReaderTest(TmpDir):
    def test_reads_log_values(self):
        log = hp.read_log(fixture("plot_run.log"))
        self.assertEqual(log.stn, [11, 12, 13, 14, 15, 16])
        self.assertEqual(log.sxyz[5], (7.5, 0.0, 0.0))
        self.assertEqual(log.ml, PEAK)
        np.testing.assert_allclose(log.av, (1.2973279, -0.80089119, 4.1007319))
        np.testing.assert_allclose(log.sd, (1.59523, 1.19882, 1.3983))
        self.assertEqual(log.grid["z"], (0.0, 9.0, 1.5, 7))
        self.assertEqual((log.cp, log.fdi, log.fpo), (0.01, 0, 0))
        self.assertEqual(log.event, "Gaussian test event")

    def test_reads_the_refined_point_when_the_log_has_it(self):
        good = read_text(fixture("plot_run.log"))
        self.assertIsNone(hp.read_log(fixture("plot_run.log")).rml)
        section = (" REFINED SOLUTION\n---------------------------------\n"
                   " #Q8 X_ml                : 1.234 \n #Qa Y_ml                : -0.75 \n"
                   " #Qc Z_ml                : 4.125 \n\n")
        cut = good.index(" COVARIANCE")
        text = good[:cut] + section + good[cut:]
        log = hp.read_log(self.write("r.log", text))
        self.assertEqual(log.rml, (1.234, -0.75, 4.125))
        self.assertEqual(log.ml, PEAK)  # the nodal estimates keep their tags
        self.refuses(hp.read_log, self.write("p.log", text.replace(" #Qa", " #XX")),
                     expect="only part of the refined point")

    def test_refuses_damaged_logs(self):
        good = read_text(fixture("plot_run.log"))
        cases = [
            ("cut before the point solution", good[:good.index(" POINT SOLUTION")],
             "no point solution"),
            ("station line lost", good.replace(good[good.index(" #D-3"):good.index(" #D-4")], ""),
             "lists 6 stations (#D0) but 5"),
            ("grid lost", good.replace(" #G3", " #XX"), "no grid description"),
            ("not a log", "#  Cp H\n", "is not a log file"),
            ("value damaged", good.replace("X_ml                : 1 ", "X_ml                : q "),
             "'q' is not a number"),
        ]
        for name, text, expect in cases:
            with self.subTest(name):
                self.refuses(hp.read_log, self.write("bad.log", text), expect=expect)

    def test_grid_and_layout_must_match_the_log(self):
        pf = hp.read_pdf_file(fixture("plot_run.out"))
        good = read_text(fixture("plot_run.log"))
        hp.check_grid(pf, hp.read_log(fixture("plot_run.log")))
        cases = [
            ("other node count", good.replace("1.5         7 ", "1.5         8 "),
             "has 7 z nodes from 0 to 9, the log"),
            ("other origin", good.replace("#G2  X:  -6 ", "#G2  X:  -5 "), "not from the same run"),
            ("other layout", good.replace("Output PDF : 0", "Output PDF : 4"),
             "its log says Fpo=4"),
        ]
        for name, text, expect in cases:
            with self.subTest(name):
                log = hp.read_log(self.write("other.log", text))
                self.refuses(hp.check_grid, pf, log, expect=expect)

    def test_station_file_is_a_stream_of_records(self):
        log = hp.read_log(fixture("plot_run.log"))
        stn, xyz = hp.read_stations(fixture("plot_run.dat"), 0)
        self.assertEqual((stn, xyz), (log.stn, log.sxyz))
        cases = [
            ("text ends the data", "1 0 0 0 1\n2 1 1 0 2\nend 3 2 2 0 3\n", 0, [1, 2]),
            ("incomplete record ignored", "1 0 0 0 1\n2 1 1 0\n", 0, [1]),
            ("six fields with Fdi=1", "1 0 0 0 1 0.5\n2 1 1 0 2 0.5\n", 1, [1, 2]),
            ("fraction of a number becomes a field", "12.5 0 0 1 3 4 0 0 0 1\n", 0, [12, 3]),
        ]
        for name, text, fdi, want in cases:
            with self.subTest(name):
                self.assertEqual(hp.read_stations(self.write("s.dat", text), fdi)[0], want)
        self.refuses(hp.read_stations, self.write("h.dat", "STN X Y Z T\n1 0 0 0 1\n"), 0,
                     expect="no station record")

    def test_phase_format_reads_phases_and_refuses_other_labels(self):
        text = ("# station x y z t phase var\n1 0 0 0 1 P 0.1\n1 0 0 0 2 S 0.2\n"
                "2 4 1 0 1.5 S 0.2\n")
        stn, xyz, phase = hp.read_stations(self.write("ps.dat", text), 2)
        self.assertEqual((stn, phase), ([1, 1, 2], ["P", "S", "S"]))
        self.assertEqual(xyz[2], (4.0, 1.0, 0.0))
        self.assertEqual(hp.station_phases((stn, xyz, phase)),
                         [(1, (0.0, 0.0, 0.0), "PS"), (2, (4.0, 1.0, 0.0), "S")])
        self.assertEqual(hp.station_phases(([3, 3], [(1, 2, 0), (1, 2, 0)])),
                         [(3, (1, 2, 0), "P")])
        self.refuses(hp.read_stations, self.write("b.dat", "1 0 0 0 1 P 1\n2 1 1 0 2 Sg 1\n"), 2,
                     expect="b.dat line 2: 'Sg' is not a phase (P or S)")
        # A station line of a log with a word after z that is not a phase.
        with open(fixture("plot_run.log")) as f:
            text = f.read()
        i = text.index(" #D-0")
        j = text.index("\n", i)
        self.write("l.log", text[:i] + text[i:j] + " X" + text[j:])
        self.refuses(hp.read_log, self.path("l.log"), expect="'X' is not a phase (P or S)")

    def test_tells_files_apart_by_content(self):
        cases = [
            (fixture("plot_run.out"), "pdf"),
            (fixture("plot_run3.out"), "pdf"),
            (fixture("plot_run.log"), "log"),
            (fixture("plot_run.ext"), "cp"),
            (fixture("plot_run.dat"), "stations"),
            (self.write("t.txt", "# truth\nX 1\nY 2\nZ 3\nT0 4\n"), "truth"),
            (self.write("r.res", "# PDF STC     Tobs    Tsyn_ml\n\n  XYZ 1 \n"), "res"),
            (self.write("v.vel", "# GVX 1.0\n# DIMENSION 0\n5.0\n"), None),
            (self.write("e.txt", ""), None),
        ]
        for path, kind in cases:
            with self.subTest(os.path.basename(path)):
                self.assertEqual(hp.file_kind(path), kind)

    def test_true_hypocentre(self):
        self.assertEqual(hp.read_truth(self.write("t.txt", "X 13.63  # km\nSIGMA 0.02\n"
                                                  "Z 7.87\nY 16.38\nX 99\n")),
                         (13.63, 16.38, 7.87))
        self.assertEqual(hp.parse_point("1,-2.5, 3e1"), (1.0, -2.5, 30.0))
        self.refuses(hp.read_truth, self.write("t.txt", "X 1\nY 2\n"), expect="gives no Z")
        self.refuses(hp.read_truth, self.write("t.txt", "X 1\nY 2\nZ deep\n"),
                     expect="'deep' is not a number")

    def test_cp_curves(self):
        rows = hp.read_cp_curves(fixture("plot_run.ext"))
        self.assertEqual(rows.shape, (9, 12))
        self.assertEqual((rows[0, 0], rows[-1, 0]), (1e-4, 1.0))
        self.assertEqual(rows[4, hp.CP_COLUMNS.index("F")], 25.0)
        good = read_text(fixture("plot_run.ext"))
        head = "".join(good.splitlines(keepends=True)[:2])
        self.assertEqual(hp.read_cp_curves(self.write("h.ext", head)).shape, (0, 12))
        self.refuses(hp.read_cp_curves, self.write("t.ext", good[:-20]), expect="truncated")
        self.refuses(hp.read_cp_curves, self.write("t.ext", good[:-40] + "\n"),
                     expect="a row has 12 values")
        self.refuses(hp.read_cp_curves, fixture("plot_run.out"), expect="not a Cp curves file")
        # A run with the refinement adds five columns to every row.
        lines = good.splitlines(keepends=True)
        wide = lines[0].rstrip("\n") + " Xrf Yrf Zrf Trf Rrf\n" + lines[1]
        wide += "".join(l.rstrip("\n") + " 1.5 -0.5 4.25 0.01 0.002\n" for l in lines[2:])
        rows = hp.read_cp_curves(self.write("w.ext", wide))
        self.assertEqual(rows.shape, (9, 17))
        np.testing.assert_array_equal(rows[:, :12], hp.read_cp_curves(fixture("plot_run.ext")))
        self.assertEqual(rows[3, 12 + hp.CP_REFINED.index("Zrf")], 4.25)
        self.refuses(hp.read_cp_curves, self.write("n.ext", wide.replace(" 0.002\n", "\n", 1)),
                     expect="a row has 17 values")
        self.assertIsNone(hp.zn_maximum(rows), "no ln Z_N column")
        # Cp from the data (Cpa=) adds ln Z_N last, after the refined columns
        # when there are any; its maximum is found among rows with Cp > 0.
        zn = [-9.0, -4.0, 1.5, 3.25, 2.0, -1.0, -3.0, -8.0, -20.0]
        for base in (good, wide):
            bl = base.splitlines(keepends=True)
            text = bl[0].rstrip("\n") + " ZN\n" + bl[1]
            text += "".join(l.rstrip("\n") + " %g\n" % z for l, z in zip(bl[2:], zn))
            rows = hp.read_cp_curves(self.write("z.ext", text))
            self.assertTrue(hp.has_normalised(rows))
            self.assertEqual(rows[:, -1].tolist(), zn)
            self.assertEqual(hp.zn_maximum(rows), (rows[3, 0], 3.25))
        self.assertFalse(hp.has_normalised(hp.read_cp_curves(fixture("plot_run.ext"))))


class HpdLevelsTest(unittest.TestCase):
    def test_levels_of_small_tables(self):
        cases = [
            ([4, 3, 2, 1], (3, 1)),       # 0.4, 0.7 >= 0.68; 0.9, 1.0 >= 0.95
            ([1, 1, 1, 1], (1, 1)),       # ties: every cell is needed
            ([0, 10, 0, 0], (10, 10)),    # all mass on one cell
            ([[5, 1], [3, 1]], (3, 1)),   # the shape does not matter
        ]
        for p, want in cases:
            with self.subTest(p=p):
                self.assertEqual(tuple(hp.hpd_levels(np.array(p, float))), want)

    def test_levels_enclose_the_fraction_with_fewest_cells(self):
        rng = np.random.default_rng(7)
        p = rng.random((30, 40)) ** 4
        for f, t in zip((0.68, 0.95), hp.hpd_levels(p, (0.68, 0.95))):
            self.assertGreaterEqual(p[p >= t].sum() / p.sum(), f)
            self.assertLess(p[p > t].sum() / p.sum(), f)


def image_pixels(fig, im, path):
    """Pixels of the density image as drawn in the saved PNG, cut to the
    visible part of its axes, with the display position (origin bottom
    left) of the crop's top left pixel. An inset drawn over the image is
    painted black, so that it counts neither as density nor as blank."""
    import matplotlib.image as mpimg
    from matplotlib.transforms import Bbox
    fig.canvas.draw()
    bb = Bbox.intersection(im.get_window_extent(), im.axes.bbox)
    insets = [c.get_window_extent() for c in im.axes.child_axes]
    hp.save_figure(fig, [path])
    png = mpimg.imread(path)[:, :, :3].copy()
    h = png.shape[0]
    for c in insets:
        png[max(int(h - c.ymax) - 3, 0):int(h - c.ymin) + 3,
            max(int(c.xmin) - 3, 0):int(c.xmax) + 3] = 0
    top, bottom = int(np.ceil(h - bb.ymax)) + 2, int(np.floor(h - bb.ymin)) - 2
    left, right = int(np.ceil(bb.xmin)) + 2, int(np.floor(bb.xmax)) - 2
    return png[top:bottom, left:right], left, h - top


def peak_offset(ax, pix, left, top, peak):
    """Distance in pixels, along each axis, between the centre of the
    brightest (yellow) pixels of the image and where the peak is drawn."""
    score = pix[:, :, 0] + pix[:, :, 1] - pix[:, :, 2]
    rows, cols = np.nonzero(score >= score.max() - 0.02)
    px = ax.transData.transform(peak)
    return abs(left + cols.mean() - px[0]), abs(top - rows.mean() - px[1])


def is_blank(pix):
    """Blank: nearly every pixel has the most common colour."""
    flat = (pix.reshape(-1, 3) * 255).round().astype(int)
    _, counts = np.unique(flat, axis=0, return_counts=True)
    return counts.max() > 0.9 * len(flat)


class FigureTest(TmpDir):
    def test_density_images_show_the_peak_depth_down(self):
        pf = hp.read_pdf_file(fixture("plot_run.out"))
        m1, m2, _ = hp.marginals(pf)
        for plane in ("xy", "xz", "yz"):
            with self.subTest(plane):
                u, v = plane
                fig, ax, im = hp.plane_figure(plane, pf.axes[u], pf.axes[v], m2[plane],
                                              GRID[u][1], GRID[v][1])
                fig.canvas.draw()
                to_px = ax.transData.transform
                iu, iv = "xyz".index(u), "xyz".index(v)
                if v == "z":
                    # Depth increases downwards: z = 9 is drawn below z = 0.
                    self.assertLess(to_px((0, 9))[1], to_px((0, 0))[1])
                self.assertEqual(ax.child_axes, [])  # the density fills the grid: no zoom
                pix, left, top = image_pixels(fig, im, self.path(plane + ".png"))
                self.assertFalse(is_blank(pix))
                # The brightest (yellow) pixels lie within half a cell of the peak node.
                cell_u = abs(to_px((GRID[u][1], 0))[0] - to_px((0, 0))[0])
                cell_v = abs(to_px((0, GRID[v][1]))[1] - to_px((0, 0))[1])
                du, dv = peak_offset(ax, pix, left, top, (PEAK[iu], PEAK[iv]))
                self.assertLess(du, cell_u / 2)
                self.assertLess(dv, cell_v / 2)

    def test_small_density_is_zoomed_beside_the_whole_grid(self):
        # A spread of 0.2 on a 30 x 15 grid of spacing 0.25: drawn whole it
        # would be a dot. The zoomed view holds it, its estimates and the
        # true point; the inset keeps the stations and the whole grid.
        x, z = np.arange(0, 30.01, 0.25), np.arange(0, 15.01, 0.25)
        gx, gz = np.meshgrid(x, z)
        p = np.exp(-0.5 * (((gx - 13.5) / 0.2) ** 2 + ((gz - 8.25) / 0.3) ** 2))
        p /= p.sum() * 0.25 * 0.25
        stations = ([1, 2, 3], [(1.0, 0.0, 0.0), (29.0, 5.0, 0.0), (15.0, 28.0, 0.0)])
        est = ((13.5, 0, 8.25), (13.52, 0, 8.3), (0.2, 0, 0.3))
        truth = (14.1, 0, 7.6)
        fig, ax, im = hp.plane_figure("xz", x, z, p, 0.25, 0.25, stations, est, "", truth,
                                      ("km", "s"))
        fig.canvas.draw()
        (x0, x1), (z1, z0) = ax.get_xlim(), ax.get_ylim()
        self.assertLess(x1 - x0, 15)
        self.assertLess(z1 - z0, 7.5)
        self.assertGreater(z1, z0)  # still drawn depth down
        for u, v in ((13.5, 8.25), (13.52 - 0.2, 8.3 + 0.3), (14.1, 7.6)):
            self.assertTrue(x0 < u < x1 and z0 < v < z1, (u, v))
        self.assertEqual(len(ax.child_axes), 1)
        ov = ax.child_axes[0]
        ox, oz = sorted(ov.get_xlim()), sorted(ov.get_ylim())
        self.assertTrue(ox[0] <= 0 and ox[1] >= 30 and oz[0] <= 0 and oz[1] >= 15)
        self.assertEqual(ax.get_xlabel(), "x [km]")
        self.assertEqual(ax.get_ylabel(), "z (depth) [km]")
        pix, left, top = image_pixels(fig, im, self.path("zoom.png"))
        self.assertFalse(is_blank(pix))
        cell = abs(ax.transData.transform((0.25, 0))[0] - ax.transData.transform((0, 0))[0])
        du, dv = peak_offset(ax, pix, left, top, (13.5, 8.25))
        self.assertLess(max(du, dv), cell / 2)

    def test_refined_point_is_marked_on_maps_and_marginals(self):
        pf = hp.read_pdf_file(fixture("plot_run.out"))
        m1, m2, _ = hp.marginals(pf)
        refined = (1.3, -0.6, 4.0)
        fig, ax, _ = hp.plane_figure("xz", pf.axes["x"], pf.axes["z"], m2["xz"], 1.0, 1.5,
                                     refined=refined)
        marks = [l for l in ax.get_lines() if l.get_marker() == "D"]
        self.assertEqual(len(marks), 1)
        self.assertEqual((marks[0].get_xdata()[0], marks[0].get_ydata()[0]), (1.3, 4.0))
        labels = [t.get_text() for t in ax.get_legend().get_texts()]
        self.assertIn("refined max. likelihood", labels)
        fig = hp.marginals_1d_figure(pf.axes, m1, refined=refined)
        for panel, v in zip(fig.axes[:3], refined):
            lines = [l for l in panel.get_lines() if l.get_linestyle() == "-."]
            self.assertEqual(len(lines), 1)
            self.assertIn(v, list(lines[0].get_xdata()) + list(lines[0].get_ydata()))
        # Without a refined point nothing of it is drawn.
        fig, ax, _ = hp.plane_figure("xz", pf.axes["x"], pf.axes["z"], m2["xz"], 1.0, 1.5)
        self.assertEqual([l for l in ax.get_lines() if l.get_marker() == "D"], [])

    def test_normalised_evidence_is_drawn_with_its_maximum(self):
        rows = hp.read_cp_curves(fixture("plot_run.ext"))
        zn = np.array([-9.0, -4.0, 1.5, 3.25, 2.0, -1.0, -3.0, -8.0, -20.0])
        fig = hp.cp_figure(np.column_stack([rows, zn]))
        stars = [l for ax in fig.axes for l in ax.get_lines() if l.get_marker() == "*"]
        self.assertEqual(len(stars), 1)
        self.assertEqual((stars[0].get_xdata()[0], stars[0].get_ydata()[0]), (rows[3, 0], 3.25))
        self.assertEqual(stars[0].get_label(), "max ln Z_N at Cp = %g" % rows[3, 0])
        self.assertEqual(len(fig.axes), 5, "the log-evidence panel gets a second y axis")
        hp.save_figure(fig, [])
        # Without the column the figure keeps its four panels and no mark.
        fig = hp.cp_figure(rows)
        self.assertEqual(len(fig.axes), 4)
        self.assertEqual([l for ax in fig.axes for l in ax.get_lines() if l.get_marker() == "*"], [])
        hp.save_figure(fig, [])

    def test_blank_check_detects_a_zero_density(self):
        x, y = np.arange(5.0), np.arange(4.0)
        fig, _, im = hp.plane_figure("xy", x, y, np.zeros((4, 5)), 1.0, 1.0)
        self.assertTrue(is_blank(image_pixels(fig, im, self.path("zero.png"))[0]))


class CommandTest(TmpDir):
    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL] + list(args), cwd=self.dir,
                              capture_output=True, text=True, timeout=300)

    def copy_run(self):
        for ext in ("out", "log", "ext", "dat"):
            self.copy("plot_run." + ext)

    def test_draws_every_view_next_to_the_pdf_file(self):
        self.copy_run()
        r = self.run_tool("plot_run.out", "-s", "plot_run.dat")
        self.assertEqual(r.returncode, 0, r.stderr)
        for name, size in FIGURES.items():
            with self.subTest(name):
                path = self.path("plot_run_%s.png" % name)
                self.assertTrue(os.path.isfile(path))
                self.assertEqual(png_size(path), size)
                self.assertIn("wrote plot_run_%s.png" % name, r.stdout)

    def test_sums_3d_file_and_writes_requested_formats(self):
        self.copy("plot_run3.out", "r3.out")
        self.write("r3.log", read_text(fixture("plot_run.log"))
                   .replace("Output PDF : 0", "Output PDF : 3"))
        r = self.run_tool("r3.out", "-f", "svg,pdf", "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("summed from the 3-D density", r.stderr)
        self.assertEqual(r.stdout, "")
        for name in ("xy", "xz", "yz", "1d"):
            with open(self.path("r3_%s.svg" % name), "rb") as f:
                self.assertIn(b"<svg", f.read(400))
            with open(self.path("r3_%s.pdf" % name), "rb") as f:
                self.assertEqual(f.read(5), b"%PDF-")
        self.assertFalse(os.path.exists(self.path("r3_cp.svg")))  # no r3.ext
        self.assertFalse(os.path.exists(self.path("r3_xy.png")))

    def test_files_in_any_order_or_the_log_alone(self):
        self.copy_run()
        self.write("truth.txt", "# true source\nX 1.5\nY -0.5\nZ 4\nT0 0.5\n")
        self.write("plot_run.rcp", "# parameters\n-Dplot_run.dat\n")
        r = self.run_tool("plot_run.ext", "truth.txt", "plot_run.log", "plot_run.rcp",
                          "plot_run.out")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "holvec_plot: note: skipped 'plot_run.rcp': not a PDF "
                         "output, log, Cp curves, station, refined marginals or true "
                         "hypocentre file\n")
        for name in FIGURES:
            self.assertIn("wrote plot_run_%s.png" % name, r.stdout)
        # The log's file table names the PDF output and Cp curves files; they
        # are found relative to the log's folder, not the working directory.
        sub = self.path("run1")
        os.mkdir(sub)
        for ext in ("out", "log", "ext"):
            os.rename(self.path("plot_run." + ext), os.path.join(sub, "plot_run." + ext))
        r = self.run_tool(os.path.join("run1", "plot_run.log"))
        self.assertEqual(r.returncode, 0, r.stderr)
        for name, size in FIGURES.items():
            self.assertEqual(png_size(os.path.join(sub, "plot_run_%s.png" % name)), size)

    def test_heading_only_cp_file_is_skipped_unless_named(self):
        self.copy_run()
        head = "".join(read_text(fixture("plot_run.ext")).splitlines(keepends=True)[:2])
        self.write("plot_run.ext", head)
        r = self.run_tool("plot_run.out")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("holds no Cp rows", r.stderr)
        self.assertFalse(os.path.exists(self.path("plot_run_cp.png")))
        r = self.run_tool("plot_run.out", "-c", "plot_run.ext")
        self.assertEqual(r.returncode, 1)
        self.assertIn("was the run made with -e?", r.stderr)

    def test_missing_or_mismatched_files_fail(self):
        self.copy_run()
        self.write("other.log", read_text(fixture("plot_run.log"))
                   .replace("1           13 ", "1           14 "))
        self.write("cut.out", read_text(fixture("plot_run.out"))[:-5])
        self.write("nopdf.log", read_text(fixture("plot_run.log"))
                   .replace(": plot_run.out", ": gone.out"))
        self.write("notes.txt", "located on the second try\n")
        cases = [
            (["absent.out"], "cannot read 'absent.out'"),
            (["nopdf.log"], "the log names none that exists (#F2)"),
            (["notes.txt"], "skipped 'notes.txt': not a PDF output"),
            (["plot_run.out", "cut.out"], "two PDF output files given"),
            (["plot_run.out", "-t", "1,2"], "--true wants three numbers"),
            (["plot_run.out", "-l", "absent.log"], "cannot read log file 'absent.log'"),
            (["plot_run.out", "-s", "absent.dat"], "cannot read station file"),
            (["plot_run.out", "-c", "absent.ext"], "cannot read Cp curves file"),
            (["plot_run.out", "-l", "other.log"], "not from the same run"),
            (["cut.out"], "cut.out is truncated"),
            (["plot_run.out", "-f", "gif"], "figure format 'gif' not supported"),
        ]
        for args, expect in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("holvec_plot: error: ", r.stderr)
                self.assertIn(expect, r.stderr)
        self.assertEqual([f for f in os.listdir(self.dir) if f.endswith(".png")], [])

    def test_help(self):
        r = self.run_tool("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("usage: holvec_plot", r.stdout)
        for opt in ("--stations", "--true", "--units", "--format"):
            self.assertIn(opt, r.stdout)
        r = self.run_tool()
        self.assertEqual(r.returncode, 2)
        self.assertIn("required: FILE", r.stderr)


# The refined marginals fixture: a Gaussian of these centre, deviations and
# X-Y correlation on a window of 41 x 31 x 21 points (tests/data/plot_fixtures.py).
RM_CENTRE = (1.2, -0.9, 4.3)
RM_SIGMA = (0.4, 0.3, 0.5)
RM_RHO_XY = 0.3


def refined_contour_radii(ax):
    """Mahalanobis radii, under the fixture's X-Y Gaussian, of every vertex
    of the contours drawn in the refined marginals' colour."""
    import matplotlib.colors as mc
    want = np.array(mc.to_rgba(hp.REFINED_COLOR))
    verts = []
    for c in ax.collections:
        ec = np.asarray(c.get_edgecolor())
        if ec.size and np.allclose(ec.reshape(-1, 4)[0], want):
            verts += [p.vertices for p in c.get_paths() if len(p.vertices)]
    if not verts:
        return np.empty(0)
    v = np.concatenate(verts)
    u = (v[:, 0] - RM_CENTRE[0]) / RM_SIGMA[0]
    w = (v[:, 1] - RM_CENTRE[1]) / RM_SIGMA[1]
    return np.sqrt((u * u - 2 * RM_RHO_XY * u * w + w * w) / (1 - RM_RHO_XY ** 2))


class RefMargTest(TmpDir):
    """The refined marginals file (holvec's -W): its reader, its levels and
    its contours over the node marginals."""

    def test_reads_the_window_and_its_blocks(self):
        rm = hp.read_refmarg(fixture("plot_run.rmg"))
        for a, n in zip("xyz", (41, 31, 21)):
            self.assertEqual(len(rm.axes[a]), n)
            np.testing.assert_allclose(np.diff(rm.axes[a]), rm.step[a])
            # Each 1-D block is the Gaussian's: its mean and deviation.
            p = rm.dens[a] * rm.step[a]
            m = (p * rm.axes[a]).sum()
            self.assertAlmostEqual(p.sum(), 1.0, delta=1e-5)
            self.assertAlmostEqual(m, RM_CENTRE["xyz".index(a)], delta=1e-4)
            self.assertAlmostEqual(np.sqrt((p * (rm.axes[a] - m) ** 2).sum()),
                                   RM_SIGMA["xyz".index(a)], delta=1e-4)
        self.assertEqual(rm.dens["xy"].shape, (31, 41))
        self.assertEqual(rm.dens["xz"].shape, (21, 41))
        self.assertEqual(rm.dens["yz"].shape, (21, 31))
        j, i = np.unravel_index(np.argmax(rm.dens["xy"]), rm.dens["xy"].shape)
        self.assertLess(abs(rm.axes["x"][i] - RM_CENTRE[0]), rm.step["x"])
        self.assertLess(abs(rm.axes["y"][j] - RM_CENTRE[1]), rm.step["y"])
        self.assertEqual(hp.file_kind(fixture("plot_run.rmg")), "refmarg")

    def test_levels_are_the_gaussians(self):
        # A 2-D Gaussian holds 1 - t / peak above the density t: its 68 % and
        # 95 % levels are 0.32 and 0.05 of its peak (2 %: the cells' rings).
        rm = hp.read_refmarg(fixture("plot_run.rmg"))
        peak = 1 / (2 * np.pi * RM_SIGMA[0] * RM_SIGMA[1] * np.sqrt(1 - RM_RHO_XY ** 2))
        for t, f in zip(hp.hpd_levels(rm.dens["xy"]), hp.HPD_FRACTIONS):
            self.assertAlmostEqual(t, (1 - f) * peak, delta=0.02 * peak)

    def test_refuses_what_it_does_not_know(self):
        good = read_text(fixture("plot_run.rmg"))
        lines = good.splitlines(keepends=True)
        xy = lines.index("2D-XY 41 31\n")

        def edit(n, old, new):
            return "".join(lines[:n] + [lines[n].replace(old, new, 1)] + lines[n + 1:])
        cases = [
            ("another format", "HOLVEC-JOURNAL 1\n" + "".join(lines[1:]),
             "line 1: not a refined marginals file"),
            ("a later version", edit(0, " 1", " 2"), "line 1: version '2' of the format is not known"),
            ("no version", edit(0, " 1", ""), "line 1: version '' of the format"),
            ("other units", edit(2, "1/length^2", "1/km^2"), "line 3: 'units length"),
            ("axes out of order", edit(3, "axis X", "axis Y"), "line 4: 'axis X n first step' expected"),
            ("a count not a number", edit(4, " 31 ", " 3x "), "line 5: '3x' is not a count of points"),
            ("a step of 0", edit(5, " 0.25", " 0"), "line 6: the Z step 0 is not positive"),
            ("a block heading not its axis' count", edit(6, "41", "40"), "line 7: '1D-X 41' expected"),
            ("a value missing", edit(7, "4.210370e-06 ", ""), "line 8: a line of 1D-X has 41 values, found 40"),
            ("a value damaged", edit(7, "4.210370e-06", "4.2103x0e-06"), "line 8: '4.2103x0e-06' is not a number"),
            ("a value not finite", edit(7, "4.210370e-06", "nan"), "line 8: 'nan' is not a finite number"),
            ("a negative density", edit(7, "4.210370e-06", "-4.210370e-06"), "line 8: a density below 0"),
            ("a block that does not integrate to 1", edit(7, "9.970444e-01", "1.970444e-01"),
             "line 7: the 1D-X block integrates to"),
            ("a 2-D line missing", "".join(lines[:xy + 5] + lines[xy + 6:]),
             "line %d: a line of 2D-XY has 41 values, found 3" % (xy + 32)),
            ("no end line", "".join(lines[:-1]), "the file ends before the end line (truncated)"),
            ("text after the end", good + good, "line %d: text after the end line" % (len(lines) + 1)),
            ("cut inside a line", good[:-30], "is truncated: its last line"),
            ("empty", "", "empty file"),
        ]
        for name, text, expect in cases:
            with self.subTest(name):
                self.refuses(hp.read_refmarg, self.write("bad.rmg", text), expect=expect)
        self.refuses(hp.read_refmarg, self.path("absent.rmg"),
                     expect="cannot read refined marginals file")

    def test_contours_drawn_over_the_node_map(self):
        # The 68 % and 95 % regions of a 2-D Gaussian are ellipses of
        # Mahalanobis radius sqrt(-2 ln 0.32) = 1.51 and sqrt(-2 ln 0.05) = 2.45.
        pf = hp.read_pdf_file(fixture("plot_run.out"))
        rm = hp.read_refmarg(fixture("plot_run.rmg"))
        m1, m2, _ = hp.marginals(pf)
        fig, ax, im = hp.plane_figure("xy", pf.axes["x"], pf.axes["y"], m2["xy"], 1.0, 1.0,
                                      units=("km", "s"), refmarg=rm)
        r = refined_contour_radii(ax)
        self.assertGreater(len(r), 40)
        near68 = np.abs(r - np.sqrt(-2 * np.log(0.32))) < 0.05
        near95 = np.abs(r - np.sqrt(-2 * np.log(0.05))) < 0.05
        self.assertTrue(near68.any() and near95.any())
        self.assertTrue((near68 | near95).all(), r[~(near68 | near95)])
        labels = [t.get_text() for t in ax.get_legend().get_texts()]
        t68, t95 = hp.hpd_levels(rm.dens["xy"])
        self.assertIn("refined 68 %% (p \u2265 %.3g km\u207b\u00b2)" % t68, labels)
        self.assertIn("refined 95 %% (p \u2265 %.3g km\u207b\u00b2)" % t95, labels)
        self.assertFalse(is_blank(image_pixels(fig, im, self.path("xy.png"))[0]))
        # The 1-D panels carry the refined curves beside the node marginals.
        fig = hp.marginals_1d_figure(pf.axes, m1, refmarg=rm)
        for panel, a in zip(fig.axes[:3], "xyz"):
            lines = [l for l in panel.get_lines() if l.get_label() == "refined marginal"]
            self.assertEqual(len(lines), 1, a)
            data = lines[0].get_ydata() if a != "z" else lines[0].get_xdata()
            np.testing.assert_array_equal(data, rm.dens[a])
        hp.save_figure(fig, [])
        # Without the file nothing of it is drawn.
        fig, ax, _ = hp.plane_figure("xy", pf.axes["x"], pf.axes["y"], m2["xy"], 1.0, 1.0)
        self.assertEqual(len(refined_contour_radii(ax)), 0)
        hp.save_figure(fig, [])

    def test_f_mass_levels(self):
        # 1 - exp(-(nu/2) ((1 - p)^(-2/nu) - 1)), worked by hand; a large nu
        # gives back p.
        for nu, p, want in ((2, 0.68, 0.88057), (4, 0.68, 0.78466), (10, 0.95, 0.98347),
                            (30, 0.68, 0.69390), (1e9, 0.95, 0.95)):
            with self.subTest(nu=nu, p=p):
                self.assertAlmostEqual(hp.f_mass_level(p, nu), want, delta=5e-6)

    def test_f_reading_of_a_chosen_cp_moves_the_refined_contours(self):
        # A log whose regions are read with F(nu) (Cp chosen from the data)
        # draws the region of level p at the mass f_mass_level(p, nu): for the
        # fixture's Gaussian the ellipse of squared radius 2 F(2, nu)^-1(p).
        # The chi-square and Student t readings, and a log without regions,
        # keep the nominal levels.
        text = read_text(fixture("plot_run.log"))
        i3 = text.index(" #I3 ")

        def log_with(line):
            return hp.read_log(self.write("run.log", text[:i3] + line + "\n" + text[i3:]))
        self.assertIsNone(hp.f_region_nu(hp.read_log(fixture("plot_run.log"))))
        for line in (" #U0 Quantiles             : chi-square (Cp chosen)",
                     " #U0 Quantiles             : Student t, nu = 9 (Cp integrated out)"):
            self.assertIsNone(hp.f_region_nu(log_with(line)), line)
        nu = hp.f_region_nu(log_with(" #U0 Quantiles             : F, nu = 10 "
                                     "(Cp chosen: the covariance at Cp estimated)"))
        self.assertEqual(nu, 10.0)
        for bad in ("F, nu = x (Cp chosen)", "F, nu = -3 (Cp chosen)", "F,"):
            with self.subTest(bad):
                self.refuses(hp.f_region_nu, log_with(" #U0 Quantiles : " + bad),
                             expect="has no positive nu after 'F, nu ='")
        pf = hp.read_pdf_file(fixture("plot_run.out"))
        rm = hp.read_refmarg(fixture("plot_run.rmg"))
        _, m2, _ = hp.marginals(pf)
        fig, ax, _ = hp.plane_figure("xy", pf.axes["x"], pf.axes["y"], m2["xy"], 1.0, 1.0,
                                     units=("km", "s"), refmarg=rm, nu=nu)
        r = refined_contour_radii(ax)
        want = [np.sqrt(-2 * np.log(1 - hp.f_mass_level(f, nu))) for f in hp.HPD_FRACTIONS]
        near = [np.abs(r - w) < 0.05 for w in want]
        self.assertTrue(near[0].any() and near[1].any())
        self.assertTrue((near[0] | near[1]).all(), r[~(near[0] | near[1])])
        labels = [t.get_text() for t in ax.get_legend().get_texts()]
        t68, t95 = hp.hpd_levels(rm.dens["xy"], [hp.f_mass_level(f, nu) for f in hp.HPD_FRACTIONS])
        self.assertLess(t68, hp.hpd_levels(rm.dens["xy"])[0])
        self.assertIn("refined 68 %% (F, \u03bd = 10; p \u2265 %.3g km\u207b\u00b2)" % t68, labels)
        self.assertIn("refined 95 %% (F, \u03bd = 10; p \u2265 %.3g km\u207b\u00b2)" % t95, labels)
        hp.save_figure(fig, [])

    def test_f_reading_of_a_chosen_cp_moves_the_node_regions(self):
        # Six cells holding 40, 30, 20, 6, 3 and 1 % of the mass: their running
        # sums 0.40, 0.70, 0.90, 0.96, 0.99, 1. At the nominal levels the 68 %
        # region is the cells of 40 and 30, the 95 % one adds 20 and 6; at
        # nu = 10 the F mass levels are 0.7219 and 0.9835 (test_f_mass_levels),
        # so the 68 % region takes the cell of 20 and the 95 % one that of 3.
        from matplotlib.path import Path
        a1, a2 = np.array([0.0, 1.0, 2.0]), np.array([0.0, 1.0])
        p = np.array([[40.0, 30.0, 20.0], [6.0, 3.0, 1.0]])
        centres = np.array([(u, v) for v in a2 for u in a1])
        cases = [
            (None, {30, 40}, {6, 20, 30, 40}, ("68 % highest density", "95 % highest density")),
            (10.0, {20, 30, 40}, {3, 6, 20, 30, 40},
             ("68 % highest density (F, \u03bd = 10; p \u2265 20 km\u207b\u00b2)",
              "95 % highest density (F, \u03bd = 10; p \u2265 3 km\u207b\u00b2)")),
        ]
        for nu, want68, want95, labels in cases:
            with self.subTest(nu=nu):
                fig, ax, _ = hp.plane_figure("xy", a1, a2, p, 1.0, 1.0, units=("km", "s"), nu=nu)
                inside = {}
                for c in ax.collections:
                    if not np.allclose(np.asarray(c.get_edgecolor()).reshape(-1, 4)[0], 1.0):
                        continue  # only the node regions are outlined in white
                    solid = c.get_linestyle()[0][1] is None
                    hit = np.zeros(len(centres), bool)
                    for path in c.get_paths():
                        for poly in path.to_polygons():
                            hit |= Path(poly).contains_points(centres)
                    inside["68" if solid else "95"] = set(p.ravel()[hit].astype(int).tolist())
                self.assertEqual(inside, {"68": want68, "95": want95})
                texts = [t.get_text() for t in ax.get_legend().get_texts()]
                for label in labels:
                    self.assertIn(label, texts)
                hp.save_figure(fig, [])

    def test_tool_draws_the_file_given_or_named_by_the_log(self):
        for ext in ("out", "log", "ext", "rmg"):
            self.copy("plot_run." + ext)
        r = subprocess.run([sys.executable, TOOL, "plot_run.out", "plot_run.rmg", "-q"],
                           cwd=self.dir, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(png_size(self.path("plot_run_xy.png")), FIGURES["xy"])
        # A window outside the grid is from another run.
        self.write("far.rmg", read_text(fixture("plot_run.rmg"))
                   .replace("axis X 41 -0.79", "axis X 41 20.5"))
        r = subprocess.run([sys.executable, TOOL, "plot_run.out", "-r", "far.rmg"], cwd=self.dir,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 1)
        self.assertIn("the refinement window's x points run from 20.5", r.stderr)
        self.assertIn("not from the same run", r.stderr)


class PipelineTest(TmpDir):
    """The program itself writes a small run's files, and the tool reads and
    draws them: the record formats of both sides must agree."""

    SOURCE = (4.0, 6.5, 3.0)   # on a node of the 0.5 grid
    T0 = 1.0
    V = 5.0
    STATIONS = [(1, 0.5, 0.5, 0.0), (2, 9.5, 1.0, 0.0), (3, 9.0, 9.5, 0.0),
                (4, 1.0, 9.0, 0.0), (5, 5.0, 4.0, 0.0), (6, 2.0, 6.0, 0.5)]

    def setUp(self):
        super().setUp()
        self.bin = os.environ.get("HOLVEC_BIN", "")
        if not os.access(self.bin, os.X_OK):
            self.skipTest("HOLVEC_BIN does not name the built program")
        self.write("run.vel", "# GVX 1.0\n# DIMENSION 0\n# FORMAT ASCII\n"
                   "# DESCRIPTION Homogeneous 5 km/s\n# STRUCTURE 0\n"
                   "# SIZE 21 21 13 5733\n# XAXIS 0 10 0.5\n# YAXIS 0 10 0.5\n"
                   "# ZAXIS 0 6 0.5\n5.0\n")
        self.run_event()

    def travel_time(self, x, y, z):
        """The exact straight-ray time from the source: no noise."""
        return np.sqrt((x - self.SOURCE[0]) ** 2 + (y - self.SOURCE[1]) ** 2
                       + (z - self.SOURCE[2]) ** 2) / self.V

    def run_holvec(self, args):
        env = dict(os.environ, OMP_NUM_THREADS="1")
        r = subprocess.run(["holvec"] + args, executable=self.bin, cwd=self.dir, env=env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)

    def run_event(self):
        rows = []
        for n, x, y, z in self.STATIONS:
            rows.append("%d %g %g %g %.6f\n" % (n, x, y, z, self.T0 + self.travel_time(x, y, z)))
        self.write("run.dat", "".join(rows))
        self.run_holvec(["-Drun.dat", "-Vrun.vel", "-Lrun.log", "-Orun.out", "-Xrun.ext",
                         "Fpo=4", "-m", "Ip=g", "Cp=0.05", "-e", "Cpm=0.0125", "CpM=0.2", "Cpi=2",
                         "Cpf=1", "Es=pipeline", "Ia=n", "Fso=1", "Lrf=1", "-Wrun.rmg", "-q"])

    def test_reads_and_draws_the_programs_files(self):
        pf = hp.read_pdf_file(self.path("run.out"))
        log = hp.read_log(self.path("run.log"))
        hp.check_grid(pf, log)
        self.assertEqual(pf.layout(), 4)
        self.assertEqual(log.stn, [s[0] for s in self.STATIONS])
        self.assertEqual(log.files[hp.LOG_ROW_PDF], "run.out")
        # The marginals the program wrote are those of its own 3-D density.
        m1, m2, _ = hp.marginals(hp.PdfFile(path="", blocks=["3D-XYZ"], axes=pf.axes,
                                            dens={"3D-XYZ": pf.dens["3D-XYZ"]}), log)
        for tag, key in (("1D-X", "x"), ("1D-Y", "y"), ("1D-Z", "z"),
                         ("2D-XY", "xy"), ("2D-XZ", "xz"), ("2D-YZ", "yz")):
            top = pf.dens[tag].max()
            self.assertGreater(top, 0, tag)
            np.testing.assert_allclose(m2.get(key, m1.get(key)), pf.dens[tag],
                                       rtol=1e-3, atol=1e-4 * top, err_msg=tag)
        # The maximum-likelihood node lies inside the 68 % region of the map,
        # and the true source inside its 95 % region.
        xy = pf.dens["2D-XY"]
        t68, t95 = hp.hpd_levels(xy)
        node = lambda a, v: int(np.argmin(abs(pf.axes[a] - v)))  # noqa: E731
        self.assertGreaterEqual(xy[node("y", log.ml[1]), node("x", log.ml[0])], t68)
        self.assertGreaterEqual(xy[node("y", self.SOURCE[1]), node("x", self.SOURCE[0])], t95)
        rows = hp.read_cp_curves(self.path("run.ext"))
        np.testing.assert_allclose(rows[:, 0], [0.0125, 0.025, 0.05, 0.1, 0.2])
        # The factored tables of a homogeneous medium are the exact times and
        # the prior is uniform, so the refined point is the source to the
        # refinement's resolution (h / 125).
        np.testing.assert_allclose(log.rml, self.SOURCE, atol=0.5 / 125)
        self.assertEqual(rows.shape[1], 17)
        # The refined marginals (-W): named by the log, inside the grid, their
        # 1-D moments the refined average point and spreads the log reports.
        self.assertEqual(log.files[hp.LOG_ROW_REFMARG], "run.rmg")
        rm = hp.read_refmarg(self.path("run.rmg"))
        hp.check_window(rm, pf)
        for a, (mean_tag, sd_tag) in zip("xyz", (("Q9", "Qg"), ("Qb", "Qh"), ("Qd", "Qi"))):
            p = rm.dens[a] * rm.step[a]
            m = (p * rm.axes[a]).sum()
            self.assertAlmostEqual(m, float(log.tags[mean_tag][0]), delta=1e-5, msg=a)
            sd = float(log.tags[sd_tag][0])
            self.assertAlmostEqual(np.sqrt((p * (rm.axes[a] - m) ** 2).sum()), sd, delta=1e-4 * sd)

        r = subprocess.run([sys.executable, TOOL, "run.log", "-t", "4,6.5,3"], cwd=self.dir,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name, size in FIGURES.items():
            self.assertEqual(png_size(self.path("run_%s.png" % name)), size, name)
        fig, ax, im = hp.plane_figure("xy", pf.axes["x"], pf.axes["y"], xy, 0.5, 0.5,
                                      (log.stn, log.sxyz), (log.ml, log.av, log.sd))
        self.assertFalse(is_blank(image_pixels(fig, im, self.path("xy.png"))[0]))


class PhasePipelineTest(PipelineTest):
    """A run of the phase format: the log's station lines carry the phases,
    and the maps mark the stations by the phases picked there."""

    VPS = 1.75

    def run_event(self):
        rows = []
        for n, x, y, z in self.STATIONS:
            t = self.travel_time(x, y, z)
            if n != 2:
                rows.append("%d %g %g %g %.6f P 0.01\n" % (n, x, y, z, self.T0 + t))
            if n % 2 == 0:
                rows.append("%d %g %g %g %.6f S 0.01\n" % (n, x, y, z, self.T0 + self.VPS * t))
        self.write("ps.dat", "".join(rows))
        self.run_holvec(["-Dps.dat", "Fdi=2", "Vps=1.75", "-Vrun.vel", "-Lps.log", "-Ops.out",
                         "Fpo=0", "-m", "Ip=g", "Cp=0.05", "-q"])

    def test_reads_and_draws_the_programs_files(self):
        log = hp.read_log(self.path("ps.log"))
        self.assertEqual(log.stn, [1, 2, 3, 4, 4, 5, 6, 6])
        self.assertEqual(log.phase, ["P", "S", "P", "P", "S", "P", "P", "S"])
        self.assertEqual(log.fdi, 2)
        pf = hp.read_pdf_file(self.path("ps.out"))
        fig, ax, im = hp.plane_figure("xy", pf.axes["x"], pf.axes["y"], pf.dens["2D-XY"], 0.5,
                                      0.5, (log.stn, log.sxyz, log.phase),
                                      (log.ml, log.av, log.sd))
        labels = [t.get_text() for t in ax.get_legend().get_texts()]
        for want in ("stations, P", "stations, P and S", "stations, S only"):
            self.assertIn(want, labels)
        # The station file read by the tool gives the same phases.
        stn, xyz, phase = hp.read_stations(self.path("ps.dat"), 2)
        self.assertEqual((stn, phase), (log.stn, log.phase))
        r = subprocess.run([sys.executable, TOOL, "ps.log"], cwd=self.dir,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(png_size(self.path("ps_xy.png")), FIGURES["xy"])


if __name__ == "__main__":
    unittest.main()
