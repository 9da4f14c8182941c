// Unit tests of the location probability: the norms and their selection, the
// likelihood kernels against the pairwise definitions, the joint density and
// its evidence (also with the kernels' memory refused), the estimates and
// marginals, entropy, Fisher information and the Cp scan, each against worked
// values or brute-force oracles. The kernels' bit-identity tables are in
// tests/kernels_test.cpp.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../bench/pdf_grid.h"
#include "alloc_fault.h"
#include "hlv_4.h"
#include "threads.h"

namespace {

TEST(ProbNorms, AprioriOneScaleAwayOnEveryAxis)
{
    const double c[3] = {2.0, 3.0, 0.5};
    const double tt[3] = {1.0, -4.0, 7.0};
    const double t[3] = {tt[0] + c[0], tt[1] + c[1], tt[2] + c[2]};
    struct Case {
        pdfA_fn f;
        double v3, v0;
    } cases[] = {{lpdf, 3.0, 0.0}, {gpdf, 1.5, 0.0}, {cpdf, std::log(8.0), 0.0},
                 {mpdf, std::log(4.0), 0.0}, {nullpdf, 0.0, 0.0}};
    for (const Case &k : cases) {
        EXPECT_NEAR(k.f(3, t, tt, c), k.v3, 1e-15);
        EXPECT_EQ(k.f(0, t, tt, c), k.v0);
        EXPECT_EQ(k.f(-2, t, tt, c), k.v0);
    }
    // The l norm takes the absolute value of the difference, not of the scale.
    const double neg[3] = {-2.0, -3.0, -0.5};
    EXPECT_NEAR(lpdf(3, t, tt, neg), -3.0, 1e-15);
}

TEST(ProbNorms, LikelihoodWorkedValuesAndIdenticalTimes)
{
    const double cp = 2.5;
    PdfGrid g(2, 1, 1, 1, 1, 1, 3);
    ASSERT_TRUE(g.ok);
    // node 0: 0, Cp, 2Cp; node 1: all equal
    g.tab[0][0] = 0.0, g.tab[1][0] = cp, g.tab[2][0] = 2 * cp;
    for (int s = 0; s < 3; s++) g.tab[s][1] = 123.25;
    struct Case {
        pdfL_fn f;
        HlkLike kind;
        double v;
    } cases[] = {{ltf, HLK_LIKE_L, 4.0},
                 {gtf, HLK_LIKE_G, 6.0},
                 {ctf, HLK_LIKE_C, std::log(20.0)},
                 {mtf, HLK_LIKE_M, std::log(7.0)}};
    double L[2];
    for (const Case &k : cases) {
        EXPECT_NEAR(k.f(&g.d, 0, cp), k.v, 1e-14);
        EXPECT_EQ(k.f(&g.d, 1, cp), 0.0);
        ASSERT_TRUE(kernel_grid(k.kind, g.d, cp, L));
        EXPECT_NEAR(L[0], k.v, 1e-14);
        EXPECT_EQ(L[1], 0.0);
    }
}

TEST(ProbNorms, SelectionRewritesUnknownLetters)
{
    struct Case {
        char ia, ip;
        pdfA_fn A;
        pdfL_fn L;
        char ia2, ip2;
    } cases[] = {
        {'c', 'g', cpdf, gtf, 'c', 'g'}, {'g', 'c', gpdf, ctf, 'g', 'c'},
        {'l', 'l', lpdf, ltf, 'l', 'l'}, {'m', 'm', mpdf, mtf, 'm', 'm'},
        {'n', 'n', nullpdf, ltf, 'n', 'l'}, {'x', 'G', lpdf, ltf, 'l', 'l'},
        {'G', 'x', lpdf, ltf, 'l', 'l'},
    };
    Data d{};
    for (const Case &k : cases) {
        d.ia = k.ia, d.ip = k.ip;
        select_norms(&d);
        EXPECT_EQ(pdfA, k.A) << k.ia;
        EXPECT_EQ(pdfL, k.L) << k.ip;
        EXPECT_EQ(d.ia, k.ia2);
        EXPECT_EQ(d.ip, k.ip2);
    }
}

// The block kernels of create_pdf against the pairwise sums, on grids whose
// node count is not a multiple of the block, with station counts that need
// padded sorting networks, and with absolute times of 1e9 and unreached
// nodes (table values near -1e8) that a naive sum of squares would ruin.
TEST(ProbNorms, FastFormsMatchPairwiseSums)
{
    const pdfL_fn norms[] = {ltf, gtf, ctf, mtf};
    const HlkLike kinds[] = {HLK_LIKE_L, HLK_LIKE_G, HLK_LIKE_C, HLK_LIKE_M};
    const int counts[] = {3, 4, 7, 16, 30, 33, 47, 48, 49};  // 48 and 49 straddle the largest unrolled network
    const double offsets[] = {0.0, 1e9, -3.5e4};
    unsigned seed = 1;
    for (int Ns : counts)
        for (double off : offsets) {
            PdfGrid g(7, 5, 4, 1, 1, 1, Ns);
            ASSERT_TRUE(g.ok);
            g.random_tables(seed++, off, 6.0);
            if (off == 0.0)
                for (unsigned long n = 0; n < g.d.Ng; n += 3) g.tab[Ns - 1][n] = 2.0 - 1e8;
            std::vector<double> L(g.d.Ng);
            for (int k = 0; k < 4; k++)
                for (double cp : {0.7, 4.0}) {
                    const pdfL_fn f = norms[k];
                    ASSERT_TRUE(kernel_grid(kinds[k], g.d, cp, L.data()));
                    for (unsigned long n = 0; n < g.d.Ng; n++) {
                        const double ref = f(&g.d, n, cp);
                        ASSERT_NEAR(L[n], ref, 1e-12 * std::fabs(ref))
                            << "Ns " << Ns << " offset " << off << " node " << n;
                    }
                }
        }
}

// Scales so small that d^2 (or d itself, or 1/cp) is beyond a double: the c
// and m norms are still the logarithms they stand for, against the oracle
// ln(1 + d^2) = 2 ln|x| - 2 ln cp + ln(1 + (cp/x)^2) per pair (c) and
// ln(G) - 2 ln cp + ln(1 + cp^2/G), G the sum of squared differences (m),
// and the density built on them is a proper one with a finite evidence.
TEST(ProbNorms, CauchyAndLorentzAtScalesWhoseSquaresOverflow)
{
    PdfGrid g(5, 4, 3, 1, 1, 1, 6);
    ASSERT_TRUE(g.ok);
    g.random_tables(33, 0.0, 6.0);
    std::vector<double> L(g.d.Ng);
    for (double cp : {1e-200, 1e-310, 4.9e-324}) {
        for (unsigned long n = 0; n < g.d.Ng; n++) {
            double c = 0.0, G = 0.0;
            for (int i = 0; i < 6; i++)
                for (int k = i + 1; k < 6; k++) {
                    const double x = g.tab[i][n] - g.tab[k][n];
                    G += x * x;
                    if (x != 0.0) c += 2.0 * (std::log(std::fabs(x)) - std::log(cp)) + std::log1p((cp / x) * (cp / x));
                }
            const double m = std::log(G) - 2.0 * std::log(cp) + std::log1p(cp / G * cp);
            ASSERT_NEAR(ctf(&g.d, n, cp), c, 1e-12 * c) << cp << " node " << n;
            ASSERT_NEAR(mtf(&g.d, n, cp), m, 1e-12 * m) << cp << " node " << n;
        }
        ASSERT_TRUE(kernel_grid(HLK_LIKE_C, g.d, cp, L.data()));
        for (unsigned long n = 0; n < g.d.Ng; n++) ASSERT_NEAR(L[n], ctf(&g.d, n, cp), 1e-12 * L[n]) << n;
        ASSERT_TRUE(kernel_grid(HLK_LIKE_M, g.d, cp, L.data()));
        for (unsigned long n = 0; n < g.d.Ng; n++) ASSERT_NEAR(L[n], mtf(&g.d, n, cp), 1e-12 * L[n]) << n;
        for (char ip : {'c', 'm'}) {
            g.d.ia = 'n', g.d.ip = ip;
            select_norms(&g.d);
            aposteriori_pdf(&g.d, &g.d.psxyz, cp);
            double sum = 0.0;
            for (unsigned long n = 0; n < g.d.Ng; n++) sum += g.d.psxyz.pdf[n];
            EXPECT_NEAR(sum, 1.0, 1e-13) << ip << " " << cp;
            EXPECT_TRUE(std::isfinite(g.d.psxyz.Z) && std::isfinite(g.d.psxyz.Sa)) << ip << " " << cp;
        }
    }
}

// Thirty stations, a small scale: the c norm's product over 435 pairs is far
// beyond the range of a double at every node. Its logarithm must still be the
// sum of the logarithms of the factors, and the density a proper one.
TEST(ProbNorms, CauchyProductBeyondTheDoubleRange)
{
    PdfGrid g(5, 4, 3, 1, 1, 1, 30);
    ASSERT_TRUE(g.ok);
    g.random_tables(21, 1.6e9, 6.0);
    const double cp = 0.01;
    std::vector<double> L(g.d.Ng), ref(g.d.Ng);
    unsigned long best = 0;
    for (unsigned long n = 0; n < g.d.Ng; n++) {
        for (int i = 0; i < 30; i++)
            for (int k = i + 1; k < 30; k++) {
                const double d = (g.tab[i][n] - g.tab[k][n]) / cp;
                ref[n] += std::log1p(d * d);
            }
        if (ref[n] < ref[best]) best = n;
    }
    ASSERT_TRUE(kernel_grid(HLK_LIKE_C, g.d, cp, L.data()));
    for (unsigned long n = 0; n < g.d.Ng; n++) {
        ASSERT_GT(ref[n], 800.0);  // exp of this is not a double
        ASSERT_NEAR(ctf(&g.d, n, cp), ref[n], 1e-12 * ref[n]) << n;
        ASSERT_NEAR(L[n], ref[n], 1e-12 * ref[n]) << n;
    }
    g.d.ia = 'n', g.d.ip = 'c';
    select_norms(&g.d);
    aposteriori_pdf(&g.d, &g.d.psxyz, cp);
    pdf_pxyz(&g.d.psxyz, &g.d);
    double sum = 0.0;
    for (unsigned long n = 0; n < g.d.Ng; n++) sum += g.d.psxyz.pdf[n];
    EXPECT_NEAR(sum, 1.0, 1e-13);
    EXPECT_TRUE(std::isfinite(g.d.psxyz.Z));
    EXPECT_NEAR(g.d.psxyz.Sa, ref[best] / 29.0, 1e-12 * ref[best]);
    EXPECT_EQ(g.d.psxyz.mll[0], g.x(best));
    EXPECT_EQ(g.d.psxyz.mll[1], g.y(best));
    EXPECT_EQ(g.d.psxyz.mll[2], g.z(best));
}

// Arrival times whose implied origin times differ by the same amounts at
// every node give one misfit everywhere: a uniform density.
void uniform_tables(PdfGrid &g)
{
    for (int s = 0; s < g.d.Ns; s++)
        for (unsigned long n = 0; n < g.d.Ng; n++) g.tab[s][n] = 0.5 * s + 0.125 * n;
}

TEST(ProbJoint, UniformMisfitGivesUniformDensity)
{
    PdfGrid g(6, 5, 4, 2.0, 1.0, 0.5, 4, -3.0, 1.0, 2.0);
    ASSERT_TRUE(g.ok);
    uniform_tables(g);
    g.d.ia = 'n', g.d.ip = 'g';
    select_norms(&g.d);
    const double cp = 1.5, dv = 1.0, Ng = 120;
    // six pairs of differences 0.5, 1, 1.5, 0.5, 1, 0.5 -> sum of squares 5
    const double S = 5.0 / (cp * cp) / 3.0;
    aposteriori_pdf(&g.d, &g.d.psxyz, cp);
    EXPECT_NEAR(g.d.psxyz.Sa, S, 1e-15);
    EXPECT_NEAR(g.d.psxyz.Z, std::log(Ng * dv) - S, 1e-13);
    EXPECT_NEAR(g.d.psxyz.H, std::log(Ng * dv), 1e-13);
    for (unsigned long n = 0; n < g.d.Ng; n++)
        ASSERT_NEAR(g.d.psxyz.pdf[n], 1.0 / (Ng * dv), 1e-15);

    for (int th : {1, many_threads()})
        with_threads(th, [&] {
            pdf_pxyz(&g.d.psxyz, &g.d);
            EXPECT_EQ(g.d.psxyz.mll[0], -3.0) << th;  // the first node
            EXPECT_EQ(g.d.psxyz.mll[1], 1.0);
            EXPECT_EQ(g.d.psxyz.mll[2], 2.0);
            EXPECT_NEAR(g.d.psxyz.avr[0], -3.0 + 2.0 * 2.5, 1e-12);
            EXPECT_NEAR(g.d.psxyz.avr[1], 1.0 + 2.0, 1e-12);
            EXPECT_NEAR(g.d.psxyz.avr[2], 2.0 + 0.75, 1e-12);
            EXPECT_NEAR(g.d.psxyz.var[0], 2.0 * std::sqrt((36.0 - 1.0) / 12.0), 1e-12);
            EXPECT_NEAR(g.d.psxyz.var[1], 1.0 * std::sqrt((25.0 - 1.0) / 12.0), 1e-12);
            EXPECT_NEAR(g.d.psxyz.var[2], 0.5 * std::sqrt((16.0 - 1.0) / 12.0), 1e-12);
            for (int c = 3; c < 6; c++) EXPECT_NEAR(g.d.psxyz.var[c], 0.0, 1e-12);
        });
}

TEST(ProbJoint, SingleNodeGrid)
{
    PdfGrid g(1, 1, 1, 2.0, 3.0, 0.25, 3);
    ASSERT_TRUE(g.ok);
    g.tab[0][0] = 1.0, g.tab[1][0] = 2.0, g.tab[2][0] = 4.0;
    g.d.ia = 'g', g.d.ip = 'l';
    g.d.xa = 4.0;  // one Cme from the node along X
    select_norms(&g.d);
    const double dv = 1.5;
    aposteriori_pdf(&g.d, &g.d.psxyz, 2.0);
    // prior 0.5 (4/10)^2; pair differences 1, 3, 2 over Cp = 2, halved by Ns - 1
    EXPECT_NEAR(g.d.psxyz.Sa, 0.5 * 0.16 + 6.0 / 2.0 / 2.0, 1e-15);
    EXPECT_DOUBLE_EQ(g.d.psxyz.pdf[0], 1.0 / dv);
    EXPECT_NEAR(g.d.psxyz.Z, std::log(dv) - g.d.psxyz.Sa, 1e-15);
    EXPECT_NEAR(g.d.psxyz.H, std::log(dv), 1e-15);
}

// The node of smallest misfit carries the largest density; a prior and the
// likelihood add; the misfit minimum is that of the evaluated scale only.
TEST(ProbJoint, BestNodeHasLargestDensityAndEvidenceMatchesSum)
{
    PdfGrid g(9, 8, 7, 1.0, 1.5, 2.0, 5);
    ASSERT_TRUE(g.ok);
    g.random_tables(7, 100.0, 3.0);
    g.d.ia = 'm', g.d.ip = 'c';
    g.d.xa = 3.0, g.d.ya = 4.0, g.d.za = 5.0, g.d.cme = 2.0, g.d.cmz = 3.0;
    select_norms(&g.d);
    const double cp = 0.8, dv = 3.0;
    double smin = 0.0;
    const double lnZ = create_pdf(&g.d, cp, g.d.psxyz.pdf, &smin);
    // brute force from the norm functions
    double Smin = 1e300, best = 0;
    std::vector<double> S(g.d.Ng);
    const double ta[3] = {3.0, 4.0, 5.0}, c[3] = {2.0, 2.0, 3.0};
    for (unsigned long n = 0; n < g.d.Ng; n++) {
        const double x[3] = {g.x(n), g.y(n), g.z(n)};
        S[n] = mpdf(3, ta, x, c) + ctf(&g.d, n, cp) / 4.0;
        if (S[n] < Smin) Smin = S[n], best = (double)n;
    }
    double Z = 0.0;
    for (unsigned long n = 0; n < g.d.Ng; n++) Z += std::exp(-S[n]) * dv;
    EXPECT_NEAR(smin, Smin, 1e-12 * std::fabs(Smin));
    EXPECT_NEAR(lnZ, std::log(Z), 1e-11);
    double sum = 0.0, pmax = 0.0;
    unsigned long nmax = 0;
    for (unsigned long n = 0; n < g.d.Ng; n++) {
        sum += g.d.psxyz.pdf[n] * dv;
        EXPECT_NEAR(g.d.psxyz.pdf[n], std::exp(-S[n]) / Z, 1e-11 * std::exp(-S[n]) / Z);
        if (g.d.psxyz.pdf[n] > pmax) pmax = g.d.psxyz.pdf[n], nmax = n;
    }
    EXPECT_NEAR(sum, 1.0, 1e-13);
    EXPECT_EQ((double)nmax, best);
}

// Every pass of the stage gives the same bits at 1, 2, 3 and many threads:
// the density and its evidence and smallest misfit, entropy and Fisher
// information (four sides), the estimates, the six marginals and every row
// of a Cp scan, for a priori and likelihood norms of each kind, the last
// pair coarse to fine. The grid holds 40 blocks of the node sums and
// is large enough for a team of several threads in each pass.
TEST(ProbJoint, EveryPassSameBitsAtEveryThreadCount)
{
    PdfGrid g(48, 30, 28, 0.5, 0.5, 0.5, 8);
    ASSERT_TRUE(g.ok);
    g.random_tables(11, 5e8, 2.0);
    g.scan({2.0});
    struct Case {
        char ia, ip;
        int pcf;
    } cases[] = {{'l', 'g', 0}, {'g', 'l', 0}, {'c', 'm', 0}, {'n', 'c', 1}};
    for (const Case &c : cases) {
        g.d.ia = c.ia, g.d.ip = c.ip, g.d.pcf = c.pcf;
        g.d.cp = 1.1, g.d.im = 1, g.d.fid = 2, g.d.fih = 0.02;
        g.d.xa = 12.0, g.d.ya = 10.0, g.d.za = 9.0;
        std::vector<double> one;
        for (int th : {1, 2, 3, many_threads()}) {
            std::vector<double> got;
            with_threads(th, [&] {
                for (Pdf *m : {&g.d.psx, &g.d.psy, &g.d.psz, &g.d.psxy, &g.d.psxz, &g.d.psyz})
                    std::memset(m->pdf, 0, m->Np * sizeof(double));  // the marginals add into their cells
                ASSERT_EQ(build_pdf(&g.d), 0);
            });
            for (const Pdf *m : {&g.d.psxyz, &g.d.psx, &g.d.psy, &g.d.psz, &g.d.psxy, &g.d.psxz, &g.d.psyz}) {
                got.insert(got.end(), m->pdf, m->pdf + m->Np);
                got.insert(got.end(), {m->Z, m->H, m->F, m->pmll, m->pavr, m->Sa});
                got.insert(got.end(), m->mll, m->mll + 3);
                got.insert(got.end(), m->avr, m->avr + 3);
                got.insert(got.end(), m->var, m->var + 6);
            }
            for (const CPS &row : g.rows)
                got.insert(got.end(), {row.H, row.Z, row.F, row.ex, row.ey, row.ez, row.R});
            if (th == 1) {
                one = got;
                continue;
            }
            const size_t at = first_bit_difference(got, one);
            EXPECT_EQ(at, one.size()) << "norms " << c.ia << c.ip << " pcf " << c.pcf << " threads " << th
                                      << ": value " << at;
        }
    }
}

// A grid of 405 nodes is far below the work that pays for a second thread:
// every pass of the stage, the scan rows, marginals and Fisher sides
// included, runs on one thread whatever the thread setting, so all threads
// give the bits of one.
TEST(ProbJoint, TinyGridRunsOnOneThreadAtAnyThreadSetting)
{
    PdfGrid g(9, 9, 5, 0.5, 0.5, 0.5, 10);
    ASSERT_TRUE(g.ok);
    g.random_tables(21, 40.0, 3.0);
    std::vector<double> cps;
    for (int i = 0; i < 200; i++) cps.push_back(0.2 + 0.01 * i);
    g.scan(cps);
    g.d.ia = 'g', g.d.ip = 'l', g.d.cp = 0.7, g.d.im = 1, g.d.fid = 1, g.d.fih = 0.02;
    g.d.xa = 2.0, g.d.ya = 1.5, g.d.za = 1.0;
    struct Run {
        std::vector<double> joint, mx, mxz, rows;
        double est[12];
    } run[2];
    const int threads[2] = {1, many_threads()};
    for (int r = 0; r < 2; r++)
        with_threads(threads[r], [&] {
            for (Pdf *m : {&g.d.psx, &g.d.psy, &g.d.psz, &g.d.psxy, &g.d.psxz, &g.d.psyz})
                std::memset(m->pdf, 0, m->Np * sizeof(double));  // the marginals add into their cells
            ASSERT_EQ(build_pdf(&g.d), 0);
            run[r].joint.assign(g.d.psxyz.pdf, g.d.psxyz.pdf + g.d.Ng);
            run[r].mx.assign(g.d.psx.pdf, g.d.psx.pdf + g.d.psx.Np);
            run[r].mxz.assign(g.d.psxz.pdf, g.d.psxz.pdf + g.d.psxz.Np);
            for (const CPS &row : g.rows)
                for (double v : {row.H, row.Z, row.F, row.ex, row.ey, row.ez, row.R}) run[r].rows.push_back(v);
            const Pdf &j = g.d.psxyz;
            const double est[12] = {j.Z, j.H, j.F, j.avr[0], j.avr[1], j.avr[2],
                                    j.var[0], j.var[1], j.var[2], j.var[3], j.var[4], j.var[5]};
            std::memcpy(run[r].est, est, sizeof est);
        });
    EXPECT_TRUE(run[0].joint == run[1].joint);
    EXPECT_TRUE(run[0].mx == run[1].mx);
    EXPECT_TRUE(run[0].mxz == run[1].mxz);
    EXPECT_TRUE(run[0].rows == run[1].rows);
    for (int i = 0; i < 12; i++) EXPECT_EQ(run[0].est[i], run[1].est[i]) << i;
}

// Without memory for the likelihood kernel's plan (the first allocation of an
// evaluation) the likelihood norm runs per node by its pairwise definition:
// the same density up to rounding, and the memory figure back where it was.
TEST(ProbJoint, RefusedKernelPlanRunsTheNormPerNode)
{
    PdfGrid g(23, 7, 5, 1.0, 1.0, 1.0, 9);
    ASSERT_TRUE(g.ok);
    g.random_tables(13, 1e9, 2.0);
    for (char ip : {'l', 'g', 'c', 'm'}) {
        g.d.ia = 'g', g.d.ip = ip;
        g.d.xa = 11.0, g.d.ya = 3.0, g.d.za = 2.0;
        select_norms(&g.d);
        const double mem = g.d.mem;
        std::vector<double> fast(g.d.Ng), slow(g.d.Ng);
        double sf = 0, ss = 0;
        const double zf = create_pdf(&g.d, 1.1, fast.data(), &sf);
        EXPECT_EQ(g.d.mem, mem) << ip;
        X_alloc_fail_nth(1);
        const double zs = create_pdf(&g.d, 1.1, slow.data(), &ss);
        X_alloc_fail_nth(0);
        EXPECT_EQ(g.d.mem, mem) << ip;
        EXPECT_NEAR(zs, zf, 1e-12 * std::fabs(zf)) << ip;
        EXPECT_NEAR(ss, sf, 1e-12 * std::fabs(sf)) << ip;
        for (unsigned long n = 0; n < g.d.Ng; n++) ASSERT_NEAR(slow[n], fast[n], 1e-11 * fast[n]) << ip;
    }
}

// Equal maxima on several nodes: the lowest node number, at any thread count.
TEST(ProbEstimates, EqualMaximaGiveLowestNode)
{
    PdfGrid g(40, 30, 20, 1.0, 1.0, 1.0, 3);
    ASSERT_TRUE(g.ok);
    double *p = g.d.psxyz.pdf;
    for (unsigned long n = 0; n < g.d.Ng; n++) p[n] = 1e-6;
    const unsigned long peaks[] = {g.node(3, 29, 19), g.node(5, 2, 7), g.node(39, 0, 11)};
    for (unsigned long n : peaks) p[n] = 0.25;
    for (int th : {1, 2, 3, many_threads()})
        with_threads(th, [&] {
            pdf_pxyz(&g.d.psxyz, &g.d);
            EXPECT_EQ(g.d.psxyz.mll[0], 5.0) << th;
            EXPECT_EQ(g.d.psxyz.mll[1], 2.0);
            EXPECT_EQ(g.d.psxyz.mll[2], 7.0);
            EXPECT_EQ(g.d.psxyz.pmll, 0.25);
        });
}

TEST(ProbEstimates, DensityOnOneNode)
{
    PdfGrid g(5, 4, 3, 2.0, 1.0, 0.5, 3, 10.0);
    ASSERT_TRUE(g.ok);
    const unsigned long n0 = g.node(3, 1, 2);
    g.d.psxyz.pdf[n0] = 1.0;
    pdf_pxyz(&g.d.psxyz, &g.d);
    const Pdf &p = g.d.psxyz;
    EXPECT_EQ(p.mll[0], 16.0);
    EXPECT_EQ(p.mll[1], 1.0);
    EXPECT_EQ(p.mll[2], 1.0);
    EXPECT_EQ(p.avr[0], 16.0);
    EXPECT_EQ(p.avr[1], 1.0);
    EXPECT_EQ(p.avr[2], 1.0);
    for (int a = 0; a < 3; a++) EXPECT_EQ(p.var[a], 0.0);
    // No correlation exists with an axis of no spread: 0, not 0/0.
    for (int a = 3; a < 6; a++) EXPECT_EQ(p.var[a], 0.0);
    for (int a = 0; a < 3; a++) EXPECT_TRUE(pdf_axis_collapsed(&g.d, &p, a));
}

// A density on one node whose mean carries rounding (coordinates of 1e6, a
// cell volume whose inverse is not exact) has spreads of a few ulps, not 0:
// still one node, so still no correlation; a density on two nodes, however
// unequal, has a spread and a correlation.
TEST(ProbEstimates, CollapsedAxisAtTheRoundingLevelOfItsCoordinates)
{
    PdfGrid g(5, 4, 3, 3.0, 3.0, 3.0, 3, 1e6, 2e6, 10.0);
    ASSERT_TRUE(g.ok);
    const double dv = 27.0;
    g.d.psxyz.pdf[g.node(3, 1, 2)] = 1.0 / dv;
    pdf_pxyz(&g.d.psxyz, &g.d);
    for (int a = 0; a < 3; a++) EXPECT_TRUE(pdf_axis_collapsed(&g.d, &g.d.psxyz, a)) << g.d.psxyz.var[a];
    for (int a = 3; a < 6; a++) EXPECT_EQ(g.d.psxyz.var[a], 0.0);

    g.d.psxyz.pdf[g.node(3, 1, 2)] = (1.0 - 1e-9) / dv;
    g.d.psxyz.pdf[g.node(4, 2, 2)] = 1e-9 / dv;
    pdf_pxyz(&g.d.psxyz, &g.d);
    EXPECT_FALSE(pdf_axis_collapsed(&g.d, &g.d.psxyz, 0));
    EXPECT_FALSE(pdf_axis_collapsed(&g.d, &g.d.psxyz, 1));
    EXPECT_TRUE(pdf_axis_collapsed(&g.d, &g.d.psxyz, 2));
    EXPECT_NEAR(g.d.psxyz.var[3], 1.0, 1e-6);
    EXPECT_EQ(g.d.psxyz.var[4], 0.0);
}

TEST(ProbEstimates, SingleNodeAlongX)
{
    PdfGrid g(1, 4, 3, 2.5, 1.0, 1.0, 3);
    ASSERT_TRUE(g.ok);
    g.random_tables(3, 0.0, 1.0);
    select_norms(&g.d);
    aposteriori_pdf(&g.d, &g.d.psxyz, 1.0);
    pdf_pxyz(&g.d.psxyz, &g.d);
    pdf_px(&g.d.psx, &g.d);
    EXPECT_DOUBLE_EQ(g.d.psx.pdf[0], 1.0 / 2.5);
    EXPECT_EQ(g.d.psx.var[0], 0.0);
    EXPECT_EQ(g.d.psxyz.var[3], 0.0);
    EXPECT_EQ(g.d.psxyz.var[4], 0.0);
    EXPECT_TRUE(std::isfinite(g.d.psxyz.var[5]));
    EXPECT_NE(g.d.psxyz.var[5], 0.0);
}

// Brute-force marginal of a joint density over the axes not kept.
std::vector<double> brute_marginal(const PdfGrid &g, bool kx, bool ky, bool kz)
{
    const int Nx = kx ? g.d.Nx : 1, Ny = ky ? g.d.Ny : 1;
    const int Nz = kz ? g.d.Nz : 1;
    std::vector<double> m((size_t)Nx * Ny * Nz, 0.0);
    double sum = 0.0;
    const double cell = (kx ? g.d.dx : 1.0) * (ky ? g.d.dy : 1.0) * (kz ? g.d.dz : 1.0);
    for (unsigned long n = 0; n < g.d.Ng; n++) {
        const int i = kx ? g.ix[n] : 0, j = ky ? g.iy[n] : 0, k = kz ? g.iz[n] : 0;
        m[i + (size_t)Nx * (j + (size_t)Ny * k)] += g.d.psxyz.pdf[n];
    }
    for (double v : m) sum += v * cell;
    for (double &v : m) v /= sum;
    return m;
}

TEST(ProbMarginals, IntegrateToOneAndEqualSumsOfTheJoint)
{
    for (int th : {1, many_threads()}) {
        PdfGrid g(13, 11, 9, 0.5, 2.0, 1.5, 6, -2.0, 3.0, 0.0);
        ASSERT_TRUE(g.ok);
        g.random_tables(5, 20.0, 4.0);
        g.d.ia = 'g', g.d.ip = 'g';
        g.d.xa = 1.0, g.d.ya = 12.0, g.d.za = 6.0, g.d.cme = 3.0, g.d.cmz = 4.0;
        select_norms(&g.d);
        with_threads(th, [&] {
            aposteriori_pdf(&g.d, &g.d.psxyz, 2.0);
            pdf_pxyz(&g.d.psxyz, &g.d);
            pdf_px(&g.d.psx, &g.d);
            pdf_py(&g.d.psy, &g.d);
            pdf_pz(&g.d.psz, &g.d);
            pdf_pxy(&g.d.psxy, &g.d);
            pdf_pxz(&g.d.psxz, &g.d);
            pdf_pyz(&g.d.psyz, &g.d);
        });
        struct Case {
            const Pdf *p;
            bool kx, ky, kz;
            double cell;
            int a, b;  // axes of the marginal's maximum (b < 0: 1-D)
        } cases[] = {
            {&g.d.psx, true, false, false, 0.5, 0, -1},
            {&g.d.psy, false, true, false, 2.0, 1, -1},
            {&g.d.psz, false, false, true, 1.5, 2, -1},
            {&g.d.psxy, true, true, false, 1.0, 0, 1},
            {&g.d.psxz, true, false, true, 0.75, 0, 2},
            {&g.d.psyz, false, true, true, 3.0, 1, 2},
        };
        const double *axes[3] = {g.xg.data(), g.yg.data(), g.zg.data()};
        for (const Case &k : cases) {
            const std::vector<double> m = brute_marginal(g, k.kx, k.ky, k.kz);
            ASSERT_EQ(m.size(), k.p->Np);
            double sum = 0.0, best = 0.0;
            size_t ib = 0;
            for (size_t c = 0; c < m.size(); c++) {
                sum += k.p->pdf[c] * k.cell;
                ASSERT_NEAR(k.p->pdf[c], m[c], 1e-12 * m[c] + 1e-300) << th << " cell " << c;
                if (m[c] > best) best = m[c], ib = c;
            }
            EXPECT_NEAR(sum, 1.0, 1e-13);
            EXPECT_NEAR(k.p->pmll, best, 1e-12 * best);
            const int na = k.p->N[k.a];
            EXPECT_EQ(k.p->mll[k.a], axes[k.a][ib % na]);
            if (k.b >= 0) {
                EXPECT_EQ(k.p->mll[k.b], axes[k.b][ib / na]);
            }
            EXPECT_EQ(k.p->avr[k.a], g.d.psxyz.avr[k.a]);
            EXPECT_EQ(k.p->var[k.a], g.d.psxyz.var[k.a]);
        }
        EXPECT_EQ(g.d.psxy.var[3], g.d.psxyz.var[3]);
        EXPECT_EQ(g.d.psxz.var[4], g.d.psxyz.var[4]);
        EXPECT_EQ(g.d.psyz.var[5], g.d.psxyz.var[5]);
        EXPECT_EQ(g.d.psx.mll[1], 0.0);  // axes a marginal does not cover stay 0
        EXPECT_EQ(g.d.psxy.mll[2], 0.0);
    }
}

TEST(ProbMarginals, ValueAtTheAveragePoint)
{
    PdfGrid g(4, 3, 2, 2.0, 1.0, 1.0, 3, 1.0);
    ASSERT_TRUE(g.ok);
    for (unsigned long n = 0; n < g.d.Ng; n++) g.d.psxyz.pdf[n] = 1.0 + (double)n;
    // on the node x = 5 (index 2): the marginal's value there
    g.d.psxyz.avr[0] = 5.0;
    pdf_px(&g.d.psx, &g.d);
    EXPECT_EQ(g.d.psx.pavr, g.d.psx.pdf[2]);
    // between nodes 1 and 2, a quarter of the way: linear interpolation
    std::memset(g.d.psx.pdf, 0, 4 * sizeof(double));
    g.d.psxyz.avr[0] = 3.5;
    pdf_px(&g.d.psx, &g.d);
    const double *q = g.d.psx.pdf;
    EXPECT_NEAR(g.d.psx.pavr, q[1] + (q[2] - q[1]) * 0.25, 1e-15);
    // outside the axis: the end value
    std::memset(g.d.psx.pdf, 0, 4 * sizeof(double));
    g.d.psxyz.avr[0] = -7.0;
    pdf_px(&g.d.psx, &g.d);
    EXPECT_EQ(g.d.psx.pavr, g.d.psx.pdf[0]);
}

// marginal_pdf (switch "-m") is the six marginals of psxyz, each with the
// origin time and residuals at its own points: the same records as the six
// routines and post_residua called one by one.
TEST(ProbMarginals, AllSixWithTheirResiduals)
{
    PdfGrid g(9, 8, 7, 1.0, 0.5, 2.0, 5), h(9, 8, 7, 1.0, 0.5, 2.0, 5);
    ASSERT_TRUE(g.ok && h.ok);
    for (PdfGrid *q : {&g, &h}) {
        q->random_tables(23, 40.0, 2.0);
        q->d.ip = 'g', q->d.ia = 'n';
        select_norms(&q->d);
        aposteriori_pdf(&q->d, &q->d.psxyz, 1.5);
        pdf_pxyz(&q->d.psxyz, &q->d);
    }
    marginal_pdf(&g.d);
    struct Case {
        Pdf Data::*rec;
        void (*fn)(Pdf *, Data *);
    } cases[] = {{&Data::psx, pdf_px},   {&Data::psy, pdf_py},   {&Data::psz, pdf_pz},
                 {&Data::psxy, pdf_pxy}, {&Data::psxz, pdf_pxz}, {&Data::psyz, pdf_pyz}};
    for (const Case &k : cases) {
        Pdf &a = g.d.*k.rec, &b = h.d.*k.rec;
        k.fn(&b, &h.d);
        post_residua(&h.d, &b, 0);
        ASSERT_EQ(a.Np, b.Np);
        EXPECT_EQ(std::memcmp(a.pdf, b.pdf, a.Np * sizeof(double)), 0);
        for (int c = 0; c < 3; c++) EXPECT_EQ(a.mll[c], b.mll[c]);
        EXPECT_EQ(a.pavr, b.pavr);
        EXPECT_EQ(a.To_ml, b.To_ml);
        EXPECT_EQ(a.Rms_ml, b.Rms_ml);
        EXPECT_EQ(a.To_av, b.To_av);
        EXPECT_GT(a.Rms_ml, 0.0);
    }
}

TEST(ProbMarginals, PlaneValueAtAPoint)
{
    // a 3 x 2 plane with unit spacing from (0, 10)
    double v[6] = {1.0, 2.0, 4.0, 8.0, 16.0, 32.0};
    Pdf p{};
    p.pdf = v;
    const double x1[3] = {0.0, 1.0, 2.0}, x2[2] = {10.0, 11.0};
    auto at = [&](double a, double b) { return pdf_avr_2D(&p, a, b, x1, x2, 1, 1, 0, 10, 3, 2); };
    EXPECT_EQ(at(1.0, 11.0), v[1 + 3]);  // on a node: that cell
    EXPECT_EQ(at(2.0, 10.0), v[2]);
    // on the node line x1 = 1 a quarter of the way: weights 1/0.25 and 1/0.75
    EXPECT_NEAR(at(1.0, 10.25), (v[1] / 0.25 + v[4] / 0.75) / (1 / 0.25 + 1 / 0.75), 1e-13);
    // the cell centre: the four corners weigh the same
    EXPECT_NEAR(at(0.5, 10.5), (v[0] + v[1] + v[3] + v[4]) / 4.0, 1e-13);
    // an off-centre point: inverse-distance weights
    const double a = 1.2, b = 10.9;
    const double l1 = std::hypot(0.2, 0.9), l2 = std::hypot(0.2, 0.1), l3 = std::hypot(0.8, 0.1),
                 l4 = std::hypot(0.8, 0.9);
    const double want = (v[1] / l1 + v[4] / l2 + v[5] / l3 + v[2] / l4) / (1 / l1 + 1 / l2 + 1 / l3 + 1 / l4);
    EXPECT_NEAR(at(a, b), want, 1e-13);
}

TEST(ProbInfo, EntropyOfUniformAndOneNodeDensities)
{
    PdfGrid g(5, 4, 3, 0.5, 2.0, 3.0, 3);
    ASSERT_TRUE(g.ok);
    const double dv = 3.0, Ng = 60;
    std::vector<double> p(g.d.Ng, 1.0 / (Ng * dv));
    EXPECT_NEAR(apost_entropy(&g.d, p.data(), p.data()), std::log(Ng * dv), 1e-13);
    std::fill(p.begin(), p.end(), 0.0);
    p[17] = 1.0 / dv;
    EXPECT_NEAR(apost_entropy(&g.d, p.data(), p.data()), std::log(dv), 1e-15);
}

TEST(ProbInfo, FisherOffAllocatesNothing)
{
    PdfGrid g(4, 4, 4, 1, 1, 1, 3);
    ASSERT_TRUE(g.ok);
    g.random_tables(2, 0.0, 3.0);
    select_norms(&g.d);
    aposteriori_pdf(&g.d, &g.d.psxyz, 1.0);
    EXPECT_EQ(g.d.psxyz.F, 0.0);
    EXPECT_EQ(g.d.fif, 0);
    EXPECT_EQ(g.d.fst[0], nullptr);
    EXPECT_EQ(g.d.fi_err, nullptr);
}

// Likelihood 0 everywhere: the density does not depend on Cp and F = 0 for
// both schemes (the weights of each add up to 0).
TEST(ProbInfo, FisherIsZeroWhenTheLikelihoodVanishes)
{
    for (int fid : {1, 2, 3, -1}) {
        PdfGrid g(6, 5, 4, 1, 1, 1, 4);
        ASSERT_TRUE(g.ok);
        for (auto &t : g.tab)
            for (unsigned long n = 0; n < g.d.Ng; n++) t[n] = 0.01 * n;
        g.d.ia = 'g', g.d.ip = 'l', g.d.cme = g.d.cmz = 2.0, g.d.xa = 2.0;
        g.d.fid = fid;
        select_norms(&g.d);
        aposteriori_pdf(&g.d, &g.d.psxyz, g.d.cp);
        EXPECT_NEAR(g.d.psxyz.F, 0.0, 1e-24) << fid;
        EXPECT_EQ(g.d.fif, 1);
        EXPECT_STREQ(g.d.fi_err, "cp/100");
        EXPECT_NE(g.d.fst[1], nullptr);
        if (fid == 2) EXPECT_NE(g.d.fst[3], nullptr);
        else EXPECT_EQ(g.d.fst[2], nullptr);
    }
}

// With the g likelihood and a uniform prior, ln p(n) = -G(n)/((Ns-1) cp^2) - ln(..),
// so d ln p / d cp = 2/((Ns-1) cp^3) * (G(n) - E[G]) and F is the variance
// of that under p: an exact value the finite differences must approach, the
// four-evaluation scheme much closer than the two-evaluation one.
TEST(ProbInfo, FisherApproachesTheAnalyticValue)
{
    double err[3] = {0, 0, 0};
    double exact = 0;
    for (int fid : {1, 2}) {
        PdfGrid g(8, 7, 6, 1, 1, 1, 5);
        ASSERT_TRUE(g.ok);
        g.random_tables(9, 0.0, 1.5);
        g.d.ia = 'n', g.d.ip = 'g', g.d.fid = fid, g.d.fih = 0.01, g.d.cp = 0.9;
        select_norms(&g.d);
        aposteriori_pdf(&g.d, &g.d.psxyz, g.d.cp);
        const double cp = g.d.cp, k = 2.0 / (4.0 * cp * cp * cp);
        double eg = 0, eg2 = 0;
        for (unsigned long n = 0; n < g.d.Ng; n++) {
            const double G = gtf(&g.d, n, 1.0), p = g.d.psxyz.pdf[n];
            eg += G * p, eg2 += G * G * p;
        }
        exact = k * k * (eg2 - eg * eg);
        err[fid] = std::fabs(g.d.psxyz.F - exact) / exact;
        EXPECT_EQ(g.d.fi_err, nullptr);
    }
    EXPECT_GT(exact, 0.1);
    EXPECT_LT(err[1], 1e-3);
    EXPECT_LT(err[2], 1e-6);
    EXPECT_LT(err[2], err[1]);
}

TEST(ProbInfo, FisherMemoryFailureSkipsForTheRestOfTheRun)
{
    PdfGrid g(3, 3, 3, 1, 1, 1, 3);
    ASSERT_TRUE(g.ok);
    g.d.fid = 1;
    const unsigned long Ng = g.d.Ng;
    g.d.Ng = ~0UL / 4;  // no system gives this many doubles
    EXPECT_EQ(fisherFD(&g.d, &g.d.psxyz, 1.0), 0.0);
    g.d.Ng = Ng;
    EXPECT_EQ(g.d.fif, -1);
    EXPECT_STREQ(g.d.fi_err, "Skipped F calculation: (memory exhausted)");
    EXPECT_EQ(fisherFD(&g.d, &g.d.psxyz, 1.0), 0.0);
    EXPECT_EQ(g.d.fst[0], nullptr);
}

// A scan value whose side scales would not be positive has no derivative:
// F is 0 for it, while the other values keep theirs.
TEST(ProbInfo, FisherSkipsNonPositiveSideScales)
{
    PdfGrid g(5, 5, 5, 1, 1, 1, 4);
    ASSERT_TRUE(g.ok);
    g.random_tables(4, 0.0, 2.0);
    g.d.ip = 'g', g.d.fid = 2, g.d.fih = 0.2, g.d.cp = 1.0;  // h = 0.2, sides at cp +-0.2, +-0.4
    select_norms(&g.d);
    aposteriori_pdf(&g.d, &g.d.psxyz, 1.0);
    EXPECT_GT(g.d.psxyz.F, 0.0);
    aposteriori_pdf(&g.d, &g.d.psa, 0.45);
    EXPECT_GT(g.d.psa.F, 0.0);
    aposteriori_pdf(&g.d, &g.d.psa, 0.4);  // the -2h side would be at scale 0
    EXPECT_EQ(g.d.psa.F, 0.0);
    EXPECT_TRUE(std::isfinite(g.d.psa.Z));
    EXPECT_EQ(g.d.fif, 1);
    EXPECT_EQ(g.d.fi_err, nullptr);
}

// Exact times of an event at node (2, 2, 2) and a tight Gaussian prior around
// (9, 7, 5): small Cp values follow the data, large ones the prior, so the
// maximum-likelihood point moves along the scan.
void scan_fixture(PdfGrid &g)
{
    const double sx[5] = {0, 11, 0, 11, 5}, sy[5] = {0, 0, 9, 9, 4}, sz[5] = {0, 0, 0, 7, 7};
    for (int s = 0; s < 5; s++) g.xs[s] = sx[s], g.ys[s] = sy[s], g.zs[s] = sz[s];
    g.analytic_tables(3.0, 2.0, 2.0, 2.0, 50.0);
    g.d.ip = 'g', g.d.ia = 'g', g.d.cme = 1.5, g.d.cmz = 1.5, g.d.xa = 9, g.d.ya = 7, g.d.za = 5;
    g.d.cp = 0.5, g.d.fid = 1;
}

TEST(ProbScan, ValueEqualToTheRunCpRepeatsTheMainRow)
{
    PdfGrid g(12, 10, 8, 1, 1, 1, 5);
    ASSERT_TRUE(g.ok);
    scan_fixture(g);
    g.scan({0.05, 0.5, 2.0, 20.0});
    ASSERT_EQ(build_pdf(&g.d), 0);
    const Pdf &m = g.d.psxyz;
    const CPS &r = g.rows[1];
    EXPECT_EQ(r.Cp, 0.5);
    EXPECT_EQ(r.H, m.H);
    EXPECT_EQ(r.Z, m.Z);
    EXPECT_EQ(r.F, m.F);
    EXPECT_EQ(r.x, m.mll[0]);
    EXPECT_EQ(r.y, m.mll[1]);
    EXPECT_EQ(r.z, m.mll[2]);
    EXPECT_EQ(r.t, m.To_ml);
    EXPECT_EQ(r.R, m.Rms_ml);
    EXPECT_EQ(r.ex, m.var[0]);
    EXPECT_EQ(r.ey, m.var[1]);
    EXPECT_EQ(r.ez, m.var[2]);
    EXPECT_GT(m.F, 0.0);
    for (const CPS &k : g.rows) EXPECT_GT(k.F, 0.0) << k.Cp;
    // every row has the maximum of its own distribution: the first the
    // event, the last (whose density psa still holds) the brute-force
    // maximum, which has moved to the prior's side
    EXPECT_EQ(g.rows[0].x, 2.0);
    EXPECT_EQ(g.rows[0].y, 2.0);
    EXPECT_EQ(g.rows[0].z, 2.0);
    unsigned long best = 0;
    for (unsigned long n = 0; n < g.d.Ng; n++)
        if (g.d.psa.pdf[n] > g.d.psa.pdf[best]) best = n;
    EXPECT_EQ(g.rows[3].x, g.x(best));
    EXPECT_EQ(g.rows[3].y, g.y(best));
    EXPECT_EQ(g.rows[3].z, g.z(best));
    EXPECT_GT(g.rows[3].x, 5.0);
    // the main result is the one a run without the scan gives
    PdfGrid h(12, 10, 8, 1, 1, 1, 5);
    ASSERT_TRUE(h.ok);
    scan_fixture(h);
    ASSERT_EQ(build_pdf(&h.d), 0);
    EXPECT_EQ(h.d.psxyz.Sa, m.Sa);
    EXPECT_EQ(h.d.psxyz.Z, m.Z);
    EXPECT_EQ(h.d.psxyz.H, m.H);
    EXPECT_EQ(h.d.psxyz.F, m.F);
    for (int a = 0; a < 3; a++) {
        EXPECT_EQ(h.d.psxyz.mll[a], m.mll[a]);
        EXPECT_EQ(h.d.psxyz.avr[a], m.avr[a]);
    }
}

TEST(ProbScan, NothingWithoutRows)
{
    PdfGrid g(3, 3, 3, 1, 1, 1, 3);
    ASSERT_TRUE(g.ok);
    g.d.ext = 1;
    EXPECT_EQ(Cp_var_curve(&g.d), 0);
    EXPECT_EQ(g.d.psa.Z, 0.0);
    EXPECT_EQ(g.d.psa.pdf[0], 0.0);
}

// An event on a node with exact times: every likelihood norm is 0 there and
// positive elsewhere, so the maximum-likelihood point is that node for each.
TEST(ProbLocation, EventOnANodeForEveryNorm)
{
    PdfGrid g(21, 19, 11, 0.5, 0.5, 0.5, 6, -5.0, -4.0, 0.0);
    ASSERT_TRUE(g.ok);
    const double sx[6] = {-5, 5, 0, -3, 4, 1}, sy[6] = {-4, -4, 5, 3, 2, 0}, sz[6] = {0, 0, 0, 5, 1, 0};
    for (int s = 0; s < 6; s++) g.xs[s] = sx[s], g.ys[s] = sy[s], g.zs[s] = sz[s];
    const unsigned long ev = g.node(13, 5, 7);
    g.analytic_tables(3.0, g.x(ev), g.y(ev), g.z(ev), 1e9 + 0.25);
    for (char ip : {'l', 'g', 'c', 'm'}) {
        g.d.ia = 'n', g.d.ip = ip;
        build_pdf(&g.d);
        EXPECT_EQ(g.d.psxyz.mll[0], g.x(ev)) << ip;
        EXPECT_EQ(g.d.psxyz.mll[1], g.y(ev)) << ip;
        EXPECT_EQ(g.d.psxyz.mll[2], g.z(ev)) << ip;
        EXPECT_NEAR(g.d.psxyz.Sa, 0.0, 1e-6) << ip;
    }
}

TEST(ProbVersion, Registration)
{
    char ven[HLV_VERLEN], ver[HLV_VERLEN];
    PP_ver(ven, ver);
    EXPECT_STREQ(ven, "_post-proc:");
    EXPECT_STREQ(ver, "4.2_d ");
}

}  // namespace
