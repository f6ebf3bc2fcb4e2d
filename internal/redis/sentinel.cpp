#include "internal/redis/sentinel.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/redis/connection.h"
#include "internal/redis/primary_protocol.h"
#include "internal/redis/subscriber.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using detail::Clock;
using platform::Result;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSwitchMaster = "+switch-master";

// One question on a connection of its own, closed after the answer: a Sentinel's, or a node's ROLE.
asio::awaitable<Result<detail::Replies>> Ask(asio::any_io_executor executor, Options where, Command command,
                                             std::chrono::milliseconds timeout) {
  where.ReplyTimeout = timeout;  // a dial that hangs counts too
  where.PingAfterIdle = std::chrono::milliseconds::zero();
  where.DB = 0;
  where.Primary = nullptr;
  where.WaitReplicas = 0;
  auto conn = std::make_shared<detail::Connection>(std::move(executor), where, false, 1024, false);
  auto ctx = platform::WithTimeout(platform::Context::Background(), timeout);
  auto r = co_await detail::Connection::Submit(
      conn, [&](std::string& out) { detail::AppendEncoded(out, command); }, 1, std::chrono::milliseconds::zero(),
      false, ctx, asio::use_awaitable);
  conn->Close();
  co_return r;
}

}  // namespace

struct Locator::Impl : std::enable_shared_from_this<Locator::Impl> {
  Impl(asio::any_io_executor ex, SentinelOptions s, Options n, std::function<void(const Endpoint&)> m)
      : executor(std::move(ex)), sentinels(std::move(s)), node(std::move(n)), moved(std::move(m)), timer(executor) {}

  // Asks until closed: at once, then as NextAsk paces it.
  static asio::awaitable<void> Run(std::shared_ptr<Impl> self) {
    while (!self->closed) {
      self->lastAsked = Clock::now();
      self->suspected = false;
      co_await self->AskOnce();
      for (;;) {
        if (self->closed) co_return;
        if (self->hint) break;  // a Sentinel announced the new primary: confirm it without delay
        const Clock::time_point next = detail::NextAsk(self->generation.load() != 0, self->suspected, self->lastAsked);
        if (Clock::now() >= next) break;
        self->timer.expires_at(next);
        co_await self->timer.async_wait(kAwait);
      }
    }
  }

  // The announced address first, then each Sentinel in turn from the one that answered last.
  asio::awaitable<void> AskOnce() {
    if (std::optional<Endpoint> announced = std::exchange(hint, std::nullopt)) {
      const bool confirmed = co_await IsPrimary(*announced);
      if (confirmed) {
        Accept(*announced);
        co_return;
      }
    }
    const std::size_t n = sentinels.Sentinels.size();
    for (std::size_t i = 0; i < n && !closed; ++i) {
      const std::size_t k = (first + i) % n;
      Command question{std::string("SENTINEL"), std::string("get-master-addr-by-name"), sentinels.Master};
      auto r = co_await Ask(executor, SentinelAt(k), std::move(question), sentinels.AskTimeout);
      if (!r || r->empty()) continue;
      std::optional<Endpoint> address = detail::MasterAddress(r->front());
      // Unknown to this Sentinel, or what it names is not (or not yet) the primary: ask the next.
      if (!address) continue;
      const bool confirmed = co_await IsPrimary(*address);
      if (!confirmed) continue;
      first = k;
      Accept(*address);
      co_return;
    }
  }

  asio::awaitable<bool> IsPrimary(const Endpoint& address) {
    Options where = node;
    where.Host = address.Host;
    where.Port = address.Port;
    Command role{std::string("ROLE")};
    auto r = co_await Ask(executor, std::move(where), std::move(role), sentinels.AskTimeout);
    co_return r && !r->empty() && detail::RoleOf(r->front()) == "master";
  }

  Options SentinelAt(std::size_t k) const {
    Options o;
    o.Host = sentinels.Sentinels[k].Host;
    o.Port = sentinels.Sentinels[k].Port;
    o.Password = sentinels.Password;
    o.ReplyTimeout = sentinels.AskTimeout;
    return o;
  }

