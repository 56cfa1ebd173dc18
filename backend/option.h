// The 17 SANE options: table, get and set, scan area and frame parameters.
#pragma once

#include <sane/sane.h>

#include "scanner.h"

SANE_Status InitOptions(My_Scanner *s);
void clearOptions(My_Scanner *s);
SANE_Status my_control_get_option(My_Scanner *s, SANE_Int n, void *v);
SANE_Status my_control_set_option(My_Scanner *s, SANE_Int n, void *v, SANE_Int *info);
SANE_Status SetupInternalParameters(My_Scanner *s);
SANE_Status my_get_actual_scanarea(My_Scanner *s);
SANE_Status my_sane_get_parameters(My_Scanner *s, SANE_Parameters *p);
