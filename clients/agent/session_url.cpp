/*
 * Builds the ws or wss URL of the agent's session from its options and finds the proxy to reach it
 * through. BuildSessionURL checks the server URL, merges the identity and the credential into its
 * query, and fills a SessionURL with the parts a connection needs and a copy with masked secrets.
 * ProxyFor then takes that result, reads the proxy variables through the given Environment and
 * tests the exceptions against its Host and Port. Both give a bad URL back as an error text; an
 * empty optional from ProxyFor means a direct connection.
 */
#include "clients/agent/session_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace orvanta::agent {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kMask = "xxxxx";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded key or value decoded ("+" is a blank); nullopt for a malformed escape.
std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must be present: "%4" at the end of the text is malformed. For "%2B" the
      // digits give 2 * 16 + 11 = 43, a plus sign.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The parameters of a query in key order, each key's values in their order. Pairs that do not
// decode, and pairs holding ";" (which some servers take as a separator), are dropped.
using Query = std::map<std::string, std::vector<std::string>>;

Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    // The extra 1 removes the "&" as well; the last pair has none, so min keeps the count within
    // the text.
    raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair, value;
    // Only the first "=" splits, so "a=b=c" has the value "b=c". A pair without one gets an empty
    // value and is written back as "key=".
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = FormDecode(key);
    auto v = FormDecode(value);
    if (!k || !v) continue;
    q[std::move(*k)].push_back(std::move(*v));
  }
  return q;
}

// Pairs come out in the map's order, not in that of the original URL: "b=2&a=1" becomes "a=1&b=2".
std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      out += FormEncode(key);
      out.push_back('=');
      out += FormEncode(value);
    }
  }
  return out;
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

// ---------------------------------------------------------------------------------------------
// NO_PROXY

struct Address {
  int family = 0;  // AF_INET or AF_INET6; 0 when the text is no address
  // An IPv4 address fills the first 4 bytes and leaves the others zero, so whole arrays can be
  // compared.
  std::array<unsigned char, 16> bytes{};
};

Address ParseAddress(const std::string& text) {
  Address a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
  }
  return a;
}

// Compares whole bytes, then the high bits of the last one: for 20 bits, two full bytes and a
// third under the mask 0xF0. With 0 bits any two addresses match. `bits` must not exceed the 128
// that the arrays hold.
bool PrefixEqual(const Address& a, const Address& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" and "[v6]:port"; port is empty when the entry has none.
void SplitHostPort(std::string_view entry, std::string& host, std::string& port) {
  host = std::string(entry);
  port.clear();
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = std::string(entry.substr(1, close - 1));
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = std::string(entry.substr(close + 2));
    return;
  }
  auto colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(':') == colon) {  // exactly one colon: host:port
    host = std::string(entry.substr(0, colon));
    port = std::string(entry.substr(colon + 1));
  }
}

// Whether one NO_PROXY entry covers host (lower case) and port. Entries are "*", an address, a
// CIDR block, or a domain: "example.com" covers it and its subdomains, ".example.com" and
// "*.example.com" only its subdomains; any but a CIDR block may end in ":port".
bool Covers(std::string_view entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  // A host name is not looked up: its family stays 0, so it matches no address and no CIDR block.
  const Address host_addr = ParseAddress(host);
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    const Address net = ParseAddress(std::string(entry.substr(0, slash)));
    int bits = -1;
    const std::string len(entry.substr(slash + 1));
    // Digits only, and at most three of them, so stoi cannot throw; otherwise bits stays -1 and
    // the entry covers nothing.
    if (!len.empty() && len.find_first_not_of("0123456789") == std::string::npos && len.size() <= 3) bits = std::stoi(len);
    const int max_bits = net.family == AF_INET ? 32 : 128;
    return net.family != 0 && net.family == host_addr.family && bits >= 0 && bits <= max_bits &&
           PrefixEqual(net, host_addr, bits);
  }
  std::string e_host, e_port;
  SplitHostPort(entry, e_host, e_port);
  // An entry without a port covers the host on every port.
  if (!e_port.empty() && e_port != port) return false;
  if (const Address a = ParseAddress(e_host); a.family != 0) {
    // Comparing the parsed bytes makes different spellings of one address equal, such as "::1" and
    // "0:0:0:0:0:0:0:1".
    return a.family == host_addr.family && a.bytes == host_addr.bytes;
  }
  // Dropping the star turns "*.example.com" into ".example.com", so both forms share the suffix
  // test below.
  if (e_host.starts_with("*.")) e_host.erase(0, 1);
  if (e_host.ends_with('.')) e_host.pop_back();
  if (e_host.empty()) return false;
  if (e_host.starts_with('.')) return host.ends_with(e_host);
  // The added dot keeps "example.com" from covering "myexample.com", which merely ends in the same
  // letters.
  return host == e_host || host.ends_with("." + e_host);
}

bool Bypassed(std::string_view no_proxy, const std::string& host, const std::string& port) {
  // Host and entries are both put in lower case, because Covers compares them byte by byte.
  const std::string h = Lower(host);
  while (!no_proxy.empty()) {
    std::string_view entry = no_proxy.substr(0, no_proxy.find(','));
    no_proxy.remove_prefix(std::min(no_proxy.size(), entry.size() + 1));
    const std::string e = Lower(TrimBlanks(entry));
    if (!e.empty() && Covers(e, h, port)) return true;
  }
  return false;
}

