// Location probability: the a priori and likelihood norms and their selection,
// the joint a posteriori density over the grid with its evidence, the point
// estimates and spread, the 1-D and 2-D marginals, entropy, Fisher information
// and the Cp scan. Exports the routines of the "location probability" block of
// hlv_4.h. Never prints and never allocates per node; depends only on hlv_4.h.
// Tests: tests/prob_test.cpp (units), tests/accuracy_e2e_test.cpp (located
// events); speed: bench/pdf_bench.cpp.
#include <omp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "hlv_4.h"

namespace {

// Nodes evaluated together by the fast likelihood. The staged values of one
// block (Ns rows of PDF_BLOCK doubles, 15 KB for 30 stations) stay in the
// first-level cache while the block's sums or its sorting network run over them.
constexpr int PDF_BLOCK = 64;

// The comparators of the l norm's sorting network, each applied to a pair of
// rows of the staged block: lo gets the smaller, hi the larger value of every
// node. Written on vector types because on scalars the compiler turns the
// pair of selects into a branch around a swap, which mispredicts on half of
// the comparators. a < e ? a : e and a < e ? e : a are the scalar selects
// exactly (minpd(a, e) and maxpd(e, a) on x86), so a NaN ends where the scalar
// form puts it. On x86-64 the network (and the c norm's product kernel
// below) runs on 4-lane AVX2 vectors when the processor has them (about 1.5
// times faster than 2-lane SSE2 on a full grid); both forms give the same bits.
constexpr int VLEN = 4;
typedef double Vd __attribute__((vector_size(VLEN * sizeof(double))));

template <bool SSE2>
__attribute__((always_inline)) inline void network_rows(const int *cmp, int ncmp, double *buf)
{
    for (int c = 0; c < ncmp; c++) {
        double *lo = buf + (size_t)cmp[2 * c] * PDF_BLOCK;
        double *hi = buf + (size_t)cmp[2 * c + 1] * PDF_BLOCK;
        for (int b = 0; b < PDF_BLOCK; b += VLEN) {
#if defined(__SSE2__)
            if constexpr (SSE2) {
                for (int v = b; v < b + VLEN; v += 2) {
                    const __m128d a = _mm_loadu_pd(lo + v), e = _mm_loadu_pd(hi + v);
                    _mm_storeu_pd(lo + v, _mm_min_pd(a, e));
                    _mm_storeu_pd(hi + v, _mm_max_pd(e, a));
                }
                continue;
            }
#endif
            Vd a, e;
            std::memcpy(&a, lo + b, sizeof a);
            std::memcpy(&e, hi + b, sizeof e);
            const Vd m = a < e ? a : e, M = a < e ? e : a;
            std::memcpy(lo + b, &m, sizeof m);
            std::memcpy(hi + b, &M, sizeof M);
        }
    }
}

void sort_rows(const int *cmp, int ncmp, double *buf) { network_rows<true>(cmp, ncmp, buf); }

#if defined(__x86_64__) && defined(__GNUC__)
#define HLV_AVX2 1
__attribute__((target("avx2"))) void sort_rows_avx2(const int *cmp, int ncmp, double *buf)
{
    network_rows<false>(cmp, ncmp, buf);
}
#endif

static_assert(PDF_BLOCK % VLEN == 0, "the block is a whole number of vectors");

// Range guard of the c likelihood's product over pairs: once the running
// product exceeds C_BIG = 2^500 it is multiplied by C_SMALL = 2^-500 (exact)
// and C_LN_BIG = 500 ln 2 is added to its logarithm. The block form checks
// every C_RENORM_PAIRS pairs: overflow between two checks would take four
// factors 1 + d^2 of 2^131 each (|d| > 4e19, a difference of 1e9 s over a
// scale of 1e-10 s); such a node gets an infinite misfit and probability 0,
// as it would from the plain product.
constexpr double C_BIG = 0x1p500, C_SMALL = 0x1p-500;
constexpr double C_LN_BIG = 500.0 * 0.69314718055994530942;
constexpr int C_RENORM_PAIRS = 4;

// Fisher warnings, shown on the log's warnings line.
const char *const FI_WARN_STEP = "cp/100";
const char *const FI_WARN_MEM = "Skipped F calculation: (memory exhausted)";

// Fast forms of the likelihood norms, chosen from the pdfL in effect.
enum LikeKind { LIKE_GENERIC, LIKE_L, LIKE_G, LIKE_C, LIKE_M };
// Separable forms of the a priori norms, chosen from the pdfA in effect.
enum PriorKind { PRIOR_GENERIC, PRIOR_L, PRIOR_G, PRIOR_C, PRIOR_M, PRIOR_N };

LikeKind like_kind(pdfL_fn f)
{
    if (f == ltf) return LIKE_L;
    if (f == gtf) return LIKE_G;
    if (f == ctf) return LIKE_C;
    if (f == mtf) return LIKE_M;
    return LIKE_GENERIC;
}

PriorKind prior_kind(pdfA_fn f)
{
    if (f == lpdf) return PRIOR_L;
    if (f == gpdf) return PRIOR_G;
    if (f == cpdf) return PRIOR_C;
    if (f == mpdf) return PRIOR_M;
    if (f == nullpdf) return PRIOR_N;
    return PRIOR_GENERIC;
}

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

// The l norm's network for a station count known at compile time, run with
// the Ns values of VLEN nodes held as Ns vectors (nodes in lanes): every
// comparator works on values the compiler keeps in registers or spills
// rarely, where the row form loads and stores two rows of the staged block
// per comparator. Unrolled for up to NET_MAX stations (each count is its own
// code); larger networks run in the row form. NET_MAX bounds the cost: 48
// counts are about 200 KB of code and a minute's compile with sanitizers, and
// each further 16 doubles both for 1.6 times the speed of the row form.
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
// The fuzzing build sets HLV_NET_MAX to 1 (no unrolled network): it tests the
// readers, and compiling the networks under clang with its sanitizers takes
// many minutes.
#ifndef HLV_NET_MAX
#define HLV_NET_MAX 48
#endif
constexpr int NET_MAX = HLV_NET_MAX;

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

// lo, hi = a < e ? a : e, a < e ? e : a, the selects of network_rows. The
// compiler forms them as a compare and two blends; on AVX2 they are exactly
// vminpd(a, e) and vmaxpd(e, a) (the second operand is returned on equality
// and on NaN), two independent instructions. Those are written as assembly
// because the intrinsics cannot be inlined into a template that is compiled
// for the default target; the AVX2 form is only ever inlined into functions
// compiled for AVX2.
template <bool AVX2>
__attribute__((always_inline)) inline void compare_exchange(Vd &a, Vd &e)
{
    Vd m, M;
#ifdef HLV_AVX2
    if constexpr (AVX2) {
        asm("vminpd %2, %1, %0" : "=x"(m) : "x"(a), "xm"(e));
        asm("vmaxpd %2, %1, %0" : "=x"(M) : "x"(e), "xm"(a));
        a = m;
        e = M;
        return;
    }
#endif
    m = a < e ? a : e;
    M = a < e ? e : a;
    a = m;
    e = M;
}

template <int N, bool AVX2, size_t... C>
__attribute__((always_inline)) inline void run_net(Vd *v, std::index_sequence<C...>)
{
    (compare_exchange<AVX2>(v[NET<N>.c[2 * C]], v[NET<N>.c[2 * C + 1]]), ...);
}

// Sum over pairs of |u_i - u_k| / cd for PDF_BLOCK nodes into L, the values
// of station s at rows[s][0..PDF_BLOCK-1] (the table itself, or a staged
// row): per VLEN nodes the network, then sum_j j*(N - j)*(u_(j) - u_(j-1))
// with gaps in increasing j.
template <int N, bool AVX2>
__attribute__((always_inline)) inline void abs_net_block(const double *const *rows, double cd,
                                                         double *__restrict L)
{
    for (int b = 0; b < PDF_BLOCK; b += VLEN) {
        Vd v[N];
#pragma GCC unroll 64
        for (int s = 0; s < N; s++) std::memcpy(&v[s], rows[s] + b, sizeof(Vd));
        run_net<N, AVX2>(v, std::make_index_sequence<NET<N>.size>{});
        Vd acc = Vd{};
#pragma GCC unroll 64
        for (int j = 1; j < N; j++) acc += (double)(j * (N - j)) * (v[j] - v[j - 1]);
        const Vd out = acc / cd;
        std::memcpy(L + b, &out, sizeof out);
    }
}

typedef void (*AbsNetFn)(const double *const *, double, double *);

// The unrolled networks by station count, 0..NET_MAX (0 and 1 never used).
// On x86-64 they exist in the AVX2 form only, and a processor without AVX2
// runs the row form: the unrolled code is large (4 KB for 30 stations in
// AVX2, nine times that and a long compile in SSE2) and worth its size only
// where it is fast. Other processors get the unrolled form of their own vectors.
#ifdef HLV_AVX2
template <int N>
__attribute__((target("avx2"))) void abs_net_fn(const double *const *rows, double cd, double *L)
{
    if constexpr (N >= 2) abs_net_block<N, true>(rows, cd, L);
}
#else
template <int N> void abs_net_fn(const double *const *rows, double cd, double *L)
{
    if constexpr (N >= 2) abs_net_block<N, false>(rows, cd, L);
}
#endif

template <size_t... N> constexpr std::array<AbsNetFn, sizeof...(N)> abs_net_table(std::index_sequence<N...>)
{
    return {{&abs_net_fn<(int)N>...}};
}
constexpr auto ABS_NET = abs_net_table(std::make_index_sequence<NET_MAX + 1>{});

// What the fast likelihood needs for one evaluation: shared, read-only plan
// and one scratch area per thread.
struct LikePlan {
    LikeKind kind;
    int Ns;
    int ncmp;              // comparators of the sorting network (norm l)
    const int *cmp;        // 2*ncmp indices
    const double *w;       // gap weights j*(Ns - j), j = 0..Ns-1 (norm l)
    void (*sort)(const int *, int, double *);  // the network's implementation (norm l)
    AbsNetFn absnet;       // the unrolled network and sum for Ns (norm l), or null
    void (*cauchy)(int, double, const double *, double *);  // the product kernel (norm c)
    void (*gauss)(int, const double *const *, unsigned long, int, double, double *);  // norms g, m
    const double *const *tt;
    double cd;
};

// Doubles of per-thread scratch: the staged block and two accumulators.
size_t like_scratch(int Ns) { return (size_t)(Ns + 2) * PDF_BLOCK; }

// Copies the table values of nodes n0..n0+nb-1 into rows of PDF_BLOCK; the
// rows of a short block are padded with the first node's value so that every
// kernel runs over the full block length (the padding is never stored).
void stage_block(const LikePlan &pl, unsigned long n0, int nb, double *__restrict buf)
{
    for (int s = 0; s < pl.Ns; s++) {
        const double *__restrict src = pl.tt[s] + n0;
        double *__restrict row = buf + (size_t)s * PDF_BLOCK;
        for (int b = 0; b < nb; b++) row[b] = src[b];
        for (int b = nb; b < PDF_BLOCK; b++) row[b] = src[0];
    }
}

// Norms g and m: the sum over pairs of (u_i - u_k)^2 equals Ns * sum_i (u_i - ubar)^2.
// The values are taken relative to station 0 (exact for close values) and the
// deviations from the mean of those differences, so that times of 1e9 keep all
// their digits; g = Ns*q/cd^2 and m = ln(1 + g). Per node, in this order:
//   m = sum_{s>=1} (u_s - u_0), m *= 1/Ns, q = m*m, q += ((u_s - u_0) - m)^2 for s >= 1.
// G_GROUP nodes run together, straight from the tables, their sums in
// G_GROUP_VECS independent addition chains: pass 1 reads G_GROUP values of
// every table, pass 2 reads the same values again, now from the first-level
// cache, so every table is read from memory once and nothing is staged or
// stored but the result. Four cache lines of each table per group are
// measurably faster than two (longer runs per table for the memory system);
// whatever of the 24 vectors does not fit in registers stays in that cache.
// Nodes after the last whole group take the same operations one at a time,
// so every node gets the same bits wherever it lies.
constexpr int G_GROUP_VECS = 8;
constexpr int G_GROUP = G_GROUP_VECS * VLEN;

__attribute__((always_inline)) inline double gauss_node(int Ns, const double *const *tt, unsigned long n,
                                                        double rn, double dn, double cd)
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
__attribute__((always_inline)) inline void gauss_nodes(int Ns, const double *const *tt, unsigned long n0,
                                                       int nb, double cd, double *__restrict L)
{
    const double rn = 1.0 / Ns, dn = Ns;
    const Vd vrn = Vd{} + rn, vdn = Vd{} + dn, vcd = Vd{} + cd;
    int b0 = 0;
    for (; b0 + G_GROUP <= nb; b0 += G_GROUP) {
        const unsigned long n = n0 + (unsigned long)b0;
        Vd u0[G_GROUP_VECS], m[G_GROUP_VECS], q[G_GROUP_VECS];
        for (int v = 0; v < G_GROUP_VECS; v++) {
            std::memcpy(&u0[v], tt[0] + n + v * VLEN, sizeof(Vd));
            m[v] = Vd{};
        }
        for (int s = 1; s < Ns; s++) {
            const double *r = tt[s] + n;
            for (int v = 0; v < G_GROUP_VECS; v++) {
                Vd u;
                std::memcpy(&u, r + v * VLEN, sizeof u);
                m[v] += u - u0[v];
            }
        }
        for (int v = 0; v < G_GROUP_VECS; v++) {
            m[v] *= vrn;
            q[v] = m[v] * m[v];
        }
        for (int s = 1; s < Ns; s++) {
            const double *r = tt[s] + n;
            for (int v = 0; v < G_GROUP_VECS; v++) {
                Vd u;
                std::memcpy(&u, r + v * VLEN, sizeof u);
                const Vd d = (u - u0[v]) - m[v];
                q[v] += d * d;
            }
        }
        for (int v = 0; v < G_GROUP_VECS; v++) {
            const Vd out = vdn * q[v] / vcd / vcd;
            std::memcpy(L + b0 + v * VLEN, &out, sizeof out);
        }
    }
    for (; b0 < nb; b0++) L[b0] = gauss_node(Ns, tt, n0 + (unsigned long)b0, rn, dn, cd);
}

typedef void (*GaussFn)(int, const double *const *, unsigned long, int, double, double *);

void gauss_block(int Ns, const double *const *tt, unsigned long n0, int nb, double cd, double *L)
{
    gauss_nodes(Ns, tt, n0, nb, cd, L);
}

#ifdef HLV_AVX2
__attribute__((target("avx2"))) void gauss_block_avx2(int Ns, const double *const *tt, unsigned long n0,
                                                      int nb, double cd, double *L)
{
    gauss_nodes(Ns, tt, n0, nb, cd, L);
}
#endif

void like_gauss(const LikePlan &pl, unsigned long n0, int nb, double *__restrict L)
{
    pl.gauss(pl.Ns, pl.tt, n0, nb, pl.cd, L);
    if (pl.kind == LIKE_M)
        for (int b = 0; b < nb; b++) L[b] = std::log(1.0 + L[b]);
}

// Norm l: sum over pairs of |u_i - u_k|. After sorting, gap j (between the
// j-th and (j-1)-th smallest values) lies between j*(Ns - j) pairs, so the sum
// is sum_j j*(Ns - j)*(u_(j) - u_(j-1)): every term is non-negative, nothing
// cancels. The sort is a fixed comparator network run across the nodes of the
// block (min/max on whole rows), branch-free and vectorised; station counts
// up to NET_MAX take the unrolled form, like_abs_net, instead.
void like_abs(const LikePlan &pl, double *__restrict buf, double *__restrict acc,
              double *__restrict L)
{
    pl.sort(pl.cmp, pl.ncmp, buf);
    for (int b = 0; b < PDF_BLOCK; b++) acc[b] = 0.0;
    for (int j = 1; j < pl.Ns; j++) {
        const double *__restrict r1 = buf + (size_t)j * PDF_BLOCK;
        const double *__restrict r0 = r1 - PDF_BLOCK;
        const double w = pl.w[j];
        for (int b = 0; b < PDF_BLOCK; b++) acc[b] += w * (r1[b] - r0[b]);
    }
    const double cd = pl.cd;
    for (int b = 0; b < PDF_BLOCK; b++) L[b] = acc[b] / cd;
}

// Norm l for at most NET_MAX stations by the unrolled network. A full block
// is read straight from the tables, one vector of every table per VLEN
// nodes; a short one is staged (and padded) first.
void like_abs_net(const LikePlan &pl, unsigned long n0, int nb, double *__restrict buf,
                  double *__restrict L)
{
    const double *rows[NET_MAX];
    if (nb == PDF_BLOCK) {
        for (int s = 0; s < pl.Ns; s++) rows[s] = pl.tt[s] + n0;
    } else {
        stage_block(pl, n0, nb, buf);
        for (int s = 0; s < pl.Ns; s++) rows[s] = buf + (size_t)s * PDF_BLOCK;
    }
    pl.absnet(rows, pl.cd, L);
}

// Norm c: ln of the product over pairs of (1 + d_ik^2), the product formed in
// pair order as the pairwise norm does. The running products of C_GROUP nodes
// stay in registers for the whole pair loop (C_GROUP_VECS independent
// multiplication chains, enough to hide the multiplier's latency), so a pair
// costs five vector operations and one load per VLEN nodes; a pass over the
// block's rows per pair would load and store every product each time.
// Every C_RENORM_PAIRS pairs a product above C_BIG is scaled down by C_BIG
// (exact: a power of two on a value >= 1) and the scaling counted, by vector
// compare and select, without a branch on the data. The value is that of the
// plain product wherever it fits in a double and stays finite where it does not.
constexpr int C_GROUP_VECS = 4;
constexpr int C_GROUP = C_GROUP_VECS * VLEN;
static_assert(PDF_BLOCK % C_GROUP == 0, "the block is a whole number of node groups");

__attribute__((always_inline)) inline void cauchy_rows(int Ns, double rc, const double *buf,
                                                       double *__restrict L)
{
    const Vd vrc = Vd{} + rc, big = Vd{} + C_BIG, small = Vd{} + C_SMALL;
    for (int b0 = 0; b0 < PDF_BLOCK; b0 += C_GROUP) {
        Vd acc[C_GROUP_VECS], cnt[C_GROUP_VECS];
        for (int v = 0; v < C_GROUP_VECS; v++) acc[v] = Vd{} + 1.0, cnt[v] = Vd{};
        int pairs = 0;
        for (int i = 0; i + 1 < Ns; i++) {
            const double *ri = buf + (size_t)i * PDF_BLOCK + b0;
            Vd ui[C_GROUP_VECS];
            for (int v = 0; v < C_GROUP_VECS; v++) std::memcpy(&ui[v], ri + v * VLEN, sizeof(Vd));
            for (int k = i + 1; k < Ns; k++) {
                const double *rk = buf + (size_t)k * PDF_BLOCK + b0;
                for (int v = 0; v < C_GROUP_VECS; v++) {
                    Vd uk;
                    std::memcpy(&uk, rk + v * VLEN, sizeof uk);
                    const Vd d = (ui[v] - uk) * vrc;
                    acc[v] *= 1.0 + d * d;
                }
                if (++pairs < C_RENORM_PAIRS) continue;  // a counter, the same for every node
                pairs = 0;
                for (int v = 0; v < C_GROUP_VECS; v++) {
                    const auto over = acc[v] > big;
                    acc[v] = over ? acc[v] * small : acc[v];
                    cnt[v] = over ? cnt[v] + 1.0 : cnt[v];
                }
            }
        }
        double a[C_GROUP], c[C_GROUP];
        std::memcpy(a, acc, sizeof a);
        std::memcpy(c, cnt, sizeof c);
        for (int b = 0; b < C_GROUP; b++) L[b0 + b] = std::log(a[b]) + c[b] * C_LN_BIG;
    }
}

void cauchy_block(int Ns, double rc, const double *buf, double *L) { cauchy_rows(Ns, rc, buf, L); }

#ifdef HLV_AVX2
__attribute__((target("avx2"))) void cauchy_block_avx2(int Ns, double rc, const double *buf, double *L)
{
    cauchy_rows(Ns, rc, buf, L);
}
#endif

void like_cauchy(const LikePlan &pl, const double *buf, double *L) { pl.cauchy(pl.Ns, 1.0 / pl.cd, buf, L); }

// The likelihood of nodes n0..n0+nb-1 into L[0..nb-1] (L holds PDF_BLOCK).
void like_block(const LikePlan &pl, const Data *dat, unsigned long n0, int nb, double *scratch,
                double *L)
{
    if (pl.kind == LIKE_GENERIC) {
        for (int b = 0; b < nb; b++) L[b] = pdfL(dat, n0 + b, pl.cd);
        return;
    }
    double *buf = scratch, *acc = scratch + (size_t)pl.Ns * PDF_BLOCK;
    if (pl.kind == LIKE_L && pl.absnet) {
        like_abs_net(pl, n0, nb, buf, L);
        return;
    }
    if (pl.kind == LIKE_G || pl.kind == LIKE_M) {
        like_gauss(pl, n0, nb, L);
        return;
    }
    stage_block(pl, n0, nb, buf);
    switch (pl.kind) {
    case LIKE_L: like_abs(pl, buf, acc, L); break;
    case LIKE_C: like_cauchy(pl, buf, L); break;
    default: break;
    }
}

// Memory of one fast evaluation: the plan's network and weights, and one
// scratch area per thread (each padded to whole cache lines). Null members
// mean the generic per-node path.
struct LikeMem {
    int *cmp = nullptr;
    double *w = nullptr;
    double *scratch = nullptr;
    size_t per = 0;  // doubles per thread
};

// Prepares pl (kind from pdfL) and its memory for nth threads. A failed
// request falls back to the generic path, which needs no memory.
void like_prepare(const Data *dat, double cd, int nth, LikePlan *pl, LikeMem *m)
{
    pl->kind = like_kind(pdfL);
    pl->Ns = dat->Ns;
    pl->tt = dat->tt;
    pl->cd = cd;
    pl->ncmp = 0;
    pl->cmp = nullptr;
    pl->w = nullptr;
    pl->sort = sort_rows;
    pl->cauchy = cauchy_block;
    pl->gauss = gauss_block;
    bool unrolled = dat->Ns >= 2 && dat->Ns <= NET_MAX;
#ifdef HLV_AVX2
    if (__builtin_cpu_supports("avx2"))
        pl->sort = sort_rows_avx2, pl->cauchy = cauchy_block_avx2, pl->gauss = gauss_block_avx2;
    else
        unrolled = false;
#endif
    pl->absnet = unrolled ? ABS_NET[dat->Ns] : nullptr;
    if (pl->kind == LIKE_GENERIC || dat->Ns < 2 || !dat->tt) {
        pl->kind = LIKE_GENERIC;
        return;
    }
    m->per = (like_scratch(dat->Ns) + PDF_BLOCK + 7) / 8 * 8;  // + the block's L
    m->scratch = (double *)std::aligned_alloc(64, m->per * sizeof(double) * (size_t)nth);
    if (pl->kind == LIKE_L) {
        pl->ncmp = batcher_pairs(dat->Ns, nullptr);
        m->cmp = (int *)std::malloc(sizeof(int) * 2 * (size_t)pl->ncmp);
        m->w = (double *)std::malloc(sizeof(double) * (size_t)dat->Ns);
        if (m->cmp && m->w) {
            batcher_pairs(dat->Ns, m->cmp);
            for (int j = 0; j < dat->Ns; j++) m->w[j] = (double)j * (double)(dat->Ns - j);
        }
        pl->cmp = m->cmp;
        pl->w = m->w;
    }
    if (!m->scratch || (pl->kind == LIKE_L && (!m->cmp || !m->w))) pl->kind = LIKE_GENERIC;
}

void like_release(LikeMem *m)
{
    std::free(m->cmp);
    std::free(m->w);
    std::free(m->scratch);
}

// The a priori norm is a function of the node coordinates only, and each of
// the five norms combines one term per axis in axis order: the per-axis terms
// are computed once per evaluation and combined per node exactly as the norm
// functions combine them, so the values are the same to the last bit.
struct PriorAxes {
    PriorKind kind;
    double *t[3];  // per-axis terms: Nx, Ny, Nz entries
    double *mem;
};

void prior_prepare(const Data *dat, PriorAxes *pa)
{
    pa->kind = prior_kind(pdfA);
    pa->mem = nullptr;
    if (pa->kind == PRIOR_GENERIC || pa->kind == PRIOR_N) return;
    const int N[3] = {dat->Nx, dat->Ny, dat->Nz};
    const double *g[3] = {dat->xg, dat->yg, dat->zg};
    const double ta[3] = {dat->xa, dat->ya, dat->za};
    const double c[3] = {dat->cme, dat->cme, dat->cmz};
    pa->mem = (double *)std::malloc(sizeof(double) * ((size_t)N[0] + N[1] + N[2]));
    if (!pa->mem) {
        pa->kind = PRIOR_GENERIC;
        return;
    }
    pa->t[0] = pa->mem;
    pa->t[1] = pa->t[0] + N[0];
    pa->t[2] = pa->t[1] + N[1];
    for (int a = 0; a < 3; a++)
        for (int i = 0; i < N[a]; i++) {
            const double r = (ta[a] - g[a][i]) / c[a];
            switch (pa->kind) {
            case PRIOR_L: pa->t[a][i] = std::fabs(ta[a] - g[a][i]) / c[a]; break;
            case PRIOR_G: pa->t[a][i] = 0.5 * r * r; break;
            case PRIOR_C: pa->t[a][i] = 1.0 + r * r; break;
            default: pa->t[a][i] = r * r; break;
            }
        }
}

// A priori values of nodes n0..n0+nb-1 into A.
void prior_block(const PriorAxes &pa, const Data *dat, unsigned long n0, int nb, double *A)
{
    const int *ix = dat->ix + n0, *iy = dat->iy + n0, *iz = dat->iz + n0;
    switch (pa.kind) {
    case PRIOR_N:
        for (int b = 0; b < nb; b++) A[b] = 0.0;
        break;
    case PRIOR_L:
    case PRIOR_G:
        for (int b = 0; b < nb; b++)
            A[b] = ((0.0 + pa.t[0][ix[b]]) + pa.t[1][iy[b]]) + pa.t[2][iz[b]];
        break;
    case PRIOR_C:
        for (int b = 0; b < nb; b++)
            A[b] = std::log(((1.0 * pa.t[0][ix[b]]) * pa.t[1][iy[b]]) * pa.t[2][iz[b]]);
        break;
    case PRIOR_M:
        for (int b = 0; b < nb; b++)
            A[b] = std::log(1.0 + (((0.0 + pa.t[0][ix[b]]) + pa.t[1][iy[b]]) + pa.t[2][iz[b]]));
        break;
    default: {
        const double ta[3] = {dat->xa, dat->ya, dat->za};
        const double c[3] = {dat->cme, dat->cme, dat->cmz};
        for (int b = 0; b < nb; b++) {
            const double x[3] = {dat->xg[ix[b]], dat->yg[iy[b]], dat->zg[iz[b]]};
            A[b] = pdfA(3, ta, x, c);
        }
    }
    }
}

// The thread's contiguous block of n items.
void thread_block(uint64_t n, uint64_t *lo, uint64_t *hi)
{
    X_omp_block(n, omp_get_thread_num(), omp_get_num_threads(), lo, hi);
}

// Node coordinates of node n.
inline double node_x(const Data *d, unsigned long n) { return d->xg[d->ix[n]]; }
inline double node_y(const Data *d, unsigned long n) { return d->yg[d->iy[n]]; }
inline double node_z(const Data *d, unsigned long n) { return d->zg[d->iz[n]]; }

// Right neighbour index of v on an axis: the smallest i with i*d + m >= v, at
// most N - 1; il is the left index (X_x2iL) of v.
int right_index(double v, int il, double d, double m, int N)
{
    return (il < N - 1 && il * d + m < v) ? il + 1 : il;
}

}  // namespace

