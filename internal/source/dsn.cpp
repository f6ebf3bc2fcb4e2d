/*
 * Turns a MySQL data source name of the form [user[:password]@][net[(addr)]]/dbname[?params] into
 * a DSN. ParseDSN cuts the text at its last slash, takes credentials and network from the left
 * side, and the database name and parameters from the right. Defaults for network and address are
 * filled in only afterwards, and splitHostPort runs last because it reads the final Addr. The
 * first failing step ends the parse with its error, so a caller never receives a half-filled DSN.
 */
#include "internal/source/dsn.h"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/parse.h"

namespace orvanta::source {

namespace {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

constexpr unsigned kDefaultPort = 3306;
constexpr std::string_view kDefaultTCPAddr = "127.0.0.1:3306";
constexpr std::string_view kDefaultSocket = "/tmp/mysql.sock";

// Returns -1 for a character that is no hex digit, which lets queryUnescape treat a bad digit and
// a truncated escape alike.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string unescaping: "%XX" is a byte, "+" a blank.
Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text, so a trailing "%4" is an error. "%2C" gives 2 * 16 +
      // 12 = 44, a comma.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Only these spellings count; anything else, an empty value included, is an error rather than a
// silent false.
Result<bool> readBool(std::string_view key, std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return Fail(fmt::format("invalid bool value for {}: {}", key, v));
}

// Applies the pairs from left to right, so a repeated key keeps its last value. Keys are matched
// as written, without unescaping, and the first bad value stops the loop.
Status parseParams(DSN& cfg, std::string_view params) {
  while (true) {
    auto amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) {
      std::string key(kv.substr(0, eq));
      std::string_view raw = kv.substr(eq + 1);
      // Booleans and durations are read from the raw text, not unescaped, so a "+" before a
      // duration stays a sign instead of becoming a blank.
      auto boolInto = [&](bool& field) -> Status {
        auto b = readBool(key, raw);
        if (!b) return Fail(b.error());
        field = *b;
        return {};
      };
      auto durationInto = [&](std::chrono::nanoseconds& field) -> Status {
        auto d = ParseDuration(raw);
        if (!d) return Fail(Error::Wrap(fmt::format("invalid {} value", key), d.error()));
        field = *d;
        return {};
      };
      Status st;
      if (key == "parseTime") {
        st = boolInto(cfg.ParseTime);
      } else if (key == "checkConnLiveness") {
        st = boolInto(cfg.CheckConnLiveness);
      } else if (key == "clientFoundRows") {
        st = boolInto(cfg.ClientFoundRows);
      } else if (key == "allowNativePasswords") {
        st = boolInto(cfg.AllowNativePasswords);
      } else if (key == "timeout") {
        st = durationInto(cfg.Timeout);
      } else if (key == "readTimeout") {
        st = durationInto(cfg.ReadTimeout);
      } else if (key == "writeTimeout") {
        st = durationInto(cfg.WriteTimeout);
      } else if (key == "maxAllowedPacket") {
        const std::optional<std::int64_t> n = platform::ParseInt64(raw);
        if (!n) return Fail(fmt::format("invalid maxAllowedPacket value: {}", raw));
        cfg.MaxAllowedPacket = *n;
      } else if (key == "charset") {
        auto v = queryUnescape(raw);
        if (!v) return Fail(v.error());
        // A list keeps only its first entry: "utf8mb4,utf8" gives "utf8mb4". The cut comes after
        // unescaping, so "%2C" separates entries too; without a comma the whole value is kept.
        cfg.Charset = v->substr(0, v->find(','));
      } else if (key == "collation") {
        auto v = queryUnescape(raw);
        if (!v) return Fail(v.error());
        cfg.Collation = *v;
      } else {
        // An unknown key is no error: it is kept in Params with its value unescaped.
        auto v = queryUnescape(raw);
        if (!v) return Fail(v.error());
        cfg.Params[key] = *v;
      }
      if (!st) return st;
    }
    // A piece without "=" carries nothing and is skipped.
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return {};
}

// Splits "host:port", "[v6]:port", "host" or "[v6]" into its parts.
Status splitHostPort(DSN& cfg) {
  std::string_view addr = cfg.Addr;
  std::string_view host = addr;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:3307"
  // gives host "::1" and port 3307. Without them the last colon is taken as the port's.
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("invalid address {}: missing ']'", addr));
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Fail(fmt::format("invalid address {}", addr));
      port = rest.substr(1);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  cfg.Host = std::string(host);
  cfg.Port = kDefaultPort;
  if (!port.empty()) {
    const std::optional<std::uint64_t> p = platform::ParseUint64(port, 65535);
    if (!p || *p == 0) return Fail(fmt::format("invalid port in address {}", addr));
    cfg.Port = static_cast<unsigned>(*p);
  }
  if (cfg.Host.empty()) cfg.Host = "127.0.0.1";
  return {};
}

}  // namespace

