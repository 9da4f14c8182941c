// Unit tests of the eikonal solver module: the solver record, its keys, error
// texts, settings block and diagnostics; the sweeping solver against worked
// values, analytic 1-D and grid-line times and scaling laws; and the fast and
// team forms against the node-by-node reference, bit for bit, on random models.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FSMmod_5.h"
#include "alloc_fault.h"
#include "mero3D_2.h"
#include "mero3D_simd.h"
#include "support.h"

namespace {

// A record as the travel-time stage sets it up: geometry, default keys.
Fsm make_fsm(int Nx, int Ny, int Nz, double dx = 1.0, int itMax = 20, double se = 0.1)
{
    Fsm f;
    FSM_init_dat_no_error(&f);
    f.Nx = Nx, f.Ny = Ny, f.Nz = Nz;
    f.N = (unsigned long)Nx * Ny * Nz;
    f.dx = f.dy = f.dz = dx;
    f.it = f.itMax = itMax;
    f.se = se;
    return f;
}

// A table in its initial state: 0 at the source node, tm everywhere else.
std::vector<double> start_table(const Fsm &f, int i, int j, int k)
{
    std::vector<double> tt(f.N, f.tm);
    tt[(size_t)i + (size_t)f.Nx * ((size_t)j + (size_t)f.Ny * k)] = 0.0;
    return tt;
}

size_t node(const Fsm &f, int i, int j, int k)
{
    return (size_t)i + (size_t)f.Nx * ((size_t)j + (size_t)f.Ny * k);
}

std::vector<double> increments(const Fsm &f, const std::vector<double> &v)
{
    std::vector<double> inc(v.size());
    for (size_t n = 0; n < v.size(); ++n) inc[n] = f.dx / v[n];
    return inc;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------- record

TEST(FsmRecord, InitSetsEveryDefaultAndKeepsIndexArrays)
{
    Fsm f;
    std::memset(&f, 0x5a, sizeof f);
    int keep[1];
    f.ivx = keep;
    FSM_init_dat_no_error(&f);
    EXPECT_EQ(f.Nx, 0);
    EXPECT_EQ(f.N, 0u);
    EXPECT_EQ(f.dnx, '-');
    EXPECT_EQ(f.dnz, '-');
    EXPECT_EQ(f.xs, 0.0);
    EXPECT_EQ(f.ixr, nullptr);
    EXPECT_EQ(f.v, nullptr);
    EXPECT_EQ(f.tt, nullptr);
    EXPECT_EQ(f.tm, 1e8);
    EXPECT_EQ(f.it, 20);
    EXPECT_EQ(f.itMax, 20);
    EXPECT_EQ(f.sc, -1.0);
    EXPECT_EQ(f.se, 0.01);
    EXPECT_EQ(f.cr, nullptr);
    EXPECT_EQ(f.ivx, keep);  // left as it was

    Fsm g;
    ASSERT_EQ(FSM_init_dat(&g), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g.el[i], -1);
        ASSERT_NE(g.et[i], nullptr);
    }
    Fsm c;
    FSM_init_dat_no_error(&c);
    c.dnx = 7;
    c.el[0] = 9;
    c.cr = nullptr;
    g.Nx = 12, g.tm = 3.5, g.dnx = 1;
    double spare;
    g.cr = &spare;
    Fsm_to_fsm_no_errors(&g, &c);
    EXPECT_EQ(c.Nx, 12);
    EXPECT_EQ(c.tm, 3.5);
    EXPECT_EQ(c.dnx, 7);  // marks, error list and spare slot are not copied
    EXPECT_EQ(c.el[0], 9);
    EXPECT_EQ(c.cr, nullptr);
    Fsm_to_fsm(&g, &c);
    EXPECT_EQ(c.el[0], -1);
    EXPECT_EQ(c.et[2], g.et[2]);  // shares the text buffers
    EXPECT_EQ(c.cr, &spare);
    for (int i = 0; i < 4; ++i) std::free(g.et[i]);
}

TEST(FsmRecord, InitReportsAnErrorTextItCannotAllocate)
{
    Fsm g;
    X_alloc_fail_nth(3);
    EXPECT_EQ(FSM_init_dat(&g), FSM_ERR_ELIST);
    EXPECT_STREQ(FSM_ermsg(FSM_ERR_ELIST, ""), "FSM: cannot allocate memory for error list");
    for (int i = 0; i < 2; ++i) {  // the slots before the failed one keep empty texts
        ASSERT_NE(g.et[i], nullptr);
        EXPECT_STREQ(g.et[i], "");
        std::free(g.et[i]);
    }
    EXPECT_EQ(g.et[2], nullptr);
}

TEST(FsmRecord, ParsesKeysOverTheRunDefaults)
{
    struct Case {
        const char *keys;
        int ret;
        double tm;
        int it;
        double sc, se;
    } cases[] = {
        {"holvec ", 0, 1e8, 20, -1, 0.1},
        {"holvec Fit=7 ", 0, 1e8, 7, -1, 0.1},
        {"holvec Fit=0 ", 0, 1e8, 0, -1, 0.1},
        {"holvec Fec=1e-3 Fsc=2.5 ", 0, 1e8, 20, 2.5, 1e-3},
        {"holvec Ftm=1e6 ", 0, 1e6, 20, -1, 0.1},
        {"holvec Ftm=abc Fit=3 ", 0, 1e8, 3, -1, 0.1},  // not a number: ignored
        {"holvec Ftm=0 ", 160, 1e8, 20, -1, 0.1},
        {"holvec Ftm=-4 Fit=7 Fec=1 ", 160, 1e8, 20, -1, 0.1},  // later keys unread
        {"holvec Fit=5 Fit=9 ", 0, 1e8, 5, -1, 0.1},            // the first occurrence wins
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        Fsm f = make_fsm(3, 3, 3);
        f.se = 0.1;  // the stage's Data.eps
        EXPECT_EQ(FSM_parsing(c.keys, &f), c.ret);
        EXPECT_EQ(f.tm, c.tm);
        EXPECT_EQ(f.it, c.it);
        EXPECT_EQ(f.itMax, c.it);
        EXPECT_EQ(f.sc, c.sc);
        EXPECT_EQ(f.se, c.se);
    }
}

TEST(FsmRecord, ErrorTextsByCode)
{
    struct Case {
        int code;
        const char *text;
    } cases[] = {{160, "FSM: cannot parse TM= value"},
                 {161, "FSM: cannot parse It= value"},
                 {162, "FSM: cannot parse Sc= value"},
                 {163, "FSM: cannot parse Ec= value"},
                 {164, "FSM: cannot allocate memory for error list"},
                 {165, "FSM:"},
                 {170, "FSM:"},
                 {159, "caller"},
                 {171, "caller"},
                 {0, "caller"}};
    for (const Case &c : cases) EXPECT_STREQ(FSM_ermsg(c.code, "caller"), c.text) << c.code;
}

TEST(FsmRecord, SettingsBlockWithDefaultAndChangedKeys)
{
    Fsm f = make_fsm(3, 3, 3);
    f.nd = 1;
    f.se = 0.1;
    const std::string dash = "---------------------------------\n";
    EXPECT_EQ(written_by([&](FILE *fo) { FSM_logB(fo, "H", &f); }),
              "\n FSM SETTING\n" + dash +
                  " #H1 3D modeling    : yes \n"
                  " #H2 TT init        : 1e+08 \n"
                  " #H3 MAX GS itter.  : 20 \n"
                  " #H4 Scaling        : -1 \n"
                  " #H5 Stopping value : 0.1 \n");
    ASSERT_EQ(FSM_parsing("holvec Ftm=1e6 Fit=7 Fec=1e-3 Fsc=0.5 ", &f), 0);
    f.nd = 0;
    EXPECT_EQ(written_by([&](FILE *fo) { FSM_logA(fo, &f); }),
              "\n        FSM SETTING\n" + dash +
                  " #F1 3D modeling    : no \n"
                  " #F2 TT init        : 1e+06 \n"
                  " #F3 MAX GS itter.  : 7 \n"
                  " #F4 Scaling        : 0.5 \n"
                  " #F5 Stopping value : 0.001 \n");
}

TEST(FsmRecord, HelpBlockListsTheFourKeys)
{
    std::string h = written_by([](FILE *fo) { FSM_help(fo); });
    EXPECT_EQ(h.find("------ FSM modeler ------\n"), 0u) << h;
    EXPECT_NE(h.find("  Ftm=  TT initialization\n"), std::string::npos) << h;
    EXPECT_LT(h.find("Ftm="), h.find("Fit="));
    EXPECT_NE(h.find("  Fec=  Converence criterion\n"), std::string::npos) << h;
}

TEST(FsmRecord, CheckCountsUnreachedNodesIntoTheFirstFreeSlot)
{
    Fsm f;
    ASSERT_EQ(FSM_init_dat(&f), 0);
    std::vector<double> tt = {0.0, 1.0, f.tm, 2.0, f.tm};
    f.N = tt.size();
    f.tt = tt.data();
    f.el[0] = 1;
    EXPECT_EQ(fsm_check(0, &f), 0);
    EXPECT_EQ(f.el[1], 1);
    EXPECT_STREQ(f.et[1], "FSM did not converged for 2 nodes\n");
    EXPECT_EQ(f.el[2], -1);
    tt[2] = tt[4] = 3.0;  // all reached: nothing recorded
    EXPECT_EQ(fsm_check(0, &f), 0);
    EXPECT_EQ(f.el[2], -1);
    for (int i = 0; i < 4; ++i) std::free(f.et[i]);
}

TEST(FsmRecord, DumpWritesFieldsAndIndexArrays)
{
    Fsm f;
    ASSERT_EQ(FSM_init_dat(&f), 0);
    f.Nx = 2, f.Ny = 1, f.Nz = 1, f.N = 2;
    int ivx[2] = {3, 14};
    f.ivx = ivx;
    f.ivy = f.ivz = nullptr;
    f.iv = nullptr;
    std::string d = written_by([&](FILE *fo) { FSM_dump(fo, &f, '#'); });
    EXPECT_EQ(d.find("#  =============================\n#   FSM structure at ["), 0u) << d;
    EXPECT_NE(d.find("#  4   N :     2\n"), std::string::npos);
    EXPECT_NE(d.find("#    tm :    1e+08\n#    it :    20\n#  itMax:    20\n"), std::string::npos);
    EXPECT_NE(d.find("#    EL :      -1      -1      -1      -1     \n"), std::string::npos) << d;
    EXPECT_NE(d.find("#    ivx:   3    14     \n"), std::string::npos) << d;
    EXPECT_EQ(d.find("ivy"), std::string::npos);
    EXPECT_EQ(d.substr(d.size() - 39), "#  -----------------------------------\n");
    for (int i = 0; i < 4; ++i) std::free(f.et[i]);
}

// ---------------------------------------------------------------- solver

TEST(FsmSolver, WorkedExampleFiveCubed)
{
    Fsm f = make_fsm(5, 5, 5);
    std::vector<double> v(f.N, 1.0), tt = start_table(f, 2, 2, 2);
    double e = -1;
    EXPECT_EQ(FSM_mod3D_basic(&f, v.data(), tt.data(), &e), 3);
    EXPECT_EQ(e, 0.0);
    EXPECT_EQ(tt[node(f, 4, 2, 2)], 2.0);
    EXPECT_EQ(tt[node(f, 2, 2, 2)], 0.0);
    EXPECT_NEAR(tt[node(f, 3, 3, 2)], 1 + 1 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(tt[node(f, 3, 3, 3)], 2.28445705, 1e-8);
    EXPECT_NEAR(tt[node(f, 4, 3, 2)], 2.54532892, 1e-8);
    EXPECT_NEAR(tt[node(f, 4, 4, 4)], 4.24355904, 1e-8);
    EXPECT_EQ(tt[node(f, 0, 0, 0)], tt[node(f, 4, 4, 4)]);
    // The grid is symmetric about the source under every reflection.
    for (int k = 0; k < 5; ++k)
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 5; ++i) {
                EXPECT_NEAR(tt[node(f, i, j, k)], tt[node(f, 4 - i, j, k)], 1e-12);
                EXPECT_NEAR(tt[node(f, i, j, k)], tt[node(f, j, i, k)], 1e-12);
                EXPECT_NEAR(tt[node(f, i, j, k)], tt[node(f, k, j, i)], 1e-12);
            }
    std::vector<double> inc = increments(f, v), t2 = start_table(f, 2, 2, 2);
    double e2 = -1;
    EXPECT_EQ(FSM_mod3D_f(&f, inc.data(), t2.data(), &e2), 3);
    EXPECT_TRUE(same_bits(tt, t2));
    EXPECT_EQ(e2, 0.0);
}

TEST(FsmSolver, IterationLimitsAndStoppingValue)
{
    struct Case {
        int itMax;
        double se;
        int ret;
        double err;  // -1: left untouched
    } cases[] = {{1, 0.1, 1, 2.0}, {2, 0.1, 2, -2}, {0, 0.1, 0, -1},
                 {-3, 0.1, -3, -1}, {7, 0.0, 7, 0.0}, {20, -1.0, 20, 0.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.itMax);
        Fsm f = make_fsm(5, 5, 5, 1.0, c.itMax, c.se);
        std::vector<double> v(f.N, 1.0), inc = increments(f, v);
        std::vector<double> tt = start_table(f, 2, 2, 2), t0 = tt, t2 = tt;
        double e = -1, e2 = -1;
        EXPECT_EQ(FSM_mod3D_basic(&f, v.data(), tt.data(), &e), c.ret);
        EXPECT_EQ(FSM_mod3D_f(&f, inc.data(), t2.data(), &e2), c.ret);
        if (c.err != -2) {
            EXPECT_EQ(e, c.err);
        }
        EXPECT_TRUE(same_bits(e, e2));
        EXPECT_TRUE(same_bits(tt, t2));
        if (c.itMax <= 0) {
            EXPECT_TRUE(same_bits(tt, t0));
        } else {
            double mx = 0;
            for (double t : tt) mx = t > mx ? t : mx;
            EXPECT_NEAR(mx, 4.24355904, 1e-8);  // one iteration reaches every node
        }
    }
}

// A smooth 3-D velocity model with contrasts of about two.
std::vector<double> smooth_model(const Fsm &f, double scale = 1.0)
{
    std::vector<double> v(f.N);
    for (int k = 0; k < f.Nz; ++k)
        for (int j = 0; j < f.Ny; ++j)
            for (int i = 0; i < f.Nx; ++i)
                v[node(f, i, j, k)] =
                    scale * (3.0 + 0.05 * k + std::sin(0.3 * i) * std::cos(0.2 * j));
    return v;
}

TEST(FsmSolver, DoublingVelocityHalvesAndDoublingSpacingDoublesTimes)
{
    Fsm f = make_fsm(9, 7, 6, 0.5);
    std::vector<double> v = smooth_model(f), v2 = smooth_model(f, 2.0);
    std::vector<double> t1 = start_table(f, 3, 2, 4), t2 = t1, t3 = t1;
    double e1, e2, e3;
    int r1 = FSM_mod3D_basic(&f, v.data(), t1.data(), &e1);
    EXPECT_EQ(FSM_mod3D_basic(&f, v2.data(), t2.data(), &e2), r1);
    Fsm g = f;
    g.dx = 1.0;
    EXPECT_EQ(FSM_mod3D_basic(&g, v.data(), t3.data(), &e3), r1);
    for (size_t n = 0; n < f.N; ++n) {
        ASSERT_LT(t1[n], 1e3);
        EXPECT_DOUBLE_EQ(t2[n], 0.5 * t1[n]) << n;
        EXPECT_DOUBLE_EQ(t3[n], 2.0 * t1[n]) << n;
    }
}

TEST(FsmSolver, StartValueBelowNoTimeLeavesTimesUnchanged)
{
    Fsm f = make_fsm(8, 6, 5);
    std::vector<double> v = smooth_model(f);
    std::vector<double> t1 = start_table(f, 1, 4, 2);
    double e1, e2;
    int r1 = FSM_mod3D_basic(&f, v.data(), t1.data(), &e1);
    ASSERT_EQ(FSM_parsing("holvec Ftm=1e6 ", &f), 0);
    std::vector<double> t2 = start_table(f, 1, 4, 2);
    EXPECT_EQ(t2[0], 1e6);
    EXPECT_EQ(FSM_mod3D_basic(&f, v.data(), t2.data(), &e2), r1);
    EXPECT_TRUE(same_bits(t1, t2));
}

TEST(FsmSolver, SingleNodeAxesGiveLowerDimensionalSolutions)
{
    // 1 x 1 x N: one-sided updates only, t(k) = t(k -/+ 1) + dx / v(k).
    Fsm f = make_fsm(1, 1, 30, 2.0);
    std::vector<double> v(f.N);
    for (int k = 0; k < 30; ++k) v[k] = 1.0 + 0.1 * k;
    std::vector<double> tt = start_table(f, 0, 0, 11);
    double e;
    EXPECT_EQ(FSM_mod3D_basic(&f, v.data(), tt.data(), &e), 3);
    double up = 0, down = 0;
    for (int k = 12; k < 30; ++k) EXPECT_EQ(tt[k], up += 2.0 / v[k]) << k;
    for (int k = 10; k >= 0; --k) EXPECT_EQ(tt[k], down += 2.0 / v[k]) << k;

    // 41 x 41 x 1 homogeneous: exact along the grid lines through the source
    // and symmetric about them, as in two dimensions.
    Fsm g = make_fsm(41, 41, 1);
    std::vector<double> w(g.N, 2.0), t2 = start_table(g, 20, 20, 0);
    EXPECT_EQ(FSM_mod3D_basic(&g, w.data(), t2.data(), &e), 3);
    EXPECT_EQ(e, 0.0);
    EXPECT_EQ(t2[node(g, 40, 20, 0)], 10.0);
    EXPECT_EQ(t2[node(g, 20, 0, 0)], 10.0);
    EXPECT_NEAR(t2[node(g, 21, 21, 0)], (1 + 1 / std::sqrt(2.0)) / 2, 1e-12);
    EXPECT_NEAR(t2[node(g, 0, 0, 0)], t2[node(g, 40, 40, 0)], 1e-12);
    EXPECT_NEAR(t2[node(g, 40, 0, 0)], 20 * std::sqrt(2.0) / 2, 0.1 * 20 * std::sqrt(2.0) / 2);

    // 1 x 1 x 1: the source alone; the sum stays 0, so the change measure is
    // never a number below the stopping value and the loop runs to itMax.
    Fsm h = make_fsm(1, 1, 1);
    std::vector<double> one(1, 1.0), t3 = {0.0};
    EXPECT_EQ(FSM_mod3D_basic(&h, one.data(), t3.data(), &e), 20);
    EXPECT_EQ(t3[0], 0.0);
    EXPECT_TRUE(std::isnan(e));
}

TEST(FsmSolver, LocalUpdateOneTwoAndThreeSided)
{
    // Node (1, 1, 1) of a 3 x 3 x 3 grid, f = 1: reached neighbours at 0
    // along one, two and three axes give 1, 1/sqrt(2) and 1/sqrt(3); a node
    // on the grid's first x plane sees only its inner x neighbour.
    Fsm f = make_fsm(3, 3, 3);
    std::vector<double> v(f.N, 2.0), tt(f.N, f.tm);
    const size_t c = node(f, 1, 1, 1);
    tt[node(f, 0, 1, 1)] = 0.0;
    EXPECT_EQ(fsm_sweep3D(1, 1, 1, 3, 3, 3, 2.0, v.data(), tt.data()), 1.0);
    tt[node(f, 1, 0, 1)] = 0.0;
    EXPECT_NEAR(fsm_sweep3D(1, 1, 1, 3, 3, 3, 2.0, v.data(), tt.data()), 1 / std::sqrt(2.0), 1e-15);
    tt[node(f, 1, 1, 2)] = 0.0;
    EXPECT_NEAR(fsm_sweep3D_I(1, 1, 1, c, 3, 3, 3, 1.0, tt.data()), 1 / std::sqrt(3.0), 1e-15);
    tt[c] = 0.25;  // a candidate that is not lower leaves the node's value
    EXPECT_EQ(fsm_sweep3D_I(1, 1, 1, c, 3, 3, 3, 1.0, tt.data()), 0.25);
    EXPECT_EQ(fsm_sweep3D_I(0, 1, 1, node(f, 0, 1, 1), 3, 3, 3, 1.0, tt.data()), 0.0);
    EXPECT_EQ(fsm_sweep3D_I(0, 2, 1, node(f, 0, 2, 1), 3, 3, 3, 0.5, tt.data()), 0.5);

    // A solved table is the fixed point of the update, in both forms.
    Fsm g = make_fsm(5, 5, 5, 1.0, 20, 0.0);
    std::vector<double> w(g.N, 1.0), t2 = start_table(g, 2, 2, 2);
    double e;
    FSM_mod3D_basic(&g, w.data(), t2.data(), &e);
    for (int k = 0; k < 5; ++k)
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 5; ++i) {
                const size_t n = node(g, i, j, k);
                EXPECT_EQ(fsm_sweep3D(i, j, k, 5, 5, 5, 1.0, w.data(), t2.data()), t2[n]) << n;
                EXPECT_EQ(fsm_sweep3D_I(i, j, k, n, 5, 5, 5, 1.0, t2.data()), t2[n]) << n;
            }
}

