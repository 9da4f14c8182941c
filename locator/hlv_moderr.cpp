// The likelihood norms g and l with the model-error term: per group of nodes,
// each arrival's model error from its travel time, then every pair's scale
// from the sum of its arrivals' variances. Exports me_like_block and
// me_like_node (hlv_moderr.h); reads only the tables, the arrival times and the
// caller's scratch, and keeps no state, so any number of threads call it at
// once. Tests: tests/moderr_test.cpp; speed: bench/pdf_bench.cpp.
#include "hlv_moderr.h"

#include <cmath>

#include "../MERO-3D/mero3D_simd.h"

// The product of the variance ratios (each at least 1: an arrival's variance
// over its pick part, a pair's over cp^2) is scaled down by ME_SMALL = 2^-500
// (exact) whenever it exceeds ME_BIG = 2^500, and ME_LN_BIG = 500 ln 2 added
// to its logarithm: one logarithm per node instead of one per term. The g
// form checks after every ME_GUARD_EVERY arrivals (a branch-free select per
// check, off the inner loop): to overflow between two checks a ratio would
// need to pass 2^62, a model error 2^31 times the pick scale.
constexpr double ME_BIG = 0x1p500, ME_SMALL = 0x1p-500;
constexpr double ME_LN_BIG = 500.0 * 0.69314718055994530942;
constexpr int ME_GUARD_EVERY = 8;

// Nodes evaluated together by the vector forms: whole vectors of either
// width, their sums in independent chains (the division and the square root
// are the costs; their latency is hidden behind the other vectors'). The
// nodes after the block's last whole group take the node form, which performs
// the same operations in the same order, so every node gets the same bits
// wherever it lies and whatever the vector width.
constexpr int ME_GROUP = 8;
static_assert(ME_BLOCK % ME_GROUP == 0, "a block is a whole number of groups");
static_assert(ME_SCRATCH >= ME_BLOCK + ME_GROUP && ME_SCRATCH >= 2 * ME_GROUP,
              "the scratch holds the l form's rows and a group's values");

