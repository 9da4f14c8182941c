// Shared utilities of the program: console messages, the key buffer with its
// value extractors, the file table and file opening by key, key listings, and
// the coordinate-to-node helpers of a regular grid axis.
// Exports the routines of mero3D_3.h; depends on nothing of the locator or the
// solver. Tests: tests/keybuf_test.cpp, tests/driver_e2e_test.cpp (console),
// tests/listings_e2e_test.cpp (listings).
#include "mero3D_3.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------- allocation

// Test support (tests/alloc_fault.h): when set to n > 0, the n-th call of
// X_alloc or X_alloc_aligned from then on returns null, once, so that a test
// can reach the path a failed allocation takes. One relaxed load per call
// otherwise.
static std::atomic<long> x_alloc_fail_countdown{0};

// The huge page of x86-64 Linux, and the smallest array X_alloc puts on them.
constexpr size_t X_HUGE_PAGE = (size_t)2 << 20;

void X_alloc_fail_nth(long n) { x_alloc_fail_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed); }

void *X_alloc(size_t count, size_t size, double *mem_gb)
{
    if (x_alloc_fail_countdown.load(std::memory_order_relaxed) > 0 &&
        x_alloc_fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1)
        return nullptr;
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    size_t bytes = count * size;
    void *p = nullptr;
    if (bytes >= X_HUGE_PAGE) {
        // A large array (a table, a density) on huge pages where the system
        // grants them: its first touch then costs one fault per 2 MB instead
        // of one per 4 KB (a quarter of a warm catalogue event's time went
        // to those faults). Only the pages change, never the values.
        p = std::aligned_alloc(X_HUGE_PAGE, (bytes + X_HUGE_PAGE - 1) / X_HUGE_PAGE * X_HUGE_PAGE);
        if (p) madvise(p, bytes, MADV_HUGEPAGE);
    }
    if (!p) p = std::malloc(bytes ? bytes : 1);
    if (p && mem_gb) *mem_gb += (double)bytes / X_GIGA;
    return p;
}

void *X_alloc_aligned(size_t count, size_t size, size_t align, double *mem_gb)
{
    if (x_alloc_fail_countdown.load(std::memory_order_relaxed) > 0 &&
        x_alloc_fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1)
        return nullptr;
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    const size_t bytes = count * size;
    // aligned_alloc wants a size that is a multiple of the alignment
    const size_t whole = bytes ? bytes : 1;
    if (whole > SIZE_MAX - (align - 1)) return nullptr;
    void *p = std::aligned_alloc(align, (whole + align - 1) / align * align);
    if (p && mem_gb) *mem_gb += (double)bytes / X_GIGA;
    return p;
}

void X_free(void *p, size_t count, size_t size, double *mem_gb)
{
    if (!p) return;
    std::free(p);
    if (mem_gb) *mem_gb -= (double)(count * size) / X_GIGA;
}

// ---------------------------------------------------------------- memory

// MemAvailable is the kernel's estimate of what can be allocated now without
// swapping (free memory plus the caches it can drop); the physical memory,
// which other processes share, is only the fallback where it is missing.
double X_mem_available()
{
    const char *hook = std::getenv(X_MEMAVAIL_TEST_HOOK);
    if (hook && *hook) {
        char *end = nullptr;
        const double gb = std::strtod(hook, &end);
        if (end != hook && gb >= 0) return gb * X_GIGA;
    }
    if (FILE *f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        double kb = -1;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %lf kB", &kb) == 1) break;
        std::fclose(f);
        if (kb >= 0) return kb * 1024.0;
    }
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? (double)pages * (double)size : 0.0;
}

// ---------------------------------------------------------------- console

// Width of the progress label field; shorter labels are padded with dots.
constexpr int X_LABEL_WIDTH = 22;

void X_progressI(int vf, const char *mes)
{
    if (vf) {
        int n = (int)std::strlen(mes);
        std::fprintf(stderr, " %-s", mes);
        for (; n < X_LABEL_WIDTH; ++n) std::fputc('.', stderr);
    }
    std::fflush(stderr);
}

