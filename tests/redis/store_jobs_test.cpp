// Creating jobs, queuing print jobs of the order database, and loading jobs and tasks.

#include <regex>

#include "internal/platform/json.h"
#include "tests/redis/store_fixture.h"

namespace orvanta::redis {
namespace {

// The pointer leads into `d`, which must outlive it. Null means that no task goes to that printer;
// callers that dereference at once rely on an earlier check.
const types::PrinterTask* TaskFor(const types::JobDetails& d, const std::string& printer) {
  for (const auto& t : d.Tasks) {
    if (t.PrinterID == printer) return &t;
  }
  return nullptr;
}

// Follows one job from the returned record to the hashes and streams, then back through
// GetJobDetails. Three items for two printers must give two tasks, as items are grouped by printer
// rather than queued one by one.
TEST_F(StoreTest, CreateJobRoutesItemsByCategory) {
  auto job = Run(client_->CreateJob(
      ctx_, Request({{"Soup", 1, "kitchen"}, {"Beer", 2, "bar"}, {"Steak", 1, "kitchen"}}, {{"kitchen", "K"}, {"bar", "B"}},
                    "D")));
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(job->Job.JobID, uuid)) << job->Job.JobID;
  EXPECT_EQ(job->Job.Status, "queued");
  EXPECT_EQ(job->Job.TotalTasks, 2);
  ASSERT_EQ(job->Tasks.size(), 2u);
  const types::PrinterTask* k = TaskFor(*job, "K");
  const types::PrinterTask* b = TaskFor(*job, "B");
  ASSERT_TRUE(k && b);
  ASSERT_EQ(k->Payload.Items->size(), 2u);
  // Items of one printer keep their order in the request, although the beer for the other printer
  // stood between them.
  EXPECT_EQ((*k->Payload.Items)[0].Name, "Soup");
  EXPECT_EQ((*k->Payload.Items)[1].Name, "Steak");
  ASSERT_EQ(b->Payload.Items->size(), 1u);
  EXPECT_EQ((*b->Payload.Items)[0].Name, "Beer");

  // The job hash as written.
  Fields jobHash = Hash(jobKey(job->Job.JobID));
  // An exact count, so a field added to or dropped from the job hash fails here even if nothing
  // below reads it.
  EXPECT_EQ(jobHash.size(), 10u);
  EXPECT_EQ(jobHash["status"], "queued");
  EXPECT_EQ(jobHash["total_tasks"], "2");
  EXPECT_EQ(jobHash["completed_tasks"], "0");
  EXPECT_EQ(jobHash["order_ref"], "A-17");
  EXPECT_EQ(jobHash["created_at_utc"], jobHash["updated_at_utc"]);
  EXPECT_EQ(Int({"SCARD", jobTasksSetKey(job->Job.JobID)}), 2);

  // Each task hash, and its entry on its printer's stream.
  for (const types::PrinterTask* t : {k, b}) {
    EXPECT_TRUE(std::regex_match(t->TaskID, uuid));
    Fields h = Hash(taskKey(t->TaskID));
    EXPECT_EQ(h.size(), 14u);
    EXPECT_EQ(h["status"], "pending");
    EXPECT_EQ(h["attempts"], "0");
    EXPECT_EQ(h["max_attempts"], "3");
    EXPECT_EQ(h["leased_until_utc"], "");
    EXPECT_EQ(h["last_error"], "");
    EXPECT_EQ(h["created_at_utc"], jobHash["created_at_utc"]);
    EXPECT_EQ(h["payload_json"], t->RawPayload);
    // Redis assigns the entry ID when the entry is added, so the task hash can hold it only after
    // that step. The failure test below shows the state in between, with an empty stream_id.
    EXPECT_EQ(h["stream_id"], t->StreamID);
    // The stored text must be exactly the encoding of the decoded payload, not merely equivalent
    // JSON.
    EXPECT_EQ(t->RawPayload, platform::EncodeJSONOf(t->Payload));
    // "-" to "+" reads the whole stream. It holds one entry because the database was empty and the
    // job has one task for each printer.
    Reply entries = Raw({"XRANGE", streamKey("1", "101", t->PrinterID), "-", "+"});
    ASSERT_EQ(entries.Elements.size(), 1u);
    auto entry = streamMessageFromReply(entries.Elements[0]);
    EXPECT_EQ(entry->ID, t->StreamID);
    // Compares the whole entry: it carries just the two IDs, so the payload has to be read from
    // the task hash.
    EXPECT_EQ(entry->Values, (Fields{{"task_id", t->TaskID}, {"job_id", job->Job.JobID}}));
  }

