// The option tables of the locator and the registry of every table the program reads keys from:
// file keys with their suffixes and open modes, the refined marginals', cache and phase keys, the
// switches and the control options, each row with its value type, reading mode, log line and
// description. Each table is written once, one row per line, and expands into the parallel
// null-terminated arrays that help, listings, lookups and the value checks loop over. Depends on
// the utilities and the solver's own table only. Tests: tests/keybuf_test.cpp, listings_e2e_test.cpp.
#include <cstring>

#include "hlv_4.h"

// Every row: key, value type, reading mode, the tag (or first word) of the log
// line that shows its setting ("" where the log shows none: the information
// switches, quietness and the error-message type), description.
//
// File table: key, default suffix and open mode, then the columns of every row.
// Open mode: 1 read text, 3 write text; negative: no default name (the file is
// used only when the key carries a name). Every name is read by the Input
// stage; each file is opened by the stage that reads or writes it.
#define HLV_FILES(X)                                                     \
    X("-C", "cpl", -1, X_KT_FILE, X_KR_INPUT, "#F0",   "Cp list file")   \
    X("-L", "log",  3, X_KT_FILE, X_KR_INPUT, "#F1",   "Log file")       \
    X("-O", "out",  3, X_KT_FILE, X_KR_INPUT, "#F2",   "Output PDF")     \
    X("-P", "rcp",  1, X_KT_FILE, X_KR_INPUT, "#F3",   "Parameter file") \
    X("-D", "dat", -1, X_KT_FILE, X_KR_INPUT, "#F4",   "Data")           \
    X("-V", "vel",  1, X_KT_FILE, X_KR_INPUT, "#F5",   "Velocity model") \
    X("-R", "res",  3, X_KT_FILE, X_KR_INPUT, "#F6",   "Residua")        \
    X("-X", "ext",  3, X_KT_FILE, X_KR_INPUT, "#F7",   "Cp curves")

// The travel-time table cache: a folder, named at the Input stage.
#define HLV_CACHE(X)                                                            \
    X("-T", X_KT_FOLDER, X_KR_INPUT, "#T1",   "Travel-time table cache folder")

// Many events in one run: the list of event folders and the time limit of one
// event, read by the driver from the command line only; no log line shows
// them (each event's log is the log of its own run).
#define HLV_BATCH(X)                                                                         \
    X("-E",   X_KT_FILE, X_KR_INPUT, "",      "Event list: one event folder a line, each located as its own run") \
    X("Etl=", X_KT_REAL, X_KR_INPUT, "",      "Event list: time limit of one event [s], 0- none")

// The result files' commit: synced to the disk, or only renamed whole.
#define HLV_RESULTS(X)                                                                                        \
    X("Rsy=", X_KT_INT, X_KR_INPUT, "#Fs",   "Result files synced to the disk: 1- yes (default), 0- renamed only")

// Arrivals with phases: the S model is named at the Input stage; the ratio is
// read with the arrivals it applies to.
#define HLV_PHASES(X)                                                                       \
    X("-S",   X_KT_FILE, X_KR_INPUT, "#J4",   "S-velocity model (GVX, the P model's grid)") \
    X("Vps=", X_KT_REAL, X_KR_DATA,  "#J3",   "Vp/Vs ratio: S time = ratio x P time")

// The refined marginals: a result file of the refinement ("Lrf=1"), named at
// the Input stage; its log line follows the file table's lines.
#define HLV_REFMARG(X)                                                                           \
    X("-W", X_KT_FILE, X_KR_INPUT, "#F8",   "Refined 1-D/2-D marginals file (with Lrf=1)")

// Switches; the index is also the index into Par.sflag.
#define HLV_SWITCHES(X)                                                                        \
    X("-a", X_KT_SWITCH, X_KR_INPUT, "",      "authors info")                                  \
    X("-f", X_KT_SWITCH, X_KR_INPUT, "",      "default file names")                            \
    X("-h", X_KT_SWITCH, X_KR_INPUT, "",      "syntax of parameters")                          \
    X("-o", X_KT_SWITCH, X_KR_INPUT, "",      "lists of set parameters")                       \
    X("-q", X_KT_SWITCH, X_KR_INPUT, "",      "no messages to stderr")                         \
    X("-m", X_KT_SWITCH, X_KR_INPUT, "#S1_x", "calculate all marginal distributions")          \
    X("-e", X_KT_SWITCH, X_KR_INPUT, "#X5",   "extended mode: calculate H=H(Cp), Z=Z(Cp),...")

