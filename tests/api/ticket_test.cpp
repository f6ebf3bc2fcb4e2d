// What a ticket prints beyond the items' names: notes, modifiers and a QR code through POST and GET,
// their limits, an order-database row's own payload on its task, and the task's preview image.

#include <gmock/gmock.h>

#include "internal/platform/json.h"
#include "tests/api/api_fixture.h"
#include "tests/support/layout_redis.h"
#include "tests/support/run_coro.h"
#include "ticket/png.h"

namespace orvanta::api {
namespace {

using ::testing::HasSubstr;

// A body that isn't JSON fails the test here with its text shown, yet the call still returns,
// giving a JSON null. A caller that then looks up a member with at() gets an exception, so the
// test ends there.
boost::json::value Json(const testing::HttpReply& r) {
  auto v = platform::ParseJSON(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v.value_or(nullptr);
}

// The two extras are spliced in as raw text, so each carries its own comma: itemExtra follows
// "category" and starts with one, jobExtra stands before "items" and ends with one.
// Body(",\"notes\":42") thus ends in "category":"grill","notes":42}]}.
std::string Body(const std::string& itemExtra, const std::string& jobExtra = "") {
  return R"({"restaurant_id":"1","branch_id":"101","order_ref":"T1","default_printer_id":"kitchen",)" + jobExtra +
         R"("items":[{"name":"Burger","quantity":2,"category":"grill")" + itemExtra + "}]}";
}

class TicketApiTest : public ApiFixture {
 protected:
  void SetUp() override { Serve(); }
};

TEST_F(TicketApiTest, NotesModifiersAndQRCodeAreStoredAndReturned) {
  auto r = WithToken("POST", "/v1/jobs",
                     Body(R"(,"modifiers":["no onions","extra cheese"],"notes":"allergy: nuts")",
                          R"("qr_code":"https://orvanta.example/r/T1",)"));
  ASSERT_EQ(r.status, 202) << r.body;
  // The ID is copied into a string because the parsed reply is a temporary that is gone at the end
  // of this statement.
  const std::string jobID(Json(r).at("job").at("job_id").as_string());
  auto got = Json(Do("GET", "/v1/jobs/" + jobID));
  const auto& payload = got.at("tasks").at(0).at("payload");
  // Comparing the encoded text pins the order of the members as well as their values, and an extra
  // member would fail it too.
  EXPECT_EQ(platform::EncodeJSON(payload.at("items").at(0)),
            R"({"name":"Burger","quantity":2,"category":"grill","modifiers":["no onions","extra cheese"],"notes":"allergy: nuts"})");
  EXPECT_EQ(payload.at("qr_code"), "https://orvanta.example/r/T1");

  // Without them the task's JSON is as it always was.
  r = WithToken("POST", "/v1/jobs", Body(""));
  ASSERT_EQ(r.status, 202);
  // The parsed reply needs a name here, since plain below is a reference into it.
  const auto created = Json(r);
  const auto& plain = created.at("tasks").at(0).at("payload");
  EXPECT_EQ(platform::EncodeJSON(plain.at("items").at(0)), R"({"name":"Burger","quantity":2,"category":"grill"})");
  EXPECT_FALSE(plain.as_object().contains("qr_code"));
}

TEST_F(TicketApiTest, FieldsOverTheirLimitsAreRefusedNamingTheFieldAndNothingIsStored) {
  // Builds the longest accepted list, "m0" to "m19". One case below cuts off its closing bracket
  // and appends "m20", which makes 21 entries.
  const std::string modifiers20 = [] {
    std::string m = R"(,"modifiers":[)";
    for (int i = 0; i < 20; ++i) m += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
    return m + "]";
  }();
  // item and job are the two arguments of Body. The limits are tried in pairs, the last accepted
  // size and one more: 500 and 501 characters of notes, 20 and 21 modifiers, 512 and 513 bytes of
  // QR code. Other rows give a wrong type, a key spelled "Modifiers", which is still checked as
  // modifiers, and nulls, which are accepted like absent fields.
  struct Case {
    std::string item;
    std::string job;
    std::string message;  // empty: accepted
  } cases[] = {
      {R"(,"notes":")" + std::string(500, 'n') + "\"", "", ""},
      {R"(,"notes":")" + std::string(501, 'n') + "\"", "", "notes must be text of at most 500 characters"},
      // Characters, not bytes: 500 two-byte letters are fine.
      {R"(,"notes":")" + [] { std::string s; for (int i = 0; i < 500; ++i) s += "é"; return s; }() + "\"", "", ""},
      {R"(,"notes":42)", "", "notes must be text of at most 500 characters"},
      {modifiers20, "", ""},
      {modifiers20.substr(0, modifiers20.size() - 1) + R"(,"m20"])", "", "modifiers must be a list of at most 20 texts"},
      {R"(,"modifiers":["ok",7])", "", "modifiers must be a list of at most 20 texts"},
      {R"(,"Modifiers":"no onions")", "", "modifiers must be a list of at most 20 texts"},
      {"", R"("qr_code":")" + std::string(512, 'q') + "\",", ""},
      {"", R"("qr_code":")" + std::string(513, 'q') + "\",", "qr_code must be text of at most 512 bytes"},
      {"", R"("qr_code":["x"],)", "qr_code must be text of at most 512 bytes"},
      {R"(,"notes":null,"modifiers":null)", R"("qr_code":null,)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "accepted" : c.message);
    // Accepted cases store a job, so without a reset before each case the key count below would
    // include keys left by earlier ones.
    testing::layout::Reset();
    auto r = WithToken("POST", "/v1/jobs", Body(c.item, c.job));
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 202) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400);
    // The whole body is compared, so a refusal names just the one field at fault.
    EXPECT_EQ(r.body, c.message + "\n");
    EXPECT_EQ(testing::layout::KeyCount(), 0);
  }
}

