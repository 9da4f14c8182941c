// Unit tests of the confidence regions: the eigen-decomposition and the
// ellipsoid's axes and angles against covariances built by hand from chosen
// axes, the quantiles against closed forms and printed tables, the
// coverage of the regions under sampled Gaussian and Student t positions,
// and the mass quantiles against hand-computed weight sets and a sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "hlv_ellipsoid.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180.0;

// Heading h, elevation e, bank b (degrees) as the rotation whose columns are
// the major, minor and intermediate axes in north-east-down: Rz(h) Ry(e) Rx(b).
void tait_bryan(double h, double e, double b, double R[3][3])
{
    const double ch = std::cos(h * DEG), sh = std::sin(h * DEG), ce = std::cos(e * DEG), se = std::sin(e * DEG);
    const double cb = std::cos(b * DEG), sb = std::sin(b * DEG);
    const double z[3][3] = {{ch, -sh, 0}, {sh, ch, 0}, {0, 0, 1}};
    const double y[3][3] = {{ce, 0, se}, {0, 1, 0}, {-se, 0, ce}};
    const double x[3][3] = {{1, 0, 0}, {0, cb, -sb}, {0, sb, cb}};
    double zy[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            zy[i][j] = 0;
            for (int k = 0; k < 3; ++k) zy[i][j] += z[i][k] * y[k][j];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            R[i][j] = 0;
            for (int k = 0; k < 3; ++k) R[i][j] += zy[i][k] * x[k][j];
        }
}

// The grid covariance (east, north, down) of an ellipsoid with the given
// squared semi-axes (major, intermediate, minor) turned by the angles.
void covariance_of(double lmaj, double lint, double lmin, double h, double e, double b, double c[3][3])
{
    double R[3][3];
    tait_bryan(h, e, b, R);
    const double lam[3] = {lmaj, lmin, lint};  // columns: major, minor, intermediate
    double ned[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            ned[i][j] = 0;
            for (int k = 0; k < 3; ++k) ned[i][j] += R[i][k] * lam[k] * R[j][k];
        }
    const int g[3] = {1, 0, 2};  // grid axis of each north-east-down axis
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) c[g[i]][g[j]] = ned[i][j];
}

// The var entries of a covariance (standard deviations, correlations).
void var_of(const double c[3][3], double v[6])
{
    for (int i = 0; i < 3; ++i) v[i] = std::sqrt(c[i][i]);
    v[3] = c[0][1] / (v[0] * v[1]);
    v[4] = c[0][2] / (v[0] * v[2]);
    v[5] = c[1][2] / (v[1] * v[2]);
}

TEST(Ellipsoid, JacobiDiagonalisesASymmetricMatrix)
{
    const double a[3][3] = {{4, 1, -2}, {1, 3, 0.5}, {-2, 0.5, 6}};
    double lam[3], v[3][3];
    sym3_eigen(a, lam, v);
    EXPECT_GE(lam[0], lam[1]);
    EXPECT_GE(lam[1], lam[2]);
    EXPECT_NEAR(lam[0] + lam[1] + lam[2], 13.0, 1e-12);  // the trace
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            double av = 0;
            for (int k = 0; k < 3; ++k) av += a[r][k] * v[k][c];
            EXPECT_NEAR(av, lam[c] * v[r][c], 1e-12) << r << c;
        }
        for (int d = 0; d < 3; ++d) {
            double dot = 0;
            for (int k = 0; k < 3; ++k) dot += v[k][c] * v[k][d];
            EXPECT_NEAR(dot, c == d ? 1.0 : 0.0, 1e-12);
        }
    }
}

