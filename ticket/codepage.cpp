/*
 * Converts between UTF-8, code points and the single bytes of a printer code page. Encode,
 * CanEncode and DecodeUTF8 walk their input through NextCodePoint, which moves the index on by at
 * least one byte per call, so their loops end on malformed input too. Values below 0x80 pass
 * without a table; the others are looked up in the 128 entries that UpperHalf picks, where
 * position b stands for byte 0x80 + b.
 */
#include "ticket/codepage.h"

#include <array>

#include "ticket/codepage_tables.h"

namespace orvanta::ticket {
namespace {

const std::array<char32_t, 128>& UpperHalf(CodePage page) {
  switch (page) {
    case CodePage::kPC850: return kPC850Upper;
    case CodePage::kPC858: return kPC858Upper;
    case CodePage::kWPC1252: return kWPC1252Upper;
    case CodePage::kPC437: break;
  }
  // PC437 leaves the switch by break and shares this return with any value that is not an
  // enumerator.
  return kPC437Upper;
}

// The next code point of `s` from `i` (advanced past it); nullopt for a byte that does not start a
// valid, shortest-form sequence (then `i` moves one byte on).
std::optional<char32_t> NextCodePoint(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // The high bits of the lead byte give the sequence length, the remaining ones the top bits of
  // the code point.
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    ++i;
    return std::nullopt;
  }
  // A sequence cut short by the end of the text is refused here, before the loop below reads past
  // it.
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so E2 41 gives one failure and then a proper "A".
      ++i;
      return std::nullopt;
    }
    // Six bits join per byte: E2 82 AC grows from 0x02 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by length, the smallest code point that needs so many bytes: C0 AF decodes to 0x2F,
  // below 0x80, and is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

}  // namespace

std::optional<CodePage> CodePageByName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "PC437") return CodePage::kPC437;
  if (upper == "PC850") return CodePage::kPC850;
  if (upper == "PC858") return CodePage::kPC858;
  if (upper == "WPC1252") return CodePage::kWPC1252;
  return std::nullopt;
}

std::uint8_t EscPosTable(CodePage page) {
  switch (page) {
    case CodePage::kPC850: return 2;
    case CodePage::kPC858: return 19;
    case CodePage::kWPC1252: return 16;
    case CodePage::kPC437: break;
  }
  return 0;
}

std::string Encode(std::string_view utf8, CodePage page) {
  const auto& upper = UpperHalf(page);
  std::string out;
  // Each code point yields at most one byte, so the result never outgrows the input.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::optional<char32_t> cp = NextCodePoint(utf8, i);
    if (!cp) {
      out.push_back('?');
      continue;
    }
    if (*cp < 0x20 || *cp == 0x7F) continue;  // a command byte in a text: dropped, never sent
    if (*cp < 0x80) {
      out.push_back(static_cast<char>(*cp));
      continue;
    }
    char mapped = '?';
    // Undefined entries hold 0 and cannot match, since the code point is at least 0x80 here.
    for (std::size_t b = 0; b < upper.size(); ++b) {
      if (upper[b] == *cp) {
        mapped = static_cast<char>(0x80 + b);
        break;
      }
    }
    out.push_back(mapped);
  }
  return out;
}

bool CanEncode(std::string_view utf8, CodePage page) {
  const auto& upper = UpperHalf(page);
  for (std::size_t i = 0; i < utf8.size();) {
    const std::optional<char32_t> cp = NextCodePoint(utf8, i);
    if (!cp) return false;
    if (*cp < 0x80) continue;
    bool found = false;
    for (char32_t c : upper) found = found || c == *cp;
    if (!found) return false;
  }
  return true;
}

char32_t CharacterOf(unsigned char byte, CodePage page) {
  if (byte < 0x80) return byte;
  const char32_t c = UpperHalf(page)[byte - 0x80];
  return c == 0 ? U'\uFFFD' : c;
}

std::u32string DecodeUTF8(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  // The loop has no increment of its own because NextCodePoint advances i.
  for (std::size_t i = 0; i < utf8.size();) out.push_back(NextCodePoint(utf8, i).value_or(U'\uFFFD'));
  return out;
}

std::string EncodeUTF8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace orvanta::ticket
