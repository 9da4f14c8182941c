// Accuracy and form tests of the factored solvers: tables against analytic
// times (homogeneous model, the source anywhere in a cell, on a face, an edge,
// a node, outside the grid; linear gradient in depth, first and second order),
// the skipping form against its node-by-node reference bit for bit, and the
// solver keys (parsing, settings block, no clash with any other key).
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FSMmod_5.h"
#include "e2e.h"
#include "hlv_4.h"

namespace {

// A record as the travel-time stage sets it up, with nodes at xm + i * h.
Fsm fac_fsm(int Nx, int Ny, int Nz, double h, int so, double x0 = 0, double y0 = 0, double z0 = 0)
{
    Fsm f;
    FSM_init_dat_no_error(&f);
    f.Nx = Nx, f.Ny = Ny, f.Nz = Nz;
    f.N = (unsigned long)Nx * Ny * Nz;
    f.dx = f.dy = f.dz = h;
    f.xm = x0, f.ym = y0, f.zm = z0;
    f.xM = x0 + (Nx - 1) * h, f.yM = y0 + (Ny - 1) * h, f.zM = z0 + (Nz - 1) * h;
    f.it = f.itMax = 20;
    f.se = 0.1;
    f.so = so;
    return f;
}

struct Solved {
    std::vector<double> tt;
    int it;
    double err;
};

Solved solve(const Fsm &f, const std::vector<double> &v, const double *src, bool plain = false)
{
    Solved s{std::vector<double>(f.N, f.tm), 0, -1.0};
    std::vector<double> work(FSM_fac_work(&f)), sl(f.N);
    for (size_t n = 0; n < f.N; ++n) sl[n] = 1.0 / v[n];
    s.it = plain ? FSM_fac3D_plain(&f, sl.data(), src, s.tt.data(), work.data(), &s.err)
                 : FSM_fac3D(&f, sl.data(), src, s.tt.data(), work.data(), &s.err);
    return s;
}

double coord(const Fsm &f, int a, long i)
{
    return a == 0 ? i * f.dx + f.xm : (a == 1 ? i * f.dy + f.ym : i * f.dz + f.zm);
}

// Largest error against t(x, y, z), absolute and relative to t.
template <class Exact>
void max_error(const Fsm &f, const std::vector<double> &tt, Exact exact, double *abs_err,
               double *rel_err)
{
    *abs_err = *rel_err = 0;
    for (long k = 0; k < f.Nz; ++k)
        for (long j = 0; j < f.Ny; ++j)
            for (long i = 0; i < f.Nx; ++i) {
                const double t = exact(coord(f, 0, i), coord(f, 1, j), coord(f, 2, k));
                const double d = std::fabs(tt[i + f.Nx * (j + f.Ny * k)] - t);
                *abs_err = std::max(*abs_err, d);
                if (t > 0) *rel_err = std::max(*rel_err, d / t);
                else *rel_err = std::max(*rel_err, d);
            }
}

TEST(FactoredSolver, HomogeneousExactWithTheSourceAnywhere)
{
    const double h = 0.5, v0 = 5.0;
    struct Case {
        const char *where;
        double x, y, z;
    } cases[] = {
        {"inside a cell", 3.37, 4.81, 2.13},
        {"on a face", 3.37, 4.81, 2.0},
        {"on an edge", 3.5, 4.81, 2.0},
        {"on a node", 3.5, 4.0, 2.0},
        {"on the grid's top face", 3.37, 4.81, 0.0},
        {"in the grid's corner cell", 0.11, 0.43, 0.29},
        {"on the grid's last node", 8.0, 7.0, 5.0},
        {"anywhere", 0, 0, 0},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int so : {FSM_SO_FAC1, FSM_SO_FAC2})
        for (Case c : cases)
            for (int rep = 0; rep < (c.x == 0 ? 4 : 1); ++rep) {
            if (c.x == 0) c.x = 8 * u(rng), c.y = 7 * u(rng), c.z = 5 * u(rng);
            SCOPED_TRACE(std::string(c.where) + (so == 1 ? ", first order" : ", second order"));
            const Fsm f = fac_fsm(17, 15, 11, h, so);
            const std::vector<double> v(f.N, v0);
            const double src[3] = {c.x, c.y, c.z};
            const Solved s = solve(f, v, src);
            double ae, re;
            max_error(f, s.tt, [&](double x, double y, double z) {
                return std::sqrt((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) + (z - c.z) * (z - c.z)) / v0;
            }, &ae, &re);
            EXPECT_LT(re, 1e-9);
            EXPECT_GE(s.it, so == 1 ? 3 : 6);
            EXPECT_LT(s.err, f.sd);
            if (c.where[0] == 'a') c.x = 0;
        }
}

// v = v0 + G z: t = arccosh(1 + G^2 r^2 / (2 v(zs) v(z))) / G.
double gradient_time(double v0, double G, const double *s, double x, double y, double z)
{
    const double r2 = (x - s[0]) * (x - s[0]) + (y - s[1]) * (y - s[1]) + (z - s[2]) * (z - s[2]);
    return std::acosh(1.0 + G * G * r2 / (2.0 * (v0 + G * s[2]) * (v0 + G * z))) / G;
}

// The gradient of the bounds: v = 5.5 + 0.05 z km/s on 101^3 nodes at 0.5 km,
// the source at the surface between nodes. The bounds are the targets the
// schemes were built for; measured: first order 1.78e-3 s, second order
// 1.8e-5 s, the largest errors far from the source, where the rays have
// turned (first order's error is that of its O(h) scheme, not of the start). The sanitizer build takes the central 61 x 61 x 41 nodes,
// the same model and spacing.
TEST(FactoredSolver, LinearGradientWithinTheOrderBounds)
{
    const double h = 0.5, v0 = 5.5, G = 0.05;
#if defined(__SANITIZE_ADDRESS__)
    const int n = 61, nz = 41;
#else
    const int n = 101, nz = 101;
#endif
    const Fsm f1 = fac_fsm(n, n, nz, h, FSM_SO_FAC1);
    std::vector<double> v(f1.N);
    for (long k = 0; k < nz; ++k)
        for (long q = 0; q < (long)n * n; ++q) v[q + (long)n * n * k] = v0 + G * (k * h);
    const double src[3] = {0.5 * (n - 1) * h + 0.2, 0.5 * (n - 1) * h - 0.15, 0.0};
    for (int so : {FSM_SO_FAC1, FSM_SO_FAC2}) {
        SCOPED_TRACE(so);
        Fsm f = f1;
        f.so = so;
        const Solved s = solve(f, v, src);
        double ae, re;
        max_error(f, s.tt, [&](double x, double y, double z) { return gradient_time(v0, G, src, x, y, z); },
                  &ae, &re);
        EXPECT_LT(ae, so == FSM_SO_FAC1 ? 2e-3 : 5e-5);
        EXPECT_LT(s.err, f.sd);
    }
}

// A source outside the grid reaches it through the faces that look at it,
// where tau has no normal change: exact again in a homogeneous model.
TEST(FactoredSolver, HomogeneousExactWithTheSourceOutsideTheGrid)
{
    const double h = 0.5, v0 = 5.0;
    const double cases[][3] = {
        {3.37, 4.81, -0.3},   // above the top face
        {-1.2, 4.81, 2.13},   // beside the first x face
        {-1.0, -2.0, -0.7},   // beyond a corner of the grid
        {3.37, 9.5, -5.0},    // far above, beyond the last y face
    };
    for (int so : {FSM_SO_FAC1, FSM_SO_FAC2})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]));
            const Fsm f = fac_fsm(17, 15, 11, h, so);
            const std::vector<double> v(f.N, v0);
            const Solved s = solve(f, v, c);
            double ae, re;
            max_error(f, s.tt, [&](double x, double y, double z) {
                return std::sqrt((x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]) + (z - c[2]) * (z - c[2])) / v0;
            }, &ae, &re);
            EXPECT_LT(re, 1e-9);
        }
}

