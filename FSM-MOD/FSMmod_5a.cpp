// Eikonal solver module: the solver record (init, copy, keys, error texts,
// settings block, dump and check) and the fast sweeping travel-time solver,
// in its plain form and in the fast forms the modelling stage uses.
// Depends only on the utility module (MERO-3D) and OpenMP, never on the locator.
// Tests: tests/fsm_test.cpp; speed against a plain reference: bench/fsm_bench.cpp.
#include "FSMmod_5.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include <omp.h>

#include "../MERO-3D/mero3D_3.h"
#include "../MERO-3D/mero3D_simd.h"

// ================================================================ record

const char *FSM_k[] = {"Ftm=", "Fit=", "Fsc=", "Fec=", nullptr};
const char *FSM_d[] = {"TT initialization", "No. of G-S itterations", "Gradient scaling",
                       "Converence criterion", nullptr};

// Error texts by code, FSM_ERR_TM onwards; codes 165..170 share the bare prefix.
static const char *const fsm_err_text[] = {
    "FSM: cannot parse TM= value",  "FSM: cannot parse It= value",
    "FSM: cannot parse Sc= value",  "FSM: cannot parse Ec= value",
    "FSM: cannot allocate memory for error list",
};
constexpr int FSM_ERR_LAST = 170;  // highest code of the module's range

// The last text FSM_ermsg returned (main thread only).
static const char *fsm_last_msg = "";

void FSM_init_dat_no_error(Fsm *fsm)
{
    fsm->Nx = fsm->Ny = fsm->Nz = 0;
    fsm->N = 0;
    fsm->dx = fsm->dy = fsm->dz = 0;
    fsm->xm = fsm->xM = fsm->ym = fsm->yM = fsm->zm = fsm->zM = 0;
    fsm->dnx = fsm->dny = fsm->dnz = '-';
    fsm->ixs = fsm->iys = fsm->izs = fsm->igs = 0;
    fsm->xs = fsm->ys = fsm->zs = 0;
    fsm->Nr = 0;
    fsm->ixr = fsm->iyr = fsm->izr = nullptr;
    fsm->xr = fsm->yr = fsm->zr = nullptr;
    fsm->nd = fsm->omp = fsm->nproc = fsm->nthr = 0;
    fsm->v = nullptr;
    fsm->tt = nullptr;
    fsm->V = fsm->vm = fsm->vM = fsm->gvM = 0;
    fsm->tm = FSM_TM_DEFAULT;
    fsm->it = fsm->itMax = FSM_IT_DEFAULT;
    fsm->sc = -1;
    fsm->se = FSM_SE_DEFAULT;
    fsm->cr = nullptr;
}

int FSM_init_dat(Fsm *fsm)
{
    FSM_init_dat_no_error(fsm);
    for (int i = 0; i < 4; ++i) {
        fsm->el[i] = -1;
        fsm->et[i] = (char *)std::calloc(FSM_ETLEN, 1);
        if (!fsm->et[i]) return FSM_ERR_ELIST;
    }
    return 0;
}

void Fsm_to_fsm_no_errors(const Fsm *fs, Fsm *fd)
{
    fd->Nx = fs->Nx;
    fd->Ny = fs->Ny;
    fd->Nz = fs->Nz;
    fd->N = fs->N;
    fd->dx = fs->dx;
    fd->dy = fs->dy;
    fd->dz = fs->dz;
    fd->xm = fs->xm;
    fd->xM = fs->xM;
    fd->ym = fs->ym;
    fd->yM = fs->yM;
    fd->zm = fs->zm;
    fd->zM = fs->zM;
    fd->ixs = fs->ixs;
    fd->iys = fs->iys;
    fd->izs = fs->izs;
    fd->xs = fs->xs;
    fd->ys = fs->ys;
    fd->zs = fs->zs;
    fd->Nr = fs->Nr;
    fd->ixr = fs->ixr;
    fd->iyr = fs->iyr;
    fd->izr = fs->izr;
    fd->xr = fs->xr;
    fd->yr = fs->yr;
    fd->zr = fs->zr;
    fd->nd = fs->nd;
    fd->omp = fs->omp;
    fd->nproc = fs->nproc;
    fd->nthr = fs->nthr;
    fd->v = fs->v;
    fd->tt = fs->tt;
    fd->V = fs->V;
    fd->vm = fs->vm;
    fd->vM = fs->vM;
    fd->gvM = fs->gvM;
    fd->tm = fs->tm;
    fd->it = fs->it;
    fd->itMax = fs->itMax;
    fd->sc = fs->sc;
    fd->se = fs->se;
}

void Fsm_to_fsm(const Fsm *fs, Fsm *fd)
{
    Fsm_to_fsm_no_errors(fs, fd);
    for (int i = 0; i < 4; ++i) {
        fd->el[i] = fs->el[i];
        fd->et[i] = fs->et[i];
    }
    fd->cr = fs->cr;
}

int FSM_parsing(const char *ps, Fsm *fsm)
{
    double d;
    if (extr_float(ps, FSM_k[0], &d)) {
        if (!(d > 0)) return FSM_ERR_TM;
        fsm->tm = d;
    }
    extr_int(ps, FSM_k[1], &fsm->it);
    fsm->itMax = fsm->it;
    extr_float(ps, FSM_k[2], &fsm->sc);
    extr_float(ps, FSM_k[3], &fsm->se);
    return 0;
}

const char *FSM_ermsg(int ierr, const char *er)
{
    if (ierr >= FSM_ERR_TM && ierr <= FSM_ERR_ELIST)
        fsm_last_msg = fsm_err_text[ierr - FSM_ERR_TM];
    else if (ierr > FSM_ERR_ELIST && ierr <= FSM_ERR_LAST)
        fsm_last_msg = "FSM:";
    else
        fsm_last_msg = er;
    return fsm_last_msg;
}

void FSM_help(FILE *fo) { X_help(fo, "FSM modeler", FSM_k, FSM_d); }

void FSM_key_set(const char *ps, FILE *fo, int Nc) { X_key_listF(ps, FSM_k, fo, Nc); }

// The settings block; logB and logA differ only in the heading indent and in
// whether the line identifier is the caller's or the fixed F.
static void fsm_settings(FILE *fo, const char *head, const char *id, const Fsm *fsm)
{
    std::fprintf(fo, "%s", head);
    std::fprintf(fo, "---------------------------------\n");
    std::fprintf(fo, " #%s1 3D modeling    : %-s \n", id, fsm->nd ? "yes" : "no");
    std::fprintf(fo, " #%s2 TT init        : %-g \n", id, fsm->tm > 0 ? fsm->tm : FSM_TM_DEFAULT);
    std::fprintf(fo, " #%s3 MAX GS itter.  : %-d \n", id, fsm->itMax);
    std::fprintf(fo, " #%s4 Scaling        : %-g \n", id, fsm->sc);
    std::fprintf(fo, " #%s5 Stopping value : %-g \n", id, fsm->se);
}

