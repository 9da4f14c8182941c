// Tests of the travel-time modelling: source placement, tables of implied
// origin times against the analytic homogeneous case and the plain solver,
// independence of the thread count, the solver keys as the stages see them,
// the memory refusal end to end, and the residuals at solution points.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../bench/pdf_grid.h"
#include "alloc_fault.h"
#include "e2e.h"
#include "hlv_4.h"
#include "support.h"
#include "threads.h"

namespace {

// A run record ready for the eikonal stage: the grid of PdfGrid, a velocity
// per node, stations and arrival times, and the defaults of init_dat that the
// two stages read. Frees what the eikonal stage hangs on the record.
struct ModelRun {
    PdfGrid g;
    std::vector<double> v;
    Par par{};

    ModelRun(int Nx, int Ny, int Nz, double h, int Ns, double xm = 0, double ym = 0, double zm = 0)
        : g(Nx, Ny, Nz, h, h, h, Ns, xm, ym, zm), v(g.d.Ng, 1.0)
    {
        g.d.v = v.data();
        g.d.itMax = 20;
        g.d.eps = 0.1;
        g.d.tt = nullptr;
        par.omp = 1;
    }
    ModelRun(const ModelRun &) = delete;
    ModelRun &operator=(const ModelRun &) = delete;
    ~ModelRun() { release(); }

    void release()
    {
        if (g.d.tt)
            for (int s = 0; s < g.d.Ns; s++) std::free(g.d.tt[s]);
        std::free(g.d.tt), std::free(g.d.it), std::free(g.d.err);
        g.d.tt = nullptr, g.d.it = nullptr, g.d.err = nullptr;
    }

    // The eikonal stage with the options in keys.
    int eikonal_stage(const std::string &keys = "")
    {
        release();
        KeyBuf ps("holvec " + keys + " ");
        return eikonal(ps.ps, &par, &g.d);
    }
    // Both stages; false when the eikonal stage failed. A form other than
    // FSM_FORM_AUTO replaces the plan's choice with that form on all threads.
    bool run(const std::string &keys = "", int form = FSM_FORM_AUTO)
    {
        if (eikonal_stage(keys) != 0) return false;
        if (form != FSM_FORM_AUTO) FSM_plan_make(&g.d.plan, &g.d.fsm, g.d.Ns, omp_get_max_threads(), form);
        return modeling(&g.d) == 0;
    }

