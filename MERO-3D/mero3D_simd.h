// The program's one SIMD layer: 2- and 4-lane double vectors with their lane
// masks and the operations the fast kernels use, the one check of what the
// processor runs, and the one lane override. Included only by kernel files and
// their tests, never by a header that logic code includes; depends on nothing
// of the locator or the solver. Tests: tests/simd_test.cpp (operations,
// override); the kernels' lane tables in tests/fsm_test.cpp and tests/prob_test.cpp.
//
// How a kernel file uses it:
//  - Write the kernel once as a template over a lane type V: X_Vec2 (SSE2, the
//    x86-64 baseline, or plain vector code elsewhere) or X_Vec4 (AVX2). V::v is
//    the vector, V::m its lane mask (all ones where a comparison holds), V::L
//    the lanes. The arithmetic operators and comparisons of V::v are the
//    compiler's vector extensions: correctly rounded IEEE lane by lane, so a
//    kernel that performs its scalar form's operations in the same order gives
//    its bits at either width (no fused multiply-add: -ffp-contract=off).
//  - Mark the kernel's templates X_SIMD_INLINE, and instantiate them in two
//    entry functions: the X_Vec2 one plain, the X_Vec4 one marked X_AVX2 and
//    only under `#if X_HAVE_AVX2`. Every 4-lane instruction then lives inside
//    a function compiled for AVX2 (see "4-lane vectors" below).
//  - Choose the entry where the work starts, once per call and never per node:
//    `X_simd_width() == 4` selects the AVX2 entry. That is the probe (done once
//    per process) capped by the override.
//  - Tests call X_simd_lanes(2) and X_simd_lanes(0) to run both widths, and
//    expect the same bits.
#pragma once

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// ---------------------------------------------------------------- lanes in use

// Lanes of the vector kernels: 2 caps them at the 2-lane forms; any other value
// (0 by convention) selects the widest form the processor runs (4 with AVX2,
// else 2). Returns the lanes now in use. Results never depend on it: it exists
// so that both forms can be compared on one machine. Not thread-safe against
// kernels running at the same time; set it before the work starts.
int X_simd_lanes(int lanes);

// The lanes the kernels use now: the override's choice, or before any call of
// X_simd_lanes the widest the processor runs, capped at 2 when the environment
// variable X_SIMD_ENV is "2" at the first call. The processor is probed once
// per process.
int X_simd_width();

// The environment variable that starts a process with the lanes capped at 2:
// the whole test suite runs once that way (the end-to-end tests' child runs of
// the program inherit it), so the 2-lane forms are checked on machines whose
// widest form is 4 lanes.
constexpr const char *X_SIMD_ENV = "HOLVEC_SIMD_LANES";

// ---------------------------------------------------------------- 4-lane vectors
//
// One condition decides whether the 4-lane (AVX2) forms are compiled: GCC on
// x86-64. The kernels are templates over the lane type that pass vectors by
// value between always-inlined helpers compiled for the default target; GCC
// allows that once the helpers are inlined into an AVX2 entry, while clang
// rejects any 4-lane vector argument of a function not itself compiled for AVX
// (its only build here is the fuzzing build), so clang keeps to the 2-lane
// forms, which give the same bits.
//
// One workaround for the compiler limit that an intrinsic (itself an
// always-inlined AVX function) cannot be inlined into a template compiled for
// the default target: every X_Vec4 member carries the AVX2 target attribute,
// calls the intrinsic there, and is inlined into the AVX2 entry together with
// the template that calls it. That keeps the instructions visible to the
// optimiser (scheduling, register allocation, folded loads) and type-checked,
// which inline assembly is not, and needs no per-instruction text.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define X_HAVE_AVX2 1
#define X_AVX2 __attribute__((target("avx2")))
// The templates take 4-lane vectors by value; they are always inlined into
// AVX2 code, so the warning that such arguments would be passed differently
// without AVX (reported at the end of the translation unit, hence not popped)
// does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#else
#define X_HAVE_AVX2 0
#endif

// The kernel templates: always inlined into the entry that instantiates them.
#define X_SIMD_INLINE inline __attribute__((always_inline))

// Every bit of a double but its sign: the mask of abs.
constexpr long long X_SIGN_OFF = 0x7fffffffffffffffLL;

// ---------------------------------------------------------------- single-precision seeds
//
// 1/sqrt(x) to single precision: x rounded to float, its square root and the
// quotient 1/root in float, widened back. Each step is a correctly rounded
// IEEE operation, so the value is the same on every processor and at every
// width (unlike the approximate rsqrt and rcp instructions, whose tables
// differ between vendors); the relative error is below 1.5e-7 for x in the
// normal range of a float, and a kernel refines it to double precision with
// multiplications and additions only. The vector forms take two vectors, so
// that one single-precision operation covers both (eight lanes with AVX2, the
// divider's throughput doubled against two double-precision operations).
inline double X_recip_sqrt_single(double x)
{
    const float r = std::sqrt((float)x);
    return (double)(1.0f / r);
}

// ---------------------------------------------------------------- 2 lanes
//
// min(a, e) = a < e ? a : e and max(a, e) = a > e ? a : e lane by lane, with
// this operand order also on ties (+0 against -0) and NaN (the second operand
// is returned): the x86 minpd(a, e) and maxpd(a, e). A caller whose scalar
// form is a < e ? e : a writes max(e, a).

