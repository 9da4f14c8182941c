#!/usr/bin/env python3
"""Draws a location run's result files: marginal map and depth sections with
highest-density contours, the 1-D marginals, and the Cp-scan curves.
Exports read_pdf_file, read_log, read_stations, read_cp_curves, zn_maximum, read_truth,
read_refmarg (holvec_refmarg.py), file_kind, marginals, hpd_levels, f_region_nu, f_mass_level,
region_fractions, focus_window, check_window, the figure builders and main(); numpy and matplotlib (Agg) only, matplotlib imported on first use,
and --help works without either.
Tests: tools/test_holvec_plot.py, registered with CTest by tools/tools.cmake.
"""

import argparse
import math
import os
import re
import sys
import warnings
from dataclasses import dataclass, field

# The log reader lives beside this file, also when the tool is installed or
# called through a link from another folder.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from holvec_log import LogError, LogInfo, number as _num, read_log  # noqa: E402,F401
from holvec_refmarg import is_refmarg, read_refmarg  # noqa: E402,F401

PROG = "holvec_plot"

# Records of the PDF output file: tag, number of whitespace-separated fields
# (tag included), and the axes of its coordinate columns, inner loop first.
BLOCKS = (
    ("1D-X", 3, "x"),
    ("1D-Y", 3, "y"),
    ("1D-Z", 3, "z"),
    ("2D-XY", 4, "xy"),
    ("2D-XZ", 4, "xz"),
    ("2D-YZ", 4, "yz"),
    ("3D-XYZ", 5, "xyz"),
)
BLOCK_FIELDS = {tag: nf for tag, nf, _ in BLOCKS}
BLOCK_AXES = {tag: ax for tag, _, ax in BLOCKS}
BLOCK_ORDER = {tag: i for i, (tag, _, _) in enumerate(BLOCKS)}

# Blocks written for each value of the output-format option, in file order.
LAYOUTS = {
    0: ("1D-X", "1D-Y", "1D-Z", "2D-XY", "2D-XZ", "2D-YZ"),
    1: ("1D-X", "1D-Y", "1D-Z"),
    2: ("2D-XY", "2D-XZ", "2D-YZ"),
    3: ("3D-XYZ",),
    4: ("1D-X", "1D-Y", "1D-Z", "2D-XY", "2D-XZ", "2D-YZ", "3D-XYZ"),
}

# Highest-density levels drawn on the maps: probability mass enclosed.
HPD_FRACTIONS = (0.68, 0.95)

# Figure sizes in pixels at FIG_DPI (width, height). They are fixed so that
# figures of different runs line up side by side and tests can check them.
FIG_DPI = 100
SIZE_PLANE = (900, 750)
SIZE_1D = (1350, 450)
SIZE_CP = (1000, 800)

# The coordinate columns are printed with ten significant digits, the log's
# grid bounds with ten as well: agreement to this relative tolerance means
# the same node.
COORD_RTOL = 1e-8

# A plane whose sides differ by more than this factor is drawn with free
# aspect instead of true scale, so that a thin section stays readable.
MAX_TRUE_ASPECT = 4.0

# A density much smaller than the grid is drawn zoomed in: the window holds
# the central ZOOM_MASS of the density along each axis and the estimates,
# widened by ZOOM_PAD of its width but at least ZOOM_MIN_CELLS nodes on each
# side; it is used when it covers less than ZOOM_BELOW of the grid's extent.
ZOOM_MASS = 0.999
ZOOM_PAD = 0.5
ZOOM_MIN_CELLS = 3
ZOOM_BELOW = 0.5

# Highest-density regions are outlined along cell edges on a mask refined
# OUTLINE_REFINE times per cell, fewer on large grids so that the refined
# mask stays within OUTLINE_MAX_SAMPLES along an axis.
OUTLINE_REFINE = 8
OUTLINE_MAX_SAMPLES = 1600

# Above this many stations their numbers are left off the maps.
MAX_STATION_LABELS = 40

# Cp figure: a scan of at most CP_MAX_TICKS values gets a tick at each;
# a Fisher information spanning more than CP_LOG_SPAN is drawn on a log axis.
CP_MAX_TICKS = 10
CP_LOG_SPAN = 100.0

FORMATS = ("png", "svg", "pdf")

try:
    import numpy as np
except ImportError:  # reported by _need_numpy() when a file is to be read
    np = None
plt = None  # matplotlib.pyplot, bound by _need_matplotlib()


# The one error of every file the tool reads, the log's reader included.
PlotError = LogError


def _need_numpy():
    if np is None:
        raise PlotError(_MISSING_MODULES % sys.executable)
    return np


def _need_matplotlib():
    global plt
    _need_numpy()
    if plt is None:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as pyplot
        except ImportError:
            raise PlotError(_MISSING_MODULES % sys.executable)
        plt = pyplot
    return plt


_MISSING_MODULES = ("%s cannot import numpy and matplotlib; install them "
                    "(Debian: apt-get install python3-numpy python3-matplotlib) "
                    "or run this script with a Python that has them, e.g. /usr/bin/python3")


def _read_bytes(path, what):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise PlotError("cannot read %s '%s': %s" % (what, path, e.strerror or e))


# ---------------------------------------------------------------------------
# PDF output file

@dataclass
class PdfFile:
    path: str
    blocks: list                                # tags in file order
    axes: dict = field(default_factory=dict)    # 'x', 'y', 'z' -> node coordinates
    dens: dict = field(default_factory=dict)    # tag -> density array, see below

    # dens['1D-X'] has shape (Nx,), dens['2D-XY'] (Ny, Nx), dens['2D-XZ']
    # (Nz, Nx), dens['2D-YZ'] (Nz, Ny), dens['3D-XYZ'] (Nz, Ny, Nx): the last
    # index is the inner loop of the writer, so a block reshapes in place.

    def layout(self):
        """The output-format value whose blocks the file holds, or None."""
        for fpo, tags in LAYOUTS.items():
            if tuple(self.blocks) == tags:
                return fpo
        return None


def _split_runs(path, lines):
    """Groups consecutive lines by their tag; returns (tag, first, end) runs."""
    runs = []
    start = 0
    cur = None
    for n, line in enumerate(lines):
        sp = line.split(None, 1)
        tag = sp[0] if sp else b""
        if tag != cur:
            if cur is not None:
                runs.append((cur, start, n))
            cur, start = tag, n
    if cur is not None:
        runs.append((cur, start, len(lines)))
    out = []
    seen = set()
    last = -1
    for tag, a, b in runs:
        name = tag.decode("latin-1")
        if name not in BLOCK_FIELDS:
            if not name:
                raise PlotError("%s line %d: empty line (not a PDF output file?)" % (path, a + 1))
            raise PlotError("%s line %d: unknown record '%s' (not a PDF output file?)"
                            % (path, a + 1, name))
        if name in seen:
            raise PlotError("%s line %d: a second %s block (file damaged or concatenated)"
                            % (path, a + 1, name))
        if BLOCK_ORDER[name] < last:
            raise PlotError("%s line %d: the %s block comes after %s; the blocks are out of order"
                            % (path, a + 1, name, BLOCKS[last][0]))
        seen.add(name)
        last = BLOCK_ORDER[name]
        out.append((name, a, b))
    return out


