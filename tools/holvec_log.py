"""Reader of a run's log file, shared by the catalogue and plotting tools.

Exports read_log (a LogInfo: grid, stations, estimates, settings, every
tagged value and the run's warnings), LogError and number(). Standard
library only; imports nothing of the tools that use it.
Tests: tools/test_holvec_plot.py (LogAndDataReaderTest) and
tools/test_holvec_catalog.py (the catalogue's rows against each log).
"""

import re


class LogError(Exception):
    """A result file is missing, damaged or does not belong to the run; the
    text names the file and the line."""


class LogInfo:
    """What read_log picks out of one log (a plain class: the catalogue
    tool reads a log per event and starts on every catalogue, so it imports
    nothing it can do without)."""

    def __init__(self, path):
        self.path = path
        self.event = ""
        self.fdi = 0         # input data format
        self.fpo = None      # PDF output format
        self.cp = None       # a posteriori variance of the run
        self.grid = {}       # axis -> (min, max, h, N)
        self.stn = []        # station numbers
        self.sxyz = []       # station positions (x, y, z)
        self.phase = None    # per station line its phase "P" or "S" (phase mode), else None
        self.ml = None       # maximum-likelihood point
        self.av = None       # average point
        self.sd = None       # standard deviations along x, y, z
        self.rml = None      # refined maximum-likelihood point (run with Lrf=1), or None
        self.files = {}      # file-table row (#F0..#F7) -> name
        self.tags = {}       # tag without "#" -> words after its ":" (first line of the tag)
        self.warnings = []   # the run's warnings: (tag, text) of each #W line, in order


_LOG_POINT = {"#C8": ("ml", 0), "#Ca": ("ml", 1), "#Cc": ("ml", 2),
              "#C9": ("av", 0), "#Cb": ("av", 1), "#Cd": ("av", 2),
              "#E1": ("sd", 0), "#E2": ("sd", 1), "#E3": ("sd", 2)}
_LOG_GRID = {"#G2": "x", "#G3": "y", "#G4": "z"}
# The refined maximum-likelihood point, written when the run refined its answer.
_LOG_REFINED = {"#Q8": 0, "#Qa": 1, "#Qc": 2}


def _read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except OSError as e:
        raise LogError("cannot read log file '%s': %s" % (path, e.strerror or e))


def _after_colon(path, n, line):
    head, sep, tail = line.partition(":")
    if not sep:
        raise LogError("%s line %d: no ':' in a value line" % (path, n))
    return tail.split()


def number(path, n, text):
    """float(text), or a LogError naming the file and line."""
    try:
        return float(text)
    except ValueError:
        raise LogError("%s line %d: '%s' is not a number" % (path, n, text))


_FILE_TAG = re.compile(r"#F\d+")


def _value_line(log, path, n, s, tag, point, refined):
    """One tagged line into log: the fields the tools draw and collect with."""
    head = tag[:2]
    if head == "#F" and _FILE_TAG.fullmatch(tag):
        # " #F2 Output PDF          : name": the name may be empty.
        log.files[int(tag[2:])] = s.partition(" : ")[2].strip()
    elif head == "#W":
        # " #W-0  text << item >>", and "#W+" when more warnings were given
        # than the log keeps.
        log.warnings.append((tag[1:], s[len(tag):].strip()))
    elif head == "#D" and tag.startswith("#D-"):
        f = s.split()
        if len(f) < 5:
            raise LogError("%s line %d: a station line needs 5 fields" % (path, n))
        log.stn.append(int(f[1]))
        log.sxyz.append(tuple(number(path, n, v) for v in f[2:5]))
        # The phase mode ends each line with the arrival's phase.
        if len(f) > 5:
            if f[5] not in ("P", "S"):
                raise LogError("%s line %d: '%s' is not a phase (P or S)" % (path, n, f[5]))
            log.phase = (log.phase or []) + [f[5]]
    elif tag in _LOG_POINT:
        key, i = _LOG_POINT[tag]
        point[key][i] = number(path, n, _after_colon(path, n, s)[0])
    elif tag in _LOG_REFINED:
        refined[_LOG_REFINED[tag]] = number(path, n, _after_colon(path, n, s)[0])
    elif tag in _LOG_GRID:
        v = _after_colon(path, n, s)
        if len(v) < 4:
            raise LogError("%s line %d: a grid line needs min, max, h and N" % (path, n))
        log.grid[_LOG_GRID[tag]] = (number(path, n, v[0]), number(path, n, v[1]),
                                    number(path, n, v[2]), int(v[3]))
    elif tag == "#D0":
        int(_after_colon(path, n, s)[0])
    elif tag == "#A0":
        log.fdi = int(_after_colon(path, n, s)[0])
    elif tag == "#A2":
        log.fpo = int(_after_colon(path, n, s)[0])
    elif tag == "#I3":
        log.cp = number(path, n, _after_colon(path, n, s)[0])
    if head != "#W" and ":" in s and tag[1:] not in log.tags:
        log.tags[tag[1:]] = s.partition(":")[2].split()


def read_log(path):
    """Picks the grid, stations, estimates, settings, tagged values and
    warnings out of a run's log; refuses a log without its grid or its point
    solution (a run that stopped early, or a truncated file)."""
    text = _read_text(path)
    if "**** LOG of" not in text:
        raise LogError("%s is not a log file (no '**** LOG of' title)" % path)
    log = LogInfo(path=path)
    point = {"ml": [None] * 3, "av": [None] * 3, "sd": [None] * 3}
    refined = [None] * 3
    for n, line in enumerate(text.split("\n"), 1):
        s = line.strip()
        if s.startswith("Event  :"):
            log.event = s.partition(":")[2].strip()
            continue
        if not s.startswith("#"):
            continue
        tag = s.split(None, 1)[0]
        try:
            _value_line(log, path, n, s, tag, point, refined)
        except (IndexError, ValueError):
            raise LogError("%s line %d: cannot read the value of %s" % (path, n, tag))
    if len(log.grid) != 3:
        raise LogError("%s has no grid description (#G2..#G4): truncated or not a log" % path)
    if log.phase is not None and len(log.phase) != len(log.stn):
        raise LogError("%s: some station lines have a phase and some not" % path)
    nst = log.tags.get("D0")
    if nst and int(nst[0]) != len(log.stn):
        raise LogError("%s lists %s stations (#D0) but %d station lines: truncated log"
                       % (path, nst[0], len(log.stn)))
    for key in ("ml", "av", "sd"):
        if None in point[key]:
            raise LogError("%s has no point solution (#C8..#Cd, #E1..#E3): truncated log" % path)
        setattr(log, key, tuple(point[key]))
    if refined != [None] * 3:
        if None in refined:
            raise LogError("%s has only part of the refined point (#Q8, #Qa, #Qc): truncated log"
                           % path)
        log.rml = tuple(refined)
    return log
