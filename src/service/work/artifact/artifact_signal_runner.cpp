/*
 * Wraps another runner and, when the user's message asks for a file, puts one provisional artifact
 * event ahead of that runner's events. The inner run is started first; a task then sends the start
 * event and forwards the inner events one at a time until the source ends or the reader or context
 * is gone. Otherwise the inner stream is handed back untouched.
 */
#include "service/work/artifact/artifact_signal_runner.h"

#include "agent/artifact/announce/artifact.h"
#include "agent/artifact/announce/emitter.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

namespace brindell::service::work {

namespace {

namespace aguiartifact = agent::artifact::announce;

}  // namespace

agent::event::Event newWorkArtifactStartEvent(const workArtifactIntent& intent) {
  // The default is settled once because the extension goes into both the metadata and the artifact
  // type, which have to agree.
  const std::string ext = intent.ext.empty() ? "txt" : intent.ext;
  base::OrderedJson meta;
  meta["ext"] = ext;
  meta["name"] = intent.name;
  meta["status"] = "preparing";
  meta["stream"] = true;
  agent::model::Response response;
  response.object = std::string(aguiartifact::kObjectArtifact);
  agent::event::Event ev = agent::event::New("", "", std::move(response));
  ev.state_delta[std::string(aguiartifact::kDeltaArtifact)] = base::EncodeJSON(meta);
  ev.state_delta[std::string(aguiartifact::kDeltaStatus)] = std::string(aguiartifact::kStatusStart);
  ev.state_delta[std::string(aguiartifact::kDeltaArtifactType)] = aguiartifact::GetArtifactType(ext);
  ev.state_delta[std::string(aguiartifact::kDeltaArtifactStream)] = "true";
  return ev;
}

base::Result<agent::runner::EventStream> workArtifactSignalRunner::Run(
    const base::Context& ctx, const std::string& user_id, const std::string& session_id,
    agent::model::Message message, const std::vector<agent::runner::RunOption>& options) {
  if (!Runner) return base::Err("work artifact signal runner has no inner runner");
  // The intent must be read before the message is moved into the inner run.
  const workArtifactIntent intent = InferWorkArtifactIntent(message);
  auto inner = Runner->Run(ctx, user_id, session_id, std::move(message), options);
  // An inner run that failed to start returns its error here, so no artifact is announced for it.
  if (!inner || !intent.expected) return inner;
  auto source = std::make_shared<agent::runner::EventStream>(std::move(*inner));
  return agent::runner::EventStream::Start(
      ctx, 0,
      [source, start = newWorkArtifactStartEvent(intent)](const base::Context& run_ctx,
                                                         base::Channel<agent::event::Event>& out) mutable {
        // If even the start event cannot be delivered, the inner stream is dropped without being
        // read.
        if (out.Send(run_ctx, std::move(start))) {
          while (auto ev = source->Recv(run_ctx)) {
            if (!out.Send(run_ctx, std::move(*ev))) break;
          }
        }
        // Dropping the inner stream here, not when the task's closure goes,
        // ends and joins the run below before this stream reports its end.
        source.reset();
      });
}

base::Status workArtifactSignalRunner::Close() {
  if (!Runner) return base::Ok();
  return Runner->Close();
}

}  // namespace brindell::service::work
