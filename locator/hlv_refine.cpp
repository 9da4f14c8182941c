// Sub-node refinement ("Lrf=1"): the a posteriori density on a fine local grid around the
// maximum-likelihood node, the tables interpolated; the refined points, spreads, origin times
// and residuals, for the run's Cp and each scan row. Exports the routines of hlv_refine.h:
// refine_check, refine_view, refine_run (called once, by build_pdf), refine_point,
// refine_window_stats, refine_tables_at and rf_mem_need; the windows read the run only through
// its view (RefineIn). Prints only refine_run's failure. Tests: tests/refine_test.cpp.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hlv_4.h"
#include "hlv_kernels.h"
#include "hlv_sparse.h"
#include "hlv_moments.h"

namespace {

// The fine window: REF_SUB points per cell within +-REF_CELLS cells of its
// centre, REF_HALF = 20 points on each side along each axis, 41^3 points.
// +-4 cells hold the maximum of a density whose best node is a few cells off
// it (the bundled example with exact tables: 1.7 cells), and a better point
// on the window's edge moves the window there. Then REF_ZOOMS windows of
// +-REF_SUB points, each REF_SUB times finer, around the best point so far
// (which lies within one step of the maximum): the ml point is resolved to
// h/125, far below what the tables' error does to it, for 2 x 11^3 points.
constexpr int REF_SUB = 5;
constexpr int REF_CELLS = 4;
constexpr int REF_HALF = REF_SUB * REF_CELLS;
constexpr int REF_SIDE = 2 * REF_HALF + 1;
constexpr int REF_ZOOMS = 2;
// The window of the average point and the spreads has REF_HALF points a side
// and is centred on the ml point. Its half-width starts at REF_CELLS cells or
// REF_SPREADS nodal standard deviations (3: 99.7 % of a normal density),
// whichever is wider; it is doubled along an axis whose faces inside the grid
// still carry more than REF_EDGE of the density's maximum (for a normal
// density, a face nearer than 3.7 standard deviations), and narrowed to
// REF_HOLD standard deviations (a step of 0.3 of them) where it is more than
// twice that wide, so that a narrow density is not resolved by a few points
// only; at most REF_RESIZE times in all, and never below h/25. +-2 cells at
// h/10 proved too narrow for the example's mean, +-4 cells at h/5 enough.
constexpr double REF_SPREADS = 3.0;
constexpr double REF_EDGE = 1e-3;
constexpr double REF_HOLD = 6.0;
constexpr int REF_RESIZE = 6;
// Each move of a window goes to a strictly better point, so a search ends by
// itself; the bound caps its cost on a pathological density.
constexpr int REF_MOVES = 64;
// Cp integrated out ("Cpa=2") has heavy tails: its posterior falls off as a
// Student t with nu = 2 (Ns - 1)/q - 3 degrees of freedom (Ns - 4 for the g
// norm), whose mass outside a radius R decays as R^-nu and whose second
// moment only as R^-(nu - 2). A window whose faces hold REF_EDGE of the peak
// (about 3.5 standard deviations at nu = 4, eight stations) leaves 3 % of the
// mass and 30 % of the variance outside. Its sums are then carried on over
// tail shells: windows of REF_HALF points a side, each twice as wide and as
// coarse as the one before (the tails are as smooth on their own scale), a
// point counting only with the share of its cell outside the previous box.
// The shells stop when the mass outside the last box, estimated from the
// last shell's mass m_k and the ratio rho = m_k / m_(k-1) of a geometric
// tail (m_k rho / (1 - rho); the inner window's own outer half gives m_0),
// is below REF_TAIL of the total. At nu = 4, the heaviest tails the t form
// reads, a mass of 1e-4 outside leaves about 2 % of the variance outside
// (spreads 1 % low); Gaussian tails stop after one shell. At most
// REF_TAIL_SHELLS shells (16 times the window, 4 more evaluations of it),
// with a warning when the estimate is still above REF_TAIL.
constexpr double REF_TAIL = 1e-4;
constexpr int REF_TAIL_SHELLS = 4;

// Results of refine_point.
enum { RF_OK = 0, RF_MEM = 1, RF_NAN = 2 };
const char *const RF_ERR_MEM = "Cannot allocate memory for the refinement (Lrf=)";
const char *const RF_ERR_NAN = "Refinement (Lrf=): no finite misfit around the maximum-likelihood node";
const char *const RF_WARN_FLOOR =
    "Refined spread below the refinement's resolution (h/125): reported at the resolution";
const char *const RF_WARN_TAIL =
    "Refinement with Cp integrated out (Cpa=2): more than 1e-4 of the mass lies beyond the widest window (16 "
    "times the first); the refined spreads may be low";

// Where coordinate x falls on an axis of N nodes from g0 spaced h: the cell
// i0 (the node at or below it, at most N - 2) and the fraction t in [0, 1]
// towards node i0 + 1; a point outside the grid is clamped onto its edge,
// and an axis of one node has i0 = 0, t = 0.
void cell_of(double g0, double h, int N, double x, int *i0, double *t)
{
    if (N < 2) {
        *i0 = 0;
        *t = 0.0;
        return;
    }
    double u = (x - g0) / h;
    if (!(u > 0.0)) u = 0.0;  // also a NaN coordinate
    if (u > N - 1) u = N - 1;
    int i = (int)u;
    if (i > N - 2) i = N - 2;
    *i0 = i;
    *t = u - i;
}

// (1 - t) a + t b, exactly a at t = 0 (also beside an infinite b): a point on
// a node reads that node's value.
inline double lerp(double a, double b, double t) { return t == 0.0 ? a : (1.0 - t) * a + t * b; }

// One station's table at a point given by its cells and fractions per axis:
// x innermost, as the nodes are numbered.
struct Corner {
    uint64_t n00, n10, n01, n11;  // row starts (j0,k0), (j1,k0), (j0,k1), (j1,k1)
    double ty, tz;
};

inline double trilinear(const double *T, const Corner &c, int i0, int i1, double tx)
{
    const double a = lerp(T[c.n00 + i0], T[c.n00 + i1], tx), b = lerp(T[c.n10 + i0], T[c.n10 + i1], tx);
    const double d = lerp(T[c.n01 + i0], T[c.n01 + i1], tx), e = lerp(T[c.n11 + i0], T[c.n11 + i1], tx);
    return lerp(lerp(a, b, c.ty), lerp(d, e, c.ty), c.tz);
}

Corner corner_of(const RefineIn *in, int j0, double ty, int k0, double tz)
{
    const uint64_t Nx = (uint64_t)in->N[0], Ny = (uint64_t)in->N[1];
    const uint64_t j1 = (uint64_t)j0 + (in->N[1] > 1), k1 = (uint64_t)k0 + (in->N[2] > 1);
    return {Nx * ((uint64_t)j0 + Ny * (uint64_t)k0), Nx * (j1 + Ny * (uint64_t)k0),
            Nx * ((uint64_t)j0 + Ny * k1), Nx * (j1 + Ny * k1), ty, tz};
}

// One axis of a window: points x[m] = c + (lo + m) s for m = 0 .. n-1, each
// with its cell and fraction; clip_lo / clip_hi tell that the next point
// beyond that face would lie outside the grid (the face cannot move there).
struct WinAxis {
    double g0, h;   // first node coordinate and node spacing of the grid axis
    int N;          // nodes of the grid axis
    double c, s;    // centre and point spacing (0 on an axis of one node)
    int hp;         // points on each side of the centre, at most REF_HALF
    int lo, n;      // first point offset (>= -hp) and number of points
    int clip_lo, clip_hi;
    double x[REF_SIDE];
    int i0[REF_SIDE];
    double t[REF_SIDE];
};

// Places the points of an axis around its centre: those inside the grid
// (to a billionth of a cell) among the hp on each side.
void place_axis(WinAxis *a)
{
    const double tol = 1e-9 * a->h, top = a->g0 + (a->N - 1) * a->h;
    int lo = -a->hp, hi = a->hp;
    if (a->N < 2 || !(a->s > 0.0)) {
        lo = hi = 0;
        a->s = 0.0;
    }
    auto inside = [&](int m) { const double x = a->c + m * a->s; return x >= a->g0 - tol && x <= top + tol; };
    while (lo < 0 && !inside(lo)) lo++;
    while (hi > 0 && !inside(hi)) hi--;
    a->lo = lo;
    a->n = hi - lo + 1;
    a->clip_lo = a->s == 0.0 || !inside(lo - 1);
    a->clip_hi = a->s == 0.0 || !inside(hi + 1);
    for (int m = 0; m < a->n; m++) {
        a->x[m] = a->c + (lo + m) * a->s;
        cell_of(a->g0, a->h, a->N, a->x[m], &a->i0[m], &a->t[m]);
    }
}

// Table rows interpolated along x at the window's x points (the first step
// of trilinear) are kept per thread in XL_SLOTS slots of Ns lines, each slot
// tagged by its table row (j, k): a window row needs the four of its cell's
// corners, and the window rows of one cell share them (REF_SUB rows of a cell
// in the ml search), so a line is formed once for all of them.
constexpr int XL_SLOTS = 4;

// A window with its misfits S (x innermost) and per-thread scratch: for each
// thread Ns rows of REF_SIDE interpolated times, Ns row pointers and the
// XL_SLOTS * Ns lines of REF_SIDE x-interpolated table values.
struct Window {
    WinAxis ax[3];
    double *S;      // REF_SIDE^3 values
    double *rows;   // nth * Ns * REF_SIDE
    double **ptr;   // nth * Ns
    double *xl;     // nth * XL_SLOTS * Ns * REF_SIDE
    size_t ns;      // stations the rows are sized for
    int nth;
    uint64_t best;  // index of the first point of smallest misfit
    double Smin;
};

uint64_t win_points(const Window &w) { return (uint64_t)w.ax[0].n * (uint64_t)w.ax[1].n * (uint64_t)w.ax[2].n; }

// out[m] = lerp(lerp(a, b, ty), lerp(d, e, ty), tz) for m0 <= m < m1: the
// last two steps of trilinear on four x-interpolated lines, with the
// fractions of the window row; a zero fraction takes its first line as
// lerp does, and the loop is free of that test.
template <bool TY0, bool TZ0>
void yz_lerp(const double *a, const double *b, const double *d, const double *e, double ty, double tz,
             double *out, int m0, int m1)
{
    const double uy = 1.0 - ty, uz = 1.0 - tz;
    for (int m = m0; m < m1; m++) {
        const double p = TY0 ? a[m] : uy * a[m] + ty * b[m];
        const double q = TY0 ? d[m] : uy * d[m] + ty * e[m];
        out[m] = TZ0 ? p : uz * p + tz * q;
    }
}

// The misfit at points of the window for one thread, on its interpolated
// rows (see win_eval).
struct RowEval {
    const RefineIn *in;
    Window *w;
    double **ptr;  // the thread's Ns rows
    double *xl;    // the thread's XL_SLOTS slots of Ns lines
    int tag[XL_SLOTS][2];  // table row (j, k) of each slot; j = -1: empty
    double cp, dns1;
    bool integrated;
    int dx1;

