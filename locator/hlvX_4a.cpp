// The option tables of the locator: file keys with their suffixes, open modes
// and descriptions, the switches and the control options. Each table is written
// once, one row per line, and expands into the parallel null-terminated arrays
// that help, listings and lookups loop over. Depends on nothing.
// Tests: tests/keybuf_test.cpp, tests/listings_e2e_test.cpp.
#include <cstring>

#include "hlv_4.h"

// File table. Open mode: 1 read text, 3 write text; negative: no default name
// (the file is used only when the key carries a name).
#define HLV_FILES(X)                                 \
    X("-C", "cpl", -1, "Cp list file")               \
    X("-L", "log",  3, "Log file")                   \
    X("-O", "out",  3, "Output PDF")                 \
    X("-P", "rcp",  1, "Parameter file")             \
    X("-D", "dat", -1, "Data")                       \
    X("-V", "vel",  1, "Velocity model")             \
    X("-R", "res",  3, "Residua")                    \
    X("-X", "ext",  3, "Cp curves")

// Switches; the index is also the index into Par.sflag.
#define HLV_SWITCHES(X)                                             \
    X("-a", "authors info")                                         \
    X("-f", "default file names")                                   \
    X("-h", "syntax of parameters")                                 \
    X("-o", "lists of set parameters")                              \
    X("-q", "no messages to stderr")                                \
    X("-m", "calculate all marginal distributions")                 \
    X("-e", "extended mode: calculate H=H(Cp), Z=Z(Cp),...")

// Control options of the inversion.
#define HLV_CONTROLS(X)                                                          \
    X("Fvi=", "Input velocity format")                                           \
    X("Fdi=", "Input data format")                                               \
    X("Fpo=", "Output PDF format")                                               \
    X("Err=", "Error message types")                                             \
    X("Cme=", "A priori variance for (X/Y)")                                     \
    X("Cmz=", "A priori variance for (z)")                                       \
    X("Ia=",  "A priori pdf norm [g/l/m/c/n]")                                   \
    X("Xap=", "A priori X")                                                      \
    X("Yap=", "A priori Y")                                                      \
    X("Zap=", "A priori Z")                                                      \
    X("Cp=",  "A posteriori variance")                                           \
    X("Ip=",  "A posteriori pdf norm [g/l/m/c]")                                 \
    X("Cpa=", "Cp from data: 0- off, 1- max. normalised evidence, 2- integrated") \
    X("Omp=", "OMP: 0-default, >0 No. of processor")                             \
    X("Fi=",  "Fisher Info derivative schemata (0-none, 1- 3 points,...)")       \
    X("Fh=",  "Fisher Info FD-derivative step")                                  \
    X("Lrf=", "Sub-node refinement of the solution: 0- off, 1- on")              \
    X("Es=",  "Event description [string_no_space]")                             \
    X("Cpm=", "Minimum Cp value")                                                \
    X("CpM=", "Maximum Cp value")                                                \
    X("Cpi=", "Cp increment ratio")                                              \
    X("Cpf=", "Cp increment mode: 0- arithmetic, 1- geometic")

#define COL_KEY(k, ...) k,
#define COL_SUFFIX(k, s, o, d) s,
#define COL_MODE(k, s, o, d) o,
#define COL_FDESC(k, s, o, d) d,
#define COL_DESC(k, d) d,

const char *files_k[] = {HLV_FILES(COL_KEY) nullptr};
const char *files_s[] = {HLV_FILES(COL_SUFFIX) nullptr};
const int files_o[] = {HLV_FILES(COL_MODE) 0};
const char *files_d[] = {HLV_FILES(COL_FDESC) nullptr};

const char *sopt_k[] = {HLV_SWITCHES(COL_KEY) nullptr};
const char *sopt_d[] = {HLV_SWITCHES(COL_DESC) nullptr};

const char *copt_k[] = {HLV_CONTROLS(COL_KEY) nullptr};
const char *copt_d[] = {HLV_CONTROLS(COL_DESC) nullptr};

void XD_ver(char *ven, char *ver)
{
    std::strcpy(ven, "_keywords:");
    std::strcpy(ver, "4.2_a ");
}
