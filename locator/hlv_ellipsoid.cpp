// Confidence regions of a position covariance: the Jacobi eigen-solver of a
// symmetric 3x3 matrix, the chi-square and F quantiles, and the ellipsoid,
// horizontal ellipse and depth half-width of one covariance at one level.
// Exports the routines of hlv_ellipsoid.h; depends on the C++ library only
// (no run record: the caller hands in the covariance and the mode).
// Tests: tests/ellipsoid_test.cpp.
#include "hlv_ellipsoid.h"

#include <cmath>

// Jacobi sweeps: each sweep annihilates the three off-diagonal entries in
// turn; the off-diagonal mass falls quadratically, so a 3x3 matrix reaches
// the rounding level in 4 to 6 sweeps. The cap only guards a NaN input.
constexpr int RGN_JACOBI_SWEEPS = 50;
// Series and continued-fraction terms of the incomplete gamma and beta
// functions, and their relative stopping value; the arguments the regions
// use (a <= 1.5, x below 40; b up to a few hundred) converge in well under
// a hundred terms.
constexpr int RGN_SERIES_MAX = 1000;
constexpr double RGN_SERIES_EPS = 1e-16;
// Bisection steps of the quantile inversion: the bracket halves each step,
// so 200 steps take it to the spacing of doubles from any start.
constexpr int RGN_BISECT_STEPS = 200;
// Vertical component below which a unit major axis counts as level.
constexpr double RGN_LEVEL_EPS = 1e-12;
constexpr double RGN_PI = 3.14159265358979323846;
constexpr double RGN_DEG = 180.0 / RGN_PI;

void sym3_eigen(const double a[3][3], double lam[3], double vec[3][3])
{
    double m[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            m[r][c] = 0.5 * (a[r][c] + a[c][r]);
            vec[r][c] = r == c ? 1.0 : 0.0;
        }
    static const int P[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < RGN_JACOBI_SWEEPS; ++sweep) {
        const double off = m[0][1] * m[0][1] + m[0][2] * m[0][2] + m[1][2] * m[1][2];
        const double diag = m[0][0] * m[0][0] + m[1][1] * m[1][1] + m[2][2] * m[2][2];
        if (!(off > 1e-32 * diag)) break;  // also ends on a NaN
        for (const auto &pq : P) {
            const int p = pq[0], q = pq[1];
            if (m[p][q] == 0.0) continue;
            // The rotation angle t = tan(phi) that zeroes m[p][q], the smaller
            // root of t^2 + 2 theta t - 1 = 0 (the stable form).
            const double theta = (m[q][q] - m[p][p]) / (2.0 * m[p][q]);
            const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
            const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
            for (int k = 0; k < 3; ++k) {  // m <- m J (columns p, q)
                const double mkp = m[k][p], mkq = m[k][q];
                m[k][p] = c * mkp - s * mkq;
                m[k][q] = s * mkp + c * mkq;
            }
            for (int k = 0; k < 3; ++k) {  // m <- J^T m (rows p, q)
                const double mpk = m[p][k], mqk = m[q][k];
                m[p][k] = c * mpk - s * mqk;
                m[q][k] = s * mpk + c * mqk;
            }
            for (int k = 0; k < 3; ++k) {  // vec <- vec J
                const double vkp = vec[k][p], vkq = vec[k][q];
                vec[k][p] = c * vkp - s * vkq;
                vec[k][q] = s * vkp + c * vkq;
            }
        }
    }
    for (int i = 0; i < 3; ++i) lam[i] = m[i][i];
    // Largest first (three elements: a fixed exchange order).
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2 - i; ++j)
            if (lam[j] < lam[j + 1]) {
                const double t = lam[j];
                lam[j] = lam[j + 1];
                lam[j + 1] = t;
                for (int r = 0; r < 3; ++r) {
                    const double v = vec[r][j];
                    vec[r][j] = vec[r][j + 1];
                    vec[r][j + 1] = v;
                }
            }
}

