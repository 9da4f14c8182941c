// Fast block kernels of the location probability behind the plan interface of
// hlv_kernels.h: the l norm's sorting networks (row form and unrolled), the g and m
// register kernels, the c product kernel, the staging of short blocks, the
// scratch plans, the reference norms in lanes and the a priori block. Depends
// only on hlv_kernels.h and the utilities (allocation, SIMD layer); never on the
// run records. Tests: tests/kernels_test.cpp; speed: bench/pdf_bench.cpp.
//
// The SIMD layer comes first: the vector forms of the header's pairwise
// templates are instantiated here, and the layer's note on 4-lane arguments
// must precede their definitions.
#include "../MERO-3D/mero3D_simd.h"
#include "hlv_kernels.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "../MERO-3D/mero3D_2.h"

namespace {

// Every kernel is written once over a lane type V of the SIMD layer and
// instantiated in two entries: the 2-lane one for the baseline target and the
// 4-lane one compiled for AVX2. Both perform the same IEEE operations in the
// same order on every node, so both give the same bits; the plan picks one
// from the layer's width when it is made.

static_assert(HLK_BLOCK % 16 == 0, "the block is a whole number of node groups");

// ---------------------------------------------------------------- sorting networks

// Comparators of Batcher's odd-even merge sort for n keys, in stage order:
// f(lo, hi, p) for each, p the merge stage (blocks of 2p keys). Generated for
// n directly, which is the power-of-two network with every comparator that
// touches an index >= n left out: such keys would be +inf pads that no
// comparator moves. Returns the number of comparators.
template <class F> constexpr int batcher_each(int n, F f)
{
    int c = 0;
    for (int p = 1; p < n; p <<= 1)
        for (int k = p; k >= 1; k >>= 1)
            for (int j = k % p; j + k < n; j += 2 * k)
                for (int i = 0; i < k && i + j + k < n; i++)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                        f(i + j, i + j + k, p);
                        c++;
                    }
    return c;
}

// The comparators as (lo, hi) index pairs into out (null: count only).
int batcher_pairs(int n, int *out)
{
    return batcher_each(n, [out](int lo, int hi, int) mutable {
        if (out) *out++ = lo, *out++ = hi;
    });
}

// One comparator on a vector of nodes: lo, hi = a < e ? a : e, a < e ? e : a,
// lane by lane. Those are the layer's min(a, e) and max(e, a) exactly (the
// second operand wins on ties and on NaN), so a NaN ends where the scalar
// form puts it. On scalars the compiler would turn the pair of selects into a
// branch around a swap, which mispredicts on half of the comparators.
template <class V> X_SIMD_INLINE void compare_exchange(typename V::v &a, typename V::v &e)
{
    const typename V::v m = V::min(a, e), M = V::max(e, a);
    a = m;
    e = M;
}

// The row form of the l norm's network, any station count: each comparator
// applied to a pair of rows of the staged block (lo gets the smaller, hi the
// larger value of every node).
template <class V> X_SIMD_INLINE void network_rows(const int *cmp, int ncmp, double *buf)
{
    for (int c = 0; c < ncmp; c++) {
        double *lo = buf + (size_t)cmp[2 * c] * HLK_BLOCK;
        double *hi = buf + (size_t)cmp[2 * c + 1] * HLK_BLOCK;
        for (int b = 0; b < HLK_BLOCK; b += V::L) {
            typename V::v a = V::load(lo + b), e = V::load(hi + b);
            compare_exchange<V>(a, e);
            V::store(lo + b, a);
            V::store(hi + b, e);
        }
    }
}

