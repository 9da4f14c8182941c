// Arrivals with phases: the S times of the phase format ("Fdi=2"), from a Vp/Vs
// ratio ("Vps=") or an S model ("-S"); the phase counts and the log's phase
// block. Exports the ph_* routines of hlv_phases.h. Depends on the eikonal and
// modelling stages (called on solving views, each with its own table-cache
// account) and the GVX reader, never on the probability stages. Tests:
// tests/phases_e2e_test.cpp, tests/accuracy_e2e_test.cpp (Accuracy.*S*).
//
// The ratio is applied to the P travel times; the S model is solved like the
// P model. The rows of Data stay the unit of every later stage: one row per
// arrival, one table per row, so the likelihood runs over pairs of arrivals
// and the origin time still cancels.
#define X_MODULE "hlv_phases"
#include <omp.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hlv_4.h"

// Result codes of the phase routines.
enum { PH_OK = 0, PH_FAIL = 1 };

// Views solved in the P model and in the S model.
enum { PH_VIEW_P = 0, PH_VIEW_S = 1, PH_NVIEW = 2 };

static const char PH_NEED_WAY[] =
    "S arrivals need S travel times: give a Vp/Vs ratio with Vps= or an S-velocity model with -S";

int ph_solving(const Data *dat) { return dat->ph.nS > 0; }

double ph_mem_need(const Data *dat)
{
    return dat->ph.sname[0] ? (double)dat->Ng * sizeof(double) : 0.0;
}

// ---------------------------------------------------------------- setup

// The value of Vps=: a whole real word above 0; 0 when the key is absent.
static int ph_ratio(const char *ps, int ie, double *vps)
{
    char w[X_VALHOLD];
    *vps = 0;
    if (!extr_key(ps, "Vps=")) return PH_OK;
    if (!extr_txt(ps, "Vps=", w, sizeof w) || !X_real_word(w, vps) || !std::isfinite(*vps) || !(*vps > 0)) {
        X_error_in(ie, "Value of Vps= is not a number above 0 (the Vp/Vs ratio, for example 1.73)",
                   extr_txt(ps, "Vps=", w, sizeof w) ? w : "no value");
        return PH_FAIL;
    }
    return PH_OK;
}

int ph_key(const char *ps, Par *par)
{
    par->ph_smodel[0] = '\0';
    if (!extr_key(ps, "-S") || extr_txt(ps, "-S", par->ph_smodel, sizeof par->ph_smodel)) return PH_OK;
    X_error_in(par->ie, "Cannot open S-velocity model (-S)", "no name attached to -S: write -Sname, without a blank");
    return PH_FAIL;
}

int ph_setup(char *ps, Par *par, Data *dat)
{
    Phs *ph = &dat->ph;
    if (ph_ratio(ps, par->ie, &ph->vps) != PH_OK) return PH_FAIL;
    std::snprintf(ph->sname, sizeof ph->sname, "%s", par->ph_smodel);
    ph->nP = ph->nS = 0;
    for (int i = 0; i < dat->Ns; ++i) ++(ph->ph && ph->ph[i] == 'S' ? ph->nS : ph->nP);
    ph->on = par->fdi == 2 || ph->vps > 0;
    // The key buffer finds "-S" inside any word, a file name such as
    // "run-S2.dat" included: without S arrivals the key is ignored, so such
    // a name leaves a run as it was.
    if (ph->nS == 0) {
        ph->sname[0] = '\0';
        return PH_OK;
    }
    if (ph->vps > 0 && ph->sname[0]) {
        X_error(par->ie, "S travel times are given twice: use either Vps= (a Vp/Vs ratio) or -S (an S-velocity model)");
        return PH_FAIL;
    }
    if (!(ph->vps > 0) && !ph->sname[0]) {
        char ctx[X_TXTHOLD + 64];
        const int ik = X_get_key_index("-D", files_k);
        std::snprintf(ctx, sizeof ctx, "%.127s line %ld: the first of %d S records", ik < 0 ? "" : par->fbuf[ik],
                      ph->s_line, ph->nS);
        X_error_in(par->ie, PH_NEED_WAY, ctx);
        return PH_FAIL;
    }
    return PH_OK;
}

// ---------------------------------------------------------------- S model

