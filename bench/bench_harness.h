// What every benchmark in this folder shares around its cases: the run
// time's default thread count, the reporter that keeps each case's time and
// counters for the closing summary, the lookup of a case by its name, the
// loop over the options left after Google Benchmark's own, and the run
// itself. Depends on Google Benchmark and OpenMP only; each *_bench.cpp
// keeps its cases, its options and the lines of its summary.
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The run time's default thread count, taken by run() before any case
// changes it (cases set their own count with omp_set_num_threads).
inline int g_all = 1;

// Prints Google Benchmark's console table as usual and keeps, for every case
// that ran without error, its mean real time per iteration (in the case's
// unit, milliseconds here) and its counters.
class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
                Row &row = rows_[r.benchmark_name()];
                row.ms = r.GetAdjustedRealTime();
                for (const auto &[name, c] : r.counters) row.counters[name] = c.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }

    // Time of the case named prefix, whatever suffixes the library added to
    // the name ("/iterations:3", "/real_time"): the first case whose name is
    // prefix or starts with prefix and '/'; -1 where none ran.
    double ms(const std::string &prefix) const
    {
        const Row *r = find(prefix);
        return r ? r->ms : -1.0;
    }

    // The counter `name` of that case; -1 where the case did not run or did
    // not set it.
    double counter(const std::string &prefix, const std::string &name) const
    {
        const Row *r = find(prefix);
        if (!r) return -1.0;
        auto it = r->counters.find(name);
        return it == r->counters.end() ? -1.0 : it->second;
    }

private:
    struct Row {
        double ms = -1.0;                         // mean real time per iteration [ms]
        std::map<std::string, double> counters;  // counter name -> value
    };
    std::map<std::string, Row> rows_;  // full case name -> its figures

    const Row *find(const std::string &prefix) const
    {
        for (const auto &[name, row] : rows_)
            if (name == prefix || name.rfind(prefix + "/", 0) == 0) return &row;
        return nullptr;
    }
};

// Call after benchmark::Initialize, which removes the library's own options:
// every argument left must be taken by `accept` (a callable bool(const char *)
// that parses one option into the bench's globals). Prints
// "<prog>: unknown option <arg>" and returns false at the first it refuses.
template <class Accept>
bool options(const char *prog, int argc, char **argv, Accept accept)
{
    for (int i = 1; i < argc; i++)
        if (!accept(argv[i])) {
            std::fprintf(stderr, "%s: unknown option %s\n", prog, argv[i]);
            return false;
        }
    return true;
}

// The grid-size option of the solver benches, "--sizes=A" or "--sizes=A,B"
// (nodes per axis, each at least 3): true when arg is one, with *sizes set.
inline bool sizes_option(const char *arg, std::vector<int> *sizes)
{
    int a = 0, b = 0;
    const int got = std::sscanf(arg, "--sizes=%d,%d", &a, &b);
    if (got < 1 || a < 3 || (got == 2 && b < 3)) return false;
    *sizes = got == 2 ? std::vector<int>{a, b} : std::vector<int>{a};
    return true;
}

// Takes the default thread count, runs every registered case through the
// collecting reporter, prints the bench's summary from it and shuts the
// library down; the exit status of main.
template <class Summary>
int run(Summary summary)
{
    g_all = omp_get_max_threads();
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    summary(rep);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
