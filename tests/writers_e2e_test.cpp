// The result files of a whole run through the built program: a small complete
// run against reviewed golden files (log, residua, density, Cp curves and the
// console), default names, and the exit status and message of every writer
// whose file cannot be opened or written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "hlv_4.h"
#include "support.h"

namespace {

// A directory holding the small run's inputs: five stations around an event
// at node (2, 1, 1) of a homogeneous 5 x 4 x 3 block, and a list of three Cp.
std::string small_run_dir()
{
    std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel", "run_small.cpl"}) e2e_fixture(dir, f);
    return dir;
}

const std::vector<std::string> small_inputs = {"-Drun_small.dat", "-Vrun_small.vel", "Cp=0.01"};

// The date, the elapsed time and the machine's processor count vary from run
// to run; everything else in the log is compared byte for byte.
std::string mask_log(const std::string &log)
{
    std::string s = e2e_mask_clock(log);
    return e2e_mask(s, " #P2 No. of procs.  : [^\n]*\n", " #P2 No. of procs.  : <procs>\n");
}

TEST(WritersRun, CompleteRunMatchesTheGoldenFiles)
{
    std::string dir = small_run_dir();
    E2ERun r = e2e_run(dir, e2e_with(small_inputs, {"-Lrun.log", "-Rrun.res", "-Orun.out", "-Xrun.ext", "-m", "-e",
                                                "-Crun_small.cpl", "Fi=1", "Es=small_test"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e_mask(r.err, "Finished in [0-9]+ sec", "Finished in <n> sec"), e2e_golden("run_small.console"));
    EXPECT_EQ(mask_log(e2e_read(dir + "/run.log")), e2e_golden("run_small.log"));
    EXPECT_EQ(e2e_read(dir + "/run.res"), e2e_golden("run_small.res"));
    EXPECT_EQ(e2e_read(dir + "/run.out"), e2e_golden("run_small.out"));
    EXPECT_EQ(e2e_read(dir + "/run.ext"), e2e_golden("run_small.ext"));
}

// The line of a log that starts with the tag or word (" #I1 ..."), or "".
std::string log_line(const std::string &log, const std::string &tag)
{
    const size_t at = log.find("\n " + tag + " ");
    if (at == std::string::npos) return "";
    return log.substr(at + 1, log.find('\n', at + 1) - at - 1);
}

// Every key's setting reaches the log: a run that sets each key to another
// value than its default writes, at the log line the registry names for the
// key, a line that the run with the defaults writes otherwise or not at all.
// A key the registry adds needs a word here, and a line in the log unless it
// is one of the keys the log does not show. The velocity format has one
// accepted value, its default: its line need only be there.
TEST(WritersRun, EveryKeySettingReachesItsLogLine)
{
    std::string dir = small_run_dir();
    std::string six;  // the stations with a sixth field, the pick variance of Fdi=1
    std::istringstream in(e2e_read(dir + "/run_small.dat"));
    for (std::string l; std::getline(in, l);) six += l + " 1\n";
    e2e_write(dir, "k6.dat", six);
    e2e_fixture(dir, "run_small.vel", "k.vel");
    e2e_fixture(dir, "run_small.cpl", "k.cpl");
    e2e_write(dir, "k.rcp", "# no keys\n");
    // The words of each key; "-C" runs apart, since its list replaces the
    // scan that "-e" and the four scan keys make, and so do the model-error
    // keys, which the choice of Cp and the refinement do not take.
    const std::vector<std::pair<std::string, std::string>> words = {
        {"-D", "-Dk6.dat"}, {"-V", "-Vk.vel"}, {"-L", "-Lk.log"}, {"-O", "-Ok.out"}, {"-P", "-Pk.rcp"},
        {"-R", "-Rk.res"}, {"-X", "-Xk.ext"}, {"-T", "-Ttabs"}, {"-S", "-Ss.vel"}, {"-W", "-Wk.rmg"}, {"Vps=", "Vps=1.73"},
        {"-m", "-m"}, {"-e", "-e"}, {"Fvi=", "Fvi=0"}, {"Fdi=", "Fdi=1"}, {"Fpo=", "Fpo=4"},
        {"Cme=", "Cme=5"}, {"Cmz=", "Cmz=6"}, {"Ia=", "Ia=g"}, {"Xap=", "Xap=1"}, {"Yap=", "Yap=1"},
        {"Zap=", "Zap=1"}, {"Cp=", "Cp=0.05"}, {"Ip=", "Ip=g"}, {"Cpa=", "Cpa=1"}, {"Cps=", "Cps=1"}, {"Omp=", "Omp=2"},
        {"Fi=", "Fi=1"}, {"Fh=", "Fh=0.02"}, {"Lrf=", "Lrf=1"}, {"Rgn=", "Rgn=1"}, {"Pcf=", "Pcf=1"}, {"Rsy=", "Rsy=0"}, {"Es=", "Es=ev"}, {"Cpm=", "Cpm=0.01"},
        {"CpM=", "CpM=0.1"}, {"Cpi=", "Cpi=2"}, {"Cpf=", "Cpf=1"}, {"Ftm=", "Ftm=1e9"}, {"Fit=", "Fit=30"},
        {"Fsc=", "Fsc=2"}, {"Fec=", "Fec=0.01"}, {"Fso=", "Fso=1"}, {"Fdt=", "Fdt=1e-7"},
        {"-C", "-Ck.cpl"}, {"Tef=", "Tef=0.02"}, {"Tem=", "Tem=0.01"}, {"TeM=", "TeM=0.5"},
    };
    auto apart = [](const std::string &k) { return k == "-C" || k.rfind("Te", 0) == 0; };
    std::vector<std::string> all;
    for (const auto &w : words)
        if (!apart(w.first)) all.push_back(w.second);
    all.push_back("-q");
    ASSERT_EQ(e2e_run(dir, {"-Drun_small.dat", "-Vrun_small.vel", "-L", "-q"}).status, 0);
    ASSERT_EQ(e2e_run(dir, all).status, 0);
    ASSERT_EQ(e2e_run(dir, {"-Drun_small.dat", "-Vrun_small.vel", "-Lc.log", "-Ck.cpl", "-q"}).status, 0);
    ASSERT_EQ(e2e_run(dir, {"-Drun_small.dat", "-Vrun_small.vel", "-Lme.log", "Tef=0.02", "Tem=0.01", "TeM=0.5",
                            "-q"})
                  .status,
              0);
    const std::string plain = e2e_read(dir + "/holvec.log"), set = e2e_read(dir + "/k.log"),
                      list = e2e_read(dir + "/c.log"), me = e2e_read(dir + "/me.log");
    // The event list and its time limit make a many-event run, whose events'
    // logs are those of their own runs; the run's console names the list.
    const std::vector<std::string> unshown = {"-a", "-f", "-h", "-o", "-q", "Err=", "-E", "Etl="};
    int checked = 0;
    for (const X_keytab *const *t = hlv_keys; *t; ++t)
        for (int i = 0; (*t)->k[i]; ++i) {
            const std::string key = (*t)->k[i];
            SCOPED_TRACE(key);
            // The solver numbers its settings lines; the log names its block H.
            const std::string tag = (*t == &FSM_keys ? "#H" : "") + std::string((*t)->log[i]);
            if (tag.empty()) {
                EXPECT_NE(std::find(unshown.begin(), unshown.end(), key), unshown.end()) << "no log line";
                continue;
            }
            auto w = std::find_if(words.begin(), words.end(), [&](const auto &p) { return p.first == key; });
            ASSERT_NE(w, words.end()) << "no word for the key in this test";
            const std::string line = log_line(key == "-C" ? list : apart(key) ? me : set, tag);
            EXPECT_NE(line, "") << tag;
            if (key != "Fvi=") {
                EXPECT_NE(line, log_line(plain, tag)) << tag;
            }
            ++checked;
        }
    EXPECT_EQ(checked, (int)words.size());
}

// Coarse to fine ("Pcf=1") on a grid of one block per axis chooses every
// node: every result file is the full run's, byte for byte, and the log adds
// the setting and the count of nodes evaluated. A value other than 0 or 1
// is refused at the Input stage.
TEST(WritersRun, CoarseToFineOnOneBlockIsTheFullRunWithItsTwoLogLines)
{
    std::string dir = small_run_dir();
    E2ERun r = e2e_run(dir, e2e_with(small_inputs, {"-Lrun.log", "-Rrun.res", "-Orun.out", "-Xrun.ext", "-m", "-e",
                                                "-Crun_small.cpl", "Fi=1", "Es=small_test", "Pcf=1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = e2e_golden("run_small.log");
    const std::string after_ia = " #Ia FI_h [*Cp]          : 0 \n", after_o4 = " #O4 Warnings       : cp/100 \n";
    ASSERT_NE(want.find(after_ia), std::string::npos);
    ASSERT_NE(want.find(after_o4), std::string::npos);
    want.insert(want.find(after_ia) + after_ia.size(), " #If Coarse to fine [Pcf]: 1 \n");
    want.insert(want.find(after_o4) + after_o4.size(), " #O5 Nodes evaluated : 60 of 60 \n");
    EXPECT_EQ(mask_log(e2e_read(dir + "/run.log")), want);
    EXPECT_EQ(e2e_read(dir + "/run.res"), e2e_golden("run_small.res"));
    EXPECT_EQ(e2e_read(dir + "/run.out"), e2e_golden("run_small.out"));
    EXPECT_EQ(e2e_read(dir + "/run.ext"), e2e_golden("run_small.ext"));

    r = e2e_run(dir, e2e_with(small_inputs, {"Pcf=2"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Value of Pcf= must be 0 (off) or 1 (on) (got 2)"), std::string::npos) << r.err;
}

// Keys without names write to the default names; without "-e" the Cp curves
// file holds its heading only.
TEST(WritersRun, DefaultNamesAndTheBareCpHeading)
{
    std::string dir = small_run_dir();
    E2ERun r = e2e_run(dir, e2e_with(small_inputs, {"-L", "-R", "-O", "-X"}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *f : {"holvec.log", "holvec.res", "holvec.out"})
        EXPECT_FALSE(e2e_read(dir + "/" + f).empty()) << f;
    const std::string heading = e2e_golden("run_small.ext");
    EXPECT_EQ(e2e_read(dir + "/holvec.ext"), heading.substr(0, heading.find("\n#\n") + 3));
}

// A writer that cannot open or fill its file ends the run with status 1: its
// progress line stays open, its message follows, and no file of the run is
// written, neither the earlier ones nor the later ones.
TEST(WritersRun, WriteFailuresEndTheRunWithStatusOne)
{
    struct Case {
        std::string key, label, message;
    };
    const Case cases[] = {
        {"-Lnodir/run.log", " Log file..............", "Cannot write log file (-L)"},
        {"-L/dev/full", " Log file..............", "Error while writing log file (no space on device?)"},
        {"-Rnodir/run.res", " Residua file..........", "Cannot write residua file (-R)"},
        {"-R/dev/full", " Residua file..........", "Error while writing residua file (no space on device?)"},
        {"-Onodir/run.out", " Output PDF............", "Cannot open for writing  output PDF file (-O)"},
        {"-O/dev/full", " Output PDF............", "Error while writing PDF output (no space on device?)"},
        {"-Xnodir/run.ext", " Output Cp.............", "Cannot write Cp_curves file (-X)"},
        {"-X/dev/full", " Output Cp.............", "Error while writing Cp curves file (no space on device?)"},
    };
    for (const Case &c : cases) {
        std::string dir = small_run_dir();
        // the residua file comes after the log and before the density file
        std::vector<std::string> args = e2e_with(small_inputs, {c.key});
        if (c.key[1] != 'R') args.push_back("-Rlater.res");
        E2ERun r = e2e_run(dir, args);
        SCOPED_TRACE(c.key);
        EXPECT_EQ(r.status, 1);
        const std::string tail = c.label + error_short(c.message);
        ASSERT_GE(r.err.size(), tail.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
        EXPECT_FALSE(e2e_exists(dir + "/later.res"));
    }
}

// The refinement ("Lrf=1") adds to the complete run only what it documents:
// the settings line #Ib and the REFINED SOLUTION section in the log, the REF
// block at the end of the residua file and five columns of each Cp-curves
// row. Everything else is the golden run's, byte for byte, apart from the
// memory line, which counts the refined record's arrays; a run with Lrf=0 is
// the golden run exactly.
std::string lines_without(const std::string &text, const std::string &from, const std::string &to)
{
    const size_t a = text.find(from);
    if (a == std::string::npos) return text;
    const size_t b = text.find(to, a);
    return text.substr(0, a) + (b == std::string::npos ? "" : text.substr(b));
}

TEST(WritersRun, RefinementAddsItsLinesAndNothingElse)
{
    const std::vector<std::string> run = e2e_with(small_inputs, {"-Lrun.log", "-Rrun.res", "-Orun.out", "-Xrun.ext",
                                                             "-m", "-e", "-Crun_small.cpl", "Fi=1", "Es=small_test"});
    auto no_memory = [](const std::string &log) { return e2e_mask(log, " Memory : [^\n]*\n", ""); };
    std::string off = small_run_dir();
    ASSERT_EQ(e2e_run(off, e2e_with(run, {"Lrf=0"})).status, 0);
    EXPECT_EQ(mask_log(e2e_read(off + "/run.log")), e2e_golden("run_small.log"));
    EXPECT_EQ(e2e_read(off + "/run.ext"), e2e_golden("run_small.ext"));

    std::string dir = small_run_dir();
    E2ERun r = e2e_run(dir, e2e_with(run, {"Lrf=1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = mask_log(e2e_read(dir + "/run.log"));
    const std::string setting = " #Ib Refinement [Lrf]    : 1 \n";
    ASSERT_NE(log.find(setting), std::string::npos);
    std::string base = log;
    base.erase(base.find(setting), setting.size());
    base = lines_without(base, " REFINED SOLUTION\n", " MARGINAL SOLUTIONS\n");
    EXPECT_EQ(no_memory(base), no_memory(e2e_golden("run_small.log")));
    for (const char *tag : {"#Q0", "#Q4", "#Q5", "#Q8", "#Q9", "#Qe", "#Qg", "#Ql"})
        EXPECT_NE(log.find(std::string(" ") + tag + " "), std::string::npos) << tag;
    // The window holds the best node, so the refined misfit is no larger.
    auto value = [&](const char *tag) {
        const size_t a = log.find(std::string(" ") + tag + " ");
        return a == std::string::npos ? NAN : std::strtod(log.c_str() + log.find(':', a) + 1, nullptr);
    };
    EXPECT_LE(value("#Q4"), value("#C0"));

    const std::string res = e2e_read(dir + "/run.res"), gres = e2e_golden("run_small.res");
    ASSERT_EQ(res.substr(0, gres.size()), gres);
    const std::string block = res.substr(gres.size());
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 6) << block;  // five stations, one empty line
    EXPECT_EQ(block.rfind("  REF 1 ", 0), 0u) << block;

    std::istringstream got(e2e_read(dir + "/run.ext")), want(e2e_golden("run_small.ext"));
    std::string g, w;
    for (int n = 0; std::getline(want, w); ++n) {
        ASSERT_TRUE(std::getline(got, g)) << n;
        if (w == "#") {
            EXPECT_EQ(g, w);
            continue;
        }
        EXPECT_EQ(g.substr(0, w.size()), w) << n;
        EXPECT_EQ(std::count(g.begin(), g.end(), 'e') - std::count(w.begin(), w.end(), 'e'), n == 0 ? 0 : 5) << g;
    }
}

// The numbers of a log line after its colon, by tag; empty when the tag is missing.
std::vector<double> tag_values(const std::string &log, const std::string &tag)
{
    std::vector<double> v;
    const size_t a = log.find(" " + tag + " ");
    if (a == std::string::npos) return v;
    std::istringstream in(log.substr(log.find(':', a) + 1, log.find('\n', a) - log.find(':', a) - 1));
    for (double x; in >> x;) v.push_back(x);
    return v;
}

// The confidence regions ("Rgn=1") add their settings line and their block
// and nothing else; Rgn=0 is the golden run. The regions describe the
// covariance their answer reports: the depth half-width is the depth spread
// times the radius, the product of the semi-axes the radius cubed times the
// root of the covariance's determinant (built from the spreads and
// correlations); the refined regions those of the refined covariance.
TEST(WritersRun, RegionsAddTheirLinesAndDescribeTheCovariance)
{
    const std::vector<std::string> run = e2e_with(small_inputs, {"-Lrun.log", "-m", "-e", "-Crun_small.cpl", "Fi=1",
                                                             "Es=small_test", "-Rrun.res", "-Orun.out", "-Xrun.ext"});
    std::string off = small_run_dir();
    ASSERT_EQ(e2e_run(off, e2e_with(run, {"Rgn=0"})).status, 0);
    EXPECT_EQ(mask_log(e2e_read(off + "/run.log")), e2e_golden("run_small.log"));

    std::string dir = small_run_dir();
    E2ERun r = e2e_run(dir, e2e_with(run, {"Rgn=1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e_mask(r.err, "Finished in [0-9]+ sec", "Finished in <n> sec"), e2e_golden("run_small.console"));
    for (const char *f : {"res", "out", "ext"})
        EXPECT_EQ(e2e_read(dir + "/run." + f), e2e_golden(std::string("run_small.") + f)) << f;
    const std::string log = mask_log(e2e_read(dir + "/run.log"));
    const std::string setting = " #Id Regions [Rgn]       : 1 \n";
    ASSERT_NE(log.find(setting), std::string::npos);
    std::string base = log;
    base.erase(base.find(setting), setting.size());
    base = lines_without(base, " CONFIDENCE REGIONS\n", " MARGINAL SOLUTIONS\n");
    EXPECT_EQ(base, e2e_golden("run_small.log"));
    EXPECT_NE(log.find(" #U0 Quantiles             : chi-square (Cp given)\n"), std::string::npos);
    EXPECT_EQ(tag_values(log, "#U7").size(), 0u) << "no refined regions without the refinement";

    auto check = [](const std::string &log, const char *cov[6], const char *tags[4], const char *radii[2]) {
        std::vector<double> e;
        for (int i = 0; i < 6; ++i) {
            const std::vector<double> v = tag_values(log, cov[i]);
            ASSERT_EQ(v.size(), 1u) << cov[i];
            e.push_back(v[0]);
        }
        const double det = e[0] * e[0] * e[1] * e[1] * e[2] * e[2] *
                           (1 + 2 * e[3] * e[4] * e[5] - e[3] * e[3] - e[4] * e[4] - e[5] * e[5]);
        for (int l = 0; l < 2; ++l) {
            SCOPED_TRACE(tags[2 * l]);
            const std::vector<double> r2 = tag_values(log, radii[l]);
            const std::vector<double> ell = tag_values(log, tags[2 * l]), hd = tag_values(log, tags[2 * l + 1]);
            ASSERT_EQ(r2.size(), 3u);
            ASSERT_EQ(ell.size(), 6u);
            ASSERT_EQ(hd.size(), 4u);
            EXPECT_NEAR(hd[3], e[2] * std::sqrt(r2[2]), 1e-5 * hd[3]);
            EXPECT_NEAR(ell[0] * ell[1] * ell[2], std::pow(r2[0], 1.5) * std::sqrt(det), 1e-4 * ell[0] * ell[1] * ell[2]);
            EXPECT_GE(ell[0], ell[1]);
            EXPECT_GE(ell[1], ell[2]);
            EXPECT_GE(hd[0], hd[1]);
            // The horizontal ellipse lies within the ellipsoid's shadow.
            EXPECT_LE(hd[0], ell[0] * std::sqrt(r2[1] / r2[0]) * (1 + 1e-5));
        }
    };
    const char *node_cov[6] = {"#E1", "#E2", "#E3", "#E4", "#E5", "#E6"};
    const char *node_tags[4] = {"#U3", "#U4", "#U5", "#U6"};
    const char *closed[2] = {"#U1", "#U2"};
    check(log, node_cov, node_tags, closed);

    std::string rdir = small_run_dir();
    r = e2e_run(rdir, e2e_with(small_inputs, {"-Lrun.log", "Rgn=1", "Lrf=1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string rlog = e2e_read(rdir + "/run.log");
    const char *ref_cov[6] = {"#Qg", "#Qh", "#Qi", "#Qj", "#Qk", "#Ql"};
    const char *ref_tags[4] = {"#U7", "#U8", "#U9", "#Ua"};
    // The fixture's l norm: the refined regions are read off the refined
    // posterior's mass, with radii of their own; the node's keep the closed
    // form.
    const char *mass[2] = {"#Ub", "#Uc"};
    EXPECT_NE(rlog.find(" #U0 Quantiles             : mass of the refined posterior (Cp given; node answer: "
                        "chi-square)\n"), std::string::npos);
    check(rlog, node_cov, node_tags, closed);
    check(rlog, ref_cov, ref_tags, mass);
    EXPECT_LT(rlog.find(" REFINED SOLUTION\n"), rlog.find(" CONFIDENCE REGIONS\n"));
}

}  // namespace
