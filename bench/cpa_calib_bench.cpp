// Calibration study of Cp from the data ("Cpa="): per configuration, 200
// seeded synthetic events on one station layout with tables made once, located
// with the chosen Cp (mode 1) and with Cp integrated out (mode 2); one
// machine-readable line per configuration. The study itself is in
// cpa_calib.h, its small test case in tests/cpa_test.cpp. Run by
// `make bench`; options: events=N, threads=N, given (the given-Cp rows only),
// me (the rows of modes 1 and 2 with the model-error term only), cpa0, cpa1
// and cpa2 (the rows of the Cp of the true noise given, of the chosen Cp, of
// Cp integrated out, at 8-12 stations only; ip=l with the l norm, noise=l
// with the l norm's own noise), seed=N (the study's seed) and dump=FILE
// (with cpa2: each event's squared Mahalanobis distance), row=NAME (that row
// of modes 1 and 2 alone, e.g. g_refined: rows run side by side in separate
// processes).
//
// Tables: exact times of a homogeneous medium, or of one 2 % or 5 % too fast;
// three rows add the model-error term ("Tef=0.02": exact, 2 % and 5 % fast).
// Each line gives the chosen Cp over the Cp of the true noise (median, 16 and
// 84 %), the truth inside the 68 % and 95 % highest-density regions for both
// modes, the median ml error, the evaluations of mode 1 and how often the
// warnings of a high choice (against the picks' errors stated with Fdi=1, the
// true noise's variance per arrival) or a coarse one fired; then the truth inside the
// reported confidence ellipsoids ("Rgn=1") of both modes, and mode 2's
// covariance read as Gaussian (chi-square radii); then the truth inside the
// 68 % and 95 % regions of the refined X-Y marginal ("-W", the window's) and
// of the nodal X-Y marginal of the same density, per mode (given rows: at
// the Cp of the true noise); last the warning of a high choice against a low
// start given as Cp= (a fifth of the true noise's Cp), without and with
// Cps=1, per mode; mode 2's Cp of the data over the Cp of the true noise
// (median, 16 and 84 %); mode 1's nodal X-Y regions at the F mass levels;
// and with the model-error term the figure its warning compares (the scale
// of the whole variance that fits the residuals, median and 95 %), per mode.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpa_calib.h"

