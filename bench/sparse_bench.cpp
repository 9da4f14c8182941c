// Speed of the coarse-to-fine density ("Pcf=1") beside the full evaluation
// in the same run: one located event (homogeneous medium, a network of 10
// surface stations, the tables exact at the nodes) on a catalogue's grid,
// for the g and l norms at two scales; the whole density stage of the
// catalogue's accurate mode without a scan. Every case runs at 1 thread and
// at the run time's default; the closing summary prints one
// "sparse_bench ..." line per case with both times, their ratio and the
// nodes the coarse-to-fine evaluation chose. Beside them the refinement of
// the located event (Lrf=1, the g norm at Cp 0.05 s): its windows in the
// fast form against the plain one (each point interpolated and its norm
// formed on its own), every point and coarse to fine.
// Options besides Google Benchmark's: --grid=NXxNYxNZ (default 81x81x41).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_harness.h"
#include "pdf_grid.h"

namespace {

using bench::g_all;
int g_nx = 81, g_ny = 81, g_nz = 41;
constexpr int NS = 10;
constexpr double H = 0.5;  // node spacing [km]
const char LETTER[2] = {'g', 'l'};
const double SCALE[2] = {0.05, 0.2};  // Cp [s]: picks of a catalogue, and a poor one

PdfGrid &grid()
{
    static std::unique_ptr<PdfGrid> g;
    if (!g) {
        g = std::make_unique<PdfGrid>(g_nx, g_ny, g_nz, H, H, H, NS);
        if (!g->ok) {
            std::fprintf(stderr, "sparse_bench: cannot allocate the probability records\n");
            std::exit(1);
        }
        const double X = (g_nx - 1) * H, Y = (g_ny - 1) * H, Z = (g_nz - 1) * H;
        const double st[NS][2] = {{0.1, 0.1}, {0.9, 0.2}, {0.2, 0.8}, {0.8, 0.9}, {0.5, 0.05},
                                  {0.05, 0.5}, {0.95, 0.55}, {0.5, 0.95}, {0.35, 0.6}, {0.65, 0.4}};
        for (int s = 0; s < NS; s++) g->xs[s] = st[s][0] * X, g->ys[s] = st[s][1] * Y, g->zs[s] = 0.0;
        g->analytic_tables(5.5, 0.43 * X, 0.57 * Y, 0.3 * Z, 1.7e9);
        g->d.ia = 'n';
    }
    return *g;
}

int threads_of(const benchmark::State &st) { return st.range(2) == 0 ? g_all : (int)st.range(2); }

// One evaluation of the density: norm range(0), scale range(1), full
// (range(3) 0) or coarse to fine (1).
void BM_Density(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    g.d.ip = LETTER[st.range(0)];
    g.d.pcf = (int)st.range(3);
    select_norms(&g.d);
    const double cp = SCALE[st.range(1)];
    uint64_t nodes = 0;
    for (auto _ : st) benchmark::DoNotOptimize(create_pdf_counted(&g.d, cp, g.d.psxyz.pdf, nullptr, &nodes));
    st.counters["nodes"] = (double)nodes;
    st.counters["threads"] = threads_of(st);
}

void density_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"norm", "cp", "threads", "pcf"});
    for (int k = 0; k < 2; k++)
        for (int c = 0; c < 2; c++)
            for (int t : {1, 0})
                for (int p : {0, 1}) b->Args({k, c, t, p});
}

BENCHMARK(BM_Density)->Apply(density_args)->UseRealTime()->Unit(benchmark::kMillisecond);

// One refined answer from the density's best node: fast (range(0) 0) or
// plain (1) windows, every point or coarse to fine (range(1)).
void BM_Refine(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    g.d.ip = 'g';
    g.d.pcf = (int)st.range(1);
    g.d.lrf = 0;
    select_norms(&g.d);
    create_pdf(&g.d, SCALE[0], g.d.psxyz.pdf, nullptr);
    pdf_pxyz(&g.d.psxyz, &g.d);
    RefineIn in = refine_view_of(g.d);
    in.plain = (int)st.range(0);
    Pdf out = g.d.psa;
    Refined rf{};
    for (auto _ : st) benchmark::DoNotOptimize(refine_point(&in, SCALE[0], g.d.psxyz.mll, g.d.psxyz.var, &out, &rf));
    st.counters["threads"] = threads_of(st);
}

void refine_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"plain", "pcf", "threads"});
    for (int p : {0, 1})
        for (int t : {1, 0})
            for (int plain : {0, 1}) b->Args({plain, p, t});
}

BENCHMARK(BM_Refine)->Apply(refine_args)->UseRealTime()->Unit(benchmark::kMillisecond);

void summary(const bench::Collect &c)
{
    std::fflush(stdout);
    std::printf("\n# sparse_bench grid=%dx%dx%d ns=%d nodes=%lu all_threads=%d\n", g_nx, g_ny, g_nz, NS,
                (unsigned long)g_nx * g_ny * g_nz, g_all);
    for (int k = 0; k < 2; k++)
        for (int cp = 0; cp < 2; cp++)
            for (int t : {1, 0}) {
                const std::string a = "BM_Density/norm:" + std::to_string(k) + "/cp:" + std::to_string(cp) +
                                      "/threads:" + std::to_string(t) + "/pcf:";
                const double full = c.ms(a + "0"), part = c.ms(a + "1");
                std::printf("sparse_bench case=density norm=%c cp=%g threads=%d full_ms=%.3f pcf_ms=%.3f "
                            "ratio=%.3f nodes=%.0f\n",
                            LETTER[k], SCALE[cp], t ? t : g_all, full, part, part / full,
                            c.counter(a + "1", "nodes"));
            }
    for (int p : {0, 1})
        for (int t : {1, 0}) {
            const std::string a = "BM_Refine/plain:", b = "/pcf:" + std::to_string(p) + "/threads:" + std::to_string(t);
            const double fast = c.ms(a + "0" + b), plain = c.ms(a + "1" + b);
            std::printf("sparse_bench case=refine norm=g cp=%g pcf=%d threads=%d plain_ms=%.3f fast_ms=%.3f "
                        "ratio=%.3f\n",
                        SCALE[0], p, t ? t : g_all, plain, fast, fast / plain);
        }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench::options("sparse_bench", argc, argv, [](const char *arg) {
            return std::sscanf(arg, "--grid=%dx%dx%d", &g_nx, &g_ny, &g_nz) == 3;
        }))
        return 1;
    if (g_nx < 2 || g_ny < 2 || g_nz < 2) {
        std::fprintf(stderr, "sparse_bench: the grid needs two nodes per axis\n");
        return 1;
    }
    return bench::run(summary);
}
