// The call trace: one JSON object per line, appended to the file named by
// KELMORA_SIM_TRACE, for every operation the library is asked to do.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "field_table.h"

namespace sim {

using TraceLine = nlohmann::ordered_json;

// Starts a line for operation `op` ("op" is its first key).
TraceLine trace_begin(const char *op);

// Adds "result" and appends the line to the trace file, if one is named.
// Safe to call from several threads at once; never throws.
void trace_end(TraceLine &line, long long result);

// A fixed-size text field as a string: up to the first NUL, at most `cap` bytes.
std::string bounded_text(const char *field, std::size_t cap);

// Adds every keyed field of `record` in table order: numbers, and text
// fields as bounded_text.
void trace_fields(TraceLine &line, std::span<const Field> fields, const void *record);

}  // namespace sim
