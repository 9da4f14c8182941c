// The run's result set, whole or not at all: uniquely named temporaries, a
// synced journal and synced renames that the next run completes after a kill;
// the lock, and one thread that takes the ending signals and removes the
// temporaries. Exports rs_begin, rs_open (rs_open_name), rs_commit, rs_abort, rs_hold,
// rs_release and the temporary names; depends on POSIX and the file table.
// Tests: tests/results_e2e_test.cpp, tests/commit_e2e_test.cpp.
#define X_MODULE "hlv_results"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hlv_4.h"

namespace {

// Longest temporary name: a destination path, the suffix, a process id, a tag.
constexpr size_t RS_PATH = PATH_MAX + 48;

// Writers of one run: the four output stages (one slot each, with room).
constexpr int RS_SLOTS = 8;

// Other temporaries held at once (the cache stores one table at a time).
constexpr int RS_HELD = 4;

// Suffix of a temporary: the destination's name, ".tmp", the process id, '_'
// and six random letters or digits, so that it is recognisably temporary,
// lies in the destination's folder (rename within one file system is
// atomic) and is the run's own even where every run has the same process id
// (a container). The tag holds no hyphen, which the key buffer would read as
// the start of a switch.
const char RS_TMP_SUFFIX[] = ".tmp";
constexpr int RS_TAG = 6;
const char RS_TAG_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// First line of a journal, with the format's version; its last line.
const char RS_JOURNAL_MAGIC[] = "HOLVEC-JOURNAL 1\n";
const char RS_JOURNAL_END[] = "end\n";

// The signals that end a run and must not leave temporaries behind: the
// terminal's and the system's requests, a batch scheduler's warnings
// (SIGUSR1, SIGUSR2) and limits (SIGXCPU, SIGALRM), and a peer that went away.
const int RS_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGPIPE};

// One temporary and the name it replaces.
struct Slot {
    char tmp[RS_PATH];
    char dst[PATH_MAX];
};

// The state of the run's result set. It is static because the signal thread
// reaches it without arguments; every change and every use is made holding
// rs_mu, so the signal thread sees either a temporary recorded and created
// or neither, and never removes temporaries in the middle of the renames.
struct ResultSet {
    int active;               // 1 between rs_begin and the end of the run
    Slot slot[RS_SLOTS];      // temporaries in stage order
    int n;                    // slots in use
    char held[RS_HELD][RS_PATH];  // other temporaries; "" when free
    char lock[RS_PATH];       // lock file name
    int lock_fd;              // its descriptor while held, else -1
    int locked;               // 1 while the lock is held
    char journal[RS_PATH];    // journal file name; "" without a log folder
    int sync;                 // 1: the commit waits for the disk (files, journal, folders); 0
                              // ("Rsy=0"): the same renames, none of the syncs
};
ResultSet rs = {0, {}, 0, {}, {}, -1, 0, {}, 1};
pthread_mutex_t rs_mu = PTHREAD_MUTEX_INITIALIZER;

// The signals the signal thread waits for: those not ignored at the start
// (a signal the caller ignores, as nohup does, stays ignored).
sigset_t rs_waited;

void rs_remove_temporaries()
{
    for (int i = 0; i < rs.n; ++i) unlink(rs.slot[i].tmp);
    rs.n = 0;
    for (int i = 0; i < RS_HELD; ++i)
        if (rs.held[i][0]) unlink(rs.held[i]), rs.held[i][0] = '\0';
}

void rs_release_lock()
{
    if (!rs.locked) return;
    unlink(rs.lock);
    rs.locked = 0;
    close(rs.lock_fd);
    rs.lock_fd = -1;
}

// The only place the ending signals are taken. It removes the temporaries,
// keeps rs_mu so that no stage creates another, and ends the process by the
// same signal with its default action, so that the exit status is the
// signal's. A signal during the renames waits for them: the set is whole.
void *rs_signal_thread(void *)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&rs_waited, &sig) != 0) continue;
        pthread_mutex_lock(&rs_mu);
        rs_remove_temporaries();
        rs_release_lock();
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        _exit(128 + sig);
    }
    return nullptr;
}

