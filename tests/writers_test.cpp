// Result writers, run in-process on a small hand-built run record: the log's
// layout and CPU line, the marginal table, the density layouts against plain
// per-line fprintf, the residua invariants, the Cp table, default names, and
// write failures (a missing directory and a full device) for every writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "hlv_4.h"
#include "support.h"

namespace {

// Spelling padding as a count makes the field widths checkable: "0.1" followed by sp(13) fills the
// same sixteen columns as "0" followed by sp(15). The count must not be negative, since the cast
// would turn it into a huge size and the string constructor would throw.
std::string sp(int n) { return std::string((size_t)n, ' '); }

std::vector<std::string> lines_of(const std::string &text)
{
    // getline drops the line end, so an empty line inside the text becomes an empty string, while
    // the final line end adds no element: "a\n\n" gives "a" and "". An empty text gives an empty
    // vector, and a missing last line end cannot be seen here.
    std::vector<std::string> v;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) v.push_back(l);
    return v;
}

// A 2 x 3 x 4 grid with three stations, every field set by hand; the density
// arrays are filled with distinct values so that a misplaced index shows.
struct Rec {
    // The braces zero what the constructor leaves alone, and the expected log depends on it: lines
    // #X1 to #X5 show 0 because no scan range is set. p and d also point into this object's own
    // vectors, so a copied Rec would still refer to the arrays of the one it came from.
    Par p{};
    Data d{};
    std::vector<std::vector<char>> names;
    std::vector<char *> fbuf;
    std::vector<int> stn{1, 2, 123}, it{5, 6, 7};
    std::vector<double> xs{0.1, 0.9, 0.5}, ys{0.2, 1.0, 2.5}, zs{0.3, 0.0, 1.25};
    // The three err values cover different exponents of the RMS_CONV column: 0.00125, 0.5 and 2e-9
    // appear as 1.25e-03, 5.00e-01 and 2.00e-09.
    std::vector<double> to{10.5, 10.75, 11.0}, cd{1, 1, 1}, err{0.00125, 0.5, 2e-9};
    std::vector<double> xg, yg, zg;
    // Owns each array handed out by vec(). When this vector grows, the inner vectors are moved and
    // keep their heap blocks, so pointers already stored in the Pdf records stay valid.
    std::vector<std::vector<double>> store;
    std::vector<CPS> cps;

    // The default sizes all differ, so swapped axes change the line counts and coordinates instead
    // of passing unnoticed.
    explicit Rec(int nx = 2, int ny = 3, int nz = 4)
    {
        // files_k ends with a null entry, and each key gets one name buffer. The buffers are
        // filled in before their addresses are collected and before the default names are written
        // into them.
        for (int i = 0; files_k[i]; ++i) names.emplace_back(X_NAMELEN, '\0');
        for (auto &n : names) fbuf.push_back(n.data());
        p.fbuf = fbuf.data();
        X_set_file_defaults(files_k, files_s, files_o, p.fbuf, HLV_BASENAME);
        std::strcpy(p.cn, "holvec");
        // The text brings its own line end, in the manner of ctime, and the expected log has
        // exactly one line end after the date.
        std::strcpy(p.run, "Thu Jan  1 00:00:00 1970\n");
        p.t1 = 1000;
        // 90061 s is 86400 + 3600 + 60 + 1, one day, one hour, one minute and one second, so each
        // clock field of the CPU line shows a 1 and the day is dropped.
        p.t2 = 1000 + 90061;
        std::strcpy(p.des, "ev01");
        p.fdi = 1;
        p.omp = 1;
        p.omp_prmax = 8;
        p.omp_ntmax = 4;

        d.Ns = 3;
        std::strcpy(d.des, "stn x y z t");
        d.mem = 0.5;
        d.stn = stn.data();
        d.xs = xs.data();
        d.ys = ys.data();
        d.zs = zs.data();
        d.to = to.data();
        d.cd = cd.data();
        // These bounds are typed in, not computed, so they must follow any change of xs, ys and
        // zs: the largest y of 0.2, 1.0 and 2.5 is the 2.5 given here. Lines #D1 to #D3 of the log
        // print them.
        d.smx = 0.1, d.sMx = 0.9, d.smy = 0.2, d.sMy = 2.5, d.smz = 0, d.sMz = 1.25;
        d.Nx = nx, d.Ny = ny, d.Nz = nz;
        // The cast on the first factor makes the whole product unsigned long, so large grids do
        // not overflow int.
        d.Ng = (unsigned long)nx * ny * nz;
        d.dx = d.dy = d.dz = 0.5;
        d.xm = d.ym = d.zm = 0;
        // The last node lies (n - 1) steps from the origin: with spacing 0.5 and ny = 3 the upper
        // bound is 1, and an axis with a single node has equal bounds.
        d.xM = 0.5 * (nx - 1), d.yM = 0.5 * (ny - 1), d.zM = 0.5 * (nz - 1);
        for (int i = 0; i < nx; ++i) xg.push_back(0.5 * i);
        for (int i = 0; i < ny; ++i) yg.push_back(0.5 * i);
        for (int i = 0; i < nz; ++i) zg.push_back(0.5 * i);
        d.xg = xg.data(), d.yg = yg.data(), d.zg = zg.data();
        std::strcpy(d.vh.Vdes, "two layers");
        d.vh.Vformat = " GVX (MERO-3D NativeF)";
        d.vh.Vtype = "ASCII";
        d.vh.Dim = "3D";
        d.vh.Vstr = "Cubic grid";
        d.Vmin = 3, d.Vmax = 6, d.Vavr = 4.5, d.Vdisp = 1.5;
        d.it = it.data();
        d.err = err.data();
        d.cme = d.cmz = 10;
        d.cp = 0.25;
        d.ia = 'g', d.ip = 'l';
        d.xa = 0.25, d.ya = 0.5, d.za = 0.75;
        d.fid = 1;
        d.par = &p;

        // The sizes run parallel to the rec list below, with xz before yz. For the 2 x 3 x 4 grid
        // they are 2, 3, 4, 6, 8, 12 and 24, and a change of order must be made in both lists.
        const unsigned long n[] = {(unsigned long)nx, (unsigned long)ny, (unsigned long)nz,
                                   (unsigned long)nx * ny, (unsigned long)nx * nz,
                                   (unsigned long)ny * nz, d.Ng};
        Pdf *rec[] = {&d.psx, &d.psy, &d.psz, &d.psxy, &d.psxz, &d.psyz, &d.psxyz};
        for (int r = 0; r < 7; ++r) {
            Pdf &q = *rec[r];
            q.Np = n[r];
            q.pdf = vec(n[r]);
            // Record r starts at (r + 1) * 0.001 and climbs by 0.0137 per node. The joint record,
            // r = 6, therefore begins 0.007, 0.0207, the two values that the 3-D ordering test
            // looks for.
            for (unsigned long k = 0; k < n[r]; ++k) q.pdf[k] = (r + 1) * 0.001 + k * 0.0137;
            q.TT_mll = vec(3), q.TT_avr = vec(3), q.rmll = vec(3), q.ravr = vec(3);
            // The joint record gets an origin time with more digits than the log prints, so
            // rounding is exercised: 10.123456789 must come out as 10.123457.
            q.To_ml = r == 6 ? 10.123456789 : 9.8 + 0.01 * r;
            q.To_av = r == 6 ? 10.2 : 9.9 - 0.02 * r;
            for (int s = 0; s < 3; ++s) {
                // TT_mll holds the observed time less the travel time, not the travel time itself.
                // For station 0 of the joint record that is 10.5 - 0.618 = 9.882, and taking off
                // To_ml gives the residual -0.241457. The residua test relies on these relations
                // between the fields.
                q.TT_mll[s] = to[s] - (0.6 + 0.1 * s + 0.003 * r);
                q.TT_avr[s] = to[s] - (0.65 + 0.1 * s - 0.002 * r);
                q.rmll[s] = q.TT_mll[s] - q.To_ml;
                q.ravr[s] = q.TT_avr[s] - q.To_av;
            }
        }
        Pdf &j = d.psxyz;
        j.Z = -3.5, j.H = 1.25, j.F = 0, j.Sa = 0.125;
        j.Rms_ml = 0.015, j.Rms_av = 0.02;
        j.mll[0] = 0.5, j.mll[1] = 1, j.mll[2] = 1.5;
        j.avr[0] = 0.41234567891, j.avr[1] = 0.75, j.avr[2] = 1.2;
        // The order is xx, yy, zz, xy, xz, yz, as lines #E1 to #E6 show. The one negative and the
        // one zero entry sit among the mixed terms.
        const double var[] = {0.1, 0.2, 0.3, 0.05, -0.1, 0};
        std::memcpy(j.var, var, sizeof var);
        j.Eo_ml = 0.01, j.Eo_av = 0.02;
    }

