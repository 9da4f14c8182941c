// The processor probe and the lane override of the SIMD layer: which vector
// width the kernels run. Exports X_simd_lanes and X_simd_width (mero3D_simd.h);
// depends only on the C library. Tests: tests/simd_test.cpp.
#include "mero3D_simd.h"

#include <atomic>
#include <cstdlib>

namespace {

// The widest form the processor runs, probed on the first call only (the
// probe reads the processor's feature words and the operating system's saved
// register state).
int simd_best()
{
#if X_HAVE_AVX2
    static const int best = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? 4 : 2;
    }();
    return best;
#else
    return 2;
#endif
}

// The width a process starts with: the widest, unless X_SIMD_ENV caps it.
int simd_start()
{
    static const int start = [] {
        const char *e = std::getenv(X_SIMD_ENV);
        return e && e[0] == '2' && e[1] == '\0' ? 2 : simd_best();
    }();
    return start;
}

std::atomic<int> simd_lanes{0};  // 0: not chosen by X_simd_lanes yet

}  // namespace

int X_simd_lanes(int lanes)
{
    simd_lanes.store(lanes == 2 ? 2 : simd_best(), std::memory_order_relaxed);
    return simd_lanes.load(std::memory_order_relaxed);
}

int X_simd_width()
{
    const int l = simd_lanes.load(std::memory_order_relaxed);
    return l != 0 ? l : simd_start();
}
