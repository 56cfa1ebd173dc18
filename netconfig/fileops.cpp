#include "fileops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "textutil.h"
#include "toolpaths.h"

namespace tool {

TempFile::TempFile() {
  copy_text(path_, sizeof path_, kTempTemplate);
  const int fd = mkstemp(path_);
  if (fd < 0) return;
  created_ = true;
  file_ = fdopen(fd, "w+");
  if (file_ == nullptr) close(fd);
}

TempFile::~TempFile() {
  if (file_ != nullptr) fclose(file_);
  if (created_) unlink(path_);
}

bool TempFile::flush() {
  return file_ != nullptr && fflush(file_) == 0 && ferror(file_) == 0;
}

bool TempFile::reset() {
  if (file_ == nullptr || fflush(file_) != 0) return false;
  rewind(file_);
  return ftruncate(fileno(file_), 0) == 0;
}

CopyResult append_file(const char *src, FILE *dst) {
  FILE *in = fopen(src, "rb");
  if (in == nullptr) return CopyResult::kNoSource;
  char buffer[4096];
  bool ok = true;
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (fwrite(buffer, 1, n, dst) != n) {
      ok = false;
      break;
    }
  }
  if (ferror(in)) ok = false;
  fclose(in);
  return ok ? CopyResult::kDone : CopyResult::kFailed;
}

bool resolve_links(const char *path, char *out, std::size_t size) {
  char current[4096];
  if (std::strlen(path) >= sizeof current) return false;
  copy_text(current, sizeof current, path);
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (lstat(current, &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (std::strlen(current) >= size) return false;
      copy_text(out, size, current);
      return true;
    }
    char link[4096];
    const ssize_t n = readlink(current, link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    if (link[0] == '/') {
      copy_text(current, sizeof current, link);
    } else {
      char *slash = std::strrchr(current, '/');
      const std::size_t dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(slash - current) + 1;
      if (dir_len + static_cast<std::size_t>(n) >= sizeof current) return false;
      std::memcpy(current + dir_len, link, static_cast<std::size_t>(n) + 1);
    }
  }
  return false;  // too many links (or a loop)
}

namespace {

// Strips the line end for comparing two lines.
std::size_t content_length(const char *line, std::size_t length) {
  if (length > 0 && line[length - 1] == '\n') --length;
  return length;
}

bool write_lines(FILE *in, FILE *out, ReplaceMode mode, LineEdit edit, const void *context) {
  char *line = nullptr;
  std::size_t capacity = 0;
  char *previous = nullptr;
  std::size_t previous_len = 0;
  bool have_previous = false;
  bool ok = true;
  ssize_t got;
  while ((got = getline(&line, &capacity, in)) >= 0) {
    std::size_t len = static_cast<std::size_t>(got);  // a plain copy keeps every byte
    if (edit != nullptr) {
      edit(line, context);
      len = std::strlen(line);
    }
    const std::size_t cmp = content_length(line, len);
    if (mode == ReplaceMode::kSqueezeRepeats && have_previous && cmp == previous_len &&
        std::memcmp(line, previous, cmp) == 0)
      continue;
    if (fwrite(line, 1, len, out) != len) {
      ok = false;
      break;
    }
    if (mode == ReplaceMode::kSqueezeRepeats) {
      char *copy = static_cast<char *>(std::realloc(previous, cmp + 1));
      if (copy == nullptr) {
        ok = false;
        break;
      }
      previous = copy;
      std::memcpy(previous, line, cmp);
      previous[cmp] = '\0';
      previous_len = cmp;
      have_previous = true;
    }
  }
  if (ferror(in)) ok = false;
  std::free(line);
  std::free(previous);
  return ok;
}

}  // namespace

bool replace_file(const char *source, const char *target, ReplaceMode mode, LineEdit edit, const void *context) {
  char real_target[4096];
  if (!resolve_links(target, real_target, sizeof real_target)) return false;

  // The new file lies in the target's own directory, so rename() replaces
  // the target in one step.
  char staging[4096 + 32];
  const char *slash = std::strrchr(real_target, '/');
  const int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - real_target) + 1;
  const char *base = real_target + dir_len;
  const int n = std::snprintf(staging, sizeof staging, "%.*s.%s.XXXXXX", dir_len, real_target, base);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof staging) return false;

  FILE *in = fopen(source, "rb");
  if (in == nullptr) return false;

  const int fd = mkstemp(staging);
  if (fd < 0) {
    fclose(in);
    return false;
  }
  FILE *out = fdopen(fd, "wb");
  if (out == nullptr) {
    close(fd);
    unlink(staging);
    fclose(in);
    return false;
  }

  bool ok = write_lines(in, out, mode, edit, context);
  fclose(in);

  // Keep the old file's permissions and owner; a new registry file is
  // readable by everybody, as the backend runs as any user.
  struct stat st;
  if (stat(real_target, &st) == 0) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* keep our own owner */ }
    if (fchmod(fd, st.st_mode & 07777) != 0) ok = false;
  } else if (fchmod(fd, 0644) != 0) {
    ok = false;
  }

  if (fflush(out) != 0 || ferror(out) != 0) ok = false;
  if (ok && fsync(fd) != 0) ok = false;
  if (fclose(out) != 0) ok = false;
  if (ok && rename(staging, real_target) != 0) ok = false;
  if (!ok) unlink(staging);
  return ok;
}

}  // namespace tool
