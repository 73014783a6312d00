// The QR binding sessions of the gateway: the panel's methods that open,
// read, scan, confirm and cancel a session, one poller per open session
// that asks the session's QR login adapter and turns a bound answer into a
// binding, and the panel event sent after every change. What follows from
// a binding (the persona online, the WeChat runtime in step, the assistant
// chat's help) reaches the other parts through the hooks given here.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/serial_queues.h"
#include "service/gateway/sessions/adapters.h"
#include "service/gateway/state/records.h"
#include "service/gateway/store/store.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindell::logger {
class Logger;
}
namespace brindell::shell {
class EventHub;
}

namespace brindell::service::gateway {

// The front-end event that carries a QR binding session after every change.
inline constexpr const char* kBindingSessionEvent = "gateway:binding-session:event";

// The arguments and results of the QR binding session methods.
struct StartBindInput {
  std::string Platform;
  std::string AgentID;
  std::string PersonaID;
};
struct StartBindResult {
  QRCodeSession Session;  // token masked
};
struct SimulateScanInput {
  std::string SessionID;
  std::string Nickname;
  std::string UserID;
};
struct ConfirmBindInput {
  std::string SessionID;
};
// The data of kBindingSessionEvent.
struct BindingSessionEvent {
  QRCodeSession Session;  // token masked
};

template <class V>
void Fields(V& v, StartBindInput& in) {
  v("platform", in.Platform);
  v("agent_id", in.AgentID);
  v("persona_id", in.PersonaID);
}
template <class V>
void Fields(V& v, StartBindResult& r) {
  v("session", r.Session);
}
template <class V>
void Fields(V& v, SimulateScanInput& in) {
  v("session_id", in.SessionID);
  v("nickname", in.Nickname);
  v("user_id", in.UserID);
}
template <class V>
void Fields(V& v, ConfirmBindInput& in) {
  v("session_id", in.SessionID);
}
template <class V>
void Fields(V& v, BindingSessionEvent& e) {
  v("session", e.Session);
}

nlohmann::ordered_json ToJSON(const StartBindResult& r);
nlohmann::ordered_json ToJSON(const BindingSessionEvent& e);

// What a binding made by a session sets going elsewhere; each may be empty.
struct BindingSessionHooks {
  // A persona agent's login became its binding: the agent goes online.
  std::function<void(const base::Context&, const std::string& agentID)> personaBound;
  // The bindings changed: the WeChat runtime follows them.
  std::function<void(const base::Context&)> syncRuntime;
  // An assistant-chat login became the binding of this id.
  std::function<void(const std::string& bindingID)> assistantChatBound;
};

class BindingSessions {
 public:
  BindingSessions(std::shared_ptr<logger::Logger> logger, Store& store, PlatformAdapters adapters,
                  std::chrono::milliseconds pollInterval, BindingSessionHooks hooks);
  BindingSessions(const BindingSessions&) = delete;
  BindingSessions& operator=(const BindingSessions&) = delete;
  // Stops the pollers and waits for the events in flight.
  ~BindingSessions();

  // ---- the panel's methods (every record handed out has its token masked) ----
  // Opens a QR login of the platform for a persona agent, first in the
  // session list, and starts its poller.
  base::Result<StartBindResult> StartBinding(const base::Context& ctx, StartBindInput input);
  // The session by exact id after the expiry sweep (not saved here).
  base::Result<QRCodeSession> GetSession(const base::Context& ctx, const std::string& sessionID);
  // Moves an open session to "scanned" as a device would, asking no platform.
  base::Result<QRCodeSession> SimulateScan(const base::Context& ctx, SimulateScanInput input);
  // Binds a scanned session by hand, or gives the binding of a bound one.
  base::Result<BindingRecord> ConfirmBinding(const base::Context& ctx, ConfirmBindInput input);
  // Cancels an open session; a final one stays as it is. Saves either way.
  base::Result<QRCodeSession> CancelBinding(const base::Context& ctx, const std::string& sessionID);

  // ---- pollers and events ----
  // The adapter of the platform, or null.
  const std::shared_ptr<PlatformAdapter>* AdapterFor(const std::string& platform) const;
  // Starts the poller of the (trimmed) id unless one runs; true iff it started one.
  bool StartPoller(const std::string& sessionID);
  // Pollers for the stored open sessions whose platform has an adapter.
  void StartPendingPollers();
  // Cancels every poller and waits for them to end.
  void StopPollers();
  // Queues kBindingSessionEvent with a masked copy behind the session's
  // earlier events: the page sees each login's states in the order they were
  // made. Called with the store's writer held wherever the state changed, so
  // that order is the store's. Never waits for the hub.
  void EmitEventAsync(const QRCodeSession& session);
  // The application's event hub from now on; null drops later events.
  void SetEventHub(shell::EventHub* hub);
  // Waits for the events already queued.
  void JoinEvents() { events_.Join(); }

 private:
  // One poll of the session's adapter, merged into the stored session; a
  // bound answer becomes a binding. Called by the poller only.
  base::Result<QRCodeSession> refreshSession(const base::Context& ctx, const QRCodeSession& session);
  void runPoller(const base::Context& ctx, const std::string& sessionID);
  // Builds and stores the binding of a scanned persona session confirmed by hand.
  BindingRecord confirmPersonaBinding(Store::Writer& w, const QRCodeSession& session, const std::string& stamp);
  // Writes the state a binding was just made in. A token the credential
  // store cannot hold does not undo the binding: the binding (and session,
  // when given) says so, the log too, and the result is the file's only.
  base::Status persistBound(Store::Writer& w, const base::Context& ctx, const std::string& bindingID,
                            QRCodeSession* session);
  void personaBound(const base::Context& ctx, const std::string& agentID);
  void syncRuntime(const base::Context& ctx);
  void assistantChatBound(const std::string& bindingID);

  const std::shared_ptr<logger::Logger> logger_;
  Store& store_;  // taken before pollMu_
  const PlatformAdapters adapters_;
  const std::chrono::milliseconds pollInterval_;
  const BindingSessionHooks hooks_;

  // One running poller: its context's cancel and its thread. Serial tells a
  // poller from a later one of the same session id.
  struct Poller {
    std::uint64_t serial = 0;
    base::CancelFunc cancel;
    std::jthread thread;
  };
  std::mutex pollMu_;  // guards the three below
  std::map<std::string, Poller> pollers_;
  std::vector<std::jthread> endedPollers_;  // joined by the next start or stop
  std::uint64_t pollSerial_ = 0;

  std::shared_mutex eventHubMu_;  // guards eventHub_; held shared while an event is sent
  shell::EventHub* eventHub_ = nullptr;  // the application's, from start-up to shutdown
  base::SerialQueues events_;            // last: one queue per session id, sent in order
};

}  // namespace brindell::service::gateway
