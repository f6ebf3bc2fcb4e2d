/*
 * Before each test the shared Redis is emptied, two threads start running one io_context, and two
 * connections are opened on it: the store client under test and a raw one. Test bodies stay plain
 * blocking code, because Run starts a coroutine on that context and hands back its result. The
 * helpers built on Run record an error as a failed expectation and return a blank value, so the
 * test goes on. Teardown closes the connections while the threads still run and only then stops
 * the context.
 */
#pragma once
// A job store client against the test harness's redis-server, with a raw connection to look at and
// tamper with what the store wrote. With ORVANTA_TEST_LAYOUT=cluster the same tests run against the
// harness's Redis Cluster in the cluster layout: the key functions below then spell the keys of
// restaurant 1, branch 101 (or of the branch named) as the cluster layout does.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "internal/platform/context.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/decode.h"
#include "internal/redis/keys.h"
#include "internal/redis/store.h"
#include "tests/support/run_coro.h"
#include "tests/support/cluster.h"
#include "tests/support/servers.h"

namespace orvanta::redis {

class StoreTest : public ::testing::Test {
 protected:
  static bool OnCluster() { return testing::OnClusterLayout(); }
  static std::string URL() {
    return OnCluster() ? testing::RedisCluster::Shared().Url() : testing::RedisServer::Shared().Url();
  }
  void SetUp() override {
    // The server or cluster is shared between tests, and some of them count what is in it with
    // DBSIZE or KEYS, so leftovers from an earlier test would change their results.
    if (OnCluster()) {
      testing::RedisCluster::Shared().Reset();
    } else {
      testing::RedisServer::Shared().FlushAll();
    }
    // guard_ already holds work on io_, so run() does not return at once although nothing is
    // connected yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    const platform::ExecutorSet executors{.Executors = {io_.get_executor()}, .OneThreadEach = false};
    auto client = Client::New(executors, URL(), OnCluster());
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    auto raw = Connect(executors, *ParseURL(URL()), OnCluster());
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    raw_ = std::move(*raw);
  }

  // The store's keys in the layout the tests run in (shadowing keys.h's within the tests).
  static KeyLayout Layout() { return OnCluster() ? KeyLayout::kCluster : KeyLayout::kSingle; }
  // The helpers below that take no branch build on these defaults, restaurant 1 and branch 101.
  static BranchKeys K(std::string_view r = "1", std::string_view b = "101") { return BranchKeys(Layout(), r, b); }
  static std::string streamKey(std::string_view r, std::string_view b, std::string_view p) { return K(r, b).Stream(p); }
  static std::string taskKey(std::string_view id) { return K().Task(id); }
  // The id has to stay at the end of the key: a test passes "*" to get a KEYS pattern, and cuts
  // off the fixed front to recover a job ID.
  static std::string jobKey(std::string_view id) { return K().Job(id); }
  static std::string jobTasksSetKey(std::string_view id) { return K().JobTasks(id); }
  static std::string printerKey(std::string_view r, std::string_view b, std::string_view p) { return K(r, b).Printer(p); }
  static std::string printersSetKey(std::string_view r, std::string_view b) { return K(r, b).PrintersSet(); }
  static std::string printerStreamsSetKey(std::string_view r, std::string_view b) { return K(r, b).PrinterStreams(); }
  static std::string dlqStreamKey(std::string_view r, std::string_view b) { return K(r, b).DLQ(); }
  static std::string ingestClaimsKey(std::string_view r, std::string_view b) { return K(r, b).IngestClaims(); }
  static std::string ingestClaimKeysKey() { return K().IngestClaimKeys(); }
  static std::string unsettledJobsKey() { return K().UnsettledJobs(); }
  static std::string rowOutcomesKey() { return K().RowOutcomes(); }
  static std::string scheduledKey() { return K().Scheduled(); }
  static std::string deadlinesKey() { return K().Deadlines(); }
  static std::string backupPrintersKey() { return K().Backups(); }
  static std::string dispatchBranchesKey() { return K().DispatchBranches(); }
  static std::string sourcePrintJobMarkerKey(std::int64_t row) { return K().SourceMarker(row); }
  void TearDown() override {
    // Closing comes first, while the threads can still run whatever it leaves on io_.
    client_->Close();
    raw_->Close();
    client_.reset();
    raw_.reset();
    guard_.reset();
    // This is what makes run() return. The jthreads' own stop request is not seen by their lambda,
    // so without this call the joins in the next line could wait on work still outstanding.
    io_.stop();
    threads_.clear();
  }