TEST(FsmSolver, TableSumRunsInIndexOrder)
{
    // 1e16 + 1 rounds back to 1e16, so only the index order gives exactly 1.
    const double tt[] = {1e16, 1.0, -1e16, 1.0};
    EXPECT_EQ(fsm_std(tt, 4), 1.0);
    EXPECT_EQ(fsm_std(tt, 0), 0.0);
}

// ------------------------------------------------------------ fast form

struct Shape {
    int Nx, Ny, Nz;
};

// Random velocities: smooth with a random rough part, contrasts up to ~5.
std::vector<double> random_model(const Fsm &f, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double ax = 0.1 + u(rng), ay = 0.1 + u(rng), az = 0.1 + u(rng), rough = u(rng);
    std::vector<double> v(f.N);
    for (int k = 0; k < f.Nz; ++k)
        for (int j = 0; j < f.Ny; ++j)
            for (int i = 0; i < f.Nx; ++i)
                v[node(f, i, j, k)] = 2.0 + std::sin(ax * i) + std::cos(ay * j) * std::sin(az * k) +
                                      rough * 2.0 * u(rng);
    return v;
}

// Runs the reference, the fast form and the team form at 1 and at several
// threads on the same start and expects the same bits everywhere.
void expect_fast_matches_reference(const Fsm &f, const std::vector<double> &v, int is, int js,
                                   int ks)
{
    std::vector<double> inc = increments(f, v), ref = start_table(f, is, js, ks);
    double eref = -7;
    int rref = FSM_mod3D_basic(&f, v.data(), ref.data(), &eref);

    // Both vector forms: SSE2 and the widest the CPU runs, alone and in teams.
    const int before = X_simd_width();
    for (int lanes : {2, 0}) {
        const int used = X_simd_lanes(lanes);
        std::vector<double> fast = start_table(f, is, js, ks);
        double efast = -7;
        EXPECT_EQ(FSM_mod3D_f(&f, inc.data(), fast.data(), &efast), rref) << used << " lanes";
        EXPECT_TRUE(same_bits(efast, eref)) << efast << " vs " << eref << ", " << used << " lanes";
        EXPECT_TRUE(same_bits(fast, ref)) << used << " lanes";

        for (int nth : {1, 2, 3, 7}) {
            std::vector<double> team = start_table(f, is, js, ks);
            double eteam = -7;
            std::vector<int> rs(nth, -99);
#pragma omp parallel num_threads(nth)
            rs[omp_get_thread_num()] = FSM_mod3D_f_team(&f, inc.data(), team.data(), &eteam);
            for (int r : rs) EXPECT_EQ(r, rref) << nth << " threads, " << used << " lanes";
            EXPECT_TRUE(same_bits(eteam, eref)) << nth << " threads, " << used << " lanes";
            EXPECT_TRUE(same_bits(team, ref)) << nth << " threads, " << used << " lanes";
        }
    }
    X_simd_lanes(before);
}