void X_progressC(int vf, const char *mes)
{
    if (vf) std::fprintf(stderr, " %s\n", mes);
    std::fflush(stderr);
}

void X_progressE(int vf)
{
    if (vf) std::fprintf(stderr, " OK\n");
    std::fflush(stderr);
}

void X_progressF(int vf)
{
    if (vf) std::fprintf(stderr, "\n===============================\n");
}

void X_progressU(int vf, const char *label, const char *mes)
{
    if (!vf) return;
    std::fputc('\r', stderr);
    X_progressI(vf, label);
    std::fprintf(stderr, " %s", mes);
    std::fflush(stderr);
}

void X_progressL(int vf, const char *mes)
{
    if (vf) std::fprintf(stderr, "%s ", mes);
    std::fflush(stderr);
}

// Counts the calls of X_opening_banner made with vf set: the banner is
// printed on the first only.
static int banner_calls = 0;

void X_banner_reset() { banner_calls = 0; }

void X_opening_banner(int vf, const char *tx1, const char *tx2)
{
    if (!vf) return;
    if (banner_calls++ == 0) {
        std::fprintf(stderr, "\n===============================");
        std::fprintf(stderr, "\n     *** %s ver %s   ***", tx1, tx2);
        std::fprintf(stderr, "\n===============================\n");
    }
}

void X_closure_banner(int vf, time_t tb, time_t te)
{
    if (!vf) return;
    std::fprintf(stderr, "\n===============================");
    std::fprintf(stderr, "\n  Finished in %.0f sec", std::difftime(te, tb));
    std::fprintf(stderr, "\n===============================\n");
}

void X_error_mod(const char *module, int ef, const char *erm)
{
    if (ef == 0)
        std::fprintf(stderr, "\n *** ERROR *** %s\n", erm);
    else if (ef == 1)
        std::fprintf(stderr, "\n *** ERROR in %s  \n *** %s\n", module, erm);
    std::fflush(stderr);
}

void X_error_ctx_mod(const char *module, int ef, const char *erm, const char *ctx)
{
    char m[2 * X_TXTHOLD + 256];
    size_t n = std::strlen(erm);
    std::snprintf(m, sizeof m, "%s%s<< %s >>", erm, n && erm[n - 1] == ' ' ? "" : " ", ctx);
    X_error_mod(module, ef, m);
}

void X_shown(const char *w, char *out, size_t n)
{
    if (n == 0) return;
    size_t k = 0;
    for (; w[k] && k + 1 < n; ++k) out[k] = std::isprint((unsigned char)w[k]) ? w[k] : '?';
    out[k] = '\0';
    if (w[k] && k >= 3) std::memcpy(out + k - 3, "...", 3);
}

X_warn_fn X_warn_note = nullptr;

void X_warning(const char *tx1, const char *tx2)
{
    std::fprintf(stderr, "\n *** WARNING *** \n    %s\n    << %s >>\n", tx1, tx2);
    std::fflush(stderr);
    if (X_warn_note) X_warn_note(tx1, tx2);
}

static void critical_block(const char *func, int line, const char *module)
{
    std::printf("\n << CRITICAL ERROR IN: \n    -> FUNCTION: %s\n    -> LINE:     %d\n"
                "    -> FILE:     %s\n >>\n",
                func, line, module);
    std::fflush(stdout);
}

void X_critical(const char *func, int line, const char *module)
{
    X_error_mod(module, 1, "Memory allocation problem");
    critical_block(func, line, module);
}

void X_critical_bytes(const char *func, int line, const char *module, double bytes)
{
    char ctx[64];
    std::snprintf(ctx, sizeof ctx, "%.0f bytes asked for", bytes);
    X_error_ctx_mod(module, 1, "Memory allocation problem", ctx);
    critical_block(func, line, module);
}

// ---------------------------------------------------------------- key buffer

