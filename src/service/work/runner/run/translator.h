// The AG-UI translator of a work run: the framework's default translator,
// plus what the work page needs on top of it: artifact progress as CUSTOM
// events ("artifact-start", "artifact-content", "artifact-end"), a
// "work_error" CUSTOM event with a stable code before the run errors it
// recognises, timestamps that strictly increase over the run, and answers
// under message ids of our own (the default translator would name an
// answer's message after the upstream's completion id, which an endpoint may
// repeat in every answer, and a thread would keep its answers as one). Every
// other event passes through as the default translator made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agui/event.h"
#include "agent/agui/input.h"
#include "agent/agui/own_answer_ids.h"
#include "agent/agui/translator.h"
#include "agent/event/event.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

namespace brindell::service::work {

// The response object of the artifact signal events the artifact signal
// runner sends; their data sits in the state delta under the keys below,
// every value as raw bytes.
inline constexpr std::string_view kWorkArtifactSignalObject = "artifact";
inline constexpr std::string_view kWorkArtifactSignalStatus = "status";      // "start", "content" or "end"
inline constexpr std::string_view kWorkArtifactSignalArtifact = "artifact";  // start: metadata JSON; content: text
inline constexpr std::string_view kWorkArtifactSignalType = "artifact_type";
inline constexpr std::string_view kWorkArtifactSignalError = "artifact_error";
// Milliseconds as a 4-byte little-endian unsigned integer; absent (or of
// any other length) is 0.
inline constexpr std::string_view kWorkArtifactSignalDuration = "artifact_duration";

// Names of the CUSTOM events the translator adds.
inline constexpr std::string_view kWorkArtifactStartEvent = "artifact-start";
inline constexpr std::string_view kWorkArtifactContentEvent = "artifact-content";
inline constexpr std::string_view kWorkArtifactEndEvent = "artifact-end";
inline constexpr std::string_view kWorkErrorEvent = "work_error";

// The tool whose calls are shown as artifacts while the model writes them.
inline constexpr std::string_view kWorkSaveArtifactTool = "save_artifact";

// The value of a "work_error" event.
struct workRunError {
  std::string code;
  std::string message;
  base::Json params = base::Json::object();  // left out of JSON when empty
};

// {"code", "message", "params" (when not empty)}.
base::Json workRunErrorToJSON(const workRunError& e);

// The run error's code, trimmed message and params, for messages of a
// context overflow, of no model available and of a closed model scheduler;
// none for every other message (and a blank one).
std::optional<workRunError> classifyWorkRunError(std::string_view message);

// For a RUN_ERROR whose message gets a code: sets that code on ev and returns
// the "work_error" event; otherwise none, ev unchanged.
std::vector<agent::agui::Event> structuredWorkRunErrorEvents(agent::agui::Event& ev);

// What a successful "save_artifact" call reports.
struct workArtifactResult {
  std::string name;
  std::int64_t version = 0;
};

// The name and version of content (or of the JSON string it encodes) when it
// is exactly the save tool's confirmation "Saved artifact %q (version %d)."
// with a non-empty name; none otherwise.
std::optional<workArtifactResult> parseWorkArtifactResult(std::string_view content);

// "artifact-end" with {"error", "duration"}.
agent::agui::Event newWorkArtifactEndEvent(const std::string& error, std::int64_t duration_ms);

// The CUSTOM events of an artifact signal event: "start" → "artifact-start"
// {type, meta} (meta the decoded metadata, else its raw text), "content" →
// "artifact-content", "end" → "artifact-end"; nothing for other statuses or
// without a state delta.
std::vector<agent::agui::Event> translateWorkArtifactEvent(const agent::event::Event& ev);

class workReasoning2ThinkingTranslator : public agent::agui::Translator {
 public:
  explicit workReasoning2ThinkingTranslator(std::unique_ptr<agent::agui::Translator> inner)
      : inner_(std::move(inner)) {}

  // An artifact signal event becomes its CUSTOM events alone; any other
  // event goes through the inner translator (an answer under an id of ours,
  // "msg_" and 128 random bits: a new one when the upstream's id changes and
  // after an answer ends), each of its events preceded by
  // its early artifact start, its artifact completion events and, for
  // RUN_ERROR, the "work_error" event. An inner error is returned as it is.
  base::Result<std::vector<agent::agui::Event>> Translate(const base::Context& ctx,
                                                          const agent::event::Event& ev) override;

  // Gives each event (in order) its own timestamp, or now when it has none,
  // raised to the last one given out plus 1 where it is not greater.
  void ensureUniqueTimestamps(std::vector<agent::agui::Event>& events);

 private:
  using Clock = std::chrono::steady_clock;

  void noteWorkArtifactEvent(const agent::event::Event& ev);
  std::optional<agent::agui::Event> earlyArtifactStartEvent(const agent::agui::Event& ev);
  std::vector<agent::agui::Event> artifactCompletionEvents(const agent::agui::Event& ev);

  const std::unique_ptr<agent::agui::Translator> inner_;
  std::mutex mu_;          // guards last_
  std::int64_t last_ = 0;  // milliseconds since the Unix epoch
  // The rest belongs to the run's one sequence of Translate calls.
  std::map<std::string, Clock::time_point> artifact_tool_starts_;  // by "save_artifact" call id
  bool provisional_artifact_started_ = false;                      // a signalled artifact no call has claimed yet
  std::optional<Clock::time_point> provisional_artifact_start_at_;
  agent::agui::OwnAnswerIDs answer_ids_;
};

// The translator factory of the work AG-UI server: the default translator of
// the input's thread and run with the server's options, wrapped.
base::Result<std::unique_ptr<agent::agui::Translator>> newWorkReasoning2ThinkingTranslator(
    const base::Context& ctx, const agent::agui::RunAgentInput& input, const agent::agui::TranslatorOptions& options);

}  // namespace brindell::service::work
