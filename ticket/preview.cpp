/*
 * Reads a ticket's ESC/POS bytes as a small printer emulator and paints the result on a sheet of
 * dots. PaintTicket walks the bytes once, keeping the printer's state (code page, alignment, bold,
 * inversion, size, stored QR data) and a vertical position `y` that moves down as things are
 * printed. Text collects in a line that is painted only when the line ends, while images and QR
 * symbols are painted as their commands are met. PreviewPNG runs the whole path, from ticket to
 * bytes to dots to PNG.
 */
#include "ticket/preview.h"

#include <algorithm>
#include <vector>

#include "ticket/fonts.h"
#include "ticket/png.h"
#include "ticket/qr.h"

namespace orvanta::ticket {
namespace {

constexpr int kLinePitch = 30;  // the printer's default line spacing, in dots
constexpr int kCellWidth = 12;

// Maps the table number of ESC t to a page. An unlisted number falls back to PC437, the page that
// ESC @ also restores.
CodePage PageOfTable(int n) {
  switch (n) {
    case 2: return CodePage::kPC850;
    case 19: return CodePage::kPC858;
    case 16: return CodePage::kWPC1252;
    default: return CodePage::kPC437;
  }
}

// What has been painted, as rows of dots that grow with the paper.
class Sheet {
 public:
  explicit Sheet(int width) : width_(width) {}

  // Pastes `b` with its top at `y`, growing the paper as needed.
  void Put(const Bitmap& b, int x, int y) {
    // Only x is clipped to the paper, so `y` must not be negative. Dots are set and never cleared,
    // so overlapping pastes add up.
    grow(y + b.Height);
    for (int sy = 0; sy < b.Height; ++sy) {
      for (int sx = 0; sx < b.Width; ++sx) {
        if (b.At(sx, sy) != 0 && x + sx >= 0 && x + sx < width_) rows_[static_cast<std::size_t>(y + sy) * width_ + x + sx] = 1;
      }
    }
  }
  // Pastes an image given as GS v 0 sends it: `h` rows of `w` bytes, the high bit leftmost.
  void PutBits(std::string_view data, int w, int h, int x, int y) {
    grow(y + h);
    for (int ry = 0; ry < h; ++ry) {
      // Taken after the growth above, because resizing can move the rows. The caller has checked
      // that `data` holds w * h bytes.
      std::uint8_t* row = rows_.data() + static_cast<std::size_t>(y + ry) * width_;
      for (int xb = 0; xb < w; ++xb) {
        const auto byte = static_cast<unsigned char>(data[static_cast<std::size_t>(ry) * w + xb]);
        if (byte == 0) continue;
        for (int bit = 0; bit < 8; ++bit) {
          const int tx = x + xb * 8 + bit;
          if ((byte & (0x80 >> bit)) != 0 && tx >= 0 && tx < width_) row[tx] = 1;
        }
      }
    }
  }
  void Invert(int x, int y, int w, int h) {
    grow(y + h);
    for (int ty = y; ty < y + h; ++ty) {
      for (int tx = std::max(0, x); tx < std::min(width_, x + w); ++tx) {
        auto& d = rows_[static_cast<std::size_t>(ty) * width_ + tx];
        // Flips what is already there, so the characters must be painted before their bar is
        // inverted.
        d = d != 0 ? 0 : 1;
      }
    }
  }
  void grow(int height) {
    if (height > height_) {
      height_ = height;
      // The width never changes, so adding zeros at the end adds blank rows and leaves the painted
      // ones in place.
      rows_.resize(static_cast<std::size_t>(height_) * width_, 0);
    }
  }
  // Moves the dots out, so it must be the last call on the sheet.
  Bitmap Take() {
    Bitmap b;
    b.Width = width_;
    b.Height = height_;
    b.Dots = std::move(rows_);
    return b;
  }