// Covariances built from axes and angles: the region gives back the axes
// and angles it was built from, and the horizontal ellipse and depth
// interval of hand-worked cases.
TEST(Ellipsoid, AxesAndAnglesOfHandBuiltCovariances)
{
    const double r2[3] = {2.0, 1.5, 1.0};
    const double c40 = std::cos(40 * DEG), s40 = std::sin(40 * DEG);
    struct Case {
        const char *what;
        double lmaj, lint, lmin, h, e, b;
        int angles;                    // 1: the region's angles are h, e, b (modulo a half turn for b)
        double hmax2, hmin2, haz, z2;  // the horizontal ellipse and depth variance by hand; < 0: not checked
    } cases[] = {
        // Level major axis 30 deg east of north, vertical minor axis: the
        // bank turns the minor axis from east to down.
        {"level, vertical minor", 4, 1, 0.25, 30, 0, 90, 1, 4, 1, 30, 0.25},
        // Major axis up to the west at 40 deg (down to the east), the minor
        // axis north, the intermediate in the east-depth plane.
        {"tilted in the east-depth plane", 9, 4, 1, 270, 40, 0, 1, 9 * c40 * c40 + 4 * s40 * s40, 1, 90,
         9 * s40 * s40 + 4 * c40 * c40},
        {"general", 16, 2.25, 0.64, 123, 27, -35, 1, -1, 0, 0, -1},
        {"general, bank near the limit", 5, 3, 1, 10, 80, 89, 1, -1, 0, 0, -1},
        // Built pointing down: the region names the same line pointing up.
        {"major axis built pointing down", 6, 2, 1, 200, -30, 20, 0, -1, 0, 0, -1},
    };
    // Angles equal modulo period.
    auto turn = [](double a, double b, double period) {
        const double d = std::fmod(std::fabs(a - b), period);
        return std::fmin(d, period - d);
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        double c[3][3], v[6], cc[3][3];
        covariance_of(k.lmaj, k.lint, k.lmin, k.h, k.e, k.b, c);
        var_of(c, v);
        rgn_covariance(v, cc);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) ASSERT_NEAR(cc[i][j], c[i][j], 1e-12);
        Region r;
        rgn_region(cc, r2, &r);
        EXPECT_NEAR(r.axis[0], std::sqrt(k.lmaj * r2[0]), 1e-9);
        EXPECT_NEAR(r.axis[1], std::sqrt(k.lint * r2[0]), 1e-9);
        EXPECT_NEAR(r.axis[2], std::sqrt(k.lmin * r2[0]), 1e-9);
        if (k.angles) {
            EXPECT_NEAR(turn(r.azimuth, k.h, 360), 0, 1e-7) << r.azimuth;
            EXPECT_NEAR(r.plunge, k.e, 1e-7);
            EXPECT_NEAR(turn(r.rotation, k.b, 180), 0, 1e-7) << r.rotation;
        }
        if (k.hmax2 >= 0) {
            EXPECT_NEAR(r.hmax, std::sqrt(k.hmax2 * r2[1]), 1e-9);
            EXPECT_NEAR(r.hmin, std::sqrt(k.hmin2 * r2[1]), 1e-9);
            EXPECT_NEAR(r.hazimuth, k.haz, 1e-7);
        }
        if (k.z2 >= 0) {
            EXPECT_NEAR(r.zhalf, std::sqrt(k.z2 * r2[2]), 1e-9);
        }
        // Whatever the case, the angles rebuild the covariance.
        double back[3][3];
        covariance_of(r.axis[0] * r.axis[0] / r2[0], r.axis[1] * r.axis[1] / r2[0], r.axis[2] * r.axis[2] / r2[0],
                      r.azimuth, r.plunge, r.rotation, back);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(back[i][j], c[i][j], 1e-9) << i << j;
        EXPECT_GE(r.plunge, 0.0);
        EXPECT_LE(r.plunge, 90.0);
        EXPECT_GT(r.rotation, -90.0);
        EXPECT_LE(r.rotation, 90.0);
    }
}