// ---- a priori norms: (n, t, tt, c) -> negative log of the unnormalised
// density, r_k = (t_k - tt_k)/c_k, terms in increasing k.

// sum_k |t_k - tt_k| / c_k
double lpdf(int n, const double *t, const double *tt, const double *c)
{
    double s = 0.0;
    for (int k = 0; k < n; k++) s += std::fabs(t[k] - tt[k]) / c[k];
    return s;
}

// sum_k r_k^2 / 2
double gpdf(int n, const double *t, const double *tt, const double *c)
{
    double s = 0.0;
    for (int k = 0; k < n; k++) {
        const double r = (t[k] - tt[k]) / c[k];
        s += 0.5 * r * r;
    }
    return s;
}

// ln prod_k (1 + r_k^2), one logarithm of the running product
double cpdf(int n, const double *t, const double *tt, const double *c)
{
    double p = 1.0;
    for (int k = 0; k < n; k++) {
        const double r = (t[k] - tt[k]) / c[k];
        p *= 1.0 + r * r;
    }
    return std::log(p);
}

// ln(1 + sum_k r_k^2)
double mpdf(int n, const double *t, const double *tt, const double *c)
{
    double s = 0.0;
    for (int k = 0; k < n; k++) {
        const double r = (t[k] - tt[k]) / c[k];
        s += r * r;
    }
    return std::log(1.0 + s);
}

