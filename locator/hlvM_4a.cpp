// The program's entry point: the driver that owns the run. It initialises the
// run records, builds the key buffer, answers the information switches and
// calls the stages of the pipeline in their fixed order; only it decides the
// exit status (0 success, 1 failure, 2 information listing).
// Depends only on the stage interfaces of hlv_4.h, never on a stage's insides.
// Tests: tests/driver_e2e_test.cpp.
#define X_MODULE "hlvM_4a"
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hlv_4.h"
#include "hlv_batch.h"

// Exit statuses of the program.
enum { HLV_EXIT_OK = 0, HLV_EXIT_FAIL = 1, HLV_EXIT_INFO = 2 };

// Switches that make a run quiet when they occur on the command line.
static const char *quiet_k[] = {"-q", "-h", "-f", "-v", "-a", nullptr};

void MA_ver(char *ven, char *ver)
{
    std::strcpy(ven, "_main:");
    std::strcpy(ver, "4.2_b (G1)");
}

static void register_versions(Par *p)
{
    typedef void (*ver_fn)(char *, char *);
    static const ver_fn reg[] = {MA_ver, XD_ver, IN_ver, R_ver, RT_ver, W_ver,
                                 FM_ver, FSMX_ver, PP_ver, UTx_ver, nullptr};
    for (p->iv = 0; reg[p->iv]; ++p->iv) reg[p->iv](p->ven[p->iv], p->ver[p->iv]);
}

// Every console warning of the run also goes into the run's list for the log.
static void note_warning(const char *tx1, const char *tx2) { par_warning(&par, tx1, tx2); }

static int any_key(const char *ps, const char **keys)
{
    for (int i = 0; keys[i]; ++i)
        if (extr_key(ps, keys[i])) return 1;
    return 0;
}

// The information switches in the order they are tested; the first one found
// prints its listing and ends the run with status 2.
static int information_run(char *ps, Par *p)
{
    static const char *info_k[] = {"-a", "-h", "-f", "-v", "-o", nullptr};
    int which = -1;
    for (int i = 0; info_k[i] && which < 0; ++i)
        if (extr_key(ps, info_k[i])) which = i;
    if (which < 0) return 0;
    X_opening_banner(1, HLV_NAME, HLV_VERSION);
    switch (which) {
    case 0: write_author(stderr, p); break;
    case 1: write_help(stderr, p); break;
    case 2: write_default_files(stderr, p); break;
    case 3: write_ver(stderr, p); break;
    default: par_lst(ps, p->cn, p); break;
    }
    X_progressF(1);
    return 1;
}

// One stage of the pipeline: its progress label, its call, the completion
// word printed on success (null: the " OK" line), and for a stage of an
// opt-in feature whether the run has it (null: every run; a run without it
// shows no line for the stage).
struct Stage {
    const char *label;
    int (*run)(char *ps, Par *p, Data *d);
    const char *done;
    int (*wanted)(const Par *p, const Data *d);
};

// Once the file names are known, the run takes its result set (lock and
// signal handlers) for the rest of the run.
static int st_parsing(char *ps, Par *p, Data *d)
{
    const int e = parsing(ps, p, d);
    return e != 0 ? e : rs_begin(ps, p);
}
// The phase mode (S arrivals) reads its keys with the data and its S model
// with the P model, and solves through views of the run record.
static int st_data(char *ps, Par *p, Data *d)
{
    const int e = read_data(ps, "-D", p, d);
    return e != 0 ? e : ph_setup(ps, p, d);
}
static int st_vel(char *ps, Par *p, Data *d)
{
    const int e = read_vel(ps, "-V", p, d);
    return e != 0 ? e : ph_read_smodel(ps, p, d);
}
// The phase views solve within the memory plan of the whole run, checked
// here before the first view is made (each view checks its own share again).
static int st_eikonal(char *ps, Par *p, Data *d)
{
    if (!ph_solving(d)) return eikonal(ps, p, d);
    char msg[256];
    if (run_mem_check(d, msg, sizeof msg) != 0) {
        X_error(1, msg);
        return 1;
    }
    return ph_eikonal(ps, p, d);
}
static int st_modeling(char *, Par *, Data *d) { return ph_solving(d) ? ph_modeling(d) : modeling(d); }
// The last check of the results belongs to the stage that made them: a
// result that is not finite leaves its line open, as a failure does.
static int st_build(char *, Par *, Data *d)
{
    const int e = build_pdf(d);
    return e != 0 ? e : check_results(d);
}
static int st_log(char *ps, Par *p, Data *d) { return write_log(ps, "-L", p, d); }
static int st_res(char *ps, Par *p, Data *d) { return write_res(ps, "-R", p, d); }
static int st_pdf(char *ps, Par *p, Data *d) { return write_pdf(ps, "-O", p, d); }
static int st_cp(char *ps, Par *p, Data *d) { return write_Cp_curves(ps, "-X", p, d); }

