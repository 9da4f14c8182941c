// Calibration of Cp from the data ("Cpa=") over seeded synthetic events: the
// chosen Cp against the Cp of the true pick noise, and how often the truth lies
// inside the 68 % and 95 % highest-density regions (mode 1 and mode 2), the
// reported ellipsoids and the regions of the X-Y marginal.
// Exports Config, Result and Study; builds on pdf_grid.h and
// examples/synth_event.h only. Shared by bench/cpa_calib_bench.cpp (the study)
// and tests/cpa_test.cpp (a small case).
//
// The station layout and its travel-time tables are made once per
// configuration and reused for every event; each event only draws its source
// and its picks. The test runs a small fast case with a loose bound.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../examples/synth_event.h"
#include "pdf_grid.h"

namespace calib {

struct Config {
    const char *name;
    int nx, ny, nz;    // grid nodes
    double h;          // node spacing [km]
    int ns;            // surface stations
    double v;          // true velocity [km/s]
    double vel_err;    // the tables' velocity is v (1 + vel_err)
    double sigma;      // pick noise [s]: the standard deviation (Gaussian) or the l norm's Cp
    char ip;           // likelihood norm
    int l_noise;       // 1: noise drawn from the l norm's own distribution at Cp = sigma
    int refine;        // 1: the refinement ("Lrf=1"), regions on its window
    int events;
    unsigned seed;
    int given = 0;         // 1: located once at the Cp of the true noise ("Cpa=0"), not by modes 1 and 2
    double me_frac = 0.0;  // the model-error term "Tef=" (0: off); with modes 1 and 2 refined rows only
    int mode1 = 0;         // 1: located with the chosen Cp ("Cpa=1") only
    int mode2 = 0;         // 1: located with Cp integrated out ("Cpa=2") only
};

struct Result {
    int events = 0;
    std::vector<double> ratio;  // chosen Cp / Cp of the true noise (mode 1)
    std::vector<double> ratio2; // Cp of the data / Cp of the true noise (mode 2, #K2)
    std::vector<double> evals;  // nodal density evaluations of mode 1
    std::vector<double> wevals; // window density evaluations of mode 1 (refined)
    int in68[2] = {0, 0}, in95[2] = {0, 0};  // truth inside the regions, modes 1 and 2
    std::vector<double> err[2];              // ml error [km], modes 1 and 2
    // the "well above" warning against the picks' stated errors (Fdi=1, the
    // true noise's variance per arrival), modes 1 and 2; and against a low
    // start given as Cp= (a fifth of the true noise's Cp), taken as the
    // picks' error and marked by Cps=1 as only the search's start
    int warn_high[2] = {0, 0}, warn_coarse = 0;
    int warn_low_given[2] = {0, 0}, warn_low_start[2] = {0, 0};
    // with the model-error term: the scale of the whole variance that fits
    // the residuals against the stated errors (the warning's figure), modes 1 and 2
    std::vector<double> lam[2];
    // truth inside the reported confidence ellipsoids ("Rgn=1": chi-square
    // radii in mode 1, Student t in mode 2), modes 1 and 2; and mode 2's
    // covariance read with the chi-square radii
    int ein68[2] = {0, 0}, ein95[2] = {0, 0}, gin68 = 0, gin95 = 0;
    int cin68 = 0, cin95 = 0;  // given Cp: the truth inside the chi-square ellipsoids
    std::vector<double> m2[2];  // squared Mahalanobis distance of the truth from the answer, modes 1 and 2
    std::vector<double> shells;  // tail shells of the refined window of mode 2 ("Cpa=2")
    // truth inside the 68 % and 95 % highest-density regions of the X-Y
    // marginal: refined ("-W", the window's), modes 1 and 2 or the given Cp
    // (index 0); and the nodal marginal of the same density beside it
    int xin68[2] = {0, 0}, xin95[2] = {0, 0}, nin68[2] = {0, 0}, nin95[2] = {0, 0};
    // mode 1: the truth inside its ellipsoids read with chi-square radii, and
    // with p F(p, nu) radii on nu = 2 (Ns - 1)/q - 3 (the F form's Ns - 4
    // for the g norm; the earlier reading of the l norm's)
    int kin68 = 0, kin95 = 0, fin68 = 0, fin95 = 0;
    // mode 1: the truth inside the refined X-Y regions drawn at the F mass
    // levels of 68 % and 95 % (xy_f_level), as the plot tool draws them
    int xfin68 = 0, xfin95 = 0;
    // mode 1: the truth inside the nodal X-Y regions at the same F mass
    // levels, as the plot tool draws the node maps' own regions
    int nfin68 = 0, nfin95 = 0;
    // refined: the truth inside the ellipsoids whose radii hold the shares
    // of the refined posterior's mass that rgn_mass_levels gives (the given
    // Cp, modes 1 and 2: for mode 1 the F mass levels on the F form's nu),
    // and for mode 1 those holding the nominal shares
    int min68[3] = {0, 0, 0}, min95[3] = {0, 0, 0}, mnom68 = 0, mnom95 = 0;
};

// The truth at squared distance m2 inside the refined ellipsoids of the
// mass reading at the shares lev, refined again from the node answer of d
// at scale cp (the same window, the radii into rf): counts into in68, in95.
inline void count_mass(const Data &d, double cp, const double (*lev)[3], double m2, int *in68, int *in95)
{
    std::vector<double> arr(4 * (size_t)d.Ns);
    Pdf p{};
    p.TT_mll = arr.data(), p.TT_avr = p.TT_mll + d.Ns, p.rmll = p.TT_avr + d.Ns, p.ravr = p.rmll + d.Ns;
    Refined rf{};
    const RefineIn win = refine_view_of(d);
    if (refine_point(&win, cp, d.psxyz.mll, d.psxyz.var, &p, &rf, nullptr, lev) != 0 || !rf.mass) return;
    *in68 += m2 <= rf.r2[0][0];
    *in95 += m2 <= rf.r2[1][0];
}

// The Gaussian 2-D mass inside the squared radius 2 F(2, nu)^-1(p), the F
// quantile of 2 numerator degrees of freedom in closed form: the mass level
// of the region of nominal level p when the scale is estimated on nu.
inline double xy_f_level(double p, double nu)
{
    return -std::expm1(-0.5 * nu * std::expm1(-2.0 / nu * std::log1p(-p)));
}

// The share of the nodal X-Y marginal's mass in cells denser than the cell
// of the node nearest to (u, v): the regions as the plot tool draws them on
// the nodes, cell by cell.
inline double nodal_xy_level(const RefMarg &nodes, double u, double v)
{
    const long i = std::lround((u - nodes.x0[0]) / nodes.s[0]), j = std::lround((v - nodes.x0[1]) / nodes.s[1]);
    if (i < 0 || j < 0 || i >= nodes.n[0] || j >= nodes.n[1]) return 1.0;
    const double *p = nodes.p2[RM_XY];
    const double at = p[i + (long)nodes.n[0] * j];
    double above = 0.0, total = 0.0;
    for (long c = 0; c < (long)nodes.n[0] * nodes.n[1]; c++) {
        total += p[c];
        if (p[c] > at) above += p[c];
    }
    return above / total;
}

// The truth's place in the X-Y marginal of the nodal density and, with the
// refinement, of the window's (mg, filled): each region holds it when the
// mass of the cells denser than the marginal at its X-Y is below the level.
// The nodal marginal is the same sum over Z of the nodes as a lattice, read
// at the nearest node; the refined one between its points, as contoured.
// With nu > 0 both regions also at the F mass levels (xy_f_level).
inline void count_xy(const Data &d, const RefMarg *mg, const double *truth, int m, Result *r, double nu)
{
    RefMarg nodes{};
    const int n[3] = {d.Nx, d.Ny, d.Nz};
    const double x0[3] = {d.xm, d.ym, d.zm}, s[3] = {d.dx, d.dy, d.dz};
    if (rm_fill(&nodes, n, x0, s, d.psxyz.pdf) == 0) {
        const double level = nodal_xy_level(nodes, truth[0], truth[1]);
        r->nin68[m] += level < 0.68;
        r->nin95[m] += level < 0.95;
        if (nu > 0) {
            r->nfin68 += level < xy_f_level(0.68, nu);
            r->nfin95 += level < xy_f_level(0.95, nu);
        }
    }
    rm_free(&nodes);
    if (!mg || !mg->done) return;
    const double level = rm_mass_above(mg, RM_XY, truth[0], truth[1]);
    r->xin68[m] += level < 0.68;
    r->xin95[m] += level < 0.95;
    if (nu > 0) {
        r->xfin68 += level < xy_f_level(0.68, nu);
        r->xfin95 += level < xy_f_level(0.95, nu);
    }
}

// The squared Mahalanobis distance of d under the covariance of the var
// entries (standard deviations, correlations), through its eigenvectors.
inline double mahalanobis2(const double var[6], const double d[3])
{
    double c[3][3], lam[3], v[3][3];
    rgn_covariance(var, c);
    sym3_eigen(c, lam, v);
    double s = 0.0;
    for (int k = 0; k < 3; k++) {
        const double proj = v[0][k] * d[0] + v[1][k] * d[1] + v[2][k] * d[2];
        s += lam[k] > 0 ? proj * proj / lam[k] : (proj != 0 ? HUGE_VAL : 0.0);
    }
    return s;
}

inline double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double at = q * (v.size() - 1);
    const size_t i = (size_t)at;
    return i + 1 < v.size() ? v[i] + (at - i) * (v[i + 1] - v[i]) : v[i];
}