// uniform a priori density
double nullpdf(int, const double *, const double *, const double *) { return 0.0; }

// ---- likelihood norms over the station pairs (i, k), 0 <= i < k < Ns, i outer,
// with u_s = tt[s][n] the origin time station s implies at node n and
// d_ik = (u_i - u_k)/cd. These are the reference definitions; create_pdf
// evaluates the same values by the block forms above.

// sum over pairs of |u_i - u_k| / cd
double ltf(const Data *dat, unsigned long n, double cd)
{
    double s = 0.0;
    for (int i = 0; i < dat->Ns; i++) {
        const double ui = dat->tt[i][n];
        for (int k = i + 1; k < dat->Ns; k++) s += std::fabs(ui - dat->tt[k][n]) / cd;
    }
    return s;
}

// sum over pairs of d_ik^2 (no factor 1/2)
double gtf(const Data *dat, unsigned long n, double cd)
{
    double s = 0.0;
    for (int i = 0; i < dat->Ns; i++) {
        const double ui = dat->tt[i][n];
        for (int k = i + 1; k < dat->Ns; k++) {
            const double d = (ui - dat->tt[k][n]) / cd;
            s += d * d;
        }
    }
    return s;
}

// ln prod over pairs of (1 + d_ik^2), one logarithm of the running product;
// a product beyond C_BIG is scaled down exactly and the scalings counted, so
// that Ns(Ns-1)/2 large factors give a finite misfit instead of an infinite
// one at every node (which would leave no density at all)
double ctf(const Data *dat, unsigned long n, double cd)
{
    double p = 1.0, big = 0.0;
    for (int i = 0; i < dat->Ns; i++) {
        const double ui = dat->tt[i][n];
        for (int k = i + 1; k < dat->Ns; k++) {
            const double d = (ui - dat->tt[k][n]) / cd;
            p *= 1.0 + d * d;
            if (p > C_BIG) p *= C_SMALL, big += 1.0;
        }
    }
    return std::log(p) + big * C_LN_BIG;
}

