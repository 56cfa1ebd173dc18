// A minimal scan-core library for the loader tests: it answers Initialize
// with the value of STUB_SCANCORE_INIT (default 0) and reports no device;
// with STUB_SCANCORE_NO_INSTANCE set its factory returns no object.
// Built twice: once with the factory, once without (STUB_NO_FACTORY), so
// both loader paths of the backend can be driven through the real dlopen.
#include <cstdlib>

#include "scancore/scancore_api.h"

namespace {

using namespace scancore;

class StubScanCore final : public ScanCoreApi {
 public:
  void reserved0() override {}
  void reserved1() override {}
  std::uint32_t Initialize(void *, std::uint8_t) override {
    const char *value = std::getenv("STUB_SCANCORE_INIT");
    return value != nullptr ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0)) : 0;
  }
  std::uint32_t UnInitialize() override { return 0; }
  void reserved4() override {}
  void reserved5() override {}
  std::uint32_t EnumerateDevice(std::intptr_t, std::intptr_t) override { return 1; }
  std::uint32_t SelectDevice(const DeviceSelectInfo *) override { return 1; }
  std::uint32_t GetSelectedDevInfo(SelectedDevInfo *) override { return 1; }
  std::uint8_t CheckConnection() override { return 0; }
  std::uint32_t QueryDeviceCapabilities(std::int32_t, DevCapV1 *) override { return 1; }
  std::uint32_t GetIccProfile(std::intptr_t, std::intptr_t) override { return 1; }
  std::uint32_t GetPushScanParameter(std::int32_t, PushScanParameter *) override { return 1; }
  std::int32_t IsAdfInserted() override { return 0; }
  void reserved14() override {}
  std::uint32_t StartScanning(const ScanParam *) override { return 1; }
  std::uint32_t ReadImageData(ScannedBmpData *, std::int32_t *) override { return 1; }
  std::uint8_t AbortScanning() override { return 0; }
  void reserved18() override {}
  std::uint32_t FreeImageData(std::int32_t) override { return 1; }
  std::int32_t GetScanStatus() override { return ALLEND; }
  void reserved21() override {}
  void reserved22() override {}
  void reserved23() override {}
  std::uint32_t GetCurrentReceivedLines(std::int32_t) override { return 0; }
  ScanBitmapImageInfo GetScanBitmapImageInfo() override { return {}; }
};

StubScanCore instance;

}  // namespace

#ifndef STUB_NO_FACTORY
extern "C" __attribute__((visibility("default"))) scancore::ScanCoreApi *CreateInstance(void) {
  return std::getenv("STUB_SCANCORE_NO_INSTANCE") != nullptr ? nullptr : &instance;
}
#else
extern "C" __attribute__((visibility("default"))) int NotTheFactory(void) { return instance.CheckConnection(); }
#endif