// P(a, x) by its power series x^a e^-x / Gamma(a+1) * sum x^n / ((a+1)..(a+n))
// below x = a + 1, by 1 - Q with Q's continued fraction (Lentz) above.
double rgn_gamma_p(double a, double x)
{
    if (!(x > 0)) return 0.0;
    const double lead = std::exp(a * std::log(x) - x - std::lgamma(a));
    if (x < a + 1.0) {
        double term = 1.0 / a, sum = term;
        for (int n = 1; n < RGN_SERIES_MAX; ++n) {
            term *= x / (a + n);
            sum += term;
            if (std::fabs(term) < RGN_SERIES_EPS * std::fabs(sum)) break;
        }
        return sum * lead;
    }
    const double tiny = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
    for (int n = 1; n < RGN_SERIES_MAX; ++n) {
        const double an = -n * (n - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < RGN_SERIES_EPS) break;
    }
    return 1.0 - lead * h;
}

// The continued fraction of I_x(a, b) (modified Lentz), convergent for
// x < (a + 1) / (a + b + 2); the symmetry I_x(a, b) = 1 - I_{1-x}(b, a) covers
// the rest.
static double beta_cf(double a, double b, double x)
{
    const double tiny = 1e-300;
    double c = 1.0, d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m < RGN_SERIES_MAX; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < RGN_SERIES_EPS) break;
    }
    return h;
}

double rgn_beta_i(double a, double b, double x)
{
    if (!(x > 0)) return 0.0;
    if (x >= 1) return 1.0;
    const double lead =
        std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    if (x < (a + 1.0) / (a + b + 2.0)) return lead * beta_cf(a, b, x) / a;
    return 1.0 - lead * beta_cf(b, a, 1.0 - x) / b;
}

// Mass inside squared radius x (in units of the scale matrix for the t form).
static double radius_cdf(int p, double nu, double x)
{
    if (nu <= 0) return rgn_gamma_p(0.5 * p, 0.5 * x);
    // x / p is F(p, nu) distributed: I_{x / (x + nu)}(p/2, nu/2).
    return rgn_beta_i(0.5 * p, 0.5 * nu, x / (x + nu));
}

// The squared radius x (in units of the scale matrix for nu > 0) holding
// the mass level, by bisection on radius_cdf.
static double radius_quantile(int p, double level, double nu)
{
    double lo = 0.0, hi = 1.0;
    while (radius_cdf(p, nu, hi) < level && hi < 1e300) hi *= 2.0;
    for (int i = 0; i < RGN_BISECT_STEPS && hi - lo > 0; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        if (radius_cdf(p, nu, mid) < level) lo = mid;
        else hi = mid;
    }
    return 0.5 * (lo + hi);
}

double rgn_radius2(int p, double level, double nu)
{
    const double x = radius_quantile(p, level, nu);
    return nu <= 0 ? x : x * (nu - 2.0) / nu;
}

double rgn_radius2_est(int p, double level, double nu) { return radius_quantile(p, level, nu); }

void rgn_covariance(const double var[6], double c[3][3])
{
    for (int i = 0; i < 3; ++i) c[i][i] = var[i] * var[i];
    c[0][1] = c[1][0] = var[3] * var[0] * var[1];
    c[0][2] = c[2][0] = var[4] * var[0] * var[2];
    c[1][2] = c[2][1] = var[5] * var[1] * var[2];
}

static double axis_length(double lam, double r2)
{
    return std::sqrt((lam > 0 ? lam : 0.0) * r2);
}

// Degrees in [0, period).
static double wrap_deg(double a, double period)
{
    a = std::fmod(a, period);
    if (a < 0) a += period;
    return a >= period ? 0.0 : a;
}

