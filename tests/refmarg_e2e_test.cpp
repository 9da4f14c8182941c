// The refined marginals file ("-W") through the built program: written beside
// a result set that is otherwise the same as without the key, its blocks
// integrating to 1 with the refined moments the log reports, refused without
// the refinement, and committed with the other files or not at all.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "support.h"

namespace {

std::string run_dir()
{
    std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel"}) e2e_fixture(dir, f);
    return dir;
}

// The small run, refined: five stations on a 5 x 4 x 3 block of 1 km nodes,
// so the grid cuts the window on every axis.
std::vector<std::string> refined_run(const std::string &stem, std::vector<std::string> more)
{
    std::vector<std::string> a = {"-Drun_small.dat", "-Vrun_small.vel", "Cp=0.05", "Ip=g", "Ia=n", "Lrf=1",
                                  "-L" + stem + ".log", "-R" + stem + ".res", "-O" + stem + ".out",
                                  "-X" + stem + ".ext"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The value of a tagged log line (its last word).
double log_value(const std::string &log, const std::string &tag)
{
    const size_t at = log.find("\n " + tag + " ");
    if (at == std::string::npos) return NAN;
    const std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
    return std::stod(line.substr(line.find_last_of(' ', line.find_last_not_of(' ')) + 1));
}

// The file read as its format describes it: the axes, then the blocks in
// order, each checked for its counts.
struct MargFile {
    int n[3] = {0, 0, 0};
    double x0[3] = {0, 0, 0}, s[3] = {0, 0, 0};
    std::vector<double> p1[3], p2[3];
    bool ended = false;
};

MargFile read_marginals(const std::string &text)
{
    MargFile m;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "HOLVEC-MARGINALS 1");
    auto values = [&](std::vector<double> &v, int per_line, int lines) {
        for (int l = 0; l < lines; l++) {
            std::getline(in, line);
            std::istringstream w(line);
            int k = 0;
            for (double x; w >> x; k++) v.push_back(x);
            EXPECT_EQ(k, per_line) << line;
        }
    };
    const int plane[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string tag;
        w >> tag;
        if (tag == "axis") {
            char a;
            w >> a;
            const int i = a - 'X';
            w >> m.n[i] >> m.x0[i] >> m.s[i];
        } else if (tag.rfind("1D-", 0) == 0) {
            const int i = tag[3] - 'X';
            values(m.p1[i], m.n[i], 1);
        } else if (tag.rfind("2D-", 0) == 0) {
            const int pl = tag == "2D-XY" ? 0 : tag == "2D-XZ" ? 1 : 2;
            values(m.p2[pl], m.n[plane[pl][0]], m.n[plane[pl][1]]);
        } else if (tag == "end") {
            m.ended = true;
        }
    }
    return m;
}

// The same run with and without the key: the residua, density and Cp-curves
// files are byte for byte the same, the log differs by the one #F8 line, and
// the console by the one progress line of the new file. The file's 1-D
// blocks integrate to 1 with the refined average point and spreads the log
// reports (#Q9, #Qb, #Qd, #Qg-#Qi, printed to 6-8 digits), and each plane
// to 1 with its axes' steps.
TEST(RefMargRun, WritesTheWindowMarginalsBesideAnUnchangedSet)
{
    const std::string dir = run_dir();
    const E2ERun a = e2e_run(dir, refined_run("a", {}));
    const E2ERun b = e2e_run(dir, refined_run("b", {"-Wb.rmg"}));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    for (const char *ext : {".res", ".out", ".ext"})
        EXPECT_EQ(e2e_read(dir + "/a" + ext), e2e_read(dir + "/b" + ext)) << ext;
    std::string la = e2e_read(dir + "/a.log"), lb = e2e_read(dir + "/b.log");
    const std::string f8 = " #F8  Refined marginals   : b.rmg\n";
    ASSERT_NE(lb.find(f8), std::string::npos);
    lb.erase(lb.find(f8), f8.size());
    for (std::string *l : {&la, &lb}) {
        *l = e2e_mask(*l, " Date   : [^\n]*\n", "");
        *l = e2e_mask(*l, " CPU    : [^\n]*\n", "");
        *l = e2e_mask(*l, "([#]F[0-9]+ [^:]*: )[ab]\\.", "$1x.");
    }
    EXPECT_EQ(la, lb);
    const std::string line = progress_label("Refined PDF") + " OK\n";
    EXPECT_EQ(a.err.find(progress_label("Refined PDF")), std::string::npos);
    EXPECT_NE(b.err.find(progress_label("Output Cp") + " OK\n" + line), std::string::npos) << b.err;

    const MargFile m = read_marginals(e2e_read(dir + "/b.rmg"));
    EXPECT_TRUE(m.ended);
    const char *mean_tag[3] = {"#Q9", "#Qb", "#Qd"}, *sd_tag[3] = {"#Qg", "#Qh", "#Qi"};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_GT(m.n[i], 1);
        // The grid (0..4, 0..3, 0..2 km) holds the window.
        EXPECT_GE(m.x0[i], -1e-9);
        EXPECT_LE(m.x0[i] + (m.n[i] - 1) * m.s[i], (i == 0 ? 4 : i == 1 ? 3 : 2) + 1e-9);
        double s0 = 0, s1 = 0, s2 = 0;
        for (int k = 0; k < m.n[i]; k++) {
            const double x = m.x0[i] + k * m.s[i], p = m.p1[i][k] * m.s[i];
            s0 += p, s1 += p * x, s2 += p * x * x;
        }
        EXPECT_NEAR(s0, 1.0, 1e-5);
        const double mean = log_value(lb, mean_tag[i]), sd = log_value(lb, sd_tag[i]);
        EXPECT_NEAR(s1, mean, 1e-5 * (1 + std::fabs(mean)));
        EXPECT_NEAR(std::sqrt(s2 - s1 * s1), sd, 1e-4 * sd);
    }
    const int plane[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int pl = 0; pl < 3; pl++) {
        double s0 = 0;
        for (double v : m.p2[pl]) s0 += v * m.s[plane[pl][0]] * m.s[plane[pl][1]];
        EXPECT_NEAR(s0, 1.0, 1e-5) << pl;
    }
}

// The key is refused at the Input stage without the refinement, and a file
// that cannot be written fails the run at its stage: the result set is then
// not committed, so the files of an earlier run on the same names stay as
// they were and no temporary is left.
TEST(RefMargRun, RefusedWithoutTheRefinementAndCommittedWithTheSet)
{
    const std::string dir = run_dir();
    E2ERun r = e2e_run(dir, {"-Drun_small.dat", "-Vrun_small.vel", "-Lr.log", "-Wr.rmg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" Input.................\n *** ERROR *** The refined marginals file (-W) needs the "
                         "refinement << add Lrf=1: the marginals are those of its window >>"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(e2e_exists(dir + "/r.log"));

    ASSERT_EQ(e2e_run(dir, refined_run("c", {"-Wc.rmg"})).status, 0);
    const std::string before = e2e_read(dir + "/c.log"), marg = e2e_read(dir + "/c.rmg");
    r = e2e_run(dir, refined_run("c", {"-Wnone/c.rmg", "Es=second"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(progress_label("Refined PDF") + "\n *** ERROR *** Cannot write the refined marginals "
                                                           "file (-W) << none/c.rmg >>"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(e2e_read(dir + "/c.log"), before);
    EXPECT_EQ(e2e_read(dir + "/c.rmg"), marg);
    EXPECT_EQ(e2e_leftovers(dir), "");
}

}  // namespace
