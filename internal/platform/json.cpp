/*
 * Turns JSON text into boost::json values and back, and moves single values between those and C++
 * types. Both parse functions apply the same depth limit and refuse numbers that overflow to
 * infinity. Writing has two routes: build a value and pass it to EncodeJSON, or append text
 * directly with AppendJSONText; both end in AppendString, which does the escaping. Reading goes
 * through the DecodeField overloads, which on a mismatch return an error naming the dotted path of
 * the field. Invalid UTF-8 gets through parsing and is replaced only when a string is decoded or
 * written.
 */
#include "internal/platform/json.h"
#include "internal/platform/strings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace orvanta::platform {
namespace {

namespace bj = boost::json;

// As deep as documents may nest; deeper ones are refused rather than risking the stack.
constexpr std::size_t kMaxDepth = 10000;

// Length of the valid UTF-8 sequence starting at s[i], or 0 if it is invalid (overlong forms,
// surrogates and code points above U+10FFFF are invalid). cp receives the code point.
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) cannot start a sequence, and neither can 0xF8 and above.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; without this check the loop below would
  // read past the view.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point for each length catches overlong forms: C0 AF decodes to 0x2F, which
  // is below 0x80, so it is refused. ED A0 80 decodes to 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next is tried as a fresh start. E2 82 41 therefore gives
      // two U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes are valid on their own, so plain text gets through without a call to DecodeUTF8.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A number too large for a double parses as infinity, which has no JSON form; refuse it.
bool HasNonFiniteNumber(const bj::value& root) {
  // An explicit stack on the heap replaces recursion, so deep nesting uses no call stack here. The
  // pointers stay good because the tree is not changed during the walk.
  std::vector<const bj::value*> stack{&root};
  while (!stack.empty()) {
    const bj::value* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case bj::kind::double_:
        if (!std::isfinite(v->get_double())) return true;
        break;
      case bj::kind::array:
        for (const bj::value& e : v->get_array()) stack.push_back(&e);
        break;
      case bj::kind::object:
        for (const auto& kv : v->get_object()) stack.push_back(&kv.value());
        break;
      default:
        break;
    }
  }
  return false;
}

// Names the kind found for error messages. The three numeric kinds share one name, since JSON text
// has only one sort of number.
std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

// The path is a chain from the innermost field out to its parents, so keys are gathered leaf first
// and written in reverse: city, address, user becomes "user.address.city". A null path gives an
// empty string.
std::string RenderPath(const json_detail::Path* path) {
  std::vector<std::string_view> keys;
  for (; path != nullptr; path = path->Parent) keys.push_back(path->Key);
  std::string out;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty()) out.push_back('.');
    out.append(*it);
  }
  return out;
}


}  // namespace

// The text must hold exactly one value: anything but white space after it is a syntax error, so
// `{"a":1} x` fails here while ParseFirstJSON accepts it.
Result<boost::json::value> ParseJSON(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  // Invalid UTF-8 inside strings is taken as it comes; decoding and writing replace it with U+FFFD.
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, bj::storage_ptr(), opts);
  if (ec) return Fail(Error::WithCause(fmt::format("json: {}", ec.message()), Error(kJSONSyntaxError)));
  if (HasNonFiniteNumber(v)) {
    return Fail(Error::WithCause("json: number out of range", Error(kJSONSyntaxError)));
  }
  return v;
}

Result<boost::json::value> ParseFirstJSON(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  bj::parser p(bj::storage_ptr(), opts);
  boost::system::error_code ec;
  // write_some takes the buffer as the whole input and stops at the end of the first complete value;
  // what follows is not looked at.
  p.write_some(text.data(), text.size(), ec);
  // This check has to come before release, which needs a complete value; empty or truncated text
  // ends here.
  if (ec) return Fail(Error::WithCause(fmt::format("json: {}", ec.message()), Error(kJSONSyntaxError)));
  bj::value v = p.release();
  if (HasNonFiniteNumber(v)) {
    return Fail(Error::WithCause("json: number out of range", Error(kJSONSyntaxError)));
  }
  return v;
}

