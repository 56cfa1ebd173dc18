/*
 * Gives the tool its file handling. A commands's usual order is to take the RegistryLock, make a
 * TempFile, fill it with append_file and write(), call flush(), and then replace_file over the
 * target. replace_file copies lines through write_lines into a staging file beside the real
 * target, sets its owner and mode, syncs it and renames it into place. Each failure is reported
 * once, through report_file_failure, where it happens.
 */
#include "fileops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "report.h"
#include "textutil.h"
#include "toolpaths.h"

namespace tool {

TempFile::TempFile() {
  copy_text(path_, sizeof path_, kTempTemplate);
  const int fd = mkstemp(path_);
  if (fd < 0) {
    report_file_failure("cannot create temporary file", kTempTemplate, errno);
    return;
  }
  // Set right after mkstemp, so the destructor removes the file even when fdopen fails and file_
  // stays null.
  created_ = true;
  file_ = fdopen(fd, "w+");
  if (file_ == nullptr) {
    report_file_failure("cannot open temporary file", path_, errno);
    close(fd);
  }
}

TempFile::~TempFile() {
  // What the file holds was checked by flush() before it was used; the file
  // goes away here, so closing it can lose nothing.
  if (file_ != nullptr) (void)fclose(file_);
  if (created_) unlink(path_);
}

bool TempFile::write(const char *text) {
  if (file_ == nullptr) return false;
  if (fputs(text, file_) >= 0) return true;
  // A failed stdio call may leave errno at 0, so EIO is reported instead and the message never
  // names success.
  report_file_failure("cannot write temporary file", path_, errno != 0 ? errno : EIO);
  return false;
}

bool TempFile::flush() {
  if (file_ == nullptr) return false;
  // ferror also catches an earlier failed write whose error flag is still set, which a successful
  // fflush alone would hide.
  if (fflush(file_) == 0 && ferror(file_) == 0) return true;
  report_file_failure("cannot write temporary file", path_, errno != 0 ? errno : EIO);
  return false;
}

RegistryLock::~RegistryLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor releases the lock
}

bool RegistryLock::acquire() {
  // O_NOFOLLOW makes a symbolic link at the lock path fail to open rather than be followed.
  fd_ = open(kRegistryLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    // A lock file that exists can be locked without being writable (a
    // read-only folder): the command then fails where it writes, with the
    // reason named there.
    const int error = errno;
    fd_ = open(kRegistryLockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
      report_file_failure("cannot lock", kRegistryLockPath, error);
      return false;
    }
  }
  // flock blocks until the lock is free. On an error other than EINTR, fd_ is set to -1 so the
  // destructor does not close it a second time.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    report_file_failure("cannot lock", kRegistryLockPath, errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

CopyResult append_file(const char *src, TempFile &dst) {
  // Cleared so that the ENOENT test reads the error from this fopen only.
  errno = 0;
  FILE *in = fopen(src, "rb");
  if (in == nullptr) {
    if (errno == ENOENT) return CopyResult::kNoSource;
    report_file_failure("cannot read", src, errno);
    return CopyResult::kFailed;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    // dst.file() is used without a check, so the caller must have seen dst.ok() first.
    if (fwrite(buffer, 1, n, dst.file()) != n) {
      report_file_failure("cannot write temporary file", dst.path(), errno);
      close_input(in);
      return CopyResult::kFailed;
    }
  }
  // A folder opens, and fails at its first read.
  if (ferror(in)) {
    report_file_failure("cannot read", src, errno != 0 ? errno : EIO);
    close_input(in);
    return CopyResult::kFailed;
  }
  close_input(in);
  return CopyResult::kDone;
}

bool resolve_links(const char *path, char *out, std::size_t size) {
  char current[4096];
  if (std::strlen(path) >= sizeof current) {
    errno = ENAMETOOLONG;
    return false;
  }
  copy_text(current, sizeof current, path);
  // At most 40 hops. For example, "/etc/a/reg.cfg" linking to "../b.cfg" becomes
  // "/etc/a/../b.cfg". A name that lstat can't find ends the walk and is returned as it is.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (lstat(current, &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (std::strlen(current) >= size) {
        errno = ENAMETOOLONG;
        return false;
      }
      copy_text(out, size, current);
      return true;
    }
    char link[4096];
    // readlink does not terminate its result, so one byte is held back for the NUL.
    const ssize_t n = readlink(current, link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    if (link[0] == '/') {
      copy_text(current, sizeof current, link);
    } else {
      char *slash = std::strrchr(current, '/');
      // dir_len counts up to and including the last slash. The relative link replaces only the
      // final component.
      const std::size_t dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(slash - current) + 1;
      if (dir_len + static_cast<std::size_t>(n) >= sizeof current) {
        errno = ENAMETOOLONG;
        return false;
      }
      std::memcpy(current + dir_len, link, static_cast<std::size_t>(n) + 1);
    }
  }
  errno = ELOOP;  // too many links (or a loop)
  return false;
}

