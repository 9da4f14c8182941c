#!/usr/bin/env python3
"""Writes the plotting tool's fixtures plot_run.* into this directory: a
tilted Gaussian location density on a 13 x 11 x 7 grid with unequal spacings,
in the program's exact record formats: the PDF output with the 1-D and 2-D
marginals (plot_run.out) and with the 3-D density only (plot_run3.out), the
log (plot_run.log), the Cp curves (plot_run.ext), the station file
(plot_run.dat) and refined marginals of a narrower Gaussian on a window
inside the grid (plot_run.rmg). Run it again only to change the fixtures;
numpy only.
"""

import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

X = -6.0 + 1.0 * np.arange(13)
Y = -5.0 + 1.0 * np.arange(11)
Z = 0.0 + 1.5 * np.arange(7)
DX, DY, DZ = 1.0, 1.0, 1.5
CENTRE = (1.3, -0.8, 4.1)
SIGMA = (1.6, 1.2, 1.4)
RHO_XY = 0.5

STATIONS = [(11, -5.0, -4.0, 0.0, 2.512), (12, 4.5, -3.5, 0.0, 2.101),
            (13, 5.0, 4.0, 0.0, 2.934), (14, -4.0, 4.5, 0.0, 3.020),
            (15, 0.5, 0.2, 0.0, 1.488), (16, 7.5, 0.0, 0.0, 2.705)]
CP = 0.01


def density():
    """p[k, j, i]: the normalised density with sum p * dV = 1."""
    zz, yy, xx = np.meshgrid(Z, Y, X, indexing="ij")
    u = (xx - CENTRE[0]) / SIGMA[0]
    v = (yy - CENTRE[1]) / SIGMA[1]
    w = (zz - CENTRE[2]) / SIGMA[2]
    q = np.exp(-0.5 * ((u * u - 2 * RHO_XY * u * v + v * v) / (1 - RHO_XY ** 2) + w * w))
    return q / (q.sum() * DX * DY * DZ)


def marginal(p, axis, h):
    s = p.sum(axis=axis)
    return s / (s.sum() * h)


def write_pdf(path, p, with_marginals, with_3d):
    with open(path, "w") as f:
        if with_marginals:
            for tag, c, m in (("1D-X    ", X, marginal(p, (0, 1), DX)),
                              ("1D-Y    ", Y, marginal(p, (0, 2), DY)),
                              ("1D-Z    ", Z, marginal(p, (1, 2), DZ))):
                for a, v in zip(c, m):
                    f.write("%s%-20.10g %-g\n" % (tag, a, v))
            for tag, c1, c2, m in (("2D-XY   ", X, Y, marginal(p, 0, DX * DY)),
                                   ("2D-XZ   ", X, Z, marginal(p, 1, DX * DZ)),
                                   ("2D-YZ   ", Y, Z, marginal(p, 2, DY * DZ))):
                for j, b in enumerate(c2):
                    for i, a in enumerate(c1):
                        f.write("%s%-20.10g %-20.10g %-g\n" % (tag, a, b, m[j, i]))
        if with_3d:
            for k, c in enumerate(Z):
                for j, b in enumerate(Y):
                    for i, a in enumerate(X):
                        f.write("3D-XYZ  %-20.10g %-20.10g %-20.10g  %-g\n"
                                % (a, b, c, p[k, j, i]))


def estimates(p):
    dv = DX * DY * DZ
    zz, yy, xx = np.meshgrid(Z, Y, X, indexing="ij")
    k, j, i = np.unravel_index(np.argmax(p), p.shape)
    ml = (X[i], Y[j], Z[k])
    av = tuple(float((c * p).sum() * dv) for c in (xx, yy, zz))
    sd = tuple(float(np.sqrt(((c - m) ** 2 * p).sum() * dv)) for c, m in zip((xx, yy, zz), av))
    cxy = float(((xx - av[0]) * (yy - av[1]) * p).sum() * dv)
    cxz = float(((xx - av[0]) * (zz - av[2]) * p).sum() * dv)
    cyz = float(((yy - av[1]) * (zz - av[2]) * p).sum() * dv)
    return ml, av, sd, (cxy / (sd[0] * sd[1]), cxz / (sd[0] * sd[2]), cyz / (sd[1] * sd[2]))