    void station(int s, double x, double y, double z, double t)
    {
        g.xs[s] = x, g.ys[s] = y, g.zs[s] = z, g.to[s] = t;
    }
    std::vector<double> table(int s) const { return {g.d.tt[s], g.d.tt[s] + g.d.Ng}; }
};

TEST(ModelingSources, PlacedOnTheNodeAtOrBelowClampedIntoTheGrid)
{
    // Grid from (-2, 10, 0.5), spacing 1, nodes 5 x 4 x 3.
    ModelRun m(5, 4, 3, 1.0, 6, -2.0, 10.0, 0.5);
    struct {
        double x, y, z;
        int i, j, k;
    } cases[] = {
        {0.0, 11.0, 1.5, 2, 1, 1},     // on a node
        {0.9, 12.99, 2.4, 2, 2, 1},    // between nodes: the lower node, not the nearest
        {-7.0, 3.0, -4.0, 0, 0, 0},    // below the grid on every axis
        {9.5, 30.0, 2.5, 4, 3, 2},     // on and beyond the last node
        {2.0, 13.0, 2.5, 4, 3, 2},     // exactly the last node
        {-2.0, 10.5, 100.0, 0, 0, 2},  // mixed: first node, between, beyond
    };
    for (int s = 0; s < 6; s++) m.station(s, cases[s].x, cases[s].y, cases[s].z, 1.0);
    ASSERT_EQ(m.eikonal_stage(), 0);
    for (int s = 0; s < 6; s++) {
        SCOPED_TRACE(s);
        const unsigned long src = m.g.node(cases[s].i, cases[s].j, cases[s].k);
        for (unsigned long n = 0; n < m.g.d.Ng; n++) ASSERT_EQ(m.g.d.tt[s][n], n == src ? 0.0 : 1e8) << n;
        EXPECT_EQ(m.g.d.it[s], 20);
        EXPECT_EQ(m.g.d.err[s], -1.0);
    }
    // The solver record as the log and the sweeps read it.
    const Fsm &f = m.g.d.fsm;
    EXPECT_EQ(f.N, m.g.d.Ng);
    EXPECT_EQ(f.Nx, 5);
    EXPECT_EQ(f.Ny, 4);
    EXPECT_EQ(f.Nz, 3);
    EXPECT_EQ(f.xm, -2.0);
    EXPECT_EQ(f.yM, 13.0);
    EXPECT_EQ(f.dz, 1.0);
    EXPECT_EQ(f.xs, -1.0);
    EXPECT_EQ(f.nd, 1);
    EXPECT_EQ(f.tm, 1e8);
    EXPECT_EQ(f.itMax, 20);
    EXPECT_EQ(f.se, 0.1);
}

// Homogeneous velocity 2, spacing 0.5: along the grid lines through a source
// the solver's one-sided updates are exact, so the table there is
// to - distance / v to rounding; off those lines the first-order scheme lies
// between the straight distance and the axis-parallel (L1) path.
TEST(ModelingTables, ImpliedOriginTimesOfAHomogeneousModel)
{
    ModelRun m(9, 7, 6, 0.5, 3);
    for (double &x : m.v) x = 2.0;
    m.station(0, 2.0, 1.5, 1.0, 1e9 + 3.25);   // node (4, 3, 2), large absolute time
    m.station(1, 0.2, 0.1, 0.3, 7.5);          // on node (0, 0, 0)
    m.station(2, 2.2, 1.7, 1.2, 4.0);          // between nodes: also node (4, 3, 2)
    ASSERT_TRUE(m.run());
    const int src[3][3] = {{4, 3, 2}, {0, 0, 0}, {4, 3, 2}};
    for (int s = 0; s < 3; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(m.g.d.it[s], 3);
        EXPECT_EQ(m.g.d.err[s], 0.0);
        const double to = m.g.to[s], tol = 1e-12 * std::fabs(to) + 1e-12;
        for (unsigned long n = 0; n < m.g.d.Ng; n++) {
            const int d[3] = {m.g.d.ix[n] - src[s][0], m.g.d.iy[n] - src[s][1], m.g.d.iz[n] - src[s][2]};
            const double l2 = 0.5 * std::sqrt(double(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])) / 2.0;
            const double l1 = 0.5 * (std::abs(d[0]) + std::abs(d[1]) + std::abs(d[2])) / 2.0;
            const double T = to - m.g.d.tt[s][n];
            const int off = (d[0] != 0) + (d[1] != 0) + (d[2] != 0);
            if (off <= 1)
                ASSERT_NEAR(T, l2, tol) << n;
            else {
                ASSERT_GT(T, l2 - tol) << n;
                ASSERT_LT(T, l1 + tol) << n;
            }
        }
    }
    // Stations 0 and 2 share a source node: same travel times, so their
    // tables differ everywhere by the difference of their arrival times.
    for (unsigned long n = 0; n < m.g.d.Ng; n++)
        ASSERT_NEAR(m.g.d.tt[0][n] - m.g.d.tt[2][n], m.g.to[0] - m.g.to[2], 1e-6) << n;
}

