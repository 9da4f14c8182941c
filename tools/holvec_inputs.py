"""The catalogue's input files, read and checked before any event runs.

Exports the local projection (Projection, parse_origin, degree_lengths),
the station readers (read_stations: a plain list or GTSRCE statements;
station_codes: a label split into network, station, location and channel),
the model's grid (read_grid, off_grid), the NLLOC_OBS pick reader with its
phase map (read_picks, parse_phase_map, phase_kind) and the parameter-file
check against the program's own key list (program_keys, check_params).
Standard library only; imports no other tool. Tests:
tools/test_holvec_catalog.py.
"""

import datetime
import decimal
import functools
import math
import re
import subprocess
import unicodedata
from decimal import Decimal


class CatalogError(Exception):
    """An input the tool cannot use; the text names the file and line."""


# WGS84 ellipsoid of the projection: semi-major axis [m] and flattening.
WGS84_A = 6378137.0
WGS84_F = 1.0 / 298.257223563


# ---------------------------------------------------------------- plain text

# Input files are read as UTF-8 with each undecodable byte kept as a lone
# surrogate (U+DC80..U+DCFF), so that a label matches across the files byte
# for byte and every such byte is found and reported with its line.
DECODE = "surrogateescape"


def printable(text):
    r"""text with every control character (Unicode category Cc) and every
    undecodable byte written as an escape, \x00 or \xff, for messages, the
    CSV and QuakeML (XML 1.0 holds no NUL and no lone surrogate)."""
    s = str(text)
    if s.isascii() and s.isprintable():  # no control character, no lone surrogate: most texts
        return s
    out = []
    for c in s:
        cat = unicodedata.category(c)
        if cat == "Cs" and 0xDC80 <= ord(c) <= 0xDCFF:
            out.append("\\x%02x" % (ord(c) - 0xDC00))
        elif cat in ("Cc", "Cs"):
            out.append("\\x%02x" % ord(c) if ord(c) < 0x100 else "\\u%04x" % ord(c))
        else:
            out.append(c)
    return "".join(out)


def undecodable(path, ln, line):
    """Error text naming the first byte of line that is not UTF-8, or None."""
    if line.isascii():  # no lone surrogate: nearly every line, found without a loop
        return None
    for col, c in enumerate(line, 1):
        if 0xDC80 <= ord(c) <= 0xDCFF:
            return "%s line %d: byte 0x%02x at column %d is not UTF-8 text" % (path, ln, ord(c) - 0xDC00, col)
    return None


def bad_label(label):
    """Why a station label cannot be used (a control character, NUL
    included, or an undecodable byte), or None."""
    for c in label:
        cat = unicodedata.category(c)
        if cat in ("Cc", "Cs"):
            what = "the byte %s, which is not UTF-8" if cat == "Cs" else "the control character %s"
            return "station label '%s' holds %s: a label is printable text" % (
                printable(label), what % printable(c))
    return None


# ------------------------------------------------------------------ projection

