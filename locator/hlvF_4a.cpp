// Travel-time modelling: the stage "Eikonal solv." (solver record and its plan, memory check, one
// table per station with its start), the stage "Modeling" (one loop: every station solved by the
// plan, its table turned into implied origin times) and the origin times and residuals at the two
// points of a distribution. Which solver runs, and how, is the plan's choice. Depends on the solver
// module (FSM-MOD) and the utilities (MERO-3D) only. Tests: tests/model_test.cpp; speed:
// bench/model_bench.cpp.
#define X_MODULE "hlvF_4a"
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "hlv_4.h"

// Result codes of the eikonal and modelling stages (the modelling stage fails
// only when a factored solver finds no memory for its work arrays).
enum { FM_OK = 0, FM_FAIL = 1 };

// Failure texts of the eikonal stage.
static const char *const FM_ERR_ARRAYS = "Cannot allocate memory for eikonal solver";
static const char *const FM_ERR_TT = "Cannot allocate memory for TT in eikonal solver";

void FM_ver(char *ven, char *ver)
{
    std::strcpy(ven, "_fsm_setup:");
    std::strcpy(ver, "4.2_a1");
}

void dat_to_fsm(Data *dat, Par *par, Fsm *fsm)
{
    fsm->Nx = dat->Nx;
    fsm->Ny = dat->Ny;
    fsm->Nz = dat->Nz;
    fsm->N = dat->Ng;
    fsm->dx = dat->dx;
    fsm->dy = dat->dy;
    fsm->dz = dat->dz;
    fsm->xm = dat->xm;
    fsm->xM = dat->xM;
    fsm->ym = dat->ym;
    fsm->yM = dat->yM;
    fsm->zm = dat->zm;
    fsm->zM = dat->zM;
    fsm->dnx = fsm->dny = fsm->dnz = 1;
    fsm->xs = fsm->ys = fsm->zs = -1;
    fsm->nd = 1;
    fsm->omp = par->omp;
    fsm->nproc = par->omp_prmax;
    fsm->nthr = par->omp_ntmax;
    fsm->v = dat->v;
    fsm->vm = fsm->vM = fsm->gvM = -1;
    fsm->se = dat->eps;
}

// The node at or below (x, y, z) along each axis, clamped into the grid:
// where a station puts its source and where a point reads the tables.
static uint64_t grid_node(const Data *dat, double x, double y, double z)
{
    const uint64_t i = (uint64_t)X_x2iL(x, dat->dx, dat->xm, dat->Nx);
    const uint64_t j = (uint64_t)X_x2iL(y, dat->dy, dat->ym, dat->Ny);
    const uint64_t k = (uint64_t)X_x2iL(z, dat->dz, dat->zm, dat->Nz);
    return i + (uint64_t)dat->Nx * (j + (uint64_t)dat->Ny * k);
}

// ---------------------------------------------------------------- doubts

// Warnings where the answer is doubtful; the run goes on and its results are
// those it would give without them.

// A residual RMS at the maximum-likelihood point above this many Cp means the
// times do not fit any node with the spread the likelihood assumes. The point
// is a node, and an event between nodes leaves residuals of up to the travel
// time of half a node spacing on any sound input, so the RMS is compared with
// this many Cp beyond that time (the small golden run, located exactly, has
// an RMS of 3.3 Cp on its 1 km grid).
constexpr double FM_RMS_WARN = 3.0;

// The last node coordinate of an axis, by the expression that fills xg.
static double last_node(double m, double d, int N) { return (N - 1) * d + m; }

