// Confidence regions of a position covariance: the Jacobi eigen-solver of a
// symmetric 3x3 matrix, the chi-square and F quantiles, the weighted mass
// quantiles of a posterior's own points, and the ellipsoid, horizontal
// ellipse and depth half-width of one covariance at one level.
// Exports the routines of hlv_ellipsoid.h; depends on the C++ library only
// (no run record: the caller hands in the covariance and the mode).
// Tests: tests/ellipsoid_test.cpp.
#include "hlv_ellipsoid.h"

#include <algorithm>
#include <cmath>
#include <utility>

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
// Bins of the mass quantile's first pass over a large set of squared
// distances, even up to RGN_MASS_TOP (the 95 % radius of 3-D Student t
// tails with 4 degrees of freedom is 10, with 2 about 30): the bin holding
// the target then has a few dozen of a window's 68921 points.
constexpr int RGN_MASS_BINS = 2048;
constexpr double RGN_MASS_TOP = 64.0;
// Eigenvalues below this share of the largest count as no spread (rounding
// of a covariance with a flat axis).
constexpr double RGN_RANK_EPS = 1e-12;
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
    // The chosen Cp's spread over repeated picks is the scale estimate's on
    // the residual degrees of freedom, Ns - 4 for either norm (the l norm's
    // 2 Ns - 5, the power of its integrated posterior, left its 95 %
    // ellipsoids holding the truth in 87-91 % of the calibration's events).
    g->nu = cpa == 1 && q > 0 ? Ns - 4.0 : cpa == 2 && q > 0 ? 2.0 * (Ns - 1) / q - 3.0 : 0.0;
    if (cpa == 1) g->tform = g->nu > 0 ? RGN_FFORM : 0;
    else g->tform = g->nu > RGN_NU_MIN;
    const double nu = g->tform ? g->nu : 0.0;
    for (int l = 0; l < RGN_NLEV; ++l)
        for (int p = 3; p >= 1; --p)
            g->r2[l][3 - p] = g->tform == RGN_FFORM ? rgn_radius2_est(p, RGN_LEVELS[l], nu)
                                                    : rgn_radius2(p, RGN_LEVELS[l], nu);
}

void rgn_run(int cpa, int Ns, double q, const double vnode[6], const double *vref, const double (*r2mass)[3],
             Regions *g)
{
    *g = Regions{};
    rgn_quantiles(cpa, Ns, q, g);
    double c[3][3];
    rgn_covariance(vnode, c);
    for (int l = 0; l < RGN_NLEV; ++l) rgn_region(c, g->r2[l], &g->node[l]);
    if (!vref) return;
    g->mass = r2mass != nullptr;
    for (int l = 0; l < RGN_NLEV; ++l)
        for (int p = 0; p < 3; ++p) g->r2ref[l][p] = g->mass ? r2mass[l][p] : 0.0;
    rgn_covariance(vref, c);
    for (int l = 0; l < RGN_NLEV; ++l) rgn_region(c, g->mass ? g->r2ref[l] : g->r2[l], &g->ref[l]);
    g->refined = 1;
}

void rgn_mass_levels(int cpa, double nu, double lev[RGN_NLEV][3])
{
    for (int l = 0; l < RGN_NLEV; ++l)
        for (int p = 3; p >= 1; --p)
            lev[l][3 - p] = cpa == 1 && nu > 0 ? rgn_gamma_p(0.5 * p, 0.5 * rgn_radius2_est(p, RGN_LEVELS[l], nu))
                                               : RGN_LEVELS[l];
}

void rgn_precision(const double c[3][3], double P[3][3])
{
    double lam[3], v[3][3];
    sym3_eigen(c, lam, v);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) P[r][k] = 0.0;
    for (int e = 0; e < 3; ++e) {
        if (!(lam[e] > RGN_RANK_EPS * lam[0])) continue;
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) P[r][k] += v[r][e] * v[k][e] / lam[e];
    }
}

// The value at mid-mass t on the line through (m0, v0) and (m1, v1).
static double mid_lerp(double m0, double v0, double m1, double v1, double t)
{
    return m1 > m0 ? v0 + (t - m0) / (m1 - m0) * (v1 - v0) : v1;
}

// The largest (sign 1) or smallest (sign -1) distance of [lo, hi), n > 0,
// with the summed weight of the points at it.
static void extreme(const double *d2, const double *w, size_t lo, size_t hi, int sign, double *v, double *wt)
{
    *v = d2[lo], *wt = 0.0;
    for (size_t q = lo; q < hi; ++q) {
        if (sign * (d2[q] - *v) > 0) *v = d2[q], *wt = 0.0;
        if (d2[q] == *v) *wt += w[q];
    }
}

