// Helpers shared by the core unit tests.
#pragma once

#include "support/files.h"
#include "support/simscanner.h"

using testsupport::count_of;
using testsupport::in_sandbox;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

// Puts logging and the allocation checker back to their state before
// sane_init: everything off, counters zero, no table.
void reset_checker_and_log();
