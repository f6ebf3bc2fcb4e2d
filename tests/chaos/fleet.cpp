/*
 * Simulates printer agents as coroutines on two io_contexts, each run by a single thread, and
 * tallies what they receive and answer. Every agent loops through dial, handshake, session and
 * pause, moving to the next port each time round; a session reads deliveries and answers them by
 * the agent's current behaviour. Sockets, ledgers and generators belong to the agent's own I/O
 * thread, so the calling thread reaches agents only through atomics, mutex-guarded containers and
 * posted work. Teardown has a fixed order: threads end first, then the io_contexts with their
 * suspended coroutines go, and the agents go last.
 */
#include "tests/chaos/fleet.h"
#include "tests/support/agent_messages.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace orvanta::chaos {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Errors arrive as the first tuple element instead of being thrown. An exception leaving Run would
// be dropped by the detached spawn and the agent would silently stop working.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

using Socket = websocket::stream<beast::tcp_stream>;

// Held by unique_ptr so its address stays fixed: the coroutines and the work posted by Drop keep
// plain pointers to it. Once started, only the atomic members may be touched from another thread.
struct Agent {
  int index = 0;
  std::string printer;
  asio::io_context* io = nullptr;
  std::atomic<Behaviour> behaviour{Behaviour::kGood};
  std::atomic<bool> connected{false};
  Socket* socket = nullptr;  // the open connection; touched only on the agent's io_context
  std::uint64_t draw = 0;    // the flaky agent's generator
  // The agent's print ledger: task ID -> the latest replay round it printed. It outlives connections,
  // as the real agent's file does.
  std::unordered_map<std::string, std::int64_t> ledger;
};

std::string Ack(const std::string& taskID, const char* status, const char* error = "") {
  return testing::AckMessage(taskID, status, error);
}

}  // namespace

struct Fleet::Impl {
  FleetOptions options;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::unique_ptr<Agent>> agents;
  std::vector<std::jthread> threads;
  // Keeps run() from returning on an io_context that has no work, as with one printer, where the
  // second context has no agent at all. Optional, so that Stop can release both guards in one
  // step.
  std::optional<std::vector<asio::executor_work_guard<asio::io_context::executor_type>>> guards;
  std::atomic<bool> stopping{false};

  // Both I/O threads increment these while the caller may be reading. Each counter is exact, but a
  // tally taken during the run is not one consistent snapshot of them all.
  std::atomic<long> connects{0}, deliveries{0}, completedAcks{0}, retryAcks{0}, finalAcks{0}, lateAcks{0},
      doubleAcks{0}, unanswered{0};
  mutable std::mutex printedMu;
  // Counts copies across all agents, whereas a ledger knows only what its own agent printed. The
  // difference between the two is what reveals a silent duplicate.
  std::unordered_map<std::string, int> printed;  // task ID -> copies printed
  std::atomic<long> acknowledgedAgain{0}, silentDuplicates{0}, firstCopyBanners{0};
  // When each delivery arrived, in the order the agents noted them (two threads: nearly sorted).
  mutable std::mutex deliveredMu;
  std::vector<std::chrono::steady_clock::time_point> deliveredAt;

  // A "completed" acknowledgement of one delivery, as the real agent decides it: a task its ledger shows
  // printed in this replay round is acknowledged again without paper; otherwise a copy prints, under
  // the banner when the ledger shows an earlier round.
  void Printed(Agent& a, const std::string& taskID, std::int64_t round) {
    // Counted before the ledger is consulted, so a delivery acknowledged without paper is
    // included. Example: round 0 prints copy 1; the same task again in round 0 finds 0 >= 0 and
    // only raises acknowledgedAgain; round 1 prints copy 2 under the banner. Were copy 2 printed
    // by another agent with no ledger entry, it would be a silent duplicate.
    ++completedAcks;
    auto known = a.ledger.find(taskID);
    if (known != a.ledger.end() && known->second >= round) {
      ++acknowledgedAgain;
      return;
    }
    const bool banner = known != a.ledger.end();
    a.ledger[taskID] = round;
    std::lock_guard lock(printedMu);
    const int copies = ++printed[taskID];
    if (copies > 1 && !banner) ++silentDuplicates;
    if (copies == 1 && banner) ++firstCopyBanners;
  }

