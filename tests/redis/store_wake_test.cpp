// The wake-up: every dispatch entry a client adds is told to its own listener at once and announced
// to the other clients sharing the database; and claims that find the consumer group missing make it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "tests/redis/store_fixture.h"
#include "tests/support/eventually.h"

namespace orvanta::redis {
namespace {

using namespace std::chrono_literals;

// Records the stream keys it hears of.
class Recorder final : public EntryListener {
 public:
  void EntryAdded(std::string_view streamKey) override {
    std::lock_guard lock(mu_);
    keys_.emplace_back(streamKey);
    cv_.notify_all();
  }
  // Waits until `n` keys arrived (or the time-out); gives what arrived.
  std::vector<std::string> WaitFor(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return keys_.size() >= n; });
    return keys_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> keys_;
};

class WakeTest : public StoreTest {
 protected:
  // A second client on the same database, as another server process would have.
  std::unique_ptr<Client> Other() {
    auto other = Client::New(io_.get_executor(), testing::RedisServer::Shared().Url());
    EXPECT_TRUE(other.has_value());
    return other ? std::move(*other) : nullptr;
  }
  // Subscriptions are confirmed in the background: waits until the channel has `n` subscribers.
  void WaitSubscribers(std::int64_t n) {
    EXPECT_TRUE(testing::Eventually([&] {
      Reply r = Raw({"PUBSUB", "NUMSUB", "pj:wake:0"});
      return r.Elements.size() == 2 && r.Elements[1].Integer >= n;
    }, 10s, 20ms)) << "wake channel never had " << n << " subscribers";
  }
  // Listeners outlive the clients that call them.
  Recorder own, remote;
};

TEST_F(WakeTest, EntriesAreToldToTheirOwnListenerAndAnnouncedToOtherClients) {
  client_->EnableWake(own);
  auto other = Other();
  other->EnableWake(remote);
  // The other client's subscription is confirmed in the background: wait until it hears the channel.
  WaitSubscribers(2);

  // Creation: one entry per printer.
  auto created = Run(client_->CreateJob(ctx_, ThreePrinters(3)));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  const std::vector<std::string> streams = {streamKey("1", "101", "X"), streamKey("1", "101", "Y"),
                                            streamKey("1", "101", "Z")};
  EXPECT_EQ(own.WaitFor(3), streams);  // at once, in the order of the tasks
  EXPECT_THAT(remote.WaitFor(3), ::testing::UnorderedElementsAreArray(streams));

  // A requeue and a replay add entries too.
  const types::PrinterTask& x = created->Tasks[0];
  ASSERT_TRUE(Run(client_->RequeueTask(ctx_, x.TaskID, "again")).has_value());
  ASSERT_TRUE(Run(client_->ForceFailTask(ctx_, x.TaskID, "jammed")).has_value());
  auto replayed = Run(client_->ReplayFailedTasksByJob(ctx_, x.JobID));
  ASSERT_TRUE(replayed.has_value());
  ASSERT_EQ(replayed->ReplayedCount, 1);
  EXPECT_EQ(own.WaitFor(5).size(), 5u);
  EXPECT_EQ(remote.WaitFor(5).size(), 5u);

  // Each client hears of its own entries once: directly, never again through the channel.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(own.WaitFor(5, 0ms).size(), 5u);
  other->Close();
}

// A client that does not listen (a server with the wake-up off, a tool) still announces what it adds,
// so that workers waiting elsewhere hear of it.
TEST_F(WakeTest, AClientThatDoesNotListenStillAnnounces) {
  auto sub = Other();
  sub->EnableWake(remote);
  WaitSubscribers(1);
  CreateOne("P");
  EXPECT_EQ(remote.WaitFor(1, 2s).size(), 1u);
  sub->Close();
}

TEST_F(WakeTest, AClaimMakesTheConsumerGroupWhenItIsMissing) {
  // Never claimed: no group yet. Then the stream is removed under a worker that claimed before.
  auto first = CreateOne("P");
  auto claimed = Claim("P");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->TaskID, first.Tasks[0].TaskID);
  Raw({"DEL", streamKey("1", "101", "P")});
  auto second = CreateOne("P");
  claimed = Claim("P");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->TaskID, second.Tasks[0].TaskID);
}

}  // namespace
}  // namespace orvanta::redis