// Whether the process runs a thread besides the calling one: an entry of
// /proc/self/task besides its own (yes where that cannot be read).
static bool other_threads_run()
{
    DIR *d = opendir("/proc/self/task");
    if (!d) return true;
    int n = 0;
    for (const struct dirent *e; n < 2 && (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n > 1;
}

// Blocks the ending signals in the calling thread and in every thread of the
// OpenMP team (threads made later are made by this one and inherit its mask),
// and starts the signal thread once. The program comes here before its first
// parallel region, alone in its process, and then starts no team for it: a
// team woken only to block signals costs each of its threads a scheduler
// slice on a machine whose cores are all busy. A signal that arrives before it waits
// pending; one thread taking them all is what keeps a worker from running a
// handler in the middle of the renames.
void rs_take_signals()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        sigemptyset(&rs_waited);
        for (int s : RS_SIGNALS) {
            struct sigaction old;
            if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            sigaddset(&rs_waited, s);
        }
        pthread_sigmask(SIG_BLOCK, &rs_waited, nullptr);
        if (other_threads_run()) {
#pragma omp parallel  // every thread of a team started before blocks the signals itself
            pthread_sigmask(SIG_BLOCK, &rs_waited, nullptr);
        }
        pthread_t th;
        pthread_attr_t at;
        pthread_attr_init(&at);
        pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
        pthread_create(&th, &at, rs_signal_thread, nullptr);
        pthread_attr_destroy(&at);
        // A file-size limit makes a write fail (EFBIG) instead of killing the
        // process, so that the writer reports it and the temporaries go.
        signal(SIGXFSZ, SIG_IGN);
    });
}

// The folder part of path ("." when it has none).
void folder_of(const char *path, char *out, size_t size)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash) std::snprintf(out, size, ".");
    else if (slash == path) std::snprintf(out, size, "/");
    else std::snprintf(out, size, "%.*s", (int)(slash - path), path);
}

