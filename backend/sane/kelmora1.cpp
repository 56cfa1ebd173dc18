// The SANE entry points.  They do the bookkeeping of the boundary (version
// code, argument bounds, the handle's flags and read counter, a log line at
// entry and exit) and hand the work to the modules that own it.  No C++
// exception leaves an entry point: each body runs inside a guard that turns
// one into a SANE status.
#include "sane/kelmora1.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "device/device.h"
#include "device/scanner.h"
#include "job/scan.h"
#include "netconfig/textcopy.h"
#include "options/option.h"
#include "options/optionset.h"
#include "options/scanarea.h"
#include "support/bugchk.h"

// The device array handed out by the last sane_get_devices; freed at exit.
const SANE_Device **devlist = nullptr;

namespace {

// Runs body; an exception becomes `failed`.
template <class Result, class Body>
Result guarded(Result failed, Body &&body) noexcept {
  try {
    return body();
  } catch (...) {
    ERROR_DETECT();
    return failed;
  }
}

template <class Body>
void guarded_void(Body &&body) noexcept {
  try {
    body();
  } catch (...) {
    ERROR_DETECT();
  }
}

My_Scanner *scanner_of(SANE_Handle handle) { return static_cast<My_Scanner *>(handle); }

bool option_in_range(SANE_Int option) { return option >= 0 && option < kNumOptions; }

// Releases a record whose open failed or that is being closed: the
// capability record (when still held), the name, the mutex and the record.
void release_record(My_Scanner *s) {
  BUGCHK_RELEASE(s->pDevCap);
  BUGCHK_RELEASE(s->devname);
  s->~My_Scanner();
  BUGCHK_FREE(s);
}

// The handles open now, newest first: sane_exit closes what the frontend
// left open.  Opened and closed on the frontend's thread.
My_Scanner *open_handles = nullptr;

void remember_open_handle(My_Scanner *s) {
  s->next_open = open_handles;
  open_handles = s;
}

void forget_open_handle(My_Scanner *s) {
  for (My_Scanner **link = &open_handles; *link != nullptr; link = &(*link)->next_open) {
    if (*link == s) {
      *link = s->next_open;
      return;
    }
  }
}

SANE_Status open_scanner(SANE_String_Const name, SANE_Handle *handle) {
  WRITELOG0("<<< sane_open start\n");
  if (name == nullptr || handle == nullptr) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }

  void *memory = BUGCHK_MALLOC(sizeof(My_Scanner));
  if (memory == nullptr) {
    ERROR_DETECT();
    return SANE_STATUS_NO_MEM;
  }
  // Value-initialisation: every plain field starts at zero, the mutex and
  // the atomics are constructed.
  My_Scanner *s = new (memory) My_Scanner();

  s->pDevCap = static_cast<DevCapMenu *>(BUGCHK_CALLOC(1, sizeof(DevCapMenu)));
  if (s->pDevCap != nullptr) s->devname = BUGCHK_STRDUP(name);
  if (s->devname == nullptr) {
    ERROR_DETECT();
    release_record(s);
    return SANE_STATUS_NO_MEM;
  }

  if (open_my_scanner_function(s, s->devname) != 0) {
    release_record(s);
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }

  if (InitOptions(s) != SANE_STATUS_GOOD) {
    ERROR_DETECT();
    // The option table may hold menu lists and texts built before the
    // failure; clearOptions releases them together with the capability
    // record, so nothing of the attempt is left behind.
    clearOptions(s);
    release_record(s);
    return SANE_STATUS_INVAL;
  }

  remember_open_handle(s);
  *handle = s;
  WRITELOG0("<<< sane_open end : status = %d", 0);
  return SANE_STATUS_GOOD;
}

// The rest of a sane_cancel (which itself only marks the job, being
// callable from a signal handler): the log lines of the cancel and the end
// of the job, done on the next ordinary call of the handle.
void finish_cancel(My_Scanner *s) {
  WRITELOG0("sane_read  x %d SUCCESS\n", s->read_count);
  if (s->read_count != 0) WRITELOG0("sane_read(2)  x %d \n", s->read_count);
  s->read_count = 0;
  WRITELOG0("sane_cancel start\n");
  scan_job_finish_cancel(s);
  WRITELOG0("sane_cancel end");
}

void settle_cancel(My_Scanner *s) {
  if (s->job_state.load() == JobState::Cancelling) finish_cancel(s);
}

void close_scanner(My_Scanner *s) {
  WRITELOG0("<<< sane_close start >>> ");
  settle_cancel(s);
  // An active job ends first, so that no scan thread outlives the record.
  if (scan_job_exists(s)) finish_cancel(s);
  forget_open_handle(s);
  clearOptions(s);
  release_record(s);
  WRITELOG0("<<< sane_close end >>> ");
}

