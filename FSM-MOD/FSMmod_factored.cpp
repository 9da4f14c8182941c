// Factored fast sweeping: travel times from a source at its own position
// (not a node), first and second order, for the solver choices of "Fso=".
// Exports FSM_fac3D (one table on one thread), FSM_fac3D_team (one table shared
// by a team of threads), FSM_fac3D_plain (their node-by-node reference),
// FSM_fac3D_counted (either, counting its updates, for the benchmarks) and
// FSM_fac_work, which the solver plan chooses among and sizes. Depends on the solver
// record, the utility module and OpenMP only. Tests: tests/factored_test.cpp.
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
// memory, and are cleared before the solver returns. A row is first tested
// as a whole (one pass over its signs), then eight nodes at a time; once the
// first sweeps have passed, most rows hold no mark. The skipping form's
// update decides the tests of the node's place once per row (see "the
// skipping form's updates" below). The skipped updates are exactly those that would change nothing:
// FSM_fac3D and FSM_fac3D_plain give the same bits, iterations and *err.
//
// Bit-identity: FSM_fac3D's table is the work of one thread, in a fixed order,
// with correctly rounded IEEE arithmetic and no fused multiply-add, so the
// tables do not depend on the thread count. FSM_fac3D_team splits the rows of
// each plane between the threads of a team, pipelined over the planes, and
// keeps the sequential order of every access that can change a result (the
// proof is above fac_team_iteration): the same bits at every thread count.
//
// Vectors: the updates are not put on vector lanes. The nodes that are
// updated are few and scattered once the first sweeps have passed (most
// visits end at the mark test), the candidate rule branches on the axes'
// order, and a neighbour's value depends on the update just before it along
// the row, so lanes would have to run along y or z, across the marks.
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <cstring>
#include <limits>
#include <utility>

#include "../MERO-3D/mero3D_2.h"
#include "../MERO-3D/mero3D_3.h"
#include "../MERO-3D/mero3D_simd.h"
#include "FSMmod_5.h"
#include "FSMmod_internal.h"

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
    unsigned long *count;  // count[o - 1]: the updates computed in order o; null: not counted
};

// The upwind term of one axis with the direction folded in: sigma dT/da ~
// P * tau - Q (P = sigma p, Q = sigma q), upwind-consistent when P tau >= Q.
struct FacAxis {
    double P, Q;
};

X_SIMD_INLINE double fac_abs(double x) { return std::fabs(x); }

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
X_SIMD_INLINE double fac_positive(double t) { return t > 0.0 ? t : FAC_INF; }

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

