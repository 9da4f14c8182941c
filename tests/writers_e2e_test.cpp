// The result files of a whole run through the built program: a small complete
// run against reviewed golden files (log, residua, density, Cp curves and the
// console), default names, and the exit status and message of every writer
// whose file cannot be opened or written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "support.h"

namespace {

// A directory holding the small run's inputs: five stations around an event
// at node (2, 1, 1) of a homogeneous 5 x 4 x 3 block, and a list of three Cp.
std::string small_run_dir()
{
    std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel", "run_small.cpl"}) e2e_fixture(dir, f);
    return dir;
}

const std::vector<std::string> small_inputs = {"-Drun_small.dat", "-Vrun_small.vel", "Cp=0.01"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &more)
{
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The date, the elapsed time and the machine's processor count vary from run
// to run; everything else in the log is compared byte for byte.
std::string mask_log(const std::string &log)
{
    std::string s = e2e_mask(log, " Date   : [^\n]*\n", " Date   : <date>\n");
    s = e2e_mask(s, " CPU    : [^\n]*\n", " CPU    : <cpu>\n");
    return e2e_mask(s, " #P2 No. of procs.  : [^\n]*\n", " #P2 No. of procs.  : <procs>\n");
}

TEST(WritersRun, CompleteRunMatchesTheGoldenFiles)
{
    std::string dir = small_run_dir();
    E2ERun r = e2e_run(dir, with(small_inputs, {"-Lrun.log", "-Rrun.res", "-Orun.out", "-Xrun.ext", "-m", "-e",
                                                "-Crun_small.cpl", "Fi=1", "Es=small_test"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e_mask(r.err, "Finished in [0-9]+ sec", "Finished in <n> sec"), e2e_golden("run_small.console"));
    EXPECT_EQ(mask_log(e2e_read(dir + "/run.log")), e2e_golden("run_small.log"));
    EXPECT_EQ(e2e_read(dir + "/run.res"), e2e_golden("run_small.res"));
    EXPECT_EQ(e2e_read(dir + "/run.out"), e2e_golden("run_small.out"));
    EXPECT_EQ(e2e_read(dir + "/run.ext"), e2e_golden("run_small.ext"));
}

// Keys without names write to the default names; without "-e" the Cp curves
// file holds its heading only.
TEST(WritersRun, DefaultNamesAndTheBareCpHeading)
{
    std::string dir = small_run_dir();
    E2ERun r = e2e_run(dir, with(small_inputs, {"-L", "-R", "-O", "-X"}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *f : {"holvec.log", "holvec.res", "holvec.out"})
        EXPECT_FALSE(e2e_read(dir + "/" + f).empty()) << f;
    const std::string heading = e2e_golden("run_small.ext");
    EXPECT_EQ(e2e_read(dir + "/holvec.ext"), heading.substr(0, heading.find("\n#\n") + 3));
}

// A writer that cannot open or fill its file ends the run with status 1: its
// progress line stays open, its message follows, and no file of the run is
// written, neither the earlier ones nor the later ones.
TEST(WritersRun, WriteFailuresEndTheRunWithStatusOne)
{
    struct Case {
        std::string key, label, message;
    };
    const Case cases[] = {
        {"-Lnodir/run.log", " Log file..............", "Cannot write log file (-L)"},
        {"-L/dev/full", " Log file..............", "Error while writing log file (no space on device?)"},
        {"-Rnodir/run.res", " Residua file..........", "Cannot write residua file (-R)"},
        {"-R/dev/full", " Residua file..........", "Error while writing residua file (no space on device?)"},
        {"-Onodir/run.out", " Output PDF............", "Cannot open for writing  output PDF file (-O)"},
        {"-O/dev/full", " Output PDF............", "Error while writing PDF output (no space on device?)"},
        {"-Xnodir/run.ext", " Output Cp.............", "Cannot write Cp_curves file (-X)"},
        {"-X/dev/full", " Output Cp.............", "Error while writing Cp curves file (no space on device?)"},
    };
    for (const Case &c : cases) {
        std::string dir = small_run_dir();
        // the residua file comes after the log and before the density file
        std::vector<std::string> args = with(small_inputs, {c.key});
        if (c.key[1] != 'R') args.push_back("-Rlater.res");
        E2ERun r = e2e_run(dir, args);
        SCOPED_TRACE(c.key);
        EXPECT_EQ(r.status, 1);
        const std::string tail = c.label + error_short(c.message);
        ASSERT_GE(r.err.size(), tail.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
        EXPECT_FALSE(e2e_exists(dir + "/later.res"));
    }
}

}  // namespace
