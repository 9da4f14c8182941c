// Fast block kernels of the location probability: the likelihood norms over a
// block of nodes (sorting networks, register kernels, the product kernel, their
// staging and scratch) and the separable form of the a priori norms. Exports the
// plan interface below. Reads only the station tables, the station count and the
// grid index arrays, writes only the caller's buffers; knows nothing of the run
// records. Tests: tests/kernels_test.cpp; speed: bench/pdf_bench.cpp.
#pragma once

#include <cmath>
#include <cstdint>

// Nodes evaluated together. The staged values of one block (Ns rows of
// HLK_BLOCK doubles, 15 KB for 30 stations) stay in the first-level cache
// while the block's sums or its sorting network run over them.
constexpr int HLK_BLOCK = 64;

// Work units of one node's misfit for the team rule of the utilities (one
// per station and per station pair): what sizes the team of a density pass.
inline uint64_t hlk_node_work(int Ns)
{
    const uint64_t n = Ns > 0 ? (uint64_t)Ns : 0;
    return n * (n + 1) / 2;
}

// The weights of nodes [n0, n1) from their misfits, in place: q = exp(sm - S)
// with sm the smallest misfit; returns their sum, added in node order. With
// SKIP a node left out of the evaluation (S = HUGE_VAL) weighs an exact 0
// without its exponential.
template <bool SKIP> inline double hlk_weights(double *s, uint64_t n0, uint64_t n1, double sm)
{
    double sum = 0.0;
    for (uint64_t n = n0; n < n1; n++) {
        const double q = SKIP && s[n] == HUGE_VAL ? 0.0 : std::exp(sm - s[n]);
        s[n] = q;
        sum += q;
    }
    return sum;
}

// Largest station count of the l norm's unrolled sorting networks; larger
// counts run the row form. 48 counts are about 200 KB of code and a minute's
// compile with sanitizers; each further 16 stations double both, for 1.6
// times the speed of the row form. The fuzzing build sets HLV_NET_MAX to 1
// (no unrolled network): it tests the readers, and compiling the networks
// under clang with its sanitizers takes many minutes.
#ifndef HLV_NET_MAX
#define HLV_NET_MAX 48
#endif
constexpr int HLK_NET_MAX = HLV_NET_MAX;

// Range guard of the c likelihood's product over pairs, shared by the
// reference norm and the kernel: once the running product exceeds
// HLK_C_BIG = 2^500 it is multiplied by HLK_C_SMALL = 2^-500 (exact) and
// HLK_C_LN_BIG = 500 ln 2 is added to its logarithm. The reference checks
// after every pair, the kernel every HLK_C_RENORM_PAIRS pairs: overflow
// between two checks would take four factors 1 + d^2 of 2^131 each
// (|d| > 4e19, a difference of 1e9 s over a scale of 1e-10 s); such a node
// gets an infinite misfit and probability 0, as it would from the plain product.
constexpr double HLK_C_BIG = 0x1p500, HLK_C_SMALL = 0x1p-500;
constexpr double HLK_C_LN_BIG = 500.0 * 0.69314718055994530942;
constexpr int HLK_C_RENORM_PAIRS = 4;

// The c norm of one node for any scale cd > 0: ln of the product over pairs
// (i < k, i outer) of 1 + d^2, d = (u_i - u_k) / cd, the product guarded
// after every pair as above. A factor whose square overflows a double (a
// tiny Cp) cannot join the product; 1 + d^2 is d^2 to the last place there,
// so its logarithm 2 ln|u_i - u_k| - 2 ln cd is added instead, formed from
// logarithms because d itself may overflow. Where every factor fits, this is
// the plain guarded product exactly. u(s) gives station s's value.
template <class U> inline double hlk_cauchy_node(int Ns, U u, double cd)
{
    double p = 1.0, big = 0.0, wide = 0.0;
    const double lcd = std::log(cd);
    for (int i = 0; i < Ns; i++) {
        const double ui = u(i);
        for (int k = i + 1; k < Ns; k++) {
            const double x = ui - u(k), d = x / cd, sq = d * d;
            if (std::isfinite(sq)) {
                p *= 1.0 + sq;
                if (p > HLK_C_BIG) p *= HLK_C_SMALL, big += 1.0;
            } else {
                wide += 2.0 * (std::log(std::fabs(x)) - lcd);
            }
        }
    }
    return std::log(p) + big * HLK_C_LN_BIG + wide;
}

// ---- the pairwise reference norms, written once over a value type T: a
// double (the norm at one node: rows_l, rows_g and rows_m of the norm table)
// or a vector of the SIMD layer holding one point in each lane (the
// refinement's windows, hlk_rows_like). The operations are IEEE ones in the
// same order in either form, so every lane gets the bits of the scalar form.
// u(s) gives station s's value(s), pairs run i < k with i outer. Always
// inlined, so that the vector forms live inside the kernel entry compiled for
// their width (MERO-3D/mero3D_simd.h).
#define HLK_INLINE inline __attribute__((always_inline))

