// Cp from the data ("Cpa="): the likelihood normalised over the arrival times, its evidence as a
// function of Cp, the Cp of largest normalised evidence (mode 1) and the a posteriori density with
// Cp integrated out (mode 2). Exports the routines of hlv_cpa.h; evaluates the density and the
// refinement's window only through the evaluations its caller hands it (CpaDensity), so it calls no
// other stage; prints only its warnings and its refusal of a norm. Tests: tests/cpa_test.cpp;
// calibration: bench/cpa_calib_bench.cpp.
//
// The likelihood part of a node's misfit, S_L = L/(Ns - 1), is M/Cp^q with M
// independent of Cp:
//   norm g: the pair sum of (u_i - u_k)^2 is Ns sum_i e_i^2 (e the residuals
//           less their mean), S_L = Ns/(Ns - 1) sum_i e_i^2 / Cp^2, q = 2;
//   norm l: S_L = sum over pairs |u_i - u_k| / ((Ns - 1) Cp),            q = 1.
// Both depend on the data only through the demeaned residuals, a vector in
// the (Ns - 1)-dimensional subspace orthogonal to (1, ..., 1). Normalised with
// that subspace's own volume element,
//   L_N = exp(-S_L) / (c Cp^(Ns - 1)),
//   c_g = (pi (Ns - 1)/Ns)^((Ns - 1)/2)     (a Gaussian of variance Cp^2 (Ns - 1)/(2 Ns)),
//   c_l = sqrt(Ns) (Ns - 1)^(Ns - 1)/(Ns - 1)!  (over the Ns! orderings the sorted
//         gaps g_j are independent exponentials of rate j (Ns - j)/((Ns - 1) Cp)).
// Holding one station's time fixed instead of the mean multiplies c by
// sqrt(Ns): a constant, which moves no maximum. The m and c norms have no
// such factor: ln(1 + sum d^2)/(Ns - 1) decays as |e|^(-2/(Ns - 1)) and is not
// integrable over Ns - 1 >= 2 dimensions; the product over pairs of
// (1 + d^2)^(-1/(Ns - 1)) has no closed-form integral. The mode refuses them.
//
// Normalised evidence, the prior left unnormalised exactly as in ln Z:
//   ln Z_N(Cp) = ln Z(Cp) - (Ns - 1) ln Cp - ln c.
// With t = ln Cp, dS_L/dt = -q S_L, so from the density at one Cp
//   d ln Z_N/dt   = q E_p[S_L] - (Ns - 1),
//   d2 ln Z_N/dt2 = q^2 (Var_p[S_L] - E_p[S_L]):
// the maximum is where E_p[S_L] = (Ns - 1)/q, and sigma(ln Cp) =
// (-d2 ln Z_N/dt2)^(-1/2) there. A density Gaussian in the three coordinates
// (Laplace for norm l) about its best point has E_p[S_L] = M_min/Cp^q + c,
// c = 3/q the volume term, so the maximum is closed: Cp^q = M_min/((Ns - 1)/q
// - c), q M_min/(Ns - 4) with c = 3/q. The search takes that step from every
// evaluated Cp with the c it measured there (E_p[S_L] less the smallest S_L),
// which a prior or a curved misfit make depend only weakly on Cp: from the
// closed-form start the root is reached in one or two steps, where Newton's
// steps on the exponential E_p[S_L] creep from a far start; near the root
// Newton's steps finish, their curvature holding the change of c.
// Cp integrated out with the prior 1/Cp (flat in t):
//   int L_N dt = Gamma(k)/(q c) M^(-k),  k = (Ns - 1)/q,
// so the posterior is exp(-A) M^(-k), a misfit S = A + k ln M from one pass
// of the likelihood, and ln Z_N = ln sum exp(-S) dv + ln Gamma(k) - ln q - ln c.
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "hlv_kernels.h"
#include "hlv_4.h"

