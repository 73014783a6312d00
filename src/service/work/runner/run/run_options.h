// The run options of one work run. Before a run starts, the work AG-UI
// server hands the request's "state" object (filled by the web panel) to the
// resolver here, which turns it into the run's runtime state, the reasoning
// fields of every model request, the model of the run, and late context
// messages naming the conversation's working folder and the documents
// attached by reference. On the way it stores the conversation's metadata
// (workspace, attachments, title, last run id) in its session, where the
// work front-end methods read it back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agui/input.h"
#include "agent/agui/server.h"
#include "agent/model/model.h"
#include "agent/models/models.h"
#include "agent/session/session.h"
#include "base/sync/context.h"
#include "base/text/json.h"

namespace brindell::service::work {

// The application every work session belongs to.
inline constexpr std::string_view kWorkAppName = "Brindell";

// Runtime-state keys the resolver adds to the state's own.
inline constexpr std::string_view kWorkLastRunIDKey = "work.last_run_id";
inline constexpr std::string_view kWorkSessionDirKey = "work_session_dir";
// Session-state key of the conversation's title.
inline constexpr std::string_view kWorkTitleKey = "work.title";

struct workRunOptionResolverOptions {
  // Where run models are looked up by name.
  std::shared_ptr<const agent::models::AgentModelList> models;
  // Asked once when a name is missing from models, before the second look
  // (the inference manager's refresh of the local models); may be empty.
  std::function<void(const base::Context&)> refresh_models;
  std::shared_ptr<agent::session::Service> session_service;
  // The runs' user; unset: the local work user id (empty when it cannot be had).
  std::optional<std::string> user_id;
  // Puts a local model (provider "brindell") on the runner's model
  // scheduler, returning a model already on it unchanged; empty: local
  // models are used as they are.
  std::function<std::shared_ptr<agent::model::Model>(std::shared_ptr<agent::model::Model>)> wrap_local;
};

// The resolver of the work AG-UI server. A "state" that is no object gives
// no options; otherwise, in order: the runtime state, the reasoning fields
// (when any), the model (when the name is known) and the late context
// messages (when any). It never fails.
agent::agui::RunOptionResolver newWorkAGUIRunOptionResolver(workRunOptionResolverOptions options);

// Stores the conversation's metadata from the input and its state in the
// session ("Brindell", user_id, the trimmed thread id), creating the session
// when missing; does nothing without a service, a thread id or a user id.
// Failures are logged, never reported.
void persistWorkSessionMetadata(const base::Context& ctx, agent::session::Service* sessions, std::string_view user_id,
                                const agent::agui::RunAgentInput& input, const base::Json& state);

// The trimmed text of the newest "user" message (any case) whose content is a
// plain text; "" when none.
std::string latestWorkUserMessage(const agent::agui::RunAgentInput& input);

// Fills extra with the model-request fields that state's "pass_through"
// reasoning controls ask for, making extra an object on first use.
void applyWorkReasoningPassThrough(const base::Json& state, base::Json& extra);

// v as a non-negative integer: integers, and floats without a fractional
// part; none for negative numbers, texts and every other value.
std::optional<std::int64_t> nonNegativeIntFromAny(const base::Json& v);

// One local document attached by reference; every field optional.
struct localDocumentRef {
  std::string Path;
  std::string Name;
  std::string HostRef;
  std::string MimeType;
  std::int64_t Size = 0;
  std::string DocumentCacheID;
  std::string MDPath;
  std::string AssetDir;
};

// The references of a "local_documents" value, trimmed and with their paths
// cleaned; entries naming no cache id, Markdown path, path or host reference
// are dropped. A value that is no list of references gives none.
std::vector<localDocumentRef> parseLocalDocumentRefs(const base::Json& value);
// The trimmed path cleaned lexically; "" stays "".
std::string cleanOptionalPath(std::string_view path);
std::string localDocumentID(const localDocumentRef& ref);
std::string localDocumentName(const localDocumentRef& ref);
std::string localDocumentFileRef(const localDocumentRef& ref);
// "Local file %q is attached by reference. path=%q file_ref=%q mime_type=%q. <instruction>".
std::string localDocumentShortContext(const localDocumentRef& ref);
// Which tool or skill reads this kind of document.
std::string localDocumentToolInstruction(const localDocumentRef& ref);
// One "user" message per reference of state's "local_documents" that has an id.
std::vector<agent::model::Message> localDocumentContextMessages(const base::Json& state);

}  // namespace brindell::service::work
