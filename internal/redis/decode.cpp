/*
 * Turns Redis replies into printer, job, task and DLQ records. A reply first becomes a map of text
 * fields, directly or inside a stream message, and the decode functions then pick fields out of
 * that map by name and convert them. Numbers and times that are missing or malformed become zero
 * values rather than errors; the one error passed to a caller is a task payload whose JSON does
 * not decode. No state is kept between calls.
 */
#include "internal/redis/decode.h"

#include <limits>

#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace orvanta::redis {

namespace {

// Reads [+|-]digits. nullopt when the text is no such number; `overflow` tells a number beyond 64 bits,
// which is then given as the nearest limit.
std::optional<std::int64_t> parseDecimal(std::string_view text, bool& overflow) {
  overflow = false;
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Empty text and a lone sign both stop here, so the loop below has at least one character to
  // read.
  if (i == text.size()) return std::nullopt;
  // Accumulate the magnitude; the negative limit's magnitude is one more than the positive one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // The scan goes on after an overflow because a later non-digit still makes the whole text no
    // number.
    if (overflow) continue;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the magnitude never passes the limit or wraps. With a
    // positive limit of 9223372036854775807 and 922337203685477580 read so far, a next digit of 7
    // is accepted and 8 overflows.
    if (magnitude > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  // A magnitude of 2^63 has no positive int64 counterpart to negate, so the minimum is returned
  // directly.
  if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Integers are written out in decimal; types not listed here, such as arrays, become empty text.
std::string replyText(const Reply& r) {
  switch (r.Type) {
    case Reply::Type::kInteger:
      return std::to_string(r.Integer);
    case Reply::Type::kString:
    case Reply::Type::kStatus:
    case Reply::Type::kError:
      return r.Str;
    default:
      return {};
  }
}

}  // namespace

// An absent field and an empty one look the same to the caller. The view points into the map, so
// it must not outlive the entry.
std::string_view fieldText(const Fields& fields, std::string_view name) {
  auto it = fields.find(std::string(name));
  return it == fields.end() ? std::string_view{} : std::string_view(it->second);
}

// Text that is no number gives 0, while one beyond 64 bits gives the nearest limit:
// "9223372036854775808" yields 9223372036854775807.
std::int64_t lenientInt64(std::string_view text) {
  bool overflow = false;
  return parseDecimal(text, overflow).value_or(0);
}

// Unlike lenientInt64, a number beyond 64 bits gives 0 here, not a limit. Trimming only detects
// blank text; the parser sees the original, so " 7" also gives 0.
std::int64_t mustInt64(std::string_view text) {
  if (platform::TrimSpace(text).empty()) return 0;
  bool overflow = false;
  std::optional<std::int64_t> v = parseDecimal(text, overflow);
  if (!v || overflow) return 0;
  return *v;
}

platform::Time mustTime(std::string_view text) {
  platform::Result<platform::Time> t = platform::ParseRFC3339(text);
  return t ? *t : platform::Time{};
}

types::Printer decodePrinter(const Fields& fields) {
  types::Printer p;
  p.RestaurantID = fieldText(fields, "restaurant_id");
  p.BranchID = fieldText(fields, "branch_id");
  p.PrinterID = fieldText(fields, "printer_id");
  p.Name = fieldText(fields, "name");
  p.Role = fieldText(fields, "role");
  p.UpdatedAtUTC = mustTime(fieldText(fields, "updated_at_utc"));
  p.BackupPrinterID = fieldText(fields, "backup_printer_id");
  return p;
}

types::PrinterJob decodeJob(const Fields& fields) {
  types::PrinterJob j;
  j.JobID = fieldText(fields, "job_id");
  j.RestaurantID = fieldText(fields, "restaurant_id");
  j.BranchID = fieldText(fields, "branch_id");
  j.OrderRef = fieldText(fields, "order_ref");
  j.Status = fieldText(fields, "status");
  j.TotalTasks = lenientInt64(fieldText(fields, "total_tasks"));
  j.CompletedTask = lenientInt64(fieldText(fields, "completed_tasks"));
  j.FailedTasks = lenientInt64(fieldText(fields, "failed_tasks"));
  j.CreatedAtUTC = mustTime(fieldText(fields, "created_at_utc"));
  j.UpdatedAtUTC = mustTime(fieldText(fields, "updated_at_utc"));
  return j;
}

platform::Result<types::PrinterTask> decodeTask(const Fields& fields) {
  types::PrinterTask t;
  t.Attempts = lenientInt64(fieldText(fields, "attempts"));
  t.MaxAttempts = lenientInt64(fieldText(fields, "max_attempts"));
  t.CreatedAtUTC = mustTime(fieldText(fields, "created_at_utc"));
  t.UpdatedAtUTC = mustTime(fieldText(fields, "updated_at_utc"));
  // A blank lease means no lease at all, not the zero time; a non-blank one is read as stored.
  const std::string_view leased = fieldText(fields, "leased_until_utc");
  if (!platform::TrimSpace(leased).empty()) t.LeasedUntilUTC = mustTime(leased);
  // Empty text leaves the field at its default; anything else goes through mustTime, which gives a
  // default time when it cannot parse it.
  if (auto by = fieldText(fields, "print_by_utc"); !by.empty()) t.PrintByUTC = mustTime(by);
  if (auto nb = fieldText(fields, "not_before_utc"); !nb.empty()) t.NotBeforeUTC = mustTime(nb);
  t.RoutedToPrinterID = fieldText(fields, "routed_to_printer_id");
  t.BackupFor = fieldText(fields, "backup_for");
  // Zero, negative or unreadable counts leave the default in place.
  if (const std::int64_t replays = lenientInt64(fieldText(fields, "replays")); replays > 0) t.Replays = replays;
  const std::string_view payload = fieldText(fields, "payload_json");
  if (!payload.empty()) {
    platform::Result<types::PrinterTaskPayload> p = platform::DecodeJSON<types::PrinterTaskPayload>(payload);
    // A payload that does not decode fails the whole task; an empty one is accepted and leaves
    // Payload at its default.
    if (!p) return platform::Fail(std::move(p).error());
    t.Payload = std::move(*p);
  }
  t.SourcePrintJobID = mustInt64(fieldText(fields, "source_print_job_id"));
  t.TaskID = fieldText(fields, "task_id");
  t.JobID = fieldText(fields, "job_id");
  t.RestaurantID = fieldText(fields, "restaurant_id");
  t.BranchID = fieldText(fields, "branch_id");
  t.PrinterID = fieldText(fields, "printer_id");
  t.Status = fieldText(fields, "status");
  t.LastError = fieldText(fields, "last_error");
  t.StreamID = fieldText(fields, "stream_id");
  t.SourcePayload = fieldText(fields, "source_payload");
  t.RawPayload = payload;
  return t;
}

types::DLQEntry decodeDLQEntry(const StreamMessage& message) {
  const Fields& f = message.Values;
  types::DLQEntry e;
  // The ID comes from the stream message itself, not from its fields.
  e.StreamID = message.ID;
  e.TaskID = fieldText(f, "task_id");
  e.JobID = fieldText(f, "job_id");
  e.RestaurantID = fieldText(f, "restaurant_id");
  e.BranchID = fieldText(f, "branch_id");
  e.PrinterID = fieldText(f, "printer_id");
  e.Attempts = lenientInt64(fieldText(f, "attempts"));
  e.ErrorMessage = fieldText(f, "error_message");
  e.CreatedAtUTC = mustTime(fieldText(f, "created_at_utc"));
  e.OrderRef = fieldText(f, "order_ref");
  return e;
}

Fields fieldsFromReply(const Reply& reply) {
  Fields fields;
  if (reply.Type != Reply::Type::kArray) return fields;
  const auto& el = reply.Elements;
  // Elements alternate name and value. A trailing name without a value is skipped, so five
  // elements give two pairs, and a repeated name keeps its last value.
  for (std::size_t i = 0; i + 1 < el.size(); i += 2) fields.insert_or_assign(replyText(el[i]), replyText(el[i + 1]));
  return fields;
}

std::optional<StreamMessage> streamMessageFromReply(const Reply& reply) {
  if (reply.Type != Reply::Type::kArray || reply.Elements.size() < 2) return std::nullopt;
  const Reply& id = reply.Elements[0];
  if (id.Type != Reply::Type::kString && id.Type != Reply::Type::kStatus) return std::nullopt;
  StreamMessage m;
  m.ID = id.Str;
  // A second element that is no array still gives a message, with its ID and no fields.
  m.Values = fieldsFromReply(reply.Elements[1]);
  return m;
}

// Absent and blank fields both give nullopt; otherwise the result is a trimmed copy, independent
// of the message.
std::optional<std::string> messageField(const StreamMessage& message, std::string_view field) {
  auto it = message.Values.find(std::string(field));
  if (it == message.Values.end()) return std::nullopt;
  std::string_view v = platform::TrimSpace(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace orvanta::redis
