// The locator's records and stages: Par (run control), Data (the run itself), Pdf (one
// distribution), CPS (one Cp-scan row), VH (grid file header), the process-wide function pointers,
// a row of the likelihood norm table (LikeNorm) and the specified stages' interfaces. Each further
// feature's record and routines are in a header of its own, included here: hlv_cache.h, hlv_cpa.h,
// hlv_phases.h, hlv_refine.h, hlv_refmarg.h, hlv_ellipsoid.h, hlv_moderr.h (in Data), hlv_check.h,
// hlv_keywords.h, hlv_results.h. Depends on the solver's record and plan and the utilities. Tests: tests/.
#pragma once

#include <cstdio>
#include <ctime>

#include "../FSM-MOD/FSMmod_5.h"
#include "../FSM-MOD/FSMmod_plan.h"
#include "../MERO-3D/mero3D_2.h"
#include "../MERO-3D/mero3D_3.h"

struct Data;

// ---- the norms: the forms of the process-wide pointers and one row of the
// likelihood norm table (hlvP_4d), which the features beside the density
// (the refinement, Cp from the data) are handed instead of the run record
typedef double (*pdfA_fn)(int n, const double *t, const double *tt, const double *c);
typedef double (*pdfL_fn)(const Data *dat, unsigned long n, double cd);
// A likelihood norm at node n of any Ns tables tt[s][n]: what pdfL computes
// on the run's own tables, on the tables a caller holds.
typedef double (*like_fn)(int Ns, const double *const *tt, uint64_t n, double cd);
enum HlkLike : int;  // the block kernel of a likelihood norm (hlv_kernels.h)
struct LikeNorm {
    char letter;   // "Ip=" letter
    pdfL_fn ref;   // the norm per node of the run's tables (pdfL)
    like_fn rows;  // the same norm, the same bits, over any tables
    HlkLike kind;  // its block kernel
};

#include "hlv_cache.h"
#include "hlv_check.h"
#include "hlv_cpa.h"
#include "hlv_ellipsoid.h"
#include "hlv_keywords.h"
#include "hlv_moderr.h"
#include "hlv_phases.h"
#include "hlv_refine.h"
#include "hlv_refmarg.h"
#include "hlv_results.h"
#include "hlv_store.h"

// Program name and version shown by the banner and the log title.
#define HLV_NAME "HOLVEC"
#define HLV_VERSION "4.2_"
// Base name of default file names ("holvec.log", ...).
#define HLV_BASENAME "holvec"

constexpr int HLV_NSFLAG = 48;   // capacity of Par.sflag
constexpr int HLV_NVER = 12;     // slots of the module version table
constexpr int HLV_VERLEN = 64;   // capacity of one version or name text
constexpr int CP_MAX_NUM = 1000; // largest number of Cp-scan rows
constexpr int HLV_NFST = 8;      // Fisher work-array slots
// Warnings of a run kept for the log, and the room of one ("text << item >>").
// A run that gives more keeps the first HLV_NWARN and counts the rest.
constexpr int HLV_NWARN = 32;
constexpr int HLV_WARNLEN = 256;

// ---- record of one Cp-scan row; every field a double
struct CPS {
    double Cp;          // a posteriori variance of this row [time]
    double H;           // entropy of the row's distribution [nat]
    double Z;           // natural log of its evidence
    double x, y, z;     // its maximum-likelihood hypocentre [length]
    double t;           // origin time at that point [time]
    double R;           // RMS residual at that point [time]
    double F;           // Fisher information w.r.t. Cp [1/time^2]
    double ex, ey, ez;  // standard deviations along x, y, z [length]
};

// ---- header of the grid model file
struct VH {
    char ver[32];            // version word of the first header line (recorded only)
    int Nx, Ny, Nz;          // nodes along x, y, z, each at least 1
    unsigned long Ng;        // number of nodes, Nx*Ny*Nz
    char Vdes[257];          // model description, at most 255 characters
    const char *Vformat;     // " GVX (MERO-3D NativeF)" once the first line is accepted
    const char *Vtype;       // "ASCII" or "BIN", from the FORMAT line
    const char *Dim;         // "0D" .. "3D", from the DIMENSION line
    const char *Vstr;        // "Cubic grid", the only accepted structure
    int is;                  // structure code, 0 after a successful read
    int it;                  // data type code: 0 ASCII, 1 BIN
    int idim;                // model dimension 0..3: layout of the data section
    double dx, dy, dz;       // node spacing [length], > 0
    double xm, xM;           // first and last node coordinate along x [length]
    double ym, yM;           // the same along y
    double zm, zM;           // the same along z
};

