// Confidence regions ("Rgn=1"): the 68 % and 95 % ellipsoids of a position
// covariance, its horizontal ellipse and depth half-width, with the quantiles
// of the distribution the run's mode implies (chi-square with a known scale,
// Student t when Cp is integrated out), or for a refined posterior that is
// not Gaussian with radii read off its own mass. Exports the records, the
// symmetric 3x3 eigen-decomposition, the quantile functions and the weighted
// mass quantiles. Depends on nothing but the C++ library.
// Tests: tests/ellipsoid_test.cpp.
#pragma once

#include <cstddef>

// The quantile form of a covariance at a scale estimated on nu degrees of
// freedom (Cp chosen by the data): p F(p, nu) radii (rgn_radius2_est).
constexpr int RGN_FFORM = 2;

// The two confidence levels of every region, in the order the log shows them.
constexpr int RGN_NLEV = 2;
inline constexpr double RGN_LEVELS[RGN_NLEV] = {0.68, 0.95};

// Fewest degrees of freedom of the Student t form: with nu <= 2 the t
// distribution has no covariance, so a covariance cannot be read through it
// and the chi-square form is used (and the log says why).
constexpr double RGN_NU_MIN = 2.0;

// ---- one confidence region of one answer at one level. Coordinates are the
// grid's: x east, y north, z down (depth); angles in degrees.
struct Region {
    double axis[3];     // semi-axes: major, intermediate, minor [length]
    double azimuth;     // major axis: clockwise from north (+y), [0, 360) [deg]
    double plunge;      // major axis: elevation above the horizontal, [0, 90] [deg]
    double rotation;    // minor axis: turn about the major axis, (-90, 90] [deg]
    double hmax, hmin;  // horizontal ellipse (the x-y marginal): semi-axes [length]
    double hazimuth;    // its major axis clockwise from north, [0, 180) [deg]
    double zhalf;       // half-width of the depth interval (the z marginal) [length]
};

// ---- the regions of a run: the quantile form and the regions of the node
// answer and, with the refinement, of the refined answer
struct Regions {
    int tform;               // 0: chi-square; 1: Student t with nu degrees of freedom; 2: RGN_FFORM
    double nu;               // degrees of freedom of the t and F forms (also when t fell back); 0 for chi-square
    double r2[RGN_NLEV][3];  // per level: squared Mahalanobis radius in 3, 2 and 1 dimensions
    Region node[RGN_NLEV];   // of the node answer (psxyz), per level
    Region ref[RGN_NLEV];    // of the refined answer (psr), per level; set when refined is 1
    int refined;             // 1 when ref holds the refined answer's regions
    int mass;                // 1: ref read with r2ref, the refined posterior's own mass; 0: with r2
    double r2ref[RGN_NLEV][3];  // with mass: per level, the squared radii in 3, 2 and 1 dimensions
};

// Eigen-decomposition of the symmetric 3x3 matrix a (row-major, only read)
// by cyclic Jacobi rotations: eigenvalues in lam, largest first, and the unit
// eigenvectors as the columns of vec (vec[r][c]: component r of vector c).
void sym3_eigen(const double a[3][3], double lam[3], double vec[3][3]);

// Regularised lower incomplete gamma function P(a, x), a > 0, x >= 0.
double rgn_gamma_p(double a, double x);
// Regularised incomplete beta function I_x(a, b), a, b > 0, 0 <= x <= 1.
double rgn_beta_i(double a, double b, double x);
// Squared Mahalanobis radius (in terms of the covariance) holding the mass
// level of a p-dimensional distribution: the chi-square quantile with p
// degrees of freedom when nu <= 0, else p (nu - 2) / nu times the quantile of
// Fisher's F(p, nu) (the multivariate Student t with nu degrees of freedom,
// whose covariance is nu / (nu - 2) times its scale matrix); nu > 2.
double rgn_radius2(int p, double level, double nu);
// Squared Mahalanobis radius holding the mass level when the covariance is
// the one at a scale estimated on nu > 0 degrees of freedom (a plug-in Cp):
// the distance over p is then F(p, nu) distributed, so the radius is p times
// its quantile; the chi-square quantile as nu grows.
double rgn_radius2_est(int p, double level, double nu);

