// Device table, scanner selection and device capabilities.
#include "device.h"

#include "bugchk.h"
#include "qksdkwrapper.h"

// ---------------------------------------------------------------------------
// Device table
// ---------------------------------------------------------------------------

int initializeTDevice() {  // TODO(discovery): the real table
  WRITELOG("InitializeTDevice");
  WRITELOG("qksdkwrapper_Initialize();\n");
  std::uint32_t rc = qksdkwrapper_Initialize(nullptr, 0);
  if (rc != 0) {
    WRITELOG("qksdkwrapper_Initialize() ERROR %x\n", rc);
    return -1;
  }
  return 0;
}

int freeTDevice() {  // TODO(discovery)
  WRITELOG("qksdkwrapper_UnInitialize();\n");
  qksdkwrapper_UnInitialize();
  return 0;
}

SANE_Status my_get_devices(const SANE_Device ***device_list, SANE_Bool) {  // TODO(discovery)
  static const SANE_Device *empty[] = {nullptr};
  *device_list = empty;
  return SANE_STATUS_GOOD;
}

// ---------------------------------------------------------------------------
// Opening a scanner
// ---------------------------------------------------------------------------

int open_my_scanner_function(My_Scanner *, const char *) {  // TODO(options)
  return SANE_STATUS_INVAL;
}

// ---------------------------------------------------------------------------
// Device capabilities
// ---------------------------------------------------------------------------

const DevCapMenu TEMPLATE_DEVCAP{};  // TODO(options)

SANE_Status my_get_device_capabilities(My_Scanner *) {  // TODO(options)
  return SANE_STATUS_INVAL;
}