  asio::awaitable<void> Run(Agent& a) {
    auto ex = co_await asio::this_coro::executor;
    // Agents start on different servers and move on after each attempt, whether it failed or its
    // session ended. With three ports, agent 5 dials ports 2, 0, 1, then 2 again.
    std::size_t next = static_cast<std::size_t>(a.index);
    const std::string target = "/ws?restaurant_id=" + options.restaurant + "&branch_id=" + options.branch +
                               "&printer_id=" + a.printer;
    while (!stopping) {
      const uint16_t port = options.ports[next++ % options.ports.size()];
      {
        Socket ws(ex);
        a.socket = &ws;
        // This timer bounds the TCP connect only. It is switched off once connected because the
        // WebSocket stream then applies its own timeouts, and the two must not run together. With
        // no idle timeout, an agent that gets no deliveries stays connected.
        ws.next_layer().expires_after(5s);
        auto [cec] = co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                            kAwait);
        if (!cec) {
          ws.next_layer().expires_never();
          ws.set_option(websocket::stream_base::timeout{.handshake_timeout = 5s,
                                                        .idle_timeout = websocket::stream_base::none(),
                                                        .keep_alive_pings = false});
          ws.set_option(websocket::stream_base::decorator(
              [token = options.token](websocket::request_type& r) { r.set("X-WS-TOKEN", token); }));
          auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target, kAwait);
          if (!hec) {
            // Only a completed handshake counts as a connect; refused dials and rejected upgrades
            // leave the tally alone.
            ++connects;
            a.connected = true;
            co_await Session(a, ws);
            a.connected = false;
          }
        }
        // Cleared before ws is destroyed at the end of this block. Work posted by Drop runs on
        // this same thread, so it sees either a live socket or null, never a dangling pointer.
        a.socket = nullptr;
        beast::error_code ignored;
        ws.next_layer().socket().close(ignored);
      }
      if (stopping) break;
      asio::steady_timer pause(ex, options.reconnectDelay);
      co_await pause.async_wait(kAwait);
    }
  }

  // Reads deliveries until the connection ends, answering each as the agent's behaviour says.
  asio::awaitable<void> Session(Agent& a, Socket& ws) {
    auto ex = co_await asio::this_coro::executor;
    beast::flat_buffer buffer;
    // The coroutine holds text by reference and reaches ws through the lambda object. Both stay
    // alive because each call is awaited within the same full expression and send lives in the
    // session's frame. False means the connection is gone, and the session ends.
    auto send = [&ws](const std::string& text) -> asio::awaitable<bool> {
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kAwait);
      co_return !ec;
    };
    while (!stopping) {
      // Reads append to the buffer, so without this the next parse would see two messages run
      // together.
      buffer.clear();
      auto [rec, n] = co_await ws.async_read(buffer, kAwait);
      if (rec) co_return;
      boost::system::error_code jec;
      json::value v = json::parse(beast::buffers_to_string(buffer.data()), jec);
      if (jec || !v.is_object()) continue;
      const auto* type = v.as_object().if_contains("type");
      const auto* data = v.as_object().if_contains("data");
      if (type == nullptr || !type->is_string() || type->as_string() != "job.deliver" || data == nullptr ||
          !data->is_object()) {
        continue;
      }
      const auto* id = data->as_object().if_contains("task_id");
      if (id == nullptr || !id->is_string()) continue;
      const std::string taskID(id->as_string());
      const auto* replays = data->as_object().if_contains("replays");
      // A missing or non-integer replay count is treated as round 0, the first printing.
      const std::int64_t round = replays != nullptr && replays->is_int64() ? replays->as_int64() : 0;
      ++deliveries;
      {
        std::lock_guard lock(deliveredMu);
        deliveredAt.push_back(std::chrono::steady_clock::now());
      }

      // Read once per delivery: a change made by SetBehaviour applies from the next delivery, not
      // to one already being held or answered.
      switch (a.behaviour.load()) {
        case Behaviour::kGood:
          Printed(a, taskID, round);
          if (!co_await send(Ack(taskID, "completed"))) co_return;
          break;
        case Behaviour::kNeverAck:
          // The ledger is not touched, so if the agent later turns good, the same task still
          // prints as a first copy.
          ++unanswered;
          break;
        case Behaviour::kDoubleAck:
          // One call for two messages: the delivery counts as one printed copy and one completed
          // acknowledgement, however often it is confirmed.
          Printed(a, taskID, round);
          ++doubleAcks;
          if (!co_await send(Ack(taskID, "completed"))) co_return;
          if (!co_await send(Ack(taskID, "completed"))) co_return;
          break;
        case Behaviour::kLateAck: {
          // Nothing is read meanwhile: the next delivery waits in the socket, as it would behind a
          // printer that is slow to answer.
          asio::steady_timer late(ex, options.lateBy);
          // A connection dropped during the wait is noticed only by the send below, so the copy is
          // already counted as printed by then, just as paper would be out.
          co_await late.async_wait(kAwait);
          Printed(a, taskID, round);
          ++lateAcks;
          if (!co_await send(Ack(taskID, "completed"))) co_return;
          break;
        }
        case Behaviour::kFlaky: {
          // Unsigned arithmetic wraps, and the draw uses the high bits because the low bits of
          // such a generator repeat quickly. Of the results 0 to 99, 0-2 fail for good (3%), 3-24
          // ask for a retry (22%) and 25-99 print (75%).
          a.draw = a.draw * 6364136223846793005ULL + 1442695040888963407ULL;
          const int r = static_cast<int>((a.draw >> 33) % 100);
          if (r < 3) {
            ++finalAcks;
            if (!co_await send(Ack(taskID, "failed_final", "paper jam"))) co_return;
          } else if (r < 25) {
            ++retryAcks;
            if (!co_await send(Ack(taskID, "failed_retry", "printer offline"))) co_return;
          } else {
            Printed(a, taskID, round);
            if (!co_await send(Ack(taskID, "completed"))) co_return;
          }
          break;
        }
      }
    }
  }
};

