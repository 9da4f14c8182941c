// Input stages of a run: the station data file (read_data with the record readers rd_sxyzt,
// rd_sxyztc and rd_sxyztpv), the velocity model and the grid set up from it (read_vel with the
// readers vel_gvx, vel_vtk, vel_c), and the Cp scan list of the extended mode (set_Cp_list); plus
// two debugging dumps and R_ver. Depends on the file table (open_key_file), the console and the GVX
// reader only; never on the solver or the probability stages. Tests: tests/readers_test.cpp.
#define X_MODULE "hlvR_4c"
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hlv_4.h"
#include "hlv_store.h"

// Result codes of read_data.
enum {
    RD_OK = 0,
    RD_FORMAT = 1,   // "Data format not supported (Fdi=)"
    RD_OPEN = 2,     // "Cannot open data file (-D)"
    RD_NODATA = 3,   // "No data can be read " / "Not enought data: ..."
    RD_MEMORY = 4,   // critical-error report
    RD_VALUE = 5,    // a record holds a number that is not finite, or the file shrank
    RD_RECORD = 6,   // a word or a line that is not part of a station record
};

// Result codes of read_vel.
enum {
    RV_OK = 0,
    RV_FORMAT = 1,   // "Velocity format not supported (Fvi=)"
    RV_OPEN = 2,     // "Cannot open velocity model (-V)"
    RV_HEADER = 3,   // the header reader has reported the cause
    RV_MEMORY = 4,   // critical-error report
    RV_DATA = 5,     // "Problems with velocity reading"
    RV_NOMEM = 6,    // the run needs more memory than is available
};

// Result codes of set_Cp_list; the driver reads -1 as "Off" and 0 as "On".
enum {
    CP_OFF = -1,
    CP_OK = 0,
    CP_FAIL = 2,     // every refusal: the driver ends the run
};

// Smallest number of complete station records a location needs.
constexpr int RD_MIN_STATIONS = 3;

// A generated scan of more terms than this is probably a typing error.
constexpr int CP_WARN_NUM = 998;

static const char RD_MODULE[] = "hlvR_4c";
static const char DES_FDI0[] = "Plain ASCII table";
static const char DES_FDI1[] = "Plain ASCII table + AT data covariance";
static const char DES_FDI2[] = "Plain ASCII table + phase + pick variance";

void R_ver(char *ven, char *ver)
{
    strcpy(ven, "_read:");
    strcpy(ver, "4.2_c1 ");
}

// ---------------------------------------------------------------- stations

// Longest field word the station reader takes; longer words are refused (no
// number of any use needs more).
constexpr size_t RD_WORD = 128;
// Room of a refused word in a message.
constexpr size_t RD_SHOWN = 44;

// The fields of one record of each data format, for the messages.
// Fdi=2 holds one arrival a record: the phase word (P or S) in field 5 and
// the pick variance in field 6.
static const char *const RD_FIELD_NAMES[] = {"the station number (an integer)", "x", "y", "z", "t", "cd"};
static const char *const RD_PHASE_NAMES[] = {"the station number (an integer)", "x", "y", "z", "t",
                                             "the phase (P or S)", "the pick variance"};
constexpr int RD_PHASE_FIELDS = 7;
constexpr int RD_PHASE_FIELD = 5;
static const char *rd_layout(int nf)
{
    return nf == 5 ? "station number, x, y, z, t"
           : nf == 6 ? "station number, x, y, z, t, cd"
                     : "station number, x, y, z, t, phase, variance";
}

// One scan of the station file. Records are read as a stream of words, so a
// record may be split over lines and several may share one; a line whose
// first non-blank character is '#' is a comment anywhere. What is refused is
// kept with its line: a word that is not the field it stands for, a table
// whose every line holds a field count that cannot make whole records, a
// table of one record per line with a line of another count, and a file that
// ends inside a record.
struct RdScan {
    int nf;              // fields of one record
    Data *fill;          // arrays to fill, or null to count only
    int n;               // complete records
    int f;               // fields of the record being read
    long line;           // current line, from 1
    long word_line;      // line of the last field word
    int on_line;         // fields on the current line
    long first_line;     // first line that holds fields, 0 until one does
    int first_count;     // fields on that line
    int uneven;          // 1 once two lines hold different counts
    long bad_line;       // line of the first refused word or line, 0 when none
    char bad[X_TXTHOLD]; // what was refused there
    int s;               // station number of the record being read
    double v[RD_PHASE_FIELDS];  // its real fields, by field index (v[0] and the phase unused)
    char phase;          // its phase word, 'P' or 'S' (Fdi=2)
    long s_line;         // line of the first S record, 0 when none
    long range_line;     // line of the first finite value beyond its range, 0 when none
    char range[X_TXTHOLD];  // that value, its field and the range
};

