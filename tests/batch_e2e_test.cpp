// Many events in one run ("-E"), through the built program: every event's result set,
// console and status equal those of a separate run in its folder (one thread per event, and a
// team per event), a failing event fails alone, the list's faults are refused before any event
// runs, and tables held in memory give the logs of runs that read the cache. The store itself
// in-process: tables written, found, and refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"
#include "hlv_4.h"
#include "hlv_batch.h"

namespace {

// ------------------------------------------------------------- fixture

// A homogeneous block of 5 km/s on 13 x 11 x 7 nodes of 1 km, and events
// whose picks are the straight-ray times from a hypocentre: each event its
// own folder with its station file; stations differ between events, so the
// store holds tables that only some events use.
const char *const kModel =
    "# GVX 1.0\n# DIMENSION 0\n# FORMAT ASCII\n# DESCRIPTION block\n# STRUCTURE 0\n"
    "# SIZE 13 11 7 1001\n# XAXIS 0 12 1\n# YAXIS 0 10 1\n# ZAXIS 0 6 1\n5.0\n";
const char *const kParams = "Cp=0.05\nIa=n\nIp=g\nLrf=1\n";

struct Station {
    int n;
    double x, y, z;
};
const Station kStations[] = {{1, 0.5, 0.2, 0}, {2, 11.5, 0.7, 0}, {3, 0.3, 9.6, 0}, {4, 11.2, 9.8, 0},
                             {5, 6.1, 5.2, 0}, {6, 3.3, 7.7, 0},  {7, 9.4, 2.5, 0}};

std::string picks(double x, double y, double z, const std::vector<int> &use)
{
    std::string s;
    char line[96];
    for (int i : use) {
        const Station &st = kStations[i];
        const double t = 1.0 + std::sqrt((st.x - x) * (st.x - x) + (st.y - y) * (st.y - y) + (st.z - z) * (st.z - z)) / 5.0;
        std::snprintf(line, sizeof line, "%d %.3f %.3f %.3f %.5f\n", st.n, st.x, st.y, st.z, t);
        s += line;
    }
    return s;
}

// The events of a catalogue folder: ev2 holds a malformed station line.
const char *const kEvents[] = {"ev1", "ev2", "ev3", "ev4"};

std::string catalogue()
{
    const std::string dir = e2e_tmpdir();
    e2e_write(dir, "model.vel", kModel);
    e2e_write(dir, "common.rcp", kParams);
    mkdir((dir + "/ev1").c_str(), 0755);
    mkdir((dir + "/ev2").c_str(), 0755);
    mkdir((dir + "/ev3").c_str(), 0755);
    mkdir((dir + "/ev4").c_str(), 0755);
    e2e_write(dir + "/ev1", "sta.dat", picks(4.2, 3.1, 2.4, {0, 1, 2, 3, 4}));
    e2e_write(dir + "/ev2", "sta.dat", "1 0.5 0.2 0 1.5\n2 11.5 0.7 zero 1.9\n");
    e2e_write(dir + "/ev3", "sta.dat", picks(8.7, 6.3, 3.9, {0, 1, 2, 3, 5}));
    e2e_write(dir + "/ev4", "sta.dat", picks(6.6, 8.1, 1.2, {1, 2, 4, 5, 6}));
    e2e_write(dir, "events.txt", "# the bundled test events\nev1\n\nev2\n  ev3  \n" + dir + "/ev4\n");
    return dir;
}

const std::vector<std::string> kArgs = {"-P../common.rcp", "-Dsta.dat", "-V../model.vel", "-Lrun.log",
                                        "-Rrun.res", "-Orun.out", "-m"};

// The date, the elapsed times and the status's line end vary from run to run.
std::string masked(const std::string &text)
{
    std::string s = e2e_mask_clock(text);
    return e2e_mask(s, "Finished in [0-9]+ sec", "Finished in <n> sec");
}

const char *const kSet[] = {"run.log", "run.res", "run.out", "console.txt", "status"};

// Each event's files run separately, as the list's runs are: in its folder,
// its console its standard error, its exit status written down.
void run_separately(const std::string &dir, const std::vector<std::string> &args, int threads)
{
    for (const char *ev : kEvents) {
        const E2ERun r = e2e_run(dir + "/" + ev, args, threads);
        e2e_write(dir + "/" + ev, "console.txt", r.err);
        e2e_write(dir + "/" + ev, "status", std::to_string(r.status) + "\n");
    }
}

void expect_same_sets(const std::string &a, const std::string &b)
{
    for (const char *ev : kEvents)
        for (const char *f : kSet) {
            const std::string pa = a + "/" + ev + "/" + f, pb = b + "/" + ev + "/" + f;
            EXPECT_EQ(e2e_exists(pa), e2e_exists(pb)) << ev << "/" << f;
            EXPECT_EQ(masked(e2e_read(pa)), masked(e2e_read(pb))) << ev << "/" << f;
        }
}

// ------------------------------------------------------------- runs

// At one thread and at three (three events at once), and with a team of
// three threads per event: every event's set equals the separate run's at
// the event's thread count; the failing event fails alone.
TEST(Batch, EveryEventEqualsItsSeparateRun)
{
    struct Case {
        int threads;     // OMP_NUM_THREADS of the many-event run
        bool team;       // the grid counts as large: a team per event
        int per_event;   // threads each event runs on
        const char *at_once;
    } cases[] = {{1, false, 1, "1, 1 thread each"}, {3, false, 1, "3, 1 thread each"}, {3, true, 3, "1, 3 threads each"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.threads);
        const std::string many = catalogue(), alone = catalogue();
        if (c.team) setenv("HOLVEC_TEST_TEAM_NODES", "1", 1);
        const E2ERun r = e2e_run(many, e2e_with(kArgs, {"-Eevents.txt"}), c.threads);
        unsetenv("HOLVEC_TEST_TEAM_NODES");
        run_separately(alone, kArgs, c.per_event);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string(" Events at once........ ") + c.at_once), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" Events................ 4/4 done, 1 failed"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" Located............... 3\n Failed................ 1\n   line 4 ev2: status 1, see ev2/console.txt"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(e2e_read(many + "/ev1/status"), "0\n");
        EXPECT_EQ(e2e_read(many + "/ev2/status"), "1\n");
        EXPECT_NE(e2e_read(many + "/ev2/console.txt").find("ERROR"), std::string::npos);
        EXPECT_NE(e2e_read(many + "/ev4/run.log").find("#P3 No. of threads : " + std::to_string(c.per_event)),
                  std::string::npos);
        expect_same_sets(many, alone);
    }
}