// ---- one probability distribution with its estimates and measures
struct Pdf {
    int N[3];                // node counts covered along X, Y, Z; 0 for an axis not covered
    unsigned long Np;        // number of values in pdf
    double mll[3];           // maximum-likelihood point X, Y, Z [length]
    double avr[3];           // average point X, Y, Z [length]
    double Rms_ml;           // RMS residual at the maximum-likelihood point [time]
    double Rms_av;           // RMS residual at the average point [time]
    double F;                // Fisher information w.r.t. Cp [1/time^2]; 0 when not computed
    double Z;                // natural log of the evidence
    double H;                // entropy [nat]
    double Sa;               // smallest misfit over the grid (joint record only)
    double To_ml;            // origin time at the maximum-likelihood point [time]
    double Eo_ml;            // spread of the implied origin times there [time]
    double To_av;            // origin time at the average point [time]
    double Eo_av;            // spread of the implied origin times there [time]
    double *TT_mll;          // implied origin time of each station at the ml node [time], Ns
    double *TT_avr;          // the same at the node of the average point [time], Ns
    double pmll;             // largest density value
    double pavr;             // density at the average point (marginals only)
    double var[6];           // std. deviations X, Y, Z [length]; correlations XY, XZ, YZ
    int flat[3];             // 3-D records: 1 for an axis X, Y, Z along which the density
                             // lies within one node (pdf_axis_collapsed), its correlations 0
    double err[3];           // error values of the estimates; always 0
    double *rmll;            // residual of each station at the ml point [time], Ns
    double *ravr;            // residual of each station at the average point [time], Ns
    double *pdf;             // density values, Np; layout by kind (see set_pdf)
};

// ---- the run-control record
struct Par {
    char **fbuf;                        // file-name table: one X_NAMELEN buffer per file key
    int sflag[HLV_NSFLAG];              // switch flags by switch-table index (first 7 used)
    time_t t1;                          // wall clock before modelling [s]
    time_t t2;                          // wall clock after PDF building [s]
    char run[64];                       // start date, ctime text with its line end
    char cn[128];                       // invocation name (argument 0)
    char fpar[128];                     // cleared at start, otherwise unused
    char ver[HLV_NVER][HLV_VERLEN];     // module version texts
    char ven[HLV_NVER][HLV_VERLEN];     // module names, same slots
    int iv;                             // number of registered modules
    int ie;                             // error-message type for user-facing errors ("Err=")
    int fdi;                            // station data format ("Fdi=")
    int fvi;                            // velocity model format ("Fvi=")
    int omp;                            // parallelisation model ("Omp="), recorded only
    int fpo;                            // output PDF format ("Fpo=")
    int nosync;                         // 1 with "Rsy=0": the commit renames the result files whole
                                        // without syncing them to the disk; 0 (default) synced
    int omp_ntmax;                      // OpenMP maximum number of threads
    int omp_prmax;                      // OpenMP number of processors
    char des[128];                      // event description ("Es=")
    char tc_dir[X_NAMELEN];             // table cache folder ("-T"); empty when not given
    char ph_smodel[X_NAMELEN];          // S-velocity model file ("-S"); empty when not given
    char rm_file[X_NAMELEN];            // refined marginals file ("-W"); empty when not given
    size_t cla, cle;                    // the command-line words after argv[0]: ps[cla, cle)
    int nw;                             // warnings given in the run (also those not kept)
    char wrn[HLV_NWARN][HLV_WARNLEN];   // the first HLV_NWARN of them, "text << item >>"
    const TsJob *job;                   // the run's part in a many-event run ("-E"); null alone
};