// Uncorrelated spreads 2 (east), 1 (north), 3 (depth): the major axis is
// vertical, where heading and bank are one turn; the bank is then 0 and the
// minor axis (north) fixes the heading up to a half turn.
TEST(Ellipsoid, VerticalMajorAxisAndDiagonalCovariance)
{
    const double v[6] = {2, 1, 3, 0, 0, 0};
    const double r2[3] = {7.0, 5.0, 3.0};
    double c[3][3];
    rgn_covariance(v, c);
    Region r;
    rgn_region(c, r2, &r);
    EXPECT_DOUBLE_EQ(r.axis[0], 3 * std::sqrt(7.0));
    EXPECT_DOUBLE_EQ(r.axis[1], 2 * std::sqrt(7.0));
    EXPECT_DOUBLE_EQ(r.axis[2], 1 * std::sqrt(7.0));
    EXPECT_DOUBLE_EQ(r.plunge, 90.0);
    EXPECT_DOUBLE_EQ(r.rotation, 0.0);
    EXPECT_TRUE(r.azimuth == 90.0 || r.azimuth == 270.0) << r.azimuth;
    EXPECT_DOUBLE_EQ(r.hmax, 2 * std::sqrt(5.0));
    EXPECT_DOUBLE_EQ(r.hmin, 1 * std::sqrt(5.0));
    EXPECT_DOUBLE_EQ(r.hazimuth, 90.0);
    EXPECT_DOUBLE_EQ(r.zhalf, 3 * std::sqrt(3.0));
}

// The radii against closed forms (chi-square with 2 degrees of freedom,
// F(2, nu)), the chi-square with 3 degrees of freedom through erf, and
// printed table values of chi-square, t and F.
TEST(Ellipsoid, QuantilesAgainstClosedFormsAndTables)
{
    for (double P : {0.68, 0.95}) {
        SCOPED_TRACE(P);
        EXPECT_NEAR(rgn_radius2(2, P, 0), -2 * std::log(1 - P), 1e-12);
        const double x3 = rgn_radius2(3, P, 0);
        EXPECT_NEAR(std::erf(std::sqrt(x3 / 2)) - std::sqrt(2 * x3 / PI) * std::exp(-x3 / 2), P, 1e-13);
        const double x1 = rgn_radius2(1, P, 0);
        EXPECT_NEAR(std::erf(std::sqrt(x1 / 2)), P, 1e-13);
        for (double nu : {3.0, 6.0, 17.0}) {
            const double x2 = nu * (std::pow(1 - P, -2 / nu) - 1);  // p x F(2, nu) quantile
            EXPECT_NEAR(rgn_radius2(2, P, nu), x2 * (nu - 2) / nu, 1e-10) << nu;
            EXPECT_NEAR(rgn_radius2_est(2, P, nu), x2, 1e-10) << nu;
        }
    }
    EXPECT_NEAR(rgn_radius2(3, 0.95, 0), 7.814727903, 1e-8);
    EXPECT_NEAR(rgn_radius2(1, 0.95, 0), 3.841458821, 1e-8);
    const double t5 = 2.570581836;  // t(0.975) with 5 degrees of freedom
    EXPECT_NEAR(rgn_radius2(1, 0.95, 5), t5 * t5 * 3 / 5, 1e-8);
    const double f310 = 3.708264819;  // F(3, 10) at 0.95
    EXPECT_NEAR(rgn_radius2(3, 0.95, 10), 3 * f310 * 8 / 10, 1e-8);
    EXPECT_NEAR(rgn_radius2_est(3, 0.95, 10), 3 * f310, 1e-8);
    EXPECT_NEAR(rgn_radius2_est(3, 0.95, 6), 3 * 4.757062664, 1e-8);  // F(3, 6) at 0.95
    // The t form tends to the chi-square one.
    EXPECT_NEAR(rgn_radius2(3, 0.68, 1e6), rgn_radius2(3, 0.68, 0), 1e-4);
    EXPECT_NEAR(rgn_gamma_p(1.5, 40.0), 1.0, 1e-15);
    EXPECT_NEAR(rgn_beta_i(2.0, 3.0, 0.4), 0.5248, 1e-12);  // 1 - 4 (0.6)^3 + 3 (0.6)^4
}