static void rd_refuse(RdScan *sc, long line, const char *what)
{
    if (sc->bad_line && sc->bad_line <= line) return;
    sc->bad_line = line;
    snprintf(sc->bad, sizeof sc->bad, "%s", what);
}

// A finite field beyond the range the program computes with (HLV_COORD_MAX
// and the others); kept with its line, the first one only. Values that are
// not finite are refused as such after the reading.
static void rd_range(RdScan *sc, double v)
{
    if (sc->range_line || !std::isfinite(v)) return;
    const char *name = sc->nf == RD_PHASE_FIELDS ? RD_PHASE_NAMES[sc->f] : RD_FIELD_NAMES[sc->f];
    const bool var = sc->f == 5 || sc->f == 6;
    const double lim = sc->f <= 3 ? HLV_COORD_MAX : sc->f == 4 ? HLV_TIME_MAX : HLV_VAR_MAX;
    if (!(std::fabs(v) > lim)) return;
    sc->range_line = sc->line;
    snprintf(sc->range, sizeof sc->range, "line %ld: %s = %g, expected |%s| <= %g", sc->line, var ? "variance" : name,
             v, var ? "variance" : name, lim);
}

// One field word of the stream; a completed record is counted (and stored).
static void rd_word(RdScan *sc, const char *w, int too_long)
{
    ++sc->on_line;
    sc->word_line = sc->line;
    if (sc->bad_line) return;
    char what[X_TXTHOLD];
    int ok = !too_long;
    const bool phase = sc->nf == RD_PHASE_FIELDS && sc->f == RD_PHASE_FIELD;
    if (ok && sc->f == 0) ok = X_int_word(w, &sc->s);
    else if (ok && phase) ok = (w[0] == 'P' || w[0] == 'S') && w[1] == '\0';
    else if (ok) ok = X_real_word(w, &sc->v[sc->f]);
    if (ok && !phase && sc->f > 0) rd_range(sc, sc->v[sc->f]);
    if (!ok) {
        char shown[RD_SHOWN];
        X_shown(w, shown, sizeof shown);
        snprintf(what, sizeof what, "'%s' where %s belongs", shown,
                 (sc->nf == RD_PHASE_FIELDS ? RD_PHASE_NAMES : RD_FIELD_NAMES)[sc->f]);
        rd_refuse(sc, sc->line, what);
        return;
    }
    if (phase) {
        sc->phase = w[0];
        if (w[0] == 'S' && !sc->s_line) sc->s_line = sc->line;
    }
    if (++sc->f < sc->nf) return;
    sc->f = 0;
    Data *d = sc->fill;
    if (d && sc->n < d->Ns) {
        d->stn[sc->n] = sc->s;
        d->xs[sc->n] = sc->v[1];
        d->ys[sc->n] = sc->v[2];
        d->zs[sc->n] = sc->v[3];
        d->to[sc->n] = sc->v[4];
        d->cd[sc->n] = sc->nf == 6 ? sc->v[5] : sc->nf == RD_PHASE_FIELDS ? sc->v[6] : 1.0;
        if (d->ph.ph) d->ph.ph[sc->n] = sc->phase;
    }
    if (sc->n < INT_MAX) ++sc->n;
}

// The end of a line that held fields: a table that starts with one record
// per line must keep to it.
static void rd_line_end(RdScan *sc)
{
    if (sc->on_line == 0) return;
    if (!sc->first_line) {
        sc->first_line = sc->line;
        sc->first_count = sc->on_line;
    } else if (sc->on_line != sc->first_count) {
        sc->uneven = 1;
        if (sc->first_count == sc->nf) {
            char what[X_TXTHOLD];
            snprintf(what, sizeof what, "%d field%s where the lines before hold one record of %d (%s)",
                     sc->on_line, sc->on_line == 1 ? "" : "s", sc->nf, rd_layout(sc->nf));
            rd_refuse(sc, sc->line, what);
        }
    }
    sc->on_line = 0;
}

