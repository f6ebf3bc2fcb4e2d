/*
 * Builds a ticket from a task's JSON without ever rejecting it: a missing member or one of the
 * wrong type reads as empty text, zero or no items. TicketFromTask fills the ticket from the task
 * and its "payload", then lets a non-empty "source_payload" replace the items. ReadSourcePayload
 * reads that text as JSON first and as plain lines otherwise. All member lookups go through
 * Member, so they share its matching of keys.
 */
#include "ticket/task.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace orvanta::ticket {
namespace {

namespace json = boost::json;

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member `key` of `o`: an exact match, else one that differs only in letter case.
const json::value* Member(const json::object& o, std::string_view key) {
  // The exact match wins wherever it stands in the object, even if its value has the wrong type;
  // otherwise the first key that matches without case is taken.
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (SameIgnoringCase(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = Member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::int64_t Integer(const json::object& o, std::string_view key) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  // The parser uses uint64 only for numbers too large for int64, so those give 0, as does a
  // fraction such as 2.0.
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

std::vector<TicketItem> Items(const json::value* v) {
  std::vector<TicketItem> out;
  // Takes null, so that the result of Member can be passed straight in.
  if (v == nullptr || !v->is_array()) return out;
  for (const json::value& e : v->as_array()) {
    // Odd entries are skipped one by one, and the rest of the list is kept.
    if (!e.is_object()) continue;
    const json::object& o = e.as_object();
    TicketItem item{Text(o, "name"), Integer(o, "quantity"), Text(o, "category")};
    if (const json::value* m = Member(o, "modifiers"); m != nullptr && m->is_array()) {
      for (const json::value& s : m->as_array()) {
        if (s.is_string()) item.Modifiers.emplace_back(s.as_string());
      }
    }
    item.Notes = Text(o, "notes");
    if (item.Quantity <= 0) item.Quantity = 1;  // as the job API reads a quantity
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

SourceContent ReadSourcePayload(std::string_view payload) {
  SourceContent out;
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (!ec && v.is_object()) {
    const json::object& o = v.as_object();
    out.Items = Items(Member(o, "items"));
    out.Notes = Text(o, "notes");
    // An object that gives neither items nor notes goes on to be read as text, so `{}` prints as
    // the line "{}". The result therefore holds either items and notes or lines, never both.
    if (!out.Items.empty() || !out.Notes.empty()) return out;
  }
  std::string line;
  auto flush = [&] {
    // A line of nothing but blanks counts as empty.
    if (line.find_first_not_of(' ') != std::string::npos) out.Lines.push_back(line);
    line.clear();
  };
  for (char c : payload) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') {
      flush();
    } else if (c == '\t') {
      // Dropping a tab like the other control characters would run two words together.
      line.push_back(' ');
    } else if (b >= 0x20 && b != 0x7F) {
      line.push_back(c);  // C1 controls and invalid bytes are the layout's to drop
    }
  }
  // The last line may have no newline after it.
  flush();
  return out;
}

Ticket TicketFromTask(const json::value& task) {
  Ticket t;
  if (!task.is_object()) return t;
  const json::object& o = task.as_object();
  t.PrinterID = Text(o, "printer_id");
  t.BackupFor = Text(o, "backup_for");
  // The agent knows better from its ledger and sets its own; this is what it prints when it cannot tell.
  t.Reprint = Integer(o, "attempts") > 1 || Integer(o, "replays") > 0;
  if (const json::value* p = Member(o, "payload"); p != nullptr && p->is_object()) {
    const json::object& payload = p->as_object();
    t.OrderRef = Text(payload, "order_ref");
    t.Items = Items(Member(payload, "items"));
    t.QRCode = Text(payload, "qr_code");
  }
  const std::string source = Text(o, "source_payload");
  if (!source.empty()) {
    SourceContent content = ReadSourcePayload(source);
    // Replaces the items even when the payload gave none; the order reference and QR code from
    // "payload" stay.
    t.Items = std::move(content.Items);
    t.Notes = std::move(content.Notes);
    t.Lines = std::move(content.Lines);
  }
  return t;
}

}  // namespace orvanta::ticket
