// The pipelined connection's bookkeeping, without a socket: encoding, parsing replies that arrive
// in arbitrary pieces, and handing each reply to the request that sent its command.

#include <gtest/gtest.h>

#include "internal/redis/conn.h"
#include "internal/redis/pool_protocol.h"
#include "tests/redis/replies.h"

namespace orvanta::redis::detail {
namespace {

std::string Encode(const Command& command) {
  std::string out;
  AppendEncoded(out, command);
  return out;
}

TEST(RedisProtocol, EncodesBinarySafeArgv) {
  EXPECT_EQ(Encode({"SET", "k", std::string("a\0b\r\n", 5)}), std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\0b\r\n\r\n", 31));
  EXPECT_EQ(Encode({"PING"}), "*1\r\n$4\r\nPING\r\n");
}

// Feeds `stream` to the parser in pieces of `step` bytes and collects every reply.
std::vector<Reply> ParseAll(const std::string& stream, std::size_t step) {
  ReplyParser p;
  std::vector<Reply> out;
  for (std::size_t i = 0; i < stream.size(); i += step) {
    p.Feed(stream.data() + i, std::min(step, stream.size() - i));
    for (;;) {
      auto next = p.Next();
      EXPECT_TRUE(next.has_value());
      if (!next || !next->has_value()) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(RedisProtocol, ParsesEveryReplyKindInAnyPieces) {
  const std::string stream =
      "+OK\r\n-WRONGTYPE Operation against a key holding the wrong kind of value\r\n:42\r\n$-1\r\n$5\r\nhe\r\no\r\n"
      "*2\r\n*1\r\n$1\r\na\r\n:-7\r\n*-1\r\n*0\r\n";
  for (std::size_t step : {1u, 2u, 3u, 7u, 1000u}) {
    auto r = ParseAll(stream, step);
    ASSERT_EQ(r.size(), 8u) << step;
    EXPECT_EQ(r[0].Type, Reply::Type::kStatus);
    EXPECT_EQ(r[0].Str, "OK");
    EXPECT_TRUE(r[1].IsError());
    EXPECT_EQ(r[1].Str, "WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_EQ(r[2].Integer, 42);
    EXPECT_TRUE(r[3].IsNil());
    EXPECT_EQ(r[4].Str, "he\r\no");
    ASSERT_EQ(r[5].Elements.size(), 2u);
    EXPECT_EQ(r[5].Elements[0].Elements[0].Str, "a");
    EXPECT_EQ(r[5].Elements[1].Integer, -7);
    EXPECT_TRUE(r[6].IsNil());
    EXPECT_EQ(r[7].Type, Reply::Type::kArray);
    EXPECT_TRUE(r[7].Elements.empty());
  }
}

TEST(RedisProtocol, GarbageIsAProtocolError) {
  // Also inside an array that is half read, and with a whole reply before it in the same piece.
  for (std::string_view garbage : {"?what\r\n", "*3\r\n$1\r\na\r\n*1\r\n?x\r\n", "+OK\r\n*2\r\n:1\r\n?x\r\n"}) {
    ReplyParser p;
    p.Feed(garbage.data(), garbage.size());
    auto next = p.Next();
    if (garbage.starts_with("+OK")) {
      ASSERT_TRUE(next.has_value() && next->has_value());
      EXPECT_EQ((*next)->Str, "OK");
      next = p.Next();
    }
    ASSERT_FALSE(next.has_value()) << garbage;
    EXPECT_NE(next.error().Message().find("protocol error"), std::string::npos);
  }
}

TEST(RedisProtocol, RoomGrowsWithTheElementsReadNotWithTheCountDeclared) {
  // An array that declares two billion elements and sends two: nothing to return yet, and no room
  // made for the rest (the count alone once asked for over a hundred gigabytes).
  ReplyParser p;
  const std::string head = "*2147483647\r\n*2\r\n:1\r\n*2147483647\r\n+a\r\n";
  p.Feed(head.data(), head.size());
  auto next = p.Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());

  // A nested array completed element by element keeps its shape.
  ReplyParser q;
  const std::string nested = "*3\r\n*2\r\n:1\r\n*1\r\n$1\r\nx\r\n$-1\r\n*0\r\n";
  q.Feed(nested.data(), nested.size());
  auto reply = q.Next();
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  const Reply& r = **reply;
  ASSERT_EQ(r.Elements.size(), 3u);
  ASSERT_EQ(r.Elements[0].Elements.size(), 2u);
  EXPECT_EQ(r.Elements[0].Elements[0].Integer, 1);
  ASSERT_EQ(r.Elements[0].Elements[1].Elements.size(), 1u);
  EXPECT_EQ(r.Elements[0].Elements[1].Elements[0].Str, "x");
  EXPECT_TRUE(r.Elements[1].IsNil());
  EXPECT_EQ(r.Elements[2].Type, Reply::Type::kArray);
  EXPECT_TRUE(r.Elements[2].Elements.empty());
}

struct Waiter {
  std::string name;
};

TEST(RedisProtocol, RepliesGoToRequestsInOrderAndAbandonedOnesSwallowTheirs) {
  ReplyQueue<Waiter> q;
  auto a = std::make_shared<Waiter>(Waiter{"a"});
  auto pipeline = std::make_shared<Waiter>(Waiter{"pipeline"});
  auto gone = std::make_shared<Waiter>(Waiter{"gone"});  // its caller stopped waiting
  auto b = std::make_shared<Waiter>(Waiter{"b"});
  q.Push(a, 1);
  q.Push(pipeline, 3);
  q.Push(gone, 1);
  q.Push(b, 1);

  auto reply = [](std::string s) { return replies::Str(std::move(s)); };
  auto done = q.Route(reply("1"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Request->name, "a");
  EXPECT_FALSE(q.Route(reply("2")));
  EXPECT_FALSE(q.Route(reply("3")));
  done = q.Route(reply("4"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Request->name, "pipeline");
  ASSERT_EQ(done->Replies.size(), 3u);
  EXPECT_EQ(done->Replies[2].Str, "4");
  // The abandoned request still takes its own reply, so "b" gets the right one.
  done = q.Route(reply("late"));
  EXPECT_EQ(done->Request->name, "gone");
  done = q.Route(reply("5"));
  EXPECT_EQ(done->Request->name, "b");
  EXPECT_EQ(done->Replies[0].Str, "5");

  bool unexpected = false;
  EXPECT_FALSE(q.Route(reply("stray"), &unexpected));
  EXPECT_TRUE(unexpected);
}

TEST(RedisURL, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* user;
    const char* password;
    int db;
  } cases[] = {
      {"redis://127.0.0.1:6379/0", true, "127.0.0.1", 6379, "", "", 0},
      {"redis://localhost", true, "localhost", 6379, "", "", 0},
      {"redis://:s%40cret@db.local:7000/3", true, "db.local", 7000, "", "s@cret", 3},
      {"redis://app:pw@10.0.0.1/", true, "10.0.0.1", 6379, "app", "pw", 0},
      {"redis://[::1]:6380/2", true, "::1", 6380, "", "", 2},
      {"http://localhost:6379", false, "", 0, "", "", 0},
      {"redis://localhost/abc", false, "", 0, "", "", 0},
      {"redis://localhost:99999", false, "", 0, "", "", 0},
      {"not a url", false, "", 0, "", "", 0},
      {"", false, "", 0, "", "", 0},
  };
  for (const auto& c : cases) {
    auto o = ParseURL(c.url);
    ASSERT_EQ(o.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_FALSE(o.error().Message().empty());
      continue;
    }
    EXPECT_EQ(o->Host, c.host) << c.url;
    EXPECT_EQ(o->Port, c.port) << c.url;
    EXPECT_EQ(o->Username, c.user) << c.url;
    EXPECT_EQ(o->Password, c.password) << c.url;
    EXPECT_EQ(o->DB, c.db) << c.url;
  }
}

}  // namespace
}  // namespace orvanta::redis::detail
