// Wrappers around the scan-core library: one per operation, passing the
// arguments through.  The library is loaded by qksdkwrapper_Initialize.
#pragma once

#include <cstdint>

#include "scancore/scancore_api.h"

// Loads the library and creates its instance only when not yet done, undoing the load if creation
// fails; kLoadFailed on any loader failure, otherwise the library's own Initialize result.
std::uint32_t qksdkwrapper_Initialize(void *context, std::uint8_t flag);
// Returns 0 unless both library and instance are loaded, and always clears both so a later
// Initialize loads afresh.
std::uint32_t qksdkwrapper_UnInitialize();
std::uint32_t qksdkwrapper_SelectDevice(const scancore::DeviceSelectInfo *info);
std::uint32_t qksdkwrapper_GetSelectedDevInfo(scancore::SelectedDevInfo *info);
std::uint8_t qksdkwrapper_CheckConnection();
std::uint32_t qksdkwrapper_QueryDeviceCapabilities(std::int32_t version, scancore::DevCapV1 *caps);
std::uint32_t qksdkwrapper_GetPushScanParameter(std::int32_t version, scancore::PushScanParameter *push);
// False also when nothing is loaded.
bool qksdkwrapper_IsAdfInserted();
std::uint32_t qksdkwrapper_StartScanning(const scancore::ScanParam *param);
std::uint32_t qksdkwrapper_ReadImageData(scancore::ScannedBmpData *page, std::int32_t *pagenum);
std::uint8_t qksdkwrapper_AbortScanning();
std::uint32_t qksdkwrapper_FreeImageData(std::int32_t pagenum);
// Reads as ALLEND when nothing is loaded.
std::int32_t qksdkwrapper_GetScanStatus();
void qksdkwrapper_ReleaseDeviceList();