// ---- the central run record
struct Data {
    int Ns;                       // number of stations
    char des[128];                // text naming the station data format
    double mem;                   // memory of the large arrays allocated so far [GB]
    double mem_peak;              // the same while modelling, with its increments [GB];
                                  // the log shows the larger of the two
    int *stn;                     // station numbers (labels), Ns
    double *xs, *ys, *zs;         // station coordinates [length], Ns
    double *to;                   // observed first-arrival times [time], Ns
    double *cd;                   // data variance of each arrival time, Ns (1 under Fdi=0)
    char in_err[X_TXTHOLD + 32];  // where and why an input reader refused its file, or empty
    double smx, smy, smz;         // smallest station X, Y, Z [length]
    double sMx, sMy, sMz;         // largest station X, Y, Z [length]
    int Nx, Ny, Nz;               // grid nodes along X, Y, Z
    unsigned long Ng;             // number of grid nodes, Nx*Ny*Nz
    char Vdes[256];               // unused (the description lives in vh)
    char Vformat[32];             // unused (the format name lives in vh)
    double dx, dy, dz;            // grid spacing [length]
    double xm, xM, ym, yM, zm, zM;  // first and last node coordinate per axis [length]
    double *v;                    // velocity per node [length/time], Ng, n = i + Nx*(j + Ny*k)
    double Vmin, Vmax, Vavr, Vdisp;  // velocity statistics over the nodes [length/time]
    double *xg, *yg, *zg;         // node coordinates per axis [length]: Nx, Ny, Nz entries
    int *ix, *iy, *iz;            // axis indices of every node, Ng each
    VH vh;                        // header of the grid model file
    Fsm fsm;                      // eikonal solver record
    FsmPlan plan;                 // the solver's plan over fsm, made by the eikonal stage; zero before
    double **tt;                  // per station s: Ng implied origin times to[s] - T(s, n) [time]
    int *it;                      // solver iterations per station, Ns
    int itMax;                    // preset iteration count for it (20)
    double *err;                  // solver convergence value per station, Ns
    unsigned long *tt_miss;       // nodes of each table left at the initial time Ftm=, Ns
    double eps;                   // solver stopping value handed to the record (0.1)
    int fif;                      // Fisher work arrays: 0 none yet, 1 allocated, -1 failed
    int fid;                      // Fisher derivative scheme ("Fi="); 0 none
    double fih;                   // Fisher step factor relative to Cp ("Fh="); <= 0: Cp/100
    const char *fi_err;           // warning text of the Fisher computation, or null
    double *fst[HLV_NFST];        // Fisher work distributions, Ng each
    double cme;                   // a priori scale of X and Y ("Cme=") [length]
    double cmz;                   // a priori scale of Z ("Cmz=") [length]
    double cp;                    // a posteriori scale ("Cp=") [time], as given
    double cpc;                   // Cp chosen from the data ("Cpa=1") [time]; 0 when none (run_cp)
    char ia;                      // a priori norm letter ("Ia=")
    char ip;                      // likelihood norm letter ("Ip=")
    double xa, ya, za;            // a priori event position [length]
    int im;                       // 1: compute all marginals ("-m")
    int ext;                      // 1: extended mode ("-e")
    Pdf psx, psy, psz;            // 1-D marginals along X, Y, Z
    Pdf psxy, psxz, psyz;         // 2-D marginals on XY, XZ, YZ
    Pdf psxyz;                    // joint 3-D a posteriori distribution
    Pdf psa;                      // 3-D working distribution of the Cp scan
    double Cpm, CpM;              // smallest and largest Cp of the scan [time]
    double Cpi;                   // Cp step or ratio (by Cpf); -1 after a list file
    int Cpf;                      // Cp increment mode: 0 arithmetic, 1 geometric, -1 list file
    CPS *Cps;                     // scan rows, CpN
    int CpN;                      // number of scan rows
    int cpa;                      // Cp from the data ("Cpa="): 0 off, 1 chosen, 2 integrated out
    int cpg;                      // 1 when "Cp=" was given (not the default): with cpa, the picks' error unless cps
    int cps;                      // "Cps=": 1 the Cp given is only a start for Cp from the data, never compared with
    CpaFit cfit;                  // the choice or integration of Cp (cpa != 0)
    double *Czn;                  // ln Z_N of each scan row (cpa != 0 and a scan), CpN; else null
    int lrf;                      // sub-node refinement ("Lrf="): 0 off, 1 on
    int pcf;                      // coarse-to-fine density ("Pcf="): 0 every node, 1 the chosen blocks
    unsigned long pcf_nodes;      // nodes whose misfit the joint density evaluated (pcf), else 0
    Pdf psr;                      // refined estimates of psxyz (lrf): mll, avr, var, residuals; pdf unused
    Refined rfn;                  // the refinement's window and its quality (lrf)
    CPR *Cpr;                     // refined scan rows, CpN (lrf and a scan), else null
    int CprN;                     // rows Cpr was allocated for (the CpN of its scan)
    int rmo;                      // 1: the refined marginals are written ("-W", with lrf)
    RefMarg rmg;                  // the refined marginals of psxyz on the refinement's window (rmo)
    int rgn;                      // confidence regions in the log ("Rgn="): 0 off, 1 on
    Regions reg;                  // the regions of the node and refined answers (rgn)
    ModErr me;                    // the model-error term ("Tef=", "Tem=", "TeM="); off: all zero
    Par *par;                     // the run-control record
    TTC ttc;                      // travel-time table cache ("-T")
    Phs ph;                       // phases and S times (all zero without them)
};

