#include "internal/webhooks/sender.h"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/context_await.h"
#include "internal/platform/parse.h"
#include "internal/platform/periodic.h"
#include "internal/platform/time.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/platform/embedded.h"
#include "internal/redis/script.h"
#include "internal/webhooks/http_post.h"

namespace orvanta::webhooks {

// The files of internal/webhooks/lua, built in (internal/webhooks/CMakeLists.txt): the outbox's
// consumers. Each branch's events are an outbox stream with the consumer group "webhooks"; the set of
// outbox streams names the streams that may hold events. The scripts that cause events add an entry
// and name its stream in the same step (lua/includes/event.lua); a sender takes entries from the
// group, holds them pending while it delivers, and acknowledges and deletes each once every endpoint
// has it. A stream found empty leaves the set, so an idle server looks at one empty set per poll.
std::span<const platform::EmbeddedFile> OutboxScriptFiles();

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using platform::Context;
using redis::Reply;

namespace {

// Entries one server holds per stream at most: enough to keep an endpoint busy, few enough that a server
// that dies leaves little to take over.
constexpr std::int64_t kHoldPerStream = 32;
// A Redis round trip of the sender's own never waits longer than this.
constexpr auto kStoreDeadline = std::chrono::seconds(5);

const redis::Script kTakeScript(OutboxScriptFiles(), "take.lua");
const redis::Script kDoneScript(OutboxScriptFiles(), "done.lua");

// Splits an ID at its dash: "1700000000000-5" gives ms 1700000000000 and seq 5. Numbers are needed
// for ordering, since as text "9-10" would sort before "9-2". The outputs are written only when
// both halves parse.
bool parseEntryID(std::string_view text, std::uint64_t& ms, std::uint64_t& seq) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  auto first = platform::ParseUint64(text.substr(0, dash));
  auto second = platform::ParseUint64(text.substr(dash + 1));
  if (!first || !second) return false;
  ms = *first;
  seq = *second;
  return true;
}

}  // namespace

Sender::Sender(asio::any_io_executor executor, redis::Commands& pool, SenderOptions options, platform::Logger& log,
               observability::Metrics* metrics)
    : executor_(std::move(executor)),
      pool_(pool),
      options_(std::move(options)),
      log_(log),
      metrics_(metrics),
      tls_(std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client)) {
  // Entries held are touched at every poll once a quarter of the take-over time has passed, so the
  // poll must come at least that often.
  options_.Poll = std::min(options_.Poll, options_.Takeover / 4);
  boost::system::error_code ec;
  tls_->set_default_verify_paths(ec);
  if (ec) log_.Printf("webhooks: system CA store not loaded: {}", ec.message());
}

Sender::~Sender() = default;

asio::awaitable<void> Sender::Run(Context ctx) {
  co_await platform::RunPeriodically(ctx, options_.Poll, [this, &ctx] { return pollOnce(ctx); },
                                     platform::FirstPass::kAtOnce);
}

asio::awaitable<void> Sender::pollOnce(const Context& ctx) {
  auto deadline = platform::WithTimeout(ctx, kStoreDeadline);
  // The streams that may hold events, each with the set that lists it: on one Redis one set for every
  // branch; on a cluster each branch's own set, in its slot, read one pipeline per shard.
  std::vector<std::string> sets;
  if (pool_.Layout() == redis::KeyLayout::kCluster) {
    std::vector<std::pair<std::string, std::string>> local;
    if (options_.LocalBranches) local = options_.LocalBranches();
    auto branches = co_await round_.Next(pool_, deadline, std::move(local));
    if (!branches) {
      if (!ctx.Done()) log_.Printf("webhooks: list outbox streams: {}", branches.error());
      co_return;
    }
    for (const auto& [r, b] : *branches) sets.push_back(redis::BranchKeys(pool_.Layout(), r, b).OutboxStreams());
  } else {
    sets.emplace_back(kStreamsKey);
  }
  std::vector<redis::Command> lists;
  lists.reserve(sets.size());
  for (const std::string& set : sets) lists.push_back({"SMEMBERS", set});
  auto members = co_await pool_.DoEach(deadline, std::move(lists));
  if (members && members->size() != sets.size()) members = platform::Fail(std::string("unexpected reply from redis"));
  if (!members) {
    if (!ctx.Done()) log_.Printf("webhooks: list outbox streams: {}", members.error());
    co_return;
  }
  std::set<std::string> keys;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const Reply& listed = (*members)[i];
    if (listed.IsError()) {
      log_.Printf("webhooks: list outbox streams: {}", listed.Str);
      continue;
    }
    for (const Reply& m : listed.Elements) {
      keys.insert(m.Str);
      streams_[m.Str].set = sets[i];
    }
  }
  for (auto& [key, stream] : streams_) {
    if (!stream.entries.empty()) keys.insert(key);
  }
  for (const std::string& key : keys) {
    if (ctx.Done()) co_return;
    co_await take(ctx, key, streams_[key]);
  }
  std::int64_t backlog = 0;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (!keys.contains(it->first) && !it->second.busy && it->second.entries.empty()) {
      it = streams_.erase(it);
      continue;
    }
    backlog += it->second.length;
    ++it;
  }
  if (metrics_) metrics_->SetWebhookBacklog(backlog);
  startDrains(ctx);
}

