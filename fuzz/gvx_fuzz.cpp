// Fuzz target of the velocity stage: every input is read as a GVX grid model
// file through the key "-V", header, data section and grid set-up included,
// as the "Velocity" stage of a run reads it.
#include "fuzz_harness.h"

static FuzzFile file;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!file.open()) std::abort();
    fuzz_quiet_console();
    return 0;
}

// The header alone, read from the same file: large grids are skipped before
// the stage allocates them (FUZZ_MAX_NODES).
static bool small_grid()
{
    FILE *fi = std::fopen(file.name, "r");
    if (!fi) std::abort();
    VH h;
    std::memset(&h, 0, sizeof h);
    int rc = read_gvx_header_block(fi, &h);
    std::fclose(fi);
    return rc != 0 || h.Ng <= FUZZ_MAX_NODES;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    file.set(data, size);
    if (!small_grid()) return -1;
    static char ps[X_KEYBUF];
    fuzz_keybuf(ps, std::string("holvec -V") + file.name + " ", nullptr, 0);
    Par &p = fuzz_par();
    Data d;
    fuzz_init_dat(&d, &p);
    int rc = read_vel(ps, "-V", &p, &d);
    if (rc == 0) {
        // An accepted model has a consistent grid and only positive, finite velocities.
        if ((uint64_t)d.Nx * (uint64_t)d.Ny * (uint64_t)d.Nz != d.Ng) std::abort();
        if (!(d.Vmin > 0) || !(d.Vmax >= d.Vmin) || !std::isfinite(d.Vmax)) std::abort();
        const unsigned long last = d.Ng - 1;
        if (d.ix[last] != d.Nx - 1 || d.iy[last] != d.Ny - 1 || d.iz[last] != d.Nz - 1) std::abort();
    }
    fuzz_release(&d);
    return 0;
}
