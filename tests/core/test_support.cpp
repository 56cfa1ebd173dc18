/*
 * Returns the logging and allocation-checker globals to their off state between tests.
 */
#include "test_support.h"

#include <cstdlib>

#include "backend/support/bugchk.h"

void reset_checker_and_log() {
  nLogFile = 0;
  memchk = 0;
  nMallocCnt = 0;
  nFreeCnt = 0;
  std::free(malloc_tbl);
  malloc_tbl = nullptr;
  malloc_tbl_count = 0;
}
