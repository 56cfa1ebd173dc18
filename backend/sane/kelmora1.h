// The backend's SANE entry points under the backend prefix.  The plain SANE
// names (sane_init, ...) forward to these unchanged; sane/sane.h declares them.
#pragma once

#include <sane/sane.h>

#include "sane/export.h"

// The SANE version code the backend reports: SANE_VERSION_CODE(1, 0, 1).
inline constexpr SANE_Int kSaneVersionCode = SANE_VERSION_CODE(1, 0, 1);

extern "C" {
// Per the SANE standard, called before any other entry point; version_code, when not null,
// receives the backend's version code.
KELMORA_EXPORT SANE_Status sane_kelmora1_init(SANE_Int *version_code, SANE_Auth_Callback authorize);
KELMORA_EXPORT void sane_kelmora1_exit(void);
// The returned list stays owned by the backend and is valid until the next call of this function
// or sane_kelmora1_exit.
KELMORA_EXPORT SANE_Status sane_kelmora1_get_devices(const SANE_Device ***device_list, SANE_Bool local_only);
KELMORA_EXPORT SANE_Status sane_kelmora1_open(SANE_String_Const name, SANE_Handle *handle);
KELMORA_EXPORT void sane_kelmora1_close(SANE_Handle handle);
KELMORA_EXPORT const SANE_Option_Descriptor *sane_kelmora1_get_option_descriptor(SANE_Handle handle, SANE_Int option);
// info, when not null, receives flags telling the frontend whether to reload options or
// parameters.
KELMORA_EXPORT SANE_Status sane_kelmora1_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                                        void *value, SANE_Int *info);
KELMORA_EXPORT SANE_Status sane_kelmora1_get_parameters(SANE_Handle handle, SANE_Parameters *params);
// Begins one frame; for a feeder batch the frontend calls it again for each page until it returns
// SANE_STATUS_NO_DOCS.
KELMORA_EXPORT SANE_Status sane_kelmora1_start(SANE_Handle handle);
// length receives the bytes written, at most max_length; SANE_STATUS_EOF ends the frame.
KELMORA_EXPORT SANE_Status sane_kelmora1_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                                              SANE_Int *length);
// May be called from a signal handler while another call on the same handle is running.
KELMORA_EXPORT void sane_kelmora1_cancel(SANE_Handle handle);
KELMORA_EXPORT SANE_Status sane_kelmora1_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
KELMORA_EXPORT SANE_Status sane_kelmora1_get_select_fd(SANE_Handle handle, SANE_Int *fd);
}