// The a posteriori scale the run locates with: the Cp chosen from the data
// once there is one, else the one given.
inline double run_cp(const Data *d) { return d->cpc > 0.0 ? d->cpc : d->cp; }

// ---- the two run records (defined, with the function pointers below, in the
// initialisation module hlvI_4b; no other module defines them)
extern Par par;
extern Data dat;

// ---- process-wide function pointers, chosen once from an option
typedef int (*rdat_fn)(FILE *fi, int mod, Data *dat);
typedef int (*rvel_fn)(FILE *fi, int mod, Data *dat, VH *head);
typedef int (*wpdf_fn)(FILE *fi, const Data *dat);
extern rdat_fn rdat;
extern rvel_fn rvel;
extern pdfA_fn pdfA;
extern pdfL_fn pdfL;
extern wpdf_fn wpdf;

// ---- option tables (null-terminated), in hlvX_4a
extern const char *files_k[];
extern const char *files_s[];
extern const int files_o[];
extern const char *files_d[];
extern const char *sopt_k[];
extern const char *sopt_d[];
extern const char *copt_k[];
extern const char *copt_d[];
// The result files' commit key ("Rsy="), the cache key ("-T") and the phase keys ("-S", "Vps=").
extern const char *rs_k[];
extern const char *rs_d[];
extern const char *tc_k[];
extern const char *tc_d[];
extern const char *ph_k[];
extern const char *ph_d[];
// The event list key of a many-event run ("-E").
extern const char *bt_k[];
// The refined marginals file ("-W").
extern const char *rm_k[];
extern const char *rm_d[];
// The registry: every option table of the program, the solver's included, in
// the order help shows them, null-terminated. Help, the "-o" listing, the
// Input stage's value checks and the collision test loop over it.
extern const X_keytab *const hlv_keys[];

// ---- module version registration
void MA_ver(char *ven, char *ver);
void XD_ver(char *ven, char *ver);
void IN_ver(char *ven, char *ver);
void R_ver(char *ven, char *ver);
void RT_ver(char *ven, char *ver);
void W_ver(char *ven, char *ver);
void FM_ver(char *ven, char *ver);
void PP_ver(char *ven, char *ver);

// ---- initialisation, option parsing, probability records (hlvI_4b)
int init_par(char *ps, Par *par);
// Records one warning (its text and the item it concerns) in par's list, which
// the log prints after #O4; the driver routes every console warning here.
void par_warning(Par *par, const char *tx1, const char *tx2);
int init_dat(char *ps, Data *dat);
int parsing(char *ps, Par *par, Data *dat);
// Opens the file of key (a file-table key such as "-D") for its stage.
// Returns the stream, or null with *status 0 (the key is not given, or has no
// name where the table gives no default: nothing to open) or -1 (it cannot be
// opened, or key is not in the table); *status is 1 with a stream.
FILE *open_key_file(char *ps, const char *key, Par *par, int *status);
int set_pdf(Pdf *pdf, Data *dat, int f);
int init_pdf(Data *dat);
// Bytes of the large arrays the run holds at its peak, planned from the
// grid, the stations and the options: velocities, node coordinates and
// indices, the station tables, the eight probability records, the scan rows,
// and the larger of the modelling increments and the Fisher work arrays
// (the increments are released before the Fisher arrays are made); each
// feature's own arrays as the feature counts them (ph_mem_need,
// rf_mem_need, cpa_mem_need, tc_mem_need).
double run_mem_need(const Data *dat);
// 1 when the remaining need (run_mem_need less what is allocated already)
// exceeds the memory available now, with the message giving both in msg.
int run_mem_check(const Data *dat, char *msg, size_t size);

