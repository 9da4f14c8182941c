// Location probability: the a priori and likelihood norms and their table, the joint a
// posteriori density over the grid with its evidence, the point estimates and spread, the 1-D
// and 2-D marginals, entropy, Fisher information and the Cp scan, in that order. Exports the
// "location probability" block of hlv_4.h; hands the refinement and the Cp choice their views
// of the run; meets the fast kernels only through hlv_kernels.h. Never prints, never allocates
// per node. Tests: tests/prob_test.cpp, kernels_test.cpp, accuracy_e2e_test.cpp; speed: bench/pdf_bench.cpp.
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "hlv_kernels.h"
#include "hlv_sparse.h"
#include "hlv_4.h"
#include "hlv_moments.h"

namespace {

// Fisher warnings, shown on the log's warnings line.
const char *const FI_WARN_STEP = "cp/100";
const char *const FI_WARN_MEM = "Skipped F calculation: (memory exhausted)";

// Node coordinates of node n.
inline double node_x(const Data *d, uint64_t n) { return d->xg[d->ix[n]]; }
inline double node_y(const Data *d, uint64_t n) { return d->yg[d->iy[n]]; }
inline double node_z(const Data *d, uint64_t n) { return d->zg[d->iz[n]]; }

// Right neighbour index of v on an axis: the smallest i with i*d + m >= v, at
// most N - 1; il is the left index (X_x2iL) of v.
int right_index(double v, int il, double d, double m, int N)
{
    return (il < N - 1 && il * d + m < v) ? il + 1 : il;
}

// ---- a priori norms: (n, t, tt, c) -> negative log of the unnormalised
// density, r_k = (t_k - tt_k)/c_k, one term per coordinate folded in
// increasing k. Each norm is its term and its fold (hlv_kernels.h); the block
// kernel folds the same terms of the three axes, so both give the same bits.

double term_l(double t, double tt, double c) { return std::fabs(t - tt) / c; }

double term_g(double t, double tt, double c)
{
    const double r = (t - tt) / c;
    return 0.5 * r * r;
}

double term_c(double t, double tt, double c)
{
    const double r = (t - tt) / c;
    return 1.0 + r * r;
}

double term_m(double t, double tt, double c)
{
    const double r = (t - tt) / c;
    return r * r;
}

typedef double (*PriorTerm)(double t, double tt, double c);

template <PriorTerm T, HlkFold F> double prior_norm(int n, const double *t, const double *tt, const double *c)
{
    double acc = hlk_fold_start<F>();
    for (int k = 0; k < n; k++) acc = hlk_fold_step<F>(acc, T(t[k], tt[k], c[k]));
    return hlk_fold_end<F>(acc);
}

}  // namespace

// sum_k |t_k - tt_k| / c_k (the absolute value of the difference only)
double lpdf(int n, const double *t, const double *tt, const double *c)
{
    return prior_norm<term_l, HLK_FOLD_SUM>(n, t, tt, c);
}

// sum_k r_k^2 / 2
double gpdf(int n, const double *t, const double *tt, const double *c)
{
    return prior_norm<term_g, HLK_FOLD_SUM>(n, t, tt, c);
}

// ln prod_k (1 + r_k^2), one logarithm of the running product
double cpdf(int n, const double *t, const double *tt, const double *c)
{
    return prior_norm<term_c, HLK_FOLD_PRODUCT_LOG>(n, t, tt, c);
}

// ln(1 + sum_k r_k^2)
double mpdf(int n, const double *t, const double *tt, const double *c)
{
    return prior_norm<term_m, HLK_FOLD_SUM_LOG1P>(n, t, tt, c);
}

// uniform a priori density
double nullpdf(int, const double *, const double *, const double *) { return 0.0; }

// ---- likelihood norms over the station pairs (i, k), 0 <= i < k < Ns, i outer,
// with u_s = tt[s][n] the origin time station s implies at node n and
// d_ik = (u_i - u_k)/cd. These are the definitions; create_pdf evaluates the
// same values block by block with the kernels of hlv_kernels.h (tests/kernels_test.cpp
// holds the two against each other). Each is written once over any tables
// (the norm table's like_fn form, which the refinement runs on its
// interpolated rows); the pdfL form reads the run's own.

namespace {

// sum over pairs of |u_i - u_k| / cd
double rows_l(int Ns, const double *const *tt, uint64_t n, double cd)
{
    return hlk_pairs_abs(Ns, [tt, n](int s) { return tt[s][n]; }, cd, [](double x) { return std::fabs(x); });
}

// sum over pairs of d_ik^2 (no factor 1/2)
double rows_g(int Ns, const double *const *tt, uint64_t n, double cd)
{
    return hlk_pairs_sq(Ns, [tt, n](int s) { return tt[s][n]; }, cd);
}

// ln prod over pairs of (1 + d_ik^2), one logarithm of the running product;
// a product beyond HLK_C_BIG is scaled down exactly and the scalings counted,
// so that Ns(Ns-1)/2 large factors give a finite misfit instead of an
// infinite one at every node (which would leave no density at all), and a
// factor too large for a double (a tiny Cp) adds its logarithm instead
double rows_c(int Ns, const double *const *tt, uint64_t n, double cd)
{
    return hlk_cauchy_node(Ns, [tt, n](int s) { return tt[s][n]; }, cd);
}

// ln(1 + sum over pairs of d_ik^2); where the sum overflows (a tiny Cp) the
// 1 is below its last place, and ln(sum of (u_i - u_k)^2) - 2 ln cd is taken
double rows_m(int Ns, const double *const *tt, uint64_t n, double cd)
{
    return hlk_m_of_g(rows_g(Ns, tt, n, cd), [=] { return rows_g(Ns, tt, n, 1.0); }, cd);
}

}  // namespace

