/*
 * Trims Unicode white space from UTF-8 text and handles ASCII letter case for the rest of the
 * platform code. Trimming decodes one code point at a time from each end and stops at the first
 * that is not a space or does not decode, so malformed bytes stay in the text.
 */
#include "internal/platform/strings.h"

#include <cstdint>

namespace orvanta::platform {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 when the bytes are not valid UTF-8.
std::size_t DecodeAt(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Drops the length marker from the lead byte. For e2 80 83 the mask 0x0f leaves 2, and two
  // rounds of six bits give U+2003.
  cp = c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  return len;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f:
    case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    std::size_t n = DecodeAt(s, start, cp);
    if (n == 0 || !IsSpace(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<std::uint8_t>(s[begin]) & 0xc0) == 0x80 && end - begin < 4) --begin;
    char32_t cp = 0;
    std::size_t n = DecodeAt(s, begin, cp);
    // The decoded length must reach exactly to end. A space followed by a stray 0x80 decodes as
    // one byte out of two, so trimming stops there.
    if (n != end - begin || !IsSpace(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes settle it and b[i] stays in range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace orvanta::platform
