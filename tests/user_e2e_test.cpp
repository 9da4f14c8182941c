// The run on one's own data as the user guide describes it, through the real
// program: the command that writes the default log and residua, the other
// spellings of the same run (colon form, parameter file with Windows line
// ends), and the traps of the key syntax that the guide warns about.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace {

// The log without its two lines that change from run to run.
std::string stable_log(const std::string &path)
{
    return e2e_mask_clock(e2e_read(path));
}

// A fresh folder holding the small station file and model under the names
// the guide uses.
std::string own_data_dir()
{
    std::string dir = e2e_tmpdir();
    e2e_fixture(dir, "run_small.dat", "stations.dat");
    e2e_fixture(dir, "run_small.vel", "model.vel");
    return dir;
}

// "-L" and "-R" without names write holvec.log and holvec.res, and only
// those; the same settings given with colons, or from a parameter file with
// CR LF line ends (file keys named there, as the guide advises), give the
// same log and residua byte for byte (the log names the parameter file, so
// every variant is given one).
TEST(UserGuide, OwnDataRunGivesTheSameResultHoweverItIsSpelt)
{
    const std::vector<std::string> plain = {"-Dstations.dat", "-Vmodel.vel", "-L", "-R", "Cp=0.05", "Ia=n",
                                            "-Prun.rcp"};
    std::string ref = own_data_dir();
    e2e_write(ref, "run.rcp", "");
    E2ERun r = e2e_run(ref, plain);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *f : {"holvec.log", "holvec.res"}) EXPECT_TRUE(e2e_exists(ref + "/" + f)) << f;
    for (const char *f : {"holvec.out", "holvec.ext"}) EXPECT_FALSE(e2e_exists(ref + "/" + f)) << f;
    std::string log = stable_log(ref + "/holvec.log");
    EXPECT_NE(log.find(" #I3 A poster. var. [Cp] : 0.05 \n"), std::string::npos) << log;
    EXPECT_NE(log.find(" #I4 A priori norm       : n \n"), std::string::npos) << log;
    EXPECT_NE(log.find(" #F4  Data                : stations.dat\n"), std::string::npos) << log;

    struct {
        const char *name;
        std::vector<std::string> args;
        std::string rcp;
    } variants[] = {
        {"colons", {"-D:stations.dat", "-V:model.vel", "-L", "-R", "Cp=0.05", "Ia=n", "-Prun.rcp"}, ""},
        {"crlf parameter file", {"-Prun.rcp"},
         "-Dstations.dat\r\n-Vmodel.vel\r\n-Lholvec.log\r\n-Rholvec.res\r\nCp=0.05\r\nIa=n\r\n"},
        {"crlf parameter file without a last line end", {"-Prun.rcp"},
         "-Dstations.dat\r\n-Vmodel.vel\r\n-Lholvec.log\r\n-Rholvec.res\r\nCp=0.05\r\nIa=n"},
        // A bare file key at a Windows line end takes its default name, as
        // at a plain line end, not the next line's first word.
        {"crlf parameter file with bare file keys", {"-Prun.rcp"},
         "-Dstations.dat\r\n-Vmodel.vel\r\n-L\r\n-R\r\nCp=0.05\r\nIa=n\r\n"},
    };
    for (auto &v : variants) {
        SCOPED_TRACE(v.name);
        std::string dir = own_data_dir();
        e2e_write(dir, "run.rcp", v.rcp);
        E2ERun rv = e2e_run(dir, v.args);
        ASSERT_EQ(rv.status, 0) << rv.err;
        EXPECT_EQ(stable_log(dir + "/holvec.log"), log);
        EXPECT_EQ(e2e_read(dir + "/holvec.res"), e2e_read(ref + "/holvec.res"));
        for (const char *f : {"-R", "Cp=0.05"}) EXPECT_FALSE(e2e_exists(dir + "/" + f)) << f;
    }
}