asio::awaitable<void> Sender::take(const Context& ctx, const std::string& key, Stream& stream) {
  const auto now = Clock::now();
  const auto room = kHoldPerStream - static_cast<std::int64_t>(stream.entries.size());
  std::vector<std::string> args{std::string(kGroup), options_.Consumer, std::to_string(options_.Takeover.count()),
                      std::to_string(room > 0 ? room : 0)};
  // What this server holds is touched well within the take-over time, so no other server takes it
  // over while a retry waits.
  if (!stream.entries.empty() && now - stream.touched >= options_.Takeover / 4) {
    for (auto& [id, entry] : stream.entries) args.push_back(entry.id);
    stream.touched = now;
  }
  auto deadline = platform::WithTimeout(ctx, kStoreDeadline);
  // Built outside the co_await: g++ 12 miscompiles a braced list inside one.
  std::vector<std::string> keys{key, stream.set.empty() ? std::string(kStreamsKey) : stream.set};
  auto r = co_await redis::RunScript(pool_, deadline, kTakeScript, std::move(keys), std::move(args));
  if (!r) {
    if (!ctx.Done()) log_.Printf("webhooks: take from {}: {}", key, r.error());
    co_return;
  }
  if (r->Type != Reply::Type::kArray || r->Elements.size() < 2) co_return;
  stream.length = r->Elements[0].Integer;
  for (Reply& e : r->Elements[1].Elements) {
    if (e.Elements.size() < 2) continue;
    EntryID id;
    if (!parseEntryID(e.Elements[0].Str, id.ms, id.seq) || stream.entries.contains(id)) continue;
    Entry entry;
    entry.id = std::move(e.Elements[0].Str);
    const auto& fields = e.Elements[1].Elements;
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      const std::string& name = fields[i].Str;
      if (name == "type") entry.type = fields[i + 1].Str;
      else if (name == "data") entry.data = fields[i + 1].Str;
      else if (name == "created_at_utc") entry.createdAtUTC = fields[i + 1].Str;
    }
    entry.delivered.assign(options_.Targets.size(), false);
    if (stream.entries.empty()) stream.touched = now;
    stream.entries.emplace(id, std::move(entry));
  }
}

void Sender::startDrains(const Context& ctx) {
  const auto now = Clock::now();
  for (auto& [key, stream] : streams_) {
    if (inFlight_ >= options_.MaxInFlight) return;
    // Only the oldest entry's due time counts, so a waiting retry holds back the whole stream. A
    // new entry has the clock's epoch as its due time and can go at once.
    if (stream.busy || stream.entries.empty() || stream.entries.begin()->second.due > now) continue;
    // Both are set before the spawn rather than inside drain, so the limit and the
    // one-drain-per-stream rule hold even if the coroutine starts later.
    stream.busy = true;
    ++inFlight_;
    asio::co_spawn(executor_, drain(ctx, key), asio::detached);
  }
}

// Delivers the stream's entries oldest first while they are due; an entry that fails holds back those
// behind it until its retry, so endpoints see a branch's events in order.
asio::awaitable<void> Sender::drain(Context ctx, std::string key) {
  while (!ctx.Done()) {
    auto it = streams_.find(key);
    if (it == streams_.end() || it->second.entries.empty()) break;
    Stream& stream = it->second;
    auto head = stream.entries.begin();
    Entry& entry = head->second;
    const auto now = Clock::now();
    if (entry.due > now) break;
    const bool all = co_await deliver(key, entry);
    bool drop = false;
    if (!all) {
      if (entry.failures++ == 0) entry.firstFailure = now;
      if (Clock::now() - entry.firstFailure < options_.Retry.GiveUpAfter) {
        entry.due = Clock::now() + options_.Retry.Delay(entry.failures);
        break;
      }
      drop = true;
      log_.Printf("webhook dropped id={} type={} after {} attempts", EventID(key, entry.id), entry.type,
                  entry.failures);
      if (metrics_) metrics_->IncWebhooksDropped();
    }
    auto deadline = platform::WithTimeout(ctx, kStoreDeadline);
    std::vector<std::string> keys{key};
    std::vector<std::string> args{std::string(kGroup), entry.id};
    auto done = co_await redis::RunScript(pool_, deadline, kDoneScript, std::move(keys), std::move(args));
    if (!done) {
      // Delivered but not acknowledged: the entry stays held and is acknowledged on the next round.
      log_.Printf("webhooks: acknowledge {} of {}: {}", entry.id, key, done.error());
      break;
    }
    if (!drop && metrics_) metrics_->IncWebhooksDelivered();
    stream.entries.erase(head);
    if (stream.length > 0) --stream.length;
  }
  auto it = streams_.find(key);
  if (it != streams_.end()) it->second.busy = false;
  --inFlight_;
}

// One attempt at every endpoint that does not have the entry yet; true once all have it.
asio::awaitable<bool> Sender::deliver(const std::string& key, Entry& entry) {
  // Computed from the stream key and entry ID, which stay the same across attempts. The signature
  // below takes the current time for each request instead.
  const std::string id = EventID(key, entry.id);
  const std::string body = EventBody(id, entry.type, entry.createdAtUTC, entry.data);
  bool all = true;
  for (std::size_t i = 0; i < options_.Targets.size(); ++i) {
    if (entry.delivered[i]) continue;
    const Target& target = options_.Targets[i];
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/json"},
        {"X-Orvanta-Signature", Signature(options_.Secret, platform::Time::Now().Unix(), body)}};
    // Targets are tried one after another, so three dead endpoints with a 10 s deadline can hold
    // this stream for 30 s. The body is copied because the next target needs it too.
    auto status = co_await Post(executor_, *tls_, target, body, std::move(headers), options_.RequestDeadline);
    // Only 2xx counts as delivered. A redirect such as 301 is a failure, since Post does not
    // follow it.
    if (status && *status >= 200 && *status < 300) {
      entry.delivered[i] = true;
      continue;
    }
    all = false;
    if (status) {
      log_.Printf("webhook delivery failed id={} url={}: status {}", id, target.URL, *status);
    } else {
      log_.Printf("webhook delivery failed id={} url={}: {}", id, target.URL, status.error());
    }
  }
  co_return all;
}

}  // namespace orvanta::webhooks