// Everything sane_init built: open handles, the device table (which also
// unloads the scan core) and the device array.
void release_backend() {
  while (open_handles != nullptr) close_scanner(open_handles);
  freeTDevice();
  BUGCHK_RELEASE(devlist);
}

// True between sane_init and sane_exit.
bool backend_ready = false;

}  // namespace

extern "C" {

SANE_Status sane_kelmora1_init(SANE_Int *version_code, SANE_Auth_Callback) {
  return guarded(SANE_STATUS_INVAL, [&] {
    if (version_code != nullptr) *version_code = kSaneVersionCode;
    // A second sane_init without sane_exit (SANE's loader retries a backend
    // whose init failed) first lets go of what the first one built.
    if (backend_ready) release_backend();
    backend_ready = true;
    loging_start();
    bugchk_start();
    WRITELOG0("<<< sane_init start >>> ");
    const int rc = initializeTDevice();
    WRITELOG0("<<< sane_init end >>> ");
    return rc == 0 ? SANE_STATUS_GOOD : SANE_STATUS_INVAL;
  });
}

void sane_kelmora1_exit(void) {
  guarded_void([] {
    WRITELOG0("<<< sane_exit start >>> ");
    // Handles still open are closed first, as the SANE standard asks: no job
    // thread may run on in a backend that is about to be unloaded.
    release_backend();
    backend_ready = false;
    bugchk_end();
    WRITELOG0("<<< sane_exit end >>> ");
  });
}

SANE_Status sane_kelmora1_get_devices(const SANE_Device ***device_list, SANE_Bool local_only) {
  return guarded(SANE_STATUS_NO_MEM, [&] {
    WRITELOG0("<<< sane_get_devices start >>> ");
    const SANE_Status status = my_get_devices(device_list, local_only);
    WRITELOG0("<<< sane_get_devices end >>> ");
    return status;
  });
}

SANE_Status sane_kelmora1_open(SANE_String_Const name, SANE_Handle *handle) {
  return guarded(SANE_STATUS_NO_MEM, [&] { return open_scanner(name, handle); });
}

void sane_kelmora1_close(SANE_Handle handle) {
  guarded_void([&] { close_scanner(scanner_of(handle)); });
}

const SANE_Option_Descriptor *sane_kelmora1_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
  if (!option_in_range(option)) return nullptr;
  return &scanner_of(handle)->opt[option];
}

__attribute__((no_sanitize("enum"))) SANE_Status sane_kelmora1_control_option(SANE_Handle handle, SANE_Int option,
                                                                              SANE_Action action, void *value,
                                                                              SANE_Int *info) {
  return guarded(SANE_STATUS_INVAL, [&] {
    if (info != nullptr) *info = 0;
    if (!option_in_range(option)) {
      ERROR_DETECT();
      return SANE_STATUS_INVAL;
    }
    My_Scanner *s = scanner_of(handle);
    // Frontends may pass any number here; it is read as the plain int it
    // is, since values outside the enumeration are not SANE_Action values.
    int raw_action;
    static_assert(sizeof raw_action == sizeof action);
    std::memcpy(&raw_action, &action, sizeof raw_action);
    switch (raw_action) {
      case SANE_ACTION_GET_VALUE:
        return my_control_get_option(s, option, value);
      case SANE_ACTION_SET_VALUE:
        return my_control_set_option(s, option, value, info);
      case SANE_ACTION_SET_AUTO:
        ERROR_DETECT();
        return SANE_STATUS_UNSUPPORTED;
      default:
        return SANE_STATUS_GOOD;
    }
  });
}

SANE_Status sane_kelmora1_get_parameters(SANE_Handle handle, SANE_Parameters *params) {
  return guarded(SANE_STATUS_INVAL, [&] {
    My_Scanner *s = scanner_of(handle);
    WRITELOG0("<<< sane_get_parameters start >>> ");
    my_get_actual_scanarea(s);
    const SANE_Status status = my_sane_get_parameters(s, params);
    WRITELOG0("<<< my_sane_get_parameters end (%x)(bytes_per_line=%d, lines=%d) >>> ", status,
              params != nullptr ? params->bytes_per_line : 0, params != nullptr ? params->lines : 0);
    return status;
  });
}

SANE_Status sane_kelmora1_start(SANE_Handle handle) {
  My_Scanner *s = scanner_of(handle);
  const SANE_Status status = guarded(SANE_STATUS_IO_ERROR, [&] {
    WRITELOG0("<<< sane_start start >>> ");
    settle_cancel(s);
    my_get_actual_scanarea(s);
    return my_sane_start(s);
  });
  s->read_count = 0;
  WRITELOG0("<<< sane_start End %d >>> ", status);
  return status;
}