// sum over pairs of |u_i - u_k| / cd; abs(x) is |x| of a T
template <class T, class U, class Abs> HLK_INLINE T hlk_pairs_abs(int Ns, U u, T cd, Abs abs)
{
    T s = T{};
    for (int i = 0; i < Ns; i++) {
        const T ui = u(i);
        for (int k = i + 1; k < Ns; k++) s += abs(ui - u(k)) / cd;
    }
    return s;
}

// sum over pairs of ((u_i - u_k) / cd)^2
template <class T, class U> HLK_INLINE T hlk_pairs_sq(int Ns, U u, T cd)
{
    T s = T{};
    for (int i = 0; i < Ns; i++) {
        const T ui = u(i);
        for (int k = i + 1; k < Ns; k++) {
            const T d = (ui - u(k)) / cd;
            s += d * d;
        }
    }
    return s;
}

// The m norm from g = hlk_pairs_sq at scale cd: ln(1 + g); where g
// overflowed (a tiny Cp) the 1 is below its last place, and
// ln(g1()) - 2 ln cd is taken, g1() the sum at scale 1.
template <class G1> inline double hlk_m_of_g(double g, G1 g1, double cd)
{
    if (std::isinf(g)) return std::log(g1()) - 2.0 * std::log(cd);
    return std::log(1.0 + g);
}

// ---- likelihood

// The four likelihood kernels, one per likelihood norm letter (declared
// opaque in hlv_4.h, where the norm table's rows name them).
enum HlkLike : int { HLK_LIKE_L, HLK_LIKE_G, HLK_LIKE_C, HLK_LIKE_M };

// One likelihood evaluation: the norm, the tables, the scale, the vector form
// chosen once, and one scratch area per thread.
struct HlkPlan;

// A plan for kind over the Ns tables tt (tt[s][n], the origin time station s
// implies at node n) at scale cd, with scratch for threads 0..nth-1. Takes its
// memory through X_alloc_aligned, counted in *mem_gb (may be null); null when
// the memory is refused. The vector width is the SIMD layer's at this call.
HlkPlan *hlk_like_plan(HlkLike kind, int Ns, const double *const *tt, double cd, int nth,
                       double *mem_gb);

// The norm's value at nodes n0..n0+nb-1 (1 <= nb <= HLK_BLOCK) into L[0..nb-1],
// using the scratch of thread tid (< the plan's nth). L has room for HLK_BLOCK
// values; the entries from nb on are left unspecified. Any number of threads
// may call it at once with different tid.
void hlk_like_block(const HlkPlan *pl, int tid, uint64_t n0, int nb, double *L);

// Releases the plan and takes its memory off *mem_gb.
void hlk_like_free(HlkPlan *pl, double *mem_gb);

// The reference form of the likelihood norm kind (the norm table's rows_l,
// rows_g, rows_c, rows_m: the same operations in the same order, the same
// bits) at points m0..m1-1 of Ns rows, rows[s][m] the value of station s at
// point m, into L[m0..m1-1]. The l, g and m forms run the points in the lanes
// of the SIMD layer's width at this call, the points after the last whole
// vector (and the c form) one by one. Any number of threads may call it.
void hlk_rows_like(HlkLike kind, int Ns, const double *const *rows, int m0, int m1, double cd, double *L);

// ---- a priori norm

// How an a priori norm combines its per-coordinate terms (in increasing
// coordinate order): the start value, one step per term, and the finish.
// The reference norms (n terms) and the block kernel (three axes) both fold
// through these, so the two give the same bits.
enum HlkFold {
    HLK_FOLD_SUM,         // 0 + t_0 + t_1 + ...
    HLK_FOLD_PRODUCT_LOG, // ln(1 * t_0 * t_1 * ...)
    HLK_FOLD_SUM_LOG1P,   // ln(1 + (0 + t_0 + t_1 + ...))
    HLK_FOLD_ZERO,        // 0, whatever the terms
};

template <HlkFold F> inline double hlk_fold_start() { return F == HLK_FOLD_PRODUCT_LOG ? 1.0 : 0.0; }

template <HlkFold F> inline double hlk_fold_step(double acc, double term)
{
    return F == HLK_FOLD_PRODUCT_LOG ? acc * term : acc + term;
}

template <HlkFold F> inline double hlk_fold_end(double acc)
{
    if constexpr (F == HLK_FOLD_SUM) return acc;
    if constexpr (F == HLK_FOLD_PRODUCT_LOG) return std::log(acc);
    if constexpr (F == HLK_FOLD_SUM_LOG1P) return std::log(1.0 + acc);
    return 0.0;
}

// The a priori norm at nodes n0..n0+nb-1 into A[0..nb-1]: the fold of
// term[0][ix[n]], term[1][iy[n]], term[2][iz[n]], the per-axis terms the
// caller computed once per evaluation (term may be null for HLK_FOLD_ZERO).
void hlk_prior_block(HlkFold f, const double *const *term, const int *ix, const int *iy,
                     const int *iz, uint64_t n0, int nb, double *A);