double ltf(const Data *dat, unsigned long n, double cd) { return rows_l(dat->Ns, dat->tt, n, cd); }
double gtf(const Data *dat, unsigned long n, double cd) { return rows_g(dat->Ns, dat->tt, n, cd); }
double ctf(const Data *dat, unsigned long n, double cd) { return rows_c(dat->Ns, dat->tt, n, cd); }
double mtf(const Data *dat, unsigned long n, double cd) { return rows_m(dat->Ns, dat->tt, n, cd); }

namespace {

// ---- the norm table: one row per letter, its reference function and its
// kernel. Null-terminated; the first row of each is the fall-back for a
// letter outside the table.

struct PriorNorm {
    char letter;     // "Ia=" letter
    pdfA_fn ref;     // the norm per node
    PriorTerm term;  // its term per coordinate (null: no terms)
    HlkFold fold;    // how the block kernel folds the terms
};

const PriorNorm PRIOR_NORMS[] = {
    {'l', lpdf,    term_l,  HLK_FOLD_SUM},
    {'c', cpdf,    term_c,  HLK_FOLD_PRODUCT_LOG},
    {'g', gpdf,    term_g,  HLK_FOLD_SUM},
    {'m', mpdf,    term_m,  HLK_FOLD_SUM_LOG1P},
    {'n', nullpdf, nullptr, HLK_FOLD_ZERO},
    {0,   nullptr, nullptr, HLK_FOLD_ZERO},
};

const LikeNorm LIKE_NORMS[] = {
    {'l', ltf,     rows_l,  HLK_LIKE_L},
    {'g', gtf,     rows_g,  HLK_LIKE_G},
    {'c', ctf,     rows_c,  HLK_LIKE_C},
    {'m', mtf,     rows_m,  HLK_LIKE_M},
    {0,   nullptr, nullptr, HLK_LIKE_L},
};

// The row of letter c, or null.
template <class Row> const Row *norm_row(const Row *rows, char c)
{
    for (; rows->letter; rows++)
        if (rows->letter == c) return rows;
    return nullptr;
}

// The row in effect for letter c: its own, or the fall-back (the first).
template <class Row> const Row *norm_in_effect(const Row *rows, char c)
{
    const Row *r = norm_row(rows, c);
    return r ? r : rows;
}

}  // namespace

// Norm pointers from the letters; an unknown letter falls back to l and is
// rewritten so that the log reports the norm in effect ("n" has no
// likelihood norm).
void select_norms(Data *dat)
{
    const PriorNorm *a = norm_in_effect(PRIOR_NORMS, dat->ia);
    const LikeNorm *l = norm_in_effect(LIKE_NORMS, dat->ip);
    pdfA = a->ref;
    pdfL = l->ref;
    dat->ia = a->letter;
    dat->ip = l->letter;
}

const LikeNorm *like_norm_of(char ip) { return norm_in_effect(LIKE_NORMS, ip); }

namespace {

// ---- the misfit of one evaluation, block by block

// What one evaluation of the misfit needs: the norms in effect, the
// likelihood kernel's plan, and the per-axis a priori terms (Nx, then Ny,
// then Nz values). Without the memory for a plan or for the terms, that norm
// is evaluated per node by its reference function instead (the same values
// up to rounding for the likelihood, the same bits for the prior).
struct Misfit {
    const PriorNorm *prior;
    const LikeNorm *like;
    HlkPlan *plan;          // null: like->ref per node
    double *terms;          // null: prior->ref per node (or no terms needed)
    const double *term[3];  // the axes' parts of terms
    size_t nterms;
    double ta[3], c[3];     // a priori position and scales
    double *me_scr;         // model-error term: per thread Ns * ME_SCRATCH values; null: per node
    size_t nme;             // values of me_scr
};

void misfit_open(Data *dat, double cp, Misfit *m)
{
    m->prior = norm_in_effect(PRIOR_NORMS, dat->ia);
    m->like = norm_in_effect(LIKE_NORMS, dat->ip);
    // With the model-error term the pair scales differ per pair and node:
    // its own block form replaces the kernel, which has one scale.
    m->plan = nullptr;
    m->me_scr = nullptr;
    m->nme = 0;
    if (dat->me.on) {
        m->nme = (size_t)omp_get_max_threads() * (size_t)dat->Ns * ME_SCRATCH;
        m->me_scr = (double *)X_alloc(m->nme, sizeof(double), &dat->mem);
    } else {
        m->plan = hlk_like_plan(m->like->kind, dat->Ns, dat->tt, cp, omp_get_max_threads(), &dat->mem);
    }
    const double ta[3] = {dat->xa, dat->ya, dat->za}, c[3] = {dat->cme, dat->cme, dat->cmz};
    for (int a = 0; a < 3; a++) m->ta[a] = ta[a], m->c[a] = c[a];
    m->terms = nullptr;
    m->term[0] = m->term[1] = m->term[2] = nullptr;
    m->nterms = 0;
    if (!m->prior->term) return;
    const int N[3] = {dat->Nx, dat->Ny, dat->Nz};
    const double *g[3] = {dat->xg, dat->yg, dat->zg};
    m->nterms = (size_t)N[0] + N[1] + N[2];
    m->terms = (double *)X_alloc(m->nterms, sizeof(double), &dat->mem);
    if (!m->terms) return;
    double *t = m->terms;
    for (int a = 0; a < 3; a++) {
        m->term[a] = t;
        for (int i = 0; i < N[a]; i++) *t++ = m->prior->term(ta[a], g[a][i], c[a]);
    }
}

void misfit_close(Data *dat, Misfit *m)
{
    hlk_like_free(m->plan, &dat->mem);
    X_free(m->terms, m->nterms, sizeof(double), &dat->mem);
    X_free(m->me_scr, m->nme, sizeof(double), &dat->mem);
}

static_assert(ME_BLOCK >= HLK_BLOCK, "a density block fits the model-error term's block");

// Likelihood L and a priori value A of nodes n0..n0+nb-1 (each HLK_BLOCK long).
void misfit_block(const Misfit &m, const Data *dat, double cp, int tid, uint64_t n0, int nb, double *L,
                  double *A)
{
    if (dat->me.on) {
        const ModErr *me = &dat->me;
        if (m.me_scr)
            me_like_block(me, dat->ip, dat->Ns, dat->to, dat->tt, cp, n0, nb, m.me_scr + (size_t)tid * dat->Ns * ME_SCRATCH, L);
        else
            for (int b = 0; b < nb; b++) L[b] = me_like_node(me, dat->ip, dat->Ns, dat->to, dat->tt, cp, n0 + b);
    } else if (m.plan) {
        hlk_like_block(m.plan, tid, n0, nb, L);
    } else {
        for (int b = 0; b < nb; b++) L[b] = m.like->ref(dat, n0 + b, cp);
    }
    if (m.terms || !m.prior->term) {
        hlk_prior_block(m.prior->fold, m.term, dat->ix, dat->iy, dat->iz, n0, nb, A);
    } else {
        for (int b = 0; b < nb; b++) {
            const double x[3] = {node_x(dat, n0 + b), node_y(dat, n0 + b), node_z(dat, n0 + b)};
            A[b] = m.prior->ref(3, m.ta, x, m.c);
        }
    }
}

}  // namespace