TEST(FsmSolverFast, BitIdenticalToReferenceOnRandomModels)
{
    // Single-node axes, rows shorter and longer than the vector lanes, row
    // counts that leave a partial last round, planes long enough for several
    // chunks of steps, and enough rows for teams of several threads.
    const Shape shapes[] = {{1, 1, 1},   {1, 1, 17},  {1, 23, 1},  {19, 1, 1},   {2, 2, 2},
                            {2, 13, 5},  {13, 2, 7},  {41, 41, 1}, {1, 9, 12},   {3, 3, 3},
                            {37, 11, 9}, {8, 33, 10}, {25, 24, 23}, {64, 5, 4},  {5, 64, 6},
                            {18, 40, 3}, {11, 19, 6}, {50, 37, 5}, {16, 170, 3}, {30, 75, 4}};
    std::mt19937 rng(20261231);
    for (const Shape &s : shapes) {
        for (int rep = 0; rep < 3; ++rep) {
            SCOPED_TRACE(std::to_string(s.Nx) + "x" + std::to_string(s.Ny) + "x" +
                         std::to_string(s.Nz) + " rep " + std::to_string(rep));
            const int itMax[] = {20, 1, 4};
            const double se[] = {0.1, 0.0, 1e-3};
            Fsm f = make_fsm(s.Nx, s.Ny, s.Nz, 0.5 + rep, itMax[rep], se[rep]);
            std::vector<double> v = random_model(f, rng);
            std::uniform_int_distribution<int> ui(0, s.Nx - 1), uj(0, s.Ny - 1), uk(0, s.Nz - 1);
            int is = ui(rng), js = uj(rng), ks = uk(rng);
            if (rep == 0) is = s.Nx - 1, js = 0;  // a source on the grid's edges
            expect_fast_matches_reference(f, v, is, js, ks);
        }
    }
}