namespace {

// The search in ln Cp stops when its step is below 1 % of Cp; a Newton step
// (taken where the closed-form step has no root) is at most a factor 4, and
// where ln Z_N is not concave the step is a factor 2 uphill. CPA_MAX_EVALS
// caps the search on a pathological run.
constexpr double CPA_STEP_STOP = 0.01;
constexpr double CPA_STEP_MAX = 1.3862943611198906;   // ln 4
constexpr double CPA_STEP_FLAT = 0.69314718055994531;  // ln 2
constexpr int CPA_MAX_EVALS = 12;
// Where the caller evaluates the returned Cp itself (the refined choice), a
// step below CPA_STEP_FREE is taken without evaluating the density there:
// near the target the step is Newton's, whose error after it is of the
// order of its square (0.25 %), well below the stopping rule's 1 %.
constexpr double CPA_STEP_FREE = 0.05;
// The refined choice must end where E_p[S_L] meets its target (Ns - 1)/q
// within CPA_TARGET_TOL (the slope of ln Z_N within that share of Ns - 1): a
// window centred by a density far from the answer resolves it too coarsely
// for the steps to reach the maximum. Such a search is centred again at the
// Cp it reached, at most CPA_RECENTRE windows and CPA_WINDOW_EVALS
// evaluations in all, and otherwise left to the nodes.
constexpr double CPA_TARGET_TOL = 0.1;
constexpr int CPA_RECENTRE = 3;
constexpr int CPA_WINDOW_EVALS = 8;
// Picks that the tables fit exactly drive the chosen Cp towards 0 and the
// refined spreads with it (they scale as Cp), far below what the refinement
// resolves. The search is bounded below where the smallest spread, scaled
// from the window's centring density to the Cp tried, reaches the
// resolution; a slope still negative there floors the Cp at that bound.
// A nodal density whose spread along an axis is below CPA_COARSE node
// spacings is too coarse for its evidence: the nodal sum misses the volume
// term, which biases the chosen Cp high (1.4 times in the calibration).
constexpr double CPA_COARSE = 1.0;
// A chosen Cp above CPA_HIGH times the one the picks' errors imply (their
// stated variances, or a Cp given for them: "Cp=" not marked as a start by
// "Cps=1") points to model or table error, not pick noise; the chosen
// Cp of pure pick noise stays below it in 90 to 96 % of the calibration's
// refined events (its 84 % point is 1.3).
constexpr double CPA_HIGH = 1.5;
// With the model-error term the Cp of the data is the pick part beside the
// model part, which the data cannot tell apart: the prior holds that pick
// part up (mode 2: 1.6 times the noise's Cp on clean picks). The warning then
// asks whether the residuals at the answer's ml point exceed what the picks'
// errors plus the model error allow: the scale of the whole variance (pick
// part at the picks' errors, model part as set) that fits them, by the same
// closed form the plain choice starts from, against CPA_HIGH.
// M of a node whose residuals are all equal (exact data on exact tables) is
// 0 and ln M -infinite; it is floored here, which gives such nodes all the
// integrated density, the limit of M -> 0.
constexpr double CPA_MFLOOR = DBL_MIN;

const char *const CPA_ERR_NORM =
    "Cp from the data (Cpa=) needs the likelihood norm g or l (Ip=): the m and c norms have no "
    "closed-form normalisation over the data";
const char *const CPA_ERR_STATIONS = "Cp from the data (Cpa=) needs at least 3 stations";
const char *const CPA_WARN_COARSE =
    "Cp chosen on nodes coarser than the density: the choice is biased high; use the refinement (Lrf=1)";
const char *const CPA_WARN_HIGH =
    "Cp from the data is well above the picks' errors (the Cp of their stated variances): model or "
    "travel-time error, not pick noise?";
const char *const CPA_WARN_HIGH_GIVEN =
    "Cp from the data is well above the picks' errors (the Cp= given for them; Cps=1 marks it as a start "
    "only): model or travel-time error, not pick noise?";
const char *const CPA_WARN_HIGH_ME =
    "Cp from the data is well above the picks' errors plus the model error (the stated variances with Tef=, "
    "Tem=, TeM=): travel-time error beyond the term?";
const char *const CPA_WARN_HIGH_ME_GIVEN =
    "Cp from the data is well above the picks' errors plus the model error (the Cp= given for them with Tef=, "
    "Tem=, TeM=; Cps=1 marks it as a start only): travel-time error beyond the term?";
const char *const CPA_WARN_FLOOR =
    "Cp from the data below what the tables and the refinement resolve: floored where the spreads reach the "
    "refinement's resolution (h/125)";
const char *const CPA_WARN_COARSE_LEFT =
    "Cp chosen on nodes coarser than the density (the refinement's window did not settle it): the choice is "
    "biased high";
const char *const CPA_WARN_NODAL =
    "Nodal spreads (#E1-#E6) at the Cp chosen on the refinement's window are below the node spacing: read the "
    "refined spreads (#Qg-#Ql)";
const char *const CPA_WARN_WINDOW =
    "Cp from the data: the choice on the refinement's window did not reach E_p[S_L] = (Ns-1)/q; Cp chosen on "
    "the nodes";
const char *const CPA_WARN_STALL = "Cp from the data: the search did not settle; the best Cp found is used";

// One evaluated Cp: t = ln Cp, the slope and curvature of ln Z_N in t, ln Z_N.
struct Eval {
    double t, g, h, lnzn;
    double slmin;  // smallest S_L over the nodes (points) with density
    bool ok;
};

Eval make_eval(const Data *dat, const CpaFit *f, double t, double lnZ, double E, double V, double slmin)
{
    const double ns1 = dat->Ns - 1;
    Eval e;
    e.t = t;
    e.g = f->q * E - ns1;
    e.h = f->q * f->q * (V - E);
    e.lnzn = lnZ - ns1 * t - f->lnc;
    e.slmin = slmin;
    e.ok = std::isfinite(e.g) && std::isfinite(e.h) && std::isfinite(e.lnzn);
    return e;
}

// With the model-error term S_L is no longer M/Cp^q, so the slope and
// curvature of ln Z_N do not follow from the moments of S_L: they are taken
// from ln Z_N at t - CPA_ME_DT, t + CPA_ME_DT and t (central differences,
// the point itself evaluated last, so that the evaluator's state is that of
// t). The model part holds the likelihood up as Cp -> 0, where ln Z_N tends
// to a constant: a slope downwards flatter than CPA_ME_FLAT (Ns - 1) is a
// stationary point there (the picks' part negligible against the model's).
constexpr double CPA_ME_DT = 0.05;
constexpr double CPA_ME_FLAT = 0.01;

template <class F> Eval by_differences(F &ev, const Data *dat, double t)
{
    const Eval a = ev.at(t - CPA_ME_DT), b = ev.at(t + CPA_ME_DT);
    Eval e = ev.at(t);
    e.ok = e.ok && a.ok && b.ok;
    e.g = (b.lnzn - a.lnzn) / (2.0 * CPA_ME_DT);
    e.h = (b.lnzn - 2.0 * e.lnzn + a.lnzn) / (CPA_ME_DT * CPA_ME_DT);
    if (e.g < 0.0 && -e.g < CPA_ME_FLAT * (dat->Ns - 1)) e.g = 0.0, e.h = e.h < 0.0 ? e.h : -1.0;
    e.ok = e.ok && std::isfinite(e.g) && std::isfinite(e.h);
    return e;
}

void node_moments(const Data *dat, pdfA_fn prior, const double *pdf, double lnZ, double *E, double *V,
                  double *SLmin, uint64_t *at);

// The density of the joint record at exp(t), its ln Z and smallest misfit,
// and the node of smallest S_L (the likelihood's best node, whatever Cp).
struct NodeEval {
    const CpaDensity *dn;
    double lnZ, smin;
    uint64_t best;
    Eval operator()(double t) { return dn->dat->me.on ? by_differences(*this, dn->dat, t) : at(t); }
    Eval at(double t)
    {
        Data *dat = dn->dat;
        lnZ = dn->joint(dat, std::exp(t), &smin);
        double E, V, slmin;
        node_moments(dat, dn->prior, dat->psxyz.pdf, lnZ, &E, &V, &slmin, &best);
        return make_eval(dat, &dat->cfit, t, lnZ, E, V, slmin);
    }
};

// The density on the refinement's window around the refined ml point at
// exp(t): the choice made where the density is resolved. The window's
// spreads sd are those of its centring density at exp(tc), scaled to exp(t)
// (spreads grow as Cp; not with the model-error term, whose part keeps its
// width), so that each window starts near its final size.
struct WindowEval {
    const CpaDensity *dn;
    const double *ml, *sd;
    double tc;
    bool failed;
    Eval operator()(double t) { return dn->dat->me.on ? by_differences(*this, dn->dat, t) : at(t); }
    Eval at(double t)
    {
        const Data *dat = dn->dat;
        RefineStats st;
        double s[6];
        const double k = dat->me.on ? 1.0 : std::exp(t - tc);  // the model part keeps its width
        for (int a = 0; a < 6; a++) s[a] = a < 3 ? sd[a] * k : sd[a];
        if (dn->window(dn, std::exp(t), ml, s, &st) != 0) {
            failed = true;
            Eval e{};
            e.t = t;
            e.ok = false;
            return e;
        }
        return make_eval(dat, &dat->cfit, t, st.lnZ, st.E, st.V, st.slmin);
    }
};

// The Cp of the data under the posterior with Cp integrated out, from the
// mean of 1/M over the location: at a fixed position tau = Cp^-q has the
// Gamma density tau^(k-1) exp(-M tau), mean k/M, so E[Cp^-q] = k E[1/M] and
// the Cp reported is E[Cp^-q]^(-1/q).
double cp_of_minv(const Data *dat, double minv)
{
    const double q = dat->cfit.q, k = (dat->Ns - 1) / q;
    return std::pow(k * minv, -1.0 / q);
}

// The closed-form start from an evaluation: Cp^q = q M_min/(Ns - 4), M_min
// = S_L,min Cp^q; none for Ns <= 4 or M_min = 0 (e stays the start).
double closed_start(const Data *dat, const CpaFit *f, const Eval &e)
{
    if (dat->Ns <= 4 || !(e.slmin > 0.0)) return e.t;
    const double lnM = std::log(e.slmin) + f->q * e.t;
    return (std::log(f->q / (dat->Ns - 4)) + lnM) / f->q;
}

// The closed-form step from an evaluation e: the root of M_min/Cp^q + c =
// (Ns - 1)/q with M_min = S_L,min Cp^q and c = E_p[S_L] - S_L,min measured
// at e. -infinity for M_min = 0 (picks fitted exactly: no finite maximum),
// NaN where c alone reaches the target (no root).
double model_step(const Data *dat, const CpaFit *f, const Eval &e)
{
    const double target = (dat->Ns - 1) / f->q, E = (e.g + (dat->Ns - 1)) / f->q;
    const double room = target - (E - e.slmin);
    if (!(room > 0.0)) return NAN;
    if (!(e.slmin > 0.0)) return -HUGE_VAL;
    return (std::log(e.slmin) + f->q * e.t - std::log(room)) / f->q;
}

// Safeguarded search in t from evaluation e (which ev made last), with at
// most budget evaluations counted in *evals: each step the closed-form one
// (model_step) while the slope is off its target by more than
// CPA_TARGET_TOL; near it, or where the closed form has no root, a Newton
// step -g/h while ln Z_N is concave, a fixed uphill step where it is not, at
// most CPA_STEP_MAX; and bisection inside the bracket [lo, hi] that the
// slopes seen so far narrow. No step goes below floor; a slope still
// negative at floor ends the search there (*at_floor set). Stops at an
// evaluated t whose step is below CPA_STEP_STOP, so the evaluator's state is
// that of the returned point; when the search does not settle the best
// point seen is evaluated again.
// With free_last a step below CPA_STEP_FREE ends the search at the stepped
// t, unevaluated (its slope and curvature are those of the point before).
template <class F>
Eval search(F &ev, Eval e, double lo, double hi, double floor, int budget, int *evals, int *conv, bool free_last,
            int *at_floor)
{
    const Data *dat = ev.dn->dat;
    Eval best = e;
    if (lo < floor) lo = floor;
    *conv = 0;
    *at_floor = 0;
    for (;;) {
        if (!e.ok) break;
        if (e.lnzn > best.lnzn || !best.ok) best = e;
        if (e.g <= 0.0 && e.t <= floor) {
            *conv = *at_floor = 1;  // the maximum lies below what can be resolved
            return e;
        }
        if (e.g > 0.0 && e.t > lo) lo = e.t;
        if (e.g <= 0.0 && e.t < hi) hi = e.t;
        // Near the target Newton's step, whose curvature holds the change of
        // the volume term with Cp that the closed form leaves out.
        // With the model-error term S_L is not M/Cp^q: no closed form.
        const bool near = e.h < 0.0 && std::fabs(e.g) <= CPA_TARGET_TOL * (dat->Ns - 1);
        double tn = near || dat->me.on ? NAN : model_step(dat, &dat->cfit, e);
        if (std::isnan(tn)) {
            double s = e.h < 0.0 ? -e.g / e.h : (e.g > 0.0 ? CPA_STEP_FLAT : -CPA_STEP_FLAT);
            if (s > CPA_STEP_MAX) s = CPA_STEP_MAX;
            if (s < -CPA_STEP_MAX) s = -CPA_STEP_MAX;
            tn = e.t + s;
        }
        if (tn < floor) tn = floor;
        if (!(tn >= lo && tn < hi) && std::isfinite(lo) && std::isfinite(hi)) tn = 0.5 * (lo + hi);
        if (!std::isfinite(tn)) tn = e.t + (e.g > 0.0 ? CPA_STEP_FLAT : -CPA_STEP_FLAT);
        if (std::fabs(tn - e.t) < CPA_STEP_STOP || (free_last && std::fabs(tn - e.t) < CPA_STEP_FREE)) {
            *conv = 1;
            if (free_last) e.t = tn;
            if (e.g <= 0.0 && e.t <= floor) *at_floor = 1;
            return e;
        }
        if (*evals >= budget) break;
        e = ev(tn);
        ++*evals;
    }
    if (best.ok && best.t != e.t) {
        e = ev(best.t);
        ++*evals;
    }
    return e;
}

// Standard deviation of ln Cp from the curvature at e (0 where ln Z_N is
// not concave there).
double sigma_lncp(const Eval &e) { return e.h < 0.0 ? 1.0 / std::sqrt(-e.h) : 0.0; }

// The a priori misfit of node n by the norm prior.
inline double prior_at(const Data *dat, pdfA_fn prior, unsigned long n)
{
    const double ta[3] = {dat->xa, dat->ya, dat->za}, c[3] = {dat->cme, dat->cme, dat->cmz};
    const double x[3] = {dat->xg[dat->ix[n]], dat->yg[dat->iy[n]], dat->zg[dat->iz[n]]};
    return prior(3, ta, x, c);
}

// Weighted running mean and sum of squared deviations (West's update), merged
// per node block in block order (Chan's formula): stable where E_p[S_L] is
// large against its spread.
struct WMoments {
    double w = 0.0, mean = 0.0, m2 = 0.0;
    void add(double x, double wt)
    {
        w += wt;
        const double d = x - mean;
        mean += wt / w * d;
        m2 += wt * d * (x - mean);
    }
    void merge(const WMoments &o)
    {
        if (o.w == 0.0) return;
        const double W = w + o.w, d = o.mean - mean;
        mean += d * o.w / W;
        m2 += o.m2 + d * d * w * o.w / W;
        w = W;
    }
};

// The stated pick errors as a Cp of the norm in effect: the rms of the
// stations' standard deviations sqrt(cd) times sqrt(2 Ns/(Ns - 1)) (norm g,
// the Cp whose likelihood is that Gaussian) or Ns/(sqrt(pi) (Ns - 1)) (norm
// l, the Cp whose E[S_L] matches Gaussian errors).
double stated_cp(const Data *dat)
{
    double s = 0.0;
    for (int i = 0; i < dat->Ns; i++) s += dat->cd[i];
    const double sig = std::sqrt(s / dat->Ns), ns = dat->Ns;
    if (dat->cfit.q == 2.0) return sig * std::sqrt(2.0 * ns / (ns - 1.0));
    return sig * ns / (std::sqrt(M_PI) * (ns - 1.0));
}

// The scale lambda of the whole variance that fits the implied origin times
// u (Ns values: an arrival's travel time is to - u) with the pick part at Cp
// ref and the model part as set: the data part A of the misfit S_L (without
// its normalisation) falls as lambda^-q when every variance is scaled by
// lambda^2, and the largest evidence of a density Gaussian in the three
// coordinates puts A/lambda^q at (Ns - 1)/q less its volume term 3/q, so
//   lambda^q = q A/(Ns - 4),
// the plain choice's closed form Cp^q = q M_min/(Ns - 4) over ref^q where the
// model error is 0. The g form's A is half the weighted sum of squares about
// the weighted mean origin time (weights 1/(v0 + e^2), v0 = ref^2 (Ns -
// 1)/(2 Ns)), the l form's the pair sum of |u_i - u_k|/(ref^2 + e_i^2 +
// e_k^2)^(1/2) over Ns - 1. NaN with Ns <= 4, where the location takes up
// every degree of freedom of the residuals.
double whole_scale(const Data *dat, const double *u, double ref)
{
    const int ns = dat->Ns;
    if (ns <= 4) return NAN;
    const ModErr *me = &dat->me;
    const double *to = dat->to;
    double A = 0.0;
    if (dat->cfit.q == 2.0) {
        const double v0 = ref * ref * (ns - 1.0) / (2.0 * ns);
        double W = 0.0, Wu = 0.0;
        for (int s = 0; s < ns; s++) {
            const double e = me_error(me, to[s] - u[s]), w = 1.0 / (v0 + e * e);
            W += w, Wu += w * (u[s] - u[0]);  // relative to the first: epoch times would lose the residuals
        }
        const double ubar = Wu / W;
        for (int s = 0; s < ns; s++) {
            const double e = me_error(me, to[s] - u[s]), d = u[s] - u[0] - ubar;
            A += 0.5 * d * d / (v0 + e * e);
        }
        return std::sqrt(2.0 * A / (ns - 4.0));
    }
    for (int i = 0; i < ns; i++) {
        const double ei = me_error(me, to[i] - u[i]);
        for (int k = i + 1; k < ns; k++) {
            const double ek = me_error(me, to[k] - u[k]);
            A += std::fabs(u[i] - u[k]) / std::sqrt(ref * ref + ei * ei + ek * ek);
        }
    }
    return A / (ns - 1.0) / (ns - 4.0);
}

// The likelihood norm like at scale 1 at every node into L, by its block
// kernel (per node by its reference form where the plan gets no memory):
// (Ns - 1) M, without a division by Cp.
void like_unit_scale(const Data *dat, const LikeNorm *like, double *L)
{
    const unsigned long Ng = dat->Ng;
    HlkPlan *pl = hlk_like_plan(like->kind, dat->Ns, dat->tt, 1.0, omp_get_max_threads(), nullptr);
#pragma omp parallel num_threads(X_omp_team(Ng, hlk_node_work(dat->Ns)))  // contiguous node blocks; each thread writes only its own nodes
    {
        uint64_t lo, hi;
        X_thread_block(Ng, &lo, &hi);
        const int tid = omp_get_thread_num();
        double Lb[HLK_BLOCK];
        for (uint64_t n0 = lo; n0 < hi; n0 += HLK_BLOCK) {
            const int nb = (int)(hi - n0 < (uint64_t)HLK_BLOCK ? hi - n0 : HLK_BLOCK);
            if (pl) hlk_like_block(pl, tid, n0, nb, Lb);
            else
                for (int b = 0; b < nb; b++) Lb[b] = like->ref(dat, n0 + b, 1.0);
            for (int b = 0; b < nb; b++) L[n0 + b] = Lb[b];
        }
    }
    hlk_like_free(pl, nullptr);
}

}  // namespace

