// The work conversation's history as the web panel reopens it: POST
// "/work/history" {threadId, runId} answers RUN_STARTED, one
// MESSAGES_SNAPSHOT and RUN_FINISHED. The messages are rebuilt per request
// from the thread's "agui" track, so the panel sees the texts, reasoning
// blocks and tool-call cards it saw live; a thread without a usable track
// falls back to the session's stored model responses. Nothing is written.
//
// The messages are AG-UI message objects ("id", "role", "content") held as
// JSON, since a tool-call card's content (a segment object) is no input
// content of the protocol.
#pragma once

#include "agent/model/model.h"
#include "agent/session/session.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "net/http/http.h"
#include "service/work/runner/run/run_options.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work {

inline constexpr char kWorkSessionServiceUnavailable[] = "work session service is unavailable";

// What the snapshot reads: one runner's session service (its tracks through
// session::TrackService), the application name and the runner's user id,
// which every request is attributed to whatever the client sends.
struct workHistoryOptions {
  std::shared_ptr<agent::session::Service> session_service;  // none: every request answers 500
  std::string app_name = std::string(kWorkAppName);
  std::string user_id;
};

// Answers one request (POST only; OPTIONS gets the allowed method, the
// origin headers are the engine's CORS layer's).
void handleWorkHistorySnapshot(const workHistoryOptions& options, net::ResponseWriter& w, net::Request& r);
// The same as a handler the runner mounts at "/work/history".
net::Handler newWorkHistoryHandler(workHistoryOptions options);

// The thread's visible messages: from its track when that yields any, else
// from its stored responses. None (a null "messages") for a thread the
// session service does not know. Errors: kWorkSessionServiceUnavailable,
// "get work session: %w".
base::Result<std::optional<std::vector<base::Json>>> workHistorySnapshotMessages(const base::Context& ctx,
                                                                                 const workHistoryOptions& options,
                                                                                 const std::string& thread_id);

// The messages rebuilt from the session's "agui" track, visible ones only;
// none when the service keeps no tracks or the track is missing or empty.
std::vector<base::Json> workMessagesFromAGUITrack(const base::Context& ctx, agent::session::Service& service,
                                                  const agent::session::Session& session);
// The same from recorded track payloads, oldest first.
std::vector<base::Json> workMessagesFromAGUIEvents(const std::vector<base::Json>& events);
// The user and assistant messages of the session's stored responses, visible ones only.
std::vector<base::Json> workMessagesFromSessionEvents(const agent::session::Session& session);

// Roles "user", "assistant" and "reasoning" only, blank reasoning dropped,
// blank ids numbered by position, repeats of a dedupe key dropped.
std::vector<base::Json> workVisibleHistoryMessages(std::vector<base::Json> messages);
// role + ":id:" + id, or role + ":" + the content's JSON without an id.
std::string workHistoryMessageDedupeKey(const base::Json& message);
// The plain text of a content value: a text, a map's "text", "data" or
// "content", a list's texts joined.
std::string workHistoryContentText(const base::Json& content);
// value as an AG-UI message with the fields it decodes with; none unless it
// decodes and has an id and a role.
std::optional<base::Json> workAGUIMessageFromAny(const base::Json& value);
// The text, or a list of input contents for a message with parts (text,
// images and files by URL; inline data is never copied).
base::Json workAGUIContentFromModelMessage(const agent::model::Message& message);
// The trimmed "type" of a recorded event, "" when it has none.
std::string workAGUIEventType(const base::Json& event);

}  // namespace brindell::service::work