// Random smooth models with a slow slab, or two layers with a sharp contrast,
// several shapes (an axis of one or two nodes among them), sources inside, on
// nodes and outside: the skipping form gives the reference's tables,
// iterations and change to the bit.
// A random model for the bit-for-bit comparisons on grid f: smooth with a
// slow slab that has a gap (rep < 3) or two layers with a wavy interface;
// the source anywhere in the grid (rep % 3 == 0), anywhere in or around it
// (1), or on a node or half-way between two (2, every iteration up to itMax).
std::vector<double> random_case(std::mt19937 &rng, Fsm &f, int rep, double *src)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (rep % 3 == 2) f.sd = 0;
    const bool layers = rep >= 3;
    std::vector<double> v(f.N);
    const double a = 1 + u(rng), b = 0.5 * u(rng), c = 0.3 * u(rng);
    for (long k = 0; k < f.Nz; ++k)
        for (long j = 0; j < f.Ny; ++j)
            for (long i = 0; i < f.Nx; ++i) {
                const double x = coord(f, 0, i), y = coord(f, 1, j), z = coord(f, 2, k);
                double w = 3.0 + a * std::sin(0.9 * x) * std::cos(0.6 * y) + b * z + c * std::cos(0.4 * x * y);
                if (layers)
                    w = z < f.zm + 0.4 * (f.zM - f.zm) + 0.3 * std::sin(x) ? 4.5 : 6.0 + b;
                else if (i == f.Nx / 2 && j > 0)
                    w = 0.2;  // a slow slab with a gap
                v[i + f.Nx * (j + f.Ny * k)] = w;
            }
    const double span[3] = {f.xM - f.xm, f.yM - f.ym, f.zM - f.zm};
    for (int q = 0; q < 3; ++q) {
        const double lo = q == 0 ? f.xm : (q == 1 ? f.ym : f.zm);
        src[q] = rep % 3 == 0   ? lo + span[q] * u(rng)
                 : rep % 3 == 1 ? lo + span[q] * (1.4 * u(rng) - 0.2)
                                : lo + 0.5 * std::floor(2 * span[q] * u(rng));
    }
    return v;
}

