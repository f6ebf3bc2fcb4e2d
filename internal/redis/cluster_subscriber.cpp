#include "internal/redis/cluster_subscriber.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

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

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLastRetry = std::chrono::seconds(2);
// A subscribed connection is quiet whenever nothing is published: after this long without a byte it
// is asked for a PING, whose answer must come within the reply time-out.
constexpr auto kPingAfterQuiet = std::chrono::seconds(15);
// How long the slot map may take before a subscription is tried on the map known.
constexpr auto kRefreshFor = std::chrono::seconds(2);

struct Link {
  explicit Link(const asio::any_io_executor& ex) : socket(ex), watchdog(ex) {}
  void End() {
    if (ended) return;
    ended = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    watchdog.Stop();
  }
  tcp::socket socket;
  platform::Watchdog watchdog;
  Clock::time_point lastRead = Clock::now();
  std::optional<Clock::time_point> awaitingSince = Clock::now();
  bool ended = false;
};

// How one subscribed connection ended.
enum class Ending {
  kFailed,  // no connection, or it broke: wait before the next
  kMoved,   // the slot lives elsewhere now: subscribe there at once
};

}  // namespace

struct ClusterSubscriber::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, ClusterPool& p, std::string ch, Handler h, std::function<void()> onSub)
      : executor(std::move(ex)),
        pool(p),
        channel(std::move(ch)),
        slot(cluster::KeySlot(channel)),
        handler(std::move(h)),
        onSubscribed(std::move(onSub)),
        resolver(executor),
        retry(executor) {}

  static asio::awaitable<void> Run(std::shared_ptr<Impl> self) {
    auto wait = kFirstRetry;
    bool refresh = self->pool.Map().Owner(self->slot) == nullptr;
    while (!self->closed) {
      if (refresh) {
        auto ctx = platform::WithTimeout(platform::Context::Background(), kRefreshFor);
        (void)co_await self->pool.Refresh(ctx);
        if (self->closed) break;
      }
      bool subscribed = false;
      const Ending ending = co_await self->Session(&subscribed);
      if (self->closed) break;
      refresh = true;
      if (subscribed) wait = kFirstRetry;
      if (ending == Ending::kMoved && subscribed) continue;
      // A MOVED before any subscription: the nodes asked for the map do not know the move yet either.
      self->retry.expires_after(ending == Ending::kMoved ? std::chrono::milliseconds(20) : wait);
      co_await self->retry.async_wait(kAwait);
      if (ending == Ending::kMoved) continue;
      wait = std::min<std::chrono::milliseconds>(wait * 2, kLastRetry);
    }
  }

  asio::awaitable<Ending> Session(bool* subscribed) {
    const cluster::SlotMap map = pool.Map();
    const cluster::Node* owner = map.Owner(slot);
    if (owner == nullptr) co_return Ending::kFailed;
    const Options options = pool.NodeOptions(*owner);

    auto link = std::make_shared<Link>(executor);
    current = link;
    Watch(link, options.ReplyTimeout);
    auto [rec, endpoints] = co_await resolver.async_resolve(options.Host, std::to_string(options.Port), kAwait);
    if (rec || link->ended) {
      link->End();
      co_return Ending::kFailed;
    }
    auto [cec, endpoint] = co_await asio::async_connect(link->socket, endpoints, kAwait);
    if (cec || link->ended) {
      link->End();
      co_return Ending::kFailed;
    }
    std::string out;
    if (!options.Password.empty()) {
      detail::AppendEncoded(out, options.Username.empty() ? Command{"AUTH", options.Password}
                                                          : Command{"AUTH", options.Username, options.Password});
    }
    detail::AppendEncoded(out, Command{"SSUBSCRIBE", channel});
    auto [wec, written] = co_await asio::async_write(link->socket, asio::buffer(out), kAwait);
    if (wec) {
      link->End();
      co_return Ending::kFailed;
    }

    detail::ReplyParser parser;
    std::array<char, 4096> buffer;
    for (;;) {
      auto [ec, n] = co_await link->socket.async_read_some(asio::buffer(buffer), kAwait);
      if (ec) break;
      link->lastRead = Clock::now();
      link->awaitingSince.reset();
      parser.Feed(buffer.data(), n);
      for (;;) {
        auto next = parser.Next();
        if (!next) {
          link->End();
          co_return Ending::kFailed;
        }
        if (!*next) break;
        const Reply& reply = **next;
        if (reply.IsError()) {
          // MOVED: the map this subscription went by is stale. Anything else (AUTH refused): wait.
          link->End();
          const bool moved = cluster::ParseRedirect(reply.Str, *owner).Kind == cluster::Redirect::Kind::kMoved;
          co_return moved ? Ending::kMoved : Ending::kFailed;
        }
        if (reply.Type != Reply::Type::kArray || reply.Elements.empty()) continue;
        const std::string& kind = reply.Elements[0].Str;
        if (kind == "smessage" && reply.Elements.size() >= 3) {
          Deliver(reply.Elements[2].Str);
        } else if (kind == "ssubscribe") {
          *subscribed = true;
          Subscribed();
        } else if (kind == "sunsubscribe") {
          // The server ended the subscription: the channel's slot has moved to another node.
          link->End();
          co_return Ending::kMoved;
        }
      }
    }
    link->End();
    co_return Ending::kFailed;
  }

  static void Watch(const std::shared_ptr<Link>& link, std::chrono::milliseconds replyTimeout) {
    static const std::string kPing = [] {
      std::string s;
      detail::AppendEncoded(s, Command{"PING"});
      return s;
    }();
    Link* l = link.get();
    l->watchdog.Start(
        link,
        [l, replyTimeout] { return l->awaitingSince ? *l->awaitingSince + replyTimeout : l->lastRead + kPingAfterQuiet; },
        [l, weak = std::weak_ptr<Link>(link)] {
          if (l->awaitingSince) {
            l->End();
            return false;
          }
          l->awaitingSince = Clock::now();
          asio::async_write(l->socket, asio::buffer(kPing), [weak](boost::system::error_code ec, std::size_t) {
            if (auto alive = weak.lock(); alive && ec) alive->End();
          });
          return true;
        });
  }

  void Deliver(std::string_view message) {
    std::lock_guard lock(handlerMu);
    if (handler) handler(message);
  }

  void Subscribed() {
    std::lock_guard lock(handlerMu);
    if (onSubscribed) onSubscribed();
  }

  void Close() {
    {
      std::lock_guard lock(handlerMu);
      handler = nullptr;
      onSubscribed = nullptr;
    }
    if (closed.exchange(true)) return;
    asio::post(executor, [self = shared_from_this()] {
      self->resolver.cancel();
      self->retry.cancel();
      if (auto link = self->current.lock()) link->End();
    });
  }

  asio::any_io_executor executor;
  ClusterPool& pool;
  std::string channel;
  int slot;
  std::mutex handlerMu;
  Handler handler;
  std::function<void()> onSubscribed;
  tcp::resolver resolver;
  asio::steady_timer retry;
  std::weak_ptr<Link> current;
  std::atomic<bool> closed{false};
};

std::shared_ptr<ClusterSubscriber> ClusterSubscriber::Start(asio::any_io_executor executor, ClusterPool& pool,
                                                            std::string channel, Handler handler,
                                                            std::function<void()> onSubscribed) {
  asio::any_io_executor strand = asio::make_strand(executor);
  auto impl = std::make_shared<Impl>(strand, pool, std::move(channel), std::move(handler), std::move(onSubscribed));
  asio::co_spawn(strand, Impl::Run(impl), asio::detached);
  return std::shared_ptr<ClusterSubscriber>(new ClusterSubscriber(std::move(impl)));
}

ClusterSubscriber::ClusterSubscriber(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClusterSubscriber::~ClusterSubscriber() { Close(); }

void ClusterSubscriber::Close() { impl_->Close(); }

}  // namespace orvanta::redis
