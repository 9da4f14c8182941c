// The solver plan: its byte figure against the allocation it makes (counted
// by the allocation helper), its release, the form it chooses (one table per
// thread or the team on each table) solving bit for bit as the solver form
// called directly, and the paths without memory.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "FSMmod_plan.h"
#include "alloc_fault.h"
#include "mero3D_2.h"

namespace {

// A record of an 11 x 9 x 7 grid of spacing 0.5 with a smooth model.
struct PlanGrid {
    Fsm f;
    std::vector<double> v;
    explicit PlanGrid(int so)
    {
        FSM_init_dat_no_error(&f);
        f.Nx = 11, f.Ny = 9, f.Nz = 7;
        f.N = (unsigned long)f.Nx * f.Ny * f.Nz;
        f.dx = f.dy = f.dz = 0.5;
        f.xm = -1, f.ym = 0.5, f.zm = 0;
        f.xM = f.xm + (f.Nx - 1) * f.dx, f.yM = f.ym + (f.Ny - 1) * f.dy, f.zM = f.zm + (f.Nz - 1) * f.dz;
        f.it = f.itMax = 20;
        f.se = 0.1;
        f.so = so;
        v.resize(f.N);
        for (unsigned long n = 0; n < f.N; ++n) v[n] = 3.0 + 0.4 * std::sin(0.37 * (double)n) + 0.01 * (double)(n / 99);
        f.v = v.data();
    }
};

const double SRC[3] = {1.3, 2.1, 0.8};  // node (4, 3, 1)

struct Solved {
    std::vector<double> tt;
    int it;
    double err;
};

// The table of SRC by the form the solver record names, called directly.
Solved direct(const Fsm &f)
{
    Solved s{std::vector<double>(f.N, f.tm), 0, -1};
    if (f.so == FSM_SO_BASIC) {
        s.tt[4 + (size_t)f.Nx * (3 + (size_t)f.Ny * 1)] = 0.0;
        s.it = FSM_mod3D_basic(&f, f.v, s.tt.data(), &s.err);
        return s;
    }
    std::vector<double> sl(f.N), work(FSM_fac_work(&f));
    for (unsigned long n = 0; n < f.N; ++n) sl[n] = 1.0 / f.v[n];
    s.it = FSM_fac3D(&f, sl.data(), SRC, s.tt.data(), work.data(), &s.err);
    return s;
}

// The table of SRC through the plan: by the whole team with p->team, else
// by every thread of the team on a table of its own (each with its work
// array); all of them must equal.
std::vector<Solved> planned(const FsmPlan &p)
{
    std::vector<Solved> out((size_t)p.nthr, Solved{std::vector<double>(p.fsm->N, p.fsm->tm), 0, -1});
    for (Solved &s : out) FSM_plan_start(&p, SRC, s.tt.data());
#pragma omp parallel num_threads(p.nthr)  // the team the plan was made for
    {
        const int tid = omp_get_thread_num();
        Solved &s = out[p.team ? 0 : (size_t)tid];
        double err = -1;
        const int it = FSM_plan_solve(&p, SRC, s.tt.data(), &err);
        if (!p.team || tid == 0) s.it = it, s.err = err;
    }
    if (p.team) out.resize(1);
    return out;
}

bool same_bits(const Solved &a, const Solved &b)
{
    return a.it == b.it && std::memcmp(&a.err, &b.err, sizeof a.err) == 0 &&
           std::memcmp(a.tt.data(), b.tt.data(), a.tt.size() * sizeof(double)) == 0;
}

// Every form the plan can take (forced on this small grid, where the work
// alone would give one thread): the figure is what its allocation counts,
// the release takes all of it off again, and its solves are the direct ones.
TEST(FsmPlan, BytesAreWhatItAllocatesAndItsSolvesAreTheDirectForms)
{
    const struct {
        const char *what;
        int so, ntables, nthr, form;
        bool team;
        unsigned long work_arrays;  // work arrays of FSM_fac_work doubles
    } cases[] = {
        {"node source, a table per thread", FSM_SO_BASIC, 5, 3, FSM_FORM_SINGLE, false, 0},
        {"node source, team", FSM_SO_BASIC, 1, 3, FSM_FORM_TEAM, true, 0},
        {"first order, a work array per thread", FSM_SO_FAC1, 4, 3, FSM_FORM_SINGLE, false, 3},
        {"second order, team with one work array", FSM_SO_FAC2, 2, 4, FSM_FORM_TEAM, true, 1},
        {"first order, chosen: one thread", FSM_SO_FAC1, 4, 3, FSM_FORM_AUTO, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PlanGrid g(c.so);
        FsmPlan p;
        FSM_plan_make(&p, &g.f, c.ntables, c.nthr, c.form);
        EXPECT_EQ(p.team != 0, c.team);
        EXPECT_EQ(p.nthr, c.form == FSM_FORM_AUTO ? 1 : c.nthr);
        const double need = (double)(g.f.N + c.work_arrays * FSM_fac_work(&g.f)) * sizeof(double);
        EXPECT_EQ(FSM_plan_bytes(&p), need);
        double mem = 0;
        ASSERT_EQ(FSM_plan_alloc(&p, &mem), 0);
        EXPECT_EQ(mem * X_GIGA, FSM_plan_bytes(&p));
        const Solved ref = direct(g.f);
        EXPECT_GE(ref.it, 2);
        for (const Solved &s : planned(p)) EXPECT_TRUE(same_bits(s, ref));
        FSM_plan_free(&p, &mem);
        EXPECT_EQ(mem, 0.0);
        EXPECT_EQ(p.node, nullptr);
        EXPECT_EQ(p.work, nullptr);
        EXPECT_EQ(FSM_plan_bytes(&p), need) << "the figure outlives the arrays";
    }
}

// The form and the team size the plan chooses from the work: the tiny grid
// and the few tables of a small one on one thread, a thread per table where
// the tables are large enough, the whole team on each of one or two tables
// only from the node counts of the rule (FSMmod_plan.h), and the work
// arrays of the factored solvers that follow.
TEST(FsmPlan, FormAndThreadsFollowTheWork)
{
    const struct {
        const char *what;
        long nx, ny, nz;
        int so, ntables, nthr;
        bool team;
        int threads;
    } cases[] = {
        {"405 nodes, 8 tables", 9, 9, 5, FSM_SO_BASIC, 8, 15, false, 1},
        {"405 nodes, 1 table", 9, 9, 5, FSM_SO_FAC2, 1, 15, false, 1},
        {"no table", 9, 9, 5, FSM_SO_BASIC, 0, 15, false, 1},
        {"2^15 nodes, 1 table", 32, 32, 32, FSM_SO_BASIC, 1, 15, false, 1},
        {"2^15 nodes, 3 tables: one thread per 2^15 node-tables", 32, 32, 32, FSM_SO_FAC1, 3, 15, false, 3},
        {"2^15 nodes, 8 tables", 32, 32, 32, FSM_SO_BASIC, 8, 15, false, 8},
        {"the bundled example: a thread per table", 121, 121, 61, FSM_SO_FAC2, 14, 15, false, 14},
        {"the same, more tables than threads", 121, 121, 61, FSM_SO_BASIC, 20, 15, false, 15},
        {"the same, 4 threads", 121, 121, 61, FSM_SO_BASIC, 14, 4, false, 4},
        {"2^18 nodes, 1 table: node-source team", 64, 64, 64, FSM_SO_BASIC, 1, 15, true, 15},
        {"just below 2^18 nodes", 64, 64, 63, FSM_SO_BASIC, 1, 15, false, 1},
        {"2^18 nodes, 2 tables", 64, 64, 64, FSM_SO_BASIC, 2, 15, false, 2},
        {"2^20 nodes, 2 tables: node-source team", 128, 128, 64, FSM_SO_BASIC, 2, 15, true, 15},
        {"2^17 nodes, 1 table: factored team", 64, 64, 32, FSM_SO_FAC1, 1, 15, true, 15},
        {"the same, node-source sweeps", 64, 64, 32, FSM_SO_BASIC, 1, 15, false, 1},
        {"2^17 nodes, 2 tables", 64, 64, 32, FSM_SO_FAC2, 2, 15, false, 2},
        {"101^3 nodes, 2 tables: factored team", 101, 101, 101, FSM_SO_FAC2, 2, 15, true, 15},
        {"101^3 nodes, 3 tables: one per thread", 101, 101, 101, FSM_SO_FAC2, 3, 15, false, 3},
        {"101^3 nodes, 2 tables, 3 threads", 101, 101, 101, FSM_SO_FAC1, 2, 3, false, 2},
        {"101^3 nodes, 1 table, 2 threads", 101, 101, 101, FSM_SO_FAC1, 1, 2, true, 2},
        {"101^3 nodes, 1 table, 1 thread", 101, 101, 101, FSM_SO_FAC1, 1, 1, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fsm f;
        FSM_init_dat_no_error(&f);
        f.Nx = c.nx, f.Ny = c.ny, f.Nz = c.nz;
        f.N = (unsigned long)(c.nx * c.ny * c.nz);
        f.so = c.so;
        FsmPlan p;
        FSM_plan_make(&p, &f, c.ntables, c.nthr, FSM_FORM_AUTO);
        EXPECT_EQ(p.team != 0, c.team);
        EXPECT_EQ(p.nthr, c.threads);
        EXPECT_EQ(p.nwork, c.so == FSM_SO_BASIC ? 0 : c.team ? 1 : c.threads);
        EXPECT_EQ(p.node, nullptr);
    }
}

// Without memory for the increments the node-source plan holds and counts
// nothing and still solves the same table; without memory for the
// slownesses or the work arrays a factored plan fails and holds nothing.
TEST(FsmPlan, WithoutMemory)
{
    {
        PlanGrid g(FSM_SO_BASIC);
        FsmPlan p;
        FSM_plan_make(&p, &g.f, 1, 2, FSM_FORM_TEAM);
        double mem = 0;
        X_alloc_fail_nth(1);
        EXPECT_EQ(FSM_plan_alloc(&p, &mem), 0);
        X_alloc_fail_nth(0);
        EXPECT_EQ(mem, 0.0);
        EXPECT_EQ(FSM_plan_bytes(&p), 0.0);
        EXPECT_EQ(p.team, 0);
        for (const Solved &s : planned(p)) EXPECT_TRUE(same_bits(s, direct(g.f)));
        FSM_plan_free(&p, &mem);
    }
    for (long fail : {1, 2}) {
        SCOPED_TRACE(fail);
        PlanGrid g(FSM_SO_FAC2);
        FsmPlan p;
        FSM_plan_make(&p, &g.f, 3, 2, FSM_FORM_SINGLE);
        double mem = 0;
        X_alloc_fail_nth(fail);
        EXPECT_EQ(FSM_plan_alloc(&p, &mem), FSM_ERR_PLAN_MEM);
        X_alloc_fail_nth(0);
        EXPECT_EQ(mem, 0.0);
        EXPECT_EQ(p.node, nullptr);
        EXPECT_EQ(p.work, nullptr);
    }
}

}  // namespace
