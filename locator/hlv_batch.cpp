// Many events in one run ("-E"): the event list read and checked, one process that loads every
// distinct travel-time table into a shared store, then one process per event (several at once)
// that runs the ordinary pipeline in the event's folder with its console in console.txt and its
// exit status in status, a progress line and a summary. The run records, the key buffer, the
// console and the result set are process-wide, so every event is a process of its own: its
// results are those of a separate run by construction, and a failing event fails alone. The
// parent never starts an OpenMP thread (a process forked after that cannot start a team).
// Exports bt_wanted, bt_run, bt_read_list, bt_plan; depends on hlv_4.h and hlv_store.h. Tests:
// tests/batch_e2e_test.cpp, fuzz/evlist_fuzz.cpp.
#define X_MODULE "hlv_batch"
#include "hlv_batch.h"

#include <fcntl.h>
#include <malloc.h>
#include <omp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "hlv_4.h"

// The information switches, which answer as in a run of one event.
static const char *const bt_info_k[] = {"-a", "-h", "-f", "-v", "-o", nullptr};
// The signals the parent forwards to its children before it stops.
static const int bt_end_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Bad lines of a list shown before the list is refused.
constexpr int BT_SHOWN = 10;
// Failed events named in the summary.
constexpr int BT_NAMED = 20;
// Seconds between two redraws of the progress line on a terminal.
constexpr double BT_REDRAW_S = 0.25;
// The loading ends after this many events in a row that bring no new table:
// the tables of a network are all held after its first events, and setting
// up each event of a long list once more (about 5 ms an event of the bundled
// catalogue) would add a serial part as long as the events' own. A later
// event that needs a table not held reads or solves it itself, with the same
// result and log.
constexpr size_t BT_LOAD_QUIET = 64;
// Allocations of the loading process up to this many bytes come from its
// heap (mallopt's upper bound for the mapping threshold is 32 MB on 64 bits).
constexpr int BT_LOAD_HEAP = 32 * 1024 * 1024;
// Free memory the loading process's heap keeps rather than hand back to the
// system (mallopt takes an int): in effect all of it. The heap then holds at
// most one event's arrays. At 32 MB it handed back the arrays of every event
// of the bundled catalogue (a table or a model of 2.15 MB takes 4 MB of huge
// pages), and the next event faulted and zeroed them afresh.
constexpr int BT_LOAD_KEEP = INT_MAX;
// The store takes at most this part of the memory available when it starts.
constexpr double BT_STORE_SHARE = 0.5;

// The run as the parent keeps it.
struct BtRun {
    const char *list;               // the list's file name
    std::vector<BtEvent> ev;        // the events in list order
    std::vector<char *> argv;       // the event's command line: argv without the -E word
    int vf;                         // 1: banner and progress lines
    int threads;                    // the run's threads
    int team, at_once;              // threads per event, events at once
    int ended_by;                   // the signal that stopped the run, 0 none
    double limit;                   // time limit of one event [s] ("Etl="), 0 none
    uint64_t store_bytes, tables;   // the store's size and its tables
};

// ---------------------------------------------------------------- the list

static int key_in(const char *ps, const char *const *keys)
{
    for (int i = 0; keys[i]; ++i)
        if (extr_key(ps, keys[i])) return 1;
    return 0;
}

int bt_wanted(int argc, char **argv)
{
    static char ps[X_KEYBUF];
    ps[0] = '\0';
    if (X_online_arg(ps, argc, argv) != 0) return 0;
    return extr_key(ps, bt_k[0]) && !key_in(ps, bt_info_k);
}

