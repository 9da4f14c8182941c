// Speed of the factored solvers beside the node-source solver's fast form in
// one run: one solve on a cubic grid at 0.5 km (101^3 by default) from a
// surface station between nodes, in a homogeneous, a linear-gradient and a
// smooth 3-D model, at one thread; and as many stations as threads solved one
// per thread, as the modelling stage does. The skipping form is checked bit
// for bit against its node-by-node reference (timed once, for scale). The
// closing summary prints one "factored_bench ..." line per case, with the
// memory each solving thread adds. A second set solves the table of a
// location benchmark's setting, an 81 x 81 x 41 grid at 0.5 km with a
// surface station between nodes, in a homogeneous and a linear-gradient
// model, second order, by the skipping form beside its node-by-node
// reference in the same run, with the node updates per node that each
// computed. Options besides Google Benchmark's: --sizes=A[,B] (default 101).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FSMmod_5.h"
#include "bench_harness.h"

namespace {

using bench::g_all;
std::vector<int> g_sizes = {101};
const char *MODEL_NAME[3] = {"homogeneous", "gradient", "smooth"};
constexpr double H = 0.5;  // grid spacing [km]

// One grid and model: velocities, increments, the record, the station and its node.
struct Case {
    Fsm fsm;
    std::vector<double> v, f, sl;  // velocities, increments dx / v, slownesses 1 / v
    double src[3];
    unsigned long node = 0;
    std::vector<double> ref;  // the factored plain reference (first order)
    int ref_it = -1;
};

Case &get_case(int n, int model)
{
    static std::map<std::pair<int, int>, std::unique_ptr<Case>> cases;
    std::unique_ptr<Case> &c = cases[{n, model}];
    if (c) return *c;
    c = std::make_unique<Case>();
    Fsm &fsm = c->fsm;
    FSM_init_dat_no_error(&fsm);
    fsm.Nx = fsm.Ny = fsm.Nz = n;
    fsm.N = (unsigned long)n * n * n;
    fsm.dx = fsm.dy = fsm.dz = H;
    fsm.xM = fsm.yM = fsm.zM = (n - 1) * H;
    fsm.it = fsm.itMax = 20;
    fsm.se = 0.1;
    fsm.nd = 1;
    c->v.resize(fsm.N);
    c->f.resize(fsm.N);
    c->sl.resize(fsm.N);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const unsigned long q = (unsigned long)i + (unsigned long)n * (j + (unsigned long)n * k);
                const double x = i * H, y = j * H, z = k * H;
                c->v[q] = model == 0   ? 5.0
                          : model == 1 ? 5.5 + 0.05 * z
                                       : 4.0 + 0.8 * std::sin(0.2 * x) * std::cos(0.14 * y) + 0.04 * z;
                c->f[q] = H / c->v[q];
                c->sl[q] = 1.0 / c->v[q];
            }
    c->src[0] = 0.5 * (n - 1) * H + 0.2, c->src[1] = 0.5 * (n - 1) * H - 0.15, c->src[2] = 0.0;
    const unsigned long i = (unsigned long)(c->src[0] / H), j = (unsigned long)(c->src[1] / H);
    c->node = i + (unsigned long)n * j;
    return *c;
}

// Solves one table: the node-source fast form (so 0) or a factored solver.
int solve(const Case &c, int so, bool plain, std::vector<double> &tt, std::vector<double> &work,
          double *err)
{
    Fsm f = c.fsm;
    f.so = so;
    std::fill(tt.begin(), tt.end(), f.tm);
    if (so == FSM_SO_BASIC) {
        tt[c.node] = 0.0;
        return FSM_mod3D_f(&f, c.f.data(), tt.data(), err);
    }
    return plain ? FSM_fac3D_plain(&f, c.sl.data(), c.src, tt.data(), work.data(), err)
                 : FSM_fac3D(&f, c.sl.data(), c.src, tt.data(), work.data(), err);
}