// The rows by stations and noise: refined, the norm of base (g, or l with
// Gaussian noise or, with l_noise, its own noise at the Cp that gives the
// Gaussian noise's E[S_L]), 8, 10 and 12 stations at 0.02 and 0.05 s noise,
// located in one mode only (0: the Cp of the true noise given, 1 or 2); each
// row's study handed to row with its configuration and seconds.
template <class Row> static void station_rows(const calib::Config &base, int mode, Row row)
{
    for (int ns : {8, 10, 12})
        for (double sigma : {0.02, 0.05}) {
            calib::Config c = base;
            char name[32];
            std::snprintf(name, sizeof name, "%c%s_ns%d_%.2fs", base.ip, base.l_noise ? "_own" : "", ns, sigma);
            c.name = name, c.ns = ns, c.sigma = sigma, c.refine = 1;
            if (base.l_noise) c.sigma = sigma * ns / (std::sqrt(M_PI) * (ns - 1));
            if (mode == 0) c.given = 1;
            else (mode == 1 ? c.mode1 : c.mode2) = 1;
            const auto t0 = std::chrono::steady_clock::now();
            calib::Study st(c);
            const calib::Result r = st.run();
            row(c, r, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            std::fflush(stdout);
        }
}

// Cp integrated out ("Cpa=2") alone: the truth inside the reported
// (Student-t) ellipsoids, inside the same covariance read as Gaussian and
// inside the window's highest-density regions. With dump=FILE each event's
// squared Mahalanobis distance goes to FILE, one row per configuration.
static int cpa2_rows(const calib::Config &base, const char *dump)
{
    FILE *df = dump ? std::fopen(dump, "w") : nullptr;
    std::printf("# config events ell_in68 ell_in95 chi2_in68 chi2_in95 hpd_in68 hpd_in95 shells_median shells_max "
                "seconds mass_in68 mass_in95\n");
    station_rows(base, 2, [&](const calib::Config &c, const calib::Result &r, double sec) {
        const double n = r.events;
        std::printf("%-18s %4d %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %3.0f %3.0f %7.1f %6.1f %6.1f\n", c.name, r.events,
                    100 * r.ein68[1] / n, 100 * r.ein95[1] / n, 100 * r.gin68 / n, 100 * r.gin95 / n,
                    100 * r.in68[1] / n, 100 * r.in95[1] / n, calib::quantile(r.shells, 0.5),
                    calib::quantile(r.shells, 1.0), sec, 100 * r.min68[2] / n, 100 * r.min95[2] / n);
        if (df) {
            std::fprintf(df, "%s", c.name);
            for (double m2 : r.m2[1]) std::fprintf(df, " %.6g", m2);
            std::fprintf(df, "\n");
        }
    });
    if (df) std::fclose(df);
    return 0;
}

// The chosen Cp ("Cpa=1") alone: the chosen Cp over the Cp of the true
// noise, the evaluations (nodal and window), the truth inside the ellipsoids
// read with chi-square radii and with p F(p, nu) radii on nu = 2 (Ns - 1)/q
// - 3 (for the g norm the reported ones; the l norm's earlier reading), inside the
// window's highest-density regions, inside the refined X-Y regions at the
// nominal levels and at the F mass levels (xy_f_level), and inside the
// ellipsoids read off the refined posterior's mass at the F mass levels
// (rgn_mass_levels) and at the nominal ones, and inside the reported
// ellipsoids (the F form on Ns - 4).
static int cpa1_rows(const calib::Config &base)
{
    std::printf("# config events cp_ratio_median cp_ratio_p16 cp_ratio_p84 evals_median evals_max wevals_median "
                "wevals_max chi2_in68 chi2_in95 f_in68 f_in95 hpd_in68 hpd_in95 seconds xy_in68 xy_in95 xy_f_in68 "
                "xy_f_in95 mass_f_in68 mass_f_in95 mass_in68 mass_in95 ell_in68 ell_in95\n");
    station_rows(base, 1, [](const calib::Config &c, const calib::Result &r, double sec) {
        const double n = r.events;
        std::printf("%-14s %4d %6.3f %6.3f %6.3f %4.1f %3.0f %4.1f %3.0f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %7.1f "
                    "%6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f\n",
                    c.name, r.events, calib::quantile(r.ratio, 0.5), calib::quantile(r.ratio, 0.16),
                    calib::quantile(r.ratio, 0.84), calib::quantile(r.evals, 0.5), calib::quantile(r.evals, 1.0),
                    calib::quantile(r.wevals, 0.5), calib::quantile(r.wevals, 1.0), 100 * r.kin68 / n,
                    100 * r.kin95 / n, 100 * r.fin68 / n, 100 * r.fin95 / n, 100 * r.in68[0] / n,
                    100 * r.in95[0] / n, sec, 100 * r.xin68[0] / n, 100 * r.xin95[0] / n, 100 * r.xfin68 / n,
                    100 * r.xfin95 / n, 100 * r.min68[1] / n, 100 * r.min95[1] / n, 100 * r.mnom68 / n,
                    100 * r.mnom95 / n, 100 * r.ein68[0] / n, 100 * r.ein95[0] / n);
    });
    return 0;
}

// The Cp of the true noise given ("Cpa=0") alone: the truth inside the
// ellipsoids read with chi-square radii and with radii read off the refined
// posterior's mass, and inside the refined X-Y regions.
static int cpa0_rows(const calib::Config &base)
{
    std::printf("# config events chi2_in68 chi2_in95 mass_in68 mass_in95 xy_in68 xy_in95 seconds\n");
    station_rows(base, 0, [](const calib::Config &c, const calib::Result &r, double sec) {
        const double n = r.events;
        std::printf("%-18s %4d %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %7.1f\n", c.name, r.events, 100 * r.cin68 / n,
                    100 * r.cin95 / n, 100 * r.min68[0] / n, 100 * r.min95[0] / n, 100 * r.xin68[0] / n,
                    100 * r.xin95[0] / n, sec);
    });
    return 0;
}

int main(int argc, char **argv)
{
    int events = 200, only_given = 0, only_me = 0, only_cpa0 = 0, only_cpa1 = 0, only_cpa2 = 0, l_noise = 0;
    unsigned seed = 20170412u;
    const char *dump = nullptr, *only_row = nullptr;
    char ip = 'g';
    for (int a = 1; a < argc; a++) {
        if (std::strcmp(argv[a], "given") == 0) only_given = 1;
        if (std::strcmp(argv[a], "me") == 0) only_me = 1;
        if (std::strcmp(argv[a], "cpa0") == 0) only_cpa0 = 1;
        if (std::strcmp(argv[a], "noise=l") == 0) l_noise = 1;
        if (std::strcmp(argv[a], "cpa1") == 0) only_cpa1 = 1;
        if (std::strcmp(argv[a], "cpa2") == 0) only_cpa2 = 1;
        if (std::strncmp(argv[a], "seed=", 5) == 0) seed = (unsigned)std::strtoul(argv[a] + 5, nullptr, 10);
        if (std::strncmp(argv[a], "dump=", 5) == 0) dump = argv[a] + 5;
        if (std::strncmp(argv[a], "row=", 4) == 0) only_row = argv[a] + 4;
        if (std::strcmp(argv[a], "ip=l") == 0) ip = 'l';
        if (std::strncmp(argv[a], "events=", 7) == 0) events = std::atoi(argv[a] + 7);
        if (std::strncmp(argv[a], "threads=", 8) == 0) omp_set_num_threads(std::atoi(argv[a] + 8));
    }
    // The problem of the accuracy study: 0-40 x 0-40 x 0-20 km at 0.5 km, ten
    // surface stations, 5 km/s, 0.02 s pick noise, uniform prior.
    const calib::Config base{"", 81, 81, 41, 0.5, 10, 5.0, 0.0, 0.02, 'g', 0, 0, events, seed};
    calib::Config rows = base;
    rows.ip = ip, rows.l_noise = l_noise;
    if (only_cpa0) return cpa0_rows(rows);
    if (only_cpa1) return cpa1_rows(rows);
    if (only_cpa2) return cpa2_rows(rows, dump);
    calib::Config cfg[] = {base, base, base, base, base, base, base, base, base, base};
    cfg[0].name = "g_nodes";
    cfg[1].name = "g_refined", cfg[1].refine = 1;
    cfg[2].name = "l_gauss_refined", cfg[2].refine = 1, cfg[2].ip = 'l';
    // the l norm's own noise at the Cp that gives 0.02 s Gaussian noise its E[S_L]
    cfg[3].name = "l_own_refined", cfg[3].refine = 1, cfg[3].ip = 'l', cfg[3].l_noise = 1;
    cfg[3].sigma = 0.02 * 10.0 / (std::sqrt(M_PI) * 9.0);
    cfg[4].name = "g_vel+2%_refined", cfg[4].refine = 1, cfg[4].vel_err = 0.02;
    cfg[5].name = "g_vel+2%_nodes", cfg[5].vel_err = 0.02;
    cfg[6].name = "g_vel+5%_refined", cfg[6].refine = 1, cfg[6].vel_err = 0.05;
    // Cp from the data with the model-error term at 2 % of the travel time:
    // tables 2 % fast, and exact.
    cfg[7].name = "g_vel+2%_me2%_refined", cfg[7].refine = 1, cfg[7].vel_err = 0.02, cfg[7].me_frac = 0.02;
    cfg[8].name = "g_me2%_refined", cfg[8].refine = 1, cfg[8].me_frac = 0.02;
    // a velocity error beyond the term: tables 5 % fast with the term at 2 %
    cfg[9].name = "g_vel+5%_me2%_refined", cfg[9].refine = 1, cfg[9].vel_err = 0.05, cfg[9].me_frac = 0.02;
    std::printf("# config events cp_ratio_median cp_ratio_p16 cp_ratio_p84 m1_in68 m1_in95 m2_in68 m2_in95 "
                "m1_ml_err_median m2_ml_err_median m1_evals_median m1_evals_max m1_wevals_median m1_wevals_max "
                "warn_high_m1 warn_high_m2 "
                "warn_coarse_m1 seconds ell_m1_in68 ell_m1_in95 ell_m2_in68 ell_m2_in95 ell_m2_chi2_in68 "
                "ell_m2_chi2_in95 xy_m1_in68 xy_m1_in95 xy_m2_in68 xy_m2_in95 node_xy_m1_in68 node_xy_m1_in95 "
                "node_xy_m2_in68 node_xy_m2_in95 warn_low_given_m1 warn_low_given_m2 warn_low_start_m1 "
                "warn_low_start_m2 m2_cp_ratio_median m2_cp_ratio_p16 m2_cp_ratio_p84 node_xy_f_m1_in68 "
                "node_xy_f_m1_in95 lam_m1_median lam_m1_p95 lam_m2_median lam_m2_p95\n");
    // The Cp of the true noise given, tables exact or 2 % fast, with and
    // without the model-error term at 2 % of the travel time: the truth
    // inside the reported (chi-square) ellipsoids of the refined answer.
    calib::Config given[] = {base, base, base, base};
    given[0].name = "g_given_refined";
    given[1].name = "g_given_me2%_refined", given[1].me_frac = 0.02;
    given[2].name = "g_vel+2%_given_refined", given[2].vel_err = 0.02;
    given[3].name = "g_vel+2%_given_me2%_refined", given[3].vel_err = 0.02, given[3].me_frac = 0.02;
    if (!only_me && !only_row)
        std::printf("# config events ell_in68 ell_in95 seconds xy_in68 xy_in95 node_xy_in68 node_xy_in95\n");
    for (calib::Config &c : given) {
        if (only_me || only_row) break;
        c.given = 1, c.refine = 1;
        const auto t0 = std::chrono::steady_clock::now();
        calib::Study st(c);
        const calib::Result r = st.run();
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double n = r.events;
        std::printf("%-28s %4d %6.1f %6.1f %7.1f %6.1f %6.1f %6.1f %6.1f\n", c.name, r.events, 100.0 * r.cin68 / n,
                    100.0 * r.cin95 / n, sec, 100 * r.xin68[0] / n, 100 * r.xin95[0] / n, 100 * r.nin68[0] / n,
                    100 * r.nin95[0] / n);
        std::fflush(stdout);
    }
    if (only_given) return 0;
    for (const calib::Config &c : cfg) {
        if (only_me && !(c.me_frac > 0)) continue;
        if (only_row && std::strcmp(only_row, c.name) != 0) continue;
        const auto t0 = std::chrono::steady_clock::now();
        calib::Study st(c);
        const calib::Result r = st.run();
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double n = r.events;
        std::printf("%-18s %4d %6.3f %6.3f %6.3f %6.1f %6.1f %6.1f %6.1f %7.3f %7.3f %4.1f %3.0f %4.1f %3.0f %6.1f %6.1f %6.1f %7.1f"
                    " %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f"
                    " %6.1f %6.1f %6.1f %6.1f %6.3f %6.3f %6.3f %6.1f %6.1f %6.3f %6.3f %6.3f %6.3f\n",
                    c.name, r.events, calib::quantile(r.ratio, 0.5), calib::quantile(r.ratio, 0.16),
                    calib::quantile(r.ratio, 0.84), 100 * r.in68[0] / n, 100 * r.in95[0] / n,
                    100 * r.in68[1] / n, 100 * r.in95[1] / n, calib::quantile(r.err[0], 0.5),
                    calib::quantile(r.err[1], 0.5), calib::quantile(r.evals, 0.5), calib::quantile(r.evals, 1.0),
                    calib::quantile(r.wevals, 0.5), calib::quantile(r.wevals, 1.0),
                    100 * r.warn_high[0] / n, 100 * r.warn_high[1] / n, 100 * r.warn_coarse / n, sec,
                    100 * r.ein68[0] / n, 100 * r.ein95[0] / n, 100 * r.ein68[1] / n, 100 * r.ein95[1] / n,
                    100 * r.gin68 / n, 100 * r.gin95 / n, 100 * r.xin68[0] / n, 100 * r.xin95[0] / n,
                    100 * r.xin68[1] / n, 100 * r.xin95[1] / n, 100 * r.nin68[0] / n, 100 * r.nin95[0] / n,
                    100 * r.nin68[1] / n, 100 * r.nin95[1] / n, 100 * r.warn_low_given[0] / n,
                    100 * r.warn_low_given[1] / n, 100 * r.warn_low_start[0] / n, 100 * r.warn_low_start[1] / n,
                    calib::quantile(r.ratio2, 0.5), calib::quantile(r.ratio2, 0.16), calib::quantile(r.ratio2, 0.84),
                    100 * r.nfin68 / n, 100 * r.nfin95 / n, calib::quantile(r.lam[0], 0.5),
                    calib::quantile(r.lam[0], 0.95), calib::quantile(r.lam[1], 0.5), calib::quantile(r.lam[1], 0.95));
        std::fflush(stdout);
    }
    return 0;
}
