// Generator of the bundled example event: a crustal velocity gradient on a
// 30 x 30 x 15 km grid of 0.25 km, surface stations, and the arrival times of
// a known source with seeded Gaussian pick noise. Writes example.vel,
// example.dat and example_truth.txt; with the defaults it reproduces the
// files committed beside it byte for byte (checked by a CTest case).
// Standard library only; knows nothing of the locator's code.
//
// Usage: make_example [DIR] [name=value ...]
//   names: seed, sigma [s], stations, x, y, z [km], t0 [s], v0 [km/s], g [1/s]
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
                                 "sigma, stations, x, y, z, t0, v0, g\n",
                         argv[a]);
            return 1;
        }
    }
    if (s.stations < 3 || s.v0 <= 0.0 || s.v0 + s.g * GRID_Z <= 0.0) {
        std::fprintf(stderr, "make_example: need at least 3 stations and positive velocities\n");
        return 1;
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
    std::printf("make_example: wrote %s/example.vel, example.dat, example_truth.txt\n", dir.c_str());
    return 0;
}