int cpa_factor(char ip, int Ns, double *lnc, double *q)
{
    if (Ns < 3) return 1;
    const double ns = Ns, ns1 = Ns - 1;
    if (ip == 'g') {
        *q = 2.0;
        *lnc = 0.5 * ns1 * std::log(M_PI * ns1 / ns);
        return 0;
    }
    if (ip == 'l') {
        *q = 1.0;
        *lnc = 0.5 * std::log(ns) + ns1 * std::log(ns1) - std::lgamma(ns);
        return 0;
    }
    return 1;
}

void cpa_moments(const Data *dat, pdfA_fn prior, const double *pdf, double lnZ, double *E, double *V,
                 double *SLmin)
{
    uint64_t at;
    node_moments(dat, prior, pdf, lnZ, E, V, SLmin, &at);
}

namespace {

// Block partial of node_moments: the weighted moments of S_L and the
// block's smallest S_L with its first node.
struct MomPart {
    WMoments m;
    double smin;
    uint64_t at;
};

// cpa_moments, and the node *at of the smallest S_L (the first of equal
// ones; Ng when no node has density). Moments and minima are taken over
// the fixed node blocks of X_sum_blocks and merged in block order.
void node_moments(const Data *dat, pdfA_fn prior, const double *pdf, double lnZ, double *E, double *V,
                  double *SLmin, uint64_t *at)
{
    const unsigned long Ng = dat->Ng;
    MomPart all{WMoments{}, HUGE_VAL, Ng};
    const XSumBlocks B = X_sum_blocks(Ng);
    MomPart slot[X_SUM_MAXBLK];
#pragma omp parallel num_threads(X_omp_team(Ng, X_WORK_EXP))  // whole fixed node blocks per thread; partials merged in block order
    {
        const MomPart t = X_sum_in_blocks(
            B, slot, all,
            [&](uint64_t n0, uint64_t n1) {
                MomPart b{WMoments{}, HUGE_VAL, Ng};
                for (uint64_t n = n0; n < n1; n++) {
                    const double p = pdf[n];
                    if (!(p > 0.0)) continue;
                    // p = exp(-S)/Z, so S = -ln p - ln Z and S_L = S - A.
                    const double sl = -std::log(p) - lnZ - prior_at(dat, prior, n);
                    b.m.add(sl, p);  // the weight p dv without dv, which cancels (and could round p to 0)
                    if (sl < b.smin) b.smin = sl, b.at = n;
                }
                return b;
            },
            [](MomPart &a, const MomPart &b) {
                a.m.merge(b.m);
                if (b.smin < a.smin) a.smin = b.smin, a.at = b.at;
            });
        if (omp_get_thread_num() == 0) all = t;
    }
    *E = all.m.mean;
    *V = all.m.w > 0.0 ? all.m.m2 / all.m.w : 0.0;
    *SLmin = all.smin;
    *at = all.at;
}

// The lower bound of the refined search: the t where the smallest spread
// sd, of the window's centring density at tc and scaled as Cp, reaches the
// refinement's resolution along an axis the grid spans; -infinity without one.
double floor_of(const CpaDensity *dn, const double *sd, double tc)
{
    double tf = -HUGE_VAL;
    for (int a = 0; a < 3; a++)
        if (dn->res[a] > 0 && dn->win->N[a] > 1 && sd[a] > 0) tf = std::fmax(tf, tc + std::log(dn->res[a] / sd[a]));
    return tf;
}

// With the refinement ("Lrf=1") the choice is made on the refinement's
// window. The nodal density at the given Cp (e0) gives the closed-form start
// t1 and the likelihood's best node from; the refinement at exp(t1), started
// there, gives the ml point and spreads that centre the window; the
// closed-form steps on the window's density give the Cp, bounded below by
// the resolution floor, and the joint record is evaluated there. A search
// that ends off its target is centred again at the Cp it reached. Left to
// the nodes, with the joint record still that of e0, when the refinement
// finds no answer or no window meets the target.
bool refine_choice(const CpaDensity *dn, NodeEval &ev, const Eval &e0, double t1, const double *from, Eval *e,
                   int *evals, int *conv)
{
    Data *dat = dn->dat;
    const double ns1 = dat->Ns - 1;
    double ml[3], sd[6], start[3] = {from[0], from[1], from[2]};
    double tc = t1;  // the Cp that centres the window and starts its search
    int wevals = 0;
    double glast = 0.0;
    for (int round = 0; round < CPA_RECENTRE && wevals < CPA_WINDOW_EVALS; round++) {
        if (dn->centre(dn, std::exp(tc), start, std::exp(tc - e0.t), ml, sd) != 0) return false;
        // With the model-error term the spreads keep its width: no floor.
        const double tf = dat->me.on ? -HUGE_VAL : floor_of(dn, sd, tc);
        WindowEval we{dn, ml, sd, tc, false};
        Eval w = we(std::fmax(tc, tf));
        ++wevals;
        int at_floor = 0;
        if (w.ok) w = search(we, w, tf, HUGE_VAL, tf, CPA_WINDOW_EVALS, &wevals, conv, true, &at_floor);
        dat->cfit.wevals = wevals;
        if (we.failed || !w.ok) return false;
        if (at_floor || std::fabs(w.g) <= CPA_TARGET_TOL * ns1) {
            dat->cfit.refined = 1;
            if (at_floor) {
                char item[96];
                std::snprintf(item, sizeof item, "Cp %.4g, where E_p[S_L] is %.3g against %.3g", std::exp(w.t),
                              (w.g + ns1) / dat->cfit.q, ns1 / dat->cfit.q);
                X_warning(CPA_WARN_FLOOR, item);
            }
            ev(w.t);
            ++*evals;
            *e = w;
            return true;
        }
        tc = w.t;
        for (int a = 0; a < 3; a++) start[a] = ml[a];
        glast = w.g;
    }
    char item[96];
    std::snprintf(item, sizeof item, "E_p[S_L] %.3g against %.3g", (glast + ns1) / dat->cfit.q, ns1 / dat->cfit.q);
    X_warning(CPA_WARN_WINDOW, item);
    *conv = 0;
    return false;
}

}  // namespace