// ---- the ranges of input values (station and model readers)
// Beyond these a squared distance, a travel time or a velocity moment would
// no longer be a finite double, in any unit of length and time a user may
// choose (metres and seconds included), so the readers refuse such a value
// with its file and line. Coordinates and axis ends [length]:
constexpr double HLV_COORD_MAX = 1e9;
// Arrival times [time], and the data variance or pick variance [time^2]:
constexpr double HLV_TIME_MAX = 1e12;
constexpr double HLV_VAR_MAX = 1e12;
// Node velocities [length/time]:
constexpr double HLV_VEL_MIN = 1e-6, HLV_VEL_MAX = 1e6;

// ---- station, scan-list and velocity readers (hlvR_4c)
int read_data(char *ps, const char *key, Par *par, Data *dat);
int rd_sxyzt(FILE *fi, int mod, Data *dat);
int rd_sxyztc(FILE *fi, int mod, Data *dat);
int rd_sxyztpv(FILE *fi, int mod, Data *dat);
int set_Cp_list(char *ps, const char *key, Par *par, Data *dat);
int read_vel(char *ps, const char *key, Par *par, Data *dat);
int vel_gvx(FILE *fi, int mod, Data *dat, VH *head);
int vel_vtk(FILE *fi, int mod, Data *dat, VH *head);
int vel_c(FILE *fi, int mod, Data *dat, VH *head);
// Debugging dumps of the run records to standard output. No stage calls
// them: a developer calls them from a debugger or a temporary line; their
// test is tests/readers_test.cpp (DebugDumps).
void data_debug(const Data *dat);
void par_debug(const Par *par);

// ---- grid model file reader (hlvV_b)
int read_gvx_header_block(FILE *fi, VH *head);
// The data section of the header's dimension into v; 0, or 2 with the first
// faulty value described in why (its index, the line, what it is).
int read_gvx_data(FILE *fi, const VH *head, double *v, char *why, size_t whysize);
int read_gvx_data_block_0(FILE *fi, const VH *head, double *v);
int read_gvx_data_block_1(FILE *fi, const VH *head, double *v);
int read_gvx_data_block_2(FILE *fi, const VH *head, double *v);
int read_gvx_data_block_3(FILE *fi, const VH *head, double *v);
int head_err_check(int ic, int i, const char *c, const char *bc, const char *bkey);

// ---- travel-time modelling and residuals (hlvF_4a)
int eikonal(char *ps, Par *par, Data *dat);
void dat_to_fsm(Data *dat, Par *par, Fsm *fsm);
int modeling(Data *dat);
// The part of the modelling that solves: every table not already held (read
// from the cache or taken from a many-event run's store) solved and stored
// (cache and store), all kept as travel times. 0, or 1 after a message.
int modeling_tables(Data *dat);
void post_residua(Data *dat, Pdf *pp, int ie);
// Warnings where the joint solution is doubtful: its maximum-likelihood point
// on the grid's boundary, or a residual RMS there above 3 Cp.
void warn_solution(const Data *dat);
// Origin time To (mean of the implied origin times TT of the Ns stations),
// residuals r = TT - To, their spread Eo and RMS (equal, mean-centred).
void residua_of(int Ns, const double *TT, double *r, double *To, double *Eo, double *Rms);

