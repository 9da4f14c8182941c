// Helpers shared by the in-process tests: a key buffer as the driver builds
// it, the console's error and warning blocks as the program prints them (the
// expected side of a comparison, written independently of the console code),
// the text a routine writes to a stream, a scope that works in a directory,
// and the case names of table-driven tests. End-to-end runs use e2e.h.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mero3D_2.h"

// A zero-filled key buffer holding text, as the driver leaves it after the
// command line and the parameter file; text longer than the buffer is cut to
// X_KEYBUF - 1 bytes so that the terminator stays.
struct KeyBuf {
    char ps[X_KEYBUF];
    explicit KeyBuf(const std::string &text)
    {
        std::memset(ps, 0, sizeof ps);
        std::memcpy(ps, text.data(), text.size() < X_KEYBUF ? text.size() : X_KEYBUF - 1);
    }
};

// The console's blocks: X_error of type 0 (short) and 1 (long, naming the
// module that reports it), X_warning with its two texts, and a stage's
// progress label padded with dots to its 22-character field.
inline std::string error_short(const std::string &m) { return "\n *** ERROR *** " + m + "\n"; }
inline std::string error_long(const std::string &module, const std::string &m)
{
    return "\n *** ERROR in " + module + "  \n *** " + m + "\n";
}
inline std::string warning_block(const std::string &a, const std::string &b)
{
    return "\n *** WARNING *** \n    " + a + "\n    << " + b + " >>\n";
}
inline std::string progress_label(const std::string &label)
{
    std::string s = " " + label;
    while (s.size() < 23) s += '.';
    return s;
}

// The text that f(FILE *) writes, through a memory stream.
template <class F>
std::string written_by(F f)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fo = open_memstream(&buf, &len);
    if (!fo) {
        ADD_FAILURE() << "cannot open a memory stream";
        return "";
    }
    f(fo);
    std::fclose(fo);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Works in directory d for the scope's lifetime, then returns to where it was.
struct InDir {
    char old[4096];
    explicit InDir(const std::string &d)
    {
        if (!getcwd(old, sizeof old)) old[0] = '\0';
        EXPECT_NE(old[0], '\0') << "cannot read the working directory";
        EXPECT_EQ(chdir(d.c_str()), 0) << d;
    }
    InDir(const InDir &) = delete;
    InDir &operator=(const InDir &) = delete;
    ~InDir()
    {
        if (old[0] && chdir(old) != 0) ADD_FAILURE() << "cannot return to " << old;
    }
};

// Names the instances of a table-driven test after the rows' `name` field
// (INSTANTIATE_TEST_SUITE_P(..., CaseName())).
struct CaseName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row> &i) const
    {
        return std::string(i.param.name);
    }
};