// The mode's form: a given Cp reads the covariance as Gaussian; a chosen Cp
// as the covariance at a scale estimated on nu = Ns - 4 degrees of freedom
// (F radii) for either norm; Cp integrated out as Student t with nu = 2 (Ns
// - 1)/q - 3, unless nu is too small for a covariance to exist.
TEST(Ellipsoid, QuantileFormOfEachMode)
{
    struct Case {
        int cpa, Ns;
        double q;
        int tform;
        double nu;
    } cases[] = {
        {0, 10, 1, 0, 0}, {1, 10, 2, 2, 6}, {1, 10, 1, 2, 6}, {1, 5, 2, 2, 1}, {1, 4, 2, 0, 0},
        {2, 10, 2, 1, 6}, {2, 10, 1, 1, 15}, {2, 6, 2, 0, 2}, {2, 3, 2, 0, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cpa * 100 + k.Ns);
        Regions g{};
        rgn_quantiles(k.cpa, k.Ns, k.q, &g);
        EXPECT_EQ(g.tform, k.tform);
        EXPECT_DOUBLE_EQ(g.nu, k.nu);
        const double nu = k.tform ? k.nu : 0;
        for (int l = 0; l < RGN_NLEV; ++l)
            for (int p = 3; p >= 1; --p)
                EXPECT_DOUBLE_EQ(g.r2[l][3 - p], k.tform == RGN_FFORM ? rgn_radius2_est(p, RGN_LEVELS[l], nu)
                                                                     : rgn_radius2(p, RGN_LEVELS[l], nu));
    }
}

// Positions drawn from a Gaussian and from a Student t with the covariance
// the regions read: the share inside each ellipsoid, horizontal ellipse and
// depth interval is the level, within the sampling error (about 0.15 % at
// 200000 draws, the bound 0.5 %).
TEST(Ellipsoid, RegionsHoldTheirLevelOfSampledPositions)
{
    double c[3][3];
    covariance_of(4, 1.5, 0.3, 40, 25, 10, c);
    double L[3][3] = {};  // Cholesky factor of c
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = c[i][j];
            for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k];
            L[i][j] = i == j ? std::sqrt(s) : s / L[j][j];
        }
    double ci[3][3];  // inverse of c, by cofactors
    const double det = c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) -
                       c[0][1] * (c[1][0] * c[2][2] - c[1][2] * c[2][0]) + c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int a = (j + 1) % 3, b = (j + 2) % 3, p = (i + 1) % 3, q = (i + 2) % 3;
            ci[i][j] = (c[a][p] * c[b][q] - c[a][q] * c[b][p]) / det;
        }
    const double hdet = c[0][0] * c[1][1] - c[0][1] * c[0][1];
    for (int cpa : {0, 1, 2}) {
        SCOPED_TRACE(cpa);
        Regions g{};
        rgn_quantiles(cpa, 10, 2, &g);  // Cp chosen or integrated out: nu = 6
        std::mt19937_64 rng(20261231);
        std::normal_distribution<double> nd;
        std::chi_squared_distribution<double> chi(g.nu > 0 ? g.nu : 1);
        const int n = 200000;
        int in3[RGN_NLEV] = {}, in2[RGN_NLEV] = {}, in1[RGN_NLEV] = {};
        for (int s = 0; s < n; ++s) {
            const double u[3] = {nd(rng), nd(rng), nd(rng)};
            // t with nu degrees of freedom scaled to covariance c: the scale
            // matrix is c (nu - 2)/nu, the draw z sqrt(nu / w), w ~ chi2(nu).
            // A Gaussian draw against a covariance at a scale estimated on nu
            // degrees of freedom, c w/nu: the same as the draw z sqrt(nu / w)
            // against c.
            const double w = g.tform ? chi(rng) : 0.0;
            const double k = g.tform == RGN_FFORM ? std::sqrt(g.nu / w) : g.tform ? std::sqrt((g.nu - 2) / w) : 1.0;
            double x[3];
            for (int i = 0; i < 3; ++i) x[i] = k * (L[i][0] * u[0] + L[i][1] * u[1] + L[i][2] * u[2]);
            double d3 = 0;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) d3 += x[i] * ci[i][j] * x[j];
            const double d2 = (c[1][1] * x[0] * x[0] - 2 * c[0][1] * x[0] * x[1] + c[0][0] * x[1] * x[1]) / hdet;
            const double d1 = x[2] * x[2] / c[2][2];
            for (int l = 0; l < RGN_NLEV; ++l) {
                in3[l] += d3 <= g.r2[l][0];
                in2[l] += d2 <= g.r2[l][1];
                in1[l] += d1 <= g.r2[l][2];
            }
        }
        for (int l = 0; l < RGN_NLEV; ++l) {
            EXPECT_NEAR(in3[l] / double(n), RGN_LEVELS[l], 0.005) << l;
            EXPECT_NEAR(in2[l] / double(n), RGN_LEVELS[l], 0.005) << l;
            EXPECT_NEAR(in1[l] / double(n), RGN_LEVELS[l], 0.005) << l;
        }
    }
}

