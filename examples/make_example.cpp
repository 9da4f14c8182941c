// Generator of the bundled example event: a crustal velocity gradient on a
// 30 x 30 x 15 km grid of 0.25 km, surface stations, and the arrival times of
// a known source with seeded Gaussian pick noise. Writes example.vel,
// example.dat and example_truth.txt; with the defaults it reproduces the
// files committed beside it byte for byte (checked by a CTest case).
// Standard library only; knows nothing of the locator's code.
//
// With catalogue=N it writes instead a small catalogue of N events recorded
// by one network: catalogue.vel (40 x 40 x 20 km at 0.5 km), stations.txt
// (label, x, y, z), picks.obs (P picks at every station and S picks at every
// second one, in the NLLOC_OBS layout, events separated by blank lines) and
// truth.txt (event number, true hypocentre and origin time).
//
// Usage: make_example [DIR] [name=value ...]
//   names: seed, sigma [s], stations, x, y, z [km], t0 [s], v0 [km/s], g [1/s],
//          catalogue (number of events; 0 writes the single example),
//          vps (a Vp/Vs ratio: also writes example_ps.dat, P and S picks in
//          the phase format, the S times vps x the P times, S noise 2 sigma)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "synth_event.h"

namespace {

// The example's settings; every one can be changed from the command line.
struct ExampleSettings {
    unsigned seed = 20170412;  // seed of the station layout and of the noise
    double sigma = 0.02;       // standard deviation of the pick noise [s]
    int stations = 14;         // number of surface stations
    double x = 13.63, y = 16.38, z = 7.87;  // true hypocentre [km], between nodes
    double t0 = 2.5;           // true origin time [s]
    double v0 = 5.5;           // velocity at the surface [km/s]
    double g = 0.05;           // velocity gradient with depth [1/s]
    int catalogue = 0;         // events of the catalogue; 0: the single example
    double vps = 0;            // Vp/Vs ratio of the S picks; 0: no S picks
};

// Grid of the example: 121 x 121 x 61 = 893101 nodes, cubic cells as the
// solver requires (it uses one spacing for all three axes).
constexpr double GRID_X = 30.0, GRID_Y = 30.0, GRID_Z = 15.0, GRID_H = 0.25;
// Stations lie on a 0.5 km lattice (so they are grid nodes of this grid and
// of a 0.5 km copy of it) between 1 and 29 km, at least 3.5 km apart.
constexpr double STA_LO = 1.0, STA_HI = 29.0, STA_STEP = 0.5, STA_DMIN = 3.5;

// Reads one name=value argument into the settings; false for an unknown name or
// a value that is not a number.
bool set_option(ExampleSettings &s, const char *arg)
{
    const char *eq = std::strchr(arg, '=');
    if (!eq || eq[1] == '\0') return false;
    std::string name(arg, eq - arg);
    char *end = nullptr;
    double v = std::strtod(eq + 1, &end);
    if (*end != '\0') return false;
    if (name == "seed") s.seed = (unsigned)v;
    else if (name == "sigma") s.sigma = v;
    else if (name == "stations") s.stations = (int)v;
    else if (name == "x") s.x = v;
    else if (name == "y") s.y = v;
    else if (name == "z") s.z = v;
    else if (name == "t0") s.t0 = v;
    else if (name == "v0") s.v0 = v;
    else if (name == "g") s.g = v;
    else if (name == "catalogue") s.catalogue = (int)v;
    else if (name == "vps") s.vps = v;
    else return false;
    return true;
}

int write_truth(const std::string &path, const ExampleSettings &s, int nsta)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "# True source of the synthetic example event (km, s)\n");
    std::fprintf(f, "# velocity v(z) %g + %g z km/s; %d stations; pick noise sigma %g s; seed %u\n",
                 s.v0, s.g, nsta, s.sigma, s.seed);
    std::fprintf(f, "X      %.4f\nY      %.4f\nZ      %.4f\nT0     %.4f\nSIGMA  %.4f\n", s.x, s.y,
                 s.z, s.t0, s.sigma);
    return std::fclose(f) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- catalogue