int cpa_choose(const CpaDensity *dn)
{
    Data *dat = dn->dat;
    CpaFit *f = &dat->cfit;
    NodeEval ev{dn, 0.0, 0.0, 0};
    const double t0 = std::log(dat->cp);
    const Eval e0 = ev(t0);
    int evals = 1, conv = 0, at_floor = 0;
    const double t1 = e0.ok ? closed_start(dat, f, e0) : t0;
    // With the refinement the nodal density at the given Cp only starts the
    // choice on the refinement's window; without it (or where the window
    // finds nothing) the search runs on the nodes, from the closed form.
    Eval e = e0;
    bool refined = false;
    if (dn->centre && e0.ok && ev.best < dat->Ng) {
        const double from[3] = {dat->xg[dat->ix[ev.best]], dat->yg[dat->iy[ev.best]], dat->zg[dat->iz[ev.best]]};
        refined = refine_choice(dn, ev, e0, t1, from, &e, &evals, &conv);
    }
    if (!refined) {
        double lo = -HUGE_VAL, hi = HUGE_VAL;
        if (e0.ok) (e0.g > 0.0 ? lo : hi) = t0;
        if (e0.ok && std::fabs(t1 - t0) >= CPA_STEP_STOP) {
            e = ev(t1);
            evals++;
        }
        e = search(ev, e, lo, hi, -HUGE_VAL, CPA_MAX_EVALS, &evals, &conv, false, &at_floor);
        if (!e.ok) {
            // No usable density at any Cp tried: locate at the given Cp.
            e = ev(t0);
            evals++;
        }
    }
    if (!conv) X_warning(CPA_WARN_STALL, "Cpa=1");
    f->evals = evals;
    f->conv = conv;
    f->cp = std::exp(e.t);
    f->slc = sigma_lncp(e);
    f->lnzn = e.lnzn;
    f->es = (e.g + (dat->Ns - 1)) / f->q;
    dat->cpc = f->cp;
    Pdf *p = &dat->psxyz;
    p->Z = ev.lnZ;
    p->Sa = ev.smin;
    return 0;
}

