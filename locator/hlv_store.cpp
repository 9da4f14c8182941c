// The table store of a many-event run: one shared memory object that holds each distinct
// travel-time table once, written by the process that loads the tables and mapped read-only by
// every event process. Exports the routines of hlv_store.h. Depends on the cache's table
// description and the C library only. Tests: tests/store_test.cpp.
#include "hlv_store.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Layout of the object (native byte order; the writer and the readers are
// one program on one machine):
//   0 magic "HLVSTOR" and a 0 byte    8 version (u32)          12 zero (u32)
//  16 tables n (u64)                  24 index offset (u64)     32 object size (u64)
//  40 largest grid (u64)              48 largest need of one event (double)
//  56 zero bytes up to TS_HEAD
// then the tables, each at a multiple of TS_ALIGN, Ng doubles in node order,
// then the index: n entries of 64 bytes, ending at the recorded size. Each
// commit writes the index after the last table and the header; tables added
// later go after that index, so that the last commit stays whole until the
// next one.
static const char TS_MAGIC[8] = {'H', 'L', 'V', 'S', 'T', 'O', 'R', 0};
enum { TO_VER = 8, TO_N = 16, TO_IDX = 24, TO_SIZE = 32, TO_NG = 40, TO_NEED = 48, TO_END = 56 };
// Entries the index starts with; it doubles when full.
constexpr uint64_t TS_CAP0 = 64;

static_assert(sizeof(TsEntry) == 64, "the index entry is 64 bytes");

template <class T> static void put(unsigned char *h, int off, T v) { std::memcpy(h + off, &v, sizeof v); }
template <class T> static T get(const unsigned char *h, int off)
{
    T v;
    std::memcpy(&v, h + off, sizeof v);
    return v;
}

static uint64_t aligned(uint64_t b) { return (b + TS_ALIGN - 1) / TS_ALIGN * TS_ALIGN; }

// Writes all n bytes at offset off; false on any failure.
static bool pwrite_all(int fd, const void *p, uint64_t n, uint64_t off)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, c, n, (off_t)off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= (uint64_t)w;
        off += (uint64_t)w;
    }
    return true;
}

int ts_sink_open(TsSink *s, int fd, uint64_t budget, char *why, size_t wsz)
{
    std::memset(s, 0, sizeof *s);
    s->fd = fd;
    s->end = TS_HEAD;
    s->budget = budget;
    // A store committed by an earlier sink on the object is taken up where it
    // ended; anything after its last commit is written over.
    TsView v;
    char ignored[64];
    const bool resume = ts_map(fd, &v, ignored, sizeof ignored) == 0;
    const uint64_t cap = resume && v.n > TS_CAP0 ? v.n : TS_CAP0;
    s->idx = (TsEntry *)std::calloc((size_t)cap, sizeof(TsEntry));
    if (s->idx && resume) {
        std::memcpy(s->idx, v.idx, (size_t)v.n * sizeof(TsEntry));
        s->n = v.n;
        s->end = aligned(v.size);
        s->max_ng = v.max_ng;
        s->per_event = v.per_event;
        s->committed = 1;
    }
    if (resume) ts_unmap(&v);
    if (!s->idx || (!resume && ::ftruncate(fd, 0) != 0)) {
        std::snprintf(why, wsz, "table store: %s", s->idx ? std::strerror(errno) : "no memory for its index");
        std::free(s->idx);
        s->idx = nullptr;
        return 1;
    }
    s->cap = cap;
    return 0;
}

int ts_sink_has(const TsSink *s, const unsigned char *d, uint64_t Ng)
{
    for (uint64_t i = 0; i < s->n; ++i)
        if (s->idx[i].Ng == Ng && std::memcmp(s->idx[i].digest, d, TC_DIGEST) == 0) return 1;
    return 0;
}

int ts_sink_add(TsSink *s, const TcTable *tb, const double *t, uint32_t flags, char *why, size_t wsz)
{
    if (ts_sink_has(s, tb->digest, tb->Ng)) return 0;
    // The grid was checked against its header before it sized the tables; the
    // bytes are checked against the budget before they grow the object.
    const uint64_t bytes = tb->Ng * sizeof(double);
    if (tb->Ng > (UINT64_MAX - TS_ALIGN) / sizeof(double) || s->end + bytes + (s->n + 1) * sizeof(TsEntry) > s->budget) {
        s->full = 1;
        return 0;
    }
    if (s->n == s->cap) {
        TsEntry *g = (TsEntry *)std::realloc(s->idx, (size_t)(2 * s->cap) * sizeof(TsEntry));
        if (!g) {
            std::snprintf(why, wsz, "table store: no memory for its index (%llu tables)", (unsigned long long)s->n);
            return 1;
        }
        s->idx = g;
        s->cap *= 2;
    }
    if (!pwrite_all(s->fd, t, bytes, s->end)) {
        std::snprintf(why, wsz, "table store: a table of %llu bytes cannot be written (%s)",
                      (unsigned long long)bytes, std::strerror(errno));
        return 1;
    }
    TsEntry *e = &s->idx[s->n++];
    std::memset(e, 0, sizeof *e);
    std::memcpy(e->digest, tb->digest, TC_DIGEST);
    e->Ng = tb->Ng;
    e->off = s->end;
    e->it = tb->it;
    e->flags = flags;
    e->err = tb->err;
    s->end = aligned(s->end + bytes);
    s->committed = 0;
    return 0;
}

void ts_sink_event(TsSink *s, uint64_t Ng, double bytes)
{
    if (Ng > s->max_ng) s->max_ng = Ng, s->committed = 0;
    if (bytes > s->per_event) s->per_event = bytes, s->committed = 0;
}

