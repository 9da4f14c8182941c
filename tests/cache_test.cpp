// The travel-time table cache: the table file (round trip, every damage the
// reader must refuse, with the file, the byte and the reason), the digest
// (every input that determines a table changes it), the key's place among the
// others, and whole runs: bit-identical results with and without the cache,
// hits and misses counted in the log, damaged files solved again and
// replaced, two runs filling one folder at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "hlv_4.h"
#include "hlv_cache.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- file level

struct TableFile {
    std::string dir = e2e_tmpdir();
    TcTable tb{};
    std::vector<double> t;
    std::string path;

    TableFile()
    {
        tb.Nx = 4;
        tb.Ny = 3;
        tb.Nz = 2;
        tb.Ng = 24;
        tb.it = 5;
        tb.err = 1.5e-7;
        for (int b = 0; b < TC_DIGEST; ++b) tb.digest[b] = (unsigned char)(17 * b + 3);
        for (uint64_t n = 0; n < tb.Ng; ++n) t.push_back(0.1 * (double)n + 1.0 / 3.0);
        char why[512] = "";
        EXPECT_EQ(tc_write(dir.c_str(), &tb, t.data(), why, sizeof why), 0) << why;
        char name[TC_NAMELEN];
        tc_name(tb.digest, name);
        path = dir + "/" + name;
    }

    // Reads the table back as a run would (it and err unknown beforehand).
    int read(std::vector<double> &out, std::string &why, TcTable *got = nullptr) const
    {
        TcTable q = tb;
        q.it = 0;
        q.err = -1;
        out.assign(tb.Ng, -9.0);
        char w[512] = "";
        int r = tc_read(dir.c_str(), &q, out.data(), w, sizeof w);
        why = w;
        if (got) *got = q;
        return r;
    }

    void patch(long off, const void *bytes, size_t n) const
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(off);
        f.write(static_cast<const char *>(bytes), (std::streamsize)n);
    }
};