class Projection:
    """Transverse Mercator on the WGS84 ellipsoid about the meridian of the
    origin (lat0, lon0), scale 1 on that meridian, the origin placed at
    (x0, y0) [km]; x grows east, y north. Its scale grows as 1 + x^2 / (2 R^2)
    away from the meridian: distances between points within 50 km of the
    origin are true to 1.3e-5 (0.7 m in 50 km), within 100 km to 5e-5
    (measured against Vincenty's ellipsoidal geodesic). Series of Snyder (1987),
    "Map projections: a working manual", USGS Prof. Paper 1395, eqs. 8-9 to
    8-25, accurate to millimetres within a few degrees of the meridian.
    """

    def __init__(self, lat0, lon0, x0=0.0, y0=0.0):
        self.lat0, self.lon0, self.x0, self.y0 = math.radians(lat0), math.radians(lon0), x0, y0
        self.a = WGS84_A / 1000.0
        self.e2 = WGS84_F * (2.0 - WGS84_F)
        self.ep2 = self.e2 / (1.0 - self.e2)
        self.m0 = self._arc(self.lat0)

    def _arc(self, phi):
        """Meridian arc from the equator to latitude phi [km]."""
        e2 = self.e2
        e4, e6 = e2 * e2, e2 * e2 * e2
        return self.a * ((1 - e2 / 4 - 3 * e4 / 64 - 5 * e6 / 256) * phi
                         - (3 * e2 / 8 + 3 * e4 / 32 + 45 * e6 / 1024) * math.sin(2 * phi)
                         + (15 * e4 / 256 + 45 * e6 / 1024) * math.sin(4 * phi)
                         - (35 * e6 / 3072) * math.sin(6 * phi))

    def forward(self, lat, lon):
        phi = math.radians(lat)
        dlam = (math.radians(lon) - self.lon0 + math.pi) % (2.0 * math.pi) - math.pi
        s, c = math.sin(phi), math.cos(phi)
        n = self.a / math.sqrt(1.0 - self.e2 * s * s)
        t = (s / c) ** 2
        cc = self.ep2 * c * c
        a = dlam * c
        x = n * (a + (1 - t + cc) * a ** 3 / 6 + (5 - 18 * t + t * t + 72 * cc - 58 * self.ep2) * a ** 5 / 120)
        y = self._arc(phi) - self.m0 + n * (s / c) * (
            a * a / 2 + (5 - t + 9 * cc + 4 * cc * cc) * a ** 4 / 24
            + (61 - 58 * t + t * t + 600 * cc - 330 * self.ep2) * a ** 6 / 720)
        return self.x0 + x, self.y0 + y

    def inverse(self, x, y):
        e2, ep2 = self.e2, self.ep2
        m = self.m0 + (y - self.y0)
        mu = m / (self.a * (1 - e2 / 4 - 3 * e2 * e2 / 64 - 5 * e2 ** 3 / 256))
        e1 = (1 - math.sqrt(1 - e2)) / (1 + math.sqrt(1 - e2))
        p1 = (mu + (3 * e1 / 2 - 27 * e1 ** 3 / 32) * math.sin(2 * mu)
              + (21 * e1 * e1 / 16 - 55 * e1 ** 4 / 32) * math.sin(4 * mu)
              + (151 * e1 ** 3 / 96) * math.sin(6 * mu) + (1097 * e1 ** 4 / 512) * math.sin(8 * mu))
        s, c = math.sin(p1), math.cos(p1)
        c1, t1 = ep2 * c * c, (s / c) ** 2
        n1 = self.a / math.sqrt(1 - e2 * s * s)
        r1 = self.a * (1 - e2) / (1 - e2 * s * s) ** 1.5
        d = (x - self.x0) / n1
        phi = p1 - (n1 * (s / c) / r1) * (
            d * d / 2 - (5 + 3 * t1 + 10 * c1 - 4 * c1 * c1 - 9 * ep2) * d ** 4 / 24
            + (61 + 90 * t1 + 298 * c1 + 45 * t1 * t1 - 252 * ep2 - 3 * c1 * c1) * d ** 6 / 720)
        lam = self.lon0 + (d - (1 + 2 * t1 + c1) * d ** 3 / 6
                           + (5 - 2 * c1 + 28 * t1 - 3 * c1 * c1 + 8 * ep2 + 24 * t1 * t1) * d ** 5 / 120) / c
        return math.degrees(phi), (math.degrees(lam) + 180.0) % 360.0 - 180.0


def degree_lengths(lat):
    """Kilometres per degree of latitude and of longitude at latitude lat [deg]."""
    e2 = WGS84_F * (2.0 - WGS84_F)
    phi = math.radians(lat)
    w = math.sqrt(1.0 - e2 * math.sin(phi) ** 2)
    m, n = WGS84_A * (1.0 - e2) / w ** 3 / 1000.0, WGS84_A / w / 1000.0
    return m * math.pi / 180.0, n * math.cos(phi) * math.pi / 180.0


def parse_origin(text):
    """"LAT,LON" or "LAT,LON,X,Y" into a Projection."""
    try:
        v = [float(w) for w in text.split(",")]
    except ValueError:
        v = []
    if len(v) not in (2, 4) or not all(math.isfinite(a) for a in v) or abs(v[0]) >= 90:
        raise CatalogError("--origin %s: expected LAT,LON or LAT,LON,X,Y in degrees and km" % text)
    return Projection(*v)



# ------------------------------------------------------------------- stations

# Longest network, station, location and channel code QuakeML 1.2 accepts.
CODE_MAX = 8


