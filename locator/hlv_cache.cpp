// Travel-time table cache (file key "-T", a folder): each station's table is stored under
// the digest of all that determines it and read back by later runs instead of being solved.
// Exports the routines of hlv_cache.h: tc_key, tc_lookup, tc_mem_need, tc_store, tc_log and
// the file level tc_model_digest/tc_digest/tc_name/tc_write/tc_read/tc_check. Depends on
// hlv_4.h, the solver's settings record, local update and fixed start times, and xxHash.
// Tests: tests/cache_test.cpp; speed: bench/cache_bench.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "hlv_4.h"
#include "hlv_cache.h"

// ------------------------------------------------------------------ digest

// Appends the bytes of one value to the record being serialised.
template <class T> static void put(std::string &r, T v)
{
    r.append(reinterpret_cast<const char *>(&v), sizeof v);
}

// Everything that determines a table, in one record: the format version, the
// grid, the digest of the node velocities, then the solver, its settings and
// the source as that solver places it, all three from the solver's settings
// record. Doubles enter by their bits, so any change of a value, however
// small, is another table.
static std::string tc_record(const FsmSettings *set, const unsigned char *model)
{
    std::string r;
    put<uint32_t>(r, TC_VERSION);
    r.append(reinterpret_cast<const char *>(set->grid), FSM_SET_GRID);
    r.append(reinterpret_cast<const char *>(model), TC_DIGEST);
    r.append(reinterpret_cast<const char *>(set->solve), (size_t)set->nsolve);
    return r;
}

static void digest_of(const void *p, size_t n, unsigned char *out)
{
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits(p, n));
    std::memcpy(out, c.digest, TC_DIGEST);
}

void tc_model_digest(const double *v, uint64_t Ng, unsigned char *out)
{
    digest_of(v, (size_t)Ng * sizeof(double), out);
}

void tc_digest(const FsmSettings *set, const unsigned char *model, unsigned char *out)
{
    const std::string r = tc_record(set, model);
    digest_of(r.data(), r.size(), out);
}

void tc_name(const unsigned char *digest, char *name)
{
    char *p = name;
    for (int b = 0; b < TC_DIGEST; ++b) p += std::sprintf(p, "%02x", digest[b]);
    std::strcpy(p, TC_SUFFIX);
}

// ------------------------------------------------------------ file format

// Header layout (TC_HEAD bytes, native byte order, the rest zero):
//   0 magic "HLVTTAB" and a 0 byte     8 version (u32)   12 byte-order word (u32)
//  16 Nx, Ny, Nz (u32 each)             28 solver iterations (i32)
//  32 Ng (u64)                          40 last change of the solve (double)
//  48 digest of the settings (16 B)     64 XXH3-64 checksum of bytes 0..63 and the values
//  72 zero bytes up to 128
// then Ng doubles, the travel times in node order n = i + Nx*(j + Ny*k).
static const char TC_MAGIC[8] = {'H', 'L', 'V', 'T', 'T', 'A', 'B', 0};
constexpr uint32_t TC_BOM = 0x01020304u;
enum { OFF_VER = 8, OFF_BOM = 12, OFF_DIM = 16, OFF_IT = 28, OFF_NG = 32, OFF_ERR = 40,
       OFF_DIG = 48, OFF_SUM = 64, OFF_PAD = 72 };

// Permissions of a stored table before the umask: readable by every user
// the folder lets in, writable by its owner only.
constexpr mode_t TC_FILE_MODE = 0644;
// The cache folder is made private to its owner; widening it is the owner's choice.
constexpr mode_t TC_DIR_MODE = 0700;
// Others than the owner may write a file or folder with these bits.
constexpr mode_t TC_OTHERS_WRITE = S_IWGRP | S_IWOTH;

// Work units of reading one node of a table (X_omp_team): its 8 bytes
// copied, checksummed and range-checked.
constexpr uint64_t TC_WORK_NODE = 4;