namespace {

// Block partial of cpa_integrated_me, and the blocks' merged sums.
struct LnCpPart {
    double smin, w, et;  // the block's smallest S; sums of exp(smin - S) and of its products with ln Cp
};
struct LnCpSum {
    double smin;     // smallest S so far
    double sref;     // the S the weights are taken against
    double w, et;    // sums of exp(sref - S) and of its products with ln Cp
};

// Cp integrated out with the model-error term: each node's misfit by the
// model part's integral over Cp (me_integrated_node; the pick part alone has
// no closed form once the pair scales differ), and the Cp of the data as
// exp E[ln Cp] (E[Cp^-q] has no finite value there: the prior leaves weight
// near Cp = 0). The weights of E[ln Cp] are the nodes' exp(-S) against each
// block's running minimum, rescaled when it falls; the fixed node blocks of
// X_sum_blocks are merged in block order, and so is Q.
double cpa_integrated_me(const Data *dat, pdfA_fn prior, double *pdf, double *smin, double *cpd)
{
    const unsigned long Ng = dat->Ng;
    const double dv = dat->dx * dat->dy * dat->dz;
    LnCpSum sum{HUGE_VAL, HUGE_VAL, 0.0, 0.0};
    double Q = 0.0;
    const XSumBlocks B = X_sum_blocks(Ng);
    LnCpPart slot[X_SUM_MAXBLK];
    double qslot[X_SUM_MAXBLK];
#pragma omp parallel num_threads(X_omp_team(Ng, 64 * hlk_node_work(dat->Ns)))  // whole fixed node blocks per thread; partials merged in block order
    {
        uint64_t b0, b1, lo, hi;
        X_sum_thread(B, &b0, &b1, &lo, &hi);
        const LnCpSum t = X_sum_in_blocks(
            B, slot, sum,
            [&](uint64_t n0, uint64_t n1) {
                LnCpPart b{HUGE_VAL, 0.0, 0.0};
                for (uint64_t n = n0; n < n1; n++) {
                    double et = 0.0;
                    const double S = prior_at(dat, prior, n) +
                                     me_integrated_node(&dat->me, dat->ip, dat->Ns, dat->to, dat->tt, n, &et);
                    pdf[n] = S;
                    if (S < b.smin) {
                        const double r = std::exp(S - b.smin);  // 0 on the first finite node
                        b.w *= r, b.et *= r, b.smin = S;
                    }
                    const double w = std::exp(b.smin - S);
                    if (w > 0.0) b.w += w, b.et += w * et;
                }
                return b;
            },
            [](LnCpSum &a, const LnCpPart &b) {
                if (b.smin < a.smin) a.smin = b.smin;
                if (!(b.w > 0.0)) return;
                if (b.smin < a.sref) {
                    const double r = std::exp(b.smin - a.sref);
                    a.w *= r, a.et *= r, a.sref = b.smin;
                }
                const double r = std::exp(a.sref - b.smin);
                a.w += b.w * r, a.et += b.et * r;
            });
        const double sm = t.smin;
        const double Qt = X_sum_in_blocks(
            B, qslot, 0.0,
            [&](uint64_t n0, uint64_t n1) { return hlk_weights<false>(pdf, n0, n1, sm); },
            [](double &a, double lq) { a += lq; });
        if (omp_get_thread_num() == 0) sum = t, Q = Qt;
        const double norm = dv * Qt;
        for (uint64_t n = lo; n < hi; n++) pdf[n] /= norm;
    }
    const double Smin = sum.smin;
    *smin = Smin;
    *cpd = std::exp(sum.et / sum.w);
    return std::log(dv * Q) - Smin;
}

}  // namespace

