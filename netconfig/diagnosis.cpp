#include "diagnosis.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "fileops.h"
#include "registry.h"
#include "registryline.h"
#include "report.h"
#include "runprogram.h"
#include "toolpaths.h"

namespace tool {

namespace {

constexpr const char *kSeparator = "-----------------------------";

// Fixed command texts; nothing the user types ever becomes part of them.
constexpr const char *kDiagnosticCommands[] = {
    "cat /etc/fstab", "sane-find-scanner", "ls -R -all /proc/bus/usb", "cat /proc/bus/usb/devices", "scanimage -L",
};

void print_separator() {
  std::printf("%s\n", kSeparator);
  flush_output();
}

void run_diagnostic_command(const char *command) {
  std::printf("%s\n", command);
  flush_output();
  // The diagnosis runs these fixed command lines through the command
  // interpreter on purpose: they are shell commands (a missing program is
  // the interpreter's message); nothing the user types becomes part of them.
  // Their output goes straight to ours; their status is not looked at.
  // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): fixed command lines, see above; the tool has one thread
  const int rc = std::system(command);
  (void)rc;
}

// Empties the log line (a line beginning with "log="), keeping its line
// end; every other line stays as it is.
void empty_log_line(char *line, const void *) {
  if (registry_line_kind(line) != RegistryLineKind::kLog) return;
  const std::size_t len = std::strlen(line);
  const bool had_end = len > 0 && line[len - 1] == '\n';
  line[0] = had_end ? '\n' : '\0';
  line[had_end ? 1 : 0] = '\0';
}

// "<bin directory><label>.zusaneconfig5"; false for a label with '/' or a
// path over 511 characters.
bool saved_path(const char *label, char *out, std::size_t size) {
  if (std::strchr(label, '/') != nullptr) return false;
  const int n = std::snprintf(out, size, "%s%s%s", kBinDir, label, kSavedSuffix);
  return n >= 0 && n <= 511 && static_cast<std::size_t>(n) < size;
}

}  // namespace

void run_diagnosis(int level) {
  for (const char *command : kDiagnosticCommands) {
    print_separator();
    run_diagnostic_command(command);
  }
  print_separator();
  if (level > 2) print_catalogue();
  print_separator();
  // A registry file that can't be read ends the diagnosis here, said once.
  if (!load_registry()) return;
  if (level > 2) print_registered_scanners();
  std::printf("ping\n");
  ping_registered_scanners();
}

void ping_registered_scanners() {
  if (!load_registry()) return;
  const int n = registry_count();
  for (int i = n - 1; i >= 0; --i) {
    char name[kFieldSize], address[kFieldSize];
    registry_field(i, DeviceField::kName, name, kFieldSize);
    std::printf("test %s\n", name);
    if (!registry_field(i, DeviceField::kNodeName, address, kFieldSize))
      registry_field(i, DeviceField::kIp, address, kFieldSize);
    if (address[0] == '\0') continue;
    std::printf("ping %s -w 10\n\n", address);
    flush_output();
    // "--" ends ping's options: an address beginning with '-' stays an address.
    char prog[] = "ping", w[] = "-w", ten[] = "10", end[] = "--";
    char *argv[] = {prog, w, ten, end, address, nullptr};
    run_program("ping", argv, true);
  }
}

void add_log_line() {
  TempFile temp;
  if (!temp.ok()) return;
  RegistryLock lock;
  if (!lock.acquire()) return;
  if (!temp.write(kRegistryLogLine)) return;
  if (append_file(kRegistryPath, temp) == CopyResult::kFailed) return;
  if (!temp.flush()) return;
  replace_file(temp.path(), kRegistryPath, ReplaceMode::kSqueezeRepeats);
}

void remove_log_line() {
  TempFile temp;
  if (!temp.ok()) return;
  RegistryLock lock;
  if (!lock.acquire()) return;
  if (append_file(kRegistryPath, temp) == CopyResult::kFailed) return;
  if (!temp.flush()) return;
  replace_file(temp.path(), kRegistryPath, ReplaceMode::kSqueezeRepeats, empty_log_line);
}

void save_configuration(const char *label) {
  char path[600];
  if (!saved_path(label, path, sizeof path) || !replace_file(kRegistryPath, path, ReplaceMode::kCopy)) {
    std::printf("Invalid parameter\n");
    mark_failed();
  }
}

void restore_configuration(const char *label) {
  char path[600];
  if (!saved_path(label, path, sizeof path)) {
    std::printf("Invalid parameter\n");
    mark_failed();
    return;
  }
  RegistryLock lock;
  if (!lock.acquire() || !replace_file(path, kRegistryPath, ReplaceMode::kCopy)) {
    std::printf("Invalid parameter\n");
    mark_failed();
  }
}

}  // namespace tool