// The traps of the key syntax, each as the guide states it.
TEST(UserGuide, KeySyntaxTrapsBehaveAsTheGuideWarns)
{
    std::string dir = own_data_dir();
    e2e_write(dir, "quiet.rcp", "-q\n");

    // A blank between a key and its value, on the command line, is refused
    // with the hint to write them together; so is a misspelt key.
    const struct {
        std::vector<std::string> words;
        const char *context;
    } split[] = {
        {{"-D", "stations.dat"},
         "stations.dat after -D: a key and its value are written together, without a blank (-Dstations.dat)"},
        {{"Cp=", "0.05"}, "0.05 after Cp=: a key and its value are written together, without a blank (Cp=0.05)"},
        {{"-Lcp.log", "-L", "run1.log"},
         "run1.log after -L: a key and its value are written together, without a blank (-Lrun1.log)"},
        {{"CP=0.05"}, "CP=0.05: no key is written so (keys are case-sensitive; -h lists them)"},
    };
    E2ERun r;
    for (const auto &c : split) {
        std::vector<std::string> args = {"-Dstations.dat", "-Vmodel.vel", "-q"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        r = e2e_run(dir, args);
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("\n *** ERROR *** Word on the command line belongs to no key << ") + c.context +
                             " >>\n");
        EXPECT_FALSE(e2e_exists(dir + "/cp.log"));
    }

    // "-q" silences a run only from the command line, not from the parameter
    // file, which is read after quietness is decided.
    r = e2e_run(dir, {"-Dstations.dat", "-Vmodel.vel", "Cp=0.05", "-Pquiet.rcp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" KeyFile............... Read\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  Finished in "), std::string::npos) << r.err;
}

// A model whose spacings differ, or whose axis line ends elsewhere than at
// the last node of its SIZE count, is run as before (the sweeps take dx on
// every axis; coordinates come from the first value and the spacing) but
// with a warning naming the mismatch; a consistent cubic model gets none.
TEST(UserGuide, InconsistentGridWarnsButRuns)
{
    const std::string head = "# GVX 1.0\n# DIMENSION 0\n# FORMAT ASCII\n# DESCRIPTION t\n# STRUCTURE 0\n"
                             "# SIZE 5 4 3 60\n";
    const struct {
        const char *axes;
        const char *warning;
        const char *log_line;  // the same warning in the log, after #O4
    } cases[] = {
        {"# XAXIS 0 4 1\n# YAXIS 0 3 1\n# ZAXIS 0 2 1\n", nullptr, nullptr},
        {"# XAXIS 0 4 1\n# YAXIS 0 6 2\n# ZAXIS 0 2 1\n",
         "\n *** WARNING *** \n    Grid spacings differ: travel times are computed with dx on every axis\n"
         "    << dx= 1 dy= 2 dz= 1 >>\n",
         " #W-0  Grid spacings differ: travel times are computed with dx on every axis << dx= 1 dy= 2 dz= 1 >>\n"},
        {"# XAXIS 0 4 1\n# YAXIS 0 3 1\n# ZAXIS 0 20 1\n",
         "\n *** WARNING *** \n    Axis line does not end at the last node of its SIZE count\n"
         "    << ZAXIS: last node at 2, the line gives 20 >>\n",
         " #W-0  Axis line does not end at the last node of its SIZE count"
         " << ZAXIS: last node at 2, the line gives 20 >>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.axes);
        std::string dir = own_data_dir();
        e2e_write(dir, "model.vel", head + c.axes + "5.0\n");
        E2ERun r = e2e_run(dir, {"-Dstations.dat", "-Vmodel.vel", "-L", "Cp=0.05", "Ia=n"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string log = e2e_read(dir + "/holvec.log");
        if (c.warning) {
            EXPECT_NE(r.err.find(std::string(" Velocity..............") + c.warning + " Read\n"), std::string::npos)
                << r.err;
            EXPECT_NE(log.find(std::string("(null) \n") + c.log_line), std::string::npos) << log;
        } else {
            EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
            EXPECT_EQ(log.find("#W"), std::string::npos) << log;
        }
    }
}

}  // namespace
