// Speed of the modelling stage: every station's table solved and converted on
// a 101^3 grid with smooth 3-D velocity variations, for 8 and 32 stations, at
// 1 thread and at the run time's default thread count. The 1-thread case also
// times each station alone; from those times the closing summary derives the
// makespan that the one-station-at-a-time schedule would reach if a solve ran
// as fast with all cores busy as alone (ideal_ms), and prints one
// "model_bench ..." line per case with its time, speed-up, parallel
// efficiency (speed-up over threads) and busy_over_alone, the measured time
// over that makespan: target at most 1.2 (below 1 where the whole team on
// each table beats one station per thread).
// Options besides Google Benchmark's: --grid=N (default 101).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "pdf_grid.h"

namespace {

using bench::g_all;
int g_n = 101;

// One run record per station count, with its velocities and stations.
struct Model {
    std::unique_ptr<PdfGrid> g;
    std::vector<double> v;
    Par par{};
};

Model &model(int Ns)
{
    static std::map<int, Model> models;
    Model &m = models[Ns];
    if (!m.g) {
        m.g = std::make_unique<PdfGrid>(g_n, g_n, g_n, 0.1, 0.1, 0.1, Ns);
        Data &d = m.g->d;
        m.v.resize(d.Ng);
        for (unsigned long n = 0; n < d.Ng; n++)
            m.v[n] = 3.0 + 0.5 * std::sin(m.g->x(n)) * std::cos(0.7 * m.g->y(n)) + 0.2 * m.g->z(n);
        d.v = m.v.data();
        d.itMax = 20, d.eps = 0.1;
        d.tt = nullptr;
        std::mt19937_64 r(7);
        std::uniform_real_distribution<double> u(0.0, 0.1 * (g_n - 1));
        for (int s = 0; s < Ns; s++) {
            m.g->xs[s] = u(r), m.g->ys[s] = u(r), m.g->zs[s] = 0.2 * u(r);
            m.g->to[s] = 1.7e9 + 0.01 * s;
        }
    }
    return m;
}

// Fresh tables for the model; the run records keep every table for their
// lifetime, so the previous ones are released here.
void fresh_tables(Model &m)
{
    Data &d = m.g->d;
    if (d.tt)
        for (int s = 0; s < d.Ns; s++) std::free(d.tt[s]);
    std::free(d.tt), std::free(d.it), std::free(d.err);
    d.tt = nullptr, d.it = nullptr, d.err = nullptr;
    char ps[16] = "holvec ";
    if (eikonal(ps, &m.par, &d) != 0) std::exit(1);
}

std::map<int, std::vector<double>> g_alone;  // per station count: each station's time alone [s]

// The modelling stage on station s alone: a view of the record with one station.
double time_alone(Model &m, int s)
{
    Data one = m.g->d;
    one.Ns = 1;
    one.tt = m.g->d.tt + s, one.it = m.g->d.it + s, one.err = m.g->d.err + s, one.to = m.g->d.to + s;
    one.tt_miss = m.g->d.tt_miss ? m.g->d.tt_miss + s : nullptr;
    const double t0 = omp_get_wtime();
    modeling(&one);
    return omp_get_wtime() - t0;
}

void BM_Modeling(benchmark::State &st)
{
    const int Ns = (int)st.range(0), nth = st.range(1) == 0 ? g_all : (int)st.range(1);
    Model &m = model(Ns);
    omp_set_num_threads(nth);
    for (auto _ : st) {
        fresh_tables(m);
        const double t0 = omp_get_wtime();
        modeling(&m.g->d);
        st.SetIterationTime(omp_get_wtime() - t0);
    }
    if (nth == 1) {
        fresh_tables(m);
        std::vector<double> &a = g_alone[Ns];
        a.clear();
        for (int s = 0; s < Ns; s++) a.push_back(time_alone(m, s));
    }
    st.counters["threads"] = nth;
    omp_set_num_threads(g_all);
}

BENCHMARK(BM_Modeling)
    ->ArgNames({"ns", "threads"})
    ->Args({8, 1})->Args({8, 0})->Args({32, 1})->Args({32, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Makespan of the one-station-at-a-time schedule over nth threads: each
// station, in order, goes to the thread that becomes free first.
double schedule_makespan(const std::vector<double> &t, int nth)
{
    std::vector<double> free_at((size_t)nth, 0.0);
    for (double x : t) *std::min_element(free_at.begin(), free_at.end()) += x;
    return *std::max_element(free_at.begin(), free_at.end());
}

// Time of the modelling case with Ns stations at t threads (0: the default count).
double modeling_ms(const bench::Collect &c, int Ns, int t)
{
    return c.ms("BM_Modeling/ns:" + std::to_string(Ns) + "/threads:" + std::to_string(t));
}

void summary(const bench::Collect &c)
{
    std::printf("# model_bench grid=%d^3 nodes=%lu all_threads=%d\n", g_n, (unsigned long)g_n * g_n * g_n, g_all);
    for (int Ns : {8, 32}) {
        const double t1 = modeling_ms(c, Ns, 1), ta = modeling_ms(c, Ns, 0);
        std::printf("model_bench case=modeling ns=%d threads=1 ms=%.1f ms_per_station=%.1f\n", Ns, t1, t1 / Ns);
        const double ideal = 1e3 * schedule_makespan(g_alone[Ns], g_all);
        std::printf("model_bench case=modeling ns=%d threads=%d ms=%.1f speedup=%.2f efficiency=%.2f "
                    "ideal_ms=%.1f busy_over_alone=%.2f\n",
                    Ns, g_all, ta, t1 / ta, t1 / ta / g_all, ideal, ta / ideal);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench::options("model_bench", argc, argv,
                        [](const char *arg) { return std::sscanf(arg, "--grid=%d", &g_n) == 1 && g_n >= 2; }))
        return 1;
    return bench::run(summary);
}