// A model with smooth 3-D variations, and with wall also a slow plane across
// x with one gap, so that the waves reach the far side only around it and
// the sweeps need several iterations to settle.
void smooth_model(ModelRun &m, bool wall = false)
{
    for (unsigned long n = 0; n < m.g.d.Ng; n++) {
        m.v[n] = 3.0 + 0.8 * std::sin(0.7 * m.g.x(n)) * std::cos(0.5 * m.g.y(n)) + 0.3 * m.g.z(n);
        if (wall && m.g.d.ix[n] == m.g.d.Nx / 2 && m.g.d.iy[n] > 1) m.v[n] = 0.05;
    }
}

// Each table is exactly to[s] minus the plain reference solver's result from
// the same initial table.
TEST(ModelingTables, EqualObservedMinusThePlainSolversTimes)
{
    ModelRun m(13, 11, 9, 0.5, 4);
    smooth_model(m, true);
    const double sx[4] = {0, 6, 3.3, 5.9}, sy[4] = {0, 5, 2.1, 0.2}, sz[4] = {0, 4, 1.7, 3.9};
    for (int s = 0; s < 4; s++) m.station(s, sx[s], sy[s], sz[s], 2.0 + s);
    ASSERT_EQ(m.eikonal_stage("Fec=0"), 0);  // every iteration up to itMax, settled or not
    std::vector<std::vector<double>> ref;
    std::vector<int> it(4);
    std::vector<double> err(4, -1.0);
    for (int s = 0; s < 4; s++) {
        ref.push_back(m.table(s));
        it[s] = FSM_mod3D_basic(&m.g.d.fsm, m.v.data(), ref[s].data(), &err[s]);
    }
    ASSERT_EQ(modeling(&m.g.d), 0);
    for (int s = 0; s < 4; s++) {
        EXPECT_EQ(m.g.d.it[s], it[s]);
        EXPECT_EQ(m.g.d.err[s], err[s]);
        EXPECT_EQ(it[s], 20);
        for (unsigned long n = 0; n < m.g.d.Ng; n++) ASSERT_EQ(m.g.d.tt[s][n], m.g.to[s] - ref[s][n]) << s << " " << n;
    }
}

// The tables, iterations and change measures are the same bits whether one
// thread solves every station or the stations are shared out: one station
// (the whole team on its table) and more stations than threads (one per
// thread), each form forced on a grid whose work alone gives one thread.
TEST(ModelingThreads, SameResultsAtOneAndAtAllThreads)
{
    for (int Ns : {1, 2 * many_threads() + 1}) {
        SCOPED_TRACE(Ns);
        ModelRun m(17, 12, 10, 0.5, Ns);
        smooth_model(m, true);
        for (int s = 0; s < Ns; s++) m.station(s, 0.37 * s, 0.29 * s, 0.19 * s, 1.5 + 0.1 * s);
        struct Result {
            std::vector<std::vector<double>> tt;
            std::vector<int> it;
            std::vector<double> err;
        } res[2];
        const int threads[2] = {1, many_threads()}, form[2] = {FSM_FORM_AUTO, Ns == 1 ? FSM_FORM_TEAM : FSM_FORM_SINGLE};
        for (int r = 0; r < 2; r++)
            with_threads(threads[r], [&] {
                ASSERT_TRUE(m.run("", form[r]));
                EXPECT_EQ(m.g.d.plan.team != 0, r == 1 && Ns == 1);
                for (int s = 0; s < Ns; s++) {
                    res[r].tt.push_back(m.table(s));
                    res[r].it.push_back(m.g.d.it[s]);
                    res[r].err.push_back(m.g.d.err[s]);
                }
            });
        EXPECT_EQ(res[0].it, res[1].it);
        EXPECT_EQ(res[0].err, res[1].err);
        for (int s = 0; s < Ns; s++) EXPECT_TRUE(res[0].tt[s] == res[1].tt[s]) << s;
    }
}