def station_codes(label, network):
    """(network, station, location, channel) of a label: NET.STA.LOC.CHA or
    NET.STA.LOC (dots), NET_STA_LOC or NET_STA (underscores), else the label
    is the station code of the network given. A location "--" is the blank
    location. Raises CatalogError naming the label for a code too long."""
    if label.count(".") in (2, 3):
        parts = label.split(".")
    elif label.count("_") in (1, 2):
        parts = label.split("_")
    else:
        parts = [network, label]
    parts += [""] * (4 - len(parts))
    if parts[2] == "--":
        parts[2] = ""
    names = ("network", "station", "location", "channel")
    for name, code in zip(names, parts):
        if len(code) > CODE_MAX:
            raise CatalogError("station label %s: its %s code %s has %d characters, QuakeML allows %d "
                               "(labels NET_STA_LOC and NET.STA.LOC.CHA are split into codes; a plain "
                               "label is the station code of --network)"
                               % (label, name, code, len(code), CODE_MAX))
    if not parts[1]:
        raise CatalogError("station label %s: no station code" % label)
    return tuple(parts)


def _numbers(path, ln, words, what):
    try:
        c = [float(a) for a in words]
    except ValueError:
        raise CatalogError("%s line %d: %s must be numbers" % (path, ln, what)) from None
    if not all(math.isfinite(a) for a in c):
        raise CatalogError("%s line %d: %s must be finite" % (path, ln, what))
    return c


def _gtsrce(path, ln, w, proj):
    """x, y, z [km, z down] of a statement GTSRCE label LATLON lat lon depth
    elevation, or GTSRCE label XYZ x y depth elevation (depth and elevation
    in km: the station lies at depth minus elevation)."""
    if len(w) < 7 or w[2] not in ("LATLON", "XYZ"):
        raise CatalogError("%s line %d: expected GTSRCE label LATLON lat lon depth elevation, or "
                           "GTSRCE label XYZ x y depth elevation (km)" % (path, ln))
    c = _numbers(path, ln, w[3:7], "GTSRCE coordinates")
    if w[2] == "LATLON":
        if proj is None:
            raise CatalogError("%s line %d: GTSRCE LATLON needs --origin LAT,LON (the model frame's "
                               "point)" % (path, ln))
        if abs(c[0]) > 90 or abs(c[1]) > 180:
            raise CatalogError("%s line %d: latitude %g or longitude %g out of range" % (path, ln, c[0], c[1]))
        x, y = proj.forward(c[0], c[1])
    else:
        x, y = c[0], c[1]
    return "%.6f" % x, "%.6f" % y, "%.6f" % (c[2] - c[3])


def _refused_station(path, ln, line, w):
    """(label, reason) of a station line that holds an undecodable byte or a
    label with a control character, or None for a line to read."""
    label = w[1] if w[0] == "GTSRCE" and len(w) > 1 else w[0]
    why = undecodable(path, ln, line.rstrip("\r\n")) or bad_label(label)
    return (label, why if why.startswith(path) else "%s line %d: %s" % (path, ln, why)) if why else None


def read_stations(path, proj=None, geographic=False, network="XX", refused=None):
    """Station list: label and x, y, z [km, z down], or with geographic
    label, latitude, longitude [deg] and elevation [m, up]; or GTSRCE
    statements, both forms, in the same file. Returns a list of (label, x,
    y, z, raw, line) with the coordinates as text, raw the list's own three
    numbers (None for GTSRCE) and line the line number, in file order.
    A line with a byte that is not UTF-8 or a label with a control character
    raises CatalogError, or with a dict refused is left out and its label
    mapped there to the reason (the events that use it fail, not the list)."""
    out, seen = [], set()
    with open(path, encoding="utf-8", errors=DECODE) as f:
        for ln, line in enumerate(f, 1):
            w = line.split()
            if not w or w[0].startswith("#"):
                continue
            bad = _refused_station(path, ln, line, w)
            if bad and refused is None:
                raise CatalogError(bad[1])
            if bad:
                refused.setdefault(bad[0], bad[1])
                continue
            if w[0] == "GTSRCE":
                if len(w) < 2:
                    raise CatalogError("%s line %d: GTSRCE without a label" % (path, ln))
                label, (x, y, z), raw = w[1], _gtsrce(path, ln, w, proj), None
            else:
                if len(w) < 4:
                    raise CatalogError("%s line %d: expected a label and three coordinates, or a "
                                       "GTSRCE statement" % (path, ln))
                label, raw = w[0], _numbers(path, ln, w[1:4], "coordinates")
                if geographic:
                    if abs(raw[0]) > 90 or abs(raw[1]) > 180:
                        raise CatalogError("%s line %d: latitude %s, longitude %s out of range; with "
                                           "--geographic the list holds latitude, longitude [deg] and "
                                           "elevation [m]" % (path, ln, w[1], w[2]))
                    px, py = proj.forward(raw[0], raw[1])
                    x, y, z = "%.6f" % px, "%.6f" % py, "%.6f" % (-raw[2] / 1000.0)
                else:
                    x, y, z = w[1], w[2], w[3]
            if label in seen:
                raise CatalogError("%s line %d: station %s listed twice" % (path, ln, label))
            try:
                station_codes(label, network)
            except CatalogError as e:
                raise CatalogError("%s line %d: %s" % (path, ln, e)) from None
            seen.add(label)
            out.append((label, x, y, z, raw, ln))
    if not out:
        raise CatalogError("%s: no stations%s" % (path, "; " + next(iter(refused.values())) if refused else ""))
    return out