// ln(1 + sum over pairs of d_ik^2)
double mtf(const Data *dat, unsigned long n, double cd)
{
    return std::log(1.0 + gtf(dat, n, cd));
}

// Norm pointers from the letters; an unknown letter falls back to l and is
// rewritten so that the log reports the norm in effect.
void select_norms(Data *dat)
{
    switch (dat->ia) {
    case 'c': pdfA = cpdf; break;
    case 'g': pdfA = gpdf; break;
    case 'l': pdfA = lpdf; break;
    case 'm': pdfA = mpdf; break;
    case 'n': pdfA = nullpdf; break;
    default: pdfA = lpdf; dat->ia = 'l'; break;
    }
    switch (dat->ip) {
    case 'g': pdfL = gtf; break;
    case 'c': pdfL = ctf; break;
    case 'l': pdfL = ltf; break;
    case 'm': pdfL = mtf; break;
    default: pdfL = ltf; dat->ip = 'l'; break;
    }
}

int like_grid(const Data *dat, double cd, double *L)
{
    const int nthmax = omp_get_max_threads();
    LikePlan pl;
    LikeMem mem;
    like_prepare(dat, cd, nthmax, &pl, &mem);
    const unsigned long Ng = dat->Ng;
#pragma omp parallel  // contiguous node blocks; each thread writes only its own nodes
    {
        uint64_t lo, hi;
        thread_block(Ng, &lo, &hi);
        double *scr = mem.scratch ? mem.scratch + mem.per * (size_t)omp_get_thread_num() : nullptr;
        double Lb[PDF_BLOCK];
        for (uint64_t n0 = lo; n0 < hi; n0 += PDF_BLOCK) {
            const int nb = (int)(hi - n0 < (uint64_t)PDF_BLOCK ? hi - n0 : PDF_BLOCK);
            like_block(pl, dat, n0, nb, scr, Lb);
            for (int b = 0; b < nb; b++) L[n0 + b] = Lb[b];
        }
    }
    const int fell_back = pl.kind == LIKE_GENERIC && like_kind(pdfL) != LIKE_GENERIC;
    like_release(&mem);
    return fell_back ? 1 : 0;
}