// The Cp whose likelihood is the noise of the configuration: for the g norm
// the Gaussian of standard deviation sigma, sigma sqrt(2 Ns/(Ns - 1)); for the
// l norm with Gaussian noise the Cp whose E[S_L] is (Ns - 1), Ns sigma/(sqrt(pi) (Ns - 1));
// with its own noise, sigma itself.
inline double true_cp(const Config &c)
{
    const double n = c.ns;
    if (c.ip == 'g') return c.sigma * std::sqrt(2.0 * n / (n - 1.0));
    return c.l_noise ? c.sigma : c.sigma * n / (std::sqrt(M_PI) * (n - 1.0));
}

// The variance per arrival a catalogue states for the configuration's
// noise: sigma^2 for Gaussian picks; for the l norm's own noise that of
// independent arrivals with the same mean squared pair difference, the sum
// over the sorted arrivals' pairs j < k of E[(x_k - x_j)^2] over Ns (Ns - 1),
// the gaps independent exponentials of mean m_i (E[(sum m)^2] = sum m_i^2 +
// (sum m_i)^2).
inline double stated_variance(const Config &c)
{
    if (!c.l_noise) return c.sigma * c.sigma;
    const int n = c.ns;
    double pairs = 0.0;
    for (int j = 0; j < n; j++) {
        double sum = 0.0, sq = 0.0;
        for (int k = j + 1; k < n; k++) {
            const double m = (n - 1) * c.sigma / ((double)k * (n - k));  // mean of the gap before x_k
            sum += m, sq += m * m;
            pairs += sq + sum * sum;
        }
    }
    return pairs / ((double)n * (n - 1));
}