// With the table cache the solved tables are stored while they still hold
// travel times, and converted after: the whole team on each table (forced on
// this small grid, at many threads) stores the files one thread stores and
// ends with the same implied origin times.
TEST(ModelingThreads, TeamWithTheCacheStoresWhatOneThreadStores)
{
    const int Ns = 3;
    const std::string dir = e2e_tmpdir();
    std::vector<std::vector<double>> tt[2];
    std::vector<std::string> files[2];
    const int threads[2] = {1, many_threads()}, form[2] = {FSM_FORM_AUTO, FSM_FORM_TEAM};
    for (int r = 0; r < 2; r++) {
        ModelRun m(17, 12, 10, 0.5, Ns);
        smooth_model(m, true);
        for (int s = 0; s < Ns; s++) m.station(s, 1.1 * s, 0.9 * s, 0.6 * s, 1.5 + 0.1 * s);  // a node each
        const std::string cache = dir + (r == 0 ? "/one" : "/team");
        std::snprintf(m.par.tc_dir, sizeof m.par.tc_dir, "%s", cache.c_str());
        m.g.d.par = &m.par;
        with_threads(threads[r], [&] { ASSERT_TRUE(m.run("", form[r])); });
        EXPECT_EQ(m.g.d.ttc.nsolved, Ns);
        for (int s = 0; s < Ns; s++) tt[r].push_back(m.table(s));
        std::vector<std::string> names = e2e_entries(cache);
        std::sort(names.begin(), names.end());
        for (const std::string &e : names) files[r].push_back(e + "\n" + e2e_read(cache + "/" + e));
    }
    EXPECT_EQ(files[0].size(), (size_t)Ns);
    EXPECT_TRUE(files[0] == files[1]);
    for (int s = 0; s < Ns; s++) EXPECT_TRUE(tt[0][s] == tt[1][s]) << s;
}

// With a factored solver the tables start from each station's own position:
// in a homogeneous model they hold to - |x - xs| / v at every node, for a
// station between nodes, on a node and above the grid alike, and no node is
// left at the initial time.
TEST(ModelingFactored, TablesFromTheStationsOwnPosition)
{
    ModelRun m(9, 7, 6, 0.5, 3);
    for (double &x : m.v) x = 2.0;
    const double st[3][3] = {{2.2, 1.7, 1.2}, {0.5, 1.0, 0.0}, {1.3, 2.9, -0.4}};
    for (int s = 0; s < 3; s++) m.station(s, st[s][0], st[s][1], st[s][2], 4.0 + s);
    for (const char *keys : {"Fso=1", "Fso=2"}) {
        SCOPED_TRACE(keys);
        ASSERT_TRUE(m.run(keys));
        for (int s = 0; s < 3; s++) {
            EXPECT_GE(m.g.d.it[s], 3);
            EXPECT_LT(m.g.d.err[s], 1e-6);
            for (unsigned long n = 0; n < m.g.d.Ng; n++) {
                const double dx = m.g.x(n) - st[s][0], dy = m.g.y(n) - st[s][1], dz = m.g.z(n) - st[s][2];
                const double T = std::sqrt(dx * dx + dy * dy + dz * dz) / 2.0;
                ASSERT_NEAR(m.g.to[s] - m.g.d.tt[s][n], T, 1e-9 * T + 1e-14) << s << " " << n;
            }
        }
    }
}

// The factored tables are the same bits at one thread and at many, with one
// station (the whole team on its table; 33 rows give it four blocks at
// least) and with more stations than threads (one per thread), each form
// forced as above.
TEST(ModelingFactored, SameResultsAtOneAndAtAllThreads)
{
    for (int Ns : {1, 2 * many_threads() + 1}) {
        SCOPED_TRACE(Ns);
        ModelRun m(17, Ns == 1 ? 33 : 12, 10, 0.5, Ns);
        smooth_model(m, true);
        for (int s = 0; s < Ns; s++) m.station(s, 0.37 * s, 0.29 * s, 0.19 * s - 0.1, 1.5 + 0.1 * s);
        std::vector<std::vector<double>> tt[2];
        std::vector<int> it[2];
        const int threads[2] = {1, many_threads()}, form[2] = {FSM_FORM_AUTO, Ns == 1 ? FSM_FORM_TEAM : FSM_FORM_SINGLE};
        for (int r = 0; r < 2; r++)
            with_threads(threads[r], [&] {
                ASSERT_TRUE(m.run("Fso=2", form[r]));
                EXPECT_EQ(m.g.d.plan.team != 0, r == 1 && Ns == 1);
                for (int s = 0; s < Ns; s++) tt[r].push_back(m.table(s)), it[r].push_back(m.g.d.it[s]);
            });
        EXPECT_EQ(it[0], it[1]);
        for (int s = 0; s < Ns; s++) EXPECT_TRUE(tt[0][s] == tt[1][s]) << s;
    }
}

