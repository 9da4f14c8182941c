"""QuakeML 1.2 (BED) of a located catalogue.

Exports write_quakeml, QuakemlWriter (the same document, its events made
one at a time as their rows become final), QML_NS and BED_NS. Takes the
catalogue's rows (one answer per row: the columns the CSV holds) and what
each event adds beyond them (its picks with their stations' positions,
residuals, warnings); knows nothing of how the rows were made. Standard library only, with the codes of
the station labels from holvec_inputs. Tests: tools/test_holvec_catalog.py
(the catalogue's QuakeML parsed back and validated against the schema).
"""

import datetime
import io
import math
import xml.etree.ElementTree as ET
from decimal import Decimal

from holvec_inputs import degree_lengths, printable, station_codes

QML_NS = "http://quakeml.org/xmlns/quakeml/1.2"
BED_NS = "http://quakeml.org/xmlns/bed/1.2"
ID_PREFIX = "smi:local/holvec"
AUTHOR = "holvec_catalog"
# Kilometres per degree of a great circle on the sphere of the Earth's mean
# radius (6371 km): QuakeML gives station distances in degrees.
KM_PER_DEGREE = 6371.0 * math.pi / 180.0
# Depth of an event element in the document: quakeml, eventParameters, event.
EVENT_DEPTH = 2
# ElementTree's own escaping of text and of attribute values, so that an
# event written by _indented is the text ElementTree writes of it in place;
# None where this ElementTree names them otherwise (it then writes the
# event itself).
_ESCAPE_TEXT = getattr(ET, "_escape_cdata", None)
_ESCAPE_ATTRIBUTE = getattr(ET, "_escape_attrib", None)
_BED_TAG = "{%s}" % BED_NS


def _indented(e, depth, out):
    """Appends to out the text of element e as ElementTree writes it in a
    document that ET.indent indented (two spaces a level, e at depth), in a
    fraction of its time; ValueError where e holds what this writer leaves
    to ElementTree (a tag of another namespace, a namespaced attribute,
    text beside children, a tail)."""
    if not e.tag.startswith(_BED_TAG) or e.tail is not None:
        raise ValueError("an element ElementTree writes itself")
    name = e.tag[len(_BED_TAG):]
    out.append("<" + name)
    for k, v in e.attrib.items():
        if "{" in k:
            raise ValueError("a namespaced attribute")
        out.append(" %s=\"%s\"" % (k, _ESCAPE_ATTRIBUTE(v)))
    if len(e):
        if e.text is not None:
            raise ValueError("text beside children")
        out.append(">")
        inner = "\n" + "  " * (depth + 1)
        for child in e:
            out.append(inner)
            _indented(child, depth + 1, out)
        out.append("\n" + "  " * depth + "</" + name + ">")
    elif e.text:
        out.append(">" + _ESCAPE_TEXT(e.text) + "</" + name + ">")
    else:
        out.append(" />")


def _sub(parent, tag, text=None, **attrs):
    # Every text and attribute printable: XML 1.0 holds no NUL, no other
    # control character but tab and line ends, and no undecodable byte.
    e = ET.SubElement(parent, "{%s}%s" % (BED_NS, tag), {k: printable(v) for k, v in attrs.items()})
    if text is not None:
        e.text = printable(text)
    return e


def unique_tokens(tokens):
    """The tokens with each repeat given the first free suffix _2, _3, ...
    (free: no other token and no suffix given before), in order, so that
    identifiers made of them are unique."""
    taken, out = set(tokens), []
    seen = set()
    for t in tokens:
        u, k = t, 1
        while u in seen or (u != t and u in taken):
            k += 1
            u = "%s_%d" % (t, k)
        seen.add(u)
        out.append(u)
    return out


def _quantity(parent, tag, value, unc=None):
    q = _sub(parent, tag)
    _sub(q, "value", value)
    if unc is not None:
        _sub(q, "uncertainty", unc)
    return q


def _creation(parent, when):
    c = _sub(parent, "creationInfo")
    _sub(c, "author", AUTHOR)
    _sub(c, "creationTime", when)


def _geometry(x, y, stations):
    """Per station (x, y) [km]: epicentral distance [deg] and azimuth from
    the epicentre [deg clockwise from north, the frame's y axis]; and the
    largest gap between the azimuths [deg]."""
    out = {}
    for key, (sx, sy) in stations.items():
        d = math.hypot(sx - x, sy - y)
        out[key] = (d / KM_PER_DEGREE, math.degrees(math.atan2(sx - x, sy - y)) % 360.0)
    az = sorted(set(round(a, 9) for _, a in out.values()))
    gap = 360.0 if len(az) < 2 else max([b - a for a, b in zip(az, az[1:])] + [az[0] + 360.0 - az[-1]])
    return out, gap


