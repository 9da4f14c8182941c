// Result writers and information listings: the tagged log, the residua file, the density
// file in its five layouts, the Cp-curves table, and the help, version, file-table,
// set-parameter and authors listings. Exports write_log, write_res, write_pdf with wpdf_*,
// write_Cp_curves, the listings and W_ver; reads the run records, the option registry and the
// table of a record's figures (hlv_figures.h), and never computes anything.
// Tests: tests/writers_test.cpp, writers_e2e_test.cpp, listings_e2e_test.cpp.
#define X_MODULE "hlvW_4d"
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hlv_4.h"
#include "hlv_figures.h"

void W_ver(char *ven, char *ver)
{
    std::strcpy(ven, "_write:");
    std::strcpy(ver, "4.2_d1 ");
}

// Messages of the output stages (X_error with the type from "Err=").
static const char MSG_LOG_OPEN[] = "Cannot write log file (-L)";
static const char MSG_LOG_WRITE[] = "Error while writing log file (no space on device?)";
static const char MSG_RES_OPEN[] = "Cannot write residua file (-R)";
static const char MSG_RES_WRITE[] = "Error while writing residua file (no space on device?)";
static const char MSG_PDF_FORMAT[] = "Output PDF data format not supported (Fpo=)";
static const char MSG_PDF_OPEN[] = "Cannot open for writing  output PDF file (-O)";
static const char MSG_PDF_WRITE[] = "Error while writing PDF output (no space on device?)";
static const char MSG_CP_OPEN[] = "Cannot write Cp_curves file (-X)";
static const char MSG_CP_WRITE[] = "Error while writing Cp curves file (no space on device?)";

// Results of the output stages.
enum { W_OK = 0, W_FAIL = 1 };

// Closes a written stream; a failed write or close is reported with msg.
static int close_output(FILE *fo, const Par *par, const char *msg)
{
    if (f_close_checked(fo) == 0) return W_OK;
    X_error(par->ie, msg);
    return W_FAIL;
}

// Text fields of the log that a record may leave unset print as the C library
// prints a null text, so every run shows the same line.
static const char *txt(const char *s) { return s ? s : "(null)"; }

// ===================================================================== times

// Times (origin times, spreads, residual RMS, Cp) must show at least the
// millisecond whatever their size: an origin time in epoch seconds printed
// with eight significant digits loses ten seconds. The precision of a time
// is that of its format (P significant digits for %g, P decimals for %e)
// when the last digit that format prints stands for 1 ms or less, so such
// values print byte for byte as before; otherwise it grows until the last
// digit is the millisecond (at most the 17 digits a double holds).
constexpr int W_TIME_PLACE = -3;  // decimal place of the last digit a time must show
constexpr int W_MAX_DIGITS = 17;

static int time_prec(double v, int P, char conv)
{
    if (!std::isfinite(v) || v == 0) return P;
    char b[40];
    std::snprintf(b, sizeof b, "%.*e", conv == 'g' ? P - 1 : P, v);
    const char *e = std::strchr(b, 'e');
    const int x = e ? std::atoi(e + 1) : 0;  // decimal exponent as the format rounds it
    const int last = conv == 'g' ? x - P + 1 : x - P;
    if (last <= W_TIME_PLACE) return P;
    const int q = conv == 'g' ? x - W_TIME_PLACE + 1 : x - W_TIME_PLACE;
    const int max = conv == 'g' ? W_MAX_DIGITS : W_MAX_DIGITS - 1;
    return q < max ? q : max;
}

// ======================================================================== log

static const char LOG_RULE[] = "=================================\n";
static const char LOG_TABLE_RULE[] =
    "--------------------------------------------------------------------------\n";

// The CPU line reports wall-clock seconds between the driver's two stamps,
// broken down as a UTC time from the epoch: whole days drop out.
static void log_header(FILE *fo, const Par *par, const Data *dat)
{
    std::fprintf(fo, "\n**** LOG of %s (v.%s)****\n\n", par->cn, HLV_VERSION);
    std::fprintf(fo, " Date   : %s", par->run);
    time_t s = (time_t)std::difftime(par->t2, par->t1);
    struct tm b;
    std::memset(&b, 0, sizeof b);
    gmtime_r(&s, &b);
    std::fprintf(fo, " CPU    : %d h %d min %d sec.\n", b.tm_hour, b.tm_min, b.tm_sec);
    std::fprintf(fo, " Memory : %g [Gb]\n", dat->mem_peak > dat->mem ? dat->mem_peak : dat->mem);
    std::fprintf(fo, " Event  : %s \n", par->des);
    std::fputs(LOG_RULE, fo);
}

// One line per file of the file table, then the refined marginals file of a
// run that writes it, numbered on.
#define LOG_FILE_LINE " #F%-2d %-19s : %s\n"
static void log_files(FILE *fo, const Par *par)
{
    std::fprintf(fo, " FILES \n");
    std::fputs(X_LOG_DASH, fo);
    int i = 0;
    for (; files_k[i]; ++i) std::fprintf(fo, LOG_FILE_LINE, i, files_d[i], par->fbuf[i]);
    if (par->rm_file[0]) std::fprintf(fo, LOG_FILE_LINE, i, "Refined marginals", par->rm_file);
    if (par->nosync) std::fprintf(fo, " #Fs  %-19s : 0\n", "Synced [Rsy]");
    std::fprintf(fo, "\n");
}