// Counts the warnings of cpa_finish by kind while its console text goes to
// /dev/null: "well above" against the stated errors and against a Cp= given.
inline int g_stated = 0, g_given = 0, g_coarse = 0;
inline void count_warning(const char *tx1, const char *)
{
    if (std::strstr(tx1, "well above") && std::strstr(tx1, "stated variances")) g_stated++;
    if (std::strstr(tx1, "well above") && std::strstr(tx1, "Cp= given")) g_given++;
    if (std::strstr(tx1, "coarser")) g_coarse++;
}

struct Study {
    const Config c;
    PdfGrid g;
    std::vector<std::vector<double>> T;  // travel time of the tables from station s to node n [s]
    SynthRng rng;
    RefMarg marg{};  // the refined X-Y marginal of the event in hand

    explicit Study(const Config &cfg)
        : c(cfg), g(cfg.nx, cfg.ny, cfg.nz, cfg.h, cfg.h, cfg.h, cfg.ns), rng(cfg.seed)
    {
        const double X = (c.nx - 1) * c.h, Y = (c.ny - 1) * c.h;
        for (int s = 0; s < c.ns; s++) {
            g.xs[s] = 0.05 * X + 0.9 * X * rng.uniform();
            g.ys[s] = 0.05 * Y + 0.9 * Y * rng.uniform();
            g.zs[s] = 0.0;
        }
        const double vt = c.v * (1.0 + c.vel_err);
        T.assign(c.ns, std::vector<double>(g.d.Ng));
        for (int s = 0; s < c.ns; s++)
            for (unsigned long n = 0; n < g.d.Ng; n++) {
                const double a = g.x(n) - g.xs[s], b = g.y(n) - g.ys[s], e = g.z(n) - g.zs[s];
                T[s][n] = std::sqrt(a * a + b * b + e * e) / vt;
            }
        g.d.ia = 'n';
        g.d.ip = c.ip;
        g.d.lrf = c.refine;
        g.d.Ns = c.ns;
        select_norms(&g.d);
    }

