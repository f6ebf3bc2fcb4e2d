// Reading hashes and stream entries back: lenient everywhere except for a task's payload JSON.

#include <limits>

#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "internal/redis/decode.h"
#include "tests/redis/replies.h"

namespace orvanta::redis {
namespace {

using platform::FormatRFC3339;
using platform::Time;

// Both ends of the 64-bit range. The tables below use them as inputs that must parse exactly and,
// for lenientInt64, as the results of clamping.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The whole text must be an optional sign followed by digits, or the result is 0: blanks are not
// trimmed and "1.5" does not become 1. A well-formed number outside the range clamps to the nearer
// limit. The syntax check covers the full text even after an overflow, so the last case, too many
// digits and then an x, gives 0 and not kMax.
TEST(Decode, IntegerRuleOfCounters) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"3", 3},
      {"+3", 3},
      {"-3", -3},
      {"007", 7},
      {"", 0},
      {" 3", 0},
      {"3 ", 0},
      {"1.5", 0},
      {"3x", 0},
      {"+", 0},
      {"-", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"99999999999999999999x", 0},
  };
  // The quotes in the failure text make leading and trailing blanks visible.
  for (const Case& c : cases) EXPECT_EQ(lenientInt64(c.text), c.want) << "text '" << c.text << "'";
}

// Same syntax as the counter rule, but out of range gives 0 instead of clamping:
// "9223372036854775808" is kMax for lenientInt64 and 0 here. The two readers are therefore not
// interchangeable for large values.
TEST(Decode, MustInt64) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 0},     {"  \t", 0}, {"42", 42}, {"+42", 42}, {"-1", -1}, {" 42", 0}, {"42 ", 0}, {"4 2", 0},
      {"x", 0},    {"9223372036854775807", kMax},        {"9223372036854775808", 0},
      {"-9223372036854775808", kMin},                    {"-9223372036854775809", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(mustInt64(c.text), c.want) << "text '" << c.text << "'";
}

// Valid times are checked by formatting them again, which shows that the fraction survives without
// padding: .25 stays .25, and whole seconds get no fraction at all.
TEST(Decode, MustTime) {
  EXPECT_EQ(FormatRFC3339(mustTime("2024-03-05T09:07:01.25Z")), "2024-03-05T09:07:01.25Z");
  EXPECT_EQ(FormatRFC3339(mustTime("2024-03-05T09:07:01Z")), "2024-03-05T09:07:01Z");
  // A numeric offset written by hand is still read, as the same instant.
  EXPECT_TRUE(mustTime("2024-03-05T11:07:01+02:00").Equal(mustTime("2024-03-05T09:07:01Z")));
  // Input that is not a full timestamp gives the zero time rather than an error. That includes a
  // leading space, a date alone and a month 13.
  for (std::string_view bad : {"", " 2024-03-05T09:07:01Z", "2024-03-05", "yesterday", "2024-13-05T09:07:01Z"}) {
    EXPECT_TRUE(mustTime(bad).IsZero()) << bad;
  }
}

// Returns a fresh map on each call, so a test can change its copy freely. The ids differ from one
// another, which exposes a decoder that mixes up two fields. source_payload is deliberately not
// JSON, and the task is still expected to decode.
Fields FullTask() {
  return {
      {"task_id", "t1"},
      {"job_id", "j1"},
      {"restaurant_id", "r1"},
      {"branch_id", "b1"},
      {"printer_id", "p1"},
      {"status", "dispatched"},
      {"attempts", "2"},
      {"max_attempts", "3"},
      {"last_error", "paper jam"},
      {"created_at_utc", "2024-05-01T10:00:00Z"},
      {"updated_at_utc", "2024-05-01T10:00:00.12Z"},
      {"payload_json", R"({"order_ref":"A-1","printer_id":"p1","items":[{"name":"Soup","quantity":2,"category":"kitchen"}]})"},
      {"leased_until_utc", "2024-05-01T10:00:30Z"},
      {"stream_id", "1714557600000-0"},
      {"source_print_job_id", "55"},
      {"source_payload", "not json at all"},
  };
}