// Control options of the inversion; the four scan keys are read only in the
// extended mode.
#define HLV_CONTROLS(X)                                                                                           \
    X("Fvi=", X_KT_INT,  X_KR_INPUT, "#A1",   "Input velocity format")                                            \
    X("Fdi=", X_KT_INT,  X_KR_INPUT, "#A0",   "Input data format")                                                \
    X("Fpo=", X_KT_INT,  X_KR_INPUT, "#A2",   "Output PDF format")                                                \
    X("Err=", X_KT_INT,  X_KR_INPUT, "",      "Error message types")                                              \
    X("Cme=", X_KT_REAL, X_KR_INPUT, "#I1",   "A priori variance for (X/Y)")                                      \
    X("Cmz=", X_KT_REAL, X_KR_INPUT, "#I2",   "A priori variance for (z)")                                        \
    X("Ia=",  X_KT_CHAR, X_KR_INPUT, "#I4",   "A priori pdf norm [g/l/m/c/n]")                                    \
    X("Xap=", X_KT_REAL, X_KR_INPUT, "#I6",   "A priori X")                                                       \
    X("Yap=", X_KT_REAL, X_KR_INPUT, "#I7",   "A priori Y")                                                       \
    X("Zap=", X_KT_REAL, X_KR_INPUT, "#I8",   "A priori Z")                                                       \
    X("Cp=",  X_KT_REAL, X_KR_INPUT, "#I3",   "A posteriori variance")                                            \
    X("Ip=",  X_KT_CHAR, X_KR_INPUT, "#I5",   "A posteriori pdf norm [g/l/m/c]")                                  \
    X("Cpa=", X_KT_INT,  X_KR_INPUT, "#Ic",   "Cp from data: 0- off, 1- max. normalised evidence, 2- integrated") \
    X("Cps=", X_KT_INT,  X_KR_INPUT, "#Ig",   "Cp given with Cpa: 0- picks' error (compared), 1- only a start")   \
    X("Omp=", X_KT_INT,  X_KR_INPUT, "#P1",   "OMP: 0-default, >0 No. of processor")                              \
    X("Fi=",  X_KT_INT,  X_KR_INPUT, "#I9",   "Fisher Info derivative schemata (0-none, 1- 3 points,...)")        \
    X("Fh=",  X_KT_REAL, X_KR_INPUT, "#Ia",   "Fisher Info FD-derivative step")                                   \
    X("Lrf=", X_KT_INT,  X_KR_INPUT, "#Ib",   "Sub-node refinement of the solution: 0- off, 1- on")               \
    X("Rgn=", X_KT_INT,  X_KR_INPUT, "#Id",   "Confidence regions (68/95% ellipsoids) in the log: 0- off, 1- on") \
    X("Tef=", X_KT_REAL, X_KR_INPUT, "#Ie",   "Model error: travel-time error as a fraction of the travel time")  \
    X("Tem=", X_KT_REAL, X_KR_INPUT, "#Ie",   "Model error: smallest travel-time error [time]")                   \
    X("TeM=", X_KT_REAL, X_KR_INPUT, "#Ie",   "Model error: largest travel-time error [time], 0- no ceiling")     \
    X("Pcf=", X_KT_INT,  X_KR_INPUT, "#If",   "Density coarse to fine: 0- every node, 1- blocks near the maximum")\
    X("Es=",  X_KT_TEXT, X_KR_INPUT, "Event", "Event description [string_no_space]")                              \
    X("Cpm=", X_KT_REAL, X_KR_EXT,   "#X1",   "Minimum Cp value")                                                 \
    X("CpM=", X_KT_REAL, X_KR_EXT,   "#X2",   "Maximum Cp value")                                                 \
    X("Cpi=", X_KT_REAL, X_KR_EXT,   "#X4",   "Cp increment ratio")                                               \
    X("Cpf=", X_KT_INT,  X_KR_EXT,   "#X3",   "Cp increment mode: 0- arithmetic, 1- geometic")

#define COL_FKEY(k, s, o, t, r, l, d) k,
#define COL_SUFFIX(k, s, o, t, r, l, d) s,
#define COL_MODE(k, s, o, t, r, l, d) o,
#define COL_FTYPE(k, s, o, t, r, l, d) t,
#define COL_FREAD(k, s, o, t, r, l, d) r,
#define COL_FLOG(k, s, o, t, r, l, d) l,
#define COL_FDESC(k, s, o, t, r, l, d) d,
#define COL_KEY(k, t, r, l, d) k,
#define COL_TYPE(k, t, r, l, d) t,
#define COL_READ(k, t, r, l, d) r,
#define COL_LOG(k, t, r, l, d) l,
#define COL_DESC(k, t, r, l, d) d,

const char *files_k[] = {HLV_FILES(COL_FKEY) nullptr};
const char *files_s[] = {HLV_FILES(COL_SUFFIX) nullptr};
const int files_o[] = {HLV_FILES(COL_MODE) 0};
const char *files_d[] = {HLV_FILES(COL_FDESC) nullptr};
static const unsigned char files_t[] = {HLV_FILES(COL_FTYPE) 0};
static const unsigned char files_r[] = {HLV_FILES(COL_FREAD) 0};
static const char *files_l[] = {HLV_FILES(COL_FLOG) nullptr};

