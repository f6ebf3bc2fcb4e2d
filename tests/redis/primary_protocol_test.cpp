// Where the primary is and when to look again, without a socket: the Sentinels' and ROLE's replies,
// the signs that the primary moved and what the pool does about them, the pacing of questions, and
// the batching of WAITs.

#include <gtest/gtest.h>

#include "internal/redis/errors.h"
#include "internal/redis/primary_protocol.h"
#include "tests/redis/replies.h"

namespace orvanta::redis::detail {
namespace {

using replies::Arr;
using replies::Int;
using replies::Str;

TEST(PrimaryProtocol, MasterAddressFromTheSentinelsReply) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Endpoint> want;
  };
  const Case cases[] = {
      {"host and port", Arr({Str("10.0.0.5"), Str("6380")}), Endpoint{"10.0.0.5", 6380}},
      {"port as integer", Arr({Str("h"), Int(7000)}), Endpoint{"h", 7000}},
      {"unknown master name", Reply{}, std::nullopt},
      {"error reply", Str("IDONTKNOW", Reply::Type::kError), std::nullopt},
      {"port zero", Arr({Str("h"), Str("0")}), std::nullopt},
      {"port too large", Arr({Str("h"), Str("65536")}), std::nullopt},
      {"port not a number", Arr({Str("h"), Str("x1")}), std::nullopt},
      {"empty host", Arr({Str(""), Str("6379")}), std::nullopt},
      {"one element", Arr({Str("h")}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MasterAddress(c.reply), c.want) << c.name;
}

TEST(PrimaryProtocol, RoleAndSwitchMaster) {
  EXPECT_EQ(RoleOf(Arr({Str("master"), Int(3129659), Arr({})})), "master");
  EXPECT_EQ(RoleOf(Arr({Str("slave"), Str("127.0.0.1"), Int(9753), Str("connected"), Int(3167038)})), "slave");
  EXPECT_EQ(RoleOf(Str("ERR unknown command", Reply::Type::kError)), "");
  EXPECT_EQ(RoleOf(Arr({})), "");

  auto sw = ParseSwitchMaster("orvanta 127.0.0.1 7001 127.0.0.1 7002");
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->Master, "orvanta");
  EXPECT_EQ(sw->From, (Endpoint{"127.0.0.1", 7001}));
  EXPECT_EQ(sw->To, (Endpoint{"127.0.0.1", 7002}));
  for (const char* bad : {"", "orvanta 127.0.0.1 7001 127.0.0.1", "orvanta a 1 b x", "a b 1 c 2 extra"}) {
    EXPECT_FALSE(ParseSwitchMaster(bad)) << bad;
  }
}

TEST(PrimaryProtocol, SignsOfAMovedPrimaryAndWhatThePoolDoes) {
  const Reply readonly = Str("READONLY You can't write against a read only replica.", Reply::Type::kError);
  // A script that catches a refused write gives its text as the last element.
  const Reply scriptRefused = Arr({Arr({}), Str("READONLY You can't write against a read only replica.")});
  EXPECT_EQ(TroubleOfReply(readonly), Trouble::kReadOnly);
  EXPECT_EQ(TroubleOfReply(scriptRefused), Trouble::kReadOnly);
  EXPECT_EQ(TroubleOfReply(Str("OOM command not allowed", Reply::Type::kError)), Trouble::kNone);
  EXPECT_EQ(TroubleOfReply(Arr({Str("READONLY first, not last"), Str("x")})), Trouble::kNone);
  EXPECT_EQ(TroubleOfReply(Str("READONLY as plain data")), Trouble::kNone);

  EXPECT_EQ(TroubleOfFailure(platform::Error::WithCause("EOF", platform::Error(kUnavailable))), Trouble::kLost);
  EXPECT_EQ(TroubleOfFailure(platform::Error::WithCause(
                "dial tcp", platform::Error::OfKind(kNotSent, platform::Error(kUnavailable)))),
            Trouble::kLost);
  EXPECT_EQ(TroubleOfFailure(platform::Error(platform::kDeadlineExceeded)), Trouble::kNone);
  EXPECT_EQ(TroubleOfFailure(platform::Error(kNotReplicated)), Trouble::kNone);
  EXPECT_EQ(TroubleOfFailure(platform::Error::WithCause("WRONGPASS", platform::Error(kServerError))), Trouble::kNone);

  struct Case {
    Trouble trouble;
    bool sentinels;
    Reaction want;
  };
  const Case cases[] = {
      {Trouble::kNone, true, Reaction::kNone},
      {Trouble::kNone, false, Reaction::kNone},
      {Trouble::kReadOnly, true, Reaction::kAskSentinels},
      {Trouble::kReadOnly, false, Reaction::kReconnectAll},
      {Trouble::kNotPrimary, true, Reaction::kAskSentinels},
      {Trouble::kNotPrimary, false, Reaction::kReconnectAll},
      {Trouble::kLost, true, Reaction::kAskSentinels},
      // Without Sentinels the lost connection alone is replaced; its dial resolves the name anew.
      {Trouble::kLost, false, Reaction::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(React(c.trouble, c.sentinels), c.want) << static_cast<int>(c.trouble) << " " << c.sentinels;
  }
}

TEST(PrimaryProtocol, QuestionsToTheSentinelsArePaced) {
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(NextAsk(false, false, t0), t0 + kAskWhileUnknown);
  EXPECT_EQ(NextAsk(false, true, t0), t0 + kAskWhileUnknown);
  EXPECT_EQ(NextAsk(true, true, t0), t0 + kAskAfterTrouble);
  EXPECT_EQ(NextAsk(true, false, t0), t0 + kAskRoutinely);
  // A burst of signs never makes a burst of questions.
  EXPECT_GT(kAskAfterTrouble, std::chrono::milliseconds(0));
}

TEST(PrimaryProtocol, ReplicasConfirmedByWait) {
  EXPECT_TRUE(ReplicasConfirmed(Int(1), 1));
  EXPECT_TRUE(ReplicasConfirmed(Int(2), 1));
  auto fewer = ReplicasConfirmed(Int(0), 1);
  ASSERT_FALSE(fewer);
  EXPECT_TRUE(fewer.error().Is(kNotReplicated));
  EXPECT_EQ(fewer.error().Message(), "redis: 0 of 1 replicas confirmed the write in time");
  auto refused = ReplicasConfirmed(Str("ERR WAIT cannot be used with replica instances.", Reply::Type::kError), 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kUnavailable));
}

TEST(PrimaryProtocol, OneWaitCoversEveryWriteBeforeItAndAtMostOneIsOut) {
  WaitBatch w;
  EXPECT_FALSE(w.Due());
  // Three writes queued together share WAIT 1.
  EXPECT_EQ(w.Cover(), 1u);
  EXPECT_EQ(w.Cover(), 1u);
  EXPECT_EQ(w.Cover(), 1u);
  ASSERT_TRUE(w.Due());
  EXPECT_EQ(w.Send(), 1u);
  EXPECT_FALSE(w.Due());
  // Writes queued while WAIT 1 is out wait for WAIT 2, which goes out only once WAIT 1 is answered.
  EXPECT_EQ(w.Cover(), 2u);
  EXPECT_EQ(w.Cover(), 2u);
  EXPECT_FALSE(w.Due());
  w.Answered();
  ASSERT_TRUE(w.Due());
  EXPECT_EQ(w.Send(), 2u);
  w.Answered();
  // Nothing durable since: no WAIT.
  EXPECT_FALSE(w.Due());
}

TEST(PrimaryProtocol, EndpointLists) {
  auto two = ParseEndpoints(" 10.0.0.1:26379 , sentinel-b:26380,, [::1]:26381 ");
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->size(), 3u);
  EXPECT_EQ((*two)[0], (Endpoint{"10.0.0.1", 26379}));
  EXPECT_EQ((*two)[1], (Endpoint{"sentinel-b", 26380}));
  EXPECT_EQ((*two)[2], (Endpoint{"::1", 26381}));
  EXPECT_EQ((*two)[2].Text(), "[::1]:26381");
  EXPECT_TRUE(ParseEndpoints("")->empty());
  for (const char* bad : {"host", "host:", ":26379", "host:0", "host:70000", "::1:26379", "[::1]26379"}) {
    auto r = ParseEndpoints(bad);
    EXPECT_FALSE(r) << bad;
  }
  // One bad entry spoils the list: a server never runs with half its Sentinels.
  EXPECT_FALSE(ParseEndpoints("a:1,b"));
}

}  // namespace
}  // namespace orvanta::redis::detail
