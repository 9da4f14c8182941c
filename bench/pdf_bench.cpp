// Speed of the location probability on a large grid: the likelihood of every
// norm by the block forms the program uses against the plain pairwise sums,
// the floor of reading the Ns tables once, a whole evaluation of the density,
// the estimates and the six marginals (against per-node atomic additions).
// The model-error term is timed beside the plain evaluation twice: as two
// cases, and paired (the fastest of alternating runs, for a loaded machine),
// and with Cp integrated out ("Cpa=2") beside the plain mode's closed form.
// Every case runs at 1 thread and at the run time's default thread count; the
// closing summary prints one "pdf_bench ..." line per case with its time and
// its ratios to the reference and to the floor.
// Options besides Google Benchmark's: --grid=NXxNYxNZ (default 101x101x51),
// --ns=NS (default 30).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "pdf_grid.h"

namespace {

using bench::g_all;
int g_nx = 101, g_ny = 101, g_nz = 51, g_ns = 30;
const double CP = 0.05;  // a posteriori scale [s] of every evaluation

// One grid for the whole run: random implied origin times around an epoch
// time, as real arrival times in epoch seconds give.
PdfGrid &grid()
{
    static std::unique_ptr<PdfGrid> g;
    if (!g) {
        g = std::make_unique<PdfGrid>(g_nx, g_ny, g_nz, 0.1, 0.1, 0.1, g_ns);
        if (!g->ok) {
            std::fprintf(stderr, "pdf_bench: cannot allocate the probability records\n");
            std::exit(1);
        }
        g->random_tables(1, 1.7e9, 0.5);
        g->d.ia = 'g';
        g->d.xa = 5.0, g->d.ya = 5.0, g->d.za = 2.5, g->d.cme = g->d.cmz = 2.0;
    }
    return *g;
}

// Thread count of a case: 0 stands for the run time's default.
int threads_of(const benchmark::State &st) { return st.range(1) == 0 ? g_all : (int)st.range(1); }

const pdfL_fn NORMS[4] = {ltf, gtf, ctf, mtf};
const HlkLike KINDS[4] = {HLK_LIKE_L, HLK_LIKE_G, HLK_LIKE_C, HLK_LIKE_M};
const char NORM_LETTER[4] = {'l', 'g', 'c', 'm'};

void set_counters(benchmark::State &st, const PdfGrid &g)
{
    st.counters["threads"] = threads_of(st);
    st.counters["ns_per_node"] = benchmark::Counter(
        (double)g.d.Ng, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The floor: every table read once, front to back, in the node blocks of
// the threads (a plain sum, so that the reads cannot be optimised away). The
// sum runs in FLOOR_LANES independent partial sums: a single running sum
// would wait for each addition in turn and measure the adder's latency
// instead of the memory.
constexpr int FLOOR_LANES = 8;

void BM_TableFloor(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    const unsigned long Ng = g.d.Ng;
    const int Ns = g.d.Ns;
    double *const *tt = g.d.tt;
    for (auto _ : st) {
        double total = 0.0;
#pragma omp parallel reduction(+ : total)  // contiguous node blocks, one partial sum per thread
        {
            uint64_t lo, hi;
            X_thread_block(Ng, &lo, &hi);
            double s[FLOOR_LANES] = {};
            for (int k = 0; k < Ns; k++) {
                const double *t = tt[k];
                uint64_t n = lo;
                for (; n + FLOOR_LANES <= hi; n += FLOOR_LANES)
                    for (int l = 0; l < FLOOR_LANES; l++) s[l] += t[n + l];
                for (; n < hi; n++) s[0] += t[n];
            }
            for (int l = 0; l < FLOOR_LANES; l++) total += s[l];
        }
        benchmark::DoNotOptimize(total);
    }
    set_counters(st, g);
}

// The likelihood at every node by the program's block forms.
void BM_LikeFast(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    const HlkLike kind = KINDS[st.range(0)];
    std::vector<double> L(g.d.Ng);
    for (auto _ : st) {
        kernel_grid(kind, g.d, CP, L.data());
        benchmark::DoNotOptimize(L.data());
    }
    set_counters(st, g);
}

// The reference: the pairwise norm function called for every node.
void BM_LikePairwise(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    const pdfL_fn f = NORMS[st.range(0)];
    const long Ng = (long)g.d.Ng;
    std::vector<double> L(g.d.Ng);
    double *out = L.data();
    const Data *d = &g.d;
    for (auto _ : st) {
#pragma omp parallel for schedule(static)  // independent nodes
        for (long n = 0; n < Ng; n++) out[n] = f(d, (unsigned long)n, CP);
        benchmark::DoNotOptimize(out);
    }
    set_counters(st, g);
}

// One whole evaluation of the normalised density (prior, likelihood, three passes).
void BM_CreatePdf(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    g.d.ip = NORM_LETTER[st.range(0)];
    select_norms(&g.d);
    double smin = 0.0;
    for (auto _ : st) benchmark::DoNotOptimize(create_pdf(&g.d, CP, g.d.psxyz.pdf, &smin));
    set_counters(st, g);
}

// The same evaluation with the model-error term (2 % of the travel time,
// floor 0.01 s, ceiling 0.5 s; travel times of about 5 s): its pair scales
// differ per pair and node, so it runs its own pairwise block form.
void BM_CreatePdfModelError(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    g.d.ip = NORM_LETTER[st.range(0)];
    select_norms(&g.d);
    for (int s = 0; s < g.d.Ns; s++) g.to[s] = 1.7e9 + 5.0 + 0.1 * s;
    g.d.me = ModErr{1, 0.02, 0.01, 0.5};
    double smin = 0.0;
    for (auto _ : st) benchmark::DoNotOptimize(create_pdf(&g.d, CP, g.d.psxyz.pdf, &smin));
    g.d.me = ModErr{};
    set_counters(st, g);
}

// The evaluation eval(g) without and with the model-error term (2 % of the
// travel time, floor 0.01 s, ceiling 0.5 s) in turn, each iteration timing
// one of each: the fastest of each over the iterations, so that a loaded
// machine (other processes taking the core for a while) weighs on neither.
// The counters plain_ms and me_ms give those times, ratio their quotient.
template <class F> void paired(benchmark::State &st, F eval)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    g.d.ip = NORM_LETTER[st.range(0)];
    select_norms(&g.d);
    for (int s = 0; s < g.d.Ns; s++) g.to[s] = 1.7e9 + 5.0 + 0.1 * s;
    double best[2] = {HUGE_VAL, HUGE_VAL};
    for (auto _ : st) {
        for (int k = 0; k < 2; k++) {
            g.d.me = k ? ModErr{1, 0.02, 0.01, 0.5} : ModErr{};
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(eval(g));
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            best[k] = ms < best[k] ? ms : best[k];
        }
    }
    g.d.me = ModErr{};
    set_counters(st, g);
    st.counters["plain_ms"] = best[0];
    st.counters["me_ms"] = best[1];
    st.counters["ratio"] = best[1] / best[0];
}

// One density evaluation at a given Cp.
void BM_ModelErrorPaired(benchmark::State &st)
{
    double smin = 0.0;
    paired(st, [&smin](PdfGrid &g) { return create_pdf(&g.d, CP, g.d.psxyz.pdf, &smin); });
}

// Cp integrated out ("Cpa=2"): the plain mode's one pass at scale 1 with its
// closed form against the model-error term's integral over Cp at every node.
void BM_IntegratedModelErrorPaired(benchmark::State &st)
{
    double smin = 0.0, cpd = 0.0;
    paired(st, [&smin, &cpd](PdfGrid &g) {
        cpa_factor(g.d.ip, g.d.Ns, &g.d.cfit.lnc, &g.d.cfit.q);
        return cpa_integrated(&g.d, pdfA, like_norm_of(g.d.ip), g.d.psxyz.pdf, &smin, &cpd);
    });
}

// Maximum-likelihood point, mean and spread of the joint density.
void BM_Estimates(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    g.d.ip = 'l';
    select_norms(&g.d);
    create_pdf(&g.d, CP, g.d.psxyz.pdf, nullptr);
    for (auto _ : st) pdf_pxyz(&g.d.psxyz, &g.d);
    set_counters(st, g);
}

// The six marginals as the program builds them.
void BM_Marginals(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    g.d.ip = 'l';
    select_norms(&g.d);
    create_pdf(&g.d, CP, g.d.psxyz.pdf, nullptr);
    pdf_pxyz(&g.d.psxyz, &g.d);
    Pdf *m[6] = {&g.d.psx, &g.d.psy, &g.d.psz, &g.d.psxy, &g.d.psxz, &g.d.psyz};
    for (auto _ : st) {
        for (Pdf *p : m) std::memset(p->pdf, 0, p->Np * sizeof(double));
        pdf_px(m[0], &g.d);
        pdf_py(m[1], &g.d);
        pdf_pz(m[2], &g.d);
        pdf_pxy(m[3], &g.d);
        pdf_pxz(m[4], &g.d);
        pdf_pyz(m[5], &g.d);
    }
    set_counters(st, g);
}

// The reference: six passes over the nodes, one atomic addition per node
// into the marginal's cell (normalisation and searches left out).
void BM_MarginalsAtomic(benchmark::State &st)
{
    PdfGrid &g = grid();
    omp_set_num_threads(threads_of(st));
    const long Ng = (long)g.d.Ng;
    const int Nx = g.d.Nx, Ny = g.d.Ny;
    const int *ix = g.d.ix, *iy = g.d.iy, *iz = g.d.iz;
    const double *p = g.d.psxyz.pdf;
    Pdf *m[6] = {&g.d.psx, &g.d.psy, &g.d.psz, &g.d.psxy, &g.d.psxz, &g.d.psyz};
    for (auto _ : st) {
        for (Pdf *q : m) std::memset(q->pdf, 0, q->Np * sizeof(double));
        for (int r = 0; r < 6; r++) {
            double *out = m[r]->pdf;
#pragma omp parallel for schedule(static)  // the reference form: per-node atomics into shared cells
            for (long n = 0; n < Ng; n++) {
                long c;
                switch (r) {
                case 0: c = ix[n]; break;
                case 1: c = iy[n]; break;
                case 2: c = iz[n]; break;
                case 3: c = ix[n] + (long)Nx * iy[n]; break;
                case 4: c = ix[n] + (long)Nx * iz[n]; break;
                default: c = iy[n] + (long)Ny * iz[n]; break;
                }
#pragma omp atomic
                out[c] += p[n];
            }
        }
        benchmark::DoNotOptimize(m[5]->pdf);
    }
    set_counters(st, g);
}

void norm_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"norm", "threads"});
    for (int k = 0; k < 4; k++)
        for (int t : {1, 0}) b->Args({k, t});
}

