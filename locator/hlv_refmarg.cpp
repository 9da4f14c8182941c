// Refined marginals ("-W", with "Lrf=1"): the 1-D and 2-D marginals of the refinement's window
// of the joint answer, filled by refine_point, and their file, written last in the run's result
// set. Exports the routines of hlv_refmarg.h; depends on the console, the allocation pair and
// the result set, never on the refinement's insides (it gets the window as a lattice of weights).
// Tests: tests/refmarg_test.cpp, tests/refmarg_e2e_test.cpp.
#define X_MODULE "hlv_refmarg"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "hlv_4.h"

namespace {

// The first line of the file: the format's name and its version. A reader
// refuses another name or a version it does not know.
const char RM_MAGIC[] = "HOLVEC-MARGINALS 1";
// What the file says of itself, between the first line and the axes.
const char RM_PREAMBLE[] =
    "# The 1-D and 2-D marginal densities of the refined answer (Lrf=1) on the refinement window.\n"
    "# axis: name, points n, first point, step; the points are first + m step, m = 0 .. n-1.\n"
    "# Each block sums to 1 over the window: the sum of its values times its cell (the step,\n"
    "# or the product of the two steps). A 1-D block is one line of n values; a 2-D block A-B is\n"
    "# n(B) lines of n(A) values, A along a line, B increasing from line to line.\n"
    "# units: of the coordinates, of the 1-D and of the 2-D densities (length: the input's unit).\n";
const char RM_UNITS[] = "units length 1/length 1/length^2\n";
// Exact formats: an axis line (coordinates with the PDF output's ten
// significant digits) and one density (seven significant digits: the cell
// masses of a highest-density level sum to its fraction within 1e-6).
#define RM_AXIS "axis %c %d %.10g %.10g\n"
#define RM_VALUE "%.6e"
const char RM_AXES[] = "XYZ";
const char *const RM_1D_TAG[3] = {"1D-X", "1D-Y", "1D-Z"};
const char *const RM_2D_TAG[3] = {"2D-XY", "2D-XZ", "2D-YZ"};
const char RM_END[] = "end\n";

const char RM_ERR_NEEDS[] = "The refined marginals file (-W) needs the refinement";
const char RM_ERR_OPEN[] = "Cannot write the refined marginals file (-W)";
const char RM_ERR_WRITE[] = "Error while writing the refined marginals file (no space on device?)";

size_t plane_size(const int n[3], int pl) { return (size_t)n[RM_PLANE_AXES[pl][0]] * (size_t)n[RM_PLANE_AXES[pl][1]]; }

size_t block_size(const int n[3])
{
    size_t v = 0;
    for (int a = 0; a < 3; a++) v += (size_t)n[a];
    for (int pl = 0; pl < 3; pl++) v += plane_size(n, pl);
    return v;
}

// One line of values, blank-separated.
void put_row(FILE *fo, const double *p, int n)
{
    for (int i = 0; i < n; i++) {
        if (i) std::fputc(' ', fo);
        std::fprintf(fo, RM_VALUE, p[i]);
    }
    std::fputc('\n', fo);
}

}  // namespace

int rm_key(const char *ps, Par *par, Data *dat)
{
    par->rm_file[0] = '\0';
    dat->rmo = 0;
    if (!extr_key(ps, "-W")) return 0;
    if (!extr_txt(ps, "-W", par->rm_file, sizeof par->rm_file) || !par->rm_file[0]) {
        X_error_in(par->ie, RM_ERR_OPEN, "no name attached to -W: write -Wname, without a blank");
        return 1;
    }
    if (dat->lrf != 1) {
        X_error_in(par->ie, RM_ERR_NEEDS, "add Lrf=1: the marginals are those of its window");
        return 1;
    }
    dat->rmo = 1;
    return 0;
}

int rm_fill(RefMarg *m, const int n[3], const double x0[3], const double s[3], const double *q)
{
    const size_t need = block_size(n);
    m->done = 0;
    if (m->mem && m->size != need) rm_free(m);
    if (!m->mem) {
        m->mem = (double *)X_alloc(need, sizeof(double), nullptr);
        if (!m->mem) return 1;
        m->size = need;
    }
    std::memset(m->mem, 0, need * sizeof(double));
    double *p = m->mem;
    for (int a = 0; a < 3; a++) {
        m->n[a] = n[a];
        m->x0[a] = x0[a];
        m->s[a] = s[a];
        m->p1[a] = p;
        p += n[a];
    }
    for (int pl = 0; pl < 3; pl++) {
        m->p2[pl] = p;
        p += plane_size(n, pl);
    }
    // One pass over the window, x innermost as it is numbered: each weight
    // goes to its cell of the three planes; the 1-D marginals are sums of
    // the planes' rows and columns.
    const size_t nx = (size_t)n[0], ny = (size_t)n[1];
    double *xy = m->p2[RM_XY], *xz = m->p2[RM_XZ], *yz = m->p2[RM_YZ];
    double Q = 0.0;
    const double *w = q;
    for (size_t k = 0; k < (size_t)n[2]; k++)
        for (size_t j = 0; j < ny; j++, w += nx) {
            double row = 0.0;
            for (size_t i = 0; i < nx; i++) {
                xy[i + nx * j] += w[i];
                xz[i + nx * k] += w[i];
                row += w[i];
            }
            yz[j + ny * k] += row;
            Q += row;
        }
    for (size_t j = 0; j < ny; j++)
        for (size_t i = 0; i < nx; i++) {
            m->p1[0][i] += xy[i + nx * j];
            m->p1[1][j] += xy[i + nx * j];
        }
    for (size_t k = 0; k < (size_t)n[2]; k++)
        for (size_t i = 0; i < nx; i++) m->p1[2][k] += xz[i + nx * k];
    // Weights to densities: a cell's share of the mass over its length or area.
    for (int a = 0; a < 3; a++) {
        const double f = 1.0 / (Q * s[a]);
        for (int i = 0; i < n[a]; i++) m->p1[a][i] *= f;
    }
    for (int pl = 0; pl < 3; pl++) {
        const double f = 1.0 / (Q * s[RM_PLANE_AXES[pl][0]] * s[RM_PLANE_AXES[pl][1]]);
        const size_t np = plane_size(n, pl);
        for (size_t c = 0; c < np; c++) m->p2[pl][c] *= f;
    }
    m->done = Q > 0.0;
    return 0;
}