void FSM_logB(FILE *fo, const char *id, const Fsm *fsm)
{
    fsm_settings(fo, "\n FSM SETTING\n", id, fsm);
}

void FSM_logA(FILE *fo, const Fsm *fsm) { fsm_settings(fo, "\n        FSM SETTING\n", "F", fsm); }

// One dump line per receiver array: its label, then Nr (or n) entries.
static void fsm_dump_ints(FILE *fo, char c, const char *lab, const int *a, int n, const char *fmt)
{
    if (!a) return;
    std::fprintf(fo, "%c    %s:", c, lab);
    for (int i = 0; i < n; ++i) std::fprintf(fo, fmt, a[i]);
    std::fprintf(fo, "   \n");
}

static void fsm_dump_dbls(FILE *fo, char c, const char *lab, const double *a, int n)
{
    if (!a) return;
    std::fprintf(fo, "%c    %s:", c, lab);
    for (int i = 0; i < n; ++i) std::fprintf(fo, "   %8g ", a[i]);
    std::fprintf(fo, "   \n");
}

void FSM_dump(FILE *fo, const Fsm *fd, char c)
{
    int nr = fd->Nr > 0 ? fd->Nr : 0;
    long msize = (long)sizeof(Fsm) + (long)nr * (long)(4 * sizeof(int) + 3 * sizeof(double));
    std::fprintf(fo, "%c  =============================\n", c);
    std::fprintf(fo, "%c   FSM structure at [%p]\n", c, (const void *)fd);
    std::fprintf(fo, "%c     Memorysize:     %d\n", c, (int)msize);
    std::fprintf(fo, "%c  =============================\n", c);
    std::fprintf(fo, "%c  1   Nx:     %d\n", c, fd->Nx);
    std::fprintf(fo, "%c  2   Ny:     %d\n", c, fd->Ny);
    std::fprintf(fo, "%c  3   Nz:     %d\n", c, fd->Nz);
    std::fprintf(fo, "%c  4   N :     %ld\n", c, (long)fd->N);
    std::fprintf(fo, "%c  5   xm/xM/dx:  %-9g / %-9g / %-g\n", c, fd->xm, fd->xM, fd->dx);
    std::fprintf(fo, "%c  6   ym/yM/dy:  %-9g / %-9g / %-g\n", c, fd->ym, fd->yM, fd->dy);
    std::fprintf(fo, "%c  7  zm/zM/zM:  %-9g / %-9g / %-g\n", c, fd->zm, fd->zM, fd->dz);
    std::fprintf(fo, "%c  8  xs [isx]:  %-9g  [%d]\n", c, fd->xs, fd->ixs);
    std::fprintf(fo, "%c  9  ys [isy]:  %-9g  [%d]\n", c, fd->ys, fd->iys);
    std::fprintf(fo, "%c  a  zs [isz]:  %-9g  [%d]\n", c, fd->zs, fd->izs);
    std::fprintf(fo, "%c  b  Nr:     %d\n", c, fd->Nr);
    std::fprintf(fo, "%c    &ix :\t%p\n", c, (const void *)fd->ixr);
    std::fprintf(fo, "%c    &iy :\t%p\n", c, (const void *)fd->iyr);
    std::fprintf(fo, "%c    &iz :\t%p\n", c, (const void *)fd->izr);
    std::fprintf(fo, "%c    &xr :\t%p\n", c, (const void *)fd->xr);
    std::fprintf(fo, "%c    &yr :\t%p\n", c, (const void *)fd->yr);
    std::fprintf(fo, "%c    &zr :\t%p\n", c, (const void *)fd->zr);
    std::fprintf(fo, "%c    nd :    %d\n", c, fd->nd);
    std::fprintf(fo, "%c    omp:    %d\n", c, fd->omp);
    std::fprintf(fo, "%c    npr:    %d\n", c, fd->nproc);
    std::fprintf(fo, "%c    nth:    %d\n", c, fd->nthr);
    std::fprintf(fo, "%c    &v :    %p\n", c, (const void *)fd->v);
    std::fprintf(fo, "%c    &tt:    %p\n", c, (const void *)fd->tt);
    std::fprintf(fo, "%c    V  :    %g\n", c, fd->V);
    std::fprintf(fo, "%c    vm :    %g\n", c, fd->vm);
    std::fprintf(fo, "%c    vM :    %g\n", c, fd->vM);
    std::fprintf(fo, "%c    gvM:    %g\n", c, fd->gvM);
    std::fprintf(fo, "%c    tm :    %g\n", c, fd->tm);
    std::fprintf(fo, "%c    it :    %d\n", c, fd->it);
    std::fprintf(fo, "%c  itMax:    %d\n", c, fd->itMax);
    std::fprintf(fo, "%c    sc :    %g\n", c, fd->sc);
    std::fprintf(fo, "%c    se :    %g\n", c, fd->se);
    std::fprintf(fo, "%c    EL :  ", c);
    for (int i = 0; i < 4; ++i) std::fprintf(fo, "    %d  ", fd->el[i]);
    std::fprintf(fo, "   \n");
    fsm_dump_ints(fo, c, "ixr", fd->ixr, nr, "   %3d ");
    fsm_dump_ints(fo, c, "iyr", fd->iyr, nr, "   %3d ");
    fsm_dump_ints(fo, c, "izr", fd->izr, nr, "   %3d ");
    fsm_dump_dbls(fo, c, "xr", fd->xr, nr);
    fsm_dump_dbls(fo, c, "yr", fd->yr, nr);
    fsm_dump_dbls(fo, c, "zr", fd->zr, nr);
    fsm_dump_ints(fo, c, "ivx", fd->ivx, fd->Nx, "%4d  ");
    fsm_dump_ints(fo, c, "ivy", fd->ivy, fd->Ny, "%4d  ");
    fsm_dump_ints(fo, c, "ivz", fd->ivz, fd->Nz, "%4d  ");
    std::fprintf(fo, "%c  -----------------------------------\n", c);
}

int fsm_check(int vf, Fsm *fsm)
{
    if (!fsm->tt) return 0;
    long cnt = 0;
    for (unsigned long n = 0; n < fsm->N; ++n) cnt += fsm->tt[n] == fsm->tm;
    if (cnt == 0) return 0;
    int slot = 3;
    for (int i = 0; i < 4; ++i)
        if (!(fsm->el[i] > 0)) {
            slot = i;
            break;
        }
    fsm->el[slot] = 1;
    if (!fsm->et[slot]) return 0;
    std::snprintf(fsm->et[slot], FSM_ETLEN, "FSM did not converged for %d nodes\n", (int)cnt);
    if (vf) {
        std::fprintf(stderr, "\n *** WARNING *** %s\n", fsm->et[slot]);
        std::fflush(stderr);
    }
    return 0;
}