// P and S arrivals: the tables of the S rows come from the S model (-S), or
// from the P tables scaled by the ratio (Vps=), and a view's table is made
// from the store's times in the conversion to origin times; each event's set
// equals its separate run's.
TEST(Batch, PhaseTablesEqualTheirSeparateRuns)
{
    const std::string s_model = std::string(kModel).replace(std::string(kModel).rfind("5.0"), 3, "2.9");
    for (const char *phases : {"-S../s.vel", "Vps=1.75"}) {
        SCOPED_TRACE(phases);
        const std::string many = catalogue(), alone = catalogue();
        for (const std::string &dir : {many, alone}) {
            e2e_write(dir, "s.vel", s_model);
            for (const char *ev : {"ev1", "ev3", "ev4"}) {
                std::string ps;
                for (const char *ph : {"P", "S"}) {
                    std::string rows = picks(1.0 + ev[2] - '0', 4.5, 2.0, {0, 1, 2, 4, 6});
                    for (size_t at = 0; (at = rows.find('\n', at)) != std::string::npos; at += 8)
                        rows.replace(at, 1, std::string(" ") + ph + " 0.01\n");
                    ps += rows;
                }
                e2e_write(dir + "/" + ev, "sta.dat", ps);
            }
        }
        const std::vector<std::string> args = e2e_with(kArgs, {"Fdi=2", phases});
        const E2ERun r = e2e_run(many, e2e_with(args, {"-Eevents.txt"}), 2);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(" Located............... 3\n"), std::string::npos) << r.err;
        run_separately(alone, args, 1);
        EXPECT_NE(e2e_read(alone + "/ev3/run.log").find(" #J2 S arrivals     : 5"), std::string::npos);
        expect_same_sets(many, alone);
    }
}