// The two headers describe the same nodes: counts, first and last nodes and
// spacings equal as read (the tables of both models are added node by node).
static int ph_same_grid(const VH *a, const VH *b, char *why, size_t n)
{
    const int na[3] = {a->Nx, a->Ny, a->Nz}, nb[3] = {b->Nx, b->Ny, b->Nz};
    const double ga[9] = {a->xm, a->xM, a->dx, a->ym, a->yM, a->dy, a->zm, a->zM, a->dz};
    const double gb[9] = {b->xm, b->xM, b->dx, b->ym, b->yM, b->dy, b->zm, b->zM, b->dz};
    static const char *const axis[3] = {"XAXIS", "YAXIS", "ZAXIS"};
    for (int i = 0; i < 3; ++i) {
        if (na[i] != nb[i]) {
            std::snprintf(why, n, "%d nodes along %s, the P model has %d", nb[i], axis[i], na[i]);
            return 0;
        }
        for (int k = 0; k < 3; ++k)
            if (ga[3 * i + k] != gb[3 * i + k]) {
                std::snprintf(why, n, "%s %s %g, the P model has %g", axis[i], k == 0 ? "starts at" : k == 1 ? "ends at" : "spacing",
                              gb[3 * i + k], ga[3 * i + k]);
                return 0;
            }
    }
    return 1;
}

// Minimum, maximum and mean of the S velocities (the reader has refused
// every value that is not a velocity above 0).
static void ph_s_stats(Phs *ph, uint64_t Ng)
{
    double vmin = ph->vs[0], vmax = ph->vs[0], sum = 0;
    for (uint64_t n = 0; n < Ng; ++n) {
        const double v = ph->vs[n];
        if (v < vmin) vmin = v;
        if (v > vmax) vmax = v;
        sum += v;
    }
    ph->Vmin = vmin;
    ph->Vmax = vmax;
    ph->Vavr = sum / (double)Ng;
}

int ph_read_smodel(char *, Par *par, Data *dat)
{
    Phs *ph = &dat->ph;
    if (!ph->sname[0]) return PH_OK;
    char ctx[2 * X_TXTHOLD + 64], why[X_TXTHOLD + 32];
    errno = 0;
    FILE *fi = std::fopen(ph->sname, "r");
    if (!fi) {
        std::snprintf(ctx, sizeof ctx, "%.127s: %s", ph->sname, errno ? std::strerror(errno) : "not a readable file");
        X_error_in(par->ie, "Cannot open S-velocity model (-S)", ctx);
        return PH_FAIL;
    }
    VH head{};
    if (read_gvx_header_block(fi, &head) != 0) {
        f_close(fi);
        return PH_FAIL;
    }
    if (!ph_same_grid(&dat->vh, &head, why, sizeof why)) {
        f_close(fi);
        std::snprintf(ctx, sizeof ctx, "%.127s: %s", ph->sname, why);
        X_error_in(par->ie, "S-velocity model (-S) is not on the P model's grid", ctx);
        return PH_FAIL;
    }
    ph->vs = (double *)X_alloc((size_t)dat->Ng, sizeof(double), &dat->mem);
    if (!ph->vs) {
        f_close(fi);
        X_CRITICAL_BYTES("ph_read_smodel", X_MODULE, (double)dat->Ng * sizeof(double));
        return PH_FAIL;
    }
    why[0] = '\0';
    const int e = read_gvx_data(fi, &head, ph->vs, why, sizeof why);
    f_close(fi);
    if (e != 0) {
        std::snprintf(ctx, sizeof ctx, "%.127s: %s", ph->sname, why[0] ? why : "no velocities read");
        X_error_in(1, "Problems with S-velocity reading", ctx);
        return PH_FAIL;
    }
    ph_s_stats(ph, dat->Ng);
    return PH_OK;
}

// ---------------------------------------------------------------- solving views

// Which arrivals are solved in which model. With the ratio an S arrival
// takes its station's P arrival (same number, same position) as its source
// and is not solved; an S arrival without one is solved in the P model and
// scaled. With the S model every S arrival is solved in it.
static void ph_sources(Data *dat)
{
    Phs *ph = &dat->ph;
    for (int r = 0; r < dat->Ns; ++r) {
        ph->src[r] = r;
        if (ph->ph[r] != 'S' || !(ph->vps > 0)) continue;
        for (int p = 0; p < dat->Ns; ++p)
            if (ph->ph[p] == 'P' && dat->stn[p] == dat->stn[r] && dat->xs[p] == dat->xs[r] &&
                dat->ys[p] == dat->ys[r] && dat->zs[p] == dat->zs[r]) {
                ph->src[r] = p;
                break;
            }
    }
}

