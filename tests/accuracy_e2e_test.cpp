// Location accuracy, end to end: the built program locates synthetic events
// and its answers are checked against the truth with stated bounds. Events on
// nodes use the program's own travel-time tables (computed in-process by the
// velocity, eikonal and modelling stages); events between nodes and the
// layered example use exact times of the model (examples/synth_event.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../examples/synth_event.h"
#include "e2e.h"
#include "hlv_4.h"

namespace {

// ---------------------------------------------------------------- helpers

// Value of a tagged log line: the last word of the line whose first word is tag.
double log_value(const std::string &log, const std::string &tag)
{
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string first, word, last;
        if (!(w >> first) || first != tag) continue;
        while (w >> word) last = word;
        return std::strtod(last.c_str(), nullptr);
    }
    ADD_FAILURE() << "tag " << tag << " missing from the log";
    return NAN;
}

struct Located {
    SynthPoint ml, av;     // maximum-likelihood and average points [km]
    SynthPoint sd;         // standard deviations along x, y, z [km]
    double t_ml;           // origin time at the ml point [s]
    double rms_ml;         // residual RMS at the ml point [s]
    double smin;           // smallest misfit over the grid
};

// The estimates of a run read from its log by their tags, in the order ml
// x, y, z; average x, y, z; sd x, y, z; origin time; RMS; smallest misfit.
Located read_estimates(const std::string &log, const char *const (&tag)[12])
{
    Located r;
    r.ml = {log_value(log, tag[0]), log_value(log, tag[1]), log_value(log, tag[2])};
    r.av = {log_value(log, tag[3]), log_value(log, tag[4]), log_value(log, tag[5])};
    r.sd = {log_value(log, tag[6]), log_value(log, tag[7]), log_value(log, tag[8])};
    r.t_ml = log_value(log, tag[9]);
    r.rms_ml = log_value(log, tag[10]);
    r.smin = log_value(log, tag[11]);
    return r;
}

Located read_location(const std::string &log)
{
    return read_estimates(log, {"#C8", "#Ca", "#Cc", "#C9", "#Cb", "#Cd", "#E1", "#E2", "#E3", "#Ce", "#C2", "#C0"});
}

// The refined estimates of a run with "Lrf=1" (log tags #Q..).
Located read_refined(const std::string &log)
{
    return read_estimates(log, {"#Q8", "#Qa", "#Qc", "#Q9", "#Qb", "#Qd", "#Qg", "#Qh", "#Qi", "#Qe", "#Q5", "#Q4"});
}

