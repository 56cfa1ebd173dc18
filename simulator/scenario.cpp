// Scenario file reader.  Every key is optional; a key that is present must
// have the right type and range, and an unknown key is refused, so that a
// mistyped name in a test's scenario fails loudly instead of silently
// leaving the default in place.
#include "scenario.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <span>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records.h"

namespace sim {
namespace {

using json = nlohmann::json;

// Thrown inside this file only; load_scenario turns it into an error text.
struct BadScenario {
  std::string what;
};

// Prefixes the location, so a message reads like "pages[2].width: out of range (0 to 65535)".
[[noreturn]] void fail(const std::string &where, const std::string &why) { throw BadScenario{where + ": " + why}; }

// Refuses anything but an object whose keys all pass `known`.
template <typename Known>
void only_keys_if(const json &obj, const std::string &where, Known known) {
  // Every key is checked before the caller reads any, so an unknown key fails even when the known
  // ones are valid.
  if (!obj.is_object()) fail(where, "must be an object");
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!known(it.key())) fail(where, "unknown key \"" + it.key() + "\"");
}

// Exact, case-sensitive key match against the given names.
void only_keys(const json &obj, const std::string &where, std::initializer_list<std::string_view> known) {
  only_keys_if(obj, where, [&](const std::string &key) {
    for (auto k : known)
      if (key == k) return true;
    return false;
  });
}

// Accepts a JSON integer or a string, checks it against lo..hi, and returns it; a JSON number with
// a fraction is refused as not an integer.
std::int64_t read_integer(const json &v, const std::string &where, std::int64_t lo, std::int64_t hi) {
  std::int64_t n = 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // An unsigned value above the int64 maximum is refused here, before the range check could
      // compare it.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(where, "out of range");
      n = static_cast<std::int64_t>(u);
    } else {
      n = v.get<std::int64_t>();
    }
  } else if (v.is_string()) {
    // Status codes read better in hexadecimal: "0x0C000091".
    const std::string s = v.get<std::string>();
    char *end = nullptr;
    errno = 0;
    // Base 0: a "0x" prefix reads hexadecimal, a leading 0 octal, anything else decimal; "-1"
    // gives -1.
    long long parsed = std::strtoll(s.c_str(), &end, 0);
    // Trailing characters, an empty string or an overflow all fail; leading whitespace is skipped
    // by strtoll.
    if (s.empty() || errno != 0 || end == nullptr || *end != '\0') fail(where, "not an integer: \"" + s + "\"");
    n = parsed;
  } else {
    fail(where, "must be an integer");
  }
  // Applies to string spellings too, so "0x10000" for a 16-bit field fails here.
  if (n < lo || n > hi) fail(where, "out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  return n;
}

template <typename T>
void get_int(const json &obj, const char *key, const std::string &where, T &out,
             std::int64_t lo = std::numeric_limits<T>::min(), std::int64_t hi = std::numeric_limits<T>::max()) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  // The cast follows the range check, and lo and hi default to T's limits, so the value always
  // fits T.
  out = static_cast<T>(read_integer(*it, where + "." + key, lo, hi));
}

// A status or result code: any 32-bit value, signed or unsigned spelling.
void get_code(const json &obj, const char *key, const std::string &where, std::uint32_t &out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  // Both spellings of a code are accepted: -1 and 4294967295 both store 0xFFFFFFFF.
  auto n = read_integer(*it, where + "." + key, std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::uint32_t>::max());
  out = static_cast<std::uint32_t>(n);
}

// A flag: true/false or a byte value.
std::uint8_t read_flag(const json &v, const std::string &where) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Any byte is kept as given: 2 stays 2, not 1.
  return static_cast<std::uint8_t>(read_integer(v, where, 0, 255));
}

void get_flag(const json &obj, const char *key, const std::string &where, std::uint8_t &out) {
  auto it = obj.find(key);
  if (it != obj.end()) out = read_flag(*it, where + "." + key);
}

void get_bool(const json &obj, const char *key, const std::string &where, bool &out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  // Unlike get_flag, only true or false is accepted, so "skip": 1 is refused.
  if (!it->is_boolean()) fail(where + "." + key, "must be true or false");
  out = it->get<bool>();
}

