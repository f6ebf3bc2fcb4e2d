#pragma once
// Makes presence and the dispatcher hear of agents' sessions: presence records who is online and what
// each printer reports; a report of a printer that cannot print holds its dispatch worker, and a
// report that it can (or a new connection, whose condition is not known yet) releases it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "internal/api/resolvers.h"
#include "internal/jobs/service.h"
#include "internal/presence/entry.h"
#include "internal/presence/tracker.h"
#include "internal/ws/presence_listener.h"
#include "internal/ws/session.h"

namespace orvanta::wiring {

class PresenceAdapter final : public ws::PresenceListener {
 public:
  PresenceAdapter(presence::Tracker& tracker, jobs::Service& dispatcher) : tracker_(tracker), dispatcher_(dispatcher) {}

  void SessionConnected(const std::shared_ptr<ws::Session>& s) override {
    tracker_.Connected({.SessionID = s->ID,
                        .Connection = s.get(),
                        .RestaurantID = s->RestaurantID,
                        .BranchID = s->BranchID,
                        .PrinterID = s->PrinterID,
                        .Executor = s->Executor()});
    dispatcher_.HoldPrinter(s->ID, false);
  }
  void SessionPong(const ws::Session& s) override { tracker_.Pong(s.ID, &s); }
  void PrinterStatus(const ws::Session& s, std::string condition, std::string detail) override {
    if (tracker_.Reported(s.ID, &s, condition, detail)) dispatcher_.HoldPrinter(s.ID, presence::HoldsDispatch(condition));
  }
  void SessionEnded(const std::shared_ptr<ws::Session>& s) override { tracker_.Ended(s->ID, s.get()); }

 private:
  presence::Tracker& tracker_;
  jobs::Service& dispatcher_;
};

/// Presence as the API's reader of printer statuses, each in presence's own JSON form.
class PrinterStatusAdapter final : public api::PrinterStatusReader {
 public:
  explicit PrinterStatusAdapter(presence::Tracker& tracker) : tracker_(tracker) {}

  boost::asio::awaitable<platform::Result<boost::json::array>> PrinterStatuses(const platform::Context& ctx,
                                                                              std::string restaurantID,
                                                                              std::string branchID) override {
    auto statuses = co_await tracker_.Statuses(ctx, std::move(restaurantID), std::move(branchID));
    if (!statuses) co_return platform::Fail(std::move(statuses).error());
    boost::json::array out;
    out.reserve(statuses->size());
    for (const presence::PrinterStatus& s : *statuses) out.push_back(presence::ToJSON(s));
    co_return out;
  }

  boost::asio::awaitable<platform::Result<std::vector<observability::PrinterPending>>> PendingByPrinter(
      const platform::Context& ctx) override {
    auto read = co_await tracker_.PendingByPrinter(ctx);
    if (!read) co_return platform::Fail(std::move(read).error());
    std::vector<observability::PrinterPending> out;
    out.reserve(read->size());
    for (presence::Tracker::Pending& p : *read) {
      out.push_back({std::move(p.RestaurantID), std::move(p.BranchID), std::move(p.PrinterID), p.Tasks});
    }
    co_return out;
  }

 private:
  presence::Tracker& tracker_;
};

}  // namespace orvanta::wiring