def write_log(path, p):
    ml, av, sd, r = estimates(p)
    dash = "---------------------------------\n"
    o = []
    o.append("\n**** LOG of %s (v.%s)****\n\n" % ("holvec", "4.2_"))
    o.append(" Date   : %s" % "Thu Jan  1 00:00:00 2026\n")
    o.append(" CPU    : %d h %d min %d sec.\n" % (0, 0, 1))
    o.append(" Memory : %g [Gb]\n" % 0)
    o.append(" Event  : %s \n" % "Gaussian test event")
    o.append("=================================\n")
    o.append(" FILES \n" + dash)
    for i, (d, n) in enumerate((("Cp list file", ""), ("Log file", "plot_run.log"),
                                ("Output PDF", "plot_run.out"), ("Parameter file", "holvec.rcp"),
                                ("Data", "plot_run.dat"), ("Velocity model", "plot_run.vel"),
                                ("Residua", "holvec.res"), ("Cp curves", "plot_run.ext"))):
        o.append(" #F%-2d %-19s : %s\n" % (i, d, n))
    o.append("\n IO FORMATS \n" + dash)
    o.append(" #A0 Input data : %-d \n" % 0)
    o.append(" #A1 Velocity   : %-d \n" % 0)
    o.append(" #A2 Output PDF : %-d \n" % 0)
    o.append("\n PARALELIZATIONS \n" + dash)
    o.append(" #P1 OMP model      : %-d \n" % 0)
    o.append(" #P2 No. of procs.  : %-d \n" % 4)
    o.append(" #P3 No. of threads : %-d \n" % 4)
    o.append("\n FSM SETTING\n" + dash)
    o.append(" #H1 3D modeling    : %-s \n" % "yes")
    o.append(" #H2 TT init        : %-g \n" % 1e8)
    o.append(" #H3 MAX GS itter.  : %-d \n" % 20)
    o.append(" #H4 Scaling        : %-g \n" % -1)
    o.append(" #H5 Stopping value : %-g \n" % 0.1)
    o.append("\n")
    o.append(" DATA  \n" + dash)
    o.append(" Desc: %s\n" % "Plain ASCII table")
    o.append(" #D0 Stations  : %-d \n" % len(STATIONS))
    o.append(" #D1 xm/xM     : %-15.10g %-15.10g\n" % (-5.0, 7.5))
    o.append(" #D2 ym/yM     : %-15.10g %-15.10g\n" % (-4.0, 4.5))
    o.append(" #D3 zm/zM     : %-15.10g %-15.10g\n" % (0.0, 0.0))
    o.append(" #D4 ... STN ..... X ...............  Y  ...........  Z\n")
    for i, s in enumerate(STATIONS):
        o.append(" #D-%-2i    %-3d   %-15.10g    %-15.10g   %-15.10g \n" % (i, s[0], s[1], s[2], s[3]))
    o.append("\n GRID DESCRIPTION\n" + dash)
    o.append(" #G0 No. of grid nodes:   %g \n" % float(p.size))
    o.append(" #G1  Structure: %s\n" % "Cubic grid")
    o.append(" #GG .... min  ............. Max  ......... h ....... N_nodes \n")
    o.append(" #G2  X:  %-15.10g  %-15.10g  %-10.5g  %-6d \n" % (X[0], X[-1], DX, len(X)))
    o.append(" #G3  Y:  %-15.10g  %-15.10g  %-10.5g  %-6d \n" % (Y[0], Y[-1], DY, len(Y)))
    o.append(" #G4  Z:  %-15.10g  %-15.10g  %-10.5g  %-6d \n" % (Z[0], Z[-1], DZ, len(Z)))
    o.append("\n VELOCITY MODEL\n" + dash)
    o.append(" #V0  Model    : %s\n" % "homogeneous 5 km/s")
    o.append(" #V1  Desc.    : %s\n" % "homogeneous 5 km/s")
    o.append(" #V2  Format   : %s\n" % " GVX (MERO-3D NativeF)")
    o.append(" #V3  Type     : %s\n" % "ASCII")
    o.append(" #V4  Dimension: %s\n" % "0D")
    o.append(" #V5  V_min : %g\n" % 5)
    o.append(" #V6  V_max : %g\n" % 5)
    o.append(" #V7  V_avr : %g\n" % 5)
    o.append(" #V8  V_disp: %g\n" % 0)
    o.append("\n FSM HLV MODELLING \n" + dash)
    o.append(" #M0    V_SRC  Itter.   RMS_CONV \n")
    for i, s in enumerate(STATIONS):
        o.append(" #M-%-2i    %-3d    %-2d     %-8.2e \n" % (i, s[0], 3, 0.0))
    o.append("\n INVERSION SETUP\n" + dash)
    o.append(" #I1 A priori var. [Cme] : %g \n" % 1e6)
    o.append(" #I2 A priori var. [Cmz] : %g \n" % 1e6)
    o.append(" #I3 A poster. var. [Cp] : %g \n" % CP)
    o.append(" #I4 A priori norm       : %c \n" % "l")
    o.append(" #I5 A poster. norm      : %c \n" % "l")
    o.append(" #I6 X_apr               : %-15.10g \n" % 0)
    o.append(" #I7 Y_apr               : %-15.10g \n" % 0)
    o.append(" #I8 Z_apr               : %-15.10g \n" % 0)
    o.append(" #I9 FI_fd_order         : %d \n" % 0)
    o.append(" #Ia FI_h [*Cp]          : %g \n" % 0)
    o.append("\n EXTENDED MODE\n" + dash)
    o.append(" #X1 Cp_min       : %g \n" % 1e-4)
    o.append(" #X2 Cp_max       : %g \n" % 1)
    o.append(" #X3 Cpf          : %d \n" % 1)
    o.append(" #X4 Cpi          : %g \n" % 0)
    o.append(" #X5 CpN          : %d \n" % 9)
    o.append("\n INVERSION MEASURES\n" + dash)
    o.append(" #O1 Log(Z)         : %g \n" % -3.2)
    o.append(" #O2 Entropy (H)    : %g \n" % 4.1)
    o.append(" #O3 Fisher_info    : %g \n" % 0)
    o.append(" #O4 Warnings       : %s \n" % "(null)")
    o.append("\n POINT SOLUTION\n" + dash)
    o.append(" #C0 S(m)_min            : %g \n" % 0.0012)
    o.append(" #C2 R_ml (T^obs -T^syn) : %g \n" % 0.031)
    o.append(" #C3 R_av (T^obs -T^syn) : %g \n" % 0.034)
    o.append(" #C8 X_ml                : %.8g \n" % ml[0])
    o.append(" #C9 X_av                : %.8g \n" % av[0])
    o.append(" #Ca Y_ml                : %.8g \n" % ml[1])
    o.append(" #Cb Y_av                : %.8g \n" % av[1])
    o.append(" #Cc Z_ml                : %.8g \n" % ml[2])
    o.append(" #Cd Z_av                : %.8g \n" % av[2])
    o.append(" #Ce To_ml               : %.8g \n" % 0.52)
    o.append(" #Cf To_av               : %.8g \n" % 0.53)
    o.append("\n COVARIANCE \n" + dash)
    o.append(" #E1  E_xx             : %g \n" % sd[0])
    o.append(" #E2  E_yy             : %g \n" % sd[1])
    o.append(" #E3  E_zz             : %g \n" % sd[2])
    o.append(" #E4  R_xy             : %g \n" % r[0])
    o.append(" #E5  R_xz             : %g \n" % r[1])
    o.append(" #E6  R_yz             : %g \n" % r[2])
    o.append(" #E7  D_To_ml          : %g \n" % 0.02)
    o.append(" #E8  D_To_av          : %g \n" % 0.021)
    o.append("\n")
    o.append("\n=================================\n")
    with open(path, "w") as f:
        f.write("".join(o))