// The word of argv that holds "-E" (the first, as the key search finds it),
// and the list's name from it; -1 after a message when there is none usable.
static int list_word(int argc, char **argv, std::string *name)
{
    int w = -1;
    for (int i = 0; i < argc && w < 0; ++i)
        if (std::strstr(argv[i], bt_k[0])) w = i;
    if (w <= 0) {
        X_error(0, "The program's own path holds -E: call it by a name without it to run an event list");
        return -1;
    }
    for (int i = w + 1; i < argc; ++i)
        if (std::strstr(argv[i], bt_k[0])) {
            X_error_in(0, "The event list key -E is given twice", argv[i]);
            return -1;
        }
    const char *c = std::strstr(argv[w], bt_k[0]) + std::strlen(bt_k[0]);
    if (*c == ':') ++c;
    *name = c;
    if (name->empty()) {
        X_error(0, "The event list key -E needs a file name (-Elist)");
        return -1;
    }
    if (name->size() > X_TXTHOLD - 1) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "Value of -E is longer than %d characters", (int)X_TXTHOLD - 1);
        X_error(0, msg);
        return -1;
    }
    return w;
}

// The time limit of one event ("Etl=", seconds, 0 or more; 0 none), from
// the command line. 0, or 1 after a message.
static int read_limit(const char *ps, double *limit)
{
    *limit = 0;
    char w[X_VALHOLD];
    if (!extr_txt(ps, "Etl=", w, sizeof w) || !w[0]) return 0;
    if (extr_len(ps, "Etl=") >= sizeof w || !X_real_word(w, limit) || !std::isfinite(*limit) || *limit < 0) {
        X_error_in(0, "Value of Etl= must be a number of seconds, 0 or more (0: no limit)", w);
        return 1;
    }
    return 0;
}

// Why a list line cannot name a folder, or empty: a control character, or a
// name longer than BT_FOLDER_MAX.
static std::string line_fault(const std::string &t)
{
    char why[96];
    if (t.size() > BT_FOLDER_MAX) {
        std::snprintf(why, sizeof why, "a folder name of %zu characters (at most %zu)", t.size(), BT_FOLDER_MAX);
        return why;
    }
    for (size_t i = 0; i < t.size(); ++i) {
        const unsigned char c = (unsigned char)t[i];
        if (c >= 0x20 && c != 0x7f) continue;
        std::snprintf(why, sizeof why, "the control character \\x%02x at column %zu", c, i + 1);
        return why;
    }
    return "";
}

// A line without its line end and the blanks around it.
static std::string trimmed(const char *b, size_t n)
{
    while (n && (b[n - 1] == '\n' || b[n - 1] == '\r')) --n;
    size_t a = 0;
    while (a < n && (b[a] == ' ' || b[a] == '\t')) ++a;
    while (n > a && (b[n - 1] == ' ' || b[n - 1] == '\t')) --n;
    return std::string(b + a, n - a);
}

int bt_read_list(FILE *f, const char *name, std::vector<BtEvent> *ev)
{
    char ctx[X_TXTHOLD + 160];
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t got;
    int line = 0, bad = 0;
    while ((got = getline(&buf, &cap, f)) >= 0) {
        ++line;
        const std::string t = trimmed(buf, (size_t)got);
        // A NUL byte inside the line would end the name early: refused too.
        const std::string fault = std::strlen(buf) != (size_t)got ? "a NUL byte" : line_fault(t);
        if (fault.empty() && (t.empty() || t[0] == '#')) continue;
        if (fault.empty() && ev->size() >= BT_EVENTS_MAX) {
            std::snprintf(ctx, sizeof ctx, "%s line %d: more than %zu events", name, line, BT_EVENTS_MAX);
            X_error_in(0, "Event list (-E) refused:", ctx);
            bad = BT_SHOWN + 1;
            break;
        }
        if (!fault.empty()) {
            if (bad++ < BT_SHOWN) {
                std::snprintf(ctx, sizeof ctx, "%s line %d: %s, where a folder name is expected", name, line,
                              fault.c_str());
                X_error_in(0, "Event list (-E) refused:", ctx);
            }
            continue;
        }
        ev->push_back(BtEvent{t, line, "", -1, false});
    }
    std::free(buf);
    if (std::ferror(f)) {
        std::snprintf(ctx, sizeof ctx, "%s: read error after line %d", name, line);
        X_error_in(0, "Failed open/read (-E) file:", ctx);
        return 1;
    }
    if (bad > BT_SHOWN) {
        std::snprintf(ctx, sizeof ctx, "%s: %d more bad lines", name, bad - BT_SHOWN);
        X_error_in(0, "Event list (-E) refused:", ctx);
    }
    if (bad) return 1;
    if (ev->empty()) {
        std::snprintf(ctx, sizeof ctx, "%s: no line names a folder", name);
        X_error_in(0, "Event list (-E) is empty:", ctx);
        return 1;
    }
    return 0;
}

