// Prints the backend's own list of what it reads from outside, one a line:
// "key NAME" for a settings-file key, "env NAME" for an environment
// variable.  The documentation check holds the manual page against it.
#include <cstdio>

#include "support/ini.h"

int main() {
  for (const char *key : kSettingsKeys) std::printf("key %s\n", key);
  for (const char *name : kEnvironmentVariables) std::printf("env %s\n", name);
  return 0;
}