namespace {

// Bytes that cannot go out as they are: control characters, quote, backslash, the HTML-sensitive
// <, > and &, and every non-ASCII byte (checked as UTF-8).
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  // Marking a byte only takes it out of the fast path in AppendString. Valid non-ASCII text is
  // still written unescaped, after its sequence has been decoded.
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

// A JSON string with every escape the writer promises: the standard ones (quote, backslash, control
// characters), "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, and each
// byte of invalid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes that need nothing go out in one piece.
    std::size_t j = i;
    while (j < s.size() && !kEscaped[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    // The run may have reached the end of the string, where there is no byte left to look at.
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028) {
      // U+2028 and U+2029 are legal inside JSON strings, but older JavaScript treats them as line
      // ends within a string literal.
      out += "\\u2028";
      i += n;
    } else if (cp == 0x2029) {
      out += "\\u2029";
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

// Recurses once per nesting level, so stack use grows with the depth of the value; kMaxDepth
// bounds that for parsed values. Object keys get the same escaping as string values.
void AppendValue(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
    case bj::kind::uint64: {
      // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters
      // each, so to_chars cannot run out of room and ec needs no check.
      char buf[24];
      auto [end, ec] = v.is_int64() ? std::to_chars(buf, buf + sizeof buf, v.get_int64())
                                    : std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, end);
      return;
    }
    case bj::kind::double_:
      // Boost writes a double in exponent form, 1.0 as 1E0, so it parses back as a double and not
      // as an integer.
      out += bj::serialize(v);
      return;
    case bj::kind::string:
      AppendString(out, std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, std::string_view(kv.key().data(), kv.key().size()));
        out.push_back(':');
        AppendValue(out, kv.value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string EncodeJSON(const boost::json::value& v) {
  // Written in one pass, straight from the value.
  std::string out;
  out.reserve(256);
  AppendValue(out, v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

boost::json::value ToJSONValue(std::string_view s) { return bj::value(bj::string_view(s.data(), s.size())); }

// The length is found by scanning for the terminating zero, so the pointer must not be null.
boost::json::value ToJSONValue(const char* s) { return ToJSONValue(std::string_view(s)); }

boost::json::value ToJSONValue(std::int64_t n) { return bj::value(n); }

boost::json::value ToJSONValue(const Time& t) { return ToJSONValue(std::string_view(FormatRFC3339(t))); }

boost::json::value ToJSONValue(const boost::json::value& v) { return v; }

// Members are added in the map's sorted key order. Invalid UTF-8 is kept as it is here and
// replaced when the value is encoded.
boost::json::value ToJSONValue(const std::map<std::string, std::string>& m) {
  bj::object obj;
  obj.reserve(m.size());
  for (const auto& [k, v] : m) obj.emplace(k, ToJSONValue(std::string_view(v)));
  return obj;
}

// The AppendJSONText overloads add one value at the end of `out` and leave what is there alone;
// commas and keys between values are up to the caller.
void AppendJSONText(std::string& out, std::string_view s) { AppendString(out, s); }

void AppendJSONText(std::string& out, const char* s) { AppendString(out, s); }

void AppendJSONText(std::string& out, std::int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void AppendJSONText(std::string& out, const Time& t) {
  // The text is digits, '-', ':', 'T', '.', 'Z' and '+' only: nothing to escape.
  out.push_back('"');
  AppendRFC3339(out, t);
  out.push_back('"');
}

void AppendJSONText(std::string& out, const boost::json::value& v) { AppendValue(out, v); }

// Gives the same text as encoding ToJSONValue(m), without building the intermediate object.
void AppendJSONText(std::string& out, const std::map<std::string, std::string>& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, k);
    out.push_back(':');
    AppendString(out, v);
  }
  out.push_back('}');
}

ObjectWriter::ObjectWriter() { obj_.reserve(16); }

// Hands the members over and leaves an empty object behind, so a second Build without new members
// gives {}.
boost::json::value ObjectWriter::Build() { return bj::value(std::exchange(obj_, bj::object())); }

// ---------------------------------------------------------------------------------------------
// Reading

const boost::json::value* ObjectReader::Find(std::string_view key) const {
  const bj::string_view k(key.data(), key.size());
  if (const bj::value* exact = obj_.if_contains(k)) return exact;
  const bj::value* found = nullptr;
  // Reached only without an exact match. The loop runs to the end on purpose, so the last key that
  // matches ignoring ASCII case wins: with "ID" then "Id", looking up "id" finds the value of
  // "Id".
  for (const auto& kv : obj_) {
    if (EqualFoldASCII(std::string_view(kv.key().data(), kv.key().size()), key)) found = &kv.value();
  }
  return found;
}

void ObjectReader::Fail(Error e) {
  // The first error is kept and later ones are dropped.
  if (!error_.has_value()) error_ = std::move(e);
}

Status ObjectReader::TakeStatus() {
  if (!error_.has_value()) return {};
  Error e = std::move(*error_);
  // A moved-from optional still counts as holding a value, so without the reset the next call
  // would report an error again.
  error_.reset();
  // Qualified because the member Fail hides the namespace function of that name.
  return platform::Fail(std::move(e));
}

namespace json_detail {

// A null path means the value being decoded is the top-level one. A number found at a.b where a
// string is expected reads "json: cannot decode number into field a.b of type string".
Error TypeError(const boost::json::value& v, const Path* path, std::string_view type) {
  std::string msg = path == nullptr
                        ? fmt::format("json: cannot decode {} into value of type {}", KindName(v), type)
                        : fmt::format("json: cannot decode {} into field {} of type {}", KindName(v),
                                      RenderPath(path), type);
  return Error::WithCause(std::move(msg), Error(kJSONTypeError));
}

// Null is refused like any other kind that is not a string, and `out` keeps its old content on
// failure.
Status DecodeField(const boost::json::value& v, std::string& out, const Path* path) {
  const bj::string* s = v.if_string();
  if (s == nullptr) return Fail(TypeError(v, path, "string"));
  const std::string_view sv(s->data(), s->size());
  out = IsValidUTF8(sv) ? std::string(sv) : ValidUTF8(sv);
  return {};
}

Status DecodeField(const boost::json::value& v, std::int64_t& out, const Path* path) {
  // Only an integer written without fraction or exponent that fits int64 is an int64;
  // boost::json keeps larger ones as uint64 or double.
  if (!v.is_int64()) return Fail(TypeError(v, path, "int64"));
  // So 7 is accepted, while 7.0 (a double) and 9223372036854775808 (a uint64) have been refused
  // above.
  out = v.get_int64();
  return {};
}

Status DecodeField(const boost::json::value& v, bool& out, const Path* path) {
  if (!v.is_bool()) return Fail(TypeError(v, path, "bool"));
  out = v.get_bool();
  return {};
}

Status DecodeField(const boost::json::value& v, Time& out, const Path* path) {
  const bj::string* s = v.if_string();
  if (s == nullptr) return Fail(TypeError(v, path, "time"));
  Result<Time> t = ParseRFC3339(std::string_view(s->data(), s->size()));
  // Text that is not a valid time carries the same kJSONTypeError as a value of the wrong kind,
  // with the parser's own message added.
  if (!t) {
    const std::string where = path == nullptr ? "value" : "field " + RenderPath(path);
    return Fail(Error::WithCause(fmt::format("json: cannot decode time into {}: {}", where, t.error().Message()),
                                 Error(kJSONTypeError)));
  }
  out = *t;
  return {};
}

// Takes any kind, null included, so it cannot fail and has no use for the path.
Status DecodeField(const boost::json::value& v, boost::json::value& out, const Path*) {
  out = v;
  return {};
}

Status DecodeField(const boost::json::value& v, std::map<std::string, std::string>& out, const Path* path) {
  const bj::object* obj = v.if_object();
  if (obj == nullptr) return Fail(TypeError(v, path, "map"));
  // Entries are collected in a local map, so a failure halfway leaves `out` untouched.
  std::map<std::string, std::string> m;
  for (const auto& kv : *obj) {
    std::string value;
    // A null entry becomes an empty string, although the string overload would refuse it.
    if (!kv.value().is_null()) {
      // This link lives on the stack for one entry only; that is enough because an error renders
      // the path to text before the call returns.
      const Path here{path, std::string_view(kv.key().data(), kv.key().size())};
      if (Status st = DecodeField(kv.value(), value, &here); !st) return st;
    }
    // Different raw keys can become equal once repaired, such as the single bytes FF and FE, which
    // both turn into U+FFFD; the later entry then replaces the earlier one.
    m.insert_or_assign(ValidUTF8(std::string_view(kv.key().data(), kv.key().size())), std::move(value));
  }
  out = std::move(m);
  return {};
}

}  // namespace json_detail

}  // namespace orvanta::platform
