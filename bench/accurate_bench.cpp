// Cost of the accurate mode ("Fso=2 Lrf=1"): the bundled example run whole by
// the built program in the default and the accurate mode, and the refinement
// alone against the PDF building it follows. Runs the program and build_pdf
// on a hand-built record (pdf_grid.h); the accuracy itself is tested in
// tests/accuracy_e2e_test.cpp. Options besides Google Benchmark's:
// --mode=KEYS (the accurate mode's keys, default "Fso=2 Lrf=1").
//
// The two modes run in alternation so that both see the same machine load;
// build_pdf runs with and without "Lrf=1" on a grid of the example's size
// with exact tables. Every case runs at 1 thread and at the run time's
// default thread count; the closing summary prints one "accurate_bench ..."
// line per case with its times and the ratio accurate / default (target for
// the whole example: at most 2). The regions read off the refined posterior's
// mass ("Rgn=1" with the l norm) are timed the same way: one refinement of
// a noisy event with and one without them, alternated, at a given Cp and
// with Cp integrated out (its tail shells).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../examples/synth_event.h"
#include "bench_harness.h"
#include "pdf_grid.h"

namespace {

using bench::g_all;
std::string g_mode = "Fso=2 Lrf=1";

int threads_of(const benchmark::State &st) { return st.range(0) == 0 ? g_all : (int)st.range(0); }

// A results folder with the example's inputs; the program reads its keys from
// its whole command line, so the folder's path holds no hyphen.
const std::string &example_dir()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/holvecbenchXXXXXX";
        if (!mkdtemp(tmpl)) {
            std::fprintf(stderr, "accurate_bench: cannot make a folder in /tmp\n");
            std::exit(1);
        }
        dir = tmpl;
        for (const char *f : {"example.rcp", "example.dat", "example.vel"}) {
            const std::string cmd = std::string("cp ") + HOLVEC_EXAMPLES + "/" + f + " " + dir + "/";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "accurate_bench: cannot copy %s\n", f);
                std::exit(1);
            }
        }
    }
    return dir;
}