void read_results(const json &r, Results &out) {
  const std::string at = "results";
  // Every code is optional; a missing one keeps out's current value.
  only_keys(r, at,
            {"Initialize", "SelectDevice", "GetSelectedDevInfo", "QueryDeviceCapabilities", "GetPushScanParameter",
             "StartScanning"});
  get_code(r, "Initialize", at, out.Initialize);
  get_code(r, "SelectDevice", at, out.SelectDevice);
  get_code(r, "GetSelectedDevInfo", at, out.GetSelectedDevInfo);
  get_code(r, "QueryDeviceCapabilities", at, out.QueryDeviceCapabilities);
  get_code(r, "GetPushScanParameter", at, out.GetPushScanParameter);
  get_code(r, "StartScanning", at, out.StartScanning);
}

void read_fields(const json &obj, const std::string &where, std::span<const Field> fields, void *record);

// One field's value `v`, found at `at`, into `record`.
void read_field(const json &v, const std::string &at, const Field &f, void *record) {
  const Member &m = f.at;
  // Each element is checked against the member's own range, and an error names its index, as in
  // "caps.resolutions[3]".
  const auto element = [&](std::size_t i) {
    return read_integer(v[i], at + "[" + std::to_string(i) + "]", lowest(m), highest(m));
  };
  switch (f.read) {
    case Read::Flag:
      store(record, m, 0, read_flag(v, at));
      break;
    case Read::Number:
      store(record, m, 0, read_integer(v, at, lowest(m), highest(m)));
      break;
    case Read::List:
      if (!v.is_array()) fail(at, "must be an array");
      if (v.size() > m.count) fail(at, "at most " + std::to_string(m.count) + " entries");
      // Every entry is zeroed first, so a short list leaves the rest 0 rather than the defaults.
      for (std::size_t i = 0; i < m.count; ++i) store(record, m, i, 0);
      for (std::size_t i = 0; i < v.size(); ++i) store(record, m, i, element(i));
      // A list with a companion count member also stores how many entries were given.
      if (f.length.count != 0) store(record, f.length, 0, static_cast<std::int64_t>(v.size()));
      break;
    case Read::All:
      // Unlike a list, every entry must be given: exactly count integers.
      if (!v.is_array() || v.size() != m.count)
        fail(at, "must be an array of " + std::to_string(m.count) + " integers");
      for (std::size_t i = 0; i < m.count; ++i) store(record, m, i, element(i));
      break;
    case Read::Object:
      // The nested table's fields go into the same record, so "caps.blankLevel.min" lands in
      // DevCapV1.
      read_fields(v, at, f.fields(), record);
      break;
    case Read::None:
      break;
  }
}

// The object `obj` at `where` into `record`, field by field in table order;
// a key no field has is refused.
void read_fields(const json &obj, const std::string &where, std::span<const Field> fields, void *record) {
  // Keys are checked before any field of this object is stored.
  only_keys_if(obj, where, [&](const std::string &key) {
    for (const Field &f : fields)
      if (f.key != nullptr && key == f.key) return true;
    return false;
  });
  for (const Field &f : fields) {
    // Keyless entries cannot be named in a scenario and are skipped.
    if (f.key == nullptr) continue;
    if (auto it = obj.find(f.key); it != obj.end()) read_field(*it, where + "." + f.key, f, record);
  }
}

// Page sizes are bounded so that a scenario cannot ask for more memory than
// a real page could need (65535 pixels a side).
constexpr std::int64_t kMaxSide = 65535;
// A page's delay or pace: at most ten minutes.
constexpr std::int64_t kMaxDelayMs = 600000;

void read_pages(const json &list, std::vector<PageSpec> &out) {
  if (!list.is_array()) fail("pages", "must be an array");
  // A given "pages" list replaces the earlier list as a whole, even when it is empty.
  out.clear();
  std::int32_t next = 1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = "pages[" + std::to_string(i) + "]";
    const json &p = list[i];
    only_keys(p, at,
              {"pagenum", "status", "skip", "noData", "width", "height", "bytesPerLine", "delayMs", "receivingPolls",
               "paceMs"});
    PageSpec page;
    // Unnumbered pages count on from the previous one: [{}, {"pagenum": 7}, {}] gives 1, 7, 8.
    page.pagenum = next;
    if (p.contains("pagenum")) {
      page.hasPagenum = true;
      get_int(p, "pagenum", at, page.pagenum);
    }
    get_code(p, "status", at, page.status);
    get_bool(p, "skip", at, page.skip);
    get_bool(p, "noData", at, page.noData);
    // 0 here means the job's own width.
    get_int(p, "width", at, page.width, 0, kMaxSide);
    get_int(p, "height", at, page.height, 0, kMaxSide);
    // Up to 3 * 65535 = 196605, one row of 24-bit pixels at the largest side.
    get_int(p, "bytesPerLine", at, page.bytesPerLine, 0, kMaxSide * 3);
    get_int(p, "delayMs", at, page.delayMs, 0, kMaxDelayMs);
    get_int(p, "receivingPolls", at, page.receivingPolls, 0, 1000000);
    // hasPaceMs tells a given 0 from an absent key.
    if (p.contains("paceMs")) {
      page.hasPaceMs = true;
      get_int(p, "paceMs", at, page.paceMs, 0, kMaxDelayMs);
    }
    // The next page without a number follows this one (wrapping like the
    // 32-bit counter it stands for).
    next = static_cast<std::int32_t>(static_cast<std::uint32_t>(page.pagenum) + 1u);
    out.push_back(page);
  }
}