// The network for a station count known at compile time, run with the Ns
// values of V::L nodes held as Ns vectors (nodes in lanes): every comparator
// works on values the compiler keeps in registers or spills rarely, where the
// row form loads and stores two rows of the staged block per comparator.
//
// The comparators are those of batcher_each, listed depth first: the whole
// network of each half before the merge of the two halves, recursively.
// Merge stage p works within blocks of 2p keys, so a comparator moves only
// past comparators of other blocks, never past one that shares a key with
// it: every key meets the same comparators in the same order, and the sorted
// values (and the weighted sum formed from them in the same order) are the
// row form's to the last bit. In this order the sorts of 8 and 16 keys run
// within the 16 vector registers, where the stage order touches all Ns keys
// in every stage and keeps most of them spilled (half the stack traffic for
// 30 stations).
template <int N> struct BatcherNet {
    static constexpr int size = batcher_each(N, [](int, int, int) {});
    std::array<int, 2 * size + 1> c{};
    constexpr BatcherNet()
    {
        // Stable insertion sort by (end of the comparator's block, its
        // stage): the block of stage p holding key lo ends at the next
        // multiple of 2p above lo.
        std::array<long, size + 1> key{};
        int m = 0;
        batcher_each(N, [&](int lo, int hi, int p) {
            c[2 * m] = lo;
            c[2 * m + 1] = hi;
            key[m++] = (long)(lo / (2 * p) + 1) * (2 * p) * 2 * (N + 1) + p;
        });
        for (int a = 1; a < size; a++) {
            const int lo = c[2 * a], hi = c[2 * a + 1];
            const long ka = key[a];
            int b = a;
            for (; b > 0 && key[b - 1] > ka; b--) {
                c[2 * b] = c[2 * b - 2];
                c[2 * b + 1] = c[2 * b - 1];
                key[b] = key[b - 1];
            }
            c[2 * b] = lo;
            c[2 * b + 1] = hi;
            key[b] = ka;
        }
    }
};
template <int N> constexpr BatcherNet<N> NET{};

template <int N, class V, size_t... C>
X_SIMD_INLINE void run_net(typename V::v *v, std::index_sequence<C...>)
{
    (compare_exchange<V>(v[NET<N>.c[2 * C]], v[NET<N>.c[2 * C + 1]]), ...);
}

// Sum over pairs of |u_i - u_k| / cd for HLK_BLOCK nodes into L, the values
// of station s at rows[s][0..HLK_BLOCK-1] (the table itself, or a staged
// row): per V::L nodes the network, then sum_j j*(N - j)*(u_(j) - u_(j-1))
// with gaps in increasing j.
template <int N, class V>
X_SIMD_INLINE void abs_net_block(const double *const *rows, double cd, double *__restrict L)
{
    for (int b = 0; b < HLK_BLOCK; b += V::L) {
        typename V::v v[N];
#pragma GCC unroll 64
        for (int s = 0; s < N; s++) v[s] = V::load(rows[s] + b);
        run_net<N, V>(v, std::make_index_sequence<NET<N>.size>{});
        typename V::v acc = V::set1(0.0);
#pragma GCC unroll 64
        for (int j = 1; j < N; j++) acc += V::set1((double)(j * (N - j))) * (v[j] - v[j - 1]);
        V::store(L + b, acc / V::set1(cd));
    }
}

typedef void (*AbsNetFn)(const double *const *, double, double *);

// The unrolled networks by station count, 0..HLK_NET_MAX (0 and 1 never
// used). Where the 4-lane form is compiled they exist in that form only, and
// the 2-lane width runs the row form: the unrolled code is large (4 KB for 30
// stations in AVX2, nine times that and a long compile in SSE2) and worth its
// size only where it is fast. Elsewhere they exist in the 2-lane form.
#if X_HAVE_AVX2
constexpr int NET_LANES = 4;
template <int N> X_AVX2 void abs_net_fn(const double *const *rows, double cd, double *L)
{
    if constexpr (N >= 2) abs_net_block<N, X_Vec4>(rows, cd, L);
}
#else
constexpr int NET_LANES = 2;
template <int N> void abs_net_fn(const double *const *rows, double cd, double *L)
{
    if constexpr (N >= 2) abs_net_block<N, X_Vec2>(rows, cd, L);
}
#endif

template <size_t... N>
constexpr std::array<AbsNetFn, sizeof...(N)> abs_net_table(std::index_sequence<N...>)
{
    return {{&abs_net_fn<(int)N>...}};
}
constexpr auto ABS_NET = abs_net_table(std::make_index_sequence<HLK_NET_MAX + 1>{});

