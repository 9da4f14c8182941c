// Results that can be trusted, through the built program: a result set is
// written whole or not at all (failure injections in every writer, a signal
// while the density is written), one run at a time per set (the lock), no
// result that is not finite with status 0, and the warnings of a degraded
// computation. Also the result set's pieces in-process: the temporary name,
// the density writer's refused buffer, the console warning of a skipped
// Fisher computation.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../bench/pdf_grid.h"
#include "alloc_fault.h"
#include "e2e.h"
#include "hlv_4.h"
#include "support.h"

namespace {

// ------------------------------------------------------------- helpers

// A started run of the program in dir: one thread, its streams into files
// of their own (runs may share dir), and optionally a file-size limit.
E2EStarted start(const std::string &dir, const std::vector<std::string> &args, unsigned long fsize = 0)
{
    static int seq = 0;
    return e2e_start(dir, args, 1, 120, std::to_string(++seq), fsize);
}

// The date and elapsed time vary from run to run; everything else is compared.
std::string mask_log(const std::string &log)
{
    return e2e_mask_clock(log);
}

const char *const kSet[] = {"run.log", "run.res", "run.out", "run.ext"};

std::map<std::string, std::string> read_set(const std::string &dir)
{
    std::map<std::string, std::string> m;
    for (const char *f : kSet) m[f] = e2e_read(dir + "/" + f);
    return m;
}

// The small run of the golden files writing all four files, with marginals,
// every density block and a scan of three Cp values.
const std::vector<std::string> kInputs = {"-Drun_small.dat", "-Vrun_small.vel", "-e", "-Crun_small.cpl",
                                          "Fpo=4", "-m"};
const std::vector<std::string> kAllKeys = {"-Lrun.log", "-Rrun.res", "-Orun.out", "-Xrun.ext"};

std::string small_dir()
{
    std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel", "run_small.cpl"}) e2e_fixture(dir, f);
    return dir;
}

// ------------------------------------------------------------- failures

struct Injection {
    const char *name;
    std::vector<std::string> keys;  // the four file keys of the failing run
    rlim_t fsize;                   // file-size limit of the failing run, or 0
    std::string tail;               // what its standard error ends with
};
void PrintTo(const Injection &c, std::ostream *os) { *os << c.name; }

class ResultSetFailures : public ::testing::TestWithParam<Injection> {};

// An earlier good set stays byte-identical, whichever writer fails and how,
// and the failing run leaves no temporary and no lock behind.
TEST_P(ResultSetFailures, LeaveTheEarlierSetUntouched)
{
    const Injection &c = GetParam();
    const std::string dir = small_dir();
    ASSERT_EQ(e2e_run(dir, e2e_with(e2e_with(kInputs, kAllKeys), {"Cp=0.01"})).status, 0);
    const auto before = read_set(dir);
    for (const auto &f : before) ASSERT_FALSE(f.second.empty()) << f.first;

    E2EStarted s = start(dir, e2e_with(e2e_with(kInputs, c.keys), {"Cp=0.02", "-q"}), c.fsize);
    EXPECT_EQ(e2e_wait(s), 1);
    const std::string err = e2e_read(s.err_path);
    ASSERT_GE(err.size(), c.tail.size()) << err;
    EXPECT_EQ(err.substr(err.size() - c.tail.size()), c.tail) << err;
    EXPECT_EQ(read_set(dir), before);
    EXPECT_EQ(e2e_leftovers(dir), "");
}

std::vector<std::string> replace_key(char key, const std::string &by)
{
    std::vector<std::string> k;
    for (const std::string &a : kAllKeys) k.push_back(a[1] == key ? by : a);
    return k;
}

INSTANTIATE_TEST_SUITE_P(
    EveryWriter, ResultSetFailures,
    ::testing::Values(
        Injection{"LogFolderMissing", replace_key('L', "-Lnodir/run.log"), 0,
                  "\n *** ERROR *** Cannot write log file (-L)\n"},
        Injection{"ResiduaFolderMissing", replace_key('R', "-Rnodir/run.res"), 0,
                  "\n *** ERROR *** Cannot write residua file (-R)\n"},
        Injection{"DensityFolderMissing", replace_key('O', "-Onodir/run.out"), 0,
                  "\n *** ERROR *** Cannot open for writing  output PDF file (-O)\n"},
        Injection{"CpCurvesFolderMissing", replace_key('X', "-Xnodir/run.ext"), 0,
                  "\n *** ERROR *** Cannot write Cp_curves file (-X)\n"},
        Injection{"LogDeviceFull", replace_key('L', "-L/dev/full"), 0,
                  "\n *** ERROR *** Error while writing log file (no space on device?)\n"},
        Injection{"ResiduaDeviceFull", replace_key('R', "-R/dev/full"), 0,
                  "\n *** ERROR *** Error while writing residua file (no space on device?)\n"},
        Injection{"DensityDeviceFull", replace_key('O', "-O/dev/full"), 0,
                  "\n *** ERROR *** Error while writing PDF output (no space on device?)\n"},
        Injection{"CpCurvesDeviceFull", replace_key('X', "-X/dev/full"), 0,
                  "\n *** ERROR *** Error while writing Cp curves file (no space on device?)\n"},
        // ulimit -f: the log (5.4 KB) or, with a larger limit, the density
        // file (8.4 KB) exceeds it; the write fails instead of the signal
        // killing the run.
        Injection{"LogBeyondFileSizeLimit", kAllKeys, 3000,
                  "\n *** ERROR *** Error while writing log file (no space on device?)\n"},
        Injection{"DensityBeyondFileSizeLimit", kAllKeys, 6000,
                  "\n *** ERROR *** Error while writing PDF output (no space on device?)\n"}),
    [](const testing::TestParamInfo<Injection> &i) { return std::string(i.param.name); });

// SIGTERM, SIGINT or SIGHUP while the density file is written: the run ends
// by that signal, the earlier set is untouched, the log and residua already
// written to their temporaries are gone with the density's, and so is the lock.
TEST(ResultSetSignals, DuringTheDensityOutputLeaveTheEarlierSet)
{
    const std::string dir = e2e_block_dir();
    const std::vector<std::string> keys = {"-Dbig.dat", "-Vbig.vel", "-Lbig.log", "-Rbig.res", "-Obig.out",
                                           "Fpo=3",     "Ia=n",      "-q"};
    ASSERT_EQ(e2e_run(dir, e2e_with(keys, {"Cp=0.5"})).status, 0);
    const std::string log = e2e_read(dir + "/big.log"), res = e2e_read(dir + "/big.res"),
                      out = e2e_read(dir + "/big.out");
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        E2EStarted s = start(dir, e2e_with(keys, {"Cp=0.6"}));
        const std::string tmp_prefix = "big.out.tmp";
        bool seen = false;
        for (int i = 0; i < 200000 && !seen; ++i) {
            for (const std::string &n : e2e_entries(dir))
                if (n.compare(0, tmp_prefix.size(), tmp_prefix) == 0) seen = true;
            if (!seen) usleep(100);
        }
        ASSERT_TRUE(seen) << "the density file's temporary never appeared";
        kill(s.pid, sig);
        EXPECT_EQ(e2e_wait(s), 128 + sig);
        EXPECT_EQ(mask_log(e2e_read(dir + "/big.log")), mask_log(log));
        EXPECT_EQ(e2e_read(dir + "/big.res"), res);
        EXPECT_EQ(e2e_read(dir + "/big.out"), out);
        EXPECT_EQ(e2e_leftovers(dir), "");
    }
}

