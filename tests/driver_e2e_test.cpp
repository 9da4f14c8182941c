// The driver end to end: banner, progress lines, quietness, information
// switches, refusals of over-long input, exit statuses, and the OpenMP wait
// policy the program starts itself under.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "hlv_4.h"
#include "support.h"

namespace {

const std::string banner =
    "\n===============================\n     *** HOLVEC ver 4.2_   ***\n"
    "===============================\n";
const std::string rule = "\n===============================\n";

int count(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

TEST(Driver, NoArgumentsStopsAtTheDataStage)
{
    std::string dir = e2e_tmpdir();
    E2ERun r = e2e_run(dir, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner +
                         " KeyFile............... Skiped\n"
                         " Input................. OK\n"
                         " Data..................\n"
                         " *** ERROR *** Cannot open data file (-D) << no -D key on the command line or in the parameter file >>\n");
}

TEST(Driver, ErrorTypesAndQuietness)
{
    std::string dir = e2e_tmpdir();
    const std::string head = banner + " KeyFile............... Skiped\n Input................. OK\n";
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"Err=2"}, head + " Data.................."},
        {{"Err=1"}, head + " Data..................\n *** ERROR in hlvR_4c  \n"
                           " *** Cannot open data file (-D) << no -D key on the command line or in the parameter file >>\n"},
        {{"-q"}, "\n *** ERROR *** Cannot open data file (-D) << no -D key on the command line or in the parameter file >>\n"},
        {{"-q", "Err=7"}, ""},
    };
    for (auto &c : cases) {
        E2ERun r = e2e_run(dir, c.args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Driver, ParameterFileLineAndRefusal)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "empty.rcp", "");
    E2ERun r = e2e_run(dir, {"-Pempty.rcp", "Err=2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, banner.size() + 29), banner + " KeyFile............... Read\n");

    // A named parameter file that cannot be read ends the run at once: without
    // it every setting would keep its default. The error is given whatever
    // Err= says, since Err= itself may be in that file.
    r = e2e_run(dir, {"-Pmissing.rcp", "Err=2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner + " KeyFile...............\n *** ERROR *** Failed open/read (-P) file: "
                              "<< missing.rcp: No such file or directory >>\n");
}

TEST(Driver, InformationSwitchesPrintTheBannerOnceAndExitWithTwo)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "help.rcp", "# asks for -h inside the file\n");
    struct {
        std::vector<std::string> args;
        std::string start;  // what follows the banner
    } cases[] = {
        // "-h" only in the parameter file: not quiet, KeyFile Read, then the help.
        {{"-Phelp.rcp"}, " KeyFile............... Read\n------ Input/Output files ------\n"},
        // "-h" on the command line makes the run quiet; the banner is forced once.
        {{"-h", "-o"}, "------ Input/Output files ------\n"},
        {{"-v"}, " Compiled: 12/04/2017\n"},
        {{"-f"}, "I/O file structure:\n"},
        // "-o" does not make the run quiet.
        {{"-o"}, " KeyFile............... Skiped\n List of set parameters:   \n"},
    };
    for (auto &c : cases) {
        E2ERun r = e2e_run(dir, c.args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, banner.size() + c.start.size()), banner + c.start);
        EXPECT_EQ(count(r.err, "*** HOLVEC ver 4.2_   ***"), 1);
        ASSERT_GE(r.err.size(), rule.size());
        EXPECT_EQ(r.err.substr(r.err.size() - rule.size()), rule);
    }
}

TEST(Driver, RefusesInputBeyondItsLimits)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "big.rcp", std::string(16048, '#'));
    e2e_write(dir, "half.rcp", std::string(9000, '#'));
    struct {
        std::vector<std::string> args;
        const char *message;
        bool input_open;  // the failure belongs to the "Input" stage
    } cases[] = {
        {{std::string(16100, 'a')}, "The command line does not fit into the key buffer", false},
        {{"-Pbig.rcp"}, "Parameter file (-P) is longer than the key buffer", false},
        {{"-Phalf.rcp", std::string(8000, 'b')}, "do not fit into the key buffer", false},
        {{"-P" + std::string(140, 'p')}, "Parameter file name (-P) is longer than 127 characters", false},
        {{"Cp=" + std::string(40, '1')}, "Value of Cp= is longer than 31 characters", true},
        {{"-D" + std::string(128, 'd')}, "Value of -D is longer than 127 characters", true},
        {{"Cp=0"}, "Scale Cp= must be greater than 0", true},
    };
    for (auto &c : cases) {
        E2ERun r = e2e_run(dir, c.args);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(" Input................. OK"), std::string::npos);
        EXPECT_EQ(r.err.find(" Input.................\n *** ERROR") != std::string::npos, c.input_open);
    }
}

// A feature's folder or file key written without its name stops the run in
// the Input stage, before the data file (missing here) is looked at.
TEST(Driver, FeatureKeyWithoutItsNameStopsTheInputStage)
{
    std::string dir = e2e_tmpdir();
    const std::string head = banner + " KeyFile............... Skiped\n Input.................\n *** ERROR *** ";
    struct {
        const char *key;
        std::string message;
    } cases[] = {
        {"-T", "The table cache key -T needs a folder name (-Tfolder)"},
        {"-S", "Cannot open S-velocity model (-S) << no name attached to -S: write -Sname, without a blank >>"},
        {"-W", "Cannot write the refined marginals file (-W) << no name attached to -W: write -Wname, without a "
               "blank >>"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.key);
        E2ERun r = e2e_run(dir, {"-Dnone.dat", "-Vnone.vel", c.key});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, head + c.message + "\n");
    }
}