// ---------------------------------------------------------------- norms g and m

// The sum over pairs of (u_i - u_k)^2 equals Ns * sum_i (u_i - ubar)^2. The
// values are taken relative to station 0 (exact for close values) and the
// deviations from the mean of those differences, so that times of 1e9 keep all
// their digits; g = Ns*q/cd^2 and m = ln(1 + g). Per node, in this order:
//   m = sum_{s>=1} (u_s - u_0), m *= 1/Ns, q = m*m, q += ((u_s - u_0) - m)^2 for s >= 1.
// G_GROUP nodes run together, straight from the tables, their sums in
// independent addition chains: pass 1 reads G_GROUP values of every table,
// pass 2 reads the same values again, now from the first-level cache, so
// every table is read from memory once and nothing is staged or stored but
// the result. Four cache lines of each table per group are measurably faster
// than two (longer runs per table for the memory system); whatever of the
// group's vectors does not fit in registers stays in that cache. Nodes after
// the last whole group take the same operations one at a time, so every node
// gets the same bits wherever it lies.
constexpr int G_GROUP = 32;

X_SIMD_INLINE double gauss_node(int Ns, const double *const *tt, uint64_t n, double rn, double dn,
                                double cd)
{
    const double u0 = tt[0][n];
    double m = 0.0;
    for (int s = 1; s < Ns; s++) m += tt[s][n] - u0;
    m *= rn;
    double q = m * m;  // station 0: deviation 0 - mean
    for (int s = 1; s < Ns; s++) {
        const double d = (tt[s][n] - u0) - m;
        q += d * d;
    }
    return dn * q / cd / cd;
}

// Norm g of nodes n0..n0+nb-1 into L[0..nb-1].
template <class V>
X_SIMD_INLINE void gauss_nodes(int Ns, const double *const *tt, uint64_t n0, int nb, double cd,
                               double *__restrict L)
{
    constexpr int NV = G_GROUP / V::L;
    typedef typename V::v v;
    const double rn = 1.0 / Ns, dn = Ns;
    const v vrn = V::set1(rn), vdn = V::set1(dn), vcd = V::set1(cd);
    int b0 = 0;
    for (; b0 + G_GROUP <= nb; b0 += G_GROUP) {
        const uint64_t n = n0 + (uint64_t)b0;
        v u0[NV], m[NV], q[NV];
        for (int k = 0; k < NV; k++) {
            u0[k] = V::load(tt[0] + n + k * V::L);
            m[k] = V::set1(0.0);
        }
        for (int s = 1; s < Ns; s++) {
            const double *r = tt[s] + n;
            for (int k = 0; k < NV; k++) m[k] += V::load(r + k * V::L) - u0[k];
        }
        for (int k = 0; k < NV; k++) {
            m[k] *= vrn;
            q[k] = m[k] * m[k];
        }
        for (int s = 1; s < Ns; s++) {
            const double *r = tt[s] + n;
            for (int k = 0; k < NV; k++) {
                const v d = (V::load(r + k * V::L) - u0[k]) - m[k];
                q[k] += d * d;
            }
        }
        for (int k = 0; k < NV; k++) V::store(L + b0 + k * V::L, vdn * q[k] / vcd / vcd);
    }
    for (; b0 < nb; b0++) L[b0] = gauss_node(Ns, tt, n0 + (uint64_t)b0, rn, dn, cd);
}

// ---------------------------------------------------------------- norm c

// ln of the product over pairs of (1 + d_ik^2), the product formed in pair
// order as the pairwise norm does. The running products of C_GROUP nodes stay
// in registers for the whole pair loop (independent multiplication chains,
// enough to hide the multiplier's latency), so a pair costs five vector
// operations and one load per vector of nodes; a pass over the block's rows
// per pair would load and store every product each time. Every
// HLK_C_RENORM_PAIRS pairs a product above HLK_C_BIG is scaled down by it
// (exact: a power of two on a value >= 1) and the scaling counted, by vector
// compare and select, without a branch on the data. The value is that of the
// plain product wherever it fits in a double and stays finite where it does not.
constexpr int C_GROUP = 16;

