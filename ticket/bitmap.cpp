/*
 * Composes images held one dot per byte and turns them into printer commands. Draw and Invert edit
 * Dots in place and clip to the target, so a rectangle may hang over any edge. RasterCommands cuts
 * a finished image into bands and has PackRow squeeze each row to eight dots a byte.
 */
#include "ticket/bitmap.h"

#include <algorithm>

namespace orvanta::ticket {

void Bitmap::Draw(const Bitmap& src, int x, int y) {
  // Columns are clipped once, before the loops: x = -3 skips the first three source columns, and x
  // = 8 on a target 10 wide leaves only sx 0 and 1.
  const int from = std::max(0, -x);
  const int to = std::min(src.Width, Width - x);
  if (from >= to) return;
  for (int sy = 0; sy < src.Height; ++sy) {
    const int ty = y + sy;
    if (ty < 0 || ty >= Height) continue;
    const std::uint8_t* s = src.Dots.data() + static_cast<std::size_t>(sy) * src.Width;
    std::uint8_t* d = Dots.data() + static_cast<std::size_t>(ty) * Width;
    // OR keeps dots already drawn, so the paper around one image does not erase its neighbour.
    for (int sx = from; sx < to; ++sx) d[x + sx] |= s[sx];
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

void PackRow(const Bitmap& b, int y, std::uint8_t* out) {
  const std::uint8_t* d = b.Dots.data() + static_cast<std::size_t>(y) * b.Width;
  const int whole = b.Width / 8;
  for (int xb = 0; xb < whole; ++xb, d += 8) {
    out[xb] = static_cast<std::uint8_t>((d[0] & 1) << 7 | (d[1] & 1) << 6 | (d[2] & 1) << 5 | (d[3] & 1) << 4 |
                                        (d[4] & 1) << 3 | (d[5] & 1) << 2 | (d[6] & 1) << 1 | (d[7] & 1));
  }
  // A width of 10 leaves two dots, which land in bits 7 and 6 of the second byte.
  if (const int rest = b.Width % 8; rest != 0) {
    std::uint8_t byte = 0;
    for (int bit = 0; bit < rest; ++bit) byte |= static_cast<std::uint8_t>((d[bit] & 1) << (7 - bit));
    out[whole] = byte;
  }
}

std::string RasterCommands(const Bitmap& b) {
  std::string out;
  if (b.Empty()) return out;
  constexpr int kBand = 256;
  const int bytesPerRow = (b.Width + 7) / 8;
  out.reserve(static_cast<std::size_t>(bytesPerRow) * b.Height + 8 * (b.Height / kBand + 1));
  for (int top = 0; top < b.Height; top += kBand) {
    const int rows = std::min(kBand, b.Height - top);
    out += "\x1dv0";
    // Pushed on its own because appending a C string stops at its terminating zero.
    out.push_back('\0');  // normal density
    out.push_back(static_cast<char>(bytesPerRow & 0xFF));
    out.push_back(static_cast<char>(bytesPerRow >> 8));
    // Low byte first: a full band of 256 rows goes out as 0x00 0x01.
    out.push_back(static_cast<char>(rows & 0xFF));
    out.push_back(static_cast<char>(rows >> 8));
    std::vector<std::uint8_t> row(static_cast<std::size_t>(bytesPerRow));
    for (int y = top; y < top + rows; ++y) {
      PackRow(b, y, row.data());
      for (std::uint8_t byte : row) {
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
