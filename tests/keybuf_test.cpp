// Key buffer, value extraction, file table, option parsing and the grid-axis
// index helpers of the utility module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"
#include "hlv_4.h"
#include "support.h"

namespace {

struct ValueCase {
    const char *buffer;
    const char *key;
    bool found;         // the extractor reports a value
    double value;       // the value when found
    bool warns;         // the missing-value warning is printed
};

// The buffers are what the driver builds: the command line (each argument and
// a blank) and, after one more blank, the parameter file text verbatim.
const ValueCase value_cases[] = {
    {"holvec Cp=5 ", "Cp=", true, 5, false},                   // attached value
    {"holvec Cp=:2.5 ", "Cp=", true, 2.5, false},              // colon form
    {"holvec Cp= 5 ", "Cp=", false, 0, false},                 // blank after the key: no value
    {"holvec  Cp=\t\n7\n", "Cp=", true, 7, false},             // tab, then the next line's word
    {"holvec  Cp=\n7\n", "Cp=", false, 0, false},              // line end after the key: no value
    {"holvec Cp=3 Cp=9 ", "Cp=", true, 3, false},              // first occurrence wins
    {"holvec  # comment Cp=4 in text\n", "Cp=", true, 4, false},  // key inside longer text
    {"holvec Cpm=4 ", "Cp=", false, 0, false},                 // "Cp=" is not inside "Cpm="
    {"holvec  Cp=", "Cp=", false, 0, true},                    // key at the very end of the buffer
    {"holvec  Cp=\t", "Cp=", false, 0, true},                  // only white space follows up to the end
    {"holvec Cp=12abc ", "Cp=", true, 12, false},              // leading number of the word
    {"holvec Cp=abc ", "Cp=", false, 0, false},                // not a number: unchanged
};

TEST(KeyBuffer, ExtractsValuesByTheKeySyntax)
{
    for (const auto &c : value_cases) {
        KeyBuf b(c.buffer);
        double v = -1;
        testing::internal::CaptureStderr();
        int got = extr_float(b.ps, c.key, &v);
        std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.buffer);
        EXPECT_EQ(got, c.found ? 1 : 0);
        EXPECT_EQ(v, c.found ? c.value : -1.0);
        EXPECT_EQ(err.find("No value associated to Cp=") != std::string::npos, c.warns) << err;
    }
}

TEST(KeyBuffer, TypedConversionsFollowFormattedInput)
{
    KeyBuf b("holvec Fdi=1.5 Ia=gauss Xv=42 U=7 L=-9 UL=18446744073709551615 ");
    int i = 0;
    char c = 0;
    unsigned int u = 0;
    long l = 0;
    unsigned long ul = 0;
    EXPECT_EQ(extr_int(b.ps, "Fdi=", &i), 1);
    EXPECT_EQ(i, 1);  // integer part of a decimal
    EXPECT_EQ(extr_char(b.ps, "Ia=", &c), 1);
    EXPECT_EQ(c, 'g');
    EXPECT_EQ(extr_uint(b.ps, "U=", &u), 1);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(extr_lint(b.ps, "L=", &l), 1);
    EXPECT_EQ(l, -9);
    EXPECT_EQ(extr_ulint(b.ps, "UL=", &ul), 1);
    EXPECT_EQ(ul, 18446744073709551615ul);
    EXPECT_EQ(extr_int(b.ps, "Nope=", &i), 0);
}

TEST(KeyBuffer, AppendsArgumentsEachFollowedByABlank)
{
    KeyBuf b("");
    char a0[] = "holvec", a1[] = "-Dsta.txt", a2[] = "-L";
    char *argv[] = {a0, a1, a2};
    ASSERT_EQ(X_online_arg(b.ps, 3, argv), 0);
    EXPECT_STREQ(b.ps, "holvec -Dsta.txt -L ");
}

TEST(KeyBuffer, RefusesArgumentsBeyondItsSize)
{
    KeyBuf b("");
    std::string big(X_KEYBUF - 1, 'x');  // with its blank it needs X_KEYBUF + 1 bytes
    char *argv[] = {big.data()};
    EXPECT_EQ(X_online_arg(b.ps, 1, argv), 1);
    EXPECT_STREQ(b.ps, "");
    std::string fits(X_KEYBUF - 2, 'x');  // with its blank and the terminator: exactly full
    char *argv2[] = {fits.data()};
    EXPECT_EQ(X_online_arg(b.ps, 1, argv2), 0);
    EXPECT_EQ(std::strlen(b.ps), X_KEYBUF - 1);
}

