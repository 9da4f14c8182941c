// Test support: making one allocation of the program fail, to reach the path
// its caller takes then. X_alloc (MERO-3D) counts its calls only for this.
#pragma once

// From now on the n-th call of X_alloc, counted over all threads, returns
// null; once. n <= 0 cancels a failure still pending.
void X_alloc_fail_nth(long n);
