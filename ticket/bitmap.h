#pragma once

// A one-bit image at the printer's resolution: what a raster command prints and what a preview
// shows.

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::ticket {

struct Bitmap {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Dots;  // row by row, 1 for a black dot, 0 for paper

  Bitmap() = default;
  Bitmap(int width, int height) : Width(width), Height(height), Dots(static_cast<std::size_t>(width) * height, 0) {}

  bool Empty() const { return Width == 0 || Height == 0; }
  std::uint8_t At(int x, int y) const { return Dots[static_cast<std::size_t>(y) * Width + x]; }
  void Set(int x, int y, std::uint8_t v = 1) {
    if (x >= 0 && y >= 0 && x < Width && y < Height) Dots[static_cast<std::size_t>(y) * Width + x] = v;
  }
  /// Paints the black dots of `src` at (`x`, `y`); what falls outside is cut off.
  void Draw(const Bitmap& src, int x, int y);
  /// Swaps black and paper inside the rectangle.
  void Invert(int x, int y, int w, int h);
};

/// Row `y` of `b` packed eight dots a byte, the leftmost in the high bit, into `out`
/// ((Width + 7) / 8 bytes); dots past the width are 0.
void PackRow(const Bitmap& b, int y, std::uint8_t* out);

/// GS v 0 commands that print `b` (its width rounded up to whole bytes), in bands of at most 256 rows
/// so that no printer's buffer overflows.
std::string RasterCommands(const Bitmap& b);

}  // namespace orvanta::ticket
