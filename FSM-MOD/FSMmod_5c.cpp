// Factored fast sweeping: travel times from a source at its own position
// (not a node), first and second order, for the solver choices of "Fso=".
// Exports FSM_fac3D (the form the modelling stage uses), FSM_fac3D_plain (its
// node-by-node reference) and FSM_fac_work. Depends on the solver record and
// the utility module only. Tests: tests/factored_test.cpp; speed beside the
// node-source solver: bench/factored_bench.cpp.
//
// The equation. With T = T0 * tau, T0 = s0 * |x - xs| the travel time of the
// homogeneous medium of the source's slowness s0, the eikonal |grad T| = s
// becomes |tau * grad T0 + T0 * grad tau| = s. tau is smooth at the source,
// where T has its cone point, so the scheme is exact for a homogeneous model
// and keeps its order near the source (Fomel, Luo and Zhao 2011, J. Comput.
// Phys. 230; second order after Luo, Qian and Burridge 2014).
//
// Slowness. Velocities belong to the nodes, as for the node-source solver
// (its increment dx / v[n]): the update of node n uses s = 1 / v[n], which
// the caller hands over as the node slownesses sl[n], computed once for all
// stations (a division less in every update). Inside the grid the slowness of
// a point is the trilinear interpolation of the node slownesses of its cell;
// s0 is that at the source (a source outside the grid takes it at the nearest
// grid point).
//
// Local update of node n, along each axis a with spacing h = dx (the grid is
// cubic, as for the node-source solver), ga = dT0/da at the node:
//   the upwind neighbour is the one of the two with the smaller T (the lower
//   index on a tie; at an end of the axis the one there is); sigma = +1 when
//   it is at the lower index, -1 when at the higher; its factor tau1.
//   First order:  dT/da ~ p tau - q, p = sigma T0 / h + ga, q = sigma T0 tau1 / h.
//   Second order, when the next node beyond is in the grid, reached and has a
//   T not above tau1's node: dtau/da ~ sigma (3 tau - 4 tau1 + tau2) / (2h),
//   p = sigma 3 T0 / (2h) + ga, q = sigma T0 (4 tau1 - tau2) / (2h).
//   An axis whose neighbour is unreached (tau = +inf) takes no part. A node on
//   the face of the grid towards a source outside it sees, beyond the face, a
//   neighbour with the same tau (zero normal change of tau): p = ga, q = 0,
//   sigma pointing to the source.
// For every set of one, two or three axes the larger root of
//   sum_a (p_a tau - q_a)^2 = s^2
// is a candidate when it is upwind-consistent on every axis of the set,
// sigma_a (p_a tau - q_a) >= 0 (the time grows away from the neighbour). The
// smallest candidate over the seven sets is the update: the first acceptable
// one in any order can be a three-axis root built from wrong-side neighbours
// that is larger than a one-axis root. First order keeps the smaller of it and
// the node's value, so values only decrease; second order starts from the
// settled first-order table and replaces the value by the candidate (with
// the minimum kept, its errors would stay those of first order near the
// source); a node with no candidate keeps its value. Outside the source's
// cell every sigma p > 0, and the smallest candidate is then found without
// trying all seven sets (fac_ordered). A new value is taken only when it
// differs from the old by more than FAC_SETTLED, relative.
//
// Start. The eight corners of the cell that holds the source take the
// straight-ray time, the integral of the trilinear slowness along the segment
// from the source: a cubic in the segment's parameter, so Simpson's rule with
// the midpoint gives it exactly. They are never updated. A source outside the
// grid starts nothing but the faces towards it.
//
// Sweeps and stopping. One iteration is eight Gauss-Seidel sweeps over the
// whole grid, k outer, j, i inner, in the eight combinations of directions
// (z up for the first four, y up for the first two of each four, x up for
// every other one); the first iteration of each order sweeps each octant
// from the source only (fac_range), and the pair of nodes on either side of
// the source along an axis is settled together (fac_visit). Each order
// (first, then second) iterates until the largest change of a time over one
// iteration is below fsm->sd ("Fdt="), after at least three iterations and at
// most fsm->itMax ("Fit="); 0 or less for sd runs them all.
//
// Skipping. A node's update depends only on the nodes of its stencil (the six
// neighbours, and the six at distance two in second order) and, in first
// order, on its own value, which it cannot lower again from an unchanged
// stencil. So a node is updated only when a node of its stencil has changed
// since its last update: a change marks the stencil (in first order only the
// neighbours that would take the changed node as their upwind one), a visit
// clears the mark.
// The marks live in the sign bit of the time (T >= 0), so they cost no
// memory, and are cleared before the solver returns. The skipped updates are exactly those that would change nothing:
// FSM_fac3D and FSM_fac3D_plain give the same bits, iterations and *err.
//
// Bit-identity: every table is the work of one thread, in a fixed order, with
// correctly rounded IEEE arithmetic and no fused multiply-add, so the tables
// do not depend on the thread count.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "../MERO-3D/mero3D_3.h"
#include "FSMmod_5.h"