// The memory available holds one event's run but not two: the events then
// run one at a time, each on all three threads, with the sets of separate
// runs at three threads. The figure of one event's need is the program's own,
// from the message of a run that meets almost no memory.
TEST(Batch, MemoryLowersTheEventsAtOnce)
{
    const std::string many = catalogue(), alone = catalogue();
    setenv(X_MEMAVAIL_TEST_HOOK, "1e-9", 1);
    const E2ERun starved = e2e_run(many + "/ev1", kArgs, 1);
    const size_t at = starved.err.find("the run needs ");
    ASSERT_NE(at, std::string::npos) << starved.err;
    const double need_gb = std::strtod(starved.err.c_str() + at + 14, nullptr);
    ASSERT_GT(need_gb, 0.0);
    setenv(X_MEMAVAIL_TEST_HOOK, std::to_string(1.5 * need_gb).c_str(), 1);
    const E2ERun r = e2e_run(many, e2e_with(kArgs, {"-Eevents.txt"}), 3);
    unsetenv(X_MEMAVAIL_TEST_HOOK);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(" Tables................ 7 in memory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" Events at once........ 1, 3 threads each"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" Located............... 3\n"), std::string::npos) << r.err;
    run_separately(alone, kArgs, 3);
    expect_same_sets(many, alone);
}

// With the cache, the tables held in memory are stored into it and count as
// read from it: every log equals that of a run reading a warm cache, and the
// cache then holds each distinct table once (7 stations).
TEST(Batch, StoreWritesTheCacheAndReadsAsIt)
{
    const std::string many = catalogue(), alone = catalogue();
    const std::vector<std::string> args = e2e_with(kArgs, {"-T../tables", "Fso=1"});
    const E2ERun r = e2e_run(many, e2e_with(args, {"-Eevents.txt", "-q"}), 2);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("Events at once"), std::string::npos) << "quiet: " << r.err;
    int tables = 0;
    for (const std::string &n : e2e_entries(many + "/tables")) tables += n.size() > 4 && n.substr(n.size() - 4) == ".htt";
    EXPECT_EQ(tables, 7);
    EXPECT_EQ(e2e_leftovers(many + "/tables"), "");
    EXPECT_NE(e2e_read(many + "/ev3/run.log").find("#T2 Tables read    : 5"), std::string::npos);
    // The separate runs read the tables the many-event run stored.
    std::filesystem::copy(many + "/tables", alone + "/tables");
    run_separately(alone, e2e_with(args, {"-q"}), 1);
    expect_same_sets(many, alone);
}

// The loading ends after 64 events in a row that bring no new table: the
// last event's new station is then not held, and its run solves that table
// itself, with the set of its separate run.
TEST(Batch, TableNotHeldIsSolvedByItsEvent)
{
    const std::string many = catalogue(), alone = catalogue();
    std::string list = "ev1\n";
    for (int i = 0; i < 64; ++i) {
        const std::string ev = "same" + std::to_string(i);
        mkdir((many + "/" + ev).c_str(), 0755);
        e2e_write(many + "/" + ev, "sta.dat", e2e_read(many + "/ev1/sta.dat"));
        list += ev + "\n";
    }
    e2e_write(many, "events.txt", list + "ev3\n");
    const E2ERun r = e2e_run(many, e2e_with(kArgs, {"-Eevents.txt"}), 3);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" Tables................ 5 in memory"), std::string::npos) << r.err;
    const E2ERun a = e2e_run(alone + "/ev3", kArgs, 1);
    EXPECT_EQ(masked(e2e_read(many + "/ev3/console.txt")), masked(a.err));
    for (const char *f : {"run.log", "run.res", "run.out"})
        EXPECT_EQ(masked(e2e_read(many + "/ev3/" + f)), masked(e2e_read(alone + "/ev3/" + f))) << f;
}

