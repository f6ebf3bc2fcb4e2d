// The Redis URL: redis://[user[:password]@]host[:port][/db].

#include <limits>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "internal/platform/parse.h"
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
  // An empty host means localhost, and host_address() gives an IPv6 host without its brackets, the
  // form the resolver takes.
  o.Host = parsed->encoded_host().empty() ? std::string("localhost") : std::string(parsed->host_address());
  if (parsed->has_port()) {
    std::string_view p = parsed->port();
    // Zero is within the parser's limit but cannot be dialled, so it is refused separately.
    // Without a port, the default in Options stays.
    const std::optional<std::uint64_t> port = platform::ParseUint64(p, 65535);
    if (!port || *port == 0) return Fail("invalid port \"" + std::string(p) + "\"");
    o.Port = static_cast<std::uint16_t>(*port);
  }
  if (parsed->has_userinfo()) {
    o.Username = parsed->user();
    o.Password = parsed->password();
  }
  std::string path = parsed->path();
  // "/3" selects database 3, while no path or a bare "/" keeps the default.
  if (!path.empty() && path != "/") {
    std::string_view db = std::string_view(path).substr(1);
    const std::optional<std::int64_t> n = platform::ParseInt64(db);
    if (!n || *n < 0 || *n > std::numeric_limits<int>::max()) {
      return Fail("invalid database number: \"" + std::string(db) + "\"");
    }
    o.DB = static_cast<int>(*n);
  }
  return o;
}

}  // namespace orvanta::redis
