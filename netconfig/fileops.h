// File handling of the configuration tool: unique temporary files, plain
// copies, the lock that serialises rewrites of the registry file and the safe
// replacement of the registry file and saved copies.
//
// Every function here that fails has already said why on standard error
// (report.h); the callers only stop.
#pragma once
#include <cstddef>
#include <cstdio>

namespace tool {

// A temporary file made from the tool's template with mkstemp, removed when
// the object goes out of scope, whichever way the command ends.
class TempFile {
 public:
  TempFile();  // reports when the file can't be made
  ~TempFile();
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  bool ok() const { return file_ != nullptr; }
  const char *path() const { return path_; }
  FILE *file() { return file_; }
  // Writes `text` to the file; false (reported) when that fails.
  bool write(const char *text);
  // Pushes what was written to the file; false when anything failed.
  bool flush();

 private:
  char path_[64];
  FILE *file_ = nullptr;
  bool created_ = false;
};

// The exclusive lock of the registry file, taken on a lock file beside it
// (the registry file itself is replaced by rename, so a lock on it would
// not outlive a rewrite).  Held from acquire() until the object goes out of
// scope; every command that rewrites the registry file holds it from its
// first read of the file to its rename.
class RegistryLock {
 public:
  RegistryLock() = default;
  ~RegistryLock();
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
  // Waits until no other run holds the lock.  False when the lock file
  // can't be opened or locked.
  bool acquire();

 private:
  int fd_ = -1;
};

// Closes a stream that was only read: nothing can be lost there, so a
// failure of fclose is not looked at.
inline void close_input(FILE *in) { (void)std::fclose(in); }

enum class CopyResult { kDone, kNoSource, kFailed };

// Appends the bytes of the file at `src` to the temporary file.  kNoSource
// only when `src` does not exist; kFailed when it exists but can't be read
// (permission, a link loop, a folder, a read error) or the copy can't be
// written.
CopyResult append_file(const char *src, TempFile &dst);

// Follows symbolic links from `path` (a link chain, relative or absolute) and
// stores the final name in `out`.  A missing final name is kept as it is.
// False (errno set) when the chain is too long or a name doesn't fit.
bool resolve_links(const char *path, char *out, std::size_t size);

// Changes one line in place before it is written (the line keeps its end).
using LineEdit = void (*)(char *line, const void *context);

enum class ReplaceMode { kCopy, kSqueezeRepeats };

// Writes the file `target` anew from the content of `source`: every line is
// passed through `edit` (when given) and, with kSqueezeRepeats, each run of
// adjacent identical lines becomes one line.  The new content is written to a
// unique file beside the real target (symbolic links resolved), flushed to
// disk and renamed over it, so the target is either the old file or the new
// one, never a partly written one.  False (target unchanged) when `source`
// can't be read, missing included, or the new file can't be written
// completely.
bool replace_file(const char *source, const char *target, ReplaceMode mode, LineEdit edit = nullptr,
                  const void *context = nullptr);

}  // namespace tool
