// Shared utility routines: console messages, the key buffer and value
// extraction, the file table, key listings and grid index helpers.
// Used by every module; depends only on the C library and mero3D_2.h, never
// on the locator or the solver. Tests: tests/keybuf_test.cpp (extraction, file
// table, grid axis), tests/driver_e2e_test.cpp (console) and
// tests/listings_e2e_test.cpp (key listings).
#pragma once

#include <cstdio>
#include <ctime>

#include "mero3D_2.h"

// Name of this module as the long error form prints it.
#define X_MODULE_NAME "mero3D_3a"

// The long error form (type 1) names the module that reports the error: each
// module defines X_MODULE as its own name before it includes this header;
// code that does not is reported under this module's name.
#ifndef X_MODULE
#define X_MODULE X_MODULE_NAME
#endif

// ---- console (standard error; the critical-error block goes to standard output)
void X_progressI(int vf, const char *mes);
void X_progressC(int vf, const char *mes);
void X_progressE(int vf);
void X_progressF(int vf);
// A word and one blank. No stage prints with it: it belongs to the console
// family for a caller that builds a line word by word (tests/utils_test.cpp).
void X_progressL(int vf, const char *mes);
// A line that is drawn again as it changes: back to its start, the label and
// the text, not ended (X_progressC or a plain line end ends it).
void X_progressU(int vf, const char *label, const char *mes);
void X_opening_banner(int vf, const char *tx1, const char *tx2);
// A process forked to run another event prints the banner again.
void X_banner_reset();
void X_closure_banner(int vf, time_t tb, time_t te);
// Prints erm in the form ef selects (0 short, 1 naming module, other: nothing).
void X_error_mod(const char *module, int ef, const char *erm);
// The same with the message's context (the file, the line, the values
// expected and found) after its text in the program's "<< ... >>" form, so
// that the text itself stays as scripts match it: "text << context >>".
void X_error_ctx_mod(const char *module, int ef, const char *erm, const char *ctx);
// The two under the name of the calling module; static, so that every
// translation unit keeps its own X_MODULE.
static inline void X_error(int ef, const char *erm) { X_error_mod(X_MODULE, ef, erm); }
static inline void X_error_in(int ef, const char *erm, const char *ctx) { X_error_ctx_mod(X_MODULE, ef, erm, ctx); }
void X_warning(const char *tx1, const char *tx2);
// A word from a file as a message shows it: at most n - 1 characters (longer
// words end in "..."), bytes that do not print as '?'.
void X_shown(const char *w, char *out, size_t n);

// Every warning printed by this module (X_warning and the missing-value
// warning of extr_val) is also handed to this routine when it is set: the
// warning text and the item it concerns. The driver points it at the run's
// warning list, which the log prints; null (the default) keeps nothing.
typedef void (*X_warn_fn)(const char *tx1, const char *tx2);
extern X_warn_fn X_warn_note;

// The report after a failed allocation: X_error type 1 "Memory allocation
// problem", then the block on standard output naming function, line and module.
void X_critical(const char *func, int line, const char *module);
#define X_CRITICAL(func, module) X_critical((func), __LINE__, (module))
// The same report with the size that was asked for after the message text:
// "Memory allocation problem << N bytes asked for >>".
void X_critical_bytes(const char *func, int line, const char *module, double bytes);
#define X_CRITICAL_BYTES(func, module, bytes) X_critical_bytes((func), __LINE__, (module), (bytes))

// ---- key buffer
// Appends argv[0..argc-1], each followed by a blank. Returns 0, or 1 when the
// arguments do not fit into the X_KEYBUF bytes of the buffer (nothing appended).
int X_online_arg(char *ps, int argc, char **argv);

// Appends the parameter file named with key: 1 read, 0 not requested, -1
// refused (it cannot be opened or read, it is too long for its holder or the
// buffer, or its name too long for a name buffer; error printed with type 0).
int X_file_par(char *ps, const char *key, int of);

// Whole-word conversions: 1 when all of w is an integer in int range (an
// optional sign and digits), or a real number, stored into *out (when not
// null). Formatted input would take the leading part of "1.5" or "50ms".
int X_int_word(const char *w, int *out);
int X_real_word(const char *w, double *out);

int extr_key(const char *ps, const char *key);
// Value word of key into bf (capacity bfsize); returns the position of the
// value in ps, or null when the key is absent or has no value. A word longer
// than the holder is cut to it; callers that must refuse long words check them
// first with extr_len.
const char *extr_txt(const char *ps, const char *key, char *bf, size_t bfsize = X_TXTHOLD);
char *extr_val(const char *ps, const char *key, char *bf, size_t bfsize = X_VALHOLD);
// Length of the value word of key, 0 when it has none.
size_t extr_len(const char *ps, const char *key);
int extr_char(const char *ps, const char *key, char *c);
int extr_float(const char *ps, const char *key, double *d);
int extr_int(const char *ps, const char *key, int *i);
// The unsigned, long and unsigned long members of the extractor family: no
// option of the program has these types, so only their tests
// (tests/keybuf_test.cpp) and the key-buffer fuzz target call them.
int extr_uint(const char *ps, const char *key, unsigned int *u);
int extr_lint(const char *ps, const char *key, long *l);
int extr_ulint(const char *ps, const char *key, unsigned long *u);

