#include "ticket/ticket.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ticket/fonts.h"
#include "ticket/qr.h"

namespace orvanta::ticket {
namespace {

using namespace std::string_view_literals;

// The commands of the layout (string_view literals: several hold a zero byte). None of their parameters is 0x10 followed by 0x04, so a ticket never
// holds a status request by accident.
constexpr std::string_view kInit = "\x1b@"sv;
constexpr std::string_view kCenter = "\x1b" "a\x01"sv;
constexpr std::string_view kLeft = "\x1b" "a\x00"sv;
constexpr std::string_view kBoldOn = "\x1b" "E\x01"sv;
constexpr std::string_view kBoldOff = "\x1b" "E\x00"sv;
constexpr std::string_view kInvertOn = "\x1d" "B\x01"sv;
constexpr std::string_view kInvertOff = "\x1d" "B\x00"sv;
constexpr std::string_view kDoubleSize = "\x1d!\x11"sv;
constexpr std::string_view kDoubleHeight = "\x1d!\x01"sv;  // tall letters, still a normal line's columns
constexpr std::string_view kNormalSize = "\x1d!\x00"sv;
constexpr std::string_view kFeed = "\x1b" "d\x04"sv;     // four lines, so the last item clears the cutter
constexpr std::string_view kPartialCut = "\x1dV\x01"sv;
constexpr std::string_view kBuzzer = "\x1b" "B\x03\x02"sv;  // three beeps of 100 ms
constexpr std::string_view kBackupFor = "BACKUP FOR "sv;

bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Marks that must stay on the line of the letter before them.
bool Joins(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0591 && c <= 0x05C7) || (c >= 0x064B && c <= 0x065F) ||
         c == 0x0670 || c == 0x0E31 || (c >= 0x0E34 && c <= 0x0E3A) || (c >= 0x0E47 && c <= 0x0E4E) ||
         c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || c == 0x3099 || c == 0x309A;
}

// The characters of `utf8` that can be printed: control characters (C0, DEL and C1) are removed, so
// that a text cannot carry a command to the printer.
std::u32string Printable(std::string_view utf8) {
  std::u32string out;
  for (char32_t c : DecodeUTF8(utf8)) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
    out.push_back(c);
  }
  return out;
}

using Measure = std::function<int(std::u32string_view)>;

// `text` broken into lines of at most `width` (by `measure`); lines after the first have `indent`
// less room. Lines break at blanks, between wide (East Asian) characters, and inside a word only
// when the word alone is longer than a line; never before a joining mark.
std::vector<std::u32string> Wrap(std::u32string_view text, int width, int indent, const Measure& measure) {
  if (measure(text) <= width) return {std::u32string(text)};  // most lines fit: one measure, not one a word
  std::vector<std::u32string> lines;
  std::u32string current;
  auto room = [&] { return lines.empty() ? width : width - indent; };
  auto breakLong = [&] {
    while (measure(current) > room() && current.size() > 1) {
      std::size_t take = 1;
      while (take < current.size() && Joins(current[take])) ++take;
      for (std::size_t n = take + 1; n < current.size(); ++n) {
        if (Joins(current[n])) continue;
        if (measure(std::u32string_view(current).substr(0, n)) > room()) break;
        take = n;
      }
      if (take >= current.size()) break;
      lines.push_back(current.substr(0, take));
      current.erase(0, take);
    }
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t wordStart = pos;
    while (wordStart < text.size() && text[wordStart] == U' ') ++wordStart;
    std::size_t wordEnd = wordStart;
    if (wordEnd < text.size() && IsWide(text[wordEnd])) {
      ++wordEnd;
    } else {
      while (wordEnd < text.size() && text[wordEnd] != U' ' && !IsWide(text[wordEnd])) ++wordEnd;
    }
    while (wordEnd < text.size() && Joins(text[wordEnd])) ++wordEnd;
    std::u32string candidate = current;
    candidate.append(text.substr(pos, wordEnd - pos));
    const bool hasText = current.find_first_not_of(U' ') != std::u32string::npos;
    // A word longer than any line starts where it is and is broken where the line ends.
    const bool tooLong = measure(text.substr(wordStart, wordEnd - wordStart)) > width - indent;
    if (measure(candidate) <= room() || !hasText || tooLong) {
      current = std::move(candidate);
    } else {
      lines.push_back(std::move(current));
      current = std::u32string(text.substr(wordStart, wordEnd - wordStart));
    }
    breakLong();
    pos = wordEnd;
  }
  if (!current.empty() || lines.empty()) lines.push_back(std::move(current));
  return lines;
}

