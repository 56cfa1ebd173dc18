#include "registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "textutil.h"
#include "toolpaths.h"

namespace tool {

namespace {

constexpr int kLineMax = 276;  // characters of a line read at a time

net_device *g_list = nullptr;
bool g_read = false;
log_setting g_log{};

const char *field_of(const net_device &d, DeviceField f) {
  switch (f) {
    case DeviceField::kName: return d.name;
    case DeviceField::kModel: return d.model;
    case DeviceField::kIp: return d.ip;
    case DeviceField::kNodeName: return d.nodename;
    case DeviceField::kModelId: return d.model_id;
  }
  return "";
}

bool give(const char *value, char *out, int size) {
  copy_text(out, static_cast<std::size_t>(size), value);
  return value[0] != '\0';
}

// Reads a device line with the IP or node form's pattern; fields after the
// first part that does not fit stay empty.
void parse_device_line(const char *line, net_device *d) {
  char f[4][kLineMax + 8];
  for (auto &x : f) x[0] = '\0';
  char *address_field = d->nodename;
  if (std::strstr(line, "IP-ADDRESS=") != nullptr) {
    std::sscanf(line, "DEVICE=%283s , %283s , %283s , IP-ADDRESS=%283s", f[0], f[1], f[2], f[3]);
    address_field = d->ip;
  } else if (std::strstr(line, "NODENAME=") != nullptr) {
    std::sscanf(line, "DEVICE=%283s , %283s , %283s , NODENAME=%283s", f[0], f[1], f[2], f[3]);
  } else {
    return;
  }
  copy_text(d->name, kFieldSize, f[0]);
  copy_text(d->model, kFieldSize, f[1]);
  copy_text(d->model_id, kFieldSize, f[2]);
  copy_text(address_field, kFieldSize, f[3]);
}

}  // namespace

net_device *read_registry(const char *path, log_setting *log) {
  FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) return nullptr;
  net_device *head = nullptr;
  net_device **tail = &head;
  char line[kLineMax + 1 + 8];  // room for the widened commas
  while (std::fgets(line, kLineMax + 1, fp) != nullptr) {
    widen_commas(line);
    if (line[0] == '\n' || line[0] == '#' || line[0] == '[') continue;
    if (std::strchr(line, '=') == nullptr) continue;
    if (std::strncmp(line, "log=", 4) == 0) {
      if (log != nullptr) std::sscanf(line, "log=%279s , %d , %c", log->path, &log->level, &log->mode);
      continue;
    }
    auto *d = static_cast<net_device *>(std::calloc(1, sizeof(net_device)));
    if (d == nullptr) break;
    parse_device_line(line, d);
    *tail = d;
    tail = &d->next;
  }
  std::fclose(fp);
  return head;
}

void free_registry(net_device *list) {
  while (list != nullptr) {
    net_device *next = list->next;
    std::free(list);
    list = next;
  }
}

const net_device *registry_list() {
  if (!g_read) {
    g_list = read_registry(kRegistryPath, &g_log);
    g_read = true;
  }
  return g_list;
}

const log_setting &registry_log_setting() {
  registry_list();
  return g_log;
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
  std::fputs(text, stdout);
  const int len = static_cast<int>(std::strlen(text));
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
