// The backend's SANE entry points against a hostile scan core
// (hostile_scancore.h): one frontend session per input, sane_init to
// sane_exit, with option gets and sets, parameters, starts, reads with
// buffers of many sizes and cancels at the points the input chooses,
// from the frontend's thread or from another one while a start or a read
// waits, and a second handle on the same scanner.
//
// The input is split in two: the first part is the library's script, the
// rest the frontend's steps.  The scanner is the one network scanner of a
// catalogued model the test sandbox's fixed paths are given at start-up
// (the target runs only inside tests/tools/sandbox.sh).
//
// A fault shows as a sanitizer report, as the library's own abort (a page
// handed back twice, a number never delivered handed back, a page
// outstanding at UnInitialize), as one of the checks below, or as a hang
// past libFuzzer's -timeout: the fuzz build runs the scan engine's polls
// and time limits 1000 times faster, so no input needs long.
#include <fuzzer/FuzzedDataProvider.h>
#include <libusb.h>
#include <sane/sane.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "hostile_scancore.h"

namespace {

// The scanner the backend discovers: the catalogue admits its model and
// the registry file names it (the same lines the end-to-end tests write).
constexpr const char *kCatalogueFile = "/opt/kelmora/scanner/kelmora1/models/models.ini";
constexpr const char *kRegistryFile = "/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg";
constexpr const char *kCatalogue = "[Support Model]\n0x0101,1,0,\"KS-100\"\n";
constexpr const char *kRegistry = "DEVICE=office , \"KS-100\" , Unknown , IP-ADDRESS=127.0.0.1 \n";
constexpr const char *kDevice = "net1;dev0";

// Steps of one session, and reads within one step, at most.
constexpr int kMaxSteps = 48;
constexpr int kMaxReadsPerStep = 4096;

constexpr SANE_Int kReadSizes[] = {1, 2, 3, 7, 32, 33, 34, 35, 64, 100, 255, 1024, 4096, 32768, 65536};

void die(const char *what, int value) {
  std::fprintf(stderr, "scancore_fuzz: %s (%d)\n", what, value);
  std::fflush(stderr);
  std::abort();
}

void write_text(const char *path, const char *text) {
  std::FILE *f = std::fopen(path, "w");
  if (f == nullptr || std::fputs(text, f) < 0 || std::fclose(f) != 0) {
    std::perror(path);
    std::abort();
  }
}

SANE_Int read_size(FuzzedDataProvider &in) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeIntegralInRange<SANE_Int>(-2, 70000);
  return in.PickValueInArray(kReadSizes);
}

// sane_read until a status other than GOOD, or the step's read budget.
void read_steps(SANE_Handle h, SANE_Int size, int reads) {
  std::vector<SANE_Byte> buf(static_cast<std::size_t>(size > 0 ? size : 1) + 16, 0xEE);
  for (int i = 0; i < reads; ++i) {
    SANE_Int len = -1;
    const SANE_Status st = sane_read(h, buf.data(), size, &len);
    if (st != SANE_STATUS_GOOD) {
      if (len != 0) die("sane_read failed but gave bytes", len);
      return;
    }
    if (len < 0 || len > size) die("sane_read gave more than asked", len);
    // Nothing past the buffer it was given.
    for (std::size_t j = static_cast<std::size_t>(size > 0 ? size : 0); j < buf.size(); ++j)
      if (buf[j] != 0xEE) die("sane_read wrote past its buffer", size);
  }
}