// Normalised density for scale cp into pdf (Ng values); returns ln Z and the
// smallest misfit through smin. Three passes, pdf holding S, then q, then p:
//   S(n) = A(n) + L(n)/(Ns - 1), q(n) = exp(Smin - S(n)) in [0, 1],
//   Q = sum q, p(n) = q(n)/(Q*dv), ln Z = ln(dv*Q) - Smin.
// The partial results of the threads (minimum, sum) are combined once per
// pass in thread order, so a run is reproducible for a given thread count and
// the minimum does not depend on it at all.
double create_pdf(Data *dat, double cp, double *pdf, double *smin)
{
    const unsigned long Ng = dat->Ng;
    const double dv = dat->dx * dat->dy * dat->dz;
    if (Ng == 0 || !pdf) {
        if (smin) *smin = 0.0;
        return -HUGE_VAL;
    }
    const int nthmax = omp_get_max_threads();
    LikePlan pl;
    LikeMem mem;
    like_prepare(dat, cp, nthmax, &pl, &mem);
    PriorAxes pa;
    prior_prepare(dat, &pa);
    const double dns1 = (double)(dat->Ns - 1);

    double Smin = 0.0, Q = 0.0;
#pragma omp parallel  // contiguous node blocks; minimum and sum combined once per thread, in order
    {
        uint64_t lo, hi;
        thread_block(Ng, &lo, &hi);
        const int tid = omp_get_thread_num(), nth = omp_get_num_threads();
        double *scr = mem.scratch ? mem.scratch + mem.per * (size_t)tid : nullptr;
        double Lb[PDF_BLOCK], Ab[PDF_BLOCK];
        double lmin = HUGE_VAL;
        for (uint64_t n0 = lo; n0 < hi; n0 += PDF_BLOCK) {
            const int nb = (int)(hi - n0 < (uint64_t)PDF_BLOCK ? hi - n0 : PDF_BLOCK);
            like_block(pl, dat, n0, nb, scr, Lb);
            prior_block(pa, dat, n0, nb, Ab);
            for (int b = 0; b < nb; b++) {
                const double S = Ab[b] + Lb[b] / dns1;
                pdf[n0 + b] = S;
                lmin = S < lmin ? S : lmin;  // strict: a NaN never replaces a value
            }
        }
        // The running minimum starts from S(0), written by thread 0 itself,
        // and takes each thread's minimum in thread order.
#pragma omp for ordered schedule(static, 1)
        for (int t = 0; t < nth; t++) {
#pragma omp ordered
            {
                if (t == 0) Smin = pdf[0];
                if (Smin > lmin) Smin = lmin;
            }
        }
        const double sm = Smin;
        double lq = 0.0;
        for (uint64_t n = lo; n < hi; n++) {
            const double q = std::exp(sm - pdf[n]);
            pdf[n] = q;
            lq += q;
        }
#pragma omp for ordered schedule(static, 1)
        for (int t = 0; t < nth; t++) {
#pragma omp ordered
            Q += lq;
        }
        const double norm = dv * Q;
        for (uint64_t n = lo; n < hi; n++) pdf[n] /= norm;
    }
    like_release(&mem);
    std::free(pa.mem);
    if (smin) *smin = Smin;
    return std::log(dv * Q) - Smin;
}