double dist(const SynthPoint &a, const SynthPoint &b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Runs the program in dir with the arguments and returns its log (run.log).
std::string locate(const std::string &dir, std::vector<std::string> args, int threads = 1)
{
    args.push_back("-Lrun.log");
    E2ERun r = e2e_run(dir, args, threads, 600);
    EXPECT_EQ(r.status, 0) << r.err;
    return e2e_read(dir + "/run.log");
}

std::string gvx0(int nx, int ny, int nz, double h, double v)
{
    char b[512];
    std::snprintf(b, sizeof b,
                  "# GVX 1.0\n# DIMENSION 0\n# FORMAT ASCII\n# DESCRIPTION homogeneous\n"
                  "# STRUCTURE 0\n# SIZE %d %d %d %d\n# XAXIS 0 %g %g\n# YAXIS 0 %g %g\n"
                  "# ZAXIS 0 %g %g\n%g\n",
                  nx, ny, nz, nx * ny * nz, (nx - 1) * h, h, (ny - 1) * h, h, (nz - 1) * h, h, v);
    return b;
}

std::string station_text(const std::vector<SynthPoint> &st, const std::vector<double> &t)
{
    std::string s;
    char b[160];
    for (size_t i = 0; i < st.size(); ++i) {
        std::snprintf(b, sizeof b, "%zu %.6f %.6f %.6f %.12f\n", i + 1, st[i].x, st[i].y, st[i].z, t[i]);
        s += b;
    }
    return s;
}

// Travel times of the program's own solver from every station to every node:
// the data, velocity, eikonal and modelling stages run in-process on files
// with zero arrival times, so each table holds 0 - T(s, n). The records are
// kept for the life of the process, as the program itself keeps them.
struct OwnTables {
    int Nx, Ny, Nz;
    std::vector<double> xg, yg, zg;
    std::vector<std::vector<double>> T;  // T[s][n], n = i + Nx*(j + Ny*k) [s]
};

OwnTables own_tables(const std::string &dir, const std::string &model, const std::string &zero_sta)
{
    static std::vector<std::unique_ptr<Par>> keep_par;
    static std::vector<std::unique_ptr<Data>> keep_dat;
    keep_par.push_back(std::make_unique<Par>());
    keep_dat.push_back(std::make_unique<Data>());
    Par *p = keep_par.back().get();
    Data *d = keep_dat.back().get();
    static char ps[X_KEYBUF];
    std::snprintf(ps, sizeof ps, "holvec -D%s/%s -V%s/%s ", dir.c_str(), zero_sta.c_str(), dir.c_str(),
                  model.c_str());
    OwnTables o{};
    bool ok = init_par(ps, p) == 0;
    if (ok) {
        init_dat(ps, d);
        d->par = p;
        parsing(ps, p, d);
        ok = read_data(ps, "-D", p, d) == 0 && read_vel(ps, "-V", p, d) == 0 && eikonal(ps, p, d) == 0 &&
             modeling(d) == 0;
    }
    if (!ok) {
        ADD_FAILURE() << "the stages failed on the fixture files";
        return o;
    }
    o.Nx = d->Nx, o.Ny = d->Ny, o.Nz = d->Nz;
    o.xg.assign(d->xg, d->xg + d->Nx);
    o.yg.assign(d->yg, d->yg + d->Ny);
    o.zg.assign(d->zg, d->zg + d->Nz);
    o.T.resize(d->Ns);
    for (int s = 0; s < d->Ns; ++s) {
        o.T[s].resize(d->Ng);
        for (unsigned long n = 0; n < d->Ng; ++n) o.T[s][n] = d->to[s] - d->tt[s][n];
    }
    return o;
}

// The node events' fixture: 21 x 21 x 11 nodes of 0.5 km with a velocity
// gradient in depth, seven stations around and inside the grid, and the
// program's own tables for them.
struct NodeFixture {
    std::string dir;
    std::vector<SynthPoint> st;
    OwnTables tab;
};

NodeFixture node_fixture()
{
    NodeFixture fx;
    fx.dir = e2e_tmpdir();
    EXPECT_EQ(synth_write_gvx1(fx.dir + "/model.vel", 10, 10, 5, 0.5, 4.0, 0.2, "gradient"), 0);
    fx.st = {{0.5, 0.5, 0}, {9.5, 1.0, 0}, {5.0, 9.5, 0}, {1.0, 7.0, 0},
             {8.0, 8.0, 0}, {4.0, 3.0, 0}, {6.5, 5.5, 1.0}};
    e2e_write(fx.dir, "zero.dat", station_text(fx.st, std::vector<double>(fx.st.size(), 0.0)));
    fx.tab = own_tables(fx.dir, "model.vel", "zero.dat");
    return fx;
}

std::string node_trace(const char *norm, int i, int j, int k)
{
    return std::string("norm ") + norm + " node " + std::to_string(i) + "," + std::to_string(j) + "," +
           std::to_string(k);
}

// The maximum-likelihood point is node (i, j, k) to the printed digits, with
// the origin time t0 and no residual left.
void expect_at_node(const Located &r, const OwnTables &tab, int i, int j, int k, double t0)
{
    EXPECT_NEAR(r.ml.x, tab.xg[i], 1e-9);
    EXPECT_NEAR(r.ml.y, tab.yg[j], 1e-9);
    EXPECT_NEAR(r.ml.z, tab.zg[k], 1e-9);
    EXPECT_NEAR(r.t_ml, t0, 1e-7);
    EXPECT_LT(r.rms_ml, 1e-9);
}

// ---------------------------------------------------------------- tests

// An event placed exactly on a node, with arrival times taken from the
// program's own tables, makes every station imply the same origin time at
// that node: every likelihood norm is 0 there and positive at every other
// node (the stations surround the grid, so no other node shifts all travel
// times by one constant). With a uniform a priori density the node is
// therefore the unique minimum of the misfit for g, l, m and c alike, and the
// maximum-likelihood point must be that node exactly, to the printed digits.
// Times are written with 12 decimals; the rounding (5e-13 s) divided by Cp
// keeps the misfit at the node below 1e-6.
TEST(Accuracy, NodeEventsAreRecoveredExactlyByEveryNorm)
{
    NodeFixture fx = node_fixture();
    ASSERT_EQ(fx.tab.T.size(), fx.st.size());
    const std::string &dir = fx.dir;
    const std::vector<SynthPoint> &st = fx.st;
    const OwnTables &tab = fx.tab;

    const double t0 = 1.5;
    struct NodeCase { int i, j, k; } cases[] = {{9, 12, 5}, {2, 17, 9}, {20, 0, 1}};
    for (const NodeCase &c : cases) {
        size_t n = c.i + (size_t)tab.Nx * (c.j + (size_t)tab.Ny * c.k);
        std::vector<double> t;
        for (size_t s = 0; s < st.size(); ++s) t.push_back(t0 + tab.T[s][n]);
        e2e_write(dir, "sta.dat", station_text(st, t));
        for (const char *norm : {"g", "l", "m", "c"}) {
            SCOPED_TRACE(node_trace(norm, c.i, c.j, c.k));
            Located r = read_location(
                locate(dir, {"-Dsta.dat", "-Vmodel.vel", "Ia=n", std::string("Ip=") + norm, "Cp=0.05"}));
            expect_at_node(r, tab, c.i, c.j, c.k, t0);
            EXPECT_LT(r.smin, 1e-6);
        }
    }
}

// Events between nodes in a homogeneous model, with exact times r / v and no
// noise: the answer differs from the truth only through the grid. Two parts:
// - the nearest node is up to sqrt(3)/2 * h = 0.22 km away;
// - the solver is first order from a one-node source: exact along grid lines,
//   it overestimates oblique times, here by 3-8 % (0.05-0.11 s) at 4-20 km.
//   The common part of that error moves the origin time earlier (it cancels
//   in the station pairs); the part that varies with direction, about 0.03 s
//   over these stations, moves the best node.
// Cp = ACC_HOM_CP, about 1.5 times that varying part, spreads the density over
// several cells so that its spread means something. Then the
// maximum-likelihood node must lie within ACC_HOM_ML of the truth, the average
// point within ACC_HOM_AV, the truth within two standard deviations of the
// average point along each axis, and the origin time within ACC_HOM_T0 of the
// truth. Measured: ml 0.36-0.88 km, average 0.23-0.41 km, at most 1.1 standard
// deviations on any axis, origin time 0.11-0.17 s early.
constexpr double ACC_HOM_H = 0.25;    // grid spacing [km]
constexpr double ACC_HOM_CP = 0.05;   // [s]
constexpr double ACC_HOM_ML = 1.0;    // [km], 4 cells
constexpr double ACC_HOM_AV = 0.5;    // [km], 2 cells
constexpr double ACC_HOM_T0 = 0.2;    // [s]

TEST(Accuracy, EventsBetweenNodesLieWithinTheirSpread)
{
    std::string dir = e2e_tmpdir();
    const double h = ACC_HOM_H, v = 5.0, t0 = 3.0;
    // 20 x 20 x 10 km
    e2e_write(dir, "model.vel", gvx0(int(20 / h) + 1, int(20 / h) + 1, int(10 / h) + 1, h, v));
    std::vector<SynthPoint> st = {{1, 1, 0},  {10, 0.5, 0}, {19, 2, 0},  {18.5, 11, 0}, {19.5, 19, 0},
                                  {9, 19.5, 0}, {0.5, 18, 0}, {1.5, 9, 0}, {7, 7, 0},   {13, 14, 0}};
    const SynthPoint events[] = {{9.3, 11.7, 4.4}, {5.2, 14.9, 7.1}, {13.8, 6.35, 2.15}};
    for (const SynthPoint &e : events) {
        SCOPED_TRACE("event " + std::to_string(e.x) + "," + std::to_string(e.y) + "," + std::to_string(e.z));
        std::vector<double> t;
        for (const auto &s : st) t.push_back(t0 + synth_time(v, 0.0, e, s));
        e2e_write(dir, "sta.dat", station_text(st, t));
        Located r = read_location(locate(dir, {"-Dsta.dat", "-Vmodel.vel", "Ia=n", "Ip=g",
                                               "Cp=" + std::to_string(ACC_HOM_CP)}));
        std::printf("  between nodes: ml %.3f km, average %.3f km from the truth; sd %.3f %.3f %.3f km; "
                    "origin time %+.3f s\n",
                    dist(r.ml, e), dist(r.av, e), r.sd.x, r.sd.y, r.sd.z, r.t_ml - t0);
        EXPECT_LT(dist(r.ml, e), ACC_HOM_ML);
        EXPECT_LT(dist(r.av, e), ACC_HOM_AV);
        EXPECT_LE(std::fabs(r.av.x - e.x), 2 * r.sd.x);
        EXPECT_LE(std::fabs(r.av.y - e.y), 2 * r.sd.y);
        EXPECT_LE(std::fabs(r.av.z - e.z), 2 * r.sd.z);
        EXPECT_LT(std::fabs(r.t_ml - t0), ACC_HOM_T0);
    }
}

// The accurate mode on the problem a peer locator was compared on:
// homogeneous 5 km/s, 0-40 x 0-40 x 0-20 km at 0.5 km (81 x 81 x 41 nodes),
// ten surface stations off the nodes, the event between nodes, origin time
// 0, "Ia=n Ip=g Cp=0.029814", factored tables and the refinement. In a
// homogeneous medium the factored tables of either order are the analytic
// times, so the first order (the faster) is used; the answer then differs
// from the truth only by the refinement's own error and the noise.
// ACC_PEER_DRAWS seeded draws of stations and event, each with exact picks
// and with 0.02 s Gaussian noise. Bounds:
// - exact picks: refined ml and average point within ACC_PEER_EXACT of the
//   truth: the trilinear interpolation of the tables between nodes (a few
//   metres) and the h/125 resolution of the ml point; origin time within
//   ACC_PEER_T0. Measured: <= 0.006 km, <= 0.014 km and <= 0.001 s over 30
//   draws of the same problem on exact tables (tests/refine_test.cpp); the
//   nodes alone are 0.1-0.5 km off, the specified tables 0.7-1 km.
// - noisy picks: the error is the noise's (0.04-1.15 km over those 30 draws,
//   mostly in depth) and Cp makes the density as wide as the noise, so the
//   truth must lie within ACC_PEER_SD refined standard deviations on every
//   axis (measured: at most 2.2).
constexpr int ACC_PEER_DRAWS = 3;
constexpr double ACC_PEER_EXACT = 0.02;  // [km]
constexpr double ACC_PEER_T0 = 0.005;    // [s]
constexpr double ACC_PEER_SD = 3.0;

std::vector<SynthPoint> peer_stations(SynthRng &rng, int n, double lo, double hi)
{
    std::vector<SynthPoint> st;
    for (int s = 0; s < n; ++s) {
        const double x = lo + (hi - lo) * rng.uniform();
        st.push_back({x, lo + (hi - lo) * rng.uniform(), 0.0});
    }
    return st;
}

TEST(Accuracy, AccurateModeOnThePeerProblem)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "model.vel", gvx0(81, 81, 41, 0.5, 5.0));
    for (unsigned seed = 1; seed <= ACC_PEER_DRAWS; ++seed) {
        SynthRng rng(seed);
        const std::vector<SynthPoint> st = peer_stations(rng, 10, 2.0, 38.0);
        const double ex = 12 + 16 * rng.uniform(), ey = 12 + 16 * rng.uniform();
        const SynthPoint e{ex, ey, 4 + 10 * rng.uniform()};
        for (double sigma : {0.0, 0.02}) {
            SCOPED_TRACE("draw " + std::to_string(seed) + " noise " + std::to_string(sigma));
            std::vector<double> t;
            for (const auto &s : st) t.push_back(synth_time(5.0, 0.0, e, s) + sigma * rng.normal());
            e2e_write(dir, "sta.dat", station_text(st, t));
            const std::string log = locate(dir, {"-Dsta.dat", "-Vmodel.vel", "Ia=n", "Ip=g", "Cp=0.029814",
                                                 "Fso=1", "Lrf=1"}, 2);
            const Located r = read_refined(log), n = read_location(log);
            std::printf("  peer draw %u, noise %.2f s: nodes ml %.3f km; refined ml %.3f, average %.3f km, "
                        "sd %.3f %.3f %.3f km, origin time %+.4f s\n",
                        seed, sigma, dist(n.ml, e), dist(r.ml, e), dist(r.av, e), r.sd.x, r.sd.y, r.sd.z, r.t_ml);
            if (sigma == 0.0) {
                EXPECT_LT(dist(r.ml, e), ACC_PEER_EXACT);
                EXPECT_LT(dist(r.av, e), ACC_PEER_EXACT);
                EXPECT_LT(std::fabs(r.t_ml), ACC_PEER_T0);
            } else {
                EXPECT_LE(std::fabs(r.ml.x - e.x), ACC_PEER_SD * r.sd.x);
                EXPECT_LE(std::fabs(r.ml.y - e.y), ACC_PEER_SD * r.sd.y);
                EXPECT_LE(std::fabs(r.ml.z - e.z), ACC_PEER_SD * r.sd.z);
            }
            EXPECT_LE(r.smin, n.smin);
        }
    }
}