// A weighted quickselect over the distinct distances of [0, n), each with
// the summed weight of its points, for the target mid-mass t, with base the
// weight of the points nearer than all of them: each round splits [lo, hi)
// three ways about a pivot value (below, equal, above; the pivot is one of
// the values, so the equal part is never empty). The target either falls
// between the pivot and the nearest distance on one side (found by a pass
// over that side), or the search goes on in that side alone.
static double select_mid(double *d2, double *w, size_t n, double base, double t)
{
    size_t lo = 0, hi = n;
    for (;;) {
        const double a = d2[lo], b = d2[lo + (hi - lo) / 2], c = d2[hi - 1];
        const double p = a < b ? (b < c ? b : (a < c ? c : a)) : (a < c ? a : (b < c ? c : b));
        size_t i = lo, j = lo, k = hi;  // [lo, i) < p, [i, j) == p, [k, hi) > p
        while (j < k) {
            if (d2[j] < p) {
                std::swap(d2[i], d2[j]), std::swap(w[i], w[j]);
                ++i, ++j;
            } else if (d2[j] > p) {
                --k;
                std::swap(d2[j], d2[k]), std::swap(w[j], w[k]);
            } else {
                ++j;
            }
        }
        double WL = 0.0, WE = 0.0;
        for (size_t m = lo; m < i; ++m) WL += w[m];
        for (size_t m = i; m < j; ++m) WE += w[m];
        const double elo = base + WL, ehi = elo + WE, mid = elo + 0.5 * WE;
        double v, wv;
        if (t < mid) {
            if (i == lo) return p;
            extreme(d2, w, lo, i, 1, &v, &wv);
            const double mv = elo - 0.5 * wv;
            if (t >= mv) return mid_lerp(mv, v, mid, p, t);
            hi = i;
        } else if (t > mid) {
            if (j == hi) return p;
            extreme(d2, w, j, hi, -1, &v, &wv);
            const double mv = ehi + 0.5 * wv;
            if (t <= mv) return mid_lerp(mid, p, mv, v, t);
            base = ehi;
            lo = j;
        } else {
            return p;
        }
    }
}

// Larger sets are first binned by distance (RGN_MASS_BINS even bins up to
// RGN_MASS_TOP, the last also holding everything beyond): the bin whose
// weight holds the target is moved to the front and selected alone, with
// the nearest distance of the occupied bins on either side (the neighbours
// of the target's mid-mass when it lies at the bin's edge). The binning is
// two passes whose branches are predictable; a selection over the whole
// set mispredicts its comparisons and costs several times that.
double rgn_mass_radius2(double *d2, double *w, size_t n, double beyond, double level)
{
    if (n <= (size_t)RGN_MASS_BINS) {
        double W = beyond;
        for (size_t i = 0; i < n; ++i) W += w[i];
        return n == 0 || !(W > 0) ? 0.0 : select_mid(d2, w, n, 0.0, level * W);
    }
    double bw[RGN_MASS_BINS] = {};
    int count[RGN_MASS_BINS] = {};
    const double scale = RGN_MASS_BINS / RGN_MASS_TOP;
    auto bin = [&](double d) { return d < RGN_MASS_TOP ? (d > 0 ? (int)(d * scale) : 0) : RGN_MASS_BINS - 1; };
    for (size_t i = 0; i < n; ++i) {
        const int b = bin(d2[i]);
        bw[b] += w[i];
        count[b] += 1;
    }
    double W = beyond;
    for (double x : bw) W += x;
    if (!(W > 0)) return 0.0;
    const double t = level * W;
    int B = 0;
    double below = 0.0;
    while (B < RGN_MASS_BINS - 1 && (count[B] == 0 || below + bw[B] <= t)) below += bw[B++];
    int lo = B - 1, hi = B + 1;
    while (lo >= 0 && count[lo] == 0) --lo;
    while (hi < RGN_MASS_BINS && count[hi] == 0) ++hi;
    // Bin B's points to the front; of the occupied bins beside it only the
    // nearest distance matters, with the weight of its points (a bin may
    // hold most of the set: a density far narrower than its window).
    double pv = -HUGE_VAL, pw = 0.0, sv = HUGE_VAL, sw = 0.0;
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        const int b = bin(d2[i]);
        if (b == B) {
            std::swap(d2[m], d2[i]), std::swap(w[m], w[i]);
            ++m;
        } else if (b == lo) {
            if (d2[i] > pv) pv = d2[i], pw = 0.0;
            if (d2[i] == pv) pw += w[i];
        } else if (b == hi) {
            if (d2[i] < sv) sv = d2[i], sw = 0.0;
            if (d2[i] == sv) sw += w[i];
        }
    }
    // The two neighbours join bin B's points as one point each, in the
    // slots after them (a neighbour's bin has a point of its own beyond m),
    // whose points are put back after the selection: the neighbours'
    // distances lie in other bins than B's, so they are found again.
    const size_t m0 = m;
    double keep[2][2];
    if (lo >= 0) keep[0][0] = d2[m], keep[0][1] = w[m], d2[m] = pv, w[m++] = pw, below -= pw;
    if (hi < RGN_MASS_BINS) keep[1][0] = d2[m], keep[1][1] = w[m], d2[m] = sv, w[m++] = sw;
    const double r2 = select_mid(d2, w, m, below, t);
    for (size_t i = 0; i < m && m > m0; ++i) {
        const int k = lo >= 0 && d2[i] == pv ? 0 : hi < RGN_MASS_BINS && d2[i] == sv ? 1 : -1;
        if (k >= 0) d2[i] = keep[k][0], w[i] = keep[k][1];
    }
    return r2;
}

