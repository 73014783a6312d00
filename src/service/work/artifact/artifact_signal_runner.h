// The outermost runner of a work run: when the user's message asks for a
// file, the run's first event announces a provisional artifact, so the web
// panel shows a placeholder before the model has written a word. The real
// artifact follows when the model calls "save_artifact".
#pragma once

#include "agent/event/event.h"
#include "agent/runner/runner.h"
#include "service/work/artifact/artifact_intent.h"

#include <memory>
#include <string>
#include <vector>

namespace brindell::service::work {

// The artifact signal event announcing intent's artifact: response object
// "artifact", no invocation id or author, and the state delta "artifact"
// ({"ext","name","status":"preparing","stream":true}), "status" "start",
// "artifact_type" and "artifact_stream" "true".
agent::event::Event newWorkArtifactStartEvent(const workArtifactIntent& intent);

class workArtifactSignalRunner : public agent::runner::Runner {
 public:
  explicit workArtifactSignalRunner(std::shared_ptr<agent::runner::Runner> inner) : Runner(std::move(inner)) {}

  // The inner run's stream, after the start event when the message asks for
  // a file. That stream is a hand-off fed by a task of its own, which stops
  // at once when ctx ends or the reader leaves, dropping the inner stream.
  base::Result<agent::runner::EventStream> Run(const base::Context& ctx, const std::string& user_id,
                                               const std::string& session_id, agent::model::Message message,
                                               const std::vector<agent::runner::RunOption>& options = {}) override;
  base::Status Close() override;

  std::shared_ptr<agent::runner::Runner> Runner;  // the completion runner below
};

}  // namespace brindell::service::work
