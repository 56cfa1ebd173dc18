/*
 * Reads the registry file into a singly linked list of net_device entries and keeps it in
 * file-scope state for the rest of the run. load_registry reads the file once and caches the
 * result. Every lookup reaches the list through registry_list, which calls load_registry first, so
 * callers need no set-up order. read_registry parses each line with the shared line helpers and
 * also picks up the log setting. print_registered_scanners walks the same list by position to
 * print it.
 */
#include "registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileops.h"
#include "registryline.h"
#include "report.h"
#include "textutil.h"
#include "toolpaths.h"

namespace tool {

namespace {

net_device *g_list = nullptr;
// Set before the read, so a failed read is neither retried nor reported twice.
bool g_read = false;
bool g_ok = true;
log_setting g_log{};

const char *field_of(const net_device &d, DeviceField f) {
  switch (f) {
    case DeviceField::kName:
      return d.name;
    case DeviceField::kModel:
      return d.model;
    case DeviceField::kIp:
      return d.ip;
    case DeviceField::kNodeName:
      return d.nodename;
  }
  return "";
}

// Returns true only for a non-empty value, so an empty field and a missing entry look the same to
// callers.
bool give(const char *value, char *out, int size) {
  copy_text(out, static_cast<std::size_t>(size), value);
  return value[0] != '\0';
}

// An entry from a line: read with the IP or node form's pattern, fields cut
// to the entry's sizes; a line with neither form gives empty fields.
void fill_entry(const char *line, net_device *d) {
  registry_fields f;
  registry_read_device(line, &f);
  copy_text(d->name, kFieldSize, f.name);
  copy_text(d->model, kFieldSize, f.model);
  copy_text(d->model_id, kFieldSize, f.model_id);
  if (f.form == RegistryAddressForm::kIp) copy_text(d->ip, kFieldSize, f.address);
  if (f.form == RegistryAddressForm::kNode) copy_text(d->nodename, kFieldSize, f.address);
}

}  // namespace

bool read_registry(const char *path, net_device **list, log_setting *log) {
  *list = nullptr;
  errno = 0;
  FILE *fp = std::fopen(path, "r");
  // A missing file counts as success with an empty list; any other open failure returns false with
  // errno kept.
  if (fp == nullptr) return errno == ENOENT;
  net_device *head = nullptr;
  // tail always points at the last next pointer, so each entry is appended in file order without
  // walking the list.
  net_device **tail = &head;
  char line[kRegistryBufferSize];
  bool ok = true;
  // At most 276 characters are read at a time, so a longer line comes in pieces and each piece is
  // classified on its own; the larger buffer leaves room for the three widened commas.
  while (std::fgets(line, kRegistryLineLength + 1, fp) != nullptr) {
    registry_widen_commas(line);
    const RegistryLineKind kind = registry_line_kind(line);
    if (kind == RegistryLineKind::kIgnored) continue;
    if (kind == RegistryLineKind::kLog) {
      if (log != nullptr) registry_read_log(line, log->path, &log->level, &log->mode);
      continue;
    }
    // Every other line with '=' is an entry, empty or not.
    auto *d = static_cast<net_device *>(std::calloc(1, sizeof(net_device)));
    if (d == nullptr) {
      ok = false;
      break;
    }
    fill_entry(line, d);
    *tail = d;
    tail = &d->next;
  }
  // A folder opens, and fails at its first read.
  if (std::ferror(fp)) ok = false;
  // errno is saved before close_input can change it; EIO stands in when no call set it.
  const int error = errno != 0 ? errno : EIO;
  close_input(fp);
  if (!ok) {
    free_registry(head);
    errno = error;
    return false;
  }
  *list = head;
  return true;
}

void free_registry(net_device *list) {
  while (list != nullptr) {
    net_device *next = list->next;
    std::free(list);
    list = next;
  }
}

bool load_registry() {
  if (!g_read) {
    g_read = true;
    g_ok = read_registry(kRegistryPath, &g_list, &g_log);
    if (!g_ok) report_file_failure("cannot read", kRegistryPath, errno);
  }
  return g_ok;
}

const net_device *registry_list() {
  load_registry();
  return g_list;
}

int registry_count() {
  int n = 0;
  for (const net_device *d = registry_list(); d != nullptr; d = d->next) ++n;
  return n;
}

bool registry_field(int position, DeviceField field, char *out, int size) {
  int i = 0;
  for (const net_device *d = registry_list(); d != nullptr; d = d->next, ++i)
    if (i == position) return give(field_of(*d, field), out, size);
  return give("", out, size);
}

bool registry_field_by_name(const char *name, DeviceField field, char *out, int size) {
  for (const net_device *d = registry_list(); d != nullptr; d = d->next)
    if (std::strcmp(d->name, name) == 0) return give(field_of(*d, field), out, size);
  return give("", out, size);
}

namespace {
void print_padded(const char *text) {
  (void)std::fputs(text, stdout);  // a failure shows at the end (finish_output)
  const int len = static_cast<int>(std::strlen(text));
  // Pads to a 20-character column: a 5-character name gets 15 spaces and an 18-character one gets
  // 2. Anything longer gets one space, so the columns shift.
  const int spaces = len <= 18 ? 20 - len : 1;
  for (int i = 0; i < spaces; ++i) std::putchar(' ');
}
}  // namespace

void print_registered_scanners() {
  std::printf("\nDevices on network\n");
  const int n = registry_count();
  for (int i = 0; i < n; ++i) {
    char name[kFieldSize], model[kFieldSize], node[kFieldSize], ip[kFieldSize];
    registry_field(i, DeviceField::kName, name, kFieldSize);
    registry_field(i, DeviceField::kModel, model, kFieldSize);
    std::printf("%3d ", i);
    print_padded(name);
    print_padded(model);
    if (registry_field(i, DeviceField::kNodeName, node, kFieldSize))
      std::printf("N:%s", node);
    else if (registry_field(i, DeviceField::kIp, ip, kFieldSize))
      std::printf("I:%s", ip);
    std::printf("\n");
  }
}

}  // namespace tool