// ---- location probability (hlvP_4d); the fast kernels behind it are in hlv_kernels.h
// The a priori norms (n, t, tt, c): the value per node of the "Ia=" norms.
// build_pdf's evaluations compute the same bits by the norms' block form;
// pdfA points at one of them for other callers (tests/prob_test.cpp).
double lpdf(int n, const double *t, const double *tt, const double *c);
double gpdf(int n, const double *t, const double *tt, const double *c);
double cpdf(int n, const double *t, const double *tt, const double *c);
double mpdf(int n, const double *t, const double *tt, const double *c);
double nullpdf(int n, const double *t, const double *tt, const double *c);
// The likelihood norms (dat, n, cd) of "Ip=", pairwise by definition; also the
// per-node path of create_pdf when the block kernels get no memory, and the
// reference of tests/kernels_test.cpp and bench/pdf_bench.cpp.
double ltf(const Data *dat, unsigned long n, double cd);
double gtf(const Data *dat, unsigned long n, double cd);
double ctf(const Data *dat, unsigned long n, double cd);
double mtf(const Data *dat, unsigned long n, double cd);
// Sets pdfA and pdfL from the letters ia and ip, rewriting unknown ones to l;
// called by build_pdf.
void select_norms(Data *dat);
// The row of the likelihood norm table in effect for letter ip (the fall-back
// l for a letter outside it).
const LikeNorm *like_norm_of(char ip);
// The stage "PDF building" (the driver's stage table).
int build_pdf(Data *dat);
// Density, ln Z, entropy and Fisher information of pp at cp: build_pdf (the
// joint record) and Cp_var_curve (the scan record).
void aposteriori_pdf(Data *dat, Pdf *pp, double cp);
// The normalised density at cp into pdf, ln Z returned, the smallest misfit
// through smin (may be null): aposteriori_pdf and fisherFD.
double create_pdf(Data *dat, double cp, double *pdf, double *smin);
// As create_pdf; *nodes (when not null) receives the number of nodes evaluated.
double create_pdf_counted(Data *dat, double cp, double *pdf, double *smin, uint64_t *nodes);
// Maximum-likelihood point, average point and spread of a 3-D record:
// build_pdf and Cp_var_curve.
void pdf_pxyz(Pdf *pp, Data *dat);
// The six marginals of psxyz into pp, with their estimates: marginal_pdf.
void pdf_px(Pdf *pp, Data *dat);
void pdf_py(Pdf *pp, Data *dat);
void pdf_pz(Pdf *pp, Data *dat);
void pdf_pxy(Pdf *pp, Data *dat);
void pdf_pxz(Pdf *pp, Data *dat);
void pdf_pyz(Pdf *pp, Data *dat);
// Value of a 2-D record at a point: pdf_pxy, pdf_pxz and pdf_pyz.
double pdf_avr_2D(const Pdf *pp, double xa1, double xa2, const double *x1, const double *x2,
                  double dx1, double dx2, double x1m, double x2m, int Nx1, int Nx2);
// All marginals and their residuals (switch "-m"): build_pdf.
void marginal_pdf(Data *dat);
// -dv sum pdf ln p1 over the nodes with p1 > 0: aposteriori_pdf (the entropy).
double apost_entropy(const Data *dat, const double *p1, const double *pdf);
// Fisher information of pp with respect to Cp at cp: aposteriori_pdf.
double fisherFD(Data *dat, Pdf *pp, double cp);
// 1 when the density of the 3-D record pp lies within one node along axis a
// (0 X, 1 Y, 2 Z): its spread there is at the rounding level of the
// coordinates, and its correlations with that axis are reported as 0.
int pdf_axis_collapsed(const Data *dat, const Pdf *pp, int a);
// The Cp scan of the extended mode (switch "-e"): build_pdf.
int Cp_var_curve(Data *dat);
// The evaluations of the Cp choice (hlv_cpa.h) on the run dat: its joint
// density and, with the refinement's view win (null: none), the refined
// point and the window; build_pdf hands them to cpa_joint and cpa_finish.
void pdf_cpa_density(Data *dat, const RefineIn *win, CpaDensity *dn);

// ---- writers and listings (hlvW_4d)
int write_log(char *ps, const char *key, Par *par, Data *dat);
void fpr_pdf(FILE *fi, const char *id, const char *t, int j, const Pdf *p);
int write_pdf(char *ps, const char *key, Par *par, Data *dat);
int wpdf_1d(FILE *fi, const Data *dat);
int wpdf_2d(FILE *fi, const Data *dat);
int wpdf_3d(FILE *fi, const Data *dat);
int wpdf_12(FILE *fi, const Data *dat);
int wpdf_all(FILE *fi, const Data *dat);
int write_res(char *ps, const char *key, Par *par, Data *dat);
void write_res_pdf(const char *des, const Data *dat, const Pdf *pp, FILE *fi);
int write_Cp_curves(char *ps, const char *key, Par *par, Data *dat);
void write_help(FILE *fo, const Par *par);
void write_ver(FILE *fo, const Par *par);
void write_default_files(FILE *fo, const Par *par);
void par_lst(const char *ps, const char *cn, const Par *par);
void write_author(FILE *fo, const Par *par);