TEST(KeyBuffer, ParameterFileIsAppendedAfterTheCommandLine)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "p.rcp", "Cp=7\nCme=3 # comment\n");
    KeyBuf b("holvec Cp=2 -P" + dir + "/p.rcp ");
    ASSERT_EQ(X_file_par(b.ps, "-P", 1), 1);
    EXPECT_EQ(std::string(b.ps), "holvec Cp=2 -P" + dir + "/p.rcp  Cp=7\nCme=3 # comment\n");
    double cp = 0, cme = 0;
    extr_float(b.ps, "Cp=", &cp);
    extr_float(b.ps, "Cme=", &cme);
    EXPECT_EQ(cp, 2);   // the command line wins
    EXPECT_EQ(cme, 3);  // the file's key is found when the command line lacks it
}

TEST(KeyBuffer, ParameterFileOutcomes)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "empty.rcp", "");
    e2e_write(dir, "big.rcp", std::string(X_KEYBUF, 'a'));
    e2e_write(dir, "half.rcp", std::string(X_KEYBUF / 2 + 10, 'a'));
    struct {
        std::string line;
        int result;
        std::string message;  // expected on standard error, or ""
    } cases[] = {
        {"holvec ", 0, ""},
        {"holvec -P" + dir + "/empty.rcp ", 1, ""},
        {"holvec -P" + dir + "/missing.rcp ", -1, "Failed open/read (-P) file: << " },
        {"holvec -P ", -1, "Failed open/read (-P) file: << no name attached to -P: write -Pname, without a blank >>"},
        {"holvec -P" + dir + " ", -1, "Failed open/read (-P) file: << " + dir + ": Is a directory >>"},
        {"holvec -P" + dir + "/big.rcp ", -1, "longer than the key buffer"},
        {"holvec " + std::string(X_KEYBUF / 2, 'c') + " -P" + dir + "/half.rcp ", -1,
         "do not fit into the key buffer"},
        {"holvec -P" + std::string(130, 'n') + " ", -1, "longer than 127 characters"},
    };
    for (auto &c : cases) {
        KeyBuf b(c.line);
        std::string before = b.ps;
        testing::internal::CaptureStderr();
        int r = X_file_par(b.ps, "-P", 1);
        std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.line.substr(0, 80));
        EXPECT_EQ(r, c.result);
        if (!c.message.empty()) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (r != 1) {
            EXPECT_EQ(std::string(b.ps), before);
        }
    }
}

TEST(FileTable, DefaultNamesAfterInitialisation)
{
    Par p{};
    char ps[] = "";
    ASSERT_EQ(init_par(ps, &p), 0);
    const char *expect[] = {"", "holvec.log", "holvec.out", "holvec.rcp", "", "holvec.vel",
                            "holvec.res", "holvec.ext"};
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(p.fbuf[i], expect[i]) << files_k[i];
    EXPECT_EQ(p.run[std::strlen(p.run) - 1], '\n');
    EXPECT_EQ(X_get_key_index("-V", files_k), 5);
    EXPECT_EQ(X_get_key_index("-Q", files_k), -1);
}

TEST(FileTable, OpensByKeyWithStatus)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "in.dat", "1 2 3\n");
    std::string in = dir + "/in.dat";
    struct {
        std::string line;
        const char *key;
        int mode;
        int status;
        std::string name;  // name buffer afterwards
    } cases[] = {
        {"holvec ", "-D", -1, 0, "preset"},                 // key absent
        {"holvec -D ", "-D", -1, 0, ""},                    // no name, negative mode
        {"holvec -D" + in + " ", "-D", -1, 1, in},          // attached name
        {"holvec -D:" + in + " ", "-D", -1, 1, in},         // colon form
        {"holvec -D" + dir + "/none ", "-D", -1, -1, dir + "/none"},
        {"holvec -D" + dir + " ", "-D", -1, -1, dir},       // a directory is not a data file
        {"holvec -V ", "-V", 1, -1, "preset"},              // default name kept, file missing
        {"holvec -L" + dir + "/no/such/dir.log ", "-L", 3, -1, dir + "/no/such/dir.log"},
        {"holvec -D" + in + " ", "-D", 5, -1, in},          // invalid mode
    };
    for (auto &c : cases) {
        KeyBuf b(c.line);
        char name[X_NAMELEN] = "preset";
        int st = 7;
        FILE *f = extr_file(b.ps, c.key, c.mode, name, &st);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(f != nullptr, c.status == 1);
        EXPECT_EQ(std::string(name), c.name);
        f_close(f);
    }
}

