#pragma once

// The reading and writing rules for every JSON document the service handles.
//
// Writing: build a boost::json::value (ObjectWriter for records, ToJSONValue for fields) and
// serialize it with EncodeJSON, which is compact and escapes <, >, &, U+2028 and U+2029.
//
// Reading: ParseJSON accepts exactly one JSON value. A record is read through an ObjectReader by a
// `void Decode(ObjectReader&, Record&)` overload in the record's namespace, one line per field:
//
//   void Decode(ObjectReader& r, OrderItem& v) {
//     r.Field("name", v.Name).Field("quantity", v.Quantity).Field("category", v.Category);
//   }
//
// Field rules, the same for every record:
//   - the exact key wins; failing that, a key equal to it ignoring ASCII letter case, and if several
//     such keys exist the last one in the object (what a decoder that overwrites as it streams gives);
//   - a missing key or a JSON null leaves the field as it was (empty in a fresh record);
//   - keys the record does not read are ignored;
//   - a value of the wrong JSON type fails the whole decode. An int64 field takes only a JSON integer
//     within the int64 range: 1.0, 1e2 and 9223372036854775808 all fail;
//   - inside a list a null element is an empty element; inside a map a null value is "".
// A top-level JSON null decodes to an empty record.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace orvanta::platform {

/// Kind of the error ParseJSON gives for text that is not exactly one JSON value.
inline constexpr ErrorKind kJSONSyntaxError{"json: syntax error"};
/// Kind of the error a decode gives for a value that does not fit its field.
inline constexpr ErrorKind kJSONTypeError{"json: type mismatch"};

/// Parses exactly one JSON value (surrounding whitespace allowed); errors are of kind kJSONSyntaxError.
Result<boost::json::value> ParseJSON(std::string_view text);

/// Parses the first JSON value of the text and ignores whatever follows it, as a request body is read.
Result<boost::json::value> ParseFirstJSON(std::string_view text);

/// Compact serialization with <, >, & written as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029,
/// and invalid UTF-8 in strings replaced by \ufffd.
std::string EncodeJSON(const boost::json::value& v);

// ---------------------------------------------------------------------------------------------
// Writing

/// A record that can be written: `boost::json::value ToJSON(const T&)` found by argument-dependent lookup.
template <class T>
concept JSONEncodableRecord = requires(const T& v) {
  { ToJSON(v) } -> std::convertible_to<boost::json::value>;
};

/// A JSON string.
boost::json::value ToJSONValue(std::string_view s);
/// A JSON string.
boost::json::value ToJSONValue(const char* s);
/// A JSON integer.
boost::json::value ToJSONValue(std::int64_t n);
/// A JSON boolean (only for bool itself, so pointers and integers never turn into booleans).
template <std::same_as<bool> B>
boost::json::value ToJSONValue(B b) {
  return boost::json::value(static_cast<bool>(b));
}
/// A time, written as FormatRFC3339 writes it.
boost::json::value ToJSONValue(const Time& t);
/// A value kept as it is.
boost::json::value ToJSONValue(const boost::json::value& v);
/// A mapping, written as an object of strings.
boost::json::value ToJSONValue(const std::map<std::string, std::string>& m);
/// A list, always written as an array ([] when empty).
template <class T>
boost::json::value ToJSONValue(const std::vector<T>& list);
/// null when absent (a list never set is written as null), else the value.
template <class T>
boost::json::value ToJSONValue(const std::optional<T>& v);
/// A record, via its ToJSON.
template <JSONEncodableRecord T>
boost::json::value ToJSONValue(const T& record);

