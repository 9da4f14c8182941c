// Arrivals with phases, end to end and in-process: the phase format's good
// and refused records, the two ways to S times and their refusals, P-only
// records in the new format against the old format, the residua per arrival,
// the tables of the views against the specified path bit for bit, and the new
// keys against every key of the program.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "hlv_4.h"
#include "support.h"

namespace {

// A homogeneous cubic grid of n x n x m nodes of spacing h [km] at v [km/s].
std::string gvx_block(int n, int m, double h, double v)
{
    char b[512];
    std::snprintf(b, sizeof b,
                  "# GVX 1.0\n# DIMENSION 0\n# FORMAT ASCII\n# DESCRIPTION block\n# STRUCTURE 0\n"
                  "# SIZE %d %d %d %d\n# XAXIS 0 %g %g\n# YAXIS 0 %g %g\n# ZAXIS 0 %g %g\n%g\n",
                  n, n, m, n * n * m, (n - 1) * h, h, (n - 1) * h, h, (m - 1) * h, h, v);
    return b;
}

// Four stations with P and S picks of an event at (3, 4, 2) km in 5 km/s,
// S = 1.75 P, origin time 1 s; station 5 has only an S pick.
const char kArrivals[] =
    "# station x y z t phase variance\n"
    "1 0 0 0 2.07703 P 0.01\n"
    "1 0 0 0 2.88480 S 0.04\n"
    "2 8 0 0 2.37417 P 0.01\n"
    "2 8 0 0 3.40480 S 0.04\n"
    "3 0 8 0 2.04000 P 0.01\n"
    "3 0 8 0 2.82000 S 0.04\n"
    "4 8 8 0 2.38000 P 0.01\n"
    "4 8 8 0 3.41500 S 0.04\n"
    "5 4 4 0 1.80100 S 0.04\n";

// The P records of kArrivals, in the phase format and in the old format
// with the variance column (Fdi=1).
const char kPonly[] = "1 0 0 0 2.07703 P 0.01\n2 8 0 0 2.37417 P 0.01\n3 0 8 0 2.04000 P 0.01\n"
                      "4 8 8 0 2.38000 P 0.01\n";
const char kPold[] = "1 0 0 0 2.07703 0.01\n2 8 0 0 2.37417 0.01\n3 0 8 0 2.04000 0.01\n"
                     "4 8 8 0 2.38000 0.01\n";

std::string run_dir()
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "m.vel", gvx_block(9, 5, 1.0, 5.0));
    e2e_write(dir, "ps.dat", kArrivals);
    return dir;
}

std::vector<std::string> base_args(std::vector<std::string> a)
{
    for (const char *w : {"-Vm.vel", "Ia=n", "Ip=g", "Cp=0.05", "-Lrun.log", "-Rrun.res", "-Orun.out", "-q"})
        a.push_back(w);
    return a;
}

// Lines of text whose first word starts with prefix.
std::string lines_with(const std::string &text, const std::string &prefix)
{
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string first;
        if (w >> first && first.rfind(prefix, 0) == 0) out += line + "\n";
    }
    return out;
}

// Rows of the residua file's first block: the words of each arrival line.
std::vector<std::vector<std::string>> residua_rows(const std::string &res)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(res);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::vector<std::string> words;
        for (std::string x; w >> x;) words.push_back(x);
        if (words.empty() || words[0] != "XYZ") continue;
        rows.push_back(words);
    }
    return rows;
}

// ---------------------------------------------------------------- records