static uint64_t checksum(const unsigned char *head, const double *t, uint64_t Ng)
{
    XXH3_state_t st;
    XXH3_64bits_reset(&st);
    XXH3_64bits_update(&st, head, OFF_SUM);
    XXH3_64bits_update(&st, t, (size_t)Ng * sizeof(double));
    return XXH3_64bits_digest(&st);
}

template <class T> static void set(unsigned char *h, int off, T v) { std::memcpy(h + off, &v, sizeof v); }
template <class T> static T get(const unsigned char *h, int off)
{
    T v;
    std::memcpy(&v, h + off, sizeof v);
    return v;
}

// Writes all n bytes; false on any failure.
static bool write_all(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= (size_t)w;
    }
    return true;
}

// Reads up to n bytes; the count read (short only at the end of the file).
static size_t read_all(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, c + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
}

int tc_write(const char *dir, const TcTable *tb, const double *t, char *why, size_t wsz)
{
    unsigned char h[TC_HEAD];
    std::memset(h, 0, sizeof h);
    std::memcpy(h, TC_MAGIC, sizeof TC_MAGIC);
    set<uint32_t>(h, OFF_VER, TC_VERSION);
    set<uint32_t>(h, OFF_BOM, TC_BOM);
    set<uint32_t>(h, OFF_DIM, (uint32_t)tb->Nx);
    set<uint32_t>(h, OFF_DIM + 4, (uint32_t)tb->Ny);
    set<uint32_t>(h, OFF_DIM + 8, (uint32_t)tb->Nz);
    set<int32_t>(h, OFF_IT, tb->it);
    set<uint64_t>(h, OFF_NG, tb->Ng);
    set<double>(h, OFF_ERR, tb->err);
    std::memcpy(h + OFF_DIG, tb->digest, TC_DIGEST);
    set<uint64_t>(h, OFF_SUM, checksum(h, t, tb->Ng));

    // A table is written under a unique temporary name and renamed into
    // place: on a shared folder another run sees either no table or a whole
    // one, and two runs storing the same table both leave a complete file.
    char name[TC_NAMELEN];
    tc_name(tb->digest, name);
    std::string final_path = std::string(dir) + "/" + name;
    std::string tmp = final_path + ".XXXXXX";
    // Held by the result set, so that an ending signal removes it too.
    int fd = rs_hold(&tmp[0]);
    if (fd < 0) {
        std::snprintf(why, wsz, "%s: cannot create a temporary file (%s)", final_path.c_str(),
                      std::strerror(errno));
        return 1;
    }
    // mkstemp makes the file private to its owner; a shared cache is read by
    // every user the folder lets in, as a file made by open would be.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, TC_FILE_MODE & ~mask) == 0;
    ok = ok && write_all(fd, h, sizeof h) && write_all(fd, t, (size_t)tb->Ng * sizeof(double));
    // The values reach the disk before the name points at them.
    ok = ok && ::fsync(fd) == 0;
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && std::rename(tmp.c_str(), final_path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) ::unlink(tmp.c_str());
    rs_release(tmp.c_str());
    if (!ok) {
        std::snprintf(why, wsz, "%s: cannot be written (%s)", final_path.c_str(), std::strerror(e));
        return 1;
    }
    // And the rename reaches it as well.
    const int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

int tc_read(const char *dir, TcTable *tb, double *t, char *why, size_t wsz)
{
    char name[TC_NAMELEN];
    tc_name(tb->digest, name);
    const std::string path = std::string(dir) + "/" + name;
    const char *p = path.c_str();
    // Non-blocking, so that a FIFO or a device planted under a table's name
    // is refused by its type instead of holding the run at the open.
    int fd = ::open(p, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return TC_MISS;
        if (errno == ELOOP)
            std::snprintf(why, wsz, "%s: a symbolic link, not followed", p);
        else
            std::snprintf(why, wsz, "%s: cannot be opened (%s)", p, std::strerror(errno));
        return TC_BAD;
    }
    const uint64_t want = (uint64_t)TC_HEAD + tb->Ng * sizeof(double);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const char *kind = S_ISDIR(st.st_mode)   ? "a folder"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                         : "not a regular file";
        std::snprintf(why, wsz, "%s: %s, not a table file", p, kind);
        ::close(fd);
        return TC_BAD;
    }
    tb->shared = (st.st_mode & TC_OTHERS_WRITE) != 0;
    unsigned char h[TC_HEAD];
    static const unsigned char zero[TC_HEAD - OFF_PAD] = {0};
    const size_t nh = read_all(fd, h, sizeof h);
    int r = TC_BAD;
    if (nh < sizeof h) {
        std::snprintf(why, wsz, "%s, byte %zu: header cut short (%d bytes expected)", p, nh, TC_HEAD);
    } else if (std::memcmp(h, TC_MAGIC, sizeof TC_MAGIC) != 0) {
        std::snprintf(why, wsz, "%s, byte 0: not a travel-time table (wrong magic)", p);
    } else if (get<uint32_t>(h, OFF_VER) != TC_VERSION) {
        std::snprintf(why, wsz, "%s, byte %d: format version %u unknown (this program reads %u)", p,
                      OFF_VER, get<uint32_t>(h, OFF_VER), TC_VERSION);
    } else if (get<uint32_t>(h, OFF_BOM) != TC_BOM) {
        std::snprintf(why, wsz, "%s, byte %d: written with another byte order", p, OFF_BOM);
    } else if (get<uint32_t>(h, OFF_DIM) != (uint32_t)tb->Nx || get<uint32_t>(h, OFF_DIM + 4) != (uint32_t)tb->Ny ||
               get<uint32_t>(h, OFF_DIM + 8) != (uint32_t)tb->Nz || get<uint64_t>(h, OFF_NG) != tb->Ng) {
        std::snprintf(why, wsz, "%s, byte %d: dimensions %u x %u x %u, the grid has %d x %d x %d", p, OFF_DIM,
                      get<uint32_t>(h, OFF_DIM), get<uint32_t>(h, OFF_DIM + 4), get<uint32_t>(h, OFF_DIM + 8),
                      tb->Nx, tb->Ny, tb->Nz);
    } else if (std::memcmp(h + OFF_DIG, tb->digest, TC_DIGEST) != 0) {
        std::snprintf(why, wsz, "%s, byte %d: digest of the settings differs from its name", p, OFF_DIG);
    } else if (std::memcmp(h + OFF_PAD, zero, sizeof zero) != 0) {
        std::snprintf(why, wsz, "%s, byte %d: unused header bytes are not zero", p, OFF_PAD);
    } else {
        const size_t bytes = (size_t)tb->Ng * sizeof(double);
        const size_t nd = read_all(fd, t, bytes);
        char extra;
        if (nd < bytes) {
            std::snprintf(why, wsz, "%s, byte %llu: values cut short (%llu bytes expected)", p,
                          (unsigned long long)(TC_HEAD + nd), (unsigned long long)want);
        } else if (read_all(fd, &extra, 1) != 0) {
            std::snprintf(why, wsz, "%s, byte %llu: data beyond the table's end", p, (unsigned long long)want);
        } else if (checksum(h, t, tb->Ng) != get<uint64_t>(h, OFF_SUM)) {
            std::snprintf(why, wsz, "%s, byte %d: checksum does not match the values", p, OFF_SUM);
        } else {
            tb->it = get<int32_t>(h, OFF_IT);
            tb->err = get<double>(h, OFF_ERR);
            r = TC_HIT;
        }
    }
    ::close(fd);
    return r;
}