// Without memory for the slownesses or the threads' work arrays the modelling
// stage fails with its message instead of solving; with memory it solves.
TEST(ModelingFactored, MissingWorkMemoryEndsTheStage)
{
    ModelRun m(6, 5, 4, 1.0, 2);
    m.station(0, 1.2, 1.1, 0.0, 2.0);
    m.station(1, 4.5, 3.2, 1.7, 2.5);
    for (long fail : {1, 2}) {
        SCOPED_TRACE(fail);
        with_threads(2, [&] {
            ASSERT_EQ(m.eikonal_stage("Fso=1"), 0);
            X_alloc_fail_nth(fail);
            EXPECT_EQ(modeling(&m.g.d), 1);
            X_alloc_fail_nth(0);
        });
    }
    ASSERT_TRUE(m.run("Fso=1"));
    EXPECT_GE(m.g.d.it[0], 3);
}

// "Fso=" with a value that names no solver ends the eikonal stage.
TEST(ModelingFactored, UnknownSolverEndsTheStage)
{
    ModelRun m(4, 4, 4, 1.0, 1);
    m.station(0, 1.0, 1.0, 1.0, 2.0);
    EXPECT_EQ(m.eikonal_stage("Fso=3"), 1);
}

TEST(ModelingKeys, NoIterationsAndAnotherInitialTime)
{
    ModelRun m(6, 5, 4, 1.0, 2);
    m.station(0, 1.0, 1.0, 1.0, 4.5);
    m.station(1, 5.0, 0.0, 3.0, 6.0);
    const unsigned long src[2] = {m.g.node(1, 1, 1), m.g.node(5, 0, 3)};

    // "Fit=0": nothing is solved; tables hold to - tm except to at the source.
    ASSERT_TRUE(m.run("Fit=0"));
    for (int s = 0; s < 2; s++) {
        EXPECT_EQ(m.g.d.it[s], 0);
        EXPECT_EQ(m.g.d.err[s], -1.0);
        for (unsigned long n = 0; n < m.g.d.Ng; n++)
            ASSERT_EQ(m.g.d.tt[s][n], n == src[s] ? m.g.to[s] : m.g.to[s] - 1e8);
    }

    // "Ftm=1e6": the times of a model that stays below 1e6 do not change.
    ASSERT_TRUE(m.run());
    std::vector<double> t8 = m.table(0), t8b = m.table(1);
    ASSERT_TRUE(m.run("Ftm=1e6"));
    EXPECT_EQ(m.g.d.fsm.tm, 1e6);
    EXPECT_TRUE(m.table(0) == t8);
    EXPECT_TRUE(m.table(1) == t8b);
}

TEST(ModelingKeys, NonPositiveInitialTimeEndsTheStage)
{
    ModelRun m(3, 3, 3, 1.0, 1);
    for (const char *k : {"Ftm=0", "Ftm=-5"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(m.eikonal_stage(k), 1) << k;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  error_long("hlvF_4a", "FSM: cannot parse TM= value"))
            << k;
    }
    EXPECT_EQ(m.eikonal_stage("Ftm=abc"), 0);  // not a number: the default stays
    EXPECT_EQ(m.g.d.fsm.tm, 1e8);
}

