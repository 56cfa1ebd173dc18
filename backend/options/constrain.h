// Checking and adjusting an option value against its descriptor's constraint.
#pragma once

#include <sane/sane.h>

// Checks *value against opt's constraint and adjusts it where the SANE
// standard allows:
//   range       each word is clamped to [min, max] and, with a non-zero
//               quantisation, moved to the nearest step counted from min;
//               SANE_INFO_INEXACT is or-ed into *info when a word changed.
//   word list   a word that is not one of the list's values is refused.
//   string list matched without regard to case: a full match or a unique
//               prefix is replaced by the list's own text, anything else is
//               refused.
//   none        accepted unchanged (boolean words other than 0 and 1 too).
// info may be null.  Returns SANE_STATUS_GOOD or SANE_STATUS_INVAL.
SANE_Status sanei_constrain_value(const SANE_Option_Descriptor *opt, void *value, SANE_Word *info);