// A port that the URL grammar let through (digits only) but that no TCP port has.
bool PortInRange(std::string_view port) {
  // Two texts of five digits compare as their numbers do, so no conversion is needed; a shorter
  // one is below the limit anyway.
  return port.size() <= 5 && (port.size() < 5 || port <= "65535");
}

// An empty variable counts as unset, so the lower-case name is tried then too.
std::string FirstSet(const Environment& env, const char* upper, const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

}  // namespace

std::string FormEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Unsigned, because a negative char from 0x80 up would give a negative index into kHex after
    // the shift.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    // Three bytes make 24 bits, cut into four groups of 6 from the top; each group is at most 63
    // and so fits the alphabet.
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  // One byte left over gives two characters and "==", two give three characters and "=". "M"
  // (0x4D) splits into 19 and 16, which makes "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63]};
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string ProcessEnvironment(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::expected<SessionURL, std::string> BuildSessionURL(const Options& opts) {
  auto parsed = urls::parse_uri(opts.Server);
  if (!parsed) return std::unexpected(fmt::format("invalid server url: {}", parsed.error().message()));
  // The parse result is only a view into opts.Server; this copy owns its text and can be edited.
  urls::url u(*parsed);
  const std::string scheme = Lower(u.scheme());
  if (scheme != "ws" && scheme != "wss") {
    return std::unexpected(fmt::format("invalid server url: scheme \"{}\" is neither ws nor wss", std::string_view(u.scheme())));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected("invalid server url: missing host");
  u.set_scheme(scheme);
  u.remove_fragment();

  Query q = ParseQuery(u.has_query() ? std::string_view(u.encoded_query()) : std::string_view());
  // Assigning a new list replaces any values the server URL already had under this key, so the
  // options win. Other keys of the URL are kept.
  if (!opts.Restaurant.empty()) q["restaurant_id"] = {opts.Restaurant};
  if (!opts.Branch.empty()) q["branch_id"] = {opts.Branch};
  q["printer_id"] = {opts.Printer};
  // The token option is used only when there is no API key. The server URL may itself bring either
  // parameter, which is why the masking below goes through both names.
  if (!opts.APIKey.empty()) {
    q["branch_api_key"] = {opts.APIKey};
  } else {
    q["token"] = {opts.Token};
  }

  SessionURL out;
  out.Secure = scheme == "wss";
  out.Host = u.host_address();
  out.Port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (out.Secure ? "443" : "80");
  if (!PortInRange(out.Port)) return std::unexpected("invalid server url: port out of range");
  out.HostHeader = u.encoded_host_and_port();
  if (u.has_userinfo()) out.Authorization = BasicAuthorization(u.user(), u.password());

  const std::string query = EncodeQuery(q);
  u.set_encoded_query(query);
  // Has to be copied before the masking below, which edits the same `u` and `q`; the same holds
  // for Target.
  out.Text = u.buffer();
  const std::string path(u.encoded_path());
  // A request target must start with a slash, so an empty path becomes "/". The query is never
  // empty, as printer_id is always set.
  out.Target = (path.empty() ? "/" : path) + "?" + query;

  for (const char* secret : {"token", "branch_api_key"}) {
    // A key can have several values, and each of them is masked.
    if (auto it = q.find(secret); it != q.end()) std::fill(it->second.begin(), it->second.end(), std::string(kMask));
  }
  u.set_encoded_query(EncodeQuery(q));
  if (u.has_password()) u.set_password(kMask);
  out.Redacted = u.buffer();
  return out;
}

std::expected<std::optional<ProxyURL>, std::string> ProxyFor(const SessionURL& url, const Environment& env) {
  // A wss session looks at the HTTPS variables and a ws session at the HTTP ones; neither falls
  // back to the other pair.
  std::string text = url.Secure ? FirstSet(env, "HTTPS_PROXY", "https_proxy") : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (text.empty()) return std::nullopt;
  if (Bypassed(FirstSet(env, "NO_PROXY", "no_proxy"), url.Host, url.Port)) return std::nullopt;
  // "host:port" without a scheme means an HTTP proxy.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // `parsed` points into `text`, so `text` must stay unchanged from here on.
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("invalid proxy url: {}", parsed.error().message()));
  if (Lower(parsed->scheme()) != "http") {
    return std::unexpected(fmt::format("proxy scheme \"{}\" not supported (only http)", std::string_view(parsed->scheme())));
  }
  if (parsed->encoded_host().empty()) return std::unexpected("invalid proxy url: missing host");
  ProxyURL p;
  p.Host = parsed->host_address();
  p.Port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  if (!PortInRange(p.Port)) return std::unexpected("invalid proxy url: port out of range");
  if (parsed->has_userinfo()) p.Authorization = BasicAuthorization(parsed->user(), parsed->password());
  // Only the host and the port are kept here; the user name and password go into Authorization
  // alone.
  p.Redacted = parsed->encoded_host_and_port();
  return p;
}

}  // namespace orvanta::agent
