// Logging and the allocation checker.
//
// Log lines are formatted in the caller's own buffer and take no lock; the
// checker's counters and table are shared by the frontend's thread and the
// scan-job thread and change only under one process-wide lock.
#include "support/bugchk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "netconfig/textcopy.h"
// The log level and the checking level come from the settings file, whose
// reader logs in turn (see ini.cpp).
#include "support/ini.h"

std::int32_t nLogFile = 0;
std::int32_t memchk = 0;
std::int32_t nMallocCnt = 0;
std::int32_t nFreeCnt = 0;
MallocTableEntry *malloc_tbl = nullptr;
std::int32_t malloc_tbl_count = 0;

namespace {

std::mutex checker_lock;

constexpr std::size_t kMessageBuffer = 1024;
// Indent, "file(line):", the message and the newline of one line.
constexpr std::size_t kLineBuffer = kMessageBuffer + 256;

// Appends one finished line to the log file.  The file is opened for each
// line, never through a symbolic link, and created private to its owner, so
// nobody can point a privileged frontend's log at another file.  For the
// same reason a file that is not a plain file of our own with a single
// name (a hard link planted in /tmp, a FIFO that would block) gets nothing.
void append_to_log_file(const char *text, std::size_t length) {
  int fd = ::open(kLogFilePath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, text + done, length - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Standard error carries the log and the checker's reports; a failure to
// write there has nowhere left to be told, so these writes are not checked.
void put_stderr(const char *text, std::size_t length) {
  (void)std::fwrite(text, 1, length, stderr);
  (void)std::fflush(stderr);
}

[[gnu::format(printf, 1, 2)]] void report_stderr(const char *format, ...) {
  va_list args;
  va_start(args, format);
  (void)std::vfprintf(stderr, format, args);
  va_end(args);
  (void)std::fflush(stderr);
}

void emit(const char *text, std::size_t length) {
  if (nLogFile == 1 || nLogFile == 2) {
    put_stderr(text, length);
  } else if (nLogFile == 3 || nLogFile == 4) {
    append_to_log_file(text, length);
  }
}

// Formats "<indent>file(line):message\n" into out; returns its length.
std::size_t compose_line(char (&out)[kLineBuffer], int indent, const char *file, int line, const char *message) {
  std::size_t pos = 0;
  for (int i = 0; i < indent && pos < 64; ++i) out[pos++] = ' ';
  int n = std::snprintf(out + pos, sizeof out - pos, "%s(%d):%s\n", file, line, message);
  if (n < 0) return pos;
  pos += static_cast<std::size_t>(n);
  if (pos >= sizeof out) {  // cut: keep the line ending
    pos = sizeof out - 1;
    out[pos - 1] = '\n';
  }
  return pos;
}

[[noreturn]] void checker_abort() { std::abort(); }

std::uint64_t read_word(const unsigned char *at) {
  std::uint64_t w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

void write_word(unsigned char *at, std::uint64_t w) { std::memcpy(at, &w, sizeof w); }

// The whole text of an environment variable as a level, or -1.
// Read by sane_init only, before any job thread of the session exists; the
// backend itself never changes its environment.
int level_from_env(const char *name, int highest) {
  const char *text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): sane_init's thread, see above
  if (text == nullptr) return -1;
  for (int level = 0; level <= highest; ++level) {
    char expected[2] = {static_cast<char>('0' + level), '\0'};
    if (std::strcmp(text, expected) == 0) return level;
  }
  return 0;
}

}  // namespace

void writelog(const char *file, int line, int indent, const char *format, ...) {
  if (nLogFile == 0) return;
  char message[kMessageBuffer];
  va_list args;
  va_start(args, format);
  // An over-long message is cut; a format that fails logs an empty one.
  if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  va_end(args);
  char out[kLineBuffer];
  std::size_t length = compose_line(out, indent, file, line, message);
  emit(out, length);
}

void error_detect(const char *file, int line) {
  if (nLogFile == 0) return;
  char out[kLineBuffer];
  int n = std::snprintf(out, sizeof out, "DETECT ERROR @%s(%d)\n", file, line);
  if (n > 0) emit(out, static_cast<std::size_t>(n) < sizeof out ? static_cast<std::size_t>(n) : sizeof out - 1);
}

void loging_start() {
  nLogFile = get_inifile_int(kKeyLog, 0);
  if (nLogFile != 0) return;
  int level = level_from_env(kEnvLogLevel, 4);
  if (level < 0) return;
  nLogFile = level;
  if (level == 2 || level == 4) memchk = 2;
  if (level >= 1) writelog(LOG_TAG, __LINE__, 1, "compiled at " KELMORA_BUILD_TIME " in " KELMORA_BUILD_DATE);
}

void bugchk_start() {
  memchk = get_inifile_int(kKeyMemchk, 0);
  if (memchk == 0) {
    int level = level_from_env(kEnvMemchkLevel, 2);
    if (level > 0) memchk = level;
  }
  WRITELOG("bugchk_start MEMCHK=%d\n", memchk);
  if (memchk >= 2) {
    std::lock_guard<std::mutex> hold(checker_lock);
    // A second initialisation starts a fresh table; the old one is released.
    std::free(malloc_tbl);
    malloc_tbl = static_cast<MallocTableEntry *>(std::calloc(kMallocTableSize, sizeof(MallocTableEntry)));
    malloc_tbl_count = 0;
  }
}

void *bugchk_malloc(std::size_t size, int line, const char *file) {
  if (memchk == 0) return std::calloc(1, size == 0 ? 1 : size);

  unsigned char *block = nullptr;
  if (size <= SIZE_MAX - kBugchkOverhead) block = static_cast<unsigned char *>(std::calloc(1, size + kBugchkOverhead));
  if (block == nullptr) {
    report_stderr("bugchk_malloc(size=%d), can't allocate@%s(%d)\n", static_cast<int>(size), file, line);
    checker_abort();
  }
  write_word(block, kBugchkMark);
  write_word(block + 8, static_cast<std::uint64_t>(size));
  write_word(block + 16 + size, kBugchkMark);
  unsigned char *user = block + 16;

  {
    std::lock_guard<std::mutex> hold(checker_lock);
    ++nMallocCnt;
    if (memchk > 1 && malloc_tbl != nullptr && malloc_tbl_count < kMallocTableSize) {
      MallocTableEntry &e = malloc_tbl[malloc_tbl_count++];
      e.pointer = reinterpret_cast<std::uintptr_t>(user);
      copy_text(e.file, 31, file);  // at most 30 characters
      e.line = line;
    }
  }
  WRITELOG("MALLOC ptr=%lx   @%s(%d)\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(user)), file,
           line);
  return user;
}

void *bugchk_calloc(std::size_t count, std::size_t size, int line, const char *file) {
  if (memchk == 0) return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  // The checked path takes the product as a 32-bit signed size; a product
  // that does not fit is a failed allocation, never a smaller block.
  if (size != 0 && count > static_cast<std::size_t>(INT32_MAX) / size) {
    ERROR_DETECT();
    return nullptr;
  }
  const std::size_t total = count * size;
  void *p = bugchk_malloc(total, line, file);
  std::memset(p, 0, total);
  return p;
}

char *bugchk_strdup(const char *string, int line, const char *file) {
  const std::size_t length = std::strlen(string) + 1;
  if (memchk == 0) {
    char *copy = static_cast<char *>(std::malloc(length));
    if (copy != nullptr) std::memcpy(copy, string, length);
    return copy;
  }
  char *copy = static_cast<char *>(bugchk_malloc(length, line, file));
  std::memcpy(copy, string, length);
  return copy;
}

int bugchk_free(void *pointer, int line, const char *file) {
  if (memchk == 0) {
    std::free(pointer);
    return 0;
  }
  {
    std::lock_guard<std::mutex> hold(checker_lock);
    ++nFreeCnt;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  if (address < 100) {
    report_stderr("bugchk_free(ptr=%p)@%s(%d)\n", pointer, file, line);
    checker_abort();
  }
  auto *user = static_cast<unsigned char *>(pointer);
  const std::uint64_t begin = read_word(user - 16);
  if (begin != kBugchkMark) {
    report_stderr("bugchk_free(ptr=%p), invalid begin-mark=0x%lx@%s(%d)\n", pointer, static_cast<unsigned long>(begin),
                  file, line);
    checker_abort();
  }
  const std::uint64_t size = read_word(user - 8);
  const std::uint64_t end = read_word(user + size);
  if (end != kBugchkMark) {
    report_stderr("bugchk_free(ptr=%p), invalid end-mark=0x%lx,size=%d@%s(%d)\n", pointer,
                  static_cast<unsigned long>(end), static_cast<int>(size), file, line);
    checker_abort();
  }

  // Forget the entry before the block goes back, so that an address the C
  // library hands out again at once is never confused with this one.
  bool forgotten = false;
  {
    std::lock_guard<std::mutex> hold(checker_lock);
    if (memchk > 1 && malloc_tbl != nullptr && malloc_tbl_count < kMallocTableSize) {
      for (std::int32_t i = 0; i < malloc_tbl_count; ++i) {
        if (malloc_tbl[i].pointer != address) continue;
        std::memmove(&malloc_tbl[i], &malloc_tbl[i + 1],
                     static_cast<std::size_t>(malloc_tbl_count - i - 1) * sizeof(MallocTableEntry));
        --malloc_tbl_count;
        std::memset(&malloc_tbl[malloc_tbl_count], 0, sizeof(MallocTableEntry));
        forgotten = true;
        break;
      }
    }
  }
  std::free(user - 16);
  if (forgotten) WRITELOG("FREE %lx @%s(%d) \n", static_cast<unsigned long>(address), file, line);
  return 0;
}

void bugchk_end() {
  if (memchk == 0) return;
  std::lock_guard<std::mutex> hold(checker_lock);
  if (nMallocCnt != nFreeCnt) {
    report_stderr("!! Memory leak malloc=%d free=%d remain=%d\n", nMallocCnt, nFreeCnt, malloc_tbl_count);
  }
  if (memchk > 1 && malloc_tbl != nullptr && malloc_tbl_count < kMallocTableSize) {
    for (std::int32_t i = 0; i < malloc_tbl_count; ++i) {
      report_stderr("bugchk_malloc  memory leak@%s(%d) %lx\n", malloc_tbl[i].file, malloc_tbl[i].line,
                    static_cast<unsigned long>(malloc_tbl[i].pointer));
    }
  }
}