namespace {

// The model error of travel times t as me_error computes it, in units of a
// scale (the fraction, floor and ceiling divided by it), for one value
// (V = One) or lane by lane (V = X_Vec2, X_Vec4), the same bits in each: the
// ceiling is +inf where there is none (nothing exceeds it).
struct One {
    typedef double v;
    static X_SIMD_INLINE double abs(double a) { return std::fabs(a); }
};
template <class V> struct ErrScaled {
    typedef typename V::v v;
    v frac, floor, ceil;
    X_SIMD_INLINE ErrScaled(const ModErr *me, double unit)
        : frac(v{} + me->frac / unit), floor(v{} + me->floor / unit),
          ceil(v{} + (me->ceil > 0 ? me->ceil / unit : HUGE_VAL))
    {
    }
    X_SIMD_INLINE v of(v t) const
    {
        v e = frac * V::abs(t);
        e = e < floor ? floor : e;
        return e > ceil ? ceil : e;
    }
};

// The g form over one group of ME_GROUP nodes from n. With the model errors
// in units of sqrt(v0), e'_s = e_s/sqrt(v0), an arrival's variance is v0 rho_s,
// rho_s = 1 + e'_s^2 >= 1, and its weight 1/rho_s in units of 1/v0; the
// misfit's sums are formed in those units (S = S'/v0, W v0/Ns = W'/Ns), so
// that an arrival costs one multiplication less. The weights and their
// normalisation product in one pass over the tables, the weighted deviations
// in a second over the weights and the times it kept in scratch (Ns * 2 *
// ME_GROUP values). Each table value is read once: staging the block in rows
// first (as the l form does) measured 13 % slower. Each arrival's table is
// prefetched ME_PREFETCH nodes ahead: a group reads one cache line of each of
// the Ns tables, more streams than the processor's prefetcher follows
// (without it the memory's latency adds to the arithmetic: 30 % slower).
// The times are taken relative to the first arrival's (epoch seconds hold
// 1e9 s, whose squares would lose the residuals).
constexpr int ME_PREFETCH = 32;

template <class V>
X_SIMD_INLINE void gauss_group(const ErrScaled<V> &er, int Ns, const double *to, const double *const *tt,
                               double v0, uint64_t n, double *scratch, double *L)
{
    typedef typename V::v v;
    constexpr int NV = ME_GROUP / V::L;
    const v one = V::set1(1.0), zero = V::set1(0.0);
    const v big = V::set1(ME_BIG), small = V::set1(ME_SMALL);
    v W[NV], U[NV], prod[NV], cnt[NV], u0[NV];
    for (int k = 0; k < NV; k++) {
        u0[k] = V::load(tt[0] + n + k * V::L);
        W[k] = zero, U[k] = zero, prod[k] = one, cnt[k] = zero;
    }
    for (int s = 0; s < Ns; s++) {
        const double *u = tt[s] + n;
        __builtin_prefetch(u + ME_PREFETCH);
        double *w = scratch + (size_t)s * 2 * ME_GROUP, *x = w + ME_GROUP;
        const v vto = V::set1(to[s]);
        for (int k = 0; k < NV; k++) {
            const v us = V::load(u + k * V::L), e = er.of(vto - us), rho = one + e * e, ws = one / rho;
            const v xs = us - u0[k];
            V::store(w + k * V::L, ws);
            V::store(x + k * V::L, xs);
            W[k] += ws;
            U[k] += ws * xs;
            prod[k] *= rho;
        }
        if (s % ME_GUARD_EVERY == ME_GUARD_EVERY - 1 || s == Ns - 1)
            for (int k = 0; k < NV; k++) {
                const typename V::m over = prod[k] > big;
                prod[k] = V::select(over, prod[k] * small, prod[k]);
                cnt[k] += V::select(over, one, zero);
            }
    }
    v S[NV];
    for (int k = 0; k < NV; k++) U[k] /= W[k], S[k] = zero;
    for (int s = 0; s < Ns; s++) {
        const double *w = scratch + (size_t)s * 2 * ME_GROUP, *x = w + ME_GROUP;
        for (int k = 0; k < NV; k++) {
            const v dev = V::load(x + k * V::L) - U[k];
            S[k] += V::load(w + k * V::L) * dev * dev;
        }
    }
    const v vns = V::set1(1.0 / Ns);
    double a[ME_GROUP], c[ME_GROUP], sq[ME_GROUP];
    for (int k = 0; k < NV; k++) {
        V::store(a + k * V::L, prod[k] * (W[k] * vns));
        V::store(c + k * V::L, cnt[k]);
        V::store(sq + k * V::L, S[k]);
    }
    const double ns1 = Ns - 1, iv0 = 1.0 / v0;
    for (int b = 0; b < ME_GROUP; b++)
        L[b] = ns1 * (0.5 * (sq[b] * iv0) + 0.5 * (std::log(a[b]) + c[b] * ME_LN_BIG));
}

// The l form's pair scales. With b_s = 1/2 + e_s^2/cp^2, each arrival's share
// of its pairs' variances in units of cp^2, a pair's ratio is r = b_i + b_k =
// sigma_ik^2/cp^2 >= 1 and its term |d|/sigma_ik = |d| r^-1/2 / cp. The
// factor r^-1/2 is taken in single precision (X_recip_sqrt_single: a float
// square root and division, correctly rounded, the same bits on every
// processor), relative error below 1.5e-7 per term; the sum of the terms
// and the product of the ratios stay in double precision. One single-
// precision square root and division serve eight lanes where the double
// form took one of each per four, and the divider bounds this loop: the
// pairs run twice as fast. Refining r^-1/2 to double precision (a Newton
// step and its cubic term, five multiplications per vector) would give back
// most of that gain: the multipliers share their port with the divider. The
// effect on the misfit is below 1.5e-7 of it, on the density and the
// location far below anything the grid resolves (tests/moderr_test.cpp
// bounds both against the double form).
//
// A node takes the single-precision step when every b_s lies below
// ME_B_FAST = 2^59, so that every r < 2^60 lies well within a float's normal
// range and the running product of the ratios need only be checked every
// ME_PAIR_GUARD = 8 pairs (eight ratios after a check add at most 2^480 to a
// product of at most 2^500; checking every 4 pairs measured 4 % slower).
// Other nodes (a Cp below 1e-9 of the model error, a table value without a
// finite travel time) take the double form, a square root and a division
// per pair, the product checked after each.
constexpr double ME_B_FAST = 0x1p59;
constexpr int ME_PAIR_GUARD = 8;

// b_s of an arrival whose model error in units of cp is e.
template <class T> X_SIMD_INLINE T pair_share(T e) { return 0.5 + e * e; }

// The l form over one group: every arrival's b_s into scratch (ME_GROUP
// values each), then every pair. Returns false, with L untouched, when a
// node of the group needs the double form (see ME_B_FAST).
template <class V>
X_SIMD_INLINE bool pair_group(const ErrScaled<V> &er, int Ns, const double *to, const double *buf, double cp, int n,
                              double *scratch, double *L)
{
    typedef typename V::v v;
    typedef typename V::m m;
    constexpr int NV = ME_GROUP / V::L;
    static_assert(NV % 2 == 0, "the single-precision step takes the group's vectors two at a time");
    const v fast = V::set1(ME_B_FAST), one = V::set1(1.0), zero = V::set1(0.0);
    const v big = V::set1(ME_BIG), small = V::set1(ME_SMALL);
    m ok[NV];
    for (int k = 0; k < NV; k++) ok[k] = zero == zero;
    for (int s = 0; s < Ns; s++) {
        const v vto = V::set1(to[s]);
        for (int k = 0; k < NV; k++) {
            const v b = pair_share(er.of(vto - V::load(buf + (size_t)s * ME_BLOCK + n + k * V::L)));
            ok[k] &= b < fast;
            V::store(scratch + (size_t)s * ME_GROUP + k * V::L, b);
        }
    }
    m all = ok[0];
    for (int k = 1; k < NV; k++) all &= ok[k];
    if (V::any(~all)) return false;
    v acc[NV], prod[NV], cnt[NV];
    for (int k = 0; k < NV; k++) acc[k] = zero, prod[k] = one, cnt[k] = zero;
    int pairs = 0;
    for (int i = 0; i < Ns; i++) {
        v ui[NV], bi[NV];
        for (int k = 0; k < NV; k++) {
            ui[k] = V::load(buf + (size_t)i * ME_BLOCK + n + k * V::L);
            bi[k] = V::load(scratch + (size_t)i * ME_GROUP + k * V::L);
        }
        for (int j = i + 1; j < Ns; j++) {
            const double *uj = buf + (size_t)j * ME_BLOCK + n, *bj = scratch + (size_t)j * ME_GROUP;
            for (int k = 0; k < NV; k += 2) {
                const v r0 = bi[k] + V::load(bj + k * V::L), r1 = bi[k + 1] + V::load(bj + (k + 1) * V::L);
                v y0, y1;
                V::recip_sqrt_single(r0, r1, &y0, &y1);
                acc[k] += V::abs(ui[k] - V::load(uj + k * V::L)) * y0;
                acc[k + 1] += V::abs(ui[k + 1] - V::load(uj + (k + 1) * V::L)) * y1;
                prod[k] *= r0;
                prod[k + 1] *= r1;
            }
            if (++pairs < ME_PAIR_GUARD) continue;  // a counter, the same for every node
            pairs = 0;
            for (int k = 0; k < NV; k++) {
                const m over = prod[k] > big;
                prod[k] = V::select(over, prod[k] * small, prod[k]);
                cnt[k] += V::select(over, one, zero);
            }
        }
    }
    double a[ME_GROUP], c[ME_GROUP], q[ME_GROUP];
    for (int k = 0; k < NV; k++) {
        V::store(a + k * V::L, acc[k]);
        V::store(c + k * V::L, cnt[k]);
        V::store(q + k * V::L, prod[k]);
    }
    const double w = (double)(Ns - 1) / Ns;
    for (int b = 0; b < ME_GROUP; b++) L[b] = a[b] / cp + w * (std::log(q[b]) + c[b] * ME_LN_BIG);
    return true;
}

// The whole groups of a block; returns the nodes done. For the l form the
// block's values are first copied into rows of ME_BLOCK (scratch), one table
// after the other, so that the Ns - 1 pairs of each arrival read contiguous
// rows instead of Ns separate tables, whose node n lies at the same offset
// within a page in each (the same set of the first-level cache): 3 % faster.
template <class V>
X_SIMD_INLINE int groups(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, double cp,
                         uint64_t n0, int nb, double *scratch, double *L)
{
    const int whole = nb - nb % ME_GROUP;
    if (ip == 'g') {
        const double v0 = cp * cp * (Ns - 1) / (2.0 * Ns);
        const ErrScaled<V> er(me, std::sqrt(v0));
        for (int b = 0; b < whole; b += ME_GROUP) gauss_group<V>(er, Ns, to, tt, v0, n0 + (uint64_t)b, scratch, L + b);
        return whole;
    }
    const ErrScaled<V> er(me, cp);
    double *buf = scratch, *aux = scratch + (size_t)Ns * ME_BLOCK;
    for (int s = 0; s < Ns; s++) {
        const double *__restrict src = tt[s] + n0;
        double *__restrict row = buf + (size_t)s * ME_BLOCK;
        for (int b = 0; b < whole; b++) row[b] = src[b];
    }
    for (int b = 0; b < whole; b += ME_GROUP)
        if (!pair_group<V>(er, Ns, to, buf, cp, b, aux, L + b))
            for (int g = b; g < b + ME_GROUP; g++) L[g] = me_like_node(me, ip, Ns, to, tt, cp, n0 + (uint64_t)g);
    return whole;
}

int groups_2(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, double cp, uint64_t n0,
             int nb, double *scratch, double *L)
{
    return groups<X_Vec2>(me, ip, Ns, to, tt, cp, n0, nb, scratch, L);
}

#if X_HAVE_AVX2
X_AVX2 int groups_4(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, double cp,
                    uint64_t n0, int nb, double *scratch, double *L)
{
    return groups<X_Vec4>(me, ip, Ns, to, tt, cp, n0, nb, scratch, L);
}
#endif

}  // namespace