# ----------------------------------------------------------------- the grid

def read_grid(path):
    """((xmin, xmax), (ymin, ymax), (zmin, zmax)) [km] from the XAXIS, YAXIS
    and ZAXIS lines of a GVX model's header, or None when the header does not
    hold all three (the program itself then names what is wrong)."""
    axes = {}
    try:
        with open(path, encoding="latin-1") as f:
            for _ in range(64):
                w = f.readline().split()
                if len(w) >= 4 and w[0] == "#" and w[1].upper() in ("XAXIS", "YAXIS", "ZAXIS"):
                    axes[w[1].upper()] = (float(w[2]), float(w[3]))
                elif w and w[0] != "#":
                    break
    except (OSError, ValueError):
        return None
    if len(axes) != 3:
        return None
    return tuple(tuple(sorted(axes[a])) for a in ("XAXIS", "YAXIS", "ZAXIS"))


def off_grid(grid, x, y, z):
    """Distance [km] of the point (x, y, z) from the grid's box, 0 inside."""
    # hypot, not the root of a sum of squares: a station at 1e300 km must
    # give its distance, not overflow.
    return math.hypot(*[lo - v if v < lo else v - hi if v > hi else 0.0 for (lo, hi), v in zip(grid, (x, y, z))])


# A list read as kilometres looks like degrees when its stations span at
# most this many units (a regional network is a few degrees across) and less
# than this part of the grid's narrower horizontal side.
DEGREES_SPAN, DEGREES_GRID_PART = 10.0, 0.25


def _looks_like_degrees(raws, grid):
    """Whether list coordinates read as kilometres look like latitude,
    longitude and elevation in metres instead: a network a few degrees
    across within the ranges of degrees, far smaller than the grid."""
    la, lo = [r[0] for r in raws], [r[1] for r in raws]
    if not (all(abs(a) <= 90 for a in la) and all(abs(b) <= 180 for b in lo)):
        return False
    span = max(max(la) - min(la), max(lo) - min(lo))
    width = min(grid[0][1] - grid[0][0], grid[1][1] - grid[1][0])
    return span <= DEGREES_SPAN and span < DEGREES_GRID_PART * width


# A station with picks farther outside the grid than this many times the
# distance that makes an event suspect is refused before any event runs.
REFUSE_FACTOR = 10.0