double cpa_integrated_misfit(double k, double SL) { return k * std::log(SL < CPA_MFLOOR ? CPA_MFLOOR : SL); }

double cpa_integrated(const Data *dat, pdfA_fn prior, const LikeNorm *like, double *pdf, double *smin,
                      double *cpd)
{
    if (dat->me.on) return cpa_integrated_me(dat, prior, pdf, smin, cpd);
    const unsigned long Ng = dat->Ng;
    const double dv = dat->dx * dat->dy * dat->dz;
    const double dns1 = dat->Ns - 1, k = dns1 / dat->cfit.q;
    like_unit_scale(dat, like, pdf);
    double Smin = HUGE_VAL, Q = 0.0, Qinv = 0.0;
    const XSumBlocks B = X_sum_blocks(Ng);
    struct QPart {
        double q, inv;  // sums of q and of q / M over a block
    } slot[X_SUM_MAXBLK];
#pragma omp parallel num_threads(X_omp_team(Ng, X_WORK_EXP))  // whole fixed node blocks per thread; minimum combined in thread order, sums in block order
    {
        uint64_t b0, b1, lo, hi;
        X_sum_thread(B, &b0, &b1, &lo, &hi);
        double lmin = HUGE_VAL;
        for (uint64_t n = lo; n < hi; n++) {
            const double S = prior_at(dat, prior, n) + cpa_integrated_misfit(k, pdf[n] / dns1);
            pdf[n] = S;
            lmin = S < lmin ? S : lmin;  // strict: a NaN never replaces a value
        }
        X_in_thread_order([&](int) {
            if (lmin < Smin) Smin = lmin;
        });
        const double sm = Smin;
        const QPart t = X_sum_in_blocks(
            B, slot, QPart{0.0, 0.0},
            [&](uint64_t n0, uint64_t n1) {
                QPart b{0.0, 0.0};
                for (uint64_t n = n0; n < n1; n++) {
                    const double S = pdf[n], qn = std::exp(sm - S);
                    pdf[n] = qn;
                    b.q += qn;
                    if (qn > 0.0) b.inv += qn * std::exp(-(S - prior_at(dat, prior, n)) / k);  // q / M
                }
                return b;
            },
            [](QPart &a, const QPart &b) {
                a.q += b.q;
                a.inv += b.inv;
            });
        if (omp_get_thread_num() == 0) Q = t.q, Qinv = t.inv;
        const double norm = dv * t.q;
        for (uint64_t n = lo; n < hi; n++) pdf[n] /= norm;
    }
    *smin = Smin;
    *cpd = cp_of_minv(dat, Qinv / Q);
    return std::log(dv * Q) - Smin;
}