// Reads the list file of the run; 0, or 1 after the messages.
static int read_list(BtRun *r)
{
    FILE *f = std::fopen(r->list, "r");
    if (!f) {
        char ctx[X_TXTHOLD + 160];
        std::snprintf(ctx, sizeof ctx, "%s: %s", r->list, std::strerror(errno));
        X_error_in(0, "Failed open/read (-E) file:", ctx);
        return 1;
    }
    const int st = bt_read_list(f, r->list, &r->ev);
    std::fclose(f);
    return st;
}

// Each folder checked before any event runs: one that is missing or not a
// folder, or the folder of an earlier line again, fails that event alone.
static void check_folders(BtRun *r)
{
    // The folders seen so far by device and inode, with the event that has each.
    std::map<std::pair<dev_t, ino_t>, size_t> seen;
    for (size_t i = 0; i < r->ev.size(); ++i) {
        BtEvent &e = r->ev[i];
        struct stat st;
        if (::stat(e.dir.c_str(), &st) != 0) {
            e.fail = std::strerror(errno);
        } else if (!S_ISDIR(st.st_mode)) {
            e.fail = "not a folder";
        } else {
            const auto at = seen.emplace(std::make_pair(st.st_dev, st.st_ino), i);
            if (!at.second) e.fail = "the folder of line " + std::to_string(r->ev[at.first->second].line) + " again";
        }
        if (e.fail.empty()) continue;
        char ctx[BT_FOLDER_MAX + X_TXTHOLD + 96];
        std::snprintf(ctx, sizeof ctx, "%s line %d: %s: %s", r->list, e.line, e.dir.c_str(), e.fail.c_str());
        X_error_in(0, "Event not run:", ctx);
    }
}

// ---------------------------------------------------------------- processes

// The parent's signal mask while it runs children: the ending signals and
// the children's ends are taken by sigtimedwait, never by a handler.
static sigset_t bt_waited, bt_before;

static void take_signals()
{
    sigemptyset(&bt_waited);
    for (int s : bt_end_signals) sigaddset(&bt_waited, s);
    sigaddset(&bt_waited, SIGCHLD);
    sigprocmask(SIG_BLOCK, &bt_waited, &bt_before);
}

// A child's mask: the parent's original one with the ending signals still
// blocked, for the run's own result set to take them once it starts.
static void child_mask()
{
    sigset_t m = bt_before;
    for (int s : bt_end_signals) sigaddset(&m, s);
    sigdelset(&m, SIGCHLD);
    sigprocmask(SIG_SETMASK, &m, nullptr);
}

// Redirects the standard streams of a child to the file path (created or
// emptied), or to /dev/null; false when it cannot be opened.
static bool redirect(const char *path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
    return true;
}

static std::string in_folder(const BtEvent &e, const char *name) { return e.dir + "/" + name; }

static double seconds_since(const struct timespec &t0)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)(t.tv_sec - t0.tv_sec) + 1e-9 * (double)(t.tv_nsec - t0.tv_nsec);
}

// The running children and what each one is.
struct BtChild {
    pid_t pid;
    long ev;                // its event, or -1 for the loading process
    struct timespec start;  // when it started
    int stopping;           // 0 running, 1 sent SIGTERM at the limit, 2 sent SIGKILL
    long seen;              // the loading process: the event it was last seen on
};

