// The solver plan's choice against the forms it chooses between: Ns tables of
// a cubic grid with a smooth model solved at one thread, one table per thread
// (a thread per table, at most all), the whole team on each table, and as
// the plan chooses (FSM_FORM_AUTO at all threads), with the threads' waits
// asleep as in the program. Prints one "plan_bench ..." line per case with
// each time and the chosen form's time over the best of the others.
// Options: --sizes=A[,B] (nodes per axis; default 8, 16, 32, 48 and 64),
// --tables=N (one table count; default 1, 2, 4 and 8), --solver=0|1|2
// ("Fso="; default 0 and 1), --spin (one spinning process per core started
// by the bench for the whole run: a machine whose cores are all busy).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FSMmod_plan.h"
#include "bench_harness.h"
#include "fsm_grid.h"

namespace {

std::vector<int> g_sizes = {8, 16, 32, 48, 64}, g_tables = {1, 2, 4, 8}, g_solvers = {0, 1};
bool g_spin = false;

// Ns tables on the smooth model of an n^3 grid, sources spread below its top.
struct Tables {
    FsmGrid g;
    std::vector<std::vector<double>> tt;
    std::vector<std::array<double, 3>> src;
};

void make_tables(Tables &t, int n, int ns, int so)
{
    fsm_grid_make(t.g, n, true);
    t.g.fsm.so = so;
    t.g.fsm.xM = t.g.fsm.yM = t.g.fsm.zM = 10.0;
    t.g.fsm.v = t.g.v.data();
    t.tt.assign((size_t)ns, std::vector<double>(t.g.fsm.N));
    for (int s = 0; s < ns; ++s)
        t.src.push_back({10.0 * std::fmod(0.37 * (s + 1), 1.0), 10.0 * std::fmod(0.61 * (s + 1), 1.0),
                         2.0 * std::fmod(0.23 * (s + 1), 1.0)});
}

// Seconds of one solve of every table by the plan, as the modelling stage
// calls it.
double solve_all(Tables &t, const FsmPlan &p)
{
    const int ns = (int)t.tt.size();
    for (int s = 0; s < ns; ++s) {
        std::fill(t.tt[s].begin(), t.tt[s].end(), t.g.fsm.tm);
        FSM_plan_start(&p, t.src[s].data(), t.tt[s].data());
    }
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(p.nthr)  // the team the plan was made for
    {
        double err;
        if (p.team) {
            for (int s = 0; s < ns; ++s) FSM_plan_solve(&p, t.src[s].data(), t.tt[s].data(), &err);
        } else {
#pragma omp for schedule(dynamic, 1)  // each table is a whole solve
            for (int s = 0; s < ns; ++s) FSM_plan_solve(&p, t.src[s].data(), t.tt[s].data(), &err);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Median milliseconds of the plan of `form` on nthr threads (3 solves at
// least, more up to 0.3 s); *chosen gets the plan's form and threads.
double median_ms(Tables &t, int form, int nthr, FsmPlan *chosen)
{
    FsmPlan p;
    FSM_plan_make(&p, &t.g.fsm, (int)t.tt.size(), nthr, form);
    if (FSM_plan_alloc(&p, nullptr) != 0) {
        std::fprintf(stderr, "plan_bench: cannot allocate the solver's arrays\n");
        std::exit(1);
    }
    std::vector<double> ts;
    for (double total = 0; ts.size() < 3 || (total < 0.3 && ts.size() < 25);) {
        ts.push_back(solve_all(t, p));
        total += ts.back();
    }
    FSM_plan_free(&p, nullptr);
    if (chosen) *chosen = p;
    std::sort(ts.begin(), ts.end());
    return 1e3 * ts[ts.size() / 2];
}

bool accept(const char *arg)
{
    int v = 0;
    if (bench::sizes_option(arg, &g_sizes)) return true;
    if (std::sscanf(arg, "--tables=%d", &v) == 1 && v >= 1) return g_tables = {v}, true;
    if (std::sscanf(arg, "--solver=%d", &v) == 1 && v >= 0 && v <= 2) return g_solvers = {v}, true;
    if (std::string(arg) == "--spin") return g_spin = true;
    return false;
}

// One spinning process per core, started before any thread of this one.
std::vector<pid_t> start_spinners(int n)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the bench, however it ends
            for (;;) __asm__ __volatile__("");
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

}  // namespace

int main(int argc, char **argv)
{
    // The program's own wait policy, unless one is set.
    if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT") && setenv("OMP_WAIT_POLICY", "passive", 1) == 0)
        execv("/proc/self/exe", argv);
    if (!bench::options("plan_bench", argc, argv, accept)) return 2;
    const int all = omp_get_max_threads();
    const std::vector<pid_t> spinners = g_spin ? start_spinners(omp_get_num_procs()) : std::vector<pid_t>{};
    for (int so : g_solvers)
        for (int n : g_sizes)
            for (int ns : g_tables) {
                Tables t;
                make_tables(t, n, ns, so);
                FsmPlan c;
                const int per = std::min(all, ns);
                const double one = median_ms(t, FSM_FORM_SINGLE, 1, nullptr);
                const double single = median_ms(t, FSM_FORM_SINGLE, per, nullptr);
                const double team = median_ms(t, FSM_FORM_TEAM, all, nullptr);
                const double auto_ms = median_ms(t, FSM_FORM_AUTO, all, &c);
                const double best = std::min({one, single, team});
                std::printf("plan_bench solver=%d n=%d nodes=%lu tables=%d spin=%d one_ms=%.3f single%d_ms=%.3f "
                            "team%d_ms=%.3f chosen=%s%d chosen_ms=%.3f chosen_over_best=%.2f\n",
                            so, n, t.g.fsm.N, ns, g_spin ? 1 : 0, one, per, single, all, team,
                            c.team ? "team" : "single", c.nthr, auto_ms, auto_ms / best);
                std::fflush(stdout);
            }
    for (pid_t pid : spinners) kill(pid, SIGKILL);
    for (pid_t pid : spinners) waitpid(pid, nullptr, 0);
    return 0;
}
