// Fuzz target of the travel-time table cache's reader: every input becomes a
// table file of a small grid, read by tc_read and, when it is read whole,
// checked by tc_check as a run checks a table before it uses one; what the
// check lets through must hold what the solver guarantees.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <string>
#include <vector>

#include "fuzz_harness.h"

namespace {

// Input byte 0 chooses how the rest makes the file, so that mutations reach
// the value checks past the checksum:
//   bit 0  the rest patches (XOR) a table the solver made, else it is the file
//   bit 1  magic, version, byte order, dimensions and digest are set right
//   bit 2  the checksum is computed over what results (a forger's table)
//   bit 3  the factored solver's settings, else the node-source sweeps'
constexpr int NX = 5, NY = 4, NZ = 3, NG = NX * NY * NZ;
std::string dir;
Fsm fsm[2];
FsmPlan plan[2];
std::vector<double> vel(NG, 5.0);
std::vector<unsigned char> genuine[2];  // a solved table's file, per solver
const double src[3] = {1.25, 2.0, 1.5};
uint64_t src_node;                      // the node-source sweeps' source node

void settings(Fsm *f, int so)
{
    FSM_init_dat_no_error(f);
    f->Nx = NX, f->Ny = NY, f->Nz = NZ, f->N = NG;
    f->dx = f->dy = f->dz = 0.5;
    f->xm = f->ym = f->zm = 0.0;
    f->xM = (NX - 1) * 0.5, f->yM = (NY - 1) * 0.5, f->zM = (NZ - 1) * 0.5;
    f->so = so;
    f->v = vel.data();
}

TcTable table(int so)
{
    TcTable tb{};
    tb.Nx = NX, tb.Ny = NY, tb.Nz = NZ, tb.Ng = NG;
    unsigned char model[TC_DIGEST];
    tc_model_digest(vel.data(), NG, model);
    FsmSettings set;
    FSM_plan_settings(&plan[so], src, &set);
    tc_digest(&set, model, tb.digest);
    return tb;
}

std::string path_of(const TcTable &tb)
{
    char name[TC_NAMELEN];
    tc_name(tb.digest, name);
    return dir + "/" + name;
}

std::vector<unsigned char> slurp(const std::string &p)
{
    std::vector<unsigned char> b;
    if (FILE *f = std::fopen(p.c_str(), "rb")) {
        unsigned char c[4096];
        size_t n;
        while ((n = std::fread(c, 1, sizeof c, f)) > 0) b.insert(b.end(), c, c + n);
        std::fclose(f);
    }
    return b;
}

// The file of a table the solver made, as the cache stores it.
void make_genuine(int so)
{
    std::vector<double> t(NG, fsm[so].tm);
    double err = -1;
    TcTable tb = table(so);
    FSM_plan_start(&plan[so], src, t.data());
    if (so == FSM_SO_BASIC) {
        tb.it = FSM_mod3D_basic(&fsm[so], vel.data(), t.data(), &err);
    } else {
        std::vector<double> sl(NG, 1.0 / 5.0), work(FSM_fac_work(&fsm[so]));
        tb.it = FSM_fac3D(&fsm[so], sl.data(), src, t.data(), work.data(), &err);
    }
    tb.err = err;
    char why[512];
    if (tc_write(dir.c_str(), &tb, t.data(), why, sizeof why) != 0) std::abort();
    genuine[so] = slurp(path_of(tb));
    if (genuine[so].size() != (size_t)TC_HEAD + NG * sizeof(double)) std::abort();
}

// The folders of this target: PREFIX, the process id, '_' and six characters.
const char PREFIX[] = "holvec_tables_fuzz";

// Removes the folders in root of runs whose process has ended, with the files in them.
void remove_ended(const char *root)
{
    DIR *d = opendir(root);
    if (!d) return;
    const size_t np = sizeof PREFIX - 1;
    while (dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, PREFIX, np) != 0) continue;
        const long pid = std::atol(e->d_name + np);
        if (pid <= 0 || (kill((pid_t)pid, 0) == 0 || errno != ESRCH)) continue;
        const std::string f = std::string(root) + "/" + e->d_name;
        if (DIR *in = opendir(f.c_str())) {
            while (dirent *g = readdir(in))
                if (g->d_name[0] != '.') unlink((f + "/" + g->d_name).c_str());
            closedir(in);
        }
        rmdir(f.c_str());
    }
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A memory file system where there is one: every input is a file written
    // and read. libFuzzer ends without running exit handlers, so the folders
    // of ended runs are removed here.
    const char *roots[] = {"/dev/shm", "/tmp"};
    for (const char *r : roots) remove_ended(r);
    for (const char *r : roots) {
        std::string t = std::string(r) + "/" + PREFIX + std::to_string(getpid()) + "_XXXXXX";
        if (mkdtemp(&t[0])) {
            dir = t;
            break;
        }
    }
    if (dir.empty()) std::abort();
    settings(&fsm[0], FSM_SO_BASIC);
    settings(&fsm[1], FSM_SO_FAC1);
    for (int so = 0; so < 2; ++so) FSM_plan_make(&plan[so], &fsm[so], 1, 1, FSM_FORM_AUTO);
    src_node = (uint64_t)X_x2iL(src[0], 0.5, 0.0, NX) +
               NX * ((uint64_t)X_x2iL(src[1], 0.5, 0.0, NY) + NY * (uint64_t)X_x2iL(src[2], 0.5, 0.0, NZ));
    make_genuine(0);
    make_genuine(1);
    fuzz_quiet_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const int mode = data[0], so = (mode & 8) ? 1 : 0;
    ++data, --size;
    TcTable tb = table(so);
    std::vector<unsigned char> file;
    if (mode & 1) {
        file = genuine[so];
        for (size_t i = 0; i < size && i < file.size(); ++i) file[i] ^= data[i];
    } else {
        file.assign(data, data + size);
    }
    if ((mode & 2) && file.size() >= 64) {
        const uint32_t dims[3] = {NX, NY, NZ}, ver = TC_VERSION, bom = 0x01020304u;
        const uint64_t ng = NG;
        std::memcpy(file.data(), "HLVTTAB", 8);
        std::memcpy(file.data() + 8, &ver, 4);
        std::memcpy(file.data() + 12, &bom, 4);
        std::memcpy(file.data() + 16, dims, 12);
        std::memcpy(file.data() + 32, &ng, 8);
        std::memcpy(file.data() + 48, tb.digest, TC_DIGEST);
    }
    if ((mode & 4) && file.size() >= (size_t)TC_HEAD) {
        XXH3_state_t st;
        XXH3_64bits_reset(&st);
        XXH3_64bits_update(&st, file.data(), 64);
        XXH3_64bits_update(&st, file.data() + TC_HEAD, file.size() - TC_HEAD);
        const uint64_t sum = XXH3_64bits_digest(&st);
        std::memcpy(file.data() + 64, &sum, 8);
    }
    const std::string p = path_of(tb);
    FILE *f = std::fopen(p.c_str(), "wb");
    if (!f) std::abort();
    if (!file.empty() && std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::abort();
    std::fclose(f);

    std::vector<double> t(NG);
    char why[512] = "";
    const int r = tc_read(dir.c_str(), &tb, t.data(), why, sizeof why);
    if (r == TC_MISS) std::abort();  // the file is there
    if (r == TC_BAD && !why[0]) std::abort();
    if (r != TC_HIT) return 0;
    if (tc_check(&fsm[so], vel.data(), src, &tb, t.data(), p.c_str(), why, sizeof why) != 0) {
        if (!why[0]) std::abort();
        return 0;
    }
    // A table let through holds what the solver guarantees.
    if (tb.it < 0 || !(tb.err == -1.0 || (std::isfinite(tb.err) && tb.err >= 0))) std::abort();
    for (int n = 0; n < NG; ++n)
        if (!(t[n] >= 0.0 && t[n] <= fsm[so].tm)) std::abort();
    if (so == 0 && t[src_node] != 0.0) std::abort();
    return 0;
}