// One solve at one thread; range(2) is the solver (0 node source, 1 or 2
// factored). The factored first order is checked against its reference.
void BM_Solve(benchmark::State &st)
{
    Case &c = get_case((int)st.range(0), (int)st.range(1));
    const int so = (int)st.range(2);
    omp_set_num_threads(1);
    std::vector<double> tt(c.fsm.N), work(so ? FSM_fac_work(&c.fsm) : 0);
    int it = 0;
    double err = 0;
    for (auto _ : st) it = solve(c, so, false, tt, work, &err);
    st.counters["iterations"] = it;
    if (so == FSM_SO_FAC1 && !c.ref.empty() &&
        (it != c.ref_it || std::memcmp(tt.data(), c.ref.data(), tt.size() * sizeof(double)) != 0))
        st.SkipWithError("result differs from the plain reference");
}

// The factored first order node by node, every node at every visit.
void BM_Plain(benchmark::State &st)
{
    Case &c = get_case((int)st.range(0), (int)st.range(1));
    omp_set_num_threads(1);
    std::vector<double> tt(c.fsm.N), work(FSM_fac_work(&c.fsm));
    double err = 0;
    for (auto _ : st) c.ref_it = solve(c, FSM_SO_FAC1, true, tt, work, &err);
    c.ref = tt;
}

// As many stations as threads, one per thread, each with its own table (and
// work array): the modelling stage's form.
void BM_Stations(benchmark::State &st)
{
    Case &c = get_case((int)st.range(0), (int)st.range(1));
    const int so = (int)st.range(2);
    std::vector<std::vector<double>> tt(g_all, std::vector<double>(c.fsm.N)),
        work(g_all, std::vector<double>(so ? FSM_fac_work(&c.fsm) : 0));
    for (auto _ : st) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(g_all)  // each station is a whole solve
        for (int s = 0; s < g_all; ++s) {
            double err;
            solve(c, so, false, tt[s], work[s], &err);
        }
    }
    st.counters["threads"] = g_all;
}

// One table solved by all threads together, the team form of each solver
// (so 0: the node-source solver's; 1, 2: the factored one's), as the
// modelling stage solves few stations. The factored first order is checked
// against its reference.
void BM_Team(benchmark::State &st)
{
    Case &c = get_case((int)st.range(0), (int)st.range(1));
    Fsm f = c.fsm;
    f.so = (int)st.range(2);
    std::vector<double> tt(f.N), work(f.so ? FSM_fac_work(&f) : 0);
    int it = 0;
    double err = 0;
    for (auto _ : st) {
        std::fill(tt.begin(), tt.end(), f.tm);
        if (f.so == FSM_SO_BASIC) tt[c.node] = 0.0;
#pragma omp parallel num_threads(g_all)  // the whole team on the one table
        {
            const int r = f.so == FSM_SO_BASIC ? FSM_mod3D_f_team(&f, c.f.data(), tt.data(), &err)
                                               : FSM_fac3D_team(&f, c.sl.data(), c.src, tt.data(), work.data(), &err);
            if (omp_get_thread_num() == 0) it = r;
        }
    }
    st.counters["iterations"] = it;
    st.counters["threads"] = g_all;
    if (f.so == FSM_SO_FAC1 && !c.ref.empty() &&
        (it != c.ref_it || std::memcmp(tt.data(), c.ref.data(), tt.size() * sizeof(double)) != 0))
        st.SkipWithError("result differs from the plain reference");
}

// The location benchmark's grid: 0-40 x 0-40 x 0-20 km at 0.5 km, the
// station at the surface between nodes, velocity 5 km/s (model 0) or
// 5.5 + 0.05 z km/s (model 1).
struct PeerCase {
    Fsm fsm;
    std::vector<double> sl;  // node slownesses
    double src[3] = {10.566727, 21.592252, 0.0};
    std::vector<double> ref;  // the node-by-node reference table
    int ref_it = -1;
    unsigned long ref_updates[2] = {0, 0};
};