// A station outside the grid is given the nearest edge node as its source
// (the node lookup clamps), so its travel times are those of another place.
static void warn_outside(const Data *dat)
{
    char item[X_TXTHOLD * 2];
    for (int s = 0; s < dat->Ns; ++s) {
        const double p[3] = {dat->xs[s], dat->ys[s], dat->zs[s]};
        const double m[3] = {dat->xm, dat->ym, dat->zm}, d[3] = {dat->dx, dat->dy, dat->dz};
        const int N[3] = {dat->Nx, dat->Ny, dat->Nz};
        double q[3], moved = 0, beyond = 0;
        for (int a = 0; a < 3; ++a) {
            const double lo = m[a], hi = last_node(m[a], d[a], N[a]);
            const double c = p[a] < lo ? lo : p[a] > hi ? hi : p[a];
            beyond += (p[a] - c) * (p[a] - c);
            q[a] = X_x2iL(p[a], d[a], m[a], N[a]) * d[a] + m[a];
            moved += (p[a] - q[a]) * (p[a] - q[a]);
        }
        if (!(beyond > 0)) continue;
        std::snprintf(item, sizeof item,
                      "station %d at (%g, %g, %g) lies %g outside the grid; its source is the node (%g, %g, %g), "
                      "%g away",
                      dat->stn[s], p[0], p[1], p[2], std::sqrt(beyond), q[0], q[1], q[2], std::sqrt(moved));
        X_warning("Station outside the grid: its travel times are those of the nearest edge node", item);
    }
}

void warn_solution(const Data *dat)
{
    const Pdf *j = &dat->psxyz;
    // Without a finite misfit there is no density and no point to judge; the
    // run is refused after this stage.
    if (!std::isfinite(j->Sa) || !std::isfinite(j->Z)) return;
    char item[X_TXTHOLD * 2];
    const double m[3] = {dat->xm, dat->ym, dat->zm}, d[3] = {dat->dx, dat->dy, dat->dz};
    const int N[3] = {dat->Nx, dat->Ny, dat->Nz};
    static const char *const names[3] = {"X_ml", "Y_ml", "Z_ml"};
    int n = 0;
    item[0] = '\0';
    for (int a = 0; a < 3; ++a) {
        if (N[a] < 2) continue;
        const int i = X_x2iL(j->mll[a], d[a], m[a], N[a]);
        if (i != 0 && i != N[a] - 1) continue;
        n += std::snprintf(item + n, sizeof item - (size_t)n, "%s%s = %g is the %s node of its axis", n ? ", " : "",
                           names[a], j->mll[a], i == 0 ? "first" : "last");
        if (n >= (int)sizeof item) break;
    }
    if (item[0])
        X_warning("Maximum-likelihood point on the grid's boundary: the event may lie outside the grid, "
                  "or the prior pulls it there",
                  item);
    double h = dat->Nx > 1 ? dat->dx : 0;
    if (dat->Ny > 1 && dat->dy > h) h = dat->dy;
    if (dat->Nz > 1 && dat->dz > h) h = dat->dz;
    const double grid_time = dat->Vmin > 0 ? 0.5 * h / dat->Vmin : 0;
    if (j->Rms_ml > FM_RMS_WARN * run_cp(dat) + grid_time) {
        std::snprintf(item, sizeof item, "R_ml = %g, Cp = %g, half a node spacing of travel time = %g", j->Rms_ml,
                      run_cp(dat), grid_time);
        X_warning("Residual RMS at the maximum-likelihood point is more than 3 times Cp beyond the grid's "
                  "resolution: picks, model or station table may be wrong",
                  item);
    }
}

// ---------------------------------------------------------------- eikonal

