// Initialisation of the run: the two run records with their defaults, the "Input" stage
// (switches, file and folder names and control options, every value word checked against the
// registry of option tables), the opening of a key's file for its stage, the eight probability
// records, and the memory plan that adds each feature's own count. Defines the globals par, dat
// and the process-wide function pointers. Depends on the utilities and the option tables only.
// Tests: tests/keybuf_test.cpp (parsing, the registry), tests/driver_e2e_test.cpp.
#define X_MODULE "hlvI_4b"
#include <omp.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>

#include "hlv_4.h"

Par par;
Data dat;
rdat_fn rdat = nullptr;
rvel_fn rvel = nullptr;
pdfA_fn pdfA = nullptr;
pdfL_fn pdfL = nullptr;
wpdf_fn wpdf = nullptr;

// Results of parsing; the driver ends the run on any but IN_OK.
enum {
    IN_OK = 0,
    IN_LENGTH = 1,   // a value word longer than its holder
    IN_VALUE = 2,    // a real value not finite, or a scale not positive
    IN_NUMBER = 3,   // a value word that is not (wholly) a number
    IN_WORD = 4,     // a command-line word that belongs to no key
    IN_NAME = 5,     // a folder or file key of a feature without its name
};

// Longest value word of a typed key, and of a text key ("Es=", file names).
constexpr size_t IN_TYPED_MAX = X_VALHOLD - 1;
constexpr size_t IN_TEXT_MAX = X_TXTHOLD - 1;

void IN_ver(char *ven, char *ver)
{
    std::strcpy(ven, "_init:");
    std::strcpy(ver, "4.2_b ");
}

int init_par(char *, Par *p)
{
    time_t now = std::time(nullptr);
    const char *ct = std::ctime(&now);
    std::snprintf(p->run, sizeof p->run, "%s", ct ? ct : "\n");
    for (int i = 0; i < HLV_NSFLAG; ++i) p->sflag[i] = 0;

    int nf = 0;
    while (files_k[nf]) ++nf;
    p->fbuf = (char **)X_alloc((size_t)nf, sizeof(char *), nullptr);
    if (!p->fbuf) return 1;
    for (int i = 0; i < nf; ++i) {
        p->fbuf[i] = (char *)X_alloc(X_NAMELEN, 1, nullptr);
        if (!p->fbuf[i]) return 1;
        p->fbuf[i][0] = '\0';
    }
    X_set_file_defaults(files_k, files_s, files_o, p->fbuf, HLV_BASENAME);

    p->iv = p->ie = p->fdi = p->fvi = p->fpo = 0;
    p->omp = 1;
    p->nosync = 0;
    p->cn[0] = p->fpar[0] = p->des[0] = p->tc_dir[0] = p->ph_smodel[0] = p->rm_file[0] = '\0';
    for (int i = 0; i < HLV_NVER; ++i) p->ver[i][0] = p->ven[i][0] = '\0';
    p->omp_ntmax = omp_get_max_threads();
    p->omp_prmax = omp_get_num_procs();
    p->nw = 0;
    p->job = nullptr;
    return 0;
}

// One log line per warning: line ends and tabs inside a text (the solver's
// texts end in one) become blanks, trailing blanks are dropped.
void par_warning(Par *p, const char *tx1, const char *tx2)
{
    if (p->nw++ >= HLV_NWARN) return;
    char *w = p->wrn[p->nw - 1];
    std::snprintf(w, HLV_WARNLEN, "%s << %s >>", tx1 ? tx1 : "", tx2 ? tx2 : "");
    for (char *c = w; *c; ++c)
        if (*c == '\n' || *c == '\r' || *c == '\t') *c = ' ';
}

