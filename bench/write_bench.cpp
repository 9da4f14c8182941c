// Throughput of the density file's 3-D layout, one line per grid node: the
// program's buffered writer against the plain reference of one fprintf per
// line, both into /dev/null so that the figure is the cost of formatting and
// of the stream calls, not of the disk. The writer runs on the main thread
// only, so every case is single-threaded. The closing summary prints one
// "write_bench ..." line per case with its lines per second and the speedup.
// Options besides Google Benchmark's: --grid=NXxNYxNZ (default 101x101x101).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "hlv_4.h"

namespace {

int g_nx = 101, g_ny = 101, g_nz = 101;

// A run record holding only what the density writers read: the axes and
// the seven density arrays, filled with a Gaussian peak whose tails print
// in exponent form as real results do.
struct Grid {
    Data d{};
    std::vector<double> xg, yg, zg;
    std::vector<std::vector<double>> pdf;

    Grid(int nx, int ny, int nz)
    {
        d.Nx = nx, d.Ny = ny, d.Nz = nz;
        d.Ng = (unsigned long)nx * ny * nz;
        for (int i = 0; i < nx; ++i) xg.push_back(-12.5 + 0.25 * i);
        for (int j = 0; j < ny; ++j) yg.push_back(430.125 + 0.25 * j);
        for (int k = 0; k < nz; ++k) zg.push_back(0.1 * k);
        d.xg = xg.data(), d.yg = yg.data(), d.zg = zg.data();
        const unsigned long n[7] = {(unsigned long)nx, (unsigned long)ny, (unsigned long)nz,
                                    (unsigned long)nx * ny, (unsigned long)nx * nz, (unsigned long)ny * nz, d.Ng};
        Pdf *rec[7] = {&d.psx, &d.psy, &d.psz, &d.psxy, &d.psxz, &d.psyz, &d.psxyz};
        pdf.resize(7);
        for (int r = 0; r < 7; ++r) {
            pdf[r].assign(n[r], 0.0);
            rec[r]->pdf = pdf[r].data();
            rec[r]->Np = n[r];
        }
        double *p = d.psxyz.pdf;
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    const double u = (i - nx / 2) * 0.1, v = (j - ny / 3) * 0.1, w = (k - nz / 2) * 0.2;
                    p[i + (size_t)nx * (j + (size_t)ny * k)] = std::exp(-(u * u + v * v + w * w));
                }
    }
};

Grid &grid()
{
    static Grid g(g_nx, g_ny, g_nz);
    return g;
}

FILE *null_stream()
{
    FILE *f = std::fopen("/dev/null", "w");
    if (!f) {
        std::fprintf(stderr, "write_bench: cannot open /dev/null\n");
        std::exit(1);
    }
    return f;
}

void set_counters(benchmark::State &st, const Grid &g)
{
    st.counters["lines_per_s"] =
        benchmark::Counter((double)g.d.Ng, benchmark::Counter::kIsIterationInvariantRate);
}

// The program's 3-D writer, as "Fpo=3" runs it.
void BM_Write3D(benchmark::State &st)
{
    Grid &g = grid();
    FILE *f = null_stream();
    for (auto _ : st) {
        if (wpdf_3d(f, &g.d) != 0) st.SkipWithError("wpdf_3d failed");
        std::fflush(f);
    }
    std::fclose(f);
    set_counters(st, g);
}

// The plain reference: one fprintf of the record format per node.
void BM_Fprintf3D(benchmark::State &st)
{
    Grid &g = grid();
    const Data &d = g.d;
    FILE *f = null_stream();
    for (auto _ : st) {
        for (int k = 0; k < d.Nz; ++k)
            for (int j = 0; j < d.Ny; ++j)
                for (int i = 0; i < d.Nx; ++i)
                    std::fprintf(f, "3D-XYZ  %-20.10g %-20.10g %-20.10g  %-g\n", d.xg[i], d.yg[j], d.zg[k],
                                 d.psxyz.pdf[i + (size_t)d.Nx * (j + (size_t)d.Ny * k)]);
        std::fflush(f);
    }
    std::fclose(f);
    set_counters(st, g);
}

BENCHMARK(BM_Write3D)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fprintf3D)->UseRealTime()->Unit(benchmark::kMillisecond);

void summary(const bench::Collect &c)
{
    const double lines = (double)g_nx * g_ny * g_nz;
    const double fast = c.ms("BM_Write3D"), ref = c.ms("BM_Fprintf3D");
    std::fflush(stdout);
    std::printf("\n# write_bench grid=%dx%dx%d lines=%.0f threads=1\n", g_nx, g_ny, g_nz, lines);
    if (fast > 0 && ref > 0)
        std::printf("write_bench case=pdf_3d ms=%.3f lines_per_s=%.4g ref_ms=%.3f ref_lines_per_s=%.4g "
                    "speedup=%.2f\n",
                    fast, lines / (fast * 1e-3), ref, lines / (ref * 1e-3), ref / fast);
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench::options("write_bench", argc, argv, [](const char *arg) {
            return std::sscanf(arg, "--grid=%dx%dx%d", &g_nx, &g_ny, &g_nz) == 3;
        }))
        return 1;
    if (g_nx < 1 || g_ny < 1 || g_nz < 1) {
        std::fprintf(stderr, "write_bench: the grid needs a node per axis\n");
        return 1;
    }
    return bench::run(summary);
}
