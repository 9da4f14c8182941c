"""Reader of the refined marginals file (holvec's -W with Lrf=1): the 1-D and
2-D marginal densities of the refined answer on the refinement window.
Exports read_refmarg, RefMarg, is_refmarg and MAGIC; numpy only. A file it
does not know (another name or version, a damaged or cut block) is refused
with the file, the line and the reason. Used by holvec_plot.py; tested by
tools/test_holvec_plot.py.
"""

from dataclasses import dataclass, field

from holvec_log import LogError

# The first line: the format's name and the versions this reader knows.
MAGIC = "HOLVEC-MARGINALS"
VERSIONS = (1,)
UNITS = ("length", "1/length", "1/length^2")

# Blocks in file order: tag, axes (the first along a line).
BLOCKS_1D = (("1D-X", "x"), ("1D-Y", "y"), ("1D-Z", "z"))
BLOCKS_2D = (("2D-XY", "xy"), ("2D-XZ", "xz"), ("2D-YZ", "yz"))

# Each block integrates to 1 over the window; the values have seven
# significant digits, so a sum further from 1 than this is a damaged file.
NORM_TOL = 1e-4


@dataclass
class RefMarg:
    path: str
    axes: dict = field(default_factory=dict)   # 'x', 'y', 'z' -> point coordinates
    step: dict = field(default_factory=dict)   # 'x', 'y', 'z' -> point spacing (cell length)
    dens: dict = field(default_factory=dict)   # 'x' -> (n,), 'xy' -> (n_y, n_x), ...

    # dens['xy'] has shape (n_y, n_x) like the plot tool's node marginals:
    # the last index runs along a line of the file.


def is_refmarg(first_line):
    """Whether a file's first line names this format (any version)."""
    return first_line.split()[:1] == [MAGIC]


def _fail(path, line, why):
    raise LogError("%s line %d: %s" % (path, line, why))


def _number(path, n, word):
    try:
        v = float(word)
    except ValueError:
        _fail(path, n, "'%s' is not a number" % word)
    if v != v or v in (float("inf"), float("-inf")):
        _fail(path, n, "'%s' is not a finite number" % word)
    return v


def _count(path, n, word, what):
    try:
        v = int(word)
    except ValueError:
        _fail(path, n, "'%s' is not a count of %s" % (word, what))
    if v < 1:
        _fail(path, n, "%s count %d: at least 1 expected" % (what, v))
    return v


class _Lines:
    """The file's lines with their numbers; comment lines skipped."""

    def __init__(self, path, text):
        self.path = path
        self.lines = text.split("\n")
        if self.lines and self.lines[-1] == "":
            self.lines.pop()
        self.i = 0

    def next(self, expect):
        while self.i < len(self.lines) and self.lines[self.i].startswith("#"):
            self.i += 1
        if self.i >= len(self.lines):
            raise LogError("%s: the file ends before %s (truncated)" % (self.path, expect))
        self.i += 1
        return self.i, self.lines[self.i - 1].split()


def _values(src, n, tag, count):
    ln, words = src.next("the values of %s" % tag)
    if len(words) != count:
        _fail(src.path, ln, "a line of %s has %d values, found %d (truncated or damaged)"
              % (tag, count, len(words)))
    vals = [_number(src.path, ln, w) for w in words]
    if min(vals) < 0:
        _fail(src.path, ln, "a density below 0 in %s" % tag)
    return vals


def read_refmarg(path):
    """Reads a refined marginals file; every block is checked for its counts,
    its numbers and its normalisation."""
    import numpy as np
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise LogError("cannot read refined marginals file '%s': %s" % (path, e.strerror or e))
    text = data.decode("latin-1")
    if not text:
        raise LogError("%s: empty file, not a refined marginals file" % path)
    if not text.endswith("\n"):
        raise LogError("%s is truncated: its last line (%d) has no line end"
                       % (path, text.count("\n") + 1))
    src = _Lines(path, text)
    first = src.lines[0].split()
    src.i = 1
    if first[:1] != [MAGIC]:
        _fail(path, 1, "not a refined marginals file (its first line is not '%s 1')" % MAGIC)
    if len(first) != 2 or not first[1].isdigit() or int(first[1]) not in VERSIONS:
        _fail(path, 1, "version '%s' of the format is not known to this tool (it reads %s)"
              % (" ".join(first[1:]), ", ".join(str(v) for v in VERSIONS)))
    ln, words = src.next("the units line")
    if words != ["units"] + list(UNITS):
        _fail(path, ln, "'units %s' expected, found '%s'" % (" ".join(UNITS), " ".join(words)))
    rm = RefMarg(path=path)
    for name in "XYZ":
        ln, words = src.next("the %s axis" % name)
        if words[:2] != ["axis", name] or len(words) != 5:
            _fail(path, ln, "'axis %s n first step' expected, found '%s'" % (name, " ".join(words)))
        n = _count(path, ln, words[2], "points")
        first, step = _number(path, ln, words[3]), _number(path, ln, words[4])
        if not step > 0:
            _fail(path, ln, "the %s step %g is not positive" % (name, step))
        rm.axes[name.lower()] = first + step * np.arange(n)
        rm.step[name.lower()] = step
    for tag, a in BLOCKS_1D:
        n = len(rm.axes[a])
        ln, words = src.next("the %s block" % tag)
        if words != [tag, str(n)]:
            _fail(path, ln, "'%s %d' expected, found '%s'" % (tag, n, " ".join(words)))
        rm.dens[a] = np.array(_values(src, n, tag, n))
        total = rm.dens[a].sum() * rm.step[a]
        if abs(total - 1) > NORM_TOL:
            _fail(path, ln, "the %s block integrates to %.6g, not 1 (damaged)" % (tag, total))
    for tag, pl in BLOCKS_2D:
        n1, n2 = len(rm.axes[pl[0]]), len(rm.axes[pl[1]])
        ln, words = src.next("the %s block" % tag)
        if words != [tag, str(n1), str(n2)]:
            _fail(path, ln, "'%s %d %d' expected, found '%s'" % (tag, n1, n2, " ".join(words)))
        rm.dens[pl] = np.array([_values(src, n1, tag, n1) for _ in range(n2)])
        total = rm.dens[pl].sum() * rm.step[pl[0]] * rm.step[pl[1]]
        if abs(total - 1) > NORM_TOL:
            _fail(path, ln, "the %s block integrates to %.6g, not 1 (damaged)" % (tag, total))
    ln, words = src.next("the end line")
    if words != ["end"]:
        _fail(path, ln, "'end' expected after the last block, found '%s'" % " ".join(words))
    if src.i < len(src.lines):
        _fail(path, src.i + 1, "text after the end line (files concatenated?)")
    return rm
