/*
 * Runs the methods a page calls by name and carries events between the program and its pages.
 * ServiceRegistry looks up the service and its method, and turns unknown names and thrown
 * exceptions into error results, which PanelErrorValue shapes for the page. EventHub passes an
 * event to its sinks and then to the listeners for its name, on the thread that emitted it. A
 * context can carry a pointer to a hub for code further down the call.
 */
#include "shell/bridge/services.h"

#include "base/error/invalid_request.h"

#include <exception>

namespace brindell::shell {

namespace {
constexpr const char* kApplicationEventsKey = "shell.application_events";
}  // namespace

std::string PanelErrorCode(const base::Error& err) { return base::SpecificCode(err); }

// A form of the error's own comes first, then an object with code and message, and last the bare
// message, as for "Add needs a and b".
nlohmann::json PanelErrorValue(const base::Error& err) {
  if (const auto* form = base::As<PanelErrorForm>(err)) return form->PanelErrorJSON();
  std::string code = PanelErrorCode(err);
  if (code.empty()) return err.message();
  return nlohmann::json{{"code", std::move(code)}, {"message", err.message()}};
}

// The pointer leads into methods_, so it holds while that entry stays there; null means no such
// method.
const MethodFunc* FrontendService::FindMethod(std::string_view method) const {
  auto it = methods_.find(method);
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<std::string> FrontendService::MethodNames() const {
  std::vector<std::string> out;
  for (const auto& [name, fn] : methods_) out.push_back(name);
  return out;
}

base::Status ServiceRegistry::Register(std::shared_ptr<FrontendService> service) {
  if (!service) return base::Err("front-end service is nil");
  for (const auto& s : services_) {
    if (s->Name() == service->Name()) return base::Err("front-end service {} is already registered", service->Name());
  }
  services_.push_back(std::move(service));
  return base::Ok();
}

base::Result<nlohmann::json> ServiceRegistry::Call(const base::Context& ctx, std::string_view service,
                                                   std::string_view method, const nlohmann::json& args) const {
  for (const auto& s : services_) {
    if (s->Name() != service) continue;
    const MethodFunc* fn = s->FindMethod(method);
    if (fn == nullptr) {
      return base::Err(base::Error(fmt::format("unknown method {}.{}", service, method),
                                   std::string(kNoSuchMethodCode)));
    }
    // A std::exception stops here and becomes an error naming service and method.
    try {
      return (*fn)(ctx, args);
    } catch (const std::exception& e) {
      return base::Err("{}.{}: {}", service, method, e.what());
    }
  }
  return base::Err(base::Error(fmt::format("unknown service {}", service), std::string(kNoSuchMethodCode)));
}

void EventHub::Emit(const std::string& name, const nlohmann::json& data) { Deliver(FrontendEvent{name, data, nullptr}); }

void EventHub::EmitOrdered(const std::string& name, const nlohmann::ordered_json& data) {
  Deliver(FrontendEvent{name, nlohmann::json(data), std::make_shared<const nlohmann::ordered_json>(data)});
}

// The callbacks are copied under the lock and run after its release, so they may emit, add or
// remove callbacks without blocking on mu_. One removed in between can still get this event.
void EventHub::Deliver(const FrontendEvent& ev) {
  std::vector<Sink> sinks;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, sink] : sinks_) sinks.push_back(sink);
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == ev.name) listeners.push_back(entry.second);
    }
  }
  for (auto& sink : sinks) sink(ev);
  for (auto& fn : listeners) fn(ev.data);
}

std::uint64_t EventHub::On(const std::string& name, Listener fn) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  listeners_[id] = {name, std::move(fn)};
  return id;
}

void EventHub::Off(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

std::uint64_t EventHub::AddSink(Sink fn) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  sinks_[id] = std::move(fn);
  return id;
}

void EventHub::RemoveSink(std::uint64_t id) {
  std::lock_guard lock(mu_);
  sinks_.erase(id);
}

EventHub* ApplicationEvents(const base::Context& ctx) {
  EventHub* const* hub = ctx.ValueAs<EventHub*>(kApplicationEventsKey);
  return hub ? *hub : nullptr;
}

base::Context WithApplicationEvents(const base::Context& ctx, EventHub* hub) {
  return base::WithValue(ctx, kApplicationEventsKey, hub);
}

}  // namespace brindell::shell
