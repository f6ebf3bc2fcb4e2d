#include "ticket/bitmap.h"

#include <algorithm>

namespace orvanta::ticket {

void Bitmap::Draw(const Bitmap& src, int x, int y) {
  for (int sy = 0; sy < src.Height; ++sy) {
    const int ty = y + sy;
    if (ty < 0 || ty >= Height) continue;
    for (int sx = 0; sx < src.Width; ++sx) {
      if (src.At(sx, sy) != 0) Set(x + sx, ty);
    }
  }
}

void Bitmap::Invert(int x, int y, int w, int h) {
  for (int ty = std::max(0, y); ty < std::min(Height, y + h); ++ty) {
    for (int tx = std::max(0, x); tx < std::min(Width, x + w); ++tx) {
      std::uint8_t& d = Dots[static_cast<std::size_t>(ty) * Width + tx];
      d = d != 0 ? 0 : 1;
    }
  }
}

std::string RasterCommands(const Bitmap& b) {
  std::string out;
  if (b.Empty()) return out;
  constexpr int kBand = 256;
  const int bytesPerRow = (b.Width + 7) / 8;
  for (int top = 0; top < b.Height; top += kBand) {
    const int rows = std::min(kBand, b.Height - top);
    out += "\x1dv0";
    out.push_back('\0');  // normal density
    out.push_back(static_cast<char>(bytesPerRow & 0xFF));
    out.push_back(static_cast<char>(bytesPerRow >> 8));
    out.push_back(static_cast<char>(rows & 0xFF));
    out.push_back(static_cast<char>(rows >> 8));
    for (int y = top; y < top + rows; ++y) {
      for (int xb = 0; xb < bytesPerRow; ++xb) {
        unsigned char byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
          const int x = xb * 8 + bit;
          if (x < b.Width && b.At(x, y) != 0) byte |= static_cast<unsigned char>(0x80 >> bit);
        }
        // A printer takes DLE EOT as a status request even inside image data: the dot that would make
        // one is left out.
        if (byte == 0x04 && static_cast<unsigned char>(out.back()) == 0x10) byte = 0;
        out.push_back(static_cast<char>(byte));
      }
    }
  }
  return out;
}

}  // namespace orvanta::ticket