// The orientation of the ellipsoid as heading, elevation and bank (Tait-Bryan
// angles z-y-x about the body's own axes) in the frame north, east, down,
// which takes the frame's axes to the major (x), minor (y) and intermediate
// (z) axes. Grid (east, north, down) components (e, n, d) become (n, e, d).
// The axes are lines: the major axis is taken pointing up or level, so the
// elevation is in [0, 90], and the minor axis with the sign that puts the
// bank in (-90, 90].
static void orientation(const double vec[3][3], Region *r)
{
    double a[3], b[3];  // major and minor axis, north-east-down
    for (int k = 0; k < 2; ++k) {
        const int c = k == 0 ? 0 : 2;
        double *v = k == 0 ? a : b;
        v[0] = vec[1][c];
        v[1] = vec[0][c];
        v[2] = vec[2][c];
    }
    // A major axis level to the rounding of the eigenvectors is level: it
    // points east of north (azimuth below 180), not to whichever end the
    // rounding tipped up.
    if (std::fabs(a[2]) < RGN_LEVEL_EPS) a[2] = 0.0;
    if (a[2] > 0 || (a[2] == 0 && (a[1] < 0 || (a[1] == 0 && a[0] < 0))))
        for (double &x : a) x = -x;
    // Intermediate axis z = x cross y, so that (major, minor, z) is a right-handed frame.
    double c3[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const double sin_el = -a[2] > 1.0 ? 1.0 : -a[2];
    r->plunge = std::asin(sin_el) * RGN_DEG;
    const double cos_el = std::sqrt(a[0] * a[0] + a[1] * a[1]);
    if (cos_el < 1e-12) {
        // Vertical major axis: heading and bank turn about the same line;
        // the bank is taken as 0 and the heading from the minor axis, which
        // is then (-sin h, cos h, 0).
        r->rotation = 0.0;
        r->azimuth = wrap_deg(std::atan2(-b[0], b[1]) * RGN_DEG, 360.0);
        return;
    }
    double bank = std::atan2(b[2], c3[2]) * RGN_DEG;
    if (bank <= -90.0) bank += 180.0;
    else if (bank > 90.0) bank -= 180.0;
    r->rotation = bank;
    // A level major axis was turned east of north above: azimuth below 180.
    r->azimuth = wrap_deg(std::atan2(a[1], a[0]) * RGN_DEG, 360.0);
}

void rgn_region(const double c[3][3], const double r2[3], Region *r)
{
    double lam[3], vec[3][3];
    sym3_eigen(c, lam, vec);
    for (int i = 0; i < 3; ++i) r->axis[i] = axis_length(lam[i], r2[0]);
    orientation(vec, r);
    // The horizontal ellipse of the x-y block: its eigenvalues in closed form.
    const double sxx = c[0][0], syy = c[1][1], sxy = c[0][1];
    const double mean = 0.5 * (sxx + syy), half = std::hypot(0.5 * (sxx - syy), sxy);
    r->hmax = axis_length(mean + half, r2[1]);
    r->hmin = axis_length(mean - half, r2[1]);
    // Major axis direction (e, n) at angle th from east: tan 2th = 2 sxy / (sxx - syy).
    const double th = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
    r->hazimuth = wrap_deg(90.0 - th * RGN_DEG, 180.0);
    r->zhalf = axis_length(c[2][2], r2[2]);
}

void rgn_quantiles(int cpa, int Ns, double q, Regions *g)
{
    g->nu = (cpa == 1 || cpa == 2) && q > 0 ? 2.0 * (Ns - 1) / q - 3.0 : 0.0;
    if (cpa == 1) g->tform = g->nu > 0 ? RGN_FFORM : 0;
    else g->tform = g->nu > RGN_NU_MIN;
    const double nu = g->tform ? g->nu : 0.0;
    for (int l = 0; l < RGN_NLEV; ++l)
        for (int p = 3; p >= 1; --p)
            g->r2[l][3 - p] = g->tform == RGN_FFORM ? rgn_radius2_est(p, RGN_LEVELS[l], nu)
                                                    : rgn_radius2(p, RGN_LEVELS[l], nu);
}

void rgn_run(int cpa, int Ns, double q, const double vnode[6], const double *vref, Regions *g)
{
    *g = Regions{};
    rgn_quantiles(cpa, Ns, q, g);
    double c[3][3];
    rgn_covariance(vnode, c);
    for (int l = 0; l < RGN_NLEV; ++l) rgn_region(c, g->r2[l], &g->node[l]);
    if (!vref) return;
    rgn_covariance(vref, c);
    for (int l = 0; l < RGN_NLEV; ++l) rgn_region(c, g->r2[l], &g->ref[l]);
    g->refined = 1;
}
