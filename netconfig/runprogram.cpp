/*
 * Spawns a program with this process's environment and blocks until it ends, waiting again
 * whenever a signal interrupts waitpid.
 */
#include "runprogram.h"

#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstdio>

#include "report.h"

extern char **environ;

namespace tool {

int run_program(const char *path, char *const argv[], bool search_path) {
  flush_output();  // what we printed comes before the program's output
  pid_t pid;
  const int rc = search_path ? posix_spawnp(&pid, path, nullptr, nullptr, argv, environ)
                             : posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program ended by a signal yields -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tool
