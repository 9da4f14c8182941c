// Cost of S arrivals beside P alone, side by side in one run: the modelling
// stage for Ns P arrivals against Ns P and Ns S arrivals (ratio form and S
// model), and one evaluation of the density over Ns arrivals against 2 Ns,
// per likelihood norm. Uses the stage interfaces and pdf_grid.h only; the
// phases are tested in tests/phases_e2e_test.cpp. Options besides Google
// Benchmark's: --grid=N (N x N x (N+1)/2 nodes of 0.5 km, default 81), --ns=NS.
//
// The ratio form (Vps=) makes no second solve, one scaled table per S
// arrival; the S model (-S) makes a second solve per station. Every case runs
// at 1 thread and at the run time's default thread count; the closing summary
// prints one "phases_bench ..." line per case with its time, the P-only time
// and their ratio (targets: ratio form about 1 in modelling, at most 2 in the
// likelihood). Stations default to 10.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "pdf_grid.h"

namespace {

using bench::g_all;
int g_n = 81, g_ns = 10;
const double CP = 0.05;  // a posteriori scale [s]
const char NORM_LETTER[] = "glmc";
// Modelling kinds: P only, P and S by the ratio, P and S by an S model.
const char *const KIND[] = {"p_only", "ratio", "s_model"};

// The run records of one kind, read once from files written in a folder of
// their own, as the program reads them.
struct Staged {
    Par p{};
    Data d{};
    char ps[X_KEYBUF] = {};
    bool ok = false;
};

std::string g_dir;

void write_inputs()
{
    char tmpl[] = "/tmp/phasesbenchXXXXXX";
    if (!mkdtemp(tmpl)) std::exit(1);
    g_dir = tmpl;
    const double h = 0.5;
    const int nz = (g_n + 1) / 2;
    for (int m = 0; m < 2; ++m) {
        FILE *f = std::fopen((g_dir + (m ? "/s.vel" : "/p.vel")).c_str(), "w");
        if (!f) std::exit(1);
        std::fprintf(f, "# GVX 1.0\n# DIMENSION 1\n# FORMAT ASCII\n# DESCRIPTION gradient\n# STRUCTURE 0\n");
        std::fprintf(f, "# SIZE %d %d %d %lu\n", g_n, g_n, nz, (unsigned long)g_n * g_n * nz);
        std::fprintf(f, "# XAXIS 0 %g %g\n# YAXIS 0 %g %g\n# ZAXIS 0 %g %g\n", (g_n - 1) * h, h, (g_n - 1) * h, h,
                     (nz - 1) * h, h);
        for (int k = 0; k < nz; ++k) std::fprintf(f, "%.6f\n", (5.5 + 0.05 * k * h) / (m ? 1.73 : 1.0));
        std::fclose(f);
    }
    FILE *p = std::fopen((g_dir + "/p.dat").c_str(), "w"), *ps = std::fopen((g_dir + "/ps.dat").c_str(), "w");
    if (!p || !ps) std::exit(1);
    std::mt19937_64 r(17);
    std::uniform_real_distribution<double> u(0.0, (g_n - 1) * h);
    for (int s = 0; s < g_ns; ++s) {
        const double x = u(r), y = u(r);
        std::fprintf(p, "%d %.4f %.4f 0 %.4f P 1\n", s + 1, x, y, 1.0 + 0.1 * s);
        std::fprintf(ps, "%d %.4f %.4f 0 %.4f P 1\n%d %.4f %.4f 0 %.4f S 1\n", s + 1, x, y, 1.0 + 0.1 * s, s + 1,
                     x, y, 1.5 + 0.17 * s);
    }
    std::fclose(p);
    std::fclose(ps);
}

Staged &staged(int kind)
{
    static std::unique_ptr<Staged> st[3];
    if (st[kind]) return *st[kind];
    if (g_dir.empty()) write_inputs();
    st[kind] = std::make_unique<Staged>();
    Staged &s = *st[kind];
    const char *extra = kind == 0 ? "-Dp.dat" : kind == 1 ? "-Dps.dat Vps=1.73" : "-Dps.dat -Ss.vel";
    std::snprintf(s.ps, sizeof s.ps, "holvec %s Fdi=2 -Vp.vel -q ", extra);
    char old[4096];
    if (!getcwd(old, sizeof old) || chdir(g_dir.c_str()) != 0) std::exit(1);
    init_par(s.ps, &s.p);
    init_dat(s.ps, &s.d);
    s.d.par = &s.p;
    s.ok = parsing(s.ps, &s.p, &s.d) == 0 && read_data(s.ps, "-D", &s.p, &s.d) == 0 &&
           ph_setup(s.ps, &s.p, &s.d) == 0 && read_vel(s.ps, "-V", &s.p, &s.d) == 0 &&
           ph_read_smodel(s.ps, &s.p, &s.d) == 0;
    if (chdir(old) != 0) std::exit(1);
    return s;
}

// Releases the tables of the last solve: every row's pointer is its own
// block (a view's tables are the rows' tables).
void release(Data &d)
{
    if (d.tt)
        for (int r = 0; r < d.Ns; ++r) std::free(d.tt[r]);
    std::free(d.tt), std::free(d.it), std::free(d.err), std::free(d.tt_miss);
    d.tt = nullptr, d.it = nullptr, d.err = nullptr, d.tt_miss = nullptr;
    for (Data *&v : d.ph.sub) {
        if (!v) continue;
        std::free(v->stn), std::free(v->xs), std::free(v->ys), std::free(v->zs), std::free(v->to);
        std::free(v->cd), std::free(v->tt), std::free(v->it), std::free(v->err), std::free(v->tt_miss);
        std::free(v);
        v = nullptr;
    }
    for (int *&w : d.ph.row) std::free(w), w = nullptr;
    std::free(d.ph.src), d.ph.src = nullptr;
    d.mem = 0;
}

int threads_of(const benchmark::State &st) { return st.range(1) ? (int)st.range(1) : g_all; }

// Eikonal and modelling stages of one kind: every table set up, solved
// (or scaled) and converted.
void BM_Modelling(benchmark::State &st)
{
    Staged &s = staged((int)st.range(0));
    if (!s.ok) {
        st.SkipWithError("the input stages failed");
        return;
    }
    omp_set_num_threads(threads_of(st));
    for (auto _ : st) {
        const bool ph = ph_solving(&s.d);
        const int e = ph ? ph_eikonal(s.ps, &s.p, &s.d) : eikonal(s.ps, &s.p, &s.d);
        const int m = e == 0 ? (ph ? ph_modeling(&s.d) : modeling(&s.d)) : 1;
        if (m != 0) st.SkipWithError("the modelling stages failed");
        release(s.d);
    }
}

// One evaluation of the density over Ns or 2 Ns arrivals (random implied
// origin times: the cost does not depend on where the tables came from).
PdfGrid &grid(int rows)
{
    static std::unique_ptr<PdfGrid> g[2];
    std::unique_ptr<PdfGrid> &p = g[rows == g_ns ? 0 : 1];
    if (!p) {
        p = std::make_unique<PdfGrid>(g_n, g_n, (g_n + 1) / 2, 0.5, 0.5, 0.5, rows);
        if (!p->ok) std::exit(1);
        p->random_tables(3, 1.7e9, 0.5);
        p->d.ia = 'n';
    }
    return *p;
}

void BM_Likelihood(benchmark::State &st)
{
    PdfGrid &g = grid(st.range(2) ? 2 * g_ns : g_ns);
    omp_set_num_threads(threads_of(st));
    g.d.ip = NORM_LETTER[st.range(0)];
    select_norms(&g.d);
    double smin = 0.0;
    for (auto _ : st) benchmark::DoNotOptimize(create_pdf(&g.d, CP, g.d.psxyz.pdf, &smin));
}

void model_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"kind", "threads"});
    for (int t : {1, 0})
        for (int k = 0; k < 3; ++k) b->Args({k, t});
}
void like_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"norm", "threads", "ps"});
    for (int t : {1, 0})
        for (int k = 0; k < 4; ++k)
            for (int ps = 0; ps < 2; ++ps) b->Args({k, t, ps});
}

