#include "internal/platform/uuid.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <sys/random.h>

namespace orvanta::platform {

std::string NewUUID() {
  // Bytes straight from the kernel's generator, fetched 256 identifiers' worth at a time per thread
  // (one system call instead of one per identifier); each byte is used once.
  thread_local std::array<std::uint8_t, 4096> pool{};
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    std::size_t got = 0;
    while (got < pool.size()) {
      ssize_t n = getrandom(pool.data() + got, pool.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("getrandom failed");  // cannot happen once the pool is seeded
      }
      got += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  std::array<std::uint8_t, 16> b{};
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), b.size(), b.begin());
  std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), b.size(), std::uint8_t{0});
  used += b.size();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace orvanta::platform
