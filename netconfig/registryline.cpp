#include "registryline.h"

#include <cstdio>
#include <cstring>

#include "textcopy.h"

// Field width of the patterns: the buffer size less the terminator.
#define REGISTRY_FIELD "%283s"
static_assert(kRegistryBufferSize == 284, "REGISTRY_FIELD must be kRegistryBufferSize - 1 wide");

void registry_widen_commas(char *line) {
  const std::size_t length_read = std::strlen(line);
  std::size_t length = length_read;
  int widened = 0;
  for (std::size_t pos = 0; pos < length_read && line[pos] != '\0' && widened < 3;) {
    if (line[pos] != ',') {
      ++pos;
      continue;
    }
    std::memmove(line + pos + 3, line + pos + 1, length - pos);  // the terminator moves too
    line[pos] = ' ';
    line[pos + 1] = ',';
    line[pos + 2] = ' ';
    length += 2;
    pos += 3;
    ++widened;
  }
}

RegistryLineKind registry_line_kind(const char *line) {
  if (line[0] == '\n' || line[0] == '#' || line[0] == '[') return RegistryLineKind::kIgnored;
  if (std::strchr(line, '=') == nullptr) return RegistryLineKind::kIgnored;
  if (std::strncmp(line, "DEVICE=", 7) == 0) return RegistryLineKind::kDevice;
  if (std::strncmp(line, "log=", 4) == 0) return RegistryLineKind::kLog;
  return RegistryLineKind::kOther;
}

void registry_read_device(const char *line, registry_fields *f) {
  f->name[0] = f->model[0] = f->model_id[0] = f->address[0] = '\0';
  f->form = RegistryAddressForm::kNone;
  if (std::strstr(line, "IP-ADDRESS=") != nullptr) {
    f->form = RegistryAddressForm::kIp;
    // Fields after the first part that does not fit stay empty, as cleared
    // above: how many were read is not needed.
    (void)std::sscanf(
        line, "DEVICE=" REGISTRY_FIELD " , " REGISTRY_FIELD " , " REGISTRY_FIELD " , IP-ADDRESS=" REGISTRY_FIELD,
        f->name, f->model, f->model_id, f->address);
  } else if (std::strstr(line, "NODENAME=") != nullptr) {
    f->form = RegistryAddressForm::kNode;
    (void)std::sscanf(line,
                      "DEVICE=" REGISTRY_FIELD " , " REGISTRY_FIELD " , " REGISTRY_FIELD " , NODENAME=" REGISTRY_FIELD,
                      f->name, f->model, f->model_id, f->address);
  }
}

void registry_read_name(const char *line, char *name) {
  name[0] = '\0';
  (void)std::sscanf(line, "DEVICE=" REGISTRY_FIELD, name);  // no name: stays ""
}

void registry_read_log(const char *line, char *path, int *level, char *mode) {
  // "log=%s , %d , %c"; a level that no int holds is a misfit like any
  // other text.
  int after_comma = 0;
  if (std::sscanf(line, "log=" REGISTRY_FIELD " ,%n", path, &after_comma) < 1 || after_comma == 0) return;
  const char *rest = read_int(line + after_comma, level);
  if (rest == nullptr) return;
  char letter = '\0';
  if (std::sscanf(rest, " , %c", &letter) == 1) *mode = letter;
}

namespace {

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool registry_name_characters_valid(const char *name) {
  for (const char *p = name; *p != '\0'; ++p)
    if (!is_letter_or_digit(*p) && *p != '-' && *p != '_') return false;
  return true;
}

bool registry_node_name_valid(const char *node) {
  const std::size_t n = std::strlen(node);
  if (n == 0 || n > kRegistryAddressMax) return false;
  for (const char *p = node; *p != '\0'; ++p)
    if (!is_letter_or_digit(*p) && *p != '.' && *p != '-' && *p != '_') return false;
  return true;
}

const char *registry_model_problem(const char *model) {
  if (std::strlen(model) > kRegistryModelMax) return "longer than 61 characters";
  for (const char *p = model; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Both readers end a field at white space, the backend in the frontend's
    // locale; a comma or a quote would split or end it early.
    if (c <= 0x20 || c == 0x7f || c == ',' || c == '"')
      return "white space, control characters, commas and double quotes can't be read back";
  }
  // The readers choose the pattern by the first of these anywhere in the line.
  if (std::strstr(model, "IP-ADDRESS=") != nullptr || std::strstr(model, "NODENAME=") != nullptr)
    return "IP-ADDRESS= and NODENAME= would be read as the address";
  return nullptr;
}

int registry_format_device(char *out, std::size_t size, const char *name, const char *quoted_model,
                           const char *model_id, const char *ip, const char *node) {
  const bool node_form = node[0] != '\0';
  const char *address = node_form ? node : ip;
  // The tool keeps 63 characters of a field, the backend 31 of the address.
  if (std::strlen(name) > kRegistryNameMax || std::strlen(quoted_model) > kRegistryModelMax + 2 ||
      std::strlen(model_id) > kRegistryNameMax || std::strlen(address) > kRegistryAddressMax)
    return -1;
  const int n =
      node_form ? std::snprintf(out, size, "DEVICE=%s , %s , %s , NODENAME=%s \n", name, quoted_model, model_id, node)
                : std::snprintf(out, size, "DEVICE=%s , %s , %s , IP-ADDRESS=%s \n", name, quoted_model, model_id, ip);
  if (n < 0 || static_cast<std::size_t>(n) >= size || static_cast<std::size_t>(n) > kRegistryLineLength) return -1;

  // Read the line back the way both readers do.
  char line[kRegistryBufferSize];
  std::memcpy(line, out, static_cast<std::size_t>(n) + 1);
  registry_widen_commas(line);
  if (registry_line_kind(line) != RegistryLineKind::kDevice) return -1;
  registry_fields f;
  registry_read_device(line, &f);
  if (f.form != (node_form ? RegistryAddressForm::kNode : RegistryAddressForm::kIp)) return -1;
  if (std::strcmp(f.name, name) != 0 || std::strcmp(f.model, quoted_model) != 0 ||
      std::strcmp(f.model_id, model_id) != 0 || std::strcmp(f.address, address) != 0)
    return -1;
  return n;
}