  // The result describes what was written.
  auto loaded = Run(client_->GetJobDetails(ctx_, job->Job.JobID));
  ASSERT_TRUE(loaded.has_value());
  // Comparing the encodings checks the fields that appear in JSON in one go, including timestamps
  // and counters.
  EXPECT_EQ(platform::EncodeJSONOf(loaded->Job), platform::EncodeJSONOf(job->Job));
  ASSERT_EQ(loaded->Tasks.size(), 2u);
  EXPECT_EQ(platform::EncodeJSONOf(*TaskFor(*loaded, "K")), platform::EncodeJSONOf(*k));
}

// How the printer is chosen: the category is looked up as written, the route found is trimmed, and
// a missing or blank route gives way to the default printer.
TEST_F(StoreTest, CreateJobRoutingFallbacks) {
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> routing;
    std::string defaultPrinter;
    std::vector<std::string> wantPrinters;
  };
  // For example, " K\t" becomes "K", while "   " trims to nothing and yields "D". "Kitchen" does
  // not match the item's "kitchen", so that case also ends at "D".
  const Case cases[] = {
      {"route trimmed", std::map<std::string, std::string>{{"kitchen", " K\t"}}, "D", {"K"}},
      {"blank route falls back", std::map<std::string, std::string>{{"kitchen", "   "}}, "D", {"D"}},
      {"route lookup is exact", std::map<std::string, std::string>{{"Kitchen", "K"}}, "D", {"D"}},
      {"no routing map", std::nullopt, "D", {"D"}},
  };
  for (const Case& c : cases) {
    // Both items share a category, so the single expected printer also shows that they end up in
    // one task.
    auto req = Request({{"Soup", 1, "kitchen"}, {"Tea", 1, "kitchen"}}, {}, c.defaultPrinter);
    req.RoutingByCategory = c.routing;
    auto job = Run(client_->CreateJob(ctx_, req));
    ASSERT_TRUE(job.has_value()) << c.name;
    std::vector<std::string> printers;
    for (const auto& t : job->Tasks) printers.push_back(t.PrinterID);
    EXPECT_EQ(printers, c.wantPrinters) << c.name;
  }
}

// Routing is settled for the whole request before the first write, so one bad item cannot leave
// half a job behind.
TEST_F(StoreTest, CreateJobRejectsBeforeWritingAnything) {
  // The unroutable item comes after a routable one.
  auto unmapped = Run(client_->CreateJob(
      ctx_, Request({{"Soup", 1, "kitchen"}, {"Wine", 1, " wine "}}, {{"kitchen", "K"}}, "")));
  ASSERT_FALSE(unmapped.has_value());
  // With an empty default printer there is nothing to fall back on. The message quotes the
  // category with its spaces, just as the request gave it.
  EXPECT_EQ(unmapped.error().Message(), "no printer mapped for category ' wine '");

  auto empty = Run(client_->CreateJob(ctx_, Request({}, {{"kitchen", "K"}}, "D")));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "at least one item is required");
  // An absent item list is a different state from an empty one, yet must give the same error.
  auto absent = Request({}, {}, "D");
  absent.Items.reset();
  EXPECT_EQ(Run(client_->CreateJob(ctx_, absent)).error().Message(), "at least one item is required");

  // Counts the keys left by the three refused requests together, including the one whose first
  // item could be routed.
  EXPECT_EQ(Int({"DBSIZE"}), 0);
}

