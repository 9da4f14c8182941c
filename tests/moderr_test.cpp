// Unit tests of the model-error term: the likelihood of one node against
// pair variances worked by hand, its limit without model error, the block
// form against the node form bit for bit, and whole runs: a constant error
// is a wider Cp, and a run with the keys at 0 is the run without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "e2e.h"
#include "hlv_moderr.h"
#include "mero3D_simd.h"

namespace {

// A seeded uniform draw in [0, 1): a 64-bit linear congruential step, top 53 bits.
struct Lcg {
    unsigned long long x;
    double operator()()
    {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return (double)(x >> 11) / 9007199254740992.0;
    }
};

// Three arrivals at one node: observed times 1, 2, 3 s, implied origin times
// 0.1, 0.2, 0.4 s, so travel times 0.9, 1.8, 2.6 s. With 10 % of the travel
// time, floor 0.1 s and ceiling 0.25 s the errors are 0.1 (0.09 floored),
// 0.18 and 0.25 (0.26 capped) s, squared 0.01, 0.0324, 0.0625; Cp = 0.2 s.
//  - l: pick part Cp^2/2 per arrival, so the pairs' variances are
//    (0,1) 0.04 + 0.01 + 0.0324 = 0.0824, (0,2) 0.1125, (1,2) 0.1349 for the
//    differences -0.1, -0.3, -0.2 s.
//  - g: pick part v0 = Cp^2 (Ns-1)/(2 Ns) = 0.04/3 per arrival; the
//    differences d = (u1 - u0, u2 - u0) = (0.1, 0.3) then have the covariance
//    [[v0 + v1, v0], [v0, v0 + v2]] (a pair's variance the sum of its
//    arrivals'), and the misfit is their Gaussian's, 1/2 d' C^-1 d +
//    1/2 ln det C, up to a constant that the run without model error fixes.
TEST(ModelError, PairVariancesAreTheSumsOfTheirArrivals)
{
    const ModErr me{1, 0.1, 0.1, 0.25};
    EXPECT_DOUBLE_EQ(me_error(&me, 0.9), 0.1);
    EXPECT_DOUBLE_EQ(me_error(&me, 1.8), 0.18);
    EXPECT_DOUBLE_EQ(me_error(&me, 2.6), 0.25);
    const double to[3] = {1.0, 2.0, 3.0};
    const double u0 = 0.1, u1 = 0.2, u2 = 0.4;
    const double *tt[3] = {&u0, &u1, &u2};
    const double v[3] = {0.0824, 0.1125, 0.1349}, d[3] = {-0.1, -0.3, -0.2};
    double l = 0, norm = 0;
    for (int p = 0; p < 3; ++p) {
        l += std::fabs(d[p]) / std::sqrt(v[p]);
        norm += std::log(v[p] / 0.04);
    }
    norm *= 2.0 / 3.0;  // ((Ns - 1)/Ns) sum ln(sigma^2/cp^2)
    // The pair scales' reciprocal square roots are single-precision values.
    EXPECT_NEAR(me_like_node(&me, 'l', 3, to, tt, 0.2, 0), l + norm, 1.5e-7 * l);

    auto gauss = [](double va, double vb, double vc) {
        const double c11 = va + vb, c22 = va + vc, c12 = va, det = c11 * c22 - c12 * c12;
        const double d1 = 0.1, d2 = 0.3;
        return 0.5 * (c22 * d1 * d1 - 2 * c12 * d1 * d2 + c11 * d2 * d2) / det + 0.5 * std::log(det);
    };
    const double v0 = 0.04 / 3;
    const ModErr none{0, 0, 0, 0};
    const double with = me_like_node(&me, 'g', 3, to, tt, 0.2, 0) / 2;  // the misfit: L/(Ns - 1)
    const double without = me_like_node(&none, 'g', 3, to, tt, 0.2, 0) / 2;
    EXPECT_NEAR(with - without, gauss(v0 + 0.01, v0 + 0.0324, v0 + 0.0625) - gauss(v0, v0, v0), 1e-12);
    // Without model error the g form is the plain norm: the pairs' (d/Cp)^2.
    EXPECT_NEAR(2 * without, (0.01 + 0.09 + 0.04) / 0.04, 1e-13);
    // Without a ceiling the third arrival keeps its 0.26 s.
    const ModErr open{1, 0.1, 0.1, 0.0};
    EXPECT_DOUBLE_EQ(me_error(&open, 2.6), 0.26);
}

// The l form with every pair's scale from the arrivals' model errors in
// double precision: sum |d|/sigma (*pairs) and the normalisation.
double pair_reference(const ModErr *me, int Ns, const double *to, const double *const *tt, double cp, uint64_t n,
                      double *pairs)
{
    double l = 0, norm = 0;
    for (int i = 0; i < Ns; ++i)
        for (int k = i + 1; k < Ns; ++k) {
            const double ei = me_error(me, to[i] - tt[i][n]), ek = me_error(me, to[k] - tt[k][n]);
            const double s2 = cp * cp + ei * ei + ek * ek;
            l += std::fabs(tt[i][n] - tt[k][n]) / std::sqrt(s2);
            norm += std::log(s2 / (cp * cp));
        }
    *pairs = l;
    return l + norm * (Ns - 1) / Ns;
}

// Seeded tables of 7 arrivals over 101 nodes: without model error the value
// is the plain norm at Cp (up to rounding); the block form gives the node
// form's bits for a whole block and for a short last block, also where a
// node's model error is too large for the l form's single-precision step
// (node 70, 1e25 s of travel time without a ceiling), which then takes the
// double form and the rest of its group the single-precision one, and at a
// node just inside that step's range (node 72, every pair's ratio near 2^59:
// the product of the ratios must be scaled between its checks).
TEST(ModelError, BlockEqualsNodeFormAndZeroErrorIsThePlainNorm)
{
    const int Ns = 7, Ng = 101, wide = 70, edge = 72;
    std::vector<std::vector<double>> tab(Ns, std::vector<double>(Ng));
    std::vector<double> to(Ns);
    Lcg next{12345};
    std::vector<const double *> tt(Ns);
    for (int s = 0; s < Ns; ++s) {
        to[s] = 5 + 10 * next();
        for (int n = 0; n < Ng; ++n) tab[s][n] = 0.3 * next() - 0.15;
        tt[s] = tab[s].data();
    }
    tab[2][wide] = to[2] - 1e25;
    for (int s = 0; s < Ns; ++s) tab[s][edge] = to[s] - 1.3e9 - 1e7 * s;
    const double cp = 0.05;
    const ModErr none{0, 0, 0, 0};
    const ModErr me{1, 0.02, 0.01, 0.2}, open{1, 0.02, 0.01, 0};
    std::vector<double> scratch(Ns * ME_SCRATCH);
    double pairs = 0;
    const double ref = pair_reference(&open, Ns, to.data(), tt.data(), cp, wide, &pairs);
    EXPECT_NEAR(me_like_node(&open, 'l', Ns, to.data(), tt.data(), cp, wide), ref, 1e-13 * ref);
    const double ref1 = pair_reference(&open, Ns, to.data(), tt.data(), cp, wide - 1, &pairs);
    EXPECT_NEAR(me_like_node(&open, 'l', Ns, to.data(), tt.data(), cp, wide - 1), ref1, 1.5e-7 * pairs);
    EXPECT_NE(me_like_node(&open, 'l', Ns, to.data(), tt.data(), cp, wide - 1), ref1);
    const double ref2 = pair_reference(&open, Ns, to.data(), tt.data(), cp, edge, &pairs);
    EXPECT_NEAR(me_like_node(&open, 'l', Ns, to.data(), tt.data(), cp, edge), ref2, 1.5e-7 * pairs + 1e-13 * ref2);
    EXPECT_NE(me_like_node(&open, 'l', Ns, to.data(), tt.data(), cp, edge), ref2);
    for (char ip : {'g', 'l'}) {
        SCOPED_TRACE(ip);
        for (int n = 0; n < Ng; ++n) {
            double plain = 0;
            for (int i = 0; i < Ns; ++i)
                for (int k = i + 1; k < Ns; ++k) {
                    const double d = (tab[i][n] - tab[k][n]) / cp;
                    plain += ip == 'g' ? d * d : std::fabs(d);
                }
            EXPECT_NEAR(me_like_node(&none, ip, Ns, to.data(), tt.data(), cp, n), plain, 1e-12 * plain);
        }
        for (const ModErr *m : {&me, &open})
            for (int n0 : {0, 64}) {
                const int nb = n0 == 0 ? ME_BLOCK : Ng - 64;
                double L[ME_BLOCK];
                me_like_block(m, ip, Ns, to.data(), tt.data(), cp, n0, nb, scratch.data(), L);
                for (int b = 0; b < nb; ++b)
                    EXPECT_EQ(L[b], me_like_node(m, ip, Ns, to.data(), tt.data(), cp, n0 + b)) << n0 + b;
            }
    }
}

// The l form's single-precision pair scales against the double form, on a
// located event: 12 surface stations over a 21 x 21 x 11 grid of 1 km nodes,
// 6 km/s, picks with up to 0.05 s of error, Cp 0.05 s, a 2 % model error
// (0.01 to 0.5 s). Every node's misfit is within 1.5e-7 of its pair sum of
// the double form's; the normalised density moves by less than 1e-6 of its
// peak and its mean and spread by less than 1e-6 km (the grid's step is
// 1 km); two lanes give the same bits.
TEST(ModelError, SinglePrecisionPairScalesKeepTheDensityAndLocation)
{
    const int Nx = 21, Ny = 21, Nz = 11, Ns = 12, Ng = Nx * Ny * Nz;
    const double vel = 6.0, src[3] = {8.3, 11.7, 4.2}, t0 = 1.7e9, cp = 0.05;
    const ModErr me{1, 0.02, 0.01, 0.5};
    Lcg next{2024};
    std::vector<double> to(Ns), sx(Ns), sy(Ns);
    std::vector<std::vector<double>> tab(Ns, std::vector<double>(Ng));
    std::vector<const double *> tt(Ns);
    auto dist = [](double x, double y, double z, double a, double b) {
        return std::sqrt((x - a) * (x - a) + (y - b) * (y - b) + z * z);
    };
    for (int s = 0; s < Ns; ++s) {
        sx[s] = 20 * next(), sy[s] = 20 * next();
        to[s] = t0 + dist(src[0], src[1], src[2], sx[s], sy[s]) / vel + 0.1 * next() - 0.05;
        for (int n = 0; n < Ng; ++n)
            tab[s][n] = to[s] - dist(n % Nx, n / Nx % Ny, n / (Nx * Ny), sx[s], sy[s]) / vel;
        tt[s] = tab[s].data();
    }
    auto block_values = [&](std::vector<double> &L) {
        std::vector<double> scratch(Ns * ME_SCRATCH);
        for (int n0 = 0; n0 < Ng; n0 += ME_BLOCK)
            me_like_block(&me, 'l', Ns, to.data(), tt.data(), cp, n0, std::min(ME_BLOCK, Ng - n0), scratch.data(),
                          L.data() + n0);
    };
    std::vector<double> L(Ng), ref(Ng), L2(Ng);
    block_values(L);
    const int before = X_simd_width();
    X_simd_lanes(2);
    block_values(L2);
    X_simd_lanes(before);
    double worst = 0;
    for (int n = 0; n < Ng; ++n) {
        double pairs = 0;
        ref[n] = pair_reference(&me, Ns, to.data(), tt.data(), cp, n, &pairs);
        worst = std::max(worst, std::fabs(L[n] - ref[n]) / pairs);
        ASSERT_EQ(L2[n], L[n]) << n;
    }
    EXPECT_LT(worst, 1.5e-7);
    EXPECT_GT(worst, 0.0);  // the single-precision form is in use
    // Density exp(-(L - Lmin)/(Ns - 1)), normalised, and its moments.
    auto moments = [&](const std::vector<double> &v, std::vector<double> &p, double m[6]) {
        const double lmin = *std::min_element(v.begin(), v.end());
        double sum = 0;
        for (int n = 0; n < Ng; ++n) sum += p[n] = std::exp(-(v[n] - lmin) / (Ns - 1));
        for (int a = 0; a < 6; ++a) m[a] = 0;
        for (int n = 0; n < Ng; ++n) {
            p[n] /= sum;
            const double c[3] = {(double)(n % Nx), (double)(n / Nx % Ny), (double)(n / (Nx * Ny))};
            for (int a = 0; a < 3; ++a) m[a] += p[n] * c[a], m[3 + a] += p[n] * c[a] * c[a];
        }
        for (int a = 0; a < 3; ++a) m[3 + a] = std::sqrt(m[3 + a] - m[a] * m[a]);
    };
    std::vector<double> p(Ng), pr(Ng);
    double m[6], mr[6];
    moments(L, p, m);
    moments(ref, pr, mr);
    double dp = 0;
    for (int n = 0; n < Ng; ++n) dp = std::max(dp, std::fabs(p[n] - pr[n]));
    EXPECT_LT(dp, 1e-6 * *std::max_element(pr.begin(), pr.end()));
    for (int a = 0; a < 6; ++a) EXPECT_NEAR(m[a], mr[a], 1e-6) << a;
    EXPECT_NEAR(mr[0], src[0], 1.0);  // the event is located
    EXPECT_NEAR(mr[1], src[1], 1.0);
}

// Cp integrated out with the model part held, at one node of seeded tables:
//  - with a negligible model error (floor 1e-9 s) the integral is the plain
//    mode's closed form k ln M (k = (Ns - 1)/q, M the plain misfit at Cp = 1);
//  - with the model error it is the brute-force integral over t = ln Cp
//    (trapezoids of 1e-3 from -25 to 8) of exp(-S(Cp)) Cp^-(Ns-1) J, the
//    Jeffreys weight J formed from the matrix P = diag(w) - w w'/W itself,
//    plus ln Gamma(k) - ln q; E[ln Cp] likewise; the same bits at 2 lanes.
TEST(ModelError, IntegralOverCpMatchesClosedFormAndBruteForce)
{
    const int Ns = 6;
    std::vector<double> to(Ns), u(Ns);
    Lcg next{777};
    std::vector<const double *> tt(Ns);
    for (int s = 0; s < Ns; ++s) {
        to[s] = 2 + 6 * next();
        u[s] = 0.08 * next() - 0.04;
        tt[s] = &u[s];
    }
    const ModErr tiny{1, 0, 1e-9, 0};
    const ModErr me{1, 0.02, 0.01, 0.2};
    for (char ip : {'g', 'l'}) {
        SCOPED_TRACE(ip);
        const double q = ip == 'g' ? 2 : 1, k = (Ns - 1) / q;
        double M = 0;
        for (int i = 0; i < Ns; ++i)
            for (int j = i + 1; j < Ns; ++j) M += ip == 'g' ? (u[i] - u[j]) * (u[i] - u[j]) : std::fabs(u[i] - u[j]);
        M /= Ns - 1;
        EXPECT_NEAR(me_integrated_node(&tiny, ip, Ns, to.data(), tt.data(), 0, nullptr), k * std::log(M), 1e-6);

        double sum = 0, tsum = 0;
        const double dt = 1e-3;
        for (double t = -25; t <= 8; t += dt) {
            const double cp = std::exp(t);
            const double tau = ip == 'g' ? cp * cp * (Ns - 1) / (2.0 * Ns) : cp * cp / 2;
            std::vector<double> w(Ns);
            double W = 0;
            for (int s = 0; s < Ns; ++s) {
                const double e = me_error(&me, to[s] - u[s]);
                w[s] = 1 / (tau + e * e);
                W += w[s];
            }
            double tr = 0;  // tr(P^2) = sum of the squares of P's entries
            for (int a = 0; a < Ns; ++a)
                for (int b = 0; b < Ns; ++b) {
                    const double p = (a == b ? w[a] : 0) - w[a] * w[b] / W;
                    tr += p * p;
                }
            const double J = std::sqrt(2 * tau * tau * tr / (2.0 * (Ns - 1)));
            const double S = me_like_node(&me, ip, Ns, to.data(), tt.data(), cp, 0) / (Ns - 1);
            const double f = std::exp(-S - (Ns - 1) * t) * J * dt;
            sum += f;
            tsum += f * t;
        }
        double elncp = 0;
        const double got = me_integrated_node(&me, ip, Ns, to.data(), tt.data(), 0, &elncp);
        EXPECT_NEAR(got, -std::log(sum) + std::lgamma(k) - std::log(q), 1e-6);
        EXPECT_NEAR(elncp, tsum / sum, 1e-4);
        // Two lanes give the widest form's bits.
        const int before = X_simd_width();
        X_simd_lanes(2);
        EXPECT_EQ(me_integrated_node(&me, ip, Ns, to.data(), tt.data(), 0, nullptr), got);
        X_simd_lanes(before);
    }
}

// The value after the colon of a log line, by tag.
double log_value(const std::string &log, const std::string &tag)
{
    const size_t a = log.find(" " + tag + " ");
    if (a == std::string::npos) return NAN;
    return std::strtod(log.c_str() + log.find(':', a) + 1, nullptr);
}

// A constant error (no fraction, floor F) adds F^2 to every arrival's pick
// variance Cp^2 (Ns - 1)/(2 Ns) (norm g): the location is that of the plain
// run at Cp'^2 = Cp^2 + 2 Ns F^2/(Ns - 1), and only ln Z (the normalisation)
// differs; with the refinement ("Lrf=1") the refined answer too. Keys given
// as 0 change nothing.
TEST(ModelError, ConstantErrorLocatesAsTheWiderCp)
{
    std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel"}) e2e_fixture(dir, f);
    const std::vector<std::string> base = {"-Drun_small.dat", "-Vrun_small.vel", "Ip=g", "-Lrun.log", "-Rrun.res"};
    auto run = [&](std::vector<std::string> more) {
        std::vector<std::string> a = base;
        a.insert(a.end(), more.begin(), more.end());
        E2ERun r = e2e_run(dir, a);
        EXPECT_EQ(r.status, 0) << r.err;
        return e2e_read(dir + "/run.log");
    };
    const std::string wide = run({"Cp=0.3"});
    // Five stations: F = sqrt((0.3^2 - 0.2^2) 4/10) = 0.141421356 s.
    const std::string me2 = run({"Cp=0.2", "Tem=0.14142135623730951"});
    const std::string me = run({"Cp=0.2", "Tem=0.1", "TeM=0.5"});
    EXPECT_NE(me.find(" #Ie Model error [Tef/Tem/TeM] : 0 0.1 0.5 \n"), std::string::npos);
    for (const char *tag : {"#C8", "#C9", "#Ca", "#Cb", "#Cc", "#Cd", "#E1", "#E2", "#E3", "#E4", "#E5", "#E6"}) {
        const double a = log_value(wide, tag), b = log_value(me2, tag);
        EXPECT_NEAR(a, b, 1e-5 * std::fabs(a) + 1e-9) << tag;
    }
    EXPECT_NE(log_value(wide, "#O1"), log_value(me2, "#O1"));
    EXPECT_GT(log_value(me, "#E3"), log_value(run({"Cp=0.2"}), "#E3"));
    // The same with the refinement: the refined answer of the wider Cp.
    const std::string rwide = run({"Cp=0.3", "Lrf=1"});
    const std::string rme = run({"Cp=0.2", "Tem=0.14142135623730951", "Lrf=1"});
    for (const char *tag : {"#Q8", "#Q9", "#Qa", "#Qb", "#Qc", "#Qd", "#Qg", "#Qh", "#Qi", "#Qj", "#Qk", "#Ql"}) {
        const double a = log_value(rwide, tag), b = log_value(rme, tag);
        EXPECT_NEAR(a, b, 1e-5 * std::fabs(a) + 1e-9) << tag;
    }
    // The keys at 0: the term is off, the log has no #Ie line and is the plain run's.
    const std::string plain = run({"Cp=0.2"});
    const std::string zero = run({"Cp=0.2", "Tef=0", "Tem=0", "TeM=0"});
    auto body = [](const std::string &log) { return log.substr(log.find(" #F0")); };
    EXPECT_EQ(body(zero), body(plain));
}

// Cp from the data with the model part held, on the five-station fixture:
//  - Cpa=1 (on the nodes) stops at the maximum of ln Z_N = ln Z - (Ns - 1) ln Cp
//    (+ const) that runs at a given Cp report: the parabola through the
//    given-Cp runs at the chosen Cp and 10 % either side peaks within 2.5 %;
//  - Cpa=2 with a negligible model error (floor 1e-9 s) locates as the plain
//    mode with its closed form, and with a real one runs to a finite answer.
TEST(ModelError, CpFromTheDataWithTheModelPartHeld)
{
    std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel"}) e2e_fixture(dir, f);
    auto run = [&](std::vector<std::string> more) {
        std::vector<std::string> a = {"-Drun_small.dat", "-Vrun_small.vel", "Ip=g", "-Lrun.log", "-Rrun.res"};
        a.insert(a.end(), more.begin(), more.end());
        E2ERun r = e2e_run(dir, a);
        EXPECT_EQ(r.status, 0) << r.err;
        return e2e_read(dir + "/run.log");
    };
    const std::vector<std::string> me = {"Tef=0.02", "Tem=0.03"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.end(), me.begin(), me.end());
        return run(more);
    };
    const double cp = log_value(with({"Cp=0.2", "Cpa=1"}), "#K2");
    ASSERT_TRUE(cp > 0 && std::isfinite(cp));
    double y[3];
    for (int i = 0; i < 3; ++i) {
        const double c = cp * std::exp(0.1 * (i - 1));
        char arg[40];
        std::snprintf(arg, sizeof arg, "Cp=%.17g", c);
        y[i] = log_value(with({arg}), "#O1") - 4 * std::log(c);
    }
    const double curv = y[2] - 2 * y[1] + y[0];
    EXPECT_LT(curv, 0);
    EXPECT_NEAR(0.1 * (y[0] - y[2]) / (2 * curv), 0.0, 0.025);

    const std::string plain = run({"Cp=0.2", "Cpa=2"});
    const std::string tiny = run({"Cp=0.2", "Cpa=2", "Tem=1e-9"});
    for (const char *tag : {"#C9", "#Cb", "#Cd", "#E1", "#E2", "#E3", "#K5"}) {
        const double a = log_value(plain, tag), b = log_value(tiny, tag);
        EXPECT_NEAR(a, b, 1e-5 * std::fabs(a) + 1e-9) << tag;
    }
    const std::string held = with({"Cp=0.2", "Cpa=2", "Lrf=1"});
    for (const char *tag : {"#K2", "#K5", "#Q9", "#Qg"}) EXPECT_TRUE(std::isfinite(log_value(held, tag))) << tag;
}

}  // namespace
