// Refined marginals ("-W", with "Lrf=1"): the 1-D and 2-D marginal densities of the joint
// answer on the refinement's window, their record and file, and the highest-density levels
// read off them (locator/hlv_refmarg.cpp). Included by hlv_4.h (the record is part of Data);
// depends on nothing else. Tests: tests/refmarg_test.cpp, tests/refmarg_e2e_test.cpp.
#pragma once

#include <cstddef>
#include <cstdio>

struct Data;
struct Par;

// The planes of the 2-D marginals in file order; the first axis of a plane runs
// along a row (innermost).
enum RmPlane { RM_XY = 0, RM_XZ = 1, RM_YZ = 2 };
constexpr int RM_PLANE_AXES[3][2] = {{0, 1}, {0, 2}, {1, 2}};

// ---- the refined marginals of the joint answer
// The window's points along axis a are x0[a] + m s[a], m = 0 .. n[a]-1, each
// standing for a cell of length s[a]; every marginal sums to 1 over the window
// with that cell (1-D: sum p s = 1; 2-D: sum p s_a s_b = 1).
struct RefMarg {
    int n[3];        // window points along X, Y, Z
    double x0[3];    // first point per axis [length]
    double s[3];     // point spacing per axis [length]: the window's step (the grid's node
                     // spacing along an axis of one node)
    double *p1[3];   // p(x), p(y), p(z) [1/length], n[a] values each
    double *p2[3];   // p(x,y), p(x,z), p(y,z) [1/length^2], n[a]*n[b] values of the
                     // plane's axes a, b: i + n[a]*j
    double *mem;     // the one block the six arrays live in, size values
    size_t size;
    int done;        // 1 once filled from a window
};

// ---- refined marginals (hlv_refmarg)
// The name of "-W" into par->rm_file and dat->rmo at the Input stage:
// refused (message, 1) without a name or without the refinement ("Lrf=1").
int rm_key(const char *ps, Par *par, Data *dat);
// The marginals of the weights q (x innermost, n[0]*n[1]*n[2] values, any
// positive scale) on the lattice n, x0, s into m, its block allocated once
// at the size n needs (a later fill of another size reallocates). 0, or 1
// without memory (m then not done).
int rm_fill(RefMarg *m, const int n[3], const double x0[3], const double s[3], const double *q);
void rm_free(RefMarg *m);
// Bytes of the arrays of a window of side points per axis (the memory plan).
double rm_bytes(int side);
// The highest-density level of a marginal: the density t such that the
// cells denser than t, taken from the densest down until they hold frac of
// the mass, end at a cell of density t (np cells of equal size; the sorted
// cell masses). -1 without memory for the sorted copy.
double rm_level(const double *p, size_t np, double frac);
// The share of the plane's mass in cells denser than the marginal at (u, v),
// read bilinearly between the window's points: the smallest region that
// holds the point has this mass. 1 for a point outside the window.
double rm_mass_above(const RefMarg *m, int plane, double u, double v);
// The file: a first line with the format's name and version, the units, the
// window's axes, the six blocks and an end line. 0, or 1 when a write failed.
int rm_write(FILE *fo, const RefMarg *m);
// The output stage of "-W": the file through the run's result set. 0, or 1
// after a message.
int write_refmarg(char *ps, Par *par, Data *dat);
// 1 when the run writes the file (the stage's progress line is shown).
int rm_wanted(const Par *par, const Data *dat);