TEST(CacheFile, WrittenTableReadsBackBitForBit)
{
    TableFile f;
    EXPECT_EQ(fs::file_size(f.path), (uintmax_t)(TC_HEAD + 24 * 8));
    std::vector<double> out;
    std::string why;
    TcTable got;
    ASSERT_EQ(f.read(out, why, &got), TC_HIT) << why;
    EXPECT_EQ(std::memcmp(out.data(), f.t.data(), 24 * sizeof(double)), 0);
    EXPECT_EQ(got.it, 5);
    EXPECT_EQ(got.err, 1.5e-7);
    // Readable by whoever the umask lets read a new file, not only its owner.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat sb;
    ASSERT_EQ(stat(f.path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0666u & ~mask);
    // Nothing but the table is left in the folder: the temporary was renamed.
    int files = 0;
    for (const auto &e : fs::directory_iterator(f.dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(CacheFile, AbsentTableIsAMissWithoutReason)
{
    TableFile f;
    fs::remove(f.path);
    std::vector<double> out;
    std::string why;
    EXPECT_EQ(f.read(out, why), TC_MISS);
    EXPECT_EQ(why, "");
}

// Each damage: how the file is spoilt, and the byte and the reason the
// reader must name.
TEST(CacheFile, DamagedTablesAreRefusedWithFileByteAndReason)
{
    struct Case {
        const char *what;
        long off;             // byte to overwrite, or -1 to truncate to size
        std::string bytes;    // new bytes (off >= 0)
        uintmax_t size;       // truncated size (off < 0)
        const char *expect;   // part of the reason
    } cases[] = {
        {"magic", 0, "X", 0, "byte 0: not a travel-time table"},
        {"version", 8, std::string("\x07\0\0\0", 4), 0, "byte 8: format version 7 unknown"},
        {"byte order", 12, std::string("\x01\x02\x03\x04", 4), 0, "byte 12: written with another byte order"},
        {"dimensions", 16, std::string("\x05\0\0\0", 4), 0, "byte 16: dimensions 5 x 3 x 2"},
        {"digest", 50, "Q", 0, "byte 48: digest"},
        {"checksum of a value", TC_HEAD + 8 * 7 + 3, "\x55", 0, "byte 64: checksum"},
        {"checksum of the header", 28, "\x09", 0, "byte 64: checksum"},
        {"header cut", -1, "", 100, "byte 100: header cut short"},
        {"values cut", -1, "", TC_HEAD + 8 * 20, "byte 288: values cut short"},
        {"empty file", -1, "", 0, "byte 0: header cut short"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TableFile f;
        if (c.off >= 0)
            f.patch(c.off, c.bytes.data(), c.bytes.size());
        else
            fs::resize_file(f.path, c.size);
        std::vector<double> out;
        std::string why;
        EXPECT_EQ(f.read(out, why), TC_BAD);
        EXPECT_NE(why.find(f.path), std::string::npos) << why;
        EXPECT_NE(why.find(c.expect), std::string::npos) << why;
    }
    TableFile f;
    std::ofstream(f.path, std::ios::app | std::ios::binary) << "x";
    std::vector<double> out;
    std::string why;
    EXPECT_EQ(f.read(out, why), TC_BAD);
    EXPECT_NE(why.find("byte 320: data beyond the table's end"), std::string::npos) << why;
}

TEST(CacheFile, UnwritableFolderIsReported)
{
    TcTable tb{};
    tb.Nx = tb.Ny = tb.Nz = 1;
    tb.Ng = 1;
    double t = 0;
    char why[512] = "";
    EXPECT_EQ(tc_write("/nonexistent_folder_of_the_cache", &tb, &t, why, sizeof why), 1);
    EXPECT_NE(std::string(why).find("/nonexistent_folder_of_the_cache/"), std::string::npos) << why;
}

// ------------------------------------------------------------------- digest

// The name of the table of the source at src = (x, y, z), as the solver's
// plan of fsm gives its settings record.
std::string digest_hex(const Fsm &fsm, const std::vector<double> &v, const double *src)
{
    unsigned char m[TC_DIGEST], d[TC_DIGEST];
    tc_model_digest(v.data(), v.size(), m);
    FsmPlan plan;
    FSM_plan_make(&plan, &fsm, 1, 1, FSM_FORM_AUTO);
    FsmSettings set;
    FSM_plan_settings(&plan, src, &set);
    tc_digest(&set, m, d);
    char name[TC_NAMELEN];
    tc_name(d, name);
    return name;
}

struct Source {
    double p[3];
};

TEST(CacheDigest, EveryInputThatDeterminesATableChangesIt)
{
    Fsm base;
    std::memset(&base, 0, sizeof base);
    FSM_init_dat_no_error(&base);
    base.Nx = 4;
    base.Ny = 3;
    base.Nz = 2;
    base.N = 24;
    base.dx = base.dy = base.dz = 0.5;
    base.se = 0.1;
    std::vector<double> v(24, 5.0);
    const Source src{{0.7, 1.2, 0.1}};  // node (1, 2, 0)
    const std::string ref = digest_hex(base, v, src.p);
    EXPECT_EQ(ref.size(), (size_t)2 * TC_DIGEST + std::strlen(TC_SUFFIX));
    EXPECT_EQ(digest_hex(base, v, src.p), ref);

    struct Change {
        const char *what;
        void (*apply)(Fsm &, std::vector<double> &, Source &);
    } changes[] = {
        {"Nx", [](Fsm &f, std::vector<double> &, Source &) { f.Nx = 5; }},
        {"Nz", [](Fsm &f, std::vector<double> &, Source &) { f.Nz = 3; }},
        {"spacing", [](Fsm &f, std::vector<double> &, Source &) { f.dx = 0.25; }},
        {"grid origin", [](Fsm &f, std::vector<double> &, Source &) { f.zm = -1; }},
        {"Ftm=", [](Fsm &f, std::vector<double> &, Source &) { f.tm = 1e6; }},
        {"Fit=", [](Fsm &f, std::vector<double> &, Source &) { f.itMax = 7; }},
        {"Fec=", [](Fsm &f, std::vector<double> &, Source &) { f.se = 1e-3; }},
        {"Fsc=", [](Fsm &f, std::vector<double> &, Source &) { f.sc = 2; }},
        {"one velocity by one ulp", [](Fsm &, std::vector<double> &w, Source &) { w[17] = std::nextafter(5.0, 6.0); }},
        {"source node i", [](Fsm &, std::vector<double> &, Source &s) { s.p[0] = 1.2; }},
        {"source node k", [](Fsm &, std::vector<double> &, Source &s) { s.p[2] = 0.6; }},
        {"Fso=1", [](Fsm &f, std::vector<double> &, Source &) { f.so = FSM_SO_FAC1; }},
        {"Fso=2", [](Fsm &f, std::vector<double> &, Source &) { f.so = FSM_SO_FAC2; }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        Fsm f = base;
        std::vector<double> w = v;
        Source s = src;
        c.apply(f, w, s);
        EXPECT_NE(digest_hex(f, w, s.p), ref);
    }
}

// The specified solver sees a station only through its node, the factored
// ones through its own position and their own stopping change: a digest
// changes with what the solver in use reads, and with nothing else.
TEST(CacheDigest, SourceAndStoppingCountOnlyForTheSolverThatUsesThem)
{
    Fsm base;
    std::memset(&base, 0, sizeof base);
    FSM_init_dat_no_error(&base);
    base.Nx = base.Ny = base.Nz = 3;
    base.N = 27;
    base.dx = base.dy = base.dz = 1;
    std::vector<double> v(27, 4.0);
    const double src[3] = {1.25, 1.5, 0.0};
    const double moved[3] = {1.75, 1.5, 0.0};  // the same node
    Fsm fdt = base;
    fdt.sd = 1e-9;
    EXPECT_EQ(digest_hex(base, v, moved), digest_hex(base, v, src));
    EXPECT_EQ(digest_hex(fdt, v, src), digest_hex(base, v, src));
    for (int so : {FSM_SO_FAC1, FSM_SO_FAC2}) {
        SCOPED_TRACE(so);
        Fsm f = base, g = fdt;
        f.so = g.so = so;
        EXPECT_NE(digest_hex(f, v, moved), digest_hex(f, v, src));
        EXPECT_NE(digest_hex(g, v, src), digest_hex(f, v, src));
    }
}

// Tables stored by earlier builds stay valid: the digest of the same grid,
// model, settings and station is the name those builds gave the file, for
// each solver (names as the first version of the record wrote them, on a
// little-endian machine; the record holds native bytes).
TEST(CacheDigest, NamesOfStoredTablesAreKept)
{
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "names pinned for little-endian";
    const struct {
        int so;
        const char *name;
    } cases[] = {
        {FSM_SO_BASIC, "ef9f85b0149788cdda6e4e76968f15d1" TC_SUFFIX},
        {FSM_SO_FAC1, "265d2d72488c77913916c4cc44e48186" TC_SUFFIX},
        {FSM_SO_FAC2, "4abb6a93d29293cbdf5909fb50a77776" TC_SUFFIX},
    };
    std::vector<double> v(24);
    for (int n = 0; n < 24; ++n) v[n] = 4.0 + 0.125 * n;
    const double src[3] = {-0.7, 1.3, 0.4};  // node (1, 2, 0)
    for (const auto &c : cases) {
        SCOPED_TRACE(c.so);
        Fsm f;
        std::memset(&f, 0, sizeof f);
        FSM_init_dat_no_error(&f);
        f.Nx = 4, f.Ny = 3, f.Nz = 2, f.N = 24;
        f.dx = f.dy = f.dz = 0.5;
        f.xm = -1.5, f.ym = 0.25, f.zm = 0;
        f.se = 0.1;
        f.so = c.so;
        EXPECT_EQ(digest_hex(f, v, src), c.name);
    }
}

// ---------------------------------------------------------------- whole runs

std::string golden(const std::string &name) { return e2e_read(e2e_data("golden/" + name)); }

// The log without what differs between runs that compute the same: date,
// elapsed time, processors, memory and the cache block.
std::string mask_log(const std::string &log)
{
    std::string s = e2e_mask_clock(log);
    s = e2e_mask(s, " #P2 No. of procs.  : [^\n]*\n", " #P2 No. of procs.  : <procs>\n");
    s = e2e_mask(s, " #P3 No. of threads : [^\n]*\n", " #P3 No. of threads : 1 \n");
    return e2e_mask(s, "\n TABLE CACHE\n-+\n #T1[^\n]*\n #T2[^\n]*\n #T3[^\n]*\n", "");
}

// Value of a tagged log line: its last word.
int tag(const std::string &log, const std::string &t)
{
    size_t p = log.find(" #" + t + " ");
    if (p == std::string::npos) return -1;
    size_t c = log.find(':', p), e = log.find('\n', p);
    return std::stoi(log.substr(c + 1, e - c - 1));
}

std::string small_run_dir()
{
    std::string dir = e2e_tmpdir();
    for (const char *f : {"run_small.dat", "run_small.vel", "run_small.cpl"}) e2e_fixture(dir, f);
    return dir;
}

// The golden run's command line, which also exercises the scan, the
// marginals and the Fisher information on the tables.
const std::vector<std::string> golden_args = {"-Drun_small.dat", "-Vrun_small.vel", "Cp=0.01", "-Lrun.log",
                                              "-Rrun.res", "-Orun.out", "-Xrun.ext", "-m", "-e",
                                              "-Crun_small.cpl", "Fi=1", "Es=small_test"};

std::vector<std::string> tables(const std::string &dir)
{
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir)) v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
}

void expect_golden_results(const std::string &dir)
{
    EXPECT_EQ(mask_log(e2e_read(dir + "/run.log")), golden("run_small.log"));
    EXPECT_EQ(e2e_read(dir + "/run.res"), golden("run_small.res"));
    EXPECT_EQ(e2e_read(dir + "/run.out"), golden("run_small.out"));
    EXPECT_EQ(e2e_read(dir + "/run.ext"), golden("run_small.ext"));
}

TEST(CacheRun, ColdAndWarmRunsWriteTheGoldenResults)
{
    std::string dir = small_run_dir();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "cold" : "warm");
        E2ERun r = e2e_run(dir, e2e_with(golden_args, {"-Ttables"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
        expect_golden_results(dir);
        std::string log = e2e_read(dir + "/run.log");
        EXPECT_NE(log.find(" #T1 Folder         : tables \n"), std::string::npos);
        EXPECT_EQ(tag(log, "T2"), pass == 0 ? 0 : 5);
        EXPECT_EQ(tag(log, "T3"), pass == 0 ? 5 : 0);
        EXPECT_EQ(tables(dir + "/tables").size(), 5u);
    }
    // At 11 threads the same results and the same files (a grid this small
    // is solved on one thread; the whole team's stores are held against one
    // thread's in tests/model_test.cpp).
    E2ERun r = e2e_run(dir, e2e_with(golden_args, {"-Tteam"}), 11);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_golden_results(dir);
    std::vector<std::string> one = tables(dir + "/tables"), other = tables(dir + "/team");
    ASSERT_EQ(one.size(), other.size());
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(fs::path(one[i]).filename(), fs::path(other[i]).filename());
        EXPECT_EQ(e2e_read(one[i]), e2e_read(other[i]));
    }
}

TEST(CacheRun, ChangedModelOrSettingMisses)
{
    std::string dir = small_run_dir();
    const std::vector<std::string> args = {"-Drun_small.dat", "-Vrun_small.vel", "-Lrun.log", "-Tc"};
    ASSERT_EQ(e2e_run(dir, args).status, 0);
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        int solved;
    } cases[] = {
        {"same settings", {}, 0},
        {"Fit=", {"Fit=7"}, 5},
        {"Ftm=", {"Ftm=1e6"}, 5},
        {"Fec=", {"Fec=0.001"}, 5},
        {"Fsc=", {"Fsc=3"}, 5},
        // The command line wins over nothing here: the same key again hits.
        {"Fit= again", {"Fit=7"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        E2ERun r = e2e_run(dir, e2e_with(args, c.extra));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tag(e2e_read(dir + "/run.log"), "T3"), c.solved);
    }
    // One velocity changed in the model file: every table misses.
    std::string vel = e2e_read(dir + "/run_small.vel");
    size_t p = vel.rfind("5.0");
    ASSERT_NE(p, std::string::npos);
    vel.replace(p, 3, "5.1");
    e2e_write(dir, "run_small.vel", vel);
    ASSERT_EQ(e2e_run(dir, args).status, 0);
    EXPECT_EQ(tag(e2e_read(dir + "/run.log"), "T3"), 5);
}

// The factored solvers' tables are keyed by the stations' own positions:
// cached and read back, they give what the same run gives without the cache.
TEST(CacheRun, FactoredTablesAreCachedToo)
{
    std::string dir = small_run_dir();
    const std::vector<std::string> args = e2e_with(golden_args, {"Fso=1"});
    ASSERT_EQ(e2e_run(dir, args).status, 0);
    const std::string log = mask_log(e2e_read(dir + "/run.log")), res = e2e_read(dir + "/run.res");
    const std::string out = e2e_read(dir + "/run.out");
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        int read;
    } cases[] = {{"specified tables first", {"-Tc", "Fso=0"}, 0},
                 {"first order, cold", {"-Tc"}, 0},
                 {"first order, warm", {"-Tc"}, 5},
                 {"second order", {"-Tc", "Fso=2"}, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        E2ERun r = e2e_run(dir, e2e_with(c.extra, args));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string got = e2e_read(dir + "/run.log");
        EXPECT_EQ(tag(got, "T2"), c.read);
        EXPECT_EQ(tag(got, "T2") + tag(got, "T3"), 5);
        if (c.extra.size() == 1) {
            EXPECT_EQ(mask_log(got), log);
            EXPECT_EQ(e2e_read(dir + "/run.res"), res);
            EXPECT_EQ(e2e_read(dir + "/run.out"), out);
        }
    }
    EXPECT_EQ(tables(dir + "/c").size(), 15u);
}

TEST(CacheRun, DamagedTablesAreSolvedAgainAndReplaced)
{
    std::string dir = small_run_dir();
    const std::vector<std::string> args = e2e_with(golden_args, {"-Tc"});
    ASSERT_EQ(e2e_run(dir, args).status, 0);
    std::vector<std::string> t = tables(dir + "/c");
    ASSERT_EQ(t.size(), 5u);
    fs::resize_file(t[0], 200);  // truncated
    {
        std::fstream f(t[1], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(TC_HEAD + 16);
        f.put('\x7f');  // a value changed: wrong checksum
    }
    {
        std::fstream f(t[2], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(20);
        f.put('\x09');  // other dimensions
    }
    E2ERun r = e2e_run(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The log lists the three warnings after #O4; without them it is the golden log.
    std::string log = e2e_read(dir + "/run.log");
    EXPECT_EQ(mask_log(e2e_mask(log, " #W-[0-9]+ +Travel-time cache: unusable table[^\n]*\n", "")),
              golden("run_small.log"));
    EXPECT_EQ(e2e_read(dir + "/run.res"), golden("run_small.res"));
    EXPECT_EQ(e2e_read(dir + "/run.out"), golden("run_small.out"));
    EXPECT_EQ(e2e_read(dir + "/run.ext"), golden("run_small.ext"));
    EXPECT_EQ(tag(log, "T2"), 2);
    EXPECT_EQ(tag(log, "T3"), 3);
    for (const char *why : {"values cut short", "checksum does not match", "dimensions"})
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("unusable table, solved again and replaced"), std::string::npos);
    // Replaced: the next run reads all five.
    ASSERT_EQ(e2e_run(dir, args).status, 0);
    EXPECT_EQ(tag(e2e_read(dir + "/run.log"), "T2"), 5);
}

// A table file rewritten as a forger would: its header and values changed by
// edit, then the checksum computed again over them, as the format documents.
std::string forged(const std::string &file, const std::function<void(unsigned char *, std::vector<double> &)> &edit)
{
    std::string b = file;
    unsigned char *h = reinterpret_cast<unsigned char *>(&b[0]);
    std::vector<double> t((b.size() - TC_HEAD) / sizeof(double));
    std::memcpy(t.data(), h + TC_HEAD, t.size() * sizeof(double));
    edit(h, t);
    std::memcpy(h + TC_HEAD, t.data(), t.size() * sizeof(double));
    XXH3_state_t st;
    XXH3_64bits_reset(&st);
    XXH3_64bits_update(&st, h, 64);
    XXH3_64bits_update(&st, t.data(), t.size() * sizeof(double));
    const uint64_t sum = XXH3_64bits_digest(&st);
    std::memcpy(h + 64, &sum, sizeof sum);
    return b;
}

// What can be planted under a table's name in a shared folder.
enum Plant { FIFO, DEVICE, FOLDER, SYMLINK, FORGED };

struct Planted {
    const char *name;
    Plant kind;
    std::function<void(unsigned char *, std::vector<double> &)> edit;  // FORGED only
    std::string reason;                                                 // in the warning
    std::vector<std::string> extra;                                     // solver keys
};
void PrintTo(const Planted &c, std::ostream *os) { *os << c.name; }

void scale(std::vector<double> &t, double f)
{
    for (double &x : t) x *= f;
}

class CachePlanting : public ::testing::TestWithParam<Planted> {};

// Whatever stands under a table's name, the run neither hangs nor uses it:
// it warns with the file and the reason, solves that table, gives the
// results of a run with a sound cache, and replaces the file with the table
// the solver makes (a folder, which cannot be replaced, is said to be so).
TEST_P(CachePlanting, IsRefusedAndTheTableSolvedAgain)
{
    const Planted &c = GetParam();
    const std::string dir = small_run_dir();
    const std::vector<std::string> args = e2e_with(e2e_with(golden_args, {"-Tc"}), c.extra);
    ASSERT_EQ(e2e_run(dir, args).status, 0);
    const std::string log = mask_log(e2e_read(dir + "/run.log")), res = e2e_read(dir + "/run.res");
    const std::string out = e2e_read(dir + "/run.out");
    const std::vector<std::string> t = tables(dir + "/c");
    ASSERT_EQ(t.size(), 5u);
    const std::string genuine = e2e_read(t[0]);
    ASSERT_EQ(unlink(t[0].c_str()), 0);
    switch (c.kind) {
    case FIFO: ASSERT_EQ(mkfifo(t[0].c_str(), 0644), 0); break;
    case DEVICE:
        if (mknod(t[0].c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) GTEST_SKIP() << "no right to make a device";
        break;
    case FOLDER: ASSERT_EQ(mkdir(t[0].c_str(), 0755), 0); break;
    case SYMLINK:
        e2e_write(dir, "copy.htt", genuine);
        ASSERT_EQ(symlink((dir + "/copy.htt").c_str(), t[0].c_str()), 0);
        break;
    case FORGED: {
        std::ofstream f(t[0], std::ios::binary);
        f << forged(genuine, c.edit);
        break;
    }
    }
    E2ERun r = e2e_run(dir, args, 1, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string name = "c/" + fs::path(t[0]).filename().string();
    EXPECT_NE(r.err.find("Travel-time cache: unusable table, solved again and replaced\n    << " + name), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    const std::string got = e2e_read(dir + "/run.log");
    EXPECT_EQ(mask_log(e2e_mask(got, " #W-[0-9]+ +Travel-time cache: [^\n]*\n", "")), log);
    EXPECT_EQ(e2e_read(dir + "/run.res"), res);
    EXPECT_EQ(e2e_read(dir + "/run.out"), out);
    EXPECT_EQ(tag(got, "T2"), 4);
    EXPECT_EQ(tag(got, "T3"), 1);
    if (c.kind == FOLDER) {
        EXPECT_NE(r.err.find("Travel-time cache: table not stored"), std::string::npos) << r.err;
    } else {
        struct stat sb;
        ASSERT_EQ(lstat(t[0].c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ(e2e_read(t[0]), genuine);
    }
}

// The node spacing is 1 and the velocity 5: a time beside the source is
// the step 0.2 from it.
INSTANTIATE_TEST_SUITE_P(
    EveryPlant, CachePlanting,
    ::testing::Values(
        Planted{"Fifo", FIFO, nullptr, "a FIFO, not a table file", {}},
        Planted{"Device", DEVICE, nullptr, "a device, not a table file", {}},
        Planted{"Folder", FOLDER, nullptr, "a folder, not a table file", {}},
        Planted{"Symlink", SYMLINK, nullptr, "a symbolic link, not followed", {}},
        Planted{"ScaledUp", FORGED, [](unsigned char *, std::vector<double> &t) { scale(t, 1.08); },
                "beside the source, more than the step 0.2", {}},
        Planted{"ScaledDown", FORGED, [](unsigned char *, std::vector<double> &t) { scale(t, 0.92); },
                "beside the source, less than the update", {}},
        Planted{"Shifted", FORGED, [](unsigned char *, std::vector<double> &t) { for (double &x : t) x += 0.3; },
                "at the source, where the solver puts 0", {}},
        Planted{"NanValue", FORGED, [](unsigned char *, std::vector<double> &t) { t[7] = NAN; },
                "node 7: travel time not a finite number", {}},
        Planted{"NegativeValue", FORGED, [](unsigned char *, std::vector<double> &t) { t[11] = -1.0; },
                "node 11: travel time -1 outside [0, Ftm= 1e+08]", {}},
        Planted{"NegativeIterations", FORGED,
                [](unsigned char *h, std::vector<double> &) { const int32_t it = -1; std::memcpy(h + 28, &it, 4); },
                "byte 28: iteration count -1 outside 0..20 (Fit= 20)", {}},
        Planted{"TooManyIterations", FORGED,
                [](unsigned char *h, std::vector<double> &) { const int32_t it = 21; std::memcpy(h + 28, &it, 4); },
                "byte 28: iteration count 21 outside 0..20 (Fit= 20)", {}},
        Planted{"NanChange", FORGED,
                [](unsigned char *h, std::vector<double> &) { const double e = NAN; std::memcpy(h + 40, &e, 8); },
                "byte 40: last change not a finite number", {}},
        Planted{"UnusedHeaderBytes", FORGED, [](unsigned char *h, std::vector<double> &) { h[100] = 1; },
                "byte 72: unused header bytes are not zero", {}},
        Planted{"FactoredScaled", FORGED, [](unsigned char *, std::vector<double> &t) { scale(t, 1.08); },
                "in the source's cell, where the solver fixes", {"Fso=1"}}),
    [](const testing::TestParamInfo<Planted> &i) { return std::string(i.param.name); });

TEST(CacheRun, TwoRunsFillOneFolderAtOnce)
{
    std::string shared = e2e_tmpdir() + "/tables";
    std::string a = small_run_dir(), b = small_run_dir();
    E2ERun ra, rb;
    std::thread ta([&] { ra = e2e_run(a, e2e_with(golden_args, {"-T" + shared})); });
    std::thread tb([&] { rb = e2e_run(b, e2e_with(golden_args, {"-T" + shared})); });
    ta.join();
    tb.join();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(ra.err.find("WARNING"), std::string::npos) << ra.err;
    EXPECT_EQ(rb.err.find("WARNING"), std::string::npos) << rb.err;
    expect_golden_results(a);
    expect_golden_results(b);
    // Five whole tables, no temporary left, and a third run reads them all.
    std::vector<std::string> t = tables(shared);
    ASSERT_EQ(t.size(), 5u);
    for (const std::string &p : t) EXPECT_EQ(p.substr(p.size() - 4), ".htt") << p;
    ASSERT_EQ(e2e_run(a, e2e_with(golden_args, {"-T" + shared})).status, 0);
    EXPECT_EQ(tag(e2e_read(a + "/run.log"), "T2"), 5);
}

// The folder a run creates is its owner's alone; one that others may write
// is said to be so (whoever writes it chooses the tables), as is a table
// that others may write, and the run goes on.
TEST(CacheRun, FolderIsPrivateAndSharedWritingSaid)
{
    const std::string dir = small_run_dir();
    const std::vector<std::string> args = {"-Drun_small.dat", "-Vrun_small.vel", "-Lrun.log", "-Tc", "Cp=0.1", "-q"};
    E2ERun r = e2e_run(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat sb;
    ASSERT_EQ(stat((dir + "/c").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    for (const std::string &t : tables(dir + "/c")) {
        ASSERT_EQ(stat(t.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 022, 0u) << t;
    }
    ASSERT_EQ(chmod((dir + "/c").c_str(), 0777), 0);
    const std::vector<std::string> t = tables(dir + "/c");
    ASSERT_EQ(chmod(t[0].c_str(), 0666), 0);
    r = e2e_run(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Travel-time cache: others than its owner may write the folder, and so choose the tables "
                         "this run reads (they are checked, but a table forged with care passes)\n    << c >>"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Travel-time cache: others than its owner may write a table this run reads\n    << c/" +
                         fs::path(t[0]).filename().string() + " (1 table) >>"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tag(e2e_read(dir + "/run.log"), "T2"), 5);
}

TEST(CacheRun, UnusableFolderStopsTheRun)
{
    std::string dir = small_run_dir();
    e2e_write(dir, "plain", "not a folder\n");
    struct Case {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"-T"}, "The table cache key -T needs a folder name"},
        {{"-T", "tables"}, "tables after -T: a key and its value are written together"},
        {{"-Tplain"}, "The table cache (-T) plain is not a folder"},
        {{"-Tnone/deeper"}, "Cannot create the table cache folder (-T) none/deeper"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.back());
        E2ERun r = e2e_run(dir, e2e_with({"-Drun_small.dat", "-Vrun_small.vel", "-Lrun.log"}, c.words));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