void FSMX_ver(char *ven, char *ver)
{
    std::strcpy(ven, "_fsm:");
    FSM_ver(ver);
}

void FSM_ver(char *ver) { std::strcpy(ver, "5a (FSM)"); }

// ================================================================ local update

// The Godunov upwind update of one node. a, b, c are the upwind neighbour
// values along x, y and z (the smaller of the two neighbours; +infinity for a
// neighbour the grid does not have), f = h / v the local increment and u the
// node's current value. Sorted a1 <= a2 <= a3, the candidate is the one-sided
// a1 + f when a2 > a1 + f, else the two-sided root of
// (t - a1)^2 + (t - a2)^2 = f^2 when it stays below a3, else the three-sided
// root of sum_i (t - a_i)^2 = f^2. A candidate that is not below u (a NaN from
// a negative discriminant included) leaves u. The vector form below performs
// the same operations in the same order, so both give identical bits.
static inline double fsm_local(double a, double b, double c, double f, double u)
{
    double lo = a < b ? a : b, hi = a < b ? b : a;
    double a1 = lo < c ? lo : c;
    double a3 = hi > c ? hi : c;
    double mid = hi < c ? hi : c;
    double a2 = lo > mid ? lo : mid;
    double t = a1 + f;
    if (!(a2 > t)) {
        double d = a1 - a2;
        t = (a1 + a2 + std::sqrt(2.0 * f * f - d * d)) * 0.5;
        if (!(a3 > t)) {
            double s = a1 + a2 + a3;
            t = (s + std::sqrt(s * s - 3.0 * (a1 * a1 + a2 * a2 + a3 * a3 - f * f))) / 3.0;
        }
    }
    return t < u ? t : u;
}

constexpr double FSM_INF = std::numeric_limits<double>::infinity();

// The neighbour rule along one axis of n nodes with stride st: at the first
// index only the next node, at the last only the previous one, otherwise the
// smaller of the two; an axis of one node has no neighbour (+infinity).
static inline double fsm_nb(const double *tt, unsigned long nk, int i, int n, long st)
{
    if (n < 2) return FSM_INF;
    if (i == 0) return tt[nk + st];
    if (i == n - 1) return tt[nk - st];
    double p = tt[nk - st], q = tt[nk + st];
    return p < q ? p : q;
}

double fsm_sweep3D_I(int i, int j, int k, unsigned long nk, int Nx, int Ny, int Nz, double vh,
                     const double *tt)
{
    long sy = Nx, sz = (long)Nx * Ny;
    return fsm_local(fsm_nb(tt, nk, i, Nx, 1), fsm_nb(tt, nk, j, Ny, sy),
                     fsm_nb(tt, nk, k, Nz, sz), vh, tt[nk]);
}

double fsm_sweep3D(int i, int j, int k, int Nx, int Ny, int Nz, double h, const double *v,
                   const double *tt)
{
    unsigned long nk = (unsigned long)i + (unsigned long)Nx * ((unsigned long)j + (unsigned long)Ny * k);
    return fsm_sweep3D_I(i, j, k, nk, Nx, Ny, Nz, h / v[nk], tt);
}

double fsm_std(const double *tt, unsigned long N)
{
    double s = 0;
    for (unsigned long n = 0; n < N; ++n) s += tt[n];
    return s;
}

// ================================================================ sweep schedule

// One axis of a sweep in visiting order: the first index visited, the number
// of indices visited, the direction (+1 up, -1 down), and whether the last
// index visited is the end of the axis (then it has no successor neighbour).
struct FsmAxis {
    long first, count, dir;
    bool to_end;
};

// Ascending passes stop one node short of the last index, except the x pass
// of sweep 3; descending passes cover the whole axis.
enum { FSM_UP_SHORT, FSM_DOWN, FSM_UP_FULL };

// Per sweep 1..8: the pass kind along z, y and x.
static const int fsm_schedule[8][3] = {
    {FSM_UP_SHORT, FSM_UP_SHORT, FSM_UP_SHORT}, {FSM_UP_SHORT, FSM_UP_SHORT, FSM_DOWN},
    {FSM_UP_SHORT, FSM_DOWN, FSM_UP_FULL},      {FSM_UP_SHORT, FSM_DOWN, FSM_DOWN},
    {FSM_DOWN, FSM_UP_SHORT, FSM_UP_SHORT},     {FSM_DOWN, FSM_UP_SHORT, FSM_DOWN},
    {FSM_DOWN, FSM_DOWN, FSM_UP_SHORT},         {FSM_DOWN, FSM_DOWN, FSM_DOWN},
};

static FsmAxis fsm_axis(int n, int kind)
{
    if (kind == FSM_DOWN) return {n - 1L, (long)n, -1, true};
    if (kind == FSM_UP_FULL) return {0, (long)n, 1, true};
    return {0, n > 1 ? n - 1L : 0L, 1, false};
}

// ================================================================ plain solver

// Visits the nodes of one sweep of the schedule in its order, k outer, j, i
// inner, and stores each node's update before moving on (Gauss-Seidel). Node
// is the callable that updates one node given (i, j, k, n).
template <class Node>
static void fsm_sweep_plain(const Fsm *fsm, int sweep, Node node)
{
    const int *kind = fsm_schedule[sweep];
    FsmAxis az = fsm_axis(fsm->Nz, kind[0]), ay = fsm_axis(fsm->Ny, kind[1]),
            ax = fsm_axis(fsm->Nx, kind[2]);
    const long Nx = fsm->Nx, Nxy = (long)fsm->Nx * fsm->Ny;
    for (long a = 0; a < az.count; ++a) {
        long k = az.first + a * az.dir;
        for (long b = 0; b < ay.count; ++b) {
            long j = ay.first + b * ay.dir;
            for (long c = 0; c < ax.count; ++c) {
                long i = ax.first + c * ax.dir;
                node((int)i, (int)j, (int)k, (unsigned long)(i + Nx * j + Nxy * k));
            }
        }
    }
}

// The iteration and stopping rule shared by every form of the solver.
// iterate() makes the eight sweeps of one iteration and returns whether any
// node was lowered. An iteration that lowers no node leaves the table as it
// was, so every later one would too: from then on the sweeps and the sum are
// skipped and only the change measure of the unchanged sum is repeated, which
// gives the result and *err of the full loop exactly. skip_still is false for
// the reference, which always sweeps.
template <class Iterate>
static int fsm_iterate(const Fsm *fsm, double *tt, double *err, bool skip_still, Iterate iterate)
{
    if (fsm->itMax <= 0) return fsm->itMax;
    double S_prev = 0, S = 0;
    bool still = false;  // the table can no longer change
    for (int l = 0;; ++l) {
        if (!still) {
            bool changed = iterate();
            if (changed || l == 0 || !skip_still)
                S = fsm_std(tt, fsm->N);
            else
                S = S_prev;  // same table as the one S_prev summed
            still = skip_still && !changed;
        }
        double e = 2.0 * std::fabs(S - S_prev) / (S_prev + S);
        *err = e;
        if (e < fsm->se && l >= 2) return l + 1;
        S_prev = S;
        if (l + 1 == fsm->itMax) return fsm->itMax;
    }
}