// First arrival from a source below the interface of two layers (v1 over v2,
// v2 > v1, interface at depth zi) to a receiver above it: the ray crosses the
// interface once, at the point p of the vertical plane through both that
// makes the time |s - p| / v2 + |p - r| / v1 least. The time is convex in
// the offset of p, found by golden-section search to 1e-12 km. (No head wave
// reaches the surface first: it would run along the interface in the faster
// lower layer, which the ray from below already takes the shortest way.)
double two_layer_time(double v1, double v2, double zi, const SynthPoint &src, const SynthPoint &rec)
{
    const double X = std::hypot(rec.x - src.x, rec.y - src.y);
    auto T = [&](double u) {
        return std::hypot(u, src.z - zi) / v2 + std::hypot(X - u, zi - rec.z) / v1;
    };
    double a = 0.0, b = X;
    const double g = 0.5 * (std::sqrt(5.0) - 1.0);
    while (b - a > 1e-12) {
        const double c = b - g * (b - a), d = a + g * (b - a);
        if (T(c) < T(d)) b = d;
        else a = c;
    }
    return T(0.5 * (a + b));
}

// The accurate mode in two layers, 4.5 km/s over 6.0 km/s with the
// interface at 5.25 km, halfway between two node levels of the 0.5 km grid:
// 0-30 x 0-30 x 0-15 km, ten surface stations off the nodes, exact picks of
// sources in the lower layer (ACC_LAYER_DRAWS seeded draws), second-order
// factored tables and the refinement. The grid holds one velocity per node,
// so the interface lies somewhere within the cell between the two levels:
// any scheme's times are then O(h) off for rays through it, tens of
// milliseconds for a 0.5 km cell. The refined ml point must lie within
// ACC_LAYER_KM of the truth (the bound the issue sets: 0.4 of a cell).
constexpr int ACC_LAYER_DRAWS = 3;
constexpr double ACC_LAYER_KM = 0.2;