void read_top(const json &doc, Scenario &out) {
  only_keys(doc, "scenario",
            {"results", "checkConnection", "adfInserted", "push", "caps", "sheets", "pages", "startFailures", "end",
             "paceMs", "comment"});
  if (auto it = doc.find("results"); it != doc.end()) read_results(*it, out.results);
  get_flag(doc, "checkConnection", "scenario", out.checkConnection);
  get_int(doc, "adfInserted", "scenario", out.adfInserted);
  if (auto it = doc.find("push"); it != doc.end()) {
    only_keys(*it, "push", {"present", "duplex"});
    // Starts from the current value, so an absent "present" keeps it; any nonzero byte counts as
    // present.
    std::uint8_t present = out.pushPresent ? 1 : 0;
    get_flag(*it, "present", "push", present);
    out.pushPresent = present != 0;
    get_int(*it, "duplex", "push", out.pushDuplex);
  }
  if (auto it = doc.find("caps"); it != doc.end()) {
    read_fields(*it, "caps", kCapsFields, &out.caps);
    // Run after reading, so the table's copy entries follow the values just read.
    make_copies(kCapsFields, &out.caps);
  }
  get_int(doc, "sheets", "scenario", out.sheets, 0, 10000);
  // -1 makes every StartScanning fail with results.StartScanning.
  get_int(doc, "startFailures", "scenario", out.startFailures, -1, 1000000);
  get_int(doc, "paceMs", "scenario", out.paceMs, 0, kMaxDelayMs);
  if (auto it = doc.find("pages"); it != doc.end()) {
    read_pages(*it, out.pages);
    out.hasPages = true;
  }
  if (auto it = doc.find("end"); it != doc.end()) {
    if (!it->is_string()) fail("end", "must be \"allend\", \"never\" or \"waitInsertion\"");
    const std::string e = it->get<std::string>();
    if (e == "allend") {
      out.end = JobEnd::AllEnd;
    } else if (e == "never") {
      out.end = JobEnd::Never;
    } else if (e == "waitInsertion") {
      out.end = JobEnd::WaitInsertion;
    } else {
      fail("end", "must be \"allend\", \"never\" or \"waitInsertion\", not \"" + e + "\"");
    }
  }
}

}  // namespace

scancore::DevCapV1 default_caps() {
  scancore::DevCapV1 caps{};
  // Each field takes its table default, e.g. fbWidth 21590 and the six default resolutions.
  set_defaults(kCapsFields, &caps);
  return caps;
}

bool parse_scenario(const std::string &text, Scenario &out, std::string &error) {
  // Works on a copy seeded from out, so keys the text lacks keep out's values and a failure leaves
  // out untouched.
  Scenario work = out;
  try {
    json doc = json::parse(text);
    read_top(doc, work);
  } catch (const BadScenario &e) {
    error = e.what;
    return false;
  } catch (const json::exception &e) {
    error = std::string("not valid JSON: ") + e.what();
    return false;
  } catch (const std::exception &e) {
    // Catches anything else the standard library throws while reading, such as a failed
    // allocation.
    error = e.what();
    return false;
  }
  out = std::move(work);
  return true;
}

bool load_scenario(const std::string &path, Scenario &out, std::string &error) {
  // Binary mode hands the file's bytes to the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open the file";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // bad() reports a read error; reaching the end of the file is not one.
  if (in.bad()) {
    error = "cannot read the file";
    return false;
  }
  return parse_scenario(text.str(), out, error);
}

}  // namespace sim