BENCHMARK(BM_Modelling)->Apply(model_args)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Likelihood)->Apply(like_args)->UseRealTime()->Unit(benchmark::kMillisecond);

void summary(const bench::Collect &c)
{
    std::fflush(stdout);
    std::printf("\n# phases_bench grid=%dx%dx%d ns=%d all_threads=%d\n", g_n, g_n, (g_n + 1) / 2, g_ns, g_all);
    for (int t : {1, 0}) {
        const std::string ts = "/threads:" + std::to_string(t);
        const int nth = t ? t : g_all;
        const double ref = c.ms("BM_Modelling/kind:0" + ts);
        for (int k = 1; k < 3; ++k) {
            const double ms = c.ms("BM_Modelling/kind:" + std::to_string(k) + ts);
            std::printf("phases_bench case=modelling kind=%s arrivals=%d threads=%d ms=%.2f p_only_ms=%.2f "
                        "ratio=%.2f\n",
                        KIND[k], 2 * g_ns, nth, ms, ref, ms / ref);
        }
        for (int k = 0; k < 4; ++k) {
            const std::string ns = "/norm:" + std::to_string(k) + ts;
            const double p = c.ms("BM_Likelihood" + ns + "/ps:0"), ps = c.ms("BM_Likelihood" + ns + "/ps:1");
            std::printf("phases_bench case=likelihood norm=%c arrivals=%d threads=%d ms=%.2f p_only_ms=%.2f "
                        "ratio=%.2f\n",
                        NORM_LETTER[k], 2 * g_ns, nth, ps, p, ps / p);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench::options("phases_bench", argc, argv, [](const char *arg) {
            return std::sscanf(arg, "--grid=%d", &g_n) == 1 || std::sscanf(arg, "--ns=%d", &g_ns) == 1;
        }))
        return 1;
    if (g_n < 2 || g_ns < 3) {
        std::fprintf(stderr, "phases_bench: the grid needs 2 nodes per axis and at least 3 stations\n");
        return 1;
    }
    return bench::run(summary);
}