struct X_Vec2 {
    typedef double v __attribute__((vector_size(16)));
    typedef long long m __attribute__((vector_size(16)));
    static constexpr int L = 2;
    static X_SIMD_INLINE v set1(double a) { return v{a, a}; }
    static X_SIMD_INLINE v load(const double *p)
    {
        v a;
        std::memcpy(&a, p, sizeof a);
        return a;
    }
    static X_SIMD_INLINE void store(double *p, v a) { std::memcpy(p, &a, sizeof a); }
    // Lane i from q[i][o].
    static X_SIMD_INLINE v gather(const double *const *q, long o) { return v{q[0][o], q[1][o]}; }
    // The lane numbers 0, 1.
    static X_SIMD_INLINE m index() { return m{0, 1}; }
#if defined(__SSE2__)
    static X_SIMD_INLINE v sqrt(v a) { return _mm_sqrt_pd(a); }
    static X_SIMD_INLINE v min(v a, v e) { return _mm_min_pd(a, e); }
    static X_SIMD_INLINE v max(v a, v e) { return _mm_max_pd(a, e); }
#else
    static X_SIMD_INLINE v sqrt(v a) { return v{std::sqrt(a[0]), std::sqrt(a[1])}; }
    static X_SIMD_INLINE v min(v a, v e) { return a < e ? a : e; }
    static X_SIMD_INLINE v max(v a, v e) { return a > e ? a : e; }
#endif
    // X_recip_sqrt_single of every lane of a and of b.
    static X_SIMD_INLINE void recip_sqrt_single(v a, v b, v *ra, v *rb)
    {
#if defined(__SSE2__)
        __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b));
        f = _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(f));
        *ra = _mm_cvtps_pd(f);
        *rb = _mm_cvtps_pd(_mm_movehl_ps(f, f));
#else
        *ra = v{X_recip_sqrt_single(a[0]), X_recip_sqrt_single(a[1])};
        *rb = v{X_recip_sqrt_single(b[0]), X_recip_sqrt_single(b[1])};
#endif
    }
    // Lane by lane k ? a : b.
    static X_SIMD_INLINE v select(m k, v a, v b) { return k ? a : b; }
    // |a| lane by lane, the sign bit cleared: std::fabs's bits, NaN included.
    static X_SIMD_INLINE v abs(v a) { return (v)((m)a & m{X_SIGN_OFF, X_SIGN_OFF}); }
    static X_SIMD_INLINE bool any(m a) { return (a[0] | a[1]) != 0; }
    // The last lane of a, then the lanes of b but its last.
    static X_SIMD_INLINE v shift1(v a, v b) { return __builtin_shufflevector(a, b, 1, 2); }
    static X_SIMD_INLINE v reverse(v a) { return __builtin_shufflevector(a, a, 1, 0); }
    // Rows to columns: afterwards a[t][i] is the former a[i][t].
    static X_SIMD_INLINE void transpose(v *a)
    {
        const v c0 = __builtin_shufflevector(a[0], a[1], 0, 2);
        a[1] = __builtin_shufflevector(a[0], a[1], 1, 3);
        a[0] = c0;
    }
};

// ---------------------------------------------------------------- 4 lanes

#if X_HAVE_AVX2
// The same operations on four lanes, for code compiled for AVX2 only.
struct X_Vec4 {
    typedef double v __attribute__((vector_size(32)));
    typedef long long m __attribute__((vector_size(32)));
    static constexpr int L = 4;
    X_AVX2 static inline v set1(double a) { return v{a, a, a, a}; }
    X_AVX2 static inline v load(const double *p)
    {
        v a;
        std::memcpy(&a, p, sizeof a);
        return a;
    }
    X_AVX2 static inline void store(double *p, v a) { std::memcpy(p, &a, sizeof a); }
    X_AVX2 static inline v gather(const double *const *q, long o)
    {
        return v{q[0][o], q[1][o], q[2][o], q[3][o]};
    }
    X_AVX2 static inline m index() { return m{0, 1, 2, 3}; }
    X_AVX2 static inline v sqrt(v a) { return _mm256_sqrt_pd(a); }
    X_AVX2 static inline v min(v a, v e) { return _mm256_min_pd(a, e); }
    X_AVX2 static inline v max(v a, v e) { return _mm256_max_pd(a, e); }
    X_AVX2 static inline void recip_sqrt_single(v a, v b, v *ra, v *rb)
    {
        __m256 f = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(a)), _mm256_cvtpd_ps(b), 1);
        f = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(f));
        *ra = _mm256_cvtps_pd(_mm256_castps256_ps128(f));
        *rb = _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1));
    }
    X_AVX2 static inline v select(m k, v a, v b) { return k ? a : b; }
    X_AVX2 static inline v abs(v a) { return (v)((m)a & m{X_SIGN_OFF, X_SIGN_OFF, X_SIGN_OFF, X_SIGN_OFF}); }
    X_AVX2 static inline bool any(m a) { return (a[0] | a[1] | a[2] | a[3]) != 0; }
    X_AVX2 static inline v shift1(v a, v b) { return __builtin_shufflevector(a, b, 3, 4, 5, 6); }
    X_AVX2 static inline v reverse(v a) { return __builtin_shufflevector(a, a, 3, 2, 1, 0); }
    X_AVX2 static inline void transpose(v *a)
    {
        const v t0 = __builtin_shufflevector(a[0], a[1], 0, 4, 2, 6);
        const v t1 = __builtin_shufflevector(a[0], a[1], 1, 5, 3, 7);
        const v t2 = __builtin_shufflevector(a[2], a[3], 0, 4, 2, 6);
        const v t3 = __builtin_shufflevector(a[2], a[3], 1, 5, 3, 7);
        a[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        a[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        a[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        a[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
};
#endif