    RowEval(const RefineIn *in_, Window *win, int tid, double cp_, bool integ)
        : in(in_), w(win), cp(cp_), dns1((double)(in_->Ns - 1)), integrated(integ), dx1(in_->N[0] > 1)
    {
        double *rows = w->rows + (size_t)tid * in->Ns * REF_SIDE;
        ptr = w->ptr + (size_t)tid * in->Ns;
        for (int s = 0; s < in->Ns; s++) ptr[s] = rows + (size_t)s * REF_SIDE;
        xl = w->xl + (size_t)tid * XL_SLOTS * in->Ns * REF_SIDE;
        for (auto &t : tag) t[0] = t[1] = -1;
    }

    // The likelihood part of the misfit at point m of the rows: L/(Ns - 1) at
    // cp, or with Cp integrated out its posterior form (the model-error
    // term's own integral over Cp where it is on).
    double like_misfit(int Ns, uint64_t m) const
    {
        if (integrated && in->me) return me_integrated_node(in->me, in->ip, Ns, in->to, ptr, m, nullptr);
        const double L = in->me ? me_like_node(in->me, in->ip, Ns, in->to, ptr, cp, m) : in->like(Ns, ptr, m, cp);
        return of_like(L);
    }
    double of_like(double L) const { return integrated ? cpa_integrated_misfit(in->k, L / dns1) : L / dns1; }

    // The misfits S[m0..m1) of row r from the interpolated times in ptr.
    void misfits(uint64_t r, int m0, int m1, int step)
    {
        const WinAxis &X = w->ax[0], &Y = w->ax[1], &Z = w->ax[2];
        const int Ns = in->Ns;
        const int my = (int)(r % (uint64_t)Y.n), mz = (int)(r / (uint64_t)Y.n);
        double *S = w->S + r * (uint64_t)X.n;
        const bool lanes = !in->plain && !in->me && step == 1;
        if (lanes) hlk_rows_like(in->kind, Ns, ptr, m0, m1, cp, S);
        for (int m = m0; m < m1; m += step) {
            const double x[3] = {X.x[m], Y.x[my], Z.x[mz]};
            const double part = lanes ? of_like(S[m]) : like_misfit(Ns, (uint64_t)m);
            S[m] = in->prior(3, in->ta, x, in->ca) + part;
        }
    }

    // Points m0, m0 + step, ... below m1 of window row r (one y, z pair),
    // each interpolated on its own: the plain form.
    void points(uint64_t r, int m0, int m1, int step)
    {
        const WinAxis &X = w->ax[0], &Y = w->ax[1], &Z = w->ax[2];
        const int my = (int)(r % (uint64_t)Y.n), mz = (int)(r / (uint64_t)Y.n);
        const Corner c = corner_of(in, Y.i0[my], Y.t[my], Z.i0[mz], Z.t[mz]);
        for (int s = 0; s < in->Ns; s++) {
            const double *T = in->tt[s];
            double *row = ptr[s];
            for (int m = m0; m < m1; m += step) row[m] = trilinear(T, c, X.i0[m], X.i0[m] + dx1, X.t[m]);
        }
        misfits(r, m0, m1, step);
    }

    // The slot holding the x-interpolated lines of table row (j, k), formed
    // in a slot that none of the row's four lines (need) uses when absent.
    const double *xline(int j, int k, const int (*need)[2], bool *used)
    {
        for (int t = 0; t < XL_SLOTS; t++)
            if (tag[t][0] == j && tag[t][1] == k) {
                used[t] = true;
                return xl + (size_t)t * in->Ns * REF_SIDE;
            }
        int t = 0;
        auto needed = [&](int q) {
            for (int i = 0; i < 4; i++)
                if (tag[q][0] == need[i][0] && tag[q][1] == need[i][1]) return true;
            return false;
        };
        while (used[t] || needed(t)) t++;  // one is free: at most 4 lines, 4 slots
        used[t] = true;
        tag[t][0] = j;
        tag[t][1] = k;
        const WinAxis &X = w->ax[0];
        const uint64_t row = (uint64_t)in->N[0] * ((uint64_t)j + (uint64_t)in->N[1] * (uint64_t)k);
        double *line = xl + (size_t)t * in->Ns * REF_SIDE;
        for (int s = 0; s < in->Ns; s++) {
            const double *T = in->tt[s] + row;
            double *o = line + (size_t)s * REF_SIDE;
            for (int m = 0; m < X.n; m++) o[m] = lerp(T[X.i0[m]], T[X.i0[m] + dx1], X.t[m]);
        }
        return line;
    }

