// The Agent contract: a named unit that runs one invocation and emits its
// events into a sink, with optional sub-agents a runner may pick by name.
#pragma once

#include "agent/agent/invocation.h"
#include "agent/event/event.h"
#include "base/error/error.h"
#include "base/sync/context.h"

#include <memory>
#include <string>
#include <vector>

namespace brindell::agent::agent {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands ev on; false when the reader is gone or ctx ended, and the agent
  // should stop.
  virtual bool Emit(const base::Context& ctx, event::Event ev) = 0;
};

class Agent {
 public:
  virtual ~Agent() = default;
  virtual std::string Name() const = 0;
  virtual std::string Description() const { return ""; }
  virtual std::vector<std::shared_ptr<Agent>> SubAgents() const { return {}; }
  // Runs inv to its end; an error fails the run (the runner reports it once).
  virtual base::Status Run(const base::Context& ctx, Invocation& inv, EventSink& out) = 0;
};

// root or the first agent called name below it, or nullptr.
std::shared_ptr<Agent> FindAgent(const std::shared_ptr<Agent>& root, std::string_view name);

}  // namespace brindell::agent::agent