def write_cp(path):
    cps = np.logspace(-4, 0, 9)
    with open(path, "w") as f:
        f.write("#  %-12s %-12s %-12s %-12s %-12s %-12s %-12s %-12s %-12s %-12s %-12s %-12s\n#\n"
                % ("Cp", "H", "Z", "F", "R", "Xml", "Yml", "Zml", "T", "Ex", "Ey", "Ez"))
        for c in cps:
            s = np.sqrt(c / CP)
            row = (c, 4.1 + 1.5 * np.log(s), -3.2 - (np.log10(c / CP)) ** 2, 50.0 / (1 + s),
                   0.031 + 0.01 * np.log10(c / 1e-4), 1.0, -1.0, 4.5, 0.52,
                   SIGMA[0] * s, SIGMA[1] * s, SIGMA[2] * s)
            f.write("".join(" %-12.4e" % v for v in row) + "\n")


# The refined marginals: a narrower Gaussian on a window of unequal steps
# around it, +-5 deviations along each axis, as the program's -W file.
RM_CENTRE = (1.2, -0.9, 4.3)
RM_SIGMA = (0.4, 0.3, 0.5)
RM_RHO = {"xy": 0.3, "xz": -0.2, "yz": 0.1}
RM_N = (41, 31, 21)


def refined_marginals():
    """Axes (first, step, points) and the blocks of the refined Gaussian."""
    axes = {}
    for a, c, sd, n in zip("xyz", RM_CENTRE, RM_SIGMA, RM_N):
        step = 10 * sd / (n - 1)
        axes[a] = (c - 5 * sd + 0.1 * step, step, n)
    pts = {a: f + h * np.arange(n) for a, (f, h, n) in axes.items()}
    d1, d2 = {}, {}
    for a, c, sd in zip("xyz", RM_CENTRE, RM_SIGMA):
        p = np.exp(-0.5 * ((pts[a] - c) / sd) ** 2)
        d1[a] = p / (p.sum() * axes[a][1])
    for pl, r in RM_RHO.items():
        i, j = "xyz".index(pl[0]), "xyz".index(pl[1])
        uu, vv = np.meshgrid((pts[pl[0]] - RM_CENTRE[i]) / RM_SIGMA[i],
                             (pts[pl[1]] - RM_CENTRE[j]) / RM_SIGMA[j])
        p = np.exp(-0.5 * (uu * uu - 2 * r * uu * vv + vv * vv) / (1 - r * r))
        d2[pl] = p / (p.sum() * axes[pl[0]][1] * axes[pl[1]][1])
    return axes, d1, d2