    // Points m0..m1-1 of window row r, the same values as points: each
    // station's time by trilinear's steps on the cached x-interpolated
    // lines of the row's cell, then the norm in vector lanes.
    void run(uint64_t r, int m0, int m1)
    {
        if (in->plain) {
            points(r, m0, m1, 1);
            return;
        }
        const WinAxis &Y = w->ax[1], &Z = w->ax[2];
        const int my = (int)(r % (uint64_t)Y.n), mz = (int)(r / (uint64_t)Y.n);
        const int j0 = Y.i0[my], j1 = j0 + (in->N[1] > 1), k0 = Z.i0[mz], k1 = k0 + (in->N[2] > 1);
        const double ty = Y.t[my], tz = Z.t[mz];
        const int need[4][2] = {{j0, k0}, {j1, k0}, {j0, k1}, {j1, k1}};
        bool used[XL_SLOTS] = {};
        const double *l[4];
        for (int q = 0; q < 4; q++) l[q] = xline(need[q][0], need[q][1], need, used);
        auto yz = ty == 0.0 ? (tz == 0.0 ? yz_lerp<true, true> : yz_lerp<true, false>)
                            : (tz == 0.0 ? yz_lerp<false, true> : yz_lerp<false, false>);
        for (int s = 0; s < in->Ns; s++) {
            const size_t o = (size_t)s * REF_SIDE;
            yz(l[0] + o, l[1] + o, l[2] + o, l[3] + o, ty, tz, ptr[s], m0, m1);
        }
        misfits(r, m0, m1, 1);
    }
};

// Team of a pass over points of the window: a point costs about 8
// operations per station to interpolate and one per station pair in the
// norm; never more threads than the rows are sized for.
int win_team(const Window &w, uint64_t points, int Ns)
{
    const int want = X_omp_team(points, (uint64_t)Ns * (uint64_t)(Ns + 17) / 2);
    return want < w.nth ? want : w.nth;
}

// Coarse to fine ("Pcf=1", hlv_sparse.h) on the window's points: the misfit
// at the coarse points, then the blocks to evaluate in sp. False (evaluate
// every point) when every block is chosen or sp gets no memory.
bool win_choose(const RefineIn *in, double cp, bool integrated, Window *w, Sparse *sp)
{
    const WinAxis &X = w->ax[0], &Y = w->ax[1];
    if (sp_open(sp, X.n, Y.n, w->ax[2].n, nullptr) != 0) return false;
    const uint64_t crow = (uint64_t)sp->nc[1] * (uint64_t)sp->nc[2];
#pragma omp parallel num_threads(win_team(*w, sp->ncoarse, in->Ns))  // contiguous blocks of coarse rows; each thread writes its own points
    {
        const int tid = omp_get_thread_num();
        uint64_t lo, hi;
        X_omp_block(crow, tid, omp_get_num_threads(), &lo, &hi);
        RowEval ev(in, w, tid, cp, integrated);
        for (uint64_t q = lo; q < hi; q++) {
            const int cy = (int)(q % (uint64_t)sp->nc[1]), cz = (int)(q / (uint64_t)sp->nc[1]);
            const uint64_t r = (uint64_t)sp_coarse_node(sp, 1, cy) + (uint64_t)Y.n * (uint64_t)sp_coarse_node(sp, 2, cz);
            for (int cx = 0; cx < sp->nc[0]; cx++) {
                const int m = sp_coarse_node(sp, 0, cx);
                ev.points(r, m, m + 1, 1);
                sp->S[(uint64_t)cx + (uint64_t)sp->nc[0] * q] = w->S[r * (uint64_t)X.n + (uint64_t)m];
            }
        }
    }
    if (sp_choose(sp) < win_points(*w)) return true;
    sp_close(sp, nullptr);
    return false;
}

// The misfit at every point of the window, as create_pdf forms it at a node,
//   S = A(x) + L(x) / (Ns - 1),
// A the a priori norm in effect at the point, L the likelihood norm in effect
// over the interpolated implied origin times: the reference norm of the norm
// table itself, run on the interpolated rows as its tables. Threads take
// contiguous blocks of window rows (one y, z pair each) and write only their
// own points, so S does not depend on the thread count; the minimum is then
// taken in point order. Coarse to fine, the points outside the chosen blocks
// get S = +inf (density 0); where every block is chosen the window is
// evaluated as without it, bit for bit.
int win_eval(const RefineIn *in, double cp, Window *w)
{
    // cp = 0: the posterior with Cp integrated out ("Cpa=2"), whose misfit is
    // a function of the likelihood at scale 1.
    const bool integrated = !(cp > 0.0);
    if (integrated) cp = 1.0;
    const WinAxis &X = w->ax[0], &Y = w->ax[1], &Z = w->ax[2];
    const int nx = X.n;
    const uint64_t nrow = (uint64_t)Y.n * (uint64_t)Z.n;
    Sparse sp;
    const bool sparse = in->pcf && win_choose(in, cp, integrated, w, &sp);
    const int team = win_team(*w, sparse ? sp.nodes : nrow * (uint64_t)nx, in->Ns);
#pragma omp parallel num_threads(team)  // contiguous row blocks; each thread writes its own points
    {
        const int tid = omp_get_thread_num();
        uint64_t lo, hi;
        X_omp_block(nrow, tid, omp_get_num_threads(), &lo, &hi);
        RowEval ev(in, w, tid, cp, integrated);
        for (uint64_t r = lo; r < hi; r++) {
            if (!sparse) {
                ev.run(r, 0, nx);
                continue;
            }
            double *S = w->S + r * (uint64_t)nx;
            for (int m = 0; m < nx; m++) S[m] = HUGE_VAL;
            const int my = (int)(r % (uint64_t)Y.n), mz = (int)(r / (uint64_t)Y.n);
            int x0 = 0, x1 = 0;
            for (int from = 0; sp_row_run(&sp, my, mz, from, &x0, &x1); from = x1) ev.run(r, x0, x1);
        }
    }
    if (sparse) sp_close(&sp, nullptr);
    const uint64_t np = win_points(*w);
    double smin = HUGE_VAL;
    uint64_t best = np;
    for (uint64_t p = 0; p < np; p++)
        if (w->S[p] < smin) {  // strict: the first of equal minima, and never a NaN
            smin = w->S[p];
            best = p;
        }
    w->Smin = smin;
    w->best = best;
    return best < np && std::isfinite(smin) ? RF_OK : RF_NAN;
}

// Axis offsets (into each axis's points) of window point p, and its coordinates.
void win_index(const Window &w, uint64_t p, int *m)
{
    m[0] = (int)(p % (uint64_t)w.ax[0].n);
    p /= (uint64_t)w.ax[0].n;
    m[1] = (int)(p % (uint64_t)w.ax[1].n);
    m[2] = (int)(p / (uint64_t)w.ax[1].n);
}

void win_point(const Window &w, uint64_t p, double *x)
{
    int m[3];
    win_index(w, p, m);
    for (int a = 0; a < 3; a++) x[a] = w.ax[a].x[m[a]];
}

uint64_t win_centre(const Window &w)
{
    const int m0 = -w.ax[0].lo, m1 = -w.ax[1].lo, m2 = -w.ax[2].lo;
    return (uint64_t)m0 + (uint64_t)w.ax[0].n * ((uint64_t)m1 + (uint64_t)w.ax[1].n * (uint64_t)m2);
}

int win_at(const RefineIn *in, double cp, Window *w, const double *c, const double *s, int hp)
{
    for (int a = 0; a < 3; a++) {
        w->ax[a].c = c[a];
        w->ax[a].s = s[a];
        w->ax[a].hp = hp;
        place_axis(&w->ax[a]);
    }
    return win_eval(in, cp, w);
}

// The weight q = exp(Smin - S) of every point, in [0, 1] (0 for a point
// without a finite misfit), into S.
void win_weights(Window *w)
{
    const uint64_t np = win_points(*w);
    for (uint64_t p = 0; p < np; p++) {
        const double S = w->S[p];
        w->S[p] = std::isfinite(S) ? std::exp(w->Smin - S) : 0.0;
    }
}

// Largest weight on the two faces of axis a that lie inside the grid (0 when
// the grid cuts both): how much of the density the window leaves out there.
double face_weight(const Window &w, int a)
{
    const int n[3] = {w.ax[0].n, w.ax[1].n, w.ax[2].n};
    const int b = (a + 1) % 3, c = (a + 2) % 3;
    double e = 0.0;
    for (int side = 0; side < 2; side++) {
        if (side == 0 ? w.ax[a].clip_lo : w.ax[a].clip_hi) continue;
        int m[3];
        m[a] = side == 0 ? 0 : n[a] - 1;
        for (m[c] = 0; m[c] < n[c]; m[c]++)
            for (m[b] = 0; m[b] < n[b]; m[b]++) {
                const uint64_t p =
                    (uint64_t)m[0] + (uint64_t)n[0] * ((uint64_t)m[1] + (uint64_t)n[1] * (uint64_t)m[2]);
                if (w.S[p] > e) e = w.S[p];
            }
    }
    return e;
}

// Mean position, standard deviations and correlation coefficients of the
// weights (var as Pdf.var). An axis without spread has no correlation to
// report: its coefficients are 0 rather than 0/0.
void win_moments(const Window &w, double *avr, double *var)
{
    const WinAxis &X = w.ax[0], &Y = w.ax[1], &Z = w.ax[2];
    double Q = 0.0, s[3] = {0.0, 0.0, 0.0};
    uint64_t p = 0;
    for (int k = 0; k < Z.n; k++)
        for (int j = 0; j < Y.n; j++)
            for (int i = 0; i < X.n; i++, p++) {
                const double q = w.S[p];
                Q += q;
                s[0] += q * X.x[i];
                s[1] += q * Y.x[j];
                s[2] += q * Z.x[k];
            }
    for (int a = 0; a < 3; a++) avr[a] = s[a] / Q;
    double c[6] = {0, 0, 0, 0, 0, 0};
    p = 0;
    for (int k = 0; k < Z.n; k++)
        for (int j = 0; j < Y.n; j++)
            for (int i = 0; i < X.n; i++, p++) {
                const double q = w.S[p] / Q;
                cov_add(c, X.x[i] - avr[0], Y.x[j] - avr[1], Z.x[k] - avr[2], q);
            }
    cov_to_var(c, nullptr, var);
}

int win_alloc(const RefineIn *in, Window *w)
{
    std::memset(w, 0, sizeof *w);
    w->nth = omp_get_max_threads();
    const size_t ns = (size_t)(in->Ns > 0 ? in->Ns : 0);
    w->ns = ns;
    w->S = (double *)X_alloc((size_t)REF_SIDE * REF_SIDE * REF_SIDE, sizeof(double), nullptr);
    w->rows = (double *)X_alloc((size_t)w->nth * ns * REF_SIDE, sizeof(double), nullptr);
    w->ptr = (double **)X_alloc((size_t)w->nth * ns, sizeof(double *), nullptr);
    w->xl = (double *)X_alloc((size_t)w->nth * XL_SLOTS * ns * REF_SIDE, sizeof(double), nullptr);
    for (int a = 0; a < 3; a++) {
        w->ax[a].g0 = in->g0[a];
        w->ax[a].h = in->h[a];
        w->ax[a].N = in->N[a];
    }
    return w->S && w->rows && w->ptr && w->xl ? RF_OK : RF_MEM;
}

void win_free(Window *w)
{
    X_free(w->S, (size_t)REF_SIDE * REF_SIDE * REF_SIDE, sizeof(double), nullptr);
    X_free(w->rows, (size_t)w->nth * w->ns * REF_SIDE, sizeof(double), nullptr);
    X_free(w->ptr, (size_t)w->nth * w->ns, sizeof(double *), nullptr);
    X_free(w->xl, (size_t)w->nth * XL_SLOTS * w->ns * REF_SIDE, sizeof(double), nullptr);
}

// True when window point p lies on a face that the grid does not cut: the
// density may rise beyond it.
bool on_open_face(const Window &w, uint64_t p)
{
    int m[3];
    win_index(w, p, m);
    for (int a = 0; a < 3; a++) {
        const WinAxis &A = w.ax[a];
        if ((m[a] == 0 && !A.clip_lo) || (m[a] == A.n - 1 && !A.clip_hi)) return true;
    }
    return false;
}

// One search at point spacing s and hp points a side, from the centre c:
// while the best point lies on an open face and is strictly better than the
// centre, the window moves there (the maximum lies beyond). Leaves the best
// point in c; the next, finer search starts from it.
int search(const RefineIn *in, double cp, Window *w, double *c, const double *s, int hp, int *moves)
{
    int e = win_at(in, cp, w, c, s, hp);
    while (e == RF_OK && *moves < REF_MOVES) {
        const uint64_t m = win_centre(*w);
        if (!on_open_face(*w, w->best) || !(w->S[w->best] < w->S[m])) break;
        win_point(*w, w->best, c);
        e = win_at(in, cp, w, c, s, hp);
        ++*moves;
    }
    if (e == RF_OK) win_point(*w, w->best, c);
    return e;
}

// The ml point: the fine search from start, then the finer zooms around it.
// Returns the finest spacing in s and the smallest misfit in *Sml.
int ml_search(const RefineIn *in, double cp, Window *w, const double *start, double *ml, double *s,
              double *Sml, int *moves)
{
    for (int a = 0; a < 3; a++) {
        ml[a] = start[a];
        s[a] = w->ax[a].h / REF_SUB;
    }
    *moves = 0;
    int e = search(in, cp, w, ml, s, REF_HALF, moves);
    for (int z = 0; z < REF_ZOOMS && e == RF_OK; z++) {
        for (int a = 0; a < 3; a++) s[a] /= REF_SUB;
        e = search(in, cp, w, ml, s, REF_SUB, moves);
    }
    *Sml = w->Smin;
    for (int a = 0; a < 3; a++) s[a] = w->ax[a].s;
    return e;
}

// The window of the average point and the spreads around ml, resized as
// described with REF_HOLD; leaves the weights in w, the half-widths used in
// half [length] and the largest face weight in *edge.
int moments_window(const RefineIn *in, double cp, Window *w, const double *ml, const double *sd,
                   double *half, double *edge, double *avr, double *var)
{
    for (int a = 0; a < 3; a++) {
        half[a] = REF_CELLS * w->ax[a].h;
        if (std::isfinite(sd[a]) && REF_SPREADS * sd[a] > half[a]) half[a] = REF_SPREADS * sd[a];
    }
    for (int r = 0;; r++) {
        double s[3];
        for (int a = 0; a < 3; a++) s[a] = half[a] / REF_HALF;
        const int e = win_at(in, cp, w, ml, s, REF_HALF);
        if (e != RF_OK) return e;
        win_weights(w);
        win_moments(*w, avr, var);
        int resize = 0;
        *edge = 0.0;
        for (int a = 0; a < 3; a++) {
            const WinAxis &A = w->ax[a];
            const double fa = face_weight(*w, a), span = (A.N - 1) * A.h;
            if (fa > *edge) *edge = fa;
            if (r >= REF_RESIZE || A.s == 0.0) continue;
            if (fa > REF_EDGE && half[a] < span) {
                half[a] = 2 * half[a] < span ? 2 * half[a] : span;
                resize = 1;
            } else if (fa <= REF_EDGE && REF_HOLD * var[a] < 0.5 * half[a]) {
                const double floor = A.h / (REF_SUB * REF_SUB);
                const double nh = REF_HOLD * var[a] > floor ? REF_HOLD * var[a] : floor;
                if (nh < half[a]) {
                    half[a] = nh;
                    resize = 1;
                }
            }
        }
        if (!resize) return RF_OK;
    }
}

// The extent [lo, hi] of the cells of axis a's points (each point the
// middle of a cell of the axis' spacing); the whole line for an axis
// without spacing.
void cell_span(const WinAxis &A, double *lo, double *hi)
{
    if (A.s == 0.0) {
        *lo = -HUGE_VAL, *hi = HUGE_VAL;
        return;
    }
    *lo = A.x[0] - 0.5 * A.s;
    *hi = A.x[A.n - 1] + 0.5 * A.s;
}

// Share of the cell of width s around x that lies inside [lo, hi]: 1 for
// an axis without spacing.
inline double cell_inside(double x, double s, double lo, double hi)
{
    if (s == 0.0) return 1.0;
    const double a = x - 0.5 * s > lo ? x - 0.5 * s : lo, b = x + 0.5 * s < hi ? x + 0.5 * s : hi;
    return b > a ? (b - a) / s : 0.0;
}

// The mass of the weights in w at points beyond half the window's points
// from its centre along some axis: the window's own outer shell, whose
// ratio to the first tail shell's mass starts the geometric estimate.
double outer_half_mass(const Window &w)
{
    double m = 0.0;
    uint64_t p = 0;
    for (int k = 0; k < w.ax[2].n; k++)
        for (int j = 0; j < w.ax[1].n; j++)
            for (int i = 0; i < w.ax[0].n; i++, p++) {
                const int off[3] = {i + w.ax[0].lo, j + w.ax[1].lo, k + w.ax[2].lo};
                bool out = false;
                for (int a = 0; a < 3; a++) out = out || 2 * std::abs(off[a]) > w.ax[a].hp;
                if (out) m += w.S[p];
            }
    return m;
}

// ---- the refined posterior's own mass inside its ellipsoids
// (rgn_reads_mass): the window's weights are kept, with the marginals in X-Y
// and in Z of the window and of each tail shell; once the refined mean and
// covariance are final, one pass gives each point's squared distance and
// the weighted quantiles the radii. In 3-D the shells' mass counts as lying
// beyond every window point: the window's faces carry at most REF_EDGE of
// the peak (3.5 standard deviations or more along each axis, past the 95 %
// radius), and a point outside the window's box lies at least as far, in
// the Mahalanobis distance, as its offset along the axis it leaves by.

// Lattices of the mass reading: the window, then each tail shell.
constexpr int MASS_LATS = 1 + REF_TAIL_SHELLS;
constexpr size_t MASS_DOUBLES =
    2 * (size_t)REF_SIDE * REF_SIDE * REF_SIDE + MASS_LATS * ((size_t)REF_SIDE * REF_SIDE + REF_SIDE);

struct MassLattice {
    int n[3];            // points along X, Y, Z
    double x0[3], s[3];  // first point and spacing per axis [length] (0: an axis of one point)
    double *xy, *z;      // the weights summed over Z (n[0] n[1], x innermost) and over X and Y (n[2])
};

struct MassPass {
    double *d2, *w;      // REF_SIDE^3 each: per window point its squared distance, and its weight
    uint64_t np;         // points of the window
    MassLattice lat[MASS_LATS];
    int nlat;            // lattices in use
    double beyond;       // the tail shells' mass, in cells of the window
    double *block;       // the one allocation, MASS_DOUBLES
};

int mass_alloc(MassPass *mp)
{
    *mp = MassPass{};
    mp->block = (double *)X_alloc(MASS_DOUBLES, sizeof(double), nullptr);
    if (!mp->block) return RF_MEM;
    const size_t side3 = (size_t)REF_SIDE * REF_SIDE * REF_SIDE;
    mp->d2 = mp->block;
    mp->w = mp->d2 + side3;
    double *at = mp->w + side3;
    for (MassLattice &L : mp->lat) {
        L.xy = at;
        L.z = at + (size_t)REF_SIDE * REF_SIDE;
        at = L.z + REF_SIDE;
    }
    return RF_OK;
}

void mass_free(MassPass *mp)
{
    if (mp->block) X_free(mp->block, MASS_DOUBLES, sizeof(double), nullptr);
    mp->block = nullptr;
}

// Lattice l takes the axes of window w, its marginals cleared.
void mass_lattice(const Window &w, int l, MassPass *mp)
{
    MassLattice &L = mp->lat[l];
    for (int a = 0; a < 3; a++) {
        L.n[a] = w.ax[a].n;
        L.x0[a] = w.ax[a].x[0];
        L.s[a] = w.ax[a].s;
    }
    std::memset(L.xy, 0, (size_t)L.n[0] * L.n[1] * sizeof(double));
    std::memset(L.z, 0, (size_t)L.n[2] * sizeof(double));
    if (l >= mp->nlat) mp->nlat = l + 1;
}

// The window's weights (win_weights) into the pass, and its marginals.
void mass_window(const Window &w, MassPass *mp)
{
    mass_lattice(w, 0, mp);
    mp->np = win_points(w);
    std::memcpy(mp->w, w.S, mp->np * sizeof(double));
    MassLattice &L = mp->lat[0];
    uint64_t p = 0;
    for (int k = 0; k < L.n[2]; k++)
        for (int j = 0; j < L.n[1]; j++)
            for (int i = 0; i < L.n[0]; i++, p++) {
                L.xy[i + L.n[0] * j] += w.S[p];
                L.z[k] += w.S[p];
            }
}

// A tail shell's point of weight wt (in cells of the window) at index m of
// the shell's window w into its lattice; the shell's first point sets the
// lattice up.
void mass_shell_point(const Window &w, int shell, const int *m, double wt, MassPass *mp)
{
    if (shell + 1 >= mp->nlat) mass_lattice(w, shell + 1, mp);
    MassLattice &L = mp->lat[shell + 1];
    L.xy[m[0] + L.n[0] * m[1]] += wt;
    L.z[m[2]] += wt;
    mp->beyond += wt;
}

inline double quad_form(const double P[3][3], const double *u)
{
    double s = 0.0;
    for (int r = 0; r < 3; r++) s += u[r] * (P[r][0] * u[0] + P[r][1] * u[1] + P[r][2] * u[2]);
    return s;
}

// The radii holding the shares lev of the mass, about the refined mean avr
// with the covariance of var: 3-D over the window's points (the shells'
// mass beyond them), 2-D over every lattice's X-Y marginal with the X-Y
// block's distance, 1-D over the Z marginals' cells. An axis without spread
// gets radius 0 (its extent is 0 at any radius).
void mass_radii(MassPass *mp, const double *avr, const double *var, const double (*lev)[3], double (*r2)[3])
{
    double c[3][3], P[3][3], Pxy[3][3];
    rgn_covariance(var, c);
    rgn_precision(c, P);
    double cxy[3][3] = {{c[0][0], c[0][1], 0.0}, {c[1][0], c[1][1], 0.0}, {0.0, 0.0, 0.0}};
    rgn_precision(cxy, Pxy);
    const MassLattice &W0 = mp->lat[0];
    size_t n = 0;
    uint64_t p = 0;
    for (int k = 0; k < W0.n[2]; k++)
        for (int j = 0; j < W0.n[1]; j++)
            for (int i = 0; i < W0.n[0]; i++, p++) {
                const double wt = mp->w[p];  // n <= p: compacted in place
                if (!(wt > 0.0)) continue;
                const double u[3] = {W0.x0[0] + i * W0.s[0] - avr[0], W0.x0[1] + j * W0.s[1] - avr[1],
                                     W0.x0[2] + k * W0.s[2] - avr[2]};
                mp->d2[n] = quad_form(P, u);
                mp->w[n++] = wt;
            }
    for (int l = 0; l < RGN_NLEV; l++) r2[l][0] = rgn_mass_radius2(mp->d2, mp->w, n, mp->beyond, lev[l][0]);
    // In X-Y each cell's squared distance is spread over the cell: read at
    // the cells' centres alone, the mass inside jumps whenever the ellipse
    // passes a centre, and on a window of a few points per standard
    // deviation in the plane that moves the radii by a few per cent.
    // The cells are formed again for each level: the reading consumes them.
    double *cen = mp->d2, *hw = mp->d2 + MASS_LATS * (size_t)REF_SIDE * REF_SIDE;
    for (int l = 0; l < RGN_NLEV; l++) {
        n = 0;
        for (int b = 0; b < mp->nlat; b++) {
            const MassLattice &L = mp->lat[b];
            for (int j = 0; j < L.n[1]; j++)
                for (int i = 0; i < L.n[0]; i++) {
                    const double wt = L.xy[i + L.n[0] * j];
                    if (!(wt > 0.0)) continue;
                    const double u[3] = {L.x0[0] + i * L.s[0] - avr[0], L.x0[1] + j * L.s[1] - avr[1], 0.0};
                    const double gx = Pxy[0][0] * u[0] + Pxy[0][1] * u[1], gy = Pxy[1][0] * u[0] + Pxy[1][1] * u[1];
                    cen[n] = quad_form(Pxy, u);
                    hw[n] = std::hypot(gx * L.s[0], gy * L.s[1]);  // 2 g . (s/2) per axis
                    mp->w[n++] = wt;
                }
        }
        r2[l][1] = rgn_spread_radius2(cen, hw, mp->w, n, 0.0, lev[l][1]);
    }
    double *z = mp->d2, *s = mp->d2 + MASS_LATS * REF_SIDE;
    n = 0;
    for (int b = 0; b < mp->nlat; b++) {
        const MassLattice &L = mp->lat[b];
        for (int k = 0; k < L.n[2]; k++) {
            if (!(L.z[k] > 0.0)) continue;
            z[n] = L.x0[2] + k * L.s[2];
            s[n] = L.s[2];
            mp->w[n++] = L.z[k];
        }
    }
    for (int l = 0; l < RGN_NLEV; l++) {
        const double r = rgn_interval_half(z, s, mp->w, n, avr[2], lev[l][2]);
        r2[l][2] = c[2][2] > 0.0 ? r * r / c[2][2] : 0.0;
    }
}

// What the tail shells found: their count, the estimated share of the mass
// outside the last box (0 when it spans the grid) and its half-widths.
struct Tails {
    int shells;
    double outside;
    double half[3];  // [length]
};

// The tail shells of the window w of Cp integrated out around ml (see
// REF_TAIL), started from its weights (win_weights: exp(Smin - S)) and the
// half-widths half it was made with. visit(x, q, v, m, shell) takes each
// shell point with density: its position, its weight exp(Smin - S) against
// the window's smallest misfit, the volume it stands for, in cells of the
// window (the share of its own cell outside the previous box times the
// cells' ratio), its index m along X, Y, Z in the shell's window (w then
// holds that window's axes) and the shell's number from 0. An axis whose box already reaches the grid on both sides keeps
// its points. Leaves the last shell's misfits in w.
template <class F> Tails tail_shells(const RefineIn *in, Window *w, const double *ml, const double *half, F &&visit)
{
    Tails t{0, 0.0, {half[0], half[1], half[2]}};
    const double Smin = w->Smin;
    double total = 0.0, dv0 = 1.0;
    for (uint64_t p = 0, np = win_points(*w); p < np; p++) total += w->S[p];
    for (int a = 0; a < 3; a++) dv0 *= w->ax[a].s > 0.0 ? w->ax[a].s : 1.0;
    double prev = outer_half_mass(*w);
    t.outside = total > 0.0 ? prev / total : 0.0;  // before any shell: the window's own outer half
    while (t.shells < REF_TAIL_SHELLS) {
        double lo[3], hi[3], s[3];
        bool grows = false;
        for (int a = 0; a < 3; a++) {
            const WinAxis &A = w->ax[a];
            cell_span(A, &lo[a], &hi[a]);
            const double span = (A.N - 1) * A.h;
            if (A.s > 0.0 && !(A.clip_lo && A.clip_hi) && t.half[a] < span) {
                t.half[a] = 2 * t.half[a] < span ? 2 * t.half[a] : span;
                grows = true;
            }
            s[a] = t.half[a] / REF_HALF;
        }
        if (!grows) {
            t.outside = 0.0;  // the box holds the whole grid
            break;
        }
        // The previous box as far as it lies in the grid: a shell counts
        // only the grid's part of its (coarse) cells.
        double glo[3], ghi[3];
        for (int a = 0; a < 3; a++) {
            const WinAxis &A = w->ax[a];
            glo[a] = A.s > 0.0 ? A.g0 : -HUGE_VAL;
            ghi[a] = A.s > 0.0 ? A.g0 + (A.N - 1) * A.h : HUGE_VAL;
            lo[a] = lo[a] > glo[a] ? lo[a] : glo[a];
            hi[a] = hi[a] < ghi[a] ? hi[a] : ghi[a];
        }
        if (win_at(in, 0.0, w, ml, s, REF_HALF) != RF_OK) break;
        ++t.shells;
        double dv = 1.0;
        for (int a = 0; a < 3; a++) dv *= w->ax[a].s > 0.0 ? w->ax[a].s : 1.0;
        const double cells = dv / dv0;
        const WinAxis &X = w->ax[0], &Y = w->ax[1], &Z = w->ax[2];
        double mk = 0.0;
        uint64_t p = 0;
        for (int k = 0; k < Z.n; k++) {
            const double oz = cell_inside(Z.x[k], Z.s, lo[2], hi[2]), gz = cell_inside(Z.x[k], Z.s, glo[2], ghi[2]);
            for (int j = 0; j < Y.n; j++) {
                const double oyz = oz * cell_inside(Y.x[j], Y.s, lo[1], hi[1]);
                const double gyz = gz * cell_inside(Y.x[j], Y.s, glo[1], ghi[1]);
                for (int i = 0; i < X.n; i++, p++) {
                    const double gx = cell_inside(X.x[i], X.s, glo[0], ghi[0]);
                    const double v = cells * (gyz * gx - oyz * cell_inside(X.x[i], X.s, lo[0], hi[0]));
                    const double S = w->S[p];
                    if (!(v > 0.0) || !std::isfinite(S)) continue;
                    const double q = std::exp(Smin - S);
                    if (!(q > 0.0)) continue;
                    const double x[3] = {X.x[i], Y.x[j], Z.x[k]};
                    const int m[3] = {i, j, k};
                    visit(x, q, v, m, t.shells - 1);
                    mk += q * v;
                }
            }
        }
        total += mk;
        const double rho = prev > 0.0 ? mk / prev : 0.0;
        // A tail that does not fall (rho >= 1) holds at least this shell's mass again beyond it.
        t.outside = (rho < 1.0 ? mk * rho / (1.0 - rho) : mk) / total;
        prev = mk;
        if (t.outside <= REF_TAIL) break;
    }
    return t;
}

// The tail shells' moments merged into the window's mean avr and spreads
// var (weights of mass Q, in the window's cells): the shells' sums about
// ml, combined with the window's by the parallel-axis rule. With mp, each
// shell's marginals and mass go to it as well.
Tails tail_moments(const RefineIn *in, Window *w, const double *ml, const double *half, double *avr, double *var,
                   MassPass *mp)
{
    double Q = 0.0;
    for (uint64_t p = 0, np = win_points(*w); p < np; p++) Q += w->S[p];
    double W = 0.0, m1[3] = {0.0, 0.0, 0.0}, m2[6] = {0, 0, 0, 0, 0, 0};
    const Tails t = tail_shells(in, w, ml, half, [&](const double *x, double q, double v, const int *m, int shell) {
        const double wt = q * v;
        if (mp) mass_shell_point(*w, shell, m, wt, mp);
        W += wt;
        for (int a = 0; a < 3; a++) m1[a] += wt * (x[a] - ml[a]);
        cov_add(m2, x[0] - ml[0], x[1] - ml[1], x[2] - ml[2], wt);
    });
    if (!(W > 0.0)) return t;
    double c[3][3];
    rgn_covariance(var, c);
    const double d0[3] = {avr[0] - ml[0], avr[1] - ml[1], avr[2] - ml[2]};
    const double all = Q + W;
    double mu[3];
    for (int a = 0; a < 3; a++) mu[a] = (Q * d0[a] + m1[a]) / all;
    static const int pr[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
    double cv[6];
    for (int r = 0; r < 6; r++) {
        const int i = pr[r][0], k = pr[r][1];
        cv[r] = (Q * (c[i][k] + d0[i] * d0[k]) + m2[r]) / all - mu[i] * mu[k];
    }
    for (int a = 0; a < 3; a++) avr[a] = ml[a] + mu[a];
    cov_to_var(cv, nullptr, var);
    return t;
}

// The marginals of the window's weights: its lattice, each point a cell
// of the window's steps (the grid's own along an axis of one node).
int win_marginals(const Window &w, RefMarg *mg)
{
    int n[3];
    double x0[3], s[3];
    for (int a = 0; a < 3; a++) {
        n[a] = w.ax[a].n;
        x0[a] = w.ax[a].x[0];
        s[a] = w.ax[a].s > 0.0 ? w.ax[a].s : w.ax[a].h;
    }
    return rm_fill(mg, n, x0, s, w.S) == 0 ? RF_OK : RF_MEM;
}

}  // namespace

int refine_window_stats(const RefineIn *in, double cp, const double *ml, const double *sd, const double *probe,
                        RefineStats *st)
{
    Window w;
    int e = win_alloc(in, &w);
    double Sp = HUGE_VAL;
    if (e == RF_OK && probe) {
        const double s0[3] = {0.0, 0.0, 0.0};
        // A probe without a finite misfit lies outside every region (level 1).
        if (win_at(in, cp, &w, probe, s0, 0) == RF_OK) Sp = w.S[0];
    }
    double half[3], edge, avr[3], var[6];
    if (e == RF_OK) e = moments_window(in, cp, &w, ml, sd, half, &edge, avr, var);
    if (e != RF_OK) {
        win_free(&w);
        return e;
    }
    // Each point stands for a cell of the window's spacings (the grid's own
    // along an axis of one node, as create_pdf's cell volume has it).
    double dvw = 1.0;
    for (int a = 0; a < 3; a++) dvw *= w.ax[a].s > 0.0 ? w.ax[a].s : w.ax[a].h;
    const double qp = std::exp(w.Smin - Sp), Smin = w.Smin;
    const uint64_t np = win_points(w);
    const bool integrated = !(cp > 0.0);
    const double k = integrated ? in->k : 1.0;
    double Q = 0.0, Qa = 0.0, m = 0.0, m2 = 0.0, slmin = HUGE_VAL, qinv = 0.0;
    // A point of weight q = exp(Smin - S) standing for v cells of the window.
    auto add = [&](const double *x, double q, double v) {
        const double sl = Smin - std::log(q) - in->prior(3, in->ta, x, in->ca);
        const double wt = q * v;
        Q += wt;
        const double d = sl - m;
        m += wt / Q * d;  // weighted running mean and sum of squares, stable for large S_L
        m2 += wt * d * (sl - m);
        if (q > qp) Qa += wt;
        if (integrated) qinv += wt * std::exp(-sl / k);  // sl = k ln M: q / M
        if (sl < slmin) slmin = sl;
    };
    for (uint64_t p = 0; p < np; p++) {
        const double q = w.S[p];
        if (!(q > 0.0)) continue;
        double x[3];
        win_point(w, p, x);
        add(x, q, 1.0);
    }
    if (integrated)
        tail_shells(in, &w, ml, half, [&](const double *x, double q, double v, const int *, int) { add(x, q, v); });
    st->lnZ = std::log(Q * dvw) - Smin;
    st->E = m;
    st->V = Q > 0.0 ? m2 / Q : 0.0;
    st->slmin = slmin;
    st->level = probe ? Qa / Q : -1.0;
    st->minv = integrated ? qinv / Q : 0.0;
    win_free(&w);
    return RF_OK;
}

// The refinement is a switch written as a number, so that a later mode can
// take the next value; anything else is refused rather than read as on.
void refine_resolution(const RefineIn *in, double res[3])
{
    double f = REF_SUB;
    for (int z = 0; z < REF_ZOOMS; z++) f *= REF_SUB;
    for (int a = 0; a < 3; a++) res[a] = in->h[a] / f;
}

// A refined spread below the resolution along an axis the grid spans (exact
// picks on tables the refinement reads exactly, or a Cp far below the
// picks' errors) is reported at the resolution, with a warning: the answer
// is not known more finely than the step the ml point was searched at.
static void floor_spreads(const RefineIn *in, Pdf *p)
{
    double res[3];
    refine_resolution(in, res);
    char item[160];
    int n = 0, at = 0;
    for (int a = 0; a < 3; a++) {
        if (in->N[a] < 2 || !(p->var[a] < res[a])) continue;
        at += std::snprintf(item + at, sizeof item - at, "%s%c %.3g < %.3g", n ? ", " : "", "XYZ"[a], p->var[a],
                            res[a]);
        p->var[a] = res[a];
        ++n;
    }
    if (n) X_warning(RF_WARN_FLOOR, item);
}

int refine_check(const Data *dat, int ie)
{
    if (dat->lrf == 0 || dat->lrf == 1) return 0;
    char msg[160];
    std::snprintf(msg, sizeof msg, "Value of Lrf= must be 0 (off) or 1 (on) (got %d)", dat->lrf);
    X_error(ie, msg);
    return 1;
}

void refine_view(const Data *dat, pdfA_fn prior, const LikeNorm *like, RefineIn *in)
{
    in->Ns = dat->Ns;
    in->tt = dat->tt;
    const int N[3] = {dat->Nx, dat->Ny, dat->Nz};
    const double g0[3] = {dat->xm, dat->ym, dat->zm}, h[3] = {dat->dx, dat->dy, dat->dz};
    const double ta[3] = {dat->xa, dat->ya, dat->za}, ca[3] = {dat->cme, dat->cme, dat->cmz};
    for (int a = 0; a < 3; a++) {
        in->N[a] = N[a];
        in->g0[a] = g0[a];
        in->h[a] = h[a];
        in->ta[a] = ta[a];
        in->ca[a] = ca[a];
    }
    in->prior = prior;
    in->like = like->rows;
    in->kind = like->kind;
    in->plain = 0;
    in->pcf = dat->pcf;
    in->me = dat->me.on ? &dat->me : nullptr;
    in->to = dat->to;
    in->ip = dat->ip;
    double lnc, q;
    in->k = cpa_factor(dat->ip, dat->Ns, &lnc, &q) == 0 ? (dat->Ns - 1) / q : 0.0;
}

void refine_tables_at(const RefineIn *in, const double *p, double *TT)
{
    int i0, j0, k0;
    double tx, ty, tz;
    cell_of(in->g0[0], in->h[0], in->N[0], p[0], &i0, &tx);
    cell_of(in->g0[1], in->h[1], in->N[1], p[1], &j0, &ty);
    cell_of(in->g0[2], in->h[2], in->N[2], p[2], &k0, &tz);
    const Corner c = corner_of(in, j0, ty, k0, tz);
    for (int s = 0; s < in->Ns; s++) TT[s] = trilinear(in->tt[s], c, i0, i0 + (in->N[0] > 1), tx);
}

int refine_point(const RefineIn *in, double cp, const double *start, const double *sd, Pdf *out, Refined *rf,
                 RefMarg *mg, const double (*lev)[3])
{
    Window w;
    if (win_alloc(in, &w) != RF_OK) {
        win_free(&w);
        return RF_MEM;
    }
    double ml[3], Sml = 0.0, half[3];
    int e = ml_search(in, cp, &w, start, ml, rf->step, &Sml, &rf->moves);
    if (e == RF_OK) e = moments_window(in, cp, &w, ml, sd, half, &rf->edge, out->avr, out->var);
    // The window's marginals, before the tail shells of Cp integrated out
    // take its weights.
    if (e == RF_OK && mg) e = win_marginals(w, mg);
    // The mass reading keeps the window's weights, which the tail shells
    // overwrite, and reads them once the mean and covariance are final.
    MassPass mp{};
    rf->mass = 0;
    if (e == RF_OK && lev) {
        e = mass_alloc(&mp);
        if (e == RF_OK) mass_window(w, &mp);
    }
    rf->shells = 0;
    rf->tail = 0.0;
    if (e == RF_OK && !(cp > 0.0)) {
        const Tails t = tail_moments(in, &w, ml, half, out->avr, out->var, lev ? &mp : nullptr);
        rf->shells = t.shells;
        rf->tail = t.outside;
        for (int a = 0; a < 3; a++) half[a] = t.half[a];
    }
    if (e == RF_OK && lev) {
        mass_radii(&mp, out->avr, out->var, lev, rf->r2);
        rf->mass = 1;
    }
    mass_free(&mp);
    if (e == RF_OK) {
        for (int a = 0; a < 3; a++) {
            rf->half[a] = half[a] / w.ax[a].h;
            out->mll[a] = ml[a];
        }
        out->Sa = Sml;
        refine_tables_at(in, out->mll, out->TT_mll);
        residua_of(in->Ns, out->TT_mll, out->rmll, &out->To_ml, &out->Eo_ml, &out->Rms_ml);
        refine_tables_at(in, out->avr, out->TT_avr);
        residua_of(in->Ns, out->TT_avr, out->ravr, &out->To_av, &out->Eo_av, &out->Rms_av);
    }
    win_free(&w);
    return e;
}

// The station arrays of a refined record (not a density record: no pdf),
// allocated once.
static int refined_arrays(Data *dat, Pdf *p, double *mem)
{
    if (p->TT_mll) return RF_OK;
    const size_t ns = (size_t)(dat->Ns > 0 ? dat->Ns : 0);
    p->TT_mll = (double *)X_alloc(ns, sizeof(double), mem);
    p->TT_avr = (double *)X_alloc(ns, sizeof(double), mem);
    p->rmll = (double *)X_alloc(ns, sizeof(double), mem);
    p->ravr = (double *)X_alloc(ns, sizeof(double), mem);
    return p->TT_mll && p->TT_avr && p->rmll && p->ravr ? RF_OK : RF_MEM;
}

static void free_arrays(const Data *dat, Pdf *p, double *mem)
{
    const size_t ns = (size_t)(dat->Ns > 0 ? dat->Ns : 0);
    X_free(p->TT_mll, ns, sizeof(double), mem);
    X_free(p->TT_avr, ns, sizeof(double), mem);
    X_free(p->rmll, ns, sizeof(double), mem);
    X_free(p->ravr, ns, sizeof(double), mem);
}

// The run's own Cp refines the joint record into psr; each scan row refines
// its own ml node at its own Cp, in a work record of its own.
int refine_run(Data *dat, const RefineIn *in)
{
    const int ie = dat->par ? dat->par->ie : 0;
    dat->rfn.done = 0;
    if (refined_arrays(dat, &dat->psr, &dat->mem) != RF_OK) {
        X_error(ie, RF_ERR_MEM);
        return 1;
    }
    const Pdf *j = &dat->psxyz;
    // The regions of a posterior the closed forms do not fit are read off
    // its mass.
    double lev[RGN_NLEV][3];
    const bool mass = dat->rgn && rgn_reads_mass(dat->ip, dat->cpa);
    if (mass) rgn_mass_levels(dat->cpa, 0.0, lev);
    // Cp integrated out ("Cpa=2") refines the integrated posterior (scale 0).
    int e = refine_point(in, dat->cpa == 2 ? 0.0 : run_cp(dat), j->mll, j->var, &dat->psr, &dat->rfn,
                         dat->rmo ? &dat->rmg : nullptr, mass ? lev : nullptr);
    if (e == RF_OK) floor_spreads(in, &dat->psr);
    if (e == RF_OK && dat->rfn.tail > REF_TAIL) {
        char item[96];
        std::snprintf(item, sizeof item, "%d shells, %.2g of the mass beyond", dat->rfn.shells, dat->rfn.tail);
        X_warning(RF_WARN_TAIL, item);
    }
    if (e == RF_OK && dat->ext && dat->CpN > 0) {
        // Sized for this scan: a record refined again (tests do) may scan more rows.
        X_free(dat->Cpr, (size_t)dat->CprN, sizeof(CPR), &dat->mem);
        dat->Cpr = (CPR *)X_alloc((size_t)dat->CpN, sizeof(CPR), &dat->mem);
        dat->CprN = dat->Cpr ? dat->CpN : 0;
        Pdf row{};
        Refined rf;
        e = dat->Cpr ? refined_arrays(dat, &row, nullptr) : RF_MEM;
        for (int i = 0; i < dat->CpN && e == RF_OK; i++) {
            const CPS *c = &dat->Cps[i];
            const double start[3] = {c->x, c->y, c->z}, sd[3] = {c->ex, c->ey, c->ez};
            e = refine_point(in, c->Cp, start, sd, &row, &rf);
            dat->Cpr[i] = {row.mll[0], row.mll[1], row.mll[2], row.To_ml, row.Rms_ml};
        }
        free_arrays(dat, &row, nullptr);
    }
    if (e != RF_OK) {
        X_error(ie, e == RF_MEM ? RF_ERR_MEM : RF_ERR_NAN);
        return 1;
    }
    dat->rfn.done = 1;
    return 0;
}

double rf_mem_need(const Data *dat)
{
    if (!dat->lrf) return 0.0;
    const double D = sizeof(double), Ns = dat->Ns > 0 ? (double)dat->Ns : 0.0;
    const double nth = omp_get_max_threads(), side = REF_SIDE;
    double b = 4 * Ns * D;                                               // refined record
    if (dat->ext) b += CP_MAX_NUM * (double)sizeof(CPR) + 4 * Ns * D;    // scan rows, their work record
    if (dat->cpa) b += 4 * Ns * D;                                       // the Cp choice's window point
    b += side * side * side * D + nth * Ns * ((1 + XL_SLOTS) * side * D + sizeof(double *));  // window
    if (dat->rmo) b += rm_bytes(REF_SIDE);                               // its marginals
    if (dat->rgn && rgn_reads_mass(dat->ip, dat->cpa)) b += MASS_DOUBLES * D;  // the regions' mass reading
    return b;
}
