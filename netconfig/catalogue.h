// The tool's reader of the model catalogue, its model lookup and listing.
#pragma once

namespace tool {

struct model_entry {
  char model[128];
  unsigned product_id;
  unsigned vendor_id;
  int type;           // field 2 modulo 100
  int type_hundreds;  // field 2 divided by 100
  int type2;          // field 3
  int re;             // field 5
  int we;             // field 6
  char cm[3][64];     // fields 7 to 9
  model_entry *next;
};

// Reads the catalogue directory and the extra catalogue file once.
const model_entry *catalogue_list();
void free_catalogue();

// Parses one catalogue line (already decoded) into `entry`.
void parse_catalogue_line(const char *line, model_entry *entry);

// Looks up a model given without quotes; writes "0x%x:0x%x" for the first
// entry whose model equals it in double quotes (spaces left out of both).
bool find_model_id(const char *model, char *out, int size);

// One "MODEL:..." line per entry, on standard output.
void print_catalogue();

// Catalogue file names: at least four characters, no leading dot, ".ini" end.
bool is_catalogue_file_name(const char *name);

}  // namespace tool
