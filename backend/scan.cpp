// The scan engine.
#include "scan.h"

#include "bugchk.h"

// TODO(scan engine): everything below.
SANE_Status my_sane_start(My_Scanner *) { return SANE_STATUS_INVAL; }
SANE_Status my_sane_read(My_Scanner *, SANE_Byte *, SANE_Int, SANE_Int *len) {
  if (len != nullptr) *len = 0;
  return SANE_STATUS_EOF;
}
void my_sane_cancel(My_Scanner *) {}