// Reference form: the schedule node by node through fsm_sweep3D, with the
// increment h / v[n] computed at every update.
int FSM_mod3D_basic(const Fsm *fsm, const double *v, double *tt, double *err)
{
    const int Nx = fsm->Nx, Ny = fsm->Ny, Nz = fsm->Nz;
    const double h = fsm->dx;
    return fsm_iterate(fsm, tt, err, false, [&] {
        for (int s = 0; s < 8; ++s)
            fsm_sweep_plain(fsm, s, [&](int i, int j, int k, unsigned long) {
                tt[(unsigned long)i + (unsigned long)Nx * ((unsigned long)j + (unsigned long)Ny * k)] =
                    fsm_sweep3D(i, j, k, Nx, Ny, Nz, h, v, tt);
            });
        return true;
    });
}

// ================================================================ fast solver
//
// Gauss-Seidel order fixes which neighbour values a node sees: those visited
// before it in the sweep (x predecessor in its row, the row before it, the
// plane before it) already updated, the others not yet. Any order that keeps
// that relation for every node gives the same bits, so the fast form runs
// many rows of a plane at once as a skewed wavefront (described above
// fsm_lane_row), with the updates of one step as vector lanes; a team of
// threads shares the rows of every plane, pipelined over the planes.
//
// The vector code is written once over a lane type: two lanes in SSE2 (the
// x86-64 baseline) and four in AVX2, chosen at run time from the CPU. Both
// perform the operations of fsm_local in its order with correctly rounded
// IEEE arithmetic and no fused multiply-add, so both give its bits.