  template <class T>
  T Run(boost::asio::awaitable<T> a) {
    // Call this from the test's own thread; from a coroutine on io_ it would block one of the two
    // threads that have to finish the work.
    return testing::RunCoro(io_, std::move(a));
  }

  /// One command on the raw connection; fails the test on an error.
  Reply Raw(Command command) {
    auto r = Run(raw_->Do(ctx_, std::move(command)));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(Reply{});
  }
  // HGETALL answers a missing key with no fields, not an error, so a misspelt key shows up as an
  // empty result. A key of another type fails the test in Raw.
  Fields Hash(const std::string& key) { return fieldsFromReply(Raw({"HGETALL", key})); }
  std::int64_t Int(Command command) { return Raw(std::move(command)).Integer; }
  /// Entries of a dispatch stream still pending in the group.
  std::int64_t PendingCount(const std::string& stream) {
    // Without a range XPENDING answers with a summary whose first element is the count: three
    // entries delivered and one acknowledged give 2.
    Reply r = Raw({"XPENDING", stream, std::string(kDispatchGroup)});
    return r.Elements.empty() ? 0 : r.Elements[0].Integer;
  }

  static types::CreatePrinterJobRequest Request(std::vector<types::OrderItem> items,
                                                std::map<std::string, std::string> routing, std::string defaultPrinter,
                                                std::int64_t maxAttempts = 3) {
    types::CreatePrinterJobRequest req;
    req.RestaurantID = "1";
    req.BranchID = "101";
    req.OrderRef = "A-17";
    req.Items = std::move(items);
    req.RoutingByCategory = std::move(routing);
    req.DefaultPrinterID = std::move(defaultPrinter);
    req.MaxAttempts = maxAttempts;
    return req;
  }
  /// A job of one task for printer `printer` of restaurant 1, branch 101.
  types::JobDetails CreateOne(const std::string& printer, std::int64_t maxAttempts = 3) {
    // With no routes the only item falls to the default printer, hence a single task.
    auto job = Run(client_->CreateJob(ctx_, Request({{"Soup", 1, "kitchen"}}, {}, printer, maxAttempts)));
    EXPECT_TRUE(job.has_value()) << job.error().Message();
    return job.value_or(types::JobDetails{});
  }
  std::optional<types::PrinterTask> Claim(const std::string& printer, const std::string& consumer = "1:101:P",
                                          std::chrono::nanoseconds lease = std::chrono::seconds(30)) {
    auto r = Run(client_->ClaimNextTask(ctx_, "1", "101", printer, consumer, lease));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // An empty result without a failed expectation means there was nothing to claim.
    return r.value_or(std::nullopt);
  }
  types::PrinterTask MustGetTask(const std::string& taskID) {
    auto r = Run(client_->GetTask(ctx_, taskID));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(types::PrinterTask{});
  }
  types::PrinterJob MustGetJob(const std::string& jobID) {
    auto r = Run(client_->GetJobDetails(ctx_, jobID));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->Job : types::PrinterJob{};
  }

  platform::Context ctx_ = platform::Context::Background();
  // Declared before the guard, threads and connections, so it is destroyed after them. The 2
  // matches the threads started in SetUp.
  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::jthread> threads_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Commands> raw_;
};

/// A job of three items routed to three printers (X, Y, Z) of restaurant 1, branch 101.
inline types::CreatePrinterJobRequest ThreePrinters(std::int64_t maxAttempts) {
  types::CreatePrinterJobRequest req;
  req.RestaurantID = "1";
  req.BranchID = "101";
  // The order matters: a test that breaks Y's stream expects X's task to be queued and Z's never
  // written.
  req.Items = std::vector<types::OrderItem>{{"a", 1, "x"}, {"b", 1, "y"}, {"c", 1, "z"}};
  req.RoutingByCategory = std::map<std::string, std::string>{{"x", "X"}, {"y", "Y"}, {"z", "Z"}};
  req.MaxAttempts = maxAttempts;
  return req;
}

}  // namespace orvanta::redis