static void rd_scan(FILE *fi, RdScan *sc)
{
    char w[RD_WORD + 1];
    sc->line = 1;
    int ch = getc(fi), comment = 0, bol = 1;
    while (ch != EOF) {
        if (ch == '\n') {
            if (!comment) rd_line_end(sc);
            comment = 0;
            bol = 1;
            ++sc->line;
            ch = getc(fi);
            continue;
        }
        if (isspace(ch)) {
            ch = getc(fi);
            continue;
        }
        if (bol && ch == '#') comment = 1;
        bol = 0;
        size_t n = 0;
        int too_long = 0;
        while (ch != EOF && !isspace(ch)) {
            if (n < RD_WORD) w[n++] = (char)ch;
            else too_long = 1;
            ch = getc(fi);
        }
        w[n] = '\0';
        if (!comment) rd_word(sc, w, too_long);
    }
    if (!comment) rd_line_end(sc);
    char what[X_TXTHOLD];
    // Every line holds k fields, and k fields a line cannot make whole records.
    if (sc->first_line && !sc->uneven && sc->first_count % sc->nf != 0 && sc->nf % sc->first_count != 0) {
        snprintf(what, sizeof what, "every line holds %d fields, a record has %d (%s)", sc->first_count, sc->nf,
                 rd_layout(sc->nf));
        sc->bad_line = 0;
        rd_refuse(sc, sc->first_line, what);
    } else if (!sc->bad_line && sc->f != 0) {
        snprintf(what, sizeof what, "the file ends inside a record: %d of its %d fields (%s)", sc->f, sc->nf,
                 rd_layout(sc->nf));
        rd_refuse(sc, sc->word_line, what);
    }
}

// The record readers differ only in their last fields (none, cd, or phase
// and variance), so they share one body. Pass 0 counts the complete records and rewinds, or, when the file is
// refused, returns -1 - (the records before the fault) with dat->in_err saying
// where and why; pass 1 reads exactly Ns
// records into the arrays and returns 1 when the file no longer holds them.
static int rd_records(FILE *fi, int mod, Data *dat, int nf)
{
    RdScan sc{};
    sc.nf = nf;
    sc.fill = mod == 0 ? nullptr : dat;
    rd_scan(fi, &sc);
    if (mod == 0) {
        rewind(fi);
        dat->in_err[0] = '\0';
        dat->ph.s_line = sc.s_line;
        if (sc.bad_line) {
            snprintf(dat->in_err, sizeof dat->in_err, "line %ld: %s", sc.bad_line, sc.bad);
            return -1 - sc.n;
        }
        // A whole table with a value beyond its range: counted, with the fault.
        if (sc.range_line) snprintf(dat->in_err, sizeof dat->in_err, "%s", sc.range);
        return sc.n;
    }
    return sc.bad_line || sc.n < dat->Ns ? 1 : 0;
}

int rd_sxyzt(FILE *fi, int mod, Data *dat)
{
    strcpy(dat->des, DES_FDI0);
    return rd_records(fi, mod, dat, 5);
}

int rd_sxyztc(FILE *fi, int mod, Data *dat)
{
    strcpy(dat->des, DES_FDI1);
    return rd_records(fi, mod, dat, 6);
}

int rd_sxyztpv(FILE *fi, int mod, Data *dat)
{
    strcpy(dat->des, DES_FDI2);
    return rd_records(fi, mod, dat, RD_PHASE_FIELDS);
}

static int rd_alloc(Data *dat, int phases)
{
    const size_t n = (size_t)dat->Ns;
    dat->xs = (double *)X_alloc(n, sizeof(double), &dat->mem);
    dat->ys = (double *)X_alloc(n, sizeof(double), &dat->mem);
    dat->zs = (double *)X_alloc(n, sizeof(double), &dat->mem);
    dat->to = (double *)X_alloc(n, sizeof(double), &dat->mem);
    dat->cd = (double *)X_alloc(n, sizeof(double), &dat->mem);
    dat->stn = (int *)X_alloc(n, sizeof(int), &dat->mem);
    if (phases && !(dat->ph.ph = (char *)X_alloc(n, 1, &dat->mem))) return 0;
    return dat->xs && dat->ys && dat->zs && dat->to && dat->cd && dat->stn;
}

// scanf-style reading accepts "nan" and "inf"; such a station would poison
// every travel time and residual, so the whole file is refused instead.
// Returns the index of the first such record, or -1.
static int rd_first_nonfinite(const Data *dat)
{
    for (int i = 0; i < dat->Ns; ++i)
        if (!std::isfinite(dat->xs[i]) || !std::isfinite(dat->ys[i]) || !std::isfinite(dat->zs[i]) ||
            !std::isfinite(dat->to[i]) || !std::isfinite(dat->cd[i]))
            return i;
    return -1;
}

