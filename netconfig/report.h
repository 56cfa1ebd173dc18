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
// Sends what was printed so far to standard output (before a message on
// standard error, or a program that writes to the same output); a failure
// is kept for finish_output().
void flush_output();
// At the end of the run: the last of standard output goes out; if any of it
// could not be written, "cannot write standard output: REASON" is told and
// the run has failed.
void finish_output();
// 1 after any failure, else 0.
int exit_status();

}  // namespace tool