// ---- the joint density

namespace {

// Misfits of the coarse nodes into sp->S, then the blocks to evaluate. False
// (evaluate every node) when every block is chosen. The coarse nodes are
// scattered, one to a block, so each is evaluated by the norms' reference
// functions: a block kernel would run a whole block for each. Their values
// only choose the blocks; every density value comes from the kernels.
bool sparse_choose(const Misfit &mf, const Data *dat, double cp, Sparse *sp)
{
    const double dns1 = (double)(dat->Ns - 1);
#pragma omp parallel num_threads(X_omp_team(sp->ncoarse, hlk_node_work(dat->Ns)))  // contiguous blocks of coarse nodes; each thread writes its own
    {
        uint64_t lo, hi;
        X_thread_block(sp->ncoarse, &lo, &hi);
        for (uint64_t m = lo; m < hi; m++) {
            const uint64_t n = sp_coarse_number(sp, m);
            const double x[3] = {node_x(dat, n), node_y(dat, n), node_z(dat, n)};
            const double L = dat->me.on ? me_like_node(&dat->me, dat->ip, dat->Ns, dat->to, dat->tt, cp, n)
                                        : mf.like->ref(dat, n, cp);
            sp->S[m] = mf.prior->ref(3, mf.ta, x, mf.c) + L / dns1;
        }
    }
    return sp_choose(sp) < dat->Ng;
}

// Misfits of the nodes of the chosen blocks in rows r0..r1-1 into pdf; every
// other node of those rows gets +inf, so that its density exp(Smin - S) is 0
// and adds nothing (an exact 0) to the sums. Returns the rows' smallest misfit.
double sparse_rows(const Misfit &mf, const Data *dat, double cp, const Sparse *sp, int tid, uint64_t r0,
                   uint64_t r1, double *pdf)
{
    const double dns1 = (double)(dat->Ns - 1);
    const int Nx = dat->Nx, Ny = dat->Ny;
    double Lb[HLK_BLOCK], Ab[HLK_BLOCK], lmin = HUGE_VAL;
    for (uint64_t r = r0; r < r1; r++) {
        double *row = pdf + r * (uint64_t)Nx;
        for (int i = 0; i < Nx; i++) row[i] = HUGE_VAL;
        const int j = (int)(r % (uint64_t)Ny), k = (int)(r / (uint64_t)Ny);
        int x0 = 0, x1 = 0;
        for (int from = 0; sp_row_run(sp, j, k, from, &x0, &x1); from = x1)
            for (int i0 = x0; i0 < x1; i0 += HLK_BLOCK) {
                const int n = x1 - i0 < HLK_BLOCK ? x1 - i0 : HLK_BLOCK;
                const uint64_t n0 = r * (uint64_t)Nx + (uint64_t)i0;
                misfit_block(mf, dat, cp, tid, n0, n, Lb, Ab);
                for (int b = 0; b < n; b++) {
                    const double S = Ab[b] + Lb[b] / dns1;
                    pdf[n0 + b] = S;
                    lmin = S < lmin ? S : lmin;  // strict: a NaN never replaces a value
                }
            }
    }
    return lmin;
}

}  // namespace