def check_stations(path, stations, grid, used, limit, geographic):
    """Refuses, before any event runs, a station list that the picks use
    and that does not fit the model's grid: coordinates in degrees read as
    kilometres (no --geographic) or the reverse, each with its hint, or a
    station more than REFUSE_FACTOR times limit [km] outside the grid."""
    if grid is None:
        return
    mine = [s for s in stations if s[0] in used]
    dist = {s[0]: off_grid(grid, *map(float, s[1:4])) for s in mine}
    raws = [s[4] for s in stations if s[4] is not None]
    box = "x %g..%g, y %g..%g, z %g..%g km" % (grid[0] + grid[1] + grid[2])
    out = [s for s in mine if dist[s[0]] > 0]
    if not out:
        return
    s = max(out, key=lambda t: dist[t[0]])
    where = "%s line %d: station %s at (%s, %s, %s) km lies %.3g km outside the model's grid (%s)" % (
        path, s[5], s[0], s[1], s[2], s[3], dist[s[0]], box)
    if not geographic and raws and _looks_like_degrees(raws, grid):
        raise CatalogError(where + "; the list looks like latitude, longitude [deg] and elevation [m]: "
                           "give --geographic and --origin LAT,LON")
    far = [t for t in out if dist[t[0]] > REFUSE_FACTOR * limit]
    if not far:
        return
    if geographic and raws and all(off_grid(grid, r[0], r[1], grid[2][0]) == 0 for r in raws):
        raise CatalogError(where + "; with --geographic the list holds degrees, but its numbers lie inside "
                           "the grid as kilometres: leave out --geographic")
    raise CatalogError(where + "; %d of the %d stations with picks lie more than %g km outside (%g times "
                       "--off-grid): enlarge the grid, leave such stations out of the list, or raise "
                       "--off-grid KM" % (len(far), len(mine), REFUSE_FACTOR * limit, REFUSE_FACTOR))


# ---------------------------------------------------------------------- picks

# Phase names read as first-arrival P and S: NAME# stands for NAME followed by
# digits (P1, P2, ...). --phase-map replaces the whole map.
DEFAULT_PHASE_MAP = "P=P,p,Pg,Pn,Pb,P#;S=S,s,Sg,Sn,Sb,S#"
# Fields of an NLLOC_OBS pick line up to the error value, and the index of
# the a-priori weight (0: do not use the pick).
PICK_FIELDS, PRIOR_WEIGHT = 11, 14
NLLOC_OBS_LINE = ("station instrument component onset phase first-motion yyyymmdd hhmm seconds "
                  "GAU error [coda amplitude period prior-weight]")


def parse_phase_map(text):
    """{"P": names, "S": names} of a map P=NAME,NAME...;S=NAME,..."""
    pmap = {}
    for part in text.split(";"):
        kind, sep, names = part.partition("=")
        kind = kind.strip()
        names = [n.strip() for n in names.split(",") if n.strip()]
        if not sep or kind not in ("P", "S") or kind in pmap or not names:
            raise CatalogError("--phase-map %s: expected P=NAME,NAME,...;S=NAME,... (NAME# for NAME "
                               "followed by digits)" % text)
        pmap[kind] = names
    both = [n for n in pmap.get("P", []) if n in pmap.get("S", [])]
    if both:
        raise CatalogError("--phase-map %s: %s is mapped to both P and S" % (text, both[0]))
    return pmap


def phase_kind(phase, pmap):
    """"P" or "S" for a phase name of the map, else None."""
    for kind, names in pmap.items():
        for n in names:
            if phase == n or (n.endswith("#") and phase.startswith(n[:-1]) and
                              len(phase) > len(n) - 1 and phase[len(n) - 1:].isdigit()):
                return kind
    return None


@functools.lru_cache(maxsize=1024)
def _day_seconds(date):
    """Seconds from 1970 to the start of the day yyyymmdd (an event's picks
    share a few days: each is worked out once)."""
    day = datetime.date(int(date[0:4]), int(date[4:6]), int(date[6:8]))
    return (day - datetime.date(1970, 1, 1)).days * 86400


def _epoch(date, hm, sec):
    """Seconds since 1970 as an exact Decimal from yyyymmdd, hhmm and seconds."""
    day = _day_seconds(date)
    h, m = divmod(int(hm), 100)
    if h > 23 or m > 59:
        raise ValueError("hour and minute")
    s = Decimal(sec)
    if not s.is_finite() or s < 0:
        raise ValueError("seconds")
    return Decimal(day + h * 3600 + m * 60) + s


def other_format(line):
    """Name of the pick format a line that is no NLLOC_OBS pick belongs to
    (the ones networks exchange besides it), or None."""
    s = line.rstrip("\r\n")
    if len(s) >= 80 and s[79] in "1467EIH" and (s[79] != "1" or re.match(r"^ ?\d{4} ", s)):
        return "Nordic"
    if re.match(r"^ STAT SP", s):
        return "Nordic"
    if re.match(r"^\d{14}", s) or re.match(r"^.{13}[IE ]P[ UDCud+\-.?][0-4 ]\d{12}", s):
        return "Hypoinverse"
    if re.match(r"^\S{1,5}\s*[IE ]P[ UDCud+\-.?][0-4]\s?\d{10}", s):
        return "HYPO71"
    return None


