// The scan engine: page queue, scan-job thread, image delivery, start and cancel.
#pragma once

#include <sane/sane.h>

#include "scanner.h"

SANE_Status my_sane_start(My_Scanner *s);
SANE_Status my_sane_read(My_Scanner *s, SANE_Byte *buf, SANE_Int max_len, SANE_Int *len);
void my_sane_cancel(My_Scanner *s);