int init_dat(char *, Data *d)
{
    d->Nx = d->Ny = d->Nz = 1;
    d->dx = d->dy = d->dz = 0;
    d->xm = d->xM = d->ym = d->yM = d->zm = d->zM = 0;
    d->Vmin = d->Vmax = d->Vavr = d->Vdisp = 0;
    d->it = nullptr;
    d->tt_miss = nullptr;
    d->itMax = 20;
    d->eps = 0.1;
    d->ia = d->ip = 'l';
    d->im = d->ext = 0;
    d->fif = d->fid = 0;
    d->fih = 0;
    d->fi_err = nullptr;
    d->xa = d->ya = d->za = 0;
    d->cme = d->cmz = d->cp = 10.0;
    d->mem = d->mem_peak = 0;
    d->Cpm = d->CpM = d->Cpi = 0;
    d->Cpf = 0;
    d->Cps = nullptr;
    d->CpN = 0;
    d->cpa = 0;
    d->cpg = d->cps = 0;
    d->lrf = 0;
    d->pcf = 0;
    d->pcf_nodes = 0;
    d->psr = Pdf{};
    d->rfn = Refined{};
    d->Cpr = nullptr;
    d->CprN = 0;
    d->rmo = 0;
    d->rmg = RefMarg{};
    d->rgn = 0;
    d->reg = Regions{};
    d->me = ModErr{};
    std::memset(&d->ttc, 0, sizeof d->ttc);
    d->plan = FsmPlan{};
    return 0;
}

// Refuses a value word longer than its holder: such a value would otherwise be
// cut silently and read as something the user did not write.
static int check_word(const char *ps, const char *key, size_t max, int ie)
{
    if (extr_len(ps, key) <= max) return 0;
    char msg[160];
    std::snprintf(msg, sizeof msg, "Value of %s is longer than %zu characters", key, max);
    X_error(ie, msg);
    return 1;
}

// Every value word the run will read, checked against its holder: a text
// (file and folder names included) against a text holder, any other value
// against a typed one. Switches take no value.
static int check_lengths(const char *ps, int ie)
{
    for (const X_keytab *const *t = hlv_keys; *t; ++t)
        for (int i = 0; (*t)->k[i]; ++i) {
            const int type = (*t)->type[i];
            if (type == X_KT_SWITCH) continue;
            if (check_word(ps, (*t)->k[i], X_key_is_text(type) ? IN_TEXT_MAX : IN_TYPED_MAX, ie)) return 1;
        }
    return 0;
}

// Every numeric key of the registry, whichever stage reads it, with the form
// its whole value word must have. Formatted input would take "50ms" as 50 and
// "1.5" as the integer 1, and leave "abc" at the default, all without a word;
// such values are refused instead. The keys read only in the extended mode are
// checked only there.
static int check_numbers(const char *ps, int ext, int ie)
{
    char w[X_VALHOLD], msg[160];
    for (const X_keytab *const *t = hlv_keys; *t; ++t)
        for (int i = 0; (*t)->k[i]; ++i) {
            const char *key = (*t)->k[i];
            const int type = (*t)->type[i];
            if (type != X_KT_INT && type != X_KT_REAL) continue;
            if ((*t)->read[i] == X_KR_EXT && !ext) continue;
            if (!extr_txt(ps, key, w, sizeof w) || !w[0]) continue;
            const int integer = type == X_KT_INT;
            if (integer ? X_int_word(w, nullptr) : X_real_word(w, nullptr)) continue;
            std::snprintf(msg, sizeof msg, "Value of %s is not %s", key, integer ? "an integer" : "a number");
            X_error_in(ie, msg, w);
            return 1;
        }
    return 0;
}

// A command-line word that holds no key, no file key and no switch would be
// ignored: typically the value of the word before, split from its key by a
// blank ("Cp= 0.05", "-L run1.log"), so that the setting silently keeps its
// default. The command line is the text [from, to) of the buffer (the words
// after the invocation name); the parameter file after it is free text.
static int known_word(const char *w)
{
    for (const X_keytab *const *t = hlv_keys; *t; ++t)
        for (int i = 0; (*t)->k[i]; ++i)
            if (std::strstr(w, (*t)->k[i])) return 1;
    return std::strstr(w, "-v") != nullptr;  // the version switch, tested by the driver
}