def _parse_block(path, lines, tag, a, b):
    """Numbers of one block as an (n, fields-1) float array."""
    nf = BLOCK_FIELDS[tag]
    chunk = lines[a:b]
    # Fast path: drop the tags and let numpy scan the numbers in one pass
    # (a 3-D block has one line per grid node). Any miscount, a damaged
    # number included, falls through to the line-by-line checks below,
    # which name the faulty line.
    body = b"\n".join(chunk).replace(tag.encode(), b" ")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            flat = np.fromstring(body, dtype=float, sep=" ")
        except ValueError:
            flat = np.empty(0)
    if flat.size == (nf - 1) * len(chunk):
        return flat.reshape(len(chunk), nf - 1)
    tokens = b" ".join(chunk).split()
    if len(tokens) != nf * len(chunk):
        for n, line in enumerate(chunk):
            k = len(line.split())
            if k != nf:
                raise PlotError("%s line %d: a %s record has %d fields, found %d "
                                "(the file is truncated or damaged)"
                                % (path, a + n + 1, tag, nf, k))
    arr = np.array(tokens).reshape(len(chunk), nf)[:, 1:]
    try:
        return arr.astype(float)
    except ValueError:
        for n, row in enumerate(arr):
            for t in row:
                try:
                    float(t)
                except ValueError:
                    raise PlotError("%s line %d: '%s' is not a number"
                                    % (path, a + n + 1, t.decode("latin-1")))
        raise


