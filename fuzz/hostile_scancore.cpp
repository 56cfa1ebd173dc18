// The hostile scan core (see hostile_scancore.h).
//
// Every draw goes through one reader under one lock: the frontend's thread
// asks at init, open and start, the job thread asks for statuses and pages
// in between, and both hand pages back.  Draws are shaped so that the
// plain answer is the likely one (most pages are well formed and numbered
// in order), which lets the fuzzer reach deep into a batch, and the wrong
// answers are the ones a library with bugs gives: boundary numbers, a
// record of another layout, a block shorter than its rows, a repeated page
// number, a failure with or without a page, an abort it ignores.
#include "hostile_scancore.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "scancore/scancore_api.h"

namespace {

using namespace scancore;

// ReadImageData results: success, and the page statuses of the scan core
// (class in the high byte, cause in the low byte).
constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kFeederEmpty = 0x0C000090u;
constexpr std::uint32_t kJammed = 0x0C000091u;
constexpr std::uint32_t kCoverOpen = 0x0C0000A0u;
constexpr std::uint32_t kOddResults[] = {0x0C000000u, 0x0C000001u, 0x0D000090u, 0x00000001u,
                                         kLoadFailed, 0xFFFFFFFFu, 0x000000FFu};

// The largest block a page may get: pages stay small so that a job of
// many pages costs the fuzzer little.
constexpr std::int64_t kMaxBlock = 1 << 20;

constexpr std::int32_t kOddNumbers[] = {-1, INT_MIN, INT_MAX, 800000000, 65536, 1 << 20, INT_MIN + 1};

constexpr std::uint32_t kResolutions[] = {100, 150, 200, 300, 400, 600, 800, 1200, 2400, 4800, 9600, 0, 75};

// Colour types of ScanParam::colortype that deliver eight-bit grey, and
// colour; any other delivers one-bit rows.
constexpr std::int32_t kTrueGray = 3;
constexpr std::int32_t kGray = 4;
constexpr std::int32_t kColor = 5;

// What the library answers once its script is used up.
enum class Exhausted : std::uint8_t { AllEnd, Stall };

void fail(const char *what, std::int32_t pagenum) {
  std::fprintf(stderr, "hostile scan core: %s (page %d)\n", what, pagenum);
  std::fflush(stderr);
  std::abort();
}

// One page number's books.  Several blocks may sit under one number when
// the library delivered it again before it came back (its own bug).
struct Held {
  bool held = false;
  bool ever = false;
  std::vector<std::uint8_t *> blocks;
};

class HostileScanCore final : public ScanCoreApi {
 public:
  void reserved0() override {}
  void reserved1() override {}

  void load(const std::uint8_t *data, std::size_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    if (initialized_) fail("a new session while the library is initialised", 0);
    release_all_locked();
    script_.assign(data, data + size);
    in_ = std::make_unique<FuzzedDataProvider>(script_.data(), script_.size());
    // The session's character: whether it honours AbortScanning (one in
    // sixteen sessions ignores it) and what it reports once the script is
    // used up (one in sixteen stalls).  Both cost the backend a whole time
    // limit of waiting, so they are the rare choice.
    const auto character = in_->ConsumeIntegral<std::uint8_t>();
    ignore_abort_ = (character & 0x0F) == 0x0F;
    exhausted_ = (character & 0xF0) == 0xF0 ? Exhausted::Stall : Exhausted::AllEnd;
    aborted_ = false;
    abort_called_ = false;
    last_number_ = 0;
    trace_ = std::getenv("KELMORA_HOSTILE_TRACE") != nullptr;
    note_locked("session", character);
  }

  bool initialized() {
    std::lock_guard<std::mutex> hold(lock_);
    return initialized_;
  }

  std::uint32_t Initialize(void *, std::uint8_t) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (initialized_) fail("Initialize twice without UnInitialize", 0);
    initialized_ = true;
    return noted_locked("Initialize", result_locked(24));
  }