int cpa_joint(const CpaDensity *dn)
{
    Data *dat = dn->dat;
    CpaFit *f = &dat->cfit;
    std::memset(f, 0, sizeof *f);
    dat->cpc = 0.0;
    const int ie = dat->par ? dat->par->ie : 0;
    if (dat->Ns < 3) {
        X_error(ie, CPA_ERR_STATIONS);
        return 1;
    }
    if (cpa_factor(dat->ip, dat->Ns, &f->lnc, &f->q)) {
        X_error(ie, CPA_ERR_NORM);
        return 1;
    }
    f->cp0 = dat->cp;
    if (dat->cpa == 1) return cpa_choose(dn);
    Pdf *p = &dat->psxyz;
    double smin = 0.0, cpd = 0.0;
    p->Z = cpa_integrated(dat, dn->prior, dn->like, p->pdf, &smin, &cpd);
    if (dat->pcf) dat->pcf_nodes = dat->Ng;  // Cp integrated out: every node
    p->Sa = smin;
    p->F = 0.0;  // the density does not depend on Cp
    const double k = (dat->Ns - 1) / f->q;
    f->cp = cpd;
    f->lnzn = p->Z + std::lgamma(k) - std::log(f->q) - f->lnc;
    f->evals = 1;
    f->conv = 1;
    return 0;
}