// The list's faults: a list that cannot be read or names no folder, a line
// that cannot name one, and the key itself misused are refused before any
// event runs; a missing folder fails its event alone.
TEST(Batch, ListFaultsAreReportedWithFileAndLine)
{
    struct Case {
        const char *list;     // text of the list; null: no list file
        const char *word;     // the -E word
        int status;
        const char *message;  // in the parent's console
        bool ran;             // ev1 ran
    } cases[] = {
        {nullptr, "-Eevents.txt", 1, "Failed open/read (-E) file: << events.txt: No such file or directory >>", false},
        {"# nothing\n\n", "-Eevents.txt", 1, "Event list (-E) is empty: << events.txt: no line names a folder >>", false},
        {"ev1\nev\001x\n", "-Eevents.txt", 1,
         "Event list (-E) refused: << events.txt line 2: the control character \\x01 at column 3, where a folder name is expected >>", false},
        {"ev1\n", "-E", 1, "The event list key -E needs a file name (-Elist)", false},
        {"ev1\nnone\nev1\n", "-Eevents.txt", 1, "Event not run: << events.txt line 2: none: No such file or directory >>", true},
        {"ev1\nnone\nev1\n", "-Eevents.txt", 1, "Event not run: << events.txt line 3: ev1: the folder of line 1 again >>", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const std::string dir = catalogue();
        if (c.list)
            e2e_write(dir, "events.txt", c.list);
        else
            unlink((dir + "/events.txt").c_str());
        const E2ERun r = e2e_run(dir, e2e_with(kArgs, {c.word}), 2);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(e2e_exists(dir + "/ev1/status"), c.ran);
        if (c.ran) {
            EXPECT_EQ(e2e_read(dir + "/ev1/status"), "0\n");
        }
    }
    // A name longer than a folder name may be, and -E twice.
    const std::string dir = catalogue();
    e2e_write(dir, "events.txt", std::string(BT_FOLDER_MAX + 1, 'a') + "\n");
    E2ERun r = e2e_run(dir, e2e_with(kArgs, {"-Eevents.txt"}), 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 1: a folder name of 1024 characters (at most 1023)"), std::string::npos) << r.err;
    r = e2e_run(dir, e2e_with(kArgs, {"-Eevents.txt", "-Eother.txt"}), 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The event list key -E is given twice << -Eother.txt >>"), std::string::npos) << r.err;
    // In a parameter file the key is refused by the run itself.
    e2e_write(dir + "/ev1", "own.rcp", "-Eevents.txt\n");
    r = e2e_run(dir + "/ev1", {"-Pown.rcp", "-Dsta.dat", "-V../model.vel", "-Lrun.log"}, 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The event list key -E works on the command line only"), std::string::npos) << r.err;
}

// SIGTERM to the run while its first event writes its density: passed on to
// the running events, each event's folder left without a temporary or a lock
// and with a whole set only when its event ended first, the events that were
// stopped given their status, the run's own status 1.
TEST(Batch, EndingSignalStopsEveryEventCleanly)
{
    const std::string dir = e2e_block_dir();
    const char *const evs[] = {"e1", "e2", "e3"};
    for (const char *ev : evs) {
        mkdir((dir + "/" + ev).c_str(), 0755);
        e2e_write(dir + "/" + ev, "big.dat", e2e_read(dir + "/big.dat"));
    }
    e2e_write(dir, "events.txt", "e1\ne2\ne3\n");
    E2EStarted s = e2e_start(dir, {"-Eevents.txt", "-Dbig.dat", "-V../big.vel", "-Lbig.log", "-Rbig.res", "-Obig.out",
                                   "Fpo=3", "Ia=n", "Cp=0.5", "-q"},
                             2);
    bool seen = false;
    for (int i = 0; i < 200000 && !seen; ++i) {
        for (const std::string &n : e2e_entries(dir + "/e1"))
            if (n.compare(0, 11, "big.out.tmp") == 0) seen = true;
        if (!seen) usleep(100);
    }
    ASSERT_TRUE(seen) << "the density file's temporary never appeared";
    kill(s.pid, SIGTERM);
    EXPECT_EQ(e2e_wait(s), 1);
    const std::string err = e2e_read(s.err_path);
    EXPECT_NE(err.find("Many events: the run was stopped << signal 15; "), std::string::npos) << err;
    EXPECT_EQ(e2e_read(dir + "/e1/status"), "143\n");
    // An event that ended before the signal keeps its whole set; one that was
    // stopped, or never started, has none.
    for (const char *ev : evs) {
        const std::string st = e2e_read(dir + "/" + ev + "/status");
        EXPECT_TRUE(st == "0\n" || st == "143\n" || st.empty()) << ev << ": " << st;
        EXPECT_EQ(e2e_exists(dir + "/" + ev + "/big.out"), st == "0\n") << ev;
        EXPECT_EQ(e2e_exists(dir + "/" + ev + "/big.log"), st == "0\n") << ev;
        EXPECT_EQ(e2e_leftovers(dir + "/" + ev), "") << ev;
    }
}

// Events that hang (their station files FIFOs nobody writes) are stopped at
// the time limit, in the loading of the tables and in their own runs; the
// loading goes on after the first (the 6 tables of ev1 and ev3 are held) and
// keeps what it has after the last; the others are located.
TEST(Batch, EventPastTheTimeLimitIsStopped)
{
    const std::string dir = catalogue();
    for (const char *ev : {"ev2", "ev4"}) {
        unlink((dir + "/" + ev + "/sta.dat").c_str());
        ASSERT_EQ(mkfifo((dir + "/" + ev + "/sta.dat").c_str(), 0600), 0);
    }
    const E2ERun r = e2e_run(dir, e2e_with(kArgs, {"-Eevents.txt", "Etl=0.5"}), 2);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" Tables................ 6 in memory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 4 ev2: no answer within 0.5 s, stopped (Etl=)"), std::string::npos) << r.err;
    for (const char *ev : {"ev2", "ev4"}) {
        EXPECT_EQ(e2e_read(dir + "/" + ev + "/status"), "timeout 0.5\n") << ev;
        EXPECT_EQ(e2e_leftovers(dir + "/" + ev), "") << ev;
    }
    for (const char *ev : {"ev1", "ev3"}) EXPECT_EQ(e2e_read(dir + "/" + ev + "/status"), "0\n") << ev;
    EXPECT_EQ(e2e_run(dir, e2e_with(kArgs, {"-Eevents.txt", "Etl=-1"}), 1).status, 1);
}

// ------------------------------------------------------------- the plan

// Team and events at once from the threads, the largest grid, one event's
// memory and the memory available (GB here, for reading): small grids one
// thread each, large ones a team of 4; the memory lowers the events at once
// (an exact fit still runs) and their threads then join the teams; one event
// runs whatever the memory; no more events at once than events.
TEST(BatchPlan, TeamAndEventsAtOnceFollowGridAndMemory)
{
    constexpr double GB = 1e9;
    constexpr uint64_t small = BT_TEAM_NODES - 1, large = BT_TEAM_NODES;
    struct Case {
        int threads;
        uint64_t nodes;
        double per_event, avail;  // [GB]; avail 0: not known
        size_t events;
        int team, at_once;
    } cases[] = {
        {15, small, 0.06, 64, 20, 1, 15},   // the bundled catalogue
        {15, small, 0.06, 64, 3, 1, 3},     // fewer events than threads
        {15, small, 0.06, 0, 20, 1, 15},    // memory not known: no bound
        {15, small, 1.0, 4.5, 20, 3, 4},    // memory for 4: 15 / 4 threads each
        {15, small, 1.0, 5.0, 20, 3, 5},    // an exact fit
        {15, small, 1.0, 0.5, 20, 15, 1},   // not even one: one runs, on every thread
        {16, large, 1.0, 64, 20, 4, 4},     // teams of 4
        {16, large, 1.0, 2.9, 20, 8, 2},    // memory for 2 teams: 8 threads each
        {15, large, 1.0, 64, 20, 4, 3},     // 3 whole teams, 3 threads left idle
        {2, large, 1.0, 64, 20, 2, 1},      // fewer threads than a team
        {1, small, 1.0, 64, 20, 1, 1},
        {4, small, 1.0, 64, 0, 1, 1},       // no event that can run
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.nodes << " nodes, " << c.avail << " GB");
        const BtPlan p = bt_plan(c.threads, c.nodes, BT_TEAM_NODES, c.per_event * GB, c.avail * GB, c.events);
        EXPECT_EQ(p.team, c.team);
        EXPECT_EQ(p.at_once, c.at_once);
        EXPECT_LE(p.team * p.at_once, c.threads);
    }
}

// ------------------------------------------------------------- the store

// Tables written into a store are found under their digest and grid, bit
// for bit (mapped, and entered for reading), with their solve's figures; another digest or grid is not found;
// the budget leaves a table out; a damaged object is refused with its offset.
TEST(Store, WritesFindsAndRefuses)
{
    const int fd = memfd_create("store_test", 0);
    ASSERT_GE(fd, 0);
    char why[256];
    TsSink sink;
    ASSERT_EQ(ts_sink_open(&sink, fd, TS_HEAD + 2 * TS_ALIGN + 1000, why, sizeof why), 0) << why;
    std::vector<double> a(300), b(301);
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.1 * (double)i;
    for (size_t i = 0; i < b.size(); ++i) b[i] = -1.0 / (1.0 + (double)i);
    TcTable ta{}, tb{};
    ta.Ng = a.size(), ta.it = 7, ta.err = 1e-7;
    tb.Ng = b.size(), tb.it = 9, tb.err = -1;
    std::memset(ta.digest, 1, TC_DIGEST);
    std::memset(tb.digest, 2, TC_DIGEST);
    EXPECT_EQ(ts_sink_add(&sink, &ta, a.data(), TS_SHARED, why, sizeof why), 0);
    EXPECT_EQ(ts_sink_add(&sink, &ta, a.data(), 0, why, sizeof why), 0);  // held already
    EXPECT_EQ(ts_sink_add(&sink, &tb, b.data(), 0, why, sizeof why), 0);
    TcTable tc = tb;
    tc.digest[0] = 3;
    EXPECT_EQ(ts_sink_add(&sink, &tc, b.data(), 0, why, sizeof why), 0);  // over the budget: left out
    EXPECT_EQ(sink.n, 2u);
    EXPECT_EQ(sink.full, 1);
    EXPECT_TRUE(ts_sink_has(&sink, tb.digest, tb.Ng));
    ts_sink_event(&sink, 1001, 5e6);
    ASSERT_EQ(ts_sink_commit(&sink, why, sizeof why), 0) << why;
    ts_sink_free(&sink);
    // A sink opened again on the object goes on from the committed store.
    ASSERT_EQ(ts_sink_open(&sink, fd, UINT64_MAX, why, sizeof why), 0) << why;
    EXPECT_EQ(sink.n, 2u);
    EXPECT_TRUE(ts_sink_has(&sink, ta.digest, ta.Ng));
    EXPECT_EQ(ts_sink_add(&sink, &tc, b.data(), 0, why, sizeof why), 0);
    ASSERT_EQ(ts_sink_commit(&sink, why, sizeof why), 0) << why;
    ts_sink_free(&sink);

    TsView v;
    ASSERT_EQ(ts_map(fd, &v, why, sizeof why), 0) << why;
    EXPECT_EQ(v.n, 3u);
    EXPECT_EQ(v.max_ng, 1001u);
    EXPECT_EQ(v.per_event, 5e6);
    TsEntry e;
    const double *pa = ts_find(&v, ta.digest, ta.Ng, &e);
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(std::memcmp(pa, a.data(), a.size() * sizeof(double)), 0);
    EXPECT_EQ(e.it, 7);
    EXPECT_EQ(e.err, 1e-7);
    EXPECT_EQ(e.flags, (uint32_t)TS_SHARED);
    EXPECT_EQ(ts_enter(&v, &e), pa);
    const double *pb = ts_find(&v, tb.digest, tb.Ng, &e);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(std::memcmp(pb, b.data(), b.size() * sizeof(double)), 0);
    ASSERT_NE(ts_find(&v, tc.digest, tc.Ng, nullptr), nullptr);
    EXPECT_EQ(std::memcmp(ts_find(&v, tc.digest, tc.Ng, nullptr), b.data(), b.size() * sizeof(double)), 0);
    TcTable td = ta;
    td.digest[5] = 9;
    EXPECT_EQ(ts_find(&v, td.digest, td.Ng, nullptr), nullptr);
    EXPECT_EQ(ts_find(&v, ta.digest, ta.Ng + 1, nullptr), nullptr);
    const uint64_t size = v.size;
    ts_unmap(&v);

    // Damage: a wrong magic, a size that is not the object's, an entry whose
    // table runs into the index.
    struct Damage {
        uint64_t off;
        uint64_t value;
        const char *why;
    } damages[] = {{0, 0x58, "byte 0: not a table store"},
                   {32, size + 8, "byte 32: recorded size beyond"},
                   {size - 3 * sizeof(TsEntry) + 16, 1u << 20, "table outside the tables' part"}};
    for (const Damage &d : damages) {
        uint64_t old = 0;
        ASSERT_EQ(pread(fd, &old, sizeof old, (off_t)d.off), (ssize_t)sizeof old);
        ASSERT_EQ(pwrite(fd, &d.value, sizeof d.value, (off_t)d.off), (ssize_t)sizeof d.value);
        EXPECT_EQ(ts_map(fd, &v, why, sizeof why), 1);
        EXPECT_NE(std::strstr(why, d.why), nullptr) << why;
        EXPECT_EQ(v.base, nullptr);
        ASSERT_EQ(pwrite(fd, &old, sizeof old, (off_t)d.off), (ssize_t)sizeof old);
    }
    ASSERT_EQ(ftruncate(fd, 100), 0);
    EXPECT_EQ(ts_map(fd, &v, why, sizeof why), 1);
    EXPECT_NE(std::strstr(why, "shorter than its header"), nullptr) << why;
    close(fd);
}

}  // namespace