// Only builds the agents; nothing connects before Start. The port list must not be empty, since
// Run takes an index modulo its size. Agents alternate between the contexts: of five, 0, 2 and 4
// share one, 1 and 3 the other.
Fleet::Fleet(FleetOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  for (int i = 0; i < 2; ++i) impl_->ios.push_back(std::make_unique<asio::io_context>(1));
  for (int i = 0; i < impl_->options.printers; ++i) {
    auto a = std::make_unique<Agent>();
    a->index = i;
    a->printer = std::to_string(i + 1);
    a->io = impl_->ios[static_cast<std::size_t>(i) % impl_->ios.size()].get();
    // Seeded from the index alone, so each agent has its own sequence of draws and repeats it in
    // every run.
    a->draw = static_cast<std::uint64_t>(i) * 2654435761u + 7;
    impl_->agents.push_back(std::move(a));
  }
}

Fleet::~Fleet() { Stop(); }

// Meant to be called once per fleet, as Stop destroys the io_contexts. The loops are queued before
// the threads exist and begin when run() does.
void Fleet::Start() {
  impl_->guards.emplace();
  for (auto& io : impl_->ios) impl_->guards->push_back(asio::make_work_guard(*io));
  for (auto& a : impl_->agents) asio::co_spawn(*a->io, impl_->Run(*a), asio::detached);
  for (auto& io : impl_->ios) impl_->threads.emplace_back([p = io.get()] { p->run(); });
}

