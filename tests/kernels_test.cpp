// The fast kernels of the location probability against their plain forms,
// bit for bit, at 2 lanes and at the widest the processor runs: the four
// likelihood kernels over a table of station counts (2, 3, odd counts, the
// unrolled networks' limit and beyond) and node ranges that end inside a
// block; the a priori block form against the norms per node; the marginals
// against a plain thread-ordered sum at several thread counts; and the plan's
// memory account.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../bench/pdf_grid.h"
#include "alloc_fault.h"
#include "hlv_kernels.h"
#include "mero3D_simd.h"
#include "threads.h"

namespace {

bool same_bits(const std::vector<double> &a, const std::vector<double> &b, size_t *at)
{
    for (size_t i = 0; i < a.size(); i++)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) {
            *at = i;
            return false;
        }
    return a.size() == b.size();
}

// Runs f once with the lanes capped at 2 and once at the widest, restoring
// the width in use before.
template <class F> void at_both_widths(F f)
{
    const int before = X_simd_width();
    for (int lanes : {2, 0}) f(X_simd_lanes(lanes));
    X_simd_lanes(before);
}

// ---------------------------------------------------------------- plain forms

std::vector<double> node_values(const Data &d, uint64_t n)
{
    std::vector<double> u(d.Ns);
    for (int s = 0; s < d.Ns; s++) u[s] = d.tt[s][n];
    return u;
}

// l: the sorted values, then sum_j j*(Ns - j)*(u_(j) - u_(j-1)) in increasing j, over cd.
double plain_l(const Data &d, uint64_t n, double cd)
{
    std::vector<double> u = node_values(d, n);
    std::sort(u.begin(), u.end());
    double acc = 0.0;
    for (int j = 1; j < d.Ns; j++) acc += (double)j * (double)(d.Ns - j) * (u[j] - u[j - 1]);
    return acc / cd;
}

// g: Ns times the squared deviations from the mean, taken relative to station 0.
double plain_g(const Data &d, uint64_t n, double cd)
{
    const std::vector<double> u = node_values(d, n);
    double m = 0.0;
    for (int s = 1; s < d.Ns; s++) m += u[s] - u[0];
    m *= 1.0 / d.Ns;
    double q = m * m;
    for (int s = 1; s < d.Ns; s++) q += ((u[s] - u[0]) - m) * ((u[s] - u[0]) - m);
    return (double)d.Ns * q / cd / cd;
}

double plain_m(const Data &d, uint64_t n, double cd) { return std::log(1.0 + plain_g(d, n, cd)); }

// c: the product over pairs in pair order with d = (u_i - u_k) * (1/cd),
// scaled down by 2^500 after every HLK_C_RENORM_PAIRS-th pair where it
// exceeds 2^500.
double plain_c(const Data &d, uint64_t n, double cd)
{
    const std::vector<double> u = node_values(d, n);
    const double rc = 1.0 / cd;
    double p = 1.0, big = 0.0;
    int pairs = 0;
    for (int i = 0; i < d.Ns; i++)
        for (int k = i + 1; k < d.Ns; k++) {
            const double e = (u[i] - u[k]) * rc;
            p *= 1.0 + e * e;
            if (++pairs % HLK_C_RENORM_PAIRS == 0 && p > HLK_C_BIG) p *= HLK_C_SMALL, big += 1.0;
        }
    return std::log(p) + big * HLK_C_LN_BIG;
}

// ---------------------------------------------------------------- likelihood

struct LikeCase {
    HlkLike kind;
    double (*plain)(const Data &, uint64_t, double);
    const char *name;
};
const LikeCase LIKE_CASES[] = {{HLK_LIKE_L, plain_l, "l"},
                               {HLK_LIKE_G, plain_g, "g"},
                               {HLK_LIKE_C, plain_c, "c"},
                               {HLK_LIKE_M, plain_m, "m"}};