template <class V>
X_SIMD_INLINE void cauchy_rows(int Ns, double rc, const double *buf, double *__restrict L)
{
    constexpr int NV = C_GROUP / V::L;
    typedef typename V::v v;
    const v vrc = V::set1(rc), one = V::set1(1.0), big = V::set1(HLK_C_BIG);
    const v small = V::set1(HLK_C_SMALL);
    for (int b0 = 0; b0 < HLK_BLOCK; b0 += C_GROUP) {
        v acc[NV], cnt[NV];
        for (int k = 0; k < NV; k++) acc[k] = one, cnt[k] = V::set1(0.0);
        int pairs = 0;
        for (int i = 0; i + 1 < Ns; i++) {
            const double *ri = buf + (size_t)i * HLK_BLOCK + b0;
            v ui[NV];
            for (int k = 0; k < NV; k++) ui[k] = V::load(ri + k * V::L);
            for (int j = i + 1; j < Ns; j++) {
                const double *rj = buf + (size_t)j * HLK_BLOCK + b0;
                for (int k = 0; k < NV; k++) {
                    const v d = (ui[k] - V::load(rj + k * V::L)) * vrc;
                    acc[k] *= one + d * d;
                }
                if (++pairs < HLK_C_RENORM_PAIRS) continue;  // a counter, the same for every node
                pairs = 0;
                for (int k = 0; k < NV; k++) {
                    const typename V::m over = acc[k] > big;
                    acc[k] = V::select(over, acc[k] * small, acc[k]);
                    cnt[k] = V::select(over, cnt[k] + one, cnt[k]);
                }
            }
        }
        double a[C_GROUP], c[C_GROUP];
        for (int k = 0; k < NV; k++) V::store(a + k * V::L, acc[k]), V::store(c + k * V::L, cnt[k]);
        for (int b = 0; b < C_GROUP; b++) L[b0 + b] = std::log(a[b]) + c[b] * HLK_C_LN_BIG;
    }
}

// ---------------------------------------------------------------- the plan

// Copies the table values of nodes n0..n0+nb-1 into rows of HLK_BLOCK; the
// rows of a short block are padded with the first node's value so that every
// kernel runs over the full block length (the padding is never stored).
void stage_block(int Ns, const double *const *tt, uint64_t n0, int nb, double *__restrict buf)
{
    for (int s = 0; s < Ns; s++) {
        const double *__restrict src = tt[s] + n0;
        double *__restrict row = buf + (size_t)s * HLK_BLOCK;
        for (int b = 0; b < nb; b++) row[b] = src[b];
        for (int b = nb; b < HLK_BLOCK; b++) row[b] = src[0];
    }
}

}  // namespace

// Shared, read-only during the evaluation, followed in the same allocation by
// the network, its gap weights and the threads' scratch areas.
struct HlkPlan {
    HlkLike kind;
    int Ns;
    const double *const *tt;  // Ns tables, node-numbered
    double cd;                // scale of the time differences
    int lanes;                // vector form: 2 or 4
    int ncmp;                 // comparators of the row-form network (norm l)
    const int *cmp;           // 2*ncmp row indices (norm l)
    const double *w;          // gap weights j*(Ns - j), j = 0..Ns-1 (norm l)
    AbsNetFn absnet;          // the unrolled network for Ns (norm l), or null
    double *scratch;          // nth areas of per doubles, 64-byte aligned
    size_t per;               // doubles per thread: Ns staged rows and one accumulator row (l, c), or 0
    size_t bytes;             // the whole allocation
};