TEST(FsmSolverFast, BitIdenticalOnHomogeneousModelsThatSettleEarly)
{
    // Homogeneous models settle within the first iterations; the fast form
    // then skips the sweeps that cannot change anything.
    for (Shape s : {Shape{21, 17, 15}, Shape{6, 30, 7}}) {
        Fsm f = make_fsm(s.Nx, s.Ny, s.Nz, 1.0, 20, 0.0);
        std::vector<double> v(f.N, 4.0);
        expect_fast_matches_reference(f, v, s.Nx / 3, s.Ny / 2, s.Nz - 1);
    }
}

TEST(FsmSolverFast, FailedScratchAllocationsKeepTheBits)
{
    // The fast form's lane buffer is its first allocation; a team allocates
    // its hand-over state, then every thread its lane buffer. Without the
    // buffer a solve (or one thread's rows) goes node by node; without the
    // hand-over one thread solves alone. Rows long enough for the wavefront
    // and enough of them for three workers at either width.
    Fsm f = make_fsm(30, 150, 4, 1.0, 20, 1e-3);
    std::mt19937 rng(7);
    const std::vector<double> v = random_model(f, rng), inc = increments(f, v);
    std::vector<double> ref = start_table(f, 4, 70, 1);
    double eref;
    const int rref = FSM_mod3D_basic(&f, v.data(), ref.data(), &eref);
    const int before = X_simd_width();
    for (int lanes : {2, 0}) {
        X_simd_lanes(lanes);
        struct Case {
            int nth;   // 0: FSM_mod3D_f on its own
            long fail; // the allocation of the solve that fails
        } cases[] = {{0, 1}, {3, 1}, {3, 2}, {3, 4}};
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::Message() << X_simd_width() << " lanes, " << c.nth
                                              << " threads, allocation " << c.fail);
            std::vector<double> tt = start_table(f, 4, 70, 1);
            double e = -7;
            std::vector<int> rs(c.nth > 0 ? c.nth : 1, -99);
            X_alloc_fail_nth(c.fail);
            if (c.nth == 0) {
                rs[0] = FSM_mod3D_f(&f, inc.data(), tt.data(), &e);
            } else {
#pragma omp parallel num_threads(c.nth)
                rs[omp_get_thread_num()] = FSM_mod3D_f_team(&f, inc.data(), tt.data(), &e);
            }
            void *next = X_alloc(1, 1, nullptr);  // null if the failure had not happened
            EXPECT_NE(next, nullptr);
            std::free(next);
            X_alloc_fail_nth(0);
            for (int r : rs) EXPECT_EQ(r, rref);
            EXPECT_TRUE(same_bits(e, eref));
            EXPECT_TRUE(same_bits(tt, ref));
        }
    }
    X_simd_lanes(before);
}

}  // namespace
