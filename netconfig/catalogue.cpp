#include "catalogue.h"

#include <dirent.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileops.h"
#include "scramble.h"
#include "textutil.h"
#include "toolpaths.h"

namespace tool {

namespace {

model_entry *g_head = nullptr;
bool g_read = false;

constexpr int kLineBuffer = 1024;

void set_defaults(model_entry *e) {
  std::memset(e, 0, sizeof *e);
  e->product_id = 0xFFFF;
  e->vendor_id = kDefaultVendorId;
  e->type = 0xFFFF % 100;
  e->type_hundreds = 0xFFFF / 100;
  e->type2 = 0xFFFF;
  e->re = 0xFFFF;
  e->we = 0xFFFF;
}

// Decimal field, read as scanf's %d reads it (white space, a sign, digits,
// and nothing after them looked at): a present field that holds no number,
// or one no int holds, gives `fallback`.
int read_number(const char *field, int fallback) {
  int value;
  return read_int(field, &value) != nullptr ? value : fallback;
}

// "0x" and a hexadecimal number at `text`, as scanf's "0x%x" reads it (the
// number itself may repeat the "0x"), into `value`; the text after it, or
// null when there is none, it is negative (which scanf would wrap) or it
// does not fit 32 bits (`value` then stays as it was).
const char *read_hex_id(const char *text, unsigned *value) {
  if (std::strncmp(text, "0x", 2) != 0) return nullptr;
  const char *digits = text + 2;
  if (*digits == '-') return nullptr;
  char *end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(digits, &end, 16);
  if (end == digits || errno == ERANGE || number > UINT_MAX) return nullptr;
  *value = static_cast<unsigned>(number);
  return end;
}

void read_file(const char *path, model_entry ***tail) {
  FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) return;
  char line[kLineBuffer];
  bool in_section = false;
  while (std::fgets(line, sizeof line, fp) != nullptr) {
    decode(line);
    if (!in_section) {
      in_section = std::strncmp(line, "[Support Model]", 15) == 0;
      continue;
    }
    const char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\n' || *p == '#') continue;
    if (*p == '[') break;
    auto *e = static_cast<model_entry *>(std::malloc(sizeof(model_entry)));
    if (e == nullptr) break;
    parse_catalogue_line(p, e);
    **tail = e;
    *tail = &e->next;
  }
  close_input(fp);
}

}  // namespace

bool is_catalogue_file_name(const char *name) {
  const std::size_t n = std::strlen(name);
  return n >= 4 && name[0] != '.' && std::strcmp(name + n - 4, ".ini") == 0;
}

void parse_catalogue_line(const char *line, model_entry *e) {
  set_defaults(e);
  char text[kLineBuffer];
  copy_text(text, sizeof text, line);
  remove_chars(text, is_blank_or_break);

  char *cursor = text;
  for (int index = 1; index <= 9 && cursor != nullptr; ++index) {
    char *field = cursor;
    char *comma = std::strchr(cursor, ',');
    if (comma != nullptr) {
      *comma = '\0';
      cursor = comma + 1;
    } else {
      cursor = nullptr;
    }
    switch (index) {
      case 1:
        if (std::strstr(field, ":0x") != nullptr) {
          // "0x%x:0x%x": the product id only after a vendor id and a colon.
          const char *rest = read_hex_id(field, &e->vendor_id);
          if (rest != nullptr && *rest == ':') read_hex_id(rest + 1, &e->product_id);
        } else {
          read_hex_id(field, &e->product_id);
        }
        break;
      case 2: {
        const int v = read_number(field, 0);
        e->type = v % 100;
        e->type_hundreds = v / 100;
        break;
      }
      case 3:
        e->type2 = read_number(field, 0);
        break;
      case 4:
        copy_text(e->model, sizeof e->model, field);
        break;
      case 5:
        e->re = read_number(field, -1);
        break;
      case 6:
        e->we = read_number(field, -1);
        break;
      default:
        copy_text(e->cm[index - 7], sizeof e->cm[0], field);
        break;
    }
  }
}

const model_entry *catalogue_list() {
  if (g_read) return g_head;
  g_read = true;
  model_entry **tail = &g_head;
  if (DIR *dir = opendir(kCatalogueDir)) {
    // The tool runs on one thread, and the stream is the loop's own.
    while (const dirent *ent = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one thread, own stream
      if (!is_catalogue_file_name(ent->d_name)) continue;
      char path[4096];
      const int n = std::snprintf(path, sizeof path, "%s/%s", kCatalogueDir, ent->d_name);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) continue;
      read_file(path, &tail);
    }
    closedir(dir);
  }
  read_file(kExtraCatalogue, &tail);
  return g_head;
}

void free_catalogue() {
  while (g_head != nullptr) {
    model_entry *next = g_head->next;
    std::free(g_head);
    g_head = next;
  }
  g_read = false;
}

namespace {
void squeeze_spaces(char *dst, std::size_t size, const char *src) {
  std::size_t n = 0;
  for (; *src && n + 1 < size; ++src)
    if (*src != ' ') dst[n++] = *src;
  dst[n] = '\0';
}
}  // namespace

bool find_model_id(const char *model, char *out, int size) {
  char quoted[520];
  format_text(quoted, sizeof quoted, "\"%s\"", model);  // compared up to 511 characters
  char wanted[512];
  squeeze_spaces(wanted, sizeof wanted, quoted);
  for (const model_entry *e = catalogue_list(); e != nullptr; e = e->next) {
    char have[512];
    squeeze_spaces(have, sizeof have, e->model);
    if (std::strcmp(have, wanted) == 0) {
      format_text(out, static_cast<std::size_t>(size), "0x%x:0x%x", e->vendor_id, e->product_id);
      return true;
    }
  }
  return false;
}

void print_catalogue() {
  for (const model_entry *e = catalogue_list(); e != nullptr; e = e->next)
    std::printf("MODEL:%s,ID:0x%x:0x%x,TYPE:%d,%d,RE:0x%x,WE:0x%x CM:%s,%s,%s\n", e->model, e->vendor_id, e->product_id,
                e->type, e->type2, static_cast<unsigned>(e->re), static_cast<unsigned>(e->we), e->cm[0], e->cm[1],
                e->cm[2]);
}

}  // namespace tool
