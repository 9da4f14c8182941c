// The cubic grid the solver benchmarks solve on: n^3 nodes over 10 km, a
// homogeneous (4 km/s) or a smooth 3-D model, the solver record set for it,
// a source node off every symmetry plane and the table it is solved into.
// Shared by the solver and table-cache benchmarks; depends on the solver
// record only.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "FSMmod_5.h"

struct FsmGrid {
    Fsm fsm;                 // solver record set for the grid
    std::vector<double> v;   // velocity per node [km/s], n = i + Nx·(j + Ny·k)
    std::vector<double> f;   // spacing over velocity per node [s]
    std::vector<double> tt;  // table being solved [s], same layout
    unsigned long src = 0;   // source node (n/4, n/3, n/2)
};

inline void fsm_grid_make(FsmGrid &g, int n, bool smooth)
{
    Fsm &fsm = g.fsm;
    FSM_init_dat_no_error(&fsm);
    fsm.Nx = fsm.Ny = fsm.Nz = n;
    fsm.N = (unsigned long)n * n * n;
    fsm.dx = fsm.dy = fsm.dz = 10.0 / (n - 1);
    fsm.it = fsm.itMax = 20;
    fsm.se = 0.1;
    fsm.nd = 1;
    g.v.resize(fsm.N);
    g.f.resize(fsm.N);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const unsigned long q = (unsigned long)i + (unsigned long)n * (j + (unsigned long)n * k);
                const double x = i * fsm.dx, y = j * fsm.dx, z = k * fsm.dx;
                g.v[q] = !smooth ? 4.0 : 3.0 + 0.5 * std::sin(x) * std::cos(0.7 * y) + 0.2 * z;
                g.f[q] = fsm.dx / g.v[q];
            }
    g.src = (unsigned long)(n / 4) + (unsigned long)n * (n / 3 + (unsigned long)n * (n / 2));
    g.tt.resize(fsm.N);
}

// The table before a solve: unknown everywhere but at the source.
inline void fsm_grid_start(FsmGrid &g)
{
    std::fill(g.tt.begin(), g.tt.end(), g.fsm.tm);
    g.tt[g.src] = 0.0;
}

// One solve of the table by the team form, every thread of a team of
// `threads` on the one table; returns the iterations it took.
inline int fsm_grid_solve_team(FsmGrid &g, int threads, double *err)
{
    int it = 0;
#pragma omp parallel num_threads(threads)  // every thread of the team works on the one table
    {
        const int r = FSM_mod3D_f_team(&g.fsm, g.f.data(), g.tt.data(), err);
#pragma omp master
        it = r;
    }
    return it;
}