// Station counts: the fewest, small odd and even counts, the sizes around
// the networks' register groups (8, 16), the unrolled networks' limit and
// beyond it (the row form), and counts past the next power of two.
std::vector<int> station_counts()
{
    std::vector<int> c = {2, 3, 4, 5, 7, 8, 9, 16, 17, 30, 31};
    for (int n : {HLK_NET_MAX - 1, HLK_NET_MAX, HLK_NET_MAX + 1, 64, 65})
        if (n >= 2 && std::find(c.begin(), c.end(), n) == c.end()) c.push_back(n);
    return c;
}

// Node counts: one node, one short of a block, a block, one past it, a
// block plus a register group plus one, and three blocks and a bit: every
// thread's last block is short at more than one thread.
const int NODE_COUNTS[] = {1, 63, 64, 65, 97, 200};

TEST(Kernels, LikelihoodBitIdenticalToPlainFormsAtBothWidths)
{
    unsigned seed = 3;
    for (int Ns : station_counts())
        for (int Ng : NODE_COUNTS) {
            PdfGrid g(Ng, 1, 1, 1, 1, 1, Ns);
            ASSERT_TRUE(g.ok);
            // epoch-like times; every fifth node ties two stations, every
            // seventh has an unreached station
            g.random_tables(seed++, 1.7e9, 3.0);
            for (int n = 0; n < Ng; n += 5) g.tab[Ns - 1][n] = g.tab[0][n];
            for (int n = 3; n < Ng; n += 7) g.tab[Ns / 2][n] = -1e8;
            for (const LikeCase &k : LIKE_CASES)
                for (double cd : {0.05, 2.0}) {
                    std::vector<double> ref(Ng);
                    for (int n = 0; n < Ng; n++) ref[n] = k.plain(g.d, n, cd);
                    for (int th : {1, 3})
                        at_both_widths([&](int lanes) {
                            std::vector<double> L(Ng, -1.0);
                            with_threads(th, [&] { ASSERT_TRUE(kernel_grid(k.kind, g.d, cd, L.data())); });
                            size_t at = 0;
                            EXPECT_TRUE(same_bits(L, ref, &at))
                                << "norm " << k.name << " Ns " << Ns << " nodes " << Ng << " cd " << cd
                                << " threads " << th << " lanes " << lanes << ": node " << at << " "
                                << L[at] << " vs " << ref[at];
                        });
                }
        }
}

// The c product far beyond the range of a double: 65 stations (2080 pairs)
// at a small scale scale the product down many times; the plain form and
// both widths count the same scalings.
TEST(Kernels, CauchyRescalingBitIdenticalAtBothWidths)
{
    for (int Ns : {30, 65}) {
        PdfGrid g(70, 1, 1, 1, 1, 1, Ns);
        ASSERT_TRUE(g.ok);
        g.random_tables(17, 1.6e9, 6.0);
        const double cd = 0.001;
        std::vector<double> ref(g.d.Ng);
        for (uint64_t n = 0; n < g.d.Ng; n++) {
            ref[n] = plain_c(g.d, n, cd);
            ASSERT_GT(ref[n], 2000.0);
        }
        at_both_widths([&](int lanes) {
            std::vector<double> L(g.d.Ng);
            ASSERT_TRUE(kernel_grid(HLK_LIKE_C, g.d, cd, L.data()));
            size_t at = 0;
            EXPECT_TRUE(same_bits(L, ref, &at)) << Ns << " stations, " << lanes << " lanes, node " << at;
        });
    }
}