namespace {

// The l form at node n alone: pair_group's operations in its order when
// every b_s lies below ME_B_FAST, else the double form. The shares are
// formed again for every pair (the same bits each time): no scratch.
double pair_node(const ModErr *me, int Ns, const double *to, const double *const *tt, double cp, uint64_t n)
{
    const ErrScaled<One> er(me, cp);
    auto share = [&](int s) { return pair_share(er.of(to[s] - tt[s][n])); };
    bool fast = true;
    for (int s = 0; s < Ns; s++) fast = fast && share(s) < ME_B_FAST;
    double acc = 0.0, prod = 1.0, big = 0.0;
    int pairs = 0;
    for (int i = 0; i < Ns; i++) {
        const double ui = tt[i][n], bi = share(i);
        for (int k = i + 1; k < Ns; k++) {
            const double r = bi + share(k), ad = std::fabs(ui - tt[k][n]);
            if (fast) {
                acc += ad * X_recip_sqrt_single(r);
                prod *= r;
                if (++pairs < ME_PAIR_GUARD) continue;
                pairs = 0;
                const bool over = prod > ME_BIG;
                prod = over ? prod * ME_SMALL : prod;
                big += over ? 1.0 : 0.0;
            } else {
                acc += ad / std::sqrt(r);
                const double p = prod * r;
                const bool over = p > ME_BIG;
                prod = over ? p * ME_SMALL : p;
                big += over ? 1.0 : 0.0;
            }
        }
    }
    const double w = (double)(Ns - 1) / Ns;
    return acc / cp + w * (std::log(prod) + big * ME_LN_BIG);
}

}  // namespace

