// The one translation unit that includes FreeType and HarfBuzz.

#include "ticket/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace orvanta::ticket {
namespace {

// Normal size: the sans fonts at 22 dots on lines 30 dots apart (the printer's own line pitch), the
// printer's font in cells of 12 by 24.
constexpr int kSansPixels = 22;
constexpr int kLineHeight = 30;
constexpr int kBaseline = 23;
constexpr int kMonoPixels = 20;
constexpr int kCellWidth = 12;
constexpr int kCellHeight = 24;
constexpr int kCellBaseline = 19;

struct FontFile {
  const char* Path;
  unsigned Index;
};

// Tried in this order for each character: Latin, Greek and Cyrillic first, then the scripts that
// need fonts of their own, then wide fallbacks. A file that is not there is passed over.
constexpr FontFile kSansFiles[] = {
    {"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf", 0},
};
constexpr FontFile kMonoFiles[] = {
    {"/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 0},
};

struct Font {
  FT_Face Face = nullptr;
  hb_font_t* Shaper = nullptr;
  int Width = 0;  // the pixel size last set on Face
  int Height = 0;
};

struct Glyph {
  int Left = 0;
  int Top = 0;
  Bitmap Dots;
};

bool IsRightToLeft(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Marks that belong to the character before them and never start a run of their own.
bool IsMark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || c == 0x0E31 || (c >= 0x0E34 && c <= 0x0E3A) ||
         (c >= 0x0E47 && c <= 0x0E4E) || c == 0x200C || c == 0x200D || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0x3099 || c == 0x309A;
}

// Blanks and punctuation: they take the direction and, where it has them, the font of their run.
bool IsNeutral(char32_t c) {
  if (c < 0x80) return !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  return (c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x206F);
}

struct Run {
  int Font = -1;  // -1: no font has these characters
  bool RightToLeft = false;
  std::size_t Begin = 0;
  std::size_t End = 0;
};

class Engine {
 public:
  Engine() {
    if (FT_Init_FreeType(&library_) != 0) {
      library_ = nullptr;
      return;
    }
    for (const FontFile& f : kSansFiles) open(f, sans_);
    for (const FontFile& f : kMonoFiles) open(f, mono_);
  }

  std::mutex Mutex;

  int Loaded() const { return static_cast<int>(sans_.size() + mono_.size()); }

  int Measure(std::u32string_view text, TextScale scale) {
    int width = 0;
    layout(text, scale, false, nullptr, width);
    return width;
  }

  Bitmap Set(std::u32string_view text, TextScale scale, bool bold) {
    int width = 0;
    layout(text, scale, bold, nullptr, width);
    Bitmap out(std::max(width, 0), kLineHeight * scale.Y);
    layout(text, scale, bold, &out, width);
    return out;
  }

  Bitmap Character(char32_t c, TextScale scale, bool bold) {
    Bitmap cell(kCellWidth * scale.X, kCellHeight * scale.Y);
    const int baseline = kCellBaseline * scale.Y;
    for (std::size_t i = 0; i < mono_.size(); ++i) {
      hb_codepoint_t gid = 0;
      if (!hb_font_get_nominal_glyph(mono_[i].Shaper, c, &gid)) continue;
      const Glyph& g = glyph(mono_, i, gid, kMonoPixels * scale.X, kMonoPixels * scale.Y, bold);
      cell.Draw(g.Dots, g.Left, baseline - g.Top);
      return cell;
    }
    // The sans fonts next (box drawing, symbols), set small enough for the cell.
    for (std::size_t i = 0; i < sans_.size(); ++i) {
      hb_codepoint_t gid = 0;
      if (!hb_font_get_nominal_glyph(sans_[i].Shaper, c, &gid)) continue;
      const Glyph& g = glyph(sans_, i, gid, kMonoPixels * scale.X, kMonoPixels * scale.Y, bold);
      cell.Draw(g.Dots, std::max(0, (cell.Width - g.Dots.Width) / 2), baseline - g.Top);
      return cell;
    }
    Box(cell, 0, baseline, cell.Width, kMonoPixels * scale.Y);
    return cell;
  }

 private:
  void open(const FontFile& f, std::vector<Font>& into) {
    if (library_ == nullptr) return;
    hb_blob_t* blob = hb_blob_create_from_file_or_fail(f.Path);
    if (blob == nullptr) return;
    FT_Face face = nullptr;
    if (FT_New_Face(library_, f.Path, f.Index, &face) != 0) {
      hb_blob_destroy(blob);
      return;
    }
    hb_face_t* hbFace = hb_face_create(blob, f.Index);
    hb_blob_destroy(blob);
    hb_font_t* font = hb_font_create(hbFace);
    hb_face_destroy(hbFace);
    hb_ot_font_set_funcs(font);
    into.push_back(Font{face, font, 0, 0});
  }

  // The glyph `gid` of font `i` of `fonts` at `w` by `h` pixels, from the cache when it was drawn before.
  const Glyph& glyph(std::vector<Font>& fonts, std::size_t i, unsigned gid, int w, int h, bool bold) {
    const auto key = std::make_tuple(&fonts == &mono_, i, gid, w, h, bold);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    if (cache_.size() > 4096) cache_.clear();  // far more than any ticket needs; bounds the memory
    Font& font = fonts[i];
    Glyph out;
    if (font.Width != w || font.Height != h) {
      FT_Set_Pixel_Sizes(font.Face, static_cast<FT_UInt>(w), static_cast<FT_UInt>(h));
      font.Width = w;
      font.Height = h;
    }
    if (FT_Load_Glyph(font.Face, gid, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) == 0) {
      FT_GlyphSlot slot = font.Face->glyph;
      if (bold && slot->format == FT_GLYPH_FORMAT_OUTLINE) FT_Outline_Embolden(&slot->outline, h * 3);
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& b = slot->bitmap;
        out.Left = slot->bitmap_left;
        out.Top = slot->bitmap_top;
        out.Dots = Bitmap(static_cast<int>(b.width), static_cast<int>(b.rows));
        for (unsigned y = 0; y < b.rows; ++y) {
          const unsigned char* row = b.buffer + static_cast<std::ptrdiff_t>(y) * b.pitch;
          for (unsigned x = 0; x < b.width; ++x) {
            // Thermal dots are on or off: half covered is black.
            const bool on = b.pixel_mode == FT_PIXEL_MODE_MONO ? (row[x / 8] & (0x80 >> (x % 8))) != 0 : row[x] >= 128;
            if (on) out.Dots.Set(static_cast<int>(x), static_cast<int>(y));
          }
        }
      }
    }
    return cache_.emplace(key, std::move(out)).first->second;
  }

  // An empty box in place of a character no font has: `w` wide, standing on `baseline`.
  static void Box(Bitmap& b, int x, int baseline, int w, int em) {
    const int top = baseline - em * 7 / 10;
    const int left = x + std::max(1, w / 8);
    const int right = x + w - std::max(1, w / 8) - 1;
    for (int px = left; px <= right; ++px) {
      b.Set(px, top);
      b.Set(px, baseline - 1);
    }
    for (int py = top; py < baseline; ++py) {
      b.Set(left, py);
      b.Set(right, py);
    }
  }

  int fontFor(char32_t c, int current) {
    hb_codepoint_t gid = 0;
    if (current >= 0 && hb_font_get_nominal_glyph(sans_[current].Shaper, c, &gid)) {
      if (IsMark(c) || IsNeutral(c)) return current;
    }
    for (std::size_t i = 0; i < sans_.size(); ++i) {
      if (hb_font_get_nominal_glyph(sans_[i].Shaper, c, &gid)) return static_cast<int>(i);
    }
    return -1;
  }

  // Runs of one font and one direction. Blanks and punctuation go with the run they are in, except
  // at the end of a right-to-left run, where they belong to what follows (the line reads left to
  // right).
  std::vector<Run> runs(std::u32string_view text) {
    std::vector<Run> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char32_t c = text[i];
      Run* last = out.empty() ? nullptr : &out.back();
      const bool attached = last != nullptr && (IsMark(c) || IsNeutral(c));
      const bool rtl = attached ? last->RightToLeft : IsRightToLeft(c);
      const int font = fontFor(c, last == nullptr ? -1 : last->Font);
      if (last != nullptr && last->Font == font && last->RightToLeft == rtl) {
        last->End = i + 1;
      } else if (attached && IsMark(c) && last->Font >= 0 && font == -1) {
        last->End = i + 1;  // a mark no font has stays with its letter
      } else {
        out.push_back(Run{font, rtl, i, i + 1});
      }
    }
    for (std::size_t r = 0; r < out.size(); ++r) {
      Run& run = out[r];
      if (!run.RightToLeft) continue;
      std::size_t end = run.End;
      while (end > run.Begin + 1 && IsNeutral(text[end - 1])) --end;
      if (end == run.End) continue;
      Run tail{run.Font, false, end, run.End};
      run.End = end;
      if (r + 1 < out.size() && !out[r + 1].RightToLeft && out[r + 1].Font == tail.Font) {
        out[r + 1].Begin = tail.Begin;
      } else {
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(r) + 1, tail);
      }
    }
    // Right-to-left runs side by side (a change of font inside a Hebrew word, say) read as one:
    // the last of them stands leftmost.
    for (std::size_t r = 0; r < out.size();) {
      std::size_t end = r;
      while (end < out.size() && out[end].RightToLeft) ++end;
      std::reverse(out.begin() + static_cast<std::ptrdiff_t>(r), out.begin() + static_cast<std::ptrdiff_t>(end));
      r = end == r ? r + 1 : end;
    }
    return out;
  }

  // Sets `text` from x = 0, drawing into `into` when given; `width` is where the pen ends.
  void layout(std::u32string_view text, TextScale scale, bool bold, Bitmap* into, int& width) {
    const int w = kSansPixels * scale.X;
    const int h = kSansPixels * scale.Y;
    const int baseline = kBaseline * scale.Y;
    const int boxWidth = h * 6 / 10;
    int pen = 0;  // in 1/64 dot
    for (const Run& run : runs(text)) {
      if (run.Font < 0) {
        for (std::size_t i = run.Begin; i < run.End; ++i) {
          if (into != nullptr) Box(*into, pen / 64, baseline, boxWidth, h);
          pen += boxWidth * 64;
        }
        continue;
      }
      Font& font = sans_[static_cast<std::size_t>(run.Font)];
      hb_font_set_scale(font.Shaper, w * 64, h * 64);
      hb_buffer_t* buf = hb_buffer_create();
      hb_buffer_add_utf32(buf, reinterpret_cast<const uint32_t*>(text.data()), static_cast<int>(text.size()),
                          static_cast<unsigned>(run.Begin), static_cast<int>(run.End - run.Begin));
      hb_buffer_set_direction(buf, run.RightToLeft ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
      hb_buffer_guess_segment_properties(buf);
      hb_shape(font.Shaper, buf, nullptr, 0);
      unsigned n = 0;
      const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
      const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
      for (unsigned g = 0; g < n; ++g) {
        if (into != nullptr) {
          const Glyph& gl = glyph(sans_, static_cast<std::size_t>(run.Font), info[g].codepoint, w, h, bold);
          into->Draw(gl.Dots, (pen + pos[g].x_offset) / 64 + gl.Left, baseline - (pos[g].y_offset / 64) - gl.Top);
        }
        pen += pos[g].x_advance;
      }
      hb_buffer_destroy(buf);
    }
    width = (pen + 63) / 64 + (bold ? 1 : 0);
  }

  FT_Library library_ = nullptr;
  std::vector<Font> sans_;
  std::vector<Font> mono_;
  std::map<std::tuple<bool, std::size_t, unsigned, int, int, bool>, Glyph> cache_;
};

// Opened once and kept to the end of the process: the fonts are mapped, not read, so an idle agent
// pays only for the pages it has used.
Engine& Fonts() {
  static Engine* engine = new Engine();
  return *engine;
}

}  // namespace

int TextLineHeight(TextScale scale) { return kLineHeight * scale.Y; }

int MeasureText(std::u32string_view text, TextScale scale) {
  Engine& e = Fonts();
  std::lock_guard lock(e.Mutex);
  return e.Measure(text, scale);
}

Bitmap SetText(std::u32string_view text, TextScale scale, bool bold) {
  Engine& e = Fonts();
  std::lock_guard lock(e.Mutex);
  return e.Set(text, scale, bold);
}

Bitmap PrinterCharacter(char32_t c, TextScale scale, bool bold) {
  Engine& e = Fonts();
  std::lock_guard lock(e.Mutex);
  return e.Character(c, scale, bold);
}

int FontsLoaded() {
  Engine& e = Fonts();
  std::lock_guard lock(e.Mutex);
  return e.Loaded();
}

}  // namespace orvanta::ticket