// 1 when the word ends in a key that takes a value (any key but a switch):
// the next word was then probably meant as that value.
static int ends_in_key(const char *w)
{
    size_t n = std::strlen(w);
    if (n && w[n - 1] == ':') --n;  // the colon that may follow a key
    for (const X_keytab *const *t = hlv_keys; *t; ++t)
        for (int i = 0; (*t)->k[i]; ++i) {
            if ((*t)->type[i] == X_KT_SWITCH) continue;
            const char *key = (*t)->k[i];
            size_t k = std::strlen(key);
            if (n >= k && std::strncmp(w + n - k, key, k) == 0) return 1;
        }
    return 0;
}

static int check_words(const char *ps, size_t from, size_t to, int ie)
{
    char w[X_TXTHOLD], prev[X_TXTHOLD] = "", ctx[X_TXTHOLD * 3];
    for (size_t i = from; i < to;) {
        while (i < to && std::isspace((unsigned char)ps[i])) ++i;
        size_t n = 0;
        while (i < to && !std::isspace((unsigned char)ps[i])) {
            if (n + 1 < sizeof w) w[n++] = ps[i];
            ++i;
        }
        w[n] = '\0';
        if (!n) break;
        if (!known_word(w)) {
            if (ends_in_key(prev))
                std::snprintf(ctx, sizeof ctx,
                              "%.60s after %.60s: a key and its value are written together, without a blank (%.60s%.60s)", w,
                              prev, prev, w);
            else if (std::strchr(w, '='))
                std::snprintf(ctx, sizeof ctx, "%.60s: no key is written so (keys are case-sensitive; -h lists them)", w);
            else
                std::snprintf(ctx, sizeof ctx, "%.60s: a key and its value are written together, without a blank", w);
            X_error_in(ie, "Word on the command line belongs to no key", ctx);
            return 1;
        }
        std::memcpy(prev, w, n + 1);
    }
    return 0;
}

// Formatted input accepts "nan" and "inf"; such a value of a real option would
// turn every node's density into NaN or make the scan list meaningless.
static int check_finite(const Data *d, int ie)
{
    struct {
        const char *key;
        double v;
    } reals[] = {{"Cme=", d->cme}, {"Cmz=", d->cmz}, {"Xap=", d->xa}, {"Yap=", d->ya}, {"Zap=", d->za},
                 {"Cp=", d->cp},   {"Fh=", d->fih},  {"Cpm=", d->Cpm}, {"CpM=", d->CpM}, {"Cpi=", d->Cpi},
                 {"Tef=", d->me.frac}, {"Tem=", d->me.floor}, {"TeM=", d->me.ceil}};
    for (const auto &r : reals) {
        if (std::isfinite(r.v)) continue;
        char msg[160];
        std::snprintf(msg, sizeof msg, "Value of %s is not a finite number", r.key);
        X_error(ie, msg);
        return 1;
    }
    return 0;
}

// Scales divide the misfits: 0 divides by zero, a negative one inverts a norm.
static int check_scales(const Data *d, int ie)
{
    struct {
        const char *key;
        double v;
    } scales[] = {{"Cp=", d->cp}, {"Cme=", d->cme}, {"Cmz=", d->cmz}};
    char msg[160];
    for (const auto &s : scales) {
        if (s.v > 0) continue;
        std::snprintf(msg, sizeof msg, "Scale %s must be greater than 0 (got %g)", s.key, s.v);
        X_error(ie, msg);
        return 1;
    }
    // The Fisher side evaluations use Cp - h (two-point) or Cp - 2h (five-point)
    // with h = Fh * Cp: the step must leave that scale positive.
    if (d->fid != 0 && d->fih > 0) {
        double limit = d->fid == 2 ? 0.5 : 1.0;
        if (d->fih >= limit) {
            std::snprintf(msg, sizeof msg,
                          "Fisher step Fh= %g makes a side scale 0 or less (Fh= must be below %g with Fi=%d)",
                          d->fih, limit, d->fid);
            X_error(ie, msg);
            return 1;
        }
    }
    return 0;
}