def _ellipse(sx, sy, r):
    """Semi-axes [km] and azimuth of the major axis [deg from north] of the
    one-sigma ellipse of spreads sx, sy [km] with correlation r."""
    a, b, c2 = sx * sx, r * sx * sy, sy * sy
    h = math.hypot(0.5 * (a - c2), b)
    big, small = math.sqrt(max(0.5 * (a + c2) + h, 0)), math.sqrt(max(0.5 * (a + c2) - h, 0))
    return big, small, (90.0 - math.degrees(0.5 * math.atan2(2 * b, a - c2))) % 180.0


def _metres(km):
    return "%.1f" % (float(km) * 1000.0)


def _uncertainty(o, row):
    """The origin's uncertainty: the 68 % confidence ellipsoid and horizontal
    ellipse of the row's answer when its run wrote them, else the one-sigma
    ellipse of its spreads."""
    u = _sub(o, "originUncertainty")
    if not row.get("ell68_major_km") or not row.get("hor68_major_km"):
        big, small, azimuth = _ellipse(float(row["sd_x_km"]), float(row["sd_y_km"]), float(row["corr_xy"]))
        _sub(u, "minHorizontalUncertainty", "%.1f" % (small * 1000.0))
        _sub(u, "maxHorizontalUncertainty", "%.1f" % (big * 1000.0))
        _sub(u, "azimuthMaxHorizontalUncertainty", "%.2f" % azimuth)
        _sub(u, "preferredDescription", "uncertainty ellipse")
        return
    _sub(u, "horizontalUncertainty", _metres(row["hor68_major_km"]))
    _sub(u, "minHorizontalUncertainty", _metres(row["hor68_minor_km"]))
    _sub(u, "maxHorizontalUncertainty", _metres(row["hor68_major_km"]))
    _sub(u, "azimuthMaxHorizontalUncertainty", row["hor68_azimuth_deg"])
    e = _sub(u, "confidenceEllipsoid")
    _sub(e, "semiMajorAxisLength", _metres(row["ell68_major_km"]))
    _sub(e, "semiMinorAxisLength", _metres(row["ell68_minor_km"]))
    _sub(e, "semiIntermediateAxisLength", _metres(row["ell68_intermediate_km"]))
    # The log's angles are the ellipsoid's Tait-Bryan angles in the frame
    # north (+y), east (+x), down (+z), as QuakeML reads them: the azimuth
    # clockwise from north in both; the plunge is the major axis' elevation
    # in the log, the axis taken pointing up or level, since the same axis
    # pointed the other way (azimuth + 180) plunges down by that angle; the
    # rotation is the minor axis' turn about the major axis.
    _sub(e, "majorAxisPlunge", row["ell68_plunge_deg"])
    _sub(e, "majorAxisAzimuth", row["ell68_azimuth_deg"])
    _sub(e, "majorAxisRotation", row["ell68_rotation_deg"])
    _sub(u, "preferredDescription", "confidence ellipsoid")
    _sub(u, "confidenceLevel", "68")


