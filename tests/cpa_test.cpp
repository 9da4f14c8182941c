// Unit tests of Cp from the data ("Cpa="): the likelihood's normalising
// constants against quadrature and Monte Carlo over the data, the slope and
// curvature of ln Z_N against finite differences of create_pdf, the chosen Cp
// against a brute-force maximum, and the integrated posterior against a
// quadrature over Cp of the ordinary posteriors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../bench/cpa_calib.h"
#include "../bench/pdf_grid.h"
#include "hlv_4.h"
#include "threads.h"

namespace {

// The likelihood misfit S_L = L/(Ns - 1) of arrival times t (Ns values) by the
// norm functions themselves, on a grid of one node.
struct OneNode {
    PdfGrid g;
    explicit OneNode(int Ns, char ip) : g(1, 1, 1, 1, 1, 1, Ns)
    {
        g.d.ip = ip;
        select_norms(&g.d);
    }
    double SL(const std::vector<double> &t, double cp)
    {
        for (int s = 0; s < g.d.Ns; s++) g.tab[s][0] = t[s];
        return pdfL(&g.d, 0, cp) / (g.d.Ns - 1);
    }
};

// Integral of exp(-S_L) over the arrival times of stations 1 .. Ns-1 with
// station 0 held at 0: sqrt(Ns) c Cp^(Ns-1) by the convention of the factor.
double expected_integral(int Ns, char ip, double cp)
{
    double lnc, q;
    EXPECT_EQ(cpa_factor(ip, Ns, &lnc, &q), 0);
    return std::exp(0.5 * std::log((double)Ns) + lnc + (Ns - 1) * std::log(cp));
}

TEST(CpaFactor, NormalisedLikelihoodIntegratesToOneOverTheData)
{
    const double cp = 0.7;
    for (char ip : {'g', 'l'}) {
        SCOPED_TRACE(std::string("Ip=") + ip);
        // Three stations: the midpoint rule on the plane of (t1, t2), out to
        // 40 Cp (the l likelihood falls as exp(-|t|/Cp)).
        OneNode o(3, ip);
        const double R = 40 * cp, h = cp / 25;
        double sum = 0.0;
        std::vector<double> t(3, 0.0);
        for (double a = -R + h / 2; a < R; a += h)
            for (double b = -R + h / 2; b < R; b += h) {
                t[1] = a, t[2] = b;
                sum += std::exp(-o.SL(t, cp));
            }
        EXPECT_NEAR(sum * h * h / expected_integral(3, ip, cp), 1.0, 1e-3);

        // Five stations: importance sampling with a wider Gaussian; 400000
        // draws leave a standard error near 0.3 %.
        OneNode o5(5, ip);
        std::mt19937_64 gen(ip == 'g' ? 11 : 12);
        const double sd = 2.5 * cp;
        std::normal_distribution<double> nd(0.0, sd);
        const int n = 400000;
        double acc = 0.0;
        std::vector<double> t5(5, 0.0);
        for (int i = 0; i < n; i++) {
            double lq = 0.0;
            for (int s = 1; s < 5; s++) {
                t5[s] = nd(gen);
                lq += -0.5 * t5[s] * t5[s] / (sd * sd) - std::log(sd * std::sqrt(2 * M_PI));
            }
            acc += std::exp(-o5.SL(t5, cp) - lq);
        }
        EXPECT_NEAR(acc / n / expected_integral(5, ip, cp), 1.0, 0.015);
    }
    double lnc, q;
    EXPECT_EQ(cpa_factor('m', 5, &lnc, &q), 1) << "m: not normalisable";
    EXPECT_EQ(cpa_factor('c', 5, &lnc, &q), 1) << "c: no closed form";
    EXPECT_EQ(cpa_factor('g', 2, &lnc, &q), 1) << "fewer than 3 stations";
}

// A homogeneous medium of 5 km/s on a 25 x 25 x 13 grid of 1 km, Ns surface
// stations, an event between nodes and Gaussian pick noise sd.
struct Event {
    PdfGrid g;
    Event(int Ns, double sd, unsigned seed, double h = 1.0, int n = 25)
        : g(n, n, (n + 1) / 2, h, h, h, Ns)
    {
        std::mt19937_64 gen(seed);
        std::uniform_real_distribution<double> u(0.0, (n - 1) * h);
        std::normal_distribution<double> nd(0.0, 1.0);
        for (int s = 0; s < Ns; s++) g.xs[s] = u(gen), g.ys[s] = u(gen), g.zs[s] = 0.0;
        const double ex = 0.43 * (n - 1) * h, ey = 0.57 * (n - 1) * h, ez = 0.31 * (n - 1) * h;
        g.analytic_tables(5.0, ex, ey, ez, 1.5);
        for (int s = 0; s < Ns; s++) {
            const double e = sd * nd(gen);
            g.to[s] += e;
            for (double &v : g.tab[s]) v += e;
        }
    }
    void norms(char ia, char ip)
    {
        g.d.ia = ia, g.d.ip = ip;
        g.d.xa = g.d.ya = 12.0, g.d.za = 6.0, g.d.cme = g.d.cmz = 4.0;
        select_norms(&g.d);
        ASSERT_EQ(cpa_factor(ip, g.d.Ns, &g.d.cfit.lnc, &g.d.cfit.q), 0);
    }
    // ln Z_N at Cp = exp(t), by create_pdf into psa.
    double lnzn(double t)
    {
        double smin;
        const double lnZ = create_pdf(&g.d, std::exp(t), g.d.psa.pdf, &smin);
        return lnZ - (g.d.Ns - 1) * t - g.d.cfit.lnc;
    }
};

TEST(CpaEvidence, SlopeAndCurvatureMatchFiniteDifferences)
{
    struct Case {
        char ia, ip;
        double cp;
    } cases[] = {{'n', 'g', 0.12}, {'g', 'g', 0.3}, {'n', 'l', 0.05}, {'l', 'l', 0.2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("Ia=") + c.ia + " Ip=" + c.ip);
        Event ev(8, 0.05, 7);
        ev.norms(c.ia, c.ip);
        const double t = std::log(c.cp), ns1 = ev.g.d.Ns - 1, q = ev.g.d.cfit.q;
        double smin, E, V, slmin;
        const double lnZ = create_pdf(&ev.g.d, c.cp, ev.g.d.psxyz.pdf, &smin);
        cpa_moments(&ev.g.d, pdfA, ev.g.d.psxyz.pdf, lnZ, &E, &V, &slmin);
        const double d1 = 1e-4, d2 = 2e-3;
        const double f0 = ev.lnzn(t), fp = ev.lnzn(t + d1), fm = ev.lnzn(t - d1);
        const double fp2 = ev.lnzn(t + d2), fm2 = ev.lnzn(t - d2);
        const double slope = q * E - ns1, curv = q * q * (V - E);
        EXPECT_NEAR(slope, (fp - fm) / (2 * d1), 1e-5 * (1 + std::fabs(slope)));
        EXPECT_NEAR(curv, (fp2 - 2 * f0 + fm2) / (d2 * d2), 2e-3 * (1 + std::fabs(curv)));
        EXPECT_LE(slmin, E);
    }
}

// The maximum of ln Z_N over t by golden sections on [a, b].
double brute_max(Event &ev, double a, double b)
{
    const double r = 0.5 * (std::sqrt(5.0) - 1.0);
    double x1 = b - r * (b - a), x2 = a + r * (b - a), f1 = ev.lnzn(x1), f2 = ev.lnzn(x2);
    while (b - a > 1e-5) {
        if (f1 < f2) a = x1, x1 = x2, f1 = f2, x2 = a + r * (b - a), f2 = ev.lnzn(x2);
        else b = x2, x2 = x1, f2 = f1, x1 = b - r * (b - a), f1 = ev.lnzn(x1);
    }
    return 0.5 * (a + b);
}

// The chosen Cp is the maximum of ln Z_N to the stopping rule's 1 %, from a
// start far below, near and far above it, in a handful of evaluations; the
// joint record is left at the chosen Cp. The bound of 5 evaluations is loose
// (the calibration counts them over many events).
TEST(CpaChoose, ChosenCpMaximisesTheNormalisedEvidence)
{
    for (char ip : {'g', 'l'}) {
        Event ev(10, 0.08, 3, 0.5, 33);
        ev.norms('n', ip);
        const double tmax = brute_max(ev, std::log(1e-3), std::log(10.0));
        for (double start : {0.005, std::exp(tmax) * 1.1, 10.0}) {
            SCOPED_TRACE(std::string("Ip=") + ip + " start " + std::to_string(start));
            ev.g.d.cp = start;
            ev.g.d.cpa = 1;
            ASSERT_EQ(cpa_joint_of(ev.g.d), 0);
            const CpaFit &f = ev.g.d.cfit;
            EXPECT_NEAR(std::log(f.cp), tmax, 0.01);
            EXPECT_EQ(f.cp0, start);
            EXPECT_EQ(ev.g.d.cpc, f.cp) << "the chosen Cp is the run's result";
            EXPECT_EQ(ev.g.d.cp, start) << "the setting stays as given";
            EXPECT_EQ(run_cp(&ev.g.d), f.cp);
            EXPECT_EQ(f.conv, 1);
            EXPECT_LE(f.evals, 5);
            EXPECT_NEAR(f.es, (ev.g.d.Ns - 1) / f.q, 0.1);
            EXPECT_GT(f.slc, 0.0);
            EXPECT_LT(f.slc, 1.0);
            double smin;
            EXPECT_EQ(ev.g.d.psxyz.Z, create_pdf(&ev.g.d, f.cp, ev.g.d.psa.pdf, &smin));
            EXPECT_EQ(ev.g.d.psxyz.Sa, smin);
            EXPECT_NEAR(f.lnzn, ev.lnzn(std::log(f.cp)), 1e-9);
        }
    }
}

// Mode 2 against its definition: at every node the ordinary posterior's
// unnormalised density exp(-A - S_L) / (c Cp^(Ns-1)) integrated over t = ln Cp
// by the trapezoid rule, and ln Z_N against the same integral of Z_N.
TEST(CpaIntegrated, EqualsTheOrdinaryPosteriorIntegratedOverLnCp)
{
    for (char ip : {'g', 'l'}) {
        for (char ia : {'n', 'g'}) {
            SCOPED_TRACE(std::string("Ia=") + ia + " Ip=" + ip);
            Event ev(7, 0.05, 5);
            ev.norms(ia, ip);
            Data &d = ev.g.d;
            d.cpa = 2;
            ASSERT_EQ(cpa_joint_of(d), 0);
            const unsigned long Ng = d.Ng;
            std::vector<double> acc(Ng, 0.0);
            const double dt = 0.01, tc = std::log(d.cfit.cp);
            double zsum = 0.0;
            for (double t = tc - 5.0; t <= tc + 5.0 + 1e-9; t += dt) {
                double smin;
                const double lnZ = create_pdf(&d, std::exp(t), d.psa.pdf, &smin);
                const double w = std::exp(lnZ - (d.Ns - 1) * t - d.cfit.lnc);
                zsum += w * dt;
                for (unsigned long n = 0; n < Ng; n++) acc[n] += w * d.psa.pdf[n] * dt;
            }
            EXPECT_NEAR(d.cfit.lnzn, std::log(zsum), 1e-4);
            double pmax = 0.0, err = 0.0;
            const double dv = d.dx * d.dy * d.dz;
            for (unsigned long n = 0; n < Ng; n++) pmax = std::max(pmax, d.psxyz.pdf[n]);
            for (unsigned long n = 0; n < Ng; n++)
                err = std::max(err, std::fabs(acc[n] / zsum - d.psxyz.pdf[n]) / pmax);
            EXPECT_LT(err, 1e-4);
            double sum = 0.0;
            for (unsigned long n = 0; n < Ng; n++) sum += d.psxyz.pdf[n] * dv;
            EXPECT_NEAR(sum, 1.0, 1e-12);
            EXPECT_EQ(d.psxyz.F, 0.0);
        }
    }
}

// Exact picks on exact tables with the event on a node: every residual is 0
// there. Mode 2 puts the whole density on that node; mode 1 has no finite
// maximum (ln Z_N grows without bound as Cp -> 0): it stops with the best Cp
// it found and a warning, and nothing is NaN.
TEST(CpaIntegrated, ExactDataOnANode)
{
    PdfGrid g(9, 9, 5, 1, 1, 1, 6);
    const double sx[6] = {0, 8, 0, 8, 4, 2}, sy[6] = {0, 0, 8, 8, 4, 7};
    for (int s = 0; s < 6; s++) g.xs[s] = sx[s], g.ys[s] = sy[s];
    g.analytic_tables(5.0, 3.0, 5.0, 2.0, 0.0);
    g.d.ia = 'n', g.d.ip = 'g';
    select_norms(&g.d);
    g.d.cpa = 2;
    ASSERT_EQ(cpa_joint_of(g.d), 0);
    const unsigned long at = g.node(3, 5, 2);
    EXPECT_EQ(g.d.psxyz.pdf[at], 1.0);
    EXPECT_TRUE(std::isfinite(g.d.cfit.lnzn));
    g.d.cpa = 1;
    g.d.cp = 0.1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(cpa_joint_of(g.d), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("did not settle"), std::string::npos) << err;
    EXPECT_GT(g.d.cfit.cp, 0.0);
    EXPECT_LT(g.d.cfit.cp, 0.1);
    EXPECT_TRUE(std::isfinite(g.d.psxyz.Z));
    EXPECT_TRUE(std::isfinite(g.d.psxyz.pdf[at]));
}

// Cp from the data gives the same bits at 1, 2, 3 and many threads: the
// choice (mode 1: the moments of S_L and its smallest node at each step)
// and Cp integrated out (mode 2), without and with the model-error term
// (whose integrated misfit merges the blocks' rescaled weights), for both
// norms. The grid holds 8 blocks of the node sums.
TEST(CpaJoint, SameBitsAtEveryThreadCount)
{
    struct Case {
        int mode;
        char ip;
        double me;  // model-error fraction; 0 off
    } cases[] = {{1, 'g', 0.0}, {1, 'l', 0.0}, {2, 'g', 0.0}, {2, 'l', 0.0}, {2, 'g', 0.02}, {1, 'l', 0.02}};
    for (const Case &c : cases) {
        Event ev(9, 0.05, 17);
        ev.norms('g', c.ip);
        Data &d = ev.g.d;
        std::vector<double> one;
        for (int th : {1, 2, 3, many_threads()}) {
            d.cp = 0.04, d.cpa = c.mode;
            d.me = c.me > 0 ? ModErr{1, c.me, 0.0, 0.0} : ModErr{};
            with_threads(th, [&] { ASSERT_EQ(cpa_joint_of(d), 0); });
            const CpaFit &f = d.cfit;
            std::vector<double> got(d.psxyz.pdf, d.psxyz.pdf + d.Ng);
            got.insert(got.end(), {d.psxyz.Z, d.psxyz.Sa, f.cp, f.slc, f.lnzn, f.es, (double)f.evals, d.cpc});
            if (th == 1) {
                one = got;
                continue;
            }
            const size_t at = first_bit_difference(got, one);
            EXPECT_EQ(at, one.size()) << "mode " << c.mode << " Ip=" << c.ip << " me " << c.me << " threads " << th
                                      << ": value " << at;
        }
        d.me = ModErr{};
    }
}

// On nodes that resolve the density (0.1 s noise on 0.5 km nodes) the
// refinement's window sees the same density: its evidence and misfit moments
// agree with the nodal ones, at a scale and with Cp integrated out (scale 0);
// the truth's level is near 0 at the ml point and near 1 far out; the choice
// made on the window agrees with the nodal one.
TEST(CpaRefined, WindowAgreesWithResolvedNodes)
{
    Event ev(8, 0.1, 21, 0.5, 33);
    ev.norms('n', 'g');
    Data &d = ev.g.d;
    const double cp = 0.12;
    const RefineIn win = refine_view_of(d);
    double smin, E, V, slmin;
    const double lnZ = create_pdf(&d, cp, d.psxyz.pdf, &smin);
    cpa_moments(&d, pdfA, d.psxyz.pdf, lnZ, &E, &V, &slmin);
    pdf_pxyz(&d.psxyz, &d);
    RefineStats st;
    ASSERT_EQ(refine_window_stats(&win, cp, d.psxyz.mll, d.psxyz.var, d.psxyz.mll, &st), 0);
    EXPECT_NEAR(st.lnZ, lnZ, 0.02);
    EXPECT_NEAR(st.E, E, 0.05 * E);
    EXPECT_NEAR(st.V, V, 0.1 * V);
    EXPECT_LT(st.level, 0.05);
    const double far[3] = {d.psxyz.mll[0] + 4 * d.psxyz.var[0], d.psxyz.mll[1], d.psxyz.mll[2]};
    ASSERT_EQ(refine_window_stats(&win, cp, d.psxyz.mll, d.psxyz.var, far, &st), 0);
    EXPECT_GT(st.level, 0.99);

    d.cpa = 2;
    ASSERT_EQ(cpa_joint_of(d), 0);
    pdf_pxyz(&d.psxyz, &d);
    ASSERT_EQ(refine_window_stats(&win, 0.0, d.psxyz.mll, d.psxyz.var, nullptr, &st), 0);
    // The window keeps the density down to 1e-3 of its peak on its faces; the
    // integrated posterior's heavier tails (a Student-t of Ns - 4 = 4 degrees
    // of freedom here) leave about 8 % of its mass outside.
    EXPECT_LT(st.lnZ, d.psxyz.Z + 0.01) << "the integrated posterior on the window";
    EXPECT_GT(st.lnZ, d.psxyz.Z - 0.12);
    EXPECT_GT(st.minv, 0.0);

    d.cpa = 1;
    d.cp = 0.5;
    ASSERT_EQ(cpa_joint_of(d), 0);
    const double nodal = d.cfit.cp;
    EXPECT_EQ(d.cfit.refined, 0);
    d.lrf = 1;
    d.cp = 0.5;
    ASSERT_EQ(cpa_joint_of(d), 0);
    EXPECT_EQ(d.cfit.refined, 1);
    EXPECT_EQ(d.cfit.conv, 1);
    EXPECT_GE(d.cfit.wevals, 1);
    EXPECT_LE(d.cfit.wevals, 5);
    EXPECT_NEAR(std::log(d.cfit.cp), std::log(nodal), 0.05);
    double s2;
    EXPECT_EQ(d.psxyz.Z, create_pdf(&d, d.cfit.cp, d.psa.pdf, &s2)) << "the joint record at the chosen Cp";
}

// The refined choice left to the nodes. A 9 x 9 x 5 grid of 1 km, six
// stations, picks near exact (2 ms), and a Laplace prior whose centre
// (12, 12, 6) km lies beyond the grid's corner: at the closed-form start the
// refined ml point lies on the grid's bottom face, where the prior presses
// the density, 1.5 km from the likelihood's best point. As the window
// shrinks with Cp about that point E_p[S_L] swings from 1.2 to 114, and the
// window centred again at the Cp reached is still 35 % short of the target
// (Ns - 1)/q = 2.5 when the window evaluations run out. The warning names
// the E_p[S_L] reached, the Cp is the one the nodes choose (the same event
// without the refinement, bit for bit, E_p[S_L] on its target), and the
// location made at it is finite; its nodes, coarser than that density, are
// warned of without advising the refinement the run has.
TEST(CpaRefined, ChoiceLeftToTheNodesWhereTheWindowMissesItsTarget)
{
    Event ev(6, 0.002, 5, 1.0, 9);
    ev.norms('l', 'g');
    Data &d = ev.g.d;
    d.cpa = 1;
    d.cp = 10.0;
    ASSERT_EQ(cpa_joint_of(d), 0);
    const double nodal = d.cfit.cp, nodal_Z = d.psxyz.Z;
    EXPECT_EQ(d.cfit.refined, 0);
    EXPECT_EQ(d.cfit.wevals, 0);

    d.lrf = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(cpa_joint_of(d), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const CpaFit &f = d.cfit;
    const std::string text = "Cp from the data: the choice on the refinement's window did not reach "
                             "E_p[S_L] = (Ns-1)/q; Cp chosen on the nodes";
    EXPECT_NE(err.find(text), std::string::npos) << err;
    const size_t at = err.find("<< E_p[S_L] ");
    ASSERT_NE(at, std::string::npos) << err;
    double reached = 0.0, target = 0.0;
    ASSERT_EQ(std::sscanf(err.c_str() + at, "<< E_p[S_L] %lf against %lf", &reached, &target), 2) << err;
    EXPECT_EQ(target, 2.5);
    EXPECT_GT(std::fabs(reached - target), 0.1 * target) << "off its target by more than 10 %";
    EXPECT_EQ(err.find("did not settle"), std::string::npos) << "the nodal search settles: " << err;
    EXPECT_EQ(f.refined, 0);
    EXPECT_GE(f.wevals, 8) << "the window evaluations spent";
    EXPECT_LE(f.wevals, 9) << "8, and the search's return to the best point it saw";
    EXPECT_EQ(f.cp, nodal) << "the nodal choice";
    EXPECT_EQ(d.psxyz.Z, nodal_Z) << "the joint record at the nodal choice";
    EXPECT_EQ(f.conv, 1);
    EXPECT_NEAR(f.es, target, 0.1 * target);
    EXPECT_EQ(run_cp(&d), f.cp);

    // The location at that Cp: nodal estimates, the refinement and the
    // closing warnings, all finite and on the grid.
    pdf_pxyz(&d.psxyz, &d);
    std::vector<double> arr(4 * (size_t)d.Ns);
    Pdf p{};
    p.TT_mll = arr.data(), p.TT_avr = p.TT_mll + d.Ns, p.rmll = p.TT_avr + d.Ns, p.ravr = p.rmll + d.Ns;
    Refined rf{};
    const RefineIn win = refine_view_of(d);
    ASSERT_EQ(refine_point(&win, run_cp(&d), d.psxyz.mll, d.psxyz.var, &p, &rf), 0);
    const double lo[3] = {d.xm, d.ym, d.zm}, hi[3] = {d.xM, d.yM, d.zM};
    for (const Pdf *r : {&d.psxyz, &p})
        for (int a = 0; a < 3; a++) {
            EXPECT_GE(r->mll[a], lo[a]);
            EXPECT_LE(r->mll[a], hi[a]);
            EXPECT_TRUE(std::isfinite(r->avr[a]));
            EXPECT_TRUE(std::isfinite(r->var[a]) && r->var[a] > 0.0) << a;
        }
    EXPECT_TRUE(std::isfinite(d.psxyz.Z) && std::isfinite(d.psxyz.Sa));
    EXPECT_TRUE(std::isfinite(f.lnzn) && std::isfinite(f.slc));
    d.psr = p;
    testing::internal::CaptureStderr();
    cpa_finish_of(d);
    const std::string closing = testing::internal::GetCapturedStderr();
    EXPECT_NE(closing.find("Cp chosen on nodes coarser than the density (the refinement's window did not settle "
                           "it): the choice is biased high"),
              std::string::npos)
        << closing;
    EXPECT_EQ(closing.find("use the refinement"), std::string::npos) << "the run has it: " << closing;
    d.psr = Pdf{};
}

// The calibration study in small (bench/cpa_calib_bench.cpp runs it in full):
// 40 seeded events on a grid fine enough for the nodal density (noise
// 0.1 s, spreads near a kilometre on 0.5 km nodes), exact tables. The bounds
// are loose: with 40 events a 95 % coverage has a standard error of 3.4 %,
// a 68 % one of 7.4 %, the median Cp ratio about 5 %.
TEST(CpaCalibration, SmallStudyOnResolvedNodes)
{
    const calib::Config c{"small", 41, 41, 21, 0.5, 8, 5.0, 0.0, 0.1, 'g', 0, 0, 40, 99u};
    calib::Study st(c);
    const calib::Result r = st.run();
    ASSERT_EQ(r.events, 40);
    ASSERT_EQ(r.ratio.size(), 40u);
    const double med = calib::quantile(r.ratio, 0.5);
    EXPECT_GT(med, 0.8);
    EXPECT_LT(med, 1.25);
    EXPECT_GE(r.in95[1], 34) << "mode 2: the truth inside the 95 % region";
    EXPECT_GE(r.in68[1], 19);
    EXPECT_LE(r.in68[1], 35);
    EXPECT_LE(calib::quantile(r.evals, 1.0), 5) << "nodal evaluations of mode 1";
    // The reported confidence ellipsoids ("Rgn=1"), in the same loose bands:
    // Cp integrated out, with Student-t radii; the chosen Cp, a plug-in Cp
    // estimated on Ns - 4 = 4 degrees of freedom, with F radii (read with
    // chi-square radii its 95 % ellipsoid holds the truth in about 80 % of
    // the events here, below the band).
    EXPECT_GE(r.ein95[1], 34) << "mode 2: the truth inside the 95 % ellipsoid";
    EXPECT_GE(r.ein68[1], 19);
    EXPECT_LE(r.ein68[1], 35);
    EXPECT_GE(r.ein95[0], 34) << "mode 1";
    EXPECT_GE(r.ein68[0], 19);
    EXPECT_LE(r.ein68[0], 35);
    EXPECT_LT(r.kin95, r.ein95[0]) << "mode 1: the chi-square reading falls short";
    std::printf("  ellipsoids: mode 1 %d / %d (chi-square reading %d / %d), mode 2 %d / %d of 40 (chi-square "
                "reading %d / %d)\n",
                r.ein68[0], r.ein95[0], r.kin68, r.kin95, r.ein68[1], r.ein95[1], r.gin68, r.gin95);
}

// The l norm's refined regions in small: Cp integrated out, eight stations,
// Gaussian noise of 0.05 s, 100 seeded events. Its posterior is not the
// Student t the g norm's becomes: the t radii with nu = 2 Ns - 5 held the
// truth in 75 of these events at 68 % (the study, 1000 events: 74.8 %), the
// radii read off the refined posterior's own mass in 66, as often as the
// posterior's highest-density regions (62; the study: 65.5 and 64.5 %). The
// bounds: 68 % and 95 % coverages within 2.5 standard errors (4.7 % and
// 2.2 % here), the mass reading within a few events of the highest-density
// regions on the same events, and the t reading at least 5 events above it.
TEST(CpaCalibration, LNormRegionsFromThePosteriorsMass)
{
    ASSERT_TRUE(rgn_reads_mass('l', 2));
    calib::Config c{"l", 41, 41, 21, 0.5, 8, 5.0, 0.0, 0.05, 'l', 0, 1, 100, 99u};
    c.mode2 = 1;
    const calib::Result r = calib::Study(c).run();
    ASSERT_EQ(r.events, 100);
    EXPECT_GE(r.min68[2], 56) << "the truth inside the 68 % ellipsoid";
    EXPECT_LE(r.min68[2], 80);
    EXPECT_GE(r.min95[2], 90) << "the truth inside the 95 % ellipsoid";
    EXPECT_NEAR(r.min68[2], r.in68[1], 6) << "against the highest-density regions";
    EXPECT_NEAR(r.min95[2], r.in95[1], 3);
    EXPECT_GE(r.ein68[1] - r.min68[2], 5) << "the t reading holds the truth too often at 68 %";
    std::printf("  68 / 95 %%: mass reading %d / %d, highest-density regions %d / %d, t reading %d / %d of 100\n",
                r.min68[2], r.min95[2], r.in68[1], r.in95[1], r.ein68[1], r.ein95[1]);
}

// The model-error term in small: tables 2 % fast, the Cp of the true noise
// given, 40 seeded events, refined answers. Without the term the truth
// falls outside the 95 % ellipsoid too often (34 of 40 here, travel times
// of a few seconds; the study's 9 s: 46 % inside); with the term at 2 % of
// the travel time it stays inside (the study: 99.5 %).
TEST(CpaCalibration, ModelErrorTermCoversAVelocityError)
{
    calib::Config c{"vel", 41, 41, 21, 0.5, 8, 5.0, 0.02, 0.02, 'g', 0, 1, 40, 7u};
    c.given = 1;
    const calib::Result plain = calib::Study(c).run();
    c.me_frac = 0.02;
    const calib::Result me = calib::Study(c).run();
    ASSERT_EQ(me.events, 40);
    EXPECT_GE(me.cin95, 36) << "with the term: the truth inside the 95 % ellipsoid";
    EXPECT_GE(me.cin68, 24);
    EXPECT_LT(plain.cin95, me.cin95);
    std::printf("  95 %% ellipsoid: %d of 40 without the term, %d with it\n", plain.cin95, me.cin95);
}

// The refined X-Y marginal ("-W") in small: the Cp of the true noise given,
// 40 seeded events on refined answers. Its 68 % and 95 % regions hold the
// truth about as often as they say (the study, 200 events: 72.0 / 97.0 %),
// with the loose bands of the ellipsoids above; the nodal marginal of the
// same density, read cell by cell as the plot tool draws it, holds it less
// often at 95 % (33 of 40 here; the study: 80.0 %).
TEST(CpaCalibration, RefinedXYMarginalHoldsTheTruth)
{
    calib::Config c{"xy", 41, 41, 21, 0.5, 8, 5.0, 0.0, 0.02, 'g', 0, 1, 40, 11u};
    c.given = 1;
    const calib::Result r = calib::Study(c).run();
    ASSERT_EQ(r.events, 40);
    EXPECT_GE(r.xin95[0], 34) << "the truth inside the refined 95 % region";
    EXPECT_GE(r.xin68[0], 19);
    EXPECT_LE(r.xin68[0], 35);
    EXPECT_LT(r.nin95[0], r.xin95[0]);
    std::printf("  refined X-Y marginal: %d / %d of 40 inside the 68 / 95 %% regions (nodal: %d / %d)\n",
                r.xin68[0], r.xin95[0], r.nin68[0], r.nin95[0]);
}

// The same velocity error with Cp from the data: the pick part chosen
// (Cpa=1) or integrated out (Cpa=2) beside the model part, the reported
// ellipsoids of the refined answer (6 events on a 16 km box, loose bounds: the study's
// rows hold the truth in 96.5-98 % / 100 %; each event integrates over Cp
// at every node and window point, so the case is kept short).
TEST(CpaCalibration, ModelErrorTermCoversAVelocityErrorWithCpFromTheData)
{
    calib::Config c{"vel", 33, 33, 17, 0.5, 8, 5.0, 0.02, 0.02, 'g', 0, 1, 6, 11u};
    c.me_frac = 0.02;
    const calib::Result r = calib::Study(c).run();
    ASSERT_EQ(r.events, 6);
    for (int m = 0; m < 2; m++) {
        SCOPED_TRACE(m + 1);
        EXPECT_GE(r.ein95[m], 5) << "the truth inside the 95 % ellipsoid";
        EXPECT_GE(r.ein68[m], 3);
    }
    std::printf("  95 %% ellipsoid: %d (Cpa=1) and %d (Cpa=2) of 6\n", r.ein95[0], r.ein95[1]);
}

// The warnings of the choice: a high Cp against the picks' errors where they
// are known, the Cp their stated variances imply (Fdi=1: sigma sqrt(2 Ns/(Ns
// - 1)) for the g norm), else a Cp= the user gave and did not mark as only
// the search's start (Cps=1); never against the default Cp; each warning
// names what it compared with. And a choice made on nodes coarser than the
// density.
TEST(CpaFinish, WarnsOfAHighCpAndOfCoarseNodes)
{
    Event ev(10, 0.02, 4, 0.5, 33);
    ev.norms('n', 'g');
    Data &d = ev.g.d;
    Par p{};
    d.par = &p;
    const double stated = 0.02 * std::sqrt(20.0 / 9.0);
    enum { NONE, STATED, GIVEN };
    struct Case {
        int fdi, cpg, cps;  // stated variances, Cp= given, Cps=
        double cp, var;     // the chosen Cp, the density's spread [km]
        int high;           // the warning and what it compares with
        bool coarse;
    } cases[] = {
        {1, 0, 0, 1.4 * stated, 1.0, NONE, false}, {1, 0, 0, 1.6 * stated, 1.0, STATED, false},
        {1, 1, 0, 1.6 * stated, 1.0, STATED, false},  // stated variances first: 1.6 times them, below 1.5 x 0.1
        {0, 0, 0, 0.16, 1.0, NONE, false},             // 1.6 times the default Cp: it states nothing
        {0, 1, 0, 0.16, 1.0, GIVEN, false},            // 1.6 times the Cp= 0.1 given
        {0, 1, 0, 0.14, 1.0, NONE, false},             // 1.4 times it
        {0, 1, 1, 0.16, 1.0, NONE, false},             // the Cp given marked as a start
        {1, 0, 0, stated, 0.3, NONE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cp) + " Fdi=" + std::to_string(c.fdi) + " given " + std::to_string(c.cpg) +
                     " Cps=" + std::to_string(c.cps));
        p.fdi = c.fdi;
        d.cpg = c.cpg, d.cps = c.cps;
        for (int s = 0; s < d.Ns; s++) ev.g.cd[s] = c.fdi ? 0.02 * 0.02 : 1.0;
        d.cpa = 1;
        d.cfit.cp0 = 0.1;
        d.cfit.cp = c.cp;
        d.cfit.refined = 0;
        for (int a = 0; a < 3; a++) d.psxyz.var[a] = c.var;
        testing::internal::CaptureStderr();
        cpa_finish_of(d);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("well above the picks' errors") != std::string::npos, c.high != NONE) << err;
        EXPECT_EQ(err.find("(the Cp of their stated variances)") != std::string::npos, c.high == STATED) << err;
        EXPECT_EQ(err.find("(the Cp= given for them; Cps=1 marks it as a start only)") != std::string::npos,
                  c.high == GIVEN) << err;
        EXPECT_EQ(err.find("coarser than the density") != std::string::npos, c.coarse) << err;
        if (c.high == STATED) {
            EXPECT_NE(err.find("of the stated pick errors (Fdi=1)"), std::string::npos) << err;
        }
        if (c.high == GIVEN) {
            EXPECT_NE(err.find("Cp 0.16 is 1.6 times the Cp= 0.1 given"), std::string::npos) << err;
        }
    }
    d.par = nullptr;
    d.cpg = d.cps = 0;
}