    // Residual noise of one event: Gaussian, or the l norm's own density over
    // the demeaned times (sorted gaps g_j exponential of rate j (Ns - j)/((Ns - 1) Cp),
    // in a random order of the stations).
    std::vector<double> noise()
    {
        std::vector<double> e(c.ns);
        if (!c.l_noise) {
            for (double &x : e) x = c.sigma * rng.normal();
            return e;
        }
        std::vector<double> sorted(c.ns, 0.0);
        for (int j = 1; j < c.ns; j++) {
            const double rate = j * (double)(c.ns - j) / ((c.ns - 1) * c.sigma);
            sorted[j] = sorted[j - 1] - std::log(rng.uniform()) / rate;
        }
        for (int i = c.ns - 1; i > 0; i--) std::swap(sorted[i], sorted[rng.below(i + 1)]);
        return sorted;
    }

    // The likelihood misfit S_L at point p with the tables' times, at scale cp.
    double SL_at(const double *p, double cp)
    {
        std::vector<double> u(c.ns);
        std::vector<double *> up(c.ns);
        const double vt = c.v * (1.0 + c.vel_err);
        for (int s = 0; s < c.ns; s++) {
            const double a = p[0] - g.xs[s], b = p[1] - g.ys[s], e = p[2] - g.zs[s];
            u[s] = g.to[s] - std::sqrt(a * a + b * b + e * e) / vt;
            up[s] = &u[s];
        }
        return like_norm_of(g.d.ip)->rows(c.ns, up.data(), 0, cp) / (c.ns - 1);
    }

    // Mass of the nodal density at nodes denser than exp(-S_truth)/Z.
    double nodal_level(double Struth)
    {
        const Data &d = g.d;
        const double thr = std::exp(-Struth - d.psxyz.Z), dv = d.dx * d.dy * d.dz;
        double m = 0.0;
        for (unsigned long n = 0; n < d.Ng; n++)
            if (d.psxyz.pdf[n] > thr) m += d.psxyz.pdf[n] * dv;
        return m;
    }