TEST(Accuracy, AccurateModeInTwoLayers)
{
    std::string dir = e2e_tmpdir();
    const double v1 = 4.5, v2 = 6.0, zi = 5.25, h = 0.5;
    std::string vel = "# GVX 1.0\n# DIMENSION 1\n# FORMAT ASCII\n# DESCRIPTION two layers\n# STRUCTURE 0\n"
                      "# SIZE 61 61 31 115351\n# XAXIS 0 30 0.5\n# YAXIS 0 30 0.5\n# ZAXIS 0 15 0.5\n";
    for (int k = 0; k < 31; ++k) vel += k * h < zi ? "4.5\n" : "6.0\n";
    e2e_write(dir, "model.vel", vel);
    for (unsigned seed = 1; seed <= ACC_LAYER_DRAWS; ++seed) {
        SCOPED_TRACE("draw " + std::to_string(seed));
        SynthRng rng(100 + seed);
        const std::vector<SynthPoint> st = peer_stations(rng, 10, 2.0, 28.0);
        const double ex = 9 + 12 * rng.uniform(), ey = 9 + 12 * rng.uniform();
        const SynthPoint e{ex, ey, 7 + 5 * rng.uniform()};
        std::vector<double> t;
        for (const auto &s : st) t.push_back(1.0 + two_layer_time(v1, v2, zi, e, s));
        e2e_write(dir, "sta.dat", station_text(st, t));
        const std::string log = locate(dir, {"-Dsta.dat", "-Vmodel.vel", "Ia=n", "Ip=g", "Cp=0.03", "Fso=2",
                                             "Lrf=1"}, 2);
        const Located r = read_refined(log), n = read_location(log);
        std::printf("  two layers, draw %u: nodes ml %.3f km; refined ml %.3f, average %.3f km, "
                    "origin time %+.4f s\n",
                    seed, dist(n.ml, e), dist(r.ml, e), dist(r.av, e), r.t_ml - 1.0);
        EXPECT_LT(dist(r.ml, e), ACC_LAYER_KM);
    }
}

