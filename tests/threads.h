// Thread-count helpers for the tests that hold results at one thread against
// results at many.
#pragma once

#include <omp.h>

// Runs f with the OpenMP default thread count set to n, restoring it after.
template <class F>
void with_threads(int n, F f)
{
    const int old = omp_get_max_threads();
    omp_set_num_threads(n);
    f();
    omp_set_num_threads(old);
}

// Threads for the multi-thread comparisons: at least 4, so node blocks split.
inline int many_threads() { return omp_get_num_procs() > 4 ? omp_get_num_procs() : 4; }
