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

// A grid of fewer nodes than this runs each event on one thread, as many
// events at once as there are threads; a larger one gives each event a team
// of BT_TEAM threads. Events side by side share nothing, while the threads of
// one event share little of its work: one event of the bundled catalogue
// (269,001 nodes, Fso=2 Lrf=1, tables read) took 127 ms on one thread, 101 ms
// on two and no less on four or eight (a loaded 15-core machine). So one
// thread an event is the faster use of the cores as long as the events' memory
// fits; at 2^22 nodes the tables of ten stations are 320 MB an event, and the
// memory rather than the cores bounds the events at once. When the memory
// holds fewer events than threads, the threads left over join the teams.
constexpr unsigned long BT_TEAM_NODES = 1ul << 22;
constexpr int BT_TEAM = 4;
// Environment variable that replaces BT_TEAM_NODES for tests, so that a small
// grid can be run by teams.
#define BT_TEAM_TEST_HOOK "HOLVEC_TEST_TEAM_NODES"
// Longest folder name of a list line, and most events a list may name.
constexpr size_t BT_FOLDER_MAX = 1023;
constexpr size_t BT_EVENTS_MAX = 1000000;
// An event past its time limit ("Etl=") gets SIGTERM, and SIGKILL this many
// seconds later; its status file then reads "timeout LIMIT".
constexpr double BT_KILL_GRACE_S = 5.0;
#define BT_TIMED_OUT "timeout"
// Names of the files each event's folder receives beside its results.
#define BT_CONSOLE "console.txt"
#define BT_STATUS "status"

// 1 when argv asks for a many-event run: "-E" on the command line and no
// information switch (-a, -h, -f, -v, -o), which answer as always.
int bt_wanted(int argc, char **argv);
// The many-event run: 0 when every event's status is 0, 1 when an event
// failed, the list was refused or the run was interrupted.
int bt_run(int argc, char **argv, bt_event_fn event);