// Weight of the spread cells inside R.
static double spread_mass(const double *c, const double *h, const double *w, size_t n, double R)
{
    double m = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (R >= c[i] + h[i]) m += w[i];
        else if (R > c[i] - h[i]) m += w[i] * (R - (c[i] - h[i])) / (2.0 * h[i]);
    }
    return m;
}

// Bisection on R over a shrinking set: after each step the cells wholly
// below the bracket join the mass known inside and those wholly above it
// leave, so that the later steps pass over the cells the final radius cuts
// only (a few per cent of them) and the whole costs a few passes over n.
double rgn_spread_radius2(double *c, double *h, double *w, size_t n, double beyond, double level)
{
    double W = beyond, lo = HUGE_VAL, hi = 0.0;
    for (size_t i = 0; i < n; ++i) {
        W += w[i];
        lo = std::fmin(lo, c[i] - h[i]);
        hi = std::fmax(hi, c[i] + h[i]);
    }
    if (!(W > 0) || n == 0) return 0.0;
    const double t = level * W;
    if (spread_mass(c, h, w, n, hi) < t) return hi;
    lo = std::fmax(lo, 0.0);
    double inside = 0.0;  // weight of the cells dropped below the bracket
    for (int k = 0; k < RGN_BISECT_STEPS; ++k) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        if (inside + spread_mass(c, h, w, n, mid) < t) lo = mid;
        else hi = mid;
        size_t m = 0;
        for (size_t i = 0; i < n; ++i) {
            if (c[i] + h[i] <= lo) {
                inside += w[i];
            } else if (c[i] - h[i] < hi) {
                c[m] = c[i], h[m] = h[i], w[m] = w[i];
                ++m;
            }
        }
        n = m;
    }
    return 0.5 * (lo + hi);
}

// Weight of the cells inside [mu - r, mu + r].
static double interval_mass(const double *x, const double *s, const double *w, size_t n, double mu, double r)
{
    double m = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (!(s[i] > 0)) {
            m += std::fabs(x[i] - mu) <= r ? w[i] : 0.0;
            continue;
        }
        const double a = std::fmax(x[i] - 0.5 * s[i], mu - r), b = std::fmin(x[i] + 0.5 * s[i], mu + r);
        if (b > a) m += w[i] * std::fmin(1.0, (b - a) / s[i]);
    }
    return m;
}

double rgn_interval_half(const double *x, const double *s, const double *w, size_t n, double mu, double level)
{
    double W = 0.0, hi = 0.0;
    for (size_t i = 0; i < n; ++i) {
        W += w[i];
        hi = std::fmax(hi, std::fabs(x[i] - mu) + 0.5 * s[i]);
    }
    if (!(W > 0)) return 0.0;
    const double t = level * W;
    double lo = 0.0;
    for (int k = 0; k < RGN_BISECT_STEPS; ++k) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        if (interval_mass(x, s, w, n, mu, mid) < t) lo = mid;
        else hi = mid;
    }
    return 0.5 * (lo + hi);
}
