/*
 * Holds the text handling behind requests and replies, and the router that uses it. Mux::Serve is
 * where the parts meet: it cleans the decoded path, answers with a redirect if that changed
 * anything, and otherwise looks up a handler and awaits its reply. Handle fills two tables, one
 * for exact paths and one for subtrees kept longest first, and Match relies on that order. Query
 * strings stay raw until QueryValues decodes them.
 */
#include "internal/platform/http.h"

#include <algorithm>

#include "internal/platform/strings.h"

namespace orvanta::platform::http {

// The view points into the stored field, so it must not be used after the fields change.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

// The new field goes to the end, whatever position the old ones had.
void Headers::Set(std::string_view name, std::string_view value) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query, '+' also stands for a blank.
std::optional<std::string> Unescape(std::string_view raw, bool query) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must be present: "%4" gives 2 >= 2 and fails, while "%41" passes and yields 4
      // * 16 + 1 = 65, the letter A.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (query && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Percent-encodes a decoded path for a Location header: only characters that are safe in a path
// stay as they are, so no decoded control character or blank reaches a header.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 gives table indexes from 0 to 15 below. A blank, 0x20,
  // becomes "%20", and a decoded "?" is escaped too, so it cannot start a query.
  for (unsigned char c : path) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (safe) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Quotes are escaped as well because Serve puts the result inside a quoted href attribute.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view raw) { return Unescape(raw, false); }

// Splits before decoding, so an escaped "&" or "=" stays part of its key or value. For key "a",
// "a=1&b=2&a=+x" gives "1" and " x".
std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> values;
  std::string_view rest = RawQuery;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // A pair with a raw ";" is dropped whole; the pairs around it still count.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    // A key without "=" has an empty value. A malformed escape drops this pair alone, so Query may
    // return a later value of the same key.
    auto v = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (v) values.push_back(std::move(*v));
  }
  return values;
}

std::string Request::Query(std::string_view key) const {
  auto values = QueryValues(key);
  return values.empty() ? std::string() : std::move(values.front());
}

Response TextError(int status, std::string_view message) {
  Response r;
  r.Status = status;
  r.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.Headers.Set("X-Content-Type-Options", "nosniff");
  r.Body.reserve(message.size() + 1);
  r.Body.append(message).push_back('\n');
  return r;
}

// Keeps a stack of segments that ".." pops; at the root there is nothing to pop and it is ignored.
// "/a/./b/../c/" leaves a and c and gives "/a/c/", "/a/b/.." gives "/a/", and an empty path gives
// "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : segments) out.append("/").append(seg);
  if (out.empty()) return "/";
  // A trailing slash survives cleaning, as does one implied by a final "." or "..".
  bool trailing = !path.empty() && (path.back() == '/' || path.ends_with("/.") || path.ends_with("/.."));
  if (trailing) out.push_back('/');
  return out;
}

void Mux::Handle(std::string pattern, Handler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    auto it = std::find_if(subtrees_.begin(), subtrees_.end(), [&](const auto& s) { return s.first == pattern; });
    if (it != subtrees_.end()) {
      // Replacing in place keeps the order, since the pattern's length is unchanged.
      it->second = std::move(handler);
      return;
    }
    subtrees_.emplace_back(std::move(pattern), std::move(handler));
    // Match takes the first prefix that fits, so longer patterns must come first: "/a/b" has to
    // meet "/a/" before "/".
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return;
  }
  exact_[std::move(pattern)] = std::move(handler);
}

// The pointer leads into the tables, and a later Handle may move subtree entries, so patterns
// should be registered before serving begins.
const Handler* Mux::Match(std::string_view path) const {
  // An exact pattern is never shorter than a subtree pattern that also matches the same path
  // ("/a" cannot be matched by the subtree "/a/"), so the exact match is the longest when present.
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [prefix, handler] : subtrees_) {
    if (path.starts_with(prefix)) return &handler;
  }
  return nullptr;
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& [pattern, handler] : exact_) out.push_back(pattern);
  for (const auto& [pattern, handler] : subtrees_) out.push_back(pattern);
  // The subtrees are ordered by length, so the joined list needs sorting by name.
  std::sort(out.begin(), out.end());
  return out;
}

boost::asio::awaitable<Response> Mux::Serve(Request& request) const {
  std::string clean = CleanPath(request.Path);
  // Checked before routing, so handlers see clean paths alone. The redirect does not loop:
  // "/x/../c d" is sent to "/c%20d", which decodes to "/c d" and is already clean.
  if (clean != request.Path) {
    Response r;
    r.Status = 301;
    std::string location = EscapePath(clean);
    // The query was never decoded, so it is passed on as it came and not escaped again.
    if (!request.RawQuery.empty()) location.append("?").append(request.RawQuery);
    r.Headers.Set("Location", location);
    r.Headers.Set("Content-Type", "text/html; charset=utf-8");
    r.Body = "<a href=\"" + EscapeHTML(location) + "\">Moved Permanently</a>.\n\n";
    co_return r;
  }
  const Handler* handler = Match(request.Path);
  if (handler == nullptr) co_return TextError(404, "404 page not found");
  co_return co_await (*handler)(request);
}

}  // namespace orvanta::platform::http