// Sums number-and-unit pairs, each converted to nanoseconds: "1h30m" is 3600e9 + 1800e9, and
// "1.5s" is 1.5e9. Every number needs a unit, except that a lone "0", signed or not, is accepted.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(fmt::format("invalid duration \"{}\"", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // A lone "." reaches this point without a digit and is refused, while ".5s" and "5.s" both
    // pass.
    if (!digits) return invalid();
    // The unit runs up to the next digit or dot, so in "1m30s" it is "m" and the loop resumes at
    // "30s".
    std::size_t u = i;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double ns = 0;
    if (unit == "ns") {
      // The two byte sequences are the UTF-8 forms of the micro sign and the Greek letter mu,
      // which look the same.
      ns = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      ns = 1e3L;
    } else if (unit == "ms") {
      ns = 1e6L;
    } else if (unit == "s") {
      ns = 1e9L;
    } else if (unit == "m") {
      ns = 60e9L;
    } else if (unit == "h") {
      ns = 3600e9L;
    } else {
      return invalid();
    }
    total += value * ns;
    // Checked after every pair, before the conversion to a 64-bit integer, which could not hold a
    // larger total.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // Rounding to the nearest nanosecond absorbs the small errors of decimal fractions. The sign is
  // applied last, so both directions share one limit.
  auto n = static_cast<std::int64_t>(std::llround(total));
  return std::chrono::nanoseconds{negative ? -n : n};
}

Result<DSN> ParseDSN(std::string_view dsn) {
  DSN cfg;
  // The database name follows the last '/', since the password and a socket path may hold slashes.
  auto slash = dsn.rfind('/');
  // An empty string is accepted and leaves everything to the defaults; any other text needs the
  // slash, even with no database name after it.
  if (slash == std::string_view::npos) {
    if (!dsn.empty()) return Fail("invalid DSN: missing the slash separating the database name");
  } else {
    std::string_view left = dsn.substr(0, slash);
    std::string_view netAddr = left;
    // The last "@" ends the credentials and the first ":" splits them, so a password may hold both
    // characters but a user name no colon: "app:p:w@x@tcp(db)/" gives user "app" and password
    // "p:w@x".
    if (auto at = left.rfind('@'); at != std::string_view::npos) {
      std::string_view userInfo = left.substr(0, at);
      auto colon = userInfo.find(':');
      cfg.User = std::string(userInfo.substr(0, colon));
      if (colon != std::string_view::npos) cfg.Password = std::string(userInfo.substr(colon + 1));
      netAddr = left.substr(at + 1);
    }
    if (auto open = netAddr.find('('); open != std::string_view::npos) {
      if (!netAddr.ends_with(')')) {
        // A ")" before the end usually means the last slash was inside a parameter: in
        // "tcp(h)/db?loc=Europe/Paris" the cut falls after "Europe". Such a slash must be written
        // "%2F".
        if (netAddr.substr(open + 1).find(')') != std::string_view::npos) {
          return Fail("invalid DSN: did you forget to escape a param value?");
        }
        return Fail("invalid DSN: network address not terminated (missing closing brace)");
      }
      // Drops both parentheses: "tcp(db:3307)" has 12 characters with "(" at 3, leaving 12 - 3 - 2
      // = 7 for "db:3307".
      cfg.Addr = std::string(netAddr.substr(open + 1, netAddr.size() - open - 2));
      cfg.Net = std::string(netAddr.substr(0, open));
    } else {
      cfg.Net = std::string(netAddr);
    }

    std::string_view rest = dsn.substr(slash + 1);
    auto q = rest.find('?');
    cfg.DBName = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) {
      if (auto st = parseParams(cfg, rest.substr(q + 1)); !st) return Fail(st.error());
    }
  }

  if (cfg.Net.empty()) cfg.Net = "tcp";
  // For a socket, Addr is a path and is not split, so Host and Port are not set here.
  if (cfg.Net == "unix") {
    if (cfg.Addr.empty()) cfg.Addr = std::string(kDefaultSocket);
    cfg.Socket = cfg.Addr;
  } else if (cfg.Net == "tcp" || cfg.Net == "tcp4" || cfg.Net == "tcp6") {
    if (cfg.Addr.empty()) cfg.Addr = std::string(kDefaultTCPAddr);
    if (auto st = splitHostPort(cfg); !st) return Fail(st.error());
  } else {
    return Fail(fmt::format("invalid DSN: unsupported network '{}'", cfg.Net));
  }
  return cfg;
}

}  // namespace orvanta::source