void expect_same(const Solved &a, const Solved &ref, const Fsm &f)
{
    EXPECT_EQ(a.it, ref.it);
    EXPECT_EQ(std::memcmp(&a.err, &ref.err, sizeof(double)), 0);
    ASSERT_EQ(std::memcmp(a.tt.data(), ref.tt.data(), f.N * sizeof(double)), 0);
    for (double t : a.tt) ASSERT_TRUE(std::isfinite(t) && t >= 0 && t < f.tm);
}

TEST(FactoredSolver, SkippingFormEqualsPlainReferenceBitForBit)
{
    std::mt19937 rng(20261231);
    const int shapes[][3] = {{13, 11, 9}, {9, 1, 7}, {2, 8, 6}, {16, 5, 3}, {23, 19, 15}};
    int solves = 0;
    for (const auto &sh : shapes)
        for (int so : {FSM_SO_FAC1, FSM_SO_FAC2})
            for (int rep = 0; rep < 6; ++rep) {
                Fsm f = fac_fsm(sh[0], sh[1], sh[2], 0.5, so, -1.0, 2.0, 0.25);
                double src[3];
                const std::vector<double> v = random_case(rng, f, rep, src);
                SCOPED_TRACE(std::to_string(sh[0]) + "x" + std::to_string(sh[1]) + "x" + std::to_string(sh[2]) +
                             " order " + std::to_string(so) + " rep " + std::to_string(rep));
                const Solved ref = solve(f, v, src, true);
                expect_same(solve(f, v, src), ref, f);
                // The counting entry gives the same tables; the skipping form
                // computes no more updates than the reference in either order,
                // and fewer in all (the reference updates every node in every
                // sweep).
                std::vector<double> work(FSM_fac_work(&f)), sl(f.N);
                for (size_t n = 0; n < f.N; ++n) sl[n] = 1.0 / v[n];
                unsigned long up[2][2];
                Solved c[2];
                for (int plain = 0; plain < 2; ++plain) {
                    c[plain] = Solved{std::vector<double>(f.N, f.tm), 0, -1.0};
                    c[plain].it = FSM_fac3D_counted(&f, sl.data(), src, c[plain].tt.data(), work.data(),
                                                    &c[plain].err, plain == 1, up[plain]);
                    expect_same(c[plain], ref, f);
                }
                EXPECT_LE(up[0][0], up[1][0]);
                EXPECT_LE(up[0][1], up[1][1]);
                EXPECT_LT(up[0][0] + up[0][1], up[1][0] + up[1][1]);
                EXPECT_EQ(up[1][1] == 0, so == FSM_SO_FAC1);
                ++solves;
            }
    EXPECT_EQ(solves, 60);
}

