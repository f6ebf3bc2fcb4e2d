#pragma once
// Reading replies in tests: parse leniently, then pick a value by its path of keys.

#include <initializer_list>
#include <string>

#include <boost/json.hpp>

#include "internal/platform/json.h"

namespace orvanta::testing {

/// The parsed text, or null when it is not JSON.
inline boost::json::value Parse(const std::string& text) {
  auto v = platform::ParseJSON(text);
  return v ? *v : boost::json::value();
}

/// The value under the path: a string as it is, anything else serialized; "" when the path is missing.
inline std::string Str(const boost::json::value& v, std::initializer_list<const char*> path) {
  const boost::json::value* at = &v;
  for (const char* k : path) {
    if (!at->is_object() || !at->as_object().contains(k)) return "";
    at = &at->as_object().at(k);
  }
  if (at->is_string()) return std::string(at->as_string());
  return boost::json::serialize(*at);
}

}  // namespace orvanta::testing
