// A result set that is whole after any stop, through the built program: the
// ending signals at each stage and thread count (the renames slowed by a
// preloaded rename, as on a network file system), the journal completed by
// the next run after a SIGKILL in the renames, journals that are cut or not
// the program's, stale temporaries of ended runs, and a planted lock link.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "hlv_4.h"
#include "support.h"

namespace {

bool has_entry(const std::string &dir, const std::string &part)
{
    for (const std::string &n : e2e_entries(dir))
        if (n.find(part) != std::string::npos) return true;
    return false;
}

// The log without what differs between runs that compute the same: date,
// elapsed time, thread count and warnings.
std::string mask_log(const std::string &log)
{
    std::string s = e2e_mask_clock(log);
    s = e2e_mask(s, " #P3 No. of threads : [^\n]*\n", "");
    return e2e_mask(s, " #W[^\n]*\n", "");
}

const char *const kSet[] = {"big.log", "big.res", "big.out"};

// Each file of the set by its size and a hash of its text (the density file
// is 22 MB: a failed comparison prints these, not the files).
std::map<std::string, std::string> read_set(const std::string &dir)
{
    std::map<std::string, std::string> m;
    for (const char *f : kSet) {
        const std::string t = f == std::string("big.log") ? mask_log(e2e_read(dir + "/" + f)) : e2e_read(dir + "/" + f);
        m[f] = std::to_string(t.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(t));
    }
    return m;
}

std::vector<std::string> keys(const char *cp, bool cache = false)
{
    std::vector<std::string> k = {"-Dbig.dat", "-Vbig.vel", "-Lbig.log", "-Rbig.res", "-Obig.out",
                                  "Fpo=3",     "Ia=n",      "-q",        cp};
    if (cache) k.push_back("-Tc");
    return k;
}

// The environment of a started run: the slowed rename preloaded, no core
// files (SIGQUIT and SIGXCPU dump one by default).
struct SlowRenames {
    explicit SlowRenames(int ms)
    {
        rlimit r{0, 0};
        setrlimit(RLIMIT_CORE, &r);
        if (ms <= 0) return;
        setenv("LD_PRELOAD", HOLVEC_RENAME_SHIM, 1);
        setenv("HOLVEC_RENAME_DELAY_MS", std::to_string(ms).c_str(), 1);
        // The sanitizer build would refuse a library preloaded before its run time.
        const char *a = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(a ? a : "") + ":verify_asan_link_order=0").c_str(), 1);
    }
    ~SlowRenames()
    {
        unsetenv("LD_PRELOAD");
        unsetenv("HOLVEC_RENAME_DELAY_MS");
    }
};

// Polls until dir holds an entry with part in its name; false after ~20 s.
bool wait_for(const std::string &dir, const std::string &part)
{
    for (int i = 0; i < 200000; ++i) {
        if (has_entry(dir, part)) return true;
        usleep(100);
    }
    return false;
}

// ------------------------------------------------------------- signals

enum Stage { WRITING, RENAMING, STORING };

struct Trial {
    int sig;
    Stage stage;
    int threads;
};
void PrintTo(const Trial &t, std::ostream *os) { *os << strsignal(t.sig) << " stage " << t.stage << " threads " << t.threads; }

class SignalTrials : public ::testing::TestWithParam<Trial> {};

std::string TrialName(const testing::TestParamInfo<Trial> &i)
{
    static const char *const st[] = {"Writing", "Renaming", "Storing"};
    return std::string(sigabbrev_np(i.param.sig)) + st[i.param.stage] + std::to_string(i.param.threads) + "Threads";
}