// The team form, every thread of a parallel region on one table, at 1, 2, 3,
// 4 and 9 threads: grids with enough rows for every thread to get a block,
// and so many block edges that the source, its pair of rows and its pair of
// planes fall near one in many draws.
TEST(FactoredSolver, TeamFormEqualsPlainReferenceBitForBit)
{
    std::mt19937 rng(20270101);
    const int shapes[][3] = {{11, 75, 9}, {7, 40, 12}, {1, 33, 5}, {14, 17, 1}};
    int solves = 0;
    for (const auto &sh : shapes)
        for (int so : {FSM_SO_FAC1, FSM_SO_FAC2})
            for (int rep = 0; rep < 6; ++rep) {
                Fsm f = fac_fsm(sh[0], sh[1], sh[2], 0.5, so, -1.0, 2.0, 0.25);
                double src[3];
                const std::vector<double> v = random_case(rng, f, rep, src);
                const Solved ref = solve(f, v, src, true);
                std::vector<double> work(FSM_fac_work(&f)), sl(f.N);
                for (size_t n = 0; n < f.N; ++n) sl[n] = 1.0 / v[n];
                for (int nth : {1, 2, 3, 4, 9}) {
                    SCOPED_TRACE(std::to_string(sh[0]) + "x" + std::to_string(sh[1]) + "x" +
                                 std::to_string(sh[2]) + " order " + std::to_string(so) + " rep " +
                                 std::to_string(rep) + " threads " + std::to_string(nth));
                    Solved s{std::vector<double>(f.N, f.tm), 0, -1.0};
                    int its[16];
#pragma omp parallel num_threads(nth)
                    its[omp_get_thread_num()] = FSM_fac3D_team(&f, sl.data(), src, s.tt.data(), work.data(), &s.err);
                    s.it = its[0];
                    expect_same(s, ref, f);
                    ++solves;
                }
            }
    EXPECT_EQ(solves, 240);
}

// The limits of the stopping rule: at least three iterations per order, at
// most Fit=; no sweep at all with Fit=0 (only the start values are set).
TEST(FactoredSolver, IterationLimits)
{
    Fsm f = fac_fsm(9, 8, 7, 0.5, FSM_SO_FAC1);
    std::vector<double> v(f.N, 4.0);
    const double src[3] = {1.3, 1.1, 0.7};
    EXPECT_EQ(solve(f, v, src).it, 3);  // homogeneous: settled at once
    f.so = FSM_SO_FAC2;
    EXPECT_EQ(solve(f, v, src).it, 6);
    f.it = f.itMax = 2;
    EXPECT_EQ(solve(f, v, src).it, 4);
    f.it = f.itMax = 0;
    const Solved s = solve(f, v, src);
    EXPECT_EQ(s.it, 0);
    EXPECT_EQ(s.err, -1.0);
    int set = 0;
    for (double t : s.tt) set += t != f.tm;
    EXPECT_EQ(set, 8);  // the corners of the source's cell
}