// ------------------------------------------------------------ table check

// Relative room of the bounds near the source: the local update is monotone
// in its neighbours but for the rounding of its square roots.
constexpr double TC_ROOM = 1e-12;

static int refuse(char *why, size_t wsz, const char *path, const char *fmt, double a, double b, uint64_t n)
{
    char what[256];
    std::snprintf(what, sizeof what, fmt, (unsigned long long)n, a, b);
    std::snprintf(why, wsz, "%s, %s", path, what);
    return 1;
}

// The candidate of the local update at node (i, j, k) from its neighbours'
// times, not lowered to the node's own: the node's neighbourhood is copied
// with the node itself at +infinity (an axis as the solver sees it there:
// one node, the next only, the previous only, or both).
static double local_candidate(const double *t, const int *N, const int *idx, double f)
{
    int lo[3], n3[3], at[3];
    for (int a = 0; a < 3; ++a) {
        const int hi = N[a] < 2 ? idx[a] : (idx[a] + 1 < N[a] ? idx[a] + 1 : idx[a]);
        lo[a] = N[a] < 2 ? idx[a] : (idx[a] > 0 ? idx[a] - 1 : idx[a]);
        n3[a] = hi - lo[a] + 1;
        at[a] = idx[a] - lo[a];
    }
    double loc[27];
    for (int c = 0; c < n3[2]; ++c)
        for (int b = 0; b < n3[1]; ++b)
            for (int a = 0; a < n3[0]; ++a)
                loc[a + n3[0] * (b + n3[1] * c)] =
                    t[(uint64_t)(lo[0] + a) + (uint64_t)N[0] * ((uint64_t)(lo[1] + b) + (uint64_t)N[1] * (uint64_t)(lo[2] + c))];
    const unsigned long nk = (unsigned long)at[0] + (unsigned long)n3[0] * ((unsigned long)at[1] + (unsigned long)n3[1] * at[2]);
    loc[nk] = INFINITY;
    return fsm_sweep3D_I(at[0], at[1], at[2], nk, n3[0], n3[1], n3[2], f, loc);
}

