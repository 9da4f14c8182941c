// Cp from the data ("Cpa=") through the built program, on the small run of
// the writers' golden files: "Cpa=0" changes nothing, modes 1 and 2 add
// their settings line, their tagged block and the ln Z_N column, and the
// column holds Z - (Ns - 1) ln Cp - ln c recomputed here from the file itself.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../examples/synth_event.h"
#include "e2e.h"

namespace {

std::string small_dir()
{
    std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel", "run_small.cpl"}) e2e_fixture(dir, f);
    return dir;
}

const std::vector<std::string> run_args = {"-Drun_small.dat", "-Vrun_small.vel", "Cp=0.01", "-Lrun.log",
                                           "-Rrun.res",       "-Orun.out",       "-Xrun.ext", "-m",
                                           "-e",              "-Crun_small.cpl", "Fi=1",      "Es=small_test"};

std::vector<std::string> args_with(const std::string &key)
{
    std::vector<std::string> a = run_args;
    a.push_back(key);
    return a;
}

std::string mask_log(const std::string &log)
{
    std::string s = e2e_mask_clock(log);
    return e2e_mask(s, " #P2 No. of procs.  : [^\n]*\n", " #P2 No. of procs.  : <procs>\n");
}

// The number after the tag's colon on its log line; NaN when the tag is absent.
double tagged(const std::string &log, const std::string &tag)
{
    const size_t at = log.find(" " + tag + " ");
    if (at == std::string::npos) return NAN;
    return std::stod(log.substr(log.find(':', at) + 1));
}

std::vector<std::vector<double>> rows_of(const std::string &ext)
{
    std::vector<std::vector<double>> rows;
    std::istringstream in(ext);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::vector<double> r;
        double v;
        while (ls >> v) r.push_back(v);
        rows.push_back(r);
    }
    return rows;
}