// While the density file is written, or a table stored into the cache, the
// run ends by the signal and leaves the earlier set byte for byte, and no
// temporary, lock or journal, in the results' folder or the cache. In the
// renames the signal waits for them: the set left is the new run's whole.
TEST_P(SignalTrials, LeaveOneWholeSet)
{
    const Trial &t = GetParam();
    const std::string dir = e2e_block_dir();
    const bool cache = t.stage == STORING;
    const std::string ref = e2e_block_dir();
    ASSERT_EQ(e2e_run(ref, keys("Cp=0.6")).status, 0);
    const auto whole = read_set(ref);
    ASSERT_EQ(e2e_run(dir, keys("Cp=0.5")).status, 0);
    const auto before = read_set(dir);
    ASSERT_NE(before.at("big.out"), whole.at("big.out"));
    E2EStarted s;
    {
        SlowRenames slow(t.stage == WRITING ? 0 : 300);
        s = e2e_start(dir, keys("Cp=0.6", cache), t.threads, 60, "trial");
    }
    const std::string where = t.stage == WRITING ? "big.out.tmp" : t.stage == RENAMING ? "big.log.journal" : ".htt.";
    ASSERT_TRUE(wait_for(t.stage == STORING ? dir + "/c" : dir, where)) << where << " never appeared";
    kill(s.pid, t.sig);
    const int st = e2e_wait(s);
    const auto after = read_set(dir);
    if (t.stage == RENAMING) {
        EXPECT_TRUE(st == 0 || st == 128 + t.sig) << st;
        EXPECT_EQ(after, whole);
    } else {
        EXPECT_EQ(st, 128 + t.sig);
        EXPECT_EQ(after, before);
    }
    EXPECT_EQ(e2e_leftovers(dir), "");
    if (cache) {
        EXPECT_EQ(e2e_leftovers(dir + "/c"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    EverySignal, SignalTrials,
    ::testing::Values(Trial{SIGTERM, WRITING, 1}, Trial{SIGINT, WRITING, 2}, Trial{SIGQUIT, WRITING, 4},
                      Trial{SIGUSR1, WRITING, 2}, Trial{SIGPIPE, WRITING, 4}, Trial{SIGTERM, RENAMING, 2},
                      Trial{SIGUSR2, RENAMING, 4}, Trial{SIGALRM, RENAMING, 1}, Trial{SIGXCPU, RENAMING, 2},
                      Trial{SIGHUP, STORING, 2}, Trial{SIGTERM, STORING, 4}, Trial{SIGUSR1, STORING, 1}),
    TrialName);

// ------------------------------------------------------------- the syncs

// The environment of a started run: the fsync that counts its calls into
// the file path preloaded.
struct CountedSyncs {
    explicit CountedSyncs(const std::string &path)
    {
        unlink(path.c_str());
        setenv("LD_PRELOAD", HOLVEC_RENAME_SHIM, 1);
        setenv("HOLVEC_FSYNC_COUNT", path.c_str(), 1);
        const char *a = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(a ? a : "") + ":verify_asan_link_order=0").c_str(), 1);
    }
    ~CountedSyncs()
    {
        unsetenv("LD_PRELOAD");
        unsetenv("HOLVEC_FSYNC_COUNT");
    }
};

// "Rsy=0" commits the same set through the same journal and renames and
// syncs nothing: its files are the synced run's byte for byte (the log but
// its names and its setting line), and the counting fsync sees no call,
// where the default run syncs both files, the journal and the folder.
TEST(CommitSync, RenamedOnlyWritesTheSameSetWithoutASync)
{
    const std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel"}) e2e_fixture(dir, f);
    const std::string count = dir + "/syncs.count";
    auto syncs = [&](const std::string &name, bool nosync) {
        std::vector<std::string> k = {"-Drun_small.dat", "-Vrun_small.vel", "-L" + name + ".log", "-R" + name + ".res",
                                      "-q"};
        if (nosync) k.push_back("Rsy=0");
        E2ERun r;
        {
            CountedSyncs c(count);
            r = e2e_run(dir, k);
        }
        EXPECT_EQ(r.status, 0) << r.err;
        return e2e_exists(count) ? e2e_read(count).size() : (size_t)0;
    };
    EXPECT_GE(syncs("synced", false), 4u);
    EXPECT_EQ(syncs("renamed", true), 0u);
    auto log = [&](const std::string &name) {
        std::string s = mask_log(e2e_read(dir + "/" + name + ".log"));
        s = e2e_mask(s, " #F[16] [^\n]*\n", "");
        return e2e_mask(s, " #Fs  Synced \\[Rsy\\]        : 0\n", "");
    };
    EXPECT_EQ(log("renamed"), log("synced"));
    EXPECT_NE(e2e_read(dir + "/renamed.log").find(" #Fs  Synced [Rsy]        : 0\n"), std::string::npos);
    EXPECT_EQ(e2e_read(dir + "/renamed.res"), e2e_read(dir + "/synced.res"));
    EXPECT_EQ(e2e_leftovers(dir), "");
}

// ------------------------------------------------------------- the journal

// SIGKILL after the first rename leaves a mixed set and the journal; the
// next run on the same names completes the commit before anything else and
// says so, even when it fails itself at the next stage: the set is then the
// killed run's whole.
TEST(CommitJournal, NextRunCompletesACommitKilledInItsRenames)
{
    const std::string ref = e2e_block_dir();
    ASSERT_EQ(e2e_run(ref, keys("Cp=0.6")).status, 0);
    const auto whole = read_set(ref);

    const std::string dir = e2e_block_dir();
    ASSERT_EQ(e2e_run(dir, keys("Cp=0.5")).status, 0);
    const auto before = read_set(dir);
    E2EStarted s;
    {
        SlowRenames slow(400);
        s = e2e_start(dir, keys("Cp=0.6"), 2, 60, "killed");
    }
    ASSERT_TRUE(wait_for(dir, "big.log.journal"));
    // The log is renamed first: once its temporary is gone the set is mixed.
    for (int i = 0; i < 100000 && has_entry(dir, "big.log.tmp"); ++i) usleep(100);
    kill(s.pid, SIGKILL);
    EXPECT_EQ(e2e_wait(s), 128 + SIGKILL);
    auto mixed = read_set(dir);
    ASSERT_NE(mixed["big.log"], before.at("big.log"));
    ASSERT_EQ(mixed["big.out"], before.at("big.out"));
    ASSERT_TRUE(e2e_exists(dir + "/big.log.journal"));

    std::vector<std::string> next = keys("Cp=0.7");
    next[0] = "-Dmissing.dat";
    E2ERun r = e2e_run(dir, next);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\n *** WARNING *** \n    Completed the interrupted commit of an earlier run on the same "
                         "result files\n    << big.log.journal: 2 of its 3 files renamed now >>\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_set(dir), whole);
    EXPECT_EQ(e2e_leftovers(dir), "");
}

// A journal cut before its end line (killed while writing it: no rename had
// begun) or one this program did not write renames nothing; either is
// removed with a warning and the run goes on.
TEST(CommitJournal, CutOrForeignJournalRenamesNothing)
{
    const std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel"}) e2e_fixture(dir, f);
    const std::vector<std::string> args = {"-Drun_small.dat", "-Vrun_small.vel", "-Lrun.log", "-Rrun.res", "Cp=0.1", "-q"};
    // A temporary of a process id no process has.
    const std::string tmp = "run.log.tmp4194301_aaaaaa";
    ASSERT_NE(kill(4194301, 0), 0);
    struct Case {
        const char *name;
        std::string journal;
        const char *warning;
    } cases[] = {
        {"cut", "HOLVEC-JOURNAL 1\n2\n" + std::to_string(tmp.size()) + ":" + tmp + "\n7:run.log\n",
         "Removed the journal of a run stopped before it renamed its results: the earlier result files are whole"},
        {"foreign pair", "HOLVEC-JOURNAL 1\n1\n6:victim\n7:run.log\nend\n",
         "Removed a journal file that this program did not write: nothing renamed"},
        {"not a journal", "#!/bin/sh\nrm -rf /\n", "Removed a journal file that this program did not write: nothing renamed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_write(dir, "victim", "keep me\n");
        e2e_write(dir, tmp, "a temporary\n");
        e2e_write(dir, "run.log.journal", c.journal);
        E2ERun r = e2e_run(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string(c.warning) + "\n    << run.log.journal >>"), std::string::npos) << r.err;
        EXPECT_EQ(e2e_read(dir + "/victim"), "keep me\n");
        EXPECT_EQ(e2e_leftovers(dir), "");
        EXPECT_NE(e2e_read(dir + "/run.log").find(" #V0"), std::string::npos);
    }
}

// ------------------------------------------------------------- stale files

// Temporaries of runs that are no longer alive (the earlier name form and
// the present one) are removed with a warning and the run succeeds; one of
// a live process (here the test itself) is another run's and stays.
TEST(CommitTemporaries, StaleOnesAreRemovedLiveOnesKept)
{
    const std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel"}) e2e_fixture(dir, f);
    const long dead = 4194300;  // above every process id Linux hands out by default
    ASSERT_NE(kill((pid_t)dead, 0), 0);
    const std::string live = "run.res.tmp" + std::to_string(getpid()) + "_Live00";
    for (const std::string &n : {"run.log.tmp" + std::to_string(dead), "run.res.tmp" + std::to_string(dead) + "_aB3xY9", live})
        e2e_write(dir, n, "left behind\n");
    E2ERun r = e2e_run(dir, {"-Drun_small.dat", "-Vrun_small.vel", "-Lrun.log", "-Rrun.res", "Cp=0.1", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string w = "\n *** WARNING *** \n    Removed a temporary result file that an ended run left behind\n    << ./";
    EXPECT_NE(r.err.find(w + "run.log.tmp" + std::to_string(dead) + " >>"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(w + "run.res.tmp" + std::to_string(dead) + "_aB3xY9 >>"), std::string::npos) << r.err;
    EXPECT_EQ(e2e_leftovers(dir), live + " ");
    EXPECT_NE(e2e_read(dir + "/run.res"), "");
}

// Where every run has the same process id (a container), a temporary with
// this run's own id that it did not make is an ended run's: removed with a
// warning, and this run's own temporary is made beside it all the same. In
// process, so that the run's id is known beforehand.
TEST(CommitTemporaries, OwnProcessIdOfAnEndedRun)
{
    const std::string dir = e2e_tmpdir();
    InDir in(dir);
    const std::string stale = "run.res.tmp" + std::to_string(getpid()) + "_Zz9Zz9";
    e2e_write(dir, stale, "left behind by a killed run\n");
    KeyBuf kb("holvec -Rrun.res ");
    Par p{};
    ASSERT_EQ(init_par(kb.ps, &p), 0);
    testing::internal::CaptureStderr();
    rs_begin(kb.ps, &p);
    int status = 0;
    FILE *f = rs_open(kb.ps, "-R", &p, &status);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 1);
    ASSERT_NE(f, nullptr);
    std::fputs("new residua\n", f);
    std::fclose(f);
    EXPECT_EQ(err, warning_block("Removed a temporary result file that an ended run left behind", "./" + stale));
    EXPECT_FALSE(e2e_exists(dir + "/" + stale));
    EXPECT_EQ(rs_commit(&p), 0);
    EXPECT_EQ(e2e_read(dir + "/run.res"), "new residua\n");
    EXPECT_EQ(e2e_leftovers(dir), "");
}

// A lock name that is a symbolic link is never followed: nothing is created
// where it points, the run says so and goes on without the lock.
TEST(CommitLock, PlantedSymlinkIsNotFollowed)
{
    const std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel"}) e2e_fixture(dir, f);
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/run.log.lock").c_str()), 0);
    E2ERun r = e2e_run(dir, {"-Drun_small.dat", "-Vrun_small.vel", "-Lrun.log", "Cp=0.1", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("The lock file is a symbolic link: it is not followed, and the run goes on without the "
                         "lock\n    << run.log.lock >>"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(e2e_exists(dir + "/elsewhere"));
    EXPECT_NE(e2e_read(dir + "/run.log"), "");
}

}  // namespace