// The view of a model: rows solved in it (S rows in the S view with -S, all
// other solved rows in the P view).
static int ph_in_view(const Data *dat, int r, int view)
{
    const Phs *ph = &dat->ph;
    if (ph->src[r] != r) return 0;
    const int s_model = ph->vs && ph->ph[r] == 'S';
    return view == (s_model ? PH_VIEW_S : PH_VIEW_P);
}

// A view is a copy of the run record whose station arrays hold only the
// rows it solves, with arrival times 0: its stages then leave 0 - T = -T in
// each table, the pure travel time with its sign flipped (exactly), which
// ph_modeling turns into the rows' implied origin times.
static Data *ph_view(Data *dat, int view)
{
    Phs *ph = &dat->ph;
    int n = 0;
    for (int r = 0; r < dat->Ns; ++r) n += ph_in_view(dat, r, view);
    if (n == 0) return nullptr;
    Data *v = (Data *)X_alloc(1, sizeof(Data), nullptr);
    int *row = (int *)X_alloc((size_t)n, sizeof(int), nullptr);
    if (!v || !row) return nullptr;
    *v = *dat;
    v->ph = Phs{};
    // The view keeps its own cache account (its tables, its model's digest);
    // ph_modeling adds it to the run's.
    v->ttc = TTC{};
    v->Ns = n;
    v->stn = (int *)X_alloc((size_t)n, sizeof(int), nullptr);
    v->xs = (double *)X_alloc((size_t)n, sizeof(double), nullptr);
    v->ys = (double *)X_alloc((size_t)n, sizeof(double), nullptr);
    v->zs = (double *)X_alloc((size_t)n, sizeof(double), nullptr);
    v->to = (double *)X_alloc((size_t)n, sizeof(double), nullptr);
    v->cd = (double *)X_alloc((size_t)n, sizeof(double), nullptr);
    if (!v->stn || !v->xs || !v->ys || !v->zs || !v->to || !v->cd) return nullptr;
    for (int r = 0, k = 0; r < dat->Ns; ++r) {
        if (!ph_in_view(dat, r, view)) continue;
        row[k] = r;
        v->stn[k] = dat->stn[r];
        v->xs[k] = dat->xs[r];
        v->ys[k] = dat->ys[r];
        v->zs[k] = dat->zs[r];
        v->to[k] = 0.0;
        v->cd[k] = dat->cd[r];
        ++k;
    }
    if (view == PH_VIEW_S) {
        v->v = ph->vs;
        v->Vmin = ph->Vmin;
        v->Vmax = ph->Vmax;
        v->Vavr = ph->Vavr;
    }
    ph->row[view] = row;
    return v;
}

int ph_eikonal(char *ps, Par *par, Data *dat)
{
    Phs *ph = &dat->ph;
    const size_t ns = (size_t)dat->Ns;
    ph->src = (int *)X_alloc(ns, sizeof(int), nullptr);
    dat->tt = (double **)X_alloc(ns, sizeof(double *), &dat->mem);
    dat->it = (int *)X_alloc(ns, sizeof(int), &dat->mem);
    dat->err = (double *)X_alloc(ns, sizeof(double), &dat->mem);
    dat->tt_miss = (unsigned long *)X_alloc(ns, sizeof(unsigned long), nullptr);
    if (!ph->src || !dat->tt || !dat->it || !dat->err || !dat->tt_miss) {
        X_error(1, "Cannot allocate memory for eikonal solver");
        return PH_FAIL;
    }
    ph_sources(dat);
    for (int view = 0; view < PH_NVIEW; ++view) {
        ph->sub[view] = nullptr;
        bool any = false;
        for (int r = 0; r < dat->Ns; ++r) any = any || ph_in_view(dat, r, view);
        if (!any) continue;
        Data *v = ph_view(dat, view);
        if (!v) {
            X_error(1, "Cannot allocate memory for eikonal solver");
            return PH_FAIL;
        }
        ph->sub[view] = v;
        if (eikonal(ps, par, v) != 0) return PH_FAIL;
        dat->mem = v->mem;
        if (view == PH_VIEW_P || !ph->sub[PH_VIEW_P]) dat->fsm = v->fsm;
        for (int k = 0; k < v->Ns; ++k) dat->tt[ph->row[view][k]] = v->tt[k];
    }
    dat->fsm.v = dat->v;
    // The views hold the plans that solve; the run's plan over all its rows
    // gives its memory account the solver's arrays.
    FSM_plan_make(&dat->plan, &dat->fsm, dat->Ns, omp_get_max_threads(), FSM_FORM_AUTO);
    // A scaled S arrival keeps a table of its own: the kernels read implied
    // origin times to_S - ratio*T, which the P row's to_P - T cannot give
    // to the last bit.
    for (int r = 0; r < dat->Ns; ++r) {
        dat->it[r] = dat->itMax;
        dat->err[r] = -1;
        dat->tt_miss[r] = 0;
        if (ph->src[r] == r) continue;
        dat->tt[r] = (double *)X_alloc((size_t)dat->Ng, sizeof(double), &dat->mem);
        if (!dat->tt[r]) {
            X_error(1, "Cannot allocate memory for TT in eikonal solver");
            return PH_FAIL;
        }
    }
    return PH_OK;
}

