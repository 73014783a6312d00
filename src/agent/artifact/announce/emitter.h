// The artifact-start event: tells the client that a deliverable (its name,
// kind and extension) is coming, before any of its content exists. The
// event goes into the running graph's stream through the graph event
// emitter that the graph's node callbacks leave on the invocation under
// "eventEmitter" (a sub-agent without one uses its parent's).
#pragma once

#include "agent/graph/graph.h"
#include "base/error/error.h"
#include "base/sync/context.h"

#include <memory>
#include <string>
#include <string_view>

namespace brindell::agent::artifact::announce {

// The object of an artifact event, and the invocation state entry that holds
// the running node's graph event emitter.
inline constexpr std::string_view kObjectArtifact = "artifact";
inline constexpr std::string_view kEventEmitterStateKey = "eventEmitter";

// State-delta entries of an artifact-start event.
inline constexpr std::string_view kDeltaArtifact = "artifact";             // the payload record's JSON, or null
inline constexpr std::string_view kDeltaStatus = "status";                 // "start"
inline constexpr std::string_view kDeltaArtifactType = "artifact_type";    // the kind
inline constexpr std::string_view kDeltaArtifactStream = "artifact_stream";  // "true" or "false"
inline constexpr std::string_view kStatusStart = "start";

// Sends artifact-start events. A zero value is ready; each caller uses its
// own (it records what it announced last).
class EventEmitter {
 public:
  // Announces an artifact called name with this file extension (without the
  // dot) to the run of ctx's invocation; stream says whether its content
  // will follow as a stream. Fails with "invocation does not exist", "event
  // emitter is unavailable" or a wrong-type error before anything is
  // emitted, else returns the emission's result.
  base::Status EmitArtifactStart(const base::Context& ctx, std::string_view name, std::string_view extension,
                                 bool stream);

  // The graph event emitter on ctx's invocation, else on its parent.
  base::Result<std::shared_ptr<graph::EventEmitter>> getGraphEventEmitter(const base::Context& ctx) const;

  // What the last EmitArtifactStart announced, kept even when its emission failed.
  const std::string& name() const { return name_; }
  const std::string& artifact_type() const { return artifact_type_; }
  const std::string& extension() const { return extension_; }

 private:
  std::string name_;
  std::string artifact_type_;
  std::string extension_;
};

}  // namespace brindell::agent::artifact::announce