const int PEER_N[3] = {81, 81, 41};

PeerCase &get_peer(int model)
{
    static std::unique_ptr<PeerCase> cases[2];
    std::unique_ptr<PeerCase> &c = cases[model];
    if (c) return *c;
    c = std::make_unique<PeerCase>();
    Fsm &f = c->fsm;
    FSM_init_dat_no_error(&f);
    f.Nx = PEER_N[0], f.Ny = PEER_N[1], f.Nz = PEER_N[2];
    f.N = (unsigned long)f.Nx * f.Ny * f.Nz;
    f.dx = f.dy = f.dz = H;
    f.xM = (f.Nx - 1) * H, f.yM = (f.Ny - 1) * H, f.zM = (f.Nz - 1) * H;
    f.it = f.itMax = 20;
    f.se = 0.1;
    f.nd = 1;
    f.so = FSM_SO_FAC2;
    c->sl.resize(f.N);
    for (unsigned long q = 0; q < f.N; ++q) {
        const double z = (double)(q / ((unsigned long)f.Nx * f.Ny)) * H;
        c->sl[q] = 1.0 / (model == 0 ? 5.0 : 5.5 + 0.05 * z);
    }
    return *c;
}

// One table of the peer grid, range(0) the model, range(1) 1 for the
// node-by-node reference (which it keeps) or 0 for the skipping form
// (checked against it to the bit).
void BM_Peer(benchmark::State &st)
{
    PeerCase &c = get_peer((int)st.range(0));
    const bool plain = st.range(1) != 0;
    omp_set_num_threads(1);
    std::vector<double> tt(c.fsm.N), work(FSM_fac_work(&c.fsm));
    unsigned long up[2] = {0, 0};
    int it = 0;
    double err = 0;
    for (auto _ : st) {
        std::fill(tt.begin(), tt.end(), c.fsm.tm);
        it = FSM_fac3D_counted(&c.fsm, c.sl.data(), c.src, tt.data(), work.data(), &err, plain, up);
    }
    const double N = (double)c.fsm.N;
    st.counters["iterations"] = it;
    st.counters["updates1"] = (double)up[0] / N;
    st.counters["updates2"] = (double)up[1] / N;
    if (plain) {
        c.ref = tt, c.ref_it = it;
    } else if (c.ref.empty() || it != c.ref_it ||
               std::memcmp(tt.data(), c.ref.data(), tt.size() * sizeof(double)) != 0) {
        st.SkipWithError("result differs from the plain reference");
    }
}

