/*
 * Admits agents over WebSocket, keeps the table of their live sessions and passes events between
 * sessions and the hooks. A request goes through serve, which authorizes it, upgrades the
 * connection, registers the session, queues "session.ready" and starts it; the session's end comes
 * back through ended. Two kinds of lock are shared: mu_ guards the table, and a lifecycle lock
 * chosen by session ID keeps each table change and its hooks together. Where both are needed, the
 * lifecycle lock is taken first. Queues are closed under the exclusive mu_, while Deliver queues
 * under the shared one.
 */
#include "internal/ws/hub.h"

#include <utility>

#include "internal/auth/scope.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"

namespace orvanta::ws {

namespace asio = boost::asio;
using platform::Fail;
using platform::Status;
using platform::http::Request;
using platform::http::Response;
using platform::http::TextError;

std::unique_ptr<Hub> Hub::NewHub(SessionHook onConnect, SessionHook onDisconnect, AckHook onAck,
                                 SessionLimits limits) {
  return std::make_unique<Hub>(std::move(onConnect), std::move(onDisconnect), std::move(onAck), limits);
}

Hub::Hub(SessionHook onConnect, SessionHook onDisconnect, AckHook onAck, SessionLimits limits)
    : onConnect_(std::move(onConnect)),
      onDisconnect_(std::move(onDisconnect)),
      onAck_(std::move(onAck)),
      limits_(limits) {}

platform::http::Handler Hub::ServeWS(std::string expectedToken, BranchContextResolver* resolver) {
  // The scope resolver lives inside the handler and serve takes it by reference, so the handler
  // must stay alive until its running requests finish, and the hub as long as the handler.
  return [this, scopes = auth::ScopeResolver(std::move(expectedToken), resolver)](Request& request) {
    return serve(request, scopes);
  };
}

asio::awaitable<Response> Hub::serve(Request& request, const auth::ScopeResolver& scopes) {
  std::string restaurantID = request.Query("restaurant_id");
  std::string branchID = request.Query("branch_id");
  auth::Scope scope = co_await scopes.Resolve(request, restaurantID, branchID);
  // Tested before Authorized, so that a key that could not be checked is not answered as a wrong
  // one with 401.
  if (scope.Unavailable) co_return auth::StoreUnavailable();
  if (!scope.Authorized) co_return TextError(401, "unauthorized");
  // The session keeps the IDs as the agent sent them (its ID is made of them); those it left out are
  // its key's.
  if (!scope.ByToken) {
    // An ID of blanks counts as left out, while " 12 " is kept with its spaces. Callers authorized
    // by token get nothing filled in, so an ID they omit ends in the 400 below.
    if (platform::TrimSpace(restaurantID).empty()) restaurantID = std::move(scope.RestaurantID);
    if (platform::TrimSpace(branchID).empty()) branchID = std::move(scope.BranchID);
  }

  std::string printerID = request.Query("printer_id");
  if (restaurantID.empty() || branchID.empty() || printerID.empty()) {
    co_return TextError(400, "restaurant_id, branch_id and printer_id are required");
  }

  std::shared_ptr<Session> session = co_await Session::Upgrade(request, limits_, std::move(restaurantID),
                                                               std::move(branchID), std::move(printerID));
  Response taken;
  taken.Hijacked = true;
  // A failed upgrade returns the same hijacked response as a successful one, with nothing
  // registered and no hook run.
  if (!session) co_return taken;

  connected(session);
  // The data's keys in sorted order: a map writes them so.
  std::map<std::string, std::string> ready{{"session_id", session->ID},
                                           {"restaurant_id", session->RestaurantID},
                                           {"branch_id", session->BranchID},
                                           {"printer_id", session->PrinterID}};
  (void)session->SendJSON(types::AgentEnvelope{.Type = "session.ready", .Data = platform::ToJSONValue(ready)});
  // Started only after registration and the ready message, so the session is already in the table
  // when it begins to work with the hub.
  session->Start(*this);
  co_return taken;
}

Status Hub::SendJob(const std::string& sessionID, const types::PrinterTask& task) {
  auto queued = Deliver(sessionID, task);
  if (!queued) return Fail(std::move(queued).error());
  return {};
}

platform::Result<std::shared_ptr<Session>> Hub::Deliver(const std::string& sessionID,
                                                        const types::PrinterTask& task) {
  // The envelope is assembled by hand around the serialized task, giving
  // {"type":"job.deliver","data":...}. This happens before the lock is taken, so serializing does
  // not hold up connects and ends.
  std::string message;
  message.reserve(512);
  message.append(R"({"type":"job.deliver","data":)");
  types::AppendJSON(message, task);
  message.push_back('}');
  // Queued under the read lock, so that unregister cannot close the queue during the attempt.
  std::shared_lock lock(mu_);
  auto it = sessionsByID_.find(sessionID);
  if (it == sessionsByID_.end()) return Fail(platform::Error(kSessionNotFound));
  if (Status st = it->second->SendText(std::move(message)); !st) return Fail(std::move(st).error());
  return it->second;
}

std::shared_ptr<Session> Hub::Lookup(const std::string& sessionID) const {
  std::shared_lock lock(mu_);
  auto it = sessionsByID_.find(sessionID);
  return it == sessionsByID_.end() ? nullptr : it->second;
}

std::size_t Hub::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessionsByID_.size();
}