// The plan's memory is counted while it is held and taken off exactly when
// it is released; a refused request leaves no plan and no count.
TEST(Kernels, PlanMemoryIsCountedWhileHeld)
{
    PdfGrid g(10, 1, 1, 1, 1, 1, 30);
    ASSERT_TRUE(g.ok);
    double gb = 7976.0 / X_GIGA;  // what earlier allocations counted
    const double before = gb;
    for (HlkLike kind : {HLK_LIKE_L, HLK_LIKE_G, HLK_LIKE_C, HLK_LIKE_M}) {
        HlkPlan *pl = hlk_like_plan(kind, 30, g.d.tt, 1.0, 8, &gb);
        ASSERT_NE(pl, nullptr);
        EXPECT_GT(gb, before);
        if (kind == HLK_LIKE_L || kind == HLK_LIKE_C) {  // the eight threads' staged rows
            EXPECT_GE(gb - before, 8.0 * 30 * HLK_BLOCK * sizeof(double) / X_GIGA);
        }
        hlk_like_free(pl, &gb);
        EXPECT_EQ(gb, before);
    }
    X_alloc_fail_nth(1);
    EXPECT_EQ(hlk_like_plan(HLK_LIKE_L, 30, g.d.tt, 1.0, 8, &gb), nullptr);
    EXPECT_EQ(gb, before);
    EXPECT_EQ(hlk_like_plan(HLK_LIKE_L, 1, g.d.tt, 1.0, 8, &gb), nullptr);  // no pairs
}

// ---------------------------------------------------------------- a priori

// Grid shapes: one node, single-node axes of every kind, and node counts
// that end inside a block.
struct Shape {
    int Nx, Ny, Nz;
};
const Shape SHAPES[] = {{1, 1, 1}, {1, 1, 65}, {65, 1, 1}, {1, 9, 12}, {13, 1, 7}, {6, 5, 1}, {7, 5, 4}};

// The a priori block form against the norm functions per node, through a
// whole evaluation: with the likelihood 0 everywhere (equal times at every
// node) the density is the prior's alone. The per-node form is what an
// evaluation falls back to when its per-axis terms get no memory (the second
// allocation of an evaluation), so the two evaluations must agree bit for bit.
TEST(Kernels, PriorBlockBitIdenticalToTheNormsPerNode)
{
    for (const Shape &s : SHAPES)
        for (char ia : {'l', 'g', 'c', 'm', 'n'}) {
            PdfGrid g(s.Nx, s.Ny, s.Nz, 0.5, 1.5, 2.0, 3, -1.0, 2.0, 0.5);
            ASSERT_TRUE(g.ok);
            for (auto &t : g.tab) std::fill(t.begin(), t.end(), 1e9 + 0.125);
            g.d.ia = ia, g.d.ip = 'l';
            g.d.xa = 1.3, g.d.ya = 4.1, g.d.za = 3.3, g.d.cme = 1.7, g.d.cmz = 0.9;
            select_norms(&g.d);
            at_both_widths([&](int lanes) {
                std::vector<double> fast(g.d.Ng), slow(g.d.Ng);
                double sf = 0, ss = 0;
                const double zf = create_pdf(&g.d, 0.5, fast.data(), &sf);
                if (ia != 'n') X_alloc_fail_nth(2);  // the norm 'n' has no terms to refuse
                const double zs = create_pdf(&g.d, 0.5, slow.data(), &ss);
                X_alloc_fail_nth(0);
                // the smallest misfit is the prior's at its best node
                double best = 1e300;
                const double ta[3] = {1.3, 4.1, 3.3}, c[3] = {1.7, 1.7, 0.9};
                for (uint64_t n = 0; n < g.d.Ng; n++) {
                    const double x[3] = {g.x(n), g.y(n), g.z(n)};
                    best = std::min(best, pdfA(3, ta, x, c));
                }
                const std::string at = std::string("norm ") + ia + " shape " + std::to_string(s.Nx) + "x" +
                                       std::to_string(s.Ny) + "x" + std::to_string(s.Nz) + " lanes " +
                                       std::to_string(lanes);
                EXPECT_EQ(sf, best) << at;
                EXPECT_EQ(ss, best) << at;
                EXPECT_EQ(zf, zs) << at;
                size_t i = 0;
                EXPECT_TRUE(same_bits(fast, slow, &i)) << at << " node " << i;
            });
        }
}

// ---------------------------------------------------------------- marginals

