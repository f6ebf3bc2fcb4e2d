#pragma once

// The agent's command line: single-dash options whose value follows as the next argument or after "=".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orvanta::agent {

/// The values of the command-line options, read once at start.
struct Options {
  std::string Server = "ws://127.0.0.1:8085/ws";  // -server
  std::string Token{};                            // -token
  std::string APIKey{};                           // -api-key
  std::string Restaurant = "1";                   // -restaurant
  std::string Branch = "101";                     // -branch
  std::string Printer = "kitchen";                // -printer
  std::string Name = "agent";                     // -name
  std::int64_t FailRate = 0;                      // -fail-rate
  std::int64_t IdleTimeout = 120;                 // -idle-timeout, seconds
  std::string Output{};                           // -output: where tickets print; empty: the log only
  std::string CodePage = "PC437";                 // -codepage
  bool Beep = false;                              // -beep
  std::string Ledger{};                           // -ledger: empty: orvanta-agent-<name>.ledger
  std::string Confirm = "auto";                   // -confirm: auto, on or off
  std::int64_t Paper = 80;                        // -paper: the roll's width in mm, 58 or 80
  std::string Logo{};                             // -logo: a PNG printed at the top of every ticket
  bool QRRaster = false;                          // -qr-raster: QR codes as images, for printers without the QR command
};

/// What the program does instead of running: print `text` (to standard output when the exit status
/// is 0, else to standard error) and end with `status`.
struct ParseExit {
  int status = 0;
  std::string text;
};

/// The listing of every option with its value kind, usage text and default.
std::string Usage(std::string_view program);

/// Reads the arguments after the program name. Parsing stops at the first argument that is not an
/// option (or after "--"); what follows is ignored.
std::variant<Options, ParseExit> ParseOptions(std::string_view program, std::span<const std::string_view> args);

}  // namespace orvanta::agent
