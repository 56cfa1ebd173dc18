// Getting and setting the SANE options (sane_control_option's work).
// Setting a value checks it against its constraint (constrain.h), may
// change the menus of others (a mode's resolutions, a source's area) and
// recomputes the scan area (scanarea.h).
#pragma once

#include <sane/sane.h>

#include "device/scanner.h"

SANE_Status my_control_get_option(My_Scanner *s, SANE_Int n, void *v);
SANE_Status my_control_set_option(My_Scanner *s, SANE_Int n, void *v, SANE_Int *info);
