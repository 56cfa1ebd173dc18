// Failure messages of the configuration tool and its exit status.
//
// A command that can't do its job says why in one line on standard error,
// "kelmorascan1config: " and the file or value with the reason, and the run
// ends with exit status 1.  The texts of successful commands go to standard
// output as always, and a run without failure ends with status 0.
#pragma once

namespace tool {

// "kelmorascan1config: WHAT PATH: strerror(error)", e.g. "cannot read
// /etc/.../zusanenetdevice.cfg: Permission denied".  Doubled slashes of the
// path are shown as one.
void report_file_failure(const char *what, const char *path, int error);
// "kelmorascan1config: refused KIND "VALUE": REASON"; control characters,
// quotes and backslashes of the value are shown escaped.
void report_refused_value(const char *kind, const char *value, const char *reason);
// A failure that the command has already told on standard output with its
// own text ("Invalid name", "Invalid parameter", ...).
void mark_failed();
// 1 after any failure, else 0.
int exit_status();

}  // namespace tool