// Fills every table that is to be solved (not read from the cache) with the
// initial time tm (each thread one contiguous block of every table, which
// also places its pages), then puts each station's start on it as the
// solver's plan places it.
static void place_sources(Data *dat)
{
    const uint64_t Ng = dat->Ng;
    const int Ns = dat->Ns;
    const double tm = dat->fsm.tm;
    double **tt = dat->tt;
    const unsigned char *hit = dat->ttc.hit;
    // A run that holds every table has none to fill: no team is started.
    int fill = 0;
    for (int s = 0; s < Ns; ++s) fill += !(hit && hit[s]);
    if (fill == 0) return;
#pragma omp parallel num_threads(X_omp_team(Ng, (uint64_t)Ns))  // contiguous node blocks per thread; no shared writes
    {
        uint64_t lo, hi;
        X_thread_block(Ng, &lo, &hi);
        for (int s = 0; s < Ns; ++s) {
            if (hit && hit[s]) continue;
            double *t = tt[s];
            for (uint64_t n = lo; n < hi; ++n) t[n] = tm;
        }
    }
    for (int s = 0; s < Ns; ++s) {
        if (hit && hit[s]) continue;
        const double src[3] = {dat->xs[s], dat->ys[s], dat->zs[s]};
        FSM_plan_start(&dat->plan, src, tt[s]);
    }
}

int eikonal(char *ps, Par *par, Data *dat)
{
    Fsm *fsm = &dat->fsm;
    FSM_init_dat_no_error(fsm);
    dat_to_fsm(dat, par, fsm);
    const int e = FSM_parsing(ps, fsm);
    if (e != 0) {
        X_error(1, FSM_ermsg(e, ""));
        return FM_FAIL;
    }
    FSM_plan_make(&dat->plan, fsm, dat->Ns, omp_get_max_threads(), FSM_FORM_AUTO);

    // The velocity stage weighed the run before it allocated anything; the
    // remaining need is weighed again against the memory available now,
    // before any table exists, rather than be killed by the system while the
    // tables are filled.
    char msg[256];
    if (run_mem_check(dat, msg, sizeof msg) != 0) {
        X_error(1, msg);
        return FM_FAIL;
    }

    const size_t ns = (size_t)(dat->Ns > 0 ? dat->Ns : 0);
    dat->tt = (double **)X_alloc(ns, sizeof(double *), &dat->mem);
    dat->it = (int *)X_alloc(ns, sizeof(int), &dat->mem);
    dat->err = (double *)X_alloc(ns, sizeof(double), &dat->mem);
    // A few bytes per station, left out of the log's account of the run's
    // arrays so that the memory line stays what the solver arrays make it.
    dat->tt_miss = (unsigned long *)X_alloc(ns, sizeof(unsigned long), nullptr);
    if (!dat->tt || !dat->it || !dat->err || !dat->tt_miss) {
        X_error(1, FM_ERR_ARRAYS);
        return FM_FAIL;
    }
    for (size_t s = 0; s < ns; ++s) dat->tt[s] = nullptr;
    for (size_t s = 0; s < ns; ++s) {
        dat->tt[s] = (double *)X_alloc((size_t)dat->Ng, sizeof(double), &dat->mem);
        if (!dat->tt[s]) {
            X_error(1, FM_ERR_TT);
            return FM_FAIL;
        }
    }
    for (size_t s = 0; s < ns; ++s) {
        dat->err[s] = -1;
        dat->it[s] = dat->itMax;
        dat->tt_miss[s] = 0;
    }
    if (tc_lookup(ps, par, dat) != 0) return FM_FAIL;
    place_sources(dat);
    warn_outside(dat);
    return FM_OK;
}

// ---------------------------------------------------------------- modeling

// Nodes lo..hi-1 of table t become implied origin times to - T from the
// travel times T in u: the table's own (u == t, converted in place) or those
// a many-event run holds for it (read once, with no copy of them first).
// Returns how many of them held the initial time tm: nodes the solver never
// reached, or whose travel time is not below tm. A solve only lowers times,
// so those are exactly the nodes equal to tm.
static uint64_t to_origin_times(const double *u, double *t, double to, double tm, uint64_t lo, uint64_t hi)
{
    uint64_t missed = 0;
    for (uint64_t n = lo; n < hi; ++n) {
        const double T = u[n];
        missed += T == tm;
        t[n] = to - T;
    }
    return missed;
}