static void log_formats(FILE *fo, const Par *par)
{
    std::fprintf(fo, " IO FORMATS \n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " #A0 Input data : %-d \n", par->fdi);
    std::fprintf(fo, " #A1 Velocity   : %-d \n", par->fvi);
    std::fprintf(fo, " #A2 Output PDF : %-d \n", par->fpo);
    std::fprintf(fo, "\n");
}

static void log_parallel(FILE *fo, const Par *par, const Data *dat)
{
    std::fprintf(fo, " PARALELIZATIONS \n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " #P1 OMP model      : %-d \n", par->omp);
    std::fprintf(fo, " #P2 No. of procs.  : %-d \n", par->omp_prmax);
    std::fprintf(fo, " #P3 No. of threads : %-d \n", par->omp_ntmax);
    FSM_logB(fo, "H", &dat->fsm);
    tc_log(fo, dat);
    std::fprintf(fo, "\n");
}

// The tail of a station line: nothing, or the arrival's phase.
static const char *const NO_TAIL[] = {"", ""};
static const char *const PH_TAIL[] = {"  P ", "  S "};

static void log_stations(FILE *fo, const Data *dat)
{
    std::fprintf(fo, " DATA  \n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " Desc: %s\n", dat->des);
    std::fprintf(fo, " #D0 Stations  : %-d \n", dat->Ns);
    std::fprintf(fo, " #D1 xm/xM     : %-15.10g %-15.10g\n", dat->smx, dat->sMx);
    std::fprintf(fo, " #D2 ym/yM     : %-15.10g %-15.10g\n", dat->smy, dat->sMy);
    std::fprintf(fo, " #D3 zm/zM     : %-15.10g %-15.10g\n", dat->smz, dat->sMz);
    // In the phase mode each line is an arrival and ends with its phase.
    const char *const *ph_tail = dat->ph.on ? PH_TAIL : NO_TAIL;
    std::fprintf(fo, " #D4 ... STN ..... X ...............  Y  ...........  Z%s\n", dat->ph.on ? "   PH" : "");
    for (int i = 0; i < dat->Ns; ++i)
        std::fprintf(fo, " #D-%-2i    %-3d   %-15.10g    %-15.10g   %-15.10g %s\n", i, dat->stn[i],
                     dat->xs[i], dat->ys[i], dat->zs[i], ph_tail[dat->ph.ph && dat->ph.ph[i] == 'S']);
    std::fprintf(fo, "\n");
}

static void log_grid(FILE *fo, const Data *dat)
{
    std::fprintf(fo, " GRID DESCRIPTION\n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " #G0 No. of grid nodes:   %g \n", (double)dat->Ng);
    std::fprintf(fo, " #G1  Structure: %s\n", txt(dat->vh.Vstr));
    std::fprintf(fo, " #GG .... min  ............. Max  ......... h ....... N_nodes \n");
    std::fprintf(fo, " #G2  X:  %-15.10g  %-15.10g  %-10.5g  %-6d \n", dat->xm, dat->xM, dat->dx, dat->Nx);
    std::fprintf(fo, " #G3  Y:  %-15.10g  %-15.10g  %-10.5g  %-6d \n", dat->ym, dat->yM, dat->dy, dat->Ny);
    std::fprintf(fo, " #G4  Z:  %-15.10g  %-15.10g  %-10.5g  %-6d \n", dat->zm, dat->zM, dat->dz, dat->Nz);
    std::fprintf(fo, "\n");
}

static void log_velocity(FILE *fo, const Data *dat)
{
    std::fprintf(fo, " VELOCITY MODEL\n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " #V0  Model    : %s\n", dat->vh.Vdes);
    std::fprintf(fo, " #V1  Desc.    : %s\n", dat->vh.Vdes);
    std::fprintf(fo, " #V2  Format   : %s\n", txt(dat->vh.Vformat));
    std::fprintf(fo, " #V3  Type     : %s\n", txt(dat->vh.Vtype));
    std::fprintf(fo, " #V4  Dimension: %s\n", txt(dat->vh.Dim));
    std::fprintf(fo, " #V5  V_min : %g\n", dat->Vmin);
    std::fprintf(fo, " #V6  V_max : %g\n", dat->Vmax);
    std::fprintf(fo, " #V7  V_avr : %g\n", dat->Vavr);
    std::fprintf(fo, " #V8  V_disp: %g\n", dat->Vdisp);
    std::fprintf(fo, "\n");
}

static void log_modelling(FILE *fo, const Data *dat)
{
    std::fprintf(fo, " FSM HLV MODELLING \n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " #M0    V_SRC  Itter.   RMS_CONV \n");
    for (int i = 0; i < dat->Ns; ++i)
        std::fprintf(fo, " #M-%-2i    %-3d    %-2d     %-8.2e \n", i, dat->stn[i], dat->it[i], dat->err[i]);
    std::fprintf(fo, "\n");
}

static void log_inversion(FILE *fo, const Data *dat)
{
    std::fprintf(fo, " INVERSION SETUP\n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " #I1 A priori var. [Cme] : %g \n", dat->cme);
    std::fprintf(fo, " #I2 A priori var. [Cmz] : %g \n", dat->cmz);
    std::fprintf(fo, " #I3 A poster. var. [Cp] : %.*g \n", time_prec(run_cp(dat), 6, 'g'), run_cp(dat));
    std::fprintf(fo, " #I4 A priori norm       : %c \n", dat->ia);
    std::fprintf(fo, " #I5 A poster. norm      : %c \n", dat->ip);
    std::fprintf(fo, " #I6 X_apr               : %-15.10g \n", dat->xa);
    std::fprintf(fo, " #I7 Y_apr               : %-15.10g \n", dat->ya);
    std::fprintf(fo, " #I8 Z_apr               : %-15.10g \n", dat->za);
    std::fprintf(fo, " #I9 FI_fd_order         : %d \n", dat->fid);
    std::fprintf(fo, " #Ia FI_h [*Cp]          : %g \n", dat->fih);
    if (dat->lrf) std::fprintf(fo, " #Ib Refinement [Lrf]    : %d \n", dat->lrf);
    if (dat->cpa) std::fprintf(fo, " #Ic Cp from data [Cpa]  : %d \n", dat->cpa);
    if (dat->cps) std::fprintf(fo, " #Ig Cp is a start [Cps] : %d \n", dat->cps);
    if (dat->rgn) std::fprintf(fo, " #Id Regions [Rgn]       : %d \n", dat->rgn);
    if (dat->me.on)
        std::fprintf(fo, " #Ie Model error [Tef/Tem/TeM] : %g %g %g \n", dat->me.frac, dat->me.floor, dat->me.ceil);
    if (dat->pcf) std::fprintf(fo, " #If Coarse to fine [Pcf]: %d \n", dat->pcf);
    std::fprintf(fo, "\n");
}

static void log_extended(FILE *fo, const Data *dat)
{
    std::fprintf(fo, " EXTENDED MODE\n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " #X1 Cp_min       : %.*g \n", time_prec(dat->Cpm, 6, 'g'), dat->Cpm);
    std::fprintf(fo, " #X2 Cp_max       : %.*g \n", time_prec(dat->CpM, 6, 'g'), dat->CpM);
    std::fprintf(fo, " #X3 Cpf          : %d \n", dat->Cpf);
    std::fprintf(fo, " #X4 Cpi          : %g \n", dat->Cpi);
    std::fprintf(fo, " #X5 CpN          : %d \n", dat->CpN);
    std::fprintf(fo, "\n");
}

// The warnings the console gave during the run, one tagged line each, in the
// order given; a run without warnings writes no line here.
static void log_warnings(FILE *fo, const Par *par)
{
    for (int i = 0; i < par->nw && i < HLV_NWARN; ++i) std::fprintf(fo, " #W-%-2d %s\n", i, par->wrn[i]);
    if (par->nw > HLV_NWARN) std::fprintf(fo, " #W+   %d more warnings, not kept\n", par->nw - HLV_NWARN);
}

// A log line of one figure of a record: its tag and the figure it shows.
struct FigLine {
    const char *tag;  // the line's tag without '#' ("C0")
    int fig;          // PdfFig
};

// The figures' lines of a block: " #", the tag, gap blanks, the figure's
// words left-aligned in width columns, ": ", the value in the figure's
// format, " \n".
template <size_t N>
static void log_figures(FILE *fo, const Pdf *p, const FigLine (&lines)[N], int gap, int width)
{
    for (const FigLine &l : lines) {
        const PdfFigure &f = PDF_FIGURES[l.fig];
        const double v = pdf_figure(p, l.fig);
        std::fprintf(fo, " #%s%*s%-*s: ", l.tag, gap, "", width, f.label);
        switch (f.fmt) {
        case PF_G: std::fprintf(fo, "%g", v); break;
        case PF_POS: std::fprintf(fo, "%.8g", v); break;
        case PF_TIME6: std::fprintf(fo, "%.*g", time_prec(v, 6, 'g'), v); break;
        case PF_TIME8: std::fprintf(fo, "%.*g", time_prec(v, 8, 'g'), v); break;
        }
        std::fputs(" \n", fo);
    }
}

// The lines of the point-solution, refined, measures and covariance blocks.
static const FigLine LOG_POINT[] = {
    {"C0", PF_SA},   {"C2", PF_RML},  {"C3", PF_RAV},  {"C8", PF_XML},  {"C9", PF_XAV},  {"Ca", PF_YML},
    {"Cb", PF_YAV},  {"Cc", PF_ZML},  {"Cd", PF_ZAV},  {"Ce", PF_TOML}, {"Cf", PF_TOAV},
};
static const FigLine LOG_REFINED[] = {
    {"Q4", PF_SA},   {"Q5", PF_RML},  {"Q6", PF_RAV},  {"Q8", PF_XML},  {"Q9", PF_XAV},  {"Qa", PF_YML},
    {"Qb", PF_YAV},  {"Qc", PF_ZML},  {"Qd", PF_ZAV},  {"Qe", PF_TOML}, {"Qf", PF_TOAV}, {"Qg", PF_EXX},
    {"Qh", PF_EYY},  {"Qi", PF_EZZ},  {"Qj", PF_RXY},  {"Qk", PF_RXZ},  {"Ql", PF_RYZ},
};
static const FigLine LOG_MEASURES[] = {{"O1", PF_Z}, {"O2", PF_H}, {"O3", PF_F}};
static const FigLine LOG_COVARIANCE[] = {
    {"E1", PF_EXX}, {"E2", PF_EYY}, {"E3", PF_EZZ},   {"E4", PF_RXY},
    {"E5", PF_RXZ}, {"E6", PF_RYZ}, {"E7", PF_DTOML}, {"E8", PF_DTOAV},
};
constexpr int LOG_FIG_WIDTH = 20;   // columns of a figure's words on a point-solution or refined line
constexpr int LOG_MEAS_WIDTH = 15;  // on a measures line
constexpr int LOG_COV_WIDTH = 17;   // on a covariance line, after two blanks

static void log_measures(FILE *fo, const Par *par, const Data *dat)
{
    std::fprintf(fo, " INVERSION MEASURES\n");
    std::fputs(X_LOG_DASH, fo);
    log_figures(fo, &dat->psxyz, LOG_MEASURES, 1, LOG_MEAS_WIDTH);
    std::fprintf(fo, " #O4 Warnings       : %s \n", txt(dat->fi_err));
    log_warnings(fo, par);
    if (dat->pcf) std::fprintf(fo, " #O5 Nodes evaluated : %lu of %lu \n", dat->pcf_nodes, dat->Ng);
    std::fprintf(fo, "\n");
}

// Cp from the data ("Cpa="): the Cp the location used and how it was found.
// Mode 1: the chosen Cp, its ratio to the given one, sigma(ln Cp) from the
// curvature of ln Z_N, E_p[S_L] beside its target (Ns - 1)/q. Mode 2: the
// integrated posterior's ln Z_N, and the Cp of the data, E[Cp^-q]^(-1/q) under it
// (exp E[ln Cp] with the model-error term, whose prior leaves weight near Cp = 0).
static void log_cpa(FILE *fo, const Data *dat)
{
    const CpaFit *f = &dat->cfit;
    const int m1 = dat->cpa == 1;
    std::fprintf(fo, " CP FROM THE DATA\n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " #K0 Mode [Cpa]            : %d (%s)\n", dat->cpa, m1 ? "Cp chosen" : "Cp integrated out");
    std::fprintf(fo, " #K1 Cp given              : %g \n", f->cp0);
    std::fprintf(fo, " #K2 %-21s : %g \n", m1 ? "Cp chosen" : "Cp of the data", f->cp);
    std::fprintf(fo, " #K3 Cp ratio (K2/K1)      : %g \n", f->cp / f->cp0);
    if (m1) std::fprintf(fo, " #K4 sigma(ln Cp)          : %g \n", f->slc);
    std::fprintf(fo, " #K5 Log(Z_N)              : %g \n", f->lnzn);
    std::fprintf(fo, " #K6 Z_N convention        : %s\n",
                 m1                ? "likelihood normalised over the Ns-1 demeaned arrival times, prior as in Log(Z)"
                 : dat->me.on      ? "likelihood normalised over the Ns-1 demeaned arrival times, Cp integrated with "
                                     "Jeffreys' prior of Cp with the model error held (1/Cp without it), Cp of the data "
                                     "exp E[ln Cp], prior as in Log(Z)"
                                   : "likelihood normalised over the Ns-1 demeaned arrival times, Cp integrated with "
                                     "the prior 1/Cp (unit mass per unit of ln Cp), prior as in Log(Z)");
    if (m1) std::fprintf(fo, " #K7 E_p[S_L] / target     : %g %g \n", f->es, (dat->Ns - 1) / f->q);
    std::fprintf(fo, " #K8 Evaluations           : %d \n", f->evals);
    if (f->refined) std::fprintf(fo, " #Ka Window evaluations    : %d \n", f->wevals);
    if (m1) std::fprintf(fo, " #K9 Chosen on             : %s\n", f->refined ? "refined window" : "nodes");
    std::fprintf(fo, "\n");
}

static void log_point(FILE *fo, const Data *dat)
{
    std::fprintf(fo, " POINT SOLUTION\n");
    std::fputs(X_LOG_DASH, fo);
    log_figures(fo, &dat->psxyz, LOG_POINT, 1, LOG_FIG_WIDTH);
    std::fprintf(fo, "\n");
}

static void log_covariance(FILE *fo, const Data *dat)
{
    std::fprintf(fo, " COVARIANCE \n");
    std::fputs(X_LOG_DASH, fo);
    log_figures(fo, &dat->psxyz, LOG_COVARIANCE, 2, LOG_COV_WIDTH);
    std::fprintf(fo, "\n");
}

// The sub-node refinement ("Lrf=1"), after the nodal estimates: its window
// (fine sub-step, half-width of the window of the average point, moves, the
// density left on its faces) and the refined estimates, tagged as the
// point-solution and covariance lines with Q for C and E.
static void log_refined(FILE *fo, const Data *dat)
{
    const Refined *r = &dat->rfn;
    std::fprintf(fo, " REFINED SOLUTION\n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, " #Q0 Sub-step x/y/z      : %g %g %g \n", r->step[0], r->step[1], r->step[2]);
    std::fprintf(fo, " #Q1 Window cells x/y/z  : %g %g %g \n", r->half[0], r->half[1], r->half[2]);
    std::fprintf(fo, " #Q2 Window moves        : %d \n", r->moves);
    std::fprintf(fo, " #Q3 Density on edge     : %g \n", r->edge);
    if (dat->cpa == 2) std::fprintf(fo, " #Qm Tail shells, beyond : %d %g \n", r->shells, r->tail);
    log_figures(fo, &dat->psr, LOG_REFINED, 1, LOG_FIG_WIDTH);
    std::fprintf(fo, "\n");
}

// Confidence regions ("Rgn=1"), after the covariance and refined blocks: the
// quantile form of the mode and the squared radii it gives in 3, 2 and 1
// dimensions, then per answer (node, refined) and level (68 %, 95 %) the
// ellipsoid (semi-axes major, intermediate, minor [length]; azimuth of the
// major axis from north, its elevation, the minor axis' turn about it
// [deg]) and the horizontal ellipse (semi-axes, azimuth) with the depth
// half-width.
// The four lines of one answer; tags holds the tag letters after U of its
// ellipsoid and horizontal lines, level by level.
static void log_region_lines(FILE *fo, const char *tags, const char *who, const Region *g)
{
    for (int l = 0; l < RGN_NLEV; ++l) {
        const Region *r = &g[l];
        const int pc = (int)std::lround(100 * RGN_LEVELS[l]);
        std::fprintf(fo, " #U%c %-7s %d%% ellipsoid : %g %g %g %g %g %g \n", tags[2 * l], who, pc, r->axis[0],
                     r->axis[1], r->axis[2], r->azimuth, r->plunge, r->rotation);
        std::fprintf(fo, " #U%c %-7s %d%% hor./dep. : %g %g %g %g \n", tags[2 * l + 1], who, pc, r->hmax, r->hmin,
                     r->hazimuth, r->zhalf);
    }
}

static void log_regions(FILE *fo, const Data *dat)
{
    const Regions *g = &dat->reg;
    std::fprintf(fo, " CONFIDENCE REGIONS\n");
    std::fputs(X_LOG_DASH, fo);
    const char *mode = dat->cpa == 1 ? "Cp chosen" : dat->cpa == 2 ? "Cp integrated out" : "Cp given";
    // Refined regions read off the posterior's own mass: #U1 and #U2 are
    // then the node answer's radii, #Ub and #Uc the refined answer's.
    if (g->refined && g->mass && g->tform)
        std::fprintf(fo, " #U0 Quantiles             : mass of the refined posterior (%s; node answer: Student t, "
                     "nu = %g)\n", mode, g->nu);
    else if (g->refined && g->mass)
        std::fprintf(fo, " #U0 Quantiles             : mass of the refined posterior (%s; node answer: "
                     "chi-square)\n", mode);
    else if (g->tform == RGN_FFORM)
        std::fprintf(fo, " #U0 Quantiles             : F, nu = %g (%s: the covariance at Cp estimated)\n", g->nu,
                     mode);
    else if (g->tform)
        std::fprintf(fo, " #U0 Quantiles             : Student t, nu = %g (%s)\n", g->nu, mode);
    else if (dat->cpa == 2)
        std::fprintf(fo, " #U0 Quantiles             : chi-square (%s; nu = %g too few for the t form)\n", mode,
                     g->nu);
    else
        std::fprintf(fo, " #U0 Quantiles             : chi-square (%s)\n", mode);
    for (int l = 0; l < RGN_NLEV; ++l)
        std::fprintf(fo, " #U%d Radius^2 %d%% 3D/2D/1D : %g %g %g \n", l + 1, (int)std::lround(100 * RGN_LEVELS[l]),
                     g->r2[l][0], g->r2[l][1], g->r2[l][2]);
    log_region_lines(fo, "3456", "node", g->node);
    if (g->refined) log_region_lines(fo, "789a", "refined", g->ref);
    for (int l = 0; g->refined && g->mass && l < RGN_NLEV; ++l)
        std::fprintf(fo, " #U%c Mass r^2 %d%% 3D/2D/1D : %g %g %g \n", "bc"[l], (int)std::lround(100 * RGN_LEVELS[l]),
                     g->r2ref[l][0], g->r2ref[l][1], g->r2ref[l][2]);
    std::fprintf(fo, "\n");
}

// One row of the marginal table. Disp is var[j-1], the standard deviation
// along axis j, the same figure as the covariance lines #E1 to #E3. A record
// without a positive residual RMS (none computed, or not a number) shows "----".
void fpr_pdf(FILE *fi, const char *id, const char *t, int j, const Pdf *p)
{
    double m = p->mll[j - 1], a = p->avr[j - 1], d = p->var[j - 1];
    if (p->Rms_ml > 0)
        std::fprintf(fi, " #%4s  %5s  %-10.8g   %-10.8g    %-8.4g    %-8.*g   %-8.*g \n", id, t, m, a, d,
                     time_prec(p->Rms_ml, 4, 'g'), p->Rms_ml, time_prec(p->Rms_av, 3, 'g'), p->Rms_av);
    else
        std::fprintf(fi, " #%4s  %5s  %-10.8g   %-10.8g    %-8.4g    %-8s   %-8s \n", id, t, m, a, d, "----",
                     "----");
}

// The marginal table: three rows of the joint record, then the 1-D and the
// 2-D marginals, a rule after each group.
static void log_marginals(FILE *fo, const Data *dat)
{
    struct Row {
        const char *id, *label;
        int axis;
        const Pdf *p;
        int rule_after;
    };
    const Row rows[] = {
        {"S1_x", "p(xyz)", 1, &dat->psxyz, 0}, {"S2_y", "p(xyz)", 2, &dat->psxyz, 0},
        {"S3_z", "p(xyz)", 3, &dat->psxyz, 1}, {"S4_x", "p(x)  ", 1, &dat->psx, 0},
        {"S5_y", "p(y)  ", 2, &dat->psy, 0},   {"S6_z", "p(z)  ", 3, &dat->psz, 1},
        {"S7_x", "p(xy) ", 1, &dat->psxy, 0},  {"S8_y", "p(xy) ", 2, &dat->psxy, 0},
        {"S9_x", "p(xz) ", 1, &dat->psxz, 0},  {"Sa_z", "p(xz) ", 3, &dat->psxz, 0},
        {"Sb_y", "p(yz) ", 2, &dat->psyz, 0},  {"Sc_z", "p(yz) ", 3, &dat->psyz, 1},
    };
    std::fprintf(fo, " MARGINAL SOLUTIONS\n");
    std::fputs(X_LOG_DASH, fo);
    std::fprintf(fo, "  ID    PDF      Mll           Avr         Disp      Rml_rms    R_av_rms\n");
    std::fputs(LOG_TABLE_RULE, fo);
    for (const Row &r : rows) {
        fpr_pdf(fo, r.id, r.label, r.axis, r.p);
        if (r.rule_after) std::fputs(LOG_TABLE_RULE, fo);
    }
    std::fprintf(fo, "\n");
}

int write_log(char *ps, const char *key, Par *par, Data *dat)
{
    int st;
    FILE *fo = open_key_file(ps, key, par, &st);
    if (st == 0) return W_OK;
    if (!fo) {
        X_error(par->ie, MSG_LOG_OPEN);
        return W_FAIL;
    }
    log_header(fo, par, dat);
    log_files(fo, par);
    log_formats(fo, par);
    ph_log(fo, dat);
    log_parallel(fo, par, dat);
    log_stations(fo, dat);
    log_grid(fo, dat);
    log_velocity(fo, dat);
    log_modelling(fo, dat);
    log_inversion(fo, dat);
    log_extended(fo, dat);
    log_measures(fo, par, dat);
    if (dat->cpa) log_cpa(fo, dat);
    log_point(fo, dat);
    log_covariance(fo, dat);
    if (dat->rfn.done) log_refined(fo, dat);
    if (dat->rgn) log_regions(fo, dat);
    if (dat->im) log_marginals(fo, dat);
    std::fprintf(fo, "\n%s", LOG_RULE);
    return close_output(fo, par, MSG_LOG_WRITE);
}

// =================================================================== residua

// One block: per station the observed time, the synthetic arrivals and travel
// times at the two points, the residuals and the data variance. TT_mll holds
// the origin time implied at the ml node (observed time less travel time), so
// o - a is the travel time and To_ml + (o - a) the synthetic arrival.
// In the phase mode each row is an arrival and ends with its phase.
void write_res_pdf(const char *des, const Data *dat, const Pdf *pp, FILE *fi)
{
    for (int i = 0; i < dat->Ns; ++i) {
        double o = dat->to[i], a = pp->TT_mll[i], b = pp->TT_avr[i];
        std::fprintf(fi, "  %-3s %-2d   %8.5f   %8.5f   %8.5f  %8.5f  %8.5f   %9.6f   %9.6f   %8g", des,
                     dat->stn[i], o, pp->To_ml + (o - a), pp->To_av + (o - b), o - a, o - b, pp->rmll[i],
                     pp->ravr[i], dat->cd[i]);
        if (dat->ph.on) std::fprintf(fi, "   %c", dat->ph.ph ? dat->ph.ph[i] : 'P');
        std::fprintf(fi, "\n");
    }
    std::fprintf(fi, "\n");
}

int write_res(char *ps, const char *key, Par *par, Data *dat)
{
    int st;
    FILE *fo = open_key_file(ps, key, par, &st);
    if (st == 0) return W_OK;
    if (!fo) {
        X_error(par->ie, MSG_RES_OPEN);
        return W_FAIL;
    }
    std::fprintf(fo, "# %-3s %-3s %8s    %8s   %8s  %8s  %8s  %8s    %8s    %8s", "PDF", "STC", "Tobs",
                 "Tsyn_ml", "Tsyn_av", "TT_ml", "TT_avr", "R_ml", "R_av", "Cd");
    std::fprintf(fo, "%s\n\n", dat->ph.on ? "   Ph" : "");
    write_res_pdf("XYZ", dat, &dat->psxyz, fo);
    if (dat->im) {
        write_res_pdf("X  ", dat, &dat->psx, fo);
        write_res_pdf("Y  ", dat, &dat->psy, fo);
        write_res_pdf("Z  ", dat, &dat->psz, fo);
        write_res_pdf("XY ", dat, &dat->psxy, fo);
        write_res_pdf("YZ ", dat, &dat->psyz, fo);
        write_res_pdf("XZ ", dat, &dat->psxz, fo);
    }
    if (dat->rfn.done) write_res_pdf("REF", dat, &dat->psr, fo);
    return close_output(fo, par, MSG_RES_WRITE);
}

// ================================================================ Cp curves

int write_Cp_curves(char *ps, const char *key, Par *par, Data *dat)
{
    int st;
    FILE *fo = open_key_file(ps, key, par, &st);
    if (st == 0) return W_OK;
    if (!fo) {
        X_error(par->ie, MSG_CP_OPEN);
        return W_FAIL;
    }
    // The refinement adds five columns: the refined ml point, its origin
    // time and its RMS residual; "Cpa=" adds the normalised evidence ln Z_N
    // as the last one.
    std::fputs("# ", fo);
    for (const RowColumn &c : CPS_COLUMNS) std::fprintf(fo, " %-12s", c.name);
    const CPR *rf = dat->rfn.done ? dat->Cpr : nullptr;
    if (rf)
        for (const RowColumn &c : CPR_COLUMNS) std::fprintf(fo, " %-12s", c.name);
    const double *zn = dat->cpa ? dat->Czn : nullptr;
    if (zn) std::fprintf(fo, " %-12s", ZN_COLUMN.name);
    std::fprintf(fo, "\n#\n");
    for (int r = 0; r < dat->CpN; ++r) {
        for (int k = 0; k < CPS_NCOL; ++k) {
            const double v = cps_column(&dat->Cps[r], k);
            std::fprintf(fo, " %-12.*e", CPS_COLUMNS[k].time ? time_prec(v, 4, 'e') : 4, v);
        }
        for (int k = 0; rf && k < CPR_NCOL; ++k) {
            const double v = cpr_column(&rf[r], k);
            std::fprintf(fo, " %-12.*e", CPR_COLUMNS[k].time ? time_prec(v, 4, 'e') : 4, v);
        }
        if (zn) std::fprintf(fo, " %-12.4e", zn[r]);
        std::fprintf(fo, "\n");
    }
    return close_output(fo, par, MSG_CP_WRITE);
}

// =============================================================== PDF output
//
// A record is a tag padded to eight characters, one to three coordinates and
// the density; the 3-D record has one more blank before the density. Put
// together, the 3-D line is "3D-XYZ  %-20.10g %-20.10g %-20.10g  %-g\n" and
// the 1-D x line "1D-X    %-20.10g %-g\n".
//
// On a large grid the 3-D block is most of a run's output, one line per node,
// and four floating-point conversions plus a locked stream call per line would
// dominate it. Every coordinate value recurs along its axis, so each axis is
// converted once into fixed text, a line is assembled by copying that text,
// and only the density is converted per line. Lines gather in a large buffer
// written with one fwrite per chunk; the result of every fwrite is tested, and
// the writer stops at the first one that fails. The bytes are exactly those of
// one fprintf per line (tests compare the two).

#define PDF_COORD "%-20.10g "  // ten significant digits, left-aligned in 20, one blank
#define PDF_DENS "%-g\n"       // six significant digits, no fill, end of line

constexpr size_t PDF_FIELD = 32;         // stride of one converted coordinate (21 used)
constexpr size_t PDF_DENS_MAX = 32;      // room for one converted density and its line end
constexpr size_t PDF_LINE_MAX = 8 + 3 * PDF_FIELD + 1 + PDF_DENS_MAX;  // longest record
constexpr size_t PDF_BUF = (size_t)1 << 20;  // bytes gathered before one fwrite
constexpr size_t PDF_CHUNK = PDF_BUF / PDF_LINE_MAX;  // lines that always fit into the buffer

// Result of a PDF writer whose buffer was refused (1: a write failed).
constexpr int PDF_NOMEM = 2;

// Parts of the layout, selected by "Fpo=".
enum { PDF_1D = 1, PDF_2D = 2, PDF_3D = 4 };

// One converted axis: n entries of PDF_FIELD bytes, each with its length.
struct PdfAxis {
    char *txt;
    unsigned char *len;
    int n;
};

// The output state of one writer call: the gathering buffer, the converted
// axes x, y, z and the sticky error of the last fwrite.
struct PdfOut {
    FILE *fo;
    char *buf;
    size_t size;  // bytes of buf: the line buffer, then the axes' texts and lengths
    size_t used;
    int err;
    PdfAxis ax[3];
};

// One density and its line end, the bytes of PDF_DENS. The conversion is most
// of the cost of a 3-D line; to_chars in general form with six digits is
// defined as printf's %.6g, which is %g, without the locale and stream
// machinery of snprintf. A value it cannot place (not expected within
// PDF_DENS_MAX) falls back to snprintf.
static char *pdf_density(char *q, double v)
{
    std::to_chars_result r = std::to_chars(q, q + PDF_DENS_MAX - 1, v, std::chars_format::general, 6);
    if (r.ec == std::errc()) {
        *r.ptr = '\n';
        return r.ptr + 1;
    }
    int n = std::snprintf(q, PDF_DENS_MAX, PDF_DENS, v);
    return q + (n > 0 && (size_t)n < PDF_DENS_MAX ? n : 0);
}

static void pdf_flush(PdfOut *o)
{
    if (o->used && !o->err && std::fwrite(o->buf, 1, o->used, o->fo) != o->used) o->err = 1;
    o->used = 0;
}

static void pdf_axis(PdfAxis *a, const double *g)
{
    for (int i = 0; i < a->n; ++i) {
        int n = std::snprintf(a->txt + (size_t)i * PDF_FIELD, PDF_FIELD, PDF_COORD, g[i]);
        a->len[i] = (unsigned char)(n > 0 && (size_t)n < PDF_FIELD ? n : 0);
    }
}

// Sets up the buffer and the converted axes in one allocation; 1 when the
// memory is not available.
static int pdf_open(PdfOut *o, FILE *fo, const Data *dat)
{
    std::memset(o, 0, sizeof *o);
    o->fo = fo;
    const double *g[3] = {dat->xg, dat->yg, dat->zg};
    const int n[3] = {dat->Nx, dat->Ny, dat->Nz};
    size_t total = PDF_BUF;
    for (int a = 0; a < 3; ++a) {
        if (n[a] < 1 || !g[a]) return 1;
        total += (size_t)n[a] * (PDF_FIELD + 1);
    }
    char *mem = (char *)X_alloc(total, 1, nullptr);
    if (!mem) {
        X_CRITICAL("wpdf", X_MODULE);
        return PDF_NOMEM;
    }
    o->buf = mem;
    o->size = total;
    char *p = mem + PDF_BUF;
    for (int a = 0; a < 3; ++a) {
        o->ax[a].n = n[a];
        o->ax[a].txt = p;
        p += (size_t)n[a] * PDF_FIELD;
        o->ax[a].len = (unsigned char *)p;
        p += n[a];
        pdf_axis(&o->ax[a], g[a]);
    }
    return 0;
}

static int pdf_close(PdfOut *o)
{
    pdf_flush(o);
    X_free(o->buf, o->size, 1, nullptr);
    o->buf = nullptr;
    return o->err;
}

// One block of records over nax axes taken from o->ax by the indices in
// axes[], the first innermost: for every outer index pair (b, c) and every
// inner index a, the tag, coordinates A[a], B[b], C[c], the separator sep and
// the density p[a + Na*(b + Nb*c)]. Axes beyond nax count 1 and print nothing.
// The part of a line after the inner coordinate is the same for a whole row,
// so it is assembled once per row; the buffer check is hoisted out of the
// per-line loop by writing a row in chunks that always fit.
static void pdf_block(PdfOut *o, const char *tag, int nax, const int *axes, const char *sep, const double *p)
{
    const PdfAxis *A = &o->ax[axes[0]];
    const PdfAxis *B = nax > 1 ? &o->ax[axes[1]] : nullptr;
    const PdfAxis *C = nax > 2 ? &o->ax[axes[2]] : nullptr;
    const size_t na = (size_t)A->n, nb = B ? (size_t)B->n : 1, nc = C ? (size_t)C->n : 1;
    const size_t ltag = std::strlen(tag), lsep = std::strlen(sep);
    char rest[2 * PDF_FIELD + 8];
    for (size_t c = 0; c < nc && !o->err; ++c) {
        for (size_t b = 0; b < nb && !o->err; ++b) {
            size_t lrest = 0;
            if (B) {
                std::memcpy(rest, B->txt + b * PDF_FIELD, B->len[b]);
                lrest += B->len[b];
            }
            if (C) {
                std::memcpy(rest + lrest, C->txt + c * PDF_FIELD, C->len[c]);
                lrest += C->len[c];
            }
            std::memcpy(rest + lrest, sep, lsep);
            lrest += lsep;
            const double *row = p + na * (b + nb * c);
            for (size_t a0 = 0; a0 < na && !o->err; a0 += PDF_CHUNK) {
                const size_t a1 = a0 + PDF_CHUNK < na ? a0 + PDF_CHUNK : na;
                if (o->used + (a1 - a0) * PDF_LINE_MAX > PDF_BUF) pdf_flush(o);
                char *q = o->buf + o->used;
                for (size_t a = a0; a < a1; ++a) {
                    std::memcpy(q, tag, ltag);
                    q += ltag;
                    std::memcpy(q, A->txt + a * PDF_FIELD, A->len[a]);
                    q += A->len[a];
                    std::memcpy(q, rest, lrest);
                    q += lrest;
                    q = pdf_density(q, row[a]);
                }
                o->used = (size_t)(q - o->buf);
            }
        }
    }
}

enum { AX_X = 0, AX_Y = 1, AX_Z = 2 };

// Writes the selected parts in the order 1-D, 2-D, 3-D; 0 when every record
// was written, 1 at the first failure (the records before it stay written).
static int pdf_write(FILE *fi, const Data *dat, int parts)
{
    static const int x[] = {AX_X}, y[] = {AX_Y}, z[] = {AX_Z};
    static const int xy[] = {AX_X, AX_Y}, xz[] = {AX_X, AX_Z}, yz[] = {AX_Y, AX_Z};
    static const int xyz[] = {AX_X, AX_Y, AX_Z};
    const double *dens[] = {dat->psx.pdf,  dat->psy.pdf,  dat->psz.pdf,  dat->psxy.pdf,
                            dat->psxz.pdf, dat->psyz.pdf, dat->psxyz.pdf};
    for (const double *d : dens)
        if (!d) return 1;
    PdfOut o;
    const int e = pdf_open(&o, fi, dat);
    if (e != 0) return e;
    if (parts & PDF_1D) {
        pdf_block(&o, "1D-X    ", 1, x, "", dat->psx.pdf);
        pdf_block(&o, "1D-Y    ", 1, y, "", dat->psy.pdf);
        pdf_block(&o, "1D-Z    ", 1, z, "", dat->psz.pdf);
    }
    if (parts & PDF_2D) {
        pdf_block(&o, "2D-XY   ", 2, xy, "", dat->psxy.pdf);
        pdf_block(&o, "2D-XZ   ", 2, xz, "", dat->psxz.pdf);
        pdf_block(&o, "2D-YZ   ", 2, yz, "", dat->psyz.pdf);
    }
    if (parts & PDF_3D) pdf_block(&o, "3D-XYZ  ", 3, xyz, " ", dat->psxyz.pdf);
    return pdf_close(&o);
}

int wpdf_1d(FILE *fi, const Data *dat) { return pdf_write(fi, dat, PDF_1D); }
int wpdf_2d(FILE *fi, const Data *dat) { return pdf_write(fi, dat, PDF_2D); }
int wpdf_3d(FILE *fi, const Data *dat) { return pdf_write(fi, dat, PDF_3D); }
int wpdf_12(FILE *fi, const Data *dat) { return pdf_write(fi, dat, PDF_1D | PDF_2D); }
int wpdf_all(FILE *fi, const Data *dat) { return pdf_write(fi, dat, PDF_1D | PDF_2D | PDF_3D); }

// Writers by "Fpo=" value.
static const wpdf_fn wpdf_by_format[] = {wpdf_12, wpdf_1d, wpdf_2d, wpdf_3d, wpdf_all};
constexpr int WPDF_FORMATS = (int)(sizeof wpdf_by_format / sizeof wpdf_by_format[0]);

int write_pdf(char *ps, const char *key, Par *par, Data *dat)
{
    if (par->fpo < 0 || par->fpo >= WPDF_FORMATS) {
        X_error(par->ie, MSG_PDF_FORMAT);
        return W_FAIL;
    }
    wpdf = wpdf_by_format[par->fpo];
    int st;
    FILE *fo = open_key_file(ps, key, par, &st);
    if (st == 0) return W_OK;
    if (!fo) {
        X_error(par->ie, MSG_PDF_OPEN);
        return W_FAIL;
    }
    const int r = wpdf(fo, dat);
    const int bad = f_close_checked(fo) != 0 || r != 0;
    // A refused buffer has been reported as such (the critical-error block).
    if (bad && r != PDF_NOMEM) X_error(par->ie, MSG_PDF_WRITE);
    return bad ? W_FAIL : W_OK;
}

// ================================================================= listings

// Build date shown by the version listing.
static const char W_COMPILED[] = "12/04/2017";

// The help and file listings go to standard error whatever stream is passed,
// as the driver's information run expects. Help shows every table of the
// registry in its order.
void write_help(FILE *, const Par *)
{
    for (const X_keytab *const *t = hlv_keys; *t; ++t) X_keytab_help(stderr, *t);
}

// Module names are padded with blanks to one more than the longest name.
void write_ver(FILE *fo, const Par *par)
{
    std::fprintf(fo, " Compiled: %s\n", W_COMPILED);
    std::fprintf(fo, " Built of modules:\n");
    int nv = par->iv < HLV_NVER ? par->iv : HLV_NVER;
    if (nv <= 0) return;
    size_t w = 0;
    for (int i = 0; i < nv; ++i) {
        size_t l = strnlen(par->ven[i], HLV_VERLEN - 1);
        if (l > w) w = l;
    }
    char pad[HLV_VERLEN + 1];
    for (int i = 0; i < nv; ++i) {
        size_t l = strnlen(par->ven[i], HLV_VERLEN - 1), k = w + 1 - l;
        std::memset(pad, ' ', k);
        pad[k] = '\0';
        std::fprintf(fo, "  %-s%s%s\n", par->ven[i], pad, par->ver[i]);
    }
}

void write_default_files(FILE *, const Par *par)
{
    X_IO_info(stderr, HLV_BASENAME, files_o, files_k, files_s, par->fbuf);
}

// "-o" groups the registry's tables by layout: first the tables listed one
// key a line (the names of files and folders among them), then the switches
// that are set, then the tables of valued options three to a line; within a
// layout, in the registry's order.
void par_lst(const char *ps, const char *, const Par *)
{
    static const unsigned char layouts[] = {X_KL_LINES, X_KL_SET, X_KL_COLUMNS};
    std::fprintf(stderr, " List of set parameters:   \n");
    for (unsigned char l : layouts)
        for (const X_keytab *const *t = hlv_keys; *t; ++t)
            if ((*t)->list == l) X_keytab_list(ps, *t, stderr);
}

void write_author(FILE *fo, const Par *)
{
    std::fprintf(fo, " %s ver %s\n", HLV_NAME, HLV_VERSION);
    std::fprintf(fo, " Bayesian location of a seismic event on a 3-D grid\n");
    std::fprintf(fo, " Authors: %s contributors\n", HLV_NAME);
    std::fprintf(fo, " Licence: MIT License\n");
}