int ts_sink_commit(TsSink *s, char *why, size_t wsz)
{
    if (s->committed) return 0;
    const uint64_t ib = s->n * sizeof(TsEntry);
    unsigned char h[TS_HEAD];
    std::memset(h, 0, sizeof h);
    std::memcpy(h, TS_MAGIC, sizeof TS_MAGIC);
    put<uint32_t>(h, TO_VER, TS_VERSION);
    put<uint64_t>(h, TO_N, s->n);
    put<uint64_t>(h, TO_IDX, s->end);
    put<uint64_t>(h, TO_SIZE, s->end + ib);
    put<uint64_t>(h, TO_NG, s->max_ng);
    put<double>(h, TO_NEED, s->per_event);
    if (!pwrite_all(s->fd, s->idx, ib, s->end) || ::ftruncate(s->fd, (off_t)(s->end + ib)) != 0 ||
        !pwrite_all(s->fd, h, sizeof h, 0)) {
        std::snprintf(why, wsz, "table store: its index cannot be written (%s)", std::strerror(errno));
        return 1;
    }
    // The next table goes after this index, which stays the store's until
    // the next commit.
    s->end = aligned(s->end + ib);
    s->committed = 1;
    return 0;
}

void ts_sink_free(TsSink *s)
{
    std::free(s->idx);
    s->idx = nullptr;
    s->n = s->cap = 0;
}

// Refuses the mapped object with the offset and reason.
static int refuse(TsView *v, char *why, size_t wsz, uint64_t off, const char *what)
{
    std::snprintf(why, wsz, "table store, byte %llu: %s", (unsigned long long)off, what);
    ts_unmap(v);
    return 1;
}

int ts_map(int fd, TsView *v, char *why, size_t wsz)
{
    std::memset(v, 0, sizeof *v);
    v->fd = -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        std::snprintf(why, wsz, "table store: %s", std::strerror(errno));
        return 1;
    }
    const uint64_t size = (uint64_t)st.st_size;
    if (size < TS_HEAD) {
        std::snprintf(why, wsz, "table store, byte %llu: shorter than its header (%llu bytes)",
                      (unsigned long long)size, (unsigned long long)TS_HEAD);
        return 1;
    }
    void *m = ::mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        std::snprintf(why, wsz, "table store: cannot be mapped (%s)", std::strerror(errno));
        return 1;
    }
    v->base = static_cast<const unsigned char *>(m);
    v->size = v->mapped = size;
    v->fd = fd;
    const unsigned char *h = v->base;
    static const unsigned char zero[TS_HEAD - TO_END] = {0};
    if (std::memcmp(h, TS_MAGIC, sizeof TS_MAGIC) != 0) return refuse(v, why, wsz, 0, "not a table store (wrong magic)");
    if (get<uint32_t>(h, TO_VER) != TS_VERSION) return refuse(v, why, wsz, TO_VER, "layout version unknown");
    if (get<uint32_t>(h, TO_VER + 4) != 0 || std::memcmp(h + TO_END, zero, sizeof zero) != 0)
        return refuse(v, why, wsz, TO_END, "unused header bytes are not zero");
    const uint64_t n = get<uint64_t>(h, TO_N), io = get<uint64_t>(h, TO_IDX);
    // A sink stopped after its last commit may have written tables beyond
    // the recorded size; the store is what its last commit recorded.
    const uint64_t used = get<uint64_t>(h, TO_SIZE);
    if (used < TS_HEAD || used > size) return refuse(v, why, wsz, TO_SIZE, "recorded size beyond the object's");
    if (io < TS_HEAD || io % TS_ALIGN != 0 || io > used || n > (used - io) / sizeof(TsEntry) ||
        io + n * sizeof(TsEntry) != used)
        return refuse(v, why, wsz, TO_IDX, "index outside the object");
    v->idx = reinterpret_cast<const TsEntry *>(v->base + io);
    for (uint64_t i = 0; i < n; ++i) {
        const TsEntry *e = &v->idx[i];
        const uint64_t at = io + i * sizeof(TsEntry);
        if (e->off < TS_HEAD || e->off % TS_ALIGN != 0 || e->off > io || e->Ng > (io - e->off) / sizeof(double))
            return refuse(v, why, wsz, at, "table outside the tables' part of the object");
    }
    v->n = n;
    v->size = used;
    v->max_ng = get<uint64_t>(h, TO_NG);
    v->per_event = get<double>(h, TO_NEED);
    return 0;
}

void ts_unmap(TsView *v)
{
    if (v->base) ::munmap(const_cast<unsigned char *>(v->base), (size_t)v->mapped);
    std::memset(v, 0, sizeof *v);
    v->fd = -1;
}

const double *ts_enter(const TsView *v, const TsEntry *e)
{
    const unsigned char *src = v->base + e->off;
#ifdef MADV_POPULATE_READ
    madvise(const_cast<unsigned char *>(src), (size_t)aligned(e->Ng * sizeof(double)), MADV_POPULATE_READ);
#endif
    return reinterpret_cast<const double *>(src);
}

const double *ts_find(const TsView *v, const unsigned char *d, uint64_t Ng, TsEntry *e)
{
    if (!v || !v->base) return nullptr;
    for (uint64_t i = 0; i < v->n; ++i) {
        const TsEntry *x = &v->idx[i];
        if (x->Ng != Ng || std::memcmp(x->digest, d, TC_DIGEST) != 0) continue;
        if (e) *e = *x;
        return reinterpret_cast<const double *>(v->base + x->off);
    }
    return nullptr;
}
