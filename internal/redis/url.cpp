// The Redis URL: redis://[user[:password]@]host[:port][/db].

#include <charconv>
#include <string>

#include <boost/url/parse.hpp>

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
  o.host = parsed->encoded_host().empty() ? std::string("localhost") : std::string(parsed->host_address());
  if (parsed->has_port()) {
    std::string_view p = parsed->port();
    int port = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) {
      return Fail("invalid port \"" + std::string(p) + "\"");
    }
    o.port = static_cast<std::uint16_t>(port);
  }
  if (parsed->has_userinfo()) {
    o.username = parsed->user();
    o.password = parsed->password();
  }
  std::string path = parsed->path();
  if (!path.empty() && path != "/") {
    std::string_view db = std::string_view(path).substr(1);
    int n = 0;
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), n);
    if (db.empty() || ec != std::errc() || end != db.data() + db.size() || n < 0) {
      return Fail("invalid database number: \"" + std::string(db) + "\"");
    }
    o.db = n;
  }
  return o;
}

}  // namespace orvanta::redis
