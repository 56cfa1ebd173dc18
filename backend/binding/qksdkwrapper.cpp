// Loading of the scan-core library and the wrappers around its operations.
// The library is called from the frontend's thread and from the scan-job
// thread without a lock, as its interface allows.
#include "binding/qksdkwrapper.h"

#include <dlfcn.h>

#include <cstdio>

#include "support/bugchk.h"

namespace {

void *dlhandle = nullptr;
scancore::ScanCoreApi *pp = nullptr;

using CreateInstanceFn = scancore::ScanCoreApi *(*)();

void report_loader_error() {
  // Called on the thread whose dlopen or dlsym just failed (sane_init's):
  // glibc keeps the loader's error text per thread.  Standard error is the
  // only place this is told; a failure to write there goes unreported.
  const char *text = dlerror();  // NOLINT(concurrency-mt-unsafe): per-thread text, see above
  (void)std::fprintf(stderr, "%s\n", text != nullptr ? text : "unknown dynamic loader error");
}

}  // namespace

std::uint32_t qksdkwrapper_Initialize(void *context, std::uint8_t flag) {
  if (dlhandle == nullptr) {
    dlhandle = dlopen(scancore::kLibraryName, RTLD_LAZY);
    if (dlhandle == nullptr) {
      report_loader_error();
      return scancore::kLoadFailed;
    }
  }
  if (pp == nullptr) {
    auto create = reinterpret_cast<CreateInstanceFn>(dlsym(dlhandle, scancore::kFactoryName));
    if (create == nullptr) {
      report_loader_error();
      dlclose(dlhandle);
      dlhandle = nullptr;
      return scancore::kLoadFailed;
    }
    pp = create();
    if (pp == nullptr) {
      dlclose(dlhandle);
      dlhandle = nullptr;
      return scancore::kLoadFailed;
    }
  }
  return pp->Initialize(context, flag);
}

std::uint32_t qksdkwrapper_UnInitialize() {
  std::uint32_t result = 0;
  if (pp != nullptr && dlhandle != nullptr) {
    result = pp->UnInitialize();
    dlclose(dlhandle);
  }
  pp = nullptr;
  dlhandle = nullptr;
  return result;
}

// Every operation below runs only after a successful initialisation: sane_init
// fails otherwise and no device can be opened.
std::uint32_t qksdkwrapper_SelectDevice(const scancore::DeviceSelectInfo *info) {
  return pp != nullptr ? pp->SelectDevice(info) : scancore::kLoadFailed;
}

std::uint32_t qksdkwrapper_GetSelectedDevInfo(scancore::SelectedDevInfo *info) {
  return pp != nullptr ? pp->GetSelectedDevInfo(info) : scancore::kLoadFailed;
}

std::uint8_t qksdkwrapper_CheckConnection() { return pp != nullptr ? pp->CheckConnection() : 0; }

std::uint32_t qksdkwrapper_QueryDeviceCapabilities(std::int32_t version, scancore::DevCapV1 *caps) {
  return pp != nullptr ? pp->QueryDeviceCapabilities(version, caps) : scancore::kLoadFailed;
}

std::uint32_t qksdkwrapper_GetPushScanParameter(std::int32_t version, scancore::PushScanParameter *push) {
  return pp != nullptr ? pp->GetPushScanParameter(version, push) : scancore::kLoadFailed;
}

bool qksdkwrapper_IsAdfInserted() { return pp != nullptr && pp->IsAdfInserted() == scancore::kAdfInserted; }

std::uint32_t qksdkwrapper_StartScanning(const scancore::ScanParam *param) {
  return pp != nullptr ? pp->StartScanning(param) : scancore::kLoadFailed;
}

std::uint32_t qksdkwrapper_ReadImageData(scancore::ScannedBmpData *page, std::int32_t *pagenum) {
  return pp != nullptr ? pp->ReadImageData(page, pagenum) : scancore::kLoadFailed;
}

std::uint8_t qksdkwrapper_AbortScanning() { return pp != nullptr ? pp->AbortScanning() : 0; }

std::uint32_t qksdkwrapper_FreeImageData(std::int32_t pagenum) {
  return pp != nullptr ? pp->FreeImageData(pagenum) : scancore::kLoadFailed;
}

std::int32_t qksdkwrapper_GetScanStatus() {
  return pp != nullptr ? pp->GetScanStatus() : static_cast<std::int32_t>(scancore::ALLEND);
}

void qksdkwrapper_ReleaseDeviceList() {}
