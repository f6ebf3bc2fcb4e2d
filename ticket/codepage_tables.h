#pragma once

#include <array>

namespace orvanta::ticket {

/// Code points of bytes 0x80 to 0xFF in each code page; 0 where the page defines nothing.
extern const std::array<char32_t, 128> kPC437Upper;
extern const std::array<char32_t, 128> kPC850Upper;
extern const std::array<char32_t, 128> kPC858Upper;
extern const std::array<char32_t, 128> kWPC1252Upper;

}  // namespace orvanta::ticket
