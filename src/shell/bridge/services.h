// Front-end services and events: what the web panel reaches of the
// program. A service is a name with named methods that take JSON arguments
// and return a JSON result; events go out by name with one payload to every
// page and to the program's own listeners. Both backends carry them: the
// headless bridge over loopback HTTP, the window through its script handler.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::shell {

// Code of the error for a call to a service or method that does not exist.
inline constexpr std::string_view kNoSuchMethodCode = "shell_no_such_method";

// An error detail whose JSON form (such as {"code", "message", "details"})
// the page receives in place of the error's text, so it can word its own
// message from the code.
class PanelErrorForm : public base::ErrorDetail {
 public:
  virtual nlohmann::json PanelErrorJSON() const = 0;
};

// The code the page words err by: the first code in err's chain that names
// the failure itself, else the first that only names the kind of refusal
// (invalid_request, ...), else "".
std::string PanelErrorCode(const base::Error& err);

// What a failed call answers the page: the JSON form of the first
// PanelErrorForm in err's chain, else {"code", "message"} with
// PanelErrorCode(err) and err's text, else (no code anywhere) err's text.
nlohmann::json PanelErrorValue(const base::Error& err);

using MethodFunc = std::function<base::Result<nlohmann::json>(const base::Context& ctx, const nlohmann::json& args)>;

class FrontendService {
 public:
  explicit FrontendService(std::string name) : name_(std::move(name)) {}
  virtual ~FrontendService() = default;

  const std::string& Name() const { return name_; }
  // Adds or replaces a method; register before the application runs.
  void AddMethod(std::string method, MethodFunc fn) { methods_[std::move(method)] = std::move(fn); }
  const MethodFunc* FindMethod(std::string_view method) const;
  std::vector<std::string> MethodNames() const;

  // Told when the application starts running and when it has stopped.
  virtual base::Status OnStartup(const base::Context&) { return base::Ok(); }
  virtual void OnShutdown() {}

 private:
  std::string name_;
  std::map<std::string, MethodFunc, std::less<>> methods_;
};

// The registered services in their order of registration.
class ServiceRegistry {
 public:
  // Fails when a service of the same name is already registered.
  base::Status Register(std::shared_ptr<FrontendService> service);
  const std::vector<std::shared_ptr<FrontendService>>& Services() const { return services_; }
  // Runs service.method with args; kNoSuchMethodCode when either is unknown.
  // An exception from the method becomes an error.
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view service, std::string_view method,
                                    const nlohmann::json& args) const;

 private:
  std::vector<std::shared_ptr<FrontendService>> services_;
};

// One event: a name and one payload.
struct FrontendEvent {
  std::string name;
  nlohmann::json data;
  // The payload with its keys in the emitter's order, for events whose
  // receivers rely on that order on the wire (EmitOrdered); null otherwise.
  std::shared_ptr<const nlohmann::ordered_json> ordered_data;
};

// Fans events out. Emit never blocks on a slow page: a sink that must wait
// keeps its own bounded queue.
class EventHub {
 public:
  using Listener = std::function<void(const nlohmann::json& data)>;
  using Sink = std::function<void(const FrontendEvent& ev)>;

  // Sends ev to every sink (the pages) and to the listeners of its name.
  void Emit(const std::string& name, const nlohmann::json& data);
  // As Emit, and the pages get data with its keys in the order given.
  void EmitOrdered(const std::string& name, const nlohmann::ordered_json& data);
  // Listens for name, whoever emits it (a page or the program). Returns an id for Off.
  std::uint64_t On(const std::string& name, Listener fn);
  void Off(std::uint64_t id);
  // A page connection; every event reaches it.
  std::uint64_t AddSink(Sink fn);
  void RemoveSink(std::uint64_t id);

 private:
  void Deliver(const FrontendEvent& ev);

  std::mutex mu_;  // guards everything below
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::pair<std::string, Listener>> listeners_;
  std::map<std::uint64_t, Sink> sinks_;
};

// The event the application sends once, after every service has started.
// A service attaches to it during its start-up, through the hub that its
// start-up context carries.
inline constexpr const char* kApplicationStartedEvent = "application:started";

// The application's hub as the services' start-up context carries it; null
// in any other context.
EventHub* ApplicationEvents(const base::Context& ctx);
base::Context WithApplicationEvents(const base::Context& ctx, EventHub* hub);

}  // namespace brindell::shell