// The stages' routine: the table's mode and name slot of the key, and -1 for
// a key the table does not hold (a stage must never take that for "absent").
TEST(FileTable, OpensTheFileOfATableKey)
{
    std::string dir = e2e_tmpdir();
    e2e_write(dir, "in.dat", "1 2 3\n");
    const std::string in = dir + "/in.dat";
    struct {
        std::string line;
        const char *key;
        int status;
        int slot;           // index of the name buffer that ends up holding name, or -1
        std::string name;
    } cases[] = {
        {"holvec ", "-D", 0, 4, ""},                               // data key absent, no default
        {"holvec -D" + in + " ", "-D", 1, 4, in},                  // read mode of the data row
        {"holvec -L" + dir + "/o.log ", "-L", 1, 1, dir + "/o.log"},  // write mode of the log row
        {"holvec -V ", "-V", -1, 5, "holvec.vel"},                 // default name, file missing
        {"holvec -Q" + in + " ", "-Q", -1, -1, ""},                // not a file key
    };
    for (auto &c : cases) {
        Par p{};
        KeyBuf b(c.line);
        ASSERT_EQ(init_par(b.ps, &p), 0);
        int st = 7;
        FILE *f = open_key_file(b.ps, c.key, &p, &st);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(f != nullptr, c.status == 1);
        if (c.slot >= 0) {
            EXPECT_EQ(std::string(p.fbuf[c.slot]), c.name);
        }
        f_close(f);
    }
    std::ifstream log(dir + "/o.log");
    EXPECT_TRUE(log.good()) << "the log row opens for writing";
}

// Keys of two tables gathered into one list of name buffers, the count
// carried from the first call into the second.
TEST(FileTable, KeyCopiesTablesIntoOneList)
{
    std::vector<std::vector<char>> store(32, std::vector<char>(X_NAMELEN, '#'));
    std::vector<char *> list;
    for (auto &b : store) list.push_back(b.data());
    int n = 0;
    X_key(files_k, list.data(), &n);
    X_key(sopt_k, list.data(), &n);
    std::vector<std::string> want;
    for (int i = 0; files_k[i]; ++i) want.push_back(files_k[i]);
    for (int i = 0; sopt_k[i]; ++i) want.push_back(sopt_k[i]);
    ASSERT_EQ(n, (int)want.size());
    ASSERT_EQ(n, 15);  // 8 file keys, 7 switches
    for (int i = 0; i < n; ++i) EXPECT_EQ(std::string(list[i]), want[i]) << i;
    EXPECT_EQ(store[n][0], '#');  // nothing written past the last key
}

TEST(FileTable, CheckedCloseReportsAFullDevice)
{
    FILE *f = std::fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%s\n", std::string(100000, 'x').c_str());
    EXPECT_EQ(f_close_checked(f), 1);
    std::string dir = e2e_tmpdir();
    f = std::fopen((dir + "/ok").c_str(), "w");
    std::fprintf(f, "fine\n");
    EXPECT_EQ(f_close_checked(f), 0);
}

// Runs parsing on a fresh pair of records; returns its result. With
// command_line the first cmd_len bytes of the line after its first word are
// the command line, as the driver marks them (the rest, a parameter file).
int parse(const std::string &line, Par &p, Data &d, std::string *err = nullptr, size_t cmd_len = 0)
{
    KeyBuf b(line);
    p = Par{};
    d = Data{};
    init_par(b.ps, &p);
    init_dat(b.ps, &d);
    if (cmd_len) {
        p.cla = line.find(' ') + 1;
        p.cle = cmd_len;
    }
    testing::internal::CaptureStderr();
    int r = parsing(b.ps, &p, &d);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return r;
}

