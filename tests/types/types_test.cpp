/*
 * Pins the JSON form of the orvanta::types records in both directions. Filled and default records
 * go through EncodeJSONOf and are compared with literal text, so key order, omitted fields and
 * time format all count. Hand-written JSON goes through DecodeJSON, whose result holds a record or
 * an error, so has_value() is checked before a field is read. FullTask and FullJob build shared
 * sample records from kT0 and kT1 and return a fresh copy on each call, so a test may alter its
 * own. The round-trip test joins both directions by encoding, decoding and encoding again.
 */
#include "internal/types/types.h"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace orvanta::types {
namespace {

using platform::DecodeJSON;
using platform::EncodeJSONOf;

// 2024-05-01T10:00:00Z and 2024-05-01T10:00:00.12Z
const Time kT0 = Time::FromUnix(1714557600, 0);
// 120'000'000 nanoseconds are 0.12 s. The encoder trims trailing zeros, so the expected texts
// below say .12Z, and kT0 has no fraction at all.
const Time kT1 = Time::FromUnix(1714557600, 120'000'000);

// Sets LastError and LeasedUntilUTC as well, because an empty value would drop their keys from the
// text.
PrinterTask FullTask() {
  PrinterTask t;
  t.TaskID = "t1";
  t.JobID = "j1";
  t.RestaurantID = "r1";
  t.BranchID = "b1";
  t.PrinterID = "p1";
  t.Status = "leased";
  t.Attempts = 2;
  t.MaxAttempts = 5;
  t.LastError = "paper out";
  t.CreatedAtUTC = kT0;
  t.UpdatedAtUTC = kT1;
  t.LeasedUntilUTC = kT1;
  t.Payload = {"o1", "p1", std::vector<OrderItem>{{"Soup", 2, "kitchen"}}};
  // This field and the two after it must not reach the JSON. Their unusual values let
  // PrinterTaskOmitsAndHides search the whole text for them.
  t.RawPayload = "RAW-PAYLOAD";
  t.StreamID = "STREAM-1-0";
  t.SourcePrintJobID = 987654321;
  return t;
}

PrinterJob FullJob() {
  // Filled by position, so a change in member order changes the meaning here. The counts 3, 2 and
  // 1 (total, completed, failed) differ so that a swap shows up.
  return {"j1", "r1", "b1", "o1", "done", kT0, kT1, 3, 2, 1};
}

// Compares raw text rather than parsed values, since parsing would hide a change in key order.
TEST(TypesTest, WritesKeysInFieldOrder) {
  CreatePrinterJobRequest req{"r1", "b1", "o1", std::vector<OrderItem>{{"Tea", 1, "drinks"}},
                              std::map<std::string, std::string>{{"drinks", "p2"}}, "p1", 3, {}, {}, {}};
  // Data holds a parsed JSON value, which must come out nested as {"k":[1]} and not as a quoted
  // string.
  AgentEnvelope env{"task", boost::json::parse(R"({"k":[1]})")};

  struct Case {
    std::string got;
    std::string want;
  };
  // Empty values follow different rules, and the cases pin each one. An empty AgentAck error or an
  // absent envelope Data drops its key, while empty strings in PrinterRegistration are still
  // written. Absent Items give null, but an empty ReplayedTaskIDs gives [].
  const Case cases[] = {
      {EncodeJSONOf(OrderItem{"Soup", 2, "kitchen"}), R"({"name":"Soup","quantity":2,"category":"kitchen"})"},
      {EncodeJSONOf(FullTask()),
       R"({"task_id":"t1","job_id":"j1","restaurant_id":"r1","branch_id":"b1","printer_id":"p1","status":"leased",)"
       R"("attempts":2,"max_attempts":5,"last_error":"paper out","created_at_utc":"2024-05-01T10:00:00Z",)"
       R"("updated_at_utc":"2024-05-01T10:00:00.12Z","leased_until_utc":"2024-05-01T10:00:00.12Z",)"
       R"("payload":{"order_ref":"o1","printer_id":"p1","items":[{"name":"Soup","quantity":2,"category":"kitchen"}]}})"},
      {EncodeJSONOf(FullJob()),
       R"({"job_id":"j1","restaurant_id":"r1","branch_id":"b1","order_ref":"o1","status":"done",)"
       R"("created_at_utc":"2024-05-01T10:00:00Z","updated_at_utc":"2024-05-01T10:00:00.12Z",)"
       R"("total_tasks":3,"completed_tasks":2,"failed_tasks":1})"},
      {EncodeJSONOf(Printer{"r1", "b1", "p1", "Bar", "drinks", kT0, ""}),
       R"({"restaurant_id":"r1","branch_id":"b1","printer_id":"p1","name":"Bar","role":"drinks",)"
       R"("updated_at_utc":"2024-05-01T10:00:00Z"})"},
      {EncodeJSONOf(PrinterRegistration{}),
       R"({"restaurant_id":"","branch_id":"","printer_id":"","name":"","role":""})"},
      {EncodeJSONOf(req),
       R"({"restaurant_id":"r1","branch_id":"b1","order_ref":"o1",)"
       R"("items":[{"name":"Tea","quantity":1,"category":"drinks"}],"routing_by_category":{"drinks":"p2"},)"
       R"("default_printer_id":"p1","max_attempts":3})"},
      {EncodeJSONOf(CreatePrinterJobRequest{}),
       R"({"restaurant_id":"","branch_id":"","order_ref":"","items":null,"routing_by_category":null,)"
       R"("default_printer_id":"","max_attempts":0})"},
      {EncodeJSONOf(DLQEntry{"1-0", "t1", "j1", "r1", "b1", "p1", 5, "gave up", kT1}),
       R"({"stream_id":"1-0","task_id":"t1","job_id":"j1","restaurant_id":"r1","branch_id":"b1","printer_id":"p1",)"
       R"("attempts":5,"error_message":"gave up","created_at_utc":"2024-05-01T10:00:00.12Z"})"},
      {EncodeJSONOf(ReplayResult{"j1", {"t1", "t2"}, 2}),
       R"({"job_id":"j1","replayed_task_ids":["t1","t2"],"replayed_count":2})"},
      {EncodeJSONOf(ReplayResult{"j1", {}, 0}), R"({"job_id":"j1","replayed_task_ids":[],"replayed_count":0})"},
      {EncodeJSONOf(env), R"({"type":"task","data":{"k":[1]}})"},
      {EncodeJSONOf(AgentEnvelope{"ping", std::nullopt}), R"({"type":"ping"})"},
      {EncodeJSONOf(AgentAck{"t1", "failed", "jam"}), R"({"task_id":"t1","status":"failed","error":"jam"})"},
      {EncodeJSONOf(AgentAck{"t1", "done", ""}), R"({"task_id":"t1","status":"done"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A default task leaves out last_error and leased_until_utc, yet still writes its unset times as
// year 1 and its absent items as null.
TEST(TypesTest, PrinterTaskOmitsAndHides) {
  PrinterTask t;
  EXPECT_EQ(EncodeJSONOf(t),
            R"({"task_id":"","job_id":"","restaurant_id":"","branch_id":"","printer_id":"","status":"",)"
            R"("attempts":0,"max_attempts":0,"created_at_utc":"0001-01-01T00:00:00Z",)"
            R"("updated_at_utc":"0001-01-01T00:00:00Z","payload":{"order_ref":"","printer_id":"","items":null}})");

  const std::string full = EncodeJSONOf(FullTask());
  // Values catch a hidden field written under some other key, and key names catch one written with
  // another value. The match is by substring, so no other sample value in FullTask may contain
  // words such as "source".
  for (const char* hidden : {"RAW-PAYLOAD", "STREAM-1-0", "987654321", "raw_payload", "stream_id", "source"}) {
    EXPECT_EQ(full.find(hidden), std::string::npos) << hidden;
  }
}

// An empty task list must be written as [], not null, so readers can loop over it without a check.
TEST(TypesTest, JobDetailsWithoutTasksWritesEmptyList) {
  EXPECT_EQ(EncodeJSONOf(JobDetails{FullJob(), {}}),
            R"({"job":{"job_id":"j1","restaurant_id":"r1","branch_id":"b1","order_ref":"o1","status":"done",)"
            R"("created_at_utc":"2024-05-01T10:00:00Z","updated_at_utc":"2024-05-01T10:00:00.12Z",)"
            R"("total_tasks":3,"completed_tasks":2,"failed_tasks":1},"tasks":[]})");
}

// Job replies are written as text directly; they must be byte for byte what the value writer gives.
TEST(TypesTest, TextWriterMatchesValueWriter) {
  PrinterTask bare;
  PrinterTask odd = FullTask();
  odd.Payload.Items = std::nullopt;
  // Each piece needs its own treatment in a JSON string: a byte that is not valid UTF-8, the HTML
  // characters, quotes, a backslash, a newline and U+2028. The space after \xff also ends the hex
  // escape.
  odd.LastError = "bad\xff <&> \"q\" \\ \n\u2028";
  odd.LeasedUntilUTC = std::nullopt;
  odd.Attempts = -7;
  // Covers no tasks, several tasks with commas between them, and a default job whose only task is
  // the odd one.
  const JobDetails cases[] = {{FullJob(), {}}, {FullJob(), {FullTask(), bare, odd}}, {PrinterJob{}, {odd}}};
  for (const JobDetails& d : cases) {
    std::string text;
    AppendJSON(text, d);
    EXPECT_EQ(text, EncodeJSONOf(d));
  }
}

// The input holds the real U+2028 character, while the expected raw string holds the six
// characters of its escape. The slash in the closing tag stays as it is.
TEST(TypesTest, EscapesHTMLAndLineSeparatorsInStrings) {
  EXPECT_EQ(EncodeJSONOf(OrderItem{"<b>Fish & Chips</b>\u2028", 1, ""}),
            R"({"name":"\u003cb\u003eFish \u0026 Chips\u003c/b\u003e\u2028","quantity":1,"category":""})");
}

// Keys match in any letter case, and unknown keys are skipped both at the top and inside an item.
// A null map value keeps its key with an empty string, as "food" shows.
TEST(TypesTest, ReadsCreateRequest) {
  auto req = DecodeJSON<CreatePrinterJobRequest>(R"({
    "Restaurant_ID": "r1", "branch_id": "b1", "ORDER_REF": "o1",
    "items": [{"NAME": "Tea", "quantity": 2, "category": "drinks", "extra": [1]}],
    "routing_by_category": {"drinks": "bar", "food": null},
    "default_printer_id": "p1", "max_attempts": 4, "unknown": {"x": 1}
  })");
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->RestaurantID, "r1");
  EXPECT_EQ(req->BranchID, "b1");
  EXPECT_EQ(req->OrderRef, "o1");
  ASSERT_TRUE(req->Items.has_value());
  ASSERT_EQ(req->Items->size(), 1u);
  EXPECT_EQ((*req->Items)[0].Name, "Tea");
  EXPECT_EQ((*req->Items)[0].Quantity, 2);
  EXPECT_EQ((*req->Items)[0].Category, "drinks");
  EXPECT_EQ(req->RoutingByCategory, (std::map<std::string, std::string>{{"drinks", "bar"}, {"food", ""}}));
  EXPECT_EQ(req->DefaultPrinterID, "p1");
  EXPECT_EQ(req->MaxAttempts, 4);
}

TEST(TypesTest, ExactKeyWinsOverCaseVariant) {
  // In the first text the exact key stands between two variants, so neither a first-wins nor a
  // last-wins rule would give "yes".
  for (const char* text : {R"({"PRINTER_ID":"no","printer_id":"yes","Printer_Id":"no"})",
                           R"({"printer_id":"yes","PRINTER_ID":"no"})"}) {
    auto reg = DecodeJSON<PrinterRegistration>(text);
    ASSERT_TRUE(reg.has_value()) << reg.error().Message();
    EXPECT_EQ(reg->PrinterID, "yes") << text;
  }
}

TEST(TypesTest, NullDocumentGivesEmptyRecord) {
  auto req = DecodeJSON<CreatePrinterJobRequest>("null");
  ASSERT_TRUE(req.has_value());
  // Comparing the encoded texts covers the written fields in one step.
  EXPECT_EQ(EncodeJSONOf(*req), EncodeJSONOf(CreatePrinterJobRequest{}));
  auto ack = DecodeJSON<AgentAck>(" null ");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->TaskID, "");
}

TEST(TypesTest, WrongTypesFailTheWholeDecode) {
  // The quantities are a string, a fraction, an exponent form (1e2 is refused although it equals
  // 100) and 9223372036854775808, one above the int64 maximum. The rest put the wrong JSON kind in
  // a list, map, number or string field, or at the top level.
  const char* cases[] = {
      R"({"restaurant_id":"r1","items":[{"name":"Tea","quantity":"2"}]})",
      R"({"restaurant_id":"r1","items":[{"name":"Tea","quantity":1.5}]})",
      R"({"restaurant_id":"r1","items":[{"name":"Tea","quantity":1e2}]})",
      R"({"restaurant_id":"r1","items":[{"name":"Tea","quantity":9223372036854775808}]})",
      R"({"restaurant_id":"r1","items":{"name":"Tea"}})",
      R"({"restaurant_id":"r1","routing_by_category":["bar"]})",
      R"({"restaurant_id":"r1","max_attempts":"3"})",
      R"({"restaurant_id":7})",
      R"(["r1"])",
  };
  for (const char* text : cases) {
    auto req = DecodeJSON<CreatePrinterJobRequest>(text);
    ASSERT_FALSE(req.has_value()) << text;
    EXPECT_TRUE(req.error().Is(platform::kJSONTypeError)) << text;
  }
  // The message names the JSON kind found, the key and the wanted type.
  auto bad = DecodeJSON<OrderItem>(R"({"quantity":"2"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: cannot decode string into field quantity of type int64");
}

// Decoding takes two steps: the envelope keeps data as plain JSON, and DecodeValue then fills the
// record that suits Type. A missing error stays empty, and a missing data stays nullopt.
TEST(TypesTest, ReadsAgentMessages) {
  auto env = DecodeJSON<AgentEnvelope>(R"({"type":"ack","data":{"task_id":"t1","status":"done"}})");
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(env->Type, "ack");
  ASSERT_TRUE(env->Data.has_value());
  AgentAck ack;
  ASSERT_TRUE(platform::DecodeValue(*env->Data, ack).has_value());
  EXPECT_EQ(ack.TaskID, "t1");
  EXPECT_EQ(ack.Status, "done");
  EXPECT_EQ(ack.Error, "");

  auto bare = DecodeJSON<AgentEnvelope>(R"({"type":"ping"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->Data.has_value());
}

TEST(TypesTest, WrittenRecordsReadBack) {
  JobDetails details{FullJob(), {FullTask()}};
  // Five nanoseconds and an offset three hours west of UTC: decoding must keep both, or the second
  // encoding would differ from the first.
  details.Tasks[0].LeasedUntilUTC = Time::FromUnix(1714557600, 5).WithOffset(-3 * 3600);
  const std::string text = EncodeJSONOf(details);
  auto back = DecodeJSON<JobDetails>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(EncodeJSONOf(*back), text);
  EXPECT_EQ(back->Tasks[0].CreatedAtUTC, kT0);
  EXPECT_EQ(back->Tasks[0].UpdatedAtUTC, kT1);
  EXPECT_EQ(back->Tasks[0].RawPayload, "");  // never written, so never read

  auto dlq = DecodeJSON<DLQEntry>(EncodeJSONOf(DLQEntry{"1-0", "t", "j", "r", "b", "p", 1, "e", kT1}));
  ASSERT_TRUE(dlq.has_value());
  EXPECT_EQ(dlq->CreatedAtUTC, kT1);
  EXPECT_EQ(dlq->StreamID, "1-0");
  auto printer = DecodeJSON<Printer>(EncodeJSONOf(Printer{"r", "b", "p", "n", "role", kT1, ""}));
  ASSERT_TRUE(printer.has_value());
  EXPECT_EQ(printer->UpdatedAtUTC, kT1);
  auto replay = DecodeJSON<ReplayResult>(R"({"job_id":"j","replayed_task_ids":["t1"],"replayed_count":1})");
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->ReplayedTaskIDs, std::vector<std::string>{"t1"});
  EXPECT_EQ(replay->ReplayedCount, 1);
}

TEST(TypesTest, UnparsableTimeFailsTheDecode) {
  // A space in place of the T, a day that February does not have, and a number where a string is
  // needed.
  for (const char* text : {R"({"updated_at_utc":"2024-05-01 10:00:00"})", R"({"updated_at_utc":"2024-02-30T10:00:00Z"})",
                           R"({"updated_at_utc":1714557600})"}) {
    auto p = DecodeJSON<Printer>(text);
    EXPECT_FALSE(p.has_value()) << text;
  }
  // 12:00:00.120 at +02:00 is the same instant as 10:00:00.12Z, so it equals kT1. Encoding it
  // again keeps the offset and trims only the trailing zero.
  auto lenient = DecodeJSON<Printer>(R"({"updated_at_utc":"2024-05-01T12:00:00.120+02:00"})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_TRUE(lenient->UpdatedAtUTC.Equal(kT1));
  EXPECT_NE(EncodeJSONOf(*lenient).find(R"("updated_at_utc":"2024-05-01T12:00:00.12+02:00")"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::types
