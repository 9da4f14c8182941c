// Fuzz target of the extended-mode stage: every input is used twice, once as
// a Cp list file named with "-C", and once as option text after "-e" from
// which the option parsing takes the four scan options and the stage then
// generates the list, as a run does.
#include "fuzz_harness.h"

static FuzzFile file;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!file.open()) std::abort();
    fuzz_quiet_console();
    return 0;
}

// A list the stage accepts has 1 to CP_MAX_NUM rows, all positive and finite,
// inside [Cpm, CpM].
static void check_rows(const Data &d)
{
    if (d.CpN < 1 || d.CpN > CP_MAX_NUM || !d.Cps) std::abort();
    for (int r = 0; r < d.CpN; ++r) {
        double c = d.Cps[r].Cp;
        if (!(c > 0) || !std::isfinite(c) || c < d.Cpm || c > d.CpM) std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char ps[X_KEYBUF];

    file.set(data, size);
    fuzz_keybuf(ps, std::string("holvec -e -C") + file.name + " ", nullptr, 0);
    {
        Par &p = fuzz_par();
        Data d;
        fuzz_init_dat(&d, &p);
        d.ext = 1;
        if (set_Cp_list(ps, "-C", &p, &d) == 0) check_rows(d);
        fuzz_release(&d);
    }

    fuzz_keybuf(ps, "holvec -e ", data, size);
    {
        Par &p = fuzz_par();
        Data d;
        fuzz_init_dat(&d, &p);
        if (parsing(ps, &p, &d) == 0 && d.ext == 1) {
            // The option text may name a list file of its own; only generation is fuzzed here.
            if (!extr_key(ps, "-C") && set_Cp_list(ps, "-C", &p, &d) == 0) check_rows(d);
        }
        fuzz_release(&d);
    }
    return 0;
}