// -dv * sum over nodes with p1 > 0 of pdf * ln p1; the entropy when both are
// the same density.
double apost_entropy(const Data *dat, const double *p1, const double *pdf)
{
    const unsigned long Ng = dat->Ng;
    double sum = 0.0;
#pragma omp parallel  // contiguous node blocks; one partial sum per thread, added in thread order
    {
        uint64_t lo, hi;
        thread_block(Ng, &lo, &hi);
        double ls = 0.0;
        for (uint64_t n = lo; n < hi; n++)
            if (p1[n] > 0.0) ls += pdf[n] * std::log(p1[n]);
        const int nth = omp_get_num_threads();
#pragma omp for ordered schedule(static, 1)
        for (int t = 0; t < nth; t++) {
#pragma omp ordered
            sum += ls;
        }
    }
    return -(dat->dx * dat->dy * dat->dz) * sum;
}

// Fisher information of pp (evaluated at cp) with respect to Cp:
//   F = dv * sum_n p(n) * D(n)^2,  D(n) = sum_i w_i ln p_i(n) / divisor,
// p_i the densities at cp + shift_i. Schemes: 4 sides (+2h, +h, -h, -2h;
// weights -1, 8, -8, 1; divisor 12h) for fid 2, 2 sides (+h, -h; 1, -1; 2h)
// for any other non-zero fid; h from the run's Cp. A side scale of 0 or less
// (a scan value at or below the shift) has no density: F is 0 there.
double fisherFD(Data *dat, Pdf *pp, double cp)
{
    if (dat->fid == 0 || dat->fif < 0) return 0.0;
    double h;
    if (dat->fih > 0.0) {
        h = dat->fih * dat->cp;
    } else {
        h = dat->cp / 100.0;
        dat->fi_err = FI_WARN_STEP;
    }
    static const double sh4[4] = {2.0, 1.0, -1.0, -2.0}, w4[4] = {-1.0, 8.0, -8.0, 1.0};
    static const double sh2[2] = {1.0, -1.0}, w2[2] = {1.0, -1.0};
    const int N = dat->fid == 2 ? 4 : 2;
    const double *sh = N == 4 ? sh4 : sh2, *wt = N == 4 ? w4 : w2;
    const double div = N == 4 ? 12.0 * h : 2.0 * h;
    const unsigned long Ng = dat->Ng;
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
    double sum = 0.0;
#pragma omp parallel  // contiguous node blocks; one partial sum per thread, added in thread order
    {
        uint64_t lo, hi;
        thread_block(Ng, &lo, &hi);
        double ls = 0.0;
        for (uint64_t n = lo; n < hi; n++) {
            double D = 0.0;
            for (int i = 0; i < N; i++)
                if (fs[i][n] > 0.0) D += w[i] * std::log(fs[i][n]);
            ls += p[n] * D * D;
        }
        const int nth = omp_get_num_threads();
#pragma omp for ordered schedule(static, 1)
        for (int t = 0; t < nth; t++) {
#pragma omp ordered
            sum += ls;
        }
    }
    return dat->dx * dat->dy * dat->dz * sum;
}

