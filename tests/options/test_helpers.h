// Capability records and open-scanner records built in the test, the way the
// scan-core library and sane_open would build them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "backend/device/device.h"
#include "backend/device/scanner.h"
#include "backend/options/option.h"
#include "backend/options/optionset.h"
#include "backend/options/scanarea.h"
#include "support/scan_codes.h"

namespace testcaps {

// A record as the library leaves it: every byte it does not write reads 0xFE.
inline scancore::DevCapV1 blank_caps() {
  scancore::DevCapV1 c;
  std::memset(&c, 0xFE, sizeof(c));
  c.colorBlackWhite = c.colorGrayDiffusion = c.colorTrueGray = c.color24 = 0;
  c.flatbed = c.adf = c.adfDuplex = c.cardSlot = 0;
  c.adfAlignment = 0;
  c.paperSizeCount = 0;
  c.deskew.cap = c.multifeedDetect = c.blankRemoval.cap = c.blankLevel.cap = 0;
  for (auto &g : c.groundColor) g.cap = 0;
  c.maxSize.unit = 1;
  c.margin.unit = 1;
  c.margin.marginLeft = c.margin.marginRight = c.margin.marginTop = c.margin.marginBottom = 0;
  c.maxSize.fbWidth = c.maxSize.fbHeight = c.maxSize.adfWidth = c.maxSize.adfHeight = 0;
  c.maxSize.adfDuplexWidth = c.maxSize.adfDuplexHeight = 0;
  c.DeviceCategory = 1;
  return c;
}

inline void set_resolutions(scancore::DevCapV1 &c, std::initializer_list<std::uint32_t> dpis) {
  int i = 0;
  for (auto d : dpis) c.resolutions[i++] = d;
}

// A colour flatbed of A4 size with 100..600 dpi.
inline scancore::DevCapV1 colour_flatbed() {
  auto c = blank_caps();
  c.color24 = 1;
  c.flatbed = 1;
  set_resolutions(c, {100, 150, 200, 300, 600});
  c.maxSize.fbWidth = 21590;
  c.maxSize.fbHeight = 29700;
  return c;
}

// A duplex feeder with every feature, blank levels 1..9 default 5.
inline scancore::DevCapV1 full_feeder() {
  auto c = blank_caps();
  c.colorBlackWhite = c.colorGrayDiffusion = c.colorTrueGray = c.color24 = 1;
  c.adf = c.adfDuplex = 1;
  c.adfAlignment = 0;
  set_resolutions(c, {100, 200, 300, 600});
  c.maxSize.adfWidth = 21590;
  c.maxSize.adfHeight = 35560;
  c.paperSizes[0] = 1;
  c.paperSizes[1] = 0;
  c.paperSizeCount = 2;
  c.deskew.cap = 2;
  c.multifeedDetect = 2;
  c.blankRemoval.cap = 2;
  c.blankLevel.cap = 2;
  c.blankLevel.levelDef = 5;
  c.blankLevel.levelMin = 1;
  c.blankLevel.levelmax = 9;
  return c;
}

inline std::set<std::string> enabled_labels(const MenuEntry *menu, int count) {
  std::set<std::string> out;
  for (int i = 0; i < count; ++i)
    if (menu[i].enabled == 1) out.insert(menu[i].label);
  return out;
}

// An open-scanner record with its capability record, as sane_open leaves
// it before the option table is built.  Memory as the backend's checker
// (at level 0) hands it out, so clearOptions can release the record.
struct Scanner {
  My_Scanner *s = nullptr;

  explicit Scanner(const scancore::DevCapV1 &caps, bool init = true) {
    void *mem = std::calloc(1, sizeof(My_Scanner));
    s = new (mem) My_Scanner();
    std::memset(static_cast<void *>(s->opt), 0, sizeof(s->opt));
    s->pDevCap = static_cast<DevCapMenu *>(std::calloc(1, sizeof(DevCapMenu)));
    apply_device_capabilities(s->pDevCap, caps);
    if (init && InitOptions(s) != SANE_STATUS_GOOD) std::abort();
  }
  ~Scanner() {
    clearOptions(s);
    s->~My_Scanner();
    std::free(s);
  }
  Scanner(const Scanner &) = delete;
  Scanner &operator=(const Scanner &) = delete;
  My_Scanner *operator->() const { return s; }
};

}  // namespace testcaps
