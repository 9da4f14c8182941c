// The run's result set, written whole or not at all: each writer fills a
// temporary beside its file; when all have succeeded the temporaries are renamed
// in stage order, while a failure or SIGINT, SIGTERM, SIGHUP removes them and
// leaves the previous set. One lock per set keeps two runs apart. Exports rs_begin,
// rs_open, rs_commit, rs_abort, rs_temp_name and check_results; depends on POSIX
// and the file table only. Tests: tests/results_e2e_test.cpp.
#define X_MODULE "hlvS_4a"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hlv_4.h"

namespace {

// Longest temporary name: a destination path, the suffix and a process id.
constexpr size_t RS_PATH = PATH_MAX + 32;

// Writers of one run: the four output stages (one slot each, with room).
constexpr int RS_SLOTS = 8;

// Suffix of a temporary: the destination's name, ".tmp" and the process id,
// so that it is recognisably temporary, lies in the destination's folder
// (rename within one file system is atomic) and is the run's own.
const char RS_TMP_SUFFIX[] = ".tmp";

// Suffix of the lock file, added to the log's name.
const char RS_LOCK_SUFFIX[] = ".lock";

// One temporary and the name it replaces. The names are written before the
// file is created and the slot counted after, so the signal handler, which
// may run at any moment, only ever unlinks complete names.
struct Slot {
    char tmp[RS_PATH];
    char dst[PATH_MAX];
};

// The state of the run's result set. It is static because the signal handler
// must reach it without arguments and without allocating; only the main
// thread changes it.
struct ResultSet {
    int active;                    // 1 between rs_begin and the end of the run
    Slot slot[RS_SLOTS];           // temporaries in stage order
    volatile sig_atomic_t n;       // slots in use
    char lock[RS_PATH];            // lock file name
    int lock_fd;                   // its descriptor while held, else -1
    volatile sig_atomic_t locked;  // 1 while the lock is held
};
ResultSet rs = {0, {}, 0, {}, -1, 0};

// Signals that end a run and must not leave temporaries behind.
const int RS_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: unlink() of names prepared in advance, then the signal
// again with its default action, so that the exit status is the signal's.
void rs_on_signal(int sig)
{
    const int n = rs.n;
    for (int i = 0; i < n; ++i) unlink(rs.slot[i].tmp);
    if (rs.locked) unlink(rs.lock);
    signal(sig, SIG_DFL);
    raise(sig);
}

void rs_install_signals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = rs_on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : RS_SIGNALS) sigaddset(&sa.sa_mask, s);
    for (int s : RS_SIGNALS) {
        struct sigaction old;
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &sa, nullptr);
    }
    // A file-size limit makes a write fail (EFBIG) instead of killing the
    // process, so that the writer reports it and the temporaries go.
    signal(SIGXFSZ, SIG_IGN);
}

void rs_block_signals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : RS_SIGNALS) sigaddset(&set, s);
    sigprocmask(how, &set, nullptr);
}

// Takes the lock on name, waiting for another run that holds it. A run that
// finishes removes its lock file while it still holds the lock, so a waiter
// checks after it got the lock that the name still is the file it locked.
// Returns 0, or 1 when the lock file cannot be created (the run goes on
// unlocked: its writers will meet the same folder and report it).
int rs_take_lock(const char *name)
{
    int warned = 0;
    for (;;) {
        const int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return 1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (!warned) {
                X_warning("Another run is writing the same result files: waiting until it ends", name);
                warned = 1;
            }
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        struct stat a, b;
        if (fstat(fd, &a) == 0 && stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            rs.lock_fd = fd;
            rs.locked = 1;
            return 0;
        }
        close(fd);
    }
}

void rs_release_lock()
{
    if (!rs.locked) return;
    unlink(rs.lock);
    rs.locked = 0;
    close(rs.lock_fd);
    rs.lock_fd = -1;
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

}  // namespace

void rs_temp_name(const char *dst, long pid, char *out, size_t size)
{
    std::snprintf(out, size, "%s%s%ld", dst, RS_TMP_SUFFIX, pid);
}