  void Accept(const Endpoint& address) {
    std::optional<Endpoint> before;
    {
      std::lock_guard lock(mu);
      if (current && current->Address == address) return;
      if (current) before = current->Address;
      current = Placement{address, generation.load() + 1};
      generation.store(current->Generation, std::memory_order_release);
    }
    if (before && moved) moved(address);
    for (auto& fn : Watchers()) (*fn)();
  }

  std::vector<std::shared_ptr<std::function<void()>>> Watchers() {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    std::lock_guard lock(mu);
    std::erase_if(watchers, [](const auto& w) { return w.expired(); });
    for (const auto& w : watchers) {
      if (auto fn = w.lock()) live.push_back(std::move(fn));
    }
    return live;
  }

  // Wakes the loop for an early question (on the strand).
  void Wake(std::optional<Endpoint> announced) {
    asio::post(executor, [self = shared_from_this(), announced = std::move(announced)]() mutable {
      if (self->closed) return;
      if (announced) self->hint = std::move(announced);
      self->suspected = true;
      self->timer.cancel();
    });
  }

  void Listen() {
    // One subscription on one Sentinel at a time, moving on to the next whenever it is lost.
    auto target = [weak = weak_from_this()]() -> std::optional<Options> {
      auto self = weak.lock();
      if (!self || self->sentinels.Sentinels.empty()) return std::nullopt;
      const std::size_t k = self->listenAt.fetch_add(1, std::memory_order_relaxed) % self->sentinels.Sentinels.size();
      return self->SentinelAt(k);
    };
    subscriber = Subscriber::Start(
        executor, std::move(target), std::string(kSwitchMaster),
        [weak = weak_from_this()](std::string_view message) {
          auto self = weak.lock();
          if (!self) return;
          std::optional<detail::SwitchMaster> sw = detail::ParseSwitchMaster(message);
          if (sw && sw->Master == self->sentinels.Master) self->Wake(sw->To);
        },
        // A switch announced while no Sentinel was listened to would be missed: ask once.
        [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->Wake(std::nullopt);
        });
  }

  asio::any_io_executor executor;  // a strand: the loop and Wake's changes never run at once
  const SentinelOptions sentinels;
  const Options node;
  const std::function<void(const Endpoint&)> moved;
  asio::steady_timer timer;
  std::shared_ptr<Subscriber> subscriber;
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> listenAt{0};
  // On the strand only.
  Clock::time_point lastAsked{};
  bool suspected = false;
  std::optional<Endpoint> hint;
  std::size_t first = 0;  // the Sentinel that named the primary last
  // Under mu.
  mutable std::mutex mu;
  std::optional<Placement> current;
  std::vector<std::weak_ptr<std::function<void()>>> watchers;
  std::atomic<std::uint64_t> generation{0};
};

std::shared_ptr<Locator> Locator::Start(asio::any_io_executor executor, SentinelOptions sentinels, Options node,
                                        std::function<void(const Endpoint&)> moved) {
  asio::any_io_executor strand = asio::make_strand(executor);
  auto impl = std::make_shared<Impl>(strand, std::move(sentinels), std::move(node), std::move(moved));
  impl->Listen();
  asio::co_spawn(strand, Impl::Run(impl), asio::detached);
  return std::shared_ptr<Locator>(new Locator(std::move(impl)));
}

Locator::Locator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Locator::~Locator() { Close(); }

std::optional<Locator::Placement> Locator::Current() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current;
}

std::uint64_t Locator::Generation() const { return impl_->generation.load(std::memory_order_acquire); }

void Locator::Suspect(std::uint64_t generation) {
  // A sign from a connection to a primary already left behind says nothing new.
  if (generation != impl_->generation.load(std::memory_order_acquire)) return;
  impl_->Wake(std::nullopt);
}

std::shared_ptr<void> Locator::Watch(std::function<void()> onMove) {
  auto fn = std::make_shared<std::function<void()>>(std::move(onMove));
  std::lock_guard lock(impl_->mu);
  impl_->watchers.push_back(fn);
  return fn;
}

void Locator::Close() {
  if (impl_->closed.exchange(true)) return;
  if (impl_->subscriber) impl_->subscriber->Close();
  asio::post(impl_->executor, [impl = impl_] { impl->timer.cancel(); });
}

}  // namespace orvanta::redis