// Normalised density for scale cp into pdf (Ng values); returns ln Z and the
// smallest misfit through smin. Three passes, pdf holding S, then q, then p:
//   S(n) = A(n) + L(n)/(Ns - 1), q(n) = exp(Smin - S(n)) in [0, 1],
//   Q = sum q, p(n) = q(n)/(Q*dv), ln Z = ln(dv*Q) - Smin.
// The minimum is exact in any grouping; Q is summed over the fixed node
// blocks of X_sum_blocks, so ln Z and every density value are the same bits
// at every thread count. With the coarse-to-fine evaluation
// ("Pcf=1", hlv_sparse.h) the first pass evaluates only the nodes of the
// chosen blocks and gives the others S = +inf (density 0); where it chooses
// every block it is the full evaluation, bit for bit. *nodes (when not null)
// receives the number of nodes evaluated.
double create_pdf_counted(Data *dat, double cp, double *pdf, double *smin, uint64_t *nodes)
{
    const uint64_t Ng = dat->Ng;
    const double dv = dat->dx * dat->dy * dat->dz;
    if (nodes) *nodes = 0;
    if (Ng == 0 || !pdf) {
        if (smin) *smin = 0.0;
        return -HUGE_VAL;
    }
    Misfit mf;
    misfit_open(dat, cp, &mf);
    const double dns1 = (double)(dat->Ns - 1);
    Sparse sp;
    const bool sparse = dat->pcf && sp_open(&sp, dat->Nx, dat->Ny, dat->Nz, &dat->mem) == 0 &&
                        sparse_choose(mf, dat, cp, &sp);
    if (nodes) *nodes = sparse ? sp.nodes : Ng;
    const uint64_t rows = (uint64_t)dat->Ny * (uint64_t)dat->Nz;
    const XSumBlocks B = X_sum_blocks(Ng);
    double slot[X_SUM_MAXBLK];

    double Smin = 0.0, Q = 0.0;
    const int team = X_omp_team(sparse ? sp.nodes : Ng, hlk_node_work(dat->Ns));
#pragma omp parallel num_threads(team)  // contiguous node blocks; minimum combined in thread order, Q over fixed blocks in block order
    {
        // The misfits and the division split the nodes evenly, as every
        // node loop does; only the sum of q takes whole fixed blocks. Spans
        // of whole blocks in every pass made the evaluation about a tenth
        // slower on 15 threads (101 x 101 x 51 nodes, 30 tables).
        uint64_t lo, hi;
        X_thread_block(Ng, &lo, &hi);
        const int tid = omp_get_thread_num();
        double lmin = HUGE_VAL;
        if (sparse) {
            uint64_t r0, r1;
            X_thread_block(rows, &r0, &r1);
            lmin = sparse_rows(mf, dat, cp, &sp, tid, r0, r1, pdf);
        } else {
            double Lb[HLK_BLOCK], Ab[HLK_BLOCK];
            for (uint64_t n0 = lo; n0 < hi; n0 += HLK_BLOCK) {
                const int nb = (int)(hi - n0 < (uint64_t)HLK_BLOCK ? hi - n0 : HLK_BLOCK);
                misfit_block(mf, dat, cp, tid, n0, nb, Lb, Ab);
                for (int b = 0; b < nb; b++) {
                    const double S = Ab[b] + Lb[b] / dns1;
                    pdf[n0 + b] = S;
                    lmin = S < lmin ? S : lmin;  // strict: a NaN never replaces a value
                }
            }
        }
        // The running minimum starts from S(0), written by thread 0 itself
        // (or, coarse to fine, by the thread of row 0). The ordered loop ends
        // with a barrier: every misfit is written before the next pass.
        X_in_thread_order([&](int t) {
            if (t == 0) Smin = pdf[0];
            if (Smin > lmin) Smin = lmin;
        });
        const double sm = Smin;
        const double Qt = X_sum_in_blocks(
            B, slot, 0.0,
            [&](uint64_t n0, uint64_t n1) {
                return sparse ? hlk_weights<true>(pdf, n0, n1, sm) : hlk_weights<false>(pdf, n0, n1, sm);
            },
            [](double &a, double q_sum) { a += q_sum; });
        if (tid == 0) Q = Qt;
        const double norm = dv * Qt;
        for (uint64_t n = lo; n < hi; n++) pdf[n] /= norm;
    }
    if (dat->pcf) sp_close(&sp, &dat->mem);
    misfit_close(dat, &mf);
    if (smin) *smin = Smin;
    return std::log(dv * Q) - Smin;
}

double create_pdf(Data *dat, double cp, double *pdf, double *smin)
{
    return create_pdf_counted(dat, cp, pdf, smin, nullptr);
}

// ---- estimates

namespace {

// Block partials of the estimates: the three means with the block's
// largest density and its first node, then the six products.
struct MeanPart {
    double v[3];
    double pmax;
    uint64_t at;
};
struct CovPart {
    double v[6];
};

}  // namespace

// Estimates of a 3-D record: the node of largest density (the lowest node
// number among equal maxima, whatever the thread count), the mean position,
// the standard deviations and the correlation coefficients (0 with an axis
// along which the density lies within one node). Maxima and sums are taken
// over the fixed node blocks of X_sum_blocks and combined in block order:
// the estimates are the same bits at every thread count.
void pdf_pxyz(Pdf *pp, Data *dat)
{
    const uint64_t Ng = dat->Ng;
    const double dv = dat->dx * dat->dy * dat->dz;
    const double *p = pp->pdf;
    MeanPart mean{{0, 0, 0}, 0.0, 0};
    CovPart cov{{0, 0, 0, 0, 0, 0}};
    const XSumBlocks B = X_sum_blocks(Ng);
    MeanPart mslot[X_SUM_MAXBLK];
    CovPart cslot[X_SUM_MAXBLK];
#pragma omp parallel num_threads(X_omp_team(Ng, X_WORK_MOMENTS))  // whole fixed node blocks per thread; partials combined in block order
    {
        const MeanPart m = X_sum_in_blocks(
            B, mslot, mean,
            [&](uint64_t n0, uint64_t n1) {
                MeanPart e{{0, 0, 0}, 0.0, n0};
                for (uint64_t n = n0; n < n1; n++) {
                    const double pn = p[n];
                    if (pn > e.pmax) {
                        e.pmax = pn;
                        e.at = n;
                    }
                    e.v[0] += node_x(dat, n) * pn * dv;
                    e.v[1] += node_y(dat, n) * pn * dv;
                    e.v[2] += node_z(dat, n) * pn * dv;
                }
                return e;
            },
            [](MeanPart &t, const MeanPart &e) {
                if (e.pmax > t.pmax) {  // strict: the first block of equal maxima
                    t.pmax = e.pmax;
                    t.at = e.at;
                }
                for (int a = 0; a < 3; a++) t.v[a] += e.v[a];
            });
        const double ax = m.v[0], ay = m.v[1], az = m.v[2];
        const CovPart c = X_sum_in_blocks(
            B, cslot, cov,
            [&](uint64_t n0, uint64_t n1) {
                CovPart e{{0, 0, 0, 0, 0, 0}};
                for (uint64_t n = n0; n < n1; n++)
                    cov_add(e.v, node_x(dat, n) - ax, node_y(dat, n) - ay, node_z(dat, n) - az, p[n] * dv);
                return e;
            },
            [](CovPart &t, const CovPart &e) {
                for (int a = 0; a < 6; a++) t.v[a] += e.v[a];
            });
        if (omp_get_thread_num() == 0) mean = m, cov = c;
    }
    const double pmax = mean.pmax, *s = mean.v, *c = cov.v;
    const uint64_t nmax = mean.at;
    pp->pmll = pmax;
    pp->mll[0] = node_x(dat, nmax);
    pp->mll[1] = node_y(dat, nmax);
    pp->mll[2] = node_z(dat, nmax);
    for (int a = 0; a < 3; a++) pp->avr[a] = s[a];
    // No correlation exists with an axis along which the density lies
    // within one node: 0/0 there is reported as 0.
    for (int a = 0; a < 3; a++) pp->var[a] = std::sqrt(c[a]);
    for (int a = 0; a < 3; a++) pp->flat[a] = pdf_axis_collapsed(dat, pp, a);
    cov_to_var(c, pp->flat, pp->var);
}