// Seconds of one whole run of the example with the extra keys at nth threads.
double run_example(const std::string &keys, int nth)
{
    const std::string cmd = "cd " + example_dir() + " && OMP_NUM_THREADS=" + std::to_string(nth) + " " +
                            HOLVEC_BIN + " -Pexample.rcp -q " + keys;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
        std::fprintf(stderr, "accurate_bench: the example failed with \"%s\"\n", keys.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

// The example in both modes, one run of each per iteration: the default
// settings of its parameter file ("Fso=0 Lrf=0" given explicitly, so that
// the command lines differ only in the mode), then the accurate mode.
void BM_ExampleModes(benchmark::State &st)
{
    const int nth = threads_of(st);
    double base = 0.0, acc = 0.0;
    for (auto _ : st) {
        base += run_example("Fso=0 Lrf=0", nth);
        acc += run_example(g_mode, nth);
    }
    const double n = (double)st.iterations();
    st.counters["threads"] = nth;
    st.counters["default_ms"] = 1e3 * base / n;
    st.counters["accurate_ms"] = 1e3 * acc / n;
}

// A grid of the example's size (121 x 121 x 61 nodes of 0.25 km, 14 surface
// stations) with exact tables of a homogeneous medium and an event between
// nodes: the PDF building stage with the example's likelihood.
PdfGrid &grid()
{
    static std::unique_ptr<PdfGrid> g;
    if (!g) {
        g = std::make_unique<PdfGrid>(121, 121, 61, 0.25, 0.25, 0.25, 14);
        SynthRng rng(20170412);
        const std::vector<SynthPoint> st = synth_stations(rng, 14, 1.0, 29.0, 0.5, 3.5);
        for (int s = 0; s < 14; s++) g->xs[s] = st[s].x, g->ys[s] = st[s].y, g->zs[s] = 0.0;
        g->analytic_tables(5.5, 13.63, 16.38, 7.87, 2.5);
        g->d.ia = 'n', g->d.ip = 'g', g->d.cp = 0.04;
    }
    return *g;
}

void BM_PdfBuilding(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    g.d.lrf = (int)st.range(1);
    for (auto _ : st) build_pdf(&g.d);
    st.counters["threads"] = threads_of(st);
}

// The calibration study's problem (81 x 81 x 41 nodes of 0.5 km, ten
// surface stations, 5 km/s) with 0.02 s of Gaussian pick noise, the l norm
// at the Cp whose E[S_L] is the noise's: a density of a few cells, as the
// regions are read on (exact picks leave the window's mass at a few points).
PdfGrid &noisy_grid()
{
    static std::unique_ptr<PdfGrid> g;
    if (!g) {
        g = std::make_unique<PdfGrid>(81, 81, 41, 0.5, 0.5, 0.5, 10);
        SynthRng rng(20170412);
        for (int s = 0; s < 10; s++) g->xs[s] = 2 + 36 * rng.uniform(), g->ys[s] = 2 + 36 * rng.uniform(), g->zs[s] = 0;
        g->analytic_tables(5.0, 17.3, 21.6, 8.4, 0.0);
        for (int s = 0; s < 10; s++) {
            const double e = 0.02 * rng.normal();
            g->to[s] += e;
            for (unsigned long n = 0; n < g->d.Ng; n++) g->tab[s][n] += e;
        }
        g->d.ia = 'n', g->d.ip = 'l', g->d.cp = 0.02 * 10 / (std::sqrt(M_PI) * 9), g->d.lrf = 0;
        select_norms(&g->d);
    }
    return *g;
}

// One refined answer of the l norm without (refine_ms) and with the mass
// reading of its regions (mass_ms), alternated; range(1) 0: at the grid's
// Cp, 1: Cp integrated out.
void BM_RefineRegions(benchmark::State &st)
{
    PdfGrid &g = noisy_grid();
    omp_set_num_threads(threads_of(st));
    create_pdf(&g.d, g.d.cp, g.d.psxyz.pdf, nullptr);
    pdf_pxyz(&g.d.psxyz, &g.d);
    const RefineIn in = refine_view_of(g.d);
    const double cp = st.range(1) ? 0.0 : g.d.cp;
    double lev[RGN_NLEV][3];
    rgn_mass_levels(st.range(1) ? 2 : 0, 0.0, lev);
    Pdf out = g.d.psa;
    Refined rf{};
    double plain = 0.0, mass = 0.0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(refine_point(&in, cp, g.d.psxyz.mll, g.d.psxyz.var, &out, &rf));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(refine_point(&in, cp, g.d.psxyz.mll, g.d.psxyz.var, &out, &rf, nullptr, lev));
        auto t2 = std::chrono::steady_clock::now();
        plain += std::chrono::duration<double>(t1 - t0).count();
        mass += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = (double)st.iterations();
    st.counters["threads"] = threads_of(st);
    st.counters["refine_ms"] = 1e3 * plain / n;
    st.counters["mass_ms"] = 1e3 * mass / n;
}

void thread_args(benchmark::internal::Benchmark *b)
{
    for (int t : {1, 0}) b->Args({t});
}
void lrf_args(benchmark::internal::Benchmark *b)
{
    for (int t : {1, 0})
        for (int l : {0, 1}) b->Args({t, l});
}

BENCHMARK(BM_ExampleModes)->Apply(thread_args)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PdfBuilding)->Apply(lrf_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefineRegions)->Apply(lrf_args)->UseRealTime()->Unit(benchmark::kMillisecond);

void summary(const bench::Collect &c)
{
    std::printf("\n# accurate_bench mode=\"%s\" all_threads=%d\n", g_mode.c_str(), g_all);
    for (int t : {1, 0}) {
        const int nth = t == 0 ? g_all : t;
        const std::string ex = "BM_ExampleModes/" + std::to_string(t);
        const double base = c.counter(ex, "default_ms"), acc = c.counter(ex, "accurate_ms");
        if (base > 0)
            std::printf("accurate_bench case=example threads=%d default_ms=%.1f accurate_ms=%.1f ratio=%.2f\n",
                        nth, base, acc, acc / base);
        const std::string pb = "BM_PdfBuilding/" + std::to_string(t);
        const double off = c.ms(pb + "/0"), on = c.ms(pb + "/1");
        if (off > 0)
            std::printf("accurate_bench case=pdf_building threads=%d ms=%.1f refined_ms=%.1f ratio=%.2f\n", nth,
                        off, on, on / off);
        for (int i = 0; i < 2; i++) {
            const std::string rr = "BM_RefineRegions/" + std::to_string(t) + "/" + std::to_string(i);
            const double r0 = c.counter(rr, "refine_ms"), r1 = c.counter(rr, "mass_ms");
            if (r0 > 0)
                std::printf("accurate_bench case=regions_mass_%s threads=%d refine_ms=%.2f mass_ms=%.2f ratio=%.3f\n",
                            i ? "cp_integrated" : "cp_given", nth, r0, r1, r1 / r0);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench::options("accurate_bench", argc, argv, [](const char *a) {
            if (std::strncmp(a, "--mode=", 7) != 0) return false;
            g_mode = a + 7;
            return true;
        }))
        return 1;
    return bench::run(summary);
}
