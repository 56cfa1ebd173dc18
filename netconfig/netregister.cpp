#include "netregister.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "fileops.h"
#include "registry.h"
#include "textutil.h"
#include "toolpaths.h"

namespace tool {

namespace {

// The value of the first argument beginning with `key`, up to a tab, cut to
// `max_chars` characters.
void argument_value(int argc, char *const argv[], const char *key, char *out, std::size_t max_chars) {
  out[0] = '\0';
  const std::size_t key_len = std::strlen(key);
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], key, key_len) != 0) continue;
    const char *value = argv[i] + key_len;
    std::size_t n = std::strcspn(value, "\t");
    if (n > max_chars) n = max_chars;
    std::memcpy(out, value, n);
    out[n] = '\0';
    return;
  }
}

// Writes the registry file anew from the temporary file.
bool store_registry(TempFile &temp, LineEdit edit = nullptr, const void *context = nullptr) {
  if (!temp.flush()) return false;
  return replace_file(temp.path(), kRegistryPath, ReplaceMode::kSqueezeRepeats, edit, context);
}

// Cuts a line at "DEVICE=<name> ", keeping the line end.
void cut_device_line(char *line, const void *context) {
  const char *pattern = static_cast<const char *>(context);
  char *hit = std::strstr(line, pattern);
  if (hit == nullptr) return;
  const std::size_t len = std::strlen(line);
  const bool had_end = len > 0 && line[len - 1] == '\n';
  if (had_end) {
    hit[0] = '\n';
    hit[1] = '\0';
  } else {
    hit[0] = '\0';
  }
}

}  // namespace

void add_network_scanner(int argc, char *const argv[]) {
  TempFile temp;
  if (!temp.ok()) return;

  char name[64], model[64], ip[32], node[64];
  argument_value(argc, argv, "name=", name, 63);
  argument_value(argc, argv, "model=", model, 61);
  argument_value(argc, argv, "ip=", ip, 29);
  argument_value(argc, argv, "nodename=", node, 63);

  catalogue_list();

  if (name[0] != '\0') {
    if (!is_valid_friendly_name(name)) {
      std::printf("Invalid name\n");
      return;
    }
    char registered[kFieldSize];
    if (registry_field_by_name(name, DeviceField::kName, registered, kFieldSize)) {
      std::printf("\"%s\" is already registered.\n", name);
      return;
    }
  }
  if (ip[0] == '\0' && node[0] == '\0') {
    std::printf("Invalid IP address or NODENAME\n");
    return;
  }

  char quoted[72];  // model (at most 61 characters) in double quotes
  std::snprintf(quoted, sizeof quoted, "\"%s\"", model);
  char model_id[64];
  if (!find_model_id(model, model_id, sizeof model_id)) copy_text(model_id, sizeof model_id, "Unknown");
  free_catalogue();

  remove_chars(quoted, is_line_break_or_tab);
  // The quoted model stands in for a missing name only once it has lost its
  // line breaks and tabs: otherwise a model value could end the device line
  // early and write lines of its own into the registry file.
  if (name[0] == '\0') copy_text(name, sizeof name, quoted);
  remove_chars(model_id, is_white);
  remove_chars(ip, is_white);
  remove_chars(node, is_white);

  if (ip[0] != '\0' && !is_valid_ipv4(ip)) {
    std::printf("Invalid IP address (%s)\n", ip);
    return;
  }

  FILE *out = temp.file();
  if (node[0] != '\0')
    std::fprintf(out, "DEVICE=%s , %s , %s , NODENAME=%s \n", name, quoted, model_id, node);
  else
    std::fprintf(out, "DEVICE=%s , %s , %s , IP-ADDRESS=%s \n", name, quoted, model_id, ip);
  // Without a registry file the new line stands alone; an unreadable one
  // stays as it is.
  if (append_file(kRegistryPath, out) == CopyResult::kFailed) return;
  store_registry(temp);
}

void remove_network_scanners(int argc, char *const argv[]) {
  TempFile temp;
  if (!temp.ok()) return;
  for (int i = 0; i < argc; ++i) {
    const std::size_t len = std::strlen(argv[i]);
    char *pattern = static_cast<char *>(std::malloc(len + 9));
    if (pattern == nullptr) return;
    std::snprintf(pattern, len + 9, "DEVICE=%s ", argv[i]);
    // A missing registry file gives an empty copy.
    if (temp.reset() && append_file(kRegistryPath, temp.file()) != CopyResult::kFailed)
      store_registry(temp, cut_device_line, pattern);
    std::free(pattern);
  }
}

}  // namespace tool