int X_online_arg(char *ps, int argc, char **argv)
{
    size_t len = std::strlen(ps), add = 0;
    for (int i = 0; i < argc; ++i) add += std::strlen(argv[i]) + 1;
    if (len + add >= X_KEYBUF) return 1;
    for (int i = 0; i < argc; ++i) {
        size_t n = std::strlen(argv[i]);
        std::memcpy(ps + len, argv[i], n);
        len += n;
        ps[len++] = ' ';
    }
    ps[len] = '\0';
    return 0;
}

// Candidate position of the value of key: right after the key, or after one
// colon that directly follows it; null when the key is absent or a blank or a
// line end follows (no value).
static const char *value_position(const char *ps, const char *key)
{
    const char *p = std::strstr(ps, key);
    if (!p) return nullptr;
    const char *c = p + std::strlen(key);
    if (*c == ':') ++c;
    // A carriage return right before the line end is the line end of a file
    // saved with Windows line ends: a bare key there has no value, as before
    // "\n", instead of taking the next line's first word as its value.
    if (*c == ' ' || *c == '\n' || (c[0] == '\r' && c[1] == '\n')) return nullptr;
    return c;
}

// Start and length of the word at c, skipping leading white space of any kind
// (so the word may come from the following line).
static const char *value_word(const char *c, size_t *n)
{
    while (*c && std::isspace((unsigned char)*c)) ++c;
    const char *e = c;
    while (*e && !std::isspace((unsigned char)*e)) ++e;
    *n = (size_t)(e - c);
    return c;
}

const char *extr_txt(const char *ps, const char *key, char *bf, size_t bfsize)
{
    bf[0] = '\0';
    const char *c = value_position(ps, key);
    if (!c) return nullptr;
    size_t n;
    const char *w = value_word(c, &n);
    if (n >= bfsize) n = bfsize - 1;
    std::memcpy(bf, w, n);
    bf[n] = '\0';
    return c;
}

size_t extr_len(const char *ps, const char *key)
{
    const char *c = value_position(ps, key);
    if (!c) return 0;
    size_t n;
    value_word(c, &n);
    return n;
}

char *extr_val(const char *ps, const char *key, char *bf, size_t bfsize)
{
    if (!extr_txt(ps, key, bf, bfsize)) return nullptr;
    if (bf[0]) return bf;
    std::fprintf(stderr, "\n *** WARNING **** No value associated to %s\n", key);
    std::fflush(stderr);
    if (X_warn_note) X_warn_note("No value associated to", key);
    return nullptr;
}

int extr_key(const char *ps, const char *key) { return std::strstr(ps, key) ? 1 : 0; }

int X_int_word(const char *w, int *out)
{
    const char *c = w + (*w == '+' || *w == '-');
    if (!*c) return 0;
    for (; *c; ++c)
        if (*c < '0' || *c > '9') return 0;
    errno = 0;
    long v = std::strtol(w, nullptr, 10);
    if (errno || v < INT_MIN || v > INT_MAX) return 0;
    if (out) *out = (int)v;
    return 1;
}

int X_real_word(const char *w, double *out)
{
    char *e;
    double v = std::strtod(w, &e);
    if (e == w || *e != '\0') return 0;
    if (out) *out = v;
    return 1;
}

// One typed extractor for every conversion: the word goes through a holder of
// X_VALHOLD characters and is converted as formatted input does.
template <typename T>
static int extr_typed(const char *ps, const char *key, const char *fmt, T *dest)
{
    char bf[X_VALHOLD];
    if (!extr_val(ps, key, bf, sizeof bf)) return 0;
    T v;
    if (std::sscanf(bf, fmt, &v) != 1) return 0;
    *dest = v;
    return 1;
}