// The node-source sweeps: 0 at the source node; each face neighbour at most
// the step h / v from it (its first update saw the source) and at least its
// local update from its neighbours now (a time only ever falls, and it was
// the update of larger neighbours), or the initial time where that is lower.
static int check_basic(const Fsm *fsm, const double *v, const double *src, const TcTable *tb,
                       const double *t, const char *path, char *why, size_t wsz)
{
    const int N[3] = {fsm->Nx, fsm->Ny, fsm->Nz};
    const int c[3] = {X_x2iL(src[0], fsm->dx, fsm->xm, fsm->Nx), X_x2iL(src[1], fsm->dy, fsm->ym, fsm->Ny),
                      X_x2iL(src[2], fsm->dz, fsm->zm, fsm->Nz)};
    const uint64_t st[3] = {1, (uint64_t)N[0], (uint64_t)N[0] * (uint64_t)N[1]};
    const uint64_t n0 = c[0] * st[0] + c[1] * st[1] + c[2] * st[2];
    if (t[n0] != 0.0)
        return refuse(why, wsz, path, "node %llu: travel time %.17g at the source, where the solver puts %g", t[n0], 0.0, n0);
    if (tb->it < 1) return 0;
    for (int a = 0; a < 3; ++a)
        for (int d = -1; d <= 1; d += 2) {
            int idx[3] = {c[0], c[1], c[2]};
            idx[a] += d;
            if (idx[a] < 0 || idx[a] >= N[a]) continue;
            const uint64_t n = n0 + (d > 0 ? st[a] : 0 - st[a]);
            const double f = fsm->dx / v[n];
            if (t[n] > f * (1.0 + TC_ROOM))
                return refuse(why, wsz, path, "node %llu: travel time %.17g beside the source, more than the step %.17g from it", t[n], f, n);
            const double cand = local_candidate(t, N, idx, f);
            const double lo = cand < fsm->tm ? cand : fsm->tm;
            if (t[n] < lo * (1.0 - TC_ROOM))
                return refuse(why, wsz, path, "node %llu: travel time %.17g beside the source, less than the update %.17g of its neighbours", t[n], lo, n);
        }
    return 0;
}

// The factored sweeps: the start times of the source's cell, bit for bit.
static int check_factored(const Fsm *fsm, const double *v, const double *src, const double *t,
                          const char *path, char *why, size_t wsz)
{
    unsigned long node[8];
    double T[8];
    const int m = FSM_fac_fixed(fsm, v, src, node, T);
    for (int b = 0; b < m; ++b)
        if (t[node[b]] != T[b])
            return refuse(why, wsz, path, "node %llu: travel time %.17g in the source's cell, where the solver fixes %.17g",
                          t[node[b]], T[b], node[b]);
    return 0;
}