// The covariance of a Pdf's var entries (standard deviations x, y, z, then
// the correlations xy, xz, yz) into c.
void rgn_covariance(const double var[6], double c[3][3]);
// The region of covariance c at the squared radii r2 (3, 2, 1 dimensions).
void rgn_region(const double c[3][3], const double r2[3], Region *r);
// The quantile form of the mode: cpa 2 (Cp integrated out with the prior 1/Cp)
// gives the Student t form with nu = 2 (Ns - 1) / q - 3 (Ns - 4 for the g
// norm), or the chi-square form for nu <= RGN_NU_MIN; cpa 1 (Cp chosen, the
// Cp of largest evidence) the F form with nu = Ns - 4 for nu > 0, the picks
// less the origin time and the three coordinates, whichever the norm; a
// given Cp, or no degrees of freedom, the chi-square form. Fills tform, nu
// and r2.
void rgn_quantiles(int cpa, int Ns, double q, Regions *g);
// The regions of a run: the quantile form of the mode (rgn_quantiles), the
// regions of the node answer's var entries vnode and, when vref is not null,
// of the refined answer's: with the closed-form radii, or with r2mass (the
// refined posterior's own mass, per level the radii in 3, 2 and 1
// dimensions) when it is not null.
void rgn_run(int cpa, int Ns, double q, const double vnode[6], const double *vref, const double (*r2mass)[3],
             Regions *g);

// ---- radii from a posterior's own mass
// The closed forms above hold for a Gaussian posterior in position (a given
// Cp), and for the Student t that the g norm's posterior becomes with Cp
// integrated out. The l norm's misfit is a sum of absolute pair differences,
// not a quadratic form: its posterior is not Gaussian at a given Cp and not a
// t with Cp integrated out, and its refined regions are read off the refined
// posterior's own mass instead (true for the norm letter ip and the mode
// cpa). A chosen Cp keeps the F form: the refined posterior at a plug-in Cp
// is too narrow by the estimation of Cp, which its own mass does not know.
inline bool rgn_reads_mass(char ip, int cpa) { return ip == 'l' && cpa != 1; }
// The share of the posterior's mass each refined region holds, per level, in
// 3, 2 and 1 dimensions: the level itself, except for a chosen Cp read on nu
// > 0 degrees of freedom (cpa 1): the mass a Gaussian holds inside the F
// radius, P(p/2, p F(p, nu)^-1(level) / 2), the levels at which the plot
// tool draws such a run's refined marginals (and the calibration study
// reads a chosen Cp's ellipsoids off the mass, beside the F form).
void rgn_mass_levels(int cpa, double nu, double lev[RGN_NLEV][3]);
// The pseudo-inverse of the symmetric positive semi-definite c (row-major):
// the sum of v v^T / lambda over its eigenpairs with lambda above 1e-12 of
// the largest, so that an axis without spread (a grid of one node along it)
// adds nothing to a squared Mahalanobis distance.
void rgn_precision(const double c[3][3], double P[3][3]);
// Squared radius inside which points at squared distances d2 with weights w
// (n of them, w >= 0), together with a mass beyond known to lie outside them
// all, hold the share level of the whole: the weighted quantile, the
// cumulative mass read at each distance's mid-mass (the weight of the
// points nearer plus half the weight at it; points of one distance count as
// one point of their summed weight) and linear in d2 between neighbours. A
// level before the first mid-mass gives the smallest d2, one past the last
// the largest. Reorders d2 and w together (a weighted selection, linear in n
// on average); 0 without weight.
double rgn_mass_radius2(double *d2, double *w, size_t n, double beyond, double level);
// Squared radius R holding the share level of n cells whose squared
// distances are spread evenly over [c[i] - h[i], c[i] + h[i]] (h[i] = 0: a
// point), together with a mass beyond outside them all: the mass inside is
// piecewise linear in R, which is found by bisection to the spacing of
// doubles. A cell's squared distance varies across it about as its centre's
// plus the gradient's dot product with the offset: spread evenly with the
// same variance, h is the root of the sum of squares of the gradient's
// components times half the cell's sides. Reorders and overwrites the
// arrays; 0 without weight.
double rgn_spread_radius2(double *c, double *h, double *w, size_t n, double beyond, double level);
// Half-width r of the interval [mu - r, mu + r] holding the share level of
// n cells: cell i centred on x[i], of width s[i] (0: a point), its weight
// w[i] spread evenly over it. The mass inside is piecewise linear in r; r is
// found by bisection to the spacing of doubles. 0 without weight.
double rgn_interval_half(const double *x, const double *s, const double *w, size_t n, double mu, double level);