int extr_char(const char *ps, const char *key, char *c) { return extr_typed(ps, key, "%c", c); }
int extr_float(const char *ps, const char *key, double *d) { return extr_typed(ps, key, "%lf", d); }
int extr_int(const char *ps, const char *key, int *i) { return extr_typed(ps, key, "%d", i); }
int extr_uint(const char *ps, const char *key, unsigned int *u) { return extr_typed(ps, key, "%u", u); }
int extr_lint(const char *ps, const char *key, long *l) { return extr_typed(ps, key, "%ld", l); }
int extr_ulint(const char *ps, const char *key, unsigned long *u) { return extr_typed(ps, key, "%lu", u); }

int X_file_par(char *ps, const char *key, int of)
{
    if (extr_len(ps, key) >= X_NAMELEN) {
        X_error(0, "Parameter file name (-P) is longer than 127 characters");
        return -1;
    }
    char fname[X_NAMELEN] = "";
    int st = 0;
    errno = 0;
    FILE *fi = extr_file(ps, key, of, fname, &st);
    if (st == 0) return 0;
    // A parameter file that is named but cannot be read is refused: a run
    // without it would go on with every default and give a confident answer.
    char ctx[X_NAMELEN + 128];
    if (!fi) {
        if (!fname[0])
            std::snprintf(ctx, sizeof ctx, "no name attached to %s: write %sname, without a blank", key, key);
        else
            std::snprintf(ctx, sizeof ctx, "%s: %s", fname, errno ? std::strerror(errno) : "not a readable file");
        X_error_in(0, "Failed open/read (-P) file:", ctx);
        return -1;
    }
    // The holder keeps its last byte for the terminator: a file that fills it
    // does not fit.
    char *text = (char *)X_alloc(X_KEYBUF, 1, nullptr);
    if (!text) {
        std::fclose(fi);
        X_CRITICAL("X_file_par", X_MODULE_NAME);
        return -1;
    }
    size_t n = std::fread(text, 1, X_KEYBUF, fi);
    int bad = std::ferror(fi);
    std::fclose(fi);
    if (bad) {
        X_free(text, X_KEYBUF, 1, nullptr);
        std::snprintf(ctx, sizeof ctx, "%s: a read error", fname);
        X_error_in(0, "Failed open/read (-P) file:", ctx);
        return -1;
    }
    if (n >= X_KEYBUF) {
        X_free(text, X_KEYBUF, 1, nullptr);
        X_error(0, "Parameter file (-P) is longer than the key buffer (16047 bytes)");
        return -1;
    }
    text[n] = '\0';
    size_t len = std::strlen(ps), add = std::strlen(text);
    if (len + 1 + add >= X_KEYBUF) {
        X_free(text, X_KEYBUF, 1, nullptr);
        X_error(0, "Command line and parameter file (-P) do not fit into the key buffer (16048 bytes)");
        return -1;
    }
    ps[len] = ' ';
    std::memcpy(ps + len + 1, text, add + 1);
    X_free(text, X_KEYBUF, 1, nullptr);
    return 1;
}

// ---------------------------------------------------------------- file table

void X_set_file_defaults(const char **files_k, const char **files_s, const int *files_o,
                         char **names, const char *dname)
{
    for (int i = 0; files_k[i]; ++i) {
        if (files_o[i] < 0)
            names[i][0] = '\0';
        else
            std::snprintf(names[i], X_NAMELEN, "%s.%s", dname, files_s[i]);
    }
}

void X_set_file_names(const char *ps, const char **files_k, const char **, const int *,
                      char **names, const char *)
{
    char bf[X_NAMELEN];
    for (int i = 0; files_k[i]; ++i) {
        if (!extr_key(ps, files_k[i])) continue;
        extr_txt(ps, files_k[i], bf, sizeof bf);
        if (bf[0]) std::memcpy(names[i], bf, std::strlen(bf) + 1);
    }
}

int X_get_key_index(const char *key, const char **list)
{
    for (int i = 0; list[i]; ++i)
        if (std::strcmp(key, list[i]) == 0) return i;
    return -1;
}

