// The record an agent run streams: who wrote it, which invocation and
// request it belongs to, an optional model response (a chunk, a whole
// answer, the results of tools, the run's end or its failure) and a state
// delta. Runners stamp every event with their invocation's identity.
#pragma once

#include "agent/model/model.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace brindell::agent::event {

// Object kinds besides the model's "chat.completion" and "chat.completion.chunk".
inline constexpr std::string_view kObjectToolResponse = "tool.response";
inline constexpr std::string_view kObjectRunnerCompletion = "runner.completion";
inline constexpr std::string_view kObjectError = "error";

// The error type of a run that failed for a reason other than a model's record.
inline constexpr std::string_view kErrorTypeRun = "run_error";

struct Event {
  std::string id;
  std::chrono::system_clock::time_point timestamp;
  std::string invocation_id;
  std::string author;  // the agent's name, or "user" for the user's message
  std::string branch;
  std::string filter_key;
  std::string request_id;
  std::string parent_invocation_id;
  std::map<std::string, std::string> parent_metadata;
  std::optional<model::Response> response;
  // Changes to the session state: key to the JSON bytes of the new value.
  std::map<std::string, std::string> state_delta;

  // The response's object kind, or "".
  std::string Object() const { return response ? response->object : ""; }
  // True iff the event carries a response with an error or of kind "error".
  bool IsError() const;
  // True iff the event is a streamed piece that is never stored.
  bool IsPartial() const { return response && response->is_partial; }
};

// A fresh event with an id and the current time.
Event New(std::string invocation_id, std::string author, std::optional<model::Response> response = std::nullopt);

// The failure event of a run: object "error" carrying type and message.
Event NewError(std::string invocation_id, std::string author, std::string type, std::string message);

}  // namespace brindell::agent::event