// The weighted mass quantile on weight sets worked by hand: d2 = 1, 4, 9,
// 16 with weights 1, 2, 1, 4 (total 8) have mid-masses 0.5, 2, 3.5 and 6.
// Share 0.5 (mid-mass 4) lies between 9 and 16: 9 + 0.5/2.5 x 7 = 10.4;
// 0.25 falls on 4; 0.1 (0.8) gives 1 + 0.3/1.5 x 3 = 1.6; before the first
// mid-mass the smallest d2, past the last the largest. A mass of 2 beyond
// makes the total 10: share 0.5 (5) gives 9 + 1.5/2.5 x 7 = 13.2. Tied
// distances 4, 4 (weights 1, 1) beside 1 (weight 2) are one point of weight
// 2: mid-masses 1 and 3, share 0.75 on 4, share 0.5 (2) 1 + 1/2 x 3 = 2.5.
TEST(Ellipsoid, MassRadiusOfHandComputedWeights)
{
    struct Case {
        std::vector<double> d2, w;
        double beyond, level, r2;
    } cases[] = {
        {{9, 1, 4, 16}, {1, 1, 2, 4}, 0, 0.5, 10.4},   {{9, 1, 4, 16}, {1, 1, 2, 4}, 0, 0.25, 4.0},
        {{9, 1, 4, 16}, {1, 1, 2, 4}, 0, 0.1, 1.6},    {{9, 1, 4, 16}, {1, 1, 2, 4}, 0, 0.05, 1.0},
        {{9, 1, 4, 16}, {1, 1, 2, 4}, 0, 0.9, 16.0},   {{9, 1, 4, 16}, {1, 1, 2, 4}, 2, 0.5, 13.2},
        {{4, 4, 1}, {1, 1, 2}, 0, 0.75, 4.0},          {{4, 4, 1}, {1, 1, 2}, 0, 0.5, 2.5},
        {{2, 3}, {0, 0}, 0, 0.5, 0.0},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.level);
        std::vector<double> d2 = k.d2, w = k.w;
        EXPECT_NEAR(rgn_mass_radius2(d2.data(), w.data(), d2.size(), k.beyond, k.level), k.r2, 1e-12);
        // The same pairs, reordered.
        std::vector<std::pair<double, double>> a, b;
        for (size_t i = 0; i < d2.size(); ++i) a.push_back({k.d2[i], k.w[i]}), b.push_back({d2[i], w[i]});
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }
}

