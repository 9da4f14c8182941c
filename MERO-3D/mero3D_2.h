// Fixed sizes of the shared utility module: the key buffer, the value holders, the name buffers,
// the allocation pair, the thread-block, thread-order and fixed-block sum helpers every stage
// uses, and the rule under the log's block headings. Exports constants and inline helpers only; depends on nothing of
// the locator. Tests: tests/keybuf_test.cpp (the sizes at their limits), tests/driver_e2e_test.cpp
// (allocation and thread blocks), tests/utils_test.cpp (the block splits).
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>

// The key buffer holds the command line and the parameter file, terminator
// included. Its size is part of the program's interface (what fits on a run).
constexpr size_t X_KEYBUF = 16048;

// Holder of a typed value word ("Cp=10.5"): 31 characters and the terminator.
constexpr size_t X_VALHOLD = 32;

// Holder of a text value word (file names, "Es=", listing columns).
constexpr size_t X_TXTHOLD = 128;

// Name buffers of the file table have the same capacity as a text holder.
constexpr size_t X_NAMELEN = X_TXTHOLD;

// Gigabytes, for the memory account shown on the log's memory line.
constexpr double X_GIGA = 1073741824.0;

// The rule under the heading of each block of the log: the locator writes it,
// and so do the solver and the table cache for their settings blocks.
constexpr char X_LOG_DASH[] = "---------------------------------\n";

// Allocates count elements of size bytes each; null when the product overflows
// or the system refuses. A successful allocation is added to *mem_gb (in
// gigabytes) when mem_gb is not null, so that the log reports real figures.
void *X_alloc(size_t count, size_t size, double *mem_gb);

// As X_alloc, the block aligned to align bytes (a power of two, at least
// sizeof(void *)): for scratch areas of several threads that must not share
// a cache line. Released with X_free.
void *X_alloc_aligned(size_t count, size_t size, size_t align, double *mem_gb);

// Releases a block of count elements of size bytes from X_alloc or
// X_alloc_aligned and takes it off *mem_gb (when not null): scratch held only
// while a computation runs is counted while it is held. Every count is a
// whole number of bytes over 2^30, so adding and taking off are exact and the
// figure afterwards is the one before. Null p does nothing.
void X_free(void *p, size_t count, size_t size, double *mem_gb);

// The contiguous block [lo, hi) of n elements that thread tid of nth owns: the
// first (n mod nth) threads take one element more. Every parallel node loop of
// the program splits its range with this one rule, so partial sums and their
// order are reproducible for a given thread count.
inline void X_omp_block(uint64_t n, int tid, int nth, uint64_t *lo, uint64_t *hi)
{
    uint64_t q = n / (uint64_t)nth, r = n % (uint64_t)nth, t = (uint64_t)tid;
    *lo = t * q + (t < r ? t : r);
    *hi = *lo + q + (t < r ? 1 : 0);
}

// Work units of one thread below which a further thread costs more than it
// saves. A unit is about one floating-point operation on one node (a node of
// a density with Ns stations is about Ns units). Starting and ending a team
// costs microseconds on a quiet machine and up to a scheduler time slice per
// waiting thread on a loaded one; 2^15 units (tens of microseconds) per
// thread keep a region's own work well above that cost.
constexpr uint64_t X_OMP_GRAIN = (uint64_t)1 << 15;

// Work units per node of the common passes: an exponential or a logarithm,
// and the weighted moments (three means or six products).
constexpr uint64_t X_WORK_EXP = 32;
constexpr uint64_t X_WORK_MOMENTS = 16;

// Team size of a parallel region over n items of per work units each: one
// thread per X_OMP_GRAIN units, at least one, at most the OpenMP maximum. It
// depends on the work and the maximum only, so a region's thread blocks, and
// the order of its partial sums, are the same in every run with the same
// thread setting; a 405-node grid, or each row of a Cp scan over it, runs on
// one thread instead of waking all of them.
inline int X_omp_team(uint64_t n, uint64_t per = 1)
{
    const int nmax = omp_get_max_threads();
    const double t = (double)n * (double)(per ? per : 1) / (double)X_OMP_GRAIN;  // no product can wrap
    return t < 2.0 ? 1 : (t >= (double)nmax ? nmax : (int)t);
}

// The block of n elements that the calling thread owns in its parallel region.
inline void X_thread_block(uint64_t n, uint64_t *lo, uint64_t *hi)
{
    X_omp_block(n, omp_get_thread_num(), omp_get_num_threads(), lo, hi);
}

// Called by every thread of a parallel region: combine(t) runs once in each
// thread t, one thread after the other in thread order, each adding its own
// partial results (held in its locals) into the shared totals; every thread
// waits until all have. This replaces a critical section or an atomic
// addition per thread, whose order is the order the threads happen to
// arrive in. It serves minima, maxima and counts, which are exact in any
// grouping (with strict comparisons the lowest index wins a tie, as in one
// pass); sums go through X_sum_in_blocks below.
template <class F> void X_in_thread_order(F &&combine)
{
    const int nth = omp_get_num_threads();
#pragma omp for ordered schedule(static, 1)
    for (int t = 0; t < nth; t++) {
#pragma omp ordered
        combine(t);
    }
}

