// One-bit inversion at memory speed.  A block of 64 bytes a step through a
// generic vector: four NEON or SSE2 registers, one AVX-512 or two AVX2
// registers on x86-64 processors that have them (the loader picks the
// variant once, by the processor's features); unaligned loads and stores go
// through memcpy.  The tail goes byte by byte.
#include "job/scanline.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELMORA_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KELMORA_TSAN 1
#endif

// The variants are chosen by an ifunc resolver while the program is being
// relocated; under TSan that resolver would run before the sanitizer's
// runtime is ready, so a TSan build has the one plain variant.
#if defined(__x86_64__) && !defined(KELMORA_TSAN)
#define KELMORA_WIDE_VECTOR_VARIANTS __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KELMORA_WIDE_VECTOR_VARIANTS
#endif

namespace {

KELMORA_WIDE_VECTOR_VARIANTS
void invert_bytes(std::uint8_t *__restrict dst, const std::uint8_t *__restrict src, std::size_t n) {
  using Block = std::uint64_t __attribute__((vector_size(64)));
  std::size_t i = 0;
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    Block w;
    std::memcpy(&w, src + i, sizeof w);
    w = ~w;
    std::memcpy(dst + i, &w, sizeof w);
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(~src[i]);
}

}  // namespace

void scanline_invert(std::uint8_t *__restrict dst, const std::uint8_t *__restrict src, std::size_t n) {
  invert_bytes(dst, src, n);
}