def write_refmarg(path):
    axes, d1, d2 = refined_marginals()
    row = lambda v: " ".join("%.6e" % x for x in v) + "\n"  # noqa: E731
    with open(path, "w") as f:
        f.write("HOLVEC-MARGINALS 1\n# refined marginals of a Gaussian (test fixture)\n")
        f.write("units length 1/length 1/length^2\n")
        for a in "xyz":
            f.write("axis %s %d %.10g %.10g\n" % (a.upper(), axes[a][2], axes[a][0], axes[a][1]))
        for a in "xyz":
            f.write("1D-%s %d\n" % (a.upper(), axes[a][2]))
            f.write(row(d1[a]))
        for pl in ("xy", "xz", "yz"):
            f.write("2D-%s %d %d\n" % (pl.upper(), axes[pl[0]][2], axes[pl[1]][2]))
            for line in d2[pl]:
                f.write(row(line))
        f.write("end\n")


def write_stations(path):
    # Two records split over lines and two on one line: the reader takes a
    # stream of fields, not lines.
    s = STATIONS
    with open(path, "w") as f:
        f.write("%d %g %g\n%g %g\n" % s[0])
        f.write("%d %g %g %g\n%g\n" % s[1])
        f.write("%d %g %g %g %g   %d %g %g %g %g\n" % (s[2] + s[3]))
        f.write("%d %g %g %g %g\n" % s[4])
        f.write("%d %g %g %g %g\n" % s[5])


def main():
    p = density()
    write_pdf(os.path.join(HERE, "plot_run.out"), p, True, False)
    write_pdf(os.path.join(HERE, "plot_run3.out"), p, False, True)
    write_log(os.path.join(HERE, "plot_run.log"), p)
    write_cp(os.path.join(HERE, "plot_run.ext"))
    write_stations(os.path.join(HERE, "plot_run.dat"))
    write_refmarg(os.path.join(HERE, "plot_run.rmg"))


if __name__ == "__main__":
    main()
