// The Redis URL, redis://[user[:password]@]host[:port][/db], and lists of host:port addresses.

#include <limits>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "internal/platform/parse.h"
#include "internal/platform/strings.h"
#include "internal/redis/conn.h"

namespace orvanta::redis {

using platform::Fail;
using platform::Result;

Result<Options> ParseURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(parsed.error().message());
  Options o;
  std::string scheme(parsed->scheme());
  if (scheme != "redis") return Fail("invalid URL scheme: " + scheme);
  // host_address() gives an IPv6 host without its brackets, the form Endpoint::Text() adds them
  // back to.
  o.Host = parsed->encoded_host().empty() ? std::string("localhost") : std::string(parsed->host_address());
  if (parsed->has_port()) {
    std::string_view p = parsed->port();
    // The bound of 65535 is what makes the narrowing to uint16_t below lossless; port 0 is refused
    // separately.
    const std::optional<std::uint64_t> port = platform::ParseUint64(p, 65535);
    if (!port || *port == 0) return Fail("invalid port \"" + std::string(p) + "\"");
    o.Port = static_cast<std::uint16_t>(*port);
  }
  if (parsed->has_userinfo()) {
    // user() and password() return the percent-decoded text, so `%40` in the URL arrives here as
    // `@`.
    o.Username = parsed->user();
    o.Password = parsed->password();
  }
  std::string path = parsed->path();
  if (!path.empty() && path != "/") {
    // Drops the leading slash, so `/5` selects database 5. A bare `/` counts as no database, and
    // `/5/x` is refused because the whole remainder has to be a number.
    std::string_view db = std::string_view(path).substr(1);
    const std::optional<std::int64_t> n = platform::ParseInt64(db);
    if (!n || *n < 0 || *n > std::numeric_limits<int>::max()) {
      return Fail("invalid database number: \"" + std::string(db) + "\"");
    }
    o.DB = static_cast<int>(*n);
  }
  return o;
}

// The reverse of ParseEndpoints for one address: a colon in the host marks IPv6, so `::1` with
// port 6379 becomes `[::1]:6379`.
std::string Endpoint::Text() const {
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + std::to_string(Port);
  return Host + ":" + std::to_string(Port);
}

// Empty entries are skipped, so `a:1, ,b:2,` gives two endpoints and an empty list gives an empty
// vector, not an error. The first bad entry fails the whole list.
Result<std::vector<Endpoint>> ParseEndpoints(std::string_view list) {
  std::vector<Endpoint> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = platform::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    std::string_view host;
    std::string_view port;
    if (entry.starts_with('[')) {
      // For `[::1]:6379` the bracket closes at 4, so the host is the 3 characters from 1 and the
      // port starts at 6. Without `]:` both views stay empty and the check below refuses the
      // entry.
      const std::size_t close = entry.find(']');
      if (close != std::string_view::npos && entry.substr(close + 1).starts_with(':')) {
        host = entry.substr(1, close - 1);
        port = entry.substr(close + 2);
      }
    } else if (const std::size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) host = {};  // an IPv6 address needs its brackets
    }
    const std::optional<std::uint64_t> p = platform::ParseUint64(port, 65535);
    if (host.empty() || !p || *p == 0) return Fail("invalid address \"" + std::string(entry) + "\": want host:port");
    out.push_back(Endpoint{std::string(host), static_cast<std::uint16_t>(*p)});
  }
  return out;
}

}  // namespace orvanta::redis
