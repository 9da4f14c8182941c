// Sub-node refinement ("Lrf=1"): the records of a refined answer, of a
// refinement window and of the refinement's view of a run, and the routines of
// locator/hlv_refine.cpp. Included by hlv_4.h (the records are parts of Data)
// after the norm forms it names; depends on nothing else.
// Tests: tests/refine_test.cpp.
#pragma once

#include <cstddef>

#include "hlv_ellipsoid.h"

struct Data;
struct Par;
struct Pdf;
struct LikeNorm;
struct RefMarg;

// ---- the refined answer of one Cp-scan row ("Lrf=1")
struct CPR {
    double x, y, z;     // refined maximum-likelihood point [length]
    double t;           // origin time there [time]
    double R;           // RMS residual there [time]
};

// ---- how the sub-node refinement ("Lrf=") went for one distribution
struct Refined {
    double step[3];     // finest point spacing of the ml search along X, Y, Z [length]
    double half[3];     // half-width of the window of the average point along X, Y, Z [cells]
    int moves;          // times a window of the ml search moved to a better point beyond its edge
    double edge;        // largest density on the window's faces inside the grid / its maximum
    int done;           // 1 once the joint record is refined (psr, and Cpr with a scan, hold answers)
    int shells;         // tail shells the window grew by (Cp integrated out, "Cpa=2"), else 0
    double tail;        // estimated share of the mass beyond the last shell (Cpa=2; 0: none or the grid's edge)
    int mass;           // 1 when r2 holds radii read off the refined posterior's own mass
    double r2[RGN_NLEV][3];  // per level asked for: the squared Mahalanobis radius (refined mean and
                             // covariance) holding that share of the refined mass, in 3, 2 and 1 dimensions
};

// ---- the density of a refinement window, for the choice of Cp ("Cpa=")
struct RefineStats {
    double lnZ;         // ln of the sum of exp(-S) times the window's cell volume
    double E, V;        // mean and variance of the likelihood misfit S_L under the window's density
    double slmin;       // smallest S_L among the window's points with density
    double level;       // density mass at points denser than the probe point; -1 without a probe
    double minv;        // Cp integrated out (cp = 0): the mean of 1/M under the window's density; else 0
};

// ---- what the refinement reads of a run: the tables, the grid, the a priori
// position and scales and the norms in effect
struct RefineIn {
    int Ns;                   // stations: the rows of tt
    const double *const *tt;  // implied origin times per station [time], Ns tables of the grid's nodes
    int N[3];                 // grid nodes along X, Y, Z; node n = i + N[0]*(j + N[1]*k)
    double g0[3], h[3];       // first node coordinate and node spacing per axis [length]
    double ta[3], ca[3];      // a priori position and scales (Cme, Cme, Cmz) [length]
    pdfA_fn prior;            // a priori norm in effect
    like_fn like;             // likelihood norm in effect, run on the window's interpolated rows
    HlkLike kind;             // the same norm's kind: hlk_rows_like forms it in vector lanes
    int plain;                // 1: every point interpolated and its norm formed one by one, the
                              // reference of the fast form (the tests); 0 in a run
    double k;                 // the posterior with Cp integrated out: misfit k ln S_L, k = (Ns - 1)/q;
                              // 0 where the norm has no such form
    int pcf;                  // 1: each window evaluated coarse to fine ("Pcf=1", hlv_sparse.h)
    const ModErr *me;         // the model-error term in effect, or null: then like is the likelihood
    const double *to;         // observed arrival times [time], Ns (the model error's travel times)
    char ip;                  // the likelihood norm letter in effect (the model error's form)
};

// ---- sub-node refinement (hlv_refine)
// The setting "Lrf=" as parsed: 0, or 1 after the message when it is neither
// 0 (off) nor 1 (on).
int refine_check(const Data *dat, int ie);
// The resolution of a refined answer per axis: the finest step of the ml
// search, h/125 [length]. No refined spread is reported below it.
void refine_resolution(const RefineIn *in, double res[3]);
// The view of the run record dat with the norms in effect: the a priori norm
// prior and the likelihood norm's row of the norm table.
void refine_view(const Data *dat, pdfA_fn prior, const LikeNorm *like, RefineIn *in);
// The refined estimates of the joint record and of every Cp-scan row, called
// by build_pdf when "Lrf=1", with the run's view in. Returns 0, or 1 (message
// printed) when the window holds no finite misfit or its memory is not available.
int refine_run(Data *dat, const RefineIn *in);
// Implied origin time of every station at (x, y, z), trilinear in the tables
// with the point clamped into the grid, into TT (Ns values).
void refine_tables_at(const RefineIn *in, const double *p, double *TT);
// The refinement of one distribution at scale cp, started from the node
// start with nodal standard deviations sd: fills mll, avr, var, Sa, the
// origin times and residuals of out (its Ns arrays allocated) and rf, when
// mg is given the marginals of the average point's window into it, and when
// lev is given (per level, the shares of the mass in 3, 2 and 1 dimensions,
// rgn_mass_levels) the radii holding them into rf->r2 (rf->mass 1): the
// window's points and, with Cp integrated out, its tail shells, read with the
// refined mean and covariance.
// Returns 0, 1 without memory, 2 when no point of the window has a finite misfit.
int refine_point(const RefineIn *in, double cp, const double *start, const double *sd, Pdf *out,
                 Refined *rf, RefMarg *mg = nullptr, const double (*lev)[3] = nullptr);
// The window of refine_point's average point around ml at scale cp (0: the
// posterior with Cp integrated out, "Cpa=2"): its log-evidence, the mean and
// variance of the likelihood misfit S_L under its density, and the density's
// mass at points denser than the point probe (null: not wanted). Returns as
// refine_point.
int refine_window_stats(const RefineIn *in, double cp, const double *ml, const double *sd, const double *probe,
                        RefineStats *st);
// Bytes the refinement adds to the run's peak: the refined record's station
// arrays, the refined scan rows (as many as a scan may have) with their work
// record, the window point of the Cp choice ("Cpa="), one window's
// scratch, the window's marginals ("-W") and the mass reading of the regions
// ("Rgn=1" with rgn_reads_mass); 0 without "Lrf=1".
double rf_mem_need(const Data *dat);
