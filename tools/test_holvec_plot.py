#!/usr/bin/env python3
"""Tests of the plotting tool: its readers on the fixtures tests/data/plot_run*
(a tilted Gaussian density on a 13 x 11 x 7 grid, written by
tests/data/plot_fixtures.py in the program's record formats) and on damaged
copies of them, the highest-density levels, the rendered density images, and
the command line run in a fresh temporary directory.
Run by CTest (tools/tools.cmake) with a Python that has numpy and matplotlib.
"""

import os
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

import numpy as np  # noqa: E402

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
    """Each test works in a new directory whose path holds no hyphen."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="holvec_plot_")
        self.assertNotIn("-", self.dir)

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
    """Pixels of the density image as drawn in the saved PNG, with the
    display position (origin bottom left) of the crop's top left pixel."""
    import matplotlib.image as mpimg
    fig.canvas.draw()
    bb = im.get_window_extent()
    hp.save_figure(fig, [path])
    png = mpimg.imread(path)[:, :, :3]
    h = png.shape[0]
    top, bottom = int(np.ceil(h - bb.ymax)) + 2, int(np.floor(h - bb.ymin)) - 2
    left, right = int(np.ceil(bb.xmin)) + 2, int(np.floor(bb.xmax)) - 2
    return png[top:bottom, left:right], left, h - top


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
                peak_px = to_px((PEAK[iu], PEAK[iv]))
                if v == "z":
                    # Depth increases downwards: z = 9 is drawn below z = 0.
                    self.assertLess(to_px((0, 9))[1], to_px((0, 0))[1])
                pix, left, top = image_pixels(fig, im, self.path(plane + ".png"))
                self.assertFalse(is_blank(pix))
                # The brightest (yellow) pixels lie within half a cell of the peak node.
                score = pix[:, :, 0] + pix[:, :, 1] - pix[:, :, 2]
                rows, cols = np.nonzero(score >= score.max() - 0.02)
                cell_u = abs(to_px((GRID[u][1], 0))[0] - to_px((0, 0))[0])
                cell_v = abs(to_px((0, GRID[v][1]))[1] - to_px((0, 0))[1])
                self.assertLess(abs(left + cols.mean() - peak_px[0]), cell_u / 2)
                self.assertLess(abs(top - rows.mean() - peak_px[1]), cell_v / 2)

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
        cases = [
            (["absent.out"], "cannot read PDF output file 'absent.out'"),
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
        self.assertIn("--stations", r.stdout)
        r = self.run_tool()
        self.assertEqual(r.returncode, 2)
        self.assertIn("PDF_FILE", r.stderr)


if __name__ == "__main__":
    unittest.main()