// ---- file table
void X_set_file_defaults(const char **files_k, const char **files_s, const int *files_o,
                         char **names, const char *dname);
void X_set_file_names(const char *ps, const char **files_k, const char **files_s,
                      const int *files_o, char **names, const char *dname);
int X_get_key_index(const char *key, const char **list);
FILE *extr_file(const char *ps, const char *key, int of, char *fname, int *i);
void f_close(FILE *fi);
// Closes a stream that was written; 0 when every write and the close succeeded.
int f_close_checked(FILE *fo);

// ---- option tables
// Every module that reads keys writes its keys as one table of this form; the
// program gathers the tables into one registry, over which help, the "-o"
// listing, the value checks and the collision test loop.
// Value type of a key: how its word is checked and read.
enum X_key_type : unsigned char {
    X_KT_SWITCH,  // no value: the key's presence is the setting
    X_KT_INT,     // a whole integer word
    X_KT_REAL,    // a whole real-number word
    X_KT_CHAR,    // one letter
    X_KT_TEXT,    // a word of text, at most X_TXTHOLD - 1 characters
    X_KT_FILE,    // a file name, as long as a text
    X_KT_FOLDER,  // a folder name, as long as a text
};
// Reading mode of a key: the stage that reads its value.
enum X_key_read : unsigned char {
    X_KR_INPUT,   // the Input stage, in every run
    X_KR_EXT,     // the Input stage, in the extended mode ("-e") only
    X_KR_DATA,    // the data stage, with the arrivals the value concerns
    X_KR_SOLVER,  // the solver's own parser, at the travel-time stage
};
// How "-o" lists a table: one key a line with its value, the switches that
// are set in one row, or three keys with their values to a line.
enum X_key_list : unsigned char { X_KL_LINES, X_KL_SET, X_KL_COLUMNS };

// One option table: its section (the heading help prints and the "-o" layout)
// and its rows as parallel null-terminated arrays, one entry per key.
struct X_keytab {
    const char *title;           // section heading of help ("------ title ------")
    const char **k;              // keys as written in the key buffer, null-terminated
    const char **d;              // one-line descriptions, same rows
    const unsigned char *type;   // X_key_type of each row
    const unsigned char *read;   // X_key_read of each row
    const char **log;            // the log line that shows each key's setting: its tag
                                 // ("#I1") or first word; "" where the log shows none. A
                                 // module whose settings block its caller tags (the
                                 // solver's) gives the line's number in that block ("2").
    unsigned char list;          // X_key_list: layout of the table in "-o"
};
// The help block of a table, and its "-o" lines in the table's layout.
void X_keytab_help(FILE *fo, const X_keytab *t);
void X_keytab_list(const char *ps, const X_keytab *t, FILE *fo);
// 1 for the types whose value is a word of text (text, file and folder names).
int X_key_is_text(int type);

// ---- key listings
void X_help(FILE *fo, const char *x_txt, const char **x_k, const char **x_d);
void X_IO_info(FILE *fo, const char *dname, const int *o, const char **key,
               const char **ext, char **name);
void X_key_listF(const char *ps, const char **lst, FILE *fo, int N);
void X_key_listX(const char *ps, const char **lst, FILE *fo, int N);
// Copies every key of the null-terminated list into list[*n], list[*n + 1],
// ... (buffers of X_NAMELEN bytes) and adds their number to *n. No listing
// calls it; it gathers keys of several tables into one (tests/keybuf_test.cpp).
void X_key(const char **key, char **list, int *n);

// ---- grid index helpers
int X_x2iL(double xc, double dx, double xm, int Nx);
// The sibling conversions along one axis: the program places sources with
// X_x2iL only, so these are called by their tests alone (tests/keybuf_test.cpp,
// GridAxis), as the utility module's offer to other callers.
int X_x2i(double xc, const double *xg, int Nx);
int X_x2iB(double xc, double dx, double xm, int Nx);
int X_x2iC(double xc, double dx, double xm, int Nx);
int X_x2iR(double xc, double dx, double xm, int Nx);
int set_range(int Nm, double ib, double *mL, double *mU, const double *ma, double lo, double up);

// ---- memory
// Environment variable that replaces the available-memory figure (in GB) for
// tests: a run can then meet a machine smaller than it needs.
#define X_MEMAVAIL_TEST_HOOK "HOLVEC_TEST_MEMAVAIL_GB"
// Bytes of memory available to the process now: the test hook when set,
// else MemAvailable of /proc/meminfo, else the physical memory; 0 unknown.
double X_mem_available();

// ---- module version
void UTx_ver(char *ven, char *ver);
// The version text alone; the driver's version table uses UTx_ver, so only
// tests/utils_test.cpp calls it.
void UT_ver(char *ver);