    double *vec(unsigned long n)
    {
        // The block is zero-filled and lives as long as the Rec, so callers never free it.
        store.emplace_back(n, 0.0);
        return store.back().data();
    }
};

// A fresh directory and the path of a file in it.
struct Dir {
    std::string path = e2e_tmpdir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// The writers share this signature: key buffer, key, parameters and data. The tests take 0 as
// success, which includes a key that was not given, and 1 as failure.
typedef int (*stage_fn)(char *, const char *, Par *, Data *);

// One writer with the key that switches it on and the two messages it must give, one when the file
// cannot be opened and one when writing to it fails. The name serves the test output and the file
// names only.
struct Writer {
    const char *name;
    stage_fn run;
    const char *key;
    const char *open_msg;
    const char *write_msg;
};

// The order matters: tests pick entries by index (0 log, 1 residua, 2 PDF, 3 Cp curves) and the
// list of default names runs parallel to it. The messages are compared byte for byte, including
// the double blank in the PDF open message.
const Writer writers[] = {
    {"log", write_log, "-L", "Cannot write log file (-L)",
     "Error while writing log file (no space on device?)"},
    {"residua", write_res, "-R", "Cannot write residua file (-R)",
     "Error while writing residua file (no space on device?)"},
    {"pdf", write_pdf, "-O", "Cannot open for writing  output PDF file (-O)",
     "Error while writing PDF output (no space on device?)"},
    {"cp", write_Cp_curves, "-X", "Cannot write Cp_curves file (-X)",
     "Error while writing Cp curves file (no space on device?)"},
};

// Runs one writer with the key buffer text; returns its result, the file's
// content in *out and the console text in *err. A device such as /dev/full
// reads as an endless stream of zeros, so its content is never read back.
int run_writer(const Writer &w, Rec &r, const std::string &keys, const std::string &path,
               std::string *out, std::string *err)
{
    // The key buffer must outlive the call below, because the writer gets a pointer into it.
    KeyBuf k(keys);
    // Capturing starts just before the call and ends just after it, so err holds the console text
    // of this one run and nothing from the test's own checks.
    testing::internal::CaptureStderr();
    int st = w.run(k.ps, w.key, &r.p, &r.d);
    *err = testing::internal::GetCapturedStderr();
    *out = path.rfind("/dev/", 0) == 0 ? std::string() : e2e_read(path);
    return st;
}

int run_writer(const Writer &w, Rec &r, const std::string &path, std::string *out, std::string *err)
{
    // The name follows its key without a blank and a blank closes it, as in "holvec
    // -L/tmp/x/run.log ". Tests whose key text and file differ, such as a key without a name, call
    // the longer form directly.
    return run_writer(w, r, std::string("holvec ") + w.key + path + " ", path, out, err);
}

// --------------------------------------------------------------------- log

std::string expected_log(const std::string &logname)
{
    // The text below matches a Rec with default sizes and untouched fields. Any change of a value
    // in the constructor has to be repeated here, since the comparison covers the whole log.
    const std::string dash = "---------------------------------\n";
    std::string s;
    s += "\n**** LOG of holvec (v.4.2_)****\n\n";
    s += " Date   : Thu Jan  1 00:00:00 1970\n";
    s += " CPU    : 1 h 1 min 1 sec.\n";
    s += " Memory : 0.5 [Gb]\n";
    s += " Event  : ev01 \n";
    s += "=================================\n";
    s += " FILES \n" + dash;
    // Each label is padded to twenty columns, for example "Log file" with twelve blanks and
    // "Output PDF" with ten. Names stay empty on #F0 and #F4, which have no default, and only the
    // log's own name depends on the test.
    s += " #F0  Cp list file" + sp(8) + ": \n";
    s += " #F1  Log file" + sp(12) + ": " + logname + "\n";
    s += " #F2  Output PDF" + sp(10) + ": holvec.out\n";
    s += " #F3  Parameter file" + sp(6) + ": holvec.rcp\n";
    s += " #F4  Data" + sp(16) + ": \n";
    s += " #F5  Velocity model" + sp(6) + ": holvec.vel\n";
    s += " #F6  Residua" + sp(13) + ": holvec.res\n";
    s += " #F7  Cp curves" + sp(11) + ": holvec.ext\n";
    s += "\n";
    s += " IO FORMATS \n" + dash;
    s += " #A0 Input data : 1 \n #A1 Velocity   : 0 \n #A2 Output PDF : 0 \n\n";
    s += " PARALELIZATIONS \n" + dash;
    s += " #P1 OMP model      : 1 \n #P2 No. of procs.  : 8 \n #P3 No. of threads : 4 \n";
    s += "<FSM>";  // the solver's settings block, checked apart
    s += "\n";
    s += " DATA  \n" + dash;
    s += " Desc: stn x y z t\n";
    s += " #D0 Stations  : 3 \n";
    // The lower bound is padded to sixteen columns and the upper one to fifteen, so trailing
    // blanks are part of the layout.
    s += " #D1 xm/xM     : 0.1" + sp(13) + "0.9" + sp(12) + "\n";
    s += " #D2 ym/yM     : 0.2" + sp(13) + "2.5" + sp(12) + "\n";
    s += " #D3 zm/zM     : 0" + sp(15) + "1.25" + sp(11) + "\n";
    s += " #D4 ... STN ..... X ...............  Y  ...........  Z\n";
    // The tag counts from zero while the next column shows the station number from stn, so the
    // third row reads #D-2 and 123. That three-digit number also shows the six-column field, as
    // three blanks follow it where five follow "1".
    s += " #D-0" + sp(5) + "1" + sp(5) + "0.1" + sp(16) + "0.2" + sp(15) + "0.3" + sp(13) + "\n";
    s += " #D-1" + sp(5) + "2" + sp(5) + "0.9" + sp(16) + "1" + sp(17) + "0" + sp(15) + "\n";
    s += " #D-2" + sp(5) + "123" + sp(3) + "0.5" + sp(16) + "2.5" + sp(15) + "1.25" + sp(12) + "\n";
    s += "\n";
    s += " GRID DESCRIPTION\n" + dash;
    s += " #G0 No. of grid nodes:   24 \n";
    s += " #G1  Structure: Cubic grid\n";
    s += " #GG .... min  ............. Max  ......... h ....... N_nodes \n";
    s += " #G2  X:  0" + sp(16) + "0.5" + sp(14) + "0.5" + sp(9) + "2" + sp(6) + "\n";
    s += " #G3  Y:  0" + sp(16) + "1" + sp(16) + "0.5" + sp(9) + "3" + sp(6) + "\n";
    s += " #G4  Z:  0" + sp(16) + "1.5" + sp(14) + "0.5" + sp(9) + "4" + sp(6) + "\n";
    s += "\n";
    s += " VELOCITY MODEL\n" + dash;
    // #V0 and #V1 both show the single description that Rec stores in Vdes.
    s += " #V0  Model    : two layers\n #V1  Desc.    : two layers\n";
    s += " #V2  Format   :  GVX (MERO-3D NativeF)\n #V3  Type     : ASCII\n #V4  Dimension: 3D\n";
    s += " #V5  V_min : 3\n #V6  V_max : 6\n #V7  V_avr : 4.5\n #V8  V_disp: 1.5\n\n";
    s += " FSM HLV MODELLING \n" + dash;
    s += " #M0    V_SRC  Itter.   RMS_CONV \n";
    s += " #M-0" + sp(5) + "1" + sp(6) + "5" + sp(6) + "1.25e-03 \n";
    s += " #M-1" + sp(5) + "2" + sp(6) + "6" + sp(6) + "5.00e-01 \n";
    s += " #M-2" + sp(5) + "123" + sp(4) + "7" + sp(6) + "2.00e-09 \n";
    s += "\n";
    s += " INVERSION SETUP\n" + dash;
    s += " #I1 A priori var. [Cme] : 10 \n";
    s += " #I2 A priori var. [Cmz] : 10 \n";
    s += " #I3 A poster. var. [Cp] : 0.25 \n";
    s += " #I4 A priori norm       : g \n";
    s += " #I5 A poster. norm      : l \n";
    s += " #I6 X_apr               : 0.25" + sp(12) + "\n";
    s += " #I7 Y_apr               : 0.5" + sp(13) + "\n";
    s += " #I8 Z_apr               : 0.75" + sp(12) + "\n";
    s += " #I9 FI_fd_order         : 1 \n";
    s += " #Ia FI_h [*Cp]          : 0 \n\n";
    s += " EXTENDED MODE\n" + dash;
    s += " #X1 Cp_min       : 0 \n #X2 Cp_max       : 0 \n #X3 Cpf          : 0 \n";
    s += " #X4 Cpi          : 0 \n #X5 CpN          : 0 \n\n";
    s += " INVERSION MEASURES\n" + dash;
    s += " #O1 Log(Z)         : -3.5 \n #O2 Entropy (H)    : 1.25 \n #O3 Fisher_info    : 0 \n";
    // The "(null)" stands for fi_err, which Rec leaves unset. A run with a warning shows its text
    // in this place.
    s += " #O4 Warnings       : (null) \n\n";
    s += " POINT SOLUTION\n" + dash;
    s += " #C0 S(m)_min            : 0.125 \n";
    s += " #C2 R_ml (T^obs -T^syn) : 0.015 \n";
    s += " #C3 R_av (T^obs -T^syn) : 0.02 \n";
    s += " #C8 X_ml                : 0.5 \n";
    // Point estimates are printed to eight significant digits, which turns 0.41234567891 into
    // 0.41234568, while short values such as 1.2 get no trailing zeros.
    s += " #C9 X_av                : 0.41234568 \n";
    s += " #Ca Y_ml                : 1 \n";
    s += " #Cb Y_av                : 0.75 \n";
    s += " #Cc Z_ml                : 1.5 \n";
    s += " #Cd Z_av                : 1.2 \n";
    s += " #Ce To_ml               : 10.123457 \n";
    s += " #Cf To_av               : 10.2 \n\n";
    s += " COVARIANCE \n" + dash;
    s += " #E1  E_xx             : 0.1 \n #E2  E_yy             : 0.2 \n";
    s += " #E3  E_zz             : 0.3 \n #E4  R_xy             : 0.05 \n";
    s += " #E5  R_xz             : -0.1 \n #E6  R_yz             : 0 \n";
    s += " #E7  D_To_ml          : 0.01 \n #E8  D_To_av          : 0.02 \n\n";
    s += "\n=================================\n";
    return s;
}

// Replaces the solver's block, written by the solver module, by a marker.
std::string cut_fsm_block(const std::string &log)
{
    // The first mark contains the thread count that Rec sets, so changing omp_ntmax means changing
    // it here too. If either mark is missing the log comes back uncut, and the comparison then
    // shows all of it.
    size_t a = log.find(" #P3 No. of threads : 4 \n");
    size_t b = log.find(" DATA  \n");
    if (a == std::string::npos || b == std::string::npos) return log;
    a += std::strlen(" #P3 No. of threads : 4 \n");
    // the block is followed by the empty line that ends the section
    return log.substr(0, a) + "<FSM>" + log.substr(b - 1);
}

TEST(LogWriter, WritesEverySectionInItsLayout)
{
    Dir dir;
    Rec r;
    std::string out, err;
    std::string path = dir.file("run.log");
    ASSERT_EQ(run_writer(writers[0], r, path, &out, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(cut_fsm_block(out), expected_log(path));
    // The cut above hides the solver's block from the full comparison, so its title and first tag
    // are looked for separately in the uncut text.
    EXPECT_NE(out.find("\n FSM SETTING\n---------------------------------\n #H1 "), std::string::npos)
        << "the solver's settings block follows the parallel settings";
}

TEST(LogWriter, CpuLineBreaksElapsedSecondsIntoClockFields)
{
    struct Case {
        time_t s;
        const char *line;
    };
    const Case cases[] = {
        {0, " CPU    : 0 h 0 min 0 sec.\n"},
        {90061, " CPU    : 1 h 1 min 1 sec.\n"},  // one whole day drops out
        {3599, " CPU    : 0 h 59 min 59 sec.\n"},
        {86399, " CPU    : 23 h 59 min 59 sec.\n"},
    };
    Dir dir;
    for (const Case &c : cases) {
        Rec r;
        // A start far from zero shows that only the difference counts. The expected lines follow
        // from it: 3599 is 59 * 60 + 59, and 86399 is the last second before a day drops out.
        r.p.t1 = 1700000000;
        r.p.t2 = r.p.t1 + c.s;
        std::string out, err;
        ASSERT_EQ(run_writer(writers[0], r, dir.file("cpu.log"), &out, &err), 0);
        EXPECT_NE(out.find(c.line), std::string::npos) << c.s << "\n" << out.substr(0, 120);
    }
}

TEST(LogWriter, ShowsLargeNodeCountsAndFisherWarningAsSet)
{
    Dir dir;
    Rec r;
    // Only the stored count changes and the axes keep 2, 3 and 4 nodes, so the line must come from
    // Ng itself. Six significant digits turn 1234567 into 1.23457e+06.
    r.d.Ng = 1234567;
    r.d.fi_err = "cp/100";
    std::string out, err;
    ASSERT_EQ(run_writer(writers[0], r, dir.file("g.log"), &out, &err), 0);
    EXPECT_NE(out.find(" #G0 No. of grid nodes:   1.23457e+06 \n"), std::string::npos);
    EXPECT_NE(out.find(" #O4 Warnings       : cp/100 \n"), std::string::npos);
}

// The run's warnings follow #O4, one tagged line each in the order given; a
// line end inside a text (the solver's end in one) does not break the line,
// and warnings beyond the kept ones are counted on one closing line.
TEST(LogWriter, ListsTheRunsWarningsAfterO4)
{
    Dir dir;
    Rec r;
    par_warning(&r.p, "Grid spacings differ", "dx= 1 dy= 2 dz= 1");
    // The line end inside the text becomes a blank, which explains the two blanks before "<<" in
    // the expected line. The empty second text leaves nothing but the two blanks between the
    // marks.
    par_warning(&r.p, "FSM did not converged for 3 nodes\n", "");
    std::string out, err;
    ASSERT_EQ(run_writer(writers[0], r, dir.file("w.log"), &out, &err), 0);
    EXPECT_NE(out.find(" #O4 Warnings       : (null) \n"
                       " #W-0  Grid spacings differ << dx= 1 dy= 2 dz= 1 >>\n"
                       " #W-1  FSM did not converged for 3 nodes  <<  >>\n\n POINT SOLUTION\n"),
              std::string::npos)
        << out;

    Rec many;
    // The calls carry the numbers 0 to HLV_NWARN + 2. The literals below assume a limit of 32:
    // entry 31 is the last one kept, and 32, 33 and 34 are only counted. Changing the limit means
    // changing these texts.
    for (int i = 0; i < HLV_NWARN + 3; ++i) par_warning(&many.p, "Station outside the grid", std::to_string(i).c_str());
    ASSERT_EQ(run_writer(writers[0], many, dir.file("m.log"), &out, &err), 0);
    EXPECT_NE(out.find(" #W-31 Station outside the grid << 31 >>\n #W+   3 more warnings, not kept\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("<< 32 >>"), std::string::npos);
}

// With "Lrf=1" the refined block follows the covariance section: the
// window's figures, then the refined record's estimates in the layout and
// formats of the point-solution lines (a time in epoch seconds keeps its
// millisecond).
TEST(LogWriter, RefinedBlockWithLrf)
{
    Dir dir;
    Rec r;
    r.d.lrf = 1;
    // The values are given in the order of the struct's fields. The first four groups supply lines
    // #Q0 to #Q3: sub-steps, window cells, window moves and the density on the edge.
    r.d.rfn = {{0.05, 0.05, 0.025}, {4, 4, 3}, 2, 0.001, 1, 0, 0.0, 0, {}};
    Pdf &q = r.d.psr;
    q.Sa = 0.0625, q.Rms_ml = 0.0123456, q.Rms_av = 0.02;
    q.mll[0] = 0.51234567891, q.mll[1] = 1.25, q.mll[2] = -0.5;
    q.avr[0] = 0.5, q.avr[1] = 1.2, q.avr[2] = 0.75;
    // The two times take different paths: 10.123456789 keeps its eight digits as 10.123457, while
    // eight digits of 1700000000.1234 would lose the fraction, so it is printed down to the
    // millisecond as 1700000000.123.
    q.To_ml = 1700000000.1234, q.To_av = 10.123456789;
    const double var[] = {0.1, 0.2, 0.3, 0.05, -0.1, 0};
    std::memcpy(q.var, var, sizeof var);
    std::string out, err;
    ASSERT_EQ(run_writer(writers[0], r, dir.file("q.log"), &out, &err), 0);
    const std::string block = " REFINED SOLUTION\n"
                              "---------------------------------\n"
                              " #Q0 Sub-step x/y/z      : 0.05 0.05 0.025 \n"
                              " #Q1 Window cells x/y/z  : 4 4 3 \n"
                              " #Q2 Window moves        : 2 \n"
                              " #Q3 Density on edge     : 0.001 \n"
                              " #Q4 S(m)_min            : 0.0625 \n"
                              " #Q5 R_ml (T^obs -T^syn) : 0.0123456 \n"
                              " #Q6 R_av (T^obs -T^syn) : 0.02 \n"
                              " #Q8 X_ml                : 0.51234568 \n"
                              " #Q9 X_av                : 0.5 \n"
                              " #Qa Y_ml                : 1.25 \n"
                              " #Qb Y_av                : 1.2 \n"
                              " #Qc Z_ml                : -0.5 \n"
                              " #Qd Z_av                : 0.75 \n"
                              " #Qe To_ml               : 1700000000.123 \n"
                              " #Qf To_av               : 10.123457 \n"
                              " #Qg E_xx                : 0.1 \n"
                              " #Qh E_yy                : 0.2 \n"
                              " #Qi E_zz                : 0.3 \n"
                              " #Qj R_xy                : 0.05 \n"
                              " #Qk R_xz                : -0.1 \n"
                              " #Ql R_yz                : 0 \n\n";
    // Searching for the block together with the last covariance line fixes its place as well as
    // its text.
    EXPECT_NE(out.find(" #E8  D_To_av          : 0.02 \n\n" + block), std::string::npos) << out;
}

// With "-m" the table of marginal solutions follows the covariance section:
// rows of the joint record, then the 1-D and 2-D marginals, a rule after each
// group. Disp is the standard deviation itself (var, as on lines #E1 to #E3),
// and a record without a positive residual RMS shows "----".
TEST(LogWriter, MarginalTableWithSwitchM)
{
    Dir dir;
    Rec r;
    r.d.im = 1;
    // A variance of 0.04 must appear as 0.04 and not as its root 0.2. The two RMS columns differ
    // in precision: 0.0123456 is printed as 0.01235 and 0.0234567 as 0.0235.
    r.d.psx.mll[0] = 0.5, r.d.psx.avr[0] = 0.41234567891, r.d.psx.var[0] = 0.04;
    r.d.psx.Rms_ml = 0.0123456, r.d.psx.Rms_av = 0.0234567;
    // A NaN compares false with everything, so it has to end up in the "----" case along with
    // zero. The Rms_av of the same record stays at zero and covers the other way into that case.
    r.d.psyz.Rms_ml = NAN;
    std::string out, err;
    ASSERT_EQ(run_writer(writers[0], r, dir.file("m.log"), &out, &err), 0);

    const std::string rule(74, '-');
    const std::string cov_end = " #E8  D_To_av          : 0.02 \n\n";
    size_t at = out.find(cov_end);
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> t = lines_of(out.substr(at + cov_end.size()));
    // The 22 lines are four of heading, three joint rows, a rule, three 1-D rows, a rule, six 2-D
    // rows, a rule, two empty lines and the closing line. The check must be an ASSERT, because the
    // code below indexes up to t[21].
    ASSERT_EQ(t.size(), 22u) << out.substr(at);
    EXPECT_EQ(t[0], " MARGINAL SOLUTIONS");
    EXPECT_EQ(t[1], std::string(33, '-'));
    EXPECT_EQ(t[2], "  ID    PDF      Mll           Avr         Disp      Rml_rms    R_av_rms");
    EXPECT_EQ(t[3], rule);
    EXPECT_EQ(t[4], " #S1_x  p(xyz)  0.5" + sp(10) + "0.41234568" + sp(4) + "0.1" + sp(9) + "0.015" + sp(6) +
                        "0.02" + sp(5));
    EXPECT_EQ(t[5].substr(0, 16), " #S2_y  p(xyz)  ");
    EXPECT_EQ(t[6].substr(0, 16), " #S3_z  p(xyz)  ");
    EXPECT_EQ(t[7], rule);
    EXPECT_EQ(t[8], " #S4_x  p(x)    0.5" + sp(10) + "0.41234568" + sp(4) + "0.04" + sp(8) + "0.01235" + sp(4) +
                        "0.0235" + sp(3));
    // Nothing was set in this record, so its estimates print as 0 and its zero residual RMS prints
    // as "----".
    EXPECT_EQ(t[9], " #S5_y  p(y)    0" + sp(12) + "0" + sp(13) + "0" + sp(11) + "----" + sp(7) + "----" + sp(5));
    EXPECT_EQ(t[10].substr(0, 16), " #S6_z  p(z)    ");
    EXPECT_EQ(t[11], rule);
    const char *ids[] = {" #S7_x  p(xy) ", " #S8_y  p(xy) ", " #S9_x  p(xz) ",
                         " #Sa_z  p(xz) ", " #Sb_y  p(yz) ", " #Sc_z  p(yz) "};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t[12 + i].substr(0, 14), ids[i]);
    // Row 16 is #Sb_y, the first row of the yz record. The last 20 characters are its two RMS
    // columns: four dashes with seven blanks, then four dashes with five.
    EXPECT_EQ(t[16].substr(t[16].size() - 20), "----" + sp(7) + "----" + sp(5)) << "NaN RMS";
    EXPECT_EQ(t[18], rule);
    EXPECT_EQ(t[19], "");
    EXPECT_EQ(t[20], "");
    EXPECT_EQ(t[21], std::string(33, '='));
}

// ------------------------------------------------------------- PDF output

// Plain reference: one fprintf per record with the record formats.
std::string reference_pdf(const Data &d, int fpo)
{
    // The loops and indices are written out here independently of the tested writer. In the planes
    // the first named axis varies fastest: xy uses i + Nx * j, xz uses i + Nx * k and yz uses j +
    // Ny * k.
    return written_by([&](FILE *f) {
        auto one = [&] {
            for (int i = 0; i < d.Nx; ++i) std::fprintf(f, "1D-X    %-20.10g %-g\n", d.xg[i], d.psx.pdf[i]);
            for (int j = 0; j < d.Ny; ++j) std::fprintf(f, "1D-Y    %-20.10g %-g\n", d.yg[j], d.psy.pdf[j]);
            for (int k = 0; k < d.Nz; ++k) std::fprintf(f, "1D-Z    %-20.10g %-g\n", d.zg[k], d.psz.pdf[k]);
        };
        auto two = [&] {
            for (int j = 0; j < d.Ny; ++j)
                for (int i = 0; i < d.Nx; ++i)
                    std::fprintf(f, "2D-XY   %-20.10g %-20.10g %-g\n", d.xg[i], d.yg[j], d.psxy.pdf[i + d.Nx * j]);
            for (int k = 0; k < d.Nz; ++k)
                for (int i = 0; i < d.Nx; ++i)
                    std::fprintf(f, "2D-XZ   %-20.10g %-20.10g %-g\n", d.xg[i], d.zg[k], d.psxz.pdf[i + d.Nx * k]);
            for (int k = 0; k < d.Nz; ++k)
                for (int j = 0; j < d.Ny; ++j)
                    std::fprintf(f, "2D-YZ   %-20.10g %-20.10g %-g\n", d.yg[j], d.zg[k], d.psyz.pdf[j + d.Ny * k]);
        };
        auto three = [&] {
            // The casts in the index below move the arithmetic to size_t before the products are
            // formed, which keeps large grids from overflowing int.
            for (int k = 0; k < d.Nz; ++k)
                for (int j = 0; j < d.Ny; ++j)
                    for (int i = 0; i < d.Nx; ++i)
                        std::fprintf(f, "3D-XYZ  %-20.10g %-20.10g %-20.10g  %-g\n", d.xg[i], d.yg[j], d.zg[k],
                                     d.psxyz.pdf[i + (size_t)d.Nx * (j + (size_t)d.Ny * k)]);
        };
        // Format 0 holds the 1-D and 2-D records, 1 the 1-D ones, 2 the 2-D ones, 3 the 3-D ones
        // and 4 everything in that order. Any other value writes nothing here, whereas the writer
        // itself refuses it.
        if (fpo == 0 || fpo == 1 || fpo == 4) one();
        if (fpo == 0 || fpo == 2 || fpo == 4) two();
        if (fpo == 3 || fpo == 4) three();
    });
}

std::string write_pdf_file(Rec &r, int fpo, const std::string &path, int *status, std::string *err)
{
    r.p.fpo = fpo;
    std::string out;
    *status = run_writer(writers[2], r, path, &out, err);
    return out;
}

TEST(PdfWriter, LineCountsOfEveryLayout)
{
    struct Case {
        int nx, ny, nz, fpo;
        size_t lines;
    };
    // The expected counts are spelled out instead of being taken from the reference, so a mistake
    // shared by writer and reference would still show. On the 2 x 3 x 4 grid the sums are 35, 9,
    // 26, 24 and 59 lines for formats 0 to 4.
    const Case cases[] = {
        {2, 3, 4, 0, 2 + 3 + 4 + 6 + 8 + 12},
        {2, 3, 4, 1, 2 + 3 + 4},
        {2, 3, 4, 2, 6 + 8 + 12},
        {2, 3, 4, 3, 24},
        {2, 3, 4, 4, 2 + 3 + 4 + 6 + 8 + 12 + 24},
        {2, 3, 1, 0, 2 + 3 + 1 + 6 + 2 + 3},  // Nz = 1: one 1D-Z line, xz has Nx, yz has Ny
        {2, 3, 1, 3, 6},
    };
    Dir dir;
    for (const Case &c : cases) {
        Rec r(c.nx, c.ny, c.nz);
        int st;
        std::string err;
        std::string out = write_pdf_file(r, c.fpo, dir.file("p.out"), &st, &err);
        SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << "x" << c.nz << " Fpo=" << c.fpo);
        ASSERT_EQ(st, 0) << err;
        EXPECT_EQ(lines_of(out).size(), c.lines);
        EXPECT_EQ(out, reference_pdf(r.d, c.fpo));
    }
}

TEST(PdfWriter, ThreeDRecordsRunXFastest)
{
    Dir dir;
    Rec r;
    int st;
    std::string err;
    std::vector<std::string> l = lines_of(write_pdf_file(r, 3, dir.file("p.out"), &st, &err));
    ASSERT_EQ(l.size(), 24u);
    // Each coordinate is left-justified in twenty columns and followed by a blank, with a second
    // blank before the density. From the first to the second line only x moves, and y steps to 0.5
    // on the third because Nx is 2.
    EXPECT_EQ(l[0], "3D-XYZ  0" + sp(20) + "0" + sp(20) + "0" + sp(21) + "0.007");
    EXPECT_EQ(l[1], "3D-XYZ  0.5" + sp(18) + "0" + sp(20) + "0" + sp(21) + "0.0207");
    EXPECT_EQ(l[2].substr(0, 50), "3D-XYZ  0" + sp(20) + "0.5" + sp(18));
}

// A density for the byte comparison below: special values, a smooth decay
// over many decades, arbitrary bit patterns (every exponent, NaN payloads,
// subnormals) and decimals that lie next to a rounding tie of six digits.
double test_density(unsigned long k)
{
    // The list covers both zeros, the smallest subnormal, both signs of NaN and infinity, and
    // values at the edges of %g: 0.0001 prints as it is but 1e-5 turns into 1e-05, and 999999.5
    // rounds up to 1e+06.
    static const double special[] = {0.0,  -0.0,      1e-300,   4.9e-324,  123456789.0, -2.5e-7,
                                     NAN,  -NAN,      INFINITY, -INFINITY, 999999.5,    0.00012345678,
                                     1e-5, 0.0001,    99999.95, 9.999995,  1e16,        DBL_MAX};
    const unsigned long nsp = sizeof special / sizeof special[0];
    // Every thirteenth node takes the next special value, so all 18 come round once in 234 nodes.
    // The 7 x 5 x 3 grid has only 105 and stops after the ninth; the larger grids see them all.
    if (k % 13 == 0) return special[(k / 13) % nsp];
    // Unsigned arithmetic wraps by definition, so the same k gives the same value on every run and
    // a failing case can be repeated.
    uint64_t z = (k + 1) * 0x9E3779B97F4A7C15ull;  // splitmix64 step
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    switch (k % 3) {
    case 0: return std::exp(-(double)(k % 997) / 7.0) / 3.0;
    case 1: {
        double v;
        // Copying the bytes reinterprets the 64 bits as a double without breaking the aliasing
        // rules.
        std::memcpy(&v, &z, sizeof v);
        return v;
    }
    // The decimal integer ends in 5, so with z % 1000000 = 123456 it is 1234565, whose seventh
    // digit sits on the rounding boundary of six-digit output. The scale runs from 10^-27 to 10^12
    // and reaches both fixed and exponent form.
    default: return (double)((z % 1000000) * 10 + 5) * std::pow(10.0, (double)(int)(z % 40) - 27);
    }
}

// The buffered writer must give the bytes of one fprintf per record also for
// densities that print in exponent form, not-a-number and infinities, and on
// grids large enough to fill its buffer many times, within a row too.
TEST(PdfWriter, BufferedOutputEqualsPlainFprintf)
{
    struct Case {
        int nx, ny, nz;
    };
    // The second grid gives 120000 joint records, and the third puts 20000 nodes in a single row,
    // so that a buffer has to be emptied in the middle of a row.
    const Case cases[] = {{7, 5, 3}, {60, 50, 40}, {20000, 2, 1}};
    Dir dir;
    for (const Case &c : cases) {
        Rec r(c.nx, c.ny, c.nz);
        // These coordinates have more digits than %.10g keeps, which tests their rounding: the
        // first prints as -1234.56789. The tiny y and the huge z below make the coordinate fields
        // use exponent form.
        for (int a = 0; a < c.nx; ++a) r.xg[a] = -1234.56789012345 + a * 0.1;
        r.yg[0] = 1e-12;
        r.zg[0] = 6.02214076e23;
        Pdf *rec[] = {&r.d.psx, &r.d.psy, &r.d.psz, &r.d.psxy, &r.d.psxz, &r.d.psyz, &r.d.psxyz};
        for (Pdf *q : rec)
            for (unsigned long k = 0; k < q->Np; ++k)
                q->pdf[k] = test_density(k);
        int st;
        std::string err;
        std::string out = write_pdf_file(r, 4, dir.file("big.out"), &st, &err);
        SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << "x" << c.nz);
        ASSERT_EQ(st, 0) << err;
        // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of many thousand
        // lines. Only their sizes are shown.
        EXPECT_TRUE(out == reference_pdf(r.d, 4)) << "sizes " << out.size() << " "
                                                  << reference_pdf(r.d, 4).size();
    }
}

TEST(PdfWriter, RefusesUnknownFormatWithoutCreatingTheFile)
{
    Dir dir;
    // 5 and -1 lie just outside the accepted range 0 to 4. The missing file shows that the format
    // is checked before anything is opened, so an earlier result would not be truncated by a bad
    // setting.
    for (int fpo : {5, -1}) {
        Rec r;
        int st;
        std::string err;
        write_pdf_file(r, fpo, dir.file("no.out"), &st, &err);
        EXPECT_EQ(st, 1);
        EXPECT_EQ(err, error_short("Output PDF data format not supported (Fpo=)"));
        EXPECT_FALSE(e2e_exists(dir.file("no.out")));
    }
}

// ---------------------------------------------------------------- residua

// Every line carries Tsyn_ml - TT_ml = To_ml of its block and
// Tobs - Tsyn_ml = R_ml, up to the printed digits; with "-m" the seven blocks
// come in the order XYZ, X, Y, Z, XY, YZ, XZ, each ended by an empty line.
TEST(ResiduaWriter, BlocksAndTheirInvariants)
{
    Dir dir;
    Rec r;
    r.d.im = 1;
    std::string out, err;
    ASSERT_EQ(run_writer(writers[1], r, dir.file("r.res"), &out, &err), 0) << err;
    std::vector<std::string> l = lines_of(out);
    // Two heading lines, then seven blocks of three station lines and an empty line, make 30. The
    // indices 2 + 4 * b + s below depend on this count.
    ASSERT_EQ(l.size(), 2u + 7u * 4u);
    EXPECT_EQ(l[0], "# PDF STC     Tobs     Tsyn_ml    Tsyn_av     TT_ml    TT_avr      R_ml        R_av"
                    "          Cd");
    EXPECT_EQ(l[1], "");
    const char *labels[] = {"XYZ", "X  ", "Y  ", "Z  ", "XY ", "YZ ", "XZ "};
    // This list follows the printed order, with yz before xz, the reverse of the order in which
    // Rec fills the records. It must stay parallel to the labels.
    const Pdf *recs[] = {&r.d.psxyz, &r.d.psx, &r.d.psy, &r.d.psz, &r.d.psxy, &r.d.psyz, &r.d.psxz};
    for (int b = 0; b < 7; ++b) {
        for (int s = 0; s < 3; ++s) {
            const std::string &line = l[2 + 4 * b + s];
            char lab[8];
            int stc;
            double tobs, tsml, tsav, ttml, ttav, rml, rav, cd;
            // %3c reads exactly three characters, blanks included, so "X  " keeps its padding. It
            // adds no terminator, which is why lab[3] is set before the comparison.
            ASSERT_EQ(std::sscanf(line.c_str(), "  %3c %d %lf %lf %lf %lf %lf %lf %lf %lf", lab, &stc, &tobs, &tsml,
                                  &tsav, &ttml, &ttav, &rml, &rav, &cd),
                      10)
                << line;
            lab[3] = '\0';
            EXPECT_STREQ(lab, labels[b]);
            EXPECT_EQ(stc, r.stn[s]);
            // Each time has five decimals and may be off by 0.5e-5, so a difference of two may be
            // off by 1e-5; the tolerance leaves a little room above that. For example, 10.74146 -
            // 0.61800 = 10.12346 against the stored 10.123456789.
            EXPECT_NEAR(tsml - ttml, recs[b]->To_ml, 1.5e-5) << line;
            EXPECT_NEAR(tsav - ttav, recs[b]->To_av, 1.5e-5) << line;
            EXPECT_NEAR(tobs - tsml, rml, 1.5e-5) << line;
            EXPECT_NEAR(tobs - tsav, rav, 1.5e-5) << line;
            EXPECT_EQ(cd, 1.0);
        }
        EXPECT_EQ(l[2 + 4 * b + 3], "");
    }
    // The figures follow from Rec: the travel time is 0.6 + 0.003 * 6 = 0.618, adding To_ml gives
    // 10.74146, and 10.5 less the unrounded sum leaves -0.241457. The averaged solution gives
    // 0.638, 10.838 and -0.338 in the same way.
    EXPECT_EQ(l[2], "  XYZ 1    10.50000   10.74146   10.83800   0.61800   0.63800   -0.241457   -0.338000"
                    "          1");
}

TEST(ResiduaWriter, WithoutSwitchMOnlyTheJointBlock)
{
    Dir dir;
    Rec r;
    std::string out, err;
    ASSERT_EQ(run_writer(writers[1], r, dir.file("r.res"), &out, &err), 0);
    std::vector<std::string> l = lines_of(out);
    // Two heading lines, three stations and the closing empty line.
    ASSERT_EQ(l.size(), 6u);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(l[2 + s].substr(0, 6), "  XYZ ");
    EXPECT_EQ(l[5], "");
}

// -------------------------------------------------------------- Cp curves

TEST(CpCurvesWriter, HeadingAndRowsInColumnOrder)
{
    const std::string heading = "#  Cp" + sp(11) + "H" + sp(12) + "Z" + sp(12) + "F" + sp(12) + "R" + sp(12) + "Xml" +
                                sp(10) + "Yml" + sp(10) + "Zml" + sp(10) + "T" + sp(12) + "Ex" + sp(11) + "Ey" +
                                sp(11) + "Ez" + sp(10) + "\n#\n";
    Dir dir;
    Rec r;
    std::string out, err;
    ASSERT_EQ(run_writer(writers[3], r, dir.file("c.ext"), &out, &err), 0);
    EXPECT_EQ(out, heading) << "without -e the scan list is empty: the heading only";

    // CPS fields: Cp H Z x y z t R F ex ey ez
    r.cps.push_back(CPS{0.5, 1.5, -2.25, 10, 20, 30, 0.001, 3e-3, 40, 50, 60, 70});
    r.cps.push_back(CPS{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1});
    // The address is taken only after both entries are in place, because push_back may move the
    // array.
    r.d.Cps = r.cps.data();
    r.d.CpN = 2;
    ASSERT_EQ(run_writer(writers[3], r, dir.file("c.ext"), &out, &err), 0);
    // columns: Cp H Z F R Xml Yml Zml T Ex Ey Ez, each a blank and 12 columns
    std::string row1 = " 5.0000e-01" + sp(2) + " 1.5000e+00" + sp(2) + " -2.2500e+00" + sp(1) + " 4.0000e+01" + sp(2) +
                       " 3.0000e-03" + sp(2) + " 1.0000e+01" + sp(2) + " 2.0000e+01" + sp(2) + " 3.0000e+01" + sp(2) +
                       " 1.0000e-03" + sp(2) + " 5.0000e+01" + sp(2) + " 6.0000e+01" + sp(2) + " 7.0000e+01" + sp(2);
    std::string row2 = " 1.0000e+00" + sp(2);
    for (int c = 0; c < 10; ++c) row2 += " 0.0000e+00" + sp(2);
    row2 += " -1.0000e+00" + sp(1);
    EXPECT_EQ(out, heading + row1 + "\n" + row2 + "\n");

    // Cp from the data adds the normalised evidence as a last column, and
    // nothing else changes.
    r.d.cpa = 2;
    // One value for each scan row, so its length has to match CpN.
    double zn[2] = {-3.5, 0.0};
    r.d.Czn = zn;
    ASSERT_EQ(run_writer(writers[3], r, dir.file("c.ext"), &out, &err), 0);
    // The cut takes off the three closing characters and the ten blanks of the last column. The
    // same ten blanks are then put back, so the old part of the heading stays unchanged and ZN
    // comes after it.
    std::string hz = heading.substr(0, heading.size() - 3 - 10) + sp(10) + " ZN" + sp(10) + "\n#\n";
    EXPECT_EQ(out, hz + row1 + " -3.5000e+00" + sp(1) + "\n" + row2 + " 0.0000e+00" + sp(2) + "\n");

    // The refinement puts the refined answer's five columns before ZN; its
    // origin time and RMS residual keep the millisecond.
    r.d.lrf = 1, r.d.rfn.done = 1;
    // The fields are x, y, z, origin time and RMS residual, with one entry per scan row. The five
    // columns are expected here with both lrf and rfn.done set.
    CPR rf[2] = {{1.5, -2.5, 3.25, 1735603210.123, 0.02}, {0, 0, 0, 0, 0}};
    r.d.Cpr = rf;
    ASSERT_EQ(run_writer(writers[3], r, dir.file("c.ext"), &out, &err), 0);
    std::string hr = heading.substr(0, heading.size() - 3);
    for (const char *c : {"Xrf", "Yrf", "Zrf", "Trf", "Rrf"}) hr += std::string(" ") + c + sp(9);
    hr += " ZN" + sp(10) + "\n#\n";
    // The epoch time needs 18 characters and overruns its twelve columns, so no padding follows
    // it; the blank that leads the next column still separates the two. The zero time in the
    // second row keeps the usual short form.
    const std::string rf1 = " 1.5000e+00" + sp(2) + " -2.5000e+00" + sp(1) + " 3.2500e+00" + sp(2) +
                            " 1.735603210123e+09" + " 2.0000e-02" + sp(2);
    std::string rf2;
    for (int c = 0; c < 5; ++c) rf2 += " 0.0000e+00" + sp(2);
    EXPECT_EQ(out, hr + row1 + rf1 + " -3.5000e+00" + sp(1) + "\n" + row2 + rf2 + " 0.0000e+00" + sp(2) + "\n");
}

// Times show the millisecond whatever their size: where the format prints
// them to 1 ms or better the bytes are as before, otherwise digits are added
// down to the millisecond. Coordinates and the other columns keep their form.
TEST(TimeResolution, OriginTimesInEpochSecondsKeepTheMillisecond)
{
    Dir dir;
    Rec r;
    Pdf &j = r.d.psxyz;
    j.To_ml = 1735603210.123;    // epoch seconds: %.8g would print 1.7356032e+09
    j.To_av = 12345.6789;        // %.8g prints 12345.679, already 1 ms
    j.Eo_ml = 1234.5678;         // %g prints 1234.57, 10 ms
    j.Eo_av = 0.0123456;         // %g prints it to 0.1 us
    j.Rms_ml = 2.5e4;            // %g prints 25000 exactly: more digits add nothing
    r.d.cp = 86400.25;           // %g prints 86400.2
    r.d.im = 1;
    // Four digits of 12.3456 give 12.35 and three give 12.3, both coarser than a millisecond, so
    // both columns must show 12.346.
    r.d.psx.Rms_ml = 12.3456, r.d.psx.Rms_av = 12.3456;  // marginal table: %.4g and %.3g
    std::string out, err;
    ASSERT_EQ(run_writer(writers[0], r, dir.file("t.log"), &out, &err), 0);
    for (const char *line : {" #Ce To_ml               : 1735603210.123 \n", " #Cf To_av               : 12345.679 \n",
                             " #E7  D_To_ml          : 1234.568 \n", " #E8  D_To_av          : 0.0123456 \n",
                             " #C2 R_ml (T^obs -T^syn) : 25000 \n", " #I3 A poster. var. [Cp] : 86400.25 \n",
                             " #S4_x  p(x)    0            0             0           12.346     12.346   \n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;

    r.cps.push_back(CPS{0.5, 1.5, -2.25, 10, 20, 30, 1735603210.123, 0.25, 40, 50, 60, 70});
    r.d.Cps = r.cps.data();
    r.d.CpN = 1;
    ASSERT_EQ(run_writer(writers[3], r, dir.file("t.ext"), &out, &err), 0);
    // The search text takes in the neighbouring columns, which shows that only the time got longer
    // and that the coordinates kept four decimals.
    EXPECT_NE(out.find(" 3.0000e+01   1.735603210123e+09 5.0000e+01"), std::string::npos) << out;
    EXPECT_NE(out.find("\n 5.0000e-01   1.5000e+00"), std::string::npos) << out;
}

// ----------------------------------------------------- names and failures

TEST(Writers, KeyAbsentWritesNothing)
{
    Dir dir;
    for (const Writer &w : writers) {
        Rec r;
        std::string out, err;
        std::string path = dir.file(std::string("absent_") + w.name);
        // The buffer does contain the path, but behind -D, a key that belongs to none of the four
        // writers. The result must still be 0, because an output that was not asked for is no
        // failure.
        EXPECT_EQ(run_writer(w, r, "holvec -D" + path + " ", path, &out, &err), 0) << w.name;
        EXPECT_EQ(err, "");
        EXPECT_FALSE(e2e_exists(path));
    }
}

TEST(Writers, KeyWithoutNameUsesTheDefaultName)
{
    Dir dir;
    // These names run parallel to the writers table: log, residua, PDF and Cp curves.
    const char *defaults[] = {"holvec.log", "holvec.res", "holvec.out", "holvec.ext"};
    // The default names are relative, so the test works inside its fresh directory. The object
    // needs a name of its own to last through the loop; an unnamed one would be destroyed at the
    // end of this line.
    InDir here(dir.path);
    for (int i = 0; i < 4; ++i) {
        Rec r;
        std::string out, err;
        EXPECT_EQ(run_writer(writers[i], r, std::string("holvec ") + writers[i].key + " ", defaults[i], &out, &err),
                  0)
            << err;
        EXPECT_FALSE(out.empty()) << defaults[i];
    }
}

TEST(Writers, UnwritablePathFailsWithTheOpenMessage)
{
    Dir dir;
    for (const Writer &w : writers) {
        Rec r;
        std::string out, err;
        // Missing parent directories make the open fail for every user. A write-protected
        // directory would not do that for a test run as root.
        EXPECT_EQ(run_writer(w, r, dir.file("missing/dir/file"), &out, &err), 1) << w.name;
        EXPECT_EQ(err, error_short(w.open_msg));
    }
}

TEST(Writers, FullDeviceFailsWithTheWriteMessage)
{
    for (const Writer &w : writers) {
        // /dev/full accepts the open and refuses the data. Output this small may stay in the stdio
        // buffer until the flush or close, so the writer has to check those results too. The PDF
        // writer runs a second time for the 3-D layout, and the others run once.
        for (int fpo : {0, 3}) {
            if (fpo && w.run != write_pdf) continue;
            Rec r;
            r.p.fpo = fpo;
            r.p.ie = 1;
            std::string out, err;
            EXPECT_EQ(run_writer(w, r, "/dev/full", &out, &err), 1) << w.name;
            // With ie = 1 the long form of the message is expected, which names the module as well
            // as the text.
            EXPECT_EQ(err, error_long("hlvW_4d", w.write_msg));
        }
    }
}

TEST(Writers, ErrorTypeTwoSilencesTheMessageButNotTheResult)
{
    for (const Writer &w : writers) {
        Rec r;
        // The same failing device is used, but with ie = 2 the return value is the only sign of
        // the failure that the caller gets.
        r.p.ie = 2;
        std::string out, err;
        EXPECT_EQ(run_writer(w, r, "/dev/full", &out, &err), 1) << w.name;
        EXPECT_EQ(err, "");
    }
}

TEST(Writers, RegistersItsVersion)
{
    char ven[HLV_VERLEN], ver[HLV_VERLEN];
    W_ver(ven, ver);
    EXPECT_STREQ(ven, "_write:");
    // The comparison includes the trailing blank of the version text. The version in the log's
    // title line is a separate literal in expected_log.
    EXPECT_STREQ(ver, "4.2_d1 ");
}

}  // namespace