std::vector<std::shared_ptr<Session>> Hub::CloseAll(std::uint16_t closeCode) {
  std::vector<std::shared_ptr<Session>> all;
  std::unique_lock lock(mu_);
  all.reserve(sessionsByID_.size());
  for (auto& [id, s] : sessionsByID_) {
    s->closeQueue(closeCode);
    // Moving leaves null pointers in the table, which is sound only because the table is cleared
    // before the exclusive lock is released. The returned pointers keep the sessions alive for the
    // caller.
    all.push_back(std::move(s));
  }
  sessionsByID_.clear();
  return all;
}

std::shared_ptr<Session> Hub::register_(const std::shared_ptr<Session>& session) {
  std::unique_lock lock(mu_);
  // With the ID already present, try_emplace changes nothing and gives the existing entry, which
  // is then swapped for the new session in place, so the ID is never missing from the table in
  // between.
  auto [it, inserted] = sessionsByID_.try_emplace(session->ID, session);
  if (inserted) return nullptr;
  // Closed under the write lock like any session leaving the table; when its read task ends, the
  // table holds the newer session, so the dispatcher hears nothing of the older one's end.
  std::shared_ptr<Session> older = std::exchange(it->second, session);
  older->closeQueue(kReplacedCloseCode, kReplacedCloseReason);
  return older;
}

void Hub::unregister(const std::shared_ptr<Session>& session) {
  std::unique_lock lock(mu_);
  auto it = sessionsByID_.find(session->ID);
  // Compares the session itself and not just its ID: if B has replaced A under one ID, the end of
  // A must leave B registered.
  if (it == sessionsByID_.end() || it->second != session) return;
  sessionsByID_.erase(it);
  session->closeQueue();
}

std::mutex& Hub::lifecycleLock(const std::string& sessionID) {
  // Different IDs can share a lock: hashes 2 and 66 both give 2 with 64 locks. The mutexes are not
  // recursive, so a hook running under one must not cause connected or ended to be called on the
  // same thread.
  return lifecycle_[std::hash<std::string>{}(sessionID) % lifecycle_.size()];
}

void Hub::connected(const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> replaced;
  {
    // Held over registration and both notifications, so an end of the same ID cannot slip between
    // them. The scope closes before the log line is written.
    std::lock_guard serial(lifecycleLock(session->ID));
    replaced = register_(session);
    if (onConnect_) onConnect_(session);
    if (presence_) presence_->SessionConnected(session);
  }
  if (replaced && log_) {
    log_->Printf("session {} replaced by a newer connection from {}", replaced->ID, session->RemoteAddress());
  }
}

void Hub::ended(const std::shared_ptr<Session>& session) {
  std::lock_guard serial(lifecycleLock(session->ID));
  // Releases mu_ on return, which the Lookup that follows needs, as it locks mu_ itself. After
  // CloseAll the session is already gone from the table; this then does nothing, Lookup finds null
  // and the disconnect hook still runs.
  unregister(session);
  // A newer connection took the ID over: its worker goes on serving it.
  if (Lookup(session->ID) != nullptr) return;
  if (onDisconnect_) onDisconnect_(session);
  if (presence_) presence_->SessionEnded(session);
}

void Hub::deliverAck(const std::shared_ptr<Session>& session, types::AgentAck ack) {
  // With no hook set, the acknowledgement is dropped.
  if (onAck_) onAck_(session, std::move(ack));
}

void Hub::pong(const Session& session) {
  // Takes no lifecycle lock, so nothing here orders a pong against a connect or end of the same
  // ID; the same holds for printer reports.
  if (presence_) presence_->SessionPong(session);
}

void Hub::printerStatus(const Session& session, std::string condition, std::string detail) {
  if (presence_) presence_->PrinterStatus(session, std::move(condition), std::move(detail));
}

}  // namespace orvanta::ws