// The bundled example exactly as `make example` runs it: its own parameter
// file (Gaussian likelihood, Cp = 0.04 s, marginals, Fisher information, a
// Cp scan, and the accurate mode: second-order factored tables and the
// refinement) on the 0.25 km grid of a crustal gradient, 14 surface stations
// and Gaussian pick noise of 0.02 s. Bounds:
// - the maximum-likelihood node within ACC_EX_DIST of the truth: the grid
//   alone puts the best node up to 0.22 km away, and the noise moves the
//   answer by about its standard deviations (0.1 km across, 0.35 km in
//   depth, which surface stations resolve worst); the specified tables added
//   0.2-0.3 km of their own (0.42 km in all);
// - the refined maximum-likelihood point within ACC_EX_REFINED: the
//   refinement's own error is a few metres (tests/refine_test.cpp) and the
//   second-order tables are within 5e-5 s in this gradient, so what is left
//   is the noise's share (0.04-0.06 km on exact tables for this event);
// - the truth within two standard deviations of the average point on each
//   axis, on the nodes and refined;
// - the origin time within ACC_EX_T0 on the node (the node's offset in
//   depth, 0.13 km, moves it by about 0.02 s) and within ACC_EX_T0_REFINED
//   refined (the noise averaged over 14 picks, 0.005 s);
// - the residual RMS between 0.5 and 1.5 times the pick noise: pure noise
//   leaves about sqrt(10/14) = 0.85 of it with 14 stations and 4 unknowns; a
//   wrong table, origin time or residual gives several times more.
// Measured: node 0.21 km from the truth, refined 0.05 km; average points
// within 0.84 standard deviations; origin time 0.006 s early on the node,
// 0.002 s late refined; RMS 0.018 s on the node, 0.012 s refined.
constexpr double ACC_EX_DIST = 0.5;        // [km], 2 cells
constexpr double ACC_EX_REFINED = 0.1;     // [km]
constexpr double ACC_EX_T0 = 0.05;         // [s]
constexpr double ACC_EX_T0_REFINED = 0.02; // [s]

