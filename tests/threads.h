// Thread-count helpers for the tests that hold results at one thread against
// results at many.
#pragma once

#include <omp.h>

#include <cstring>
#include <vector>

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

// Index of the first element whose bits differ between a and b (the shorter
// length when one is a prefix of the other); a.size() when both are the same.
inline size_t first_bit_difference(const std::vector<double> &a, const std::vector<double> &b)
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return i;
    return a.size() == b.size() ? a.size() : n;
}
