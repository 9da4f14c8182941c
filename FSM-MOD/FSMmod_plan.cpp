// Eikonal solver module, the solver plan: the choice among the node-source sweeps (reference, fast
// and team forms) and the factored sweeps (single and team forms) made once from the record, the
// arrays the chosen form needs, the start of a source and the settings record that determines a
// table. Exports the FSM_plan_* routines of FSMmod_plan.h. Depends on the solver forms of this
// module, the utilities and OpenMP, never on the locator. Tests: tests/plan_test.cpp; in whole runs
// tests/model_test.cpp, tests/cache_test.cpp.
#include <omp.h>

#include <cstring>

#include "../MERO-3D/mero3D_2.h"
#include "../MERO-3D/mero3D_3.h"
#include "FSMmod_plan.h"

// Whether the whole team solves each of nt tables of N nodes, by the rule
// in FSMmod_plan.h.
static bool team_form(uint64_t N, int nt, int nthr, bool factored)
{
    const uint64_t least = factored ? FSM_TEAM_NODES_FAC : FSM_TEAM_NODES_BASIC;
    return nt >= 1 && nt <= FSM_TEAM_TABLES && (long)FSM_TEAM_SHARE * nt <= nthr &&
           N / ((uint64_t)nt * (uint64_t)nt) >= least;
}

// Threads of the one-table-per-thread form: one per FSM_THREAD_WORK
// node-tables, at most one per table and at most nthr.
static int table_threads(uint64_t N, int nt, int nthr)
{
    const double t = (double)N * (double)nt / (double)FSM_THREAD_WORK;  // no product can wrap
    const int most = nt < nthr ? nt : nthr;
    return t < 2.0 ? 1 : (t >= (double)most ? most : (int)t);
}

void FSM_plan_make(FsmPlan *p, const Fsm *fsm, int ntables, int nthr, int form)
{
    const bool factored = fsm->so != FSM_SO_BASIC;
    const int nt = ntables > 0 ? ntables : 0;
    p->fsm = fsm;
    p->nthr = nthr > 0 ? nthr : 1;
    if (form == FSM_FORM_AUTO) {
        p->team = team_form(fsm->N, nt, p->nthr, factored);
        if (!p->team) p->nthr = table_threads(fsm->N, nt, p->nthr);
    } else {
        p->team = form == FSM_FORM_TEAM;
    }
    p->nnode = fsm->N;
    p->nwork = factored ? (p->team ? 1 : p->nthr) : 0;
    p->nw = factored ? FSM_fac_work(fsm) : 0;
    p->node = p->work = nullptr;
}

double FSM_plan_bytes(const FsmPlan *p)
{
    return ((double)p->nnode + (double)p->nwork * (double)p->nw) * sizeof(double);
}

// The per-node array, computed once for all stations instead of once per
// node, sweep and station: the increments dx / v[n] of the node-source
// sweeps or the slownesses 1 / v[n] of the factored ones (each thread one
// contiguous block, which also places its pages).
static void fill_node_array(const FsmPlan *p)
{
    const Fsm *fsm = p->fsm;
    const uint64_t N = p->nnode;
    const double *v = fsm->v, h = fsm->dx;
    double *a = p->node;
    const bool factored = fsm->so != FSM_SO_BASIC;
    const int want = X_omp_team(N), team = want < p->nthr ? want : p->nthr;
#pragma omp parallel num_threads(team)  // contiguous node blocks per thread; no shared writes
    {
        uint64_t lo, hi;
        X_thread_block(N, &lo, &hi);
        if (factored)
            for (uint64_t n = lo; n < hi; ++n) a[n] = 1.0 / v[n];
        else
            for (uint64_t n = lo; n < hi; ++n) a[n] = h / v[n];
    }
}