// Every row's implied origin time from the views' -T: a scaled row
// to - ratio * T from its source (before the source is converted), a solved
// row to - T, which is the bit pattern the specified conversion gives.
static void ph_to_origin_times(Data *dat)
{
    const Phs *ph = &dat->ph;
    const uint64_t Ng = dat->Ng;
    const int Ns = dat->Ns;
    const double vps = ph->vps;
#pragma omp parallel num_threads(X_omp_team(Ng, (uint64_t)Ns))  // contiguous node blocks per thread; no shared writes
    {
        uint64_t lo, hi;
        X_thread_block(Ng, &lo, &hi);
        for (int r = 0; r < Ns; ++r) {
            if (ph->src[r] == r) continue;
            const double *u = dat->tt[ph->src[r]];
            double *t = dat->tt[r];
            const double to = dat->to[r];
            for (uint64_t n = lo; n < hi; ++n) t[n] = to - vps * -u[n];
        }
        for (int r = 0; r < Ns; ++r) {
            if (ph->src[r] != r) continue;
            double *t = dat->tt[r];
            const double to = dat->to[r], f = ph->vps > 0 && ph->ph[r] == 'S' ? vps : 1.0;
            if (f == 1.0)
                for (uint64_t n = lo; n < hi; ++n) t[n] = to - -t[n];
            else
                for (uint64_t n = lo; n < hi; ++n) t[n] = to - f * -t[n];
        }
    }
}

int ph_modeling(Data *dat)
{
    Phs *ph = &dat->ph;
    for (int view = 0; view < PH_NVIEW; ++view) {
        Data *v = ph->sub[view];
        if (!v) continue;
        if (modeling(v) != 0) return PH_FAIL;
        // The view's increments come on top of everything the run holds.
        const double peak = dat->mem + (v->mem_peak > v->mem ? v->mem_peak - v->mem : 0.0);
        if (peak > dat->mem_peak) dat->mem_peak = peak;
        if (v->ttc.on) {
            TTC *c = &dat->ttc;
            c->on = 1;
            std::snprintf(c->dir, sizeof c->dir, "%s", v->ttc.dir);
            c->nread += v->ttc.nread;
            c->nsolved += v->ttc.nsolved;
        }
        for (int k = 0; k < v->Ns; ++k) {
            const int r = ph->row[view][k];
            dat->it[r] = v->it[k];
            dat->err[r] = v->err[k];
            dat->tt_miss[r] = v->tt_miss ? v->tt_miss[k] : 0;
        }
    }
    for (int r = 0; r < dat->Ns; ++r) {
        const int p = ph->src[r];
        if (p == r) continue;
        dat->it[r] = dat->it[p];
        dat->err[r] = dat->err[p];
        dat->tt_miss[r] = dat->tt_miss[p];
    }
    ph_to_origin_times(dat);
    return PH_OK;
}

// ---------------------------------------------------------------- log

void ph_log(FILE *fo, const Data *dat)
{
    const Phs *ph = &dat->ph;
    if (!ph->on) return;
    std::fprintf(fo, " #J0 Arrivals used  : %-d \n", dat->Ns);
    std::fprintf(fo, " #J1 P arrivals     : %-d \n", ph->nP);
    std::fprintf(fo, " #J2 S arrivals     : %-d \n", ph->nS);
    if (ph->vps > 0)
        std::fprintf(fo, " #J3 Vp/Vs [Vps]    : %g \n", ph->vps);
    else
        std::fprintf(fo, " #J3 Vp/Vs [Vps]    : none \n");
    std::fprintf(fo, " #J4 S model [-S]   : %s \n", ph->sname[0] ? ph->sname : "none");
    if (ph->vs)
        std::fprintf(fo, " #J5 Vs min/max/avr : %g %g %g \n", ph->Vmin, ph->Vmax, ph->Vavr);
    std::fprintf(fo, "\n");
}
