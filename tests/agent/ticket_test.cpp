// The ticket's bytes against golden files, the code pages, the reading of the printer's status
// answers and of -output. Run with ORVANTA_UPDATE_GOLDEN=1 to write the golden files afresh after a
// deliberate change of the layout (then read the diff of their decoded form below).

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/agent/printer/codepage.h"
#include "clients/agent/printer/output.h"
#include "clients/agent/printer/status.h"
#include "clients/agent/printer/ticket.h"
#include "tests/support/printer_emulator.h"
#include "tests/support/read_file.h"

namespace orvanta::testing {
namespace {

using agent::printer::BuildTicket;
using agent::printer::CodePage;
using agent::printer::Condition;
using agent::printer::Ticket;
using agent::printer::TicketStyle;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Ticket Order(std::vector<agent::printer::TicketItem> items) {
  return Ticket{.OrderRef = "T1", .PrinterID = "kitchen", .Time = "2024-05-01 12:30", .Items = std::move(items)};
}

struct GoldenCase {
  const char* file;
  Ticket ticket;
  TicketStyle style;
};

std::vector<GoldenCase> GoldenCases() {
  Ticket several = Order({{"Burger", 2, "grill"},
                          {"Cola", 1, "drinks"},
                          {"Steak", 1, "grill"},
                          {"Bread", 3, ""},
                          {"Water", 2, "drinks"}});
  Ticket reprint = Order({{"Burger", 2, "grill"}});
  reprint.Reprint = true;
  Ticket accents = Order({{"Crème brûlée", 2, "Desserts"}, {"Jalapeño ½ €", 1, "Entrées"}});
  accents.OrderRef = "Mesa 4 · Ñandú";
  Ticket controls = Order({{"Bur\x1b@ger\n\x10\x04\x01\tX\x7f", 1, "gr\x1dVill"}});
  controls.OrderRef = "T\r1\x1b" "d\x09";
  Ticket backup = Order({{"Burger", 2, "grill"}});
  backup.BackupFor = "kitchen";
  backup.PrinterID = "bar";
  return {
      {"ticket_plain.bin", Order({{"Burger", 2, "grill"}, {"Fries", 1, "grill"}}), {}},
      {"ticket_categories.bin", several, {}},
      {"ticket_reprint_beep.bin", reprint, {.Page = CodePage::kPC437, .Beep = true}},
      {"ticket_accents_pc850.bin", accents, {.Page = CodePage::kPC850}},
      {"ticket_accents_pc858.bin", accents, {.Page = CodePage::kPC858}},
      {"ticket_accents_wpc1252.bin", accents, {.Page = CodePage::kWPC1252}},
      {"ticket_control_bytes.bin", controls, {}},
      {"ticket_backup.bin", backup, {}},
  };
}

TEST(Ticket, BytesMatchTheGoldenFiles) {
  const bool update = std::getenv("ORVANTA_UPDATE_GOLDEN") != nullptr;
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(ORVANTA_GOLDEN_DIR) + "/" + c.file;
    const std::string bytes = BuildTicket(c.ticket, c.style);
    if (update) std::ofstream(path, std::ios::binary) << bytes;
    const std::string golden = ReadFile(path);
    ASSERT_FALSE(golden.empty()) << "no golden file " << path;
    EXPECT_EQ(DecodeEscPos(bytes), DecodeEscPos(golden));  // a readable difference first
    EXPECT_EQ(bytes, golden);
  }
}

// What the golden files hold, in words.
TEST(Ticket, LayoutReadsLikeATicket) {
  auto cases = GoldenCases();
  EXPECT_THAT(DecodeEscPos(BuildTicket(cases[1].ticket, cases[1].style)),
              ElementsAreArray(std::vector<std::string>{
                  "[init]", "[codepage 0]", "[size 11]", "T1", "[size 00]", "Printer: kitchen", "2024-05-01 12:30",
                  "--------------------------------",
                  // categories in the order they first appear, each with its items in task order
                  "[bold on]", "grill", "[bold off]", "2 x Burger", "1 x Steak",
                  "[bold on]", "drinks", "[bold off]", "1 x Cola", "2 x Water",
                  "3 x Bread",  // no category: no heading
                  "[feed 4]", "[cut partial]"}));
  EXPECT_THAT(DecodeEscPos(BuildTicket(cases[2].ticket, cases[2].style)),
              ElementsAreArray(std::vector<std::string>{
                  "[init]", "[codepage 0]", "[align center]", "[bold on]", "[invert on]", " REPRINT ", "[invert off]",
                  "[bold off]", "[align left]", "[size 11]", "T1", "[size 00]", "Printer: kitchen", "2024-05-01 12:30",
                  "--------------------------------", "[bold on]", "grill", "[bold off]", "2 x Burger", "[feed 4]",
                  "[cut partial]", "[beep 3 2]"}));
  // Control bytes in texts are gone: no command of the task's own reaches the printer.
  EXPECT_THAT(DecodeEscPos(BuildTicket(cases[6].ticket, cases[6].style)),
              ElementsAreArray(std::vector<std::string>{
                  "[init]", "[codepage 0]", "[size 11]", "T1d", "[size 00]", "Printer: kitchen", "2024-05-01 12:30",
                  "--------------------------------", "[bold on]", "grVill", "[bold off]", "1 x Bur@gerX",
                  "[feed 4]", "[cut partial]"}));
  // A backup's banner comes before the order reference, tall and inverted.
  EXPECT_THAT(DecodeEscPos(BuildTicket(cases[7].ticket, cases[7].style)),
              ElementsAreArray(std::vector<std::string>{
                  "[init]", "[codepage 0]", "[align center]", "[bold on]", "[invert on]", "[size 01]",
                  " BACKUP FOR kitchen ", "[size 00]", "[invert off]", "[bold off]", "[align left]", "[size 11]", "T1",
                  "[size 00]", "Printer: bar", "2024-05-01 12:30", "--------------------------------", "[bold on]",
                  "grill", "[bold off]", "2 x Burger", "[feed 4]", "[cut partial]"}));
}

// The banners between the code page and the order reference, as decoded lines.
std::vector<std::string> Banners(const Ticket& t, const TicketStyle& style = {}) {
  auto lines = DecodeEscPos(BuildTicket(t, style));
  auto first = std::find(lines.begin(), lines.end(), "[size 11]");
  EXPECT_NE(first, lines.end());
  return std::vector<std::string>(lines.begin() + std::min<std::ptrdiff_t>(2, first - lines.begin()), first);
}

// The columns of a decoded line: a byte the emulator shows as "\xNN" takes one.
std::size_t Columns(std::string_view line) {
  std::size_t n = line.size();
  for (auto at = line.find("\\x"); at != std::string_view::npos; at = line.find("\\x", at + 1)) n -= 3;
  return n;
}

TEST(Ticket, BackupBannerStandsOutAndKeepsToThePaperWidth) {
  const std::vector<std::string> open = {"[align center]", "[bold on]", "[invert on]"};
  const std::vector<std::string> close = {"[invert off]", "[bold off]", "[align left]"};
  auto banner = [&](std::vector<std::string> inner) {
    std::vector<std::string> all = open;
    all.insert(all.end(), inner.begin(), inner.end());
    all.insert(all.end(), close.begin(), close.end());
    return all;
  };
  struct Case {
    const char* name;
    std::string backup_for;
    bool reprint;
    TicketStyle style;
    std::vector<std::string> want;
  } cases[] = {
      {"none", "", false, {}, {}},
      {"plain", "kitchen", false, {}, banner({"[size 01]", " BACKUP FOR kitchen ", "[size 00]"})},
      {"with a reprint", "kitchen", true, {},
       banner({" REPRINT ", "[size 01]", " BACKUP FOR kitchen ", "[size 00]"})},
      // No command of the ID's own reaches the printer.
      {"control bytes", "kit\x1b" "d\x09" "chen\n\x1dV\x01", false, {},
       banner({"[size 01]", " BACKUP FOR kitdchenV ", "[size 00]"})},
      // 32 columns exactly: one byte a column once in the code page, whatever the UTF-8 length.
      {"a full line", "Crème brûlée bar 12", false, {.Page = CodePage::kPC850},
       banner({"[size 01]", " BACKUP FOR Cr\\x8ame br\\x96l\\x82e bar 12 ", "[size 00]"})},
      {"one column more", "grill-station-north1", false, {},
       banner({"[size 01]", " BACKUP FOR ", " grill-station-north1 ", "[size 00]"})},
      {"longer than a line", std::string(30, 'a') + std::string(5, 'b'), false, {},
       banner({"[size 01]", " BACKUP FOR ", " " + std::string(30, 'a') + " ", " bbbbb ", "[size 00]"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticket t = Order({{"Burger", 2, "grill"}});
    t.BackupFor = c.backup_for;
    t.Reprint = c.reprint;
    const auto got = Banners(t, c.style);
    EXPECT_THAT(got, ElementsAreArray(c.want));
    for (const std::string& l : got) EXPECT_LE(Columns(l), 32u) << l;
  }
}

TEST(CodePages, TextIsConvertedAndWhatAPageLacksIsAQuestionMark) {
  struct Case {
    CodePage page;
    std::string utf8;
    std::string bytes;
  } cases[] = {
      {CodePage::kPC437, "Crème brûlée", "Cr\x8Ame br\x96l\x82" "e"},
      {CodePage::kPC437, "€ ½ Ñ", "? \xAB \xA5"},
      {CodePage::kPC850, "€ Ø ı", "? \x9D \xD5"},
      {CodePage::kPC858, "€ Ø ı", "\xD5 \x9D ?"},  // PC858 is PC850 with the euro in place of the dotless i
      {CodePage::kWPC1252, "€ é Ž “x”", "\x80 \xE9 \x8E \x93x\x94"},
      {CodePage::kWPC1252, "日本", "??"},
      {CodePage::kPC437, "a\xff" "b\xc3", "a?b?"},      // not UTF-8
      {CodePage::kPC437, "\xc0\xb1", "??"},             // an over-long form is not a way around the filter
      {CodePage::kPC437, "a\tb\r\nc\x1b\x7f\x1d", "abc"},
      {CodePage::kWPC1252, "x\xc2\x9by", "x?y"},        // a C1 control is not a character of the page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(agent::printer::Encode(c.utf8, c.page), c.bytes);
  }
  EXPECT_EQ(agent::printer::CodePageByName("wpc1252"), CodePage::kWPC1252);
  EXPECT_EQ(agent::printer::CodePageByName("PC860"), std::nullopt);
}

TEST(PrinterStatus, TheFirstConditionThatAppliesWins) {
  using E = PrinterEmulator::Condition;
  struct Case {
    std::array<uint8_t, 4> s;
    Condition want;
  } cases[] = {
      {PrinterEmulator::StatusOf(E::kOk), Condition::kOk},
      {PrinterEmulator::StatusOf(E::kPaperNearEnd), Condition::kPaperNearEnd},
      {PrinterEmulator::StatusOf(E::kPaperOut), Condition::kPaperOut},
      {PrinterEmulator::StatusOf(E::kCoverOpen), Condition::kCoverOpen},
      {PrinterEmulator::StatusOf(E::kOffline), Condition::kOffline},
      {PrinterEmulator::StatusOf(E::kError), Condition::kError},
      {{0x12, 0x12, 0x12, 0x32}, Condition::kPaperOut},  // roll sensor bit 5 alone
      {{0x12, 0x32, 0x12, 0x12}, Condition::kPaperOut},  // "stopped: paper end" alone
      {{0x1A, 0x36, 0x12, 0x72}, Condition::kCoverOpen},  // cover open beats paper out
      {{0x1A, 0x12, 0x32, 0x12}, Condition::kOffline},    // offline beats an error
      {{0x12, 0x12, 0x52, 0x12}, Condition::kError},      // auto-recoverable error
      {{0x12, 0x12, 0x1A, 0x1E}, Condition::kError},      // cutter error beats near end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.s));
    EXPECT_EQ(agent::printer::Classify(c.s), c.want);
  }
  EXPECT_TRUE(agent::printer::IsStatusByte(0x12));
  EXPECT_FALSE(agent::printer::IsStatusByte(0x10));  // an automatic status block's first byte
  EXPECT_EQ(agent::printer::ErrorText(Condition::kPaperOut), "printer: paper out");
  EXPECT_EQ(agent::printer::ErrorText(Condition::kPaperNearEnd), "");
}

TEST(PrinterOutput, URLs) {
  using Kind = agent::printer::OutputTarget::Kind;
  struct Case {
    const char* url;
    bool ok;
    Kind kind = Kind::kTcp;
    std::string host_or_path{};
    std::string port{};
  } cases[] = {
      {"tcp://192.168.1.50", true, Kind::kTcp, "192.168.1.50", "9100"},
      {"tcp://printer.local:9101/", true, Kind::kTcp, "printer.local", "9101"},
      {"tcp://[fe80::1]:9100", true, Kind::kTcp, "fe80::1", "9100"},
      {"file:///dev/usb/lp0", true, Kind::kFile, "/dev/usb/lp0"},
      {"file://dev/usb/lp0", false},
      {"tcp://:9100", false},
      {"tcp://h:0", false},
      {"tcp://h:70000", false},
      {"tcp://h:x", false},
      {"tcp://h/path", false},
      {"http://h", false},
      {"/dev/usb/lp0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = agent::printer::ParseOutput(c.url);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->Type, c.kind);
    EXPECT_EQ(c.kind == Kind::kTcp ? t->Host : t->Path, c.host_or_path);
    EXPECT_EQ(t->Port, c.port);
  }
}

}  // namespace
}  // namespace orvanta::testing
