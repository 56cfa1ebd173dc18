// SANE device names: the naming styles, and the names a live device list
// keeps for its scanners from one discovery pass to the next.
#include "device/devnames.h"

#include <cstdio>
#include <cstring>

#include "netconfig/textcopy.h"
#include "support/bugchk.h"

void compose_names(const available_scanner &s, NameStyle style, int usb, int net, char *name, char *type) {
  bool is_usb = s.type == kScannerTypeUsb;
  usb_location loc = get_usb_location(&s);
  // Composed in roomy buffers, then cut to the table's limits.
  char wide_name[160];
  const char *type_text = is_usb ? "USB scanner" : "NET scanner";
  switch (style) {
    case NameStyle::BusPort:
      if (is_usb)
        format_text(wide_name, sizeof wide_name, "bus%d:%d", loc.bus, loc.port);
      else
        format_text(wide_name, sizeof wide_name, "net1:%d", net);
      break;
    case NameStyle::Numbered:
      if (is_usb)
        format_text(wide_name, sizeof wide_name, "usb%02d:%s", usb, s.name);
      else
        format_text(wide_name, sizeof wide_name, "net%02d:%s", net, s.name);
      break;
    default:
      if (is_usb)
        format_text(wide_name, sizeof wide_name, "bus%d;dev%d", loc.bus2, loc.port2);
      else
        format_text(wide_name, sizeof wide_name, "net1;dev%d", net);
      if (!is_usb) type_text = s.model;
      break;
  }
  copy_text(name, kDeviceNameSize, wide_name);
  copy_text(type, kTypeTextSize, type_text);
}

// ---------------------------------------------------------------------------
// Names remembered across passes
// ---------------------------------------------------------------------------

namespace {

// What discovery knows of a scanner that tells it from every other one.
// Zero-filled before it is set, so that two can be compared as bytes.
struct ScannerIdentity {
  std::int32_t type;
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::int32_t bus;
  std::int32_t port;
  char name[sizeof(available_scanner::name)];         // network: registered name
  char address[sizeof(available_scanner::location)];  // network: address text
};

struct KnownScanner {
  ScannerIdentity id;
  char name[kDeviceNameSize];
  // The pass that last gave this name out: within one pass a name goes to
  // one record only, also when two records look alike.
  std::uint32_t pass;
};

struct KnownScanners {
  KnownScanner *entries;
  std::int32_t count;
  std::int32_t capacity;
  std::int32_t next_usb;
  std::int32_t next_net;
  std::uint32_t pass;
};
KnownScanners known{nullptr, 0, 0, 0, 0, 0};

ScannerIdentity identity_of(const available_scanner &s) {
  ScannerIdentity id;
  std::memset(&id, 0, sizeof id);
  id.type = s.type;
  if (s.type == kScannerTypeUsb) {
    usb_location loc = get_usb_location(&s);
    id.vendor_id = loc.vendor_id;
    id.product_id = loc.product_id;
    id.bus = loc.bus;
    id.port = loc.port;
  } else {
    copy_text(id.name, sizeof id.name, s.name);
    copy_text(id.address, sizeof id.address, s.location, sizeof s.location);
  }
  return id;
}

bool name_given(const char *name) {
  for (std::int32_t i = 0; i < known.count; ++i)
    if (std::strcmp(known.entries[i].name, name) == 0) return true;
  return false;
}

// Room for one more entry; false when the memory can't be had.
bool make_room() {
  if (known.count < known.capacity) return true;
  const std::int32_t capacity = known.capacity == 0 ? 16 : known.capacity * 2;
  auto *grown = static_cast<KnownScanner *>(BUGCHK_CALLOC(static_cast<std::size_t>(capacity), sizeof(KnownScanner)));
  if (grown == nullptr) return false;
  if (known.count > 0) std::memcpy(grown, known.entries, static_cast<std::size_t>(known.count) * sizeof(KnownScanner));
  BUGCHK_RELEASE(known.entries);
  known.entries = grown;
  known.capacity = capacity;
  return true;
}

// A name for a scanner seen for the first time: its counter's next number
// in the style, with "-1", "-2", ... after it while that name was given to
// another scanner before (a bus and port name carries no number).
void new_name(const available_scanner &s, NameStyle style, char *name, char *type) {
  compose_names(s, style, known.next_usb, known.next_net, name, type);
  if (s.type == kScannerTypeUsb)
    ++known.next_usb;
  else
    ++known.next_net;
  char base[kDeviceNameSize];
  copy_text(base, sizeof base, name);
  for (std::int32_t k = 1; name_given(name); ++k) {
    char wide[kDeviceNameSize + 16];
    format_text(wide, sizeof wide, "%s-%d", base, k);
    // A name cut to the limit loses its end; the suffix goes before it.
    const std::size_t room = kDeviceNameSize - 1 - (std::strlen(wide) - std::strlen(base));
    if (std::strlen(base) > room) format_text(wide, sizeof wide, "%.*s-%d", static_cast<int>(room), base, k);
    copy_text(name, kDeviceNameSize, wide);
  }
}

}  // namespace

void stable_names_begin_pass() { ++known.pass; }

bool stable_name(const available_scanner &s, NameStyle style, char *name, char *type) {
  const ScannerIdentity id = identity_of(s);
  for (std::int32_t i = 0; i < known.count; ++i) {
    KnownScanner &k = known.entries[i];
    if (k.pass == known.pass || std::memcmp(&k.id, &id, sizeof id) != 0) continue;
    k.pass = known.pass;
    // The type text follows what the scanner shows now; the name stays.
    char ignored[kDeviceNameSize];
    compose_names(s, style, 0, 0, ignored, type);
    copy_text(name, kDeviceNameSize, k.name);
    return true;
  }
  if (!make_room()) return false;
  new_name(s, style, name, type);
  KnownScanner &k = known.entries[known.count++];
  k.id = id;
  copy_text(k.name, sizeof k.name, name);
  k.pass = known.pass;
  return true;
}

void stable_names_forget() {
  BUGCHK_RELEASE(known.entries);
  known = KnownScanners{nullptr, 0, 0, 0, 0, 0};
}