// A table left partly at its initial time gives a plausible location from
// wrong times: said for each station concerned.
static void warn_unreached(const Data *dat)
{
    char item[160];
    for (int s = 0; s < dat->Ns && dat->tt_miss; ++s) {
        if (dat->tt_miss[s] == 0) continue;
        std::snprintf(item, sizeof item, "station %d: %lu of %lu nodes (Ftm= %g, Fit= %d)", dat->stn[s],
                      dat->tt_miss[s], dat->Ng, dat->fsm.tm, dat->fsm.itMax);
        X_warning("Travel-time table still holds the initial time Ftm= at nodes the solver did not reach "
                  "(or whose travel time is not below Ftm=): a location from it is not sound",
                  item);
    }
}

// Nodes of every table turned into implied origin times, each thread one
// contiguous block of every table, from the table itself or from the times a
// many-event run holds for it; the nodes left at tm are counted per station
// (one atomic addition per thread and station).
static void all_to_origin_times(Data *dat)
{
    const uint64_t Ng = dat->Ng;
    const double tm = dat->fsm.tm;
    const double *const *from = dat->ttc.from;
#pragma omp parallel num_threads(X_omp_team(Ng, (uint64_t)dat->Ns))  // contiguous node blocks per thread; one atomic addition per thread and station
    {
        uint64_t lo, hi;
        X_thread_block(Ng, &lo, &hi);
        for (int s = 0; s < dat->Ns; ++s) {
            const double *u = from && from[s] ? from[s] : dat->tt[s];
            const uint64_t m = to_origin_times(u, dat->tt[s], dat->to[s], tm, lo, hi);
            if (dat->tt_miss) {
#pragma omp atomic
                dat->tt_miss[s] += m;
            }
        }
    }
}

// Station s solved by the plan, by part `part` of `parts` threads that share
// its table (1: a thread alone). With convert its table then becomes implied
// origin times, each thread converting its own contiguous block; without, it
// keeps its pure travel times for the cache.
static void solve_station(Data *dat, int s, bool convert, int part, int parts)
{
    const double src[3] = {dat->xs[s], dat->ys[s], dat->zs[s]};
    const int r = FSM_plan_solve(&dat->plan, src, dat->tt[s], &dat->err[s]);
    if (part == 0) dat->it[s] = r;
    if (!convert) return;
    uint64_t lo, hi;
    X_omp_block(dat->Ng, part, parts, &lo, &hi);
    const uint64_t m = to_origin_times(dat->tt[s], dat->tt[s], dat->to[s], dat->fsm.tm, lo, hi);
    if (!dat->tt_miss) return;
    if (parts == 1) {
        dat->tt_miss[s] = m;
    } else {
#pragma omp atomic  // one addition per thread and station
        dat->tt_miss[s] += m;
    }
}

// Solves every table not marked in skip (null: all) as the plan says: one
// station per thread, or for few stations the whole team on one table after
// the other, rather than leave most threads idle.
static void solve_tables(Data *dat, const unsigned char *skip, bool convert)
{
    const FsmPlan *p = &dat->plan;
    const int Ns = dat->Ns;
#pragma omp parallel num_threads(p->nthr)  // the team the plan was made for: it owns a work array per thread
    {
        if (p->team) {
            const int tid = omp_get_thread_num(), nth = omp_get_num_threads();
            for (int s = 0; s < Ns; ++s)
                if (!skip || !skip[s]) solve_station(dat, s, convert, tid, nth);
        } else {
#pragma omp for schedule(dynamic, 1)  // each station is a whole solve; a thread owns its station
            for (int s = 0; s < Ns; ++s)
                if (!skip || !skip[s]) solve_station(dat, s, convert, 0, 1);
        }
    }
}

