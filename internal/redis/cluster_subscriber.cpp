#include "internal/redis/cluster_subscriber.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/watchdog.h"
#include "internal/redis/cluster_slots.h"
#include "internal/redis/pool_protocol.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using cluster::Node;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLastRetry = std::chrono::milliseconds(2000);
// A subscribed connection is quiet whenever nothing is published: after this long without a byte it
// is asked for a PING, whose answer must come within the reply time-out.
constexpr auto kPingAfterQuiet = std::chrono::seconds(15);
// How long the slot map may take before channels are placed by the map known.
constexpr auto kRefreshFor = std::chrono::seconds(2);

// One connection to one primary and the channels it carries. Touched only on the subscriber's strand.
struct Link {
  Link(const asio::any_io_executor& ex, Node n) : node(std::move(n)), socket(ex), watchdog(ex) {}

  void End() {
    if (ended) return;
    ended = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    watchdog.Stop();
  }

  Node node;
  tcp::socket socket;
  platform::Watchdog watchdog;
  std::set<std::string, std::less<>> channels;  // subscribed here, or to be once connected
  std::deque<std::string> outbox;
  bool connected = false;
  bool writing = false;
  bool ended = false;
  Clock::time_point lastRead = Clock::now();
  // Since when an answer is due that has not come (the connection itself, a subscription, a PING).
  std::optional<Clock::time_point> awaitingSince = Clock::now();
};

asio::awaitable<void> WriteOut(std::shared_ptr<Link> link) {
  while (!link->outbox.empty() && !link->ended) {
    auto [ec, n] = co_await asio::async_write(link->socket, asio::buffer(link->outbox.front()), kAwait);
    if (ec) {
      link->End();
      break;
    }
    link->outbox.pop_front();
  }
  link->writing = false;
}

// Queues a command on a connected link; `expectsAnswer` starts the reply clock if it is not running.
void Send(const std::shared_ptr<Link>& link, const Command& command, bool expectsAnswer = true) {
  if (link->ended) return;
  std::string bytes;
  detail::AppendEncoded(bytes, command);
  link->outbox.push_back(std::move(bytes));
  if (expectsAnswer && !link->awaitingSince) link->awaitingSince = Clock::now();
  if (!link->writing) {
    link->writing = true;
    asio::co_spawn(link->socket.get_executor(), WriteOut(link), asio::detached);
  }
}

}  // namespace

