// Running the built program in end-to-end tests: a fresh temporary directory
// per run, argv[0] fixed to "holvec", fixtures copied in and named relatively,
// so no test depends on where the checkout lives. Used by the *_e2e tests.
#pragma once

#include <string>
#include <vector>

struct E2ERun {
    int status;          // exit status, or 128 + signal number when killed
    std::string out;     // standard output
    std::string err;     // standard error
};

// A new empty directory under /tmp whose path holds no hyphen.
std::string e2e_tmpdir();

// Copies tests/data/<name> into dir under the name as (default: the same name).
void e2e_fixture(const std::string &dir, const std::string &name, const std::string &as = "");

// Writes text into dir/name.
void e2e_write(const std::string &dir, const std::string &name, const std::string &text);

// Reads a whole file; empty when it does not exist (see e2e_exists).
std::string e2e_read(const std::string &path);
bool e2e_exists(const std::string &path);

// Runs the program in dir with argv = {"holvec", args...}. threads > 0 sets
// OMP_NUM_THREADS for the run; the run is killed after timeout_s seconds.
E2ERun e2e_run(const std::string &dir, const std::vector<std::string> &args, int threads = 1,
               int timeout_s = 120);

// A run started without waiting for it: its process and the files that
// receive its standard output and standard error.
struct E2EStarted {
    int pid;               // process id of the run
    std::string out_path;  // dir/.stdout<tag>
    std::string err_path;  // dir/.stderr<tag>
};

// Starts the program as e2e_run does and returns at once; tag tells the
// stream files of runs that share dir apart, and fsize > 0 caps the size of
// every file the run writes (RLIMIT_FSIZE, in bytes).
E2EStarted e2e_start(const std::string &dir, const std::vector<std::string> &args, int threads = 1,
                     int timeout_s = 120, const std::string &tag = "", unsigned long fsize = 0);

// Waits for a started run: its exit status, or 128 + signal number.
int e2e_wait(const E2EStarted &s);

// The names in dir, hidden ones (the run's stream files) left out.
std::vector<std::string> e2e_entries(const std::string &dir);

// The names in dir that a finished run must not leave, joined by blanks:
// result temporaries, locks, commit journals and the table cache's
// temporaries (a table's name and six more characters).
std::string e2e_leftovers(const std::string &dir);

// A new directory holding big.vel, a homogeneous block of 64^3 nodes, and
// big.dat, four stations: its 3-D density file (Fpo=3, 22 MB) takes long
// enough to write that a signal can be sent meanwhile.
std::string e2e_block_dir();

// Path of a fixture file in tests/data.
std::string e2e_data(const std::string &name);

// Text of the reviewed golden file tests/data/golden/<name>.
std::string e2e_golden(const std::string &name);

// Replaces the text matched by the regular expression re with repl (used to
// mask the duration and date lines before a byte comparison).
std::string e2e_mask(const std::string &text, const std::string &re, const std::string &repl);

// The log with its two lines that change from run to run, the date and the
// CPU time, masked.
std::string e2e_mask_clock(const std::string &log);

// The words a, then more: a run's arguments with a case's own added.
std::vector<std::string> e2e_with(std::vector<std::string> a, const std::vector<std::string> &more);