 private:
  int width_;
  int height_ = 0;
  // One byte a dot, 0 or 1, row after row: on 384 dots, dot (5, 2) is at 2 * 384 + 5 = 773.
  std::vector<std::uint8_t> rows_;
};

}  // namespace

Bitmap PaintTicket(std::string_view bytes, Paper paperWidth) {
  const int dots = Dots(paperWidth);
  Sheet paper(dots);
  int y = 0;
  CodePage page = CodePage::kPC437;
  int align = 0;
  bool bold = false;
  bool invert = false;
  TextScale size;
  std::u32string line;
  // The printer's QR symbol, as stored by GS ( k.
  std::string qrData;
  int qrModule = 3;

  // Gives -1 past the end, so the `n >= 0` tests below accept a command only when its parameter
  // byte is there.
  auto at = [&](std::size_t i) -> int { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : -1; };
  // A line of text ends: paint it in cells, aligned, and move down one line of its height.
  auto endLine = [&] {
    const int cell = kCellWidth * size.X;
    const int width = std::min(dots, cell * static_cast<int>(line.size()));
    const int x = align == 1 ? (dots - width) / 2 : align == 2 ? dots - width : 0;
    // 30 dots at normal height and 54 at double height; either way the letters start 3 dots below
    // the top of the line and end 3 above its foot.
    const int height = std::max(kLinePitch, 24 * size.Y + 6);
    paper.grow(y + height);
    for (std::size_t i = 0; i < line.size(); ++i) {
      const int cx = x + cell * static_cast<int>(i);
      if (cx + cell > dots) break;  // the printer would have wrapped; our tickets never get here
      paper.Put(PrinterCharacter(line[i], size, bold), cx, y + height - 24 * size.Y - 3);
    }
    if (invert && !line.empty()) paper.Invert(x, y + height - 24 * size.Y - 3, width, 24 * size.Y);
    line.clear();
    y += height;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const int b = at(i);
    const int c = at(i + 1);
    const int n = at(i + 2);
    if (b == 0x1B && c == '@') {
      page = CodePage::kPC437;
      align = 0;
      bold = invert = false;
      size = {};
      i += 2;
    } else if (b == 0x1B && c == 't' && n >= 0) {
      page = PageOfTable(n);
      i += 3;
    } else if (b == 0x1B && c == 'a' && n >= 0) {
      // Accepts both the numbers 0 to 2 and the digits '0' to '2', which are 48 to 50.
      align = (n % 48) % 3;
      i += 3;
    } else if (b == 0x1B && c == 'E' && n >= 0) {
      bold = (n & 1) != 0;
      i += 3;
    } else if (b == 0x1B && c == 'd' && n >= 0) {
      // Pending text is printed first; the feed then counts lines of 30 dots, whatever the letter
      // size.
      if (!line.empty()) endLine();
      y += kLinePitch * n;
      paper.grow(y);
      i += 3;
    } else if (b == 0x1B && c == 'B' && n >= 0) {
      i += 4;  // the buzzer
    } else if (b == 0x1D && c == 'B' && n >= 0) {
      invert = (n & 1) != 0;
      i += 3;
    } else if (b == 0x1D && c == '!' && n >= 0) {
      // Width is in the high half and height in the low half, each stored less one: 0x11 is double
      // both ways, 0x01 only tall. Larger factors are cut to 2, the most a TextScale holds.
      size = TextScale{((n >> 4) & 7) + 1 > 2 ? 2 : ((n >> 4) & 7) + 1, (n & 7) + 1 > 2 ? 2 : (n & 7) + 1};
      i += 3;
    } else if (b == 0x1D && c == 'V' && n >= 0) {
      i += n >= 65 ? 4 : 3;  // the cut: the end of this ticket's paper
    } else if (b == 0x1D && c == 'v' && n == '0' && i + 7 < bytes.size() + 1) {
      // Both sizes come low byte first, the width in bytes and the height in dots: 72 and 0 make
      // 576 dots. A missing last byte reads as -1 and makes `h` negative, which the check below
      // catches.
      const int w = at(i + 4) + 256 * at(i + 5);
      const int h = at(i + 6) + 256 * at(i + 7);
      i += 8;
      if (w < 0 || h < 0 || i + static_cast<std::size_t>(w) * h > bytes.size()) break;
      const int x = align == 1 ? (dots - w * 8) / 2 : align == 2 ? dots - w * 8 : 0;
      paper.PutBits(bytes.substr(i, static_cast<std::size_t>(w) * h), w, h, x, y);
      i += static_cast<std::size_t>(w) * h;
      y += h;
    } else if (b == 0x1D && c == '(' && n == 'k' && at(i + 4) >= 0) {
      const std::size_t len = static_cast<std::size_t>(at(i + 3) + 256 * at(i + 4));
      const std::string_view fn = bytes.substr(std::min(bytes.size(), i + 5), len);
      i += 5 + len;
      // The `+ 0` turns the byte into an int, so that all three arguments of clamp have the same
      // type.
      if (fn.size() >= 3 && fn[0] == '1' && fn[1] == 'C') qrModule = std::clamp(static_cast<unsigned char>(fn[2]) + 0, 1, 16);
      // Only stored here, without the three bytes '1', 'P' and '0' before the data; painting waits
      // for the 'Q' function.
      if (fn.size() >= 3 && fn[0] == '1' && fn[1] == 'P') qrData = std::string(fn.substr(3));
      if (fn.size() >= 2 && fn[0] == '1' && fn[1] == 'Q') {
        if (auto modules = QRModules(qrData)) {
          const int side = modules->Width * qrModule;
          const int x = align == 1 ? (dots - side) / 2 : align == 2 ? dots - side : 0;
          // Four modules of quiet zone go above and below: 21 modules of 3 dots are 63 dots, and
          // `y` moves down by 87.
          const int top = y + 4 * qrModule;
          paper.grow(top + side + 4 * qrModule);
          for (int my = 0; my < modules->Height; ++my) {
            for (int mx = 0; mx < modules->Width; ++mx) {
              if (modules->At(mx, my) == 0) continue;
              Bitmap block(qrModule, qrModule);
              std::fill(block.Dots.begin(), block.Dots.end(), 1);
              paper.Put(block, x + mx * qrModule, top + my * qrModule);
            }
          }
          y = top + side + 4 * qrModule;
        }
      }
    } else if (b == 0x10 && c == 0x04 && n >= 0) {
      i += 3;
    } else if (b == '\n') {
      // An empty line is fed too, at the height of the current size.
      endLine();
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      ++i;
    } else {
      line.push_back(CharacterOf(static_cast<unsigned char>(b), page));
      ++i;
    }
  }
  if (!line.empty()) endLine();
  // At least one row, so that even empty input gives a picture with some height.
  paper.grow(std::max(y, 1));
  return paper.Take();
}

std::string PreviewPNG(const Ticket& t, const TicketStyle& style) {
  // The same width goes to the layout and to the paint, since columns and centring depend on it.
  return EncodePNG(PaintTicket(BuildTicket(t, style), style.Width));
}

}  // namespace orvanta::ticket