void rm_free(RefMarg *m)
{
    X_free(m->mem, m->size, sizeof(double), nullptr);
    m->mem = nullptr;
    m->size = 0;
    m->done = 0;
}

double rm_bytes(int side)
{
    const double n = side > 0 ? side : 0;
    return (3.0 * n + 3.0 * n * n) * sizeof(double);
}

double rm_level(const double *p, size_t np, double frac)
{
    if (np == 0) return 0.0;
    double *v = (double *)X_alloc(np, sizeof(double), nullptr);
    if (!v) return -1.0;
    std::copy(p, p + np, v);
    std::sort(v, v + np, [](double a, double b) { return a > b; });
    double total = 0.0;
    for (size_t c = 0; c < np; c++) total += v[c];
    // The densest cells first, until their mass reaches the fraction (a hair
    // below it, so that a fraction met exactly by a sum is not missed by
    // its rounding).
    double cum = 0.0, t = v[np - 1];
    for (size_t c = 0; c < np; c++) {
        cum += v[c];
        if (cum >= frac * (1.0 - 1e-12) * total) {
            t = v[c];
            break;
        }
    }
    X_free(v, np, sizeof(double), nullptr);
    return t;
}

double rm_mass_above(const RefMarg *m, int plane, double u, double v)
{
    const int a = RM_PLANE_AXES[plane][0], b = RM_PLANE_AXES[plane][1];
    const int na = m->n[a], nb = m->n[b];
    const double fu = (u - m->x0[a]) / m->s[a], fv = (v - m->x0[b]) / m->s[b];
    if (!(fu >= 0.0 && fu <= na - 1) || !(fv >= 0.0 && fv <= nb - 1)) return 1.0;
    const int i = std::min((int)fu, na > 1 ? na - 2 : 0), j = std::min((int)fv, nb > 1 ? nb - 2 : 0);
    const double tu = na > 1 ? fu - i : 0.0, tv = nb > 1 ? fv - j : 0.0;
    const int i1 = i + (na > 1), j1 = j + (nb > 1);
    const double *p = m->p2[plane];
    const double at = (1 - tv) * ((1 - tu) * p[i + (size_t)na * j] + tu * p[i1 + (size_t)na * j]) +
                      tv * ((1 - tu) * p[i + (size_t)na * j1] + tu * p[i1 + (size_t)na * j1]);
    const size_t np = plane_size(m->n, plane);
    double above = 0.0, total = 0.0;
    for (size_t c = 0; c < np; c++) {
        total += p[c];
        if (p[c] > at) above += p[c];
    }
    return total > 0.0 ? above / total : 1.0;
}

int rm_write(FILE *fo, const RefMarg *m)
{
    std::fprintf(fo, "%s\n%s%s", RM_MAGIC, RM_PREAMBLE, RM_UNITS);
    for (int a = 0; a < 3; a++) std::fprintf(fo, RM_AXIS, RM_AXES[a], m->n[a], m->x0[a], m->s[a]);
    for (int a = 0; a < 3; a++) {
        std::fprintf(fo, "%s %d\n", RM_1D_TAG[a], m->n[a]);
        put_row(fo, m->p1[a], m->n[a]);
    }
    for (int pl = 0; pl < 3; pl++) {
        const int na = m->n[RM_PLANE_AXES[pl][0]], nb = m->n[RM_PLANE_AXES[pl][1]];
        std::fprintf(fo, "%s %d %d\n", RM_2D_TAG[pl], na, nb);
        for (int j = 0; j < nb; j++) put_row(fo, m->p2[pl] + (size_t)na * j, na);
    }
    std::fputs(RM_END, fo);
    return std::ferror(fo) ? 1 : 0;
}

int rm_wanted(const Par *, const Data *dat) { return dat->rmo; }

int write_refmarg(char *, Par *par, Data *dat)
{
    if (!dat->rmo) return 0;
    // The refinement fills the record whenever it succeeds; a run gets here
    // only then.
    if (!dat->rmg.done) {
        X_error(par->ie, RM_ERR_WRITE);
        return 1;
    }
    int st = 0;
    FILE *fo = rs_open_name(par->rm_file, &st);
    if (!fo) {
        X_error_in(par->ie, RM_ERR_OPEN, par->rm_file);
        return 1;
    }
    const int r = rm_write(fo, &dat->rmg);
    if (f_close_checked(fo) != 0 || r != 0) {
        X_error(par->ie, RM_ERR_WRITE);
        return 1;
    }
    return 0;
}