std::string example_file(const std::string &name) { return e2e_data("../../examples/" + name); }

double truth_value(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    std::string k;
    double v;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        if (w >> k >> v && k == key) return v;
    }
    ADD_FAILURE() << key << " missing from the truth file";
    return NAN;
}

// The example's answer against the truth e, t0: the ml point within dmax,
// the truth inside two standard deviations of the average point on every
// axis, the origin time within t0max and a residual RMS of 0.5 to 1.5 times
// the pick noise sigma.
void expect_example_answer(const Located &r, const SynthPoint &e, double t0, double sigma, double dmax,
                           double t0max)
{
    EXPECT_LT(dist(r.ml, e), dmax);
    EXPECT_LE(std::fabs(r.av.x - e.x), 2 * r.sd.x);
    EXPECT_LE(std::fabs(r.av.y - e.y), 2 * r.sd.y);
    EXPECT_LE(std::fabs(r.av.z - e.z), 2 * r.sd.z);
    EXPECT_LT(std::fabs(r.t_ml - t0), t0max);
    EXPECT_GT(r.rms_ml, 0.5 * sigma);
    EXPECT_LT(r.rms_ml, 1.5 * sigma);
}

TEST(Accuracy, LayeredExampleIsLocatedWithinItsError)
{
    std::string dir = e2e_tmpdir();
    for (const char *f : {"example.rcp", "example.dat", "example.vel"}) {
        std::string text = e2e_read(example_file(f));
        ASSERT_FALSE(text.empty()) << f;
        e2e_write(dir, f, text);
    }
    std::string truth = e2e_read(example_file("example_truth.txt"));
    SynthPoint e{truth_value(truth, "X"), truth_value(truth, "Y"), truth_value(truth, "Z")};
    double t0 = truth_value(truth, "T0"), sigma = truth_value(truth, "SIGMA");

    E2ERun run = e2e_run(dir, {"-Pexample.rcp"}, 2, 600);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char *f : {"example.res", "example.out", "example.ext"})
        EXPECT_TRUE(e2e_exists(dir + "/" + f)) << f;
    Located r = read_location(e2e_read(dir + "/example.log"));
    std::printf("  layered example: ml %.3f km from the truth, origin time %+.4f s, "
                "RMS %.4f s (noise %.4f s)\n",
                dist(r.ml, e), r.t_ml - t0, r.rms_ml, sigma);
    expect_example_answer(r, e, t0, sigma, ACC_EX_DIST, ACC_EX_T0);
    const Located q = read_refined(e2e_read(dir + "/example.log"));
    std::printf("  layered example refined: ml %.3f km from the truth, origin time %+.4f s, RMS %.4f s\n",
                dist(q.ml, e), q.t_ml - t0, q.rms_ml);
    expect_example_answer(q, e, t0, sigma, ACC_EX_REFINED, ACC_EX_T0_REFINED);
}

