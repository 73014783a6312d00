// Usage telemetry of the web panel: each tracked event becomes one OTLP log
// record posted to the maker's collector, whose address the account server
// gives once per run. Only while the user shares usage statistics: without
// that consent nothing leaves the machine, not even the address lookup,
// and events are dropped; the lookup waits for the first start or event
// that finds the consent given. Until the address is known events wait (at
// most 100); when it cannot be had, telemetry stays off for the rest of the
// process and events are dropped without a word to the panel. Every network
// exchange runs on a task the service owns; Stop ends and joins them all.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "logger/logger.h"
#include "net/client/client.h"
#include "service/telemetry/event.h"
#include "shell/bridge/services.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brindell::service::telemetry {

inline constexpr const char* kInstallationIDFile = "telemetry_installation_id";
inline constexpr std::size_t kMaxPendingEvents = 100;
// The history state under which the panel keeps the answer to "Share usage
// statistics", and the value that gives the consent; any other means no.
inline constexpr const char* kConsentStateKey = "telemetry.consent";
inline constexpr const char* kConsentGiven = "yes";

// True while the user shares usage statistics; asked before every network
// exchange, so it must be cheap and must not call back into the service.
using ConsentFunc = std::function<bool()>;

struct ServiceOptions {};

// prefix + "-" + 32 lower-case hex digits from the system's random source.
std::string randomID(std::string_view prefix);

class TelemetryService {
 public:
  // data_dir holds the installation id (blank: ~/.brindell); null log and
  // client get the process logger and a client with a 10 s time-out at
  // start-up. account_base is the account server that names the collector,
  // as the settings give it; blank: the build value of the build's region.
  // consent says whether the user shares usage statistics; null: never.
  TelemetryService(std::string data_dir, std::shared_ptr<logger::Logger> log, std::shared_ptr<net::Client> client,
                   std::string account_base = "", ConsentFunc consent = nullptr);
  ~TelemetryService();
  TelemetryService(const TelemetryService&) = delete;
  TelemetryService& operator=(const TelemetryService&) = delete;

  // Loads the ids and, with the consent given, starts the one address fetch
  // in the background; always succeeds.
  base::Status ServiceStartup(const base::Context& ctx, const ServiceOptions& options);
  // Posts, queues or drops the cleaned event (dropped, and the queue with
  // it, without the consent; the first one with it starts the address fetch
  // when start-up did not); fails only for an ended ctx or a name that
  // cleans to nothing.
  base::Status TrackEvent(const base::Context& ctx, const TelemetryEventInput& input);
  // Later records carry the hash of user_id; a blank id clears it.
  base::Status IdentifyUser(const base::Context& ctx, const std::string& user_id);
  // Waits until the posts in flight are done or ctx ends (its error then).
  // Queued events are not sent.
  base::Status Flush(const base::Context& ctx);
  // Stops posting (later events queue and are never sent) and flushes with ctx.
  base::Status ServiceShutdown(const base::Context& ctx);
  // Ends the address fetch and every post still running, and joins them.
  void Stop();

  // For tests: the ids of this run (empty before start-up).
  std::string installationID() const;
  std::string sessionID() const;

 private:
  bool consented() const;
  // Starts the address fetch unless it has started or telemetry is off.
  void startFetch();
  void initialize(const base::Context& ctx);
  base::Result<std::string> fetchReportAddrs(const base::Context& ctx);
  void disable(const std::string& reason, const base::Error* err);
  // Queues one post of ev; mu_ held.
  void enqueueLogLocked(const sanitizedEvent& ev);
  void enqueueLog(const sanitizedEvent& ev);
  void postOTLPLogs(const std::string& endpoint, const std::string& body);
  base::Result<std::string> installationIDPath() const;
  base::Result<std::string> loadOrCreateInstallationID();
  std::shared_ptr<logger::Logger> log() const;

  const std::string dataDir_;
  const std::string accountBase_;
  const ConsentFunc consent_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<net::Client> client_;

  mutable std::mutex mu_;  // guards the fields from installationID_ to pending_
  std::string installationID_;
  std::string sessionID_;
  std::string userIDHash_;
  std::string endpoint_;
  bool ready_ = false;
  bool disabled_ = false;
  bool fetchStarted_ = false;
  std::deque<sanitizedEvent> pending_;

  std::mutex sendMu_;  // serialises adding a post against Flush; taken after mu_

  // The posts in flight. Shared, so that a flush's wake-up that fires on
  // another thread as the flush returns still finds it.
  struct InFlight {
    std::mutex mu;  // guards count
    std::condition_variable cv;
    std::size_t count = 0;
  };
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();

  // Ends every background exchange at Stop; their threads live in tasks_.
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  base::TaskGroup tasks_;
};

// The service as the web panel reaches it ("TelemetryService": TrackEvent,
// IdentifyUser, Flush).
std::shared_ptr<shell::FrontendService> NewTelemetryPanelService(std::shared_ptr<TelemetryService> svc);

}  // namespace brindell::service::telemetry