namespace {

constexpr double FAC_INF = std::numeric_limits<double>::infinity();

// A node takes a new factor only when it differs from its value by more than
// this fraction. Rounding alone moves an update by a few units in the last
// place whenever a neighbour moves, and each such move would wake the
// node's stencil again: the skipping would save little. Chains of such
// refusals add up to below 1e-10 relative along a few hundred nodes.
constexpr double FAC_SETTLED = 1e-12;

// Updates of a pair of nodes beside the source per change (fac_visit): 3
// settles the pair; more measured no faster.
constexpr int FAC_PAIR = 3;

// Nodes whose marks the skipping form tests at once (fac_iteration).
constexpr long FAC_SKIP = 8;

// What every update of one solve shares.
struct FacGrid {
    long N[3];           // nodes along x, y, z
    long st[3];          // node-number stride along x, y, z
    double ih;           // 1 / spacing of every axis
    double s0;           // slowness at the source
    const double *e[3];  // e[a][i]: node coordinate minus source coordinate along axis a
    bool ghost[3][2];    // the face [a][0] (first index) or [a][1] (last) looks at the source
    long c0[3];          // lower corner of the source's cell; -1 when the source is outside
    long cb[3];          // lower corner of the cell that holds the source, clamped into the grid
    long sc[3];          // along each axis, the lower node of the pair the source lies strictly
                         // between; -1 when it lies on a node or outside
};

// The upwind term of one axis with the direction folded in: sigma dT/da ~
// P * tau - Q (P = sigma p, Q = sigma q), upwind-consistent when P tau >= Q.
struct FacAxis {
    double P, Q;
};

inline double fac_abs(double x) { return std::fabs(x); }

// One term of the local update along axis a for the node at index ia with
// number n; false when the axis takes no part. T0c = T0 / h, ga = dT0/da.
template <int ORDER>
inline bool fac_axis(const FacGrid &g, int a, long ia, long n, double T0c, double ga,
                     const double *tt, const double *tau, FacAxis *ax)
{
    const long Na = g.N[a], st = g.st[a];
    const bool lo = ia > 0, hi = ia < Na - 1;
    if (!lo && g.ghost[a][0]) {
        ax->P = ga, ax->Q = 0.0;
        return true;
    }
    if (!hi && g.ghost[a][1]) {
        ax->P = -ga, ax->Q = 0.0;
        return true;
    }
    long m, sg;
    if (lo && (!hi || fac_abs(tt[n - st]) <= fac_abs(tt[n + st])))
        m = n - st, sg = 1;
    else if (hi)
        m = n + st, sg = -1;
    else
        return false;
    const double t1 = tau[m];
    if (!(t1 < FAC_INF)) return false;
    const double sga = sg > 0 ? ga : -ga;
    if (ORDER == 2) {
        const long i2 = ia - 2 * sg;
        if (i2 >= 0 && i2 < Na) {
            const long m2 = m - sg * st;
            const double t2 = tau[m2];
            // Second order where the times grow monotonically towards the
            // node and the difference stays an upwind one (4 tau1 > tau2:
            // behind a slow body tau2 can exceed it, and the root would go
            // negative).
            if (t2 < FAC_INF && fac_abs(tt[m2]) <= fac_abs(tt[m]) && 4.0 * t1 > t2) {
                ax->P = 1.5 * T0c + sga;
                ax->Q = 0.5 * T0c * (4.0 * t1 - t2);
                return true;
            }
        }
    }
    ax->P = T0c + sga;
    ax->Q = T0c * t1;
    return true;
}

// The larger root of sum (P tau - Q)^2 = s^2 over the na axes; +inf when the
// discriminant is negative.
inline double fac_root(const FacAxis *ax, int na, double s2)
{
    double A = 0, B = 0, C = -s2;
    for (int i = 0; i < na; ++i) {
        A += ax[i].P * ax[i].P;
        B += ax[i].P * ax[i].Q;
        C += ax[i].Q * ax[i].Q;
    }
    const double disc = B * B - A * C;
    if (!(disc >= 0.0) || !(A > 0.0)) return FAC_INF;
    return (B + std::sqrt(disc)) / A;
}

inline bool fac_consistent(const FacAxis &x, double t) { return x.P * t - x.Q >= 0.0; }

// A factor is positive; a root that is not is no candidate.
inline double fac_positive(double t) { return t > 0.0 ? t : FAC_INF; }

// The smallest upwind-consistent larger root over all seven axis sets.
inline double fac_all_sets(const FacAxis *ax, int na, double s, double s2)
{
    double best = FAC_INF;
    // One axis: the consistent root is (Q + s) / P, the larger one when P > 0.
    for (int a = 0; a < na; ++a)
        if (ax[a].P > 0.0) {
            const double t = (ax[a].Q + s) / ax[a].P;
            if (t > 0.0 && t < best) best = t;
        }
    for (int a = 0; a < na; ++a)
        for (int b = a + 1; b < na; ++b) {
            const FacAxis pair[2] = {ax[a], ax[b]};
            const double t = fac_root(pair, 2, s2);
            if (t > 0.0 && t < best && fac_consistent(ax[a], t) && fac_consistent(ax[b], t)) best = t;
        }
    if (na == 3) {
        const double t = fac_root(ax, 3, s2);
        if (t > 0.0 && t < best && fac_consistent(ax[0], t) && fac_consistent(ax[1], t) &&
            fac_consistent(ax[2], t))
            best = t;
    }
    return best;
}

// The same minimum when every P > 0 (every node outside the source's cell:
// there r >= h, so T0 / h >= |ga|). Then sum max(P tau - Q, 0)^2 grows with
// tau, the minimum is where it reaches s^2, and it is found by adding the
// axes in the order of their activation points Q / P (compared without
// dividing) until the root stays below the next one: at most one division
// and two roots instead of seven candidates.
inline double fac_ordered(FacAxis *ax, int na, double s, double s2)
{
    // Sort by Q / P: Q_a P_b < Q_b P_a for P > 0.
    auto before = [](const FacAxis &a, const FacAxis &b) { return a.Q * b.P < b.Q * a.P; };
    if (na > 1 && before(ax[1], ax[0])) std::swap(ax[0], ax[1]);
    if (na > 2) {
        if (before(ax[2], ax[1])) std::swap(ax[1], ax[2]);
        if (before(ax[1], ax[0])) std::swap(ax[0], ax[1]);
    }
    // The tests against the next activation point are made before the
    // division, which then is the only one on the path of the result.
    if (na == 1 || (ax[0].Q + s) * ax[1].P <= ax[1].Q * ax[0].P) return fac_positive((ax[0].Q + s) / ax[0].P);
    double A = ax[0].P * ax[0].P + ax[1].P * ax[1].P, B = ax[0].P * ax[0].Q + ax[1].P * ax[1].Q,
           C = ax[0].Q * ax[0].Q + ax[1].Q * ax[1].Q - s2;
    double disc = B * B - A * C;
    if (!(disc >= 0.0)) return FAC_INF;
    double w = B + std::sqrt(disc);
    if (na == 2 || w * ax[2].P <= ax[2].Q * A) return fac_positive(w / A);
    A += ax[2].P * ax[2].P;
    B += ax[2].P * ax[2].Q;
    C += ax[2].Q * ax[2].Q;
    disc = B * B - A * C;
    if (!(disc >= 0.0)) return FAC_INF;
    return fac_positive((B + std::sqrt(disc)) / A);
}

// The smallest acceptable candidate for node (i, j, k) = n, +inf when there is
// none; *T0 receives the node's T0.
template <int ORDER>
inline double fac_update(const FacGrid &g, const double *sl, const double *tt, const double *tau,
                         const long *idx, long n, double *T0)
{
    const double d0 = g.e[0][idx[0]], d1 = g.e[1][idx[1]], d2 = g.e[2][idx[2]];
    const double r = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
    *T0 = g.s0 * r;
    const double T0c = *T0 * g.ih, gr = g.s0 / r;
    const double ga[3] = {gr * d0, gr * d1, gr * d2};
    FacAxis ax[3];
    int na = 0;
    bool pos = true;
    for (int a = 0; a < 3; ++a)
        if (fac_axis<ORDER>(g, a, idx[a], n, T0c, ga[a], tt, tau, &ax[na])) pos = pos && ax[na++].P > 0.0;
    if (na == 0) return FAC_INF;
    const double s = sl[n], s2 = s * s;
    return pos ? fac_ordered(ax, na, s, s2) : fac_all_sets(ax, na, s, s2);
}

// Node n is marked for an update by the sign bit of its time (T >= 0): the
// marks of a node's stencil then fall on the cache lines of the times that
// the updates of its neighbours read anyway.
inline bool fac_marked(double t) { return std::signbit(t); }
inline void fac_mark(double *tt, long m) { tt[m] = -fac_abs(tt[m]); }

// Marks the stencil of node idx = n: the neighbours along each axis, and
// in second order the nodes two away.
template <int ORDER>
inline void fac_mark_stencil(const FacGrid &g, const long *idx, long n, double *tt)
{
    // In first order a neighbour m reads n only when n is the one of its two
    // neighbours along the axis that it takes (the smaller time; the lower
    // index on a tie): with m's other neighbour o earlier than n, m's update
    // is what it was, and o's own changes mark m. Ties are marked.
    const double T = fac_abs(tt[n]);
    for (int a = 0; a < 3; ++a) {
        const long ia = idx[a], Na = g.N[a], st = g.st[a];
        if (ia > 0 && (ORDER == 2 || ia < 2 || T <= fac_abs(tt[n - 2 * st]))) fac_mark(tt, n - st);
        if (ia < Na - 1 && (ORDER == 2 || ia + 2 > Na - 1 || T <= fac_abs(tt[n + 2 * st]))) fac_mark(tt, n + st);
        if (ORDER == 2) {
            if (ia > 1) fac_mark(tt, n - 2 * st);
            if (ia < Na - 2) fac_mark(tt, n + 2 * st);
        }
    }
}

inline bool fac_in_cell(const FacGrid &g, const long *idx)
{
    if (g.c0[0] < 0) return false;
    for (int a = 0; a < 3; ++a)
        if (idx[a] < g.c0[a] || idx[a] > g.c0[a] + 1) return false;
    return true;
}

// The update of node idx = n from factor told: stored, with its stencil
// marked (LOCK), when it is taken. Returns whether it was.
template <int ORDER, bool LOCK>
inline bool fac_relax(const FacGrid &g, const double *sl, double *tt, double *tau, const long *idx,
                      long n, double told, double *dm)
{
    if (fac_in_cell(g, idx)) return false;
    double T0;
    const double t = fac_update<ORDER>(g, sl, tt, tau, idx, n, &T0);
    const bool take = ORDER == 1 ? t < told * (1.0 - FAC_SETTLED)
                                 : t < FAC_INF && fac_abs(t - told) > told * FAC_SETTLED;
    if (!take) return false;
    const double Tn = T0 * t, d = fac_abs(fac_abs(tt[n]) - Tn);
    if (d > *dm) *dm = d;
    tt[n] = Tn;
    tau[n] = t;
    if (LOCK) fac_mark_stencil<ORDER>(g, idx, n, tt);
    return true;
}

// The visit of node idx = n in a sweep: its update when it is marked (or
// always, without LOCK). Returns whether it changed.
//
// The two nodes on either side of the source's coordinate along an axis
// (indices sc and sc + 1, the source strictly between) are each other's
// upwind neighbour along it, since each is the nearer of its neighbours to
// the source. One update per sweep converges such a pair only slowly, and
// every node downstream of the planes they form follows it: five iterations
// and twice the updates where a source on a node needs one. So when one of
// them changes, the pair is updated in turn, up to FAC_PAIR times, which
// settles it within the sweep. Both forms do so; the fixed point is the same.
template <int ORDER, bool LOCK>
inline bool fac_visit(const FacGrid &g, const double *sl, double *tt, double *tau, const long *idx,
                      long n, double *dm)
{
    if (LOCK) {
        if (!fac_marked(tt[n])) return false;
        tt[n] = -tt[n];
    }
    if (!fac_relax<ORDER, LOCK>(g, sl, tt, tau, idx, n, tau[n], dm)) return false;
    for (int a = 0; a < 3; ++a) {
        if (g.sc[a] < 0 || (idx[a] != g.sc[a] && idx[a] != g.sc[a] + 1)) continue;
        long pidx[3] = {idx[0], idx[1], idx[2]};
        pidx[a] = idx[a] == g.sc[a] ? idx[a] + 1 : idx[a] - 1;
        const long m = n + (pidx[a] - idx[a]) * g.st[a];
        for (int rep = 0; rep < FAC_PAIR; ++rep) {
            if (!fac_relax<ORDER, LOCK>(g, sl, tt, tau, pidx, m, tau[m], dm)) break;
            if (!fac_relax<ORDER, LOCK>(g, sl, tt, tau, idx, n, tau[n], dm)) break;
        }
    }
    return true;
}

// The indices [lo, hi] a sweep visits along axis a, in direction up or not.
// The first iteration of each order keeps to the side of the source the
// sweep runs away from, the source's cell included (its upper node for an
// upward sweep, its lower one for a downward one): a node elsewhere would
// only take a value from neighbours on the wrong side, too large, that its
// own sweeps replace, and every such value wakes the nodes after it. Later
// iterations visit the whole axis.
inline void fac_range(const FacGrid &g, int a, bool up, bool first, long *lo, long *hi)
{
    *lo = 0, *hi = g.N[a] - 1;
    if (!first) return;
    if (up)
        *lo = g.cb[a];
    else if (g.cb[a] + 1 < *hi)
        *hi = g.cb[a] + 1;
}

// One iteration: the eight sweeps. Returns whether a factor changed and puts
// the largest time change into *dmax. LOCK skips unmarked nodes.
template <int ORDER, bool LOCK>
bool fac_iteration(const FacGrid &g, const double *sl, double *tt, double *tau, bool first,
                   double *dmax)
{
    bool changed = false;
    double dm = 0.0;
    for (int sw = 0; sw < 8; ++sw) {
        const bool up[3] = {!(sw & 1), !(sw & 2), sw < 4};
        long lo[3], hi[3];
        for (int a = 0; a < 3; ++a) fac_range(g, a, up[a], first, &lo[a], &hi[a]);
        const long nx = hi[0] - lo[0] + 1;
        long idx[3];
        for (long kk = 0; kk <= hi[2] - lo[2]; ++kk) {
            idx[2] = up[2] ? lo[2] + kk : hi[2] - kk;
            for (long jj = 0; jj <= hi[1] - lo[1]; ++jj) {
                idx[1] = up[1] ? lo[1] + jj : hi[1] - jj;
                const long row = idx[1] * g.st[1] + idx[2] * g.st[2];
                for (long ii = 0; ii < nx;) {
                    // Eight nodes at a time are passed over when none is
                    // marked: one test instead of eight unforeseeable
                    // branches, where most nodes have settled. Skipped nodes
                    // change nothing, so nothing gets marked meanwhile.
                    if (LOCK && ii + FAC_SKIP <= nx) {
                        uint64_t u[FAC_SKIP], any = 0;
                        std::memcpy(u, tt + row + (up[0] ? lo[0] + ii : hi[0] - ii - FAC_SKIP + 1), sizeof u);
                        for (long q = 0; q < FAC_SKIP; ++q) any |= u[q];
                        if (!(any >> 63)) {
                            ii += FAC_SKIP;
                            continue;
                        }
                    }
                    const long stop = LOCK && ii + FAC_SKIP <= nx ? ii + FAC_SKIP : ii + 1;
                    for (; ii < stop; ++ii) {
                        idx[0] = up[0] ? lo[0] + ii : hi[0] - ii;
                        changed |= fac_visit<ORDER, LOCK>(g, sl, tt, tau, idx, row + idx[0], &dm);
                    }
                }
            }
        }
    }
    *dmax = dm;
    return changed;
}

// Iterations of one order under the stopping rule; returns their number.
template <int ORDER, bool LOCK>
int fac_phase(const Fsm *fsm, const FacGrid &g, const double *sl, double *tt, double *tau,
              double *err)
{
    bool still = false;  // the last iteration changed nothing: nor will any later one
    for (int l = 0;; ++l) {
        double dm = 0.0;
        if (!still) still = !fac_iteration<ORDER, LOCK>(g, sl, tt, tau, l == 0, &dm) && LOCK;
        *err = dm;
        if (dm < fsm->sd && l >= 2) return l + 1;
        if (l + 1 >= fsm->itMax) return l + 1;
    }
}

// The slowness at point x of the cell with lower corner c (trilinear in the
// node slownesses; an axis of one node has no extent).
double fac_slowness(const Fsm *fsm, const FacGrid &g, const double *sl, const long *c,
                    const double *w)
{
    double s = 0.0;
    for (int b = 0; b < 8; ++b) {
        double wt = 1.0;
        long n = 0;
        for (int a = 0; a < 3; ++a) {
            const int up = (b >> a) & 1;
            if (up && g.N[a] < 2) {
                wt = 0.0;
                break;
            }
            wt *= up ? w[a] : 1.0 - w[a];
            n += (c[a] + up) * g.st[a];
        }
        if (wt != 0.0) s += wt * sl[n];
    }
    (void)fsm;
    return s;
}

// The lower corner of the cell along one axis that holds coordinate x (the
// coordinate clamped into the axis first), and x's weight in it.
void fac_cell(double x, double x0, double h, long Na, long *c, double *w)
{
    if (Na < 2) {
        *c = 0, *w = 0.0;
        return;
    }
    long i = X_x2iL(x, h, x0, (int)Na);
    if (i > Na - 2) i = Na - 2;
    *c = i;
    const double xc = x < x0 ? x0 : (x > x0 + (Na - 1) * h ? x0 + (Na - 1) * h : x);
    *w = (xc - (x0 + i * h)) / h;
}

// Geometry, source slowness, the start values and, for the skipping form,
// the first marks. Returns false when the grid is empty.
bool fac_start(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
               bool lock, FacGrid *g)
{
    const long N[3] = {fsm->Nx, fsm->Ny, fsm->Nz};
    if (N[0] < 1 || N[1] < 1 || N[2] < 1) return false;
    const double x0[3] = {fsm->xm, fsm->ym, fsm->zm}, hs[3] = {fsm->dx, fsm->dy, fsm->dz};
    const unsigned long Nn = fsm->N;
    double *tau = work, *e = work + Nn;
    g->ih = 1.0 / fsm->dx;
    long c[3];
    double w[3];
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
        g->N[a] = N[a];
        g->st[a] = a == 0 ? 1 : (a == 1 ? N[0] : N[0] * N[1]);
        g->e[a] = e;
        for (long i = 0; i < N[a]; ++i) e[i] = (i * hs[a] + x0[a]) - src[a];
        const double last = (N[a] - 1) * hs[a] + x0[a];
        g->ghost[a][0] = src[a] < x0[a];
        g->ghost[a][1] = src[a] > last;
        inside = inside && !g->ghost[a][0] && !g->ghost[a][1];
        fac_cell(src[a], x0[a], hs[a], N[a], &c[a], &w[a]);
        const bool between = N[a] > 1 && w[a] > 0.0 && w[a] < 1.0 && !g->ghost[a][0] && !g->ghost[a][1];
        g->sc[a] = between ? c[a] : -1;
        g->cb[a] = c[a];
        e += N[a];
    }
    g->s0 = fac_slowness(fsm, *g, sl, c, w);
    for (unsigned long n = 0; n < Nn; ++n) tau[n] = FAC_INF;
    g->c0[0] = g->c0[1] = g->c0[2] = -1;
    if (inside) {
        for (int a = 0; a < 3; ++a) g->c0[a] = c[a];
        for (int b = 0; b < 8; ++b) {
            long idx[3];
            bool in = true;
            for (int a = 0; a < 3; ++a) {
                idx[a] = c[a] + ((b >> a) & 1);
                in = in && idx[a] < N[a];
            }
            if (!in) continue;
            const long n = idx[0] * g->st[0] + idx[1] * g->st[1] + idx[2] * g->st[2];
            const double d[3] = {g->e[0][idx[0]], g->e[1][idx[1]], g->e[2][idx[2]]};
            const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            double wm[3];
            for (int a = 0; a < 3; ++a) wm[a] = N[a] < 2 ? 0.0 : w[a] + 0.5 * ((b >> a & 1) - w[a]);
            const double sm = fac_slowness(fsm, *g, sl, c, wm);
            const double T = r * (g->s0 + 4.0 * sm + sl[n]) / 6.0;
            tt[n] = T;
            tau[n] = r > 0.0 ? T / (g->s0 * r) : 1.0;
        }
    }
    if (!lock) return true;
    // The first marks: the nodes whose stencil holds a corner, and the faces
    // towards an outside source. Every other node has only unreached
    // neighbours at first, which give no candidate.
    for (long k = 0; k < N[2]; ++k)
        for (long j = 0; j < N[1]; ++j)
            for (long i = 0; i < N[0]; ++i) {
                const long idx[3] = {i, j, k}, n = i + j * g->st[1] + k * g->st[2];
                bool seed = false;
                for (int a = 0; a < 3; ++a) {
                    if ((idx[a] == 0 && g->ghost[a][0]) || (idx[a] == N[a] - 1 && g->ghost[a][1]))
                        seed = true;
                    if (inside) {
                        bool near = true;
                        for (int b = 0; b < 3; ++b) {
                            const long lo = c[b] - (b == a ? 1 : 0), hi = c[b] + 1 + (b == a ? 1 : 0);
                            near = near && idx[b] >= lo && idx[b] <= hi;
                        }
                        seed = seed || near;
                    }
                }
                if (seed && !fac_in_cell(*g, idx)) fac_mark(tt, n);
            }
    return true;
}

