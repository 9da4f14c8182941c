// The solver plan: the one entry through which a caller solves many tables with the solver "Fso="
// selects. Made once from the solver record, it fixes the solver, whether a team of threads shares
// each table, and the arrays the solves need; it reports their bytes, allocates and frees them,
// places a station's start, solves one station and gives the settings record that determines a
// table. Depends on the solver record and the utilities only. Tests: tests/plan_test.cpp; in whole
// runs tests/model_test.cpp, tests/cache_test.cpp.
#pragma once

#include <cstdint>

#include "FSMmod_5.h"

// How the tables are shared among threads follows their work: nodes N times
// tables Ns. Measured on a 15-core machine with the threads' waits asleep
// (the program's policy), beside one thread, quiet and loaded
// (bench/plan_bench.cpp prints the same rows).
//
// A thread of the one-table-per-thread form must have FSM_THREAD_WORK
// node-tables of its own. A thread's first start on a machine whose cores
// are all busy waits about a scheduler slice (milliseconds); 2^15
// node-tables are 5 ms (node-source sweeps) to 30 ms (second order) of
// solving, so that wait stays small, and a 405-node grid with 8 stations
// (3240 node-tables) is solved on one thread.
constexpr uint64_t FSM_THREAD_WORK = (uint64_t)1 << 15;

// The whole team works on one table at a time only when the tables would
// leave at least half the threads idle, when they are at most
// FSM_TEAM_TABLES, and when each table has at least Ns^2 times the nodes
// below. The team's rows meet at a barrier after every sweep and hand over
// plane by plane, so its gain grows slowly with the grid and stays below
// 3 on 15 cores (15 threads on one table of 101^3 nodes: 1.4 x one thread
// for the node-source sweeps, 2 to 3 x for the factored ones); one table per
// thread beats it from 3 tables on. One table of 2^18 nodes gains 1.6 x by
// the node-source team, 2^17 nodes 2 x by the factored team; below those
// the team's hand-overs cost more than they save (2^15 nodes: the factored
// team 1.4 x faster on a quiet machine, 15 x slower on a loaded one). On a
// loaded machine the team gains nothing at any of these sizes (101^3 nodes,
// load 37 on 15 cores: 0.8 to 1.3 times one thread's time), which the rule
// cannot see; the README's "Threads on a shared machine" says what to set.
constexpr int FSM_TEAM_SHARE = 2;
constexpr int FSM_TEAM_TABLES = 2;
constexpr uint64_t FSM_TEAM_NODES_BASIC = (uint64_t)1 << 18, FSM_TEAM_NODES_FAC = (uint64_t)1 << 17;

// The form a plan is asked for: chosen from the work by the rule above, or
// one form forced on the thread count given (tests and benchmarks compare
// the forms on grids the rule would not give them).
constexpr int FSM_FORM_AUTO = 0, FSM_FORM_SINGLE = 1, FSM_FORM_TEAM = 2;

// Bytes of the two parts of a settings record (FsmSettings).
constexpr int FSM_SET_GRID = 9 * 8, FSM_SET_SOLVE = 9 * 8;

// Result codes of the plan.
constexpr int FSM_ERR_PLAN_MEM = 190;  // the solver's work arrays cannot be allocated

struct FsmPlan {
    const Fsm *fsm;           // solver record: grid, velocities, settings; outlives the plan
    int nthr;                 // threads of the parallel team that calls FSM_plan_solve: with
                              // FSM_FORM_AUTO at most the thread count given, as the work asks
    int team;                 // 1: the whole team solves one table after the other;
                              // 0: each thread solves a table of its own
    unsigned long nnode;      // doubles of the per-node array: increments dx / v[n] (node
                              // source) or slownesses 1 / v[n] (factored); 0: none
    int nwork;                // work arrays of the factored solvers: 1 for a team, else nthr; 0
    unsigned long nw;         // doubles per work array (FSM_fac_work)
    double *node;             // the per-node array once allocated, nnode entries, node order
    double *work;             // the work arrays once allocated: array t at work + t * nw
};

// What determines a solved table besides the velocities, as the bytes a digest
// reads: integers as 8-byte integers, reals by their bits, native order. The
// grid is one part and the solver another, so that a digest may place the
// velocities' own digest between them.
struct FsmSettings {
    unsigned char grid[FSM_SET_GRID];    // Nx, Ny, Nz; dx, dy, dz; xm, ym, zm
    unsigned char solve[FSM_SET_SOLVE];  // tm, itMax, se, sc, so, then the source as the
                                         // solver places it: node-source sweeps its node
                                         // i, j, k; factored sd and its own x, y, z
    int nsolve;                          // bytes of solve in use
};

// Makes the plan of ntables tables solved by at most nthr threads, with the
// solver fsm->so, in the form `form` (FSM_FORM_*): with FSM_FORM_AUTO the
// form and the team size follow the work; a forced form takes nthr threads.
// Allocates nothing.
void FSM_plan_make(FsmPlan *p, const Fsm *fsm, int ntables, int nthr, int form);
// Bytes of the arrays FSM_plan_alloc allocates (counted in double).
double FSM_plan_bytes(const FsmPlan *p);
// Allocates the plan's arrays (their bytes added to *mem_gb when not null) and
// fills the per-node array. 0, or FSM_ERR_PLAN_MEM with nothing held. Without
// memory for the increments the node-source sweeps compute each one where they
// need it, one table per thread, and the plan then holds and counts nothing;
// both forms give the same tables to the last bit.
int FSM_plan_alloc(FsmPlan *p, double *mem_gb);
// Releases the plan's arrays and takes their bytes off *mem_gb (when not null).
void FSM_plan_free(FsmPlan *p, double *mem_gb);
// Puts the start of the source at src = (x, y, z) on table tt, filled with tm:
// time 0 at its node for the node-source sweeps; nothing for the factored
// ones, which start from the position itself.
void FSM_plan_start(const FsmPlan *p, const double *src, double *tt);
// Solves table tt of the source at src, prepared by FSM_plan_start, and
// returns the iterations with the last change in *err. Called inside a
// parallel region of p->nthr threads: with p->team by every thread of it with
// the same arguments (the table is complete for all on return), otherwise by
// one thread for its own table.
int FSM_plan_solve(const FsmPlan *p, const double *src, double *tt, double *err);
// The settings record of the table of the source at src.
void FSM_plan_settings(const FsmPlan *p, const double *src, FsmSettings *s);
