// The console routines, the allocation helper and the thread-block helper
// that every stage relies on: exact texts, quietness, padding, overflow
// refusal, memory accounting (scratch too), the test-only failure of one
// allocation, block tiling, team sizes and the module's version texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "hlv_4.h"
#include "threads.h"

namespace {

// Console text as the routines write it to standard error.
std::string console(void (*write)())
{
    testing::internal::CaptureStderr();
    write();
    return testing::internal::GetCapturedStderr();
}

TEST(Console, ProgressLabelsArePaddedWithDotsToTheirField)
{
    struct {
        const char *label;
        const char *line;
    } cases[] = {
        {"Data", " Data.................."},
        {"abcdefghijklmnopqrstu", " abcdefghijklmnopqrstu."},     // 21 characters: one dot
        {"abcdefghijklmnopqrstuv", " abcdefghijklmnopqrstuv"},    // 22: no dots
        {"abcdefghijklmnopqrstuvw", " abcdefghijklmnopqrstuvw"},  // 23: unchanged
        {"", " ......................"},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        X_progressI(1, c.label);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.label;
    }
}

TEST(Console, QuietFlagSilencesProgressButNotErrorsOrWarnings)
{
    EXPECT_EQ(console([] {
                  X_progressI(0, "Data");
                  X_progressC(0, "Read");
                  X_progressE(0);
                  X_progressF(0);
                  X_progressL(0, "word");
                  X_closure_banner(0, 0, 5);
                  X_error(2, "silenced by its type");
                  X_error(-1, "silenced by its type");
              }),
              "");
    EXPECT_EQ(console([] {
                  X_progressL(1, "word");
                  X_progressC(1, "Read");
                  X_progressE(1);
                  X_closure_banner(1, 100, 107);
                  X_warning("Failed open/read (-P) file:", "");
              }),
              "word  Read\n OK\n"
              "\n===============================\n  Finished in 7 sec\n===============================\n"
              "\n *** WARNING *** \n    Failed open/read (-P) file:\n    <<  >>\n");
}

// Both console warnings, X_warning and the missing-value warning of the
// extractors, hand their text and item to the note routine when one is set.
std::string noted;
void note_for_test(const char *a, const char *b) { noted += std::string(a) + "|" + b + ";"; }

TEST(Console, WarningsReachTheNoteRoutine)
{
    noted.clear();
    X_warn_note = note_for_test;
    std::string err = console([] {
        static char ps[X_KEYBUF] = "holvec Cp=\t";
        char bf[X_VALHOLD];
        X_warning("Large Cp list", "Is it OK ?");
        extr_val(ps, "Cp=", bf, sizeof bf);
    });
    X_warn_note = nullptr;
    EXPECT_EQ(noted, "Large Cp list|Is it OK ?;No value associated to|Cp=;");
    EXPECT_NE(err.find("No value associated to Cp="), std::string::npos) << err;
    console([] { X_warning("not noted", ""); });
    EXPECT_EQ(noted, "Large Cp list|Is it OK ?;No value associated to|Cp=;");
}

// Every node loop splits its range with X_omp_block: the blocks must tile
// [0, n) in thread order, the first n mod nth threads holding one more.
TEST(Utilities, ThreadBlocksTileTheRangeInOrder)
{
    const struct {
        uint64_t n;
        int nth;
    } cases[] = {{0, 1}, {0, 4}, {1, 4}, {3, 4}, {10, 3}, {12, 4}, {7, 1}, {1000003, 8},
                 {(uint64_t)1 << 40, 6}, {UINT64_MAX, 7}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " over " << c.nth);
        uint64_t next = 0, q = c.n / (uint64_t)c.nth, r = c.n % (uint64_t)c.nth;
        for (int t = 0; t < c.nth; ++t) {
            uint64_t lo = 0, hi = 0;
            X_omp_block(c.n, t, c.nth, &lo, &hi);
            EXPECT_EQ(lo, next);
            EXPECT_EQ(hi - lo, q + ((uint64_t)t < r ? 1 : 0)) << "thread " << t;
            next = hi;
        }
        EXPECT_EQ(next, c.n);
    }
}