void fac_mark_all(const FacGrid &g, double *tt, unsigned long N)
{
    (void)g;
    for (unsigned long n = 0; n < N; ++n) fac_mark(tt, (long)n);
}

template <bool LOCK>
int fac_solve(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
              double *err)
{
    FacGrid g;
    if (!fac_start(fsm, sl, src, tt, work, LOCK, &g)) return 0;
    double *tau = work;
    int it = fsm->itMax;  // no sweep at all for itMax <= 0
    if (it > 0) {
        it = fac_phase<1, LOCK>(fsm, g, sl, tt, tau, err);
        if (fsm->so == FSM_SO_FAC2) {
            if (LOCK) fac_mark_all(g, tt, fsm->N);
            it += fac_phase<2, LOCK>(fsm, g, sl, tt, tau, err);
        }
    }
    // The marks still set: a table holds no sign bits.
    if (LOCK)
        for (unsigned long n = 0; n < fsm->N; ++n) tt[n] = fac_abs(tt[n]);
    return it;
}

}  // namespace

unsigned long FSM_fac_work(const Fsm *fsm)
{
    return fsm->N + (unsigned long)(fsm->Nx > 0 ? fsm->Nx : 0) +
           (unsigned long)(fsm->Ny > 0 ? fsm->Ny : 0) + (unsigned long)(fsm->Nz > 0 ? fsm->Nz : 0);
}

int FSM_fac3D(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
              double *err)
{
    return fac_solve<true>(fsm, sl, src, tt, work, err);
}

int FSM_fac3D_plain(const Fsm *fsm, const double *sl, const double *src, double *tt,
                    double *work, double *err)
{
    return fac_solve<false>(fsm, sl, src, tt, work, err);
}
