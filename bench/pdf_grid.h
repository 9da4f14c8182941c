// A hand-built run record for the probability routines, shared by their unit
// tests and benchmark: a regular grid with its node coordinates and index
// arrays, Ns stations with implied-origin-time tables, and the eight
// probability records. Owns (and frees) everything it hangs on the record.
// Also the likelihood of every node by the block kernels, as create_pdf runs them.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "hlv_kernels.h"
#include "hlv_4.h"

struct PdfGrid {
    Data d{};
    std::vector<double> xg, yg, zg;
    std::vector<int> ix, iy, iz;
    std::vector<std::vector<double>> tab;  // one implied-origin-time table per station
    std::vector<double *> tp;
    std::vector<double> xs, ys, zs, to, cd;
    std::vector<int> stn;
    std::vector<CPS> rows;

    // Grid of Nx*Ny*Nz nodes from (xm, ym, zm) with spacings dx, dy, dz; Ns
    // stations, tables zero; default norms and scales; records allocated.
    PdfGrid(int Nx, int Ny, int Nz, double dx, double dy, double dz, int Ns, double xm = 0.0,
            double ym = 0.0, double zm = 0.0)
    {
        d.Nx = Nx, d.Ny = Ny, d.Nz = Nz;
        d.Ng = (unsigned long)Nx * Ny * Nz;
        d.dx = dx, d.dy = dy, d.dz = dz;
        d.xm = xm, d.ym = ym, d.zm = zm;
        d.xM = xm + (Nx - 1) * dx, d.yM = ym + (Ny - 1) * dy, d.zM = zm + (Nz - 1) * dz;
        for (int i = 0; i < Nx; i++) xg.push_back(i * dx + xm);
        for (int i = 0; i < Ny; i++) yg.push_back(i * dy + ym);
        for (int i = 0; i < Nz; i++) zg.push_back(i * dz + zm);
        ix.resize(d.Ng), iy.resize(d.Ng), iz.resize(d.Ng);
        for (unsigned long n = 0; n < d.Ng; n++) {
            ix[n] = (int)(n % Nx);
            iy[n] = (int)((n / Nx) % Ny);
            iz[n] = (int)(n / ((unsigned long)Nx * Ny));
        }
        d.xg = xg.data(), d.yg = yg.data(), d.zg = zg.data();
        d.ix = ix.data(), d.iy = iy.data(), d.iz = iz.data();
        d.Ns = Ns;
        tab.assign(Ns, std::vector<double>(d.Ng, 0.0));
        for (auto &t : tab) tp.push_back(t.data());
        d.tt = tp.data();
        xs.assign(Ns, 0.0), ys.assign(Ns, 0.0), zs.assign(Ns, 0.0), to.assign(Ns, 0.0);
        cd.assign(Ns, 1.0), stn.assign(Ns, 0);
        for (int s = 0; s < Ns; s++) stn[s] = s + 1;
        d.xs = xs.data(), d.ys = ys.data(), d.zs = zs.data(), d.to = to.data(), d.cd = cd.data();
        d.stn = stn.data();
        d.ia = d.ip = 'l';
        d.cme = d.cmz = d.cp = 10.0;
        ok = init_pdf(&d) == 0;
    }
    PdfGrid(const PdfGrid &) = delete;
    PdfGrid &operator=(const PdfGrid &) = delete;

    ~PdfGrid()
    {
        for (Pdf *p : {&d.psx, &d.psy, &d.psz, &d.psxy, &d.psxz, &d.psyz, &d.psxyz, &d.psa, &d.psr}) {
            std::free(p->rmll), std::free(p->ravr), std::free(p->TT_mll), std::free(p->TT_avr);
            std::free(p->pdf);
        }
        std::free(d.Cpr);
        if (d.fif > 0)
            for (double *f : d.fst) std::free(f);
    }

    double x(unsigned long n) const { return xg[ix[n]]; }
    double y(unsigned long n) const { return yg[iy[n]]; }
    double z(unsigned long n) const { return zg[iz[n]]; }
    unsigned long node(int i, int j, int k) const
    {
        return (unsigned long)i + (unsigned long)d.Nx * ((unsigned long)j + (unsigned long)d.Ny * k);
    }

