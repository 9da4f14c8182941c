// Test support: making one allocation of the program fail, to reach the path
// its caller takes then. X_alloc and X_alloc_aligned (MERO-3D/mero3D_3a.cpp)
// count their calls only for this; used by tests/utils_test.cpp,
// tests/fsm_test.cpp, tests/prob_test.cpp, tests/kernels_test.cpp and
// tests/model_test.cpp.
#pragma once

// From now on the n-th call of X_alloc or X_alloc_aligned, counted over all
// threads, returns null; once. n <= 0 cancels a failure still pending.
void X_alloc_fail_nth(long n);
