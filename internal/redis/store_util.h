#pragma once
// Small helpers shared by the store's translation units.

#include <string>
#include <string_view>

#include "internal/platform/time.h"

namespace orvanta::redis::detail {

/// A time as the store writes it: UTC, RFC 3339 with up to nine fractional digits.
inline std::string timeText(const platform::Time& t) { return platform::FormatRFC3339(t.UTC()); }

}  // namespace orvanta::redis::detail
