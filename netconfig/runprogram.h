// Starting other programs with an argument vector (never through a shell).
#pragma once

namespace tool {

// Starts `path` with `argv` (argv[0] first, null-terminated) and waits for
// it.  With `search_path` the program is looked up in PATH.  Returns the
// exit status, or -1 when it could not be started or did not exit normally.
int run_program(const char *path, char *const argv[], bool search_path);

}  // namespace tool