// Open mode text of a file-table mode (its absolute value), or null.
static const char *open_mode_text(int of)
{
    switch (of < 0 ? -of : of) {
    case 1: return "r";
    case 2: return "rb";
    case 3: return "w";
    case 4: return "a";
    case 6: return "wb";
    case 8: return "ab";
    default: return nullptr;
    }
}

FILE *extr_file(const char *ps, const char *key, int of, char *fname, int *i)
{
    *i = 0;
    if (!extr_key(ps, key)) return nullptr;
    char bf[X_NAMELEN];
    if (extr_txt(ps, key, bf, sizeof bf)) {
        if (bf[0]) std::memcpy(fname, bf, std::strlen(bf) + 1);
        if (of < 0) of = -of;
    } else if (of < 0) {
        fname[0] = '\0';
        return nullptr;
    }
    *i = 1;
    const char *mode = open_mode_text(of);
    if (!mode) {
        *i = -1;
        return nullptr;
    }
    FILE *f = std::fopen(fname, mode);
    if (!f) {
        *i = -1;
        return nullptr;
    }
    // A directory opens for reading on this system but yields no data.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        *i = -1;
        return nullptr;
    }
    return f;
}

void f_close(FILE *fi)
{
    if (fi) std::fclose(fi);
}

int f_close_checked(FILE *fo)
{
    if (!fo) return 1;
    int bad = std::fflush(fo) != 0 || std::ferror(fo);
    if (std::fclose(fo) != 0) bad = 1;
    return bad ? 1 : 0;
}

// ---------------------------------------------------------------- listings

void X_help(FILE *fo, const char *x_txt, const char **x_k, const char **x_d)
{
    std::fprintf(fo, "------ %s ------\n", x_txt);
    for (int i = 0; x_k[i]; ++i) std::fprintf(fo, "  %-5s %s\n", x_k[i], x_d[i]);
}

void X_IO_info(FILE *fo, const char *dname, const int *o, const char **key, const char **ext,
               char **name)
{
    std::fprintf(fo, "I/O file structure:\n");
    std::fprintf(fo, " key  type   mode/auto  [default]       name    \n");
    std::fprintf(fo, "................................................\n");
    char def[2 * X_NAMELEN];
    for (int i = 0; key[i]; ++i) {
        int m = o[i] < 0 ? -o[i] : o[i];
        const char *type = (m == 2 || m == 6 || m == 8) ? "BIN  " : "ASCII";
        char acc = (m == 1 || m == 2) ? 'R' : (m == 3 || m == 6) ? 'W' : (m == 4 || m == 8) ? 'A' : '?';
        std::snprintf(def, sizeof def, "%s.%s", dname, ext[i]);
        std::fprintf(fo, " %-3s  %5s    %c/%c      [%s]     %s\n", key[i], type, acc,
                     o[i] < 0 ? '-' : '+', def, name[i][0] ? name[i] : " ---");
    }
}

void X_key_listF(const char *ps, const char **lst, FILE *fo, int N)
{
    char bf[X_TXTHOLD];
    for (int i = 0; lst[i]; ++i) {
        extr_txt(ps, lst[i], bf, sizeof bf);
        char mark = extr_key(ps, lst[i]) ? '*' : ' ';
        if (N == 1)
            std::fprintf(fo, " |%c| %-4s ==> %-10s  \n", mark, lst[i], bf);
        else if (N > 1 && i % N < N - 1)
            std::fprintf(fo, " |%c| %-4s %-10s ", mark, lst[i], bf);
        else
            std::fprintf(fo, " |%c| %-4s %-10s \n", mark, lst[i], bf);
    }
}

void X_key_listX(const char *ps, const char **lst, FILE *fo, int N)
{
    for (int i = 0; lst[i]; ++i) {
        if (!extr_key(ps, lst[i])) continue;
        if (N != 0 && i % N == N - 1)
            std::fprintf(fo, " %-3s\n", lst[i]);
        else
            std::fprintf(fo, " %-3s", lst[i]);
    }
    std::fprintf(fo, "\n");
}