// The keys as the record sees them, and their lines in the settings block.
TEST(FactoredKeys, ParsedCheckedAndLoggedOnlyWhenChosen)
{
    Fsm f = fac_fsm(3, 3, 3, 1.0, FSM_SO_BASIC);
    f.nd = 1;
    ASSERT_EQ(FSM_parsing("holvec Fdt=1e-8 ", &f), 0);
    EXPECT_EQ(f.so, FSM_SO_BASIC);
    EXPECT_EQ(f.sd, 1e-8);
    char *buf = nullptr;
    size_t len = 0;
    FILE *fo = open_memstream(&buf, &len);
    FSM_logB(fo, "H", &f);
    ASSERT_EQ(FSM_parsing("holvec Fso=2 ", &f), 0);
    FSM_logB(fo, "H", &f);
    std::fclose(fo);
    const std::string log(buf, len);
    std::free(buf);
    const size_t second = log.find("\n FSM SETTING", 1);
    EXPECT_EQ(log.substr(0, second).find("#H6"), std::string::npos) << log;
    EXPECT_NE(log.find(" #H6 Solver         : factored, second order \n #H7 Stopping dT    : 1e-08 \n", second),
              std::string::npos)
        << log;
    EXPECT_EQ(f.so, FSM_SO_FAC2);
    for (const char *bad : {"holvec Fso=3 ", "holvec Fso=-1 "}) EXPECT_EQ(FSM_parsing(bad, &f), FSM_ERR_SO) << bad;
    EXPECT_STREQ(FSM_ermsg(FSM_ERR_SO, ""), "FSM: Fso= must be 0, 1 or 2");
    ASSERT_EQ(FSM_parsing("holvec Fso=x ", &f), 0);  // no number: unchanged
    EXPECT_EQ(f.so, FSM_SO_FAC2);
}