// Caps the data segment of this process, and of the programs it starts, while
// the object lives: should the memory check ever be skipped, the tables fail
// to allocate instead of filling the machine's memory. Not under the address
// sanitizer, whose shadow mappings already exceed any such cap.
struct DataCap {
    rlimit old{};
    explicit DataCap([[maybe_unused]] rlim_t bytes)
    {
        getrlimit(RLIMIT_DATA, &old);
#if !defined(__SANITIZE_ADDRESS__)
        rlimit r = old;
        if (r.rlim_max == RLIM_INFINITY || r.rlim_max > bytes) r.rlim_cur = bytes;
        setrlimit(RLIMIT_DATA, &r);
#endif
    }
    ~DataCap() { setrlimit(RLIMIT_DATA, &old); }
};

constexpr rlim_t GIB = rlim_t(1) << 30;


// A grid of 100^3 nodes and a million stations need terabytes of tables: the
// stage refuses before it allocates any of them (the station and velocity
// arrays are never read, so the record carries none).
// Sets the available-memory figure of the test hook while the object lives.
struct MemAvailable {
    explicit MemAvailable(const char *gb) { setenv(X_MEMAVAIL_TEST_HOOK, gb, 1); }
    ~MemAvailable() { unsetenv(X_MEMAVAIL_TEST_HOOK); }
};

// A grid of 100^3 nodes and a million stations need 7450 GB of tables: the
// stage refuses before it allocates any of them, with both figures (the
// station and velocity arrays are never read, so the record carries none).
TEST(ModelingMemory, RefusedBeforeAnyTableIsAllocated)
{
    Data d{};
    Par p{};
    d.Nx = d.Ny = d.Nz = 100;
    d.Ng = 1000000;
    d.dx = d.dy = d.dz = 1.0;
    d.Ns = 1000000;
    d.itMax = 20, d.eps = 0.1;
    char ps[64] = "holvec ";
    int rc;
    testing::internal::CaptureStderr();
    {
        MemAvailable avail("2");
        DataCap cap(2 * GIB);
        rc = eikonal(ps, &p, &d);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err, error_long("hlvF_4a", "Not enough memory: the run needs 7.45e+03 GB more, 2 GB are "
                                         "available (1000000 nodes, 1000000 stations, Fi=0)"));
    EXPECT_EQ(d.tt, nullptr);
    EXPECT_EQ(d.mem, 0.0);
}