// Two records of one station, or two stations at one position with different
// times, usually mean a file joined twice or a pick typed twice; the run uses
// every record as given. The first RD_DUP_WARN pairs are named, the rest
// counted.
constexpr int RD_DUP_WARN = 10;

static void rd_warn_duplicates(const Data *dat)
{
    char item[X_TXTHOLD * 2];
    int given = 0, more = 0;
    for (int a = 0; a < dat->Ns; ++a)
        for (int b = a + 1; b < dat->Ns; ++b) {
            const bool same_number = dat->stn[a] == dat->stn[b];
            const bool same_place = dat->xs[a] == dat->xs[b] && dat->ys[a] == dat->ys[b] && dat->zs[a] == dat->zs[b];
            // A P and an S arrival of one station belong together.
            if (dat->ph.ph && dat->ph.ph[a] != dat->ph.ph[b]) continue;
            if (!same_number && !(same_place && dat->to[a] != dat->to[b])) continue;
            if (given == RD_DUP_WARN) {
                ++more;
                continue;
            }
            ++given;
            if (same_number)
                snprintf(item, sizeof item, "station %d: records %d and %d, t = %g and %g", dat->stn[a], a + 1, b + 1,
                         dat->to[a], dat->to[b]);
            else
                snprintf(item, sizeof item, "stations %d and %d at (%g, %g, %g): t = %g and %g", dat->stn[a],
                         dat->stn[b], dat->xs[a], dat->ys[a], dat->zs[a], dat->to[a], dat->to[b]);
            X_warning(same_number ? "Two records with one station number" : "One position with different times",
                      item);
        }
    if (more) {
        snprintf(item, sizeof item, "%d more pairs", more);
        X_warning("Two records with one station number, or one position with different times", item);
    }
}

static void rd_bounds(Data *dat)
{
    dat->smx = dat->sMx = dat->xs[0];
    dat->smy = dat->sMy = dat->ys[0];
    dat->smz = dat->sMz = dat->zs[0];
    for (int i = 1; i < dat->Ns; ++i) {
        if (dat->xs[i] < dat->smx) dat->smx = dat->xs[i];
        if (dat->ys[i] < dat->smy) dat->smy = dat->ys[i];
        if (dat->zs[i] < dat->smz) dat->smz = dat->zs[i];
        if (dat->xs[i] > dat->sMx) dat->sMx = dat->xs[i];
        if (dat->ys[i] > dat->sMy) dat->sMy = dat->ys[i];
        if (dat->zs[i] > dat->sMz) dat->sMz = dat->zs[i];
    }
}

// What the user needs to know when the file of key could not be opened: the
// key is missing, it has no name attached (a blank after it), or the name
// tried (a default one included) cannot be opened, and why.
static void rd_open_context(const char *ps, const char *key, const char *name, int err, char *ctx, size_t n)
{
    if (!extr_key(ps, key))
        snprintf(ctx, n, "no %s key on the command line or in the parameter file", key);
    else if (!name[0])
        snprintf(ctx, n, "no name attached to %s: write %sname, without a blank", key, key);
    else
        snprintf(ctx, n, "%.127s: %s", name, err ? strerror(err) : "not a readable file");
}