int Length(std::u32string_view s) { return static_cast<int>(s.size()); }

class Writer {
 public:
  explicit Writer(const TicketStyle& style) : style_(style), columns_(Columns(style.Width)), dots_(ticket::Dots(style.Width)) {}

  std::string& Out() { return out_; }
  int ColumnsWide() const { return columns_; }

  void Line(std::string_view bytes) {
    out_ += bytes;
    out_ += '\n';
  }

  std::string Text(std::string_view utf8) { return Encode(utf8, style_.Page); }

  // One paragraph: `prefix` then `body`, broken to the paper's width (continuation lines indented
  // under the body). Text the code page has goes as text in `size`; otherwise the paragraph is set
  // in fonts and sent as one image, bold when `bold`.
  void Paragraph(std::string_view prefix, std::string_view body, TextScale size = {}, bool bold = false) {
    std::u32string all = Printable(prefix);
    const int indent = static_cast<int>(all.size());
    all += Printable(body);
    const std::string utf8 = EncodeUTF8(all);
    if (CanEncode(utf8, style_.Page)) {
      const int columns = columns_ / size.X;
      bool firstLine = true;
      for (const std::u32string& l : Wrap(all, columns, std::min(indent, columns / 2), Length)) {
        std::string bytes = firstLine ? std::string() : std::string(static_cast<std::size_t>(std::min(indent, columns / 2)), ' ');
        bytes += Text(EncodeUTF8(l));
        Line(bytes);
        firstLine = false;
      }
      return;
    }
    const int indentDots =
        std::min(dots_ / 2, MeasureText(std::u32string_view(all).substr(0, static_cast<std::size_t>(indent)), size));
    Measure measure = [&](std::u32string_view s) { return MeasureText(s, size); };
    const auto lines = Wrap(all, dots_, indentDots, measure);
    const int lineHeight = TextLineHeight(size);
    Bitmap image(dots_, lineHeight * static_cast<int>(lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      image.Draw(SetText(lines[i], size, bold), i == 0 ? 0 : indentDots, lineHeight * static_cast<int>(i));
    }
    out_ += RasterCommands(image);
  }

  // A banner line set in fonts: centred, white on black with a blank's room either side.
  void InvertedImage(std::u32string_view text, TextScale size) {
    const int pad = 12 * size.X;
    Measure measure = [&](std::u32string_view s) { return MeasureText(s, size); };
    const auto lines = Wrap(text, dots_ - 2 * pad, 0, measure);
    const int lineHeight = TextLineHeight(size);
    Bitmap image(dots_, lineHeight * static_cast<int>(lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      Bitmap set = SetText(lines[i], size, true);
      const int w = std::min(dots_, set.Width + 2 * pad);
      const int x = (dots_ - w) / 2;
      const int y = lineHeight * static_cast<int>(i);
      image.Draw(set, x + pad, y);
      image.Invert(x, y, w, lineHeight);
    }
    out_ += RasterCommands(image);
  }

  void Image(const Bitmap& b) { out_ += RasterCommands(b); }

  int Dots() const { return dots_; }

 private:
  const TicketStyle& style_;
  int columns_;
  int dots_;
  std::string out_;
};

// The lines of the backup banner for `id` (already in the code page: one byte a column), each with
// a blank on either side so the inverted text does not touch the edge of its black bar: the whole
// banner on one line when it fits, else "BACKUP FOR" alone and the ID broken over the lines below.
std::vector<std::string> BackupLines(std::string_view id, std::size_t columns) {
  if (kBackupFor.size() + id.size() + 2 <= columns) return {" " + std::string(kBackupFor) + std::string(id) + " "};
  std::vector<std::string> lines{" " + std::string(kBackupFor.substr(0, kBackupFor.size() - 1)) + " "};
  for (std::size_t at = 0; at < id.size(); at += columns - 2) {
    lines.push_back(" " + std::string(id.substr(at, columns - 2)) + " ");
  }
  return lines;
}

// The QR code of `data` centred at the bottom: the printer's own QR command, or the symbol as an
// image. Control bytes are left out of the data (a status request must not hide in it).
void QRCode(Writer& w, const TicketStyle& style, std::string_view text) {
  std::string data;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n' && b != '\r' && b != '\t') || b == 0x7F) continue;
    data.push_back(c);
  }
  const std::optional<Bitmap> modules = QRModules(data);
  if (!modules) return;
  const int size = QRModuleDots(modules->Width, w.Dots());
  std::string& out = w.Out();
  if (style.QRAsRaster) {
    Bitmap image(w.Dots(), (modules->Height + 8) * size);
    const int left = (w.Dots() - modules->Width * size) / 2;
    for (int y = 0; y < modules->Height; ++y) {
      for (int x = 0; x < modules->Width; ++x) {
        if (modules->At(x, y) == 0) continue;
        for (int dy = 0; dy < size; ++dy) {
          for (int dx = 0; dx < size; ++dx) image.Set(left + x * size + dx, (y + 4) * size + dy);
        }
      }
    }
    w.Image(image);
    return;
  }
  auto command = [&](std::string_view fn) {
    const std::size_t n = fn.size();
    out += "\x1d(k"sv;
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out += fn;
  };
  out += kCenter;
  command("1A2\x00"sv);                                                 // model 2
  command(std::string("1C") + static_cast<char>(size));                 // module size in dots
  command("1E1"sv);                                                     // error correction M
  command("1P0" + data);                                                // the data
  command("1Q0"sv);                                                     // print it
  out += kLeft;
}

}  // namespace