int FSM_plan_alloc(FsmPlan *p, double *mem_gb)
{
    p->node = (double *)X_alloc((size_t)p->nnode, sizeof(double), mem_gb);
    if (p->nwork > 0 && p->node) {
        // nwork * nw cannot wrap: X_alloc refuses a product beyond SIZE_MAX.
        p->work = (double *)X_alloc((size_t)p->nwork, (size_t)p->nw * sizeof(double), mem_gb);
        if (!p->work) FSM_plan_free(p, mem_gb);
    }
    if (!p->node && p->fsm->so == FSM_SO_BASIC) {
        p->nnode = 0;
        p->team = 0;
        return 0;
    }
    if (!p->node) return FSM_ERR_PLAN_MEM;
    fill_node_array(p);
    return 0;
}

void FSM_plan_free(FsmPlan *p, double *mem_gb)
{
    X_free(p->work, (size_t)p->nwork, (size_t)p->nw * sizeof(double), mem_gb);
    X_free(p->node, (size_t)p->nnode, sizeof(double), mem_gb);
    p->node = p->work = nullptr;
}

void FSM_plan_start(const FsmPlan *p, const double *src, double *tt)
{
    const Fsm *f = p->fsm;
    if (f->so != FSM_SO_BASIC) return;
    const uint64_t i = (uint64_t)X_x2iL(src[0], f->dx, f->xm, f->Nx);
    const uint64_t j = (uint64_t)X_x2iL(src[1], f->dy, f->ym, f->Ny);
    const uint64_t k = (uint64_t)X_x2iL(src[2], f->dz, f->zm, f->Nz);
    tt[i + (uint64_t)f->Nx * (j + (uint64_t)f->Ny * k)] = 0.0;
}

int FSM_plan_solve(const FsmPlan *p, const double *src, double *tt, double *err)
{
    const Fsm *f = p->fsm;
    if (f->so == FSM_SO_BASIC) {
        if (!p->node) return FSM_mod3D_basic(f, f->v, tt, err);
        if (!p->team) return FSM_mod3D_f(f, p->node, tt, err);
        const int r = FSM_mod3D_f_team(f, p->node, tt, err);
        // The solved table is visible to all before any thread reads it.
#pragma omp barrier
        return r;
    }
    // The team form ends with a barrier of its own.
    if (p->team) return FSM_fac3D_team(f, p->node, src, tt, p->work, err);
    return FSM_fac3D(f, p->node, src, tt, p->work + (size_t)omp_get_thread_num() * p->nw, err);
}

// Appends the 8 bytes of one value to a settings part.
template <class T> static void put(unsigned char *part, int *at, T v)
{
    static_assert(sizeof v == 8, "every field of a settings record has 8 bytes");
    std::memcpy(part + *at, &v, sizeof v);
    *at += (int)sizeof v;
}

void FSM_plan_settings(const FsmPlan *p, const double *src, FsmSettings *s)
{
    const Fsm *f = p->fsm;
    int n = 0;
    put<int64_t>(s->grid, &n, f->Nx);
    put<int64_t>(s->grid, &n, f->Ny);
    put<int64_t>(s->grid, &n, f->Nz);
    put<double>(s->grid, &n, f->dx);
    put<double>(s->grid, &n, f->dy);
    put<double>(s->grid, &n, f->dz);
    put<double>(s->grid, &n, f->xm);
    put<double>(s->grid, &n, f->ym);
    put<double>(s->grid, &n, f->zm);
    n = 0;
    put<double>(s->solve, &n, f->tm);
    put<int64_t>(s->solve, &n, f->itMax);
    put<double>(s->solve, &n, f->se);
    put<double>(s->solve, &n, f->sc);
    put<int64_t>(s->solve, &n, f->so);
    if (f->so == FSM_SO_BASIC) {
        put<int64_t>(s->solve, &n, X_x2iL(src[0], f->dx, f->xm, f->Nx));
        put<int64_t>(s->solve, &n, X_x2iL(src[1], f->dy, f->ym, f->Ny));
        put<int64_t>(s->solve, &n, X_x2iL(src[2], f->dz, f->zm, f->Nz));
    } else {
        put<double>(s->solve, &n, f->sd);
        put<double>(s->solve, &n, src[0]);
        put<double>(s->solve, &n, src[1]);
        put<double>(s->solve, &n, src[2]);
    }
    s->nsolve = n;
}
