// The model-error term ("Tef=", "Tem=", "TeM="): a travel-time error proportional to the
// travel time, between a floor and a ceiling, added to each arrival's variance. Exports the
// record ModErr, me_error and the likelihoods g and l with it (me_like_block, me_like_node);
// reads only the caller's tables and arrival times, depends on the C++ library only.
// Tests: tests/moderr_test.cpp; speed: bench/pdf_bench.cpp.
#pragma once

#include <cmath>
#include <cstdint>

// ---- the model-error term of a run; off (all zero) unless one of its keys is given
struct ModErr {
    int on;          // 1: Tef= > 0 or Tem= > 0
    double frac;     // "Tef=": the error as a fraction of the travel time
    double floor;    // "Tem=": the smallest error [time]
    double ceil;     // "TeM=": the largest error [time]; 0: no ceiling
};

// The model error of an arrival whose travel time is T: frac T held
// between floor and ceil (no ceiling when ceil is 0).
inline double me_error(const ModErr *me, double T)
{
    double e = me->frac * std::fabs(T);
    if (e < me->floor) e = me->floor;
    if (me->ceil > 0 && e > me->ceil) e = me->ceil;
    return e;
}

// Nodes of one block of the model-error likelihood; the scratch of one
// call is ME_SCRATCH values per arrival (the l form's rows of the block and
// one group's values). The block runs in groups of whole vectors of the SIMD layer (2
// or 4 lanes, the same bits either way).
constexpr int ME_BLOCK = 64;
constexpr int ME_SCRATCH = ME_BLOCK + 8;

// The likelihood sum L of nodes n0..n0+nb-1 (1 <= nb <= ME_BLOCK) into
// L[0..nb-1], for the norm letter ip ('g' or 'l'), pick scale cp and the
// model error me; the caller's misfit is L/(Ns - 1), as for the plain norms.
// Arrival s at node n implies the origin time u_s(n) = tt[s][n] and has the
// travel time T_s = to[s] - u_s(n), hence the model error e_s = me_error(T_s).
// Each arrival's variance is its pick part plus e_s^2, so the difference of
// two arrivals has the sum of their variances:
//  - g: the pick part is v0 = cp^2 (Ns - 1)/(2 Ns), the variance of which the
//    plain g norm is the Gaussian likelihood of the arrivals with the origin
//    time integrated out. With w_s = 1/(v0 + e_s^2), W = sum w_s and ubar the
//    w-weighted mean of u, that likelihood's misfit is
//      S = 1/2 sum w_s (u_s - ubar)^2 + 1/2 sum ln(w0/w_s) + 1/2 ln(W/W0),
//    w0 = 1/v0, W0 = Ns w0: the last two terms its normalisation relative to
//    the plain norm's, so that with e = 0 it is the plain value. L = (Ns - 1) S.
//    Ns terms per node, like the plain norm.
//  - l: the pick part is cp^2/2, a pair's scale sigma_ik = (cp^2 + e_i^2 +
//    e_k^2)^(1/2), and over the pairs i < k
//      L = sum |u_i - u_k|/sigma_ik + ((Ns - 1)/Ns) sum ln(sigma_ik^2/cp^2),
//    the last term the normalisation relative to cp (exact when the pair
//    scales are equal: (Ns - 1) ln(sigma/cp); their geometric mean otherwise).
//    Ns (Ns - 1)/2 reciprocal square roots per node, in single precision
//    (see hlv_moderr.cpp: below 1.5e-7 of the sum).
// scratch holds Ns * ME_SCRATCH values.
void me_like_block(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, double cp,
                   uint64_t n0, int nb, double *scratch, double *L);
// The same value at node n alone, with no scratch: the same operations in
// the same order as me_like_block, so the same bits; the per-node path
// where the block's scratch gets no memory, and the form the refinement
// runs on its interpolated rows (n = 0 of one-value rows).
double me_like_node(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, double cp,
                    uint64_t n);

// Cp integrated out with the model part held ("Cpa=2"): the posterior misfit
// of node n, -ln of the integral over t = ln Cp of exp(-S(Cp)) Cp^-(Ns-1)
// J(Cp) dt (S the misfit L/(Ns - 1) of me_like_node at Cp, J Jeffreys' weight
// of ln Cp with the model part held: 1 without model error, where the
// integral is the plain mode's closed form), plus ln Gamma(k) - ln q (k =
// (Ns - 1)/q, q = 2 for g, 1 for l), so that without model error it is the
// plain mode's k ln M and its ln Z_N is formed alike. The 1/Cp prior of the
// plain mode has no finite integral once the model part holds the likelihood
// up as Cp -> 0; Jeffreys' weight falls as Cp^2 there. The integral runs on
// a lattice of t with the step 0.75/sqrt(q (Ns - 1)) (3/4 of the spread of
// ln Cp without model error; the trapezoid rule errs by below 1e-6 there),
// with the part below the flat limit in closed form. elncp (may be null) receives
// E[ln Cp] at the node.
double me_integrated_node(const ModErr *me, char ip, int Ns, const double *to, const double *const *tt, uint64_t n,
                          double *elncp);
