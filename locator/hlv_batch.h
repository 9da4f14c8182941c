// Many events in one run ("-E", a list of event folders): the list read and checked, the
// tables loaded once into a shared store by one process, then every event run by a process of
// its own in its folder, several at once, with a progress line and a summary. Exports bt_wanted
// and bt_run to the driver, the list's reader (bt_read_list) and the sizing of the events at
// once (bt_plan); depends on hlv_4.h and the store (hlv_store.h), never on the driver (it is
// handed the driver's run of one event). Tests: tests/batch_e2e_test.cpp, fuzz/evlist_fuzz.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// One event of the list.
struct BtEvent {
    std::string dir;   // its folder, as the list writes it
    int line;          // its line in the list
    std::string fail;  // why it cannot run (no such folder, listed twice); empty when it can
    int status;        // its exit status once it ran; -1 before
    bool timed_out;    // stopped at the time limit
};

// Reads an event list from f, named name in the messages, into ev: one
// folder a line, the blanks around it dropped; blank lines and lines that
// start with '#' skipped. A line that cannot name a folder (a control
// character, a NUL byte, a name longer than BT_FOLDER_MAX) refuses the whole
// list, as it is most likely not a list of folders, and so does a list that
// names none or more than BT_EVENTS_MAX. 0, or 1 after the messages, each
// with the file and, for a line at fault, the line.
int bt_read_list(FILE *f, const char *name, std::vector<BtEvent> *ev);

// How the run's threads go to its events.
struct BtPlan {
    int team;     // threads of each event
    int at_once;  // events run at once
};
// The plan for `runnable` events on `threads` threads: a team of BT_TEAM
// (or all threads, when fewer) for each event when the largest grid has
// team_nodes nodes or more, else one thread each, as many events at once as
// teams fit into the threads. The events at once are then lowered until
// their memory, per_event bytes each, fits into avail bytes (0: not known,
// no bound; one event runs in any case), and the threads they leave over
// join their teams (threads / events at once each); never more events at
// once than there are events.
BtPlan bt_plan(int threads, uint64_t max_ng, uint64_t team_nodes, double per_event, double avail, size_t runnable);

// 1 when argv asks for a many-event run: "-E" on the command line and no
// information switch (-a, -h, -f, -v, -o), which answer as always.
int bt_wanted(int argc, char **argv);
// The many-event run: 0 when every event's status is 0, 1 when an event
// failed, the list was refused or the run was interrupted.
int bt_run(int argc, char **argv, bt_event_fn event);
