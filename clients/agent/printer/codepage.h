#pragma once

// The character sets a receipt printer can be switched to, and the conversion of task texts into one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::agent::printer {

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

}  // namespace orvanta::agent::printer