// The program end to end: picks computed from stations off the nodes to an
// event on a node of a homogeneous model. With "Fso=1" the tables start from
// the stations themselves, so the event's node fits exactly: the residuals
// and the origin time vanish, the residua file's travel times are the true
// distances over 5 km/s, and the log's settings block names the solver. The
// default snaps every station to its node below and fits worse.
TEST(FactoredRun, StationsKeepTheirPositionsInLogAndResidua)
{
    const double st[5][3] = {{0.3, 0.2, 0.0}, {3.7, 0.4, 0.0}, {0.6, 2.8, 0.0}, {3.3, 2.6, 0.4}, {2.2, 0.1, 1.9}};
    const double ev[3] = {2.0, 1.0, 1.0};
    std::string dat;
    double tt[5];
    for (int s = 0; s < 5; ++s) {
        const double dx = st[s][0] - ev[0], dy = st[s][1] - ev[1], dz = st[s][2] - ev[2];
        tt[s] = std::sqrt(dx * dx + dy * dy + dz * dz) / 5.0;
        char line[128];
        std::snprintf(line, sizeof line, "%d %g %g %g %.9f\n", s + 1, st[s][0], st[s][1], st[s][2], tt[s]);
        dat += line;
    }
    double rms[2];
    for (int so = 0; so < 2; ++so) {
        SCOPED_TRACE(so);
        const std::string dir = e2e_tmpdir();
        e2e_write(dir, "sta.dat", dat);
        e2e_fixture(dir, "run_small.vel");
        std::vector<std::string> args = {"-Dsta.dat", "-Vrun_small.vel", "-Lrun.log", "-Rrun.res", "Ia=n", "Ip=g",
                                         "Cp=0.01", "-q"};
        if (so) args.push_back("Fso=1");
        const E2ERun r = e2e_run(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = e2e_read(dir + "/run.log");
        EXPECT_EQ(log.find("#H6") != std::string::npos, so == 1) << log;
        const size_t c2 = log.find(" #C2 R_ml (T^obs -T^syn) : ");
        ASSERT_NE(c2, std::string::npos) << log;
        rms[so] = std::strtod(log.c_str() + c2 + 27, nullptr);
        if (!so) continue;
        EXPECT_NE(log.find(" #H6 Solver         : factored, first order \n"), std::string::npos) << log;
        for (const char *tag : {" #C8 X_ml                : 2 \n", " #Ca Y_ml                : 1 \n",
                                " #Cc Z_ml                : 1 \n"})
            EXPECT_NE(log.find(tag), std::string::npos) << tag << log;
        EXPECT_LT(rms[1], 1e-9);
        // The residua block of the joint density: station, Tobs, Tsyn_ml, ...
        const std::string res = e2e_read(dir + "/run.res");
        const size_t at = res.find("  XYZ");
        ASSERT_NE(at, std::string::npos) << res;
        std::istringstream in(res.substr(at));
        for (int s = 0; s < 5; ++s) {
            std::string pdf;
            int stc;
            double tobs, tsyn_ml, tsyn_av, tt_ml, tt_av, r_ml;
            ASSERT_TRUE(in >> pdf >> stc >> tobs >> tsyn_ml >> tsyn_av >> tt_ml >> tt_av >> r_ml) << res;
            EXPECT_EQ(stc, s + 1);
            EXPECT_NEAR(tt_ml, tt[s], 1e-5) << res;
            EXPECT_NEAR(r_ml, 0.0, 1e-6) << res;
            std::string rest;
            std::getline(in, rest);
        }
    }
    EXPECT_GT(rms[0], 100 * rms[1] + 1e-3);  // the snapped stations cannot fit
}

// Few stations at many threads take the team form (two stations for each
// thread at most one): the results that depend only on the tables and the
// density at each node (the maximum-likelihood point, its origin time and
// residuals) equal those at one thread. The mean's last bits depend on the
// thread count through its sum, and with them the node its residuals use.
TEST(FactoredRun, TeamFormGivesTheResultsOfOneThread)
{
    const char *dat = "1 0.3 0.2 0.0 0.61\n2 3.7 0.4 0.0 0.73\n3 0.6 5.8 0.1 0.82\n4 3.3 3.15 0.4 0.47\n";
    // 21 x 31 x 11 nodes at 0.2 km, 4.5 over 6 km/s: rows for four workers.
    std::string vel = "# GVX 1.0\n# DIMENSION 3\n# FORMAT ASCII\n# DESCRIPTION Two layers\n# STRUCTURE 0\n"
                      "# SIZE 21 31 11 7161\n# XAXIS 0 4 0.2\n# YAXIS 0 6 0.2\n# ZAXIS 0 2 0.2\n";
    for (int k = 0; k < 11; ++k)
        for (int n = 0; n < 21 * 31; ++n) vel += k < 5 ? "4.5\n" : "6.0\n";
    std::string res[2], log[2];
    const int threads[2] = {1, 8};
    for (int r = 0; r < 2; ++r) {
        const std::string dir = e2e_tmpdir();
        e2e_write(dir, "sta.dat", dat);
        e2e_write(dir, "fine.vel", vel);
        const E2ERun run = e2e_run(dir, {"-Dsta.dat", "-Vfine.vel", "-Lrun.log", "-Rrun.res", "Ia=n", "Ip=g",
                                         "Cp=0.01", "Fso=2", "-q"},
                                   threads[r]);
        ASSERT_EQ(run.status, 0) << run.err;
        // Station, Tobs, Tsyn_ml and TT_ml of each residua row.
        std::istringstream rin(e2e_read(dir + "/run.res"));
        for (std::string line; std::getline(rin, line);) {
            std::istringstream f(line);
            std::string pdf, stc, tobs, tsyn_ml, tsyn_av, tt_ml;
            if (f >> pdf >> stc >> tobs >> tsyn_ml >> tsyn_av >> tt_ml && pdf == "XYZ")
                res[r] += stc + " " + tobs + " " + tsyn_ml + " " + tt_ml + "\n";
        }
        std::istringstream in(e2e_read(dir + "/run.log"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(" #C", 0) == 0 && line.find("_ml ") != std::string::npos) log[r] += line + "\n";
    }
    EXPECT_EQ(std::count(res[0].begin(), res[0].end(), '\n'), 4) << res[0];
    EXPECT_NE(log[0].find("To_ml"), std::string::npos) << log[0];
    EXPECT_EQ(res[0], res[1]);
    EXPECT_EQ(log[0], log[1]);
}

}  // namespace