// Cp from the data: a mode number, and only for the norms whose likelihood
// can be normalised over the data (g, l; an unknown letter becomes l).
static int check_cpa(const Data *d, int ie)
{
    char msg[200];
    if (d->cpa < 0 || d->cpa > 2) {
        std::snprintf(msg, sizeof msg,
                      "Value of Cpa= must be 0 (off), 1 (Cp chosen) or 2 (Cp integrated out) (got %d)", d->cpa);
        X_error(ie, msg);
        return 1;
    }
    if (d->cpa != 0 && (d->ip == 'm' || d->ip == 'c')) {
        std::snprintf(msg, sizeof msg,
                      "Cpa=%d needs the likelihood norm g or l: the %c norm (Ip=%c) has no closed-form "
                      "normalisation over the data",
                      d->cpa, d->ip, d->ip);
        X_error(ie, msg);
        return 1;
    }
    return 0;
}

// The switches written as a number (Rgn=, Pcf=, Cps=, Rsy=), so that a later
// mode can take the next value: anything but 0 or 1 is refused rather than
// read as on. first and second name the two values in the order the message
// gives them.
static int check_switch(const char *key, int v, const char *first, const char *second, int ie)
{
    if (v == 0 || v == 1) return 0;
    char msg[160];
    std::snprintf(msg, sizeof msg, "Value of %s must be %s or %s (got %d)", key, first, second, v);
    X_error(ie, msg);
    return 1;
}

// The model-error term: no negative part, a ceiling not below the floor,
// and the likelihood norms whose pair scale it widens (g, l; an unknown
// letter becomes l).
static int check_moderr(const Data *d, int ie)
{
    const ModErr *m = &d->me;
    char msg[200];
    const struct {
        const char *key;
        double v;
    } parts[] = {{"Tef=", m->frac}, {"Tem=", m->floor}, {"TeM=", m->ceil}};
    for (const auto &p : parts) {
        if (p.v >= 0) continue;
        std::snprintf(msg, sizeof msg, "Value of %s must be 0 or more (got %g)", p.key, p.v);
        X_error(ie, msg);
        return 1;
    }
    if (m->ceil > 0 && m->ceil < m->floor) {
        std::snprintf(msg, sizeof msg, "Model error: the ceiling TeM= %g is below the floor Tem= %g", m->ceil,
                      m->floor);
        X_error(ie, msg);
        return 1;
    }
    if (!m->on) return 0;
    const char *why = d->ip == 'm' || d->ip == 'c' ? "the likelihood norm m or c (Ip=): it needs g or l" : nullptr;
    if (!why) return 0;
    std::snprintf(msg, sizeof msg, "The model-error term (Tef=, Tem=) does not work with %s", why);
    X_error(ie, msg);
    return 1;
}

// Extracts the option of copt_k named key with the extractor for its type.
static int opt_int(const char *ps, const char *key, int *v)
{
    return extr_int(ps, copt_k[X_get_key_index(key, copt_k)], v);
}
static int opt_float(const char *ps, const char *key, double *v)
{
    return extr_float(ps, copt_k[X_get_key_index(key, copt_k)], v);
}
static int opt_char(const char *ps, const char *key, char *v)
{
    return extr_char(ps, copt_k[X_get_key_index(key, copt_k)], v);
}

