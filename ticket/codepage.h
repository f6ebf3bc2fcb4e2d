#pragma once

// The character sets a receipt printer can be switched to, and the conversion of task texts into one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::ticket {

/// A code page the agent can print in.
enum class CodePage { kPC437, kPC850, kPC858, kWPC1252 };

/// The code page of a `-codepage` name ("PC437", "PC850", "PC858", "WPC1252"; letter case ignored).
std::optional<CodePage> CodePageByName(std::string_view name);

/// The number that ESC t selects the code page with.
std::uint8_t EscPosTable(CodePage page);

/// `utf8` as bytes of `page`: control characters (below 0x20, and 0x7F) are removed, so that a text
/// cannot carry a command to the printer; a character the page lacks, and a byte that is not valid
/// UTF-8, print as "?".
std::string Encode(std::string_view utf8, CodePage page);

/// True when `Encode` would print every character of `utf8` as itself: the text is valid UTF-8 and
/// the page has each of its characters (control characters, which are dropped, count as had).
bool CanEncode(std::string_view utf8, CodePage page);

/// The character that `byte` prints as in `page`; U+FFFD for a byte the page leaves undefined.
char32_t CharacterOf(unsigned char byte, CodePage page);

/// The code points of `utf8`; a byte that is not valid UTF-8 becomes U+FFFD.
std::u32string DecodeUTF8(std::string_view utf8);

/// `text` as UTF-8.
std::string EncodeUTF8(std::u32string_view text);

}  // namespace orvanta::ticket