// A Cp scan on a 0.5 km copy of the example's gradient with a small pick
// noise (0.005 s) and the Cauchy likelihood, whose best node may move with Cp.
// Raising Cp flattens exp(-misfit), so the entropy must grow from row to row.
// The residuals at the best node (RMS 0.034 s, nearly all of it the solver's
// error on this grid) stay well below every Cp of the scan, 0.1 s and up, so
// every Cauchy term ln(1 + d^2) is close to the Gaussian d^2, whose minimum
// does not depend on Cp: every row must report the same maximum-likelihood
// node, and that node must lie within ACC_SCAN_ML of the truth: the nearest
// node is up to 0.43 km away, the solver's error adds a few tenths (measured:
// 0.30 km).
constexpr double ACC_SCAN_ML = 0.8;  // [km]
TEST(Accuracy, CpScanBroadensWithoutMovingTheSolution)
{
    std::string dir = e2e_tmpdir();
    ASSERT_EQ(synth_write_gvx1(dir + "/model.vel", 30, 30, 15, 0.5, 5.5, 0.05, "gradient copy"), 0);
    SynthRng rng(7);
    std::vector<SynthPoint> st = synth_stations(rng, 12, 1.0, 29.0, 0.5, 3.5);
    ASSERT_EQ(st.size(), 12u);
    SynthPoint e{16.2, 12.9, 6.3};
    std::vector<double> t;
    for (const auto &s : st) t.push_back(1.0 + synth_time(5.5, 0.05, e, s) + 0.005 * rng.normal());
    e2e_write(dir, "sta.dat", station_text(st, t));

    E2ERun run = e2e_run(dir, {"-Dsta.dat", "-Vmodel.vel", "Ia=n", "Ip=c", "Cp=0.1", "-e", "Cpm=0.1",
                               "CpM=1.6", "Cpi=2", "Cpf=1", "-Xscan.ext"},
                         2, 600);
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream in(e2e_read(dir + "/scan.ext"));
    std::string line;
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream w(line);
        std::vector<double> row;
        double x;
        while (w >> x) row.push_back(x);
        ASSERT_EQ(row.size(), 12u) << line;
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 5u);  // 0.1, 0.2, 0.4, 0.8, 1.6
    for (size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_GT(rows[i][0], rows[i - 1][0]);  // Cp
        EXPECT_GT(rows[i][1], rows[i - 1][1]);  // H
        EXPECT_LT(rows[i][4], 0.5 * rows[i][0]);  // R well below Cp, as assumed above
        for (int c = 5; c <= 7; ++c) EXPECT_EQ(rows[i][c], rows[0][c]);  // Xml, Yml, Zml
    }
    std::printf("  Cp scan: entropy %.3f .. %.3f nat; ml point %.2f %.2f %.2f km, truth %.2f %.2f %.2f\n",
                rows.front()[1], rows.back()[1], rows[0][5], rows[0][6], rows[0][7], e.x, e.y, e.z);
    EXPECT_LT(rows[0][4], 0.5 * rows[0][0]);
    EXPECT_LT(dist({rows[0][5], rows[0][6], rows[0][7]}, e), ACC_SCAN_ML);
}


// ---------------------------------------------------------------- phases

// The phase format's text: a P record per station, and an S record where
// tS is finite (station number, x, y, z, time, phase, variance).
std::string arrival_text(const std::vector<SynthPoint> &st, const std::vector<double> &tP,
                         const std::vector<double> &tS)
{
    std::string s;
    char b[200];
    for (size_t i = 0; i < st.size(); ++i) {
        std::snprintf(b, sizeof b, "%zu %.6f %.6f %.6f %.12f P 1\n", i + 1, st[i].x, st[i].y, st[i].z, tP[i]);
        s += b;
        if (!std::isfinite(tS[i])) continue;
        std::snprintf(b, sizeof b, "%zu %.6f %.6f %.6f %.12f S 1\n", i + 1, st[i].x, st[i].y, st[i].z, tS[i]);
        s += b;
    }
    return s;
}