// The spread of a density on one node is 0 up to the rounding of its mean,
// x * (p * dv) with p * dv within a few units of the last place of 1: a few
// hundred ulps of the largest coordinate of the axis bound it.
int pdf_axis_collapsed(const Data *dat, const Pdf *pp, int a)
{
    const double lo[3] = {dat->xm, dat->ym, dat->zm}, hi[3] = {dat->xM, dat->yM, dat->zM};
    const double h[3] = {dat->dx, dat->dy, dat->dz};
    const double scale = std::fabs(lo[a]) + std::fabs(hi[a]) + std::fabs(h[a]);
    return !(pp->var[a] > 256.0 * DBL_EPSILON * scale);
}

// ---- marginals

namespace {

// How a grid row (the Nx nodes of one (j, k)) adds into a marginal's cells:
// either the whole row into Nx consecutive cells from base (marginals that
// keep X) or its sum into the one cell base (marginals that sum over X), with
// base = cj*j + ck*k.
struct RowMap {
    bool keep_x;
    uint64_t cj, ck;
};

void add_rows(const double *__restrict p, int Nx, int Ny, uint64_t r0, uint64_t r1, RowMap m,
              double *__restrict out)
{
    for (uint64_t r = r0; r < r1; r++) {
        const uint64_t j = r % (uint64_t)Ny, k = r / (uint64_t)Ny;
        const double *__restrict row = p + r * (uint64_t)Nx;
        double *__restrict cell = out + m.cj * j + m.ck * k;
        if (m.keep_x) {
            for (int i = 0; i < Nx; i++) cell[i] += row[i];
        } else {
            double s = 0.0;
            for (int i = 0; i < Nx; i++) s += row[i];
            *cell += s;
        }
    }
}

// Columns of the X marginal that a thread sums at a time in a local array
// (4 KB, in the first-level cache): rows of up to 512 nodes are read whole,
// once, as the plain pass over the rows reads them.
constexpr int MARG_COLS = 512;
// Columns are handed to threads in groups of one cache line of cells, so
// that no two threads write one line of the marginal.
constexpr int MARG_GROUP = 8;

// Columns i0..i1-1 of all rows summed into out[i0..i1-1] (the marginal along
// X), each cell in row order, MARG_COLS cells at a time held in a local array.
void add_columns(const double *__restrict p, int Nx, uint64_t rows, int i0, int i1, double *__restrict out)
{
    double acc[MARG_COLS];
    for (int c0 = i0; c0 < i1; c0 += MARG_COLS) {
        const int nc = i1 - c0 < MARG_COLS ? i1 - c0 : MARG_COLS;
        for (int c = 0; c < nc; c++) acc[c] = out[c0 + c];
        for (uint64_t r = 0; r < rows; r++) {
            const double *__restrict row = p + r * (uint64_t)Nx + c0;
            for (int c = 0; c < nc; c++) acc[c] += row[c];
        }
        for (int c = 0; c < nc; c++) out[c0 + c] = acc[c];
    }
}

// Adds the joint density into the Nc cells of out, every cell in one thread
// and in row order, so that a marginal is the same bits at every thread
// count (one pass over the rows on one thread gives those bits too). A
// marginal that keeps Y is split among the threads by y, one that keeps only
// Z by z, the marginal along X by groups of columns: each thread reads the
// rows (or, along X, the columns) of its own cells, and no two threads ever
// write one cell.
void accumulate_marginal(Data *dat, RowMap m, double *out)
{
    const double *p = dat->psxyz.pdf;
    const int Nx = dat->Nx, Ny = dat->Ny, Nz = dat->Nz;
    const uint64_t rows = (uint64_t)Ny * (uint64_t)Nz;
#pragma omp parallel num_threads(X_omp_team(rows * (uint64_t)Nx))  // contiguous blocks of the marginal's cells; a thread writes only its own
    {
        uint64_t lo, hi;
        if (m.cj != 0) {
            X_thread_block((uint64_t)Ny, &lo, &hi);
            if (lo < hi)
                for (int k = 0; k < Nz; k++)
                    add_rows(p, Nx, Ny, lo + (uint64_t)Ny * k, hi + (uint64_t)Ny * k, m, out);
        } else if (m.ck != 0) {
            X_thread_block((uint64_t)Nz, &lo, &hi);
            add_rows(p, Nx, Ny, lo * (uint64_t)Ny, hi * (uint64_t)Ny, m, out);
        } else {
            X_thread_block(((uint64_t)Nx + MARG_GROUP - 1) / MARG_GROUP, &lo, &hi);
            const uint64_t i1 = hi * MARG_GROUP < (uint64_t)Nx ? hi * MARG_GROUP : (uint64_t)Nx;
            if (lo * MARG_GROUP < i1) add_columns(p, Nx, rows, (int)(lo * MARG_GROUP), (int)i1, out);
        }
    }
}

// Grid geometry of one axis.
struct Axis {
    const double *g;  // node coordinates
    double d, m;      // spacing, first coordinate
    int N;            // nodes
};

Axis axis_of(const Data *dat, int a)
{
    if (a == 0) return {dat->xg, dat->dx, dat->xm, dat->Nx};
    if (a == 1) return {dat->yg, dat->dy, dat->ym, dat->Ny};
    return {dat->zg, dat->dz, dat->zm, dat->Nz};
}

// Row maps of the 1-D marginals along X, Y, Z.
RowMap row_map_1d(int a)
{
    if (a == 0) return {true, 0, 0};
    if (a == 1) return {false, 1, 0};
    return {false, 0, 1};
}

// 1-D marginal of the joint density along axis a into pp, with its maximum,
// its copies of the joint mean and deviation, and its value at the mean.
void pdf_p1(Pdf *pp, Data *dat, int a)
{
    const Axis ax = axis_of(dat, a);
    accumulate_marginal(dat, row_map_1d(a), pp->pdf);
    double sum = 0.0;
    for (int i = 0; i < ax.N; i++) sum += pp->pdf[i] * ax.d;
    for (int i = 0; i < ax.N; i++) pp->pdf[i] /= sum;
    pp->pmll = 0.0;
    int im = 0;
    for (int i = 0; i < ax.N; i++)
        if (pp->pdf[i] > pp->pmll) {
            pp->pmll = pp->pdf[i];
            im = i;
        }
    pp->mll[a] = ax.g[im];
    pp->var[a] = dat->psxyz.var[a];
    pp->avr[a] = dat->psxyz.avr[a];
    const double v = pp->avr[a];
    const int il = X_x2iL(v, ax.d, ax.m, ax.N);
    const int ir = right_index(v, il, ax.d, ax.m, ax.N);
    if (il < ir)
        pp->pavr = pp->pdf[il] + (pp->pdf[ir] - pp->pdf[il]) / (ax.g[ir] - ax.g[il]) * (v - ax.g[il]);
    else
        pp->pavr = pp->pdf[il];
}

// 2-D marginal on the plane of axes a < b into pp; cor is the index of the
// plane's correlation coefficient in var.
void pdf_p2(Pdf *pp, Data *dat, int a, int b, int cor)
{
    const Axis A = axis_of(dat, a), B = axis_of(dat, b);
    RowMap m;
    if (a == 0 && b == 1) m = {true, (uint64_t)dat->Nx, 0};
    else if (a == 0) m = {true, 0, (uint64_t)dat->Nx};
    else m = {false, 1, (uint64_t)dat->Ny};
    const uint64_t Nc = (uint64_t)A.N * (uint64_t)B.N;
    accumulate_marginal(dat, m, pp->pdf);
    double sum = 0.0;
    for (uint64_t c = 0; c < Nc; c++) sum += pp->pdf[c] * A.d * B.d;
    for (uint64_t c = 0; c < Nc; c++) pp->pdf[c] /= sum;
    pp->pmll = 0.0;
    int ma = 0, mb = 0;
    for (int i = 0; i < A.N; i++)
        for (int j = 0; j < B.N; j++) {
            const double v = pp->pdf[i + (unsigned long)A.N * j];
            if (v > pp->pmll) {
                pp->pmll = v;
                ma = i;
                mb = j;
            }
        }
    pp->mll[a] = A.g[ma];
    pp->mll[b] = B.g[mb];
    pp->avr[a] = dat->psxyz.avr[a];
    pp->avr[b] = dat->psxyz.avr[b];
    pp->var[a] = dat->psxyz.var[a];
    pp->var[b] = dat->psxyz.var[b];
    pp->var[cor] = dat->psxyz.var[cor];
    pp->pavr = pdf_avr_2D(pp, pp->avr[a], pp->avr[b], A.g, B.g, A.d, B.d, A.m, B.m, A.N, B.N);
}

}  // namespace

