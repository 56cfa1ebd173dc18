// Option value constraints, as the SANE standard describes them.
#include "options/constrain.h"

#include <strings.h>

#include <cstring>

namespace {

SANE_Status constrain_range(const SANE_Option_Descriptor *opt, SANE_Word *words, SANE_Word *info) {
  const SANE_Range *range = opt->constraint.range;
  if (range == nullptr) return SANE_STATUS_INVAL;
  SANE_Int count = opt->size > 0 ? opt->size / static_cast<SANE_Int>(sizeof(SANE_Word)) : 1;
  if (count < 1) count = 1;
  for (SANE_Int i = 0; i < count; ++i) {
    // 64-bit arithmetic: min and max may lie at opposite ends of the word.
    const long long original = words[i];
    long long v = original;
    if (v < range->min) v = range->min;
    if (v > range->max) v = range->max;
    if (range->quant > 0) {
      const long long q = range->quant;
      long long steps = (v - range->min + q / 2) / q;
      long long snapped = range->min + steps * q;
      // Rounding up may overshoot a maximum that is not on the grid.
      if (snapped > range->max) snapped -= q;
      if (snapped < range->min) snapped = range->min;
      v = snapped;
    }
    if (v != original) {
      words[i] = static_cast<SANE_Word>(v);
      if (info != nullptr) *info |= SANE_INFO_INEXACT;
    }
  }
  return SANE_STATUS_GOOD;
}

SANE_Status constrain_word_list(const SANE_Option_Descriptor *opt, const SANE_Word *word) {
  const SANE_Word *list = opt->constraint.word_list;
  if (list == nullptr) return SANE_STATUS_INVAL;
  for (SANE_Word i = 1; i <= list[0]; ++i)
    if (list[i] == *word) return SANE_STATUS_GOOD;
  return SANE_STATUS_INVAL;
}

SANE_Status constrain_string_list(const SANE_Option_Descriptor *opt, char *text) {
  const SANE_String_Const *list = opt->constraint.string_list;
  if (list == nullptr || opt->size <= 0) return SANE_STATUS_INVAL;
  const std::size_t capacity = static_cast<std::size_t>(opt->size);
  // The frontend's buffer holds opt->size bytes; never read past it.
  const std::size_t len = strnlen(text, capacity);
  if (len == capacity) return SANE_STATUS_INVAL;

  int prefix_matches = 0;
  const char *prefix_entry = nullptr;
  for (int i = 0; list[i] != nullptr; ++i) {
    const std::size_t entry_len = std::strlen(list[i]);
    if (len > entry_len || strncasecmp(text, list[i], len) != 0) continue;
    if (len == entry_len) {  // full match, possibly in another letter case
      std::memcpy(text, list[i], entry_len + 1);
      return SANE_STATUS_GOOD;
    }
    ++prefix_matches;
    prefix_entry = list[i];
  }
  if (prefix_matches != 1) return SANE_STATUS_INVAL;
  const std::size_t entry_len = std::strlen(prefix_entry);
  if (entry_len >= capacity) return SANE_STATUS_INVAL;  // the list's text would not fit
  std::memcpy(text, prefix_entry, entry_len + 1);
  return SANE_STATUS_GOOD;
}

}  // namespace

SANE_Status sanei_constrain_value(const SANE_Option_Descriptor *opt, void *value, SANE_Word *info) {
  if (opt == nullptr || value == nullptr) return SANE_STATUS_INVAL;
  // A BOOL holds SANE_FALSE or SANE_TRUE and nothing else.
  if (opt->type == SANE_TYPE_BOOL) {
    const SANE_Word b = *static_cast<const SANE_Word *>(value);
    if (b != SANE_FALSE && b != SANE_TRUE) return SANE_STATUS_INVAL;
  }
  switch (opt->constraint_type) {
    case SANE_CONSTRAINT_RANGE:
      return constrain_range(opt, static_cast<SANE_Word *>(value), info);
    case SANE_CONSTRAINT_WORD_LIST:
      return constrain_word_list(opt, static_cast<const SANE_Word *>(value));
    case SANE_CONSTRAINT_STRING_LIST:
      return constrain_string_list(opt, static_cast<char *>(value));
    case SANE_CONSTRAINT_NONE:
    default:
      return SANE_STATUS_GOOD;
  }
}
