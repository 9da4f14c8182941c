// Unit tests of the SIMD layer: every operation of the 2- and 4-lane types
// against its scalar definition, bit for bit, on values that tell operand
// orders apart (signed zeros, NaN, infinities); and the lane override with the
// environment variable that starts a process capped at 2 lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "mero3D_simd.h"

namespace {

uint64_t bits(double a)
{
    uint64_t u;
    std::memcpy(&u, &a, sizeof u);
    return u;
}

// Arithmetic: the same bits, or both NaN (which NaN operand's sign and payload
// an addition passes on depends on the order the compiler gives the operands
// of a commutative operation, in scalar and vector code alike).
bool same_value(double a, double b)
{
    return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

// Values that a min, a max or a select with the wrong operand order, or a
// sign lost, would turn into a different bit pattern.
const double NAN_A = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
const double VALUES[] = {0.0, -0.0, 1.0, -1.0, 2.5, NAN_A, -NAN_A, INF, -INF, 4.0, 1e-310};
constexpr int NVAL = sizeof VALUES / sizeof VALUES[0];

// The results of one operation per output slot, L lanes each, for the inputs
// a, e (L values each) and the rows r (L vectors of L values).
struct Out {
    double min[4], max[4], sqrt[4], abs[4], sel[4], sum[4], quot[4], shift[4], rev[4], gath[4], tr[16], rsa[4],
        rse[4];
    long long lt[4], idx[4];
    bool any_lt;
};

template <class V>
X_SIMD_INLINE void run_ops(const double *a, const double *e, const double *r, Out *o)
{
    typedef typename V::v v;
    constexpr int L = V::L;
    const v va = V::load(a), ve = V::load(e);
    V::store(o->min, V::min(va, ve));
    V::store(o->max, V::max(va, ve));
    V::store(o->sqrt, V::sqrt(va));
    v ra, re;
    V::recip_sqrt_single(va, ve, &ra, &re);
    V::store(o->rsa, ra);
    V::store(o->rse, re);
    V::store(o->abs, V::abs(va));
    const typename V::m lt = va < ve;
    V::store(o->sel, V::select(lt, va, ve));
    V::store(o->sum, va + ve * va);
    V::store(o->quot, va / ve - ve);
    V::store(o->shift, V::shift1(va, ve));
    V::store(o->rev, V::reverse(va));
    const double *rows[4] = {r, r + 1, r + 2, r + 3};
    V::store(o->gath, V::gather(rows, L));
    v t[L];
    for (int i = 0; i < L; ++i) t[i] = V::load(r + i * L);
    V::transpose(t);
    for (int i = 0; i < L; ++i) V::store(o->tr + i * L, t[i]);
    const typename V::m idx = V::index();
    std::memcpy(o->lt, &lt, sizeof lt);
    std::memcpy(o->idx, &idx, sizeof idx);
    o->any_lt = V::any(lt);
}

void ops2(const double *a, const double *e, const double *r, Out *o)
{
    run_ops<X_Vec2>(a, e, r, o);
}

#if X_HAVE_AVX2
X_AVX2 void ops4(const double *a, const double *e, const double *r, Out *o)
{
    run_ops<X_Vec4>(a, e, r, o);
}
#endif

// Runs the operations at L lanes over every ordered pair of VALUES and
// compares each lane with the scalar forms.
typedef void (*OpsFn)(const double *, const double *, const double *, Out *);

void expect_ops_match_scalar(int L, OpsFn ops)
{
    double r[16];
    for (int i = 0; i < 16; ++i) r[i] = VALUES[i % NVAL] + i;
    for (int p = 0; p < NVAL * NVAL; p += L) {
        double a[4], e[4];
        for (int i = 0; i < L; ++i) {
            a[i] = VALUES[(p + i) / NVAL % NVAL];
            e[i] = VALUES[(p + i) % NVAL];
        }
        Out o;
        ops(a, e, r, &o);
        bool any = false;
        for (int i = 0; i < L; ++i) {
            SCOPED_TRACE(::testing::Message() << L << " lanes, a=" << a[i] << " e=" << e[i]);
            EXPECT_EQ(bits(o.min[i]), bits(a[i] < e[i] ? a[i] : e[i]));
            EXPECT_EQ(bits(o.max[i]), bits(a[i] > e[i] ? a[i] : e[i]));
            EXPECT_TRUE(same_value(o.sqrt[i], std::sqrt(a[i])));
            EXPECT_TRUE(same_value(o.rsa[i], X_recip_sqrt_single(a[i])));
            EXPECT_TRUE(same_value(o.rse[i], X_recip_sqrt_single(e[i])));
            EXPECT_EQ(bits(o.abs[i]), bits(std::fabs(a[i])));
            EXPECT_EQ(bits(o.sel[i]), bits(a[i] < e[i] ? a[i] : e[i]));
            EXPECT_TRUE(same_value(o.sum[i], a[i] + e[i] * a[i]));
            EXPECT_TRUE(same_value(o.quot[i], a[i] / e[i] - e[i]));
            EXPECT_EQ(o.lt[i], a[i] < e[i] ? -1LL : 0LL);
            EXPECT_EQ(o.idx[i], i);
            EXPECT_EQ(bits(o.shift[i]), bits(i == 0 ? a[L - 1] : e[i - 1]));
            EXPECT_EQ(bits(o.rev[i]), bits(a[L - 1 - i]));
            EXPECT_EQ(bits(o.gath[i]), bits(r[i + L]));
            for (int t = 0; t < L; ++t) EXPECT_EQ(bits(o.tr[t * L + i]), bits(r[i * L + t]));
            any |= a[i] < e[i];
        }
        EXPECT_EQ(o.any_lt, any);
    }
}

TEST(SimdLayer, TwoLaneOperationsEqualTheirScalarForms)
{
    expect_ops_match_scalar(2, ops2);
}

TEST(SimdLayer, FourLaneOperationsEqualTheirScalarForms)
{
    const int before = X_simd_width();
    const int widest = X_simd_lanes(0);
    X_simd_lanes(before);
    if (widest < 4) GTEST_SKIP() << "the processor runs 2 lanes only";
#if X_HAVE_AVX2
    expect_ops_match_scalar(4, ops4);
#endif
}

// The single-precision reciprocal square root holds its stated bound, 1.5e-7
// relative, across the exponents a kernel passes it.
TEST(SimdLayer, SinglePrecisionReciprocalRootIsWithinItsBound)
{
    double worst = 0;
    for (int k = -120; k <= 120; k += 3)
        for (int j = 0; j < 64; ++j) {
            const double x = std::ldexp(1.0 + j / 64.0 + 1e-9 * k, k), y = X_recip_sqrt_single(x);
            worst = std::max(worst, std::fabs(y * std::sqrt(x) - 1.0));
        }
    EXPECT_LT(worst, 1.5e-7);
    EXPECT_GT(worst, 1e-9);  // single precision, not the double value
}

TEST(SimdLayer, OverrideCapsAtTwoAndRestoresTheWidest)
{
    const int before = X_simd_width();
    int widest = 2;
#if X_HAVE_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) widest = 4;
#endif
    // A process starts at the widest, or capped when the environment says so
    // (every test here leaves the lanes as it found them).
    const char *env = std::getenv(X_SIMD_ENV);
    EXPECT_EQ(before, env && std::strcmp(env, "2") == 0 ? 2 : widest);
    EXPECT_EQ(X_simd_lanes(2), 2);
    EXPECT_EQ(X_simd_width(), 2);
    for (int lanes : {0, 4, 1, 8}) {
        EXPECT_EQ(X_simd_lanes(lanes), widest) << lanes;
        EXPECT_EQ(X_simd_width(), widest) << lanes;
    }
    EXPECT_EQ(X_simd_lanes(before), before);
}

}  // namespace