// fac_ordered of three axes held in registers, an axis that takes no part
// given the activation point +inf (P = 1, Q = +inf): it sorts after the
// others, and the tests against its activation point pass, so the result is
// fac_ordered's over the axes that take part (+inf when none does).
X_SIMD_INLINE double fac_ordered3(FacAxis a0, FacAxis a1, FacAxis a2, double s, double s2)
{
    auto before = [](const FacAxis &a, const FacAxis &b) { return a.Q * b.P < b.Q * a.P; };
    if (before(a1, a0)) std::swap(a0, a1);
    if (before(a2, a1)) std::swap(a1, a2);
    if (before(a1, a0)) std::swap(a0, a1);
    if ((a0.Q + s) * a1.P <= a1.Q * a0.P) return fac_positive((a0.Q + s) / a0.P);
    double A = a0.P * a0.P + a1.P * a1.P, B = a0.P * a0.Q + a1.P * a1.Q, C = a0.Q * a0.Q + a1.Q * a1.Q - s2;
    double disc = B * B - A * C;
    if (!(disc >= 0.0)) return FAC_INF;
    const double w = B + std::sqrt(disc);
    if (w * a2.P <= a2.Q * A) return fac_positive(w / A);
    A += a2.P * a2.P;
    B += a2.P * a2.Q;
    C += a2.Q * a2.Q;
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
X_SIMD_INLINE bool fac_marked(double t) { return std::signbit(t); }
X_SIMD_INLINE void fac_mark(double *tt, long m)
{
    // -|t|: the sign bit set (one or of the bits).
    uint64_t u;
    std::memcpy(&u, tt + m, sizeof u);
    u |= 1ull << 63;
    std::memcpy(tt + m, &u, sizeof u);
}

// The marks of a team's rows by the block edges (fac_team_iteration): kept
// out of the times, in bytes that each have one writer at a time.
struct FacMarks {
    const char *av;       // av[j]: the marks of row j are kept here
    unsigned char *own;   // own[n]: node n is marked, by the thread of its row
    unsigned char *fore;  // fore[n]: node n is marked, by the thread of the block beside
    long b0, b1;          // the rows [b0, b1) of the calling thread
};

// Marks node m of row jm (in a team, in the bytes when jm is flagged).
template <bool TEAM>
inline void fac_put(double *tt, long m, long jm, const FacMarks *mk)
{
    if (TEAM && mk->av[jm])
        (jm >= mk->b0 && jm < mk->b1 ? mk->own : mk->fore)[m] = 1;
    else
        fac_mark(tt, m);
}

// Marks the stencil of node idx = n: the neighbours along each axis, and
// in second order the nodes two away.
template <int ORDER, bool TEAM>
inline void fac_mark_stencil(const FacGrid &g, const long *idx, long n, double *tt, const FacMarks *mk)
{
    // In first order a neighbour m reads n only when n is the one of its two
    // neighbours along the axis that it takes (the smaller time; the lower
    // index on a tie): with m's other neighbour o earlier than n, m's update
    // is what it was, and o's own changes mark m. Ties are marked. In a team
    // a neighbour in another thread's rows is marked without the test, which
    // would read a row two away, beyond those the team lets a thread read.
    const double T = fac_abs(tt[n]);
    for (int a = 0; a < 3; ++a) {
        const long ia = idx[a], Na = g.N[a], st = g.st[a], dj = a == 1 ? 1 : 0, j = idx[1];
        const bool test_lo = !TEAM || (j - dj >= mk->b0), test_hi = !TEAM || (j + dj < mk->b1);
        if (ia > 0 && (ORDER == 2 || ia < 2 || !test_lo || T <= fac_abs(tt[n - 2 * st])))
            fac_put<TEAM>(tt, n - st, j - dj, mk);
        if (ia < Na - 1 && (ORDER == 2 || ia + 2 > Na - 1 || !test_hi || T <= fac_abs(tt[n + 2 * st])))
            fac_put<TEAM>(tt, n + st, j + dj, mk);
        if (ORDER == 2) {
            if (ia > 1) fac_put<TEAM>(tt, n - 2 * st, j - 2 * dj, mk);
            if (ia < Na - 2) fac_put<TEAM>(tt, n + 2 * st, j + 2 * dj, mk);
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

// Whether update t of node n (T0 its T0) replaces its factor told: then
// stored, its change entered into *dm.
template <int ORDER>
X_SIMD_INLINE bool fac_take(double t, double told, double T0, long n, double *tt, double *tau, double *dm)
{
    const bool take = ORDER == 1 ? t < told * (1.0 - FAC_SETTLED)
                                 : t < FAC_INF && fac_abs(t - told) > told * FAC_SETTLED;
    if (!take) return false;
    const double Tn = T0 * t, d = fac_abs(fac_abs(tt[n]) - Tn);
    if (d > *dm) *dm = d;
    tt[n] = Tn;
    tau[n] = t;
    return true;
}

// The update of node idx = n from factor told: stored, with its stencil
// marked (LOCK), when it is taken. Returns whether it was.
template <int ORDER, bool LOCK, bool TEAM>
inline bool fac_relax(const FacGrid &g, const double *sl, double *tt, double *tau, const long *idx,
                      long n, double told, double *dm, const FacMarks *mk)
{
    if (fac_in_cell(g, idx)) return false;
    if (g.count) ++g.count[ORDER - 1];
    double T0;
    const double t = fac_update<ORDER>(g, sl, tt, tau, idx, n, &T0);
    if (!fac_take<ORDER>(t, told, T0, n, tt, tau, dm)) return false;
    if (LOCK) fac_mark_stencil<ORDER, TEAM>(g, idx, n, tt, mk);
    return true;
}

// The visit of node idx = n in a sweep: its update when it is marked (or
// always, without LOCK); bytes holds its marks in a team (fac_put). Returns
// whether it changed.
//
// The two nodes on either side of the source's coordinate along an axis
// (indices sc and sc + 1, the source strictly between) are each other's
// upwind neighbour along it, since each is the nearer of its neighbours to
// the source. One update per sweep converges such a pair only slowly, and
// every node downstream of the planes they form follows it: five iterations
// and twice the updates where a source on a node needs one. So when one of
// them changes, the pair is updated in turn, up to FAC_PAIR times, which
// settles it within the sweep. Both forms do so; the fixed point is the same.
template <int ORDER, bool LOCK, bool TEAM>
inline void fac_pairs(const FacGrid &g, const double *sl, double *tt, double *tau, const long *idx, long n,
                      double *dm, const FacMarks *mk)
{
    for (int a = 0; a < 3; ++a) {
        if (g.sc[a] < 0 || (idx[a] != g.sc[a] && idx[a] != g.sc[a] + 1)) continue;
        long pidx[3] = {idx[0], idx[1], idx[2]};
        pidx[a] = idx[a] == g.sc[a] ? idx[a] + 1 : idx[a] - 1;
        const long m = n + (pidx[a] - idx[a]) * g.st[a];
        for (int rep = 0; rep < FAC_PAIR; ++rep) {
            if (!fac_relax<ORDER, LOCK, TEAM>(g, sl, tt, tau, pidx, m, tau[m], dm, mk)) break;
            if (!fac_relax<ORDER, LOCK, TEAM>(g, sl, tt, tau, idx, n, tau[n], dm, mk)) break;
        }
    }
}

template <int ORDER, bool LOCK, bool TEAM = false>
inline bool fac_visit(const FacGrid &g, const double *sl, double *tt, double *tau, const long *idx,
                      long n, double *dm, const FacMarks *mk = nullptr, bool bytes = false)
{
    if (LOCK && TEAM && bytes) {
        if (!(mk->own[n] | mk->fore[n])) return false;
        mk->own[n] = mk->fore[n] = 0;
    } else if (LOCK) {
        if (!fac_marked(tt[n])) return false;
        tt[n] = -tt[n];
    }
    if (!fac_relax<ORDER, LOCK, TEAM>(g, sl, tt, tau, idx, n, tau[n], dm, mk)) return false;
    fac_pairs<ORDER, LOCK, TEAM>(g, sl, tt, tau, idx, n, dm, mk);
    return true;
}

// ---------------------------------------------------------------- the skipping form's updates
//
// The skipping form updates a node with the operations of fac_relax, in the
// same order, so with the same bits, but decides the tests of the node's
// place once per row where it can: the row's offsets and its place along y
// and z (FacRow), and along each axis of a node at least two nodes inside
// both faces (inner) the upwind choice without the tests of the faces, which
// are then decided. An axis without a reached neighbour enters the ordered
// root with the activation point Q / P = +inf (P = 1, Q = +inf): it sorts
// last and every test against it passes, so the root is that of the axes
// that take part (+inf when none does), as fac_update gives it. The general
// form costs about a third more instructions per update.

// What the updates of one row share.
struct FacRow {
    double d1, d2;  // node offsets from the source along y and z
    double q1, q2;  // their squares
    bool in1, in2;  // the row lies two nodes or more inside the faces along y, along z
    bool cell;      // the row holds corners of the source cell (at i = c0[0], c0[0] + 1)
    bool pair;      // the row is one of a pair along y or z (fac_pairs)
    bool mark;      // an inner node's stencil marks go into the times (its rows j - 2 .. j + 2
                    // along y are the calling thread's, none flagged in a team)
};

X_SIMD_INLINE bool fac_inner(long ia, long Na) { return ia >= 2 && ia <= Na - 3; }

// The row at idx[1] = j, idx[2] = k; mk: the calling thread's rows in a team.
template <bool TEAM>
X_SIMD_INLINE FacRow fac_row_info(const FacGrid &g, const long *idx, const FacMarks *mk)
{
    const long j = idx[1], k = idx[2];
    FacRow rw;
    rw.d1 = g.e[1][j], rw.d2 = g.e[2][k];
    rw.q1 = rw.d1 * rw.d1, rw.q2 = rw.d2 * rw.d2;
    rw.in1 = fac_inner(j, g.N[1]), rw.in2 = fac_inner(k, g.N[2]);
    rw.cell = g.c0[0] >= 0 && j >= g.c0[1] && j <= g.c0[1] + 1 && k >= g.c0[2] && k <= g.c0[2] + 1;
    rw.pair = (g.sc[1] >= 0 && (j == g.sc[1] || j == g.sc[1] + 1)) ||
              (g.sc[2] >= 0 && (k == g.sc[2] || k == g.sc[2] + 1));
    rw.mark = rw.in1 && rw.in2;
    if (TEAM && rw.mark) {
        rw.mark = j - 2 >= mk->b0 && j + 2 < mk->b1;
        for (long q = j - 2; q <= j + 2 && rw.mark; ++q) rw.mark = !mk->av[q];
    }
    return rw;
}

// One axis of node n (index ia along axis a, stride st): P and Q as
// fac_axis gives them, or the activation point +inf when it takes no part.
template <int ORDER>
X_SIMD_INLINE void fac_axis_fast(const FacGrid &g, int a, bool inner, long ia, long n, double T0c, double ga,
                          const double *tt, const double *tau, FacAxis *ax)
{
    if (!inner) {
        if (!fac_axis<ORDER>(g, a, ia, n, T0c, ga, tt, tau, ax)) ax->P = 1.0, ax->Q = FAC_INF;
        return;
    }
    const long st = g.st[a];
    const double tl = fac_abs(tt[n - st]), th = fac_abs(tt[n + st]);
    const bool low = tl <= th;
    const long m = low ? n - st : n + st;
    const double t1 = tau[m], sga = low ? ga : -ga;
    if (!(t1 < FAC_INF)) {
        ax->P = 1.0, ax->Q = FAC_INF;
        return;
    }
    if (ORDER == 2) {
        const long m2 = low ? n - 2 * st : n + 2 * st;
        const double t2 = tau[m2];
        if (t2 < FAC_INF && fac_abs(tt[m2]) <= (low ? tl : th) && 4.0 * t1 > t2) {
            ax->P = 1.5 * T0c + sga;
            ax->Q = 0.5 * T0c * (4.0 * t1 - t2);
            return;
        }
    }
    ax->P = T0c + sga;
    ax->Q = T0c * t1;
}

// fac_update for node n at idx in row rw (in0: inner along x).
template <int ORDER>
X_SIMD_INLINE double fac_update_fast(const FacGrid &g, const double *sl, const double *tt, const double *tau,
                              const FacRow &rw, const long *idx, bool in0, long n, double *T0)
{
    const double d0 = g.e[0][idx[0]];
    const double r = std::sqrt(d0 * d0 + rw.q1 + rw.q2);
    *T0 = g.s0 * r;
    const double T0c = *T0 * g.ih, gr = g.s0 / r;
    FacAxis ax[3];
    fac_axis_fast<ORDER>(g, 0, in0, idx[0], n, T0c, gr * d0, tt, tau, &ax[0]);
    fac_axis_fast<ORDER>(g, 1, rw.in1, idx[1], n, T0c, gr * rw.d1, tt, tau, &ax[1]);
    fac_axis_fast<ORDER>(g, 2, rw.in2, idx[2], n, T0c, gr * rw.d2, tt, tau, &ax[2]);
    const double s = sl[n], s2 = s * s;
    if (ax[0].P > 0.0 && ax[1].P > 0.0 && ax[2].P > 0.0) return fac_ordered3(ax[0], ax[1], ax[2], s, s2);
    // A P at or below zero: every set of the axes that take part is tried.
    FacAxis in[3];
    int na = 0;
    for (int a = 0; a < 3; ++a)
        if (ax[a].Q < FAC_INF) in[na++] = ax[a];
    return na ? fac_all_sets(in, na, s, s2) : FAC_INF;
}

// fac_mark_stencil of a node inner along every axis whose marks go into the times.
template <int ORDER>
X_SIMD_INLINE void fac_mark_inner(const FacGrid &g, long n, double *tt)
{
    const double T = fac_abs(tt[n]);
    for (int a = 0; a < 3; ++a) {
        const long st = g.st[a];
        if (ORDER == 2 || T <= fac_abs(tt[n - 2 * st])) fac_mark(tt, n - st);
        if (ORDER == 2 || T <= fac_abs(tt[n + 2 * st])) fac_mark(tt, n + st);
        if (ORDER == 2) {
            fac_mark(tt, n - 2 * st);
            fac_mark(tt, n + 2 * st);
        }
    }
}

// fac_relax<ORDER, true, TEAM> of node idx = n in row rw.
template <int ORDER, bool TEAM>
X_SIMD_INLINE bool fac_relax_fast(const FacGrid &g, const double *sl, double *tt, double *tau, const FacRow &rw,
                           const long *idx, long n, double *dm, const FacMarks *mk)
{
    if (rw.cell && (idx[0] == g.c0[0] || idx[0] == g.c0[0] + 1)) return false;
    if (g.count) ++g.count[ORDER - 1];
    const bool in0 = fac_inner(idx[0], g.N[0]);
    const double told = tau[n];
    double T0;
    const double t = fac_update_fast<ORDER>(g, sl, tt, tau, rw, idx, in0, n, &T0);
    if (!fac_take<ORDER>(t, told, T0, n, tt, tau, dm)) return false;
    if (in0 && rw.mark)
        fac_mark_inner<ORDER>(g, n, tt);
    else
        fac_mark_stencil<ORDER, TEAM>(g, idx, n, tt, mk);
    return true;
}

// fac_pairs<ORDER, true, TEAM> of node idx = n in row rw.
template <int ORDER, bool TEAM>
inline void fac_pairs_fast(const FacGrid &g, const double *sl, double *tt, double *tau, const FacRow &rw,
                           const long *idx, long n, double *dm, const FacMarks *mk)
{
    for (int a = 0; a < 3; ++a) {
        if (g.sc[a] < 0 || (idx[a] != g.sc[a] && idx[a] != g.sc[a] + 1)) continue;
        long pidx[3] = {idx[0], idx[1], idx[2]};
        pidx[a] = idx[a] == g.sc[a] ? idx[a] + 1 : idx[a] - 1;
        const long m = n + (pidx[a] - idx[a]) * g.st[a];
        const FacRow rp = a == 0 ? rw : fac_row_info<TEAM>(g, pidx, mk);
        for (int rep = 0; rep < FAC_PAIR; ++rep) {
            if (!fac_relax_fast<ORDER, TEAM>(g, sl, tt, tau, rp, pidx, m, dm, mk)) break;
            if (!fac_relax_fast<ORDER, TEAM>(g, sl, tt, tau, rw, idx, n, dm, mk)) break;
        }
    }
}

// fac_visit<ORDER, true, TEAM> of node idx = n in row rw.
template <int ORDER, bool TEAM>
X_SIMD_INLINE bool fac_visit_fast(const FacGrid &g, const double *sl, double *tt, double *tau, const FacRow &rw,
                           const long *idx, long n, double *dm, const FacMarks *mk, bool bytes)
{
    if (TEAM && bytes) {
        if (!(mk->own[n] | mk->fore[n])) return false;
        mk->own[n] = mk->fore[n] = 0;
    } else {
        if (!fac_marked(tt[n])) return false;
        tt[n] = -tt[n];
    }
    if (!fac_relax_fast<ORDER, TEAM>(g, sl, tt, tau, rw, idx, n, dm, mk)) return false;
    if (rw.pair || (g.sc[0] >= 0 && (idx[0] == g.sc[0] || idx[0] == g.sc[0] + 1)))
        fac_pairs_fast<ORDER, TEAM>(g, sl, tt, tau, rw, idx, n, dm, mk);
    return true;
}

// Whether a node of the len nodes from number a is marked (in the team's
// bytes when bytes).
template <bool TEAM>
X_SIMD_INLINE bool fac_row_marked(const double *tt, const FacMarks *mk, bool bytes, long a, long len)
{
    if (TEAM && bytes) {
        unsigned char b = 0;
        for (long q = a; q < a + len; ++q) b |= mk->own[q] | mk->fore[q];
        return b != 0;
    }
    uint64_t any = 0;
    for (long q = a; q < a + len; ++q) {
        uint64_t u;
        std::memcpy(&u, tt + q, sizeof u);
        any |= u;
    }
    return any >> 63;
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

// The visits of one row, idx[1] = j, idx[2] = k, number row of its node i = 0,
// along x from lo to hi, upwards or not; bytes: its marks are in mk's bytes.
// Returns whether a factor changed.
template <int ORDER, bool LOCK, bool TEAM = false>
X_SIMD_INLINE bool fac_row(const FacGrid &g, const double *sl, double *tt, double *tau, bool up, long lo,
                    long hi, long *idx, long row, double *dm, const FacMarks *mk = nullptr,
                    bool bytes = false)
{
    bool changed = false;
    const long nx = hi - lo + 1;
    const bool skip = LOCK;
    // A row without a mark is passed over at once: after the first sweeps
    // most are, and one pass over the row's signs (or bytes) costs a fifth
    // of its eight-node tests.
    if (LOCK && !fac_row_marked<TEAM>(tt, mk, bytes, row + lo, nx)) return false;
    const FacRow rw = LOCK ? fac_row_info<TEAM>(g, idx, mk) : FacRow{};
    for (long ii = 0; ii < nx;) {
        // Eight nodes at a time are passed over when none is marked: one
        // test instead of eight unforeseeable branches, where most nodes
        // have settled. Skipped nodes change nothing, so nothing gets marked
        // meanwhile.
        if (skip && ii + FAC_SKIP <= nx) {
            const long at = row + (up ? lo + ii : hi - ii - FAC_SKIP + 1);
            uint64_t u[FAC_SKIP], any = 0;
            if (TEAM && bytes) {
                std::memcpy(&u[0], mk->own + at, FAC_SKIP);
                std::memcpy(&u[1], mk->fore + at, FAC_SKIP);
                any = (u[0] | u[1]) ? ~0ull : 0;
            } else {
                std::memcpy(u, tt + at, sizeof u);
                for (long q = 0; q < FAC_SKIP; ++q) any |= u[q];
            }
            if (!(any >> 63)) {
                ii += FAC_SKIP;
                continue;
            }
        }
        const long stop = skip && ii + FAC_SKIP <= nx ? ii + FAC_SKIP : ii + 1;
        for (; ii < stop; ++ii) {
            idx[0] = up ? lo + ii : hi - ii;
            if (LOCK)
                changed |= fac_visit_fast<ORDER, TEAM>(g, sl, tt, tau, rw, idx, row + idx[0], dm, mk, bytes);
            else
                changed |= fac_visit<ORDER, LOCK, TEAM>(g, sl, tt, tau, idx, row + idx[0], dm, mk, bytes);
        }
    }
    return changed;
}

// The direction of each axis in sweep sw of the eight.
inline void fac_directions(int sw, bool *up)
{
    up[0] = !(sw & 1), up[1] = !(sw & 2), up[2] = sw < 4;
}

// Sweep sw's directions and, per axis, the index range it visits.
inline void fac_sweep_box(const FacGrid &g, int sw, bool first, bool *up, long *lo, long *hi)
{
    fac_directions(sw, up);
    for (int a = 0; a < 3; ++a) fac_range(g, a, up[a], first, &lo[a], &hi[a]);
}

// One iteration: the eight sweeps. Returns whether a factor changed and puts
// the largest time change into *dmax. LOCK skips unmarked nodes.
template <int ORDER, bool LOCK>
X_SIMD_INLINE bool fac_sweeps(const FacGrid &g, const double *sl, double *tt, double *tau, bool first,
                   double *dmax)
{
    bool changed = false;
    double dm = 0.0;
    for (int sw = 0; sw < 8; ++sw) {
        bool up[3];
        long lo[3], hi[3];
        fac_sweep_box(g, sw, first, up, lo, hi);
        long idx[3];
        for (long kk = 0; kk <= hi[2] - lo[2]; ++kk) {
            idx[2] = up[2] ? lo[2] + kk : hi[2] - kk;
            for (long jj = 0; jj <= hi[1] - lo[1]; ++jj) {
                idx[1] = up[1] ? lo[1] + jj : hi[1] - jj;
                const long row = idx[1] * g.st[1] + idx[2] * g.st[2];
                changed |= fac_row<ORDER, LOCK>(g, sl, tt, tau, up[0], lo[0], hi[0], idx, row, &dm);
            }
        }
    }
    *dmax = dm;
    return changed;
}
// The iteration compiled for the x86-64 baseline and, where the processor
// has it, for AVX2 (fac_solve_skipping), whose three-operand instructions
// take an eighth fewer per update. Both do the same IEEE arithmetic (no
// fused multiply-add), so they give the same bits; the lane override
// (X_simd_lanes, HOLVEC_SIMD_LANES=2) keeps to the baseline. Everything an
// update calls is inlined (X_SIMD_INLINE) so that it is compiled into each.
template <int ORDER, bool LOCK>
bool fac_iteration(const FacGrid &g, const double *sl, double *tt, double *tau, bool first, double *dmax)
{
    return fac_sweeps<ORDER, LOCK>(g, sl, tt, tau, first, dmax);
}

#if X_HAVE_AVX2
template <int ORDER>
X_AVX2 bool fac_iteration_avx2(const FacGrid &g, const double *sl, double *tt, double *tau, bool first,
                               double *dmax)
{
    return fac_sweeps<ORDER, true>(g, sl, tt, tau, first, dmax);
}
#endif

// Iterations of one order under the stopping rule; returns their number.
// AVX: the skipping form's iterations in their AVX2 form.
template <int ORDER, bool LOCK, bool AVX = false>
int fac_phase(const Fsm *fsm, const FacGrid &g, const double *sl, double *tt, double *tau,
              double *err)
{
    bool still = false;  // the last iteration changed nothing: nor will any later one
    for (int l = 0;; ++l) {
        double dm = 0.0;
        if (!still) {
#if X_HAVE_AVX2
            if constexpr (AVX)
                still = !fac_iteration_avx2<ORDER>(g, sl, tt, tau, l == 0, &dm);
            else
#endif
                still = !fac_iteration<ORDER, LOCK>(g, sl, tt, tau, l == 0, &dm) && LOCK;
        }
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

// The start time of corner b (bit a: the upper node along axis a) of the
// source's cell, at distance r from the source with node slowness sn:
// Simpson's rule over the straight ray in the trilinear slowness, the cell's
// lower corner c and the source's weights w in it. The sweeps never change it.
double fac_corner_time(const Fsm *fsm, const FacGrid &g, const double *sl, const long *c, const double *w,
                       int b, double r, double sn)
{
    double wm[3];
    for (int a = 0; a < 3; ++a) wm[a] = g.N[a] < 2 ? 0.0 : w[a] + 0.5 * ((b >> a & 1) - w[a]);
    const double sm = fac_slowness(fsm, g, sl, c, wm);
    return r * (g.s0 + 4.0 * sm + sn) / 6.0;
}

// Geometry, source slowness, the start values and, for the skipping form,
// the first marks; the factors are set unreached first unless not fill.
// Returns false when the grid is empty.
bool fac_start(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
               bool lock, bool fill, FacGrid *g)
{
    const long N[3] = {fsm->Nx, fsm->Ny, fsm->Nz};
    if (N[0] < 1 || N[1] < 1 || N[2] < 1) return false;
    const double x0[3] = {fsm->xm, fsm->ym, fsm->zm}, hs[3] = {fsm->dx, fsm->dy, fsm->dz};
    const unsigned long Nn = fsm->N;
    double *tau = work, *e = work + Nn;
    g->ih = 1.0 / fsm->dx;
    g->count = nullptr;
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
    if (fill)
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
            const double T = fac_corner_time(fsm, *g, sl, c, w, b, r, sl[n]);
            tt[n] = T;
            tau[n] = r > 0.0 ? T / (g->s0 * r) : 1.0;
        }
    }
    if (!lock) return true;
    // The first marks: the nodes whose stencil holds a corner (the cell and
    // its face neighbours), and the faces towards an outside source. Every
    // other node has only unreached neighbours at first, which give no
    // candidate.
    if (inside) {
        long lo[3], hi[3];
        for (int a = 0; a < 3; ++a) lo[a] = c[a] > 0 ? c[a] - 1 : 0, hi[a] = c[a] + 2 < N[a] ? c[a] + 2 : N[a] - 1;
        for (long k = lo[2]; k <= hi[2]; ++k)
            for (long j = lo[1]; j <= hi[1]; ++j)
                for (long i = lo[0]; i <= hi[0]; ++i) {
                    const long idx[3] = {i, j, k};
                    int out = 0;  // axes along which the node is off the cell
                    for (int a = 0; a < 3; ++a) out += idx[a] < c[a] || idx[a] > c[a] + 1;
                    if (out == 1) fac_mark(tt, i + j * g->st[1] + k * g->st[2]);
                }
    }
    for (int a = 0; a < 3; ++a)
        for (int side = 0; side < 2; ++side) {
            if (!g->ghost[a][side]) continue;
            const int a1 = (a + 1) % 3, a2 = (a + 2) % 3;
            const long base = (side ? N[a] - 1 : 0) * g->st[a];
            for (long u = 0; u < N[a2]; ++u)
                for (long t = 0; t < N[a1]; ++t) fac_mark(tt, base + t * g->st[a1] + u * g->st[a2]);
        }
    return true;
}

void fac_mark_all(const FacGrid &g, double *tt, unsigned long N)
{
    (void)g;
    for (unsigned long n = 0; n < N; ++n) fac_mark(tt, (long)n);
}

template <bool LOCK, bool AVX = false>
int fac_solve(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
              double *err, unsigned long *count = nullptr)
{
    FacGrid g;
    if (!fac_start(fsm, sl, src, tt, work, LOCK, true, &g)) return 0;
    g.count = count;
    double *tau = work;
    int it = fsm->itMax;  // no sweep at all for itMax <= 0
    if (it > 0) {
        it = fac_phase<1, LOCK, AVX>(fsm, g, sl, tt, tau, err);
        if (fsm->so == FSM_SO_FAC2) {
            if (LOCK) fac_mark_all(g, tt, fsm->N);
            it += fac_phase<2, LOCK, AVX>(fsm, g, sl, tt, tau, err);
        }
    }
    // The marks still set: a table holds no sign bits.
    if (LOCK)
        for (unsigned long n = 0; n < fsm->N; ++n) tt[n] = fac_abs(tt[n]);
    return it;
}

// ================================================================ a team

// A worker of a team gets at least this many rows: fewer leave most of its
// rows by a block edge (fac_team_split) and add a ramp per plane to the
// pipeline.
constexpr long FAC_TEAM_ROWS = 8;

// Hand-over between the threads of a team: each thread counts the planes it
// has finished over the whole solve, on a cache line of its own.
struct alignas(64) FacSlot {
    std::atomic<long> planes;  // planes finished by the slot's thread
    double dm;                 // the thread's largest change of the iteration
    bool changed;              // whether the thread changed a factor in it
};

// How a sweep's rows are split between the threads of a team.
struct FacSplit {
    long lo, hi;  // the rows [lo, hi] the sweep visits
    int order;    // the order of the sweep
    int nw;       // threads with rows, the first ones
    long *b;      // b[t], b[t + 1]: the rows [b[t], b[t + 1]) of thread t
    char *av;     // av[j]: the marks of row j are in the team's bytes, not in the times
};

// What the threads of a team share for one solve, allocated by one of them.
struct FacTeam {
    FacGrid g;        // the solve's geometry, set by one thread
    bool ok;          // the grid has nodes
    FacSplit sp[2];   // the current split and the one before (FacPace)
    unsigned char *own, *fore;  // the marks of the flagged rows (FacMarks), per node
    FacSlot *slot;    // one per thread
    size_t bytes;     // of the one block holding the record and everything it points to
};

FacTeam *fac_team_new(int nth, long Ny, unsigned long N)
{
    const size_t line = alignof(FacSlot);
    const size_t bytes = sizeof(FacTeam) + line + (size_t)nth * sizeof(FacSlot) +
                         2 * ((size_t)(nth + 1) * sizeof(long) + (size_t)Ny) + 2 * (size_t)N;
    char *mem = (char *)X_alloc(bytes, 1, nullptr);
    if (!mem) return nullptr;
    FacTeam *tm = new (mem) FacTeam{};
    const uintptr_t first = ((uintptr_t)(mem + sizeof(FacTeam)) + line - 1) / line * line;
    tm->slot = (FacSlot *)first;
    tm->bytes = bytes;
    for (int t = 0; t < nth; ++t) new (&tm->slot[t]) FacSlot{{0}, 0.0, false};
    // The row bounds of both splits, then their row flags.
    long *b = (long *)(tm->slot + nth);
    char *av = (char *)(b + 2 * (nth + 1));
    for (int i = 0; i < 2; ++i) {
        FacSplit &sp = tm->sp[i];
        sp.lo = sp.hi = -1, sp.order = 0, sp.nw = 0;
        sp.b = b + i * (nth + 1);
        sp.av = av + i * Ny;
        std::memset(sp.av, 0, (size_t)Ny);
    }
    tm->own = (unsigned char *)(av + 2 * Ny);
    tm->fore = tm->own + N;
    std::memset(tm->own, 0, 2 * (size_t)N);
    return tm;
}

// The split of rows [lo, hi] for a sweep of order o: as many workers as have
// FAC_TEAM_ROWS rows, contiguous blocks in thread order, no edge between the
// two rows that hold the source along y (fac_visit updates them together, so
// one thread owns both), and the o rows on either side of each inner edge
// (those that the neighbour's updates read and mark) flagged in av.
void fac_team_split(const FacGrid &g, int nth, long lo, long hi, int order, FacSplit *sp)
{
    const long rows = hi - lo + 1;
    long workers = rows / FAC_TEAM_ROWS < nth ? rows / FAC_TEAM_ROWS : nth;
    if (workers < 1) workers = 1;
    sp->lo = lo, sp->hi = hi, sp->order = order, sp->nw = (int)workers;
    for (int t = 0; t <= nth; ++t) {
        uint64_t b0, b1;
        X_omp_block((uint64_t)rows, t < workers ? t : (int)workers - 1, (int)workers, &b0, &b1);
        sp->b[t] = t < workers ? lo + (long)b0 : hi + 1;
        if (t > 0 && t < workers && g.sc[1] >= 0 && sp->b[t] == g.sc[1] + 1) ++sp->b[t];
    }
    std::memset(sp->av, 0, (size_t)g.N[1]);
    for (int t = 1; t < workers; ++t)
        for (long j = sp->b[t] - order; j < sp->b[t] + order; ++j) sp->av[j] = 1;
}

// Moves the marks of the rows flagged in split old and not in split sp, in
// its range or not, from the bytes into the times, and those of the rows
// flagged in sp and not in old the other way.
void fac_team_convert(const FacGrid &g, const FacSplit &sp, const FacSplit &old, double *tt,
                      unsigned char *own, unsigned char *fore)
{
    for (long j = 0; j < g.N[1]; ++j) {
        if (old.av[j] == sp.av[j]) continue;
        for (long k = 0; k < g.N[2]; ++k) {
            const long r = j * g.st[1] + k * g.st[2];
            for (long n = r; n < r + g.N[0]; ++n)
                if (old.av[j]) {
                    if (own[n] | fore[n]) fac_mark(tt, n);
                    own[n] = fore[n] = 0;
                } else if (fac_marked(tt[n])) {
                    own[n] = 1;
                    tt[n] = fac_abs(tt[n]);
                }
        }
    }
}

// Where one thread of a team is in the solve, the same for all at each
// barrier.
struct FacPace {
    long planes;  // planes of the sweeps so far
    int cur;      // the current split is sp[cur]; each thread flips it itself
};

// One thread's part of a team iteration: the eight sweeps, the rows of each
// plane split in blocks between the threads and pipelined over the planes.
//
// Order. The sequential sweep visits plane after plane, and in a plane the
// rows in order; the team keeps, for every node, the order of every write and
// read of its time, factor and mark, so its tables are those of FSM_fac3D to
// the bit, with the same visits. Thread p (in the sweep's row order) owns
// rows J_p of every plane and works on plane k, task (p, k), once p - 1 has
// finished (p - 1, k); so (p, k) also ends before (p + 1, k) starts.
//  - Values. A task writes the times and factors of its own nodes only, and
//    reads nodes of other rows only in its plane and at most o rows (order
//    o) beyond its block: rows of p - 1, finished, and of p + 1, which waits
//    for it. Within J_p, all is p's, in its sequential order.
//  - Marks. A mark in the sign bit of a time would race: p's marks of its
//    node (j, k + 1) from plane k (along z) meet the reads of that time by
//    p - 1, which can be on plane k + 1 meanwhile. So the marks of the o rows
//    on either side of each block edge, the rows another thread reads or
//    marks, live in two bytes per node instead: own[n], written only by the
//    thread of n's row, and fore[n], written only by the thread beside, in
//    its task on n's plane (marks of other rows are along y, in the same
//    plane). The owner reads and clears both in its task on that plane,
//    which the pipeline orders against the neighbour's, as the sequential
//    sweep does. No time in those rows changes but by its owner's update.
//    A mark into another thread's rows is set without the first-order test
//    (which reads a row two away): a mark more is a visit that changes
//    nothing, never a different result.
//  - Splits. The first iteration sweeps half the rows, so the split changes
//    between sweeps; at a change (between barriers, by one thread) the marks
//    of the rows no longer flagged move into the times, and those of the
//    newly flagged rows into the bytes.
//  - The pair of planes about the source (fac_visit) updates a node one
//    plane before or after its own, and reads and marks the o rows beyond the
//    block in that plane. In the sweep's second plane of the pair, kz2, task (p, kz2)
//    updates plane kz1, where task (p + 1, kz1) writes and reads, and comes
//    after it in the sequential order: p starts kz2 only when p + 1 has
//    finished kz1. The update of plane kz2 from plane kz1 by (p, kz1) comes
//    before every task on plane kz2 that reads p's rows, as the sequential
//    sweep has it (p - 1 starts kz2 only when p has finished kz1). The pair
//    of rows about the source lies in one block.
// Rows beyond the neighbours' blocks are never touched (a block has more than
// 2 o rows), the sweeps are separated by barriers, and the largest change and
// the changed flag are combined once per iteration (a maximum and an or:
// exact in any order).
template <int ORDER>
bool fac_team_iteration(FacTeam *tm, int tid, int nth, const double *sl, double *tt, double *tau,
                        bool first, FacPace *pc, double *dmax)
{
    const FacGrid &g = tm->g;
    FacSlot *slot = tm->slot;
    bool changed = false;
    double dm = 0.0;
    for (int sw = 0; sw < 8; ++sw) {
        bool up[3];
        long lo[3], hi[3];
        fac_sweep_box(g, sw, first, up, lo, hi);
        const FacSplit &was = tm->sp[pc->cur];
        if (was.lo != lo[1] || was.hi != hi[1] || was.order != ORDER) {
            // A new split, into the buffer that no thread reads until the
            // single's barrier.
#pragma omp single
            {
                fac_team_split(g, nth, lo[1], hi[1], ORDER, &tm->sp[1 - pc->cur]);
                fac_team_convert(g, tm->sp[1 - pc->cur], tm->sp[pc->cur], tt, tm->own, tm->fore);
            }
            pc->cur = 1 - pc->cur;
        }
        const FacSplit &sp = tm->sp[pc->cur];
        const char *av = sp.av;
        const FacMarks mk = {av, tm->own, tm->fore, sp.b[tid], sp.b[tid + 1]};
        // The neighbours in this sweep's row order, and this thread's rows.
        const int prev = up[1] ? tid - 1 : tid + 1, next = up[1] ? tid + 1 : tid - 1;
        const bool hasprev = prev >= 0 && prev < sp.nw, hasnext = next >= 0 && next < sp.nw;
        const long j0 = sp.b[tid], j1 = sp.b[tid + 1] - 1;
        const long nk = hi[2] - lo[2] + 1;
        const long kz2 = g.sc[2] < 0 ? -1 : (up[2] ? g.sc[2] + 1 : g.sc[2]);
        long idx[3];
        for (long kk = 0; kk < nk && tid < sp.nw; ++kk) {
            idx[2] = up[2] ? lo[2] + kk : hi[2] - kk;
            if (hasprev) fsm_wait(slot[prev].planes, pc->planes + kk + 1);
            if (hasnext && idx[2] == kz2 && kk > 0) fsm_wait(slot[next].planes, pc->planes + kk);
            for (long jj = 0; jj <= j1 - j0; ++jj) {
                idx[1] = up[1] ? j0 + jj : j1 - jj;
                const long row = idx[1] * g.st[1] + idx[2] * g.st[2];
                changed |= fac_row<ORDER, true, true>(g, sl, tt, tau, up[0], lo[0], hi[0], idx, row, &dm,
                                                      &mk, av[idx[1]]);
            }
            slot[tid].planes.store(pc->planes + kk + 1, std::memory_order_release);
        }
        pc->planes += nk;
#pragma omp barrier
    }
    slot[tid].dm = dm, slot[tid].changed = changed;
#pragma omp barrier
    bool any = false;
    double all = 0.0;
    for (int t = 0; t < nth; ++t) {
        any = any || slot[t].changed;
        if (slot[t].dm > all) all = slot[t].dm;
    }
    // Every thread has read the slots before any writes them again.
#pragma omp barrier
    *dmax = all;
    return any;
}

// Iterations of one order under fac_phase's stopping rule, by the team. Only
// thread 0 writes *err.
template <int ORDER>
int fac_team_phase(const Fsm *fsm, FacTeam *tm, int tid, int nth, const double *sl, double *tt,
                   double *tau, FacPace *pc, double *err)
{
    bool still = false;
    for (int l = 0;; ++l) {
        double dm = 0.0;
        if (!still) still = !fac_team_iteration<ORDER>(tm, tid, nth, sl, tt, tau, l == 0, pc, &dm);
        if (tid == 0) *err = dm;
        if (dm < fsm->sd && l >= 2) return l + 1;
        if (l + 1 >= fsm->itMax) return l + 1;
    }
}

// Thread tid's contiguous block of the N nodes: marked (what 1; in the
// bytes for the rows av flags) or cleared (2), or with their factors set
// unreached (0).
void fac_team_nodes(const Fsm *fsm, FacTeam *tm, const char *av, int tid, int nth, double *tt,
                    int what, double *tau)
{
    uint64_t lo, hi;
    X_omp_block(fsm->N, tid, nth, &lo, &hi);
    const uint64_t Nx = (uint64_t)fsm->Nx, Ny = (uint64_t)fsm->Ny;
    for (uint64_t n = lo; n < hi; ++n) {
        if (what == 0) tau[n] = FAC_INF;
        if (what == 1 && av[n / Nx % Ny])
            tm->own[n] = 1;
        else if (what == 1)
            tt[n] = -fac_abs(tt[n]);
        if (what == 2) tt[n] = fac_abs(tt[n]);
    }
}

int fac_team_solve(const Fsm *fsm, FacTeam *tm, int tid, int nth, const double *sl,
                   const double *src, double *tt, double *work, double *err)
{
    double *tau = work;
    if (fsm->Nx > 0 && fsm->Ny > 0 && fsm->Nz > 0) fac_team_nodes(fsm, tm, nullptr, tid, nth, tt, 0, tau);
#pragma omp barrier
#pragma omp single
    tm->ok = fac_start(fsm, sl, src, tt, work, true, false, &tm->g);
    if (!tm->ok) return 0;
    FacPace pc = {0, 0};
    int it = fsm->itMax;
    if (it > 0) {
        it = fac_team_phase<1>(fsm, tm, tid, nth, sl, tt, tau, &pc, err);
        if (fsm->so == FSM_SO_FAC2) {
            fac_team_nodes(fsm, tm, tm->sp[pc.cur].av, tid, nth, tt, 1, tau);
#pragma omp barrier
            it += fac_team_phase<2>(fsm, tm, tid, nth, sl, tt, tau, &pc, err);
        }
    }
    fac_team_nodes(fsm, tm, nullptr, tid, nth, tt, 2, tau);
#pragma omp barrier
    return it;
}

}  // namespace

int FSM_fac_fixed(const Fsm *fsm, const double *v, const double *src, unsigned long *node, double *T)
{
    const long N[3] = {fsm->Nx, fsm->Ny, fsm->Nz};
    if (N[0] < 1 || N[1] < 1 || N[2] < 1) return 0;
    const double x0[3] = {fsm->xm, fsm->ym, fsm->zm}, hs[3] = {fsm->dx, fsm->dy, fsm->dz};
    const long st[3] = {1, N[0], N[0] * N[1]};
    long c[3];
    double w[3];
    for (int a = 0; a < 3; ++a) {
        if (src[a] < x0[a] || src[a] > (N[a] - 1) * hs[a] + x0[a]) return 0;
        fac_cell(src[a], x0[a], hs[a], N[a], &c[a], &w[a]);
    }
    // The corners' slownesses as a grid of their own, corner b at b (the
    // strides 1, 2, 4), so that the same sums as the solve's give the same bits.
    FacGrid g{};
    double sl8[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    unsigned long at[8];
    bool in[8];
    for (int b = 0; b < 8; ++b) {
        in[b] = true;
        at[b] = 0;
        for (int a = 0; a < 3; ++a) {
            const long i = c[a] + ((b >> a) & 1);
            in[b] = in[b] && i < N[a];
            at[b] += (unsigned long)i * (unsigned long)st[a];
        }
        if (in[b]) sl8[b] = 1.0 / v[at[b]];
    }
    for (int a = 0; a < 3; ++a) g.N[a] = N[a], g.st[a] = 1L << a;
    const long zero[3] = {0, 0, 0};
    g.s0 = fac_slowness(fsm, g, sl8, zero, w);
    int m = 0;
    for (int b = 0; b < 8; ++b) {
        if (!in[b]) continue;
        double d[3];
        for (int a = 0; a < 3; ++a) d[a] = ((c[a] + ((b >> a) & 1)) * hs[a] + x0[a]) - src[a];
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        node[m] = at[b];
        T[m++] = fac_corner_time(fsm, g, sl8, zero, w, b, r, sl8[b]);
    }
    return m;
}

unsigned long FSM_fac_work(const Fsm *fsm)
{
    return fsm->N + (unsigned long)(fsm->Nx > 0 ? fsm->Nx : 0) +
           (unsigned long)(fsm->Ny > 0 ? fsm->Ny : 0) + (unsigned long)(fsm->Nz > 0 ? fsm->Nz : 0);
}

namespace {

// The skipping form in the instructions the lane override selects.
int fac_solve_skipping(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
                       double *err, unsigned long *count)
{
#if X_HAVE_AVX2
    if (X_simd_width() == 4) return fac_solve<true, true>(fsm, sl, src, tt, work, err, count);
#endif
    return fac_solve<true>(fsm, sl, src, tt, work, err, count);
}

}  // namespace

int FSM_fac3D(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
              double *err)
{
    return fac_solve_skipping(fsm, sl, src, tt, work, err, nullptr);
}

int FSM_fac3D_plain(const Fsm *fsm, const double *sl, const double *src, double *tt,
                    double *work, double *err)
{
    return fac_solve<false>(fsm, sl, src, tt, work, err);
}

int FSM_fac3D_counted(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
                      double *err, bool plain, unsigned long *updates)
{
    updates[0] = updates[1] = 0;
    return plain ? fac_solve<false>(fsm, sl, src, tt, work, err, updates)
                 : fac_solve_skipping(fsm, sl, src, tt, work, err, updates);
}

int FSM_fac3D_team(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
                   double *err)
{
    const int nth = omp_get_num_threads(), tid = omp_get_thread_num();
    if (nth < 2) return FSM_fac3D(fsm, sl, src, tt, work, err);
    FacTeam *tm = nullptr;
#pragma omp single copyprivate(tm)
    tm = fac_team_new(nth, fsm->Ny > 0 ? fsm->Ny : 0, fsm->N);
    int r = 0;
    if (!tm) {
        // No memory for the hand-over: one thread solves the table alone.
#pragma omp single copyprivate(r)
        r = FSM_fac3D(fsm, sl, src, tt, work, err);
        return r;
    }
    r = fac_team_solve(fsm, tm, tid, nth, sl, src, tt, work, err);
    // Every thread is done with the shared state before it goes.
#pragma omp barrier
    if (tid == 0) X_free(tm, tm->bytes, 1, nullptr);
    return r;
}
