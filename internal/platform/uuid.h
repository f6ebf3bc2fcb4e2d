#pragma once

#include <string>

namespace orvanta::platform {

/// A random version 4 UUID in canonical lower-case text.
std::string NewUUID();

}  // namespace orvanta::platform
