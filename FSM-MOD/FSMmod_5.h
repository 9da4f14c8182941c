// Eikonal solver by the fast sweeping method: the solver record Fsm, its keys, settings block and
// diagnostics (FSMmod_5a.cpp), the reference solver (FSMmod_5a.cpp), its fast forms
// (FSMmod_fast.cpp) and the factored solvers (FSMmod_factored.cpp); callers that solve many tables
// go through the plan of FSMmod_plan.h, which chooses among them. Depends only on the utility
// module (MERO-3D); knows nothing of the locator. Tests: tests/fsm_test.cpp,
// tests/factored_test.cpp; benchmarks: bench/fsm_bench.cpp, bench/factored_bench.cpp.
#pragma once

#include <cstdio>

// Default initial travel time: larger than every travel time in a model.
constexpr double FSM_TM_DEFAULT = 1e8;
// Default iteration limit and stopping value of a record fresh from init.
constexpr int FSM_IT_DEFAULT = 20;
constexpr double FSM_SE_DEFAULT = 0.01;
// Solvers "Fso=" selects: the sweeps from the station's node (the default),
// and the factored sweeps from the station's own position, first or second order.
constexpr int FSM_SO_BASIC = 0, FSM_SO_FAC1 = 1, FSM_SO_FAC2 = 2;
// Default stopping change of the factored solvers ("Fdt="): the largest change
// of a travel time in one iteration [time]; first order settles to it in 5-6
// iterations, far below the discretisation error.
constexpr double FSM_SD_DEFAULT = 1e-6;
// Capacity of one error-list text.
constexpr int FSM_ETLEN = 64;

// Result codes of the key parsing and record set-up.
constexpr int FSM_ERR_TM = 160;     // "Ftm=" not greater than 0
constexpr int FSM_ERR_IT = 161;
constexpr int FSM_ERR_SC = 162;
constexpr int FSM_ERR_EC = 163;
constexpr int FSM_ERR_ELIST = 164;  // error list texts cannot be allocated
constexpr int FSM_ERR_SO = 180;     // "Fso=" not one of the solvers

struct Fsm {
    int Nx, Ny, Nz;           // nodes along x, y, z
    unsigned long N;          // number of nodes, Nx*Ny*Nz
    double dx, dy, dz;        // node spacing [length]; the sweeps use dx on all axes
    double xm, xM, ym, yM, zm, zM;  // first and last node coordinate per axis [length]
    char dnx, dny, dnz;       // per-axis marks: '-' after init, 1 once geometry is set
    int ixs, iys, izs, igs;   // source node indices along x, y, z and its node number
    double xs, ys, zs;        // source coordinates [length]; -1: no source in the record
    int Nr;                   // number of receivers
    int *ixr, *iyr, *izr, *igr;  // receiver node indices and node numbers, Nr entries
    double *xr, *yr, *zr;     // receiver coordinates [length], Nr entries
    int nd;                   // 3-D modelling flag, 1 = yes
    int omp;                  // parallelisation model, copied from Par.omp
    int nproc;                // processor count, copied from Par.omp_prmax
    int nthr;                 // thread count, copied from Par.omp_ntmax
    double *v;                // node velocities [length/time], N entries, n = i + Nx*(j + Ny*k)
    int *ivx, *ivy, *ivz;     // per-axis velocity index arrays (Nx, Ny, Nz entries)
    int *iv;                  // per-node velocity index array
    double *tt;               // travel-time table held by the record [time], N entries
    double V;                 // reference velocity [length/time]
    double vm, vM;            // velocity minimum and maximum [length/time]
    double gvM;               // largest velocity gradient
    double tm;                // initial travel time of every non-source node [time] ("Ftm=")
    int it;                   // iteration count given with "Fit="
    int itMax;                // largest number of sweep iterations per source
    double sc;                // gradient scaling ("Fsc="), reported only
    double se;                // stopping value of the relative change ("Fec=")
    int so;                   // solver: FSM_SO_BASIC, FSM_SO_FAC1 or FSM_SO_FAC2 ("Fso=")
    double sd;                // factored solvers: stop when no time changed by this [time] ("Fdt=")
    int el[4];                // error list flags: -1 free, 1 used
    char *et[4];              // error list texts, FSM_ETLEN characters each
    double *cr;               // spare pointer slot
};

// The record's life: init (the travel-time stage), copies, the keys (the
// travel-time stage parses them; help and listings show them through the
// table FSM_keys, FSM_help its help block alone), error texts, the log's
// settings block (logB), version words (the module table).
void FSM_init_dat_no_error(Fsm *fsm);
int FSM_parsing(const char *ps, Fsm *fsm);
const char *FSM_ermsg(int ierr, const char *er);
void FSM_help(FILE *fo);
void FSM_logB(FILE *fo, const char *id, const Fsm *fsm);
void FSMX_ver(char *ven, char *ver);
void FSM_ver(char *ver);

