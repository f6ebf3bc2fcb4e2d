// The shared ticket layout: golden tickets in many scripts (ESC/POS bytes and preview PNGs), the
// breaking of long lines at both paper widths, text against raster, the payload of order-database
// rows, logos and QR codes. Run with ORVANTA_UPDATE_GOLDEN=1 to write the golden files afresh after
// a deliberate change of the layout, then look at the PNGs before committing them.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ticket/fonts.h"
#include "ticket/png.h"
#include "ticket/preview.h"
#include "ticket/qr.h"
#include "ticket/task.h"
#include "ticket/ticket.h"
#include "tests/support/read_file.h"

namespace orvanta::ticket {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using orvanta::testing::ReadFile;

std::string Golden(const std::string& name) { return std::string(ORVANTA_GOLDEN_DIR) + "/" + name; }

// The pieces of an ESC/POS stream: text lines as they are, images as "[image WxH]" (W in dots), QR
// codes as "[qr <data>]", other commands as "[cmd]"; what the image data holds is not shown.
struct Pieces {
  std::vector<std::string> Lines;
  std::vector<std::string> Text;  // the text lines only
};

Pieces Split(std::string_view b) {
  Pieces p;
  std::string text;
  bool inText = false;
  auto flush = [&] {
    if (inText) {
      p.Lines.push_back(text);
      p.Text.push_back(text);
    }
    text.clear();
    inText = false;
  };
  auto at = [&](std::size_t i) -> int { return i < b.size() ? static_cast<unsigned char>(b[i]) : -1; };
  for (std::size_t i = 0; i < b.size();) {
    const int c0 = at(i), c1 = at(i + 1), c2 = at(i + 2);
    if (c0 == 0x1D && c1 == 'v' && c2 == '0') {
      flush();
      const int w = at(i + 4) + 256 * at(i + 5), h = at(i + 6) + 256 * at(i + 7);
      p.Lines.push_back("[image " + std::to_string(w * 8) + "x" + std::to_string(h) + "]");
      i += 8 + static_cast<std::size_t>(w) * h;
    } else if (c0 == 0x1D && c1 == '(' && c2 == 'k') {
      flush();
      const std::size_t n = static_cast<std::size_t>(at(i + 3) + 256 * at(i + 4));
      const std::string_view fn = b.substr(i + 5, n);
      if (fn.starts_with("1P0")) p.Lines.push_back("[qr " + std::string(fn.substr(3)) + "]");
      i += 5 + n;
    } else if (c0 == 0x1B || c0 == 0x1D) {
      flush();
      const int len = (c0 == 0x1B && c1 == '@') ? 2 : (c0 == 0x1B && c1 == 'B') ? 4 : 3;
      i += static_cast<std::size_t>(len);
    } else if (c0 == '\n') {
      inText = true;
      flush();
      ++i;
    } else {
      inText = true;
      text.push_back(static_cast<char>(c0));
      ++i;
    }
  }
  flush();
  return p;
}

int Images(const Pieces& p) {
  return static_cast<int>(std::ranges::count_if(p.Lines, [](const std::string& l) { return l.starts_with("[image"); }));
}

Ticket World() {
  Ticket t{.OrderRef = "Mesa 7",
           .PrinterID = "kitchen",
           .Time = "2024-05-01 12:30",
           .Items = {
               {"Crème brûlée à la façon de grand-mère", 2, "Desserts", {"sans sucre", "crème à part"}, "allergie: noix"},
               {"Борщ с пампушками", 1, "Суп", {"без сметаны"}, ""},
               {"Μουσακάς", 1, "Κύρια", {}, "χωρίς μελιτζάνα"},
               {"شاورما دجاج", 3, "مشويات", {"بدون بصل"}, "حار جدا"},
               {"שניצל עם צ'יפס", 1, "עיקריות", {"בלי מלח"}, ""},
               {"ผัดไทยกุ้งสด", 2, "อาหารไทย", {"ไม่ใส่ถั่ว"}, "เผ็ดน้อย"},
               {"宫保鸡丁", 1, "热菜", {"不要辣"}, "花生过敏"},
               {"味噌ラーメン", 2, "麺類", {"ネギ抜き"}, "大盛り"},
           }};
  t.QRCode = "https://orvanta.example/o/7";
  return t;
}

TicketStyle Style(Paper paper) {
  TicketStyle s{.Page = CodePage::kPC858, .Beep = false, .Width = paper};
  auto logo = LogoFromPNG(ReadFile(Golden("ticket_logo.png")), paper);
  EXPECT_TRUE(logo.has_value()) << logo.error();
  if (logo) s.Logo = std::move(*logo);
  return s;
}

TEST(TicketGolden, ManyScriptsAtBothWidths) {
  ASSERT_GT(FontsLoaded(), 0) << "no fonts installed: run scripts/setup";
  const bool update = std::getenv("ORVANTA_UPDATE_GOLDEN") != nullptr;
  for (Paper paper : {Paper::k58, Paper::k80}) {
    const std::string name = paper == Paper::k58 ? "ticket_world_58" : "ticket_world_80";
    SCOPED_TRACE(name);
    const std::string bytes = BuildTicket(World(), Style(paper));
    const std::string png = PreviewPNG(World(), Style(paper));
    if (update) {
      std::ofstream(Golden(name + ".bin"), std::ios::binary) << bytes;
      std::ofstream(Golden(name + ".png"), std::ios::binary) << png;
    }
    const std::string golden = ReadFile(Golden(name + ".bin"));
    ASSERT_FALSE(golden.empty()) << "no golden file " << name;
    EXPECT_EQ(Split(bytes).Lines, Split(golden).Lines);  // a readable difference first
    EXPECT_TRUE(bytes == golden);
    // The preview's pixels, not its compressed bytes: another zlib may pack the same image otherwise.
    auto want = DecodePNG(ReadFile(Golden(name + ".png")));
    auto got = DecodePNG(png);
    ASSERT_TRUE(want.has_value() && got.has_value());
    EXPECT_EQ(got->Width, Dots(paper));
    EXPECT_EQ(got->Width, want->Width);
    EXPECT_EQ(got->Height, want->Height);
    EXPECT_TRUE(got->Dots == want->Dots);

    // Nothing is printed as "?": what the code page lacks went as images.
    const Pieces p = Split(bytes);
    for (const std::string& l : p.Text) EXPECT_EQ(l.find('?'), std::string::npos) << l;
    // The Latin lines stay text; every other script's item, modifier and note is an image.
    EXPECT_THAT(p.Text, ::testing::Contains(::testing::StartsWith("2 x Cr\x8a" "me br\x96l\x82" "e \x85 la fa\x87on de")));
    EXPECT_THAT(p.Text, ::testing::Contains("  + cr\x8a" "me \x85 part"));
    EXPECT_GE(Images(p), 1 + 3 * 7);  // the logo, then for each other script its heading, item, modifier or note
    EXPECT_THAT(p.Lines, ::testing::Contains("[qr https://orvanta.example/o/7]"));
  }
}

TEST(TicketWrapping, LongLinesBreakAtWordsToThePaperWidth) {
  struct Case {
    Paper paper;
    TicketItem item;
    std::vector<std::string> want;
  } cases[] = {
      {Paper::k58, {"Grilled chicken with roasted vegetables and rice", 2, ""},
       {"2 x Grilled chicken with roasted", "    vegetables and rice"}},
      {Paper::k80, {"Grilled chicken with roasted vegetables and rice", 2, ""},
       {"2 x Grilled chicken with roasted vegetables and", "    rice"}},
      // A word longer than a line is broken where the line ends.
      {Paper::k58, {std::string(40, 'x'), 1, ""}, {"1 x " + std::string(28, 'x'), "    " + std::string(12, 'x')}},
      // Exactly a line: no break.
      {Paper::k58, {std::string(28, 'y'), 1, ""}, {"1 x " + std::string(28, 'y')}},
      {Paper::k80, {"Soup", 1, "", {"extra bread on the side please, and a second spoon for the table"}, ""},
       {"1 x Soup", "  + extra bread on the side please, and a second", "    spoon for the table"}},
      {Paper::k58, {"Soup", 1, "", {}, "allergy: nuts, shellfish, gluten and dairy"},
       {"1 x Soup", "  ! allergy: nuts, shellfish,", "    gluten and dairy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.front());
    Ticket t{.OrderRef = "T1", .PrinterID = "k", .Time = "t", .Items = {c.item}};
    const auto text = Split(BuildTicket(t, TicketStyle{.Width = c.paper})).Text;
    // After the order reference, printer, time and rule come the item's lines.
    ASSERT_GT(text.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(text.begin() + 4, text.end()), ElementsAreArray(c.want));
    for (const std::string& l : text) EXPECT_LE(static_cast<int>(l.size()), Columns(c.paper)) << l;
  }
  // The order reference in double size has half the columns.
  Ticket t{.OrderRef = "Table 12 terrace by the window", .PrinterID = "k", .Time = "t", .Items = {}};
  EXPECT_EQ(Split(BuildTicket(t, {})).Text.front(), "Table 12 terrace");
}

TEST(TicketRaster, WhatTheCodePageLacksIsSetInFontsAtThePaperWidth) {
  struct Case {
    const char* name;
    std::string text;
    CodePage page;
    bool image;
  } cases[] = {
      {"accents the page has", "Jalapeño", CodePage::kPC437, false},
      {"euro on a page without it", "Tarte 5 €", CodePage::kPC850, true},
      {"euro on a page with it", "Tarte 5 €", CodePage::kPC858, false},
      {"cyrillic", "Щи", CodePage::kPC437, true},
      {"not UTF-8", "caf\xe9", CodePage::kWPC1252, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Paper paper : {Paper::k58, Paper::k80}) {
      Ticket t{.OrderRef = "T1", .PrinterID = "k", .Time = "t", .Items = {{c.text, 1, ""}}};
      const Pieces p = Split(BuildTicket(t, TicketStyle{.Page = c.page, .Width = paper}));
      EXPECT_EQ(Images(p), c.image ? 1 : 0);
      if (c.image) {
        EXPECT_THAT(p.Lines, ::testing::Contains("[image " + std::to_string(Dots(paper)) + "x30]"));
      }
      for (const std::string& l : p.Text) EXPECT_EQ(l.find('?'), std::string::npos) << l;
    }
  }
  // A long line in another script breaks into lines that each fit the paper, as one image.
  Ticket t{.OrderRef = "T1", .PrinterID = "k", .Time = "t",
           .Items = {{"Пельмени домашние со сметаной и зеленью, большая порция на двоих", 1, ""}}};
  const Pieces p = Split(BuildTicket(t, TicketStyle{.Width = Paper::k58}));
  EXPECT_THAT(p.Lines, ::testing::Contains(::testing::MatchesRegex(R"(\[image 384x(60|90|120)\])")));
}

// The dots of a set line: how many are black.
int Black(const Bitmap& b) { return static_cast<int>(std::ranges::count(b.Dots, 1)); }

TEST(TicketRaster, AGlyphNoFontHasIsABoxAndNothingCrashes) {
  // U+10FFFD is a private character no font has: it shows as a box of its own, not as nothing.
  const Bitmap box = SetText(U"\U0010FFFD", {}, false);
  EXPECT_GT(box.Width, 0);
  EXPECT_GT(Black(box), 20);
  EXPECT_GT(SetText(U"ab\U0010FFFDcd", {}, false).Width, SetText(U"abcd", {}, false).Width);
  // Odd input sets without a fault: marks with no letter, lone right-to-left marks, mixed directions.
  for (std::u32string s : {std::u32string(U"\u0301\u0E49\u064B"), std::u32string(U"\u200F\u202E"),
                           std::u32string(U"abc שלום 123 مرحبا."), std::u32string(400, U'\u0E01'), std::u32string()}) {
    const Bitmap b = SetText(s, {2, 2}, true);
    EXPECT_EQ(b.Height, TextLineHeight({2, 2}));
  }
  // In a ticket too, whatever the bytes.
  Ticket t{.OrderRef = "\xff\xfe", .PrinterID = "\xf0\x9f", .Time = "", .Items = {{"\U0010FFFD", 1, "\xc3"}}};
  t.BackupFor = "\xe2\x82";
  EXPECT_FALSE(BuildTicket(t, {}).empty());
  EXPECT_FALSE(PreviewPNG(t, {}).empty());
}

// Where `part` sits best in `whole`: the offset across at which most of its dots fall on dots of `whole`.
int BestOffset(const Bitmap& whole, const Bitmap& part) {
  int best = 0, bestScore = -1;
  for (int dx = 0; dx + part.Width <= whole.Width; ++dx) {
    int score = 0;
    for (int y = 0; y < part.Height; ++y) {
      for (int x = 0; x < part.Width; ++x) score += part.At(x, y) != 0 && whole.At(dx + x, y) != 0 ? 1 : 0;
    }
    if (score > bestScore) {
      bestScore = score;
      best = dx;
    }
  }
  return best;
}

TEST(TicketRaster, RightToLeftTextReadsRightToLeft) {
  // Hebrew "alef bet": the alef, first in the text, stands on the right; Latin "a b" keeps a on the left.
  const Bitmap hebrew = SetText(U"\u05D0 \u05D1", {}, false);
  EXPECT_GT(BestOffset(hebrew, SetText(U"\u05D0", {}, false)), hebrew.Width / 3);
  const Bitmap latin = SetText(U"a b", {}, false);
  EXPECT_LT(BestOffset(latin, SetText(U"a", {}, false)), latin.Width / 3);
  // Inside a line that reads left to right, the quantity stays in front of a Hebrew name.
  const Bitmap item = SetText(U"2 x \u05D0 \u05D1", {}, false);
  EXPECT_LT(BestOffset(item, SetText(U"2", {}, false)), item.Width / 4);
  // Arabic letters join: a word is narrower than its letters set apart.
  EXPECT_LT(MeasureText(U"\u0633\u0644\u0627\u0645", {}),
            MeasureText(U"\u0633 \u0644 \u0627 \u0645", {}) - 3 * MeasureText(U" ", {}));
}

TEST(TicketPreview, PaintsTheBytesThePrinterGets) {
  for (Paper paper : {Paper::k58, Paper::k80}) {
    Ticket t{.OrderRef = "T1", .PrinterID = "k", .Time = "t", .Items = {{"Щи", 1, ""}, {"Soup", 1, ""}}};
    const std::string bytes = BuildTicket(t, TicketStyle{.Width = paper});
    auto png = DecodePNG(PreviewPNG(t, TicketStyle{.Width = paper}));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->Width, Dots(paper));
    EXPECT_TRUE(png->Dots == PaintTicket(bytes, paper).Dots);
    // The image of the line is on the preview dot for dot, where the printer puts it.
    const auto at = bytes.find("\x1dv0");
    ASSERT_NE(at, std::string::npos);
    const int w = static_cast<unsigned char>(bytes[at + 4]);
    const int h = static_cast<unsigned char>(bytes[at + 6]);
    EXPECT_EQ(w * 8, Dots(paper));
    int matched = 0;
    for (int top = 0; top + h <= png->Height && matched == 0; ++top) {
      bool same = true;
      for (int y = 0; y < h && same; ++y) {
        for (int x = 0; x < w * 8 && same; ++x) {
          const bool on = (static_cast<unsigned char>(bytes[at + 8 + y * w + x / 8]) & (0x80 >> (x % 8))) != 0;
          same = on == (png->At(x, top + y) != 0);
        }
      }
      if (same) ++matched;
    }
    EXPECT_EQ(matched, 1);
  }
}

TEST(TicketQR, NativeCommandOrImageAndAPreviewOfEither) {
  Ticket t{.OrderRef = "T1", .PrinterID = "k", .Time = "t", .Items = {{"Soup", 1, ""}}};
  t.QRCode = "pay\x10\x04\x01 me";  // no status request may reach the printer inside the data
  const std::string native = BuildTicket(t, TicketStyle{.Width = Paper::k80});
  EXPECT_THAT(Split(native).Lines, ::testing::Contains("[qr pay me]"));
  EXPECT_EQ(native.find("\x10\x04"), std::string::npos);
  const std::string image = BuildTicket(t, TicketStyle{.Width = Paper::k80, .QRAsRaster = true});
  EXPECT_EQ(Images(Split(image)), 1);
  // Both forms come out the same on the preview.
  const auto modules = QRModules("pay me");
  ASSERT_TRUE(modules.has_value());
  EXPECT_EQ(modules->Width, 21);  // version 1
  Ticket without = t;
  without.QRCode.clear();
  EXPECT_EQ(Black(PaintTicket(native, Paper::k80)) - Black(PaintTicket(BuildTicket(without, {.Width = Paper::k80}), Paper::k80)),
            Black(*modules) * QRModuleDots(21, 576) * QRModuleDots(21, 576));
  EXPECT_EQ(Black(PaintTicket(image, Paper::k80)), Black(PaintTicket(native, Paper::k80)));
  // 512 bytes still fit a symbol on 58 mm paper.
  t.QRCode = std::string(512, 'A');
  EXPECT_THAT(Split(BuildTicket(t, TicketStyle{.Width = Paper::k58, .QRAsRaster = true})).Lines,
              ::testing::Contains(::testing::StartsWith("[image 384x")));
}

// Texts of any bytes (scripts mixed, marks alone, control bytes, broken UTF-8, long words) never
// break the layout: every text line keeps to the paper's columns, no status request reaches the
// printer, and the preview is the paper's width.
TEST(TicketRobustness, AnyTextsKeepToThePaper) {
  const std::vector<std::string> pieces = {"a", "Soup ", " ", "é", "Щ", "ש", "ب", "ก", "่", "漢", "ラ", "\x10\x04\x01", "\x1b", "\n",
                                           "\xff", "\xe2\x82", "\U0010FFFD", "-", std::string(60, 'w'), "\u0301"};
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  auto text = [&] {
    std::string out;
    for (std::uint32_t n = next() % 12; n > 0; --n) out += pieces[next() % pieces.size()];
    return out;
  };
  for (int round = 0; round < 60; ++round) {
    Ticket t{.OrderRef = text(), .PrinterID = text(), .Time = "t", .Items = {}};
    for (std::uint32_t n = next() % 4; n > 0; --n) t.Items.push_back({text(), 1, text(), {text(), text()}, text()});
    t.BackupFor = round % 3 == 0 ? text() : "";
    t.Lines = {text()};
    t.Notes = text();
    t.QRCode = round % 4 == 0 ? text() : "";
    for (Paper paper : {Paper::k58, Paper::k80}) {
      SCOPED_TRACE(round);
      const std::string bytes = BuildTicket(t, TicketStyle{.Page = CodePage::kWPC1252, .Width = paper, .QRAsRaster = round % 8 == 0});
      for (const std::string& l : Split(bytes).Text) EXPECT_LE(static_cast<int>(l.size()), Columns(paper)) << l;
      EXPECT_EQ(bytes.find("\x10\x04"), std::string::npos);
      EXPECT_EQ(PaintTicket(bytes, paper).Width, Dots(paper));
    }
  }
}

TEST(TicketImages, RasterDataNeverHoldsAStatusRequest) {
  Bitmap b(16, 1);
  for (int x : {3, 13}) b.Set(x, 0);  // bytes 0x10 0x04
  const std::string out = RasterCommands(b);
  EXPECT_EQ(out.find("\x10\x04"), std::string::npos);
}

TEST(TicketLogo, ScaledToThePaperDitheredAndRefusedWhenNotAPNG) {
  const std::string png = ReadFile(Golden("ticket_logo.png"));  // 96 x 48, grey, a transparent corner
  for (Paper paper : {Paper::k58, Paper::k80}) {
    auto logo = LogoFromPNG(png, paper);
    ASSERT_TRUE(logo.has_value());
    // As wide as the paper, unless that would make it taller than 240 dots.
    EXPECT_EQ(logo->Width, std::min(Dots(paper), 480));
    EXPECT_EQ(logo->Height, logo->Width / 2);
    // Grey comes out as a share of dots, neither all black nor all white; the transparent corner prints nothing.
    const int black = Black(*logo);
    EXPECT_GT(black, logo->Width * logo->Height / 20);
    EXPECT_LT(black, logo->Width * logo->Height * 9 / 10);
    for (int y = 0; y < logo->Height / 10; ++y) {
      for (int x = 0; x < logo->Width / 10; ++x) EXPECT_EQ(logo->At(x, y), 0) << x << "," << y;
    }
  }
  for (std::string bad : {std::string(), std::string("GIF89a"), png.substr(0, 40)}) {
    EXPECT_FALSE(LogoFromPNG(bad, Paper::k80).has_value());
  }
  auto missing = LoadLogo("/nonexistent/logo.png", Paper::k80);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot be opened: No such file or directory");
}

TEST(TicketSource, ARowsPayloadPrintsItsOwnLines) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> items;  // "quantity name"
    std::string notes;
    std::vector<std::string> lines;
  } cases[] = {
      {"json items", R"({"items":[{"name":"Soup","quantity":2,"modifiers":["no salt"],"notes":"hot"},{"NAME":"Tea"}],"notes":"table 4"})",
       {"2 Soup", "1 Tea"}, "table 4", {}},
      {"plain text", "2x Soup\r\n\n1x Tea\x1b@\t(to go)\n", {}, "", {"2x Soup", "1x Tea@ (to go)"}},
      {"invalid json", R"({"items":[)", {}, "", {R"({"items":[)"}},
      {"json that is not an object", R"(["Soup","Tea"])", {}, "", {R"(["Soup","Tea"])"}},
      {"an object without items", R"({"lines":["1x Soup"]})", {}, "", {R"({"lines":["1x Soup"]})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceContent got = ReadSourcePayload(c.payload);
    std::vector<std::string> items;
    for (const TicketItem& i : got.Items) items.push_back(std::to_string(i.Quantity) + " " + i.Name);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(got.Notes, c.notes);
    EXPECT_EQ(got.Lines, c.lines);
  }
  const SourceContent json = ReadSourcePayload(cases[0].payload);
  EXPECT_THAT(json.Items[0].Modifiers, ElementsAre("no salt"));
  EXPECT_EQ(json.Items[0].Notes, "hot");
}

TEST(TicketFromTask, ReadsTheDeliveryAsTheServerSendsIt) {
  // The delivery of the golden file, with modifiers, notes and a QR code.
  const auto envelope = boost::json::parse(ReadFile(Golden("job_deliver_ticket.json")));
  Ticket t = TicketFromTask(envelope.as_object().at("data"));
  EXPECT_EQ(t.OrderRef, "T9");
  EXPECT_EQ(t.PrinterID, "kitchen");
  EXPECT_EQ(t.QRCode, "https://orvanta.example/r/T9");
  ASSERT_EQ(t.Items.size(), 2u);
  EXPECT_THAT(t.Items[0].Modifiers, ElementsAre("no onions", "extra cheese"));
  EXPECT_EQ(t.Items[0].Notes, "allergy: nuts");
  t.Time = "t";
  EXPECT_THAT(Split(BuildTicket(t, {})).Text,
              ElementsAre("T9", "Printer: kitchen", "t", std::string(32, '-'), "grill", "2 x Burger", "  + no onions",
                          "  + extra cheese", "  ! allergy: nuts", "1 x Fries"));

  // A row of the order database prints its own payload, not the placeholder item.
  const auto source = boost::json::parse(
      R"({"task_id":"t","attempts":2,"printer_id":"5","payload":{"order_ref":"PRINTJOB-7","items":[{"name":"source_print_job","quantity":1,"category":"source"}]},)"
      R"("source_payload":"1x Soup\n2x Bread"})");
  Ticket row = TicketFromTask(source);
  row.Time = "t";
  EXPECT_TRUE(row.Reprint);
  EXPECT_THAT(Split(BuildTicket(row, {})).Text,
              ElementsAre(" REPRINT ", "PRINTJOB-7", "Printer: 5", "t", std::string(32, '-'), "1x Soup", "2x Bread"));
  // A row whose payload is a JSON object prints its items, modifiers and note.
  auto json = source;
  json.as_object()["source_payload"] =
      R"({"items":[{"name":"Soup","quantity":2,"category":"hot","modifiers":["no salt"]}],"notes":"table 4"})";
  json.as_object()["attempts"] = 1;
  Ticket items = TicketFromTask(json);
  EXPECT_FALSE(items.Reprint);
  // A replayed task, first delivered again, may have printed in an earlier round.
  json.as_object()["replays"] = 1;
  EXPECT_TRUE(TicketFromTask(json).Reprint);
  items.Time = "t";
  EXPECT_THAT(Split(BuildTicket(items, {})).Text,
              ElementsAre("PRINTJOB-7", "Printer: 5", "t", std::string(32, '-'), "hot", "2 x Soup", "  + no salt",
                          std::string(32, '-'), "! table 4"));
}

}  // namespace
}  // namespace orvanta::ticket