int rs_begin(char *ps, Par *par)
{
    rs.active = 1;
    rs.n = 0;
    rs_install_signals();
    if (!rs_writes_anything(ps)) return 0;
    const int k = X_get_key_index("-L", files_k);
    if (k < 0) return 0;
    // A log that is a device or a pipe names no folder of results to guard.
    struct stat st;
    if (stat(par->fbuf[k], &st) == 0 && !S_ISREG(st.st_mode)) return 0;
    std::snprintf(rs.lock, sizeof rs.lock, "%s%s", par->fbuf[k], RS_LOCK_SUFFIX);
    rs_take_lock(rs.lock);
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
    if (rs.n >= RS_SLOTS) return nullptr;
    Slot *s = &rs.slot[rs.n];
    std::snprintf(s->dst, sizeof s->dst, "%s", dst);
    rs_temp_name(dst, (long)getpid(), s->tmp, sizeof s->tmp);
    rs.n = rs.n + 1;
    const int fd = open(s->tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        rs.n = rs.n - 1;
        return nullptr;
    }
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
    // A signal now would leave a part of the set renamed: it waits until the
    // set is complete.
    rs_block_signals(SIG_BLOCK);
    int bad = -1;
    for (int i = 0; i < rs.n && bad < 0; ++i)
        if (std::rename(rs.slot[i].tmp, rs.slot[i].dst) != 0) bad = i;
    if (bad >= 0) {
        char msg[2 * RS_PATH + 64];
        std::snprintf(msg, sizeof msg, "Cannot rename the result file %s to %s: %s", rs.slot[bad].tmp,
                      rs.slot[bad].dst, std::strerror(errno));
        X_error(par->ie, msg);
        for (int i = bad; i < rs.n; ++i) unlink(rs.slot[i].tmp);
    }
    rs.n = 0;
    rs_release_lock();
    rs.active = 0;
    rs_block_signals(SIG_UNBLOCK);
    return bad >= 0 ? 1 : 0;
}

void rs_abort()
{
    rs_block_signals(SIG_BLOCK);
    for (int i = 0; i < rs.n; ++i) unlink(rs.slot[i].tmp);
    rs.n = 0;
    rs_release_lock();
    rs.active = 0;
    rs_block_signals(SIG_UNBLOCK);
}

// ======================================================= the last check
//
// Nothing that is not a finite number is written as a result: the figures
// of the log, the residua, the densities and the scan rows are checked once
// the density is built, and the first one that is not finite ends the run.
// Before that, what the computation had to give up is said on the console.

namespace {

// A value of the results and what the files call it.
struct Figure {
    const char *name;
    double v;
};

// hint_cp > 0: the misfit of every node overflowed at that Cp, which is
// what made the figure what it is.
int rs_refuse(const char *what, double v, double hint_cp)
{
    char msg[256];
    int n = std::snprintf(msg, sizeof msg, "Result is not a finite number: %s = %g", what, v);
    if (hint_cp > 0 && n > 0 && (size_t)n < sizeof msg)
        std::snprintf(msg + n, sizeof msg - (size_t)n,
                      " (the misfit overflows at every node: Cp= %g is too small for these data)", hint_cp);
    X_error(1, msg);
    return 1;
}

int rs_check_figures(const Figure *f, int n, double hint_cp)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(f[i].v)) return rs_refuse(f[i].name, f[i].v, hint_cp);
    return 0;
}

int rs_check_array(const char *what, const double *a, size_t n)
{
    if (!a) return 0;
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(a[i])) {
            char item[160];
            std::snprintf(item, sizeof item, "%s[%zu]", what, i);
            return rs_refuse(item, a[i], 0.0);
        }
    return 0;
}

// The estimates of one record as the log and the residua file show them.
int rs_check_pdf(const char *label, const Pdf *p, const Data *d)
{
    char nm[24][64];
    const char *what[] = {"S(m)_min", "Log(Z)", "Entropy (H)", "Fisher_info", "R_ml", "R_av", "X_ml",
                          "Y_ml", "Z_ml", "X_av", "Y_av", "Z_av", "To_ml", "To_av", "E_xx", "E_yy",
                          "E_zz", "R_xy", "R_xz", "R_yz", "D_To_ml", "D_To_av"};
    const double val[] = {p->Sa,     p->Z,      p->H,      p->F,      p->Rms_ml, p->Rms_av,
                          p->mll[0], p->mll[1], p->mll[2], p->avr[0], p->avr[1], p->avr[2],
                          p->To_ml,  p->To_av,  p->var[0], p->var[1], p->var[2], p->var[3],
                          p->var[4], p->var[5], p->Eo_ml,  p->Eo_av};
    Figure f[24];
    const int n = (int)(sizeof val / sizeof val[0]);
    for (int i = 0; i < n; ++i) {
        std::snprintf(nm[i], sizeof nm[i], "%s of %s", what[i], label);
        f[i] = {nm[i], val[i]};
    }
    // An infinite smallest misfit is the cause of every other figure's fault.
    if (rs_check_figures(f, n, std::isinf(p->Sa) ? d->cp : 0.0)) return 1;
    const size_t ns = (size_t)(d->Ns > 0 ? d->Ns : 0);
    const struct {
        const char *name;
        const double *a;
    } arrays[] = {{"TT_ml", p->TT_mll}, {"TT_avr", p->TT_avr}, {"R_ml", p->rmll}, {"R_av", p->ravr}};
    char an[64];
    for (const auto &a : arrays) {
        std::snprintf(an, sizeof an, "%s of %s, station index", a.name, label);
        if (rs_check_array(an, a.a, ns)) return 1;
    }
    std::snprintf(an, sizeof an, "density of %s, value", label);
    return rs_check_array(an, p->pdf, (size_t)p->Np);
}