// Density, ln Z, entropy and Fisher information of pp at scale cp; the joint
// record also keeps its smallest misfit.
void aposteriori_pdf(Data *dat, Pdf *pp, double cp)
{
    double smin = 0.0;
    pp->Z = create_pdf(dat, cp, pp->pdf, &smin);
    if (pp == &dat->psxyz) pp->Sa = smin;
    pp->H = apost_entropy(dat, pp->pdf, pp->pdf);
    pp->F = fisherFD(dat, pp, cp);
}

// Estimates of a 3-D record: the node of largest density (the lowest node
// number among equal maxima, whatever the thread count), the mean position,
// the standard deviations and the correlation coefficients (0/0 is left as
// not a number for a density on one node).
void pdf_pxyz(Pdf *pp, Data *dat)
{
    const unsigned long Ng = dat->Ng;
    const double dv = dat->dx * dat->dy * dat->dz;
    const double *p = pp->pdf;
    double pmax = 0.0, s[3] = {0.0, 0.0, 0.0}, c[6] = {0, 0, 0, 0, 0, 0};
    unsigned long nmax = 0;
#pragma omp parallel  // contiguous node blocks; maxima and sums combined once per thread, in order
    {
        uint64_t lo, hi;
        thread_block(Ng, &lo, &hi);
        const int nth = omp_get_num_threads();
        double lmax = 0.0, ls[3] = {0.0, 0.0, 0.0};
        unsigned long ln = 0;
        for (uint64_t n = lo; n < hi; n++) {
            const double pn = p[n];
            if (pn > lmax) {
                lmax = pn;
                ln = n;
            }
            ls[0] += node_x(dat, n) * pn * dv;
            ls[1] += node_y(dat, n) * pn * dv;
            ls[2] += node_z(dat, n) * pn * dv;
        }
#pragma omp for ordered schedule(static, 1)
        for (int t = 0; t < nth; t++) {
#pragma omp ordered
            {
                if (lmax > pmax) {
                    pmax = lmax;
                    nmax = ln;
                }
                for (int a = 0; a < 3; a++) s[a] += ls[a];
            }
        }
        const double ax = s[0], ay = s[1], az = s[2];
        double lc[6] = {0, 0, 0, 0, 0, 0};
        for (uint64_t n = lo; n < hi; n++) {
            const double w = p[n] * dv;
            const double ex = node_x(dat, n) - ax, ey = node_y(dat, n) - ay,
                         ez = node_z(dat, n) - az;
            lc[0] += ex * ex * w;
            lc[1] += ey * ey * w;
            lc[2] += ez * ez * w;
            lc[3] += ex * ey * w;
            lc[4] += ex * ez * w;
            lc[5] += ey * ez * w;
        }
#pragma omp for ordered schedule(static, 1)
        for (int t = 0; t < nth; t++) {
#pragma omp ordered
            for (int a = 0; a < 6; a++) c[a] += lc[a];
        }
    }
    pp->pmll = pmax;
    pp->mll[0] = node_x(dat, nmax);
    pp->mll[1] = node_y(dat, nmax);
    pp->mll[2] = node_z(dat, nmax);
    for (int a = 0; a < 3; a++) pp->avr[a] = s[a];
    pp->var[0] = std::sqrt(c[0]);
    pp->var[1] = std::sqrt(c[1]);
    pp->var[2] = std::sqrt(c[2]);
    pp->var[3] = c[3] / (pp->var[0] * pp->var[1]);
    pp->var[4] = c[4] / (pp->var[0] * pp->var[2]);
    pp->var[5] = c[5] / (pp->var[1] * pp->var[2]);
}