// A value for option `n` as its descriptor describes it: mostly one of its
// constraint's values, sometimes any value of its type.
void set_option(FuzzedDataProvider &in, SANE_Handle h, SANE_Int n) {
  const SANE_Option_Descriptor *d = sane_get_option_descriptor(h, n);
  if (d == nullptr) die("no descriptor for an option in range", n);
  SANE_Int info = 0;
  const bool any = in.ConsumeIntegralInRange(0, 5) == 0;
  switch (d->type) {
    case SANE_TYPE_STRING: {
      const std::size_t size = d->size > 0 ? static_cast<std::size_t>(d->size) : 1;
      std::vector<char> value(size + 1, '\0');
      if (!any && d->constraint_type == SANE_CONSTRAINT_STRING_LIST && d->constraint.string_list != nullptr) {
        std::size_t count = 0;
        while (d->constraint.string_list[count] != nullptr) ++count;
        if (count > 0) {
          const char *pick = d->constraint.string_list[in.ConsumeIntegralInRange<std::size_t>(0, count - 1)];
          std::strncpy(value.data(), pick, size - 1);
        }
      } else {
        const std::string text = in.ConsumeRandomLengthString(size - 1);
        std::memcpy(value.data(), text.data(), text.size());
      }
      (void)sane_control_option(h, n, SANE_ACTION_SET_VALUE, value.data(), &info);
      return;
    }
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED:
    case SANE_TYPE_BOOL: {
      SANE_Word w = 0;
      if (!any && d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list != nullptr &&
          d->constraint.word_list[0] > 0) {
        w = d->constraint.word_list[in.ConsumeIntegralInRange<SANE_Int>(1, d->constraint.word_list[0])];
      } else if (!any && d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range != nullptr) {
        const SANE_Range *r = d->constraint.range;
        w = r->min <= r->max ? in.ConsumeIntegralInRange<SANE_Word>(r->min, r->max) : r->min;
      } else if (!any && d->type == SANE_TYPE_BOOL) {
        w = in.ConsumeBool() ? SANE_TRUE : SANE_FALSE;
      } else {
        w = in.ConsumeIntegral<SANE_Word>();
      }
      (void)sane_control_option(h, n, SANE_ACTION_SET_VALUE, &w, &info);
      return;
    }
    default: {  // a group: no value, but a frontend may still pass a word
      SANE_Word w = 0;
      (void)sane_control_option(h, n, SANE_ACTION_SET_VALUE, &w, &info);
      return;
    }
  }
}

void get_option(SANE_Handle h, SANE_Int n) {
  const SANE_Option_Descriptor *d = sane_get_option_descriptor(h, n);
  if (d == nullptr) die("no descriptor for an option in range", n);
  std::vector<SANE_Byte> value(static_cast<std::size_t>(d->size > 0 ? d->size : 0) + sizeof(SANE_Word), 0);
  (void)sane_control_option(h, n, SANE_ACTION_GET_VALUE, value.data(), nullptr);
}

void check_parameters(SANE_Handle h) {
  SANE_Parameters p;
  std::memset(&p, 0, sizeof p);
  if (sane_get_parameters(h, &p) != SANE_STATUS_GOOD) return;
  if (p.bytes_per_line < 0 || p.pixels_per_line < 0) die("negative frame parameters", p.bytes_per_line);
}

SANE_Handle open_device(FuzzedDataProvider &in) {
  const SANE_Device **list = nullptr;
  if (in.ConsumeBool() && sane_get_devices(&list, SANE_FALSE) == SANE_STATUS_GOOD && list == nullptr)
    die("sane_get_devices gave no list", 0);
  SANE_Handle h = nullptr;
  const char *name = in.ConsumeIntegralInRange(0, 15) == 0 ? "net1;dev9" : kDevice;
  if (sane_open(name, &h) != SANE_STATUS_GOOD) return nullptr;
  if (h == nullptr) die("sane_open succeeded without a handle", 0);
  return h;
}

// A sane_start (or none), then a few reads, while another thread calls
// sane_cancel (as a frontend's signal handler or its user interface thread
// does): the cancel lands while the start waits for a page, while a read
// past a page's end waits for the job to say whether another follows,
// between reads, or after them, as the delay falls.
void cancel_from_another_thread(FuzzedDataProvider &in, SANE_Handle h) {
  const int delay_us = in.ConsumeIntegralInRange(0, 3000);
  const bool start = in.ConsumeBool();
  const SANE_Int size = read_size(in);
  const int reads = in.ConsumeIntegralInRange(0, 8);
  std::thread canceller([h, delay_us] {
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    sane_cancel(h);
  });
  if (start) (void)sane_strstatus(sane_start(h));
  read_steps(h, size, reads);
  canceller.join();
}

// A second handle on the same scanner: its start meets the first handle's
// job (the scan core runs one job at a time) or runs a job of its own.
void second_handle(FuzzedDataProvider &in) {
  SANE_Handle other = nullptr;
  if (sane_open(kDevice, &other) != SANE_STATUS_GOOD) return;
  if (other == nullptr) die("sane_open succeeded without a handle", 0);
  if (sane_start(other) == SANE_STATUS_GOOD) read_steps(other, read_size(in), in.ConsumeIntegralInRange(1, 64));
  if (in.ConsumeBool()) sane_cancel(other);
  sane_close(other);
}