int tc_check(const Fsm *fsm, const double *v, const double *src, const TcTable *tb, const double *t,
             const char *path, char *why, size_t wsz)
{
    const int itmax = fsm->itMax > 0 ? fsm->itMax : 0;
    // The factored second order adds the iterations of its two phases.
    const int itlim = fsm->so == FSM_SO_FAC2 ? 2 * itmax : itmax;
    char what[160];
    if (tb->it < 0 || tb->it > itlim) {
        std::snprintf(what, sizeof what, "byte %d: iteration count %d outside 0..%d (Fit= %d)", OFF_IT, tb->it,
                      itlim, fsm->itMax);
        std::snprintf(why, wsz, "%s, %s", path, what);
        return 1;
    }
    // A figure that is not finite is named, not printed: the log lists this
    // warning, and holds no such figure.
    if (!std::isfinite(tb->err)) {
        std::snprintf(what, sizeof what, "byte %d: last change not a finite number", OFF_ERR);
        std::snprintf(why, wsz, "%s, %s", path, what);
        return 1;
    }
    if (!(tb->err == -1.0 || tb->err >= 0.0)) {
        std::snprintf(what, sizeof what, "byte %d: last change %g, neither -1 nor a number >= 0", OFF_ERR,
                      tb->err);
        std::snprintf(why, wsz, "%s, %s", path, what);
        return 1;
    }
    const double tm = fsm->tm;
    for (uint64_t n = 0; n < tb->Ng; ++n) {
        if (!std::isfinite(t[n]))
            return refuse(why, wsz, path, "node %llu: travel time not a finite number", 0.0, 0.0, n);
        if (!(t[n] >= 0.0 && t[n] <= tm))
            return refuse(why, wsz, path, "node %llu: travel time %g outside [0, Ftm= %g]", t[n], tm, n);
    }
    return fsm->so == FSM_SO_BASIC ? check_basic(fsm, v, src, tb, t, path, why, wsz)
                                   : check_factored(fsm, v, src, t, path, why, wsz);
}

// ------------------------------------------------------------------ stages

// The table description of station s: grid and the digest of its settings.
static void station_table(const Data *dat, int s, TcTable *tb)
{
    const double src[3] = {dat->xs[s], dat->ys[s], dat->zs[s]};
    FsmSettings set;
    FSM_plan_settings(&dat->plan, src, &set);
    tb->Nx = dat->Nx;
    tb->Ny = dat->Ny;
    tb->Nz = dat->Nz;
    tb->Ng = dat->Ng;
    tb->it = 0;
    tb->err = -1;
    tb->shared = 0;
    tc_digest(&set, dat->ttc.model, tb->digest);
}