void register_all()
{
    auto reg = [](const char *name, void (*fn)(benchmark::State &), bool with_so, int iters) {
        auto *b = benchmark::RegisterBenchmark(name, fn);
        b->ArgNames({"n", "model", "so"});
        for (int n : g_sizes)
            for (int m = 0; m < 3; ++m)
                for (int so = 0; so < (with_so ? 3 : 1); ++so) b->Args({n, m, with_so ? so : 1});
        b->Iterations(iters)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    reg("BM_Plain", BM_Plain, false, 1);
    reg("BM_Solve", BM_Solve, true, 3);
    reg("BM_Stations", BM_Stations, true, 2);
    reg("BM_Team", BM_Team, true, 3);
    auto *p = benchmark::RegisterBenchmark("BM_Peer", BM_Peer);
    p->ArgNames({"model", "plain"});
    for (int m = 0; m < 2; ++m) p->Args({m, 1})->Args({m, 0});
    p->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    auto *q = benchmark::RegisterBenchmark("BM_PeerFast", BM_Peer);
    q->ArgNames({"model", "plain"});
    for (int m = 0; m < 2; ++m) q->Args({m, 0});
    q->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void summary(const bench::Collect &c)
{
    std::fflush(stdout);
    std::printf("\n# factored_bench all_threads=%d spacing=%g (ratios: factored time over the node-source "
                "fast form)\n",
                g_all, H);
    for (int n : g_sizes) {
        Fsm f = get_case(n, 0).fsm;
        std::printf("factored_bench case=memory n=%d table_bytes=%lu work_bytes_per_thread=%lu "
                    "work_per_node=%.3f\n",
                    n, f.N * 8ul, FSM_fac_work(&f) * 8ul, (double)FSM_fac_work(&f) / (double)f.N);
        for (int m = 0; m < 3; ++m) {
            const std::string key = "/n:" + std::to_string(n) + "/model:" + std::to_string(m) + "/so:";
            const double node = c.ms("BM_Solve" + key + "0"), f1 = c.ms("BM_Solve" + key + "1"),
                         f2 = c.ms("BM_Solve" + key + "2"), plain = c.ms("BM_Plain" + key + "1");
            std::printf("factored_bench case=solve n=%d model=%s threads=1 node_fast_ms=%.1f node_iterations=%.0f "
                        "fac1_ms=%.1f fac1_iterations=%.0f fac2_ms=%.1f fac2_iterations=%.0f fac1_plain_ms=%.1f "
                        "fac1_ratio=%.2f fac2_ratio=%.2f\n",
                        n, MODEL_NAME[m], node, c.counter("BM_Solve" + key + "0", "iterations"), f1,
                        c.counter("BM_Solve" + key + "1", "iterations"), f2, c.counter("BM_Solve" + key + "2", "iterations"), plain,
                        f1 / node, f2 / node);
            const double s0 = c.ms("BM_Stations" + key + "0"), s1 = c.ms("BM_Stations" + key + "1"),
                         s2 = c.ms("BM_Stations" + key + "2");
            std::printf("factored_bench case=stations n=%d model=%s threads=%d stations=%d node_fast_ms=%.1f "
                        "fac1_ms=%.1f fac2_ms=%.1f fac1_ratio=%.2f fac2_ratio=%.2f\n",
                        n, MODEL_NAME[m], g_all, g_all, s0, s1, s2, s1 / s0, s2 / s0);
            const double t0 = c.ms("BM_Team" + key + "0"), t1 = c.ms("BM_Team" + key + "1"),
                         t2 = c.ms("BM_Team" + key + "2");
            std::printf("factored_bench case=team n=%d model=%s threads=%d node_team_ms=%.1f fac1_team_ms=%.1f "
                        "fac2_team_ms=%.1f fac1_ratio=%.2f fac2_ratio=%.2f fac1_speedup=%.2f fac2_speedup=%.2f\n",
                        n, MODEL_NAME[m], g_all, t0, t1, t2, t1 / t0, t2 / t0, f1 / t1, f2 / t2);
        }
    }
    // The peer grid: the skipping form's time from its repeated runs, the
    // reference's from its one run, and the updates per node of each order.
    for (int m = 0; m < 2; ++m) {
        const std::string key = "/model:" + std::to_string(m) + "/plain:";
        const std::string fast = "BM_PeerFast" + key + "0", plain = "BM_Peer" + key + "1";
        const double fm = c.ms(fast), pm = c.ms(plain);
        std::printf("factored_bench case=peer grid=%dx%dx%d model=%s order=2 threads=1 fast_ms=%.1f plain_ms=%.1f "
                    "ratio=%.3f iterations=%.0f fast_updates_per_node=%.3f+%.3f plain_updates_per_node=%.3f+%.3f\n",
                    PEER_N[0], PEER_N[1], PEER_N[2], MODEL_NAME[m], fm, pm, fm / pm, c.counter(fast, "iterations"),
                    c.counter(fast, "updates1"), c.counter(fast, "updates2"), c.counter(plain, "updates1"),
                    c.counter(plain, "updates2"));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench::options("factored_bench", argc, argv,
                        [](const char *arg) { return bench::sizes_option(arg, &g_sizes); }))
        return 1;
    register_all();
    return bench::run(summary);
}
