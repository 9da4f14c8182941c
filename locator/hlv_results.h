// The run's result set: the writers' temporaries, their journaled renaming,
// the lock and the one thread that takes the ending signals
// (locator/hlv_results.cpp). Included by hlv_4.h; depends on nothing else.
// Tests: tests/results_e2e_test.cpp, tests/commit_e2e_test.cpp.
#pragma once

#include <cstddef>
#include <cstdio>

struct Data;
struct Par;
struct Pdf;

// ---- the result set (hlv_results)
// Starts the run's result set: the ending signals blocked in every thread and
// taken by one thread of their own, which removes the temporaries; the lock
// named after the log; then an interrupted commit of an earlier run on the
// same names completed (said in a warning). 0 (a lock that cannot be created
// is skipped: the writers report the folder).
int rs_begin(char *ps, Par *par);
// The ending signals taken as rs_begin takes them, without a lock or a
// journal: for a process that stores tables (rs_hold) but writes no result.
void rs_signals();
// Opens the file of an output key: with a result set a temporary beside the
// destination, else the destination itself. *status 0 key absent (null),
// 1 opened, -1 cannot be opened (null).
FILE *rs_open(char *ps, const char *key, Par *par, int *status);
// The same for a result file named by a feature's own key (not in the file
// table): *status 1 opened, -1 cannot be opened (null).
FILE *rs_open_name(const char *name, int *status);
// Syncs every temporary, writes the journal of the renames, renames every
// temporary over its destination in the order they were opened, syncs the
// folders and removes the journal; 0, or 1 after a message when one cannot
// be synced or renamed. With par->nosync ("Rsy=0") the same journal and
// renames without any sync.
int rs_commit(Par *par);
// Removes every temporary and releases the lock.
void rs_abort();
// The temporary that replaces dst: dst, ".tmp", the process id, '_' and tag.
void rs_temp_name(const char *dst, long pid, const char *tag, char *out, size_t size);
// The process id of a temporary of base (a file name without folder) in the
// name of a folder entry; 0 when name is not one.
long rs_temp_pid(const char *base, const char *name);

// Other temporaries the ending signals must remove (the table cache's):
// rs_hold creates a unique file from templ (ending in "XXXXXX", as mkstemp)
// and keeps its name until rs_release; the descriptor, or -1 with errno set.
int rs_hold(char *templ);
void rs_release(const char *path);

// Names of the journal and lock files, added to the log's name.
#define RS_JOURNAL_SUFFIX ".journal"
#define RS_LOCK_SUFFIX ".lock"