// Each refused input names its file, its line or its key, and what is
// expected; the run ends with status 1 before any solve.
TEST(Phases, RefusedRecordsAndWaysNameTheirCause)
{
    struct Case {
        const char *name;
        std::string data;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"UnknownPhase", "1 0 0 0 1 P 1\n2 8 0 0 2 Pg 1\n3 0 8 0 3 P 1\n", {"Vps=1.7"},
         "Data file (-D) is not a table of station records << ps.dat line 2: 'Pg' where the phase (P or S) belongs >>"},
        {"LowerCasePhase", "1 0 0 0 1 P 1\n2 8 0 0 2 P 1\n3 0 8 0 3 s 1\n", {"Vps=1.7"},
         "<< ps.dat line 3: 's' where the phase (P or S) belongs >>"},
        {"NumberForPhase", "1 0 0 0 1 1 1\n2 8 0 0 2 P 1\n3 0 8 0 3 P 1\n", {},
         "<< ps.dat line 1: '1' where the phase (P or S) belongs >>"},
        {"OldRecordsUnderFdi2", "1 0 0 0 1 1\n2 8 0 0 2 1\n3 0 8 0 3 1\n", {},
         "<< ps.dat line 1: every line holds 6 fields, a record has 7 (station number, x, y, z, t, phase, variance) >>"},
        {"SWithoutAWay", "1 0 0 0 1 P 1\n2 8 0 0 2 P 1\n# a comment\n3 0 8 0 3 S 1\n4 8 8 0 3 S 1\n", {},
         "S arrivals need S travel times: give a Vp/Vs ratio with Vps= or an S-velocity model with -S << ps.dat "
         "line 4: the first of 2 S records >>"},
        {"BothWays", kArrivals, {"Vps=1.7", "-Ss.vel"},
         "S travel times are given twice: use either Vps= (a Vp/Vs ratio) or -S (an S-velocity model)"},
        {"RatioZero", kArrivals, {"Vps=0"}, "Value of Vps= is not a number above 0 (the Vp/Vs ratio, for example 1.73) << 0 >>"},
        {"RatioWord", kArrivals, {"Vps=1.7x"}, "Value of Vps= is not a number << 1.7x >>"},
        {"SModelMissing", kArrivals, {"-Snone.vel"}, "Cannot open S-velocity model (-S) << none.vel: No such file or directory >>"},
        {"SModelOtherGrid", kArrivals, {"-Sother.vel"},
         "S-velocity model (-S) is not on the P model's grid << other.vel: 4 nodes along ZAXIS, the P model has 5 >>"},
        {"SModelOtherSpacing", kArrivals, {"-Sspaced.vel"},
         "S-velocity model (-S) is not on the P model's grid << spaced.vel: XAXIS ends at 4, the P model has 8 >>"},
        {"SModelNotPositive", kArrivals, {"-Szero.vel"},
         "Problems with S-velocity reading << zero.vel: value 1 of 1 is 0 (line 10), a velocity must be greater than 0 >>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = run_dir();
        e2e_write(dir, "ps.dat", c.data);
        e2e_write(dir, "other.vel", gvx_block(9, 4, 1.0, 3.0));
        e2e_write(dir, "spaced.vel", gvx_block(9, 5, 0.5, 3.0));
        e2e_write(dir, "zero.vel", gvx_block(9, 5, 1.0, 0.0));
        std::vector<std::string> args = {"-Dps.dat", "Fdi=2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        E2ERun r = e2e_run(dir, base_args(args));
        EXPECT_EQ(r.status, 1);
        std::string want = c.message;
        const size_t dots = want.find("...");
        if (dots != std::string::npos) want = want.substr(0, dots);
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Eikonal solv.."), std::string::npos) << "refused before any solve";
        EXPECT_FALSE(e2e_exists(dir + "/run.log"));
    }
}

// The phase format read in-process: phases, variances, counts, and a P and an
// S record of one station are no duplicate pair.
TEST(Phases, ReaderKeepsPhasesAndVariances)
{
    std::string dir = run_dir();
    InDir in(dir);
    KeyBuf kb("holvec -Dps.dat Fdi=2 Vps=1.75 ");
    auto p = std::make_unique<Par>();
    auto d = std::make_unique<Data>();
    ASSERT_EQ(init_par(kb.ps, p.get()), 0);
    init_dat(kb.ps, d.get());
    d->par = p.get();
    ASSERT_EQ(parsing(kb.ps, p.get(), d.get()), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(read_data(kb.ps, "-D", p.get(), d.get()), 0);
    ASSERT_EQ(ph_setup(kb.ps, p.get(), d.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no duplicate-station warning";
    ASSERT_EQ(d->Ns, 9);
    EXPECT_EQ(std::string(d->ph.ph, 9), "PSPSPSPSS");
    EXPECT_EQ(d->ph.nP, 4);
    EXPECT_EQ(d->ph.nS, 5);
    EXPECT_EQ(d->ph.s_line, 3);
    EXPECT_EQ(d->ph.vps, 1.75);
    EXPECT_EQ(d->cd[0], 0.01);
    EXPECT_EQ(d->cd[1], 0.04);
    EXPECT_EQ(d->to[8], 1.801);
    EXPECT_STREQ(d->des, "Plain ASCII table + phase + pick variance");
}

// ---------------------------------------------------------------- runs

// P records in the phase format locate exactly as the same records in the old
// format: every estimate, the density file and the residua (less the phase
// column) are the same bytes; the log adds only the phase block.
TEST(Phases, PonlyRecordsMatchTheOldFormatByteForByte)
{
    std::string dir = run_dir();
    e2e_write(dir, "p.dat", kPonly);
    e2e_write(dir, "old.dat", kPold);
    ASSERT_EQ(e2e_run(dir, base_args({"-Dold.dat", "Fdi=1", "-e", "Cpm=0.02", "CpM=0.08", "Cpi=2", "Cpf=1",
                                      "-Xrun.ext", "-m"}))
                  .status,
              0);
    const std::string log0 = e2e_read(dir + "/run.log"), res0 = e2e_read(dir + "/run.res"),
                      out0 = e2e_read(dir + "/run.out"), ext0 = e2e_read(dir + "/run.ext");
    E2ERun r = e2e_run(dir, base_args({"-Dp.dat", "Fdi=2", "-e", "Cpm=0.02", "CpM=0.08", "Cpi=2", "Cpf=1",
                                       "-Xrun.ext", "-m"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log1 = e2e_read(dir + "/run.log"), res1 = e2e_read(dir + "/run.res");
    EXPECT_EQ(e2e_read(dir + "/run.out"), out0);
    EXPECT_EQ(e2e_read(dir + "/run.ext"), ext0);
    for (const char *tag : {"#C", "#E", "#O", "#M", "#D0", "#D1", "#D2", "#D3", "#I", "#X", "#H"})
        EXPECT_EQ(lines_with(log1, tag), lines_with(log0, tag)) << tag;
    // The station lines of the phase mode end with the arrival's phase.
    std::string d0 = e2e_mask(lines_with(log0, "#D-"), " \n", "   P \n");
    EXPECT_EQ(lines_with(log1, "#D-"), d0);
    EXPECT_EQ(lines_with(log1, "#D4"), e2e_mask(lines_with(log0, "#D4"), "\n", "   PH\n"));
    EXPECT_EQ(lines_with(log1, "#J"), " #J0 Arrivals used  : 4 \n #J1 P arrivals     : 4 \n"
                                      " #J2 S arrivals     : 0 \n #J3 Vp/Vs [Vps]    : none \n"
                                      " #J4 S model [-S]   : none \n");
    EXPECT_EQ(lines_with(log0, "#J"), "");
    // Residua: the same rows, each with the phase appended.
    std::istringstream a(res0), b(res1);
    std::string la, lb;
    std::getline(a, la);
    std::getline(b, lb);
    EXPECT_EQ(lb, la + "   Ph");
    int rows = 0;
    while (std::getline(a, la) && std::getline(b, lb)) {
        if (la.empty()) {
            EXPECT_EQ(lb, "");
            continue;
        }
        EXPECT_EQ(lb, la + "   P");
        ++rows;
    }
    EXPECT_EQ(rows, 4 * 7) << "the joint block and six marginal blocks";
}

// "-S" inside a file name is the S-model key to the key buffer; without S
// arrivals it is ignored, so such a run writes what it wrote before, and
// its log only adds the warning that names where the key was found.
TEST(Phases, SKeyInsideAFileNameLeavesARunWithoutSArrivalsAsItWas)
{
    std::string dir = run_dir();
    e2e_write(dir, "old.dat", kPold);
    e2e_write(dir, "run-S1.dat", kPold);
    ASSERT_EQ(e2e_run(dir, base_args({"-Dold.dat", "Fdi=1"})).status, 0);
    const std::string log0 = e2e_read(dir + "/run.log"), res0 = e2e_read(dir + "/run.res");
    E2ERun r = e2e_run(dir, base_args({"-Drun-S1.dat", "Fdi=1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e_read(dir + "/run.res"), res0);
    auto masked = [](const std::string &log) {
        return e2e_mask_clock(log);
    };
    const std::string inside = "-S in -Drun-S1.dat (command line): taken as -S with the value 1.dat";
    EXPECT_NE(r.err.find(warning_block(KW_WARN_INSIDE, inside)), std::string::npos) << r.err;
    const std::string log = e2e_read(dir + "/run.log");
    const std::string line = std::string(" #W-0  ") + KW_WARN_INSIDE + " << " + inside + " >>\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    std::string rest = log;
    rest.erase(rest.find(line), line.size());
    EXPECT_EQ(masked(e2e_mask(e2e_mask(rest, " #W-1 ", " #W-0 "), "run-S1.dat", "old.dat")), masked(log0));
}

// The residua file lists every arrival with its phase; the travel time of an
// S arrival is the ratio times its station's P travel time at both points,
// and the residuals of a point sum to 0 over the arrivals.
TEST(Phases, ResiduaListEachArrivalWithItsPhase)
{
    std::string dir = run_dir();
    E2ERun r = e2e_run(dir, base_args({"-Dps.dat", "Fdi=2", "Vps=1.75"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = e2e_read(dir + "/run.log");
    EXPECT_NE(log.find(" #J0 Arrivals used  : 9 \n #J1 P arrivals     : 4 \n #J2 S arrivals     : 5 \n"
                       " #J3 Vp/Vs [Vps]    : 1.75 \n #J4 S model [-S]   : none \n"),
              std::string::npos)
        << log;
    auto rows = residua_rows(e2e_read(dir + "/run.res"));
    ASSERT_EQ(rows.size(), 9u);
    const char *phase = "PSPSPSPSS";
    double sum = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 11u);
        EXPECT_EQ(rows[i][10], std::string(1, phase[i]));
        EXPECT_EQ(rows[i][1], std::to_string(i / 2 + 1 > 5 ? 5 : i / 2 + 1));
        sum += std::stod(rows[i][7]);
    }
    EXPECT_NEAR(sum, 0, 1e-5);
    for (int s = 0; s < 4; ++s)
        for (int col : {5, 6})
            EXPECT_NEAR(std::stod(rows[2 * s + 1][col]), 1.75 * std::stod(rows[2 * s][col]), 2e-5)
                << "station " << s + 1 << " column " << col;
    // The S-only station 5 is solved in the P model and scaled: at (4, 4, 0)
    // it lies on a node, as the event's node (3, 4, 2) does, so its travel
    // time is 1.75 times the first-order time of that node pair.
    EXPECT_GT(std::stod(rows[8][5]), 0);
}

// An S model that is the P model divided by the ratio gives the ratio form's
// location: the same maximum-likelihood node, and travel times and residuals
// there equal to the rounding of the S velocity written with 6 digits
// (5e-7 relative). The average points are not compared: the density sits on
// one node, and a mean a rounding below it reads the node before.
TEST(Phases, SModelAgreesWithTheRatioForm)
{
    std::string dir = run_dir();
    e2e_write(dir, "s.vel", gvx_block(9, 5, 1.0, 5.0 / 1.75));
    ASSERT_EQ(e2e_run(dir, base_args({"-Dps.dat", "Fdi=2", "Vps=1.75"})).status, 0);
    const std::string log0 = e2e_read(dir + "/run.log");
    auto rows0 = residua_rows(e2e_read(dir + "/run.res"));
    E2ERun r = e2e_run(dir, base_args({"-Dps.dat", "Fdi=2", "-Ss.vel"}), 3);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log1 = e2e_read(dir + "/run.log");
    EXPECT_NE(log1.find(" #J4 S model [-S]   : s.vel \n #J5 Vs min/max/avr : 2.85714 2.85714 2.85714 \n"),
              std::string::npos)
        << log1;
    for (const char *tag : {"#C8", "#Ca", "#Cc"}) EXPECT_EQ(lines_with(log1, tag), lines_with(log0, tag));
    auto rows1 = residua_rows(e2e_read(dir + "/run.res"));
    ASSERT_EQ(rows1.size(), rows0.size());
    for (size_t i = 0; i < rows0.size(); ++i)
        for (int col : {5, 7}) EXPECT_NEAR(std::stod(rows1[i][col]), std::stod(rows0[i][col]), 2e-5) << i;
}

// The table cache keys an S model's tables as their own: a cold run solves
// the P tables of the P view and the S tables of the S view and stores both,
// a warm run reads them all; the scaled tables of the ratio form are never
// solved, so a warm ratio run reads only P tables. Results are the same
// bytes with and without the cache.
TEST(Phases, TableCacheKeysSTablesAsTheirOwn)
{
    std::string dir = run_dir();
    e2e_write(dir, "s.vel", gvx_block(9, 5, 1.0, 2.9));
    auto tags = [&](const std::string &log) { return lines_with(log, "#T2") + lines_with(log, "#T3"); };
    ASSERT_EQ(e2e_run(dir, base_args({"-Dps.dat", "Fdi=2", "-Ss.vel"})).status, 0);
    const std::string res0 = e2e_read(dir + "/run.res"), out0 = e2e_read(dir + "/run.out");
    // 4 P arrivals in the P model, 5 S arrivals in the S model.
    ASSERT_EQ(e2e_run(dir, base_args({"-Dps.dat", "Fdi=2", "-Ss.vel", "-Ttabs"})).status, 0);
    EXPECT_EQ(tags(e2e_read(dir + "/run.log")), " #T2 Tables read    : 0 \n #T3 Tables solved  : 9 \n");
    ASSERT_EQ(e2e_run(dir, base_args({"-Dps.dat", "Fdi=2", "-Ss.vel", "-Ttabs"})).status, 0);
    EXPECT_EQ(tags(e2e_read(dir + "/run.log")), " #T2 Tables read    : 9 \n #T3 Tables solved  : 0 \n");
    EXPECT_EQ(e2e_read(dir + "/run.res"), res0);
    EXPECT_EQ(e2e_read(dir + "/run.out"), out0);
    // The ratio form: station 5's S arrival is solved in the P model, the
    // other S tables are scaled copies; the P model's tables are in the cache.
    ASSERT_EQ(e2e_run(dir, base_args({"-Dps.dat", "Fdi=2", "Vps=1.75", "-Ttabs"})).status, 0);
    EXPECT_EQ(tags(e2e_read(dir + "/run.log")), " #T2 Tables read    : 4 \n #T3 Tables solved  : 1 \n");
}

// ---------------------------------------------------------------- tables

// The stages run in-process on the phase format with arrival times 0, so
// every table holds 0 - T of its arrival. Kept alive as the program keeps
// its records.
Data *staged(const std::string &dir, const std::string &line)
{
    static std::vector<std::unique_ptr<Par>> keep_par;
    static std::vector<std::unique_ptr<Data>> keep_dat;
    static std::vector<std::unique_ptr<KeyBuf>> keep_kb;
    keep_par.push_back(std::make_unique<Par>());
    keep_dat.push_back(std::make_unique<Data>());
    keep_kb.push_back(std::make_unique<KeyBuf>(line));
    Par *p = keep_par.back().get();
    Data *d = keep_dat.back().get();
    char *ps = keep_kb.back()->ps;
    InDir in(dir);
    if (init_par(ps, p) != 0) return nullptr;
    init_dat(ps, d);
    d->par = p;
    const bool ok = parsing(ps, p, d) == 0 && read_data(ps, "-D", p, d) == 0 && ph_setup(ps, p, d) == 0 &&
                    read_vel(ps, "-V", p, d) == 0 && ph_read_smodel(ps, p, d) == 0 &&
                    (ph_solving(d) ? ph_eikonal(ps, p, d) : eikonal(ps, p, d)) == 0 &&
                    (ph_solving(d) ? ph_modeling(d) : modeling(d)) == 0;
    return ok ? d : nullptr;
}

// The views give the specified path's tables to the last bit: a P arrival's
// table equals the one a P-only run computes, a scaled S arrival's is
// 0 - ratio * T of its station's P table, an S arrival in the S model equals
// a P-only run in that model; at one thread and at four. The memory account
// holds one table per arrival, and the S model when one is read. In every
// solver mode: the factored solvers start from the view's station positions.
TEST(Phases, ViewTablesEqualTheSpecifiedPathBitForBit)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "m.vel", "# GVX 1.0\n# DIMENSION 1\n# FORMAT ASCII\n# DESCRIPTION g\n# STRUCTURE 0\n"
                            "# SIZE 9 9 5 405\n# XAXIS 0 8 1\n# YAXIS 0 8 1\n# ZAXIS 0 4 1\n4\n4.5\n5\n5.5\n6\n");
    e2e_write(dir, "s.vel", "# GVX 1.0\n# DIMENSION 1\n# FORMAT ASCII\n# DESCRIPTION g\n# STRUCTURE 0\n"
                            "# SIZE 9 9 5 405\n# XAXIS 0 8 1\n# YAXIS 0 8 1\n# ZAXIS 0 4 1\n2.3\n2.6\n2.9\n3.2\n3.5\n");
    e2e_write(dir, "ps.dat", "1 0 0 0 0 P 1\n1 0 0 0 0 S 1\n2 7.5 1 0 0 P 1\n3 2 6.2 1 0 S 1\n4 8 8 0 0 P 1\n"
                             "4 8 8 0 0 S 1\n");
    e2e_write(dir, "p.dat", "1 0 0 0 0\n2 7.5 1 0 0\n3 2 6.2 1 0\n4 8 8 0 0\n");
    const double vps = 1.7;
    for (int threads : {1, 4})
    for (std::string so : {"", "Fso=1 ", "Fso=2 "}) {
        SCOPED_TRACE(so + std::to_string(threads));
        omp_set_num_threads(threads);
        Data *pp = staged(dir, "holvec -Dp.dat -Vm.vel " + so);
        Data *sp = staged(dir, "holvec -Dp.dat -Vs.vel " + so);
        Data *ratio = staged(dir, "holvec -Dps.dat Fdi=2 Vps=1.7 -Vm.vel " + so);
        Data *model = staged(dir, "holvec -Dps.dat Fdi=2 -Ss.vel -Vm.vel " + so);
        ASSERT_TRUE(pp && sp && ratio && model);
        const uint64_t Ng = pp->Ng;
        // Arrival r of ps.dat and its station's row in p.dat.
        const int station[6] = {0, 0, 1, 2, 3, 3};
        for (int r = 0; r < 6; ++r) {
            const bool s = ratio->ph.ph[r] == 'S';
            const double *a = pp->tt[station[r]], *b = sp->tt[station[r]];
            uint64_t bad_ratio = 0, bad_model = 0;
            for (uint64_t n = 0; n < Ng; ++n) {
                const double want = s ? 0.0 - vps * (0.0 - a[n]) : a[n];
                bad_ratio += std::memcmp(&ratio->tt[r][n], &want, sizeof want) != 0;
                bad_model += std::memcmp(&model->tt[r][n], s ? &b[n] : &a[n], sizeof(double)) != 0;
            }
            EXPECT_EQ(bad_ratio, 0u) << "arrival " << r;
            EXPECT_EQ(bad_model, 0u) << "arrival " << r;
            EXPECT_EQ(model->it[r], (s ? sp : pp)->it[station[r]]) << "arrival " << r;
        }
        const double table_gb = (double)Ng * sizeof(double) / X_GIGA;
        EXPECT_GE(ratio->mem, 6 * table_gb);
        EXPECT_LT(ratio->mem - pp->mem, 2 * table_gb + 1e-9 + 6 * 64 / X_GIGA) << "two tables more";
        EXPECT_GE(model->mem - ratio->mem, table_gb - 1e-12) << "the S model";
        EXPECT_GE(ratio->mem_peak, ratio->mem + table_gb - 1e-12) << "the increments on top of all tables";
        EXPECT_EQ(ph_mem_need(model), (double)Ng * sizeof(double));
        EXPECT_EQ(ph_mem_need(ratio), 0.0);
        EXPECT_GT(run_mem_need(model), run_mem_need(pp) + 2 * (double)Ng * sizeof(double));
    }
    omp_set_num_threads(omp_get_num_procs());
}

}  // namespace
