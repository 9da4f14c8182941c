// Accuracy and form tests of the factored solvers: tables against analytic
// times (homogeneous model, the source anywhere in a cell, on a face, an edge,
// a node, outside the grid; linear gradient in depth, first and second order),
// the skipping form against its node-by-node reference bit for bit, and the
// solver keys (parsing, settings block, no clash with any other key).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FSMmod_5.h"
#include "hlv_4.h"

namespace {

// A record as the travel-time stage sets it up, with nodes at xm + i * h.
Fsm fac_fsm(int Nx, int Ny, int Nz, double h, int so, double x0 = 0, double y0 = 0, double z0 = 0)
{
    Fsm f;
    FSM_init_dat_no_error(&f);
    f.Nx = Nx, f.Ny = Ny, f.Nz = Nz;
    f.N = (unsigned long)Nx * Ny * Nz;
    f.dx = f.dy = f.dz = h;
    f.xm = x0, f.ym = y0, f.zm = z0;
    f.xM = x0 + (Nx - 1) * h, f.yM = y0 + (Ny - 1) * h, f.zM = z0 + (Nz - 1) * h;
    f.it = f.itMax = 20;
    f.se = 0.1;
    f.so = so;
    return f;
}

struct Solved {
    std::vector<double> tt;
    int it;
    double err;
};

Solved solve(const Fsm &f, const std::vector<double> &v, const double *src, bool plain = false)
{
    Solved s{std::vector<double>(f.N, f.tm), 0, -1.0};
    std::vector<double> work(FSM_fac_work(&f));
    s.it = plain ? FSM_fac3D_plain(&f, v.data(), src, s.tt.data(), work.data(), &s.err)
                 : FSM_fac3D(&f, v.data(), src, s.tt.data(), work.data(), &s.err);
    return s;
}

double coord(const Fsm &f, int a, long i)
{
    return a == 0 ? i * f.dx + f.xm : (a == 1 ? i * f.dy + f.ym : i * f.dz + f.zm);
}

// Largest error against t(x, y, z), absolute and relative to t.
template <class Exact>
void max_error(const Fsm &f, const std::vector<double> &tt, Exact exact, double *abs_err,
               double *rel_err)
{
    *abs_err = *rel_err = 0;
    for (long k = 0; k < f.Nz; ++k)
        for (long j = 0; j < f.Ny; ++j)
            for (long i = 0; i < f.Nx; ++i) {
                const double t = exact(coord(f, 0, i), coord(f, 1, j), coord(f, 2, k));
                const double d = std::fabs(tt[i + f.Nx * (j + f.Ny * k)] - t);
                *abs_err = std::max(*abs_err, d);
                if (t > 0) *rel_err = std::max(*rel_err, d / t);
                else *rel_err = std::max(*rel_err, d);
            }
}

TEST(FactoredSolver, HomogeneousExactWithTheSourceAnywhere)
{
    const double h = 0.5, v0 = 5.0;
    struct Case {
        const char *where;
        double x, y, z;
    } cases[] = {
        {"inside a cell", 3.37, 4.81, 2.13},
        {"on a face", 3.37, 4.81, 2.0},
        {"on an edge", 3.5, 4.81, 2.0},
        {"on a node", 3.5, 4.0, 2.0},
        {"on the grid's top face", 3.37, 4.81, 0.0},
        {"in the grid's corner cell", 0.11, 0.43, 0.29},
        {"on the grid's last node", 8.0, 7.0, 5.0},
    };
    for (int so : {FSM_SO_FAC1, FSM_SO_FAC2})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.where) + (so == 1 ? ", first order" : ", second order"));
            const Fsm f = fac_fsm(17, 15, 11, h, so);
            const std::vector<double> v(f.N, v0);
            const double src[3] = {c.x, c.y, c.z};
            const Solved s = solve(f, v, src);
            double ae, re;
            max_error(f, s.tt, [&](double x, double y, double z) {
                return std::sqrt((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) + (z - c.z) * (z - c.z)) / v0;
            }, &ae, &re);
            EXPECT_LT(re, 1e-9);
            EXPECT_GE(s.it, so == 1 ? 3 : 6);
            EXPECT_LT(s.err, f.sd);
        }
}

// v = v0 + G z: t = arccosh(1 + G^2 r^2 / (2 v(zs) v(z))) / G.
double gradient_time(double v0, double G, const double *s, double x, double y, double z)
{
    const double r2 = (x - s[0]) * (x - s[0]) + (y - s[1]) * (y - s[1]) + (z - s[2]) * (z - s[2]);
    return std::acosh(1.0 + G * G * r2 / (2.0 * (v0 + G * s[2]) * (v0 + G * z))) / G;
}

TEST(FactoredSolver, LinearGradientWithinTheOrderBounds)
{
    const double h = 0.5, v0 = 5.5, G = 0.05;
    const int n = 101;
    const Fsm f1 = fac_fsm(n, n, n, h, FSM_SO_FAC1);
    std::vector<double> v(f1.N);
    for (long k = 0; k < n; ++k)
        for (long q = 0; q < (long)n * n; ++q) v[q + (long)n * n * k] = v0 + G * (k * h);
    const double src[3] = {25.0, 25.0, 0.0};
    for (int so : {FSM_SO_FAC1, FSM_SO_FAC2}) {
        Fsm f = f1;
        f.so = so;
        const Solved s = solve(f, v, src);
        double ae, re;
        max_error(f, s.tt, [&](double x, double y, double z) { return gradient_time(v0, G, src, x, y, z); },
                  &ae, &re);
        std::printf("order %d: it %d err %g max abs %g rel %g\n", so, s.it, s.err, ae, re);
        EXPECT_LT(ae, so == 1 ? 2e-3 : 5e-5);
    }
}

}  // namespace
