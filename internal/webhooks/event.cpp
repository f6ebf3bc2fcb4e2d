/*
 * Prepares what a webhook delivery needs, from the configured endpoint list to the wait after a
 * failure. For one event, EventID and EventBody make the ID and the text, and Signature signs that
 * text through HexHMACSHA256. Nothing is kept between calls, so equal input gives equal output.
 */
#include "internal/webhooks/event.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace orvanta::webhooks {

namespace {

// Writes the high four bits of each byte first, so 0x3c becomes "3c".
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

platform::Error badURL(std::string_view url, std::string_view why) {
  return platform::Error(fmt::format("webhook url \"{}\": {}", url, why));
}

}  // namespace

platform::Result<std::vector<Target>> ParseTargets(std::string_view list) {
  std::vector<Target> targets;
  std::size_t start = 0;
  // The end counts as a separator too. For "a,b" start goes 0, 2, 4 and the loop ends; an empty
  // list or a trailing comma gives one more blank entry, which is skipped.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = platform::TrimSpace(list.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    // The absolute-URI grammar has no fragment, so an entry with "#..." fails here as well.
    auto parsed = boost::urls::parse_absolute_uri(item);
    if (!parsed) return platform::Fail(badURL(item, "not an absolute URL"));
    Target t;
    t.URL = std::string(item);
    const std::string scheme = platform::ToLowerASCII(parsed->scheme());
    if (scheme != "http" && scheme != "https") return platform::Fail(badURL(item, "scheme must be http or https"));
    if (parsed->has_userinfo()) return platform::Fail(badURL(item, "user information is not allowed"));
    t.TLS = scheme == "https";
    t.Host = parsed->host_address();
    if (t.Host.empty()) return platform::Fail(badURL(item, "host is required"));
    t.Port = parsed->has_port() ? std::string(parsed->port()) : (t.TLS ? "443" : "80");
    t.Path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) t.Path += "?" + std::string(parsed->encoded_query());
    targets.push_back(std::move(t));
  }
  return targets;
}

// The slash keeps "ab" with "c" apart from "a" with "bc". Only the first 16 of the 32 digest bytes
// are used.
std::string EventID(std::string_view streamKey, std::string_view entryID) {
  std::string input = std::string(streamKey) + "/" + std::string(entryID);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return "evt_" + hex(digest, 16);
}

std::string EventBody(std::string_view id, std::string_view type, std::string_view createdAtUTC,
                      std::string_view data) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(data, ec);
  // Valid JSON of another kind, such as an array or a number, also becomes {}, so "data" is an
  // object in every body.
  if (ec || !parsed.is_object()) parsed = boost::json::object();
  boost::json::object body;
  body["id"] = id;
  body["type"] = type;
  body["created_at_utc"] = createdAtUTC;
  body["data"] = std::move(parsed);
  return platform::EncodeJSON(body);
}

std::string HexHMACSHA256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &n);
  return hex(out, n);
}

// The time is signed along with the body: for 100 and "{}" the signed message is "100.{}". The
// body must be the exact text that is sent, as re-encoding it could change the signature.
std::string Signature(std::string_view secret, std::int64_t unixSeconds, std::string_view body) {
  const std::string t = std::to_string(unixSeconds);
  return "t=" + t + ",v1=" + HexHMACSHA256(secret, t + "." + std::string(body));
}

// A base of 100 ms gives a cap of 60 s and gives up after 8640 s. Zero or less falls back to 1 s.
RetrySchedule RetrySchedule::FromBase(std::chrono::milliseconds base) {
  if (base.count() <= 0) base = std::chrono::milliseconds(1000);
  return RetrySchedule{base, base * 600, base * 86400};
}

// With the defaults, failure 1 waits 1 s, failure 4 waits 8 s and failure 11 would wait 1024 s but
// is cut to 600 s. Doubling stops at the cap, so a large count cannot overflow.
std::chrono::milliseconds RetrySchedule::Delay(int failures) const {
  std::chrono::milliseconds d = Base;
  for (int i = 1; i < failures && d < Cap; ++i) d *= 2;
  return d < Cap ? d : Cap;
}

}  // namespace orvanta::webhooks