int parsing(char *ps, Par *p, Data *d)
{
    for (int i = 0; sopt_k[i]; ++i)
        if (extr_key(ps, sopt_k[i])) p->sflag[i] = 1;
    X_set_file_names(ps, files_k, files_s, files_o, p->fbuf, HLV_BASENAME);

    opt_int(ps, "Fdi=", &p->fdi);
    opt_int(ps, "Omp=", &p->omp);
    opt_int(ps, "Err=", &p->ie);
    opt_int(ps, "Fpo=", &p->fpo);
    opt_float(ps, "Cme=", &d->cme);
    opt_float(ps, "Cmz=", &d->cmz);
    d->cpg = opt_float(ps, "Cp=", &d->cp);
    opt_float(ps, "Xap=", &d->xa);
    opt_float(ps, "Yap=", &d->ya);
    opt_float(ps, "Zap=", &d->za);
    opt_char(ps, "Ia=", &d->ia);
    opt_char(ps, "Ip=", &d->ip);
    opt_int(ps, "Cpa=", &d->cpa);
    opt_int(ps, "Cps=", &d->cps);
    opt_int(ps, "Fi=", &d->fid);
    opt_float(ps, "Fh=", &d->fih);
    opt_int(ps, "Lrf=", &d->lrf);
    opt_int(ps, "Rgn=", &d->rgn);
    opt_float(ps, "Tef=", &d->me.frac);
    opt_float(ps, "Tem=", &d->me.floor);
    opt_float(ps, "TeM=", &d->me.ceil);
    d->me.on = d->me.frac > 0 || d->me.floor > 0;
    opt_int(ps, "Pcf=", &d->pcf);
    opt_int(ps, "Fvi=", &p->fvi);
    int rsy = 1;
    extr_int(ps, rs_k[0], &rsy);
    p->nosync = rsy == 0;
    extr_txt(ps, copt_k[X_get_key_index("Es=", copt_k)], p->des, sizeof p->des);

    if (extr_key(ps, "-m")) d->im = 1;
    if (extr_key(ps, "-e")) {
        d->ext = 1;
        opt_float(ps, "Cpm=", &d->Cpm);
        opt_float(ps, "CpM=", &d->CpM);
        opt_float(ps, "Cpi=", &d->Cpi);
        opt_int(ps, "Cpf=", &d->Cpf);
    }
    if (check_lengths(ps, p->ie)) return IN_LENGTH;
    if (check_words(ps, p->cla, p->cle, p->ie)) return IN_WORD;
    if (check_numbers(ps, d->ext, p->ie)) return IN_NUMBER;
    if (check_finite(d, p->ie) || check_scales(d, p->ie) || refine_check(d, p->ie) || check_switch("Rgn=", d->rgn, "0 (off)", "1 (on)", p->ie) ||
        check_cpa(d, p->ie) ||
        check_switch("Cps=", d->cps, "0 (Cp= states the picks' errors)", "1 (Cp= is a start)", p->ie) ||
        check_moderr(d, p->ie) || check_switch("Pcf=", d->pcf, "0 (off)", "1 (on)", p->ie) ||
        check_switch("Rsy=", rsy, "1 (synced)", "0 (renamed only)", p->ie))
        return IN_VALUE;
    // The features' folder and file names, so that a key without its name is
    // refused before any file is read.
    if (tc_key(ps, p) || ph_key(ps, p) || rm_key(ps, p, d)) return IN_NAME;
    // The event list makes a many-event run from the command line; a run
    // that finds the key otherwise (in its parameter file, or inside a
    // name) would ignore it, and is refused instead.
    if (extr_key(ps, bt_k[0])) {
        X_error(p->ie, "The event list key -E works on the command line only (it is in the parameter file, "
                       "or a word holds it)");
        return IN_NAME;
    }
    return IN_OK;
}

// ---------------------------------------------------------------- files

// The file of a key in the file table, opened in the table's mode under the
// name that parsing left in par->fbuf (the key's own word replaces it first,
// as extr_file does). Every reader and writer stage opens its file here.
FILE *open_key_file(char *ps, const char *key, Par *par, int *status)
{
    *status = -1;
    int k = X_get_key_index(key, files_k);
    if (k < 0) return nullptr;
    // A result file goes through the run's result set: a temporary renamed
    // over the real name once every writer has succeeded.
    if (files_o[k] == 3) return rs_open(ps, key, par, status);
    return extr_file(ps, key, files_o[k], par->fbuf[k], status);
}

// ---------------------------------------------------------------- Pdf records