// Creation is not rolled back: a failure part way returns an error, but the tasks queued before it
// stay and can be printed. A caller that simply repeats the request may therefore queue X's task
// again.
TEST_F(StoreTest, CreateJobThatFailsMidwayKeepsWhatCameBefore) {
  // Y's dispatch stream key holds a string: X's task is written and queued, Y's task is written up to
  // its dispatch entry, Z's task is never written.
  Raw({"SET", streamKey("1", "101", "Y"), "not a stream"});
  auto job = Run(client_->CreateJob(ctx_, ThreePrinters(3)));
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().Message(), "WRONGTYPE Operation against a key holding the wrong kind of value");

  Reply jobKeys = Raw({"KEYS", jobKey("*")});
  ASSERT_EQ(jobKeys.Elements.size(), 1u);
  // The failed call returned no job, so the ID is recovered from the only job key; jobKey of an
  // empty ID gives the prefix to cut off.
  const std::string jobID = jobKeys.Elements[0].Str.substr(jobKey("").size());
  // The total comes from the routed plan and not from the tasks written, so it says 3 although
  // only two task hashes exist.
  EXPECT_EQ(Hash(jobKey(jobID))["total_tasks"], "3");
  std::map<std::string, Fields> tasks;  // by printer
  for (const Reply& member : Raw({"SMEMBERS", jobTasksSetKey(jobID)}).Elements) {
    Fields h = Hash(taskKey(member.Str));
    tasks[h["printer_id"]] = h;
  }
  ASSERT_EQ(tasks.size(), 2u);
  ASSERT_TRUE(tasks.contains("X") && tasks.contains("Y"));
  // job, task set, two tasks, X's stream, Y's string, the branch's printers with streams, the branches
  EXPECT_EQ(Int({"DBSIZE"}), 8);
  // Y is listed although adding its entry failed, so membership in this set does not prove that a
  // usable stream exists.
  EXPECT_EQ(Int({"SCARD", printerStreamsSetKey("1", "101")}), 2);  // X and Y
  // The member is the restaurant and the branch joined by a tab.
  EXPECT_EQ(Int({"SISMEMBER", dispatchBranchesKey(), "1\t101"}), 1);

  Reply entries = Raw({"XRANGE", streamKey("1", "101", "X"), "-", "+"});
  ASSERT_EQ(entries.Elements.size(), 1u);
  auto entry = streamMessageFromReply(entries.Elements[0]);
  EXPECT_EQ(entry->ID, tasks["X"]["stream_id"]);
  EXPECT_EQ(entry->Values, (Fields{{"task_id", tasks["X"]["task_id"]}, {"job_id", jobID}}));
  // The hash is complete except for the ID of the entry that could not be added.
  EXPECT_EQ(tasks["Y"].size(), 14u);
  EXPECT_EQ(tasks["Y"]["stream_id"], "");
  // X's task can be claimed even though the creation as a whole reported an error.
  EXPECT_EQ(Claim("X")->TaskID, tasks["X"]["task_id"]);
}

// CreateJob keeps a zero as it is, unlike EnqueueSourcePrintJob, which turns the -1 tested further
// down into 3.
TEST_F(StoreTest, CreateJobStoresMaxAttemptsAsGiven) {
  types::JobDetails job = CreateOne("P", 0);
  EXPECT_EQ(job.Tasks[0].MaxAttempts, 0);
  EXPECT_EQ(Hash(taskKey(job.Tasks[0].TaskID))["max_attempts"], "0");
}

// A valid input for printer 5 with two attempts. Tests vary the ID, which names the marker key, or
// change one field of a copy.
SourcePrintJobInput Source(std::int64_t id) {
  return SourcePrintJobInput{id, "1", "101", "5", "ORD-9", R"({"raw":"row payload"})", 2, std::nullopt};
}

TEST_F(StoreTest, EnqueueSourcePrintJobMakesAOneItemJob) {
  auto job = Run(client_->EnqueueSourcePrintJob(ctx_, Source(42)));
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  ASSERT_EQ(job->Tasks.size(), 1u);
  const types::PrinterTask& t = job->Tasks[0];
  EXPECT_EQ(t.PrinterID, "5");
  EXPECT_EQ(t.MaxAttempts, 2);
  EXPECT_EQ(t.SourcePrintJobID, 0);  // the record as CreateJob made it
  EXPECT_EQ(t.RawPayload, R"({"order_ref":"ORD-9","printer_id":"5","items":[{"name":"source_print_job","quantity":1,"category":"source"}]})");
  EXPECT_EQ(Raw({"GET", sourcePrintJobMarkerKey(42)}).Str, "1");
  Fields h = Hash(taskKey(t.TaskID));
  EXPECT_EQ(h["source_print_job_id"], "42");
  EXPECT_EQ(h["source_payload"], R"({"raw":"row payload"})");

  // A claim sees the source print job from the first moment.
  auto claimed = Claim("5");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->SourcePrintJobID, 42);

  // Once queued, never again, and nothing more is written.
  const std::int64_t keys = Int({"DBSIZE"});
  auto again = Run(client_->EnqueueSourcePrintJob(ctx_, Source(42)));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kSourcePrintJobAlreadyEnqueued));
  EXPECT_EQ(again.error().Message(), "source print job already enqueued");
  EXPECT_EQ(Int({"DBSIZE"}), keys);
}