// An event past the time limit is sent SIGTERM, and SIGKILL after the grace;
// so is the loading process that stays on one event's set-up as long (at:
// the event it is on).
static void enforce_limit(const BtRun *r, std::vector<BtChild> &run, const volatile long *at)
{
    if (!(r->limit > 0)) return;
    for (BtChild &c : run) {
        if (c.ev < 0 && at && *at != c.seen && c.stopping == 0) {
            c.seen = *at;
            clock_gettime(CLOCK_MONOTONIC, &c.start);
        }
        const double s = seconds_since(c.start);
        if (c.stopping == 0 && s > r->limit) {
            ::kill(c.pid, SIGTERM);
            c.stopping = 1;
        } else if (c.stopping == 1 && s > r->limit + BT_KILL_GRACE_S) {
            ::kill(c.pid, SIGKILL);
            c.stopping = 2;
        }
    }
}

// Waits for signals while children run: each child that ends is handed to
// done(); an ending signal is forwarded to every running child (a second one
// kills them). Returns when fewer than `keep` children run. at: the loading
// process's event (null for events); *stopped: a child was stopped at the
// time limit.
template <class F>
static void wait_children(BtRun *r, std::vector<BtChild> &run, size_t keep, F done, const volatile long *at = nullptr,
                          bool *stopped = nullptr)
{
    while (run.size() >= keep && !run.empty()) {
        struct timespec ts = {0, 200 * 1000 * 1000};
        siginfo_t si;
        const int sig = sigtimedwait(&bt_waited, &si, &ts);
        if (sig > 0 && sig != SIGCHLD) {
            const int fwd = r->ended_by ? SIGKILL : sig;
            r->ended_by = sig;
            for (const BtChild &c : run) ::kill(c.pid, fwd);
        }
        int st;
        pid_t p;
        while ((p = ::waitpid(-1, &st, WNOHANG)) > 0)
            for (size_t i = 0; i < run.size(); ++i)
                if (run[i].pid == p) {
                    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    const long ev = run[i].ev;
                    if (ev >= 0 && run[i].stopping) r->ev[(size_t)ev].timed_out = true;
                    if (stopped && run[i].stopping) *stopped = true;
                    run.erase(run.begin() + (long)i);
                    done(ev, code);
                    break;
                }
        enforce_limit(r, run, at);
        if (sig <= 0 || sig == SIGCHLD) done(-2, 0);  // a tick: the progress line may be redrawn
    }
}

// ---------------------------------------------------------------- loading

// The loading process: the events from `from` on set up in their folders in
// turn, with all the run's threads, each table no earlier event needed
// solved (or read from the cache) into the store, committed after each
// event, until BT_LOAD_QUIET events in a row bring none. The event it is on is posted in *at, so that the parent can hold
// each event's set-up to the time limit. Its console is discarded: every
// event reports its own faults when it runs.
[[noreturn]] static void load_child(BtRun *r, bt_event_fn event, int fd, int cwd, size_t from, volatile long *at)
{
    child_mask();
    rs_signals();
    redirect("/dev/null");
    // Each event's grid arrays are made and released in turn: kept in the
    // heap rather than handed back to the system, the next event's arrays
    // reuse their pages instead of faulting in fresh ones.
    mallopt(M_MMAP_THRESHOLD, BT_LOAD_HEAP);
    mallopt(M_TRIM_THRESHOLD, BT_LOAD_KEEP);
    char why[256];
    const double avail = X_mem_available();
    const uint64_t budget = avail > 0 ? (uint64_t)(BT_STORE_SHARE * avail) : UINT64_MAX / 2;
    TsSink sink;
    if (ts_sink_open(&sink, fd, budget, why, sizeof why) != 0) _exit(1);
    const TsJob job = {1, nullptr, &sink};
    size_t quiet = 0;
    for (size_t i = from; i < r->ev.size() && quiet < BT_LOAD_QUIET; ++i) {
        const BtEvent &e = r->ev[i];
        *at = (long)i;
        if (!e.fail.empty() || ::fchdir(cwd) != 0 || ::chdir(e.dir.c_str()) != 0) continue;
        X_banner_reset();
        const uint64_t had = sink.n;
        event((int)r->argv.size() - 1, r->argv.data(), &job);
        quiet = sink.n == had ? quiet + 1 : 0;
        if (ts_sink_commit(&sink, why, sizeof why) != 0) _exit(1);
    }
    _exit(ts_sink_commit(&sink, why, sizeof why));
}