namespace {

// Strips the line end for comparing two lines.
std::size_t content_length(const char *line, std::size_t length) {
  if (length > 0 && line[length - 1] == '\n') --length;
  return length;
}

enum class LinesResult { kDone, kReadFailed, kWriteFailed };

// previous keeps its own copy because getline reuses the line buffer. After an edit, len is
// recounted with strlen, so bytes after an edited-in NUL are dropped.
LinesResult write_lines(FILE *in, FILE *out, ReplaceMode mode, LineEdit edit, const void *context) {
  char *line = nullptr;
  std::size_t capacity = 0;
  char *previous = nullptr;
  std::size_t previous_len = 0;
  bool have_previous = false;
  LinesResult result = LinesResult::kDone;
  ssize_t got;
  errno = 0;
  while ((got = getline(&line, &capacity, in)) >= 0) {
    std::size_t len = static_cast<std::size_t>(got);  // a plain copy keeps every byte
    if (edit != nullptr) {
      edit(line, context);
      len = std::strlen(line);
    }
    const std::size_t cmp = content_length(line, len);
    // Line ends are left out of the comparison, so "a\n" followed by a final "a" with no line end
    // counts as a repeat and is dropped.
    if (mode == ReplaceMode::kSqueezeRepeats && have_previous && cmp == previous_len &&
        std::memcmp(line, previous, cmp) == 0)
      continue;
    if (fwrite(line, 1, len, out) != len) {
      result = LinesResult::kWriteFailed;
      break;
    }
    if (mode == ReplaceMode::kSqueezeRepeats) {
      // A failed allocation here is reported as a write failure.
      char *copy = static_cast<char *>(std::realloc(previous, cmp + 1));
      if (copy == nullptr) {
        result = LinesResult::kWriteFailed;
        break;
      }
      previous = copy;
      std::memcpy(previous, line, cmp);
      previous[cmp] = '\0';
      previous_len = cmp;
      have_previous = true;
    }
  }
  if (result == LinesResult::kDone && ferror(in)) result = LinesResult::kReadFailed;
  // errno is restored after the frees so the caller reads the error of the failed read or write.
  const int error = errno;
  std::free(line);
  std::free(previous);
  errno = error;
  return result;
}

}  // namespace

bool replace_file(const char *source, const char *target, ReplaceMode mode, LineEdit edit, const void *context) {
  char real_target[4096];
  if (!resolve_links(target, real_target, sizeof real_target)) {
    report_file_failure("cannot follow the links of", target, errno);
    return false;
  }

  // The new file lies in the target's own directory, so rename() replaces
  // the target in one step.
  char staging[4096 + 32];
  const char *slash = std::strrchr(real_target, '/');
  const int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - real_target) + 1;
  const char *base = real_target + dir_len;
  // "/etc/x/reg.cfg" gives "/etc/x/.reg.cfg.XXXXXX". A target with no slash gives
  // ".reg.cfg.XXXXXX" in the current directory.
  const int n = std::snprintf(staging, sizeof staging, "%.*s.%s.XXXXXX", dir_len, real_target, base);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof staging) {
    report_file_failure("cannot write", real_target, ENAMETOOLONG);
    return false;
  }

  // The source is opened before the staging file exists, so a missing source leaves nothing to
  // clean up.
  FILE *in = fopen(source, "rb");
  if (in == nullptr) {
    report_file_failure("cannot read", source, errno);
    return false;
  }

  const int fd = mkstemp(staging);
  if (fd < 0) {
    report_file_failure("cannot write", real_target, errno);
    close_input(in);
    return false;
  }
  FILE *out = fdopen(fd, "wb");
  if (out == nullptr) {
    report_file_failure("cannot write", real_target, errno);
    close(fd);
    unlink(staging);
    close_input(in);
    return false;
  }

  // Only the first failure is told; errno is taken right after it.
  int error = 0;
  const char *failed_what = "cannot write";
  const char *failed_path = real_target;
  switch (write_lines(in, out, mode, edit, context)) {
    case LinesResult::kDone:
      break;
    case LinesResult::kReadFailed:
      error = errno != 0 ? errno : EIO;
      failed_what = "cannot read";
      failed_path = source;
      break;
    case LinesResult::kWriteFailed:
      error = errno != 0 ? errno : EIO;
      break;
  }
  close_input(in);

  // Keep the old file's permissions and owner; a new registry file is
  // readable by everybody, as the backend runs as any user.
  struct stat st;
  if (error == 0) {
    if (stat(real_target, &st) == 0) {
      // When fchown fails, the file keeps the tool's own owner and the command goes on.
      if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* keep our own owner */
      }
      // 07777 keeps the permission, setuid and sticky bits and drops the file-type bits.
      if (fchmod(fd, st.st_mode & 07777) != 0) error = errno;
    } else if (fchmod(fd, 0644) != 0) {
      error = errno;
    }
  }
  if ((fflush(out) != 0 || ferror(out) != 0) && error == 0) error = errno != 0 ? errno : EIO;
  // fsync comes before rename, so the rename can't put in place a file whose data has not reached
  // the disk.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (fclose(out) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error == 0 && rename(staging, real_target) != 0) {
    error = errno;
    failed_what = "cannot replace";
  }
  // On every failure the staging file is removed and the target is left as it was.
  if (error != 0) {
    unlink(staging);
    report_file_failure(failed_what, failed_path, error);
    return false;
  }
  return true;
}

}  // namespace tool