int read_data(char *ps, const char *key, Par *par, Data *dat)
{
    if (par->fdi == 0) rdat = rd_sxyzt;
    else if (par->fdi == 1) rdat = rd_sxyztc;
    else if (par->fdi == 2) rdat = rd_sxyztpv;
    else {
        X_error(par->ie, "Data format not supported (Fdi=)");
        return RD_FORMAT;
    }
    int st, ik = X_get_key_index(key, files_k);
    errno = 0;
    FILE *fi = open_key_file(ps, key, par, &st);
    char ctx[2 * X_TXTHOLD + 64];
    if (!fi) {
        rd_open_context(ps, key, ik < 0 ? "" : par->fbuf[ik], errno, ctx, sizeof ctx);
        X_error_in(par->ie, "Cannot open data file (-D)", ctx);
        return RD_OPEN;
    }
    const char *name = par->fbuf[ik];
    dat->Ns = rdat(fi, 0, dat);
    if (dat->Ns < 0) {
        snprintf(ctx, sizeof ctx, "%.127s %s", name, dat->in_err);
        X_error_in(par->ie, dat->Ns == -1 ? "No data can be read " : "Data file (-D) is not a table of station records",
                   ctx);
        dat->Ns = 0;
        f_close(fi);
        return RD_RECORD;
    }
    if (dat->in_err[0]) {
        snprintf(ctx, sizeof ctx, "%.127s %s", name, dat->in_err);
        X_error_in(par->ie, "Data file (-D) holds a value beyond the range the program computes with", ctx);
        f_close(fi);
        return RD_VALUE;
    }
    if (dat->Ns < RD_MIN_STATIONS) {
        snprintf(ctx, sizeof ctx, "%.127s holds %d record%s", name, dat->Ns, dat->Ns == 1 ? "" : "s");
        X_error_in(par->ie, dat->Ns == 0 ? "No data can be read " : "Not enought data: at least 3 must be provided ",
                   ctx);
        f_close(fi);
        return RD_NODATA;
    }
    if (!rd_alloc(dat, par->fdi == 2)) {
        f_close(fi);
        X_CRITICAL_BYTES("read_data", RD_MODULE, (double)dat->Ns * (5 * sizeof(double) + sizeof(int)));
        return RD_MEMORY;
    }
    int short_read = rdat(fi, 1, dat);
    f_close(fi);
    char erm[256];
    if (short_read) {
        snprintf(erm, sizeof erm,
                 "Data file (-D) %.127s gave fewer records when read again (a pipe, or a file that changed)",
                 name);
        X_error(1, erm);
        return RD_VALUE;
    }
    int bad = rd_first_nonfinite(dat);
    if (bad >= 0) {
        snprintf(erm, sizeof erm, "Number not finite in record %d (station %d) of data file (-D) %.127s",
                 bad + 1, dat->stn[bad], name);
        X_error(1, erm);
        return RD_VALUE;
    }
    rd_warn_duplicates(dat);
    rd_bounds(dat);
    return RD_OK;
}

// ---------------------------------------------------------------- Cp list

static int cp_read_file(FILE *fi, Par *par, Data *dat)
{
    if (fscanf(fi, "%d", &dat->CpN) != 1 || dat->CpN <= 0) {
        f_close(fi);
        dat->CpN = 0;
        X_error(par->ie, "Cannot read Cp list file (-C)");
        return CP_FAIL;
    }
    if (dat->CpN > CP_MAX_NUM) {
        X_warning("Large Cp list", "Shrinked to CP_MAX_NUM");
        dat->CpN = CP_MAX_NUM;
    }
    dat->Cps = (CPS *)X_alloc((size_t)dat->CpN, sizeof(CPS), &dat->mem);
    if (!dat->Cps) {
        f_close(fi);
        X_CRITICAL_BYTES("set_Cp_list", RD_MODULE, (double)dat->CpN * sizeof(CPS));
        return CP_FAIL;
    }
    for (int r = 0; r < dat->CpN; ++r) {
        double cp;
        if (fscanf(fi, "%lg", &cp) != 1 || !std::isfinite(cp)) {
            f_close(fi);
            X_error(par->ie, "Error while reading (-C) file");
            return CP_FAIL;
        }
        // Cp scales the misfit: 0 divides by zero, a negative one inverts the likelihood.
        if (!(cp > 0)) {
            f_close(fi);
            X_error(1, "Cp <= 0 in (-C) file (every Cp must be > 0)");
            return CP_FAIL;
        }
        dat->Cps[r] = CPS{};
        dat->Cps[r].Cp = cp;
    }
    f_close(fi);
    dat->Cpm = dat->CpM = dat->Cps[0].Cp;
    for (int r = 1; r < dat->CpN; ++r) {
        if (dat->Cps[r].Cp < dat->Cpm) dat->Cpm = dat->Cps[r].Cp;
        if (dat->Cps[r].Cp > dat->CpM) dat->CpM = dat->Cps[r].Cp;
    }
    dat->Cpf = -1;
    dat->Cpi = -1;
    return CP_OK;
}

// Walks the terms of the generated sequence while they do not exceed CpM (at
// most max of them), storing them when rows is not null; returns their
// count. Arithmetic terms are computed from j directly so that rounding does
// not accumulate; geometric ones by repeated multiplication. Both start at
// Cpm itself (0*Cpi would be NaN for an infinite step). A term that
// overflows to infinity ends the list like one above CpM.
static int cp_terms(const Data *dat, CPS *rows, int max)
{
    int n = 0;
    double t = dat->Cpm;
    for (int j = 0; j < max; ++j) {
        if (j > 0) t = dat->Cpf == 0 ? j * dat->Cpi + dat->Cpm : t * dat->Cpi;
        if (!(t <= dat->CpM) || !std::isfinite(t)) break;
        if (rows) rows[n].Cp = t;
        ++n;
    }
    return n;
}