// Runs the loading process and maps its store. An event whose set-up passes
// the time limit has its loading process stopped, and a new one goes on
// from the next event; the store stays empty (every event then reads or
// solves its own tables) when loading fails otherwise.
static void load_tables(BtRun *r, bt_event_fn event, TsView *view)
{
    std::memset(view, 0, sizeof *view);
    X_progressI(r->vf, "Tables");
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const int fd = ::memfd_create("holvec_tables", 0);
    const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    void *shared = ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    volatile long *at = shared == MAP_FAILED ? nullptr : static_cast<volatile long *>(shared);
    int code = -1;
    pid_t pid = -1;
    for (size_t from = 0; fd >= 0 && cwd >= 0 && at && from < r->ev.size() && !r->ended_by;) {
        *at = (long)from;
        pid = ::fork();
        if (pid == 0) load_child(r, event, fd, cwd, from, at);
        if (pid < 0) break;
        std::vector<BtChild> run = {{pid, -1, {0, 0}, 0, (long)from}};
        clock_gettime(CLOCK_MONOTONIC, &run[0].start);
        bool stopped = false;
        wait_children(r, run, 1, [&](long ev, int c) {
            if (ev == -1) code = c;
        }, at, &stopped);
        if (!stopped) break;
        // The store stands as committed after the event before.
        code = 0;
        from = (size_t)*at + 1;
    }
    if (cwd >= 0) ::close(cwd);
    char why[256] = "";
    if (code != 0 || ts_map(fd, view, why, sizeof why) != 0) {
        if (code != 0)
            std::snprintf(why, sizeof why, "the loading process %s (status %d)", pid < 0 ? "did not start" : "failed",
                          code);
        X_progressC(r->vf, "none");
        if (!r->ended_by) X_warning("Many events: no table is held in memory; each event reads or solves its own", why);
    } else {
        r->tables = view->n;
        r->store_bytes = view->size;
        char msg[96];
        std::snprintf(msg, sizeof msg, "%llu in memory, %.1f MB, %.2f s", (unsigned long long)view->n,
                      view->size / 1e6, seconds_since(t0));
        X_progressC(r->vf, msg);
    }
    if (at) ::munmap(shared, sizeof(long));
    // The object stays open while the events run; it goes with the run.
    if (fd >= 0 && !view->base) ::close(fd);
}

// ---------------------------------------------------------------- events

BtPlan bt_plan(int threads, uint64_t max_ng, uint64_t team_nodes, double per_event, double avail, size_t runnable)
{
    BtPlan p;
    if (threads < 1) threads = 1;
    p.team = max_ng >= team_nodes ? (threads < BT_TEAM ? threads : BT_TEAM) : 1;
    p.at_once = threads / p.team;
    int fit = p.at_once;
    while (fit > 1 && avail > 0 && fit * per_event > avail) --fit;
    if (fit < p.at_once) {
        p.at_once = fit;
        p.team = threads / fit;
    }
    if ((size_t)p.at_once > runnable) p.at_once = runnable > 0 ? (int)runnable : 1;
    return p;
}

