// Logging and the allocation checker.
//
// Every module logs through writelog with its own tag (LOG_TAG, the module's
// file base name, set by the build) and allocates through the bugchk family,
// so that each log line and each leak points to its call site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#ifndef LOG_TAG
#error "LOG_TAG must name the module (the build sets it per source file)"
#endif

// Log level: 0 off, 1/2 standard error, 3/4 the log file, other: no output.
extern std::int32_t nLogFile;
// Allocation-check level: 0 off, 1 marks and counters, 2+ also the table.
extern std::int32_t memchk;
extern std::int32_t nMallocCnt;
extern std::int32_t nFreeCnt;

struct MallocTableEntry {
  std::uint64_t pointer;
  char file[32];
  std::int32_t line;
};
inline constexpr std::int32_t kMallocTableSize = 512;
extern MallocTableEntry *malloc_tbl;
extern std::int32_t malloc_tbl_count;

// The begin and end mark of a guarded block.
inline constexpr std::uint64_t kBugchkMark = 0x53545244u;
// Bytes a guarded block adds around the caller's bytes.
inline constexpr std::size_t kBugchkOverhead = 24;

inline constexpr const char *kLogFilePath = "/tmp/kelmora1.log";

void writelog(const char *file, int line, int indent, const char *format, ...) __attribute__((format(printf, 4, 5)));
void error_detect(const char *file, int line);
void loging_start();
void bugchk_start();
void *bugchk_malloc(std::size_t size, int line, const char *file);
void *bugchk_calloc(std::size_t count, std::size_t size, int line, const char *file);
char *bugchk_strdup(const char *string, int line, const char *file);
int bugchk_free(void *pointer, int line, const char *file);
void bugchk_end();

// Call-site helpers: the entry points log with indent 0, every other module 3.
#define WRITELOG0(...) writelog(LOG_TAG, __LINE__, 0, __VA_ARGS__)
#define WRITELOG(...) writelog(LOG_TAG, __LINE__, 3, __VA_ARGS__)
#define ERROR_DETECT() error_detect(LOG_TAG, __LINE__)
#define BUGCHK_MALLOC(size) bugchk_malloc((size), __LINE__, LOG_TAG)
#define BUGCHK_CALLOC(count, size) bugchk_calloc((count), (size), __LINE__, LOG_TAG)
#define BUGCHK_STRDUP(string) bugchk_strdup((string), __LINE__, LOG_TAG)
#define BUGCHK_FREE(pointer) bugchk_free((pointer), __LINE__, LOG_TAG)
#define BUGCHK_RELEASE(pointer) bugchk_release((pointer), __LINE__, LOG_TAG)

// Frees the block `pointer` holds (none when it is null) with the caller's
// site, and nulls `pointer`, so that nothing frees it twice.
template <class T>
void bugchk_release(T *&pointer, int line, const char *file) {
  if (pointer == nullptr) return;
  bugchk_free(const_cast<void *>(static_cast<const void *>(pointer)), line, file);
  pointer = nullptr;
}

// Allocator for the rare container that must allocate: every block goes
// through the checker with the module's tag and the line the allocator was
// declared on.  Allocation failure with checking off throws std::bad_alloc
// like any allocator; entry points never let it escape.
template <class T>
struct BugchkAllocator {
  using value_type = T;
  int line = 0;
  const char *file = "";

  BugchkAllocator(int l, const char *f) noexcept : line(l), file(f) {}
  template <class U>
  BugchkAllocator(const BugchkAllocator<U> &o) noexcept : line(o.line), file(o.file) {}

  T *allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void *p = bugchk_malloc(n * sizeof(T), line, file);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, std::size_t) noexcept {
    if (p != nullptr) bugchk_free(p, line, file);
  }
  template <class U>
  bool operator==(const BugchkAllocator<U> &) const noexcept {
    return true;
  }
};
#define BUGCHK_ALLOCATOR(T) BugchkAllocator<T>(__LINE__, LOG_TAG)