    // One located event in mode (1 or 2): its level, ml error and warnings.
    void locate(int mode, const double *truth, double cp_start, Result *r)
    {
        Data &d = g.d;
        d.cpa = mode;
        d.cp = cp_start;
        d.cfit.wevals = 0;
        d.me = c.me_frac > 0 ? ModErr{1, c.me_frac, 0.0, 0.0} : ModErr{};
        const struct MeOff {
            Data &d;
            ~MeOff() { d.me = ModErr{}; }
        } me_off{d};
        if (cpa_joint_of(d) != 0) return;
        pdf_pxyz(&d.psxyz, &d);
        double ml[3] = {d.psxyz.mll[0], d.psxyz.mll[1], d.psxyz.mll[2]};
        double level, lev[RGN_NLEV][3], r2m[RGN_NLEV][3] = {};
        const double cpe = mode == 2 ? 0.0 : run_cp(&d);
        std::vector<double> arr(4 * (size_t)c.ns);
        Pdf p{};
        RefMarg &mg = marg;
        mg.done = 0;
        if (c.refine) {
            p.TT_mll = arr.data(), p.TT_avr = p.TT_mll + c.ns, p.rmll = p.TT_avr + c.ns, p.ravr = p.rmll + c.ns;
            Refined rf{};
            const RefineIn win = refine_view_of(d);
            Regions rq{};
            rgn_quantiles(mode, c.ns, d.cfit.q, &rq);
            rgn_mass_levels(mode, rq.tform == RGN_FFORM ? rq.nu : 0.0, lev);
            if (refine_point(&win, cpe, d.psxyz.mll, d.psxyz.var, &p, &rf, &mg, lev) != 0) return;
            for (int l = 0; l < RGN_NLEV; l++)
                for (int k = 0; k < 3; k++) r2m[l][k] = rf.r2[l][k];
            if (mode == 2) r->shells.push_back(rf.shells);
            for (int a = 0; a < 3; a++) ml[a] = p.mll[a];
            RefineStats st;
            if (refine_window_stats(&win, cpe, p.mll, p.var, truth, &st) != 0) return;
            level = st.level;
            d.psr = p;
        } else {
            const double S = mode == 2 ? cpa_integrated_misfit((d.Ns - 1) / d.cfit.q, SL_at(truth, 1.0)) : SL_at(truth, run_cp(&d));
            level = nodal_level(S);
        }
        const int m = mode - 1;
        {
            const Pdf &a = c.refine ? p : d.psxyz;
            const double dd[3] = {truth[0] - a.avr[0], truth[1] - a.avr[1], truth[2] - a.avr[2]};
            const double m2 = mahalanobis2(a.var, dd);
            r->m2[m].push_back(m2);
            Regions rg{};
            rgn_quantiles(mode, c.ns, d.cfit.q, &rg);
            r->ein68[m] += m2 <= rg.r2[0][0];
            r->ein95[m] += m2 <= rg.r2[1][0];
            if (c.refine) {
                r->min68[mode] += m2 <= r2m[0][0];
                r->min95[mode] += m2 <= r2m[1][0];
            }
            if (c.refine && mode == 1) {
                double nom[RGN_NLEV][3];
                rgn_mass_levels(0, 0.0, nom);
                count_mass(d, cpe, nom, m2, &r->mnom68, &r->mnom95);
            }
            if (mode == 2) {
                r->gin68 += m2 <= rgn_radius2(3, RGN_LEVELS[0], 0.0);
                r->gin95 += m2 <= rgn_radius2(3, RGN_LEVELS[1], 0.0);
            } else {
                // p F(p, nu) from the t form's radius, p (nu - 2)/nu F(p, nu),
                // on the power of the integrated posterior (for the g norm
                // the F form's own Ns - 4)
                const double nu = 2.0 * (c.ns - 1) / d.cfit.q - 3.0;
                r->kin68 += m2 <= rgn_radius2(3, RGN_LEVELS[0], 0.0);
                r->kin95 += m2 <= rgn_radius2(3, RGN_LEVELS[1], 0.0);
                r->fin68 += m2 <= rgn_radius2(3, RGN_LEVELS[0], nu) * nu / (nu - 2.0);
                r->fin95 += m2 <= rgn_radius2(3, RGN_LEVELS[1], nu) * nu / (nu - 2.0);
            }
        }
        r->in68[m] += level < 0.68;
        r->in95[m] += level < 0.95;
        count_xy(d, c.refine ? &mg : nullptr, truth, m, r,
                 mode == 1 && d.cfit.q > 0 ? c.ns - 4.0 : 0.0);
        r->err[m].push_back(std::hypot(ml[0] - truth[0], std::hypot(ml[1] - truth[1], ml[2] - truth[2])));
        if (mode == 1) {
            r->ratio.push_back(d.cfit.cp / true_cp(c));
            r->evals.push_back(d.cfit.evals);
            r->wevals.push_back(d.cfit.wevals);
        }
        // The warnings as a catalogue's run meets them: the picks' errors
        // stated (Fdi=1, the true noise's variance per arrival); a low start
        // given (Fdi=0, Cp= a fifth of the true noise's Cp), read as the
        // picks' error, then marked by Cps=1 as only the start. The readings
        // share the one location made from the study's own start (the
        // refined choice does not depend on its start) and differ only in
        // what its Cp is compared with.
        Par par{};
        d.par = &par;
        const struct Reading {
            int fdi, cps;
            double cp0;
            int *count;
            const int *fired;
        } readings[] = {{1, 0, 0.0, &r->warn_high[m], &g_stated},
                        {0, 0, 0.2 * true_cp(c), &r->warn_low_given[m], &g_given},
                        {0, 1, 0.2 * true_cp(c), &r->warn_low_start[m], &g_given}};
        const double var = stated_variance(c);
        fflush(stderr);
        const int keep = dup(2), null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        for (const Reading &rd : readings) {
            par.fdi = rd.fdi;
            for (int s = 0; s < c.ns; s++) g.cd[s] = rd.fdi ? var : 1.0;
            d.cfit.cp0 = rd.cp0;
            d.cpg = rd.fdi == 0, d.cps = rd.cps;
            g_stated = g_given = g_coarse = 0;
            cpa_finish_of(d);
            *rd.count += *rd.fired > 0;
            if (rd.fdi && c.me_frac > 0) r->lam[m].push_back(d.cfit.lam);
            if (rd.fdi && mode == 1) r->warn_coarse += g_coarse > 0;
        }
        if (mode == 2) r->ratio2.push_back(d.cfit.cp / true_cp(c));
        d.psr = Pdf{};
        d.par = nullptr;
        d.cpg = d.cps = 0;
        fflush(stderr);
        dup2(keep, 2);
        close(keep), close(null);
    }