// Threads per event and events at once for the events that can run, from
// the run's threads, the store's figures and the memory available now (the
// store already among what is used).
static void plan_threads(BtRun *r, const TsView *view, size_t runnable)
{
    r->threads = omp_get_max_threads();
    const char *hook = std::getenv(BT_TEAM_TEST_HOOK);
    const unsigned long team_nodes = hook ? std::strtoul(hook, nullptr, 10) : BT_TEAM_NODES;
    const BtPlan p = bt_plan(r->threads, view->max_ng, team_nodes, view->per_event, X_mem_available(), runnable);
    r->team = p.team;
    r->at_once = p.at_once;
    char msg[96];
    std::snprintf(msg, sizeof msg, "%d, %d thread%s each", r->at_once, r->team, r->team == 1 ? "" : "s");
    X_progressI(r->vf, "Events at once");
    X_progressC(r->vf, msg);
}

// One event's process: into its folder, its console into console.txt, the
// team's threads, the ordinary run.
[[noreturn]] static void event_child(BtRun *r, const BtEvent &e, bt_event_fn event, const TsView *view)
{
    child_mask();
    if (::chdir(e.dir.c_str()) != 0 || !redirect(BT_CONSOLE)) {
        const std::string why = std::strerror(errno);
        std::fprintf(stderr, "\n *** ERROR *** Event not run: %s: %s cannot be written << %s >>\n", e.dir.c_str(),
                     BT_CONSOLE, why.c_str());
        _exit(1);
    }
    const std::string team = std::to_string(r->team);
    setenv("OMP_NUM_THREADS", team.c_str(), 1);
    omp_set_num_threads(r->team);
    X_banner_reset();
    const TsJob job = {0, view->base ? view : nullptr, nullptr};
    const int st = event((int)r->argv.size() - 1, r->argv.data(), &job);
    std::fflush(nullptr);
    _exit(st);
}

// The exit status into the event's folder, one line.
static void write_status(const BtEvent &e, double limit)
{
    const std::string path = in_folder(e, BT_STATUS);
    FILE *f = std::fopen(path.c_str(), "w");
    if (f && e.timed_out)
        std::fprintf(f, "%s %g\n", BT_TIMED_OUT, limit);
    else if (f)
        std::fprintf(f, "%d\n", e.status);
    if (!f || f_close_checked(f) != 0) X_warning("Many events: the status file cannot be written", path.c_str());
}

static void progress_text(size_t done, size_t total, int failed, double s, char *out, size_t n)
{
    std::snprintf(out, n, "%zu/%zu done, %d failed, %.1f per s", done, total, failed, s > 0 ? done / s : 0.0);
}

static void run_events(BtRun *r, bt_event_fn event, const TsView *view)
{
    std::vector<size_t> todo;
    for (size_t i = 0; i < r->ev.size(); ++i)
        if (r->ev[i].fail.empty()) todo.push_back(i);
    plan_threads(r, view, todo.size());
    const bool tty = r->vf && ::isatty(2);
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    double drawn = -1;
    size_t next = 0, done = 0;
    int failed = 0;
    char msg[128];
    std::vector<BtChild> run;
    auto on_end = [&](long ev, int code) {
        if (ev >= 0) {
            BtEvent &e = r->ev[(size_t)ev];
            e.status = code;
            write_status(e, r->limit);
            ++done;
            failed += code != 0;
        }
        const double s = seconds_since(t0);
        if (tty && s - drawn >= BT_REDRAW_S) {
            progress_text(done, todo.size(), failed, s, msg, sizeof msg);
            X_progressU(r->vf, "Events", msg);
            drawn = s;
        }
    };
    while (next < todo.size() && !r->ended_by) {
        BtEvent &e = r->ev[todo[next]];
        ::unlink(in_folder(e, BT_STATUS).c_str());
        const pid_t pid = ::fork();
        if (pid == 0) event_child(r, e, event, view);
        if (pid < 0) {
            // No process for it now: wait for one to end, else give it up.
            if (!run.empty()) {
                wait_children(r, run, run.size(), on_end);
                continue;
            }
            e.fail = std::string("no process (") + std::strerror(errno) + ")";
            ++next;
            continue;
        }
        BtChild c = {pid, (long)todo[next], {0, 0}, 0, 0};
        clock_gettime(CLOCK_MONOTONIC, &c.start);
        run.push_back(c);
        ++next;
        wait_children(r, run, (size_t)r->at_once, on_end);
    }
    wait_children(r, run, 1, on_end);
    progress_text(done, todo.size(), failed, seconds_since(t0), msg, sizeof msg);
    if (tty) {
        X_progressU(r->vf, "Events", msg);
        std::fputc('\n', stderr);
    } else {
        X_progressI(r->vf, "Events");
        X_progressC(r->vf, msg);
    }
}