void me_like_block(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, double cp,
                   uint64_t n0, int nb, double *scratch, double *L)
{
#if X_HAVE_AVX2
    const int done = X_simd_width() == 4 ? groups_4(me, ip, Ns, to, tt, cp, n0, nb, scratch, L)
                                         : groups_2(me, ip, Ns, to, tt, cp, n0, nb, scratch, L);
#else
    const int done = groups_2(me, ip, Ns, to, tt, cp, n0, nb, scratch, L);
#endif
    for (int b = done; b < nb; b++) L[b] = me_like_node(me, ip, Ns, to, tt, cp, n0 + (uint64_t)b);
}

double me_like_node(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, double cp,
                    uint64_t n)
{
    if (ip == 'g') {
        const double v0 = cp * cp * (Ns - 1) / (2.0 * Ns), u0 = tt[0][n];
        const ErrScaled<One> er(me, std::sqrt(v0));
        double W = 0.0, U = 0.0, prod = 1.0, big = 0.0, S = 0.0;
        for (int s = 0; s < Ns; s++) {
            const double u = tt[s][n], e = er.of(to[s] - u), rho = 1.0 + e * e, ws = 1.0 / rho;
            W += ws;
            U += ws * (u - u0);
            prod *= rho;
            if (s % ME_GUARD_EVERY == ME_GUARD_EVERY - 1 || s == Ns - 1) {
                const bool over = prod > ME_BIG;
                prod = over ? prod * ME_SMALL : prod;
                big += over ? 1.0 : 0.0;
            }
        }
        U /= W;
        for (int s = 0; s < Ns; s++) {
            const double u = tt[s][n], e = er.of(to[s] - u), ws = 1.0 / (1.0 + e * e);
            const double dev = (u - u0) - U;
            S += ws * dev * dev;
        }
        return (Ns - 1) * (0.5 * (S * (1.0 / v0)) + 0.5 * (std::log(prod * (W * (1.0 / Ns))) + big * ME_LN_BIG));
    }
    return pair_node(me, Ns, to, tt, cp, n);
}