TEST(CpaRun, OffIsTheDefaultRun)
{
    std::string dir = small_dir();
    E2ERun r = e2e_run(dir, args_with("Cpa=0"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mask_log(e2e_read(dir + "/run.log")), e2e_golden("run_small.log"));
    EXPECT_EQ(e2e_read(dir + "/run.res"), e2e_golden("run_small.res"));
    EXPECT_EQ(e2e_read(dir + "/run.out"), e2e_golden("run_small.out"));
    EXPECT_EQ(e2e_read(dir + "/run.ext"), e2e_golden("run_small.ext"));
}

TEST(CpaRun, ModesReportTheirCpAndTheNormalisedEvidence)
{
    // ln c of the l norm for 5 stations: sqrt(5) 4^4 / 4!
    const double lnc = 0.5 * std::log(5.0) + 4 * std::log(4.0) - std::log(24.0);
    const auto golden = rows_of(e2e_golden("run_small.ext"));
    for (int mode : {1, 2}) {
        SCOPED_TRACE("Cpa=" + std::to_string(mode));
        std::string dir = small_dir();
        E2ERun r = e2e_run(dir, args_with("Cpa=" + std::to_string(mode)));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = e2e_read(dir + "/run.log");
        EXPECT_NE(log.find(" #Ic Cp from data [Cpa]  : " + std::to_string(mode) + " \n"), std::string::npos);
        EXPECT_NE(log.find(" CP FROM THE DATA\n"), std::string::npos);
        EXPECT_EQ(tagged(log, "#K0"), mode);
        EXPECT_EQ(tagged(log, "#K1"), 0.01);
        const double cp = tagged(log, "#K2");
        EXPECT_GT(cp, 0.0);
        EXPECT_NEAR(tagged(log, "#K3"), cp / 0.01, 1e-4 * cp / 0.01);
        EXPECT_TRUE(std::isfinite(tagged(log, "#K5")));
        const double evals = tagged(log, "#K8");
        if (mode == 2) EXPECT_EQ(evals, 1);
        else EXPECT_TRUE(evals >= 2 && evals <= 12) << evals;
        if (mode == 1) {
            EXPECT_NEAR(tagged(log, "#I3"), cp, 1e-5 * cp) << "the location used the chosen Cp";
            EXPECT_GT(tagged(log, "#K4"), 0.0);
        } else {
            EXPECT_EQ(tagged(log, "#I3"), 0.01);
            EXPECT_TRUE(std::isnan(tagged(log, "#K4")));
            EXPECT_EQ(tagged(log, "#O3"), 0.0) << "the integrated density does not depend on Cp";
        }
        // The Cp from the data is 2.8 times the Cp= given, which no Cps=1
        // marks as a start: it stands for the picks' errors, and the warning
        // names it.
        EXPECT_NE(r.err.find("well above the picks' errors (the Cp= given for them"), std::string::npos) << r.err;
        EXPECT_NE(log.find("times the Cp= 0.01 given"), std::string::npos);
        const std::string ext = e2e_read(dir + "/run.ext");
        EXPECT_NE(ext.find(" Ez           ZN          \n#\n"), std::string::npos) << ext;
        const auto rows = rows_of(ext);
        ASSERT_EQ(rows.size(), golden.size());
        for (size_t i = 0; i < rows.size(); i++) {
            ASSERT_EQ(rows[i].size(), 13u);
            for (int c : {0, 1, 2, 4, 5, 6, 7}) EXPECT_EQ(rows[i][c], golden[i][c]) << "row " << i << " col " << c;
            const double zn = rows[i][2] - 4 * std::log(rows[i][0]) - lnc;
            EXPECT_NEAR(rows[i][12], zn, 2e-4 * (1 + std::fabs(zn))) << "row " << i;
        }
    }
}

// With the refinement the choice is made on its window and the integrated
// posterior is refined; both report it, and the refined block follows. The
// regions name their quantile form: F for the chosen Cp (its covariance at
// an estimated Cp) on Ns - 4 = 1 degree of freedom (five stations), with Cp
// integrated out the refined regions of this norm (l) read off the refined
// posterior's mass, with their radii in #Ub and #Uc, the node's with the
// Student t form on nu = 2 (Ns - 1)/q - 3 = 5.
TEST(CpaRun, RefinementCarriesTheMode)
{
    for (int mode : {1, 2}) {
        SCOPED_TRACE("Cpa=" + std::to_string(mode));
        std::string dir = small_dir();
        E2ERun r = e2e_run(dir, {"-Drun_small.dat", "-Vrun_small.vel", "Cp=0.01", "-Lrun.log", "Lrf=1", "Rgn=1",
                                 "Cpa=" + std::to_string(mode), "Cps=1"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = e2e_read(dir + "/run.log");
        EXPECT_NE(log.find(" #Ig Cp is a start [Cps] : 1 \n"), std::string::npos);
        EXPECT_EQ(log.find("well above"), std::string::npos) << "the Cp given marked as a start";
        EXPECT_NE(log.find(" REFINED SOLUTION\n"), std::string::npos);
        EXPECT_TRUE(std::isfinite(tagged(log, "#Q8")));
        if (mode == 1) {
            EXPECT_NE(log.find(" #K9 Chosen on             : refined window\n"), std::string::npos) << log;
            EXPECT_GE(tagged(log, "#Ka"), 1);
            EXPECT_NEAR(tagged(log, "#I3"), tagged(log, "#K2"), 1e-5 * tagged(log, "#K2"));
            EXPECT_NE(log.find(" #U0 Quantiles             : F, nu = 1 (Cp chosen: the covariance at Cp estimated)\n"),
                      std::string::npos);
            EXPECT_EQ(log.find(" #Ub"), std::string::npos);
        } else {
            EXPECT_NE(log.find(" #U0 Quantiles             : mass of the refined posterior (Cp integrated out; node "
                               "answer: Student t, nu = 5)\n"),
                      std::string::npos);
            EXPECT_EQ(log.find(" #K9"), std::string::npos);
            EXPECT_GT(tagged(log, "#K2"), 0.0);
            EXPECT_GE(tagged(log, "#Qm"), 0) << "the tail shells of the integrated posterior";
            EXPECT_GT(tagged(log, "#Uc"), tagged(log, "#Ub")) << "the 95 % radius beyond the 68 % one";
        }
    }
}

// The peer problem (homogeneous 5 km/s, 0-40 x 0-40 x 0-20 km at 0.5 km, ten
// surface stations, the accurate mode "Fso=1 Lrf=1", Ip=g) for the choice of
// Cp on the refinement's window, as the table of every start Cp (far below,
// near, above and far above the answer) with the uniform and the default
// Laplace prior, on noisy (0.02 s) and exact picks. Each run costs at most 2
// nodal and 6 window evaluations (#K8, #Ka) and ends on the window. Noisy
// picks: every run reaches one Cp, within 0.75-1.30 of the Cp of the true
// noise (this draw's evidence peaks at 1.15 of it; the ratio's 16-84 % range
// over draws is 0.72-1.27), with E_p[S_L] at its target and the nodal spreads
// marked. Exact picks: the Cp and the smallest refined spread are floored at
// the refinement's resolution h/125 with their warning. A Cp given as the
// search's start (Cps=1) never raises the "well above" warning.
TEST(CpaRun, RefinedChoiceOnThePeerProblem)
{
    std::string dir = e2e_tmpdir();
    char vel[512];
    std::snprintf(vel, sizeof vel,
                  "# GVX 1.0\n# DIMENSION 0\n# FORMAT ASCII\n# DESCRIPTION homogeneous\n# STRUCTURE 0\n"
                  "# SIZE 81 81 41 %d\n# XAXIS 0 40 0.5\n# YAXIS 0 40 0.5\n# ZAXIS 0 20 0.5\n5\n",
                  81 * 81 * 41);
    e2e_write(dir, "model.vel", vel);
    SynthRng rng(3);
    std::vector<SynthPoint> st;
    for (int s = 0; s < 10; ++s) {
        const double x = 2 + 36 * rng.uniform();
        st.push_back({x, 2 + 36 * rng.uniform(), 0.0});
    }
    const SynthPoint e{12 + 16 * rng.uniform(), 12 + 16 * rng.uniform(), 4 + 10 * rng.uniform()};
    const double sigma = 0.02, true_cp = sigma * std::sqrt(20.0 / 9.0), res = 0.5 / 125;
    for (double sd : {0.0, sigma}) {
        std::string text;
        for (size_t i = 0; i < st.size(); ++i) {
            char b[160];
            std::snprintf(b, sizeof b, "%zu %.6f %.6f %.6f %.12f\n", i + 1, st[i].x, st[i].y, st[i].z,
                          synth_time(5.0, 0.0, e, st[i]) + sd * rng.normal());
            text += b;
        }
        e2e_write(dir, sd > 0 ? "noisy.dat" : "exact.dat", text);
    }
    for (const char *data : {"noisy", "exact"}) {
        double first = NAN;
        for (const char *ia : {"n", "l"})
            for (const char *cp : {"0.005", "0.03", "0.3", "10"}) {
                SCOPED_TRACE(std::string(data) + " Ia=" + ia + " Cp=" + cp);
                const std::string log_name = std::string(data) + ia + cp + ".log";
                E2ERun r = e2e_run(dir, {"-D" + std::string(data) + ".dat", "-Vmodel.vel", "-Ttabs", "-L" + log_name,
                                         "Ip=g", std::string("Ia=") + ia, "Fso=1", "Lrf=1", "Cpa=1",
                                         std::string("Cp=") + cp, "Cps=1"});
                ASSERT_EQ(r.status, 0) << r.err;
                const std::string log = e2e_read(dir + "/" + log_name);
                const double chosen = tagged(log, "#K2");
                EXPECT_LE(tagged(log, "#K8"), 2) << "nodal evaluations";
                EXPECT_LE(tagged(log, "#Ka"), 6) << "window evaluations";
                EXPECT_EQ(log.find("well above"), std::string::npos) << "the Cp given is a start";
                EXPECT_EQ(log.find("did not reach"), std::string::npos);
                EXPECT_EQ(log.find("did not settle"), std::string::npos);
                EXPECT_NE(log.find(" #K9 Chosen on             : refined window"), std::string::npos);
                if (std::isnan(first)) first = chosen;
                EXPECT_NEAR(std::log(chosen / first), 0.0, 0.01) << chosen << " against " << first;
                const double spread = std::fmin(tagged(log, "#Qg"), std::fmin(tagged(log, "#Qh"), tagged(log, "#Qi")));
                if (data[0] == 'n') {
                    EXPECT_GE(chosen / true_cp, 0.75);
                    EXPECT_LE(chosen / true_cp, 1.30);
                    EXPECT_NEAR(tagged(log, "#K7"), 4.5, 0.45) << "E_p[S_L] at its target (Ns - 1)/2";
                    EXPECT_NE(log.find("Nodal spreads (#E1-#E6)"), std::string::npos) << "nodal spreads marked";
                    EXPECT_EQ(log.find("floored where the spreads reach"), std::string::npos);
                    EXPECT_GT(spread, 10 * res);
                } else {
                    EXPECT_NE(log.find("floored where the spreads reach"), std::string::npos);
                    EXPECT_GE(spread, res);
                    EXPECT_LE(spread, 1.1 * res) << "the smallest refined spread at the resolution";
                }
            }
    }
}

}  // namespace
