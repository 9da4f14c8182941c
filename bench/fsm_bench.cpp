// Speed of one eikonal solve on a cubic grid (101^3 and 201^3 nodes), in a
// homogeneous model and in a model with smooth 3-D variations: the plain
// node-by-node reference against the fast form at 1 thread, and the team form
// (one table shared by all threads) at the run time's default thread count;
// the memory floor (the table and increment arrays streamed once) and one
// iteration of the fast form against it. Every fast result is checked bit for
// bit against the reference. The closing summary prints one "fsm_bench ..."
// line per case, after a header naming the vector lanes the fast forms ran
// (HOLVEC_SIMD_LANES=2 caps them at 2). Options besides Google Benchmark's:
// --sizes=A,B (default 101,201).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FSMmod_5.h"
#include "bench_harness.h"
#include "fsm_grid.h"
#include "mero3D_simd.h"

namespace {

using bench::g_all;
std::vector<int> g_sizes = {101, 201};
const char *MODEL_NAME[2] = {"homogeneous", "smooth"};

// One grid and model per (size, model): velocities, increments, the record,
// the reference solution and the iterations it took.
struct Case : FsmGrid {
    std::vector<double> ref;
    double ref_err = 0;
    int ref_it = 0;
};

Case &get_case(int n, int model)
{
    static std::map<std::pair<int, int>, std::unique_ptr<Case>> cases;
    std::unique_ptr<Case> &c = cases[{n, model}];
    if (c) return *c;
    c = std::make_unique<Case>();
    fsm_grid_make(*c, n, model != 0);
    return *c;
}

// Stops the run when a fast result is not the reference's, bit for bit
// (the reference is solved here when its own case was filtered out).
void check(benchmark::State &st, Case &c, int it, double err)
{
    if (c.ref.empty()) {
        std::vector<double> keep = c.tt;
        fsm_grid_start(c);
        c.ref_it = FSM_mod3D_basic(&c.fsm, c.v.data(), c.tt.data(), &c.ref_err);
        c.ref.swap(c.tt);
        c.tt.swap(keep);
    }
    if (it != c.ref_it || std::memcmp(&err, &c.ref_err, sizeof err) != 0 ||
        std::memcmp(c.tt.data(), c.ref.data(), c.tt.size() * sizeof(double)) != 0)
        st.SkipWithError("result differs from the plain reference");
}

void BM_Plain(benchmark::State &st)
{
    Case &c = get_case((int)st.range(0), (int)st.range(1));
    omp_set_num_threads(1);
    int it = 0;
    double err = 0;
    for (auto _ : st) {
        st.PauseTiming();
        fsm_grid_start(c);
        st.ResumeTiming();
        it = FSM_mod3D_basic(&c.fsm, c.v.data(), c.tt.data(), &err);
    }
    c.ref = c.tt;
    c.ref_it = it, c.ref_err = err;
    st.counters["iterations"] = it;
}

void BM_Fast(benchmark::State &st)
{
    Case &c = get_case((int)st.range(0), (int)st.range(1));
    omp_set_num_threads(1);
    int it = 0;
    double err = 0;
    for (auto _ : st) {
        st.PauseTiming();
        fsm_grid_start(c);
        st.ResumeTiming();
        it = FSM_mod3D_f(&c.fsm, c.f.data(), c.tt.data(), &err);
    }
    check(st, c, it, err);
}

void BM_Team(benchmark::State &st)
{
    Case &c = get_case((int)st.range(0), (int)st.range(1));
    int it = 0;
    double err = 0;
    for (auto _ : st) {
        st.PauseTiming();
        fsm_grid_start(c);
        st.ResumeTiming();
        it = fsm_grid_solve_team(c, g_all, &err);
    }
    check(st, c, it, err);
    st.counters["threads"] = g_all;
}

// One iteration of the fast form (eight sweeps and the sum) from the start
// table, to set against the floor.
void BM_Iteration(benchmark::State &st)
{
    Case &c = get_case((int)st.range(0), (int)st.range(1));
    Fsm one = c.fsm;
    one.it = one.itMax = 1;
    double err = 0;
    for (auto _ : st) {
        st.PauseTiming();
        fsm_grid_start(c);
        st.ResumeTiming();
        benchmark::DoNotOptimize(FSM_mod3D_f(&one, c.f.data(), c.tt.data(), &err));
    }
}

// The memory floor of a sweep: the table and increment arrays read once and
// the table written once.
void BM_Floor(benchmark::State &st)
{
    Case &c = get_case((int)st.range(0), 0);
    double *tt = c.tt.data();
    const double *f = c.f.data();
    const unsigned long N = c.fsm.N;
    fsm_grid_start(c);
    for (auto _ : st) {
        for (unsigned long n = 0; n < N; ++n) tt[n] = tt[n] < f[n] ? tt[n] : f[n];
        benchmark::ClobberMemory();
    }
}

void size_args(benchmark::internal::Benchmark *b, int models)
{
    b->ArgNames({"n", "model"});
    for (int n : g_sizes)
        for (int m = 0; m < models; ++m) b->Args({n, m});
}

// Repetitions: the 201^3 solves take seconds in the plain form, so every
// solve case runs a fixed, small number of times.
void register_all()
{
    auto reg = [](const char *name, void (*fn)(benchmark::State &), int models, int iters) {
        auto *b = benchmark::RegisterBenchmark(name, fn);
        size_args(b, models);
        b->Iterations(iters)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    reg("BM_Floor", BM_Floor, 1, 10);
    reg("BM_Plain", BM_Plain, 2, 1);
    reg("BM_Fast", BM_Fast, 2, 3);
    reg("BM_Team", BM_Team, 2, 3);
    reg("BM_Iteration", BM_Iteration, 2, 3);
}

void summary(const bench::Collect &c)
{
    std::fflush(stdout);
    std::printf("\n# fsm_bench all_threads=%d lanes=%d (ns per update: solve time over iterations x 8 "
                "x nodes)\n",
                g_all, X_simd_width());
    for (int n : g_sizes) {
        const std::string ns = "/n:" + std::to_string(n);
        const double nodes = (double)n * n * n;
        const double floor = c.ms("BM_Floor" + ns + "/model:0");
        std::printf("fsm_bench case=floor n=%d ms=%.3f ns_per_node=%.3f\n", n, floor, floor * 1e6 / nodes);
        for (int m = 0; m < 2; ++m) {
            const std::string key = ns + "/model:" + std::to_string(m);
            const double plain = c.ms("BM_Plain" + key), fast = c.ms("BM_Fast" + key);
            const double team = c.ms("BM_Team" + key), iter = c.ms("BM_Iteration" + key);
            const double it = c.counter("BM_Plain" + key, "iterations");
            const double upd = it * 8.0 * nodes / 1e6;  // node updates per solve, in millions
            std::printf("fsm_bench case=solve n=%d model=%s threads=1 iterations=%.0f plain_ms=%.1f "
                        "fast_ms=%.1f plain_ns_per_update=%.2f fast_ns_per_update=%.2f speedup=%.2f\n",
                        n, MODEL_NAME[m], it, plain, fast, plain / upd, fast / upd, plain / fast);
            std::printf("fsm_bench case=team n=%d model=%s threads=%d team_ms=%.1f plain_1thread_ms=%.1f "
                        "speedup=%.2f over_fast_1thread=%.2f\n",
                        n, MODEL_NAME[m], g_all, team, plain, plain / team, fast / team);
            std::printf("fsm_bench case=iteration n=%d model=%s threads=1 ms=%.2f floor_ms=%.3f "
                        "floor_ratio=%.2f\n",
                        n, MODEL_NAME[m], iter, floor, iter / floor);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench::options("fsm_bench", argc, argv,
                        [](const char *arg) { return bench::sizes_option(arg, &g_sizes); }))
        return 1;
    register_all();
    return bench::run(summary);
}