void cpa_finish(const CpaDensity *dn)
{
    Data *dat = dn->dat;
    const CpaFit *f = &dat->cfit;
    const double ns1 = dat->Ns - 1;
    if (dat->CpN > 0 && !dat->Czn) dat->Czn = (double *)X_alloc((size_t)dat->CpN, sizeof(double), &dat->mem);
    for (int i = 0; dat->Czn && i < dat->CpN; i++) {
        const CPS *r = &dat->Cps[i];
        dat->Czn[i] = r->Z - ns1 * std::log(r->Cp) - f->lnc;
    }
    // With the refinement Cp integrated out takes its Cp of the data from
    // the refinement's window, where the density is resolved.
    RefineStats st;
    if (dat->cpa == 2 && !dat->me.on && dn->window && dat->psr.TT_mll &&
        dn->window(dn, 0.0, dat->psr.mll, dat->psr.var, &st) == 0)
        dat->cfit.cp = cp_of_minv(dat, st.minv);
    char item[160];
    if (dat->cpa == 1) {
        const double h[3] = {dat->dx, dat->dy, dat->dz};
        const int N[3] = {dat->Nx, dat->Ny, dat->Nz};
        double r = HUGE_VAL;
        for (int a = 0; a < 3; a++)
            if (N[a] > 1 && dat->psxyz.var[a] / h[a] < r) r = dat->psxyz.var[a] / h[a];
        if (r < CPA_COARSE) {
            std::snprintf(item, sizeof item, "smallest spread %.3g node spacings", r);
            // Chosen on the window, the Cp is right but the nodes cannot
            // hold a density that narrow: their spreads are marked. Left to
            // the nodes by the window, the run has the refinement already.
            X_warning(f->refined ? CPA_WARN_NODAL : dn->centre ? CPA_WARN_COARSE_LEFT : CPA_WARN_COARSE, item);
        }
    }
    // The picks' errors are known where Fdi=1 or the phase format (Fdi=2)
    // state a variance per pick, else where the user gave Cp= for them (not
    // the default, and not marked by Cps=1 as only the search's start).
    const bool stated = dat->par && (dat->par->fdi == 1 || dat->par->fdi == 2);
    const bool given = !stated && dat->cpg && !dat->cps;
    const double ref = stated ? stated_cp(dat) : f->cp0;
    if (dat->me.on) {
        // The refined answer's ml point where there is one, else the nodal.
        const double *u = dat->psr.TT_mll ? dat->psr.TT_mll : dat->psxyz.TT_mll;
        const double lam = (stated || given) && u ? whole_scale(dat, u, ref) : NAN;
        dat->cfit.lam = lam;
        if (lam > CPA_HIGH && std::isfinite(lam)) {
            if (stated)
                std::snprintf(item, sizeof item,
                              "the residuals ask for %.3g times the errors' scale (picks' Cp %.4g, Fdi=%d)", lam,
                              ref, dat->par->fdi);
            else
                std::snprintf(item, sizeof item, "the residuals ask for %.3g times the errors' scale (Cp= %.4g given)",
                              lam, ref);
            X_warning(stated ? CPA_WARN_HIGH_ME : CPA_WARN_HIGH_ME_GIVEN, item);
        }
        return;
    }
    const double ratio = f->cp / ref;
    // A ratio beyond the doubles (a Cp given far below any time) is left to
    // the last check, which refuses the run's infinite #K3.
    if ((stated || given) && ratio > CPA_HIGH && std::isfinite(ratio)) {
        if (stated)
            std::snprintf(item, sizeof item, "Cp %.4g is %.3g times the Cp %.4g of the stated pick errors (Fdi=%d)",
                          f->cp, ratio, ref, dat->par->fdi);
        else
            std::snprintf(item, sizeof item, "Cp %.4g is %.3g times the Cp= %.4g given", f->cp, ratio, ref);
        X_warning(stated ? CPA_WARN_HIGH : CPA_WARN_HIGH_GIVEN, item);
    }
}

double cpa_mem_need(const Data *dat)
{
    if (!dat->cpa) return 0.0;
    return dat->ext ? CP_MAX_NUM * (double)sizeof(double) : 0.0;  // ln Z_N of the scan rows
}