def _origin(ev, oid, row, ex, proj, picks, when):
    o = _sub(ev, "origin", publicID=oid)
    # The time's uncertainty: the spread of the origin times the picks imply
    # at the answer (#E7 at the node; at the refined point the program gives
    # it as the refined residual RMS, the same mean-centred spread).
    _quantity(o, "time", row["origin_time_utc"], ex["tags"].get("E7") if row["answer"] == "node" else row["rms_s"])
    if proj:
        km_lat, km_lon = degree_lengths(float(row["latitude_deg"]))
        _quantity(o, "longitude", row["longitude_deg"], "%.6g" % (float(row["sd_x_km"]) / km_lon))
        _quantity(o, "latitude", row["latitude_deg"], "%.6g" % (float(row["sd_y_km"]) / km_lat))
    _quantity(o, "depth", "%.1f" % (float(row["z_km"]) * 1000.0), "%.1f" % (float(row["sd_z_km"]) * 1000.0))
    _sub(o, "depthType", "from location")
    _sub(o, "timeFixed", "false")
    _sub(o, "epicenterFixed", "false")
    _sub(o, "methodID", ID_PREFIX + "/method/holvec")
    x, y = float(row["x_km"]), float(row["y_km"])
    geo, gap = _geometry(x, y, {k: (p["x"], p["y"]) for k, (_pid, p, _t) in picks.items() if "x" in p})
    q = _sub(o, "quality")
    nsta = len(set(k[0] for k in picks))
    _sub(q, "associatedPhaseCount", len(picks))
    _sub(q, "usedPhaseCount", len(picks))
    _sub(q, "associatedStationCount", nsta)
    _sub(q, "usedStationCount", nsta)
    _sub(q, "standardError", row["rms_s"])
    if geo:
        _sub(q, "azimuthalGap", "%.2f" % gap)
        _sub(q, "minimumDistance", "%.6f" % min(d for d, _ in geo.values()))
        _sub(q, "maximumDistance", "%.6f" % max(d for d, _ in geo.values()))
    _sub(o, "evaluationMode", "automatic")
    _uncertainty(o, row)
    if not proj:
        c = _sub(o, "comment")
        _sub(c, "text", "model frame x, y, z [km]: %s %s %s" % (row["x_km"], row["y_km"], row["z_km"]))
    if row["warnings"]:
        c = _sub(o, "comment")
        _sub(c, "text", "%s; warnings of the run: %s" % (row["status"], row["warnings"]))
    for key, (pid, p, tail) in sorted(picks.items()):
        a = _sub(o, "arrival", publicID="%s/arrival/%s" % (ID_PREFIX, tail))
        _sub(a, "pickID", pid)
        _sub(a, "phase", p["phase"])
        if key in geo:
            _sub(a, "azimuth", "%.2f" % geo[key][1])
            _sub(a, "distance", "%.6f" % geo[key][0])
        if key in ex["residuals"]:
            _sub(a, "timeResidual", "%.6f" % ex["residuals"][key])
    _creation(o, when)


def _event(ep, row, ex, eid, proj, network, when, iso_time, safe_name):
    """One event element: its picks and, when located (or suspect), its origin."""
    info = ex["info"]
    ev = _sub(ep, "event", publicID="%s/event/%s" % (ID_PREFIX, eid))
    oid = "%s/origin/%s" % (ID_PREFIX, eid)
    located = row["status"] in ("located", "suspect")
    if located:
        _sub(ev, "preferredOriginID", oid)
    if row["message"]:
        c = _sub(ev, "comment")
        _sub(c, "text", "location failed: " + row["message"])
    # An S pick's identifiers carry its phase: a station may have both.
    # Labels equal once made safe (ST-01, ST_01) get distinct tails.
    kinds = [p.get("kind") or "P" for p in info["picks"]]
    names = unique_tokens([safe_name(p["label"]) + ("" if k == "P" else "_" + k)
                           for p, k in zip(info["picks"], kinds)])
    picks = {}
    for p, kind, name in zip(info["picks"], kinds, names):
        tail = "%s/%s" % (eid, name)
        picks[(p["number"], kind)] = ("%s/pick/%s" % (ID_PREFIX, tail), p, tail)
    if located:
        _origin(ev, oid, row, ex, proj, picks, when)
    for key, (pid, p, tail) in sorted(picks.items()):
        pk = _sub(ev, "pick", publicID=pid)
        _quantity(pk, "time", iso_time(Decimal(p["time"])), p["sigma"] if p["sigma"] > 0 else None)
        net, sta, loc, cha = station_codes(p["label"], network)
        codes = {"networkCode": net, "stationCode": sta}
        if loc:
            codes["locationCode"] = loc
        if cha:
            codes["channelCode"] = cha
        _sub(pk, "waveformID", **codes)
        _sub(pk, "phaseHint", p["phase"])
    _creation(ev, when)