int Columns(Paper paper) { return paper == Paper::k80 ? 48 : 32; }
int Dots(Paper paper) { return paper == Paper::k80 ? 576 : 384; }

std::string BuildTicket(const Ticket& t, const TicketStyle& style) {
  Writer w(style);
  std::string& out = w.Out();
  auto text = [&](std::string_view utf8) { return w.Text(utf8); };
  const auto columns = static_cast<std::size_t>(w.ColumnsWide());

  out += kInit;
  out += "\x1bt";
  out += static_cast<char>(EscPosTable(style.Page));
  if (!style.Logo.Empty()) {
    Bitmap logo(w.Dots(), style.Logo.Height);
    logo.Draw(style.Logo, (w.Dots() - style.Logo.Width) / 2, 0);
    w.Image(logo);
  }
  if (t.Reprint || !t.BackupFor.empty()) {
    out += kCenter;
    out += kBoldOn;
    out += kInvertOn;
    if (t.Reprint) w.Line(" REPRINT ");
    if (!t.BackupFor.empty()) {
      out += kDoubleHeight;
      if (CanEncode(t.BackupFor, style.Page)) {
        for (const std::string& l : BackupLines(text(t.BackupFor), columns)) w.Line(l);
      } else {
        w.InvertedImage(Printable(std::string(kBackupFor) + t.BackupFor), TextScale{1, 2});
      }
      out += kNormalSize;
    }
    out += kInvertOff;
    out += kBoldOff;
    out += kLeft;
  }
  out += kDoubleSize;
  w.Paragraph("", t.OrderRef, TextScale{2, 2});
  out += kNormalSize;
  w.Paragraph("Printer: ", t.PrinterID);
  w.Line(text(t.Time));
  const std::string rule(columns, '-');
  w.Line(rule);

  // Categories in the order they first appear; within each, the items in task order.
  std::vector<const std::string*> categories;
  for (const TicketItem& item : t.Items) {
    bool seen = false;
    for (const std::string* c : categories) seen = seen || *c == item.Category;
    if (!seen) categories.push_back(&item.Category);
  }
  for (const std::string* category : categories) {
    if (!category->empty()) {
      out += kBoldOn;
      w.Paragraph("", *category, {}, true);
      out += kBoldOff;
    }
    for (const TicketItem& item : t.Items) {
      if (item.Category != *category) continue;
      w.Paragraph(fmt::format("{} x ", item.Quantity), item.Name);
      for (const std::string& m : item.Modifiers) w.Paragraph("  + ", m);
      if (!item.Notes.empty()) w.Paragraph("  ! ", item.Notes);
    }
  }
  if (!t.Notes.empty() || !t.Lines.empty()) {
    if (!t.Items.empty()) w.Line(rule);
    for (const std::string& l : t.Lines) w.Paragraph("", l);
    if (!t.Notes.empty()) w.Paragraph("! ", t.Notes);
  }
  if (!t.QRCode.empty()) QRCode(w, style, t.QRCode);
  out += kFeed;
  out += kPartialCut;
  if (style.Beep) out += kBuzzer;
  return std::move(out);
}

}  // namespace orvanta::ticket
