#include "trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace sim {
namespace {

std::mutex trace_mutex;

// Writes all of `text`, retrying short writes.
void write_all(int fd, const std::string &text) {
  const char *p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

TraceLine trace_begin(const char *op) {
  TraceLine line = TraceLine::object();
  line["op"] = op;
  return line;
}

void trace_end(TraceLine &line, long long result) {
  try {
    line["result"] = result;
    // Device names come from outside; bytes that are not UTF-8 are replaced
    // rather than making the dump throw.
    std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    std::lock_guard<std::mutex> lock(trace_mutex);
    const char *path = std::getenv("KELMORA_SIM_TRACE");
    if (path == nullptr || *path == '\0') return;
    // Opened per line with O_APPEND: each line reaches the file whole and at
    // once, and a test may truncate or remove the file between calls.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "kelmora scan-core simulator: cannot open trace file %s: %s\n", path, std::strerror(errno));
      return;
    }
    write_all(fd, text);
    ::close(fd);
  } catch (...) {
    // Tracing must never take the caller down.
  }
}

std::string bounded_text(const char *field, std::size_t cap) {
  if (field == nullptr) return {};
  return std::string(field, ::strnlen(field, cap));
}

void trace_fields(TraceLine &line, std::span<const Field> fields, const void *record) {
  for (const Field &f : fields) {
    if (f.key == nullptr) continue;
    if (f.at.type == Type::Char) {
      line[f.key] = bounded_text(static_cast<const char *>(record) + f.at.offset, f.at.count);
    } else {
      line[f.key] = load(record, f.at, 0);
    }
  }
}

}  // namespace sim