// The ratio form on a node event: the S times are t0 + ratio * T from the
// program's own P tables, so at the node every arrival, P and S, implies the
// same origin time, and every norm has its unique minimum there (the
// argument of NodeEventsAreRecoveredExactlyByEveryNorm, with twice the
// pairs). Two stations carry only an S pick, so that an S arrival solved in
// the P model and scaled is covered beside the scaled copies of P tables.
TEST(Accuracy, NodeEventsWithRatioSTimesAreRecoveredExactlyByEveryNorm)
{
    NodeFixture fx = node_fixture();
    ASSERT_EQ(fx.tab.T.size(), fx.st.size());
    const std::string &dir = fx.dir;
    const std::vector<SynthPoint> &st = fx.st;
    const OwnTables &tab = fx.tab;
    const double t0 = 1.5, vps = 1.75;
    struct NodeCase { int i, j, k; } cases[] = {{9, 12, 5}, {20, 0, 1}};
    for (const NodeCase &c : cases) {
        size_t n = c.i + (size_t)tab.Nx * (c.j + (size_t)tab.Ny * c.k);
        std::vector<double> tP, tS;
        for (size_t s = 0; s < st.size(); ++s) {
            tP.push_back(s < 2 ? NAN : t0 + tab.T[s][n]);
            tS.push_back(t0 + vps * tab.T[s][n]);
        }
        std::string text = arrival_text(st, tP, tS), kept;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find("nan") == std::string::npos) kept += line + "\n";
        e2e_write(dir, "sta.dat", kept);
        for (const char *norm : {"g", "l", "m", "c"}) {
            SCOPED_TRACE(node_trace(norm, c.i, c.j, c.k));
            std::string log = locate(dir, {"-Dsta.dat", "Fdi=2", "Vps=1.75", "-Vmodel.vel", "Ia=n",
                                           std::string("Ip=") + norm, "Cp=0.05"});
            Located r = read_location(log);
            EXPECT_EQ(log_value(log, "#J1"), 5);
            EXPECT_EQ(log_value(log, "#J2"), 7);
            expect_at_node(r, tab, c.i, c.j, c.k, t0);
        }
    }
}

// S picks pin the depth down: an S arrival's travel time grows with depth
// 1.73 times as fast as the P arrival's of the same station, while the
// origin time, which trades off against depth in P alone, is common to both.
// 24 seeded events in a gradient (v = 5.5 + 0.05 z km/s) on a 0.5 km grid,
// 10 surface stations each, exact times of the model plus Gaussian noise of
// 0.02 s on P and S picks alike, the ratio form (S times 1.73 x P), the
// Gaussian likelihood with Cp = 0.05 s; located once with the P picks alone
// (Fdi=0) and once with P and S (Fdi=2). Measured over the 24 events: the
// median ratio (P and S to P alone) of the depth spread sigma_z is 0.17 and
// of the depth error of the average point 0.23 (1 m is added to both errors
// so that an exact answer does not divide by 0); the spread shrank in all 24.
// Bounds: both median ratios below 0.5, at least twice the measured ratios
// and far from "no gain" (1), and the spread smaller in at least 22 events.
TEST(Accuracy, SPicksShrinkTheDepthSpreadAndError)
{
    std::string dir = e2e_tmpdir();
    const double v0 = 5.5, g = 0.05, vps = 1.73, sigma = 0.02;
    ASSERT_EQ(synth_write_gvx1(dir + "/model.vel", 20, 20, 12, 0.5, v0, g, "gradient"), 0);
    SynthRng rng(1717);
    std::vector<double> sd_ratio, dz_ratio;
    int smaller = 0;
    const int events = 24;
    for (int e = 0; e < events; ++e) {
        std::vector<SynthPoint> st = synth_stations(rng, 10, 1.0, 19.0, 0.5, 3.0);
        ASSERT_EQ(st.size(), 10u);
        SynthPoint src{5 + 10 * rng.uniform(), 5 + 10 * rng.uniform(), 2 + 8 * rng.uniform()};
        std::vector<double> tP, tS;
        for (const auto &s : st) tP.push_back(synth_time(v0, g, src, s) + sigma * rng.normal());
        for (const auto &s : st) tS.push_back(vps * synth_time(v0, g, src, s) + sigma * rng.normal());
        e2e_write(dir, "p.dat", station_text(st, tP));
        e2e_write(dir, "ps.dat", arrival_text(st, tP, tS));
        std::vector<std::string> common = {"-Vmodel.vel", "Ia=n", "Ip=g", "Cp=0.05"};
        auto args = [&](std::vector<std::string> a) {
            a.insert(a.end(), common.begin(), common.end());
            return a;
        };
        Located p = read_location(locate(dir, args({"-Dp.dat"}), 2));
        Located ps = read_location(locate(dir, args({"-Dps.dat", "Fdi=2", "Vps=1.73"}), 2));
        sd_ratio.push_back(ps.sd.z / p.sd.z);
        dz_ratio.push_back((std::fabs(ps.av.z - src.z) + 1e-3) / (std::fabs(p.av.z - src.z) + 1e-3));
        smaller += ps.sd.z < p.sd.z;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    };
    const double msd = median(sd_ratio), mdz = median(dz_ratio);
    std::printf("  P and S against P alone over %d events: median sigma_z ratio %.3f, "
                "median depth error ratio %.3f, spread smaller in %d\n",
                events, msd, mdz, smaller);
    EXPECT_LT(msd, 0.5);
    EXPECT_LT(mdz, 0.5);
    EXPECT_GE(smaller, 22);
}

}  // namespace