// Against the quantile read off a full sort of many random distances with
// random weights, some zero, and many ties (distances on a coarse set of
// values): small sets selected whole, larger ones binned first; the pairs
// are only reordered, so every level reads the same set.
TEST(Ellipsoid, MassRadiusMatchesASortedReading)
{
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int n : {1, 2, 17, 5000, 70000}) {
        std::vector<double> d2(n), w(n);
        for (int i = 0; i < n; ++i) {
            d2[i] = i % 3 ? 80 * u(rng) * u(rng) : std::floor(10 * u(rng));  // some beyond the bins
            w[i] = u(rng) < 0.1 ? 0.0 : u(rng);
        }
        std::vector<int> idx(n);
        std::iota(idx.begin(), idx.end(), 0);
        std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return d2[a] < d2[b]; });
        const double W = std::accumulate(w.begin(), w.end(), 0.0);
        std::vector<double> a = d2, b = w;  // read at every level in turn, as reordered by the last
        for (double level : {0.01, 0.3, 0.68, 0.95, 0.999}) {
            SCOPED_TRACE(n * 10 + level);
            // Mid-masses of the sorted distances, each with its points' summed weight.
            std::vector<double> v, m;
            double below = 0.0;
            for (int i = 0; i < n;) {
                int j = i;
                double wt = 0.0;
                while (j < n && d2[idx[j]] == d2[idx[i]]) wt += w[idx[j++]];
                v.push_back(d2[idx[i]]), m.push_back(below + 0.5 * wt);
                below += wt;
                i = j;
            }
            const double t = level * W;
            double want = v.back();
            if (t <= m[0]) want = v[0];
            for (size_t i = 1; i < v.size(); ++i)
                if (t > m[i - 1] && t <= m[i]) {
                    want = v[i - 1] + (t - m[i - 1]) / (m[i] - m[i - 1]) * (v[i] - v[i - 1]);
                    break;
                }
            EXPECT_NEAR(rgn_mass_radius2(a.data(), b.data(), n, 0.0, level), want, 1e-9 * want);
        }
    }
}

// The interval of cells by hand: cells of width 1 at 0, 1, 2 with weights
// 1, 2, 1 about mu = 1 hold 4r up to r = 0.5, then 2 + 2 (r - 0.5): share
// 0.25 at r = 0.25, share 0.75 at r = 1. Two point masses at 0 and 3 about
// 0: share 0.75 needs the second, r = 3. The levels of the mass reading are
// the nominal ones except for the chosen Cp on nu degrees of freedom, whose
// 2-D share has the closed form 1 - exp(-(nu/2)((1 - P)^(-2/nu) - 1)). The
// pseudo-inverse of a covariance with a flat Z axis is the X-Y block's
// inverse, with nothing on Z.
TEST(Ellipsoid, IntervalHalfMassLevelsAndPrecision)
{
    const double x[3] = {0, 1, 2}, s[3] = {1, 1, 1}, w[3] = {1, 2, 1};
    EXPECT_NEAR(rgn_interval_half(x, s, w, 3, 1.0, 0.25), 0.25, 1e-12);
    EXPECT_NEAR(rgn_interval_half(x, s, w, 3, 1.0, 0.75), 1.0, 1e-12);
    const double xp[2] = {0, 3}, sp[2] = {0, 0}, wp[2] = {1, 1};
    EXPECT_NEAR(rgn_interval_half(xp, sp, wp, 2, 0.0, 0.75), 3.0, 1e-12);
    double lev[RGN_NLEV][3];
    for (int cpa : {0, 2}) {
        rgn_mass_levels(cpa, 12.0, lev);
        for (int l = 0; l < RGN_NLEV; ++l)
            for (int p = 0; p < 3; ++p) EXPECT_EQ(lev[l][p], RGN_LEVELS[l]);
    }
    const double nu = 15.0;
    rgn_mass_levels(1, nu, lev);
    for (int l = 0; l < RGN_NLEV; ++l) {
        const double P = RGN_LEVELS[l];
        EXPECT_NEAR(lev[l][1], -std::expm1(-0.5 * nu * std::expm1(-2.0 / nu * std::log1p(-P))), 1e-12);
        EXPECT_GT(lev[l][0], lev[l][1]);  // the F radius widens more in more dimensions
        EXPECT_GT(lev[l][2], P);
        EXPECT_LT(lev[l][1], 1.0);
    }
    const double c[3][3] = {{4, 1, 0}, {1, 2, 0}, {0, 0, 0}};
    double P[3][3];
    rgn_precision(c, P);
    const double inv[2][2] = {{2.0 / 7, -1.0 / 7}, {-1.0 / 7, 4.0 / 7}};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(P[r][k], r < 2 && k < 2 ? inv[r][k] : 0.0, 1e-14) << r << k;
}

}  // namespace
