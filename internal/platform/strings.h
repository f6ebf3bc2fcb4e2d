#pragma once

#include <string>
#include <string_view>

namespace orvanta::platform {

/// Removes white space as Unicode defines it (UTF-8 encoded) from both ends; nothing else changes.
std::string_view TrimSpace(std::string_view s);
/// ASCII letters lowered; every other byte unchanged.
std::string ToLowerASCII(std::string_view s);
/// Equal ignoring ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace orvanta::platform