static int st_rmarg(char *ps, Par *p, Data *d) { return write_refmarg(ps, p, d); }

static const Stage stages_input[] = {
    {"Input",         st_parsing, nullptr,    nullptr},
    {"Data",          st_data,    "Read",     nullptr},
    {"Velocity",      st_vel,     "Read",     nullptr},
    {"Eikonal solv.", st_eikonal, nullptr,    nullptr},
    {nullptr, nullptr, nullptr, nullptr}};
static const Stage stages_timed[] = {
    {"Modeling",      st_modeling, "Finished", nullptr},
    {"PDF building",  st_build,    "Finished", nullptr},
    {nullptr, nullptr, nullptr, nullptr}};
static const Stage stages_output[] = {
    {"Log file",      st_log,   nullptr, nullptr},
    {"Residua file",  st_res,   nullptr, nullptr},
    {"Output PDF",    st_pdf,   nullptr, nullptr},
    {"Output Cp",     st_cp,    nullptr, nullptr},
    {"Refined PDF",   st_rmarg, nullptr, rm_wanted},
    {nullptr, nullptr, nullptr, nullptr}};

// Runs a list of stages; 1 as soon as one fails (its line stays open).
static int run_stages(const Stage *st, int vf, char *ps, Par *p, Data *d)
{
    for (; st->label; ++st) {
        if (st->wanted && !st->wanted(p, d)) continue;
        X_progressI(vf, st->label);
        if (st->run(ps, p, d) != 0) return 1;
        if (st->done)
            X_progressC(vf, st->done);
        else
            X_progressE(vf);
    }
    return 0;
}

static int run_pipeline(char *ps, int vf, Par *p, Data *d)
{
    if (run_stages(stages_input, vf, ps, p, d)) return HLV_EXIT_FAIL;

    X_progressI(vf, "Extended mode");
    int e = set_Cp_list(ps, "-C", p, d);
    if (e != -1 && e != 0) return HLV_EXIT_FAIL;
    X_progressC(vf, e == -1 ? "Off" : "On");

    X_progressI(vf, "PDF init.");
    if (init_pdf(d) != 0) return HLV_EXIT_FAIL;
    X_progressE(vf);
    p->t1 = std::time(nullptr);

    if (run_stages(stages_timed, vf, ps, p, d)) return HLV_EXIT_FAIL;
    p->t2 = std::time(nullptr);

    if (run_stages(stages_output, vf, ps, p, d)) return HLV_EXIT_FAIL;
    if (rs_commit(p) != 0) return HLV_EXIT_FAIL;
    X_closure_banner(vf, p->t1, p->t2);
    return HLV_EXIT_OK;
}