namespace {

// Vectors per step: each step updates FSM_NV * V::L independent nodes,
// whose roots and divisions overlap. More lanes hide more of the latency of
// one update but lengthen the ramps at the ends of a block and grow the
// buffer; 3 measured fastest in bench/fsm_bench.cpp with both forms.
constexpr int FSM_NV = 3;

// Steps per chunk of the lane buffer, the lanes of the widest form, and the
// shortest row the wavefront takes (lanes of the narrowest form plus two).
// Every row piece of a chunk costs a fixed set-up, so longer chunks cost
// less per node, until the buffer (about 20 KiB at 48 steps) no longer
// leaves the first-level cache room for the table's rows.
constexpr long FSM_CHUNK = 48;
constexpr long FSM_MAX_LANES = 4 * FSM_NV;
constexpr long FSM_MIN_ROW = 2 * FSM_NV + 2;

// The lane-wise minimum and maximum with the operand order of fsm_local:
// min(a, b) = a < b ? a : b and max(a, b) = a > b ? a : b, also for ties.
template <class V>
X_SIMD_INLINE typename V::v v_min(typename V::v a, typename V::v b)
{
    return V::min(a, b);
}
template <class V>
X_SIMD_INLINE typename V::v v_max(typename V::v a, typename V::v b)
{
    return V::max(a, b);
}

// fsm_local on V::L lanes: the same operations in the same order, all three
// candidates computed and the one fsm_local would take selected per lane.
// fsm_local's hi = a < b ? b : a is max(b, a). chg collects the lanes whose
// value was lowered.
template <class V>
X_SIMD_INLINE typename V::v v_local(typename V::v a, typename V::v b, typename V::v c,
                                 typename V::v f, typename V::v u, typename V::m &chg)
{
    typedef typename V::v v;
    v lo = v_min<V>(a, b), hi = v_max<V>(b, a);
    v a1 = v_min<V>(lo, c), a3 = v_max<V>(hi, c), mid = v_min<V>(hi, c);
    v a2 = v_max<V>(lo, mid);
    v t1 = a1 + f;
    v d = a1 - a2;
    v t2 = (a1 + a2 + V::sqrt(V::set1(2.0) * f * f - d * d)) * V::set1(0.5);
    v s = a1 + a2 + a3;
    v t3 = (s + V::sqrt(s * s - V::set1(3.0) * (a1 * a1 + a2 * a2 + a3 * a3 - f * f))) /
           V::set1(3.0);
    v t = a2 > t1 ? t1 : (a3 > t2 ? t2 : t3);
    typename V::m lt = t < u;
    chg |= lt;
    return lt ? t : u;
}

// One sweep of one table: what every lane of it shares.
struct FsmPass {
    double *tt;            // the table being solved
    const double *f;       // increments dx / v, node order
    long Nx, Ny, Nz, Nxy;  // nodes per axis, nodes per plane
    long x0, nxv, xd;      // x pass: first index, indices visited, direction
    long y0, nyv, yd;      // y pass, the same
};

// The lane buffer of one thread: per step and lane (index e * W + r) the
// inputs of the update, for the steps of a chunk and, for u, one step more.
// Allocated once per solve. The arrays are padded apart so that the same
// index in two of them is not a multiple of 4 KiB apart (loads would wait on
// unrelated stores).
constexpr long FSM_BUF = (FSM_CHUNK + 1) * FSM_MAX_LANES, FSM_BUF_PAD = FSM_BUF + 24;
struct FsmBuf {
    double u[FSM_BUF_PAD];   // the node's value; then its result
    double yn[FSM_BUF_PAD];  // y neighbour visited next, +inf if none
    double zm[FSM_BUF_PAD];  // the z neighbour value (smaller of the two)
    double f[FSM_BUF_PAD];   // increment; +inf for an idle lane
    const double *yp[FSM_CHUNK + 1];  // lane 0's y neighbour visited before
    double xl[FSM_CHUNK + 1];  // x neighbour after the row's last node (+inf if none), for
                               // the lane there
    // Where the results go: lane r's entries [e0, e1) belong to the row
    // nodes from q on, in the sweep's x order. A lane changes row every nxv
    // steps, and nxv is at least FSM_MIN_ROW.
    struct Piece {
        double *q;
        long e0, e1;
        int r;
    } piece[(FSM_CHUNK / FSM_MIN_ROW + 2) * FSM_MAX_LANES];
    int npiece;
    // Per vector of lanes: the step ranges [e0, e1) in which all its lanes
    // are inside the rows of round m, gathered whole vectors at a time
    // (fsm_fill_group); the lanes' own gathers skip them.
    struct Group {
        long e0, e1, m;
    } group[FSM_NV][FSM_CHUNK / FSM_MIN_ROW + 3];
    int ngroup[FSM_NV];
};

// The rows of a plane run as one skewed wavefront of W = FSM_NV * V::L
// lanes: lane r takes the visited rows r, r + W, r + 2W, ... of the block
// one after another, and at step s it is at visiting position c of its row
// in round m, where s - r = m * nxv + c. The row before (lane r - 1, or lane
// W - 1 of the round before) is then one step ahead at the same position and
// the row after one step behind: the Gauss-Seidel order of the sweep, as
// long as a row is longer than W (nxv >= W + 2 is required). No lane reads or
// writes what another writes in the same step: their nodes are diagonal
// neighbours at most. The updates of a step are independent, so they run as
// vector lanes and their roots and divisions overlap instead of each update
// waiting for the one just written.
//
// Every value a step reads from the table, but the two visited before it, is
// one that no step has written yet when the step runs: the node itself, its
// x and y neighbours visited next and its z neighbours (other planes). So a
// chunk of steps first gathers them for all lanes into the lane buffer, in
// the layout the steps consume, with every edge rule of fsm_nb resolved
// there (a neighbour the node lacks becomes +infinity, whose minimum with
// the other one is that one); the steps then run on contiguous vectors, and
// the results go to the table after the chunk. The x neighbour visited
// before is the lane's own result of the step before, and the y neighbour
// visited before the result of the lane before (for lane 0, the last row of
// the round before, lane W - 1 nxv - W + 1 steps earlier, or the row before
// the block); both stay in registers or the buffer, so the chain from one
// step to the next has no memory access at all. A lane before its first row
// or past its last is idle: its increment is +infinity, so it can never
// lower a value, and its result goes nowhere.

// The per-row data a lane needs while it is on a row.
struct FsmLaneRow {
    double *q;        // the table at the row's first visited node
    const double *fq; // the increments, likewise
    long oyn;         // offset of the y neighbour visited next, or 0 if none
    long ozl, ozh;    // offsets of the lower and upper z neighbour, 0 if none
    bool zn;          // the grid has a z neighbour
    bool idle;        // the lane has no row
};

static X_SIMD_INLINE FsmLaneRow fsm_lane_row(const FsmPass &p, long kz, long k, long b, bool idle)
{
    FsmLaneRow w;
    w.idle = idle;
    if (idle) return w;
    const long j = p.y0 + b * p.yd, jn = j + p.yd;
    w.q = p.tt + j * p.Nx + kz + p.x0;
    w.fq = p.f + j * p.Nx + kz + p.x0;
    w.oyn = jn >= 0 && jn < p.Ny ? p.yd * p.Nx : 0;
    w.zn = p.Nz > 1;
    w.ozl = !w.zn ? 0 : (k > 0 ? -p.Nxy : p.Nxy);
    w.ozh = !w.zn ? 0 : (k < p.Nz - 1 ? p.Nxy : -p.Nxy);
    return w;
}

// Entries [e0, e1) of lane r (stride W in the buffer) on one row, from
// visiting position c0 on: the node, its y neighbour visited next, its z
// value and increment. No test per entry. The x neighbour visited next is
// the lane's node of the next step, except at the row's last node.
template <int W>
static X_SIMD_INLINE void fsm_fill_row(const FsmPass &p, const FsmLaneRow &w, int r, long e0,
                                    long e1, long c0, FsmBuf &B)
{
    const long xd = p.xd, oyn = w.oyn, ozl = w.ozl, ozh = w.ozh;
    double *q = w.q + c0 * xd;
    const double *fq = w.fq + c0 * xd;
    for (long e = e0; e < e1; ++e, q += xd, fq += xd) {
        const long o = e * W + r;
        const double zl = q[ozl], zh = q[ozh];
        B.u[o] = q[0];
        B.yn[o] = q[oyn];
        B.zm[o] = zl < zh ? zl : zh;
        B.f[o] = fq[0];
    }
}

// The lane's next chunk reads on along the same row from visiting position
// c0 + FSM_CHUNK: fetch it now. Every lane has five short streams (the row,
// its y neighbour row, two z neighbour rows in planes not touched for a
// whole sweep, and the increments), too many for the hardware prefetcher to
// follow. (Addresses past the table are only hints: they are formed as
// integers.)
static X_SIMD_INLINE void fsm_prefetch_row(const FsmPass &p, const FsmLaneRow &w, long c0)
{
    const long xd = p.xd;
    const uintptr_t qa = (uintptr_t)(w.q + c0 * xd), fa = (uintptr_t)(w.fq + c0 * xd),
                    sd = sizeof(double);
    for (long a = FSM_CHUNK; a < 2 * FSM_CHUNK; a += 8) {
        const uintptr_t n = qa + (uintptr_t)(a * xd) * sd;
        __builtin_prefetch((const void *)n);
        __builtin_prefetch((const void *)(n + (uintptr_t)w.oyn * sd));
        __builtin_prefetch((const void *)(n + (uintptr_t)w.ozl * sd));
        __builtin_prefetch((const void *)(n + (uintptr_t)w.ozh * sd));
        __builtin_prefetch((const void *)(fa + (uintptr_t)(a * xd) * sd));
    }
}

// The step ranges of the chunk [S0, S0 + len) in which the lanes
// r0 .. r0 + L - 1 of one vector are all on rows of round m with a y
// neighbour visited next (lane r is on its round-m row while
// m nxv <= S0 + e - r < (m + 1) nxv), cut to whole vectors of steps. Grids
// of one plane keep to the lane gathers, which set the missing z value.
template <int L, int W>
static X_SIMD_INLINE void fsm_plan_groups(const FsmPass &p, long b0, long nb, long S0, long len,
                                       FsmBuf &B)
{
    constexpr int cap = sizeof B.group[0] / sizeof B.group[0][0];
    for (int g = 0; g < FSM_NV; ++g) {
        const long r0 = (long)g * L;
        int n = 0;
        const long mlo = S0 - r0 > p.nxv ? (S0 - r0) / p.nxv - 1 : 0;
        for (long m = mlo; p.Nz > 1 && n < cap; ++m) {
            long lo = m * p.nxv + r0 + L - 1 - S0, hi = m * p.nxv + p.nxv + r0 - S0;
            if (lo >= len) break;
            if (lo < 0) lo = 0;
            if (hi > len) hi = len;
            hi = lo + (hi - lo) / L * L;
            if (hi <= lo) continue;
            const long b = b0 + r0 + m * W;  // the vector's first row
            if (b + L > nb) break;           // lanes past the block's rows are idle
            // Only the last row visited lacks a y neighbour visited next:
            // the vector's rows all have one if the row after them exists.
            const long jn = p.y0 + (b + L) * p.yd;
            if (jn < 0 || jn >= p.Ny) break;
            B.group[g][n++] = {lo, hi, m};
        }
        B.ngroup[g] = n;
    }
}

// L nodes of a row in visiting order from a (the lowest address).
template <class V, long XD>
X_SIMD_INLINE typename V::v fsm_load_x(const double *a)
{
    typename V::v x;
    std::memcpy(&x, a, sizeof x);
    return XD < 0 ? V::reverse(x) : x;
}

// L vectors of L lanes' nodes along their rows, stored as the L steps'
// vectors across the lanes (W doubles apart in the buffer).
template <class V, int W>
X_SIMD_INLINE void fsm_put_steps(double *dst, typename V::v *a)
{
    V::transpose(a);
#pragma GCC unroll 4
    for (int t = 0; t < V::L; ++t) std::memcpy(dst + t * W, &a[t], sizeof a[t]);
}

// One range of fsm_plan_groups: for every array the L lanes' rows are read
// as L vectors along x (L steps each), turned to L vectors across the
// lanes and stored whole. The same values fsm_fill_row stores.
template <class V, long XD>
static X_SIMD_INLINE void fsm_fill_group(const FsmPass &p, long kz, long k, long b0, long S0,
                                      int r0, const FsmBuf::Group &gr, FsmBuf &B)
{
    typedef typename V::v v;
    constexpr int L = V::L, W = FSM_NV * L;
    const double *q[L], *fq[L];
    FsmLaneRow w{};
    for (int i = 0; i < L; ++i) {
        w = fsm_lane_row(p, kz, k, b0 + r0 + i + gr.m * W, false);
        const long c = S0 + gr.e0 - (r0 + i) - gr.m * p.nxv;  // visiting position at e0
        // A vector holds L nodes in visiting order: upwards from the
        // position, or downwards, loaded from the node L - 1 before.
        q[i] = w.q + c * XD - (XD < 0 ? L - 1 : 0);
        fq[i] = w.fq + c * XD - (XD < 0 ? L - 1 : 0);
    }
    const long oyn = w.oyn, ozl = w.ozl, ozh = w.ozh;
    for (long e = gr.e0; e < gr.e1; e += L) {
        const long s = (e - gr.e0) * XD;
        v u[L], yn[L], zm[L], ff[L];
#pragma GCC unroll 4
        for (int i = 0; i < L; ++i) {
            const double *a = q[i] + s;
            u[i] = fsm_load_x<V, XD>(a);
            yn[i] = fsm_load_x<V, XD>(a + oyn);
            zm[i] = v_min<V>(fsm_load_x<V, XD>(a + ozl), fsm_load_x<V, XD>(a + ozh));
            ff[i] = fsm_load_x<V, XD>(fq[i] + s);
        }
        const long o = e * W + r0;
        fsm_put_steps<V, W>(B.u + o, u);
        fsm_put_steps<V, W>(B.yn + o, yn);
        fsm_put_steps<V, W>(B.zm + o, zm);
        fsm_put_steps<V, W>(B.f + o, ff);
    }
}

// Gathers steps [S0, S0 + len) of the block's wavefront (rows b0 .. b0+nb-1
// of plane k) into the buffer, and step S0 + len too (the x neighbours of
// the last step): lane by lane, row piece by row piece, but the stretches
// where a whole vector of lanes is inside its rows, which go vector by
// vector. Results of the chunk's steps go to the pieces.
template <class V, long XD>
static X_SIMD_INLINE void fsm_fill(const FsmPass &p, long k, long b0, long nb, long S0, long len0,
                                FsmBuf &B)
{
    constexpr int W = FSM_NV * V::L;
    const long kz = k * p.Nxy, D = p.nxv - W + 1, len = len0 + 1;
    fsm_plan_groups<V::L, W>(p, b0, nb, S0, len, B);
    for (int g = 0; g < FSM_NV; ++g)
        for (int i = 0; i < B.ngroup[g]; ++i)
            fsm_fill_group<V, XD>(p, kz, k, b0, S0, g * V::L, B.group[g][i], B);
    B.npiece = 0;
    for (long e = 0; e < len; ++e) B.xl[e] = FSM_INF;
    // Whether the last visited node of a row has an x neighbour after it.
    const bool x_after = p.x0 + p.nxv * p.xd >= 0 && p.x0 + p.nxv * p.xd < p.Nx;
    for (int r = 0; r < W; ++r) {
        long e = 0;
        while (e < len) {
            const long t = S0 + e - r;
            const long m = t >= 0 ? t / p.nxv : -1, c = t >= 0 ? t - m * p.nxv : 0;
            // The piece: up to the end of the chunk, of the row, or of the idle run.
            long e1 = t < 0 ? e - t : e + p.nxv - c;
            if (e1 > len) e1 = len;
            const FsmLaneRow w = fsm_lane_row(p, kz, k, b0 + r + m * W, t < 0 || r + m * W >= nb);
            if (w.idle) {
                for (long i = e; i < e1; ++i) {
                    const long o = i * W + r;
                    B.u[o] = B.yn[o] = B.zm[o] = B.f[o] = FSM_INF;
                }
                if (r == 0)
                    for (long i = e; i < e1; ++i) B.yp[i] = &FSM_INF;
                e = e1;
                continue;
            }
            // A missing neighbour reads +infinity: the one after the row's
            // last node, and along y or z when the grid has none there.
            fsm_prefetch_row(p, w, c);
            {
                // The entries outside the ranges its vector gathers whole.
                const int g = r / (W / FSM_NV);
                long a = e;
                for (int i = 0; i < B.ngroup[g]; ++i) {
                    const FsmBuf::Group &gr = B.group[g][i];
                    if (gr.e1 <= a || gr.e0 >= e1) continue;
                    if (gr.e0 > a) fsm_fill_row<W>(p, w, r, a, gr.e0, c + (a - e), B);
                    a = gr.e1;
                }
                if (a < e1) fsm_fill_row<W>(p, w, r, a, e1, c + (a - e), B);
            }
            if (c + (e1 - e) == p.nxv) {
                const long last = (p.nxv - 1) * p.xd;
                B.xl[e1 - 1] = x_after ? w.q[last + p.xd] : FSM_INF;
            }
            if (e < len0) B.piece[B.npiece++] = {w.q + c * p.xd, e, e1 < len0 ? e1 : len0, r};
            if (!w.oyn)
                for (long i = e; i < e1; ++i) B.yn[i * W + r] = FSM_INF;
            if (!w.zn)
                for (long i = e; i < e1; ++i) B.zm[i * W + r] = FSM_INF;
            if (r == 0) {
                // Lane 0's row is the first of its round: the row visited
                // before it is lane W - 1's of the round before, or the row
                // before the block, or none.
                const long b = b0 + m * W, jp = p.y0 + (b - 1) * p.yd;
                const bool before = b >= 1 && jp >= 0 && jp < p.Ny;
                for (long i = e; i < e1; ++i) {
                    if (m > 0 && i >= D)
                        B.yp[i] = &B.u[(i - D) * W + W - 1];
                    else if (before)
                        B.yp[i] = w.q + (c + i - e) * p.xd - p.yd * p.Nx;
                    else
                        B.yp[i] = &FSM_INF;
                }
            }
            e = e1;
        }
    }
}

// The steps [S0, S0 + len) of one chunk from the buffer; prev holds each
// lane's result of the step before. At step s the lane at the first node of
// its row (which has no x neighbour visited before) is r0 = s mod nxv, and
// the lane at the last node (whose x neighbour after is xl) is r0 + 1.
template <class V, long XD, long YD>
X_SIMD_INLINE void fsm_chunk(FsmBuf &B, long S0, long len, long nxv, typename V::v *prev,
                          typename V::m &chg)
{
    typedef typename V::v v;
    typedef typename V::m mk;
    constexpr int L = V::L, W = FSM_NV * L;
    const v inf = V::set1(FSM_INF);
    const mk lane = V::index();
    // The step-to-step chain runs through pr and the node values through
    // u (a lane's x neighbour visited next is its node of the next step):
    // with the vector loop unrolled both stay in registers, and each result
    // leaves by one full-width store.
    v pr[FSM_NV], u[FSM_NV];
#pragma GCC unroll 4
    for (int w = 0; w < FSM_NV; ++w) {
        pr[w] = prev[w];
        std::memcpy(&u[w], B.u + w * L, sizeof u[w]);
    }
    long r0 = S0 % nxv;
    for (long e = 0; e < len; ++e, r0 = r0 + 1 == nxv ? 0 : r0 + 1) {
        v yp = V::set1(*B.yp[e]);
        const v xl = V::set1(B.xl[e]);
        const mk first = mk{} + (long long)r0, last = mk{} + (long long)(r0 + 1 == nxv ? 0 : r0 + 1);
#pragma GCC unroll 4
        for (int w = 0; w < FSM_NV; ++w) {
            const long o = e * W + w * L;
            v un, yn, zm, ff;
            std::memcpy(&un, B.u + o + W, sizeof un);
            std::memcpy(&yn, B.yn + o, sizeof yn);
            std::memcpy(&zm, B.zm + o, sizeof zm);
            std::memcpy(&ff, B.f + o, sizeof ff);
            const mk id = lane + (long long)(w * L);
            const v xp = id == first ? inf : pr[w];
            const v xn = id == last ? xl : un;
            const v ypw = V::shift1(yp, pr[w]);
            const v a = XD > 0 ? v_min<V>(xp, xn) : v_min<V>(xn, xp);
            const v b = YD > 0 ? v_min<V>(ypw, yn) : v_min<V>(yn, ypw);
            yp = pr[w];
            pr[w] = v_local<V>(a, b, zm, ff, u[w], chg);
            u[w] = un;
            std::memcpy(B.u + o, &pr[w], sizeof pr[w]);
        }
    }
#pragma GCC unroll 4
    for (int w = 0; w < FSM_NV; ++w) prev[w] = pr[w];
}

// The visited rows [b0, b0 + nb) of plane k in the wavefront order, chunk by
// chunk. Returns whether a node was lowered.
template <class V, long XD, long YD>
X_SIMD_INLINE bool fsm_block(const FsmPass &p, long k, long b0, long nb, FsmBuf &B)
{
    typedef typename V::v v;
    constexpr int W = FSM_NV * V::L;
    typename V::m chg = {};
    v prev[FSM_NV];
    for (int w = 0; w < FSM_NV; ++w) prev[w] = V::set1(FSM_INF);
    const long steps = (nb - 1) % W + (nb + W - 1) / W * p.nxv;
    for (long S0 = 0; S0 < steps; S0 += FSM_CHUNK) {
        const long len = steps - S0 < FSM_CHUNK ? steps - S0 : FSM_CHUNK;
        fsm_fill<V, XD>(p, k, b0, nb, S0, len, B);
        fsm_chunk<V, XD, YD>(B, S0, len, p.nxv, prev, chg);
        for (int i = 0; i < B.npiece; ++i) {
            const FsmBuf::Piece &pc = B.piece[i];
            double *q = pc.q;
            for (long e = pc.e0; e < pc.e1; ++e, q += XD) *q = B.u[e * W + pc.r];
        }
    }
    return V::any(chg);
}

// The visited rows [b0, b0 + nb) of plane k node by node in the sweep's
// order, for rows too short for the wavefront.
static bool fsm_block_plain(const FsmPass &p, long k, long b0, long nb)
{
    bool changed = false;
    for (long b = b0; b < b0 + nb; ++b) {
        const long j = p.y0 + b * p.yd;
        for (long c = 0; c < p.nxv; ++c) {
            const long i = p.x0 + c * p.xd;
            const unsigned long n = (unsigned long)(i + j * p.Nx + k * p.Nxy);
            const double t = fsm_sweep3D_I((int)i, (int)j, (int)k, n, (int)p.Nx, (int)p.Ny,
                                           (int)p.Nz, p.f[n], p.tt);
            changed |= t < p.tt[n];
            p.tt[n] = t;
        }
    }
    return changed;
}

// Hand-over between the threads of a team solving one table: each thread
// owns a block of the rows of every plane and counts the planes it has
// finished over the whole solve; a thread starts a plane once the thread
// with the block before its own has finished that plane.
struct alignas(64) FsmSlot {
    std::atomic<long> planes;  // planes finished by the slot's thread
};

struct FsmSync {
    const FsmSlot *prev;  // the thread before in visiting order, or null
    FsmSlot *mine;        // this thread's slot, or null
    long start;           // planes finished before this pass
    FsmBuf *buf;          // the thread's lane buffer, or null (node by node)
};

static void fsm_wait(const std::atomic<long> &a, long target)
{
    for (int spins = 0; a.load(std::memory_order_acquire) < target;) {
        if (spins < 512) {
            ++spins;
#if defined(__SSE2__)
            _mm_pause();
#endif
        } else {
            std::this_thread::yield();  // more threads than cores: let the others run
        }
    }
}

// Rows [b0, b1) of every plane of a pass along z.
template <class V>
X_SIMD_INLINE bool fsm_rows(const FsmPass &p, FsmAxis az, long b0, long b1, const FsmSync &sy)
{
    constexpr int W = FSM_NV * V::L;
    static_assert(W <= FSM_MAX_LANES, "the lane buffer holds FSM_MAX_LANES lanes");
    // A thread without rows has no thread after it that has rows (the
    // blocks go to the first threads), so nobody waits for it.
    if (b1 <= b0) return false;
    bool changed = false;
    for (long a = 0; a < az.count; ++a) {
        const long k = az.first + a * az.dir;
        if (sy.prev) fsm_wait(sy.prev->planes, sy.start + a + 1);
        if (p.nxv > 0 && b1 > b0) {
            if (p.nxv < W + 2 || !sy.buf)
                changed |= fsm_block_plain(p, k, b0, b1 - b0);
            else if (p.xd > 0 && p.yd > 0)
                changed |= fsm_block<V, 1, 1>(p, k, b0, b1 - b0, *sy.buf);
            else if (p.xd > 0)
                changed |= fsm_block<V, 1, -1>(p, k, b0, b1 - b0, *sy.buf);
            else if (p.yd > 0)
                changed |= fsm_block<V, -1, 1>(p, k, b0, b1 - b0, *sy.buf);
            else
                changed |= fsm_block<V, -1, -1>(p, k, b0, b1 - b0, *sy.buf);
        }
        if (sy.mine) sy.mine->planes.store(sy.start + a + 1, std::memory_order_release);
    }
    return changed;
}

typedef bool (*FsmRowsFn)(const FsmPass &p, FsmAxis az, long b0, long b1, const FsmSync &sy);

static bool fsm_rows_sse2(const FsmPass &p, FsmAxis az, long b0, long b1, const FsmSync &sy)
{
    return fsm_rows<X_Vec2>(p, az, b0, b1, sy);
}

#if X_HAVE_AVX2
X_AVX2 static bool fsm_rows_avx2(const FsmPass &p, FsmAxis az, long b0,
                                                          long b1, const FsmSync &sy)
{
    return fsm_rows<X_Vec4>(p, az, b0, b1, sy);
}
#endif

// The form the lane override (X_simd_lanes) selects.
static FsmRowsFn fsm_rows_fn()
{
#if X_HAVE_AVX2
    if (X_simd_width() == 4) return fsm_rows_avx2;
#endif
    return fsm_rows_sse2;
}

// The pass of one sweep of the schedule over a table.
static FsmPass fsm_pass(const Fsm *fsm, int sweep, const double *f, double *tt, FsmAxis *az)
{
    const int *kind = fsm_schedule[sweep];
    FsmAxis ay = fsm_axis(fsm->Ny, kind[1]), ax = fsm_axis(fsm->Nx, kind[2]);
    *az = fsm_axis(fsm->Nz, kind[0]);
    FsmPass p;
    p.tt = tt;
    p.f = f;
    p.Nx = fsm->Nx, p.Ny = fsm->Ny, p.Nz = fsm->Nz;
    p.Nxy = p.Nx * p.Ny;
    p.x0 = ax.first, p.nxv = ax.count, p.xd = ax.dir;
    p.y0 = ay.first, p.nyv = ay.count, p.yd = ay.dir;
    return p;
}

// The eight sweeps of one iteration on one thread.
static bool fsm_iteration_fast(const Fsm *fsm, const double *f, double *tt, FsmBuf *buf)
{
    const FsmRowsFn rows = fsm_rows_fn();
    const FsmSync alone = {nullptr, nullptr, 0, buf};
    bool changed = false;
    for (int s = 0; s < 8; ++s) {
        FsmAxis az;
        FsmPass p = fsm_pass(fsm, s, f, tt, &az);
        changed |= rows(p, az, 0, p.nyv, alone);
    }
    return changed;
}

// State a team shares for one solve.
struct FsmTeam {
    FsmSlot *slot;                // one per thread
    std::atomic<int> changed_at;  // last iteration in which a thread lowered a node
    double S;                     // the table sum, computed by thread 0
};

// One thread's part of a team solve: the iteration and stopping rule of
// fsm_iterate, with each sweep split into row blocks pipelined over the
// planes and the sum made by thread 0 alone, in index order.
static int fsm_team_solve(const Fsm *fsm, const double *f, double *tt, double *err, FsmTeam *tm,
                          int tid, int nth)
{
    if (fsm->itMax <= 0) return fsm->itMax;
    const FsmRowsFn rows = fsm_rows_fn();
    FsmBuf *const buf = (FsmBuf *)std::malloc(sizeof(FsmBuf));
    // A block of fewer rows than lanes leaves lanes idle and every block
    // adds a ramp to each plane: the rows go to as many threads as have two
    // lanes' worth of rows each; the others only meet the barriers.
    const long lanes = FSM_NV * X_simd_width();
    long planes = 0;  // planes finished by every thread so far
    double S_prev = 0, S = 0;
    bool still = false;
    for (int l = 0;; ++l) {
        if (!still) {
            bool mine = false;
            for (int s = 0; s < 8; ++s) {
                FsmAxis az;
                FsmPass p = fsm_pass(fsm, s, f, tt, &az);
                const long work = p.nyv / (2 * lanes) < nth ? p.nyv / (2 * lanes) : nth;
                const int workers = work > 1 ? (int)work : 1;
                uint64_t b0 = 0, b1 = 0;
                if (tid < workers) X_omp_block((uint64_t)p.nyv, tid, workers, &b0, &b1);
                const FsmSync sy = {tid > 0 ? &tm->slot[tid - 1] : nullptr, &tm->slot[tid], planes,
                                    buf};
                mine |= rows(p, az, (long)b0, (long)b1, sy);
                planes += az.count;
                if (s == 7 && mine) tm->changed_at.store(l, std::memory_order_relaxed);
#pragma omp barrier
            }
            const bool changed = tm->changed_at.load(std::memory_order_relaxed) == l;
            if (changed || l == 0) {
                if (tid == 0) tm->S = fsm_std(tt, fsm->N);
#pragma omp barrier
                S = tm->S;
            } else {
                S = S_prev;
            }
            still = !changed;
        }
        double e = 2.0 * std::fabs(S - S_prev) / (S_prev + S);
        std::atomic_ref<double>(*err).store(e, std::memory_order_relaxed);
        int done = 0;
        if (e < fsm->se && l >= 2) done = l + 1;
        S_prev = S;
        if (!done && l + 1 == fsm->itMax) done = fsm->itMax;
        if (done) {
            std::free(buf);
            return done;
        }
    }
}

}  // namespace