void Fleet::Stop() {
  // No threads means never started or already stopped, which makes the destructor's call harmless
  // after an explicit Stop.
  if (impl_->threads.empty()) return;
  // Set before the drops, so an agent whose session ends leaves its loop instead of dialling
  // again.
  impl_->stopping = true;
  for (std::size_t i = 0; i < impl_->agents.size(); ++i) Drop(static_cast<int>(i));
  impl_->guards.reset();
  // Gives the posted closes time to run and the loops time to finish. Agents still in a long wait,
  // such as a late acknowledgement, are cut off by stop() below; clearing the threads then joins
  // them.
  std::this_thread::sleep_for(300ms);
  for (auto& io : impl_->ios) io->stop();
  impl_->threads.clear();
  // The coroutines still suspended are destroyed with the io_contexts, before the agents they use.
  impl_->ios.clear();
}

void Fleet::SetBehaviour(int agent, Behaviour behaviour) {
  // The index counts from 0 while printer IDs count from 1, so agent 0 is printer "1". An index
  // out of range throws.
  impl_->agents.at(static_cast<std::size_t>(agent))->behaviour = behaviour;
}

void Fleet::Drop(int agent) {
  Agent* a = impl_->agents.at(static_cast<std::size_t>(agent)).get();
  // The socket may be used only on its own I/O thread, so the close is posted there. It makes the
  // pending read fail, which ends the session; between connections there is no socket and the drop
  // does nothing.
  asio::post(*a->io, [a] {
    if (a->socket == nullptr) return;
    beast::error_code ignored;
    a->socket->next_layer().socket().close(ignored);
  });
}

int Fleet::Connected() const {
  int n = 0;
  for (const auto& a : impl_->agents) n += a->connected ? 1 : 0;
  return n;
}

FleetTally Fleet::Tally() const {
  FleetTally t{.connects = impl_->connects,
               .deliveries = impl_->deliveries,
               .completedAcks = impl_->completedAcks,
               .retryAcks = impl_->retryAcks,
               .finalAcks = impl_->finalAcks,
               .lateAcks = impl_->lateAcks,
               .doubleAcks = impl_->doubleAcks,
               .unanswered = impl_->unanswered,
               .printedTwice = 0,
               .printedMaxTimes = 0,
               .printedTwiceSample = {},
               .acknowledgedAgain = impl_->acknowledgedAgain,
               .silentDuplicates = impl_->silentDuplicates,
               .firstCopyBanners = impl_->firstCopyBanners};
  // Agents that print wait on this lock during the walk. Example: copies of 1, 3 and 2 for three
  // tasks give printedTwice 2 and printedMaxTimes 3.
  std::lock_guard lock(impl_->printedMu);
  for (const auto& [task, times] : impl_->printed) {
    t.printedMaxTimes = std::max<long>(t.printedMaxTimes, times);
    if (times < 2) continue;
    ++t.printedTwice;
    if (t.printedTwiceSample.size() < 5) t.printedTwiceSample.push_back(task);
  }
  return t;
}

std::optional<std::chrono::steady_clock::time_point> Fleet::FirstDeliveryAfter(
    std::chrono::steady_clock::time_point t) const {
  std::lock_guard lock(impl_->deliveredMu);
  std::optional<std::chrono::steady_clock::time_point> first;
  // Scans everything, since entries from the two threads may be slightly out of order and the
  // first match need not be the earliest.
  for (auto at : impl_->deliveredAt) {
    if (at > t && (!first || at < *first)) first = at;
  }
  return first;
}

long Fleet::DeliveriesWithin(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const {
  std::lock_guard lock(impl_->deliveredMu);
  // The start is excluded and the end included, so adjoining windows never count one delivery
  // twice: an arrival exactly at 10 s falls in (5, 10], not in (10, 15].
  return static_cast<long>(
      std::count_if(impl_->deliveredAt.begin(), impl_->deliveredAt.end(), [&](auto at) { return at > from && at <= to; }));
}

}  // namespace orvanta::chaos
