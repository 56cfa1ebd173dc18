#include "netregister.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "fileops.h"
#include "registry.h"
#include "registryline.h"
#include "report.h"
#include "textutil.h"
#include "toolpaths.h"

namespace tool {

namespace {

// The value of the first argument beginning with `key`, up to a tab, cut to
// `max_chars` characters.  Returns the value's length before the cut.
std::size_t argument_value(int argc, char *const argv[], const char *key, char *out, std::size_t max_chars) {
  out[0] = '\0';
  const std::size_t key_len = std::strlen(key);
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], key, key_len) != 0) continue;
    const char *value = argv[i] + key_len;
    const std::size_t length = std::strcspn(value, "\t");
    const std::size_t n = length > max_chars ? max_chars : length;
    std::memcpy(out, value, n);
    out[n] = '\0';
    return length;
  }
  return 0;
}

// The whole value of the first argument beginning with `key`, up to a tab,
// for messages; "" when there is none.
const char *full_value(int argc, char *const argv[], const char *key, char *out, std::size_t size) {
  argument_value(argc, argv, key, out, size - 1);
  return out;
}

// Writes the registry file anew from the temporary file.
bool store_registry(TempFile &temp, LineEdit edit = nullptr, const void *context = nullptr) {
  if (!temp.flush()) return false;
  return replace_file(temp.path(), kRegistryPath, ReplaceMode::kSqueezeRepeats, edit, context);
}

struct Names {
  int count;
  char *const *names;
};

// Empties a device line whose friendly-name field is one of the names in
// `context`, keeping its line end.  The field is read as both readers read
// it, from the first piece of the line that they take; other lines stay as
// they are.
void empty_named_line(char *line, const void *context) {
  const Names *names = static_cast<const Names *>(context);
  char piece[kRegistryBufferSize];
  const std::size_t len = std::strlen(line);
  const std::size_t n = len < kRegistryLineLength ? len : kRegistryLineLength;
  std::memcpy(piece, line, n);
  piece[n] = '\0';
  registry_widen_commas(piece);
  if (registry_line_kind(piece) != RegistryLineKind::kDevice) return;
  char field[kRegistryBufferSize];
  registry_read_name(piece, field);
  bool named = false;
  for (int i = 0; i < names->count && !named; ++i) named = std::strcmp(field, names->names[i]) == 0;
  if (!named) return;
  const bool had_end = len > 0 && line[len - 1] == '\n';
  line[0] = had_end ? '\n' : '\0';
  line[had_end ? 1 : 0] = '\0';
}

}  // namespace

void add_network_scanner(int argc, char *const argv[]) {
  TempFile temp;
  if (!temp.ok()) return;

  // Values are kept a little longer than any field may be, so that an
  // over-long one is refused rather than cut to something else.
  char name[kRegistryNameMax + 2], model[512], ip[32], node[64];
  const std::size_t name_length = argument_value(argc, argv, "name=", name, kRegistryNameMax + 1);
  argument_value(argc, argv, "model=", model, sizeof model - 1);
  const std::size_t ip_length = argument_value(argc, argv, "ip=", ip, 29);
  argument_value(argc, argv, "nodename=", node, 63);
  // Addresses lose all white space; one of only white space is none.
  remove_chars(ip, is_white);
  remove_chars(node, is_white);

  catalogue_list();

  if (name[0] != '\0') {
    if (!registry_name_characters_valid(name)) {
      std::printf("Invalid name\n");
      mark_failed();
      return;
    }
    if (name_length > kRegistryNameMax) {
      char shown[1024];
      report_refused_value("name", full_value(argc, argv, "name=", shown, sizeof shown), "longer than 63 characters");
      return;
    }
  }

  // From the first read of the registry file to its rename, no other run
  // of the tool rewrites it.
  RegistryLock lock;
  if (!lock.acquire()) return;
  if (!load_registry()) return;

  if (name[0] != '\0') {
    char registered[kFieldSize];
    if (registry_field_by_name(name, DeviceField::kName, registered, kFieldSize)) {
      std::printf("\"%s\" is already registered.\n", name);
      mark_failed();
      return;
    }
  }
  if (ip[0] == '\0' && node[0] == '\0') {
    std::printf("Invalid IP address or NODENAME\n");
    mark_failed();
    return;
  }

  char quoted[sizeof model + 2];                        // the model in double quotes
  format_text(quoted, sizeof quoted, "\"%s\"", model);  // always fits
  char model_id[64];
  if (!find_model_id(model, model_id, sizeof model_id)) copy_text(model_id, sizeof model_id, "Unknown");
  free_catalogue();

  remove_chars(model, is_line_break_or_tab);
  remove_chars(quoted, is_line_break_or_tab);
  // The quoted model stands in for a missing name only once it has lost its
  // line breaks and tabs: otherwise a model value could end the device line
  // early and write lines of its own into the registry file.
  if (name[0] == '\0') copy_text(name, sizeof name, quoted);
  remove_chars(model_id, is_white);

  // Values that the readers would not give back as they are written.
  if (const char *problem = registry_model_problem(model)) {
    report_refused_value("model", model, problem);
    return;
  }
  if (node[0] != '\0' && !registry_node_name_valid(node)) {
    char shown[1024];
    full_value(argc, argv, "nodename=", shown, sizeof shown);
    report_refused_value("node name", shown,
                         std::strlen(node) > kRegistryAddressMax
                             ? "longer than 31 characters"
                             : "only letters, digits, '.', '-' and '_' are allowed");
    return;
  }

  // An address longer than the 29 characters kept is never valid: cutting
  // it could leave a valid but different one.
  if (ip[0] != '\0' && (ip_length > 29 || !is_valid_ipv4(ip))) {
    char shown[1024];
    std::printf("Invalid IP address (%s)\n", ip_length > 29 ? full_value(argc, argv, "ip=", shown, sizeof shown) : ip);
    mark_failed();
    return;
  }

  char line[kRegistryBufferSize];
  if (registry_format_device(line, sizeof line, name, quoted, model_id, ip, node) < 0) {
    report_refused_value("entry for", name, "its line would not read back unchanged");
    return;
  }
  if (!temp.write(line)) return;
  // Without a registry file the new line stands alone.
  if (append_file(kRegistryPath, temp) == CopyResult::kFailed) return;
  store_registry(temp);
}

void remove_network_scanners(int argc, char *const argv[]) {
  if (argc <= 0) return;  // no name: nothing changes
  TempFile temp;
  if (!temp.ok()) return;
  RegistryLock lock;
  if (!lock.acquire()) return;
  // A missing registry file gives an empty copy.  All names go in one
  // rewrite: the file has every entry removed or none.  (Emptying lines
  // name by name, each followed by reducing repeated lines, ends in the
  // same file, since lines that were equal stay equal.)
  if (append_file(kRegistryPath, temp) == CopyResult::kFailed) return;
  const Names names{argc, argv};
  store_registry(temp, empty_named_line, &names);
}

}  // namespace tool