static int cp_generate(Data *dat)
{
    if (dat->Cpf != 0 && dat->Cpf != 1) dat->Cpf = 0;
    if (!(dat->CpM > dat->Cpm)) {
        X_error(1, "CpM <= Cpm");
        return CP_FAIL;
    }
    if (dat->Cpf == 0 && !(dat->Cpi > 0)) {
        X_error(1, "Cpi <= 0 in Cpf=0 mode");
        return CP_FAIL;
    }
    if (dat->Cpf == 1 && !(dat->Cpi > 1)) {
        X_error(1, "Cpi <= 1 in Cpf=1 mode");
        return CP_FAIL;
    }
    // Both sequences grow from Cpm, so a first term above 0 keeps every Cp above 0.
    if (!(dat->Cpm > 0)) {
        X_error(1, "Cpm <= 0 (every Cp must be > 0)");
        return CP_FAIL;
    }
    // One term more than the rows tells whether the list was cut short of CpM.
    const int all = cp_terms(dat, nullptr, CP_MAX_NUM + 1);
    const int n = all > CP_MAX_NUM ? CP_MAX_NUM : all;
    dat->CpN = n;
    dat->Cps = (CPS *)X_alloc((size_t)n, sizeof(CPS), &dat->mem);
    if (!dat->Cps) {
        X_CRITICAL_BYTES("set_Cp_list", RD_MODULE, (double)dat->CpN * sizeof(CPS));
        return CP_FAIL;
    }
    for (int r = 0; r < n; ++r) dat->Cps[r] = CPS{};
    cp_terms(dat, dat->Cps, n);
    if (all > CP_MAX_NUM) {
        char item[160];
        std::snprintf(item, sizeof item, "Cut at CP_MAX_NUM = %d rows: the scan ends at Cp= %g, short of CpM= %g",
                      CP_MAX_NUM, dat->Cps[n - 1].Cp, dat->CpM);
        X_warning("Large Cp list", item);
    } else if (n > CP_WARN_NUM) {
        X_warning("Large Cp list", "Is it OK ?");
    }
    dat->CpM = dat->Cps[n - 1].Cp;
    return CP_OK;
}

int set_Cp_list(char *ps, const char *key, Par *par, Data *dat)
{
    if (dat->ext == 0) return CP_OFF;
    int st;
    FILE *fi = open_key_file(ps, key, par, &st);
    if (st != 0) {
        if (!fi) {
            X_error(par->ie, "Cannot open Cp list file (-C)");
            return CP_FAIL;
        }
        return cp_read_file(fi, par, dat);
    }
    return cp_generate(dat);
}

// ---------------------------------------------------------------- velocity

int vel_gvx(FILE *fi, int mod, Data *dat, VH *head)
{
    if (mod == 0) return read_gvx_header_block(fi, head);
    return read_gvx_data(fi, head, dat->v, dat->in_err, sizeof dat->in_err);
}

// Formats with a number but no definition: every file is refused.
int vel_vtk(FILE *, int, Data *, VH *) { return 1; }
int vel_c(FILE *, int, Data *, VH *) { return 1; }

static void rv_copy_header(Data *dat)
{
    const VH *h = &dat->vh;
    dat->Nx = h->Nx;
    dat->Ny = h->Ny;
    dat->Nz = h->Nz;
    dat->Ng = h->Ng;
    dat->xm = h->xm;
    dat->xM = h->xM;
    dat->ym = h->ym;
    dat->yM = h->yM;
    dat->zm = h->zm;
    dat->zM = h->zM;
    dat->dx = h->dx;
    dat->dy = h->dy;
    dat->dz = h->dz;
}

static int rv_alloc(Data *dat)
{
    const size_t Ng = (size_t)dat->Ng;
    dat->v = (double *)X_alloc(Ng, sizeof(double), &dat->mem);
    dat->xg = (double *)X_alloc((size_t)dat->Nx, sizeof(double), &dat->mem);
    dat->yg = (double *)X_alloc((size_t)dat->Ny, sizeof(double), &dat->mem);
    dat->zg = (double *)X_alloc((size_t)dat->Nz, sizeof(double), &dat->mem);
    dat->ix = (int *)X_alloc(Ng, sizeof(int), &dat->mem);
    dat->iy = (int *)X_alloc(Ng, sizeof(int), &dat->mem);
    dat->iz = (int *)X_alloc(Ng, sizeof(int), &dat->mem);
    return dat->v && dat->xg && dat->yg && dat->zg && dat->ix && dat->iy && dat->iz;
}

