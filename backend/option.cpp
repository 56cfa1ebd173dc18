// The 17 SANE options.
#include "option.h"

#include "bugchk.h"

// TODO(options): everything below.
SANE_Status InitOptions(My_Scanner *) { return SANE_STATUS_NO_MEM; }
void clearOptions(My_Scanner *) {}
SANE_Status my_control_get_option(My_Scanner *, SANE_Int, void *) { return SANE_STATUS_INVAL; }
SANE_Status my_control_set_option(My_Scanner *, SANE_Int, void *, SANE_Int *) { return SANE_STATUS_INVAL; }
SANE_Status SetupInternalParameters(My_Scanner *) { return SANE_STATUS_GOOD; }
SANE_Status my_get_actual_scanarea(My_Scanner *) { return SANE_STATUS_GOOD; }
SANE_Status my_sane_get_parameters(My_Scanner *, SANE_Parameters *) { return SANE_STATUS_INVAL; }