TEST(Decode, TaskWithEveryField) {
  auto task = decodeTask(FullTask());
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  EXPECT_EQ(task->TaskID, "t1");
  EXPECT_EQ(task->JobID, "j1");
  EXPECT_EQ(task->RestaurantID, "r1");
  EXPECT_EQ(task->BranchID, "b1");
  EXPECT_EQ(task->PrinterID, "p1");
  EXPECT_EQ(task->Status, "dispatched");
  EXPECT_EQ(task->Attempts, 2);
  EXPECT_EQ(task->MaxAttempts, 3);
  EXPECT_EQ(task->LastError, "paper jam");
  EXPECT_EQ(FormatRFC3339(task->CreatedAtUTC), "2024-05-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339(task->UpdatedAtUTC), "2024-05-01T10:00:00.12Z");
  // ASSERT rather than EXPECT: it leaves the test here, before the next line dereferences an empty
  // optional.
  ASSERT_TRUE(task->LeasedUntilUTC.has_value());
  EXPECT_EQ(FormatRFC3339(*task->LeasedUntilUTC), "2024-05-01T10:00:30Z");
  EXPECT_EQ(task->StreamID, "1714557600000-0");
  EXPECT_EQ(task->SourcePrintJobID, 55);
  EXPECT_EQ(task->Payload.OrderRef, "A-1");
  ASSERT_TRUE(task->Payload.Items.has_value());
  ASSERT_EQ(task->Payload.Items->size(), 1u);
  EXPECT_EQ((*task->Payload.Items)[0].Quantity, 2);
  // The stored text is kept unchanged beside the parsed payload.
  EXPECT_EQ(task->RawPayload, FullTask().at("payload_json"));
}

// The same map is changed step by step and decoded three times, so each step inherits the earlier
// edits: the payload stays empty and attempts stays " 3" to the end.
TEST(Decode, TaskLeniency) {
  Fields f = FullTask();
  f["leased_until_utc"] = "";
  // The leading space alone turns this into 0, since numbers are not trimmed.
  f["attempts"] = " 3";
  f["source_print_job_id"] = " 5";
  // A missing time reads like an unreadable one, as the zero time.
  f.erase("created_at_utc");
  // Only the truly empty string is let through; a single space is refused as malformed in the next
  // test.
  f["payload_json"] = "";
  auto task = decodeTask(f);
  ASSERT_TRUE(task.has_value());
  EXPECT_FALSE(task->LeasedUntilUTC.has_value());
  EXPECT_EQ(task->Attempts, 0);
  EXPECT_EQ(task->SourcePrintJobID, 0);
  EXPECT_TRUE(task->CreatedAtUTC.IsZero());
  // An empty payload reads as an empty payload, written with null items.
  EXPECT_EQ(platform::EncodeJSONOf(task->Payload), R"({"order_ref":"","printer_id":"","items":null})");
  EXPECT_EQ(task->RawPayload, "");

  // A lease of nothing but blanks counts as no lease, just like the empty string above.
  f["leased_until_utc"] = " \t ";
  f.erase("source_print_job_id");
  task = decodeTask(f);
  ASSERT_TRUE(task.has_value());
  EXPECT_FALSE(task->LeasedUntilUTC.has_value());
  EXPECT_EQ(task->SourcePrintJobID, 0);

  // A non-blank lease that is not a time still means a lease: the zero time.
  f["leased_until_utc"] = "soon";
  task = decodeTask(f);
  ASSERT_TRUE(task.has_value());
  ASSERT_TRUE(task->LeasedUntilUTC.has_value());
  EXPECT_TRUE(task->LeasedUntilUTC->IsZero());

  // An empty hash is an empty task, not an error.
  EXPECT_TRUE(decodeTask(Fields{}).has_value());
}

// The rest of the hash is valid, so a failure can only come from the payload. The cases cover
// broken JSON as well as well-formed JSON of the wrong shape: a quantity given as a string, and
// items given as an object.
TEST(Decode, TaskWithMalformedPayloadDoesNotDecode) {
  for (std::string_view payload : {"{", "not json", R"({"items":[{"quantity":"2"}]})", R"({"items":{}})", " "}) {
    Fields f = FullTask();
    f["payload_json"] = payload;
    EXPECT_FALSE(decodeTask(f).has_value()) << payload;
  }
}

// Both decoders return a plain value with no error to check, so a bad or absent field shows up
// only as its default.
TEST(Decode, JobAndPrinter) {
  auto job = decodeJob({{"job_id", "j1"},
                        {"restaurant_id", "r"},
                        {"branch_id", "b"},
                        {"order_ref", "A-1"},
                        {"status", "processing"},
                        {"created_at_utc", "2024-05-01T10:00:00Z"},
                        {"updated_at_utc", "bad"},
                        {"total_tasks", "3"},
                        {"completed_tasks", "x"},
                        {"failed_tasks", "-1"}});
  EXPECT_EQ(job.JobID, "j1");
  EXPECT_EQ(job.OrderRef, "A-1");
  EXPECT_EQ(job.Status, "processing");
  EXPECT_EQ(FormatRFC3339(job.CreatedAtUTC), "2024-05-01T10:00:00Z");
  EXPECT_TRUE(job.UpdatedAtUTC.IsZero());
  EXPECT_EQ(job.TotalTasks, 3);
  EXPECT_EQ(job.CompletedTask, 0);
  // Negative counts pass through; they are not raised to 0.
  EXPECT_EQ(job.FailedTasks, -1);

  // branch_id and role are left out on purpose and must read as empty strings.
  auto printer = decodePrinter({{"restaurant_id", "1"}, {"printer_id", "7"}, {"name", "Bar"},
                                {"updated_at_utc", "2024-05-01T10:00:00Z"}});
  EXPECT_EQ(printer.RestaurantID, "1");
  EXPECT_EQ(printer.BranchID, "");
  EXPECT_EQ(printer.PrinterID, "7");
  EXPECT_EQ(printer.Name, "Bar");
  EXPECT_EQ(printer.Role, "");
  EXPECT_EQ(FormatRFC3339(printer.UpdatedAtUTC), "2024-05-01T10:00:00Z");
}

using replies::Arr;
using replies::Str;

TEST(Decode, StreamEntries) {
  // An entry arrives as a pair: its id, then one flat array in which field names and values
  // alternate.
  auto message = streamMessageFromReply(
      Arr({Str("1-0"), Arr({Str("task_id"), Str("  t1 "), Str("job_id"), Str(""), Str("blank"), Str(" \n")})}));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->ID, "1-0");
  // Unlike the number and time readers, messageField trims the blanks around a value.
  EXPECT_EQ(messageField(*message, "task_id"), "t1");
  // Empty, blank and missing fields all give nullopt, so a caller cannot tell them apart.
  EXPECT_EQ(messageField(*message, "job_id"), std::nullopt);
  EXPECT_EQ(messageField(*message, "blank"), std::nullopt);
  EXPECT_EQ(messageField(*message, "missing"), std::nullopt);

  // A deleted entry shows as nil.
  EXPECT_FALSE(streamMessageFromReply(Reply{}).has_value());
  // An id without its field array is no entry either.
  EXPECT_FALSE(streamMessageFromReply(Arr({Str("1-0")})).has_value());

  // StreamID comes from the entry's own id, not from a field. No error field is present here, so
  // ErrorMessage is empty.
  auto dead = decodeDLQEntry(StreamMessage{"5-1", {{"task_id", "t"}, {"attempts", "4"}, {"created_at_utc", ""}}});
  EXPECT_EQ(dead.StreamID, "5-1");
  EXPECT_EQ(dead.TaskID, "t");
  EXPECT_EQ(dead.Attempts, 4);
  EXPECT_EQ(dead.ErrorMessage, "");
  EXPECT_TRUE(dead.CreatedAtUTC.IsZero());
}

}  // namespace
}  // namespace orvanta::redis