def _grid_shape(path, tag, cols):
    """Node counts of a block's axes from its loop order (inner axis first),
    checking that the records cover the full grid product in writer order."""
    n = cols.shape[0]
    naxes = cols.shape[1] - 1
    coords = [cols[:, d] for d in range(naxes)]
    counts = []
    stride = 1
    for d in range(naxes - 1):
        # Records until every outer coordinate first changes: the product of
        # the counts of the axes up to and including d.
        outer = np.zeros(n, dtype=bool)
        for e in range(d + 1, naxes):
            outer |= coords[e] != coords[e][0]
        first = int(np.argmax(outer)) if outer.any() else n
        if first % stride:
            raise PlotError("%s: the %s records are not in grid order" % (path, tag))
        counts.append(first // stride)
        stride = first
    if n % stride:
        raise PlotError("%s: the %s block is truncated: %d records do not fill whole planes"
                        % (path, tag, n))
    counts.append(n // stride)
    axes = []
    stride = 1
    for d in range(naxes):
        axes.append(coords[d][::stride][:counts[d]])
        stride *= counts[d]
    # Rebuild the writer's loop and compare every coordinate column with it.
    mesh = np.meshgrid(*axes[::-1], indexing="ij")[::-1]
    for d in range(naxes):
        if not np.array_equal(mesh[d].ravel(), coords[d]):
            raise PlotError("%s: the %s records are not in grid order (file damaged?)"
                            % (path, tag))
    return axes


def read_pdf_file(path):
    """Reads a PDF output file of any layout; checks blocks and grids agree."""
    _need_numpy()
    data = _read_bytes(path, "PDF output file")
    if not data.strip():
        raise PlotError("%s: empty file, no density records" % path)
    if not data.endswith(b"\n"):
        nlines = data.count(b"\n") + 1
        raise PlotError("%s is truncated: its last line (%d) has no line end" % (path, nlines))
    lines = data.split(b"\n")[:-1]
    pf = PdfFile(path=path, blocks=[])
    found = {}  # axis name -> (coordinates, block tag)
    for tag, a, b in _split_runs(path, lines):
        cols = _parse_block(path, lines, tag, a, b)
        names = BLOCK_AXES[tag]
        if len(names) == 1:
            axes = [cols[:, 0]]
        else:
            axes = _grid_shape(path, tag, cols)
        for name, ax in zip(names, axes):
            if np.any(np.diff(ax) <= 0):
                raise PlotError("%s: the %s coordinates of the %s block do not increase"
                                % (path, name, tag))
            if name in found:
                prev, ptag = found[name]
                if len(prev) != len(ax) or not np.allclose(prev, ax, rtol=COORD_RTOL, atol=0):
                    raise PlotError("%s: the %s block has %d %s nodes, the %s block %d: "
                                    "the file is truncated or damaged"
                                    % (path, tag, len(ax), name, ptag, len(prev)))
            else:
                found[name] = (ax, tag)
        shape = tuple(len(ax) for ax in axes[::-1])
        pf.dens[tag] = cols[:, -1].reshape(shape)
        pf.blocks.append(tag)
    pf.axes = {name: ax for name, (ax, _) in found.items()}
    if pf.layout() is None:
        raise PlotError("%s holds the blocks %s, which is no layout the program writes "
                        "(Fpo=0..4): the file is truncated or damaged"
                        % (path, " ".join(pf.blocks)))
    return pf


# ---------------------------------------------------------------------------
# Log file (read by holvec_log, shared with the catalogue tool)

def check_grid(pf, log):
    """Refuses a PDF file and a log that describe different grids."""
    for name, ax in pf.axes.items():
        lo, hi, h, nn = log.grid[name]
        same = (len(ax) == nn
                and abs(ax[0] - lo) <= COORD_RTOL * max(abs(lo), abs(h))
                and abs(ax[-1] - hi) <= COORD_RTOL * max(abs(hi), abs(h)))
        if not same:
            raise PlotError("%s has %d %s nodes from %.10g to %.10g, the log %s %d from "
                            "%.10g to %.10g: the files are not from the same run"
                            % (pf.path, len(ax), name, ax[0], ax[-1], log.path, nn, lo, hi))
    if log.fpo is not None and log.fpo in LAYOUTS and pf.layout() != log.fpo:
        raise PlotError("%s holds the blocks %s, but its log says Fpo=%d (%s): the file is "
                        "truncated or from another run"
                        % (pf.path, " ".join(pf.blocks), log.fpo, " ".join(LAYOUTS[log.fpo])))


# ---------------------------------------------------------------------------
# Station file and Cp curves file

# The station reader scans a stream of fields like scanf("%d %lf ..."): line
# ends are plain separators and the first incomplete record ends the data.
_SCAN_INT = re.compile(rb"\s*([+-]?\d+)")
_SCAN_REAL = re.compile(rb"\s*([+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?"
                        rb"|[iI][nN][fF](?:[iI][nN][iI][tT][yY])?|[nN][aA][nN]))")


def _read_arrivals(path):
    """Numbers, positions and phases of a phase-format file (Fdi=2): seven
    words a record (number, x, y, z, time, phase, variance); lines whose
    first word starts with '#' are comments."""
    text = _read_bytes(path, "station file").decode("latin-1")
    words = []
    for n, line in enumerate(text.split("\n"), 1):
        if line.lstrip().startswith("#"):
            continue
        words += [(n, w) for w in line.split()]
    stn, xyz, phase = [], [], []
    for r in range(len(words) // 7):
        rec = words[7 * r:7 * r + 7]
        n = rec[0][0]
        try:
            stn.append(int(rec[0][1]))
        except ValueError:
            raise PlotError("%s line %d: '%s' is not a station number" % (path, n, rec[0][1]))
        xyz.append(tuple(_num(path, n, w) for _, w in rec[1:4]))
        if rec[5][1] not in ("P", "S"):
            raise PlotError("%s line %d: '%s' is not a phase (P or S)" % (path, rec[5][0], rec[5][1]))
        phase.append(rec[5][1])
    if not stn:
        raise PlotError("%s: no arrival record can be read (format Fdi=2)" % path)
    return stn, xyz, phase


def read_stations(path, fdi=0):
    """Station numbers and positions of a station file (format 0 or 1), and
    their phases with the phase format (2)."""
    if fdi == 2:
        return _read_arrivals(path)
    if fdi not in (0, 1):
        raise PlotError("station file format %d not supported (0, 1 or 2)" % fdi)
    data = _read_bytes(path, "station file")
    nreal = 4 if fdi == 0 else 5
    pos = 0
    stn, xyz = [], []
    while True:
        m = _SCAN_INT.match(data, pos)
        if not m:
            break
        vals = []
        p = m.end()
        for _ in range(nreal):
            r = _SCAN_REAL.match(data, p)
            if not r:
                break
            vals.append(float(r.group(1)))
            p = r.end()
        if len(vals) < nreal:
            break
        stn.append(int(m.group(1)))
        xyz.append(tuple(vals[:3]))
        pos = p
    if not stn:
        raise PlotError("%s: no station record can be read (format Fdi=%d)" % (path, fdi))
    return stn, xyz


CP_COLUMNS = ("Cp", "H", "Z", "F", "R", "Xml", "Yml", "Zml", "T", "Ex", "Ey", "Ez")
# Columns a run with the refinement (Lrf=1) adds: its refined ml point, origin
# time and residual RMS per Cp.
CP_REFINED = ("Xrf", "Yrf", "Zrf", "Trf", "Rrf")
# The column a run with Cp from the data (Cpa=1 or 2) adds last: the
# normalised log-evidence ln Z_N of each Cp, whose maximum is the Cp of the data.
CP_NORMALISED = ("ZN",)


def read_cp_curves(path):
    """Rows of a Cp curves file as a (rows, 12) array in column order, with
    the refined columns CP_REFINED after them (17) and the normalised
    evidence CP_NORMALISED last (13 or 18) when the run wrote them."""
    _need_numpy()
    text = _read_bytes(path, "Cp curves file").decode("latin-1")
    lines = text.split("\n")
    head = lines[0].split() if lines else []
    columns = CP_COLUMNS
    for extra in (CP_REFINED, CP_NORMALISED, CP_REFINED + CP_NORMALISED):
        if head[1:] == list(CP_COLUMNS + extra):
            columns = CP_COLUMNS + extra
    if head[:1] != ["#"] or head[1:] != list(columns):
        raise PlotError("%s is not a Cp curves file (its first line is not the "
                        "'#  Cp H Z F R ...' heading)" % path)
    if text and not text.endswith("\n"):
        raise PlotError("%s is truncated: its last line (%d) has no line end" % (path, len(lines)))
    rows = []
    for n, line in enumerate(lines[1:-1], 2):
        f = line.split()
        if not f or f[0] == "#":
            continue
        if len(f) != len(columns):
            raise PlotError("%s line %d: a row has %d values, found %d (truncated or damaged)"
                            % (path, n, len(columns), len(f)))
        rows.append([_num(path, n, v) for v in f])
    return np.array(rows, dtype=float).reshape(len(rows), len(columns))


def read_truth(path):
    """The true hypocentre of a synthetic event: a text with one 'KEY value'
    pair per line, '#' starting a comment; X, Y and Z are required, other
    keys (T0, SIGMA ...) are ignored."""
    text = _read_bytes(path, "true hypocentre file").decode("latin-1")
    vals = {}
    for n, line in enumerate(text.split("\n"), 1):
        f = line.split("#", 1)[0].split()
        if len(f) >= 2 and f[0] in ("X", "Y", "Z") and f[0] not in vals:
            vals[f[0]] = _num(path, n, f[1])
    missing = [k for k in "XYZ" if k not in vals]
    if missing:
        raise PlotError("%s gives no %s of the true hypocentre (lines 'X value', "
                        "'Y value', 'Z value')" % (path, ", ".join(missing)))
    return (vals["X"], vals["Y"], vals["Z"])


def parse_point(text):
    """'X,Y,Z' (commas or blanks) as three numbers."""
    f = text.replace(",", " ").split()
    try:
        p = tuple(float(v) for v in f)
    except ValueError:
        p = ()
    if len(p) != 3:
        raise PlotError("--true wants three numbers X,Y,Z, not '%s'" % text)
    return p


# Kinds of file told apart by their content, so that a run's files can be
# given in any order (holvec_plot.py example.*).
KIND_NAMES = {"pdf": "PDF output file", "log": "log file", "cp": "Cp curves file",
              "res": "residua file", "truth": "true hypocentre file",
              "stations": "station file", "refmarg": "refined marginals file"}
_SNIFF_BYTES = 4096


def file_kind(path):
    """Which result or input file this is, from its first bytes, or None."""
    head = _read_bytes_head(path)
    text = head.decode("latin-1")
    if "**** LOG of" in text[:200]:
        return "log"
    lines = [ln for ln in text.split("\n") if ln.strip()]
    if not lines:
        return None
    if is_refmarg(lines[0]):
        return "refmarg"
    first = lines[0].split()
    if first[:1] == ["#"] and first[1:3] == ["Cp", "H"]:
        return "cp"
    if first[:1] == ["#"] and first[1:4] == ["PDF", "STC", "Tobs"]:
        return "res"
    if first[0] in BLOCK_FIELDS:
        return "pdf"
    keys = set()
    for ln in lines:
        f = ln.split("#", 1)[0].split()
        if len(f) >= 2 and f[0] in ("X", "Y", "Z"):
            keys.add(f[0])
    if keys == {"X", "Y", "Z"}:
        return "truth"
    if _SCAN_INT.match(head) and not first[0].startswith("#"):
        return "stations"
    return None


def _read_bytes_head(path):
    try:
        with open(path, "rb") as f:
            return f.read(_SNIFF_BYTES)
    except OSError as e:
        raise PlotError("cannot read '%s': %s" % (path, e.strerror or e))


# ---------------------------------------------------------------------------
# Densities and their summaries

def _spacing(pf, log, name):
    ax = pf.axes[name]
    if len(ax) > 1:
        return float(ax[1] - ax[0])
    if log is not None:
        return float(log.grid[name][2])
    return 1.0


def marginals(pf, log=None):
    """The 1-D and 2-D marginals to draw, normalised as densities per unit
    length and area. The file's own are used when it holds them with mass;
    otherwise they are summed from its 3-D density (or the 1-D ones from its
    2-D ones). Returns (m1, m2, source): m1 maps 'x', 'y', 'z' to arrays,
    m2 maps 'xy', 'xz', 'yz' to (N2, N1) arrays; source names where they came
    from."""
    h = {a: _spacing(pf, log, a) for a in pf.axes}
    m1, m2 = {}, {}
    source = "file"

    def has_mass(tag):
        d = pf.dens.get(tag)
        return d is not None and np.nansum(d) > 0

    p3 = pf.dens.get("3D-XYZ") if has_mass("3D-XYZ") else None
    for tag, plane in (("2D-XY", "xy"), ("2D-XZ", "xz"), ("2D-YZ", "yz")):
        if has_mass(tag):
            m2[plane] = pf.dens[tag]
        elif p3 is not None:
            # p3[k, j, i]: summing an axis leaves the other two in file order.
            s = p3.sum(axis={"xy": 0, "xz": 1, "yz": 2}[plane])
            m2[plane] = s / (s.sum() * h[plane[0]] * h[plane[1]])
            source = "3-D density"
    for tag, a in (("1D-X", "x"), ("1D-Y", "y"), ("1D-Z", "z")):
        if has_mass(tag):
            m1[a] = pf.dens[tag]
            continue
        if p3 is not None:
            s = p3.sum(axis={"x": (0, 1), "y": (0, 2), "z": (1, 2)}[a])
            source = "3-D density"
        else:
            # From a plane holding the axis: (N2, N1) summed over the other.
            for plane in ("xy", "xz", "yz"):
                if a in plane and plane in m2:
                    s = m2[plane].sum(axis=0 if plane[0] == a else 1)
                    source = "2-D densities" if source == "file" else source
                    break
            else:
                continue
        m1[a] = s / (s.sum() * h[a])
    if not m1 and not m2:
        raise PlotError("%s: every density in the file is zero (a run without -m writes "
                        "zero marginals): run with -m, or write the 3-D density with "
                        "Fpo=3 or Fpo=4" % pf.path)
    return m1, m2, source


def estimates(pf, m1, log):
    """(ml, av, sd) points: from the log when given, else from the densities
    (ml only from a 3-D density, as the marginals' maxima are not the joint
    maximum)."""
    if log is not None:
        return log.ml, log.av, log.sd
    ml = None
    p3 = pf.dens.get("3D-XYZ")
    if p3 is not None and np.nansum(p3) > 0:
        k, j, i = np.unravel_index(int(np.nanargmax(p3)), p3.shape)
        ml = (pf.axes["x"][i], pf.axes["y"][j], pf.axes["z"][k])
    av, sd = [None] * 3, [None] * 3
    for d, a in enumerate("xyz"):
        if a in m1:
            w = m1[a] / m1[a].sum()
            av[d] = float((w * pf.axes[a]).sum())
            sd[d] = float(np.sqrt((w * (pf.axes[a] - av[d]) ** 2).sum()))
    if None in av:
        return ml, None, None
    return ml, tuple(av), tuple(sd)


def hpd_levels(p, fractions=HPD_FRACTIONS):
    """Density thresholds t_f such that the cells with p >= t_f hold at least
    the fraction f of the mass and are the fewest that do (cells of equal
    size, so mass is proportional to the summed values)."""
    v = np.sort(np.nan_to_num(np.asarray(p, dtype=float)).ravel())[::-1]
    total = v.sum()
    if total <= 0:
        return [0.0 for _ in fractions]
    c = np.cumsum(v) / total
    out = []
    for f in fractions:
        idx = min(int(np.searchsorted(c, f * (1 - 1e-12))), len(v) - 1)
        out.append(float(v[idx]))
    return out


# ---------------------------------------------------------------------------
# Figures

_PLANES = {
    "xy": ("Map x\u2013y", "x", "y"),
    "xz": ("Section x\u2013z", "x", "z"),
    "yz": ("Section y\u2013z", "y", "z"),
}
_AXIS_INDEX = {"x": 0, "y": 1, "z": 2}


def _new_figure(size):
    _need_matplotlib()
    return plt.figure(figsize=(size[0] / FIG_DPI, size[1] / FIG_DPI), dpi=FIG_DPI,
                      layout="constrained")


def _edges(ax, h):
    return ax[0] - h / 2, ax[-1] + h / 2


def _label(name, unit):
    return "%s [%s]" % (name, unit) if unit else name


def _inverse(unit, power):
    if not unit:
        return ""
    return unit + ("\u207b\u00b9" if power == 1 else "\u207b\u00b2")


def focus_window(c, h, w, points=()):
    """(lo, hi, zoomed): the stretch of axis c (nodes spaced h) that holds the
    central ZOOM_MASS of the weights w and the given points, widened on each
    side; zoomed is False, and the stretch the whole grid, when it would
    cover ZOOM_BELOW of the grid or more anyway."""
    lo_g, hi_g = _edges(c, h)
    w = np.nan_to_num(np.asarray(w, dtype=float))
    total = w.sum()
    if total <= 0 or len(c) < 2:
        return lo_g, hi_g, False
    cum = np.cumsum(w) / total
    tail = (1 - ZOOM_MASS) / 2
    i0 = min(int(np.searchsorted(cum, tail)), len(c) - 1)
    i1 = min(int(np.searchsorted(cum, 1 - tail)), len(c) - 1)
    pts = [float(v) for v in points if v is not None and np.isfinite(v)]
    lo = min([c[i0] - h / 2] + pts)
    hi = max([c[i1] + h / 2] + pts)
    pad = max(ZOOM_PAD * (hi - lo), ZOOM_MIN_CELLS * h)
    lo, hi = max(lo - pad, lo_g), min(hi + pad, hi_g)
    if hi - lo >= ZOOM_BELOW * (hi_g - lo_g):
        return lo_g, hi_g, False
    return lo, hi, True


def _axis_points(est, truth, i, refined=None):
    """Coordinates along axis i that a zoomed view must keep in sight."""
    ml, av, sd = est
    pts = []
    if ml is not None:
        pts.append(ml[i])
    if refined is not None:
        pts.append(refined[i])
    if av is not None:
        pts += [av[i] - sd[i], av[i] + sd[i]] if sd is not None else [av[i]]
    if truth is not None:
        pts.append(truth[i])
    return pts


def _aspect(w1, w2):
    """True scale unless the view is too elongated to read that way."""
    ratio = w2 / w1
    return "equal" if 1 / MAX_TRUE_ASPECT <= ratio <= MAX_TRUE_ASPECT else "auto"


# Station markers by the phases picked there (phase mode): fill, edge.
PHASE_STYLE = {"P": ("#e8402a", "black"), "PS": ("#2a6fe8", "black"), "S": ("white", "#2a6fe8")}
PHASE_LABEL = {"P": "stations, P", "PS": "stations, P and S", "S": "stations, S only"}


def station_phases(stations):
    """The stations of (numbers, positions[, phases]) once each, in first
    order, with the phases picked there ("P", "S" or "PS"; "P" without
    phases)."""
    stn, xyz = stations[0], stations[1]
    phase = stations[2] if len(stations) > 2 and stations[2] is not None else ["P"] * len(stn)
    seen = {}
    for s, p, ph in zip(stn, xyz, phase):
        key = (s, tuple(p))
        seen.setdefault(key, set()).add(ph)
    return [(k[0], k[1], "".join(sorted(v))) for k, v in seen.items()]


def _draw_stations(ax, stations, i1, i2, labels, clip, ms=10, fontsize=8):
    one = station_phases(stations)
    stn = [o[0] for o in one]
    s1 = [o[1][i1] for o in one]
    s2 = [o[1][i2] for o in one]
    for kind, (fc, ec) in PHASE_STYLE.items():
        sel = [i for i, o in enumerate(one) if o[2] == kind]
        if sel:
            ax.plot([s1[i] for i in sel], [s2[i] for i in sel], "^", ms=ms, mfc=fc, mec=ec,
                    mew=0.8 if kind != "S" else 1.4, ls="none", clip_on=clip, zorder=5)
    if labels and len(stn) <= MAX_STATION_LABELS:
        for s, u, v in zip(stn, s1, s2):
            ax.annotate(str(s), (u, v), xytext=(4, 4), textcoords="offset points",
                        fontsize=fontsize, color="black", annotation_clip=clip,
                        bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none",
                                  alpha=0.7), zorder=6)
    return s1, s2


def _draw_point(ax, kind, u, v, small=False):
    """The maximum-likelihood node ('ml'), the refined maximum-likelihood
    point ('refined') or the true hypocentre ('true')."""
    if not np.isfinite([u, v]).all():
        return
    if kind == "ml":
        ax.plot(u, v, "*", ms=10 if small else 17, mfc="#ffd21f", mec="black", mew=0.9,
                ls="none", zorder=8)
    elif kind == "refined":
        # Above the true hypocentre's cross, which it often covers: the cross's
        # arms still show around it.
        ax.plot(u, v, "D", ms=4 if small else 7, mfc="#19d3f3", mec="black", mew=0.9,
                ls="none", zorder=9.5)
    else:
        ax.plot(u, v, "X", ms=8 if small else 12, mfc="#ff4fd8", mec="black", mew=0.9,
                ls="none", zorder=9)


# Colour of the refined marginals (holvec's -W file): their contours over the
# node marginal's map, apart from its colours and white outlines, and their
# curves beside the node marginals.
REFINED_COLOR = "#ff7f0e"


def f_region_nu(log):
    """The degrees of freedom nu of the log's F reading of its regions (the
    "#U0 ... : F, nu = 12 (...)" line of a run that chose Cp from the data,
    the scale estimated on nu), or None when the log reads them otherwise or
    has no regions."""
    w = log.tags.get("U0") if log is not None else None
    if not w or w[0] != "F,":
        return None
    try:
        nu = float(w[3]) if w[1:3] == ["nu", "="] else math.nan
    except (IndexError, ValueError):
        nu = math.nan
    if not (math.isfinite(nu) and nu > 0):
        raise PlotError("%s: the #U0 line '%s' has no positive nu after 'F, nu ='"
                        % (log.path, " ".join(w)))
    return nu


def f_mass_level(p, nu):
    """The Gaussian 2-D mass inside the squared radius 2 F(2, nu)^-1(p): the
    mass level at which a region of nominal level p is drawn when the scale
    was estimated on nu degrees of freedom. The F quantile with 2 numerator
    degrees of freedom is q = (nu/2) ((1 - p)^(-2/nu) - 1), the mass 1 - e^-q."""
    q = 0.5 * nu * math.expm1(-2.0 / nu * math.log1p(-p))
    return -math.expm1(-q)


def region_fractions(nu=None):
    """The mass fractions at which the 68 % and 95 % regions are drawn: the
    nominal ones, or with nu (f_region_nu) their F mass levels (f_mass_level).
    The node maps and the refined contours take the same ones."""
    return HPD_FRACTIONS if nu is None else tuple(f_mass_level(f, nu) for f in HPD_FRACTIONS)


def _refined_contours(ax, rm, plane, unit, nu=None):
    """The 68 % and 95 % highest-density regions of a refined 2-D marginal
    contoured on its window's points, the levels from its sorted cell masses
    (hpd_levels) at region_fractions(nu); returns legend handles that state
    them."""
    from matplotlib.lines import Line2D
    p = rm.dens[plane]
    u, v = rm.axes[plane[0]], rm.axes[plane[1]]
    t68, t95 = hpd_levels(p, region_fractions(nu))
    reading = "" if nu is None else "F, \u03bd = %g; " % nu
    handles = []
    for t, ls, f in ((t68, "-", 68), (t95, "--", 95)):
        if len(u) > 1 and len(v) > 1 and 0 < t < p.max():
            ax.contour(u, v, p, levels=[t], colors=REFINED_COLOR, linestyles=[ls], linewidths=1.8,
                       zorder=6)
        handles.append(Line2D([], [], color=REFINED_COLOR, ls=ls, lw=1.8,
                              label="refined %d %% (%sp \u2265 %.3g %s)"
                                    % (f, reading, t, _inverse(unit, 2) or "per area")))
    return handles


def plane_figure(plane, a1, a2, p, h1, h2, stations=None, est=(None, None, None), title="",
                 truth=None, units=("", ""), refined=None, refmarg=None, nu=None):
    """One marginal plane: density image, HPD contours, stations, estimates,
    the refined maximum-likelihood point when the run has one, the refined
    marginal's 68 % and 95 % contours when its file (refmarg, read_refmarg)
    is given and, when known, the true hypocentre. With nu (f_region_nu) the
    node regions and the refined ones are drawn at their F mass levels
    (region_fractions), stated in the legend. p has shape (len(a2), len(a1));
    depth (z) increases downwards. units: (length, time) for the labels.
    A density much smaller than the grid is drawn zoomed in, beside an
    overview of the whole grid with the stations and the zoomed window.
    Returns (figure, main axes, density image)."""
    _need_matplotlib()
    from matplotlib.lines import Line2D
    from matplotlib.patches import Rectangle
    name, n1, n2 = _PLANES[plane]
    i1, i2 = _AXIS_INDEX[n1], _AXIS_INDEX[n2]
    ml, av, sd = est
    p = np.asarray(p, dtype=float)
    lo1, hi1 = _edges(a1, h1)
    lo2, hi2 = _edges(a2, h2)
    keep1, keep2 = _axis_points(est, truth, i1, refined), _axis_points(est, truth, i2, refined)
    if refmarg is not None:
        keep1 += [refmarg.axes[n1][0], refmarg.axes[n1][-1]]
        keep2 += [refmarg.axes[n2][0], refmarg.axes[n2][-1]]
    w1 = focus_window(a1, h1, np.nansum(p, axis=0), keep1)
    w2 = focus_window(a2, h2, np.nansum(p, axis=1), keep2)
    zoom = w1[2] or w2[2]
    fig = _new_figure(SIZE_PLANE)
    ax = fig.add_subplot()
    im = ax.imshow(p, origin="lower", extent=(lo1, hi1, lo2, hi2), cmap="viridis",
                   interpolation="nearest", vmin=0)
    fig.colorbar(im, ax=ax, shrink=0.85,
                 label=_label("marginal density p(%s, %s)" % (n1, n2), _inverse(units[0], 2)))
    handles = []
    t68, t95 = hpd_levels(p, region_fractions(nu))
    levels = sorted(set(t for t in (t95, t68) if 0 < t < np.nanmax(p)))
    if len(a1) > 1 and len(a2) > 1 and levels:
        styles = {t95: "--", t68: "-"}
        for t in levels:
            _outline(ax, a1, a2, h1, h2, p >= t, styles[t])
    for t, ls, f in ((t68, "-", 68), (t95, "--", 95)):
        label = "%d %% highest density" % f
        if nu is not None:
            label += " (F, \u03bd = %g; p \u2265 %.3g %s)" % (nu, t, _inverse(units[0], 2) or "per area")
        handles.append(Line2D([], [], color="#444444", ls=ls, lw=1.6, label=label))
    if refmarg is not None:
        handles += _refined_contours(ax, refmarg, plane, units[0], nu)
    lim1, lim2 = [lo1, hi1], [lo2, hi2]
    if stations:
        s1, s2 = _draw_stations(ax, stations, i1, i2, True, clip=zoom)
        kinds = sorted(set(o[2] for o in station_phases(stations)), key=list(PHASE_STYLE).index)
        phased = len(stations) > 2 and stations[2] is not None
        for kind in kinds:
            fc, ec = PHASE_STYLE[kind]
            handles.append(Line2D([], [], marker="^", ms=10, mfc=fc, mec=ec, ls="none",
                                  label=PHASE_LABEL[kind] if phased else "stations"))
        lim1 += [min(s1), max(s1)]
        lim2 += [min(s2), max(s2)]
    if av is not None and np.isfinite([av[i1], av[i2]]).all():
        ax.errorbar(av[i1], av[i2], xerr=sd[i1], yerr=sd[i2], fmt="o", ms=8,
                    mfc="white", mec="black", ecolor="white", elinewidth=1.8,
                    capsize=5, capthick=1.8, zorder=7)
        handles.append(Line2D([], [], marker="o", ms=8, mfc="white", mec="black",
                              color="#444444", label="average \u00b11\u03c3"))
    if ml is not None:
        _draw_point(ax, "ml", ml[i1], ml[i2])
        handles.append(Line2D([], [], marker="*", ms=14, mfc="#ffd21f", mec="black",
                              ls="none", label="maximum likelihood"))
    if refined is not None:
        _draw_point(ax, "refined", refined[i1], refined[i2])
        handles.append(Line2D([], [], marker="D", ms=8, mfc="#19d3f3", mec="black",
                              ls="none", label="refined max. likelihood"))
    if truth is not None:
        _draw_point(ax, "true", truth[i1], truth[i2])
        handles.append(Line2D([], [], marker="X", ms=11, mfc="#ff4fd8", mec="black",
                              ls="none", label="true hypocentre"))
        lim1.append(truth[i1])
        lim2.append(truth[i2])
    if zoom:
        view1, view2 = _balance((w1[0], w1[1]), (w2[0], w2[1]), (lo1, hi1), (lo2, hi2))
    else:
        pad1 = 0.04 * (max(lim1) - min(lim1))
        pad2 = 0.04 * (max(lim2) - min(lim2))
        view1 = (min(lim1) - pad1, max(lim1) + pad1)
        view2 = (min(lim2) - pad2, max(lim2) + pad2)
    ax.set_xlim(*view1)
    ax.set_ylim(*view2)
    ax.set_aspect(_aspect(view1[1] - view1[0], view2[1] - view2[0]))
    if n2 == "z":
        ax.invert_yaxis()
    ax.set_xlabel(_label(n1, units[0]))
    ax.set_ylabel(_label("z (depth)" if n2 == "z" else n2, units[0]))
    ax.set_title(name + (" (zoomed)" if zoom else "") + (": " + title if title else ""))
    if zoom:
        ov = _inset_axes(ax, p, a1, a2, view1, view2, est, truth, i1, i2,
                         _overview_shape((lo1, hi1, lo2, hi2), stations, truth, i1, i2))
        _overview(ov, im, (lo1, hi1, lo2, hi2), view1, view2, stations, i1, i2, ml, truth,
                  n1, n2, units, refined)
        handles.append(Rectangle((0, 0), 1, 1, fc="none", ec="#d62728", lw=1.4,
                                 label="zoomed window"))
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(0, -0.09),
              ncol=3, fontsize="small", frameon=False)
    return fig, ax, im


def _balance(v1, v2, g1, g2):
    """Widens the narrower side of a zoomed window, within the grid, until
    the window is square or fills the grid along that side: a thin window
    drawn at true scale would leave most of the figure empty."""
    def widen(v, g, width):
        c = 0.5 * (v[0] + v[1])
        lo, hi = c - width / 2, c + width / 2
        if lo < g[0]:
            lo, hi = g[0], g[0] + width
        if hi > g[1]:
            lo, hi = g[1] - width, g[1]
        return max(lo, g[0]), min(hi, g[1])
    d1, d2 = v1[1] - v1[0], v2[1] - v2[0]
    if d1 < d2:
        v1 = widen(v1, g1, d2)
    elif d2 < d1:
        v2 = widen(v2, g2, d1)
    return v1, v2


def _outline(ax, a1, a2, h1, h2, mask, style):
    """Draws the boundary of a set of grid cells along the cell edges, so
    that a highest-density region is outlined exactly as the image shows
    it. The mask is refined by nearest-neighbour copies and its 0.5 level
    traced; the line then lies within h / (2 OUTLINE_REFINE) of the edge."""
    n2, n1 = mask.shape
    r = max(1, min(OUTLINE_REFINE, OUTLINE_MAX_SAMPLES // max(n1, n2)))
    fine = np.kron(mask.astype(float), np.ones((r, r)))
    # Pad with one empty ring so that regions touching the grid edge close.
    fine = np.pad(fine, 1)
    u1 = a1[0] - h1 / 2 + (np.arange(n1 * r + 2) - 0.5) * h1 / r
    u2 = a2[0] - h2 / 2 + (np.arange(n2 * r + 2) - 0.5) * h2 / r
    ax.contour(u1, u2, fine, levels=[0.5], colors="white", linestyles=[style],
               linewidths=1.6)


# Fraction of the zoomed view's width and height that the overview inset takes.
INSET_SIZE = 0.3


def _inset_axes(ax, p, a1, a2, view1, view2, est, truth, i1, i2, shape):
    """An inset in the corner of the zoomed view that hides the least: the
    first corner (top right, top left, bottom right, bottom left as drawn)
    holding no estimate and less than 0.1 % of the density."""
    ml, av, _ = est
    pts = [q for q in (ml, av, truth) if q is not None]
    to_data = ax.transLimits.inverted().transform
    total = np.nansum(p)
    g1, g2 = np.meshgrid(a1, a2)
    best = None
    for fx, fy in ((1 - INSET_SIZE, 1 - INSET_SIZE), (0, 1 - INSET_SIZE),
                   (1 - INSET_SIZE, 0), (0, 0)):
        c0 = to_data((fx, fy))
        c1 = to_data((fx + INSET_SIZE, fy + INSET_SIZE))
        lo1, hi1 = sorted((c0[0], c1[0]))
        lo2, hi2 = sorted((c0[1], c1[1]))
        inside = (g1 >= lo1) & (g1 <= hi1) & (g2 >= lo2) & (g2 <= hi2)
        mass = np.nansum(p[inside]) / total if total > 0 else 0.0
        hidden = any(lo1 <= q[i1] <= hi1 and lo2 <= q[i2] <= hi2 for q in pts)
        if mass < 1e-3 and not hidden:
            best = (fx, fy)
            break
        if best is None:
            best = (fx, fy)
    # The inset keeps its corner and the width INSET_SIZE; its height follows
    # the shape of the whole grid and stations (shape: height / width at true
    # scale), so that a flat section gets a flat inset.
    true_scale = ax.get_aspect() != "auto"
    view_ratio = (view2[1] - view2[0]) / (view1[1] - view1[0]) if true_scale else 1.0
    height = min(INSET_SIZE, INSET_SIZE * shape / view_ratio)
    pad = 0.015
    fx = min(max(best[0], pad), 1 - INSET_SIZE - pad)
    fy = best[1] if best[1] == 0 else 1 - height
    fy = min(max(fy, pad), 1 - height - pad)
    return ax.inset_axes((fx, fy, INSET_SIZE, height), zorder=10)


def _overview_limits(extent, stations, truth, i1, i2):
    """Limits of the overview: the whole grid, the stations and the true
    hypocentre, with a small margin."""
    lo1, hi1, lo2, hi2 = extent
    lim1, lim2 = [lo1, hi1], [lo2, hi2]
    if stations:
        lim1 += [s[i1] for s in stations[1]]
        lim2 += [s[i2] for s in stations[1]]
    if truth is not None:
        lim1.append(truth[i1])
        lim2.append(truth[i2])
    pad1 = 0.05 * (max(lim1) - min(lim1))
    pad2 = 0.05 * (max(lim2) - min(lim2))
    return ((min(lim1) - pad1, max(lim1) + pad1), (min(lim2) - pad2, max(lim2) + pad2))


def _overview_shape(extent, stations, truth, i1, i2):
    l1, l2 = _overview_limits(extent, stations, truth, i1, i2)
    return (l2[1] - l2[0]) / (l1[1] - l1[0])


def _overview(ov, im, extent, view1, view2, stations, i1, i2, ml, truth, n1, n2, units,
              refined=None):
    """The whole grid at small scale: density, stations, the zoomed window
    and the points, so that the zoomed view keeps its context."""
    from matplotlib.patches import Rectangle
    ov.imshow(im.get_array(), origin="lower", extent=extent, cmap=im.get_cmap(),
              norm=im.norm, interpolation="nearest")
    if stations:
        _draw_stations(ov, stations, i1, i2, False, clip=True, ms=6)
    ov.add_patch(Rectangle((view1[0], view2[0]), view1[1] - view1[0], view2[1] - view2[0],
                           fc="none", ec="#d62728", lw=1.4, zorder=7))
    if ml is not None:
        _draw_point(ov, "ml", ml[i1], ml[i2], small=True)
    if refined is not None:
        _draw_point(ov, "refined", refined[i1], refined[i2], small=True)
    if truth is not None:
        _draw_point(ov, "true", truth[i1], truth[i2], small=True)
    lim1, lim2 = _overview_limits(extent, stations, truth, i1, i2)
    ov.set_xlim(*lim1)
    ov.set_ylim(*lim2)
    ov.set_aspect("auto")
    ov.set_facecolor("#d9d9d9")
    if n2 == "z":
        ov.invert_yaxis()
    # Tick labels would fall on the zoomed density; the stations and the
    # window's frame give the scale.
    ov.set_xticks([])
    ov.set_yticks([])


def marginals_1d_figure(axes, m1, est=(None, None, None), title="", truth=None,
                        units=("", ""), refined=None, refmarg=None):
    """The three 1-D marginals; z drawn downwards on the vertical axis; the
    refined maximum-likelihood point, when given, as a line of its own, and
    the refined marginals of a -W file (refmarg) as curves beside them."""
    ml, av, sd = est
    fig = _new_figure(SIZE_1D)
    panels = fig.subplots(1, 3)
    for d, a in enumerate("xyz"):
        ax = panels[d]
        if a not in m1:
            ax.set_axis_off()
            ax.set_title("p(%s): not in the file" % a)
            continue
        c, p = axes[a], m1[a]
        h = float(c[1] - c[0]) if len(c) > 1 else 1.0
        keep = _axis_points(est, truth, d, refined)
        if refmarg is not None:
            keep += [refmarg.axes[a][0], refmarg.axes[a][-1]]
        lo, hi, zoom = focus_window(c, h, p, keep)
        shown = int(((c >= lo) & (c <= hi)).sum())
        marker = "." if shown < 60 else None
        vertical = a == "z"
        line = ax.axhline if vertical else ax.axvline
        span = ax.axhspan if vertical else ax.axvspan
        if av is not None and np.isfinite(av[d]):
            span(av[d] - sd[d], av[d] + sd[d], color="#3b75af", alpha=0.15,
                 label="average \u00b11\u03c3")
            line(av[d], color="#3b75af", ls="--", lw=1.6, label="average")
        if ml is not None and np.isfinite(ml[d]):
            line(ml[d], color="#d62728", ls="-", lw=1.6, label="maximum likelihood")
        if refined is not None and np.isfinite(refined[d]):
            line(refined[d], color="#0fa3c0", ls="-.", lw=1.6, label="refined max. likelihood")
        if truth is not None:
            line(truth[d], color="#c020a8", ls=":", lw=2.0, label="true hypocentre")
        if refmarg is not None:
            cr, pr = refmarg.axes[a], refmarg.dens[a]
            xy = (pr, cr) if vertical else (cr, pr)
            ax.plot(*xy, "-", color=REFINED_COLOR, lw=1.6, label="refined marginal")
        if vertical:
            ax.plot(p, c, "-", color="black", lw=1.4, marker=marker)
            ax.set_ylim(hi, lo)
            ax.set_ylabel(_label("z (depth)", units[0]))
            ax.set_xlabel(_label("p(z)", _inverse(units[0], 1)))
            ax.set_xlim(left=0)
        else:
            ax.plot(c, p, "-", color="black", lw=1.4, marker=marker)
            ax.set_xlim(lo, hi)
            ax.set_xlabel(_label(a, units[0]))
            ax.set_ylabel(_label("p(%s)" % a, _inverse(units[0], 1)))
            ax.set_ylim(bottom=0)
        ax.set_title("Marginal p(%s)%s" % (a, " (zoomed)" if zoom else ""))
        ax.grid(alpha=0.3)
    for ax in panels:
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize="small", loc="best")
            break
    if title:
        fig.suptitle(title)
    return fig


def has_normalised(rows):
    """Whether rows (read_cp_curves) carry the ln Z_N column."""
    n = len(CP_COLUMNS) + len(CP_NORMALISED)
    return rows.ndim == 2 and rows.shape[1] in (n, n + len(CP_REFINED))


def zn_maximum(rows):
    """The Cp and ln Z_N of the scan row with the largest normalised evidence
    (rows with Cp > 0 and a finite ln Z_N), or None."""
    if not has_normalised(rows):
        return None
    zn = rows[:, -1]
    ok = (rows[:, 0] > 0) & np.isfinite(zn)
    if not ok.any():
        return None
    i = np.flatnonzero(ok)[np.argmax(zn[ok])]
    return rows[i, 0], zn[i]


def _draw_normalised(ax, r):
    """ln Z_N on a second y axis of the log-evidence panel, its maximum marked."""
    top = zn_maximum(r)
    if top is None:
        return
    ax2 = ax.twinx()
    ax2.plot(r[:, 0], r[:, -1], "-s", color="#1f77b4", ms=4, lw=1.4, label="ln Z_N")
    ax2.plot([top[0]], [top[1]], marker="*", color="#d62728", ms=14, ls="none",
             label="max ln Z_N at Cp = %g" % top[0])
    ax2.set_ylabel("ln Z_N (normalised)", color="#1f77b4")
    ax2.legend(fontsize="small", loc="lower right")


def cp_figure(rows, cp=None, title="", units=("", "")):
    """Entropy, log-evidence, Fisher information and residual RMS against Cp;
    with the normalised evidence (Cpa=) the log-evidence panel also draws
    ln Z_N with its maximum marked."""
    fig = _new_figure(SIZE_CP)
    panels = fig.subplots(2, 2).ravel()
    keep = rows[:, 0] > 0
    r = rows[keep][np.argsort(rows[keep][:, 0])]
    names = (("H", "H", "Entropy"), ("Z", "ln Z", "Log-evidence"),
             ("F", "F", "Fisher information"), ("R", _label("R", units[1]), "Residual RMS"))
    for n, (ax, (col, label, name)) in enumerate(zip(panels, names)):
        c = CP_COLUMNS.index(col)
        v = r[:, c]
        ax.plot(r[:, 0], v, "-o", color="black", ms=4, lw=1.4)
        ax.set_xscale("log")
        # Fisher information falls by orders of magnitude over a scan.
        fin = v[np.isfinite(v)]
        if col == "F" and len(fin) and fin.min() > 0 and fin.max() > CP_LOG_SPAN * fin.min():
            ax.set_yscale("log")
        if len(r) <= CP_MAX_TICKS:
            from matplotlib.ticker import NullFormatter, NullLocator
            ax.set_xticks(r[:, 0], ["%g" % x for x in r[:, 0]])
            ax.xaxis.set_minor_locator(NullLocator())
            ax.xaxis.set_minor_formatter(NullFormatter())
        if cp is not None and cp > 0:
            ax.axvline(cp, color="#d62728", lw=1.6, ls="--", label="run's Cp = %g" % cp)
            if n == 0:
                ax.legend(fontsize="small", loc="best")
        ax.set_xlabel(_label("Cp", units[1]))
        ax.set_ylabel(label)
        ax.set_title(name)
        if col == "Z":
            _draw_normalised(ax, r)
        ax.grid(alpha=0.3, which="both")
    if title:
        fig.suptitle(title)
    return fig


def save_figure(fig, paths):
    """Writes one figure in every requested format, then releases it."""
    try:
        for path in paths:
            try:
                fig.savefig(path, dpi=FIG_DPI)
            except OSError as e:
                raise PlotError("cannot write figure '%s': %s" % (path, e.strerror or e))
    finally:
        plt.close(fig)


# ---------------------------------------------------------------------------
# Command line

def _parser():
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Draws a location run's result files: a map (x-y) and two depth "
                    "sections (x-z, y-z) of the marginal density with 68 %% and 95 %% "
                    "highest-density contours, the stations, the maximum-likelihood "
                    "point, the refined one of a run with Lrf=1, the 68 %% and 95 %% "
                    "contours of the refined marginals of a run with -W, and the average "
                    "point with its 1-sigma bars; the three 1-D "
                    "marginals; and entropy, log-evidence, Fisher information and "
                    "residual RMS against Cp. Figures are written next to the PDF "
                    "output file and named after it: NAME_xy, NAME_xz, NAME_yz, "
                    "NAME_1d, NAME_cp.",
        epilog="The files may be given in any order; each is recognised by its content "
               "(PDF output, log, Cp curves, station file, refined marginals file, true "
               "hypocentre file with lines 'X value', 'Y value', 'Z value'). Given only "
               "the log, the PDF output, Cp curves, station and refined marginals files "
               "are those its file lines (#F2, #F7, #F8) name, when they exist. The PDF output file may hold the 1-D and "
               "2-D marginals (Fpo=0), the 3-D density (Fpo=3: the marginals are then "
               "summed from it) or all of them (Fpo=4). Example: %(prog)s example.log "
               "example.out example.ext example_truth.txt. Exit status 0 when every "
               "figure was written, 1 when a file is missing, damaged or from another "
               "run, 2 for a usage error.")
    p.add_argument("files", metavar="FILE", nargs="+",
                   help="the run's PDF output file (key -O) and, optionally, its log "
                        "(-L), Cp curves file (-X), station file (-D) and a true "
                        "hypocentre file")
    p.add_argument("-l", "--log", metavar="FILE",
                   help="the run's log; default NAME.log when it exists: estimates, "
                        "stations, the run's Cp and grid checks come from it")
    p.add_argument("-s", "--stations", metavar="FILE",
                   help="station file to draw instead of the log's station list")
    p.add_argument("--fdi", type=int, choices=(0, 1, 2),
                   help="format of the station file (default: the log's, else 0)")
    p.add_argument("-c", "--cp-curves", metavar="FILE",
                   help="Cp curves file; default the log's #F7 name or NAME.ext when it exists")
    p.add_argument("-r", "--refined", metavar="FILE",
                   help="refined marginals file (holvec's -W with Lrf=1): its 68 %% and 95 %% "
                        "contours over the maps, its curves beside the 1-D marginals; default "
                        "the log's #F8 name when the run wrote one")
    p.add_argument("-t", "--true", metavar="X,Y,Z",
                   help="true hypocentre to mark (a synthetic or a known event)")
    p.add_argument("-u", "--units", metavar="LENGTH,TIME", default="km,s",
                   help="units of the grid coordinates and of time for the axis labels "
                        "(default km,s; an empty text leaves units off)")
    p.add_argument("-f", "--format", default="png",
                   help="figure format(s), comma-separated: png (default), svg, pdf")
    p.add_argument("-q", "--quiet", action="store_true", help="do not list the figures written")
    return p


def _formats(text):
    out = []
    for f in text.split(","):
        f = f.strip().lower()
        if f not in FORMATS:
            raise PlotError("figure format '%s' not supported (png, svg or pdf)" % f)
        if f not in out:
            out.append(f)
    return out


def _units(text):
    f = [u.strip() for u in text.split(",")]
    length = f[0] if f else ""
    time = f[1] if len(f) > 1 else ("s" if length else "")
    return length, time


def _default(stem, suffix):
    path = stem + "." + suffix
    return path if os.path.isfile(path) else None


def _named_by_log(log, row):
    """The file a log's file-table row names, relative to the log's folder,
    when that file exists (the table shows default names of unused files)."""
    if log is None or not log.files.get(row):
        return None
    path = os.path.join(os.path.dirname(log.path), log.files[row])
    return path if os.path.isfile(path) else None


# Rows of the log's file table that the plots use; the refined marginals
# file (-W) is numbered after the table's rows when the run wrote it.
LOG_ROW_PDF, LOG_ROW_DATA, LOG_ROW_CP, LOG_ROW_REFMARG = 2, 4, 7, 8


def check_window(rm, pf):
    """Refuses a refined marginals file whose window does not lie inside the
    grid of the PDF output file: the two are not from the same run."""
    for name, ax in rm.axes.items():
        g = pf.axes.get(name)
        if g is None:
            continue
        tol = COORD_RTOL * max(abs(g[0]), abs(g[-1]), 1.0) + 1e-9 * rm.step[name]
        if ax[0] < g[0] - tol or ax[-1] > g[-1] + tol:
            raise PlotError("%s: the refinement window's %s points run from %.10g to %.10g, "
                            "outside the grid of %s (%.10g to %.10g): the files are not from "
                            "the same run" % (rm.path, name, ax[0], ax[-1], pf.path, g[0], g[-1]))


def _sort_files(args, notes):
    """Assigns the positional files to their roles by content; an option
    naming a file wins over a positional one of the same kind. Other files
    (a parameter file, a velocity model, figures of an earlier call, as
    from example.*) are skipped with a note."""
    given = {}
    skipped = []
    for path in args.files:
        kind = file_kind(path)
        if kind is None:
            skipped.append(path)
            continue
        if kind in given:
            raise PlotError("two %ss given: '%s' and '%s'"
                            % (KIND_NAMES[kind], given[kind], path))
        given[kind] = path
    for kind, opt in (("log", args.log), ("cp", args.cp_curves), ("stations", args.stations),
                      ("refmarg", args.refined)):
        if opt:
            given[kind] = opt
    if skipped:
        notes.append("skipped %s: not a PDF output, log, Cp curves, station, refined "
                     "marginals or true hypocentre file" % ", ".join("'%s'" % p for p in skipped))
    return given


def run(args):
    formats = _formats(args.format)
    units = _units(args.units)
    truth = parse_point(args.true) if args.true else None
    notes = []
    given = _sort_files(args, notes)
    if "res" in given:
        notes.append("%s is a residua file: nothing is drawn from it" % given["res"])
    log = read_log(given["log"]) if "log" in given else None
    pdf_path = given.get("pdf") or _named_by_log(log, LOG_ROW_PDF)
    if pdf_path is None:
        for n in notes:
            print("%s: note: %s" % (PROG, n), file=sys.stderr)
        raise PlotError("no PDF output file given%s" % (
            " and the log names none that exists (#F2)" if log is not None else ""))
    stem = os.path.splitext(pdf_path)[0]
    if log is None and _default(stem, "log"):
        log = read_log(_default(stem, "log"))
    cp_path = given.get("cp") or _named_by_log(log, LOG_ROW_CP) or _default(stem, "ext")
    pf = read_pdf_file(pdf_path)
    if log is not None:
        check_grid(pf, log)
    else:
        notes.append("no log: estimates taken from the densities, stations only from a "
                     "station file")
    stations = None
    if "stations" in given:
        fdi = args.fdi if args.fdi is not None else (log.fdi if log else 0)
        stations = read_stations(given["stations"], fdi)
    elif log is not None and log.stn:
        stations = (log.stn, log.sxyz, log.phase)
    if truth is None and "truth" in given:
        truth = read_truth(given["truth"])
    rows = None
    if cp_path:
        rows = read_cp_curves(cp_path)
        if len(rows) == 0 or not (rows[:, 0] > 0).any():
            if "cp" in given:
                raise PlotError("%s holds no Cp rows with Cp > 0 (was the run made with -e?)"
                                % cp_path)
            notes.append("%s holds no Cp rows: no Cp figure" % cp_path)
            rows = None
    rm = None
    rm_path = given.get("refmarg") or _named_by_log(log, LOG_ROW_REFMARG)
    if rm_path:
        rm = read_refmarg(rm_path)
        check_window(rm, pf)
    m1, m2, source = marginals(pf, log)
    if source != "file":
        notes.append("marginals summed from the %s" % source)
    est = estimates(pf, m1, log)
    refined = log.rml if log is not None else None
    if est[0] is None:
        notes.append("maximum-likelihood point not marked (needs the log or a 3-D density)")
    title = os.path.basename(pdf_path)
    if log is not None and log.event:
        title = log.event + "  (" + title + ")"
    h = {a: _spacing(pf, log, a) for a in pf.axes}
    figures = []
    for plane in ("xy", "xz", "yz"):
        if plane in m2:
            a1, a2 = plane[0], plane[1]
            fig, _, _ = plane_figure(plane, pf.axes[a1], pf.axes[a2], m2[plane], h[a1], h[a2],
                                     stations, est, title, truth, units, refined, rm,
                                     f_region_nu(log))
            figures.append((plane, fig))
    if not m2:
        notes.append("no 2-D density in the file: no map or sections")
    if m1:
        figures.append(("1d", marginals_1d_figure(pf.axes, m1, est, title, truth, units,
                                                  refined, rm)))
    if rows is not None:
        figures.append(("cp", cp_figure(rows, log.cp if log else None, title, units)))
    written = []
    for suffix, fig in figures:
        paths = ["%s_%s.%s" % (stem, suffix, fmt) for fmt in formats]
        save_figure(fig, paths)
        written += paths
    for n in notes:
        print("%s: note: %s" % (PROG, n), file=sys.stderr)
    if not args.quiet:
        for path in written:
            print("%s: wrote %s" % (PROG, path))
    return written


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        run(args)
    except PlotError as e:
        print("%s: error: %s" % (PROG, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
