#pragma once
// What the fuzz targets share: a check that stops the run with the offending values (libFuzzer then
// saves the input), and a strict UTF-8 test for the properties that hold only for valid text.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvanta::fuzz {

[[noreturn]] inline void Failed(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "fuzz check failed: %s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

/// Stops the run when `ok` is false, printing `what` and the two values compared.
inline void Check(bool ok, const char* what, std::string_view a = {}, std::string_view b = {}) {
  if (!ok) Failed(what, a, b);
}

/// True for well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).
inline bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace orvanta::fuzz