const char *base_of(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// fsync of a file or folder by name; 0, or errno.
int sync_path(const char *path, bool folder)
{
    const int fd = open(path, (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    const int e = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return e;
}

void sync_folder_of(const char *path)
{
    char dir[PATH_MAX];
    folder_of(path, dir, sizeof dir);
    sync_path(dir, true);
}

// Six random characters of RS_TAG_CHARS.
void random_tag(char *tag)
{
    unsigned char r[RS_TAG];
    if (getrandom(r, sizeof r, GRND_NONBLOCK) != (ssize_t)sizeof r) {
        unsigned long x = (unsigned long)time(nullptr) ^ ((unsigned long)getpid() << 16) ^ (unsigned long)clock();
        for (int i = 0; i < RS_TAG; ++i) r[i] = (unsigned char)(x >> (i * 5)) ^ (unsigned char)(i * 37);
    }
    for (int i = 0; i < RS_TAG; ++i) tag[i] = RS_TAG_CHARS[r[i] % (sizeof RS_TAG_CHARS - 1)];
    tag[RS_TAG] = '\0';
}

// ------------------------------------------------------------- the lock

// Takes the lock on name, waiting for another run that holds it. A run that
// finishes removes its lock file while it still holds the lock, so a waiter
// checks after it got the lock that the name still is the file it locked.
// The name is never followed as a symbolic link, and only a regular file is
// locked. Returns 0, or 1 when there is no lock to take (the run goes on
// unlocked: its writers will meet the same folder and report it).
int rs_take_lock(const char *name)
{
    int warned = 0;
    for (;;) {
        const int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd < 0) {
            if (errno == ELOOP)
                X_warning("The lock file is a symbolic link: it is not followed, and the run goes on "
                          "without the lock",
                          name);
            return 1;
        }
        struct stat a, b;
        if (fstat(fd, &a) != 0 || !S_ISREG(a.st_mode)) {
            X_warning("The lock file is not a regular file: the run goes on without the lock", name);
            close(fd);
            return 1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (!warned) {
                X_warning("Another run is writing the same result files: waiting until it ends", name);
                warned = 1;
            }
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        if (fstat(fd, &a) == 0 && lstat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            pthread_mutex_lock(&rs_mu);
            rs.lock_fd = fd;
            rs.locked = 1;
            pthread_mutex_unlock(&rs_mu);
            return 0;
        }
        close(fd);
    }
}

// ------------------------------------------------------------- the journal
//
// The journal lists the pairs of one commit: a line with the magic and
// version, a line with the count, per pair the temporary and the destination
// each as "<bytes>:<name>" on a line of its own (a name may hold any byte but
// NUL), and a line "end". It is complete and synced before the first rename,
// and removed after the last, so a journal on disk means a commit that may
// have stopped anywhere in its renames: every temporary it names that still
// exists is renamed over its destination, in order, which is what the
// interrupted run was doing. A journal without its end line was cut before
// any rename (the earlier set is whole) and is removed.

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool put_name(int fd, const char *name)
{
    char len[32];
    const int k = std::snprintf(len, sizeof len, "%zu:", std::strlen(name));
    return write_all(fd, len, (size_t)k) && write_all(fd, name, std::strlen(name)) && write_all(fd, "\n", 1);
}

// Writes and syncs the journal of the current slots; 0, or errno.
int journal_write()
{
    const int fd = open(rs.journal, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    char count[32];
    const int k = std::snprintf(count, sizeof count, "%d\n", rs.n);
    bool ok = write_all(fd, RS_JOURNAL_MAGIC, sizeof RS_JOURNAL_MAGIC - 1) && write_all(fd, count, (size_t)k);
    for (int i = 0; ok && i < rs.n; ++i) ok = put_name(fd, rs.slot[i].tmp) && put_name(fd, rs.slot[i].dst);
    ok = ok && write_all(fd, RS_JOURNAL_END, sizeof RS_JOURNAL_END - 1) && (!rs.sync || fsync(fd) == 0);
    const int e = ok ? 0 : (errno ? errno : EIO);
    close(fd);
    if (!ok) {
        unlink(rs.journal);
        return e;
    }
    if (rs.sync) sync_folder_of(rs.journal);
    return 0;
}

void journal_remove()
{
    if (!rs.journal[0]) return;
    if (unlink(rs.journal) == 0 && rs.sync) sync_folder_of(rs.journal);
}

// Largest journal read: eight pairs of the longest names, with room.
constexpr size_t RS_JOURNAL_MAX = 2 * RS_SLOTS * (RS_PATH + 24) + 64;

// A name "<bytes>:<name>\n" at *p of the journal text; false when malformed.
bool get_name(const char **p, const char *end, char *out, size_t size)
{
    char *stop = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(*p, &stop, 10);
    if (errno || stop == *p || stop >= end || *stop != ':' || n == 0 || n >= size) return false;
    const char *s = stop + 1;
    if ((size_t)(end - s) < n + 1 || s[n] != '\n' || std::memchr(s, '\0', n)) return false;
    std::memcpy(out, s, n);
    out[n] = '\0';
    *p = s + n + 1;
    return true;
}

// A pair may only put a temporary of dst in dst's place: a journal that names
// anything else was not written by this program and renames nothing.
bool pair_sound(const Slot &s)
{
    const size_t nd = std::strlen(s.dst);
    return std::strncmp(s.tmp, s.dst, nd) == 0 && rs_temp_pid(base_of(s.dst), base_of(s.tmp)) > 0;
}

// Reads the journal into pairs; the pair count, 0 when cut short (no end
// line), -1 when it is not a journal of this program.
int journal_read(Slot *pairs)
{
    const int fd = open(rs.journal, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    char text[RS_JOURNAL_MAX + 1];
    ssize_t got = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size <= RS_JOURNAL_MAX) {
        ssize_t r;
        while ((size_t)got < RS_JOURNAL_MAX && (r = read(fd, text + got, RS_JOURNAL_MAX - (size_t)got)) > 0)
            got += r;
    } else {
        got = -1;
    }
    close(fd);
    if (got < 0) return -1;
    text[got] = '\0';
    const char *p = text, *end = text + got;
    const size_t nm = sizeof RS_JOURNAL_MAGIC - 1;
    if ((size_t)got < nm || std::memcmp(p, RS_JOURNAL_MAGIC, nm) != 0) return got == 0 ? 0 : -1;
    p += nm;
    char *stop = nullptr;
    const long n = std::strtol(p, &stop, 10);
    if (stop == p || stop >= end || *stop != '\n') return 0;
    if (n < 1 || n > RS_SLOTS) return -1;
    p = stop + 1;
    for (long i = 0; i < n; ++i) {
        if (!get_name(&p, end, pairs[i].tmp, sizeof pairs[i].tmp) ||
            !get_name(&p, end, pairs[i].dst, sizeof pairs[i].dst))
            return 0;
        if (!pair_sound(pairs[i])) return -1;
    }
    const size_t ne = sizeof RS_JOURNAL_END - 1;
    if ((size_t)(end - p) != ne || std::memcmp(p, RS_JOURNAL_END, ne) != 0) return 0;
    return (int)n;
}

// Completes the commit an earlier run on the same names was stopped in (a
// SIGKILL, a power loss), before this run does anything else, and says so.
void journal_recover()
{
    struct stat st;
    if (lstat(rs.journal, &st) != 0) return;
    Slot pairs[RS_SLOTS];
    const int n = journal_read(pairs);
    char item[RS_PATH + 64];
    if (n <= 0) {
        std::snprintf(item, sizeof item, "%s", rs.journal);
        X_warning(n == 0 ? "Removed the journal of a run stopped before it renamed its results: the earlier "
                           "result files are whole"
                         : "Removed a journal file that this program did not write: nothing renamed",
                  item);
        journal_remove();
        return;
    }
    int renamed = 0;
    for (int i = 0; i < n; ++i) {
        if (lstat(pairs[i].tmp, &st) != 0) continue;
        if (std::rename(pairs[i].tmp, pairs[i].dst) == 0) {
            ++renamed;
            sync_folder_of(pairs[i].dst);
        }
    }
    journal_remove();
    std::snprintf(item, sizeof item, "%s: %d of its %d files renamed now", rs.journal, renamed, n);
    X_warning("Completed the interrupted commit of an earlier run on the same result files", item);
}

// ------------------------------------------------------------- temporaries

// Removes the temporaries of dst's name that a run no longer alive left in
// dst's folder: a process id that no process has, or this run's own id (a
// container gives every run the same one) on a file this run did not make.
// Each is said in a warning; none is a reason to fail.
void remove_stale(const char *dst)
{
    char dir[PATH_MAX];
    folder_of(dst, dir, sizeof dir);
    const char *base = base_of(dst);
    DIR *d = opendir(dir);
    if (!d) return;
    const long me = (long)getpid();
    while (dirent *e = readdir(d)) {
        const long pid = rs_temp_pid(base, e->d_name);
        if (pid <= 0) continue;
        char path[PATH_MAX + sizeof e->d_name + 2];
        std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        bool ours = false;
        for (int i = 0; i < rs.n; ++i) ours = ours || std::strcmp(base_of(rs.slot[i].tmp), e->d_name) == 0;
        const bool dead = pid == me ? !ours : (kill((pid_t)pid, 0) != 0 && errno == ESRCH);
        if (!dead || ours) continue;
        if (unlink(path) == 0)
            X_warning("Removed a temporary result file that an ended run left behind", path);
    }
    closedir(d);
}

// Creates a new temporary for dst with the given mode; its descriptor and
// name, or -1.
int create_temp(const char *dst, mode_t mode, char *tmp, size_t size)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        char tag[RS_TAG + 1];
        random_tag(tag);
        rs_temp_name(dst, (long)getpid(), tag, tmp, size);
        const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// 1 when the key buffer asks for at least one result file.
int rs_writes_anything(const char *ps)
{
    for (int i = 0; files_k[i]; ++i)
        if (files_o[i] == 3 && extr_key(ps, files_k[i])) return 1;
    return 0;
}

// The file name of key as extr_file takes it: the word after the key, else
// the name buffer's default. 0 when the key is absent.
int rs_name(const char *ps, const char *key, Par *par, char **name)
{
    const int k = X_get_key_index(key, files_k);
    if (k < 0 || !extr_key(ps, key)) return 0;
    char bf[X_NAMELEN];
    if (extr_txt(ps, key, bf, sizeof bf) && bf[0]) std::memcpy(par->fbuf[k], bf, std::strlen(bf) + 1);
    *name = par->fbuf[k];
    return 1;
}

// Opens dst directly, as a writer without a result set does.
FILE *rs_open_direct(const char *dst, int *status)
{
    FILE *f = std::fopen(dst, "w");
    *status = f ? 1 : -1;
    return f;
}

// The renames of the slots in order; the index of the first that fails, or -1.
int rename_slots()
{
    for (int i = 0; i < rs.n; ++i)
        if (std::rename(rs.slot[i].tmp, rs.slot[i].dst) != 0) return i;
    return -1;
}

}  // namespace

void rs_temp_name(const char *dst, long pid, const char *tag, char *out, size_t size)
{
    std::snprintf(out, size, "%s%s%ld_%s", dst, RS_TMP_SUFFIX, pid, tag);
}

long rs_temp_pid(const char *base, const char *name)
{
    const size_t nb = std::strlen(base), ns = sizeof RS_TMP_SUFFIX - 1;
    if (std::strncmp(name, base, nb) != 0 || std::strncmp(name + nb, RS_TMP_SUFFIX, ns) != 0) return 0;
    const char *p = name + nb + ns;
    long pid = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits) pid = pid * 10 + (*p - '0');
    if (digits == 0 || pid <= 0) return 0;
    // The earlier form ended at the process id; the present one adds the tag.
    if (*p == '\0') return pid;
    if (*p++ != '_') return 0;
    int n = 0;
    for (; *p && std::strchr(RS_TAG_CHARS, *p); ++p) ++n;
    return *p == '\0' && n == RS_TAG ? pid : 0;
}

int rs_hold(char *templ)
{
    pthread_mutex_lock(&rs_mu);
    int slot = -1;
    for (int i = 0; i < RS_HELD && slot < 0; ++i)
        if (!rs.held[i][0]) slot = i;
    int fd = -1;
    if (slot < 0) {
        errno = EMFILE;
    } else if (std::strlen(templ) >= RS_PATH) {
        errno = ENAMETOOLONG;
    } else if ((fd = mkostemp(templ, O_CLOEXEC)) >= 0) {
        std::snprintf(rs.held[slot], RS_PATH, "%s", templ);
    }
    pthread_mutex_unlock(&rs_mu);
    return fd;
}

void rs_release(const char *path)
{
    pthread_mutex_lock(&rs_mu);
    for (int i = 0; i < RS_HELD; ++i)
        if (rs.held[i][0] && std::strcmp(rs.held[i], path) == 0) rs.held[i][0] = '\0';
    pthread_mutex_unlock(&rs_mu);
}

void rs_signals() { rs_take_signals(); }

int rs_begin(char *ps, Par *par)
{
    rs_take_signals();
    pthread_mutex_lock(&rs_mu);
    rs.active = 1;
    rs.n = 0;
    rs.journal[0] = '\0';
    pthread_mutex_unlock(&rs_mu);
    if (!rs_writes_anything(ps)) return 0;
    const int k = X_get_key_index("-L", files_k);
    if (k < 0) return 0;
    // A log that is a device or a pipe names no folder of results to guard.
    struct stat st;
    if (stat(par->fbuf[k], &st) == 0 && !S_ISREG(st.st_mode)) return 0;
    std::snprintf(rs.lock, sizeof rs.lock, "%s%s", par->fbuf[k], RS_LOCK_SUFFIX);
    std::snprintf(rs.journal, sizeof rs.journal, "%s%s", par->fbuf[k], RS_JOURNAL_SUFFIX);
    rs_take_lock(rs.lock);
    journal_recover();
    return 0;
}

// With a result set, a regular destination (or none yet) is written through
// a temporary; a destination that exists and is not a regular file (a
// device, a pipe) is written directly, since it cannot be replaced. A
// symbolic link is followed, so that its target is what gets replaced.
FILE *rs_open(char *ps, const char *key, Par *par, int *status)
{
    *status = 0;
    char *name = nullptr;
    if (!rs_name(ps, key, par, &name)) return nullptr;
    return rs_open_name(name, status);
}

FILE *rs_open_name(const char *name, int *status)
{
    if (!rs.active) return rs_open_direct(name, status);
    *status = -1;
    char dst[PATH_MAX];
    std::snprintf(dst, sizeof dst, "%s", name);
    struct stat st;
    int exists = lstat(name, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (realpath(name, real)) std::snprintf(dst, sizeof dst, "%s", real);
        exists = stat(dst, &st) == 0;
    }
    // A destination that could not be written in place is not replaced either.
    if (exists && (S_ISDIR(st.st_mode) || access(dst, W_OK) != 0)) return nullptr;
    if (exists && !S_ISREG(st.st_mode)) return rs_open_direct(dst, status);
    pthread_mutex_lock(&rs_mu);
    int fd = -1;
    if (rs.n < RS_SLOTS) {
        remove_stale(dst);
        Slot *s = &rs.slot[rs.n];
        std::snprintf(s->dst, sizeof s->dst, "%s", dst);
        fd = create_temp(dst, 0666, s->tmp, sizeof s->tmp);
        if (fd >= 0) rs.n = rs.n + 1;
    }
    pthread_mutex_unlock(&rs_mu);
    if (fd < 0) return nullptr;
    // The new file takes the permissions of the one it replaces.
    if (exists) fchmod(fd, st.st_mode & 07777);
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return nullptr;
    }
    *status = 1;
    return f;
}

int rs_commit(Par *par)
{
    if (!rs.active) return 0;
    // A signal now waits until the set is renamed whole (the signal thread
    // needs rs_mu).
    pthread_mutex_lock(&rs_mu);
    char msg[2 * RS_PATH + 96];
    int bad = -1, e = 0;
    // The data of every file reaches the disk before any name points at it:
    // a power loss after a rename cannot leave an empty file under a real name.
    // Without the syncs ("Rsy=0") the set is still renamed whole after any
    // stop of the run; a power loss may leave its newest files empty.
    rs.sync = !par->nosync;
    for (int i = 0; i < rs.n && bad < 0 && rs.sync; ++i)
        if ((e = sync_path(rs.slot[i].tmp, false)) != 0) bad = i;
    if (bad >= 0) {
        std::snprintf(msg, sizeof msg, "Cannot sync the result file %s to the disk: %s", rs.slot[bad].tmp,
                      std::strerror(e));
        X_error(par->ie, msg);
    } else {
        if (rs.journal[0] && rs.n > 0 && (e = journal_write()) != 0) {
            std::snprintf(msg, sizeof msg, "%s: %s", rs.journal, std::strerror(e));
            X_warning("Cannot write the journal of the renames: a run killed during them would leave a "
                      "mixed set",
                      msg);
        }
        bad = rename_slots();
        if (bad >= 0) {
            std::snprintf(msg, sizeof msg, "Cannot rename the result file %s to %s: %s", rs.slot[bad].tmp,
                          rs.slot[bad].dst, std::strerror(errno));
            X_error(par->ie, msg);
        }
        // The renames themselves reach the disk: every destination's folder.
        for (int i = 0; i < (bad < 0 ? rs.n : bad) && rs.sync; ++i) sync_folder_of(rs.slot[i].dst);
        journal_remove();
    }
    for (int i = bad < 0 ? rs.n : bad; i < rs.n; ++i) unlink(rs.slot[i].tmp);
    rs.n = 0;
    rs.sync = 1;
    rs_release_lock();
    rs.active = 0;
    pthread_mutex_unlock(&rs_mu);
    return bad >= 0 ? 1 : 0;
}

void rs_abort()
{
    pthread_mutex_lock(&rs_mu);
    rs_remove_temporaries();
    rs_release_lock();
    rs.active = 0;
    pthread_mutex_unlock(&rs_mu);
}