namespace {

// Norm l by the row form: sort the staged block's rows, then the weighted
// gaps in increasing j. After sorting, gap j (between the j-th and (j-1)-th
// smallest values) lies between j*(Ns - j) pairs, so the sum over pairs of
// |u_i - u_k| is sum_j j*(Ns - j)*(u_(j) - u_(j-1)): every term is
// non-negative, nothing cancels.
template <class V> X_SIMD_INLINE void abs_rows(const HlkPlan &pl, double *buf, double *L)
{
    network_rows<V>(pl.cmp, pl.ncmp, buf);
    double *__restrict acc = buf + (size_t)pl.Ns * HLK_BLOCK;
    for (int b = 0; b < HLK_BLOCK; b++) acc[b] = 0.0;
    for (int j = 1; j < pl.Ns; j++) {
        const double *__restrict r1 = buf + (size_t)j * HLK_BLOCK;
        const double *__restrict r0 = r1 - HLK_BLOCK;
        const double w = pl.w[j];
        for (int b = 0; b < HLK_BLOCK; b++) acc[b] += w * (r1[b] - r0[b]);
    }
    for (int b = 0; b < HLK_BLOCK; b++) L[b] = acc[b] / pl.cd;
}

// Norm m from the g sums of a block: ln(1 + g). A sum that overflowed (a
// tiny Cp) is formed again without the scale, g * cd^2, and ln g taken as
// ln(g * cd^2) - 2 ln cd: the 1 is far below the last place of such a g.
template <class V> X_SIMD_INLINE void m_of_g(const HlkPlan &pl, uint64_t n0, int nb, double *L)
{
    bool wide = false;
    for (int b = 0; b < nb; b++) {
        wide = wide || std::isinf(L[b]);
        L[b] = std::log(1.0 + L[b]);
    }
    if (!wide) return;
    double G[HLK_BLOCK];
    gauss_nodes<V>(pl.Ns, pl.tt, n0, nb, 1.0, G);
    for (int b = 0; b < nb; b++)
        if (std::isinf(L[b])) L[b] = std::log(G[b]) - 2.0 * std::log(pl.cd);
}

// One block by the plan's kernel, in the vector form V.
template <class V>
X_SIMD_INLINE void like_block(const HlkPlan &pl, double *buf, uint64_t n0, int nb, double *L)
{
    switch (pl.kind) {
    case HLK_LIKE_G:
    case HLK_LIKE_M:
        gauss_nodes<V>(pl.Ns, pl.tt, n0, nb, pl.cd, L);
        if (pl.kind == HLK_LIKE_M) m_of_g<V>(pl, n0, nb, L);
        return;
    case HLK_LIKE_L:
        if (pl.absnet) {
            // A full block is read straight from the tables, one vector of
            // every table per vector of nodes; a short one is staged first.
            const double *rows[HLK_NET_MAX];
            if (nb == HLK_BLOCK) {
                for (int s = 0; s < pl.Ns; s++) rows[s] = pl.tt[s] + n0;
            } else {
                stage_block(pl.Ns, pl.tt, n0, nb, buf);
                for (int s = 0; s < pl.Ns; s++) rows[s] = buf + (size_t)s * HLK_BLOCK;
            }
            pl.absnet(rows, pl.cd, L);
            return;
        }
        stage_block(pl.Ns, pl.tt, n0, nb, buf);
        abs_rows<V>(pl, buf, L);
        return;
    case HLK_LIKE_C:
        stage_block(pl.Ns, pl.tt, n0, nb, buf);
        cauchy_rows<V>(pl.Ns, 1.0 / pl.cd, buf, L);
        // A node whose product overflowed (a tiny Cp; below 1/DBL_MAX the
        // reciprocal scale itself is infinite and 0 * inf is not a number) is
        // formed again by the node form, which adds the logarithm of a factor
        // too large to hold.
        for (int b = 0; b < nb; b++)
            if (!std::isfinite(L[b]))
                L[b] = hlk_cauchy_node(pl.Ns, [buf, b](int s) { return buf[(size_t)s * HLK_BLOCK + b]; }, pl.cd);
        return;
    }
}

void like_block_2(const HlkPlan &pl, double *buf, uint64_t n0, int nb, double *L)
{
    like_block<X_Vec2>(pl, buf, n0, nb, L);
}

#if X_HAVE_AVX2
X_AVX2 void like_block_4(const HlkPlan &pl, double *buf, uint64_t n0, int nb, double *L)
{
    like_block<X_Vec4>(pl, buf, n0, nb, L);
}
#endif

constexpr size_t PLAN_ALIGN = 64;  // a cache line: no two threads' areas share one

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

HlkPlan *hlk_like_plan(HlkLike kind, int Ns, const double *const *tt, double cd, int nth,
                       double *mem_gb)
{
    if (Ns < 2 || !tt || nth < 1) return nullptr;
    const int ncmp = kind == HLK_LIKE_L ? batcher_pairs(Ns, nullptr) : 0;
    // The g and m kernels read the tables in place and need no scratch.
    const bool staged = kind == HLK_LIKE_L || kind == HLK_LIKE_C;
    const size_t per = staged ? (size_t)(Ns + 1) * HLK_BLOCK : 0;
    // [plan][comparators][weights][nth scratch areas], each part aligned
    const size_t o_cmp = round_up(sizeof(HlkPlan), PLAN_ALIGN);
    const size_t o_w = o_cmp + round_up(sizeof(int) * 2 * (size_t)ncmp, PLAN_ALIGN);
    const size_t o_scr = o_w + round_up(sizeof(double) * (size_t)Ns, PLAN_ALIGN);
    if (per && (size_t)nth > (SIZE_MAX - o_scr) / (per * sizeof(double))) return nullptr;
    const size_t bytes = o_scr + per * sizeof(double) * (size_t)nth;
    char *mem = (char *)X_alloc_aligned(bytes, 1, PLAN_ALIGN, mem_gb);
    if (!mem) return nullptr;
    HlkPlan *pl = new (mem) HlkPlan{};
    pl->kind = kind;
    pl->Ns = Ns;
    pl->tt = tt;
    pl->cd = cd;
    pl->lanes = X_simd_width() == 4 && X_HAVE_AVX2 ? 4 : 2;
    pl->ncmp = ncmp;
    int *cmp = (int *)(mem + o_cmp);
    double *w = (double *)(mem + o_w);
    if (kind == HLK_LIKE_L) batcher_pairs(Ns, cmp);
    for (int j = 0; j < Ns; j++) w[j] = (double)j * (double)(Ns - j);
    pl->cmp = cmp;
    pl->w = w;
    // The unrolled networks exist in one vector form only (NET_LANES).
    pl->absnet = kind == HLK_LIKE_L && Ns <= HLK_NET_MAX && pl->lanes == NET_LANES ? ABS_NET[Ns] : nullptr;
    pl->scratch = (double *)(mem + o_scr);
    pl->per = per;
    pl->bytes = bytes;
    return pl;
}

void hlk_like_block(const HlkPlan *pl, int tid, uint64_t n0, int nb, double *L)
{
    double *buf = pl->scratch + pl->per * (size_t)tid;
#if X_HAVE_AVX2
    if (pl->lanes == 4) {
        like_block_4(*pl, buf, n0, nb, L);
        return;
    }
#endif
    like_block_2(*pl, buf, n0, nb, L);
}

void hlk_like_free(HlkPlan *pl, double *mem_gb)
{
    if (!pl) return;
    const size_t bytes = pl->bytes;
    pl->~HlkPlan();
    X_free(pl, bytes, 1, mem_gb);
}

// ---------------------------------------------------------------- the reference norms on rows

namespace {

// Station s's values at points m..m+V::L-1 of the rows, and |x| lane by lane:
// function objects whose calls are inlined into the entry of their width.
template <class V> struct RowLanes {
    const double *const *rows;
    int m;
    X_SIMD_INLINE typename V::v operator()(int s) const { return V::load(rows[s] + m); }
};
template <class V> struct LaneAbs {
    X_SIMD_INLINE typename V::v operator()(typename V::v x) const { return V::abs(x); }
};

// One point m of the rows by the scalar reference forms.
X_SIMD_INLINE double rows_point(HlkLike kind, int Ns, const double *const *rows, int m, double cd, double g)
{
    auto u = [rows, m](int s) { return rows[s][m]; };
    switch (kind) {
    case HLK_LIKE_L: return hlk_pairs_abs(Ns, u, cd, [](double x) { return std::fabs(x); });
    case HLK_LIKE_G: return hlk_pairs_sq(Ns, u, cd);
    case HLK_LIKE_M: return hlk_m_of_g(g, [&] { return hlk_pairs_sq(Ns, u, 1.0); }, cd);
    case HLK_LIKE_C: break;
    }
    return hlk_cauchy_node(Ns, u, cd);
}

// The division of every pair bounds the vector forms (one vector division per
// pair for V::L points, where the scalar form divides once per pair and
// point), not the chain of additions, so one vector at a time keeps the
// divider busy.
template <class V>
X_SIMD_INLINE void rows_like(HlkLike kind, int Ns, const double *const *rows, int m0, int m1, double cd,
                             double *L)
{
    typedef typename V::v v;
    const v vcd = V::set1(cd);
    int m = m0;
    if (kind != HLK_LIKE_C)
        for (; m + V::L <= m1; m += V::L) {
            const RowLanes<V> u{rows, m};
            const v s = kind == HLK_LIKE_L ? hlk_pairs_abs(Ns, u, vcd, LaneAbs<V>{}) : hlk_pairs_sq(Ns, u, vcd);
            V::store(L + m, s);
            if (kind == HLK_LIKE_M)
                for (int b = m; b < m + V::L; b++) L[b] = rows_point(kind, Ns, rows, b, cd, L[b]);
        }
    for (; m < m1; m++) {
        const double g = kind == HLK_LIKE_M ? rows_point(HLK_LIKE_G, Ns, rows, m, cd, 0.0) : 0.0;
        L[m] = rows_point(kind, Ns, rows, m, cd, g);
    }
}

void rows_like_2(HlkLike kind, int Ns, const double *const *rows, int m0, int m1, double cd, double *L)
{
    rows_like<X_Vec2>(kind, Ns, rows, m0, m1, cd, L);
}

#if X_HAVE_AVX2
X_AVX2 void rows_like_4(HlkLike kind, int Ns, const double *const *rows, int m0, int m1, double cd, double *L)
{
    rows_like<X_Vec4>(kind, Ns, rows, m0, m1, cd, L);
}
#endif

}  // namespace

void hlk_rows_like(HlkLike kind, int Ns, const double *const *rows, int m0, int m1, double cd, double *L)
{
#if X_HAVE_AVX2
    if (X_simd_width() == 4) {
        rows_like_4(kind, Ns, rows, m0, m1, cd, L);
        return;
    }
#endif
    rows_like_2(kind, Ns, rows, m0, m1, cd, L);
}

// ---------------------------------------------------------------- a priori

namespace {

template <HlkFold F>
void prior_fold(const double *const *t, const int *ix, const int *iy, const int *iz, int nb, double *A)
{
    for (int b = 0; b < nb; b++) {
        double acc = hlk_fold_start<F>();
        if constexpr (F != HLK_FOLD_ZERO) {
            acc = hlk_fold_step<F>(acc, t[0][ix[b]]);
            acc = hlk_fold_step<F>(acc, t[1][iy[b]]);
            acc = hlk_fold_step<F>(acc, t[2][iz[b]]);
        }
        A[b] = hlk_fold_end<F>(acc);
    }
}

}  // namespace

void hlk_prior_block(HlkFold f, const double *const *term, const int *ix, const int *iy,
                     const int *iz, uint64_t n0, int nb, double *A)
{
    ix += n0, iy += n0, iz += n0;
    switch (f) {
    case HLK_FOLD_SUM: prior_fold<HLK_FOLD_SUM>(term, ix, iy, iz, nb, A); break;
    case HLK_FOLD_PRODUCT_LOG: prior_fold<HLK_FOLD_PRODUCT_LOG>(term, ix, iy, iz, nb, A); break;
    case HLK_FOLD_SUM_LOG1P: prior_fold<HLK_FOLD_SUM_LOG1P>(term, ix, iy, iz, nb, A); break;
    case HLK_FOLD_ZERO: prior_fold<HLK_FOLD_ZERO>(term, ix, iy, iz, nb, A); break;
    }
}