// The entry points a frontend calls around a scan: the I/O mode, the
// select descriptor, the status texts, and actions other than get and set.
// Codes outside SANE's enumerations are passed as a C frontend passes
// them (the enumeration check is off here, so that the backend's handling
// of them is what the sanitizer sees).
__attribute__((no_sanitize("enum"))) void other_entry_points(FuzzedDataProvider &in, SANE_Handle h) {
  (void)sane_set_io_mode(h, in.ConsumeBool() ? SANE_TRUE : SANE_FALSE);
  SANE_Int fd = -1;
  (void)sane_get_select_fd(h, &fd);
  SANE_Status status;
  const int raw_status = in.ConsumeIntegralInRange(-1, 13);
  std::memcpy(&status, &raw_status, sizeof status);
  (void)sane_strstatus(status);
  constexpr int kActions[] = {SANE_ACTION_SET_AUTO, 3, -1};
  SANE_Action action;
  const int raw = in.PickValueInArray(kActions);
  std::memcpy(&action, &raw, sizeof action);
  const SANE_Int option = in.ConsumeIntegralInRange<SANE_Int>(-2, 40);
  const SANE_Option_Descriptor *d = sane_get_option_descriptor(h, option);
  if (d == nullptr && option >= 0 && option <= 16) die("no descriptor for an option in range", option);
  SANE_Int info = 0;
  (void)sane_control_option(h, option, action, nullptr, &info);
}

enum Step : int { kSet, kGet, kParameters, kStart, kReadPage, kRead, kCancel, kReopen, kStepCount };
enum ExtraStep : int { kCancelFromThread, kSecondHandle, kOtherEntryPoints, kExtraStepCount };

// A step byte below 0xF8 picks one of the steps above (the byte modulo
// kStepCount, as it always has, so that the kept corpus keeps its meaning);
// 0xF8 and up pick one of the extra steps.
constexpr int kExtraFrom = 0xF8;
static_assert(kExtraFrom % kStepCount == 0);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (std::getenv("KELMORA_IN_SANDBOX") == nullptr) {
    std::fprintf(stderr, "scancore_fuzz writes the driver's fixed paths: run it in tests/tools/sandbox.sh\n");
    std::exit(2);
  }
  // The scanner is a network one: the host's USB bus is not looked at, which
  // spares every session libusb's device scan and event thread.
  libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
  write_text(kCatalogueFile, kCatalogue);
  write_text(kRegistryFile, kRegistry);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<std::uint8_t> script =
      in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, in.remaining_bytes()));
  hostile_scancore_script(script.data(), script.size());

  SANE_Int version = 0;
  if (sane_init(&version, nullptr) == SANE_STATUS_GOOD) {
    SANE_Handle h = open_device(in);
    for (int step = 0; h != nullptr && step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
      const int pick = in.ConsumeIntegral<std::uint8_t>();
      if (pick >= kExtraFrom) {
        switch ((pick - kExtraFrom) % kExtraStepCount) {
          case kCancelFromThread:
            cancel_from_another_thread(in, h);
            break;
          case kSecondHandle:
            second_handle(in);
            break;
          case kOtherEntryPoints:
            other_entry_points(in, h);
            break;
        }
        continue;
      }
      switch (pick % kStepCount) {
        case kSet:
          set_option(in, h, in.ConsumeIntegralInRange<SANE_Int>(1, 16));
          break;
        case kGet:
          get_option(h, in.ConsumeIntegralInRange<SANE_Int>(0, 16));
          break;
        case kParameters:
          check_parameters(h);
          break;
        case kStart:
          (void)sane_start(h);
          break;
        case kReadPage:
          read_steps(h, read_size(in), kMaxReadsPerStep);
          break;
        case kRead:
          read_steps(h, read_size(in), in.ConsumeIntegralInRange(1, 4));
          break;
        case kCancel:
          sane_cancel(h);
          break;
        case kReopen:
          sane_close(h);
          h = open_device(in);
          break;
      }
    }
    // Sometimes the frontend leaves its handle for sane_exit to close.
    if (h != nullptr && in.ConsumeBool()) sane_close(h);
  }
  sane_exit();
  if (hostile_scancore_initialized()) die("the scan core is still initialised after sane_exit", 0);
  return 0;
}
