#pragma once
// The order database's data-source name, user[:password]@protocol(address)/dbname[?param=value&...],
// read into the settings the connector needs. Kept free of <mysql.h> so it can be tested on its own.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace orvanta::source {

/// A parsed data-source name.
struct DSN {
  std::string User;
  std::string Password;
  std::string Net = "tcp";  // "tcp" (also "tcp4", "tcp6") or "unix"
  std::string Addr;         // as written; defaulted when empty
  std::string DBName;

  // Where to connect, derived from Net and Addr: a socket path, or host and port.
  std::string Socket;
  std::string Host;
  unsigned Port = 0;

  bool ParseTime = false;
  bool CheckConnLiveness = true;
  bool ClientFoundRows = false;
  bool AllowNativePasswords = true;
  std::int64_t MaxAllowedPacket = 64 << 20;  // 0: take the server's value
  std::chrono::nanoseconds Timeout{0};       // connect (dial and handshake); 0: the pool's default
  std::chrono::nanoseconds ReadTimeout{0};   // 0: none
  std::chrono::nanoseconds WriteTimeout{0};  // 0: none
  std::string Charset;                       // first of the "charset" list; empty: utf8mb4
  std::string Collation;
  /// Parameters we do not act on, kept with their unescaped values. They are accepted, never applied.
  std::map<std::string, std::string> Params;
};

/// Parses a data-source name. The password may hold ':', '@', '/' and any other byte: the user part ends
/// at the last '@' before the last '/', the password starts after the first ':'. Unknown parameters are
/// accepted; a known one with a malformed value fails.
platform::Result<DSN> ParseDSN(std::string_view dsn);

/// Reads a duration the way the DSN writes it: decimal numbers with units ns, us, µs, ms, s, m, h ("1m30s",
/// "1.5s", "250ms"), an optional sign, or a bare "0".
platform::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace orvanta::source
