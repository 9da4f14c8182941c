// The coarse-to-fine density ("Pcf=1"): the lattice and the runs of a row on
// small grids; the density, its estimates, marginals and scan rows against
// the full evaluation on a table of cases (peaked, broad, two maxima, a
// maximum on a grid face, a Cp scan) with the stated bound on the mass left
// out, the refined answers from windows evaluated coarse to fine; the full
// evaluation's bits where every block is chosen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../bench/pdf_grid.h"
#include "hlv_4.h"
#include "hlv_sparse.h"
#include "threads.h"

namespace {

// Axes of one node, of fewer nodes than a block, and of a short last block.
TEST(SparseLattice, BlocksAndCoarseNodesCoverEveryAxis)
{
    const struct {
        int N, nb, nc, last;  // nodes, blocks, coarse nodes, index of the last coarse node
    } axes[] = {{1, 1, 1, 0}, {2, 1, 2, 1}, {5, 1, 2, 4}, {6, 2, 3, 5}, {9, 2, 3, 8}, {10, 3, 4, 9}};
    for (const auto &a : axes) {
        Sparse sp;
        ASSERT_EQ(sp_open(&sp, a.N, 1, 1, nullptr), 0);
        EXPECT_EQ(sp.nb[0], a.nb) << a.N;
        EXPECT_EQ(sp.nc[0], a.nc) << a.N;
        EXPECT_EQ(sp_coarse_node(&sp, 0, a.nc - 1), a.last) << a.N;
        // Every block chosen: one run, the whole row.
        for (uint64_t m = 0; m < sp.ncoarse; m++) sp.S[m] = 0.0;
        EXPECT_EQ(sp_choose(&sp), (uint64_t)a.N);
        int x0 = -1, x1 = -1;
        ASSERT_EQ(sp_row_run(&sp, 0, 0, 0, &x0, &x1), 1);
        EXPECT_EQ(x0, 0);
        EXPECT_EQ(x1, a.N);
        EXPECT_EQ(sp_row_run(&sp, 0, 0, x1, &x0, &x1), 0);
        sp_close(&sp, nullptr);
    }
}

// The misfit 1000 per lattice step away from one coarse node: the nodes
// within one step of it are within the largest step (1000) and the mass
// margin of the smallest, and choose the blocks of their neighbourhoods (two
// blocks below each, one above, per axis); a NaN chooses nothing.
TEST(SparseLattice, LowCoarseNodesChooseTheirNeighbourhoods)
{
    Sparse sp;
    ASSERT_EQ(sp_open(&sp, 41, 9, 1, nullptr), 0);  // 10 x 2 blocks, 11 x 3 coarse nodes
    for (int my = 0; my < 3; my++)
        for (int mx = 0; mx < 11; mx++) sp.S[mx + 11 * my] = 1000.0 * (std::abs(mx - 5) + std::abs(my - 1));
    sp.S[9 + 11 * 2] = NAN;
    EXPECT_EQ(sp_choose(&sp), (uint64_t)(6 * SP_STEP) * 9);  // blocks 2..7 along x, both along y
    for (int j : {0, 4, 8}) {
        int x0 = 0, x1 = 0;
        ASSERT_EQ(sp_row_run(&sp, j, 0, 0, &x0, &x1), 1) << j;
        EXPECT_EQ(x0, 2 * SP_STEP);
        EXPECT_EQ(x1, 8 * SP_STEP);
        EXPECT_EQ(sp_row_run(&sp, j, 0, x1, &x0, &x1), 0);
    }
    sp_close(&sp, nullptr);
}

// A located event of the case table: stations, tables of a homogeneous
// medium, norms and scale.
struct SparseCase {
    const char *name;
    char ia, ip;
    double cp;
    double ev[3];           // event position
    bool mirror;            // stations on the plane z = 5: a second, mirrored maximum
    bool scan;              // a Cp scan (the estimates of every row compared)
    bool all_blocks;        // the rule chooses every block: the full bits
};

const SparseCase CASES[] = {
    {"peaked_g", 'n', 'g', 0.02, {7.3, 8.1, 3.6}, false, false, false},
    {"peaked_l", 'g', 'l', 0.02, {7.3, 8.1, 3.6}, false, false, false},
    {"cauchy", 'n', 'c', 0.05, {9.6, 5.2, 6.3}, false, false, true},  // heavy tails: every block
    {"two_maxima", 'n', 'g', 0.03, {8.2, 8.7, 2.4}, true, false, false},
    {"grid_face", 'n', 'l', 0.03, {0.0, 6.4, 4.1}, false, false, false},
    {"scan", 'n', 'g', 0.05, {6.6, 9.3, 5.2}, false, true, false},
    {"broad", 'n', 'g', 20.0, {7.3, 8.1, 3.6}, false, false, true},
};

void set_up(PdfGrid &g, const SparseCase &c)
{
    const double st[8][2] = {{1, 1}, {15, 2}, {3, 14}, {14, 15}, {8, 0}, {0, 8}, {16, 9}, {9, 16}};
    for (int s = 0; s < g.d.Ns; s++) {
        g.xs[s] = st[s][0], g.ys[s] = st[s][1], g.zs[s] = c.mirror ? 5.0 : 0.0;
    }
    g.analytic_tables(5.0, c.ev[0], c.ev[1], c.ev[2], 10.0);
    g.d.ia = c.ia, g.d.ip = c.ip, g.d.cp = c.cp;
    g.d.xa = 8.0, g.d.ya = 8.0, g.d.za = 5.0, g.d.cme = g.d.cmz = 6.0;
    g.d.im = 1, g.d.lrf = 1;
    if (c.scan) g.scan({0.01, 0.02, 0.04, 0.08, 0.5, 3.0});
}

struct Result {
    std::vector<double> joint, mx, myz;
    Pdf j, ref;  // the joint record and the refined answer
    std::vector<CPS> rows;
};

Result locate(PdfGrid &g, int pcf)
{
    for (Pdf *m : {&g.d.psx, &g.d.psy, &g.d.psz, &g.d.psxy, &g.d.psxz, &g.d.psyz})
        std::memset(m->pdf, 0, m->Np * sizeof(double));  // the marginals add into their cells
    g.d.pcf = pcf;
    Result r;
    EXPECT_EQ(build_pdf(&g.d), 0);
    r.joint.assign(g.d.psxyz.pdf, g.d.psxyz.pdf + g.d.Ng);
    r.mx.assign(g.d.psx.pdf, g.d.psx.pdf + g.d.psx.Np);
    r.myz.assign(g.d.psyz.pdf, g.d.psyz.pdf + g.d.psyz.Np);
    r.j = g.d.psxyz;
    r.ref = g.d.psr;
    r.rows = g.rows;
    return r;
}

// The mass the coarse-to-fine density leaves out (its zeros) is below
// SP_EPS of the full density's; the maximum is the same node, the mean and
// spreads agree to far below a node, and so do the marginals and scan rows.
// Where every block is chosen the results are the full evaluation's bits.
TEST(SparseDensity, NeglectedMassBelowTheStatedBound)
{
    for (const SparseCase &c : CASES) {
        SCOPED_TRACE(c.name);
        PdfGrid g(41, 41, 25, 0.4, 0.4, 0.4, 8);
        ASSERT_TRUE(g.ok);
        set_up(g, c);
        const Result full = locate(g, 0);
        const Result part = locate(g, 1);
        const double dv = g.d.dx * g.d.dy * g.d.dz;
        double lost = 0.0, total = 0.0;
        for (unsigned long n = 0; n < g.d.Ng; n++) {
            total += full.joint[n] * dv;
            if (part.joint[n] == 0.0) lost += full.joint[n] * dv;
        }
        EXPECT_LT(lost, SP_EPS * total);
        if (c.all_blocks) {
            EXPECT_EQ(g.d.pcf_nodes, g.d.Ng);
            EXPECT_TRUE(part.joint == full.joint);
            EXPECT_TRUE(part.mx == full.mx && part.myz == full.myz);
            EXPECT_EQ(part.j.Z, full.j.Z);
            EXPECT_EQ(part.j.F, full.j.F);
        } else {
            EXPECT_LT(g.d.pcf_nodes, g.d.Ng);
            EXPECT_GT(g.d.pcf_nodes, 0u);
        }
        for (int a = 0; a < 3; a++) {
            EXPECT_EQ(part.j.mll[a], full.j.mll[a]) << a;
            EXPECT_NEAR(part.j.avr[a], full.j.avr[a], 1e-6 * g.d.dx) << a;
            EXPECT_NEAR(part.j.var[a], full.j.var[a], 1e-5 * full.j.var[a] + 1e-9) << a;
        }
        EXPECT_NEAR(part.j.Z, full.j.Z, 1e-6);
        EXPECT_NEAR(part.j.H, full.j.H, 1e-5 * std::fabs(full.j.H) + 1e-6);
        for (size_t i = 0; i < full.mx.size(); i++) ASSERT_NEAR(part.mx[i], full.mx[i], 1e-6 * full.mx[i] + 1e-9) << i;
        // The refinement's windows coarse to fine: the same refined answer,
        // to the bit where every block of the density is chosen.
        for (int a = 0; a < 3; a++) {
            if (c.all_blocks) {
                EXPECT_EQ(part.ref.mll[a], full.ref.mll[a]) << a;
                EXPECT_EQ(part.ref.avr[a], full.ref.avr[a]) << a;
                EXPECT_EQ(part.ref.var[a], full.ref.var[a]) << a;
            }
            EXPECT_NEAR(part.ref.mll[a], full.ref.mll[a], 1e-9) << a;
            EXPECT_NEAR(part.ref.avr[a], full.ref.avr[a], 1e-6 * g.d.dx) << a;
            EXPECT_NEAR(part.ref.var[a], full.ref.var[a], 1e-5 * full.ref.var[a]) << a;
        }
        for (size_t r = 0; r < full.rows.size(); r++) {
            EXPECT_EQ(part.rows[r].x, full.rows[r].x) << r;
            EXPECT_EQ(part.rows[r].z, full.rows[r].z) << r;
            EXPECT_NEAR(part.rows[r].Z, full.rows[r].Z, 1e-6) << r;
            EXPECT_NEAR(part.rows[r].ex, full.rows[r].ex, 1e-5 * full.rows[r].ex + 1e-9) << r;
        }
    }
}

// Coarse to fine, the density has the same bits at 1, 2, 3 and many threads
// (the rows of the first pass give each node its own misfit, and the sums
// run over fixed node blocks).
TEST(SparseDensity, SameBitsAtEveryThreadCount)
{
    PdfGrid g(41, 41, 25, 0.4, 0.4, 0.4, 8);
    ASSERT_TRUE(g.ok);
    set_up(g, CASES[0]);
    g.d.pcf = 1;
    select_norms(&g.d);
    std::vector<double> one;
    for (int th : {1, 2, 3, many_threads()}) {
        std::vector<double> p;
        with_threads(th, [&] {
            const double lnZ = create_pdf(&g.d, g.d.cp, g.d.psxyz.pdf, nullptr);
            p.assign(g.d.psxyz.pdf, g.d.psxyz.pdf + g.d.Ng);
            p.push_back(lnZ);
        });
        if (th == 1) one = p;
        EXPECT_EQ(first_bit_difference(p, one), one.size()) << "threads " << th;
    }
}

}  // namespace