/// The omission rules both object writers share; `Derived` writes a field with `Field`.
template <class Derived>
class FieldRules {
 public:
  /// Writes key only when s is non-empty.
  Derived& FieldUnlessEmpty(std::string_view key, const std::string& s) {
    if (!s.empty()) self().Field(key, s);
    return self();
  }
  /// Writes key only when v holds a value.
  template <class T>
  Derived& FieldIfPresent(std::string_view key, const std::optional<T>& v) {
    if (v.has_value()) self().Field(key, *v);
    return self();
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

/// Builds a JSON object whose keys are written in the order they are added.
class ObjectWriter : public FieldRules<ObjectWriter> {
 public:
  ObjectWriter();
  /// Writes key with the JSON form of v.
  template <class T>
  ObjectWriter& Field(std::string_view key, const T& v) {
    obj_.insert_or_assign(key, ToJSONValue(v));
    return *this;
  }
  /// The object built so far; the writer is left empty.
  boost::json::value Build();

 private:
  boost::json::object obj_;
};

/// EncodeJSON of the JSON form of v (a record, list, string, ...).
template <class T>
std::string EncodeJSONOf(const T& v) {
  return EncodeJSON(ToJSONValue(v));
}

// Writing text directly: the same JSON as EncodeJSON(ToJSONValue(v)), without building a value
// first. For the records on hot paths: each gives `void AppendJSON(std::string&, const T&)`, found by
// argument-dependent lookup, from the same field list as its ToJSON.

void AppendJSONText(std::string& out, std::string_view s);
void AppendJSONText(std::string& out, const char* s);
void AppendJSONText(std::string& out, std::int64_t n);
template <std::same_as<bool> B>
void AppendJSONText(std::string& out, B b) {
  out += b ? "true" : "false";
}
void AppendJSONText(std::string& out, const Time& t);
void AppendJSONText(std::string& out, const boost::json::value& v);
void AppendJSONText(std::string& out, const std::map<std::string, std::string>& m);
template <class T>
  requires requires(std::string& o, const T& t) { AppendJSON(o, t); }
void AppendJSONText(std::string& out, const T& record);
template <class T>
void AppendJSONText(std::string& out, const std::optional<T>& v);
template <class T>
void AppendJSONText(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJSONText(out, list[i]);
  }
  out.push_back(']');
}
template <class T>
void AppendJSONText(std::string& out, const std::optional<T>& v) {
  if (!v.has_value()) {
    out += "null";
    return;
  }
  AppendJSONText(out, *v);
}
template <class T>
  requires requires(std::string& o, const T& t) { AppendJSON(o, t); }
void AppendJSONText(std::string& out, const T& record) {
  AppendJSON(out, record);
}

/// ObjectWriter's counterpart that writes text: keys in the order they are added.
class TextObjectWriter : public FieldRules<TextObjectWriter> {
 public:
  explicit TextObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  template <class T>
  TextObjectWriter& Field(std::string_view key, const T& v) {
    Key(key);
    AppendJSONText(out_, v);
    return *this;
  }
  /// Ends the object.
  void Close() { out_.push_back('}'); }

 private:
  // Keys are the code's own field names (letters, digits and '_'), so they go out as they are.
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":", 2);
  }
  std::string& out_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------------------------
// Reading

class ObjectReader;

namespace json_detail {

/// Where a value sits, from the document root; rendered only when an error is reported.
struct Path {
  const Path* Parent = nullptr;
  std::string_view Key;
};

/// "json: cannot decode <json kind> into field <path> of type <type>".
Error TypeError(const boost::json::value& v, const Path* path, std::string_view type);

// Each DecodeField receives a non-null value.
Status DecodeField(const boost::json::value& v, std::string& out, const Path* path);
Status DecodeField(const boost::json::value& v, std::int64_t& out, const Path* path);
Status DecodeField(const boost::json::value& v, bool& out, const Path* path);
Status DecodeField(const boost::json::value& v, Time& out, const Path* path);
Status DecodeField(const boost::json::value& v, boost::json::value& out, const Path* path);
Status DecodeField(const boost::json::value& v, std::map<std::string, std::string>& out, const Path* path);
template <class T>
Status DecodeField(const boost::json::value& v, std::vector<T>& out, const Path* path);
template <class T>
Status DecodeField(const boost::json::value& v, std::optional<T>& out, const Path* path);
template <class T>
  requires requires(ObjectReader& r, T& t) { Decode(r, t); }
Status DecodeField(const boost::json::value& v, T& out, const Path* path);

}  // namespace json_detail