// The degradations of the density stage, said aloud.
void rs_warnings(const Data *d)
{
    char item[160];
    if (d->fif < 0) {
        std::snprintf(item, sizeof item, "Fisher information reported as 0 (Fi=%d)", d->fid);
        X_warning("Skipped F calculation: (memory exhausted)", item);
    }
    static const char *axis[3] = {"X", "Y", "Z"};
    char axes[16] = "";
    for (int a = 0; a < 3; ++a)
        if (std::isfinite(d->psxyz.var[a]) && pdf_axis_collapsed(d, &d->psxyz, a)) {
            if (axes[0]) std::strcat(axes, ", ");
            std::strcat(axes, axis[a]);
        }
    if (axes[0]) {
        std::snprintf(item, sizeof item, "along %s: E_xx= %g E_yy= %g E_zz= %g", axes, d->psxyz.var[0],
                      d->psxyz.var[1], d->psxyz.var[2]);
        X_warning("The density lies within one node (spread below the grid's resolution): "
                  "its correlations with that axis are reported as 0",
                  item);
    }
}

}  // namespace

int check_results(const Data *d)
{
    rs_warnings(d);
    if (rs_check_pdf("p(xyz)", &d->psxyz, d)) return 1;
    if (d->im) {
        const struct {
            const char *label;
            const Pdf *p;
        } marg[] = {{"p(x)", &d->psx},   {"p(y)", &d->psy},   {"p(z)", &d->psz},
                    {"p(xy)", &d->psxy}, {"p(xz)", &d->psxz}, {"p(yz)", &d->psyz}};
        for (const auto &m : marg)
            if (rs_check_pdf(m.label, m.p, d)) return 1;
    }
    // The refined answer ("Lrf=1") is written beside the nodal one.
    if (d->lrf && rs_check_pdf("refined p(xyz)", &d->psr, d)) return 1;
    for (int r = 0; d->lrf && d->Cpr && r < d->CpN; ++r) {
        const CPR *q = &d->Cpr[r];
        const Figure f[] = {{"Xrf of a Cp curves row", q->x}, {"Yrf of a Cp curves row", q->y},
                            {"Zrf of a Cp curves row", q->z}, {"Trf of a Cp curves row", q->t},
                            {"Rrf of a Cp curves row", q->R}};
        if (rs_check_figures(f, 5, 0.0)) return 1;
    }
    // Cp from the data ("Cpa=") writes its block and the scan's ln Z_N.
    if (d->cpa) {
        const CpaFit *k = &d->cfit;
        const Figure f[] = {{"Cp from the data (#K2)", k->cp}, {"Log(Z_N) (#K5)", k->lnzn},
                            {"sigma(ln Cp) (#K4)", k->slc}, {"E_p[S_L] (#K7)", k->es}};
        if (rs_check_figures(f, 4, 0.0)) return 1;
        for (int r = 0; d->Czn && r < d->CpN; ++r) {
            const Figure z[] = {{"ZN of a Cp curves row", d->Czn[r]}};
            if (rs_check_figures(z, 1, d->Cps[r].Cp)) return 1;
        }
    }
    for (int r = 0; r < d->CpN; ++r) {
        const CPS *c = &d->Cps[r];
        const double col[] = {c->Cp, c->H, c->Z, c->F, c->R, c->x, c->y, c->z, c->t, c->ex, c->ey, c->ez};
        static const char *cn[] = {"Cp", "H", "Z", "F", "R", "Xml", "Yml", "Zml", "T", "Ex", "Ey", "Ez"};
        for (int i = 0; i < 12; ++i)
            if (!std::isfinite(col[i])) {
                char item[96];
                std::snprintf(item, sizeof item, "%s of Cp curves row %d (Cp= %g)", cn[i], r + 1, c->Cp);
                return rs_refuse(item, col[i], std::isfinite(c->Z) ? 0.0 : c->Cp);
            }
    }
    return 0;
}