TEST(Parsing, DefaultsWithoutOptions)
{
    Par p;
    Data d;
    ASSERT_EQ(parse("holvec ", p, d), 0);
    EXPECT_EQ(d.cme, 10);
    EXPECT_EQ(d.cmz, 10);
    EXPECT_EQ(d.cp, 10);
    EXPECT_EQ(d.ia, 'l');
    EXPECT_EQ(d.ip, 'l');
    EXPECT_EQ(d.xa, 0);
    EXPECT_EQ(p.fdi, 0);
    EXPECT_EQ(p.fpo, 0);
    EXPECT_EQ(p.ie, 0);
    EXPECT_EQ(p.omp, 1);
    EXPECT_EQ(d.fid, 0);
    EXPECT_EQ(d.im, 0);
    EXPECT_EQ(d.ext, 0);
    EXPECT_STREQ(p.des, "");
}

TEST(Parsing, ReadsOptionsSwitchesAndNames)
{
    Par p;
    Data d;
    ASSERT_EQ(parse("holvec -Dsta.txt -e -m Cp=2.5 Cme=3 Cmz=4 Ia=gauss Ip=c Xap=1 Yap=2 Zap=3 "
                    "Fdi=1 Fpo=3 Err=1 Omp=4 Fi=2 Fh=0.01 Es=quake Fvi=0 Cpm=1 CpM=5 Cpi=0.5 Cpf=7 ",
                    p, d),
              0);
    EXPECT_STREQ(p.fbuf[4], "sta.txt");
    EXPECT_EQ(p.sflag[5], 1);  // -m
    EXPECT_EQ(p.sflag[6], 1);  // -e
    EXPECT_EQ(p.sflag[2], 0);  // -h
    EXPECT_EQ(d.cp, 2.5);
    EXPECT_EQ(d.cme, 3);
    EXPECT_EQ(d.cmz, 4);
    EXPECT_EQ(d.ia, 'g');
    EXPECT_EQ(d.ip, 'c');
    EXPECT_EQ(d.za, 3);
    EXPECT_EQ(p.fdi, 1);
    EXPECT_EQ(p.fpo, 3);
    EXPECT_EQ(p.ie, 1);
    EXPECT_EQ(p.omp, 4);
    EXPECT_EQ(d.fid, 2);
    EXPECT_EQ(d.fih, 0.01);
    EXPECT_STREQ(p.des, "quake");
    EXPECT_EQ(d.im, 1);
    EXPECT_EQ(d.ext, 1);
    EXPECT_EQ(d.Cpm, 1);
    EXPECT_EQ(d.CpM, 5);
    EXPECT_EQ(d.Cpi, 0.5);
    EXPECT_EQ(d.Cpf, 7);  // taken as arithmetic later, when the list is built
}

TEST(Parsing, ScanOptionsNeedExtendedMode)
{
    Par p;
    Data d;
    ASSERT_EQ(parse("holvec Cpm=1 CpM=5 Cpi=0.5 Cpf=1 ", p, d), 0);
    EXPECT_EQ(d.ext, 0);
    EXPECT_EQ(d.Cpm, 0);
    EXPECT_EQ(d.CpM, 0);
    EXPECT_EQ(d.Cpi, 0);
    EXPECT_EQ(d.Cpf, 0);
}