// The small complete run of the result-file tests, in a fresh directory; the
// station file is copied under the name given.
std::string small_run_dir(const std::string &dat)
{
    std::string dir = e2e_tmpdir();
    e2e_fixture(dir, "run_small.dat", dat);
    e2e_fixture(dir, "run_small.vel");
    return dir;
}

// "-q", on its own or hidden in a file name, silences a successful run
// while the result files are still written; hidden in a name, it is still
// taken, and the one warning left says where it was found.
TEST(Driver, QuietRunPrintsNothingAndSucceeds)
{
    struct {
        const char *dat;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"run_small.dat", {"-Drun_small.dat", "-Vrun_small.vel", "Cp=0.01", "-Lrun.log", "-q"}, ""},
        {"a-quiet.dat", {"-Da-quiet.dat", "-Vrun_small.vel", "Cp=0.01", "-Lrun.log"},
         warning_block(KW_WARN_INSIDE, "-q in -Da-quiet.dat (command line): the switch -q is on")},
    };
    for (auto &c : cases) {
        std::string dir = small_run_dir(c.dat);
        E2ERun r = e2e_run(dir, c.args);
        SCOPED_TRACE(c.dat);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(e2e_read(dir + "/run.log").find("4.2_"), std::string::npos);
    }
}

// A file name holding "-h" or "-v" turns the run into that listing: the
// switch also makes the run quiet, so only the warnings naming where the
// switches were found and the forced banner precede it.
TEST(Driver, SwitchesHiddenInFileNamesSelectTheirListing)
{
    const std::string h = warning_block(KW_WARN_INSIDE, "-h in -Dsta-hq.txt (command line): the switch -h is on");
    struct {
        std::vector<std::string> args;
        const char *golden;
        std::string warnings;
    } cases[] = {
        {{"-Dsta-hq.txt", "-Vmodel.vel"}, "listing_help.txt", h},
        {{"-Dsta.txt", "-Vmodel-v2.vel", "-L"}, "listing_version.txt",
         warning_block(KW_WARN_INSIDE, "-v in -Vmodel-v2.vel (command line): the switch -v is on")},
    };
    std::string dir = e2e_tmpdir();
    for (auto &c : cases) {
        E2ERun r = e2e_run(dir, c.args);
        SCOPED_TRACE(c.golden);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.warnings + e2e_read(e2e_data(std::string("golden/") + c.golden)));
    }
}

// A key that ends the parameter file with nothing after it has no value: the
// missing-value warning interrupts the Input line, which then completes.
TEST(Driver, KeyAtTheEndOfTheParameterFileWarnsDuringInput)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "last.rcp", "Cme=3\nCp=");
    E2ERun r = e2e_run(dir, {"-Plast.rcp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner +
                         " KeyFile............... Read\n"
                         " Input.................\n *** WARNING **** No value associated to Cp=\n OK\n"
                         " Data..................\n"
                         " *** ERROR *** Cannot open data file (-D) << no -D key on the command line or in the parameter file >>\n");
}

}  // namespace

namespace {

// Sets or clears an environment variable for the scope's lifetime.
struct EnvScope {
    std::string name, old;
    bool had;
    EnvScope(const char *n, const char *value) : name(n), had(std::getenv(n) != nullptr)
    {
        if (had) old = std::getenv(n);
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~EnvScope()
    {
        if (had) setenv(name.c_str(), old.c_str(), 1);
        else unsetenv(name.c_str());
    }
};

// Unless the user chose how idle OpenMP threads wait, the program starts
// itself again once with sleeping waits; a choice of the user is kept. The
// environment is read from the running program while it waits to read its
// data file, a pipe that nobody writes until then, so it is the environment
// of the image that locates; the closed pipe then ends the run at the data.
TEST(Driver, WaitsAsleepUnlessTheUserChoseAWaitPolicy)
{
    const struct {
        const char *policy, *spin;
        const char *want;  // the policy entry of the running program (null: none)
    } cases[] = {
        {nullptr, nullptr, "OMP_WAIT_POLICY=passive"},
        {"active", nullptr, "OMP_WAIT_POLICY=active"},
        {nullptr, "100000", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want ? c.want : "GOMP_SPINCOUNT alone");
        const std::string dir = e2e_tmpdir(), pipe = dir + "/sta.dat";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
        E2EStarted s;
        {
            EnvScope p("OMP_WAIT_POLICY", c.policy), k("GOMP_SPINCOUNT", c.spin);
            s = e2e_start(dir, {"-Dsta.dat"}, 2, 30);
        }
        int fd = -1;
        for (int i = 0; i < 4000 && fd < 0; i++) {
            fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);  // fails until the program reads it
            if (fd < 0) usleep(5000);
        }
        ASSERT_GE(fd, 0) << "the program never opened its data file";
        std::string env = e2e_read("/proc/" + std::to_string(s.pid) + "/environ");
        for (char &ch : env)
            if (ch == '\0') ch = '\n';
        close(fd);
        EXPECT_EQ(e2e_wait(s), 1);
        const size_t at = env.find("OMP_WAIT_POLICY=");
        if (c.want) {
            ASSERT_NE(at, std::string::npos) << env;
            EXPECT_EQ(env.substr(at, env.find('\n', at) - at), c.want);
        } else {
            EXPECT_EQ(at, std::string::npos) << env;
        }
        unlink(s.out_path.c_str());
        unlink(s.err_path.c_str());
    }
}

}  // namespace