TEST_F(StoreTest, EnqueueSourcePrintJobChecksItsInput) {
  struct Case {
    SourcePrintJobInput in;
    std::string want;
  };
  // Starts from a valid input and changes one thing, so each error can only come from the changed
  // field.
  auto with = [](auto change) {
    SourcePrintJobInput in = Source(7);
    change(in);
    return in;
  };
  const Case cases[] = {
      {with([](auto& in) { in.SourcePrintJobID = 0; }), "source_print_job_id is required"},
      {with([](auto& in) { in.SourcePrintJobID = -3; }), "source_print_job_id is required"},
      {with([](auto& in) { in.RestaurantID = ""; }), "restaurant_id, branch_id and printer_id are required"},
      {with([](auto& in) { in.BranchID = ""; }), "restaurant_id, branch_id and printer_id are required"},
      {with([](auto& in) { in.PrinterID = ""; }), "restaurant_id, branch_id and printer_id are required"},
  };
  for (const Case& c : cases) {
    auto r = Run(client_->EnqueueSourcePrintJob(ctx_, c.in));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The marker is a key too, so this also shows that refused input does not block its print job
  // ID.
  EXPECT_EQ(Int({"DBSIZE"}), 0);

  // A negative number of attempts is not refused but replaced by 3; the 2 that Source sets would
  // show if the change were lost.
  auto defaulted = Run(client_->EnqueueSourcePrintJob(ctx_, with([](auto& in) { in.MaxAttempts = -1; })));
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(Hash(taskKey(defaulted->Tasks[0].TaskID))["max_attempts"], "3");
}

TEST_F(StoreTest, EnqueueSourcePrintJobReleasesItsMarkerWhenNothingCanBeDelivered) {
  // A user that may set the marker but not write hashes: the job cannot be created.
  testing::RedisServer::Shared().Command({"ACL", "SETUSER", "nohset", "on", ">pw", "~*", "&*", "+@all", "-hset"});
  const auto& server = testing::RedisServer::Shared();
  auto limited = Client::New(io_.get_executor(), "redis://nohset:pw@" + server.Host() + ":" + std::to_string(server.Port()));
  ASSERT_TRUE(limited.has_value());
  auto failed = Run((*limited)->EnqueueSourcePrintJob(ctx_, Source(8)));
  (*limited)->Close();
  ASSERT_FALSE(failed.has_value());
  // The refusal of a command inside a script is worded differently across Redis versions.
  EXPECT_EQ(failed.error().Message().find("@user_script"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(Int({"EXISTS", sourcePrintJobMarkerKey(8)}), 0);

  // So the print job can be queued later.
  auto retried = Run(client_->EnqueueSourcePrintJob(ctx_, Source(8)));
  ASSERT_TRUE(retried.has_value()) << retried.error().Message();
  EXPECT_EQ(Claim("5")->SourcePrintJobID, 8);

  // The same when the task is written but its dispatch entry cannot be added.
  Raw({"DEL", streamKey("1", "101", "5")});
  Raw({"SET", streamKey("1", "101", "5"), "not a stream"});
  auto noEntry = Run(client_->EnqueueSourcePrintJob(ctx_, Source(11)));
  ASSERT_FALSE(noEntry.has_value());
  EXPECT_EQ(noEntry.error().Message(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(Int({"EXISTS", sourcePrintJobMarkerKey(11)}), 0);
  Raw({"DEL", streamKey("1", "101", "5")});
  ASSERT_TRUE(Run(client_->EnqueueSourcePrintJob(ctx_, Source(11))).has_value());
  EXPECT_EQ(Claim("5")->SourcePrintJobID, 11);
}

TEST_F(StoreTest, ARowsMarkerComesWithItsJobWhateverBecomesOfTheReply) {
  // The caller gives up while Redis is stopped; with no deadline (as the poller calls), what was sent
  // runs once Redis resumes, its reply read by nobody. The marker must not be there without the job.
  auto ctx = platform::WithCancel(platform::Context::Background());
  testing::RedisServer::Shared().Pause();
  auto done = boost::asio::co_spawn(io_, client_->EnqueueSourcePrintJob(ctx, Source(21)), boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ctx.Cancel();
  EXPECT_FALSE(done.get().has_value());
  testing::RedisServer::Shared().Resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // whatever Redis still had to run has run
  EXPECT_EQ(Int({"EXISTS", "pj:source:print_job:21"}), 1);
  EXPECT_EQ(Int({"XLEN", streamKey("1", "101", "5")}), 1);
  auto again = Run(client_->EnqueueSourcePrintJob(ctx_, Source(21)));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kSourcePrintJobAlreadyEnqueued));
}

// Eight calls race for one marker: the one that sets it creates the job, and the other seven must
// see the duplicate error rather than some other failure.
TEST_F(StoreTest, ConcurrentEnqueuesOfOnePrintJobMakeOneJob) {
  std::vector<std::future<platform::Result<types::JobDetails>>> calls;
  for (int i = 0; i < 8; ++i) {
    // With use_future the call starts without being waited for, so all eight are under way before
    // the first get(). Run would have taken them one after another.
    calls.push_back(boost::asio::co_spawn(io_, client_->EnqueueSourcePrintJob(ctx_, Source(9)), boost::asio::use_future));
  }
  int created = 0;
  for (auto& c : calls) {
    auto r = c.get();
    if (r) ++created;
    else EXPECT_TRUE(r.error().Is(kSourcePrintJobAlreadyEnqueued));
  }
  EXPECT_EQ(created, 1);
  // Counts the entries as well, since a losing call that had queued something before its refusal
  // would print the order twice.
  EXPECT_EQ(Int({"XLEN", streamKey("1", "101", "5")}), 1);
}

// A single task that cannot be read is an error for GetTask, whereas GetJobDetails leaves it out
// and still shows the job.
TEST_F(StoreTest, GetTaskAndGetJobDetailsOfWhatIsMissingOrBroken) {
  auto task = Run(client_->GetTask(ctx_, "nope"));
  ASSERT_FALSE(task.has_value());
  EXPECT_TRUE(task.error().Is(kTaskNotFound));
  EXPECT_EQ(task.error().Message(), "task not found");

  auto job = Run(client_->GetJobDetails(ctx_, "nope"));
  ASSERT_FALSE(job.has_value());
  EXPECT_TRUE(job.error().Is(kJobNotFound));
  EXPECT_EQ(job.error().Message(), "job not found");

  // A job whose tasks are all unreadable is shown with an empty task list.
  types::JobDetails created = CreateOne("P");
  // Only the payload is spoiled; the hash exists, so the result must be a syntax error and not
  // "task not found".
  Raw({"HSET", taskKey(created.Tasks[0].TaskID), "payload_json", "{broken"});
  auto broken = Run(client_->GetTask(ctx_, created.Tasks[0].TaskID));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Is(platform::kJSONSyntaxError)) << broken.error().Message();
  auto details = Run(client_->GetJobDetails(ctx_, created.Job.JobID));
  ASSERT_TRUE(details.has_value());
  EXPECT_TRUE(details->Tasks.empty());
  // The empty list must be encoded as [], not as null or a missing field.
  EXPECT_NE(platform::EncodeJSONOf(*details).find(R"("tasks":[])"), std::string::npos);

  // Members whose hash is gone or of the wrong type are left out; the readable task is shown.
  types::JobDetails intact = CreateOne("Q");
  Raw({"SET", taskKey("wrong-type"), "x"});
  // "gone" has no hash at all, while "wrong-type" names a key holding a string; neither may spoil
  // the result for the intact task.
  Raw({"SADD", jobTasksSetKey(intact.Job.JobID), "gone", "wrong-type"});
  auto shown = Run(client_->GetJobDetails(ctx_, intact.Job.JobID));
  ASSERT_TRUE(shown.has_value()) << shown.error().Message();
  ASSERT_EQ(shown->Tasks.size(), 1u);
  EXPECT_EQ(shown->Tasks[0].TaskID, intact.Tasks[0].TaskID);

  // A task set of the wrong type is an error, not an empty job.
  Raw({"DEL", jobTasksSetKey(intact.Job.JobID)});
  Raw({"SET", jobTasksSetKey(intact.Job.JobID), "x"});
  auto wrong = Run(client_->GetJobDetails(ctx_, intact.Job.JobID));
  // Without the set it is unknown which tasks belong to the job, so showing none would be
  // misleading.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Message().starts_with("WRONGTYPE")) << wrong.error().Message();
}

}  // namespace
}  // namespace orvanta::redis