class QuakemlWriter:
    """QuakeML 1.2 BED of a catalogue, its events made one at a time: each
    event element is built and written to text as soon as its row is final
    (event_ready, while other events still run), and write joins the texts
    into the document, making only those not made before. The creation time
    of every element is the writer's own."""

    def __init__(self, proj, network, iso_time, safe_name):
        ET.register_namespace("q", QML_NS)
        ET.register_namespace("", BED_NS)
        self.proj, self.network, self.iso_time, self.safe_name = proj, network, iso_time, safe_name
        self.when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        self._made = {}  # id(row) -> (row, extra, event identifier, element text, failure or None)

    def _element(self, parent, row, ex, eid):
        """The event's element under parent, or its failed stand-in: the
        reason it could not be made, else None."""
        try:
            _event(parent, row, ex, eid, self.proj, self.network, self.when, self.iso_time, self.safe_name)
            return None
        except Exception as e:  # one event's fault fails that event alone
            if len(parent) and parent[-1].get("publicID") == "%s/event/%s" % (ID_PREFIX, eid):
                parent.remove(parent[-1])
            why = "cannot write its QuakeML: %s: %s" % (type(e).__name__, e)
            ev = _sub(parent, "event", publicID="%s/event/%s" % (ID_PREFIX, eid))
            _sub(_sub(ev, "comment"), "text", "location failed: " + why)
            _creation(ev, self.when)
            return why

    def _event_text(self, row, ex, eid):
        """(text, failure) of one event element as the whole document holds
        it, indented at its depth, without its tail; text None where this
        ElementTree cannot write an element alone as it writes it in place."""
        holder = ET.Element("{%s}eventParameters" % BED_NS)
        why = self._element(holder, row, ex, eid)
        if not hasattr(ET, "indent") or len(holder) != 1:
            return None, why
        ev = holder[0]
        if _ESCAPE_TEXT and _ESCAPE_ATTRIBUTE:
            out = []
            try:
                _indented(ev, EVENT_DEPTH, out)
                return "".join(out), why
            except (ValueError, TypeError):
                pass
        ET.indent(ev, level=EVENT_DEPTH)
        text = ET.tostring(ev, encoding="unicode")
        # Written alone, the element declares the default namespace that
        # the document declares once at its root.
        head = "<event xmlns=\"%s\"" % BED_NS
        if not text.startswith(head):
            return None, why
        return "<event" + text[len(head):], why

    def event_ready(self, row, ex, eid):
        """Makes the element of one event whose row is final, identified by
        eid (unique in the catalogue), for write."""
        self._made[id(row)] = (row, ex, eid) + self._event_text(row, ex, eid)

    def write(self, path, rows, extras):
        """Writes the document of rows (extras beside them); returns {row
        index: the reason} of the events written failed."""
        eids = unique_tokens([self.safe_name(row["event"]) for row in rows])
        texts, failed = [], {}
        for i, (row, ex, eid) in enumerate(zip(rows, extras, eids)):
            made = self._made.get(id(row))
            if made and made[0] is row and made[1] is ex and made[2] == eid:
                text, why = made[3:]
            else:
                text, why = self._event_text(row, ex, eid)
            if why:
                failed[i] = why
            texts.append(text)
        if None in texts:
            return self._write_tree(path, rows, extras, eids)
        # The document without its events, written by ElementTree; the
        # events go where its first child stands, each followed by the
        # indentation that ElementTree puts between them.
        root, ep = self._skeleton()
        _creation(ep, self.when)
        ET.indent(root)
        buf = io.BytesIO()
        ET.ElementTree(root).write(buf, encoding="UTF-8", xml_declaration=True)
        doc = buf.getvalue().decode("utf-8")
        head = "<eventParameters publicID=\"%s\">" % ep.get("publicID")
        at = doc.find(head) + len(head)
        if at < len(head) or not doc.startswith(ep.text, at):
            return self._write_tree(path, rows, extras, eids)
        at += len(ep.text)
        with open(path, "w", encoding="UTF-8", errors="xmlcharrefreplace") as f:
            f.write(doc[:at])
            f.write("".join(t + ep.text for t in texts))
            f.write(doc[at:])
        return failed

    @staticmethod
    def _skeleton():
        """The root and its eventParameters, still without children."""
        root = ET.Element("{%s}quakeml" % QML_NS)
        return root, _sub(root, "eventParameters", publicID=ID_PREFIX + "/catalog")

    def _write_tree(self, path, rows, extras, eids):
        """The whole document built as one tree and written by ElementTree."""
        root, ep = self._skeleton()
        failed = {}
        for i, (row, ex, eid) in enumerate(zip(rows, extras, eids)):
            why = self._element(ep, row, ex, eid)
            if why:
                failed[i] = why
        _creation(ep, self.when)
        tree = ET.ElementTree(root)
        if hasattr(ET, "indent"):
            ET.indent(tree)
        tree.write(path, encoding="UTF-8", xml_declaration=True)
        return failed


def write_quakeml(path, rows, extras, proj, network, iso_time, safe_name):
    """QuakeML 1.2 BED: per event its picks and, when located (or suspect),
    an origin with time, position, uncertainties, quality, the arrivals with
    residual, distance and azimuth, and the run's warnings as a comment.
    Event ids equal once made safe (a/b, a_b; one PUBLIC_ID twice) get
    distinct identifiers. An event whose element cannot be made is written
    failed, with no picks; returns {row index: the reason} of those."""
    return QuakemlWriter(proj, network, iso_time, safe_name).write(path, rows, extras)
