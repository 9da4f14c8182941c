// Unit tests of the sub-node refinement: the interpolation of the tables, and
// events located on tables that are exact (the analytic times of a
// homogeneous medium), so that what is left of the error is the refinement's
// own, for every norm, every prior, the Cp scan and any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../bench/pdf_grid.h"
#include "../examples/synth_event.h"
#include "hlv_4.h"
#include "mero3D_simd.h"
#include "threads.h"

namespace {

double dist3(const double *a, const SynthPoint &b)
{
    return std::sqrt((a[0] - b.x) * (a[0] - b.x) + (a[1] - b.y) * (a[1] - b.y) + (a[2] - b.z) * (a[2] - b.z));
}

// Exact implied origin times of a homogeneous medium of velocity v for an
// event at e with origin time t0: to[s] = t0 + |e - s|/v + noise[s], table
// value to[s] - |node - s|/v.
void exact_tables(PdfGrid &g, double v, const SynthPoint &e, double t0, const std::vector<double> &noise)
{
    for (int s = 0; s < g.d.Ns; s++) {
        const SynthPoint st{g.xs[s], g.ys[s], g.zs[s]};
        g.to[s] = t0 + synth_time(v, 0.0, e, st) + noise[s];
        for (unsigned long n = 0; n < g.d.Ng; n++)
            g.tab[s][n] = g.to[s] - synth_time(v, 0.0, {g.x(n), g.y(n), g.z(n)}, st);
    }
}

// Surface stations at seeded positions off the nodes inside [lo, hi]^2 and an
// event between nodes in the box ev0 + [0, evw]; returns the event.
SynthPoint draw_event(PdfGrid &g, SynthRng &rng, double lo, double hi, SynthPoint ev0, SynthPoint evw)
{
    for (int s = 0; s < g.d.Ns; s++) {
        g.xs[s] = lo + (hi - lo) * rng.uniform();
        g.ys[s] = lo + (hi - lo) * rng.uniform();
        g.zs[s] = 0.0;
    }
    return {ev0.x + evw.x * rng.uniform(), ev0.y + evw.y * rng.uniform(), ev0.z + evw.z * rng.uniform()};
}

// The located events' set-up on the 41 x 41 x 21 grid of 0.5 km with 8
// stations: seeded stations over [1, 19]^2, an event between nodes in the
// box (7, 7, 3) + [0, 6] x [0, 6] x [0, 5], exact tables and Gaussian pick
// noise of standard deviation sigma [s] (none drawn for 0); returns the event.
SynthPoint central_event(PdfGrid &g, uint32_t seed, double sigma)
{
    SynthRng rng(seed);
    const SynthPoint e = draw_event(g, rng, 1.0, 19.0, {7, 7, 3}, {6, 6, 5});
    std::vector<double> noise(g.d.Ns, 0.0);
    if (sigma > 0)
        for (double &x : noise) x = sigma * rng.normal();
    exact_tables(g, 5.0, e, 0.0, noise);
    return e;
}

// ---------------------------------------------------------------- tables

// Trilinear interpolation reproduces every function in the span of 1, x, y,
// z, xy, xz, yz, xyz exactly (to rounding), gives a node's own value on the
// node to the last bit, and clamps a point outside the grid onto its edge.
TEST(RefineTables, TrilinearIsExactOnNodesAndForMultilinearFields)
{
    PdfGrid g(7, 5, 4, 0.5, 0.5, 0.5, 2, -1.0, 2.0, 0.0);
    ASSERT_TRUE(g.ok);
    auto f = [](double x, double y, double z, int s) {
        return 1.5 + s + 0.3 * x - 0.7 * y + 1.1 * z + 0.2 * x * y - 0.4 * y * z + 0.05 * x * y * z;
    };
    for (int s = 0; s < 2; s++)
        for (unsigned long n = 0; n < g.d.Ng; n++) g.tab[s][n] = f(g.x(n), g.y(n), g.z(n), s);
    SynthRng rng(3);
    const RefineIn in = refine_view_of(g.d);
    double TT[2];
    for (int k = 0; k < 200; k++) {
        const double p[3] = {-1.0 + 3.0 * rng.uniform(), 2.0 + 2.0 * rng.uniform(), 1.5 * rng.uniform()};
        refine_tables_at(&in, p, TT);
        for (int s = 0; s < 2; s++) EXPECT_NEAR(TT[s], f(p[0], p[1], p[2], s), 1e-12);
    }
    for (unsigned long n = 0; n < g.d.Ng; n++) {
        const double p[3] = {g.x(n), g.y(n), g.z(n)};
        refine_tables_at(&in, p, TT);
        EXPECT_EQ(TT[1], g.tab[1][n]);
    }
    const struct {
        double p[3], q[3];  // a point outside the grid, and where it is read
    } outside[] = {{{-5.0, 2.7, 0.3}, {-1.0, 2.7, 0.3}}, {{0.2, 9.0, -1.0}, {0.2, 4.0, 0.0}},
                   {{4.0, 1.0, 7.0}, {2.0, 2.0, 1.5}}};
    for (const auto &c : outside) {
        refine_tables_at(&in, c.p, TT);
        EXPECT_NEAR(TT[0], f(c.q[0], c.q[1], c.q[2], 0), 1e-12);
    }
}

// ---------------------------------------------------------------- locations

// The problem a peer locator was compared on: homogeneous 5 km/s, 0-40 x
// 0-40 x 0-20 km at 0.5 km (81 x 81 x 41 nodes), ten surface stations off the
// nodes, the event between nodes, origin time 0, the Gaussian likelihood with
// Cp = 0.029814 s and a uniform prior. PEER_DRAWS seeded draws of stations
// and event, each located with exact picks and with 0.02 s Gaussian noise.
//
// Exact picks on exact tables leave only the refinement's own error: the
// trilinear interpolation of the tables (at most h^2/8 |T''| per axis, about
// 1e-3 s at 4 km from a station, a few metres in position) and the h/125
// resolution of the ml point. Bounds: ml and average point within
// PEER_EXACT_KM (measured <= 0.006 and <= 0.014 km over 30 draws), origin time
// within PEER_EXACT_T0 (measured <= 0.0008 s). The nodes alone are 0.1-0.5 km
// off in the same draws.
//
// With noisy picks the error is the noise's: 0.04-1.15 km over 30 draws,
// mostly in depth, which surface stations resolve worst (depth spreads
// 0.16-1.1 km); Cp = 0.029814 s makes the density as wide as the noise
// (sqrt(2 Ns / (Ns - 1)) * 0.02 s), so the truth must lie within PEER_NOISE_SD
// refined standard deviations on every axis (measured: at most 2.2 over 90
// axis-draws).
constexpr int PEER_DRAWS = 6;
constexpr double PEER_EXACT_KM = 0.02;
constexpr double PEER_EXACT_T0 = 0.005;
constexpr double PEER_NOISE_SD = 3.0;

TEST(RefineLocation, PeerProblemOnExactTables)
{
    PdfGrid g(81, 81, 41, 0.5, 0.5, 0.5, 10);
    ASSERT_TRUE(g.ok);
    g.d.ia = 'n', g.d.ip = 'g', g.d.cp = 0.029814, g.d.lrf = 1;
    for (unsigned seed = 1; seed <= PEER_DRAWS; seed++) {
        SynthRng rng(seed);
        const SynthPoint e = draw_event(g, rng, 2.0, 38.0, {12, 12, 4}, {16, 16, 10});
        std::vector<double> noise(10, 0.0);
        exact_tables(g, 5.0, e, 0.0, noise);
        ASSERT_EQ(build_pdf(&g.d), 0);
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Pdf &r = g.d.psr;
        std::printf("  peer draw %u, exact picks: nodes ml %.3f km; refined ml %.4f, average %.4f km, "
                    "origin time %+.4f s\n",
                    seed, dist3(g.d.psxyz.mll, e), dist3(r.mll, e), dist3(r.avr, e), r.To_ml);
        EXPECT_LT(dist3(r.mll, e), PEER_EXACT_KM);
        EXPECT_LT(dist3(r.avr, e), PEER_EXACT_KM);
        EXPECT_LT(std::fabs(r.To_ml), PEER_EXACT_T0);
        EXPECT_LE(r.Sa, g.d.psxyz.Sa);  // the window holds the ml node

        for (double &x : noise) x = 0.02 * rng.normal();
        exact_tables(g, 5.0, e, 0.0, noise);
        ASSERT_EQ(build_pdf(&g.d), 0);
        std::printf("  peer draw %u, noisy picks: nodes ml %.3f km; refined ml %.3f, average %.3f km, "
                    "sd %.3f %.3f %.3f km, origin time %+.4f s\n",
                    seed, dist3(g.d.psxyz.mll, e), dist3(r.mll, e), dist3(r.avr, e), r.var[0], r.var[1],
                    r.var[2], r.To_ml);
        const double ev[3] = {e.x, e.y, e.z};
        for (int a = 0; a < 3; a++) EXPECT_LE(std::fabs(r.mll[a] - ev[a]), PEER_NOISE_SD * r.var[a]) << a;
    }
}

// With exact tables the best node can still be a poor answer, and a start
// far from the maximum must not stay there: from a node 6 cells off in x and
// 5 in z (beyond the +-4 cells of the first window), the window must move
// and end at the same point as from the ml node, to the h/125 resolution.
TEST(RefineLocation, WindowMovesToTheMaximumFromAFarStart)
{
    PdfGrid g(41, 41, 21, 0.5, 0.5, 0.5, 8);
    ASSERT_TRUE(g.ok);
    const SynthPoint e = central_event(g, 11, 0.0);
    g.d.ia = 'n', g.d.ip = 'g', g.d.cp = 0.03, g.d.lrf = 1;
    ASSERT_EQ(build_pdf(&g.d), 0);
    const double far[3] = {g.d.psxyz.mll[0] - 3.0, g.d.psxyz.mll[1], g.d.psxyz.mll[2] + 2.5};
    const double sd[3] = {0.0, 0.0, 0.0};
    Pdf out = g.d.psa;  // station arrays to fill
    Refined rf;
    const RefineIn in = refine_view_of(g.d);
    ASSERT_EQ(refine_point(&in, g.d.cp, far, sd, &out, &rf), 0);
    EXPECT_GE(rf.moves, 1);
    for (int a = 0; a < 3; a++) EXPECT_NEAR(out.mll[a], g.d.psr.mll[a], 0.5 / 125) << a;
    EXPECT_LT(dist3(out.mll, e), PEER_EXACT_KM);
}

// The refined marginals ("-W") are those of the window the refined average
// point and spreads come from: their moments are the refined answer's, to
// the rounding of the sums (noisy picks: no spread floored).
TEST(RefineLocation, WindowMarginalsCarryTheRefinedMoments)
{
    PdfGrid g(41, 41, 21, 0.5, 0.5, 0.5, 8);
    ASSERT_TRUE(g.ok);
    central_event(g, 7, 0.02);
    g.d.ia = 'n', g.d.ip = 'g', g.d.cp = 0.03, g.d.lrf = 1, g.d.rmo = 1;
    ASSERT_EQ(build_pdf(&g.d), 0);
    const RefMarg &m = g.d.rmg;
    ASSERT_EQ(m.done, 1);
    double mean[3];
    for (int a = 0; a < 3; a++) {
        double s1 = 0, s2 = 0;
        for (int i = 0; i < m.n[a]; i++) {
            const double x = m.x0[a] + i * m.s[a], p = m.p1[a][i] * m.s[a];
            s1 += p * x, s2 += p * (x - g.d.psr.avr[a]) * (x - g.d.psr.avr[a]);
        }
        mean[a] = s1;
        EXPECT_NEAR(s1, g.d.psr.avr[a], 1e-9) << a;
        EXPECT_NEAR(std::sqrt(s2), g.d.psr.var[a], 1e-9 * g.d.psr.var[a]) << a;
    }
    double cxy = 0;
    for (int j = 0; j < m.n[1]; j++)
        for (int i = 0; i < m.n[0]; i++)
            cxy += m.p2[RM_XY][i + m.n[0] * j] * m.s[0] * m.s[1] * (m.x0[0] + i * m.s[0] - mean[0]) *
                   (m.x0[1] + j * m.s[1] - mean[1]);
    EXPECT_NEAR(cxy / (g.d.psr.var[0] * g.d.psr.var[1]), g.d.psr.var[3], 1e-9);
    rm_free(&g.d.rmg);
    g.d.rmo = 0;
}

// Every likelihood norm has its maximum at the truth for exact picks on
// exact tables (all pair differences vanish there), so the refined ml point
// must find it for each, within PEER_EXACT_KM, and never with a larger misfit
// than the best node. A prior centred elsewhere must pull the refined point
// towards its centre, for every prior norm.
TEST(RefineLocation, EveryNormAndEveryPrior)
{
    PdfGrid g(41, 41, 21, 0.5, 0.5, 0.5, 8);
    ASSERT_TRUE(g.ok);
    const SynthPoint e = central_event(g, 5, 0.0);
    g.d.lrf = 1, g.d.cp = 0.03, g.d.ia = 'n';
    for (char ip : {'g', 'l', 'm', 'c'}) {
        g.d.ip = ip;
        ASSERT_EQ(build_pdf(&g.d), 0);
        EXPECT_LT(dist3(g.d.psr.mll, e), PEER_EXACT_KM) << ip;
        EXPECT_LE(g.d.psr.Sa, g.d.psxyz.Sa) << ip;
    }
    g.d.ip = 'g';
    const SynthPoint p0{e.x + 1.0, e.y - 1.0, e.z + 1.0};
    g.d.xa = p0.x, g.d.ya = p0.y, g.d.za = p0.z, g.d.cme = g.d.cmz = 0.5;
    for (char ia : {'g', 'l', 'm', 'c'}) {
        g.d.ia = ia;
        ASSERT_EQ(build_pdf(&g.d), 0);
        // Without the prior the point is the truth, sqrt(3) km from p0.
        EXPECT_GT(dist3(g.d.psr.mll, e), 0.01) << ia;
        EXPECT_LT(dist3(g.d.psr.mll, p0), std::sqrt(3.0) - 0.01) << ia;
        EXPECT_LE(g.d.psr.Sa, g.d.psxyz.Sa) << ia;
    }
}

// A grid of one node along an axis (a map, Nz = 1) has no window along it:
// the refined point keeps that plane's coordinate, its spread there is 0 and
// so are its correlations with it, and the other axes are refined as usual.
TEST(RefineLocation, FlatGridKeepsItsOnePlane)
{
    PdfGrid g(41, 41, 1, 0.5, 0.5, 0.5, 6, 0.0, 0.0, 2.0);
    ASSERT_TRUE(g.ok);
    SynthRng rng(4);
    SynthPoint e = draw_event(g, rng, 1.0, 19.0, {7, 7, 0}, {6, 6, 0});
    e.z = 2.0;
    exact_tables(g, 5.0, e, 0.0, std::vector<double>(6, 0.0));
    g.d.ia = 'n', g.d.ip = 'g', g.d.cp = 0.03, g.d.lrf = 1;
    ASSERT_EQ(build_pdf(&g.d), 0);
    const Pdf &r = g.d.psr;
    EXPECT_EQ(r.mll[2], 2.0);
    EXPECT_EQ(r.avr[2], 2.0);
    EXPECT_EQ(r.var[2], 0.0);
    EXPECT_EQ(r.var[4], 0.0);
    EXPECT_EQ(r.var[5], 0.0);
    EXPECT_LT(dist3(r.mll, e), PEER_EXACT_KM);
    EXPECT_TRUE(std::isfinite(r.var[3]));
}

// Each scan row refines its own ml node at its own Cp; a row whose Cp is the
// run's own repeats the main refined answer to the last bit. With the
// Gaussian likelihood and no prior the ml point does not depend on Cp, so
// every row finds the same point to the search's resolution.
TEST(RefineLocation, CpScanRowsRefineAtTheirOwnCp)
{
    PdfGrid g(41, 41, 21, 0.5, 0.5, 0.5, 8);
    ASSERT_TRUE(g.ok);
    central_event(g, 9, 0.01);
    g.d.ia = 'n', g.d.ip = 'g', g.d.cp = 0.04, g.d.lrf = 1;
    g.scan({0.02, 0.04, 0.08});
    ASSERT_EQ(build_pdf(&g.d), 0);
    const Pdf &r = g.d.psr;
    ASSERT_NE(g.d.Cpr, nullptr);
    const CPR &same = g.d.Cpr[1];
    EXPECT_EQ(same.x, r.mll[0]);
    EXPECT_EQ(same.y, r.mll[1]);
    EXPECT_EQ(same.z, r.mll[2]);
    EXPECT_EQ(same.t, r.To_ml);
    EXPECT_EQ(same.R, r.Rms_ml);
    for (int i = 0; i < g.d.CpN; i++) {
        const CPR &c = g.d.Cpr[i];
        EXPECT_NEAR(c.x, r.mll[0], 0.5 / 125) << i;
        EXPECT_NEAR(c.y, r.mll[1], 0.5 / 125) << i;
        EXPECT_NEAR(c.z, r.mll[2], 0.5 / 125) << i;
        EXPECT_GT(c.R, 0.0) << i;
    }
}

// A record refined again holds one block of scan rows, sized for the scan of
// that run: the memory account stays the figure of the first run.
TEST(RefineLocation, RefiningAgainCountsTheScanRowsOnce)
{
    PdfGrid g(21, 21, 11, 1.0, 1.0, 1.0, 6);
    ASSERT_TRUE(g.ok);
    central_event(g, 4, 0.01);
    g.d.ia = 'n', g.d.ip = 'g', g.d.cp = 0.04, g.d.lrf = 1;
    g.scan({0.02, 0.04, 0.08});
    ASSERT_EQ(build_pdf(&g.d), 0);
    const double once = g.d.mem;
    ASSERT_EQ(build_pdf(&g.d), 0);
    EXPECT_EQ(g.d.mem, once);
    ASSERT_NE(g.d.Cpr, nullptr);
    EXPECT_EQ(g.d.CprN, g.d.CpN);
}

// The memory plan's figure of each feature covers the arrays the feature adds
// to the run's account (a run with the features beside the same run without),
// and a feature that is off counts nothing.
TEST(RefineLocation, MemoryFiguresCoverWhatTheRefinementAndTheCpChoiceKeep)
{
    const struct {
        int lrf, cpa;
    } cases[] = {{1, 0}, {0, 1}, {1, 1}};
    auto located = [](PdfGrid &g, int lrf, int cpa) {
        central_event(g, 4, 0.01);
        g.d.ia = 'n', g.d.ip = 'g', g.d.cp = 0.04, g.d.lrf = lrf, g.d.cpa = cpa;
        g.scan({0.02, 0.04, 0.08});
        return build_pdf(&g.d);
    };
    PdfGrid plain(21, 21, 11, 1.0, 1.0, 1.0, 6);
    ASSERT_TRUE(plain.ok);
    ASSERT_EQ(located(plain, 0, 0), 0);
    EXPECT_EQ(rf_mem_need(&plain.d), 0.0);
    EXPECT_EQ(cpa_mem_need(&plain.d), 0.0);
    for (const auto &c : cases) {
        SCOPED_TRACE("Lrf=" + std::to_string(c.lrf) + " Cpa=" + std::to_string(c.cpa));
        PdfGrid g(21, 21, 11, 1.0, 1.0, 1.0, 6);
        ASSERT_TRUE(g.ok);
        ASSERT_EQ(located(g, c.lrf, c.cpa), 0);
        const double kept = (g.d.mem - plain.d.mem) * X_GIGA;
        EXPECT_GT(kept, 0.0);
        EXPECT_LE(kept, rf_mem_need(&g.d) + cpa_mem_need(&g.d));
        EXPECT_EQ(rf_mem_need(&g.d) > 0, c.lrf == 1);
        EXPECT_EQ(cpa_mem_need(&g.d) > 0, c.cpa == 1);
    }
}

// The posterior with Cp integrated out ("Cpa=2") on an independent fine
// lattice over the whole grid: exp(-k ln M) with M the pair misfit of the
// exact times of the homogeneous medium (no tables, no window), k = (Ns -
// 1)/2. Its mean, its covariance as standard deviations and correlations,
// and the share of its mass outside the box ml + [-half, half] at cell
// centres of the lattice (spacing h_lat along each axis). The prior is
// uniform (Ia=n).
constexpr int PAIR[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};  // the var layout

struct LatticeMoments {
    double avr[3], var[6];
    double outside;  // share of the mass outside the box, when one is given
};

// The posterior of Cp integrated out on a fine lattice of spacing h_lat over
// the grid, for the l = 0.5 (Ns - 1) ln M misfit of the g norm: its mean and
// spreads and, with a box half about ml, its mass outside the box; with ell,
// per level the squared radii about ell's mean with ell's covariance that
// hold the level of the lattice's mass in 3-D, in X-Y and in Z, read off
// histograms of the squared distances (bins of LATTICE_BIN) into r2.
constexpr double LATTICE_BIN = 1e-3;
constexpr int LATTICE_BINS = 100000;

LatticeMoments lattice_posterior(const PdfGrid &g, double v, const double *h_lat, const double *ml,
                                 const double *half, const Pdf *ell = nullptr, double (*r2)[3] = nullptr)
{
    const int Ns = g.d.Ns;
    const double k = 0.5 * (Ns - 1);
    const double lo[3] = {g.d.xm, g.d.ym, g.d.zm}, hi[3] = {g.d.xM, g.d.yM, g.d.zM};
    int n[3];
    for (int a = 0; a < 3; a++) n[a] = (int)std::lround((hi[a] - lo[a]) / h_lat[a]);
    auto at = [&](int a, int i) { return lo[a] + (i + 0.5) * (hi[a] - lo[a]) / n[a]; };
    // ln M over the lattice, then the weights against its smallest value.
    std::vector<double> lnM((size_t)n[0] * n[1] * n[2]);
#pragma omp parallel for schedule(static)  // each z plane its own points
    for (int kz = 0; kz < n[2]; kz++) {
        std::vector<double> u(Ns);
        for (int j = 0; j < n[1]; j++)
            for (int i = 0; i < n[0]; i++) {
                const double x = at(0, i), y = at(1, j), z = at(2, kz);
                double mean = 0.0;
                for (int s = 0; s < Ns; s++) {
                    const double dx = x - g.xs[s], dy = y - g.ys[s], dz = z - g.zs[s];
                    u[s] = g.to[s] - std::sqrt(dx * dx + dy * dy + dz * dz) / v;
                    mean += u[s] / Ns;
                }
                double m = 0.0;
                for (int s = 0; s < Ns; s++) m += (u[s] - mean) * (u[s] - mean);
                lnM[(size_t)i + (size_t)n[0] * ((size_t)j + (size_t)n[1] * kz)] = std::log(m);
            }
    }
    double lmin = HUGE_VAL;
    for (double l : lnM) lmin = std::fmin(lmin, l);
    double W = 0.0, out = 0.0, s1[3] = {0, 0, 0}, s2[6] = {0, 0, 0, 0, 0, 0};
    size_t p = 0;
    for (int kz = 0; kz < n[2]; kz++)
        for (int j = 0; j < n[1]; j++)
            for (int i = 0; i < n[0]; i++, p++) {
                const double w = std::exp(-k * (lnM[p] - lmin)), x[3] = {at(0, i), at(1, j), at(2, kz)};
                W += w;
                bool inside = true;
                for (int a = 0; a < 3 && half; a++) inside = inside && std::fabs(x[a] - ml[a]) <= half[a];
                if (!inside) out += w;
                const double d[3] = {x[0] - ml[0], x[1] - ml[1], x[2] - ml[2]};  // about ml: no cancellation
                for (int a = 0; a < 3; a++) s1[a] += w * d[a];
                for (int q = 0; q < 6; q++) s2[q] += w * d[PAIR[q][0]] * d[PAIR[q][1]];
            }
    LatticeMoments r;
    double c[6], m[3];
    for (int a = 0; a < 3; a++) m[a] = s1[a] / W, r.avr[a] = ml[a] + m[a];
    for (int q = 0; q < 6; q++) c[q] = s2[q] / W - m[PAIR[q][0]] * m[PAIR[q][1]];
    for (int a = 0; a < 3; a++) r.var[a] = std::sqrt(c[a]);
    for (int q = 3; q < 6; q++) r.var[q] = c[q] / (r.var[PAIR[q][0]] * r.var[PAIR[q][1]]);
    r.outside = out / W;
    if (!ell) return r;
    double cv[3][3], P[3][3], Pxy[3][3];
    rgn_covariance(ell->var, cv);
    rgn_precision(cv, P);
    const double cxy[3][3] = {{cv[0][0], cv[0][1], 0}, {cv[1][0], cv[1][1], 0}, {0, 0, 0}};
    rgn_precision(cxy, Pxy);
    std::vector<double> hist[3];
    for (auto &h : hist) h.assign(LATTICE_BINS + 1, 0.0);
    p = 0;
    for (int kz = 0; kz < n[2]; kz++)
        for (int j = 0; j < n[1]; j++)
            for (int i = 0; i < n[0]; i++, p++) {
                const double w = std::exp(-k * (lnM[p] - lmin));
                const double u[3] = {at(0, i) - ell->avr[0], at(1, j) - ell->avr[1], at(2, kz) - ell->avr[2]};
                double d[3] = {0, 0, u[2] * u[2] / cv[2][2]};
                for (int a = 0; a < 3; a++)
                    for (int b = 0; b < 3; b++) d[0] += u[a] * P[a][b] * u[b], d[1] += u[a] * Pxy[a][b] * u[b];
                for (int q = 0; q < 3; q++) hist[q][std::min((long)(d[q] / LATTICE_BIN), (long)LATTICE_BINS)] += w;
            }
    for (int q = 0; q < 3; q++)
        for (int l = 0; l < RGN_NLEV; l++) {
            double c = 0.0;
            int b = 0;
            while (b < LATTICE_BINS && c + hist[q][b] < RGN_LEVELS[l] * W) c += hist[q][b++];
            r2[l][q] = (b + (RGN_LEVELS[l] * W - c) / hist[q][b]) * LATTICE_BIN;
        }
    return r;
}

// Eight stations, Cp integrated out: the posterior is about a Student t
// with Ns - 4 = 4 degrees of freedom, whose variance lies far out in its
// tails: a window whose faces hold 1e-3 of the peak left 0.19 % of the mass
// outside here and gave spreads 3.9 % (x), 3.5 % (y) and 0.2 % (z) below the
// lattice's. The window grows by tail shells until the mass beyond it is
// below 1e-4, which the lattice's own mass outside the final box confirms,
// and the refined mean, spreads and correlations match the lattice's
// (measured: spreads within 0.4 %, the mean within 0.006 km, the trilinear
// tables' error; correlations within 0.001) to LATTICE_SD_TOL. The radii
// read off the refined posterior's mass (the window's points, the shells'
// mass beyond them in 3-D and their marginals in X-Y and Z) are the
// lattice's own mass radii about the same ellipsoid, to LATTICE_R2_TOL
// (measured: 3-D within 0.5 %, X-Y and Z within 2 %, the window's
// interpolated tables against the lattice's exact times, as for the
// spreads).
constexpr double LATTICE_SD_TOL = 0.015;
constexpr double LATTICE_R2_TOL = 0.03;

TEST(RefineLocation, IntegratedCpTailsMatchAFineLattice)
{
    PdfGrid g(41, 41, 21, 0.5, 0.5, 0.5, 8);
    ASSERT_TRUE(g.ok);
    central_event(g, 3, 0.05);
    g.d.ia = 'n', g.d.ip = 'g', g.d.cp = 0.1, g.d.lrf = 1, g.d.cpa = 2;
    ASSERT_EQ(build_pdf(&g.d), 0);
    const Pdf &r = g.d.psr;
    const Refined &rf = g.d.rfn;
    EXPECT_GE(rf.shells, 1);
    EXPECT_LE(rf.tail, 1e-4);
    double half[3];
    for (int a = 0; a < 3; a++) half[a] = rf.half[a] * 0.5;
    const double hl[3] = {0.05, 0.05, 0.05};  // 5 points per standard deviation or more
    // The same refinement with the mass reading of its regions.
    const RefineIn in = refine_view_of(g.d);
    Pdf mp = g.d.psa;
    Refined rm;
    double lev[RGN_NLEV][3];
    rgn_mass_levels(2, 4.0, lev);
    ASSERT_EQ(refine_point(&in, 0.0, g.d.psxyz.mll, g.d.psxyz.var, &mp, &rm, nullptr, lev), 0);
    ASSERT_EQ(rm.mass, 1);
    double r2[RGN_NLEV][3];
    const LatticeMoments lat = lattice_posterior(g, 5.0, hl, r.mll, half, &mp, r2);
    for (int l = 0; l < RGN_NLEV; l++) {
        std::printf("  %g: mass radii %.4f %.4f %.4f (lattice %.4f %.4f %.4f)\n", RGN_LEVELS[l], rm.r2[l][0],
                    rm.r2[l][1], rm.r2[l][2], r2[l][0], r2[l][1], r2[l][2]);
        for (int q = 0; q < 3; q++) EXPECT_NEAR(rm.r2[l][q] / r2[l][q], 1.0, LATTICE_R2_TOL) << l << q;
    }
    std::printf("  %d shells, beyond %.2g (lattice %.2g); sd %.4f %.4f %.4f km (lattice %.4f %.4f %.4f)\n",
                rf.shells, rf.tail, lat.outside, r.var[0], r.var[1], r.var[2], lat.var[0], lat.var[1], lat.var[2]);
    EXPECT_LE(lat.outside, 1e-4);
    for (int a = 0; a < 3; a++) {
        EXPECT_NEAR(r.var[a] / lat.var[a], 1.0, LATTICE_SD_TOL) << a;
        EXPECT_NEAR(r.avr[a], lat.avr[a], 0.02 * lat.var[a]) << a;
        EXPECT_NEAR(r.var[3 + a], lat.var[3 + a], 0.01) << a;
    }
    // The shells are windows summed in point order: from the same start, the
    // same bits on one thread as on many.
    const double start[3] = {r.mll[0], r.mll[1], r.mll[2]}, sd[3] = {r.var[0], r.var[1], r.var[2]};
    Pdf one = g.d.psa, many = g.d.psa;  // station arrays to fill
    Refined rf1, rfm;
    with_threads(1, [&] { ASSERT_EQ(refine_point(&in, 0.0, start, sd, &one, &rf1), 0); });
    with_threads(many_threads(), [&] { ASSERT_EQ(refine_point(&in, 0.0, start, sd, &many, &rfm), 0); });
    EXPECT_EQ(rf1.shells, rfm.shells);
    for (int a = 0; a < 3; a++) EXPECT_EQ(one.avr[a], many.avr[a]) << a;
    for (int a = 0; a < 6; a++) EXPECT_EQ(one.var[a], many.var[a]) << a;
}

// Five stations leave the integrated posterior one degree of freedom: its
// mass beyond a radius falls only as 1/R, so no window of the grid holds it.
// The growth stops at its cap of four shells, with the share left beyond
// reported and a warning, and the spreads stay finite.
TEST(RefineLocation, IntegratedCpTailsStopAtTheirCapWithAWarning)
{
    PdfGrid g(81, 81, 41, 0.5, 0.5, 0.5, 5);
    ASSERT_TRUE(g.ok);
    SynthRng rng(2);
    const SynthPoint e = draw_event(g, rng, 10.0, 30.0, {18, 18, 6}, {4, 4, 4});
    std::vector<double> noise(5);
    for (double &x : noise) x = 0.02 * rng.normal();
    exact_tables(g, 5.0, e, 0.0, noise);
    g.d.ia = 'n', g.d.ip = 'g', g.d.cp = 0.1, g.d.lrf = 1, g.d.cpa = 2;
    testing::internal::CaptureStderr();
    ASSERT_EQ(build_pdf(&g.d), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.d.rfn.shells, 4);
    EXPECT_GT(g.d.rfn.tail, 1e-4);
    EXPECT_TRUE(std::isfinite(g.d.rfn.tail));
    EXPECT_NE(err.find("more than 1e-4 of the mass lies beyond the widest window"), std::string::npos) << err;
    for (int a = 0; a < 6; a++) EXPECT_TRUE(std::isfinite(g.d.psr.var[a])) << a;
}

// The window's misfits are per point and its sums run in point order, so the
// refined answer has the same bits at any thread count: 1, 2, 3 and many,
// at a scale and with Cp integrated out.
TEST(RefineLocation, SameBitsAtEveryThreadCount)
{
    PdfGrid g(41, 41, 21, 0.5, 0.5, 0.5, 8);
    ASSERT_TRUE(g.ok);
    central_event(g, 2, 0.02);
    for (int cpa : {0, 2}) {
        g.d.ia = 'n', g.d.ip = cpa ? 'g' : 'c', g.d.cp = 0.03, g.d.lrf = 1, g.d.cpa = cpa;
        std::vector<double> one;
        for (int th : {1, 2, 3, many_threads()}) {
            with_threads(th, [&] { ASSERT_EQ(build_pdf(&g.d), 0); });
            const Pdf &r = g.d.psr;
            std::vector<double> got(r.mll, r.mll + 3);
            got.insert(got.end(), r.avr, r.avr + 3);
            got.insert(got.end(), r.var, r.var + 6);
            got.insert(got.end(), {r.To_ml, r.Rms_av, g.d.cfit.cp});
            if (th == 1) one = got;
            EXPECT_EQ(first_bit_difference(got, one), one.size()) << "Cpa=" << cpa << " threads " << th;
        }
    }
    g.d.cpa = 0;
}

// ---------------------------------------------------------------- fast form

uint64_t bits_of(double a)
{
    uint64_t u;
    std::memcpy(&u, &a, sizeof u);
    return u;
}

// What a refinement and a window's statistics give from one start: every
// figure the run reads of them, as bits.
struct WindowResult {
    int e, es, moves;
    std::vector<uint64_t> v;
};

WindowResult refine_both(const RefineIn &in, double cp, const Data &d)
{
    Pdf out = d.psa;  // station arrays to fill
    Refined rf{};
    WindowResult r{};
    r.e = refine_point(&in, cp, d.psxyz.mll, d.psxyz.var, &out, &rf);
    r.moves = rf.moves;
    RefineStats st{};
    const double probe[3] = {d.psxyz.mll[0] + d.dx, d.psxyz.mll[1], d.psxyz.mll[2]};
    r.es = refine_window_stats(&in, cp, d.psxyz.mll, d.psxyz.var, probe, &st);
    if (r.e == 0)
        for (double x : {out.mll[0], out.mll[1], out.mll[2], out.avr[0], out.avr[1], out.avr[2], out.var[0],
                         out.var[1], out.var[2], out.var[3], out.var[4], out.var[5], out.Sa, out.To_ml,
                         out.Rms_ml, out.To_av, out.Rms_av, rf.edge, rf.half[0], rf.half[1], rf.half[2]})
            r.v.push_back(bits_of(x));
    if (r.es == 0)
        for (double x : {st.lnZ, st.E, st.V, st.slmin, st.level, st.minv}) r.v.push_back(bits_of(x));
    return r;
}

// The windows' fast form (x-interpolated lines shared between window rows,
// the norm in vector lanes) gives the plain form's bits, point by point
// interpolated with the reference norm, for every likelihood norm and both
// forms of its overflow (a tiny Cp), a prior, Cp integrated out, coarse to
// fine, a window cut by a grid face and a grid of one plane, at both vector
// widths and at one thread and several.
TEST(RefineWindow, FastFormHasThePlainFormsBits)
{
    const struct Case {
        const char *name;
        int nz;
        char ip, ia;
        double cp;  // 0: Cp integrated out
        int pcf;
        SynthPoint at;  // where the event lies; x < 0: the central event
    } cases[] = {
        {"g", 21, 'g', 'n', 0.03, 0, {-1, 0, 0}},        {"l", 21, 'l', 'n', 0.03, 0, {-1, 0, 0}},
        {"m", 21, 'm', 'n', 0.03, 0, {-1, 0, 0}},        {"c", 21, 'c', 'n', 0.03, 0, {-1, 0, 0}},
        {"m tiny Cp", 21, 'm', 'n', 1e-160, 0, {-1, 0, 0}}, {"c tiny Cp", 21, 'c', 'n', 1e-160, 0, {-1, 0, 0}},
        {"g prior", 21, 'g', 'g', 0.03, 0, {-1, 0, 0}},  {"g integrated", 21, 'g', 'n', 0.0, 0, {-1, 0, 0}},
        {"l integrated", 21, 'l', 'n', 0.0, 1, {-1, 0, 0}}, {"g Pcf=1", 21, 'g', 'n', 0.03, 1, {-1, 0, 0}},
        {"l Pcf=1 prior", 21, 'l', 'l', 0.05, 1, {-1, 0, 0}}, {"face", 21, 'g', 'n', 0.03, 1, {0.3, 9.1, 0.2}},
        {"one plane", 1, 'g', 'n', 0.03, 0, {-1, 0, 0}},
    };
    const int before = X_simd_width();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PdfGrid g(41, 41, c.nz, 0.5, 0.5, 0.5, 8, 0.0, 0.0, c.nz == 1 ? 2.0 : 0.0);
        ASSERT_TRUE(g.ok);
        SynthPoint e = central_event(g, 7, 0.02);
        if (c.at.x >= 0 || c.nz == 1) {
            if (c.at.x >= 0) e = c.at;
            if (c.nz == 1) e.z = 2.0;
            SynthRng rng(8);
            std::vector<double> noise(8);
            for (double &x : noise) x = 0.02 * rng.normal();
            exact_tables(g, 5.0, e, 0.0, noise);
        }
        g.d.ip = c.ip, g.d.ia = c.ia, g.d.cp = c.cp > 0 ? c.cp : 0.03, g.d.pcf = c.pcf, g.d.lrf = 0;
        g.d.xa = e.x + 0.5, g.d.ya = e.y, g.d.za = e.z, g.d.cme = g.d.cmz = 1.0;
        int built = -1;
        with_threads(1, [&] { built = build_pdf(&g.d); });
        ASSERT_EQ(built, 0);
        RefineIn plain = refine_view_of(g.d);
        plain.plain = 1;
        RefineIn fast = plain;
        fast.plain = 0;
        if (c.cp == 0.0) {
            ASSERT_GT(fast.k, 0.0);
        }
        WindowResult ref;
        with_threads(1, [&] { ref = refine_both(plain, c.cp, g.d); });
        EXPECT_EQ(ref.e, 0);
        const struct {
            int lanes, threads;
        } forms[] = {{2, 1}, {0, 3}};
        for (const auto &f : forms) {
            SCOPED_TRACE(std::to_string(X_simd_lanes(f.lanes)) + " lanes, " + std::to_string(f.threads) + " threads");
            WindowResult r;
            with_threads(f.threads, [&] { r = refine_both(fast, c.cp, g.d); });
            EXPECT_EQ(r.e, ref.e);
            EXPECT_EQ(r.es, ref.es);
            EXPECT_EQ(r.moves, ref.moves);
            EXPECT_EQ(r.v, ref.v);
        }
    }
    X_simd_lanes(before);
}

}  // namespace
