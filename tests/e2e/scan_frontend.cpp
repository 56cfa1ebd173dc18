// A small SANE frontend for end-to-end cases that scanimage cannot play:
// it runs a list of steps on one handle, through SANE's dll loader, and
// prints one line per step with the SANE status text.
//
// usage: scan_frontend DEVICE STEP...
//   start | read N (N reads of 4096 bytes) | readpage (reads until a status
//   other than SANE_STATUS_GOOD) | cancel | close
#include <sane/sane.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DEVICE STEP...\n", argv[0]);
    return 2;
  }
  SANE_Int version = 0;
  if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) return 1;
  SANE_Handle h = nullptr;
  SANE_Status st = sane_open(argv[1], &h);
  std::printf("open: %s\n", sane_strstatus(st));
  if (st != SANE_STATUS_GOOD) {
    sane_exit();
    return 1;
  }
  static SANE_Byte buf[4096];
  bool open = true;
  for (int i = 2; i < argc; ++i) {
    const char *step = argv[i];
    if (std::strcmp(step, "start") == 0) {
      std::printf("start: %s\n", sane_strstatus(sane_start(h)));
    } else if (std::strcmp(step, "read") == 0 && i + 1 < argc) {
      const int n = std::atoi(argv[++i]);
      long total = 0;
      st = SANE_STATUS_GOOD;
      for (int k = 0; k < n && st == SANE_STATUS_GOOD; ++k) {
        SANE_Int len = 0;
        st = sane_read(h, buf, sizeof buf, &len);
        total += len;
      }
      std::printf("read: %s %ld\n", sane_strstatus(st), total);
    } else if (std::strcmp(step, "readpage") == 0) {
      long total = 0;
      do {
        SANE_Int len = 0;
        st = sane_read(h, buf, sizeof buf, &len);
        total += len;
      } while (st == SANE_STATUS_GOOD);
      std::printf("readpage: %s %ld\n", sane_strstatus(st), total);
    } else if (std::strcmp(step, "cancel") == 0) {
      sane_cancel(h);
      std::printf("cancel\n");
    } else if (std::strcmp(step, "close") == 0) {
      sane_close(h);
      open = false;
      std::printf("close\n");
    } else {
      std::fprintf(stderr, "unknown step %s\n", step);
      return 2;
    }
    std::fflush(stdout);
  }
  if (open) sane_close(h);
  sane_exit();
  return 0;
}