void pdf_px(Pdf *pp, Data *dat) { pdf_p1(pp, dat, 0); }
void pdf_py(Pdf *pp, Data *dat) { pdf_p1(pp, dat, 1); }
void pdf_pz(Pdf *pp, Data *dat) { pdf_p1(pp, dat, 2); }
void pdf_pxy(Pdf *pp, Data *dat) { pdf_p2(pp, dat, 0, 1, 3); }
void pdf_pxz(Pdf *pp, Data *dat) { pdf_p2(pp, dat, 0, 2, 4); }
void pdf_pyz(Pdf *pp, Data *dat) { pdf_p2(pp, dat, 1, 2, 5); }

// Value of the 2-D record at (xa1, xa2): a corner's value when the point is on
// it, otherwise the inverse-distance weighted mean of the four corners of its
// cell (corners that coincide on a node line count twice, which leaves the
// weighted mean of the two distinct ones).
double pdf_avr_2D(const Pdf *pp, double xa1, double xa2, const double *x1, const double *x2,
                  double dx1, double dx2, double x1m, double x2m, int Nx1, int Nx2)
{
    const int il1 = X_x2iL(xa1, dx1, x1m, Nx1), ir1 = right_index(xa1, il1, dx1, x1m, Nx1);
    const int il2 = X_x2iL(xa2, dx2, x2m, Nx2), ir2 = right_index(xa2, il2, dx2, x2m, Nx2);
    const unsigned long N1 = (unsigned long)Nx1;
    const double P1 = pp->pdf[il1 + N1 * il2], P2 = pp->pdf[il1 + N1 * ir2];
    const double P3 = pp->pdf[ir1 + N1 * ir2], P4 = pp->pdf[ir1 + N1 * il2];
    auto dist = [&](int i, int j) {
        const double a = xa1 - x1[i], b = xa2 - x2[j];
        return std::sqrt(a * a + b * b);
    };
    const double l1 = dist(il1, il2), l2 = dist(il1, ir2), l3 = dist(ir1, ir2), l4 = dist(ir1, il2);
    if (l1 == 0.0) return P1;
    if (l2 == 0.0) return P2;
    if (l3 == 0.0) return P3;
    if (l4 == 0.0) return P4;
    return (P1 / l1 + P2 / l2 + P3 / l3 + P4 / l4) / (1.0 / l1 + 1.0 / l2 + 1.0 / l3 + 1.0 / l4);
}

