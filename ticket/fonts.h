#pragma once

// Text set in real fonts (FreeType for the outlines, HarfBuzz for shaping, the Noto families for the
// scripts), for the lines a printer's code page cannot print and for the preview. The fonts are
// opened once, on first use, and shared by every thread under one lock. A character that no font has
// is drawn as an empty box, so that it is seen to be missing; nothing here fails.

#include <string_view>

#include "ticket/bitmap.h"

namespace orvanta::ticket {

/// A magnification of the normal size, across and down (1 or 2 each), as ESC/POS sizes its letters.
struct TextScale {
  int X = 1;
  int Y = 1;
  bool operator==(const TextScale&) const = default;
};

/// Dots from the top of a set line to the top of the next.
int TextLineHeight(TextScale scale);

/// The width in dots of `text` set on one line.
int MeasureText(std::u32string_view text, TextScale scale);

/// `text` set on one line, `TextLineHeight` dots tall and as wide as `MeasureText` says. Right-to-left
/// runs (Hebrew, Arabic) read right to left within a line that reads left to right, and joined
/// scripts are shaped.
Bitmap SetText(std::u32string_view text, TextScale scale, bool bold);

/// One character of the printer's own font, as the preview shows it: a cell of 12 by 24 dots at
/// scale 1, the size of ESC/POS font A.
Bitmap PrinterCharacter(char32_t c, TextScale scale, bool bold);

/// The number of font files found; with none, every character shows as a box.
int FontsLoaded();

}  // namespace orvanta::ticket