    // Random implied origin times: offset + uniform [0, spread) per station and node.
    void random_tables(unsigned seed, double offset, double spread)
    {
        std::mt19937_64 g(seed);
        std::uniform_real_distribution<double> u(0.0, spread);
        for (auto &t : tab)
            for (double &v : t) v = offset + u(g);
    }

    // Homogeneous medium of velocity v: station s at (xs, ys, zs), arrival
    // time t0 + distance(event, s)/v, table value to[s] - distance(node, s)/v.
    void analytic_tables(double v, double ex, double ey, double ez, double t0)
    {
        for (int s = 0; s < d.Ns; s++) {
            to[s] = t0 + std::sqrt((ex - xs[s]) * (ex - xs[s]) + (ey - ys[s]) * (ey - ys[s]) +
                                   (ez - zs[s]) * (ez - zs[s])) / v;
            for (unsigned long n = 0; n < d.Ng; n++) {
                const double a = x(n) - xs[s], b = y(n) - ys[s], c = z(n) - zs[s];
                tab[s][n] = to[s] - std::sqrt(a * a + b * b + c * c) / v;
            }
        }
    }

    // Scan rows with the given Cp values, extended mode on.
    void scan(const std::vector<double> &cps)
    {
        rows.assign(cps.size(), CPS{});
        for (size_t i = 0; i < cps.size(); i++) rows[i].Cp = cps[i];
        d.Cps = rows.data();
        d.CpN = (int)rows.size();
        d.ext = 1;
    }

    bool ok = false;  // every record allocated
};

// The likelihood kernel kind at every node of d into L (Ng values), in the
// node blocks and thread blocks of create_pdf. False when the plan's memory
// was refused (L untouched).
inline bool kernel_grid(HlkLike kind, const Data &d, double cd, double *L)
{
    HlkPlan *pl = hlk_like_plan(kind, d.Ns, d.tt, cd, omp_get_max_threads(), nullptr);
    if (!pl) return false;
    const uint64_t Ng = d.Ng;
#pragma omp parallel  // contiguous node blocks; each thread writes only its own nodes
    {
        uint64_t lo, hi;
        X_thread_block(Ng, &lo, &hi);
        double Lb[HLK_BLOCK];
        for (uint64_t n0 = lo; n0 < hi; n0 += HLK_BLOCK) {
            const int nb = (int)(hi - n0 < (uint64_t)HLK_BLOCK ? hi - n0 : HLK_BLOCK);
            hlk_like_block(pl, omp_get_thread_num(), n0, nb, Lb);
            for (int b = 0; b < nb; b++) L[n0 + b] = Lb[b];
        }
    }
    hlk_like_free(pl, nullptr);
    return true;
}

// The views build_pdf hands the features beside the density, for a record d
// whose norms are selected: the refinement's view of d, and the Cp choice's
// evaluations with the refinement when d.lrf is set.
struct FeatureViews {
    RefineIn win{};
    CpaDensity dn{};
    explicit FeatureViews(Data &d)
    {
        refine_view(&d, pdfA, like_norm_of(d.ip), &win);
        pdf_cpa_density(&d, d.lrf ? &win : nullptr, &dn);
    }
    FeatureViews(const FeatureViews &) = delete;  // dn points at win
    FeatureViews &operator=(const FeatureViews &) = delete;
};

// The joint record under "Cpa=" and the closing of the choice, as build_pdf
// runs them on d.
inline int cpa_joint_of(Data &d)
{
    FeatureViews v(d);
    return cpa_joint(&v.dn);
}
inline void cpa_finish_of(Data &d)
{
    FeatureViews v(d);
    cpa_finish(&v.dn);
}
// The refinement's view of d.
inline RefineIn refine_view_of(const Data &d)
{
    RefineIn in;
    refine_view(&d, pdfA, like_norm_of(d.ip), &in);
    return in;
}