// The loading run of a many-event run: the stages up to the travel times
// (without a result set: it writes no result), every table it does not hold
// yet solved into the store, then its tables and grid released, since the
// one process loads every event in turn.
static int st_input_only(char *ps, Par *p, Data *d) { return parsing(ps, p, d); }
static const Stage stages_load[] = {
    {"Input",         st_input_only, nullptr, nullptr},
    {"Data",          st_data,       "Read",  nullptr},
    {"Velocity",      st_vel,        "Read",  nullptr},
    {"Eikonal solv.", st_eikonal,    nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

static int load_views(Data *d)
{
    if (!ph_solving(d)) return modeling_tables(d);
    for (Data *v : d->ph.sub)
        if (v && modeling_tables(v) != 0) return 1;
    return 0;
}

static void release_tables(Data *d)
{
    for (int s = 0; s < d->Ns && d->tt; ++s) X_free(d->tt[s], (size_t)d->Ng, sizeof(double), nullptr);
    X_free(d->v, (size_t)d->Ng, sizeof(double), nullptr);
    X_free(d->ix, (size_t)d->Ng, sizeof(int), nullptr);
    X_free(d->iy, (size_t)d->Ng, sizeof(int), nullptr);
    X_free(d->iz, (size_t)d->Ng, sizeof(int), nullptr);
    d->tt = nullptr;
    d->v = nullptr;
    d->ix = d->iy = d->iz = nullptr;
}

static int load_pipeline(char *ps, Par *p, Data *d)
{
    if (run_stages(stages_load, 0, ps, p, d) || load_views(d) != 0) return HLV_EXIT_FAIL;
    ts_sink_event(p->job->sink, d->Ng, run_mem_need(d));
    release_tables(d);
    return HLV_EXIT_OK;
}

// The OpenMP runtime reads its wait policy once, when it is loaded, before
// main. Its default lets an idle thread spin for milliseconds at every
// barrier and at the end of every region: on a quiet machine that saves a
// wake-up of microseconds, on a shared one (other runs on every core) the
// spinning threads take the cores from the threads that still work, and
// a run on all threads became slower than on one. Unless the user chose a
// policy (OMP_WAIT_POLICY, or the GNU runtime's GOMP_SPINCOUNT), the program
// starts itself again once with waiting threads asleep; if it cannot, it
// runs on under the runtime's default.
static void restart_with_passive_wait(char **argv)
{
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT") || !argv || !argv[0]) return;
    if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
    execv("/proc/self/exe", argv);
    unsetenv("OMP_WAIT_POLICY");
}

// One run of the pipeline in the current folder, from argv: the whole program
// for one event. job: the run's part in a many-event run (null alone).
static int single_run(int argc, char **argv, const TsJob *job)
{
    // The key buffer lives for the whole run; every stage reads it.
    static char ps[X_KEYBUF];
    std::memset(ps, 0, sizeof ps);
    if (init_par(ps, &par) != 0) return HLV_EXIT_FAIL;
    std::snprintf(par.cn, sizeof par.cn, "%s", argc > 0 && argv[0] ? argv[0] : "");
    register_versions(&par);
    init_dat(ps, &dat);
    dat.par = &par;
    par.job = job;
    X_warn_note = note_warning;

    if (X_online_arg(ps, argc, argv) != 0) {
        X_error(0, "The command line does not fit into the key buffer (16048 bytes)");
        return HLV_EXIT_FAIL;
    }
    par.cla = argc > 0 && argv[0] ? std::strlen(argv[0]) + 1 : 0;
    par.cle = std::strlen(ps);
    const bool load = job && job->load;
    int vf = load || any_key(ps, quiet_k) ? 0 : 1;

    X_opening_banner(vf, HLV_NAME, HLV_VERSION);
    X_progressI(vf, "KeyFile");
    int kf = X_file_par(ps, "-P", 1);
    if (kf < 0) return HLV_EXIT_FAIL;
    X_progressC(vf, kf == 1 ? "Read" : "Skiped");
    if (load) return load_pipeline(ps, &par, &dat);
    kw_check(ps, &par, kf == 1);

    if (information_run(ps, &par)) return HLV_EXIT_INFO;
    const int st = run_pipeline(ps, vf, &par, &dat);
    // A failed run leaves no result file: the previous set stays as it was.
    if (st != HLV_EXIT_OK) rs_abort();
    return st;
}

int main(int argc, char **argv)
{
    restart_with_passive_wait(argv);
    // A many-event run ("-E" on the command line, no information switch)
    // runs each event as single_run in a process of its own.
    if (bt_wanted(argc, argv)) return bt_run(argc, argv, single_run);
    return single_run(argc, argv, nullptr);
}