void X_keytab_help(FILE *fo, const X_keytab *t) { X_help(fo, t->title, t->k, t->d); }

// The layouts are those of the two listing routines: one key a line, the set
// switches in a row, three keys to a line.
void X_keytab_list(const char *ps, const X_keytab *t, FILE *fo)
{
    if (t->list == X_KL_SET)
        X_key_listX(ps, t->k, fo, 0);
    else
        X_key_listF(ps, t->k, fo, t->list == X_KL_LINES ? 1 : 3);
}

int X_key_is_text(int type) { return type == X_KT_TEXT || type == X_KT_FILE || type == X_KT_FOLDER; }

void X_key(const char **key, char **list, int *n)
{
    for (int i = 0; key[i]; ++i) std::strcpy(list[(*n)++], key[i]);
}

// ---------------------------------------------------------------- grid axis

// Node coordinates i*dx + xm increase monotonically with i (dx > 0), so the
// searches below start from the quotient estimate and correct it by steps:
// the result equals that of a plain search from i = 0 in O(1) time.
int X_x2iL(double xc, double dx, double xm, int Nx)
{
    if (Nx <= 0 || !(dx > 0) || !(xc >= xm)) return 0;
    double q = std::floor((xc - xm) / dx);
    long i = q >= (double)(Nx - 1) ? Nx - 1 : (q < 0 ? 0 : (long)q);
    while (i > 0 && (double)i * dx + xm > xc) --i;
    while (i + 1 < Nx && (double)(i + 1) * dx + xm <= xc) ++i;
    return (int)i;
}

int X_x2i(double xc, const double *xg, int Nx)
{
    if (Nx <= 0) return 0;
    for (int i = 0; i < Nx; ++i)
        if (xg[i] >= xc) return i;
    return Nx;
}

int X_x2iB(double xc, double dx, double xm, int Nx)
{
    if (Nx <= 0 || !(xc > xm) || !(dx > 0)) return 0;
    double q = std::ceil((xc - xm) / dx) - 1;
    long i = q >= (double)(Nx - 1) ? Nx - 1 : (q < 0 ? 0 : (long)q);
    while (i > 0 && !((double)i * dx + xm < xc)) --i;
    while (i + 1 < Nx && (double)(i + 1) * dx + xm < xc) ++i;
    return (int)i;
}

// Smallest i >= 0 with i*dx + xm >= xc, at most limit.
static long first_at_or_above(double xc, double dx, double xm, long limit)
{
    if (!(xc > xm) || !(dx > 0)) return 0;
    double q = std::ceil((xc - xm) / dx);
    long i = q >= (double)limit ? limit : (q < 0 ? 0 : (long)q);
    while (i > 0 && (double)(i - 1) * dx + xm >= xc) --i;
    while (i < limit && (double)i * dx + xm < xc) ++i;
    return i;
}

int X_x2iC(double xc, double dx, double xm, int Nx)
{
    if (Nx <= 0) return 0;
    return (int)first_at_or_above(xc, dx, xm, Nx);
}

int X_x2iR(double xc, double dx, double xm, int)
{
    return (int)first_at_or_above(xc, dx, xm, INT_MAX);
}

int set_range(int Nm, double ib, double *mL, double *mU, const double *ma, double lo, double up)
{
    for (int m = 0; m < Nm; ++m) {
        if (ib > 0) {
            double a = ma[m] * (1 - ib), b = ma[m] * (1 + ib);
            if (a == b) {
                a = lo;
                b = up;
            }
            mL[m] = a < b ? a : b;
            mU[m] = a < b ? b : a;
        } else if (ib == 0) {
            mL[m] = lo;
            mU[m] = up;
        } else {
            mL[m] = ma[m] - std::fabs(ib);
            mU[m] = ma[m] + std::fabs(ib);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- version

void UTx_ver(char *ven, char *ver)
{
    std::strcpy(ven, "_utils:");
    std::strcpy(ver, "3a ");
}

void UT_ver(char *ver) { std::strcpy(ver, "3a "); }