// The whole run is weighed as soon as the model's header gives the node
// count: a header of 10^9 nodes meets 4 GB available and is refused before a
// single velocity is read or an array allocated (the data section holds no
// velocity at all, so reading it would fail with another message). Beside it
// the plan of the run: every large array, the Fisher arrays or the
// modelling increments, whichever is larger, and with "-e" the scan rows.
TEST(ModelingMemory, ModelHeaderBeyondAvailableMemoryRefusedBeforeAnyVelocity)
{
    const std::string dir = e2e_tmpdir();
    e2e_write(dir, "big.vel",
              "# GVX 1.0\n# DIMENSION 3\n# FORMAT ASCII\n# DESCRIPTION Large\n"
              "# STRUCTURE 0\n# SIZE 1000 1000 1000 1000000000\n# XAXIS 0 999 1\n# YAXIS 0 999 1\n"
              "# ZAXIS 0 999 1\n");
    e2e_write(dir, "sta.txt", "1 0 0 0 1.0\n2 9 0 0 1.5\n3 0 9 0 1.5\n");
    setenv(X_MEMAVAIL_TEST_HOOK, "4", 1);
    E2ERun r = e2e_run(dir, {"-Dsta.txt", "-Vbig.vel", "-L"}, 1, 60);
    unsetenv(X_MEMAVAIL_TEST_HOOK);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string tail = " Velocity..............\n *** ERROR in hlvR_4c  \n *** Not enough memory: the "
                             "run needs 63.4 GB more, 4 GB are available (1000000000 nodes, 3 stations, Fi=0)\n";
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_FALSE(e2e_exists(dir + "/holvec.log"));

    Data d{};
    d.Nx = d.Ny = d.Nz = 10, d.Ng = 1000, d.Ns = 3;
    const double base = 3 * 44 + 1000 * 20 + 30 * 8 + 3 * 1000 * 8 + 3 * 20 + (2000 + 30 + 300 + 96) * 8.0;
    EXPECT_EQ(run_mem_need(&d), base + 1000 * 8);
    d.fid = 1;
    EXPECT_EQ(run_mem_need(&d), base + 2 * 1000 * 8);
    d.fid = 2, d.ext = 1;
    EXPECT_EQ(run_mem_need(&d), base + 4 * 1000 * 8 + CP_MAX_NUM * sizeof(CPS));
    // The features' arrays as each feature counts them.
    Par p{};
    d.par = &p;
    EXPECT_EQ(tc_mem_need(&d), 0.0) << "no cache folder";
    std::strcpy(p.tc_dir, "tables");
    d.fid = 0, d.lrf = 1, d.cpa = 1;
    EXPECT_GT(rf_mem_need(&d) * cpa_mem_need(&d) * tc_mem_need(&d), 0.0);
    EXPECT_EQ(run_mem_need(&d),
              base + 1000 * 8 + CP_MAX_NUM * sizeof(CPS) + rf_mem_need(&d) + cpa_mem_need(&d) + tc_mem_need(&d));
}

// ---------------------------------------------------------------- residua

// Tables of one node row: station s implies the origin time t[s][i] at node
// (i, 0, 0) of a 4 x 2 x 2 grid; every other node holds -1.
struct ResGrid {
    PdfGrid g;
    explicit ResGrid(int Ns) : g(4, 2, 2, 1.0, 1.0, 1.0, Ns)
    {
        for (auto &t : g.tab)
            for (double &v : t) v = -1.0;
    }
};

TEST(ResiduaPoints, WorkedOriginTimeSpreadAndResiduals)
{
    ResGrid r(3);
    Pdf &p = r.g.d.psxyz;
    const double t[3] = {10.0, 10.2, 9.8};
    for (int s = 0; s < 3; s++) r.g.tab[s][r.g.node(2, 1, 0)] = t[s], r.g.tab[s][r.g.node(1, 0, 1)] = 5 + s;
    p.mll[0] = 2.9, p.mll[1] = 1.0, p.mll[2] = 0.4;  // lower node along each axis: (2, 1, 0)
    p.avr[0] = 1.5, p.avr[1] = 0.7, p.avr[2] = 1.0;  // (1, 0, 1)
    post_residua(&r.g.d, &p, 0);

    const double rms = std::sqrt(0.08 / 3);
    EXPECT_NEAR(p.To_ml, 10.0, 1e-14);
    EXPECT_NEAR(p.Rms_ml, rms, 1e-14);
    EXPECT_NEAR(p.Eo_ml, rms, 1e-14);
    const double res[3] = {0.0, 0.2, -0.2};
    for (int s = 0; s < 3; s++) {
        EXPECT_EQ(p.TT_mll[s], t[s]);
        EXPECT_NEAR(p.rmll[s], res[s], 1e-14);
    }
    EXPECT_NEAR(p.rmll[0] + p.rmll[1] + p.rmll[2], 0.0, 1e-14);
    // The average point reads its own node: 5, 6, 7.
    EXPECT_NEAR(p.To_av, 6.0, 1e-14);
    EXPECT_NEAR(p.Rms_av, std::sqrt(2.0 / 3), 1e-14);
    EXPECT_NEAR(p.Eo_av, std::sqrt(2.0 / 3), 1e-14);
    for (int s = 0; s < 3; s++) EXPECT_NEAR(p.ravr[s], s - 1.0, 1e-14);
    // The points themselves are left as they were.
    EXPECT_EQ(p.mll[0], 2.9);
    EXPECT_EQ(p.avr[1], 0.7);
}