int FSM_mod3D_f(const Fsm *fsm, const double *f, double *tt, double *err)
{
    if (fsm->itMax <= 0) return fsm->itMax;
    // The lane buffer; without it the sweeps go node by node.
    FsmBuf *buf = (FsmBuf *)std::malloc(sizeof(FsmBuf));
    int r = fsm_iterate(fsm, tt, err, true, [&] { return fsm_iteration_fast(fsm, f, tt, buf); });
    std::free(buf);
    return r;
}

int FSM_mod3D_f_team(const Fsm *fsm, const double *f, double *tt, double *err)
{
    const int nth = omp_get_num_threads(), tid = omp_get_thread_num();
    if (nth < 2) return FSM_mod3D_f(fsm, f, tt, err);
    FsmTeam *tm = nullptr;
#pragma omp single copyprivate(tm)
    {
        tm = new (std::nothrow) FsmTeam{nullptr, {-1}, 0.0};
        if (tm) tm->slot = new (std::nothrow) FsmSlot[(size_t)nth]();
        if (tm && !tm->slot) {
            delete tm;
            tm = nullptr;
        }
    }
    int r = 0;
    if (!tm) {
        // No memory for the hand-over: one thread solves the table alone.
#pragma omp single copyprivate(r)
        r = FSM_mod3D_f(fsm, f, tt, err);
        return r;
    }
    r = fsm_team_solve(fsm, f, tt, err, tm, tid, nth);
#pragma omp barrier
    if (tid == 0) {
        delete[] tm->slot;
        delete tm;
    }
    return r;
}