  std::uint32_t UnInitialize() override {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &[number, h] : pages_)
      if (h.held) fail("page still outstanding at UnInitialize", number);
    release_all_locked();
    initialized_ = false;
    return 0;
  }

  void reserved4() override {}
  void reserved5() override {}
  std::uint32_t EnumerateDevice(std::intptr_t, std::intptr_t) override { return 0; }

  std::uint32_t SelectDevice(const DeviceSelectInfo *info) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (info == nullptr) fail("SelectDevice without a record", 0);
    return noted_locked("SelectDevice", result_locked(24));
  }

  std::uint32_t GetSelectedDevInfo(SelectedDevInfo *info) override {
    std::lock_guard<std::mutex> hold(lock_);
    std::memset(info, 0, sizeof *info);
    return noted_locked("GetSelectedDevInfo", result_locked(32));
  }

  std::uint8_t CheckConnection() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!odd_locked(32)) return noted_locked("CheckConnection", 1);
    return noted_locked("CheckConnection", in_->ConsumeIntegral<std::uint8_t>());
  }

  std::uint32_t QueryDeviceCapabilities(std::int32_t, DevCapV1 *caps) override {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t rc = result_locked(24);
    // A success that leaves the record as the caller set it.
    if (odd_locked(24)) return noted_locked("QueryDeviceCapabilities (record unwritten)", rc);
    fill_capabilities_locked(caps);
    return noted_locked("QueryDeviceCapabilities", rc);
  }

  std::uint32_t GetIccProfile(std::intptr_t, std::intptr_t) override { return 1; }

  std::uint32_t GetPushScanParameter(std::int32_t, PushScanParameter *push) override {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t rc = result_locked(8);
    if (odd_locked(8)) return noted_locked("GetPushScanParameter (record unwritten)", rc);
    std::memset(push, 0, sizeof *push);
    push->present = in_->ConsumeIntegral<std::uint8_t>();
    push->duplexType =
        !odd_locked(8) ? in_->ConsumeIntegralInRange<std::int32_t>(0, 1) : in_->ConsumeIntegral<std::int32_t>();
    return noted_locked("GetPushScanParameter", rc);
  }

  std::int32_t IsAdfInserted() override {
    std::lock_guard<std::mutex> hold(lock_);
    switch (in_->ConsumeIntegralInRange(0, 3)) {
      case 0:
        return noted_locked("IsAdfInserted", 0);
      case 1:
        return noted_locked("IsAdfInserted", in_->ConsumeIntegral<std::int32_t>());
      default:
        return noted_locked("IsAdfInserted", kAdfInserted);
    }
  }

  void reserved14() override {}

  std::uint32_t StartScanning(const ScanParam *param) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (param == nullptr) fail("StartScanning without parameters", 0);
    for (const auto &[number, h] : pages_)
      if (h.held) fail("a new job while a page of the last one is outstanding", number);
    colortype_ = param->colortype;
    if (trace_)
      std::fprintf(stderr, "hostile scan core: StartScanning colour type %d, duplex %d, source %d\n", param->colortype,
                   param->duplextype, param->paperSource);
    // A stall or an ignored abort costs the backend a whole time limit; once
    // a job of the session was aborted, the library behaves for the rest of
    // it, so that one session pays that price once.
    if (abort_called_) {
      ignore_abort_ = false;
      exhausted_ = Exhausted::AllEnd;
    }
    aborted_ = false;
    abort_called_ = false;
    last_number_ = 0;
    return noted_locked("StartScanning", result_locked(16));
  }

  std::uint32_t ReadImageData(ScannedBmpData *page, std::int32_t *pagenum) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (page == nullptr || pagenum == nullptr) fail("ReadImageData without a record", 0);
    const std::uint32_t rc = read_image_data_locked(page, pagenum);
    if (trace_)
      std::fprintf(
          stderr,
          "hostile scan core: ReadImageData -> %#x, page %d, %dx%d depth %d stride %d size %u (%zu bytes left)\n", rc,
          *pagenum, page->width, page->height, page->depth, page->bytesPerLine, page->dataSize, in_->remaining_bytes());
    return rc;
  }

  std::uint32_t read_image_data_locked(ScannedBmpData *page, std::int32_t *pagenum) {
    if (script_used_up_locked()) {
      // Only reached after an ignored abort (XFERREADY for ever): a plain
      // small page numbered on from the last.
      deliver_locked(page, pagenum, next_number_locked(), false);
      return kOk;
    }
    const std::uint32_t rc = page_result_locked();
    switch (in_->ConsumeIntegralInRange(0, 15)) {
      case 12: {  // numbered, without a block
        std::memset(page, 0, sizeof *page);
        write_number_locked(pagenum, pick_number_locked(), nullptr);
        return rc;
      }
      case 13:  // nothing written
        return rc;
      case 14: {  // a block, the number left alone; the library keeps it
        std::uint8_t *block = static_cast<std::uint8_t *>(std::malloc(16));
        orphans_.push_back(block);
        std::memset(page, 0, sizeof *page);
        page->pDataPtr = block;
        page->dataSize = 16;
        page->width = 8;
        page->height = 2;
        page->bytesPerLine = 8;
        return rc;
      }
      default:
        deliver_locked(page, pagenum, pick_number_locked(), odd_locked(4));
        return rc;
    }
  }

  std::uint8_t AbortScanning() override {
    std::lock_guard<std::mutex> hold(lock_);
    note_locked("AbortScanning", ignore_abort_ ? 0 : 1);
    abort_called_ = true;
    if (!ignore_abort_) aborted_ = true;
    return 1;
  }

  void reserved18() override {}

  std::uint32_t FreeImageData(std::int32_t pagenum) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = pages_.find(pagenum);
    if (it == pages_.end() || !it->second.ever) fail("FreeImageData of a page never delivered", pagenum);
    Held &h = it->second;
    if (!h.held) fail("FreeImageData of a page already handed back", pagenum);
    note_locked("FreeImageData", pagenum);
    for (std::uint8_t *b : h.blocks) std::free(b);
    h.blocks.clear();
    h.held = false;
    return 0;
  }

  std::int32_t GetScanStatus() override {
    std::lock_guard<std::mutex> hold(lock_);
    return noted_locked("GetScanStatus", scan_status_locked());
  }

  std::int32_t scan_status_locked() {
    if (aborted_) return ALLEND;
    if (script_used_up_locked()) {
      // An ignored abort: pages for ever; otherwise the session's choice.
      if (abort_called_) return XFERREADY;
      return exhausted_ == Exhausted::AllEnd ? ALLEND : RECEIVING;
    }
    switch (in_->ConsumeIntegralInRange(0, 15)) {
      case 10:
        return ALLEND;
      case 11:
        return RECEIVING;
      case 12:
        return WAITINGNEXTPAGE;
      case 13:
        return STANDBY;
      case 14:
        return WAITINGDOCUMENTINSERTION;
      case 15: {
        constexpr std::int32_t unknown[] = {6, -1, 99, INT_MIN, INT_MAX};
        return in_->PickValueInArray(unknown);
      }
      default:
        return XFERREADY;
    }
  }

  void reserved21() override {}
  void reserved22() override {}
  void reserved23() override {}
  std::uint32_t GetCurrentReceivedLines(std::int32_t) override { return 0; }
  ScanBitmapImageInfo GetScanBitmapImageInfo() override { return {}; }

 private:
  // With KELMORA_HOSTILE_TRACE set, every answer is printed with the bytes
  // of script left, which shows where a hand-built script goes.
  void note_locked(const char *call, long long value) const {
    if (trace_)
      std::fprintf(stderr, "hostile scan core: %s -> %lld (%zu bytes left)\n", call, value, in_->remaining_bytes());
  }
  template <class T>
  T noted_locked(const char *call, T value) const {
    note_locked(call, static_cast<long long>(value));
    return value;
  }

  bool script_used_up_locked() const { return in_->remaining_bytes() == 0; }

  // True once in `one_in` draws (about); false when the script is used up,
  // so that a short script plays a library that mostly works.
  bool odd_locked(int one_in) { return in_->ConsumeIntegralInRange(0, one_in - 1) == one_in - 1; }

  // A plain result: success, once in `one_in` a failure code.
  std::uint32_t result_locked(int one_in) {
    if (!odd_locked(one_in)) return kOk;
    if (in_->ConsumeBool()) return in_->PickValueInArray(kOddResults);
    return in_->ConsumeIntegral<std::uint32_t>();
  }

  std::uint32_t page_result_locked() {
    switch (in_->ConsumeIntegralInRange(0, 15)) {
      case 12:
        return kFeederEmpty;
      case 13:
        return kJammed;
      case 14:
        return kCoverOpen;
      case 15:
        return in_->ConsumeBool() ? in_->PickValueInArray(kOddResults) : in_->ConsumeIntegral<std::uint32_t>();
      default:
        return kOk;
    }
  }

  std::int32_t next_number_locked() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(last_number_) + 1u); }

  std::int32_t pick_number_locked() {
    switch (in_->ConsumeIntegralInRange(0, 15)) {
      case 10:
        return last_number_;  // the same number again
      case 11: {              // a number still outstanding, if any
        std::vector<std::int32_t> held;
        for (const auto &[number, h] : pages_)
          if (h.held) held.push_back(number);
        if (held.empty()) return last_number_;
        return held[in_->ConsumeIntegralInRange<std::size_t>(0, held.size() - 1)];
      }
      case 12:
        return 0;
      case 13:
        return in_->ConsumeIntegralInRange(-3, -1);
      case 14:
        return INT_MAX;
      case 15:
        return in_->ConsumeIntegral<std::int32_t>();
      default:
        return next_number_locked();
    }
  }

  // Writes the page number and books the block under it.  INT_MIN is never
  // written: the caller cannot tell it from a number left alone (it presets
  // that value), so it stands for "no number" in this library too.
  void write_number_locked(std::int32_t *pagenum, std::int32_t number, std::uint8_t *block) {
    if (number == INT_MIN) {
      if (block != nullptr) orphans_.push_back(block);
      return;
    }
    *pagenum = number;
    Held &h = pages_[number];
    h.held = true;
    h.ever = true;
    if (block != nullptr) h.blocks.push_back(block);
    last_number_ = number;
  }

  // A dimension: mostly small, sometimes a boundary number.
  std::int32_t dimension_locked(std::int32_t small_max) {
    switch (in_->ConsumeIntegralInRange(0, 11)) {
      case 10:
        return 0;
      case 11:
        return in_->ConsumeBool() ? in_->PickValueInArray(kOddNumbers) : in_->ConsumeIntegral<std::int32_t>();
      default:
        return in_->ConsumeIntegralInRange<std::int32_t>(1, small_max);
    }
  }

  // The depth a page of colour type `ct` has.
  static std::int32_t depth_of(std::int32_t ct) {
    if (ct == kColor) return 24;
    if (ct == kTrueGray || ct == kGray) return 8;
    return 1;
  }

  // Delivers a page under `number`: a record in the job's layout (when
  // `odd`, in another layout) with sizes that may be wrong, and a block of
  // exactly dataSize bytes.
  void deliver_locked(ScannedBmpData *page, std::int32_t *pagenum, std::int32_t number, bool odd) {
    std::memset(page, 0, sizeof *page);
    const bool plain = script_used_up_locked();
    std::int32_t depth = depth_of(colortype_);
    std::int32_t width = plain ? 8 : dimension_locked(96);
    std::int32_t height = plain ? 2 : dimension_locked(48);
    if (!plain && odd) {
      constexpr std::int32_t depths[] = {1, 8, 24, 0, 16, -1};
      depth = in_->PickValueInArray(depths);  // a page of another layout
    }
    const std::int64_t w = width;
    std::int64_t stride = depth == 24 ? w * 3 : depth == 1 ? (w + 7) / 8 : w;
    if (depth == 1 && !plain) stride += in_->ConsumeIntegralInRange(0, 3);  // row padding
    // The block its rows need; sizes beyond any block it would allocate
    // get a small block below.
    std::int64_t natural = -1;
    if (stride >= 0 && height >= 0 && stride <= kMaxBlock && height <= kMaxBlock) natural = stride * height;
    if (!plain) {
      switch (in_->ConsumeIntegralInRange(0, 11)) {
        case 8:
          stride = in_->ConsumeIntegral<std::int32_t>();
          break;  // a stride of its own
        case 9:
          stride -= 1;
          break;
        case 10:
          natural -= in_->ConsumeIntegralInRange(1, 64);
          break;  // a short block
        case 11:
          natural = in_->ConsumeIntegralInRange<std::int64_t>(0, 4096);
          break;
        default:
          break;
      }
    }
    if (natural < 0 || natural > kMaxBlock) natural = in_->ConsumeIntegralInRange<std::int64_t>(0, 4096);
    const bool no_block = !plain && odd_locked(24);
    std::uint8_t *block = nullptr;
    if (!no_block) {
      block = static_cast<std::uint8_t *>(std::malloc(static_cast<std::size_t>(natural)));
      if (block == nullptr) fail("out of memory", number);
      std::memset(block, plain ? 0x5A : in_->ConsumeIntegral<std::uint8_t>(), static_cast<std::size_t>(natural));
      page->pDataPtr = block;
      page->dataSize = static_cast<std::uint32_t>(natural);
    }
    page->depth = depth;
    page->width = width;
    page->height = height;
    page->bytesPerLine = static_cast<std::int32_t>(static_cast<std::uint64_t>(stride));
    if (!plain) {
      switch (in_->ConsumeIntegralInRange(0, 15)) {
        case 14:
          page->skip = 1;
          break;
        case 15:
          page->skip = in_->ConsumeIntegral<std::uint8_t>();
          break;
        default:
          break;
      }
    }
    write_number_locked(pagenum, number, block);
  }

  // Most sessions get the record of a plain flatbed with a duplex feeder
  // (one byte of script), so that the script's bytes go to the jobs; one in
  // four gets a record drawn field by field.
  void fill_capabilities_locked(DevCapV1 *c) {
    std::memset(c, 0, sizeof *c);
    if (!odd_locked(4)) {
      c->DeviceCategory = kDocumentScanner;
      constexpr std::uint32_t plain[] = {100, 150, 200, 300, 600};
      std::memcpy(c->resolutions, plain, sizeof plain);
      c->colorBlackWhite = c->colorGrayDiffusion = c->colorTrueGray = c->color24 = 1;
      c->maxSize = {21590, 29700, 21590, 35560, 21590, 35560, {0, 0}, 1};
      c->flatbed = c->adf = c->adfDuplex = 1;
      c->adfAlignment = 1;
      c->margin.unit = 1;
      c->blankRemoval.cap = kCapSupported;
      c->blankLevel = {kCapSupported, 0, 100, 0, 50};
      return;
    }
    c->DeviceCategory = !odd_locked(8) ? kDocumentScanner : in_->ConsumeIntegral<std::int32_t>();
    const std::size_t resolutions = in_->ConsumeIntegralInRange<std::size_t>(0, 11);
    for (std::size_t i = 0; i < resolutions; ++i)
      c->resolutions[i] = !odd_locked(16) ? in_->PickValueInArray(kResolutions) : in_->ConsumeIntegral<std::uint32_t>();
    c->colorBlackWhite = in_->ConsumeIntegral<std::uint8_t>();
    c->colorGrayDiffusion = in_->ConsumeIntegral<std::uint8_t>();
    c->colorTrueGray = in_->ConsumeIntegral<std::uint8_t>();
    c->color24 = in_->ConsumeIntegral<std::uint8_t>();
    fill_sizes_locked(&c->maxSize);
    fill_sizes_locked(&c->secondSize);
    c->paperSizeCount =
        !odd_locked(8) ? in_->ConsumeIntegralInRange<std::uint32_t>(0, 27) : in_->ConsumeIntegral<std::uint32_t>();
    for (std::uint32_t i = 0; i < 27 && i < c->paperSizeCount; ++i)
      c->paperSizes[i] = in_->ConsumeIntegralInRange<std::uint32_t>(0, 26);
    c->flatbed = in_->ConsumeIntegral<std::uint8_t>();
    c->adf = in_->ConsumeIntegral<std::uint8_t>();
    c->adfDuplex = in_->ConsumeIntegral<std::uint8_t>();
    c->cardSlot = in_->ConsumeIntegral<std::uint8_t>();
    c->adfAlignment = !odd_locked(8) ? in_->ConsumeIntegralInRange(0, 2) : in_->ConsumeIntegral<std::int32_t>();
    c->margin.unit = unit_locked();
    c->margin.marginLeft = length_locked(2000);
    c->margin.marginRight = length_locked(2000);
    c->margin.marginTop = length_locked(2000);
    c->margin.marginBottom = length_locked(2000);
    c->autoCrop = capability_word_locked();
    c->deskew.cap = capability_word_locked();
    for (auto &g : c->groundColor) g.cap = capability_word_locked();
    c->blankRemoval.cap = capability_word_locked();
    c->blankLevel.cap = capability_word_locked();
    c->blankLevel.levelMin = length_locked(10);
    c->blankLevel.levelmax = length_locked(100);
    c->blankLevel.levelDef = length_locked(100);
    c->multifeedDetect = capability_word_locked();
  }

  void fill_sizes_locked(DevCapMaxSize *m) {
    m->unit = unit_locked();
    m->fbWidth = length_locked(60000);
    m->fbHeight = length_locked(90000);
    m->adfWidth = length_locked(60000);
    m->adfHeight = length_locked(600000);
    m->adfDuplexWidth = length_locked(60000);
    m->adfDuplexHeight = length_locked(600000);
  }

  // Units: 0 thousandths of an inch, 1 hundredths of a millimetre, or odd.
  std::int32_t unit_locked() {
    switch (in_->ConsumeIntegralInRange(0, 7)) {
      case 6:
        return 0;
      case 7:
        return in_->ConsumeIntegral<std::int32_t>();
      default:
        return 1;
    }
  }

  // A length up to `plausible`, sometimes a boundary number.
  std::int32_t length_locked(std::int32_t plausible) {
    if (!odd_locked(8)) return in_->ConsumeIntegralInRange<std::int32_t>(0, plausible);
    return in_->ConsumeBool() ? in_->PickValueInArray(kOddNumbers) : in_->ConsumeIntegral<std::int32_t>();
  }

  std::int32_t capability_word_locked() {
    switch (in_->ConsumeIntegralInRange(0, 3)) {
      case 0:
        return 0;
      case 1:
        return in_->ConsumeIntegral<std::int32_t>();
      default:
        return kCapSupported;
    }
  }

  void release_all_locked() {
    for (auto &[number, h] : pages_)
      for (std::uint8_t *b : h.blocks) std::free(b);
    pages_.clear();
    for (std::uint8_t *b : orphans_) std::free(b);
    orphans_.clear();
  }

  std::mutex lock_;
  std::vector<std::uint8_t> script_;
  std::unique_ptr<FuzzedDataProvider> in_ = std::make_unique<FuzzedDataProvider>(nullptr, 0);
  bool initialized_ = false;
  bool trace_ = false;
  bool ignore_abort_ = false;
  bool aborted_ = false;       // honoured: ALLEND from now on
  bool abort_called_ = false;  // asked, honoured or not
  Exhausted exhausted_ = Exhausted::AllEnd;
  std::int32_t colortype_ = kColor;
  std::int32_t last_number_ = 0;
  std::map<std::int32_t, Held> pages_;
  // Blocks handed over without a page number: the caller cannot give them
  // back, so the library frees them itself.
  std::vector<std::uint8_t *> orphans_;
};

HostileScanCore instance;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ScanCoreApi *CreateInstance(void) { return &instance; }

void hostile_scancore_script(const std::uint8_t *data, std::size_t size) { instance.load(data, size); }

bool hostile_scancore_initialized() { return instance.initialized(); }
}