const char *tc_k[] = {HLV_CACHE(COL_KEY) nullptr};
const char *tc_d[] = {HLV_CACHE(COL_DESC) nullptr};
static const unsigned char tc_t[] = {HLV_CACHE(COL_TYPE) 0};
static const unsigned char tc_r[] = {HLV_CACHE(COL_READ) 0};
static const char *tc_l[] = {HLV_CACHE(COL_LOG) nullptr};

const char *bt_k[] = {HLV_BATCH(COL_KEY) nullptr};
static const char *bt_d[] = {HLV_BATCH(COL_DESC) nullptr};
static const unsigned char bt_t[] = {HLV_BATCH(COL_TYPE) 0};
static const unsigned char bt_r[] = {HLV_BATCH(COL_READ) 0};
static const char *bt_l[] = {HLV_BATCH(COL_LOG) nullptr};

const char *rs_k[] = {HLV_RESULTS(COL_KEY) nullptr};
const char *rs_d[] = {HLV_RESULTS(COL_DESC) nullptr};
static const unsigned char rs_t[] = {HLV_RESULTS(COL_TYPE) 0};
static const unsigned char rs_r[] = {HLV_RESULTS(COL_READ) 0};
static const char *rs_l[] = {HLV_RESULTS(COL_LOG) nullptr};

const char *ph_k[] = {HLV_PHASES(COL_KEY) nullptr};
const char *ph_d[] = {HLV_PHASES(COL_DESC) nullptr};
static const unsigned char ph_t[] = {HLV_PHASES(COL_TYPE) 0};
static const unsigned char ph_r[] = {HLV_PHASES(COL_READ) 0};
static const char *ph_l[] = {HLV_PHASES(COL_LOG) nullptr};

const char *rm_k[] = {HLV_REFMARG(COL_KEY) nullptr};
const char *rm_d[] = {HLV_REFMARG(COL_DESC) nullptr};
static const unsigned char rm_t[] = {HLV_REFMARG(COL_TYPE) 0};
static const unsigned char rm_r[] = {HLV_REFMARG(COL_READ) 0};
static const char *rm_l[] = {HLV_REFMARG(COL_LOG) nullptr};

const char *sopt_k[] = {HLV_SWITCHES(COL_KEY) nullptr};
const char *sopt_d[] = {HLV_SWITCHES(COL_DESC) nullptr};
static const unsigned char sopt_t[] = {HLV_SWITCHES(COL_TYPE) 0};
static const unsigned char sopt_r[] = {HLV_SWITCHES(COL_READ) 0};
static const char *sopt_l[] = {HLV_SWITCHES(COL_LOG) nullptr};

const char *copt_k[] = {HLV_CONTROLS(COL_KEY) nullptr};
const char *copt_d[] = {HLV_CONTROLS(COL_DESC) nullptr};
static const unsigned char copt_t[] = {HLV_CONTROLS(COL_TYPE) 0};
static const unsigned char copt_r[] = {HLV_CONTROLS(COL_READ) 0};
static const char *copt_l[] = {HLV_CONTROLS(COL_LOG) nullptr};

// The tables, in the order help shows them: section heading, rows, "-o" layout.
static const X_keytab files_tab = {"Input/Output files", files_k, files_d, files_t, files_r, files_l, X_KL_LINES};
static const X_keytab rm_tab = {"Refined marginals", rm_k, rm_d, rm_t, rm_r, rm_l, X_KL_LINES};
static const X_keytab rs_tab = {"Result files", rs_k, rs_d, rs_t, rs_r, rs_l, X_KL_LINES};
static const X_keytab tc_tab = {"Table cache", tc_k, tc_d, tc_t, tc_r, tc_l, X_KL_LINES};
static const X_keytab bt_tab = {"Many events", bt_k, bt_d, bt_t, bt_r, bt_l, X_KL_LINES};
static const X_keytab sopt_tab = {"Switching controls", sopt_k, sopt_d, sopt_t, sopt_r, sopt_l, X_KL_SET};
static const X_keytab copt_tab = {"Inversion controls", copt_k, copt_d, copt_t, copt_r, copt_l, X_KL_COLUMNS};
static const X_keytab ph_tab = {"Phases (S arrivals)", ph_k, ph_d, ph_t, ph_r, ph_l, X_KL_LINES};

const X_keytab *const hlv_keys[] = {&files_tab, &rm_tab,  &rs_tab,  &tc_tab,   &bt_tab,
                                    &sopt_tab,  &copt_tab, &ph_tab, &FSM_keys, nullptr};

void XD_ver(char *ven, char *ver)
{
    std::strcpy(ven, "_keywords:");
    std::strcpy(ver, "4.2_a ");
}
