// A small SANE frontend for end-to-end cases that scanimage cannot play:
// it runs a list of steps, through SANE's dll loader, and prints one line
// per step with the SANE status text.
//
// usage: scan_frontend DEVICE STEP...
//   start | read N (N reads of 4096 bytes) | readpage (reads until a status
//   other than SANE_STATUS_GOOD) | savepage FILE (readpage, writing the
//   bytes to FILE) | cancel | close | params (sane_get_parameters) |
//   set OPTION VALUE (by option name; string, integer, boolean or fixed) |
//   open (another handle on DEVICE, which becomes the current one) |
//   use N (handle N, counted from 0 in the order opened) | exit (sane_exit
//   with whatever is still open) | init (sane_init again) | sleep MS
// The steps work on the current handle, at first the one opened on start.
#include <sane/sane.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Handle {
  SANE_Handle h = nullptr;
  bool open = false;
};

std::vector<Handle> handles;
bool initialised = false;

bool open_handle(const char *device) {
  SANE_Handle h = nullptr;
  const SANE_Status st = sane_open(device, &h);
  std::printf("open: %s\n", sane_strstatus(st));
  if (st != SANE_STATUS_GOOD) return false;
  handles.push_back({h, true});
  return true;
}

const char *frame_name(SANE_Frame f) {
  switch (f) {
    case SANE_FRAME_GRAY:
      return "GRAY";
    case SANE_FRAME_RGB:
      return "RGB";
    default:
      return "OTHER";
  }
}

SANE_Status set_option(SANE_Handle h, const char *name, const char *text) {
  SANE_Int count = 0;
  if (sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return SANE_STATUS_INVAL;
  for (SANE_Int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(h, i);
    if (d == nullptr || d->name == nullptr || std::strcmp(d->name, name) != 0) continue;
    SANE_Int info = 0;
    switch (d->type) {
      case SANE_TYPE_STRING: {
        std::vector<char> value(static_cast<size_t>(d->size) + 1, '\0');
        std::strncpy(value.data(), text, static_cast<size_t>(d->size) - 1);
        return sane_control_option(h, i, SANE_ACTION_SET_VALUE, value.data(), &info);
      }
      case SANE_TYPE_FIXED: {
        SANE_Word w = SANE_FIX(std::atof(text));
        return sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, &info);
      }
      case SANE_TYPE_INT:
      case SANE_TYPE_BOOL: {
        SANE_Word w = std::atoi(text);
        return sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, &info);
      }
      default:
        return SANE_STATUS_UNSUPPORTED;
    }
  }
  return SANE_STATUS_INVAL;
}

// Reads until a status other than GOOD; the bytes go to `out` if given.
SANE_Status read_page(SANE_Handle h, std::FILE *out, long *total) {
  static SANE_Byte buf[4096];
  SANE_Status st;
  *total = 0;
  do {
    SANE_Int len = 0;
    st = sane_read(h, buf, sizeof buf, &len);
    *total += len;
    if (out != nullptr && len > 0) std::fwrite(buf, 1, static_cast<size_t>(len), out);
  } while (st == SANE_STATUS_GOOD);
  return st;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DEVICE STEP...\n", argv[0]);
    return 2;
  }
  const char *device = argv[1];
  SANE_Int version = 0;
  if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) return 1;
  initialised = true;
  if (!open_handle(device)) {
    sane_exit();
    return 1;
  }
  size_t cur = 0;
  static SANE_Byte buf[4096];
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    const bool has_arg = i + 1 < argc;
    if (step == "init") {
      std::printf("init: %s\n", sane_strstatus(sane_init(&version, nullptr)));
      initialised = true;
      std::fflush(stdout);
      continue;
    }
    if (step == "exit") {
      sane_exit();
      initialised = false;
      for (Handle &h : handles) h.open = false;
      std::printf("exit\n");
      std::fflush(stdout);
      continue;
    }
    if (step == "sleep" && has_arg) {
      usleep(static_cast<useconds_t>(std::atoi(argv[++i])) * 1000u);
      continue;
    }
    if (step == "open") {
      if (open_handle(device)) cur = handles.size() - 1;
      std::fflush(stdout);
      continue;
    }
    if (step == "use" && has_arg) {
      cur = static_cast<size_t>(std::atoi(argv[++i]));
      if (cur >= handles.size()) {
        std::fprintf(stderr, "no handle %zu\n", cur);
        return 2;
      }
      continue;
    }
    if (!handles[cur].open) {
      std::fprintf(stderr, "step %s on a closed handle\n", step.c_str());
      return 2;
    }
    SANE_Handle h = handles[cur].h;
    SANE_Status st;
    if (step == "start") {
      std::printf("start: %s\n", sane_strstatus(sane_start(h)));
    } else if (step == "read" && has_arg) {
      const int n = std::atoi(argv[++i]);
      long total = 0;
      st = SANE_STATUS_GOOD;
      for (int k = 0; k < n && st == SANE_STATUS_GOOD; ++k) {
        SANE_Int len = 0;
        st = sane_read(h, buf, sizeof buf, &len);
        total += len;
      }
      std::printf("read: %s %ld\n", sane_strstatus(st), total);
    } else if (step == "readpage") {
      long total = 0;
      st = read_page(h, nullptr, &total);
      std::printf("readpage: %s %ld\n", sane_strstatus(st), total);
    } else if (step == "savepage" && has_arg) {
      std::FILE *out = std::fopen(argv[++i], "wb");
      if (out == nullptr) {
        std::perror(argv[i]);
        return 2;
      }
      long total = 0;
      st = read_page(h, out, &total);
      std::fclose(out);
      std::printf("savepage: %s %ld\n", sane_strstatus(st), total);
    } else if (step == "params") {
      SANE_Parameters p{};
      st = sane_get_parameters(h, &p);
      std::printf("params: %s format=%s depth=%d ppl=%d bpl=%d lines=%d\n", sane_strstatus(st), frame_name(p.format),
                  p.depth, p.pixels_per_line, p.bytes_per_line, p.lines);
    } else if (step == "set" && i + 2 < argc) {
      const char *name = argv[++i];
      const char *value = argv[++i];
      std::printf("set %s: %s\n", name, sane_strstatus(set_option(h, name, value)));
    } else if (step == "cancel") {
      sane_cancel(h);
      std::printf("cancel\n");
    } else if (step == "close") {
      sane_close(h);
      handles[cur].open = false;
      std::printf("close\n");
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  for (Handle &h : handles)
    if (h.open) sane_close(h.h);
  if (initialised) sane_exit();
  return 0;
}