// ---------------------------------------------------------------- summary

static int summary(const BtRun *r, time_t t0)
{
    size_t located = 0, failed = 0, unrun = 0;
    for (const BtEvent &e : r->ev) {
        if (e.status == 0) ++located;
        else if (e.status > 0 || !e.fail.empty()) ++failed;
        else ++unrun;
    }
    char msg[X_TXTHOLD + 128];
    X_progressI(r->vf, "Located");
    std::snprintf(msg, sizeof msg, "%zu", located);
    X_progressC(r->vf, msg);
    X_progressI(r->vf, "Failed");
    std::snprintf(msg, sizeof msg, "%zu", failed);
    X_progressC(r->vf, msg);
    int named = 0;
    for (const BtEvent &e : r->ev) {
        if (e.status == 0 || (e.status < 0 && e.fail.empty())) continue;
        if (named++ == BT_NAMED) {
            if (r->vf) std::fprintf(stderr, "   and %zu more\n", failed - BT_NAMED);
            break;
        }
        if (!r->vf) continue;
        if (!e.fail.empty())
            std::fprintf(stderr, "   line %d %s: %s\n", e.line, e.dir.c_str(), e.fail.c_str());
        else if (e.timed_out)
            std::fprintf(stderr, "   line %d %s: no answer within %g s, stopped (Etl=)\n", e.line, e.dir.c_str(),
                         r->limit);
        else
            std::fprintf(stderr, "   line %d %s: status %d, see %s\n", e.line, e.dir.c_str(), e.status,
                         in_folder(e, BT_CONSOLE).c_str());
    }
    if (unrun || r->ended_by) {
        std::snprintf(msg, sizeof msg, "signal %d; %zu events not run", r->ended_by, unrun);
        X_error_in(0, "Many events: the run was stopped", msg);
    }
    X_closure_banner(r->vf, t0, std::time(nullptr));
    return failed || unrun || r->ended_by ? 1 : 0;
}

int bt_run(int argc, char **argv, bt_event_fn event)
{
    const time_t t0 = std::time(nullptr);
    static char ps[X_KEYBUF];
    ps[0] = '\0';
    X_online_arg(ps, argc, argv);
    BtRun r{};
    r.vf = extr_key(ps, "-q") ? 0 : 1;
    X_opening_banner(r.vf, HLV_NAME, HLV_VERSION);
    std::string name;
    const int w = list_word(argc, argv, &name);
    if (w < 0) return 1;
    r.list = name.c_str();
    if (read_limit(ps, &r.limit) != 0) return 1;
    for (int i = 0; i < argc; ++i)
        if (i != w) r.argv.push_back(argv[i]);
    r.argv.push_back(nullptr);
    X_progressI(r.vf, "Event list");
    if (read_list(&r) != 0) return 1;
    char msg[X_TXTHOLD + 64];
    std::snprintf(msg, sizeof msg, "%zu events (%s)", r.ev.size(), r.list);
    X_progressC(r.vf, msg);
    check_folders(&r);
    take_signals();
    TsView view;
    load_tables(&r, event, &view);
    if (!r.ended_by) run_events(&r, event, &view);
    if (view.base) ::close(view.fd);
    ts_unmap(&view);
    sigprocmask(SIG_SETMASK, &bt_before, nullptr);
    return summary(&r, t0);
}
