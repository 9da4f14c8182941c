// Interim fall-backs for stages whose modules are still being written: each
// weak definition reports that its stage is not available in this build and
// fails, so nothing reports success for work it did not do. A module's real
// (strong) definitions replace them at link time.
#include "hlv_4.h"

#define HLV_WEAK __attribute__((weak))

static int not_available(const char *what)
{
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s: not available in this build", what);
    X_error(1, msg);
    return 1;
}

HLV_WEAK void R_ver(char *ven, char *ver) { ven[0] = ver[0] = '\0'; }
HLV_WEAK void RT_ver(char *ven, char *ver) { ven[0] = ver[0] = '\0'; }
HLV_WEAK void W_ver(char *ven, char *ver) { ven[0] = ver[0] = '\0'; }
HLV_WEAK void FM_ver(char *ven, char *ver) { ven[0] = ver[0] = '\0'; }
HLV_WEAK void FSMX_ver(char *ven, char *ver) { ven[0] = ver[0] = '\0'; }
HLV_WEAK void PP_ver(char *ven, char *ver) { ven[0] = ver[0] = '\0'; }
HLV_WEAK const char *FSM_k[] = {nullptr};
HLV_WEAK const char *FSM_d[] = {nullptr};
HLV_WEAK int read_data(char *, const char *, Par *, Data *) { return not_available("Data"); }
HLV_WEAK int read_vel(char *, const char *, Par *, Data *) { return not_available("Velocity"); }
HLV_WEAK int set_Cp_list(char *, const char *, Par *, Data *) { return not_available("Extended mode"); }
HLV_WEAK int eikonal(char *, Par *, Data *) { return not_available("Eikonal solv."); }
HLV_WEAK int modeling(Data *) { return not_available("Modeling"); }
HLV_WEAK int build_pdf(Data *) { return not_available("PDF building"); }
HLV_WEAK void post_residua(Data *, Pdf *, int) {}
HLV_WEAK int write_log(char *, const char *, Par *, Data *) { return not_available("Log file"); }
HLV_WEAK int write_res(char *, const char *, Par *, Data *) { return not_available("Residua file"); }
HLV_WEAK int write_pdf(char *, const char *, Par *, Data *) { return not_available("Output PDF"); }
HLV_WEAK int write_Cp_curves(char *, const char *, Par *, Data *) { return not_available("Output Cp"); }
HLV_WEAK void write_help(FILE *, const Par *) { not_available("help listing"); }
HLV_WEAK void write_ver(FILE *, const Par *) { not_available("version listing"); }
HLV_WEAK void write_default_files(FILE *, const Par *) { not_available("file listing"); }
HLV_WEAK void par_lst(const char *, const char *, const Par *) { not_available("parameter listing"); }
HLV_WEAK void write_author(FILE *, const Par *) { not_available("authors listing"); }
HLV_WEAK void FSM_logB(FILE *, const char *, const Fsm *) {}
HLV_WEAK void FSM_help(FILE *) {}
HLV_WEAK void FSM_key_set(const char *, FILE *, int) {}
HLV_WEAK void FSM_init_dat_no_error(Fsm *) {}
HLV_WEAK int FSM_parsing(const char *, Fsm *) { return not_available("FSM"); }
HLV_WEAK const char *FSM_ermsg(int, const char *er) { return er; }
HLV_WEAK int FSM_mod3D_basic(const Fsm *, const double *, double *, double *) { return not_available("FSM"); }
HLV_WEAK int head_err_check(int, int, const char *, const char *, const char *) { return 1; }
HLV_WEAK int read_gvx_header_block(FILE *, VH *) { return not_available("GVX"); }