struct ClusterSubscriber::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, ClusterPool& p, Handler h, SubscribedHandler onSub)
      : executor(std::move(ex)), pool(p), handler(std::move(h)), onSubscribed(std::move(onSub)), retry(executor) {}

  // ---- everything below runs on the strand ----

  void DoSubscribe(std::string channel) {
    if (closed || !wanted.insert(channel).second) return;
    homeless.insert(std::move(channel));
    Place();
  }

  void DoUnsubscribe(const std::string& channel) {
    if (wanted.erase(channel) == 0) return;
    homeless.erase(channel);
    const auto carrying = links;  // DropIfIdle takes links out of the list
    for (const auto& link : carrying) {
      if (link->channels.erase(channel) == 0) continue;
      if (link->connected) Send(link, {"SUNSUBSCRIBE", channel}, false);
      DropIfIdle(link);
    }
  }

  // Puts every channel without a connection on the connection to its slot's owner by the map.
  // Channels whose slot has no owner wait for a fresh map.
  void Place() {
    if (closed || homeless.empty()) return;
    const cluster::SlotMap map = pool.Map();
    for (auto it = homeless.begin(); it != homeless.end();) {
      const Node* owner = map.Owner(cluster::KeySlot(*it));
      if (owner == nullptr) {
        ++it;
        continue;
      }
      auto link = LinkTo(*owner);
      link->channels.insert(*it);
      if (link->connected) Send(link, {"SSUBSCRIBE", *it});
      it = homeless.erase(it);
    }
    if (homeless.empty()) return;
    if (pool.Refreshes() == 0) {
      Rehome(std::chrono::milliseconds(0));  // no map yet: fetch the first one now
    } else {
      RehomeAfterFailure();
    }
  }

  std::shared_ptr<Link> LinkTo(const Node& node) {
    for (auto& link : links) {
      if (link->node == node && !link->ended) return link;
    }
    auto link = std::make_shared<Link>(executor, node);
    links.push_back(link);
    asio::co_spawn(executor, Session(shared_from_this(), link), asio::detached);
    return link;
  }

  // A connection that carries nothing any more is closed (its session then ends quietly).
  void DropIfIdle(const std::shared_ptr<Link>& link) {
    if (link->channels.empty()) Forget(link);
  }

  void Forget(const std::shared_ptr<Link>& link) {
    link->End();
    std::erase(links, link);
  }

  // A connection failed: its channels go wherever the map says after a pause.
  void Lost(const std::shared_ptr<Link>& link) {
    const bool known = std::find(links.begin(), links.end(), link) != links.end();
    Forget(link);
    if (!known) return;
    for (const auto& channel : link->channels) {
      if (wanted.contains(channel)) homeless.insert(channel);
    }
    link->channels.clear();
    if (!homeless.empty()) RehomeAfterFailure();
  }

  // A channel's slot moved: it goes to the new owner after a fresh map, at once.
  void Moved(const std::shared_ptr<Link>& link, const std::string& channel) {
    if (link->channels.erase(channel) == 0 || !wanted.contains(channel)) return;
    homeless.insert(channel);
    DropIfIdle(link);
    Rehome(std::chrono::milliseconds(0));
  }

  void RehomeAfterFailure() {
    Rehome(backoff);
    backoff = std::min(backoff * 2, kLastRetry);
  }

  // After `delay`, fetches the slot map and places the channels without a connection. One such pass
  // at a time; a pass asked for at once cuts a waiting one's pause short.
  void Rehome(std::chrono::milliseconds delay) {
    if (closed) return;
    if (rehoming) {
      if (delay.count() == 0) retry.cancel();
      return;
    }
    rehoming = true;
    asio::co_spawn(executor, RehomeLater(shared_from_this(), delay), asio::detached);
  }

  static asio::awaitable<void> RehomeLater(std::shared_ptr<Impl> self, std::chrono::milliseconds delay) {
    if (delay.count() > 0) {
      self->retry.expires_after(delay);
      co_await self->retry.async_wait(kAwait);
    }
    if (!self->closed) {
      auto ctx = platform::WithTimeout(platform::Context::Background(), kRefreshFor);
      (void)co_await self->pool.Refresh(ctx);
    }
    self->rehoming = false;
    self->Place();
  }

  static asio::awaitable<void> Session(std::shared_ptr<Impl> self, std::shared_ptr<Link> link) {
    const Options options = self->pool.NodeOptions(link->node);
    Watch(link, options.ReplyTimeout);
    tcp::resolver resolver(self->executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(options.Host, std::to_string(options.Port), kAwait);
    if (!rec && !link->ended) {
      auto [cec, endpoint] = co_await asio::async_connect(link->socket, endpoints, kAwait);
      if (!cec && !link->ended) co_await self->Read(link, options);
    }
    self->Lost(link);
  }

  asio::awaitable<void> Read(std::shared_ptr<Link> link, const Options& options) {
    link->connected = true;
    if (!options.Password.empty()) {
      Send(link, options.Username.empty() ? Command{"AUTH", options.Password}
                                          : Command{"AUTH", options.Username, options.Password});
    }
    for (const auto& channel : link->channels) Send(link, {"SSUBSCRIBE", channel});

    detail::ReplyParser parser;
    std::array<char, 4096> buffer;
    for (;;) {
      auto [ec, n] = co_await link->socket.async_read_some(asio::buffer(buffer), kAwait);
      if (ec || link->ended) co_return;
      link->lastRead = Clock::now();
      link->awaitingSince.reset();
      parser.Feed(buffer.data(), n);
      for (;;) {
        auto next = parser.Next();
        if (!next) co_return;  // not RESP: this connection is done
        if (!*next) break;
        const Reply& reply = **next;
        if (reply.IsError()) {
          // MOVED for a subscription: the map it went by is stale for that slot. Anything else (AUTH
          // refused): this connection is done.
          const cluster::Redirect r = cluster::ParseRedirect(reply.Str, link->node);
          if (r.Kind != cluster::Redirect::Kind::kMoved) co_return;
          std::vector<std::string> moved;
          for (const auto& channel : link->channels) {
            if (cluster::KeySlot(channel) == r.Slot) moved.push_back(channel);
          }
          for (const auto& channel : moved) Moved(link, channel);
          if (link->ended) co_return;
          continue;
        }
        if (reply.Type != Reply::Type::kArray || reply.Elements.size() < 2) continue;
        const std::string& kind = reply.Elements[0].Str;
        const std::string& channel = reply.Elements[1].Str;
        if (kind == "smessage" && reply.Elements.size() >= 3) {
          if (link->channels.contains(channel)) Deliver(channel, reply.Elements[2].Str);
        } else if (kind == "ssubscribe") {
          if (link->channels.contains(channel)) {
            backoff = kFirstRetry;
            Subscribed(channel);
          }
        } else if (kind == "sunsubscribe") {
          // Ours (Unsubscribe) or the server's: the channel's slot has left this node.
          Moved(link, channel);
          if (link->ended) co_return;
        }
      }
    }
  }

  static void Watch(const std::shared_ptr<Link>& link, std::chrono::milliseconds replyTimeout) {
    Link* l = link.get();
    l->watchdog.Start(
        link,
        [l, replyTimeout] { return l->awaitingSince ? *l->awaitingSince + replyTimeout : l->lastRead + kPingAfterQuiet; },
        [l, weak = std::weak_ptr<Link>(link)] {
          if (l->awaitingSince) {
            l->End();
            return false;
          }
          if (auto alive = weak.lock()) Send(alive, {"PING"});
          return true;
        });
  }

  void Deliver(std::string_view channel, std::string_view message) {
    std::lock_guard lock(handlerMu);
    if (handler) handler(channel, message);
  }

  void Subscribed(std::string_view channel) {
    std::lock_guard lock(handlerMu);
    if (onSubscribed) onSubscribed(channel);
  }

  void Close() {
    {
      std::lock_guard lock(handlerMu);
      handler = nullptr;
      onSubscribed = nullptr;
    }
    if (closed.exchange(true)) return;
    asio::post(executor, [self = shared_from_this()] {
      self->retry.cancel();
      auto all = std::move(self->links);
      self->links.clear();
      for (auto& link : all) link->End();
    });
  }

  asio::any_io_executor executor;  // a strand
  ClusterPool& pool;
  std::mutex handlerMu;  // Close waits for a message being handled, and no message follows it
  Handler handler;
  SubscribedHandler onSubscribed;
  asio::steady_timer retry;
  std::atomic<bool> closed{false};

  std::set<std::string, std::less<>> wanted;    // every channel subscribed to
  std::set<std::string, std::less<>> homeless;  // wanted channels on no connection yet
  std::vector<std::shared_ptr<Link>> links;
  std::chrono::milliseconds backoff = kFirstRetry;
  bool rehoming = false;
};

std::shared_ptr<ClusterSubscriber> ClusterSubscriber::Start(asio::any_io_executor executor, ClusterPool& pool,
                                                            Handler handler, SubscribedHandler onSubscribed) {
  asio::any_io_executor strand = asio::make_strand(executor);
  auto impl = std::make_shared<Impl>(strand, pool, std::move(handler), std::move(onSubscribed));
  return std::shared_ptr<ClusterSubscriber>(new ClusterSubscriber(std::move(impl)));
}

ClusterSubscriber::ClusterSubscriber(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClusterSubscriber::~ClusterSubscriber() { Close(); }

void ClusterSubscriber::Subscribe(std::string channel) {
  asio::post(impl_->executor, [impl = impl_, channel = std::move(channel)]() mutable {
    impl->DoSubscribe(std::move(channel));
  });
}

void ClusterSubscriber::Unsubscribe(std::string channel) {
  asio::post(impl_->executor, [impl = impl_, channel = std::move(channel)] { impl->DoUnsubscribe(channel); });
}

void ClusterSubscriber::Close() { impl_->Close(); }

}  // namespace orvanta::redis