// With the model-error term the warning compares the residuals at the ml
// point with the picks' errors plus the model error: the scale lambda of the
// whole variance that fits them, lambda^q = q A/(Ns - 4), in both modes and
// whatever Cp of the data the mode found (mode 2's lies above the picks' on
// clean data). Residuals +-k alternating over 10 stations, so that with a
// constant model error F (Tem= alone) lambda is closed: g, sqrt(10 k^2/(6 (v0 +
// F^2))); l, 25 pairs of gap 2k over (ref^2 + 2 F^2)^(1/2), over 9 and 6.
// And 2 % of travel times of 1 to 10 s beside clean and far too large
// residuals, against the stated variances, a Cp= given, one marked as a start
// and the default Cp.
TEST(CpaFinish, WithTheModelTermComparesTheResidualsWithTheWholeVariance)
{
    PdfGrid g(1, 1, 1, 1.0, 1.0, 1.0, 10);
    Data &d = g.d;
    Par p{};
    d.par = &p;
    enum { NONE, STATED, GIVEN };
    struct Case {
        char ip;
        ModErr me;
        int fdi, cpg, cps;
        double lam;  // > 0: residuals +-k that give this lambda; < 0: residuals +-|lam| [s], the term 2 %
        int high;
    } cases[] = {
        {'g', {1, 0.0, 0.03, 0.0}, 1, 0, 0, 1.4, NONE},   {'g', {1, 0.0, 0.03, 0.0}, 1, 0, 0, 1.6, STATED},
        {'l', {1, 0.0, 0.03, 0.0}, 1, 0, 0, 1.4, NONE},   {'l', {1, 0.0, 0.03, 0.0}, 1, 0, 0, 1.6, STATED},
        {'g', {1, 0.0, 0.03, 0.0}, 0, 1, 0, 2.5, GIVEN},  {'g', {1, 0.02, 0.0, 0.0}, 1, 0, 0, -0.02, NONE},
        {'l', {1, 0.02, 0.0, 0.0}, 1, 0, 0, -0.02, NONE}, {'g', {1, 0.02, 0.0, 0.0}, 1, 0, 0, -0.5, STATED},
        {'g', {1, 0.02, 0.0, 0.0}, 0, 1, 0, -0.5, GIVEN}, {'g', {1, 0.02, 0.0, 0.0}, 0, 1, 1, -0.5, NONE},
        {'g', {1, 0.02, 0.0, 0.0}, 0, 0, 0, -0.5, NONE},
    };
    const double sig = 0.02, cp0 = 0.03;
    for (const Case &c : cases)
        for (int mode : {1, 2}) {
            SCOPED_TRACE(std::string(1, c.ip) + " Tef=" + std::to_string(c.me.frac) + " lam " + std::to_string(c.lam) +
                         " Fdi=" + std::to_string(c.fdi) + " given " + std::to_string(c.cpg) +
                         " Cps=" + std::to_string(c.cps) + " Cpa=" + std::to_string(mode));
            d.ip = c.ip;
            select_norms(&d);
            ASSERT_EQ(cpa_factor(c.ip, d.Ns, &d.cfit.lnc, &d.cfit.q), 0);
            d.me = c.me;
            p.fdi = c.fdi;
            d.cpg = c.cpg, d.cps = c.cps;
            d.cpa = mode;
            for (int s = 0; s < d.Ns; s++) g.cd[s] = c.fdi ? sig * sig : 1.0;
            const double ref = c.fdi ? (c.ip == 'g' ? sig * std::sqrt(20.0 / 9.0) : sig * 10.0 / (std::sqrt(M_PI) * 9.0))
                                     : cp0;
            const double F = c.me.floor;
            const double k = c.lam < 0 ? -c.lam
                             : c.ip == 'g' ? c.lam * std::sqrt(6.0 * (ref * ref * 9.0 / 20.0 + F * F) / 10.0)
                                           : c.lam * 54.0 * std::sqrt(ref * ref + 2.0 * F * F) / 50.0;
            for (int s = 0; s < d.Ns; s++) {
                const double r = s % 2 ? -k : k;
                d.to[s] = 1000.0 + (s + 1) + r;  // travel time s + 1 from the origin time 1000 s
                d.psxyz.TT_mll[s] = 1000.0 + r;
            }
            d.cfit.cp0 = cp0;
            d.cfit.cp = 3.0 * ref;  // far above the picks' Cp, as mode 2 finds it beside the model part
            d.cfit.refined = 0;
            testing::internal::CaptureStderr();
            cpa_finish_of(d);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err.find("well above the picks' errors plus the model error") != std::string::npos,
                      c.high != NONE) << err;
            EXPECT_EQ(err.find("(the stated variances with Tef=") != std::string::npos, c.high == STATED) << err;
            EXPECT_EQ(err.find("(the Cp= given for them with Tef=") != std::string::npos, c.high == GIVEN) << err;
            EXPECT_EQ(err.find("(the Cp of their stated variances)"), std::string::npos) << err;
            if (c.high != NONE && c.lam > 0) {
                char want[64];
                std::snprintf(want, sizeof want, "ask for %.3g times the errors' scale", c.lam);
                EXPECT_NE(err.find(want), std::string::npos) << err;
            }
        }
    d.me = ModErr{};
    d.par = nullptr;
    d.cpg = d.cps = 0;
}

TEST(CpaJoint, RefusesNormsWithoutNormalisation)
{
    Event ev(5, 0.05, 1);
    for (char ip : {'m', 'c'}) {
        ev.g.d.ip = ip;
        select_norms(&ev.g.d);
        ev.g.d.cpa = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(cpa_joint_of(ev.g.d), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("needs the likelihood norm g or l"), std::string::npos) << err;
    }
}

}  // namespace
