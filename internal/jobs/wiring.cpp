/*
 * Builds the service first and the hub second, because the hub's hooks call the service, then
 * closes the circle by giving the service an adapter over that hub.
 */
#include "internal/jobs/wiring.h"

#include <utility>

namespace orvanta::jobs {

Dispatch::Dispatch(redis::Client& store, DispatchOptions options, platform::Logger& log)
    : store_(store),
      service_(Service::New(store_, options.Metrics, options.SourceUpdater, options.LeaseDuration,
                            options.PollInterval, log)) {
  // The hooks capture this reference to the heap-held service, not the Dispatch object itself.
  Service& s = *service_;
  hub_ = ws::Hub::NewHub([&s](const std::shared_ptr<ws::Session>& session) { s.OnSessionConnected(session); },
                         [&s](const std::shared_ptr<ws::Session>& session) { s.OnSessionDisconnected(session); },
                         [&s](const std::shared_ptr<ws::Session>& session, types::AgentAck ack) {
                           s.OnAck(session, std::move(ack));
                         },
                         options.SessionLimits);
  sessions_.emplace(*hub_);
  service_->AttachHub(*sessions_);
}

}  // namespace orvanta::jobs