// Record kinds of set_pdf: 1 X, 2 Y, 3 Z, 4 XY, 5 XZ, 6 YZ, 7 XYZ.
int set_pdf(Pdf *pdf, Data *d, int f)
{
    static const int cover[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                    {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    int k = (f >= 1 && f <= 7) ? f : 0;
    const int n[3] = {d->Nx, d->Ny, d->Nz};
    uint64_t np = k ? 1 : 0;
    for (int a = 0; a < 3; ++a) {
        pdf->N[a] = cover[k][a] ? n[a] : 0;
        if (cover[k][a]) np *= (uint64_t)n[a];
    }
    pdf->Np = np;

    size_t ns = (size_t)(d->Ns > 0 ? d->Ns : 0);
    pdf->rmll = (double *)X_alloc(ns, sizeof(double), &d->mem);
    pdf->ravr = (double *)X_alloc(ns, sizeof(double), &d->mem);
    pdf->TT_mll = (double *)X_alloc(ns, sizeof(double), &d->mem);
    pdf->TT_avr = (double *)X_alloc(ns, sizeof(double), &d->mem);
    pdf->pdf = (double *)X_alloc(np, sizeof(double), &d->mem);
    if (!pdf->rmll || !pdf->ravr || !pdf->TT_mll || !pdf->TT_avr || !pdf->pdf) {
        X_CRITICAL_BYTES("set_pdf", "hlvI_4b", ((double)np + 4.0 * (double)ns) * sizeof(double));
        return 1;
    }

    double *v = pdf->pdf;
#pragma omp parallel num_threads(X_omp_team(np))  // one contiguous block per thread: first touch places the pages
    {
        uint64_t lo, hi;
        X_thread_block(np, &lo, &hi);
        for (uint64_t i = lo; i < hi; ++i) v[i] = 0;
    }
    for (size_t s = 0; s < ns; ++s) pdf->rmll[s] = pdf->ravr[s] = pdf->TT_mll[s] = pdf->TT_avr[s] = 0;

    pdf->Rms_ml = pdf->Rms_av = pdf->pmll = pdf->pavr = 0;
    pdf->Z = pdf->F = pdf->H = 0;
    for (double &x : pdf->var) x = 0;
    for (double &x : pdf->err) x = 0;
    for (int a = 0; a < 3; ++a) pdf->mll[a] = pdf->avr[a] = 0;
    return 0;
}

int init_pdf(Data *d)
{
    struct {
        Pdf *p;
        int kind;
    } recs[] = {{&d->psx, 1},  {&d->psy, 2},  {&d->psz, 3},   {&d->psxy, 4},
                {&d->psxz, 5}, {&d->psyz, 6}, {&d->psxyz, 7}, {&d->psa, 7}};
    for (auto &r : recs)
        if (set_pdf(r.p, d, r.kind)) return 1;
    return 0;
}

// ---------------------------------------------------------------- memory plan

// Counted in double, so that no product of counts can wrap.
double run_mem_need(const Data *d)
{
    const double Ng = (double)d->Ng, Ns = d->Ns > 0 ? (double)d->Ns : 0.0;
    const double Nx = d->Nx, Ny = d->Ny, Nz = d->Nz;
    const double D = sizeof(double), I = sizeof(int);
    double b = Ns * (5 * D + I);                                   // stations
    b += Ng * (D + 3 * I) + (Nx + Ny + Nz) * D;                    // velocities, grid
    b += Ns * Ng * D + Ns * (sizeof(double *) + I + D);            // tables, solver figures
    b += (2 * Ng + Nx + Ny + Nz + Nx * Ny + Nx * Nz + Ny * Nz + 32 * Ns) * D;  // records
    if (d->ext) b += CP_MAX_NUM * (double)sizeof(CPS);             // scan rows
    const double fisher = d->fid == 0 ? 0.0 : (d->fid == 2 ? 4.0 : 2.0) * Ng * D;
    // The solver's arrays, held while the tables are solved and released
    // before the Fisher arrays exist: as its plan counts them once the eikonal
    // stage has made it, before that the node increments of the default solver.
    const double solver = d->plan.fsm ? FSM_plan_bytes(&d->plan) : Ng * D;
    b += ph_mem_need(d);                                           // S model
    b += rf_mem_need(d);                                           // refinement
    b += cpa_mem_need(d);                                          // Cp from the data
    b += tc_mem_need(d);                                           // table cache
    return b + (fisher > solver ? fisher : solver);
}

int run_mem_check(const Data *d, char *msg, size_t size)
{
    const double avail = X_mem_available();
    const double need = run_mem_need(d) - d->mem * X_GIGA;
    if (!(avail > 0) || need <= avail) return 0;
    std::snprintf(msg, size,
                  "Not enough memory: the run needs %.3g GB more, %.3g GB are available "
                  "(%lu nodes, %d stations, Fi=%d)",
                  need / X_GIGA, avail / X_GIGA, d->Ng, d->Ns, d->fid);
    return 1;
}