_DATE, _HOUR_MINUTE = re.compile(r"\d{8}"), re.compile(r"\d{1,4}")


def _pick(path, ln, w):
    """(pick, None) from the words of a pick line, or (None, error text)."""
    if len(w) < PICK_FIELDS:
        return None, ("%s line %d: a pick needs at least %d fields (%s), found %d"
                      % (path, ln, PICK_FIELDS, NLLOC_OBS_LINE, len(w)))
    try:
        if not _DATE.fullmatch(w[6]) or not _HOUR_MINUTE.fullmatch(w[7]):
            raise ValueError("date")
        t = _epoch(w[6], w[7], w[8])
        sigma = float(w[10])
        if not math.isfinite(sigma):
            raise ValueError("error")
        weight = None
        # Fields after ">" are a located file's predictions, not the pick's.
        obs = w[:w.index(">")] if ">" in w else w
        if len(obs) > PRIOR_WEIGHT:
            weight = float(obs[PRIOR_WEIGHT])
            if not math.isfinite(weight):
                raise ValueError("weight")
    except (ValueError, decimal.DecimalException):
        return None, ("%s line %d: expected date yyyymmdd, hour-minute hhmm, seconds and an error "
                      "value, found %s %s %s %s" % (path, ln, w[6], w[7], w[8], w[10]))
    return {"label": w[0], "phase": w[4], "time": t, "sigma": sigma, "weight": weight, "line": ln}, None


# Largest pick error [s] taken as one: beyond it the value is no error of a
# pick, and its square (the variance handed to the program) may overflow.
PICK_ERROR_MAX = 100.0
# Longest time [s] between an event's first and last pick: more than any
# first arrival's travel time through the Earth, so a wider span is a
# mistyped date or seconds field, not one event.
EVENT_SPAN_MAX = Decimal(3600)
# Last time the catalogue can write, 9999-12-31T23:59:59.999 [s since 1970].
TIME_LAST = Decimal((datetime.date(9999, 12, 31) - datetime.date(1970, 1, 1)).days * 86400 + 86399) + \
    Decimal("0.999")


def _pick_range(path, ln, pick):
    """Error text of a pick read well but out of range, or None."""
    if pick["time"] > TIME_LAST:
        return "%s line %d: pick time %.10g s since 1970 lies after 9999-12-31T23:59:59.999" % (
            path, ln, float(min(pick["time"], Decimal("1e300"))))
    if pick["sigma"] > PICK_ERROR_MAX:
        return "%s line %d: pick error %g s is above %g s" % (path, ln, pick["sigma"], PICK_ERROR_MAX)
    return None


def _span_error(path, ev):
    """Error text of an event whose picks span more than EVENT_SPAN_MAX."""
    if not ev["picks"] or ev["error"]:
        return None
    first = min(ev["picks"], key=lambda p: p["time"])
    last = max(ev["picks"], key=lambda p: p["time"])
    if last["time"] - first["time"] <= EVENT_SPAN_MAX:
        return None
    return "%s line %d: pick %.6g s after the event's first pick (line %d); an event's picks span at most %s s" % (
        path, last["line"], last["time"] - first["time"], first["line"], EVENT_SPAN_MAX)