// The folder of "-T": created when absent (one level, private to its
// owner), refused when it is something else or cannot be made; a folder
// that others may write is warned about, since whoever writes it chooses
// the tables every run reads.
static int open_folder(const char *dir, int ie)
{
    struct stat sb;
    if (::mkdir(dir, TC_DIR_MODE) != 0 && errno != EEXIST) {
        char msg[320];
        std::snprintf(msg, sizeof msg, "Cannot create the table cache folder (-T) %s: %s", dir,
                      std::strerror(errno));
        X_error(ie, msg);
        return 1;
    }
    if (::stat(dir, &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        char msg[320];
        std::snprintf(msg, sizeof msg, "The table cache (-T) %s is not a folder", dir);
        X_error(ie, msg);
        return 1;
    }
    if (sb.st_mode & TC_OTHERS_WRITE)
        X_warning("Travel-time cache: others than its owner may write the folder, and so choose the tables "
                  "this run reads (they are checked, but a table forged with care passes)",
                  dir);
    else if (sb.st_uid != ::geteuid())
        X_warning("Travel-time cache: the folder belongs to another user, who chooses the tables this run "
                  "reads (they are checked, but a table forged with care passes)",
                  dir);
    return 0;
}

int tc_key(const char *ps, Par *par)
{
    par->tc_dir[0] = '\0';
    if (!extr_key(ps, tc_k[0])) return 0;
    extr_txt(ps, tc_k[0], par->tc_dir, sizeof par->tc_dir);
    if (par->tc_dir[0] != '\0') return 0;
    X_error(par->ie, "The table cache key -T needs a folder name (-Tfolder)");
    return 1;
}

// One station's look-up: the files are read in parallel, one station at a
// time per thread (the reads and the first touch of the tables' pages are
// most of a warm run's modelling); the outcomes are counted and warned about
// afterwards, in station order, on the main thread.
struct TcLook {
    TcTable tb;      // the station's table description
    int res;         // TC_HIT, TC_MISS or TC_BAD
    int stored;      // 1: the hit came from a many-event run's store
    char why[512];   // the reason of TC_BAD
};

double tc_mem_need(const Data *dat)
{
    if (!dat->par || dat->par->tc_dir[0] == '\0') return 0.0;
    const double Ns = dat->Ns > 0 ? (double)dat->Ns : 0.0;
    return Ns * (1.0 + (double)sizeof(TcLook));  // the hits, the look-ups
}

// A station's table taken from the many-event run's store, when it holds
// it: in an event run its stored times are marked as the source the
// modelling converts the run's table from (*from), in one pass that reads
// the store and writes the table; the loading run, which keeps no values,
// only marks it. TC_HIT or TC_MISS.
static int from_store(const TsJob *job, TcLook *lk, const double **from)
{
    if (job->sink) return ts_sink_has(job->sink, lk->tb.digest, lk->tb.Ng) ? TC_HIT : TC_MISS;
    TsEntry e;
    if (!ts_find(job->view, lk->tb.digest, lk->tb.Ng, &e)) return TC_MISS;
    *from = ts_enter(job->view, &e);
    lk->tb.it = e.it;
    lk->tb.err = e.err;
    lk->tb.shared = (e.flags & TS_SHARED) != 0;
    return TC_HIT;
}

// The store takes every table the loading run read from the cache; a
// table it cannot take is solved by each event that needs it.
static void to_sink(const Par *par, const TcTable *tb, const double *t)
{
    if (!par->job || !par->job->sink) return;
    char why[256];
    if (ts_sink_add(par->job->sink, tb, t, tb->shared ? TS_SHARED : 0, why, sizeof why) != 0)
        X_warning("Many events: a table stays out of the store", why);
}

int tc_lookup(char *, Par *par, Data *dat)
{
    TTC *c = &dat->ttc;
    const TsJob *job = par->job;
    const bool cache = par->tc_dir[0] != '\0';
    if (!cache && !job) return 0;
    if (cache) {
        std::snprintf(c->dir, sizeof c->dir, "%s", par->tc_dir);
        if (open_folder(c->dir, par->ie)) return 1;
    }
    const int Ns = dat->Ns > 0 ? dat->Ns : 0;
    c->hit = (unsigned char *)X_alloc((size_t)Ns, 1, nullptr);
    if (!c->hit) {
        X_error(1, "Cannot allocate memory for the table cache");
        return 1;
    }
    c->on = cache;
    if (job && job->view) {
        c->from = (const double **)X_alloc((size_t)Ns, sizeof(double *), nullptr);
        if (!c->from) {
            X_error(1, "Cannot allocate memory for the table cache");
            return 1;
        }
        for (int s = 0; s < Ns; ++s) c->from[s] = nullptr;
    }
    tc_model_digest(dat->v, dat->Ng, c->model);
    TcLook *lk = (TcLook *)X_alloc((size_t)Ns, sizeof(TcLook), nullptr);
    if (!lk) {
        X_error(1, "Cannot allocate memory for the table cache");
        return 1;
    }
    // A table the store holds is the table the cache or the solver gives, to
    // the bit: it counts as read from the cache in a run with one, as solved
    // in a run without. At most a thread per table, and one for the tables of
    // a tiny grid. The loading run of a many-event run first marks what the
    // store holds, a search of its index: the team then starts only when a
    // table is left to read, not for each event the store serves (15 waking
    // threads took 1 to 8 ms an event on a loaded machine, one 0.15 ms).
    const bool marked = job && job->sink;
    int left = Ns;
    if (marked) {
        left = 0;
        for (int s = 0; s < Ns; ++s) {
            lk[s].why[0] = '\0';
            station_table(dat, s, &lk[s].tb);
            lk[s].res = from_store(job, &lk[s], nullptr);
            lk[s].stored = lk[s].res == TC_HIT;
            left += lk[s].res != TC_HIT && cache;
        }
    }
    const int want = X_omp_team((uint64_t)left * dat->Ng, TC_WORK_NODE), team = want < left ? want : (left > 0 ? left : 1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)  // each station is one whole file; a thread owns its station
    for (int s = 0; s < Ns; ++s) {
        if (!marked) {
            lk[s].why[0] = '\0';
            station_table(dat, s, &lk[s].tb);
            lk[s].res = job ? from_store(job, &lk[s], c->from ? &c->from[s] : nullptr) : TC_MISS;
            lk[s].stored = lk[s].res == TC_HIT;
        }
        if (lk[s].res == TC_HIT || !cache) continue;
        lk[s].res = tc_read(c->dir, &lk[s].tb, dat->tt[s], lk[s].why, sizeof lk[s].why);
        if (lk[s].res != TC_HIT) continue;
        const double src[3] = {dat->xs[s], dat->ys[s], dat->zs[s]};
        char name[TC_NAMELEN];
        tc_name(lk[s].tb.digest, name);
        const std::string path = std::string(c->dir) + "/" + name;
        const Fsm *f = dat->plan.fsm;
        if (tc_check(f, f->v, src, &lk[s].tb, dat->tt[s], path.c_str(), lk[s].why, sizeof lk[s].why))
            lk[s].res = TC_BAD;
    }
    int shared = 0, first_shared = -1, held = 0;
    for (int s = 0; s < Ns; ++s) {
        if (cache && lk[s].res == TC_HIT && lk[s].tb.shared && shared++ == 0) first_shared = s;
        c->hit[s] = lk[s].res == TC_HIT;
        if (lk[s].res == TC_HIT) {
            dat->it[s] = lk[s].tb.it;
            dat->err[s] = lk[s].tb.err;
            ++held;
            if (!lk[s].stored) to_sink(par, &lk[s].tb, dat->tt[s]);
        } else if (lk[s].res == TC_BAD) {
            X_warning("Travel-time cache: unusable table, solved again and replaced", lk[s].why);
        }
    }
    if (shared) {
        char name[TC_NAMELEN], item[X_NAMELEN + 96];
        tc_name(lk[first_shared].tb.digest, name);
        std::snprintf(item, sizeof item, "%s/%s%s (%d table%s)", c->dir, name, shared > 1 ? " and more" : "", shared,
                      shared == 1 ? "" : "s");
        X_warning("Travel-time cache: others than its owner may write a table this run reads", item);
    }
    X_free(lk, (size_t)Ns, sizeof(TcLook), nullptr);
    c->nread = cache ? held : 0;
    c->nsolved = Ns - held;
    return 0;
}

void tc_store(Data *dat)
{
    const TTC *c = &dat->ttc;
    if (!c->hit) return;
    char why[512];
    for (int s = 0; s < dat->Ns; ++s) {
        if (c->hit[s]) continue;
        TcTable tb;
        station_table(dat, s, &tb);
        tb.it = dat->it[s];
        tb.err = dat->err[s];
        if (c->on && tc_write(c->dir, &tb, dat->tt[s], why, sizeof why) != 0)
            X_warning("Travel-time cache: table not stored", why);
        to_sink(dat->par, &tb, dat->tt[s]);
    }
}

void tc_log(FILE *fo, const Data *dat)
{
    const TTC *c = &dat->ttc;
    if (!c->on) return;
    std::fprintf(fo, "\n TABLE CACHE\n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " #T1 Folder         : %s \n", c->dir);
    std::fprintf(fo, " #T2 Tables read    : %d \n", c->nread);
    std::fprintf(fo, " #T3 Tables solved  : %d \n", c->nsolved);
}