// A marginal as the program defines it, written plainly: from zeroed cells,
// every row r = j + Ny*k in order adds its nodes into the cells it keeps, or
// its sum (from 0, in x order) into its one cell; then every cell is divided
// by the sum of cell * area taken in cell order.
std::vector<double> plain_marginal(const PdfGrid &g, int keep)
{
    const int Nx = g.d.Nx, Ny = g.d.Ny, Nz = g.d.Nz;
    const bool kx = keep & 1, ky = keep & 2, kz = keep & 4;
    const int cx = kx ? Nx : 1, cy = ky ? Ny : 1;
    const size_t Nc = (size_t)cx * cy * (kz ? Nz : 1);
    const uint64_t rows = (uint64_t)Ny * Nz;
    std::vector<double> m(Nc, 0.0);
    for (uint64_t r = 0; r < rows; r++) {
        const int j = (int)(r % Ny), k = (int)(r / Ny);
        const size_t base = (size_t)(ky ? j : 0) * cx + (size_t)(kz ? k : 0) * cx * cy;
        const double *row = g.d.psxyz.pdf + r * Nx;
        if (kx) {
            for (int i = 0; i < Nx; i++) m[base + i] += row[i];
        } else {
            double s = 0.0;
            for (int i = 0; i < Nx; i++) s += row[i];
            m[base] += s;
        }
    }
    const double da = kx ? g.d.dx : ky ? g.d.dy : g.d.dz;
    const double db = kx && ky ? g.d.dy : (kx || ky) && kz ? g.d.dz : 0.0;
    double sum = 0.0;
    for (size_t c = 0; c < Nc; c++) sum += db != 0.0 ? m[c] * da * db : m[c] * da;
    for (double &v : m) v /= sum;
    return m;
}

struct MarginalCase {
    void (*fn)(Pdf *, Data *);
    Pdf Data::*rec;
    int keep;  // axes kept: 1 x, 2 y, 4 z
    const char *name;
};
const MarginalCase MARGINALS[] = {{pdf_px, &Data::psx, 1, "x"},   {pdf_py, &Data::psy, 2, "y"},
                                  {pdf_pz, &Data::psz, 4, "z"},   {pdf_pxy, &Data::psxy, 3, "xy"},
                                  {pdf_pxz, &Data::psxz, 5, "xz"}, {pdf_pyz, &Data::psyz, 6, "yz"}};

// The six marginals at several thread counts, bit for bit the plain sum in
// row order of one thread. In the last shape a thread's share of the X
// marginal's columns is longer than the run it sums at a time.
TEST(Kernels, MarginalsBitIdenticalToPlainRowOrderSumsAtEveryThreadCount)
{
    // The last shapes are large enough for a team of several threads.
    const Shape shapes[] = {{1, 1, 1}, {1, 9, 12}, {13, 1, 7}, {6, 5, 1}, {31, 17, 13}, {96, 40, 30},
                            {1100, 10, 8}};
    for (const Shape &s : shapes) {
        PdfGrid g(s.Nx, s.Ny, s.Nz, 0.5, 2.0, 1.5, 3);
        ASSERT_TRUE(g.ok);
        std::mt19937_64 rng(s.Nx * 1000 + s.Ny * 10 + s.Nz);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (uint64_t n = 0; n < g.d.Ng; n++) g.d.psxyz.pdf[n] = u(rng) * u(rng);
        at_both_widths([&](int lanes) {
            for (int th : {1, 2, 3, many_threads()})
                for (const MarginalCase &mc : MARGINALS) {
                    Pdf &p = g.d.*mc.rec;
                    std::memset(p.pdf, 0, p.Np * sizeof(double));
                    with_threads(th, [&] { mc.fn(&p, &g.d); });
                    const std::vector<double> want = plain_marginal(g, mc.keep);
                    const std::vector<double> got(p.pdf, p.pdf + p.Np);
                    size_t at = 0;
                    EXPECT_TRUE(same_bits(got, want, &at))
                        << "marginal " << mc.name << " shape " << s.Nx << "x" << s.Ny << "x" << s.Nz << " threads "
                        << th << " lanes " << lanes << ": cell " << at;
                }
        });
    }
}

}  // namespace
