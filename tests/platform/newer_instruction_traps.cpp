// A child process runs one ARMv8.1 atomic (LDADD); on an ARMv8.0 core it
// must die of SIGILL.  Exit status 0 when it did, 1 when it ran.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

long add_atomically(long *target, long amount) {
  long old = 0;
  asm volatile("ldadd %x[amount], %x[old], %[target]"
               : [old] "=r"(old), [target] "+Q"(*target)
               : [amount] "r"(amount)
               : "memory");
  return old;
}

}  // namespace

int main() {
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    long value = 1;
    add_atomically(&value, 2);
    _exit(value == 3 ? 0 : 3);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    std::perror("waitpid");
    return 2;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGILL) {
    std::puts("an ARMv8.1 instruction traps: the emulated core is ARMv8.0");
    return 0;
  }
  std::puts("an ARMv8.1 instruction ran: the emulated core is newer than ARMv8.0");
  return 1;
}