// ---- Cp integrated out with the model part held ("Cpa=2")

namespace {

// The pick variance tau below which an arrival's variance is its model part
// to ME_FLAT_REL of the smallest model variance: there the likelihood no
// longer changes with Cp, the prior's weight falls as tau (as Cp^2), and the
// rest of the integral down to Cp = 0 is taken in closed form. The lattice
// of t = ln Cp runs from ME_TAIL/(Ns - 1) above the larger of the node's
// plain peak and its model error's scale (the integrand falls as
// exp(-(Ns - 1) t) above its peak: e^-20 of it is left out) downwards, until
// the integrand is e^-ME_TAIL below its largest value or the flat part is
// reached; at most ME_STEPS_MAX points. Its step is 3/4 of the spread of
// ln Cp without model error, 0.75/sqrt(q (Ns - 1)): the trapezoid rule on
// that skewed peak then errs by below 1e-6 in the misfit (at the full spread
// by 1e-5 for the l norm on six stations); the model part only widens it.
constexpr double ME_FLAT_REL = 1e-4;
constexpr double ME_TAIL = 20.0;
constexpr int ME_STEPS_MAX = 4000;

// One node's arrivals relative to the first (x) and their model variances
// (e2): read from the tables at node n, or (Rows) gathered once into arrays.
struct NodeRows {
    int Ns;
    const double *to;
    const double *const *tt;
    uint64_t n;
    const ModErr *me;
    double x(int s) const { return tt[s][n] - tt[0][n]; }
    double e2(int s) const
    {
        const double e = me_error(me, to[s] - tt[s][n]);
        return e * e;
    }
};
struct Rows {
    int Ns;
    const double *xs, *e2s;
    double x(int s) const { return xs[s]; }
    double e2(int s) const { return e2s[s]; }
};
// Stations whose rows a node gathers on the stack; more read the tables.
constexpr int ME_NS_STACK = 64;

// The guarded running product of ratios >= 1 (see ME_BIG).
struct Prod {
    double p = 1.0, big = 0.0;
    void mul(double r)
    {
        p *= r;
        if (p > ME_BIG) p *= ME_SMALL, big += 1.0;
    }
};

// ln of the integrand at t = ln Cp, the likelihood normalised as in
// hlv_cpa.cpp times the prior weight: -S(Cp) - (Ns - 1) t + ln J(Cp), with S
// the misfit of me_like_node at Cp (L/(Ns - 1), formed alike up to
// rounding) and J Jeffreys' weight of ln Cp with the model part held,
// normalised to 1 without model error. The weight is that of the Gaussian of
// the arrivals' variances V_s = tau + e_s^2 (tau the pick part, dV_s/dt =
// 2 tau) after the origin time: with w = 1/V, W = sum w and P = diag(w) -
// w w'/W its Fisher information is 2 tau^2 tr(P^2), tr(P^2) = sum w^2 -
// 2 sum w^3/W + (sum w^2/W)^2, and 2 (Ns - 1) without model error. For the
// l norm the same Gaussian weight is taken, with the pick part Cp^2/2 of its
// pair scales. The g form takes one logarithm for its normalisation and J
// together: 1/2 ln(tau tr Ns/((Ns - 1) prod W)).
//
// ME_CHUNK consecutive points of the lattice t[0..ME_CHUNK-1] are evaluated
// together, one to a lane (the stations' divisions and square roots in
// vectors, the logarithms per point), each by the same operations in the
// same order whatever the vector width; their Cp from the first's by the
// factor step = exp(t[1] - t[0]) (a rounding per point, not an exponential).
constexpr int ME_CHUNK = 4;

template <class V, class R>
X_SIMD_INLINE void integrand(const R &r, char ip, const double *t, double step, double *f)
{
    typedef typename V::v v;
    typedef typename V::m m;
    constexpr int NV = ME_CHUNK / V::L;
    const int Ns = r.Ns;
    const double ns1 = Ns - 1;
    const v one = V::set1(1.0), zero = V::set1(0.0), big = V::set1(ME_BIG), small = V::set1(ME_SMALL);
    double cpa[ME_CHUNK];
    cpa[0] = std::exp(t[0]);
    for (int c = 1; c < ME_CHUNK; c++) cpa[c] = cpa[c - 1] * step;
    v cp[NV], cp2[NV], tau[NV], W[NV], W2[NV], W3[NV], p[NV], cnt[NV];
    for (int k = 0; k < NV; k++) {
        cp[k] = V::load(cpa + k * V::L);
        cp2[k] = cp[k] * cp[k];
        tau[k] = ip == 'g' ? cp2[k] * V::set1(ns1) / V::set1(2.0 * Ns) : V::set1(0.5) * cp2[k];
        W[k] = zero, W2[k] = zero, W3[k] = zero, p[k] = one, cnt[k] = zero;
    }
    double tr[ME_CHUNK], out[ME_CHUNK], aux[ME_CHUNK], bigs[ME_CHUNK];
    if (ip == 'g') {
        double wk[ME_NS_STACK * ME_CHUNK];  // the weights, where they fit
        v U[NV], itau[NV], S[NV];
        for (int k = 0; k < NV; k++) U[k] = zero, S[k] = zero, itau[k] = one / tau[k];
        for (int s = 0; s < Ns; s++) {
            const v e2 = V::set1(r.e2(s)), x = V::set1(r.x(s));
            for (int k = 0; k < NV; k++) {
                const v var = tau[k] + e2, w = one / var;
                if (s < ME_NS_STACK) V::store(wk + s * ME_CHUNK + k * V::L, w);
                W[k] += w, W2[k] += w * w, W3[k] += w * w * w;
                U[k] += w * x;
                p[k] *= var * itau[k];
                const m over = p[k] > big;
                p[k] = V::select(over, p[k] * small, p[k]);
                cnt[k] += V::select(over, one, zero);
            }
        }
        for (int k = 0; k < NV; k++) U[k] /= W[k];
        for (int s = 0; s < Ns; s++) {
            const v e2 = V::set1(r.e2(s)), x = V::set1(r.x(s));
            for (int k = 0; k < NV; k++) {
                const v dev = x - U[k];
                const v w = s < ME_NS_STACK ? V::load(wk + s * ME_CHUNK + k * V::L) : one / (tau[k] + e2);
                S[k] += w * dev * dev;
            }
        }
        for (int k = 0; k < NV; k++) {
            const v trk = W2[k] - V::set1(2.0) * W3[k] / W[k] + (W2[k] / W[k]) * (W2[k] / W[k]);
            const v arg = (tau[k] * V::select(trk > zero, trk, zero) * V::set1((double)Ns)) / (V::set1(ns1) * p[k] * W[k]);
            V::store(tr + k * V::L, arg);
            V::store(aux + k * V::L, S[k]);
            V::store(bigs + k * V::L, cnt[k]);
        }
        for (int c = 0; c < ME_CHUNK; c++)
            f[c] = -0.5 * aux[c] + 0.5 * (std::log(tr[c]) - bigs[c] * ME_LN_BIG) - ns1 * t[c];
        return;
    }
    for (int s = 0; s < Ns; s++) {
        const v e2 = V::set1(r.e2(s));
        for (int k = 0; k < NV; k++) {
            const v w = one / (tau[k] + e2);
            W[k] += w, W2[k] += w * w, W3[k] += w * w * w;
        }
    }
    v acc[NV], icp2[NV];
    for (int k = 0; k < NV; k++) {
        const v trk = W2[k] - V::set1(2.0) * W3[k] / W[k] + (W2[k] / W[k]) * (W2[k] / W[k]);
        V::store(tr + k * V::L, (tau[k] * tau[k] * V::select(trk > zero, trk, zero)) / V::set1(ns1));
        acc[k] = zero, icp2[k] = one / cp2[k];
    }
    for (int i = 0; i < Ns; i++) {
        const v xi = V::set1(r.x(i)), e2i = V::set1(r.e2(i));
        v ei[NV];
        for (int k = 0; k < NV; k++) ei[k] = cp2[k] + e2i;
        for (int j = i + 1; j < Ns; j++) {
            const v d = V::abs(xi - V::set1(r.x(j))), e2j = V::set1(r.e2(j));
            for (int k = 0; k < NV; k++) {
                const v s2 = ei[k] + e2j;
                acc[k] += d / V::sqrt(s2);
                p[k] *= s2 * icp2[k];
                const m over = p[k] > big;
                p[k] = V::select(over, p[k] * small, p[k]);
                cnt[k] += V::select(over, one, zero);
            }
        }
    }
    for (int k = 0; k < NV; k++) {
        V::store(aux + k * V::L, acc[k]);
        V::store(out + k * V::L, p[k]);
        V::store(bigs + k * V::L, cnt[k]);
    }
    for (int c = 0; c < ME_CHUNK; c++) {
        const double L = aux[c] + (ns1 / Ns) * (std::log(out[c]) + bigs[c] * ME_LN_BIG);
        f[c] = -L / ns1 - ns1 * t[c] + 0.5 * std::log(tr[c]);
    }
}

// The integral of one node over its rows r (see me_integrated_node).
template <class V, class R> X_SIMD_INLINE double integrate(const R &r, char ip, double *elncp)
{
    const int Ns = r.Ns;
    const double ns1 = Ns - 1, q = ip == 'g' ? 2.0 : 1.0, kq = ns1 / q;
    double e2min = HUGE_VAL, xbar = 0.0;
    for (int s = 0; s < Ns; s++) {
        const double e2 = r.e2(s);
        e2min = e2 < e2min ? e2 : e2min;
        xbar += r.x(s);
    }
    xbar /= Ns;
    // The plain peak: Cp^q = q M/(Ns - 1), M the plain misfit at Cp = 1.
    double M = 0.0;
    if (ip == 'g') {
        for (int s = 0; s < Ns; s++) M += (r.x(s) - xbar) * (r.x(s) - xbar);
        M *= (double)Ns / ns1;
    } else {
        for (int i = 0; i < Ns; i++)
            for (int k = i + 1; k < Ns; k++) M += std::fabs(r.x(i) - r.x(k));
        M /= ns1;
    }
    const double tplain = M > 0.0 ? std::log(q * M / ns1) / q : -HUGE_VAL;
    const double tau_of = ip == 'g' ? ns1 / (2.0 * Ns) : 0.5;  // tau = tau_of Cp^2
    const double tmodel = e2min > 0.0 ? 0.5 * std::log(e2min / tau_of) : -HUGE_VAL;
    const double tflat = e2min > 0.0 ? 0.5 * std::log(ME_FLAT_REL * e2min / tau_of) : -HUGE_VAL;
    double top = tplain > tmodel ? tplain : tmodel;
    if (!std::isfinite(top)) top = 0.0;  // exact data without model error: no scale; the steps' cap ends it
    const double h = 0.75 / std::sqrt(q * ns1);
    double fmax = -HUGE_VAL, sum = 0.0, tsum = 0.0, tlast = 0.0, flast = -HUGE_VAL;
    const long j0 = (long)std::ceil((top + ME_TAIL / ns1) / h);
    const double estep = std::exp(-h);
    bool done = false;
    for (long steps = 0; !done && steps < ME_STEPS_MAX; steps += ME_CHUNK) {
        double tc[ME_CHUNK], fc[ME_CHUNK];
        for (int c = 0; c < ME_CHUNK; c++) tc[c] = (double)(j0 - steps - c) * h;
        integrand<V>(r, ip, tc, estep, fc);
        for (int c = 0; c < ME_CHUNK && !done; c++) {
            const double t = tc[c], f = fc[c];
            if (f > fmax) {
                const double scale = std::exp(fmax - f);  // 0 on the first point
                sum *= scale, tsum *= scale, fmax = f;
            }
            const double w = std::exp(f - fmax);
            sum += w, tsum += w * t;
            tlast = t, flast = f;
            done = t < tflat || (f < fmax - ME_TAIL && t < top);
        }
    }
    // Below the last point the integrand falls as exp(2 t): its integral
    // from the last cell's lower edge down is exp(f) e^-h / 2, mean t there
    // half a unit below that edge.
    if (tlast < tflat) {
        const double w = std::exp(flast - fmax) * std::exp(-h) / (2.0 * h), te = tlast - 0.5 * h - 0.5;
        sum += w, tsum += w * te;
    }
    if (elncp) *elncp = tsum / sum;
    return -(fmax + std::log(h * sum)) + std::lgamma(kq) - std::log(q);
}

template <class V>
X_SIMD_INLINE double integrated_v(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt,
                                  uint64_t n, double *elncp)
{
    const NodeRows nr{Ns, to, tt, n, me};
    if (Ns > ME_NS_STACK) return integrate<V>(nr, ip, elncp);
    double xs[ME_NS_STACK], e2s[ME_NS_STACK];
    for (int s = 0; s < Ns; s++) xs[s] = nr.x(s), e2s[s] = nr.e2(s);
    return integrate<V>(Rows{Ns, xs, e2s}, ip, elncp);
}

double integrated_2(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, uint64_t n,
                    double *elncp)
{
    return integrated_v<X_Vec2>(me, ip, Ns, to, tt, n, elncp);
}

#if X_HAVE_AVX2
X_AVX2 double integrated_4(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, uint64_t n,
                           double *elncp)
{
    return integrated_v<X_Vec4>(me, ip, Ns, to, tt, n, elncp);
}
#endif

}  // namespace

double me_integrated_node(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, uint64_t n,
                          double *elncp)
{
#if X_HAVE_AVX2
    if (X_simd_width() == 4) return integrated_4(me, ip, Ns, to, tt, n, elncp);
#endif
    return integrated_2(me, ip, Ns, to, tt, n, elncp);
}
