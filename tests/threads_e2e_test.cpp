// Results of the built program do not depend on the thread count: the
// bundled example, as shipped and in the accurate mode (factored solver,
// refinement, Cp integrated out), run at 1 and at 3 threads, must write the
// same bytes into every result file and onto the console. The unit tests of
// each pass at 1, 2, 3 and many threads are in tests/prob_test.cpp,
// tests/cpa_test.cpp and tests/refine_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace {

// The lines that state how the run was made rather than what it found: the
// date and CPU time, the thread count, the memory figure (which counts each
// thread's work arrays) and the console's elapsed time.
std::string mask_run_lines(const std::string &text)
{
    std::string s = e2e_mask_clock(text);
    s = e2e_mask(s, " Memory : [^\n]*\n", " Memory : <memory>\n");
    s = e2e_mask(s, " #P3 No. of threads : [^\n]*\n", " #P3 No. of threads : <threads>\n");
    return e2e_mask(s, "Finished in [^\n]*\n", "Finished in <time>\n");
}

// Skipped in the sanitizer build, where the four runs take minutes: the
// example's run is checked there by tests/accuracy_e2e_test.cpp, and every
// pass at every thread count by the unit tests.
TEST(ThreadCount, ExampleWritesTheSameBytesAtOneAndThreeThreads)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "four runs of the example under the sanitizers";
#endif
    const struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {{"as shipped", {"-Pexample.rcp"}}, {"accurate", {"-Pexample.rcp", "Fso=2", "Lrf=1", "Cpa=2"}}};
    const char *files[] = {"example.log", "example.res", "example.out", "example.ext"};
    for (const Case &c : cases) {
        std::string text[2][5];
        const int threads[2] = {1, 3};
        for (int r = 0; r < 2; r++) {
            const std::string dir = e2e_tmpdir();
            for (const char *f : {"example.rcp", "example.dat", "example.vel"}) {
                const std::string t = e2e_read(e2e_data(std::string("../../examples/") + f));
                ASSERT_FALSE(t.empty()) << f;
                e2e_write(dir, f, t);
            }
            const E2ERun run = e2e_run(dir, c.args, threads[r], 600);
            ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
            for (int f = 0; f < 4; f++) {
                text[r][f] = mask_run_lines(e2e_read(dir + "/" + files[f]));
                ASSERT_FALSE(text[r][f].empty()) << c.name << ": " << files[f];
            }
            text[r][4] = mask_run_lines(run.out + run.err);
        }
        for (int f = 0; f < 4; f++) EXPECT_TRUE(text[0][f] == text[1][f]) << c.name << ": " << files[f] << " differs";
        EXPECT_EQ(text[0][4], text[1][4]) << c.name << ": console";
    }
}

}  // namespace
