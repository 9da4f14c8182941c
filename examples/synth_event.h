// Synthetic events for the bundled example and the accuracy tests: exact
// first-arrival times in a medium whose velocity grows linearly with depth,
// a seeded Gaussian pick noise that gives the same numbers on every platform,
// and writers of the grid model and station files in the program's formats.
// Header only, standard library only; used by examples/make_example.cpp and
// tests/accuracy_e2e_test.cpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

// A point or a station position [km].
struct SynthPoint {
    double x, y, z;
};

// First-arrival time between a and b in v(z) = v0 + g*z [km/s] (g in 1/s).
// Rays are circular arcs; the exact time is
//     T = (1/g) * arccosh(1 + g^2 r^2 / (2 v(a) v(b))),
// with r the straight distance. It tends to r/v0 as g -> 0, the homogeneous
// case, which is taken directly below a gradient where the arccosh argument
// would lose every digit to rounding.
inline double synth_time(double v0, double g, const SynthPoint &a, const SynthPoint &b)
{
    double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    double r2 = dx * dx + dy * dy + dz * dz;
    if (std::fabs(g) < 1e-12) return std::sqrt(r2) / v0;
    double va = v0 + g * a.z, vb = v0 + g * b.z;
    return std::acosh(1.0 + g * g * r2 / (2.0 * va * vb)) / g;
}

// Seeded random numbers reproducible everywhere: std::mt19937's sequence is
// fixed by the C++ standard, but std::normal_distribution is not, so the
// normal deviates are made here by the Box-Muller transform.
struct SynthRng {
    std::mt19937 gen;
    explicit SynthRng(uint32_t seed) : gen(seed) {}

    // Uniform in the open interval (0, 1): (k + 0.5) / 2^32.
    double uniform() { return ((double)gen() + 0.5) / 4294967296.0; }

    // Uniform integer in [0, n).
    int below(int n) { return (int)(gen() % (uint32_t)n); }

    // Standard normal deviate; one pair of uniforms per call (the second
    // Box-Muller value is dropped so that each deviate costs the same draws).
    double normal()
    {
        double u1 = uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

// Stations on the surface z = 0 at random positions on a lattice of pitch
// step inside [lo, hi] x [lo, hi], no two closer than dmin. The program puts
// each station on the grid node at or below it, so stations on the lattice
// of the grid (or of a coarser grid whose pitch is a multiple) sit exactly
// on nodes and carry no placement error.
inline std::vector<SynthPoint> synth_stations(SynthRng &rng, int n, double lo, double hi,
                                              double step, double dmin)
{
    std::vector<SynthPoint> st;
    int cells = (int)std::lround((hi - lo) / step) + 1;
    for (int tries = 0; (int)st.size() < n && tries < 100000; ++tries) {
        SynthPoint p{lo + step * rng.below(cells), lo + step * rng.below(cells), 0.0};
        bool ok = true;
        for (const auto &q : st)
            if (std::hypot(p.x - q.x, p.y - q.y) < dmin) ok = false;
        if (ok) st.push_back(p);
    }
    return st;
}

// Writes a grid model file of dimension 1: one velocity per depth level,
// v(z_k) = v0 + g*z_k, on the cubic grid [0, xmax] x [0, ymax] x [0, zmax]
// with spacing h. Returns 0, or 1 when the file cannot be written.
inline int synth_write_gvx1(const std::string &path, double xmax, double ymax, double zmax,
                            double h, double v0, double g, const char *description)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return 1;
    int nx = (int)std::lround(xmax / h) + 1, ny = (int)std::lround(ymax / h) + 1,
        nz = (int)std::lround(zmax / h) + 1;
    unsigned long ng = (unsigned long)nx * (unsigned long)ny * (unsigned long)nz;
    std::fprintf(f, "# GVX 1.0\n# DIMENSION 1\n# FORMAT ASCII\n# DESCRIPTION %s\n", description);
    std::fprintf(f, "# STRUCTURE 0\n# SIZE %d %d %d %lu\n", nx, ny, nz, ng);
    std::fprintf(f, "# XAXIS 0 %g %g\n# YAXIS 0 %g %g\n# ZAXIS 0 %g %g\n", xmax, h, ymax, h, zmax, h);
    for (int k = 0; k < nz; ++k) std::fprintf(f, "%.6f\n", v0 + g * (k * h));
    return std::fclose(f) == 0 ? 0 : 1;
}

// Writes the station file in the plain five-column format (station number,
// x, y, z [km], arrival time [s]). Returns 0, or 1 when it cannot be written.
inline int synth_write_stations(const std::string &path, const std::vector<SynthPoint> &st,
                                const std::vector<double> &t)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return 1;
    for (size_t i = 0; i < st.size(); ++i)
        std::fprintf(f, "%3zu %8.3f %8.3f %8.3f %10.5f\n", i + 1, st[i].x, st[i].y, st[i].z, t[i]);
    return std::fclose(f) == 0 ? 0 : 1;
}

// Writes the phase format (Fdi=2): per station a P record and, where tS[i]
// is finite, an S record (station number, x, y, z [km], time [s], phase,
// pick variance [s^2]). Returns 0, or 1 when it cannot be written.
inline int synth_write_arrivals(const std::string &path, const std::vector<SynthPoint> &st,
                                const std::vector<double> &tP, const std::vector<double> &tS,
                                double varP, double varS)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "# station x y z time phase variance\n");
    for (size_t i = 0; i < st.size(); ++i) {
        std::fprintf(f, "%3zu %8.3f %8.3f %8.3f %10.5f P %g\n", i + 1, st[i].x, st[i].y, st[i].z, tP[i], varP);
        if (std::isfinite(tS[i]))
            std::fprintf(f, "%3zu %8.3f %8.3f %8.3f %10.5f S %g\n", i + 1, st[i].x, st[i].y, st[i].z, tS[i],
                         varS);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
