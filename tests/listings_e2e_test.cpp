// The five information switches through the built program: each listing,
// between the banner and the closing rule, byte for byte against a reviewed
// golden file in tests/data/golden, with exit status 2 and nothing on stdout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace {

TEST(Listings, EverySwitchPrintsItsListingAndExitsWithTwo)
{
    struct Case {
        std::vector<std::string> args;
        const char *golden;
    };
    const Case cases[] = {
        {{"-h"}, "listing_help.txt"},
        {{"-o", "-h"}, "listing_help.txt"},  // help is tested before the parameter list
        {{"-v"}, "listing_version.txt"},
        {{"-f"}, "listing_files.txt"},
        // names given on the command line are taken in only by the Input stage,
        // which an information run never reaches: the defaults are listed
        {{"-Dsta.txt", "-Lrun.log", "-Rrun.res", "-f"}, "listing_files.txt"},
        {{"-a"}, "listing_authors.txt"},
        {{"-Dsta.txt", "-Vmodel.vel", "-L", "-e", "Cpm=1", "CpM=20", "Cpi=1", "-o"}, "listing_params.txt"},
        {{"-o"}, "listing_params_alone.txt"},
    };
    std::string dir = e2e_tmpdir();
    for (const Case &c : cases) {
        std::string want = e2e_golden(c.golden);
        ASSERT_FALSE(want.empty()) << c.golden;
        E2ERun r = e2e_run(dir, c.args);
        SCOPED_TRACE(testing::Message() << c.args.back() << " against " << c.golden);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, want);
    }
}

// The parameter list searches the whole key buffer, so keys written in the
// parameter file are listed as set, with their values.
TEST(Listings, ParameterListShowsKeysOfTheParameterFile)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "run.rcp", "Cp=2.5\nIa=g\tFtm=0.5\n");
    E2ERun r = e2e_run(dir, {"-Prun.rcp", "-o"});
    EXPECT_EQ(r.status, 2);
    for (const char *row : {" KeyFile............... Read\n", " |*| -P   ==> run.rcp     \n",
                            " | | Zap=             |*| Cp=  2.5        ", " |*| Ia=  g          ",
                            " |*| Ftm= 0.5        "})
        EXPECT_NE(r.err.find(row), std::string::npos) << row << "\n" << r.err;
}

}  // namespace