// Grid of the catalogue: 81 x 81 x 41 = 269001 nodes of 0.5 km.
constexpr double CAT_X = 40.0, CAT_Y = 40.0, CAT_Z = 20.0, CAT_H = 0.5;
// Events lie in [8, 32] x [8, 32] x [3, 15] km, at random times one to two
// hours apart from 2026-03-01 00:00:00 UTC (seconds since 1970).
constexpr double CAT_LO = 8.0, CAT_HI = 32.0, CAT_ZLO = 3.0, CAT_ZHI = 15.0;
constexpr long CAT_START = 1772323200;
// Stations lie on a 0.1 km lattice, so most of them fall between nodes.
constexpr double CAT_STEP = 0.1;
// Ratio of P to S velocity of the S picks (which the locator skips).
constexpr double CAT_VPVS = 1.73;

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long z, int *y, int *m, int *d)
{
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = (int)(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

// One pick line of the NLLOC_OBS layout at absolute time t [s since 1970],
// rounded to 0.1 ms: station, instrument, component, onset, phase, first
// motion, date, hour and minute, seconds, error type and value, coda
// duration, amplitude, period.
void write_pick(FILE *f, const char *label, const char *phase, double t, double sigma)
{
    long tick = std::lround(t * 1e4);
    long sec = tick / 10000, frac = tick % 10000;
    int y, m, d;
    civil_from_days(sec / 86400, &y, &m, &d);
    long day = sec % 86400;
    std::fprintf(f, "%-6s ?    ?    ? %-6s ? %04d%02d%02d %02ld%02ld %4ld.%04ld GAU %9.2e -1.00e+00 -1.00e+00 -1.00e+00\n",
                 label, phase, y, m, d, day / 3600, day / 60 % 60, day % 60, frac, sigma);
}

int write_catalogue(const std::string &dir, const ExampleSettings &s)
{
    SynthRng rng(s.seed);
    std::vector<SynthPoint> st = synth_stations(rng, s.stations, 2.0, 38.0, CAT_STEP, 6.0);
    if ((int)st.size() < s.stations) {
        std::fprintf(stderr, "make_example: only %zu stations fit 6 km apart\n", st.size());
        return 1;
    }
    char desc[160];
    std::snprintf(desc, sizeof desc, "Crustal gradient v(z) %g + %g z km/s, synthetic catalogue", s.v0, s.g);
    if (synth_write_gvx1(dir + "/catalogue.vel", CAT_X, CAT_Y, CAT_Z, CAT_H, s.v0, s.g, desc)) return 1;
    FILE *fs = std::fopen((dir + "/stations.txt").c_str(), "w");
    FILE *fp = std::fopen((dir + "/picks.obs").c_str(), "w");
    FILE *ft = std::fopen((dir + "/truth.txt").c_str(), "w");
    if (!fs || !fp || !ft) return 1;
    std::fprintf(fs, "# label  x [km]  y [km]  z [km, down]\n");
    std::vector<std::string> label;
    for (size_t i = 0; i < st.size(); ++i) {
        label.push_back((i + 1 < 10 ? "ST0" : "ST") + std::to_string(i + 1));
        std::fprintf(fs, "%-6s %8.3f %8.3f %8.3f\n", label[i].c_str(), st[i].x, st[i].y, st[i].z);
    }
    std::fprintf(ft, "# event  x [km]  y [km]  z [km]  origin time [s since 1970-01-01 UTC]; "
                     "%d events, pick noise sigma %g s, seed %u\n",
                 s.catalogue, s.sigma, s.seed);
    double t0 = (double)CAT_START;
    for (int e = 0; e < s.catalogue; ++e) {
        t0 += 3600.0 * (1.0 + rng.uniform());
        t0 = std::round(t0 * 1e3) / 1e3;
        SynthPoint src{CAT_LO + (CAT_HI - CAT_LO) * rng.uniform(), CAT_LO + (CAT_HI - CAT_LO) * rng.uniform(),
                       CAT_ZLO + (CAT_ZHI - CAT_ZLO) * rng.uniform()};
        std::fprintf(ft, "%d %.4f %.4f %.4f %.3f\n", e + 1, src.x, src.y, src.z, t0);
        if (e > 0) std::fprintf(fp, "\n");
        for (size_t i = 0; i < st.size(); ++i) {
            double tp = t0 + synth_time(s.v0, s.g, src, st[i]) + s.sigma * rng.normal();
            write_pick(fp, label[i].c_str(), "P", tp, s.sigma);
            if (i % 2 == 1) {
                double ts = t0 + synth_time(s.v0 / CAT_VPVS, s.g / CAT_VPVS, src, st[i]) + s.sigma * rng.normal();
                write_pick(fp, label[i].c_str(), "S", ts, 2.0 * s.sigma);
            }
        }
    }
    int bad = std::fclose(fs) | std::fclose(fp) | std::fclose(ft);
    if (bad) return 1;
    std::printf("make_example: wrote %s/catalogue.vel, stations.txt, picks.obs, truth.txt\n", dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    ExampleSettings s;
    std::string dir = ".";
    for (int a = 1; a < argc; ++a) {
        if (std::strchr(argv[a], '=') == nullptr) {
            dir = argv[a];
        } else if (!set_option(s, argv[a])) {
            std::fprintf(stderr, "make_example: bad argument %s\n"
                                 "usage: make_example [DIR] [name=value ...] with names seed, "
                                 "sigma, stations, x, y, z, t0, v0, g, catalogue, vps\n",
                         argv[a]);
            return 1;
        }
    }
    if (s.stations < 3 || s.v0 <= 0.0 || s.v0 + s.g * GRID_Z <= 0.0) {
        std::fprintf(stderr, "make_example: need at least 3 stations and positive velocities\n");
        return 1;
    }

    if (s.catalogue > 0) {
        if (write_catalogue(dir, s) != 0) {
            std::fprintf(stderr, "make_example: cannot write the catalogue into %s\n", dir.c_str());
            return 1;
        }
        return 0;
    }

    SynthRng rng(s.seed);
    std::vector<SynthPoint> st = synth_stations(rng, s.stations, STA_LO, STA_HI, STA_STEP, STA_DMIN);
    if ((int)st.size() < s.stations) {
        std::fprintf(stderr, "make_example: only %zu stations fit 3.5 km apart\n", st.size());
        return 1;
    }
    SynthPoint src{s.x, s.y, s.z};
    std::vector<double> t(st.size());
    for (size_t i = 0; i < st.size(); ++i)
        t[i] = s.t0 + synth_time(s.v0, s.g, src, st[i]) + s.sigma * rng.normal();

    char desc[160];
    std::snprintf(desc, sizeof desc, "Crustal gradient v(z) %g + %g z km/s, synthetic example",
                  s.v0, s.g);
    if (synth_write_gvx1(dir + "/example.vel", GRID_X, GRID_Y, GRID_Z, GRID_H, s.v0, s.g, desc) ||
        synth_write_stations(dir + "/example.dat", st, t) ||
        write_truth(dir + "/example_truth.txt", s, (int)st.size())) {
        std::fprintf(stderr, "make_example: cannot write into %s\n", dir.c_str());
        return 1;
    }
    // The S noise is drawn after every P pick, so the P picks are those of
    // example.dat whatever vps is.
    if (s.vps > 0) {
        std::vector<double> tp(st.size()), ts(st.size());
        for (size_t i = 0; i < st.size(); ++i) {
            tp[i] = t[i];
            ts[i] = s.t0 + s.vps * synth_time(s.v0, s.g, src, st[i]) + 2.0 * s.sigma * rng.normal();
        }
        if (synth_write_arrivals(dir + "/example_ps.dat", st, tp, ts, s.sigma * s.sigma,
                                 4.0 * s.sigma * s.sigma)) {
            std::fprintf(stderr, "make_example: cannot write into %s\n", dir.c_str());
            return 1;
        }
        std::printf("make_example: wrote %s/example_ps.dat\n", dir.c_str());
    }
    std::printf("make_example: wrote %s/example.vel, example.dat, example_truth.txt\n", dir.c_str());
    return 0;
}
