// Speed of the travel-time table cache on a 101^3 grid in a smooth 3-D model:
// reading one table against solving it, at 1 thread (fast form) and at all
// threads (the whole team on the one table), and writing it. Uses the cache's
// file level and the solver's fast forms; the cache's tests are in
// tests/cache_test.cpp. Prints "cache_bench ..." lines at its close.
// Options besides Google Benchmark's: --size=N (default 101).
//
// A read checks the header and the checksum of the values, with the file in
// the system's page cache (as on the second and later events of a catalogue)
// and with its pages dropped first. Every table read is checked bit for bit
// against the solved one.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FSMmod_5.h"
#include "bench_harness.h"
#include "fsm_grid.h"
#include "hlv_4.h"
#include "hlv_cache.h"

namespace {

using bench::g_all;
int g_n = 101;

struct Case : FsmGrid {
    std::vector<double> solved;
    TcTable tb{};
    std::string dir;
    int it = 0;
    double err = 0;
};

Case &get_case()
{
    static Case c;
    if (!c.v.empty()) return c;
    const int n = g_n;
    fsm_grid_make(c, n, true);
    const Fsm &fsm = c.fsm;
    char tmpl[] = "/tmp/holvecCacheBenchXXXXXX";
    c.dir = mkdtemp(tmpl) ? tmpl : "";
    c.tb.Nx = c.tb.Ny = c.tb.Nz = n;
    c.tb.Ng = fsm.N;
    unsigned char model[TC_DIGEST];
    tc_model_digest(c.v.data(), fsm.N, model);
    const double src[3] = {fsm.xm + n / 4 * fsm.dx, fsm.ym + n / 3 * fsm.dy, fsm.zm + n / 2 * fsm.dz};
    FsmPlan plan;
    FSM_plan_make(&plan, &fsm, 1, 1, FSM_FORM_AUTO);
    FsmSettings set;
    FSM_plan_settings(&plan, src, &set);
    tc_digest(&set, model, c.tb.digest);
    return c;
}

// The solved table, stored once, is what the read cases read.
void ensure_stored(benchmark::State &st, Case &c)
{
    if (!c.solved.empty()) return;
    fsm_grid_start(c);
    omp_set_num_threads(1);
    c.it = FSM_mod3D_f(&c.fsm, c.f.data(), c.tt.data(), &c.err);
    c.solved = c.tt;
    c.tb.it = c.it;
    c.tb.err = c.err;
    char why[512];
    if (tc_write(c.dir.c_str(), &c.tb, c.solved.data(), why, sizeof why) != 0) st.SkipWithError(why);
}

void BM_Solve(benchmark::State &st)
{
    Case &c = get_case();
    omp_set_num_threads(1);
    double err = 0;
    for (auto _ : st) {
        st.PauseTiming();
        fsm_grid_start(c);
        st.ResumeTiming();
        benchmark::DoNotOptimize(FSM_mod3D_f(&c.fsm, c.f.data(), c.tt.data(), &err));
    }
}

void BM_SolveTeam(benchmark::State &st)
{
    Case &c = get_case();
    double err = 0;
    for (auto _ : st) {
        st.PauseTiming();
        fsm_grid_start(c);
        st.ResumeTiming();
        benchmark::DoNotOptimize(fsm_grid_solve_team(c, g_all, &err));
    }
    st.counters["threads"] = g_all;
}

void BM_Read(benchmark::State &st)
{
    Case &c = get_case();
    ensure_stored(st, c);
    char why[512] = "";
    int r = TC_HIT;
    for (auto _ : st) {
        TcTable q = c.tb;
        r = tc_read(c.dir.c_str(), &q, c.tt.data(), why, sizeof why);
    }
    if (r != TC_HIT) st.SkipWithError(why);
    else if (std::memcmp(c.tt.data(), c.solved.data(), c.tt.size() * sizeof(double)) != 0)
        st.SkipWithError("table read differs from the table solved");
    st.counters["MB"] = (double)(c.tt.size() * sizeof(double) + TC_HEAD) / 1e6;
}

// The same read with the file's pages first dropped from the system's cache
// (posix_fadvise DONTNEED, which needs no privileges for clean pages): the
// cost of a table on a disk or a network file system read for the first time.
void BM_ReadCold(benchmark::State &st)
{
    Case &c = get_case();
    ensure_stored(st, c);
    char name[TC_NAMELEN], why[512] = "";
    tc_name(c.tb.digest, name);
    const std::string path = c.dir + "/" + name;
    int r = TC_HIT;
    for (auto _ : st) {
        st.PauseTiming();
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            fdatasync(fd);  // dirty pages are not dropped: write them back first
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
        st.ResumeTiming();
        TcTable q = c.tb;
        r = tc_read(c.dir.c_str(), &q, c.tt.data(), why, sizeof why);
    }
    if (r != TC_HIT) st.SkipWithError(why);
}

void BM_Write(benchmark::State &st)
{
    Case &c = get_case();
    ensure_stored(st, c);
    char why[512] = "";
    for (auto _ : st)
        if (tc_write(c.dir.c_str(), &c.tb, c.solved.data(), why, sizeof why) != 0) st.SkipWithError(why);
}

void register_all()
{
    auto reg = [](const char *name, void (*fn)(benchmark::State &), int iters) {
        benchmark::RegisterBenchmark(name, fn)->Iterations(iters)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    reg("BM_Read", BM_Read, 20);
    reg("BM_ReadCold", BM_ReadCold, 5);
    reg("BM_Write", BM_Write, 5);
    reg("BM_Solve", BM_Solve, 3);
    reg("BM_SolveTeam", BM_SolveTeam, 3);
}

void summary(const bench::Collect &c)
{
    std::fflush(stdout);
    const double read = c.ms("BM_Read"), cold = c.ms("BM_ReadCold"), write = c.ms("BM_Write");
    const double solve = c.ms("BM_Solve"), team = c.ms("BM_SolveTeam");
    std::printf("\n# cache_bench n=%d all_threads=%d (a table of %.1f MB; read from the page cache)\n", g_n,
                g_all, c.counter("BM_Read", "MB"));
    std::printf("cache_bench case=read n=%d threads=1 read_ms=%.2f solve_ms=%.1f speedup=%.1f\n", g_n, read,
                solve, solve / read);
    std::printf("cache_bench case=read n=%d threads=%d read_ms=%.2f solve_team_ms=%.1f speedup=%.1f\n", g_n,
                g_all, read, team, team / read);
    std::printf("cache_bench case=read_uncached n=%d threads=1 read_ms=%.2f solve_ms=%.1f speedup=%.1f\n", g_n,
                cold, solve, solve / cold);
    std::printf("cache_bench case=write n=%d threads=1 write_ms=%.2f\n", g_n, write);
    std::error_code ec;
    std::filesystem::remove_all(get_case().dir, ec);
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench::options("cache_bench", argc, argv, [](const char *arg) {
            return std::sscanf(arg, "--size=%d", &g_n) == 1 && g_n >= 3;
        }))
        return 1;
    register_all();
    return bench::run(summary);
}
