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

// The model error of travel times T as me_error computes it, lane by lane:
// the ceiling is +inf where there is none (no lane exceeds it).
template <class V> struct ErrLanes {
    typename V::v frac, floor, ceil;
    X_SIMD_INLINE explicit ErrLanes(const ModErr *me)
        : frac(V::set1(me->frac)), floor(V::set1(me->floor)), ceil(V::set1(me->ceil > 0 ? me->ceil : HUGE_VAL))
    {
    }
    X_SIMD_INLINE typename V::v of(typename V::v T) const
    {
        typename V::v e = frac * V::abs(T);
        e = V::select(e < floor, floor, e);
        return V::select(e > ceil, ceil, e);
    }
};

// The g form over one group of ME_GROUP nodes from n: weights and their
// normalisation product in one pass over the tables, the weighted deviations
// in a second over the weights and the times it kept in scratch (Ns * 2 *
// ME_GROUP values). Each table value is read once: staging the block in rows
// first (as the l form does) measured 13 % slower.
// The times are taken relative to the first arrival's (epoch seconds hold
// 1e9 s, whose squares would lose the residuals).
template <class V>
X_SIMD_INLINE void gauss_group(const ErrLanes<V> &er, int Ns, const double *to, const double *const *tt, double v0,
                               uint64_t n, double *scratch, double *L)
{
    typedef typename V::v v;
    constexpr int NV = ME_GROUP / V::L;
    const v vv0 = V::set1(v0), viv0 = V::set1(1.0 / v0), one = V::set1(1.0), zero = V::set1(0.0);
    const v big = V::set1(ME_BIG), small = V::set1(ME_SMALL);
    v W[NV], U[NV], prod[NV], cnt[NV], u0[NV];
    for (int k = 0; k < NV; k++) {
        u0[k] = V::load(tt[0] + n + k * V::L);
        W[k] = zero, U[k] = zero, prod[k] = one, cnt[k] = zero;
    }
    for (int s = 0; s < Ns; s++) {
        const double *u = tt[s] + n;
        double *w = scratch + (size_t)s * 2 * ME_GROUP, *x = w + ME_GROUP;
        const v vto = V::set1(to[s]);
        for (int k = 0; k < NV; k++) {
            const v us = V::load(u + k * V::L), e = er.of(vto - us), var = vv0 + e * e, ws = one / var;
            const v xs = us - u0[k];
            V::store(w + k * V::L, ws);
            V::store(x + k * V::L, xs);
            W[k] += ws;
            U[k] += ws * xs;
            prod[k] *= var * viv0;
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
    const v vns = V::set1(v0 / Ns);
    double a[ME_GROUP], c[ME_GROUP], sq[ME_GROUP];
    for (int k = 0; k < NV; k++) {
        V::store(a + k * V::L, prod[k] * (W[k] * vns));
        V::store(c + k * V::L, cnt[k]);
        V::store(sq + k * V::L, S[k]);
    }
    const double ns1 = Ns - 1;
    for (int b = 0; b < ME_GROUP; b++) L[b] = ns1 * (0.5 * sq[b] + 0.5 * (std::log(a[b]) + c[b] * ME_LN_BIG));
}

// The l form over one group: the arrivals' model variances into scratch,
// then every pair, its scale's square root and its normalisation factor.
template <class V>
X_SIMD_INLINE void pair_group(const ErrLanes<V> &er, int Ns, const double *to, const double *buf, double cp, int n,
                              double *scratch, double *L)
{
    typedef typename V::v v;
    constexpr int NV = ME_GROUP / V::L;
    const double cp2 = cp * cp;
    const v vcp2 = V::set1(cp2), vicp2 = V::set1(1.0 / cp2), one = V::set1(1.0), zero = V::set1(0.0);
    const v big = V::set1(ME_BIG), small = V::set1(ME_SMALL);
    for (int s = 0; s < Ns; s++) {
        const v vto = V::set1(to[s]);
        for (int k = 0; k < NV; k++) {
            const v e = er.of(vto - V::load(buf + (size_t)s * ME_BLOCK + n + k * V::L));
            V::store(scratch + (size_t)s * ME_GROUP + k * V::L, e * e);
        }
    }
    v acc[NV], prod[NV], cnt[NV];
    for (int k = 0; k < NV; k++) acc[k] = zero, prod[k] = one, cnt[k] = zero;
    for (int i = 0; i < Ns; i++) {
        v ui[NV], ei[NV];
        for (int k = 0; k < NV; k++) {
            ui[k] = V::load(buf + (size_t)i * ME_BLOCK + n + k * V::L);
            ei[k] = vcp2 + V::load(scratch + (size_t)i * ME_GROUP + k * V::L);
        }
        for (int j = i + 1; j < Ns; j++) {
            const double *uj = buf + (size_t)j * ME_BLOCK + n, *ej = scratch + (size_t)j * ME_GROUP;
            for (int k = 0; k < NV; k++) {
                const v s2 = ei[k] + V::load(ej + k * V::L), d = ui[k] - V::load(uj + k * V::L);
                acc[k] += V::abs(d) / V::sqrt(s2);
                const v p = prod[k] * (s2 * vicp2);
                const typename V::m over = p > big;
                prod[k] = V::select(over, p * small, p);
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
    for (int b = 0; b < ME_GROUP; b++) L[b] = a[b] + w * (std::log(q[b]) + c[b] * ME_LN_BIG);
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
    const ErrLanes<V> er(me);
    const int whole = nb - nb % ME_GROUP;
    if (ip == 'g') {
        const double v0 = cp * cp * (Ns - 1) / (2.0 * Ns);
        for (int b = 0; b < whole; b += ME_GROUP) gauss_group<V>(er, Ns, to, tt, v0, n0 + (uint64_t)b, scratch, L + b);
        return whole;
    }
    double *buf = scratch, *aux = scratch + (size_t)Ns * ME_BLOCK;
    for (int s = 0; s < Ns; s++) {
        const double *__restrict src = tt[s] + n0;
        double *__restrict row = buf + (size_t)s * ME_BLOCK;
        for (int b = 0; b < whole; b++) row[b] = src[b];
    }
    for (int b = 0; b < whole; b += ME_GROUP) pair_group<V>(er, Ns, to, buf, cp, b, aux, L + b);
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
        const double v0 = cp * cp * (Ns - 1) / (2.0 * Ns), iv0 = 1.0 / v0, u0 = tt[0][n];
        double W = 0.0, U = 0.0, prod = 1.0, big = 0.0, S = 0.0;
        for (int s = 0; s < Ns; s++) {
            const double u = tt[s][n], e = me_error(me, to[s] - u), v = v0 + e * e, ws = 1.0 / v;
            W += ws;
            U += ws * (u - u0);
            prod *= v * iv0;
            if (s % ME_GUARD_EVERY == ME_GUARD_EVERY - 1 || s == Ns - 1) {
                const bool over = prod > ME_BIG;
                prod = over ? prod * ME_SMALL : prod;
                big += over ? 1.0 : 0.0;
            }
        }
        U /= W;
        for (int s = 0; s < Ns; s++) {
            const double u = tt[s][n], e = me_error(me, to[s] - u), ws = 1.0 / (v0 + e * e);
            const double dev = (u - u0) - U;
            S += ws * dev * dev;
        }
        return (Ns - 1) * (0.5 * S + 0.5 * (std::log(prod * (W * (v0 / Ns))) + big * ME_LN_BIG));
    }
    const double cp2 = cp * cp, icp2 = 1.0 / cp2;
    double acc = 0.0, prod = 1.0, big = 0.0;
    for (int i = 0; i < Ns; i++) {
        const double ui = tt[i][n], e = me_error(me, to[i] - ui), ei = e * e;
        for (int k = i + 1; k < Ns; k++) {
            const double uk = tt[k][n], f = me_error(me, to[k] - uk), ek = f * f;
            const double s2 = cp2 + ei + ek, d = ui - uk;
            acc += std::fabs(d) / std::sqrt(s2);
            const double p = prod * (s2 * icp2);
            const bool over = p > ME_BIG;
            prod = over ? p * ME_SMALL : p;
            big += over ? 1.0 : 0.0;
        }
    }
    const double w = (double)(Ns - 1) / Ns;
    return acc + w * (std::log(prod) + big * ME_LN_BIG);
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