// The norms the model-error term takes: l and g.
void me_norm_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"norm", "threads"});
    for (int k = 0; k < 2; k++)
        for (int t : {1, 0}) b->Args({k, t});
}

void thread_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"", "threads"});
    for (int t : {1, 0}) b->Args({0, t});
}

BENCHMARK(BM_TableFloor)->Apply(thread_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikeFast)->Apply(norm_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikePairwise)->Apply(norm_args)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CreatePdf)->Apply(norm_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreatePdfModelError)->Apply(me_norm_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelErrorPaired)->Apply(me_norm_args)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_IntegratedModelErrorPaired)->Apply(me_norm_args)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Estimates)->Apply(thread_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Marginals)->Apply(thread_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarginalsAtomic)->Apply(thread_args)->UseRealTime()->Unit(benchmark::kMillisecond);

void summary(const bench::Collect &c)
{
    std::fflush(stdout);
    std::printf("\n# pdf_bench grid=%dx%dx%d ns=%d nodes=%lu all_threads=%d\n", g_nx, g_ny, g_nz, g_ns,
                (unsigned long)g_nx * g_ny * g_nz, g_all);
    for (int t : {1, 0}) {
        const std::string ts = "/threads:" + std::to_string(t);
        const int nth = t ? t : g_all;
        const double floor = c.ms("BM_TableFloor/0" + ts);
        std::printf("pdf_bench case=table_floor threads=%d ms=%.3f\n", nth, floor);
        for (int k = 0; k < 4; k++) {
            const std::string ns = "/norm:" + std::to_string(k) + ts;
            const double fast = c.ms("BM_LikeFast" + ns), pair = c.ms("BM_LikePairwise" + ns);
            const double eval = c.ms("BM_CreatePdf" + ns);
            std::printf("pdf_bench case=likelihood norm=%c threads=%d ms=%.3f ref_ms=%.3f speedup=%.2f "
                        "floor_ratio=%.2f\n",
                        NORM_LETTER[k], nth, fast, pair, pair / fast, fast / floor);
            std::printf("pdf_bench case=evaluation norm=%c threads=%d ms=%.3f floor_ratio=%.2f\n",
                        NORM_LETTER[k], nth, eval, eval / floor);
            if (k < 2) {
                const double me = c.ms("BM_CreatePdfModelError" + ns);
                std::printf("pdf_bench case=model_error norm=%c threads=%d ms=%.3f plain_ms=%.3f ratio=%.2f\n",
                            NORM_LETTER[k], nth, me, eval, me / eval);
                const std::string pn = "BM_ModelErrorPaired" + ns;
                std::printf("pdf_bench case=model_error_paired norm=%c threads=%d ms=%.3f plain_ms=%.3f ratio=%.2f\n",
                            NORM_LETTER[k], nth, c.counter(pn, "me_ms"), c.counter(pn, "plain_ms"),
                            c.counter(pn, "ratio"));
                const std::string in = "BM_IntegratedModelErrorPaired" + ns;
                std::printf("pdf_bench case=model_error_integrated norm=%c threads=%d ms=%.3f plain_ms=%.3f "
                            "ratio=%.2f\n",
                            NORM_LETTER[k], nth, c.counter(in, "me_ms"), c.counter(in, "plain_ms"),
                            c.counter(in, "ratio"));
            }
        }
        const double est = c.ms("BM_Estimates/0" + ts);
        const double mar = c.ms("BM_Marginals/0" + ts), ref = c.ms("BM_MarginalsAtomic/0" + ts);
        std::printf("pdf_bench case=estimates threads=%d ms=%.3f\n", nth, est);
        std::printf("pdf_bench case=marginals threads=%d ms=%.3f ref_ms=%.3f speedup=%.2f\n", nth, mar, ref,
                    ref / mar);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench::options("pdf_bench", argc, argv, [](const char *arg) {
            return std::sscanf(arg, "--grid=%dx%dx%d", &g_nx, &g_ny, &g_nz) == 3 ||
                   std::sscanf(arg, "--ns=%d", &g_ns) == 1;
        }))
        return 1;
    if (g_nx < 1 || g_ny < 1 || g_nz < 1 || g_ns < 3) {
        std::fprintf(stderr, "pdf_bench: the grid needs a node per axis and at least 3 stations\n");
        return 1;
    }
    return bench::run(summary);
}