// The six marginals of the joint density, then the residuals at their points,
// one parallel section each (each writes only its own record).
void marginal_pdf(Data *dat)
{
    pdf_px(&dat->psx, dat);
    pdf_py(&dat->psy, dat);
    pdf_pz(&dat->psz, dat);
    pdf_pxy(&dat->psxy, dat);
    pdf_pxz(&dat->psxz, dat);
    pdf_pyz(&dat->psyz, dat);
#pragma omp parallel sections num_threads(X_omp_team(6 * (uint64_t)dat->Ns, X_WORK_EXP))  // six independent records; the tables and psxyz are only read
    {
#pragma omp section
        post_residua(dat, &dat->psxy, 1);
#pragma omp section
        post_residua(dat, &dat->psxz, 2);
#pragma omp section
        post_residua(dat, &dat->psyz, 3);
#pragma omp section
        post_residua(dat, &dat->psx, 4);
#pragma omp section
        post_residua(dat, &dat->psy, 5);
#pragma omp section
        post_residua(dat, &dat->psz, 6);
    }
}


// ---- entropy and Fisher information

// -dv * sum over nodes with p1 > 0 of pdf * ln p1; the entropy when both are
// the same density. Summed over the fixed node blocks of X_sum_blocks.
double apost_entropy(const Data *dat, const double *p1, const double *pdf)
{
    const uint64_t Ng = dat->Ng;
    const double sum = X_sum_parallel(Ng, X_omp_team(Ng, X_WORK_EXP), [&](uint64_t n0, uint64_t n1) {
        double ls = 0.0;
        for (uint64_t n = n0; n < n1; n++)
            if (p1[n] > 0.0) ls += pdf[n] * std::log(p1[n]);
        return ls;
    });
    return -(dat->dx * dat->dy * dat->dz) * sum;
}

// Fisher information of pp (evaluated at cp) with respect to Cp:
//   F = dv * sum_n p(n) * D(n)^2,  D(n) = sum_i w_i ln p_i(n) / divisor,
// p_i the densities at cp + shift_i. Schemes: 4 sides (+2h, +h, -h, -2h;
// weights -1, 8, -8, 1; divisor 12h) for fid 2, 2 sides (+h, -h; 1, -1; 2h)
// for any other non-zero fid; h from the run's Cp. A side scale of 0 or less
// (a scan value at or below the shift) has no density: F is 0 there. The
// sum is taken over the fixed node blocks of X_sum_blocks.
double fisherFD(Data *dat, Pdf *pp, double cp)
{
    if (dat->fid == 0 || dat->fif < 0) return 0.0;
    double h;
    if (dat->fih > 0.0) {
        h = dat->fih * run_cp(dat);
    } else {
        h = run_cp(dat) / 100.0;
        dat->fi_err = FI_WARN_STEP;
    }
    static const double sh4[4] = {2.0, 1.0, -1.0, -2.0}, w4[4] = {-1.0, 8.0, -8.0, 1.0};
    static const double sh2[2] = {1.0, -1.0}, w2[2] = {1.0, -1.0};
    const int N = dat->fid == 2 ? 4 : 2;
    const double *sh = N == 4 ? sh4 : sh2, *wt = N == 4 ? w4 : w2;
    const double div = N == 4 ? 12.0 * h : 2.0 * h;
    const uint64_t Ng = dat->Ng;
    if (dat->fif == 0) {
        for (int i = 0; i < N; i++) {
            dat->fst[i] = (double *)X_alloc(Ng, sizeof(double), &dat->mem);
            if (!dat->fst[i]) {
                dat->fi_err = FI_WARN_MEM;
                dat->fif = -1;
                return 0.0;
            }
        }
        dat->fif = 1;
    }
    for (int i = 0; i < N; i++)
        if (!(cp + sh[i] * h > 0.0)) return 0.0;
    double w[4];
    for (int i = 0; i < N; i++) {
        create_pdf(dat, cp + sh[i] * h, dat->fst[i], nullptr);
        w[i] = wt[i] / div;
    }
    const double *p = pp->pdf;
    double *const *fs = dat->fst;
    const double sum = X_sum_parallel(Ng, X_omp_team(Ng, X_WORK_EXP), [&](uint64_t n0, uint64_t n1) {
        double ls = 0.0;
        for (uint64_t n = n0; n < n1; n++) {
            double D = 0.0;
            for (int i = 0; i < N; i++)
                if (fs[i][n] > 0.0) D += w[i] * std::log(fs[i][n]);
            ls += p[n] * D * D;
        }
        return ls;
    });
    return dat->dx * dat->dy * dat->dz * sum;
}

