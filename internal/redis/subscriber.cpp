#include "internal/redis/subscriber.h"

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
#include "internal/redis/pool_protocol.h"
#include "internal/redis/sentinel.h"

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

// One connection and its watchdog. Only the coroutine reading it and the watchdog touch it, both
// on the subscriber's executor.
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
  // When a reply became due that has not come: the subscription's confirmation, then each PING's.
  std::optional<Clock::time_point> awaitingSince = Clock::now();
  bool ended = false;
};

}  // namespace

struct Subscriber::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, Target t, std::string ch, Handler h, std::function<void()> onSub)
      : executor(std::move(ex)),
        target(std::move(t)),
        channel(std::move(ch)),
        handler(std::move(h)),
        onSubscribed(std::move(onSub)),
        resolver(executor),
        retry(executor) {}

  static asio::awaitable<void> Run(std::shared_ptr<Impl> self) {
    auto wait = std::chrono::milliseconds(kFirstRetry);
    while (!self->closed) {
      const bool subscribed = co_await self->Session();
      if (self->closed) break;
      if (subscribed) wait = kFirstRetry;
      if (std::exchange(self->reconnectNow, false)) continue;
      self->retry.expires_after(wait);
      co_await self->retry.async_wait(kAwait);
      wait = std::min<std::chrono::milliseconds>(wait * 2, kLastRetry);
    }
  }

  // One connection from dial to end; true if the subscription was confirmed on it.
  asio::awaitable<bool> Session() {
    std::optional<Options> where = target();
    if (!where) co_return false;
    const Options& options = *where;
    auto link = std::make_shared<Link>(executor);
    current = link;
    Watch(link, options.ReplyTimeout);
    bool subscribed = false;
    auto [rec, endpoints] = co_await resolver.async_resolve(options.Host, std::to_string(options.Port), kAwait);
    if (rec || link->ended) {
      link->End();
      co_return false;
    }
    auto [cec, endpoint] = co_await asio::async_connect(link->socket, endpoints, kAwait);
    if (cec || link->ended) {
      link->End();
      co_return false;
    }
    std::string out;
    if (!options.Password.empty()) {
      detail::AppendEncoded(out, options.Username.empty() ? Command{"AUTH", options.Password}
                                                          : Command{"AUTH", options.Username, options.Password});
    }
    detail::AppendEncoded(out, Command{"SUBSCRIBE", channel});
    auto [wec, written] = co_await asio::async_write(link->socket, asio::buffer(out), kAwait);
    if (wec) {
      link->End();
      co_return false;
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
        // A stream that is not RESP, or an error reply (AUTH refused): this connection is done.
        if (!next || (*next && (*next)->IsError())) {
          link->End();
          co_return subscribed;
        }
        if (!*next) break;
        const Reply& reply = **next;
        if (reply.Type != Reply::Type::kArray || reply.Elements.empty()) continue;
        const std::string& kind = reply.Elements[0].Str;
        if (kind == "message" && reply.Elements.size() >= 3) {
          Deliver(reply.Elements[2].Str);
        } else if (kind == "subscribe") {
          subscribed = true;
          Subscribed();
        }
      }
    }
    link->End();
    co_return subscribed;
  }

  // Ends a connection whose due reply is overdue, and asks a quiet one for a PING.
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
          // The watchdog is the only writer once the subscription is out.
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
      moveWatch.reset();
    }
    if (closed.exchange(true)) return;
    asio::post(executor, [self = shared_from_this()] {
      self->resolver.cancel();
      self->retry.cancel();
      if (auto link = self->current.lock()) link->End();
    });
  }

  void Reconnect() {
    asio::post(executor, [self = shared_from_this()] {
      if (self->closed) return;
      self->reconnectNow = true;
      self->retry.cancel();
      if (auto link = self->current.lock()) link->End();
    });
  }

  asio::any_io_executor executor;
  Target target;
  std::string channel;
  std::mutex handlerMu;  // Close waits for a message being handled, and no message follows it
  Handler handler;
  std::function<void()> onSubscribed;
  tcp::resolver resolver;
  asio::steady_timer retry;
  std::weak_ptr<Link> current;
  std::atomic<bool> closed{false};
  bool reconnectNow = false;      // the next connection is made without the retry pause
  std::shared_ptr<void> moveWatch;  // with Options::Primary: Reconnect after every move
};

std::shared_ptr<Subscriber> Subscriber::Start(asio::any_io_executor executor, Options options, std::string channel,
                                              Handler handler, std::function<void()> onSubscribed) {
  std::shared_ptr<Locator> primary = options.Primary;
  if (!primary) {
    return Start(std::move(executor), [options = std::move(options)] { return std::optional<Options>(options); },
                 std::move(channel), std::move(handler), std::move(onSubscribed));
  }
  Target target = [options = std::move(options)]() -> std::optional<Options> {
    std::optional<Locator::Placement> at = options.Primary->Current();
    if (!at) return std::nullopt;
    Options o = options;
    o.Host = at->Address.Host;
    o.Port = at->Address.Port;
    return o;
  };
  auto sub = Start(std::move(executor), std::move(target), std::move(channel), std::move(handler),
                   std::move(onSubscribed));
  std::lock_guard lock(sub->impl_->handlerMu);
  sub->impl_->moveWatch = primary->Watch([weak = std::weak_ptr<Impl>(sub->impl_)] {
    if (auto impl = weak.lock()) impl->Reconnect();
  });
  return sub;
}

std::shared_ptr<Subscriber> Subscriber::Start(asio::any_io_executor executor, Target target, std::string channel,
                                              Handler handler, std::function<void()> onSubscribed) {
  // A strand of its own: the reader, the watchdog and Close's clean-up never run at once, whichever
  // threads run the executor.
  asio::any_io_executor strand = asio::make_strand(executor);
  auto impl = std::make_shared<Impl>(strand, std::move(target), std::move(channel), std::move(handler),
                                     std::move(onSubscribed));
  asio::co_spawn(strand, Impl::Run(impl), asio::detached);
  return std::shared_ptr<Subscriber>(new Subscriber(std::move(impl)));
}

Subscriber::Subscriber(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Subscriber::~Subscriber() { Close(); }

void Subscriber::Close() { impl_->Close(); }

void Subscriber::Reconnect() { impl_->Reconnect(); }

}  // namespace orvanta::redis
