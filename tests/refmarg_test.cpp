// Unit tests of the refined marginals: the marginals of Gaussian weights on a
// lattice against the Gaussian's closed forms (normalisation, moments, the
// 68 / 95 % highest-density levels and the mass above a point), and the
// file's format against a small record written by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e.h"
#include "hlv_4.h"

namespace {

// A correlated 3-D Gaussian on a lattice: its centre, standard deviations
// and correlations XY, XZ, YZ, and the lattice n, x0, s.
struct GaussCase {
    const char *name;
    int n[3];
    double s[3];
    double mu[3], sd[3], r[3];
};

// The weights exp(-d'C^-1 d / 2) at the lattice points, x innermost, at
// scale 7 (rm_fill takes any positive scale).
std::vector<double> gauss_weights(const GaussCase &c, double x0[3])
{
    const double sd[3] = {c.sd[0], c.sd[1], c.sd[2]};
    double C[3][3] = {{sd[0] * sd[0], c.r[0] * sd[0] * sd[1], c.r[1] * sd[0] * sd[2]},
                      {0, sd[1] * sd[1], c.r[2] * sd[1] * sd[2]},
                      {0, 0, sd[2] * sd[2]}};
    C[1][0] = C[0][1], C[2][0] = C[0][2], C[2][1] = C[1][2];
    // The inverse by cofactors.
    double I[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            const int a = (j + 1) % 3, b = (j + 2) % 3, e = (i + 1) % 3, f = (i + 2) % 3;
            I[i][j] = C[a][e] * C[b][f] - C[a][f] * C[b][e];
        }
    const double det = C[0][0] * I[0][0] + C[0][1] * I[1][0] + C[0][2] * I[2][0];
    for (auto &row : I)
        for (double &v : row) v /= det;
    for (int a = 0; a < 3; a++) x0[a] = c.mu[a] - 0.5 * (c.n[a] - 1) * c.s[a] + 0.013 * c.s[a];
    std::vector<double> q;
    for (int k = 0; k < c.n[2]; k++)
        for (int j = 0; j < c.n[1]; j++)
            for (int i = 0; i < c.n[0]; i++) {
                const double d[3] = {x0[0] + i * c.s[0] - c.mu[0], x0[1] + j * c.s[1] - c.mu[1],
                                     x0[2] + k * c.s[2] - c.mu[2]};
                double m = 0.0;
                for (int a = 0; a < 3; a++)
                    for (int b = 0; b < 3; b++) m += d[a] * I[a][b] * d[b];
                q.push_back(7.0 * std::exp(-0.5 * m));
            }
    return q;
}

// ±5 standard deviations on every axis in steps of a fifth of one, as the
// refinement's windows have them: the lattice sums are the Gaussian's
// integrals to 1e-5, its regions its own to 2 % of the mass.
const GaussCase GAUSS_CASES[] = {
    {"correlated", {51, 51, 51}, {0.04, 0.046, 0.056}, {13.2, -4.1, 7.9}, {0.2, 0.23, 0.28}, {0.4, -0.3, 0.2}},
    {"round", {51, 51, 51}, {0.06, 0.06, 0.06}, {0.0, 0.0, 0.0}, {0.3, 0.3, 0.3}, {0.0, 0.0, 0.0}},
    {"elongated_xy", {51, 51, 51}, {0.024, 0.04, 0.2}, {1.0, 2.0, 3.0}, {0.12, 0.2, 1.0}, {-0.8, 0.1, 0.1}},
};

// Each marginal sums to 1 over the window with its cell; the 1-D ones have
// the Gaussian's means and deviations; each plane's 68 % and 95 % levels
// are (1 - f) times the peak of its 2-D Gaussian, and a point at Mahalanobis
// radius r has exp(-r^2/2) of its plane's mass outside, i.e. 1 - exp(-r^2/2)
// in the cells denser than it.
TEST(RefMarg, GaussianWeightsGiveTheGaussiansMarginals)
{
    for (const GaussCase &c : GAUSS_CASES) {
        SCOPED_TRACE(c.name);
        double x0[3];
        const std::vector<double> q = gauss_weights(c, x0);
        RefMarg m{};
        ASSERT_EQ(rm_fill(&m, c.n, x0, c.s, q.data()), 0);
        ASSERT_EQ(m.done, 1);
        for (int a = 0; a < 3; a++) {
            double s0 = 0, s1 = 0, s2 = 0;
            for (int i = 0; i < c.n[a]; i++) {
                const double x = x0[a] + i * c.s[a], p = m.p1[a][i] * c.s[a];
                s0 += p, s1 += p * x, s2 += p * x * x;
            }
            EXPECT_NEAR(s0, 1.0, 1e-12) << a;
            EXPECT_NEAR(s1, c.mu[a], 1e-5 * c.sd[a]) << a;
            EXPECT_NEAR(std::sqrt(s2 - s1 * s1), c.sd[a], 1e-4 * c.sd[a]) << a;
        }
        for (int pl = 0; pl < 3; pl++) {
            SCOPED_TRACE(pl);
            const int a = RM_PLANE_AXES[pl][0], b = RM_PLANE_AXES[pl][1];
            const size_t np = (size_t)c.n[a] * c.n[b];
            const double rho = c.r[pl], cell = c.s[a] * c.s[b];
            double sum = 0;
            for (size_t i = 0; i < np; i++) sum += m.p2[pl][i] * cell;
            EXPECT_NEAR(sum, 1.0, 1e-12);
            const double peak = 1.0 / (2 * M_PI * c.sd[a] * c.sd[b] * std::sqrt(1 - rho * rho));
            for (double f : {0.68, 0.95}) {
                const double t = rm_level(m.p2[pl], np, f);
                // The level is the value of one cell: at steps of a fifth of a
                // deviation the rings of cells around the peak place it within
                // 2 % of the peak from the continuous level (1.3 % in the
                // correlated case; 0.1 % at a twentieth).
                EXPECT_NEAR(t, (1 - f) * peak, 0.02 * peak) << f;
                double held = 0;
                for (size_t i = 0; i < np; i++) held += m.p2[pl][i] >= t ? m.p2[pl][i] * cell : 0.0;
                EXPECT_GE(held, f - 1e-9) << f;
                EXPECT_LT(held, f + 0.01) << f;
                // Along axis a from the centre, the Mahalanobis radius is
                // du / (sd_a sqrt(1 - rho^2)).
                const double r2 = -2 * std::log(1 - f);
                const double du = std::sqrt(r2 * (1 - rho * rho)) * c.sd[a];
                EXPECT_NEAR(rm_mass_above(&m, pl, c.mu[a] + du, c.mu[b]), f, 0.02) << f;
            }
            // At the centre only the cells around it, denser than the value read
            // between them, are above it: at most four cells at the peak.
            EXPECT_LT(rm_mass_above(&m, pl, c.mu[a], c.mu[b]), 4 * peak * cell);
            EXPECT_EQ(rm_mass_above(&m, pl, x0[a] - c.s[a], c.mu[b]), 1.0);
            EXPECT_EQ(rm_mass_above(&m, pl, c.mu[a], x0[b] + c.n[b] * c.s[b]), 1.0);
        }
        rm_free(&m);
    }
}

// An axis of one point (a grid of one node along it) has its one cell of
// the given length: the marginal along it is 1 over that length, and the
// planes with it are the other axis' marginal over it.
TEST(RefMarg, AxisOfOnePointHoldsTheWholeMass)
{
    const int n[3] = {5, 4, 1};
    const double x0[3] = {0, 0, 2}, s[3] = {0.5, 0.25, 4.0};
    std::vector<double> q(20);
    for (size_t i = 0; i < q.size(); i++) q[i] = 1.0 + (double)(i % 7);
    RefMarg m{};
    ASSERT_EQ(rm_fill(&m, n, x0, s, q.data()), 0);
    EXPECT_DOUBLE_EQ(m.p1[2][0], 1.0 / 4.0);
    for (int i = 0; i < 5; i++) EXPECT_DOUBLE_EQ(m.p2[RM_XZ][i], m.p1[0][i] / 4.0) << i;
    for (int j = 0; j < 4; j++) EXPECT_DOUBLE_EQ(m.p2[RM_YZ][j], m.p1[1][j] / 4.0) << j;
    // Refilled at another size, the record is sized again.
    const int n2[3] = {2, 2, 2};
    ASSERT_EQ(rm_fill(&m, n2, x0, s, q.data()), 0);
    EXPECT_EQ(m.size, 2u * 3 + 3u * 4);
    rm_free(&m);
}

// The format byte for byte: a 3 x 2 x 2 window of weights w = (i+1)(j+1)(k+1)
// (total 54) on points x = 1 + 0.5 i, y = -2 + 0.25 j, z = 3 + 2 k. By hand:
// p(x) = (i+1)/6 / 0.5 = 1/3, 2/3, 1; p(y) = (j+1)/3 / 0.25; p(z) = (k+1)/3 / 2;
// p(x,y) = (i+1)(j+1)/18 / 0.125, p(x,z) = (i+1)(k+1)/18 / 1,
// p(y,z) = (j+1)(k+1)/9 / 0.5. The golden file tests/data/golden/refmarg_small.rmg
// was checked against these.
TEST(RefMarg, FileFormatMatchesTheGolden)
{
    const int n[3] = {3, 2, 2};
    const double x0[3] = {1.0, -2.0, 3.0}, s[3] = {0.5, 0.25, 2.0};
    std::vector<double> q;
    for (int k = 0; k < 2; k++)
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 3; i++) q.push_back((i + 1.0) * (j + 1) * (k + 1));
    RefMarg m{};
    ASSERT_EQ(rm_fill(&m, n, x0, s, q.data()), 0);
    const std::string path = e2e_tmpdir() + "/small.rmg";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rm_write(f, &m), 0);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(e2e_read(path), e2e_golden("refmarg_small.rmg"));
    rm_free(&m);
}

}  // namespace