SANE_Status sane_kelmora1_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length, SANE_Int *length) {
  My_Scanner *s = scanner_of(handle);
  const SANE_Status status = guarded(SANE_STATUS_IO_ERROR, [&] { return my_sane_read(s, data, max_length, length); });
  if (status == SANE_STATUS_GOOD) {
    ++s->read_count;  // successful reads are logged as one count later
    return status;
  }
  if (s->read_count != 0) WRITELOG0("sane_read(1)  x %d \n", s->read_count);
  s->read_count = 0;
  WRITELOG0("<<< sane_read  >>>  return %x", status);
  return status;
}

// May run in a signal handler (scanimage's SIGINT) in the middle of
// sane_start or sane_read, or on another thread: it only marks the job
// cancelled.  Its log lines and the end of the job follow on the handle's
// next sane_start, sane_close or sane_exit.
void sane_kelmora1_cancel(SANE_Handle handle) { my_sane_cancel(scanner_of(handle)); }

SANE_Status sane_kelmora1_set_io_mode(SANE_Handle, SANE_Bool non_blocking) {
  return non_blocking == SANE_TRUE ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_kelmora1_get_select_fd(SANE_Handle, SANE_Int *) {
  ERROR_DETECT();
  return SANE_STATUS_UNSUPPORTED;
}

// The plain SANE names pass everything through unchanged.
KELMORA_EXPORT SANE_Status sane_init(SANE_Int *version_code, SANE_Auth_Callback authorize) {
  return sane_kelmora1_init(version_code, authorize);
}
KELMORA_EXPORT void sane_exit(void) { sane_kelmora1_exit(); }
KELMORA_EXPORT SANE_Status sane_get_devices(const SANE_Device ***device_list, SANE_Bool local_only) {
  return sane_kelmora1_get_devices(device_list, local_only);
}
KELMORA_EXPORT SANE_Status sane_open(SANE_String_Const name, SANE_Handle *handle) {
  return sane_kelmora1_open(name, handle);
}
KELMORA_EXPORT void sane_close(SANE_Handle handle) { sane_kelmora1_close(handle); }
KELMORA_EXPORT const SANE_Option_Descriptor *sane_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
  return sane_kelmora1_get_option_descriptor(handle, option);
}
// A C frontend may pass any int as the action; passing it on is no fault.
__attribute__((no_sanitize("enum"))) KELMORA_EXPORT SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option,
                                                                                    SANE_Action action, void *value,
                                                                                    SANE_Int *info) {
  return sane_kelmora1_control_option(handle, option, action, value, info);
}
KELMORA_EXPORT SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters *params) {
  return sane_kelmora1_get_parameters(handle, params);
}
KELMORA_EXPORT SANE_Status sane_start(SANE_Handle handle) { return sane_kelmora1_start(handle); }
KELMORA_EXPORT SANE_Status sane_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length, SANE_Int *length) {
  return sane_kelmora1_read(handle, data, max_length, length);
}
KELMORA_EXPORT void sane_cancel(SANE_Handle handle) { sane_kelmora1_cancel(handle); }
KELMORA_EXPORT SANE_Status sane_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
  return sane_kelmora1_set_io_mode(handle, non_blocking);
}
KELMORA_EXPORT SANE_Status sane_get_select_fd(SANE_Handle handle, SANE_Int *fd) {
  return sane_kelmora1_get_select_fd(handle, fd);
}

// SANE's own texts for the status codes.  An unknown code is described in a
// buffer of the calling thread, so two threads never overwrite each other's.
// A frontend may pass any number (a code of a newer SANE, or of another
// backend): its bytes are read as the plain int they are, since loading a
// value outside the enumeration as a SANE_Status is undefined, and the
// switch must still reach the fallback for it.
KELMORA_EXPORT SANE_String_Const sane_strstatus(SANE_Status status) {
  int code;
  static_assert(sizeof code == sizeof status);
  std::memcpy(&code, &status, sizeof code);
  switch (code) {
    case SANE_STATUS_GOOD:
      return "Success";
    case SANE_STATUS_UNSUPPORTED:
      return "Operation not supported";
    case SANE_STATUS_CANCELLED:
      return "Operation was canceled";
    case SANE_STATUS_DEVICE_BUSY:
      return "Device busy";
    case SANE_STATUS_INVAL:
      return "Invalid argument";
    case SANE_STATUS_EOF:
      return "End of file reached";
    case SANE_STATUS_JAMMED:
      return "Document feeder jammed";
    case SANE_STATUS_NO_DOCS:
      return "Document feeder out of documents";
    case SANE_STATUS_COVER_OPEN:
      return "Scanner cover is open";
    case SANE_STATUS_IO_ERROR:
      return "Error during device I/O";
    case SANE_STATUS_NO_MEM:
      return "Out of memory";
    case SANE_STATUS_ACCESS_DENIED:
      return "Access to resource has been denied";
  }
  static thread_local char unknown[64];
  format_text(unknown, sizeof unknown, "Unknown SANE status code %d", code);
  return unknown;
}

}  // extern "C"