/// Reads the fields of one JSON object into a record; the first failure stops it and is kept.
class ObjectReader {
 public:
  /// path is where obj sits in the document (null for the root).
  ObjectReader(const boost::json::object& obj, const json_detail::Path* path) : obj_(obj), path_(path) {}

  /// Fills out from key under the field rules above; does nothing once a field has failed.
  template <class T>
  ObjectReader& Field(std::string_view key, T& out) {
    if (error_.has_value()) return *this;
    const boost::json::value* v = Find(key);
    if (v == nullptr || v->is_null()) return *this;
    const json_detail::Path here{path_, key};
    if (Status st = json_detail::DecodeField(*v, out, &here); !st) error_ = std::move(st).error();
    return *this;
  }

  /// The value for key: the exact key, else the last key equal to it ignoring ASCII case; null if none.
  const boost::json::value* Find(std::string_view key) const;
  /// Makes the decode fail with e, unless it already failed (for a record's own checks).
  void Fail(Error e);
  /// True while no field has failed.
  bool Ok() const { return !error_.has_value(); }
  /// The outcome: success, or the first failure.
  Status TakeStatus();

 private:
  const boost::json::object& obj_;
  const json_detail::Path* path_;
  std::optional<Error> error_;
};

/// A record that can be read: `void Decode(ObjectReader&, T&)` found by argument-dependent lookup.
template <class T>
concept JSONDecodableRecord = requires(ObjectReader& r, T& v) { Decode(r, v); };

/// Decodes v into out under the field rules; a null v leaves out as it was.
template <class T>
Status DecodeValue(const boost::json::value& v, T& out) {
  if (v.is_null()) return {};
  return json_detail::DecodeField(v, out, nullptr);
}

/// Parses text and decodes it into a fresh T; a top-level null gives an empty T.
template <class T>
Result<T> DecodeJSON(std::string_view text) {
  Result<boost::json::value> v = ParseJSON(text);
  if (!v) return Fail(std::move(v).error());
  T out{};
  if (Status st = DecodeValue(*v, out); !st) return Fail(std::move(st).error());
  return out;
}

/// Like DecodeJSON, but only the first JSON value of the text counts (a request body).
template <class T>
Result<T> DecodeFirstJSON(std::string_view text) {
  Result<boost::json::value> v = ParseFirstJSON(text);
  if (!v) return Fail(std::move(v).error());
  T out{};
  if (Status st = DecodeValue(*v, out); !st) return Fail(std::move(st).error());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Template definitions

template <class T>
boost::json::value ToJSONValue(const std::vector<T>& list) {
  boost::json::array arr;
  arr.reserve(list.size());
  for (const T& item : list) arr.push_back(ToJSONValue(item));
  return arr;
}

template <class T>
boost::json::value ToJSONValue(const std::optional<T>& v) {
  if (!v.has_value()) return nullptr;
  return ToJSONValue(*v);
}

template <JSONEncodableRecord T>
boost::json::value ToJSONValue(const T& record) {
  return ToJSON(record);
}

namespace json_detail {

template <class T>
Status DecodeField(const boost::json::value& v, std::vector<T>& out, const Path* path) {
  const boost::json::array* arr = v.if_array();
  if (arr == nullptr) return Fail(TypeError(v, path, "list"));
  std::vector<T> items(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const boost::json::value& elem = (*arr)[i];
    if (elem.is_null()) continue;
    if (Status st = DecodeField(elem, items[i], path); !st) return st;
  }
  out = std::move(items);
  return {};
}

template <class T>
Status DecodeField(const boost::json::value& v, std::optional<T>& out, const Path* path) {
  T value{};
  if (Status st = DecodeField(v, value, path); !st) return st;
  out = std::move(value);
  return {};
}

template <class T>
  requires requires(ObjectReader& r, T& t) { Decode(r, t); }
Status DecodeField(const boost::json::value& v, T& out, const Path* path) {
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr) return Fail(TypeError(v, path, "object"));
  ObjectReader reader(*obj, path);
  Decode(reader, out);
  return reader.TakeStatus();
}

}  // namespace json_detail

}  // namespace orvanta::platform