// Node coordinates i*dx + xm (the expression X_x2iL inverts) and, with
// nodes, the axis indices of every node n = i + Nx*(j + Ny*k), written in
// node order.
static void rv_grid(Data *dat, bool nodes)
{
    for (int i = 0; i < dat->Nx; ++i) dat->xg[i] = i * dat->dx + dat->xm;
    for (int j = 0; j < dat->Ny; ++j) dat->yg[j] = j * dat->dy + dat->ym;
    for (int k = 0; k < dat->Nz; ++k) dat->zg[k] = k * dat->dz + dat->zm;
    if (!nodes) return;
    uint64_t n = 0;
    for (int k = 0; k < dat->Nz; ++k)
        for (int j = 0; j < dat->Ny; ++j)
            for (int i = 0; i < dat->Nx; ++i, ++n) {
                dat->ix[n] = i;
                dat->iy[n] = j;
                dat->iz[n] = k;
            }
}

// The sweeps take dx as the spacing of every axis and the node coordinates
// come from the first coordinate and the spacing alone, so a model whose
// spacings differ, or whose axis line ends elsewhere than its last node,
// runs to the end with travel times and positions that are not the ones the
// file means. Such a file is accepted as before, with a warning for each
// mismatch. Axes of one node have no spacing that matters. Tolerances are
// relative, so that spacings written with rounding are not flagged.
static bool rv_differs(double a, double b, double scale) { return std::fabs(a - b) > 1e-6 * scale; }

static void rv_check_cubic(const Data *dat)
{
    char item[X_TXTHOLD];
    const int N[3] = {dat->Nx, dat->Ny, dat->Nz};
    const double h[3] = {dat->dx, dat->dy, dat->dz};
    const double lo[3] = {dat->xm, dat->ym, dat->zm}, hi[3] = {dat->xM, dat->yM, dat->zM};
    const char *axis[3] = {"XAXIS", "YAXIS", "ZAXIS"};
    bool mixed = false;
    for (int a = 1; a < 3; ++a)
        if (N[a] > 1 && N[0] > 1 && rv_differs(h[a], h[0], h[0])) mixed = true;
    if (mixed) {
        std::snprintf(item, sizeof item, "dx= %g dy= %g dz= %g", h[0], h[1], h[2]);
        X_warning("Grid spacings differ: travel times are computed with dx on every axis", item);
    }
    for (int a = 0; a < 3; ++a) {
        if (N[a] < 2) continue;
        const double last = lo[a] + (N[a] - 1) * h[a];
        if (!rv_differs(last, hi[a], h[a])) continue;
        std::snprintf(item, sizeof item, "%s: last node at %g, the line gives %g", axis[a], last, hi[a]);
        X_warning("Axis line does not end at the last node of its SIZE count", item);
    }
}

// Minimum, maximum, mean and standard deviation (divisor Ng) over the nodes.
static void rv_stats(Data *dat)
{
    const uint64_t Ng = dat->Ng;
    const double *v = dat->v;
    double vmin = v[0], vmax = v[0], sum = 0;
    for (uint64_t n = 0; n < Ng; ++n) {
        if (v[n] < vmin) vmin = v[n];
        if (v[n] > vmax) vmax = v[n];
        sum += v[n];
    }
    const double avr = sum / (double)Ng;
    double ss = 0;
    for (uint64_t n = 0; n < Ng; ++n) ss += (v[n] - avr) * (v[n] - avr);
    dat->Vmin = vmin;
    dat->Vmax = vmax;
    dat->Vavr = avr;
    dat->Vdisp = std::sqrt(ss / (double)Ng);
}