// Implied origin times in epoch seconds (and the -1e8 of unreached nodes):
// the spread keeps its digits where mean(TT^2) - To^2 would lose them all.
TEST(ResiduaPoints, SpreadOfLargeTimesKeepsItsDigits)
{
    for (double off : {1.7e9, -1e8}) {
        SCOPED_TRACE(off);
        ResGrid r(3);
        Pdf &p = r.g.d.psxyz;
        const double d[3] = {0.0, 0.2, -0.2};
        for (int s = 0; s < 3; s++) r.g.tab[s][r.g.node(0, 0, 0)] = off + d[s];
        post_residua(&r.g.d, &p, 0);
        // Each time carries a rounding of up to half an ulp of the offset.
        const double ulp = std::fabs(off) * 2.3e-16;
        EXPECT_NEAR(p.To_ml, off, 2 * ulp);
        EXPECT_NEAR(p.Eo_ml, std::sqrt(0.08 / 3), 4 * ulp);
        EXPECT_NEAR(p.Rms_ml, std::sqrt(0.08 / 3), 4 * ulp);
        EXPECT_NEAR(p.rmll[1], 0.2, 4 * ulp);
    }
}

// A marginal's point estimates only its own axes; the others (held as 0) are
// taken from the joint point of the same kind. A joint coordinate that is
// exactly 0 is replaced by itself.
TEST(ResiduaPoints, MarginalPointsAreCompletedFromTheJointPoint)
{
    ResGrid r(2);
    Data &d = r.g.d;
    for (int s = 0; s < 2; s++)
        for (unsigned long n = 0; n < d.Ng; n++) r.g.tab[s][n] = 100.0 * s + n;  // node number in it
    d.psxyz.mll[0] = 1.0, d.psxyz.mll[1] = 1.0, d.psxyz.mll[2] = 1.0;
    d.psxyz.avr[0] = 0.0, d.psxyz.avr[1] = 0.0, d.psxyz.avr[2] = 1.0;
    struct {
        Pdf *p;
        double ml[3], av[3];
        unsigned long nml, nav;
    } cases[] = {
        {&d.psx, {3, 0, 0}, {2, 0, 0}, r.g.node(3, 1, 1), r.g.node(2, 0, 1)},
        {&d.psy, {0, 0.5, 0}, {0, 1, 0}, r.g.node(1, 0, 1), r.g.node(0, 1, 1)},
        {&d.psxz, {2, 0, 0.2}, {3, 0, 0}, r.g.node(2, 1, 0), r.g.node(3, 0, 1)},
        {&d.psxyz, {1, 1, 1}, {0, 0, 1}, r.g.node(1, 1, 1), r.g.node(0, 0, 1)},
    };
    for (auto &c : cases) {
        for (int a = 0; a < 3; a++) c.p->mll[a] = c.ml[a], c.p->avr[a] = c.av[a];
        post_residua(&d, c.p, 0);
        EXPECT_EQ(c.p->TT_mll[0], (double)c.nml);
        EXPECT_EQ(c.p->TT_mll[1], 100.0 + c.nml);
        EXPECT_EQ(c.p->TT_avr[0], (double)c.nav);
        EXPECT_EQ(c.p->To_av, 50.0 + c.nav);
        EXPECT_EQ(c.p->mll[1], c.ml[1]);  // the record keeps its own point
    }
}

TEST(ModelingVersion, Registration)
{
    char ven[HLV_VERLEN], ver[HLV_VERLEN];
    FM_ver(ven, ver);
    EXPECT_STREQ(ven, "_fsm_setup:");
    EXPECT_STREQ(ver, "4.2_a1");
}

}  // namespace