// The rest of the module's interface, which no stage of this program calls:
// kept for callers that hold a record of their own, and used by the tests.
// Init with the four error-list texts allocated (FSM_ERR_ELIST when one fails;
// the slots before it keep theirs); the caller frees them.
int FSM_init_dat(Fsm *fsm);
// Field-by-field copies; the second also copies the error list and the spare
// slot, sharing the text buffers.
void Fsm_to_fsm_no_errors(const Fsm *fs, Fsm *fd);
void Fsm_to_fsm(const Fsm *fs, Fsm *fd);
// The settings block with the fixed identifier F.
void FSM_logA(FILE *fo, const Fsm *fsm);
// Diagnostics: the record's fields, and the count of nodes of fsm->tt still at
// tm written into the first free error slot (needs FSM_init_dat).
void FSM_dump(FILE *fo, const Fsm *fd, char c);
int fsm_check(int vf, Fsm *fsm);

// Key and description tables of the solver, null-terminated, and the option
// table that holds them with their types and reading modes (the section help
// and "-o" show as "FSM modeler").
extern const char *FSM_k[];
extern const char *FSM_d[];
struct X_keytab;
extern const X_keytab FSM_keys;

// Solves table tt in place from its source (0 at the source node, tm elsewhere)
// with velocities v; returns the number of iterations and stores the last
// relative change of the table sum in *err. Reentrant: many threads call it at
// once with their own tables.
int FSM_mod3D_basic(const Fsm *fsm, const double *v, double *tt, double *err);

// As FSM_mod3D_basic, but with the per-node increments f[n] = dx / v[n]
// precomputed by the caller once for all stations; results are identical.
int FSM_mod3D_f(const Fsm *fsm, const double *f, double *tt, double *err);

// As FSM_mod3D_f, with the sweeps of the one table shared among the threads of
// the calling parallel team (for fewer stations than threads); results identical.
int FSM_mod3D_f_team(const Fsm *fsm, const double *f, double *tt, double *err);

// ---- factored solvers (FSMmod_factored.cpp)

// Doubles of work memory one factored solve needs: the factor tau per node,
// and the node offsets from the station along each axis.
unsigned long FSM_fac_work(const Fsm *fsm);

// Solves table tt in place for the source at src = (x, y, z), its own position
// anywhere in or outside the grid, by the factored sweeps of order fsm->so (1
// or 2), with the node slownesses sl[n] = 1 / v[n]. tt comes filled with tm;
// work holds FSM_fac_work(fsm) doubles.
// Returns the number of iterations (first and second order together) and
// stores the largest time change of the last one in *err. Reentrant.
int FSM_fac3D(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
              double *err);

// The start times the factored solvers fix at the corners of the cell that
// holds the source src, which no sweep changes (a check of a stored table):
// their node numbers and times, with the velocities v; the count, 0 to 8
// (0 for a source outside the grid).
int FSM_fac_fixed(const Fsm *fsm, const double *v, const double *src, unsigned long *node, double *T);

// The same sweeps node by node, every node at every visit: the reference that
// FSM_fac3D, which skips the nodes whose neighbours did not change, equals
// bit for bit.
int FSM_fac3D_plain(const Fsm *fsm, const double *sl, const double *src, double *tt,
                    double *work, double *err);

// FSM_fac3D (plain: FSM_fac3D_plain) that also counts into updates[o - 1]
// the node updates it computed in order o (1, 2): the measure of the
// skipping that the benchmarks report.
int FSM_fac3D_counted(const Fsm *fsm, const double *sl, const double *src, double *tt, double *work,
                      double *err, bool plain, unsigned long *updates);

// As FSM_fac3D, with the sweeps of the one table shared among the threads of
// the calling parallel team (for fewer stations than threads), all of which
// call it with the same arguments and one work array; results identical.
int FSM_fac3D_team(const Fsm *fsm, const double *sl, const double *src, double *tt,
                   double *work, double *err);

// The local update of node (i, j, k) from the current table, returned, not
// stored: with the increment h / v[n] (the reference solver's), or with the
// increment vh given and the node number nk (the fast forms' rows too short
// for the vector wavefront).
double fsm_sweep3D(int i, int j, int k, int Nx, int Ny, int Nz, double h, const double *v,
                   const double *tt);
double fsm_sweep3D_I(int i, int j, int k, unsigned long nk, int Nx, int Ny, int Nz, double vh,
                     const double *tt);
// The table sum in index order, the one the stopping rule measures.
double fsm_std(const double *tt, unsigned long N);