// Density, ln Z, entropy and Fisher information of pp at scale cp; the joint
// record also keeps its smallest misfit.
void aposteriori_pdf(Data *dat, Pdf *pp, double cp)
{
    double smin = 0.0;
    uint64_t nodes = 0;
    pp->Z = create_pdf_counted(dat, cp, pp->pdf, &smin, &nodes);
    if (pp == &dat->psxyz) pp->Sa = smin;
    if (pp == &dat->psxyz && dat->pcf) dat->pcf_nodes = (unsigned long)nodes;
    pp->H = apost_entropy(dat, pp->pdf, pp->pdf);
    pp->F = fisherFD(dat, pp, cp);
}

// ---- the Cp scan and the stage

// The extended mode: the whole location again for every scan value, in the
// working record psa, one summary row per value.
int Cp_var_curve(Data *dat)
{
    if (dat->CpN <= 0) return 0;
    Pdf *pa = &dat->psa;
    for (int i = 0; i < dat->CpN; i++) {
        CPS *row = &dat->Cps[i];
        aposteriori_pdf(dat, pa, row->Cp);
        pdf_pxyz(pa, dat);
        post_residua(dat, pa, 0);
        row->H = pa->H;
        row->Z = pa->Z;
        row->x = pa->mll[0];
        row->y = pa->mll[1];
        row->z = pa->mll[2];
        row->t = pa->To_ml;
        row->R = pa->Rms_ml;
        row->F = pa->F;
        row->ex = pa->var[0];
        row->ey = pa->var[1];
        row->ez = pa->var[2];
    }
    return 0;
}

// ---- the features beside the density: the refinement and Cp from the data
// take their view of the run from here, where the norms and the density are

namespace {

double cpa_joint_at(Data *dat, double cp, double *smin)
{
    uint64_t nodes = 0;
    const double lnZ = create_pdf_counted(dat, cp, dat->psxyz.pdf, smin, &nodes);
    if (dat->pcf) dat->pcf_nodes = (unsigned long)nodes;
    return lnZ;
}

// The refined ml point and spreads at cp, from the point from (or the ml
// point of the joint density evaluated last) with that density's spreads
// times scale: the refinement's ml search walks from there to the maximum.
int cpa_centre(const CpaDensity *dn, double cp, const double *from, double scale, double *ml, double *sd)
{
    Data *dat = dn->dat;
    Pdf *j = &dat->psxyz;
    pdf_pxyz(j, dat);
    double sd0[6];
    for (int a = 0; a < 6; a++) sd0[a] = a < 3 ? j->var[a] * scale : j->var[a];
    // The window point's per-station figures, which the choice does not keep.
    const size_t ns = (size_t)dat->Ns;
    double *arr = (double *)X_alloc(4 * ns, sizeof(double), nullptr);
    if (!arr) return 1;
    Pdf r{};
    r.TT_mll = arr, r.TT_avr = r.TT_mll + ns, r.rmll = r.TT_avr + ns, r.ravr = r.rmll + ns;
    Refined rf{};
    const int rc = refine_point(dn->win, cp, from ? from : j->mll, sd0, &r, &rf);
    X_free(arr, 4 * ns, sizeof(double), nullptr);
    if (rc != 0) return rc;
    for (int a = 0; a < 3; a++) ml[a] = r.mll[a];
    for (int a = 0; a < 6; a++) sd[a] = r.var[a];
    return 0;
}

int cpa_window(const CpaDensity *dn, double cp, const double *ml, const double *sd, RefineStats *st)
{
    return refine_window_stats(dn->win, cp, ml, sd, nullptr, st);
}

}  // namespace

void pdf_cpa_density(Data *dat, const RefineIn *win, CpaDensity *dn)
{
    dn->dat = dat;
    dn->prior = pdfA;
    dn->like = like_norm_of(dat->ip);
    dn->win = win;
    for (int a = 0; a < 3; a++) dn->res[a] = 0.0;
    if (win) refine_resolution(win, dn->res);
    dn->joint = cpa_joint_at;
    dn->centre = win ? cpa_centre : nullptr;
    dn->window = win ? cpa_window : nullptr;
}

// The stage "PDF building".
// With "Cpa=" the joint record comes from the data's own Cp (chosen, or
// integrated out) and the scan rows get their normalised evidence; with
// "Lrf=1" the joint record and the scan rows are refined, and Cp from the
// data is found on the refinement's window.
int build_pdf(Data *dat)
{
    select_norms(dat);
    dat->cpc = 0.0;
    const bool refine = dat->lrf != 0;
    RefineIn win{};
    if (refine) refine_view(dat, pdfA, like_norm_of(dat->ip), &win);
    CpaDensity dn;
    pdf_cpa_density(dat, refine ? &win : nullptr, &dn);
    Pdf *j = &dat->psxyz;
    if (!dat->cpa) {
        aposteriori_pdf(dat, j, dat->cp);
    } else {
        if (cpa_joint(&dn)) return 1;
        j->H = apost_entropy(dat, j->pdf, j->pdf);
        if (dat->cpa == 1) j->F = fisherFD(dat, j, run_cp(dat));
    }
    pdf_pxyz(j, dat);
    post_residua(dat, j, 0);
    warn_solution(dat);
    if (dat->im) marginal_pdf(dat);
    if (dat->ext) Cp_var_curve(dat);
    if (refine && refine_run(dat, &win)) return 1;
    if (dat->cpa) cpa_finish(&dn);
    if (dat->rgn)
        rgn_run(dat->cpa, dat->Ns, dat->cfit.q, dat->psxyz.var, dat->rfn.done ? dat->psr.var : nullptr,
                dat->rfn.done && dat->rfn.mass ? dat->rfn.r2 : nullptr, &dat->reg);
    return 0;
}

void PP_ver(char *ven, char *ver)
{
    std::strcpy(ven, "_post-proc:");
    std::strcpy(ver, "4.2_d ");
}
