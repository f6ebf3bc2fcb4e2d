// Preview render time of a 30-line ticket: the ESC/POS bytes built, painted and encoded as a PNG, as
// GET /v1/jobs/{job_id}/tasks/{task_id}/preview.png makes them. Two tickets: 30 lines of Latin text
// (the printer's own font) and 30 lines in eight scripts (set in fonts, sent as images), each at
// 58 and 80 mm. The first render (which opens the fonts) is timed apart. Target: at most 5 ms.
//
// Usage: ticket_bench [renders]   (default 300 per case; pin it: taskset -c 1 build/bench/ticket_bench)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ticket/preview.h"

using namespace orvanta::ticket;

namespace {

Ticket ThirtyLines(bool scripts) {
  static const char* const kNames[] = {"Crème brûlée", "Борщ с пампушками", "Μουσακάς", "شاورما دجاج", "שניצל",
                                       "ผัดไทยกุ้งสด", "宫保鸡丁", "味噌ラーメン"};
  Ticket t{.OrderRef = "Table 12", .PrinterID = "kitchen", .Time = "2024-05-01 12:30", .Items = {}};
  // Heading, printer, time and rule: 4 lines; 13 items with a modifier each: 26 lines.
  for (int i = 0; i < 13; ++i) {
    TicketItem item{scripts ? kNames[i % 8] : "Grilled chicken", 1 + i % 3, "grill", {}, ""};
    item.Modifiers.push_back(scripts ? kNames[(i + 3) % 8] : "no onions");
    t.Items.push_back(std::move(item));
  }
  return t;
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int renders = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  auto first = std::chrono::steady_clock::now();
  (void)PreviewPNG(ThirtyLines(true), {});
  std::printf("ticket_bench: first render (opens the fonts): %.2f ms\n", Ms(std::chrono::steady_clock::now() - first));
  bool ok = true;
  for (bool scripts : {false, true}) {
    for (Paper paper : {Paper::k58, Paper::k80}) {
      const Ticket t = ThirtyLines(scripts);
      const TicketStyle style{.Width = paper};
      std::vector<double> ms;
      std::size_t bytes = 0;
      for (int i = 0; i < renders; ++i) {
        const auto start = std::chrono::steady_clock::now();
        bytes = PreviewPNG(t, style).size();
        ms.push_back(Ms(std::chrono::steady_clock::now() - start));
      }
      std::sort(ms.begin(), ms.end());
      const double median = ms[ms.size() / 2];
      const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
      std::printf("  30 lines, %-13s %d mm: median %.2f ms, p99 %.2f ms, PNG %zu bytes (target <= 5 ms)\n",
                  scripts ? "eight scripts" : "Latin", paper == Paper::k58 ? 58 : 80, median, p99, bytes);
      ok = ok && median <= 5.0;
    }
  }
  return ok ? 0 : 1;
}