namespace {

// How a grid row (the Nx nodes of one (j, k)) adds into a marginal's cells:
// either the whole row into Nx consecutive cells from base (marginals that
// keep X) or its sum into the one cell base (marginals that sum over X), with
// base = cj*j + ck*k.
struct RowMap {
    bool keep_x;
    unsigned long cj, ck;
};

void add_rows(const double *__restrict p, int Nx, int Ny, uint64_t r0, uint64_t r1, RowMap m,
              double *__restrict out)
{
    for (uint64_t r = r0; r < r1; r++) {
        const unsigned long j = r % (uint64_t)Ny, k = r / (uint64_t)Ny;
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

// Adds the joint density into the Nc cells of out. Each thread sums its block
// of rows into a zeroed partial array of its own; the partials are then added
// cell by cell in thread order, in parallel over the cells. Without memory for
// the partials the rows are added with one atomic addition per cell.
void accumulate_marginal(const Data *dat, RowMap m, unsigned long Nc, double *out)
{
    const double *p = dat->psxyz.pdf;
    const int Nx = dat->Nx, Ny = dat->Ny;
    const uint64_t rows = (uint64_t)Ny * (uint64_t)dat->Nz;
    const int nthmax = omp_get_max_threads();
    double *part = (double *)std::calloc((size_t)nthmax * Nc, sizeof(double));
    if (part) {
#pragma omp parallel  // contiguous row blocks into private partials, then a cell-parallel reduction
        {
            uint64_t lo, hi;
            thread_block(rows, &lo, &hi);
            const int nth = omp_get_num_threads();
            add_rows(p, Nx, Ny, lo, hi, m, part + (size_t)omp_get_thread_num() * Nc);
#pragma omp barrier
            uint64_t c0, c1;
            thread_block(Nc, &c0, &c1);
            for (uint64_t c = c0; c < c1; c++) {
                double s = 0.0;
                for (int t = 0; t < nth; t++) s += part[(size_t)t * Nc + c];
                out[c] += s;
            }
        }
        std::free(part);
        return;
    }
#pragma omp parallel  // fallback without partials: row blocks, atomic addition into the shared cells
    {
        uint64_t lo, hi;
        thread_block(rows, &lo, &hi);
        for (uint64_t r = lo; r < hi; r++) {
            const unsigned long j = r % (uint64_t)Ny, k = r / (uint64_t)Ny;
            const double *row = p + r * (uint64_t)Nx;
            double *cell = out + m.cj * j + m.ck * k;
            for (int i = 0; i < Nx; i++) {
                double *dst = m.keep_x ? cell + i : cell;
#pragma omp atomic
                *dst += row[i];
            }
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

// Row maps of the six marginals: along X, Y, Z, and on XY, XZ, YZ.
RowMap row_map_1d(const Data *dat, int a)
{
    (void)dat;
    if (a == 0) return {true, 0, 0};
    if (a == 1) return {false, 1, 0};
    return {false, 0, 1};
}

// 1-D marginal of the joint density along axis a into pp, with its maximum,
// its copies of the joint mean and deviation, and its value at the mean.
void pdf_p1(Pdf *pp, Data *dat, int a)
{
    const Axis ax = axis_of(dat, a);
    accumulate_marginal(dat, row_map_1d(dat, a), (unsigned long)ax.N, pp->pdf);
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
    if (a == 0 && b == 1) m = {true, (unsigned long)dat->Nx, 0};
    else if (a == 0) m = {true, 0, (unsigned long)dat->Nx};
    else m = {false, 1, (unsigned long)dat->Ny};
    const unsigned long Nc = (unsigned long)A.N * (unsigned long)B.N;
    accumulate_marginal(dat, m, Nc, pp->pdf);
    double sum = 0.0;
    for (unsigned long c = 0; c < Nc; c++) sum += pp->pdf[c] * A.d * B.d;
    for (unsigned long c = 0; c < Nc; c++) pp->pdf[c] /= sum;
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
#pragma omp parallel sections  // six independent records; the tables and psxyz are only read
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

// The stage "PDF building".
int build_pdf(Data *dat)
{
    select_norms(dat);
    aposteriori_pdf(dat, &dat->psxyz, dat->cp);
    pdf_pxyz(&dat->psxyz, dat);
    post_residua(dat, &dat->psxyz, 0);
    if (dat->im) marginal_pdf(dat);
    if (dat->ext) Cp_var_curve(dat);
    return 0;
}

void PP_ver(char *ven, char *ver)
{
    std::strcpy(ven, "_post-proc:");
    std::strcpy(ver, "4.2_d ");
}