// The fixed blocks of a sum tile [0, n) in order, depend on n alone, number
// at most X_SUM_MAXBLK, and are aligned to X_SUM_ALIGN and no shorter than
// X_SUM_MINLEN; the blocks and nodes the threads of any team get tile them
// in thread order, more threads than blocks included.
TEST(Utilities, SumBlocksTileTheRangeWhateverTheTeam)
{
    const uint64_t cases[] = {0, 1, 1023, 1024, 1025, 70000, X_SUM_MAXBLK * X_SUM_MINLEN + 1, 101ull * 101 * 51,
                              (uint64_t)1 << 36};
    for (uint64_t n : cases) {
        SCOPED_TRACE(testing::Message() << n << " elements");
        const XSumBlocks B = X_sum_blocks(n);
        EXPECT_LE(B.count, X_SUM_MAXBLK);
        EXPECT_GE(B.len, X_SUM_MINLEN);
        EXPECT_EQ(B.len % X_SUM_ALIGN, 0u);
        uint64_t next = 0;
        for (uint64_t b = 0; b < B.count; b++) {
            uint64_t lo, hi;
            X_sum_block(B, b, &lo, &hi);
            EXPECT_EQ(lo, next);
            EXPECT_GT(hi, lo);
            EXPECT_LE(hi - lo, B.len);
            next = hi;
        }
        EXPECT_EQ(next, n);
        for (int nth : {1, 3, 16, 2000}) {
            uint64_t bnext = 0, nnext = 0;
            for (int t = 0; t < nth; t++) {
                uint64_t b0, b1, lo, hi;
                X_sum_span(B, t, nth, &b0, &b1, &lo, &hi);
                EXPECT_EQ(b0, bnext);
                EXPECT_EQ(lo, nnext);
                bnext = b1, nnext = hi;
            }
            EXPECT_EQ(bnext, B.count) << nth << " threads";
            EXPECT_EQ(nnext, n) << nth << " threads";
        }
    }
}

// A region's team follows its work: one thread per X_OMP_GRAIN units, at
// least one, never more than the OpenMP maximum, and no product of counts
// wraps into a small team.
TEST(Utilities, TeamSizeFollowsTheWork)
{
    const uint64_t G = X_OMP_GRAIN;
    const struct {
        uint64_t n, per;
        int max, want;
    } cases[] = {
        {0, 1, 8, 1},           {1, 1, 8, 1},         {405, 55, 15, 1},  // a 405-node grid, 10 stations
        {2 * G - 1, 1, 8, 1},   {2 * G, 1, 8, 2},     {5 * G, 1, 8, 5},      {G, 3, 8, 3},
        {G, 0, 8, 1},           {269001, 55, 15, 15}, {269001, 55, 1, 1},    {1000 * G, 1, 4, 4},
        {UINT64_MAX, UINT64_MAX, 6, 6},
    };
    for (auto c : cases)
        with_threads(c.max, [&] {
            EXPECT_EQ(X_omp_team(c.n, c.per), c.want) << c.n << " x " << c.per << " at most " << c.max;
        });
}

TEST(Utilities, AllocationRefusesOverflowAndAccountsMemory)
{
    double gb = 0;
    EXPECT_EQ(X_alloc(SIZE_MAX / 8 + 1, 16, &gb), nullptr);  // count * size wraps
    EXPECT_EQ(gb, 0);
    void *p = X_alloc((size_t)1 << 17, 8, &gb);  // one mebibyte: 2^-10 gigabytes exactly
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(gb, 1.0 / 1024);
    std::free(p);
    p = X_alloc(0, 8, &gb);  // an empty array is still a valid pointer
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(gb, 1.0 / 1024);
    std::free(p);
}

// The one-argument form is the version text of the table entry.
TEST(Utilities, ShortVersionFormMatchesTheTableEntry)
{
    char ven[HLV_VERLEN] = "", ver[HLV_VERLEN] = "", alone[HLV_VERLEN] = "";
    UTx_ver(ven, ver);
    UT_ver(alone);
    EXPECT_STREQ(ven, "_utils:");
    EXPECT_STREQ(alone, ver);
    EXPECT_STREQ(alone, "3a ");
}

TEST(Utilities, AllocationFailsOnceWhenATestAsks)
{
    double gb = 0;
    X_alloc_fail_nth(2);
    void *a = X_alloc(4, 8, &gb), *b = X_alloc(4, 8, &gb), *c = X_alloc(4, 8, &gb);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);  // the second call from then on, and only that one
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(gb, 2 * 32 / X_GIGA);  // a refused request is not counted
    X_alloc_fail_nth(1);
    X_alloc_fail_nth(0);  // cancelled before it happened
    void *d = X_alloc(1, 8, nullptr);
    EXPECT_NE(d, nullptr);
    std::free(a), std::free(c), std::free(d);
}

// Scratch: aligned as asked, counted while held and taken off exactly on
// release; refused on overflow and when a test asks, like X_alloc.
TEST(Utilities, AlignedScratchIsCountedWhileHeld)
{
    double gb = 7976 / X_GIGA;
    const double before = gb;
    void *p = X_alloc_aligned(1000, 24, 64, &gb);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 64, 0u);
    EXPECT_EQ(gb, before + 24000 / X_GIGA);
    X_free(p, 1000, 24, &gb);
    EXPECT_EQ(gb, before);
    EXPECT_EQ(X_alloc_aligned(SIZE_MAX / 8 + 1, 16, 64, &gb), nullptr);  // count * size wraps
    EXPECT_EQ(X_alloc_aligned(SIZE_MAX - 8, 1, 64, &gb), nullptr);       // no room to round up
    X_alloc_fail_nth(1);
    EXPECT_EQ(X_alloc_aligned(8, 8, 64, &gb), nullptr);
    EXPECT_EQ(gb, before);
    X_free(nullptr, 8, 8, &gb);
    EXPECT_EQ(gb, before);
}

}  // namespace
