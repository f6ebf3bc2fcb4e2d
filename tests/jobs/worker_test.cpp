// The dispatcher in-process, where a test can put a live session into states an agent alone cannot
// reach.

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cmd/server/dispatch_adapters.h"
#include "internal/jobs/service.h"
#include "internal/platform/http_server.h"
#include "internal/platform/io_pool.h"
#include "internal/platform/json.h"
#include "tests/support/agent_messages.h"
#include "tests/support/eventually.h"
#include "tests/support/run_coro.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"

namespace orvanta::jobs {
namespace {

using namespace std::chrono_literals;
using wiring::Dispatch;
using wiring::DispatchOptions;
constexpr const char* kToken = "test-token";

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RedisServer::Shared().FlushAll();
    auto store = redis::Client::New(ios_.Executors(), testing::RedisServer::Shared().Url());
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    dispatch_ = std::make_unique<Dispatch>(
        *store_, DispatchOptions{.Metrics = &metrics_, .LeaseDuration = 5s, .PollInterval = 50ms}, log_);
    service_ = &dispatch_->Dispatcher();
    hub_ = &dispatch_->Hub();
    mux_.Handle("/ws", hub_->ServeWS(kToken, nullptr));
    listener_ = std::make_unique<platform::http::Server>(ios_.Executors(), platform::http::ServerOptions{.Port = "0"},
                                                         [this](platform::http::Request& r) { return mux_.Serve(r); });
    served_ = boost::asio::co_spawn(ios_.Context(0), listener_->ListenAndServe(), boost::asio::use_future);
    ios_.Start();
    ASSERT_TRUE(testing::Eventually([&] { return listener_->BoundPort() != 0; }, 10s, 5ms));
  }
  void TearDown() override {
    // Closing the store first fails the claims in flight, so that no worker is left suspended inside
    // a Redis connection when the io_contexts stop.
    if (store_) store_->Close();
    std::this_thread::sleep_for(100ms);
    ios_.Stop();
  }

  // An agent on printer `printer` that stops reading, with its send queue filled to the brim behind
  // the socket's buffers.
  std::unique_ptr<testing::WsClient> StalledAgent(const std::string& printer) {
    auto agent = testing::WsClient::MustDial(listener_->BoundPort(),
                                             "/ws?restaurant_id=1&branch_id=101&printer_id=" + printer,
                                             {{"X-WS-TOKEN", kToken}});
    EXPECT_TRUE(agent->ReadUntil("session.ready"));
    types::PrinterTask junk;
    junk.TaskID = "junk";
    junk.Payload.OrderRef = std::string(64 << 10, 'x');
    platform::Status st;
    for (int i = 0; i < 5000 && st; ++i) st = hub_->SendJob("1:101:" + printer, junk);
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ws::kSendBufferFull));
    }
    return agent;
  }

  types::JobDetails CreateJob(const std::string& printer, std::int64_t maxAttempts) {
    types::CreatePrinterJobRequest req;
    req.RestaurantID = "1";
    req.BranchID = "101";
    req.OrderRef = "T1";
    req.Items = std::vector<types::OrderItem>{{"Soup", 1, "hot"}};
    req.DefaultPrinterID = printer;
    req.MaxAttempts = maxAttempts;
    auto job = Run(store_->CreateJob(platform::Context::Background(), req));
    EXPECT_TRUE(job) << job.error().Message();
    return job.value_or(types::JobDetails{});
  }

  std::string JobStatusWithin(const std::string& jobID, const std::string& want, std::chrono::milliseconds limit) {
    std::string status;
    (void)testing::Eventually([&] {
      auto d = Run(store_->GetJobDetails(platform::Context::Background(), jobID));
      if (d) status = d->Job.Status;
      return status == want;
    }, limit);
    return status;
  }

  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    return testing::RunCoro(ios_.Context(0), std::move(op));
  }

  platform::IoPool ios_{2};
  platform::Logger log_;
  observability::Metrics metrics_ = observability::Metrics::New();
  std::unique_ptr<redis::Client> store_;
  std::unique_ptr<Dispatch> dispatch_;
  Service* service_ = nullptr;
  ws::Hub* hub_ = nullptr;
  platform::http::Mux mux_;
  std::unique_ptr<platform::http::Server> listener_;
  std::future<platform::Status> served_;
};

// A delivery that fails while the agent is still connected (its send queue is full) must not leave
// that agent without a worker: once it catches up, its ticket prints.
TEST_F(WorkerTest, LiveAgentKeepsAWorkerAfterAFailedDelivery) {
  auto agent = testing::WsClient::MustDial(listener_->BoundPort(), "/ws?restaurant_id=1&branch_id=101&printer_id=k",
                                           {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(agent->ReadUntil("session.ready"));
  // The agent stops reading; fill its queue to the brim behind the socket's buffers.
  types::PrinterTask junk;
  junk.TaskID = "junk";
  junk.Payload.OrderRef = std::string(64 << 10, 'x');
  platform::Status st;
  for (int i = 0; i < 5000 && st; ++i) st = hub_->SendJob("1:101:k", junk);
  ASSERT_FALSE(st);
  ASSERT_TRUE(st.error().Is(ws::kSendBufferFull));

  types::CreatePrinterJobRequest req;
  req.RestaurantID = "1";
  req.BranchID = "101";
  req.OrderRef = "T1";
  req.Items = std::vector<types::OrderItem>{{"Soup", 1, "hot"}};
  req.DefaultPrinterID = "k";
  // Every retry of the delivery claims the task again and so counts an attempt: enough of them for a
  // slow machine to drain the queue.
  req.MaxAttempts = 1000;
  auto job = Run(store_->CreateJob(platform::Context::Background(), req));
  ASSERT_TRUE(job) << job.error().Message();
  ASSERT_TRUE(testing::Eventually([&] { return metrics_.GetSnapshot().RequeuedTasks >= 1; }));

  // The agent catches up: past the junk comes the ticket.
  auto deliver = agent->ReadUntil(job->Tasks[0].TaskID, 20s);
  ASSERT_TRUE(deliver);
  ASSERT_TRUE(agent->Write(testing::AckMessage(job->Tasks[0].TaskID, "completed")));
  EXPECT_EQ(JobStatusWithin(job->Job.JobID, "completed", 5s), "completed");
  EXPECT_EQ(metrics_.GetSnapshot().ConnectedAgents, 1);
}

// Deliveries that never leave the server (the agent's send queue is full) spend no attempt: a task
// allowed a single delivery still reaches the agent once it catches up.
TEST_F(WorkerTest, AFailedDeliveryGivesItsAttemptBack) {
  auto agent = StalledAgent("one");
  types::JobDetails job = CreateJob("one", 1);
  ASSERT_TRUE(testing::Eventually([&] { return metrics_.GetSnapshot().RequeuedTasks >= 2; }));
  auto task = Run(store_->GetTask(platform::Context::Background(), job.Tasks[0].TaskID));
  ASSERT_TRUE(task);
  EXPECT_NE(task->Status, "failed");
  EXPECT_LE(task->Attempts, 1);

  auto deliver = agent->ReadUntil(job.Tasks[0].TaskID, 20s);
  ASSERT_TRUE(deliver);
  EXPECT_NE(deliver->find(R"("attempts":1)"), std::string::npos) << deliver->substr(0, 300);
  ASSERT_TRUE(agent->Write(testing::AckMessage(job.Tasks[0].TaskID, "completed")));
  EXPECT_EQ(JobStatusWithin(job.Job.JobID, "completed", 5s), "completed");
}

}  // namespace
}  // namespace orvanta::jobs
