// The table store of a many-event run: travel-time tables held once in a shared memory
// object, filled by one process (ts_sink_*) and read by the event processes (ts_map, ts_find)
// under the digests that also name the tables of the cache. Exports the TsEntry/TsView/TsSink
// records and their routines; depends on the cache's table description and the C library only.
// Tests: tests/store_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hlv_cache.h"

// Version word of the store's layout; a reader refuses every other value.
constexpr uint32_t TS_VERSION = 1;
// Bytes before the first table: the header, padded to a page so that every
// table starts on a page of its own.
constexpr uint64_t TS_HEAD = 4096;
// Each table starts on a multiple of this many bytes (a page).
constexpr uint64_t TS_ALIGN = 4096;

// Flags of an entry.
enum { TS_SHARED = 1 };  // the cache file it was read from may be written by others than its owner

// One table of the store, in the index that follows the last table.
struct TsEntry {
    unsigned char digest[TC_DIGEST];  // the table's digest (tc_digest), its name in the cache
    uint64_t Ng;                      // its nodes
    uint64_t off;                     // byte offset of its Ng travel times in the store
    int32_t it;                       // iterations of its solve
    uint32_t flags;                   // TS_SHARED
    double err;                       // last change measure of its solve (-1: no iteration)
    unsigned char pad[16];            // zero; the entry is 64 bytes
};

// The store mapped read-only by an event process.
struct TsView {
    const unsigned char *base;  // the mapping; null when there is no store
    uint64_t size;              // bytes of the store (its last commit)
    uint64_t mapped;            // bytes mapped (the object's, at least size)
    int fd;                     // the object (not owned), kept open while events run
    uint64_t n;                 // tables
    const TsEntry *idx;         // their entries, n
    uint64_t max_ng;            // the largest grid of the events that were set up [nodes]
    double per_event;           // the largest memory need of one such event [bytes]
};

// The store being filled by the process that loads the tables: the tables go
// into the object as they come, the index is kept here and written at the end.
struct TsSink {
    int fd;                 // the shared memory object
    uint64_t end;           // bytes written so far (the next table's offset, aligned)
    uint64_t budget;        // the largest size the store may reach [bytes]
    TsEntry *idx;           // entries, n of cap
    uint64_t n, cap;
    uint64_t max_ng;        // as TsView
    double per_event;       // as TsView
    int full;               // 1 once a table was left out for the budget
    int committed;          // 1 when the object's header and index hold all of the above
};

// A sink over the object fd that stops taking tables when the store would
// exceed budget bytes: it goes on from the store the object holds when one
// was committed there, else starts it empty. 0, or 1 with the reason in why.
int ts_sink_open(TsSink *s, int fd, uint64_t budget, char *why, size_t wsz);
// 1 when the sink holds the table of digest d over Ng nodes.
int ts_sink_has(const TsSink *s, const unsigned char *d, uint64_t Ng);
// Adds the table of tb (Ng travel times t, its solve's it and err) unless the
// sink holds it already or it would exceed the budget; 0, or 1 on a write
// failure with the reason in why.
int ts_sink_add(TsSink *s, const TcTable *tb, const double *t, uint32_t flags, char *why, size_t wsz);
// Records one event's grid and memory need for the header.
void ts_sink_event(TsSink *s, uint64_t Ng, double bytes);
// Writes the index and the header (when anything changed since the last
// commit): the store is then whole as it stands, for readers and for a sink
// that goes on from it. 0, or 1 with the reason in why.
int ts_sink_commit(TsSink *s, char *why, size_t wsz);
// Releases the sink's index (not the object).
void ts_sink_free(TsSink *s);

// Maps the object fd read-only and checks its header and every entry (magic,
// version, index and tables within the object, no table overlapping the
// index). 0, or 1 with the byte offset and reason in why (v then empty).
int ts_map(int fd, TsView *v, char *why, size_t wsz);
void ts_unmap(TsView *v);
// The travel times of the table of digest d over Ng nodes, with its entry in
// *e; null when the store does not hold it.
const double *ts_find(const TsView *v, const unsigned char *d, uint64_t Ng, TsEntry *e);
// The travel times of entry e of the store (e->Ng doubles), their pages
// entered into the process's mapping in one call (a forked process inherits
// the mapping without them) rather than by a fault a page when first read.
const double *ts_enter(const TsView *v, const TsEntry *e);

// What a run within a many-event run is handed (Par.job; null in a single
// run): the store to take tables from, or, in the run that loads them, the
// sink to put them into.
struct TsJob {
    int load;            // 1: the loading run (stops once the tables are solved)
    const TsView *view;  // an event run: the tables to take; null otherwise
    TsSink *sink;        // the loading run: where its tables go; null otherwise
};
