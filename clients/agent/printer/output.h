#pragma once

// Where tickets go: a printer's raw TCP port or a device (or plain file) path.

#include <expected>
#include <string>
#include <string_view>

namespace orvanta::agent::printer {

/// A parsed `-output` value.
struct OutputTarget {
  enum class Kind { kTcp, kFile };
  Kind Type = Kind::kTcp;
  std::string Host;  // kTcp: a name or address, without brackets
  std::string Port;  // kTcp: 9100 when the URL names none
  std::string Path;  // kFile: an absolute path
};

/// The port printers listen on for raw ESC/POS.
inline constexpr std::string_view kRawPrintPort = "9100";

/// Reads "tcp://host[:port]" (an IPv6 address in brackets) or "file:///absolute/path"; the error
/// says what is wrong.
std::expected<OutputTarget, std::string> ParseOutput(std::string_view url);

}  // namespace orvanta::agent::printer