// The density writer's buffer refused: the critical-error report, and no
// suggestion of a full device; the residua written before it go with the
// set, and the earlier files stay. The writer's buffer is its first X_alloc.
TEST(ResultSetFailuresInProcess, DensityBufferRefused)
{
    const std::string dir = e2e_tmpdir();
    e2e_write(dir, "run.res", "earlier residua\n");
    e2e_write(dir, "run.out", "earlier density\n");
    InDir in(dir);
    KeyBuf kb("holvec -Rrun.res -Orun.out ");
    Par p{};
    ASSERT_EQ(init_par(kb.ps, &p), 0);
    PdfGrid g(4, 3, 2, 1.0, 1.0, 1.0, 3);
    ASSERT_TRUE(g.ok);
    rs_begin(kb.ps, &p);
    ASSERT_EQ(write_res(kb.ps, "-R", &p, &g.d), 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    X_alloc_fail_nth(1);
    const int rc = write_pdf(kb.ps, "-O", &p, &g.d);
    X_alloc_fail_nth(0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    rs_abort();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err, error_long("hlvW_4d", "Memory allocation problem"));
    EXPECT_NE(out.find("-> FUNCTION: wpdf"), std::string::npos) << out;
    EXPECT_EQ(e2e_read(dir + "/run.res"), "earlier residua\n");
    EXPECT_EQ(e2e_read(dir + "/run.out"), "earlier density\n");
    EXPECT_EQ(e2e_leftovers(dir), "");
}

// A temporary lies in its destination's folder, says what it is, is told
// apart from another run's by its tag as well as its process id, and holds
// no hyphen followed by a letter (which the key buffer would read as a
// switch if the name were ever passed back to the program). The stale-file
// scan reads the process id back from exactly these names and the earlier
// form without a tag, and from nothing else.
TEST(ResultSetNames, TemporaryBesideItsDestination)
{
    char t[256];
    rs_temp_name("out/run.log", 4711, "aB3xY9", t, sizeof t);
    EXPECT_STREQ(t, "out/run.log.tmp4711_aB3xY9");
    rs_temp_name("holvec.out", 12, "Zz0Zz0", t, sizeof t);
    EXPECT_FALSE(std::regex_search(std::string(t), std::regex("-[A-Za-z]"))) << t;
    const struct {
        const char *base, *name;
        long pid;
    } cases[] = {
        {"run.log", "run.log.tmp4711_aB3xY9", 4711}, {"run.log", "run.log.tmp4711", 4711},
        {"run.log", "run.log.tmp4711_aB3xY", 0},     {"run.log", "run.log.tmp4711_aB3xY9z", 0},
        {"run.log", "run.log.tmp_aB3xY9", 0},        {"run.log", "run.log.tmp0", 0},
        {"run.log", "run.log", 0},                   {"run.log", "run.res.tmp4711", 0},
        {"run.log", "run.log.tmp47x11", 0},          {"run.log", "run.log.tmp4711_aB3-Y9", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(rs_temp_pid(c.base, c.name), c.pid) << c.name;
}

// ------------------------------------------------------------- the lock

// A run whose result set another process holds waits, says so naming the
// lock, writes nothing meanwhile, and completes once the lock is free; it
// removes the lock file at its end.
TEST(ResultSetLock, SecondRunOnTheSameNamesWaits)
{
    const std::string dir = small_dir();
    const std::string lock = dir + "/run.log.lock";
    // Not inherited by the run: a copy of the descriptor would hold the lock.
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    E2EStarted s = start(dir, e2e_with(e2e_with(kInputs, kAllKeys), {"Cp=0.01", "-q"}));
    const std::string warning = "\n *** WARNING *** \n    Another run is writing the same result files: "
                                "waiting until it ends\n    << run.log.lock >>\n";
    std::string err;
    for (int i = 0; i < 3000 && err.find(warning) == std::string::npos; ++i) {
        usleep(10000);
        err = e2e_read(s.err_path);
    }
    EXPECT_EQ(err, warning);
    EXPECT_FALSE(e2e_exists(dir + "/run.log"));
    close(fd);
    EXPECT_EQ(e2e_wait(s), 0);
    EXPECT_TRUE(e2e_exists(dir + "/run.log"));
    EXPECT_EQ(e2e_leftovers(dir), "");
}

// A lock in another folder is another set: the run neither waits nor warns.
TEST(ResultSetLock, RunsInDifferentFoldersNeverWait)
{
    const std::string other = e2e_tmpdir(), dir = small_dir();
    int fd = open((other + "/run.log.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    E2ERun r = e2e_run(dir, e2e_with(e2e_with(kInputs, kAllKeys), {"Cp=0.01", "-q"}));
    close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// Two runs at once on one folder with the default names: both succeed, one
// after the other, and the set left is one run's whole set, never a mixture.
TEST(ResultSetLock, TwoRunsAtOnceLeaveOneWholeSet)
{
    const std::vector<std::string> keys = {"-L", "-R", "-O", "-X"};
    std::map<std::string, std::map<std::string, std::string>> ref;
    for (const char *cp : {"Cp=0.01", "Cp=0.03"}) {
        const std::string d = small_dir();
        ASSERT_EQ(e2e_run(d, e2e_with(e2e_with(kInputs, keys), {cp, "-q"})).status, 0);
        for (const char *f : {"holvec.log", "holvec.res", "holvec.out", "holvec.ext"})
            ref[cp][f] = std::string(f) == "holvec.log" ? mask_log(e2e_read(d + "/" + f)) : e2e_read(d + "/" + f);
    }
    ASSERT_NE(ref["Cp=0.01"]["holvec.out"], ref["Cp=0.03"]["holvec.out"]);
    const std::string dir = small_dir();
    E2EStarted a = start(dir, e2e_with(e2e_with(kInputs, keys), {"Cp=0.01", "-q"}));
    E2EStarted b = start(dir, e2e_with(e2e_with(kInputs, keys), {"Cp=0.03", "-q"}));
    EXPECT_EQ(e2e_wait(a), 0);
    EXPECT_EQ(e2e_wait(b), 0);
    std::map<std::string, std::string> got;
    for (const char *f : {"holvec.log", "holvec.res", "holvec.out", "holvec.ext"})
        got[f] = std::string(f) == "holvec.log" ? mask_log(e2e_read(dir + "/" + f)) : e2e_read(dir + "/" + f);
    // The run that waited says so in its log's warning lines as well.
    const std::string waited = "Another run is writing the same result files";
    got["holvec.log"] = e2e_mask(got["holvec.log"], " #W[^\n]*" + waited + "[^\n]*\n", "");
    EXPECT_TRUE(got == ref["Cp=0.01"] || got == ref["Cp=0.03"]) << got["holvec.log"];
    EXPECT_EQ(e2e_leftovers(dir), "");
}

// ------------------------------------------------------------- finite results

// Values of the log's tagged lines.
std::map<std::string, std::string> log_tags(const std::string &log)
{
    std::map<std::string, std::string> m;
    std::regex line(" (#[A-Za-z0-9_]+)[^\n]*: ([^ \n]*) \n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        m[(*it)[1]] = (*it)[2];
    return m;
}

// A tiny Cp puts the whole density on one node: every figure is finite, the
// correlations are 0 and the console says why.
TEST(FiniteResults, CollapsedDensityGivesZeroCorrelationsAndAWarning)
{
    const std::string dir = small_dir();
    E2ERun r = e2e_run(dir, {"-Drun_small.dat", "-Vrun_small.vel", "-Lrun.log", "Cp=1e-200", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "\n *** WARNING *** \n    The density lies within one node (spread below the grid's "
                     "resolution): its correlations with that axis are reported as 0\n"
                     "    << along X, Y, Z: E_xx= 0 E_yy= 0 E_zz= 0 >>\n");
    const std::string log = e2e_read(dir + "/run.log");
    EXPECT_FALSE(std::regex_search(log, std::regex("\\b(nan|inf)\\b"))) << log;
    auto t = log_tags(log);
    EXPECT_EQ(t["#E4"], "0");
    EXPECT_EQ(t["#E5"], "0");
    EXPECT_EQ(t["#E6"], "0");
    EXPECT_EQ(t["#C8"], "2");
    EXPECT_EQ(t["#Ca"], "1");
    EXPECT_EQ(t["#Cc"], "1");
}

// The Cauchy and Lorentz misfits are logarithms that stay finite at any
// scale, down to the smallest Cp a double holds: the run locates the event.
TEST(FiniteResults, CauchyAndLorentzSurviveAnyCp)
{
    for (const char *ip : {"Ip=c", "Ip=m"})
        for (const char *cp : {"Cp=1e-200", "Cp=4.9e-324"}) {
            const std::string dir = small_dir();
            E2ERun r = e2e_run(dir, {"-Drun_small.dat", "-Vrun_small.vel", "-Lrun.log", ip, cp, "-q"});
            SCOPED_TRACE(std::string(ip) + " " + cp);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string log = e2e_read(dir + "/run.log");
            EXPECT_FALSE(std::regex_search(log, std::regex("\\b(nan|inf)\\b"))) << log;
            auto t = log_tags(log);
            EXPECT_EQ(t["#C8"] + " " + t["#Ca"] + " " + t["#Cc"], "2 1 1");
        }
}

// Where a figure cannot be finite (the Gaussian misfit of every node
// overflows a double), the run fails naming it, and writes nothing.
TEST(FiniteResults, OverflowingMisfitIsRefusedNamingTheFigure)
{
    struct Case {
        std::vector<std::string> args;
        std::string tail;
    };
    const Case cases[] = {
        {{"Ip=g", "Cp=1e-160"},
         " PDF building..........\n *** ERROR in hlv_check  \n *** Result is not a finite number: S(m)_min of "
         "p(xyz) = inf (the misfit overflows at every node: Cp= 1e-160 is too small for these data)\n"},
        // The Cp of the data over the smallest Cp a double holds: its ratio
        // to the Cp given is not finite.
        {{"Ip=g", "Cp=4.9e-324", "Cpa=2"},
         " PDF building..........\n *** ERROR in hlv_check  \n *** Result is not a finite number: Cp ratio (#K3) = "
         "inf\n"},
        {{"Ip=g", "Cp=0.01", "-e", "Cpm=1e-300", "CpM=1e-290", "Cpi=10", "Cpf=1", "-Xrun.ext"},
         "\n *** ERROR in hlv_check  \n *** Result is not a finite number: Z of Cp curves "
         "row 1 (Cp= 1e-300) = -nan (the misfit overflows at every node: Cp= 1e-300 is too small for these "
         "data)\n"},
    };
    for (const Case &c : cases) {
        const std::string dir = small_dir();
        E2ERun r = e2e_run(dir, e2e_with({"-Drun_small.dat", "-Vrun_small.vel", "-Lrun.log"}, c.args));
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.err.size(), c.tail.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.tail.size()), c.tail) << r.err;
        EXPECT_FALSE(e2e_exists(dir + "/run.log"));
        EXPECT_FALSE(e2e_exists(dir + "/run.ext"));
    }
}

// ------------------------------------------------------------- said aloud

// A table left at the initial time at some nodes names its station and the
// count: a too small Ftm= (travel times beyond it) and no iteration at all.
TEST(DegradationWarnings, TablesLeftAtTheInitialTime)
{
    struct Case {
        const char *key;
        std::string item1;
    };
    const Case cases[] = {{"Ftm=0.5", "station 1: 49 of 60 nodes (Ftm= 0.5, Fit= 20)"},
                          {"Fit=0", "station 1: 59 of 60 nodes (Ftm= 1e+08, Fit= 0)"}};
    const std::string text = "Travel-time table still holds the initial time Ftm= at nodes the solver did not "
                             "reach (or whose travel time is not below Ftm=): a location from it is not sound";
    for (const Case &c : cases) {
        const std::string dir = small_dir();
        E2ERun r = e2e_run(dir, {"-Drun_small.dat", "-Vrun_small.vel", "Cp=0.01", "-q", c.key});
        SCOPED_TRACE(c.key);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.rfind("\n *** WARNING *** \n    " + text + "\n    << " + c.item1 + " >>\n", 0), 0u)
            << r.err;
        size_t n = 0;
        for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
        EXPECT_EQ(n, 5u) << "one warning per station";
    }
    E2ERun ok = e2e_run(small_dir(), {"-Drun_small.dat", "-Vrun_small.vel", "Cp=0.01", "-q"});
    EXPECT_EQ(ok.err, "");
}

// A Fisher computation skipped for want of memory is said on the console,
// not only on the log's warnings line.
TEST(DegradationWarnings, SkippedFisherComputation)
{
    PdfGrid g(4, 3, 2, 1.0, 1.0, 1.0, 3);
    ASSERT_TRUE(g.ok);
    g.random_tables(7, 0.0, 1.0);
    select_norms(&g.d);
    g.d.fid = 1;
    g.d.fif = -1;
    g.d.fi_err = "Skipped F calculation: (memory exhausted)";
    aposteriori_pdf(&g.d, &g.d.psxyz, 1.0);
    pdf_pxyz(&g.d.psxyz, &g.d);
    post_residua(&g.d, &g.d.psxyz, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_results(&g.d), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n *** WARNING *** \n    Skipped F calculation: (memory exhausted)\n"
              "    << Fisher information reported as 0 (Fi=1) >>\n");
    EXPECT_EQ(g.d.psxyz.F, 0.0);
}

}  // namespace