    // One event located at the Cp of the true noise (with the model-error
    // term when the configuration sets it): the truth inside the ellipsoids.
    void locate_given(const double *truth, Result *r)
    {
        Data &d = g.d;
        d.cpa = 0;
        d.cp = true_cp(c);
        d.me = c.me_frac > 0 ? ModErr{1, c.me_frac, 0.0, 0.0} : ModErr{};
        aposteriori_pdf(&d, &d.psxyz, d.cp);
        pdf_pxyz(&d.psxyz, &d);
        std::vector<double> arr(4 * (size_t)c.ns);
        Pdf p{};
        const Pdf *a = &d.psxyz;
        Refined rf{};
        double nom[RGN_NLEV][3];
        if (c.refine) {
            p.TT_mll = arr.data(), p.TT_avr = p.TT_mll + c.ns, p.rmll = p.TT_avr + c.ns, p.ravr = p.rmll + c.ns;
            const RefineIn win = refine_view_of(d);
            marg.done = 0;
            rgn_mass_levels(0, 0.0, nom);
            if (refine_point(&win, d.cp, d.psxyz.mll, d.psxyz.var, &p, &rf, &marg, nom) != 0) return;
            a = &p;
        }
        count_xy(d, c.refine ? &marg : nullptr, truth, 0, r, 0.0);
        const double dd[3] = {truth[0] - a->avr[0], truth[1] - a->avr[1], truth[2] - a->avr[2]};
        const double m2 = mahalanobis2(a->var, dd);
        r->cin68 += m2 <= rgn_radius2(3, RGN_LEVELS[0], 0.0);
        r->cin95 += m2 <= rgn_radius2(3, RGN_LEVELS[1], 0.0);
        if (c.refine && rf.mass) {
            r->min68[0] += m2 <= rf.r2[0][0];
            r->min95[0] += m2 <= rf.r2[1][0];
        }
        d.me = ModErr{};
    }

    Result run()
    {
        Result r;
        Data &d = g.d;
        const X_warn_fn old = X_warn_note;
        X_warn_note = count_warning;
        const double X = (c.nx - 1) * c.h, Y = (c.ny - 1) * c.h, Z = (c.nz - 1) * c.h;
        for (int ev = 0; ev < c.events; ev++) {
            const double truth[3] = {0.25 * X + 0.5 * X * rng.uniform(), 0.25 * Y + 0.5 * Y * rng.uniform(),
                                     0.1 * Z + 0.8 * Z * rng.uniform()};
            const std::vector<double> e = noise();
            for (int s = 0; s < c.ns; s++) {
                const double a = truth[0] - g.xs[s], b = truth[1] - g.ys[s], z = truth[2] - g.zs[s];
                g.to[s] = std::sqrt(a * a + b * b + z * z) / c.v + e[s];
                double *t = g.tab[s].data();
                const double *Ts = T[s].data();
                for (unsigned long n = 0; n < d.Ng; n++) t[n] = g.to[s] - Ts[n];
            }
            // Mode 1 from a start anywhere between a tenth and ten times the true Cp.
            const double start = true_cp(c) * std::exp(std::log(10.0) * (2.0 * rng.uniform() - 1.0));
            if (c.given) {
                locate_given(truth, &r);
                r.events++;
                continue;
            }
            if (!c.mode2) locate(1, truth, start, &r);
            if (!c.mode1) locate(2, truth, start, &r);
            r.events++;
        }
        X_warn_note = old;
        rm_free(&marg);
        return r;
    }
};

}  // namespace calib