// The solver's arrays count towards the peak, not the total: they are
// released after the modelling. A run that reads every table from the
// cache (or takes it from a many-event run's store) allocates none of them
// and reports the same peak, so that its log is the log of the run that
// solved them.
static int solve_with_plan(Data *dat, const unsigned char *skip, bool convert, bool solve)
{
    FsmPlan *p = &dat->plan;
    if (solve && FSM_plan_alloc(p, nullptr) != 0) {
        X_error(1, FM_ERR_ARRAYS);
        return FM_FAIL;
    }
    dat->mem_peak = dat->mem + FSM_plan_bytes(p) / X_GIGA;
    if (solve) solve_tables(dat, skip, convert);
    FSM_plan_free(p, nullptr);
    return FM_OK;
}

int modeling_tables(Data *dat)
{
    const TTC *c = &dat->ttc;
    if (solve_with_plan(dat, c->hit, false, !c->hit || c->nsolved > 0) != FM_OK) return FM_FAIL;
    tc_store(dat);
    return FM_OK;
}

int modeling(Data *dat)
{
    // A run whose tables all come from the solver converts each table as soon
    // as it is solved. With the cache or a store, the solved tables are
    // stored while they still hold pure travel times, and only then all
    // tables are converted, those a many-event run holds straight from its
    // store; a run that holds every table solves nothing.
    if (!dat->ttc.hit) {
        if (solve_with_plan(dat, nullptr, true, true) != FM_OK) return FM_FAIL;
    } else {
        if (modeling_tables(dat) != FM_OK) return FM_FAIL;
        all_to_origin_times(dat);
    }
    warn_unreached(dat);
    return FM_OK;
}

// ---------------------------------------------------------------- residua

// Origin time, spread and residuals from the implied origin times TT:
//   To = mean_s TT[s],  r[s] = TT[s] - To,  Rms = sqrt(sum_s r[s]^2 / Ns).
// The spread is computed mean-centred, Eo = sqrt(sum_s (TT[s] - To)^2 / Ns),
// and so equals Rms: the textbook form mean(TT^2) - To^2 cancels every digit
// when the times are large (epoch seconds, or to - tm at unreached nodes)
// and can go negative under the root. The mean itself is taken about TT[0]
// for the same reason.
void residua_of(int Ns, const double *TT, double *r, double *To, double *Eo, double *Rms)
{
    if (Ns <= 0) return;
    const double pivot = TT[0];
    double sum = 0.0;
    for (int s = 0; s < Ns; ++s) sum += TT[s] - pivot;
    const double to = pivot + sum / Ns;
    double ss = 0.0;
    for (int s = 0; s < Ns; ++s) {
        r[s] = TT[s] - to;
        ss += r[s] * r[s];
    }
    *To = to;
    *Eo = *Rms = std::sqrt(ss / Ns);
}

// Implied origin times, origin time, spread and residuals at point p, which
// is first completed from the joint point q: a coordinate of p that is
// exactly 0 (an axis a marginal does not estimate) takes q's. The times are
// those of the node at or below the point.
static void residua_at(const Data *dat, const double *p, const double *q, double *TT, double *r,
                       double *To, double *Eo, double *Rms)
{
    const int Ns = dat->Ns;
    if (Ns <= 0) return;
    double pt[3];
    for (int a = 0; a < 3; ++a) pt[a] = p[a] == 0.0 ? q[a] : p[a];
    const uint64_t n = grid_node(dat, pt[0], pt[1], pt[2]);
    for (int s = 0; s < Ns; ++s) TT[s] = dat->tt[s][n];
    residua_of(Ns, TT, r, To, Eo, Rms);
}

void post_residua(Data *dat, Pdf *pp, int)
{
    const Pdf *j = &dat->psxyz;
    residua_at(dat, pp->mll, j->mll, pp->TT_mll, pp->rmll, &pp->To_ml, &pp->Eo_ml, &pp->Rms_ml);
    residua_at(dat, pp->avr, j->avr, pp->TT_avr, pp->ravr, &pp->To_av, &pp->Eo_av, &pp->Rms_av);
}