// Sums over the nodes of a grid do not depend on the team that takes them.
// Floating-point addition is not associative: one partial sum per thread,
// added in thread order, repeats its bits only at one thread count, and the
// result files of a run on 1 thread and on 16 would differ in their last
// digits. Every such sum is therefore taken over fixed blocks of nodes whose
// bounds depend on the number of nodes alone: each block summed node by node
// in node order, the block partials then added one after the other in block
// order. A thread takes a contiguous run of whole blocks; one thread or many,
// the same additions are rounded in the same sequence. A grid of at most
// X_SUM_MINLEN nodes is one block: its sums are the plain running sums.
//
// At most X_SUM_MAXBLK blocks, so that the partials fit in a fixed array on
// the stack (8 KB per summed value) and the final pass over them stays far
// below the cost of the nodes (1024 additions against at least a million
// nodes once the cap binds). Shares of a team differ by one block at most:
// with 1024 blocks, about 1.5 % of a thread's work in a team of 15.
constexpr uint64_t X_SUM_MAXBLK = 1024;
// Least nodes of a block: a block partial costs a store and a pass over all
// partials an addition each, negligible beside 1024 nodes' exponentials.
constexpr uint64_t X_SUM_MINLEN = 1024;
// Block lengths are whole multiples of this, so that node kernels that work
// in runs of 64 nodes start their runs at the same nodes in every block.
constexpr uint64_t X_SUM_ALIGN = 64;

// The fixed blocks of a sum over n elements.
struct XSumBlocks {
    uint64_t n;      // elements summed
    uint64_t len;    // elements per block (the last block may be shorter)
    uint64_t count;  // blocks: ceil(n / len), at most X_SUM_MAXBLK
};

inline XSumBlocks X_sum_blocks(uint64_t n)
{
    uint64_t len = n / X_SUM_MAXBLK + (n % X_SUM_MAXBLK != 0);
    len = (len / X_SUM_ALIGN + (len % X_SUM_ALIGN != 0)) * X_SUM_ALIGN;
    if (len < X_SUM_MINLEN) len = X_SUM_MINLEN;
    return {n, len, n / len + (n % len != 0)};
}

// Elements [lo, hi) of block b.
inline void X_sum_block(const XSumBlocks &B, uint64_t b, uint64_t *lo, uint64_t *hi)
{
    *lo = b * B.len;
    *hi = B.n - *lo < B.len ? B.n : *lo + B.len;
}

// The blocks [b0, b1) that thread tid of nth owns (X_omp_block over the
// blocks), and the elements [lo, hi) they cover.
inline void X_sum_span(const XSumBlocks &B, int tid, int nth, uint64_t *b0, uint64_t *b1, uint64_t *lo,
                       uint64_t *hi)
{
    X_omp_block(B.count, tid, nth, b0, b1);
    *lo = *b0 * B.len < B.n ? *b0 * B.len : B.n;
    *hi = *b1 * B.len < B.n ? *b1 * B.len : B.n;
}

// X_sum_span of the calling thread in its parallel region: every pass of
// one region gives a thread the same nodes.
inline void X_sum_thread(const XSumBlocks &B, uint64_t *b0, uint64_t *b1, uint64_t *lo, uint64_t *hi)
{
    X_sum_span(B, omp_get_thread_num(), omp_get_num_threads(), b0, b1, lo, hi);
}

// Called by every thread of a parallel region: part(lo, hi) returns the
// partial result of the elements [lo, hi) of one block, taken in element
// order, for each block the thread owns; slot (B.count entries, shared by
// the team, declared outside the region) keeps them. Once every block has
// its partial, each thread runs merge(total, slot[b]) for b = 0, 1, ... in
// turn and returns total: every thread gets the same bits, after one
// barrier. A thread may still be reading the partials when another has
// returned, so a region that sums more than once gives each sum its own
// slot array.
template <class R, class T, class Part, class Merge>
T X_sum_in_blocks(const XSumBlocks &B, R *slot, T total, Part &&part, Merge &&merge)
{
    uint64_t b0, b1, lo, hi;
    X_sum_thread(B, &b0, &b1, &lo, &hi);
    for (uint64_t b = b0; b < b1; b++) {
        X_sum_block(B, b, &lo, &hi);
        slot[b] = part(lo, hi);
    }
#pragma omp barrier
    for (uint64_t b = 0; b < B.count; b++) merge(total, slot[b]);
    return total;
}

// A sum over n elements that is a parallel region of its own, on team
// threads: part(lo, hi) returns the sum over one block, in element order.
template <class Part> double X_sum_parallel(uint64_t n, int team, Part &&part)
{
    const XSumBlocks B = X_sum_blocks(n);
    double slot[X_SUM_MAXBLK], sum = 0.0;
#pragma omp parallel num_threads(team)  // whole fixed blocks per thread; partials added in block order
    {
        const double t = X_sum_in_blocks(B, slot, 0.0, part, [](double &a, double s) { a += s; });
        if (omp_get_thread_num() == 0) sum = t;
    }
    return sum;
}