def read_picks(path):
    """Events of an NLLOC_OBS file: a list of dicts with id, first line,
    picks (label, phase, time as Decimal, sigma, line), the count of picks
    left out by a prior weight 0, and error (None, or the reason the event
    cannot be located). A blank line or a PUBLIC_ID line starts an event.
    A first pick line that does not read refuses the whole file, naming its
    format when it is one of the others."""
    events, cur, first = [], None, True

    def close():
        nonlocal cur
        if cur is not None and (cur["picks"] or cur["error"] or cur["weight0"]):
            cur["error"] = cur["error"] or _span_error(path, cur)
            events.append(cur)
        cur = None

    with open(path, encoding="utf-8", errors=DECODE) as f:
        for ln, line in enumerate(f, 1):
            w = line.split()
            if not w:
                # A blank line between a PUBLIC_ID and its picks keeps the name.
                if cur is None or cur["picks"] or cur["error"] or cur["weight0"]:
                    close()
                continue
            if w[0].startswith("#"):
                continue
            if w[0] == "PUBLIC_ID":
                close()
                cur = {"id": w[1] if len(w) > 1 else None, "line": ln, "picks": [], "weight0": 0,
                       "error": undecodable(path, ln, line.rstrip("\r\n"))}
                continue
            if cur is None:
                cur = {"id": None, "line": ln, "picks": [], "weight0": 0, "error": None}
            if cur["error"]:
                continue
            # Bytes that are not UTF-8 fail their event, never the file.
            if not line.isascii():
                cur["error"] = undecodable(path, ln, line.rstrip("\r\n"))
                if cur["error"]:
                    continue
            pick, err = _pick(path, ln, w)
            if first:
                first = False
                if err:
                    fmt = other_format(line)
                    raise CatalogError("%s line %d: %s; expected NLLOC_OBS pick lines (%s)" % (
                        path, ln, "this is a %s pick file" % fmt if fmt else "not an NLLOC_OBS pick line",
                        NLLOC_OBS_LINE))
            err = err or _pick_range(path, ln, pick)
            if err:
                cur["error"] = err
            elif pick["weight"] == 0:
                cur["weight0"] += 1
            else:
                cur["picks"].append(pick)
    close()
    return events


# ------------------------------------------------------------ parameter file

_HELP_KEY = re.compile(r"^\s+(-[A-Za-z]|[A-Za-z][A-Za-z0-9]*=)\s")


def program_keys(holvec):
    """Every key and switch of the program, read from its own help listing
    (called as plain "holvec", in no folder of the user's), so that the
    check below knows what the program knows."""
    try:
        r = subprocess.run(["holvec", "-h"], executable=holvec, capture_output=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        raise CatalogError("%s -h: cannot list the program's keys (%s)" % (holvec, e)) from None
    text = (r.stdout + r.stderr).decode("latin-1")
    keys = sorted({m.group(1) for m in map(_HELP_KEY.match, text.split("\n")) if m})
    if not any(k.endswith("=") for k in keys):
        raise CatalogError("%s -h: no key listing in its help text" % holvec)
    return keys


def _nearest(word, keys):
    import difflib  # only to name the key meant in a refusal
    low = {k.lower(): k for k in keys}
    if word.lower() in low:
        return low[word.lower()]
    near = difflib.get_close_matches(word, keys, n=1, cutoff=0.5)
    return near[0] if near else None


def check_params(path, keys):
    """Refuses a parameter file whose words the program would read other
    than meant: it finds each key as a plain substring of the whole file, so
    a word of a key's shape (NAME= or -x) that is no key is ignored and the
    default used; a key with other letter case or blanks ("cp=", "Cp = 1")
    likewise; and a key inside a longer word ("(Cp=1)", "well-Located") is
    read where it stands. Raises CatalogError with the file, the line, the
    word and the nearest key."""
    try:
        with open(path, encoding="latin-1") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise CatalogError("%s: %s" % (path, e.strerror or e)) from None
    names = {k[:-1].lower(): k for k in keys if k.endswith("=")}
    for ln, line in enumerate(lines, 1):
        w = line.split()
        for i, word in enumerate(w):
            where = "%s line %d: '%s'" % (path, ln, word)
            for k in keys:
                at = word.find(k)
                if at > 0:
                    raise CatalogError("%s holds the key %s inside a word: the program reads it there; "
                                       "start the word with the key or reword it" % (where, k))
            shape = re.match(r"^([A-Za-z][A-Za-z0-9_]*=|-[A-Za-z])", word)
            if shape and shape.group(1) not in keys:
                near = _nearest(shape.group(1), keys)
                raise CatalogError("%s is no key of the program, which would ignore it and keep the "
                                   "default%s" % (where, "; did you mean %s?" % near if near else ""))
            follows = w[i + 1] if i + 1 < len(w) else ""
            base = word[:-1] if word.endswith("=") else word
            if base.lower() in names and (follows.startswith("=") or word in keys):
                key = names[base.lower()]
                raise CatalogError("%s line %d: '%s': the program reads a key only as one word "
                                   "NAME=VALUE, so this setting is lost; write %sVALUE"
                                   % (path, ln, " ".join(w[i:i + 2]), key))
