// Cp from the data ("Cpa="): the record of the choice or integration of Cp,
// the evaluations its caller supplies, and the routines of locator/hlv_cpa.cpp.
// Included by hlv_4.h (the record is part of Data) after the norm forms it
// names; depends on nothing else. Tests: tests/cpa_test.cpp.
#pragma once

#include <cstddef>

struct Data;
struct LikeNorm;
struct Par;
struct Pdf;
struct RefineIn;
struct RefineStats;

// ---- Cp from the data ("Cpa="): what the choice or the integration found
struct CpaFit {
    double lnc;         // ln c: the normalised likelihood is exp(-S_L) / (c Cp^(Ns-1))
    double q;           // power of Cp in the likelihood misfit: 2 (norm g), 1 (norm l)
    double cp0;         // Cp given ("Cp="): the start of the search [time]
    double cp;          // chosen Cp (mode 1); E[Cp^-q]^(-1/q) under the integrated posterior (mode 2) [time]
    double slc;         // standard deviation of ln Cp from the curvature of ln Z_N (mode 1)
    double lnzn;        // ln Z_N at the chosen Cp (mode 1), of the integrated posterior (mode 2)
    double es;          // E_p[S_L] at the chosen Cp (mode 1), the target being (Ns-1)/q
    int evals;          // evaluations of the nodal density spent
    int wevals;         // evaluations of the density on the refinement's window (refined choice)
    int conv;           // 1 when the last Newton step fell below CPA_STEP_STOP
    int refined;        // 1 when the choice was made on the refinement's window
    double lam;         // with the model-error term: the scale of the whole variance that fits the residuals
                        // at the ml point, the pick part at the picks' errors (NaN when none are known)
};

// ---- the evaluations the Cp choice makes, supplied by its caller: the
// location probability stage, which owns the density and the refinement
// (pdf_cpa_density fills it)
struct CpaDensity {
    Data *dat;             // the run: each joint evaluation goes into its joint record
    pdfA_fn prior;         // the a priori norm in effect
    const LikeNorm *like;  // the likelihood norm in effect (its kernel at scale 1: Cp integrated out)
    const RefineIn *win;   // the refinement's view of the run; null without the refinement
    double res[3];         // the refinement's resolution per axis [length] (refine_resolution); 0 without it
    // The joint density at cp into dat->psxyz.pdf; returns ln Z, the smallest
    // misfit through smin.
    double (*joint)(Data *dat, double cp, double *smin);
    // The refined ml point ml and spreads sd (6 values, as Pdf.var) at cp,
    // the refinement started from the point from (null: the ml point of the
    // joint density evaluated last) with that density's spreads times
    // scale: 0, or non-zero without an answer. Null without the refinement.
    int (*centre)(const CpaDensity *dn, double cp, const double *from, double scale, double *ml, double *sd);
    // The refinement window's figures around ml at cp (0: Cp integrated
    // out): 0, or non-zero without them. Null without the refinement.
    int (*window)(const CpaDensity *dn, double cp, const double *ml, const double *sd, RefineStats *st);
};

// ---- Cp from the data (hlv_cpa)
// The normalising constant of the likelihood norm in effect: ln c and the
// power q of Cp. Returns 0, or 1 for a norm whose likelihood has no closed
// form normalisation over the data (m, c).
int cpa_factor(char ip, int Ns, double *lnc, double *q);
// E_p[S_L] and Var_p[S_L] of the likelihood misfit under the density pdf
// (normalised, ln Z = lnZ, a priori norm prior), and the smallest S_L over
// the nodes with p > 0.
void cpa_moments(const Data *dat, pdfA_fn prior, const double *pdf, double lnZ, double *E, double *V,
                 double *SLmin);
// Mode 1: chooses Cp by the largest normalised evidence, leaves the density
// at the chosen Cp in psxyz (with Z and Sa) and the chosen Cp in cfit.cp and
// in the run's result dat->cpc.
int cpa_choose(const CpaDensity *dn);
// Mode 2: the density with Cp integrated out (prior 1/Cp) into pdf, by the
// a priori norm prior and the likelihood norm like; returns its ln Z (the sum of exp(-S) dv, as
// create_pdf), the smallest misfit through smin and the Cp of the data,
// E[Cp^-q]^(-1/q), through cpd.
double cpa_integrated(const Data *dat, pdfA_fn prior, const LikeNorm *like, double *pdf, double *smin,
                      double *cpd);
// The misfit of the posterior with Cp integrated out at a point whose
// likelihood misfit at scale 1 is SL: k ln SL, k = (Ns - 1)/q (SL floored).
double cpa_integrated_misfit(double k, double SL);
// The joint record under "Cpa=" (its density, Z and Sa; its entropy and
// Fisher information are the caller's): called by build_pdf in place of
// aposteriori_pdf; 0, or 1 with the message printed.
int cpa_joint(const CpaDensity *dn);
// After the joint estimates, the Cp scan and the refinement: ln Z_N of every
// scan row and the warnings of the choice.
void cpa_finish(const CpaDensity *dn);
// Bytes the choice of Cp adds to the run's peak: ln Z_N of every scan row (as
// many as a scan may have); 0 without "Cpa=". Its windows and their point are
// the refinement's (rf_mem_need).
double cpa_mem_need(const Data *dat);