int read_vel(char *ps, const char *key, Par *par, Data *dat)
{
    if (par->fvi == 0) rvel = vel_gvx;
    else if (par->fvi == 1) rvel = vel_vtk;
    else if (par->fvi == 2) rvel = vel_c;
    else {
        X_error(par->ie, "Velocity format not supported (Fvi=)");
        return RV_FORMAT;
    }
    int st, ik = X_get_key_index(key, files_k);
    errno = 0;
    FILE *fi = open_key_file(ps, key, par, &st);
    if (!fi) {
        char ctx[2 * X_TXTHOLD + 64];
        rd_open_context(ps, key, ik < 0 ? "" : par->fbuf[ik], errno, ctx, sizeof ctx);
        X_error_in(par->ie, "Cannot open velocity model (-V)", ctx);
        return RV_OPEN;
    }
    int hr = rvel(fi, 0, dat, &dat->vh);
    rv_copy_header(dat);
    if (hr != 0) {
        f_close(fi);
        return RV_HEADER;
    }
    // The header gives the node count: the whole run is weighed against the
    // memory available before any large array is allocated or filled.
    char msg[256];
    if (run_mem_check(dat, msg, sizeof msg) != 0) {
        f_close(fi);
        X_error(1, msg);
        return RV_NOMEM;
    }
    if (!rv_alloc(dat)) {
        f_close(fi);
        X_CRITICAL_BYTES("read_vel", RD_MODULE,
                         (double)dat->Ng * (sizeof(double) + 3 * sizeof(int)) +
                             ((double)dat->Nx + dat->Ny + dat->Nz) * sizeof(double));
        return RV_MEMORY;
    }
    dat->in_err[0] = '\0';
    if (rvel(fi, 1, dat, &dat->vh) != 0) {
        char ctx[2 * X_TXTHOLD + 64];
        snprintf(ctx, sizeof ctx, "%.127s: %s", par->fbuf[ik], dat->in_err[0] ? dat->in_err : "no velocities read");
        X_error_in(1, "Problems with velocity reading", ctx);
        f_close(fi);
        return RV_DATA;
    }
    f_close(fi);
    // The run that loads a many-event run's tables needs the grid and the
    // velocities only: the node indices and the model's statistics serve the
    // density and the log, and took most of its set-up of an event (0.8 of
    // 1.5 ms on 269,001 nodes), which it repeats for every event in turn.
    const bool tables_only = par->job && par->job->load;
    rv_grid(dat, !tables_only);
    rv_check_cubic(dat);
    if (!tables_only) rv_stats(dat);
    return RV_OK;
}

// ---------------------------------------------------------------- debugging

void data_debug(const Data *dat)
{
    printf("\n Stations: %d  (%s)\n", dat->Ns, dat->des);
    for (int i = 0; i < dat->Ns && dat->stn; ++i)
        printf("  %4d %6d %12.5f %12.5f %12.5f %12.5f %12.5f\n", i, dat->stn[i], dat->xs[i], dat->ys[i],
               dat->zs[i], dat->to[i], dat->cd[i]);
    printf(" Grid: %d x %d x %d = %lu nodes\n", dat->Nx, dat->Ny, dat->Nz, dat->Ng);
    printf("  X: %g .. %g step %g\n  Y: %g .. %g step %g\n  Z: %g .. %g step %g\n", dat->xm, dat->xM,
           dat->dx, dat->ym, dat->yM, dat->dy, dat->zm, dat->zM, dat->dz);
    for (int i = 0; i < dat->Nx && dat->xg; ++i) printf("  xg[%d] = %g\n", i, dat->xg[i]);
    for (int j = 0; j < dat->Ny && dat->yg; ++j) printf("  yg[%d] = %g\n", j, dat->yg[j]);
    for (int k = 0; k < dat->Nz && dat->zg; ++k) printf("  zg[%d] = %g\n", k, dat->zg[k]);
    for (unsigned long n = 0; n < dat->Ng && dat->v; ++n) printf("  v[%lu] = %g\n", n, dat->v[n]);
    printf(" Velocity: min %g max %g avr %g disp %g\n", dat->Vmin, dat->Vmax, dat->Vavr, dat->Vdisp);
    fflush(stdout);
}

void par_debug(const Par *par)
{
    printf("\n Switch flags:");
    for (int i = 0; i < HLV_NSFLAG; ++i) printf(" %d", par->sflag[i]);
    printf("\n Files:\n");
    for (int i = 0; files_k[i] && par->fbuf; ++i) printf("  %s  [%s]\n", files_k[i], par->fbuf[i]);
    printf(" Formats: Fdi=%d Fvi=%d Fpo=%d Err=%d\n", par->fdi, par->fvi, par->fpo, par->ie);
    printf(" OpenMP: model %d, max threads %d, processors %d\n", par->omp, par->omp_ntmax, par->omp_prmax);
    printf(" Times: t1 %ld t2 %ld\n Run: %s", (long)par->t1, (long)par->t2, par->run);
    fflush(stdout);
}
