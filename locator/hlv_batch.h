// Many events in one run ("-E", a list of event folders): the list read and checked, the
// tables loaded once into a shared store by one process, then every event run by a process of
// its own in its folder, several at once, with a progress line and a summary. Exports bt_wanted
// and bt_run to the driver; depends on hlv_4.h and the store (hlv_store.h), never on the
// driver (it is handed the driver's run of one event). Tests: tests/batch_e2e_test.cpp.
#pragma once

#include <cstddef>

struct TsJob;

// The driver's run of one event in the current folder: argv as a run of its
// own would get it, job its part in the many-event run. The exit status.
typedef int (*bt_event_fn)(int argc, char **argv, const TsJob *job);

// A grid of fewer nodes than this runs each event on one thread, many events
// at once; a larger one gives each event a team of BT_TEAM threads. One
// event of the bundled catalogue (269,001 nodes) on one thread takes about
// 50 ms, of which the threads of a team would share less than half (the
// reading, the set-up and the refinement's windows are serial or too short
// to split), while events side by side share nothing: one thread each is the
// faster use of the cores as long as the events' memory fits, and at 2^22
// nodes the tables of ten stations are 320 MB an event.
constexpr unsigned long BT_TEAM_NODES = 1ul << 22;
constexpr int BT_TEAM = 4;
// Environment variable that replaces BT_TEAM_NODES for tests, so that a small
// grid can be run by teams.
#define BT_TEAM_TEST_HOOK "HOLVEC_TEST_TEAM_NODES"
// Longest folder name of a list line, and most events a list may name.
constexpr size_t BT_FOLDER_MAX = 1023;
constexpr size_t BT_EVENTS_MAX = 1000000;
// Names of the files each event's folder receives beside its results.
#define BT_CONSOLE "console.txt"
#define BT_STATUS "status"

// 1 when argv asks for a many-event run: "-E" on the command line and no
// information switch (-a, -h, -f, -v, -o), which answer as always.
int bt_wanted(int argc, char **argv);
// The many-event run: 0 when every event's status is 0, 1 when an event
// failed, the list was refused or the run was interrupted.
int bt_run(int argc, char **argv, bt_event_fn event);