TEST(Parsing, RefusesWhatWouldBeCutOrDivideByZero)
{
    struct {
        std::string line;
        const char *message;
    } cases[] = {
        {"holvec Cp=" + std::string(32, '1') + " ", "Value of Cp= is longer than 31 characters"},
        {"holvec Ftm=" + std::string(32, '1') + " ", "Value of Ftm= is longer than 31 characters"},
        {"holvec Es=" + std::string(128, 'e') + " ", "Value of Es= is longer than 127 characters"},
        {"holvec -D" + std::string(128, 'd') + " ", "Value of -D is longer than 127 characters"},
        {"holvec -L" + std::string(200, 'l') + " ", "Value of -L is longer than 127 characters"},
        {"holvec Cp=0 ", "Scale Cp= must be greater than 0"},
        {"holvec Cme=-1 ", "Scale Cme= must be greater than 0"},
        {"holvec Cmz=nan ", "Value of Cmz= is not a finite number"},
        {"holvec Cp=inf ", "Value of Cp= is not a finite number"},
        {"holvec Xap=-inf ", "Value of Xap= is not a finite number"},
        {"holvec -e Cpm=1 CpM=inf Cpi=1 ", "Value of CpM= is not a finite number"},
        {"holvec -e Cpm=1 CpM=5 Cpi=nan ", "Value of Cpi= is not a finite number"},
        // Values that formatted input would read in part, or not at all, without a word.
        {"holvec Cp=50ms ", "Value of Cp= is not a number << 50ms >>"},
        {"holvec Cp=abc ", "Value of Cp= is not a number << abc >>"},
        {"holvec Xap=1,5 ", "Value of Xap= is not a number << 1,5 >>"},
        {"holvec Fdi=1.5 ", "Value of Fdi= is not an integer << 1.5 >>"},
        {"holvec Fit=20x ", "Value of Fit= is not an integer << 20x >>"},
        {"holvec Fec=1e-5s ", "Value of Fec= is not a number << 1e-5s >>"},
        {"holvec Omp=99999999999 ", "Value of Omp= is not an integer << 99999999999 >>"},
        {"holvec -e Cpm=1 CpM=5 Cpi=2 Cpf=geo ", "Value of Cpf= is not an integer << geo >>"},
        {"holvec Fi=1 Fh=1 ", "Fisher step Fh= 1 makes a side scale 0 or less"},
        {"holvec Fi=2 Fh=0.5 ", "Fisher step Fh= 0.5 makes a side scale 0 or less"},
        {"holvec Cpa=3 ", "Value of Cpa= must be 0 (off), 1 (Cp chosen) or 2 (Cp integrated out) (got 3)"},
        {"holvec Cpa=-1 ", "Value of Cpa= must be 0 (off)"},
        {"holvec Cpa=1 Ip=m ", "Cpa=1 needs the likelihood norm g or l: the m norm (Ip=m) has no closed-form"},
        {"holvec Cpa=2 Ip=c ", "Cpa=2 needs the likelihood norm g or l: the c norm (Ip=c)"},
        {"holvec Lrf=2 ", "Value of Lrf= must be 0 (off) or 1 (on) (got 2)"},
        {"holvec Lrf=-1 ", "Value of Lrf= must be 0 (off) or 1 (on) (got -1)"},
        {"holvec Rgn=2 ", "Value of Rgn= must be 0 (off) or 1 (on) (got 2)"},
        {"holvec Cpa=2 Cps=2 ", "Value of Cps= must be 0 (Cp= states the picks' errors) or 1 (Cp= is a start) (got 2)"},
        {"holvec Rsy=2 ", "Value of Rsy= must be 1 (synced) or 0 (renamed only) (got 2)"},
        {"holvec Tem=-1 ", "Value of Tem= must be 0 or more (got -1)"},
        {"holvec Tef=inf ", "Value of Tef= is not a finite number"},
        {"holvec Tem=0.5 TeM=0.1 ", "Model error: the ceiling TeM= 0.1 is below the floor Tem= 0.5"},
        {"holvec Tef=0.02 Ip=c ", "does not work with the likelihood norm m or c (Ip=): it needs g or l"},
    };
    for (auto &c : cases) {
        Par p;
        Data d;
        std::string err;
        SCOPED_TRACE(c.line.substr(0, 60));
        EXPECT_NE(parse(c.line, p, d, &err), 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // At the limits the values are taken.
    Par p;
    Data d;
    EXPECT_EQ(parse("holvec Cp=" + std::string(30, '0') + "2 Es=" + std::string(127, 'e') +
                        " Fi=2 Fh=0.49 ",
                    p, d),
              0);
    EXPECT_EQ(d.cp, 2);
    EXPECT_EQ(std::strlen(p.des), 127u);
    EXPECT_EQ(d.lrf, 0);
    EXPECT_EQ(parse("holvec Lrf=1 ", p, d), 0);
    EXPECT_EQ(d.lrf, 1);
    EXPECT_EQ(d.rgn, 0);
    EXPECT_EQ(parse("holvec Rgn=1 ", p, d), 0);
    EXPECT_EQ(d.rgn, 1);
    EXPECT_EQ(d.cpa, 0);
    EXPECT_EQ(parse("holvec Cpa=2 Ip=g Cp=0.5 ", p, d), 0);
    EXPECT_EQ(d.cpa, 2);
    EXPECT_EQ(d.cp, 0.5) << "Cpa= holds no Cp=";
    EXPECT_EQ(d.cpg, 1) << "the Cp given, not the default";
    EXPECT_EQ(d.cps, 0);
    EXPECT_EQ(parse("holvec Cpa=1 Ip=g Cps=1 ", p, d), 0);
    EXPECT_EQ(d.cpg, 0);
    EXPECT_EQ(d.cps, 1);
    EXPECT_EQ(parse("holvec Cpa=1 Ip=x ", p, d), 0) << "an unknown letter falls back to l";
}

// ---------------------------------------------------------------- registry

// Every key of the registry, in its order, with its table.
struct RegKey {
    std::string key;
    const X_keytab *tab;
    int row;
};
std::vector<RegKey> registry_keys()
{
    std::vector<RegKey> keys;
    for (const X_keytab *const *t = hlv_keys; *t; ++t)
        for (int i = 0; (*t)->k[i]; ++i) keys.push_back({(*t)->k[i], *t, i});
    return keys;
}

// Keys are found as plain substrings of the whole buffer, so no key may hold
// another, nor the version switch that the driver tests by itself: the one
// inside would be found wherever the longer one is written. A key written in
// two tables holds itself and is caught too.
TEST(Registry, NoKeyHoldsAnother)
{
    std::vector<RegKey> keys = registry_keys();
    keys.push_back({"-v", nullptr, 0});
    for (size_t a = 0; a < keys.size(); ++a)
        for (size_t b = 0; b < keys.size(); ++b)
            if (a != b) {
                EXPECT_EQ(keys[a].key.find(keys[b].key), std::string::npos) << keys[b].key << " inside " << keys[a].key;
            }
}

// The registry holds the tables of every module that reads keys: the solver's
// own table as the solver defines it, the cache, the phases, the refinement
// and Cp from the data, each key once with its type and reading mode.
TEST(Registry, HoldsTheKeysOfEveryModule)
{
    const std::vector<RegKey> keys = registry_keys();
    auto find = [&](const std::string &k) -> const RegKey * {
        const RegKey *hit = nullptr;
        for (const RegKey &r : keys)
            if (r.key == k) hit = &r;
        return hit;
    };
    for (int i = 0; FSM_k[i]; ++i) {
        const RegKey *r = find(FSM_k[i]);
        ASSERT_NE(r, nullptr) << FSM_k[i];
        EXPECT_EQ(r->tab, &FSM_keys) << FSM_k[i];
        EXPECT_EQ(r->tab->read[r->row], X_KR_SOLVER) << FSM_k[i];
    }
    struct {
        const char *key;
        int type, read;
    } cases[] = {
        {"-T", X_KT_FOLDER, X_KR_INPUT}, {"-S", X_KT_FILE, X_KR_INPUT}, {"Vps=", X_KT_REAL, X_KR_DATA},
        {"-W", X_KT_FILE, X_KR_INPUT},
        {"Lrf=", X_KT_INT, X_KR_INPUT},  {"Cpa=", X_KT_INT, X_KR_INPUT}, {"Fso=", X_KT_INT, X_KR_SOLVER},
        {"Rgn=", X_KT_INT, X_KR_INPUT},
        {"Pcf=", X_KT_INT, X_KR_INPUT},
        {"Cpf=", X_KT_INT, X_KR_EXT},    {"Es=", X_KT_TEXT, X_KR_INPUT}, {"-D", X_KT_FILE, X_KR_INPUT},
    };
    for (const auto &c : cases) {
        const RegKey *r = find(c.key);
        ASSERT_NE(r, nullptr) << c.key;
        EXPECT_EQ(r->tab->type[r->row], c.type) << c.key;
        EXPECT_EQ(r->tab->read[r->row], c.read) << c.key;
    }
    // Every key that names a file or a folder is read by the Input stage.
    for (const RegKey &r : keys)
        if (r.tab->type[r.row] == X_KT_FILE || r.tab->type[r.row] == X_KT_FOLDER) {
            EXPECT_EQ(r.tab->read[r.row], X_KR_INPUT) << r.key;
        }
}

// Every valued key but the three text keys (and the file and folder keys)
// takes a number: a word that converts only in part is refused for each of
// them, whichever stage reads the key, so no key added to a table can be
// forgotten by the whole-word check. The keys that take a number are known
// here by their form, not by their type column, which must agree.
TEST(Registry, EveryNumericKeyRefusesAWordThatConvertsInPart)
{
    const char *text_keys[] = {"Ia=", "Ip=", "Es=", nullptr};
    int checked = 0;
    for (const RegKey &r : registry_keys()) {
        bool text = false;
        for (int k = 0; text_keys[k]; ++k) text = text || r.key == text_keys[k];
        const int type = r.tab->type[r.row];
        const bool numeric = !text && r.key.back() == '=';
        EXPECT_EQ(numeric, type == X_KT_INT || type == X_KT_REAL) << r.key;
        if (!numeric) continue;
        Par p;
        Data d;
        std::string err;
        SCOPED_TRACE(r.key);
        // The word comes first, so that it is the one found for the scan keys too.
        EXPECT_NE(parse("holvec " + r.key + "1.5x -e Cpm=1 CpM=5 Cpi=2 ", p, d, &err), 0);
        EXPECT_NE(err.find("Value of " + r.key + " is not"), std::string::npos) << err;
        ++checked;
    }
    EXPECT_GE(checked, 26);
}

// The whole-word check of the command line knows every key of the registry:
// each is taken as a word, and a value split from its key by a blank is
// refused with the key it belongs to (for a switch, as a word of no key).
TEST(Registry, CommandLineWordCheckKnowsEveryKey)
{
    for (const RegKey &r : registry_keys()) {
        SCOPED_TRACE(r.key);
        const bool valued = r.tab->type[r.row] != X_KT_SWITCH;
        Par p;
        Data d;
        std::string err;
        const std::string line = "holvec " + r.key + " 7 ";
        EXPECT_EQ(parse(line, p, d, &err, line.size()), 4);
        const std::string hint = valued ? "<< 7 after " + r.key + ": a key and its value are written together"
                                        : "<< 7: a key and its value are written together";
        EXPECT_NE(err.find(hint), std::string::npos) << err;
        if (valued) continue;
        const std::string alone = "holvec " + r.key + " ";
        EXPECT_EQ(parse(alone, p, d, &err, alone.size()), 0) << err;
    }
}

// A command-line word that holds no key is refused, with the hint that fits
// it; keys, file keys with names, switches and words holding a key anywhere
// pass, and the parameter file after the command line keeps its free text.
TEST(Parsing, RefusesCommandLineWordsOfNoKey)
{
    const std::string blank = ": a key and its value are written together, without a blank";
    struct {
        std::string line;
        std::string message;  // "" when the words are taken
    } cases[] = {
        {"holvec Cp= 0.05 ", "Word on the command line belongs to no key << 0.05 after Cp=" + blank + " (Cp=0.05) >>"},
        {"holvec -L run1.log ", "<< run1.log after -L" + blank + " (-Lrun1.log) >>"},
        {"holvec -D: sta.txt ", "<< sta.txt after -D:" + blank + " (-D:sta.txt) >>"},
        {"holvec Ftm= 1 ", "<< 1 after Ftm=" + blank + " (Ftm=1) >>"},
        {"holvec CP=0.05 ", "<< CP=0.05: no key is written so (keys are case-sensitive; -h lists them) >>"},
        {"holvec -q stray ", "<< stray" + blank + " >>"},
        {"holvec -Dsta.txt -L -Rr.res -q -m -e -v Cp=1 Ftm=1 Es=ev:1 -D:x.dat ", ""},
        {"holvec my-event.dat ", ""},  // holds "-e": a switch, as the guide's trap says
    };
    for (auto &c : cases) {
        Par p;
        Data d;
        std::string err;
        SCOPED_TRACE(c.line);
        int r = parse(c.line, p, d, &err, c.line.size());
        if (c.message.empty()) {
            EXPECT_EQ(r, 0) << err;
        } else {
            EXPECT_EQ(r, 4);
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
    // The same words in the parameter file (after the command line) are free text.
    Par p;
    Data d;
    std::string line = "holvec -Dsta.txt \n# stations of 2024\nCp=0.05 seconds\n";
    EXPECT_EQ(parse(line, p, d, nullptr, std::strlen("holvec -Dsta.txt ")), 0);
    EXPECT_EQ(d.cp, 0.05);
}

// ---------------------------------------------------------------- grid axis

// The search the node lookup must reproduce: upward from node 0.
int plain_x2iL(double xc, double dx, double xm, int Nx)
{
    int i = 0;
    while (i + 1 < Nx && (i + 1) * dx + xm <= xc) ++i;
    if (!(xc >= xm)) return 0;
    return i;
}

TEST(GridAxis, NodeAtOrBelowIsClampedIntoTheAxis)
{
    struct {
        double xc;
        int i;
    } cases[] = {{2.0, 2}, {2.9, 2}, {-3, 0}, {4.0, 4}, {4.5, 4}, {100, 4}, {0, 0},
                 {NAN, 0}, {1e308, 4}, {-1e308, 0}, {INFINITY, 4}};
    for (auto c : cases) EXPECT_EQ(X_x2iL(c.xc, 1, 0, 5), c.i) << c.xc;
}

TEST(GridAxis, DirectLookupEqualsUpwardSearch)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int t = 0; t < 20000; ++t) {
        double dx = 0.01 + u(rng), xm = (u(rng) - 0.5) * 100;
        int Nx = 1 + (int)(u(rng) * 60);
        // Node coordinates themselves and points just around them hit the rounding cases.
        int k = (int)(u(rng) * (Nx + 4)) - 2;
        double xc = k * dx + xm;
        if (t % 3 == 1) xc = std::nextafter(xc, -INFINITY);
        if (t % 3 == 2) xc = std::nextafter(xc, INFINITY);
        ASSERT_EQ(X_x2iL(xc, dx, xm, Nx), plain_x2iL(xc, dx, xm, Nx))
            << xc << " " << dx << " " << xm << " " << Nx;
    }
}

TEST(GridAxis, SiblingLookups)
{
    const double xg[] = {0, 1, 2, 3, 4};
    EXPECT_EQ(X_x2i(2.5, xg, 5), 3);
    EXPECT_EQ(X_x2i(9, xg, 5), 5);
    EXPECT_EQ(X_x2i(1, xg, 0), 0);
    EXPECT_EQ(X_x2iB(2.0, 1, 0, 5), 1);   // strictly below
    EXPECT_EQ(X_x2iB(2.5, 1, 0, 5), 2);
    EXPECT_EQ(X_x2iB(0, 1, 0, 5), 0);
    EXPECT_EQ(X_x2iB(50, 1, 0, 5), 4);
    EXPECT_EQ(X_x2iC(2.5, 1, 0, 5), 3);
    EXPECT_EQ(X_x2iC(2.0, 1, 0, 5), 2);
    EXPECT_EQ(X_x2iC(50, 1, 0, 5), 5);    // one past the last node
    EXPECT_EQ(X_x2iC(-5, 1, 0, 5), 0);
    EXPECT_EQ(X_x2iR(50, 1, 0, 5), 50);   // no upper bound
    EXPECT_EQ(X_x2iR(2.5, 1, 0, 5), 3);
}

TEST(GridAxis, RangeBands)
{
    const double ma[] = {2, 0, -4};
    double lo[3], up[3];
    set_range(3, 0.5, lo, up, ma, -9, 9);
    EXPECT_EQ(lo[0], 1);
    EXPECT_EQ(up[0], 3);
    EXPECT_EQ(lo[1], -9);  // equal ends: the defaults
    EXPECT_EQ(up[1], 9);
    EXPECT_EQ(lo[2], -6);  // ordered although the value is negative
    EXPECT_EQ(up[2], -2);
    set_range(3, -1, lo, up, ma, -9, 9);
    EXPECT_EQ(lo[2], -5);
    EXPECT_EQ(up[2], -3);
    set_range(3, 0, lo, up, ma, -9, 9);
    EXPECT_EQ(lo[0], -9);
    EXPECT_EQ(up[0], 9);
}

}  // namespace