TEST_F(TicketApiTest, AnOrderDatabaseRowsPayloadTravelsWithItsTask) {
  platform::Context ctx = platform::Context::Background();
  // The row goes straight into the store, without an HTTP request. Its payload holds a real line
  // break, to show that one survives storage and JSON encoding.
  redis::SourcePrintJobInput in{.SourcePrintJobID = 7, .RestaurantID = "1", .BranchID = "101", .PrinterID = "5",
                                .OrderRef = "PRINTJOB-7", .Payload = "1x Soup\n2x Bread", .MaxAttempts = 3, .PrintBy = {}};
  auto job = testing::RunCoro(io_, store_->EnqueueSourcePrintJob(ctx, in));
  ASSERT_TRUE(job.has_value());
  const std::string jobID = job->Job.JobID;
  const std::string taskID = job->Tasks.at(0).TaskID;
  // Read back as a dispatch worker reads it: the payload as stored, written into the task's JSON
  // (and so into "job.deliver").
  auto details = testing::RunCoro(io_, store_->GetJobDetails(ctx, jobID));
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->Tasks.at(0).SourcePayload, "1x Soup\n2x Bread");
  std::string text;
  types::AppendJSON(text, details->Tasks.at(0));
  // In this raw string \n is a backslash and an n, the JSON escape of the line break that the
  // check above compares as a single character.
  EXPECT_THAT(text, HasSubstr(R"("source_payload":"1x Soup\n2x Bread")"));

  // Its preview shows the row's own lines (taller than the placeholder item would be).
  auto shown = Do("GET", "/v1/jobs/" + jobID + "/tasks/" + taskID + "/preview.png");
  ASSERT_EQ(shown.status, 200);
  auto png = ticket::DecodePNG(shown.body);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->Width, 576);
}

TEST_F(TicketApiTest, PreviewOfATaskAtBothWidths) {
  auto r = WithToken("POST", "/v1/jobs", Body(R"(,"modifiers":["no onions"])"));
  ASSERT_EQ(r.status, 202);
  const auto created = Json(r);
  const std::string jobID(created.at("job").at("job_id").as_string());
  const std::string taskID(created.at("tasks").at(0).at("task_id").as_string());
  const std::string path = "/v1/jobs/" + jobID + "/tasks/" + taskID + "/preview.png";

  // Leaving the query out must give the same width as paper=80.
  struct Case {
    std::string query;
    int width;
  } cases[] = {{"", 576}, {"?paper=80", 576}, {"?paper=58", 384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto shown = Do("GET", path + c.query);  // no credential, as for the job itself
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.headers["content-type"], "image/png");
    auto png = ticket::DecodePNG(shown.body);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->Width, c.width);
    // Only a lower bound, so the layout may change without breaking this test.
    EXPECT_GT(png->Height, 200);
  }
  // An unsupported paper width is refused instead of falling back to the default.
  EXPECT_EQ(Do("GET", path + "?paper=72").status, 400);
  EXPECT_EQ(Do("POST", path).status, 405);

  // Another job's task, an unknown task and an unknown job: not found, and nothing of the task shows.
  auto other = WithToken("POST", "/v1/jobs", Body(""));
  ASSERT_EQ(other.status, 202);
  const std::string otherJob(Json(other).at("job").at("job_id").as_string());
  // The first path joins two IDs that both exist but don't belong together, so looking the task up
  // by its own ID alone would wrongly find it. The last has an encoded space as its task ID.
  for (const std::string& p : {"/v1/jobs/" + otherJob + "/tasks/" + taskID + "/preview.png",
                               "/v1/jobs/" + jobID + "/tasks/nope/preview.png",
                               "/v1/jobs/nope/tasks/" + taskID + "/preview.png", "/v1/jobs/" + jobID + "/tasks/%20/preview.png"}) {
    SCOPED_TRACE(p);
    auto missing = Do("GET", p);
    EXPECT_EQ(missing.status, 404);
    // The same text for all four paths means a caller can't tell which of the two IDs was wrong.
    EXPECT_EQ(missing.body, "task not found\n");
  }
}

}  // namespace
}  // namespace orvanta::api
