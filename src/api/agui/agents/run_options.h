// The run options of one AG-UI run of the desktop assistant. The web panel
// sends a "state" object with every run; before the run starts the AG-UI
// server asks the workflow's resolveRunOptions to turn it into the run's
// runtime state (the model to answer with, the web-search switch, the task,
// the panel's pass-through settings), which every node and sub-agent reads
// under the names below, and, for a chat turn that may draw pictures, a
// patch that gives the chat agent the "generate_image" tool.
#pragma once

#include "agent/agent/invocation.h"
#include "agent/agui/input.h"
#include "agent/models/models.h"
#include "agent/session/session.h"
#include "api/agui/agents/workflow.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::agui::agents {

// Runtime-state entries of every run, as the resolver builds them.
inline constexpr std::string_view kStateModel = "model";               // text: the agent model entry's own name
inline constexpr std::string_view kStateWebSearch = "webSearch";       // bool, default false
inline constexpr std::string_view kStateTools = "tools";               // list of texts, default empty
inline constexpr std::string_view kStateTaskType = "task_type";        // text, trimmed, default ""
inline constexpr std::string_view kStatePassThrough = "pass_through";  // object, default empty

// Entries of "pass_through" that decide the image-tool patch.
inline constexpr std::string_view kPassWebSearchEnabled = "web_search_enabled";
inline constexpr std::string_view kPassImageGenerationEnabled = "image_generation_enabled";
inline constexpr std::string_view kPassImageGenerationModel = "image_generation_model";

// The chat node, under its own id and under the graph agent.
inline constexpr std::string_view kChatNodeAddress = "chat";
inline constexpr std::string_view kGraphChatNodeAddress = "Brindell/chat";

// The chat agent's instruction while it offers "generate_image".
extern const std::string_view kImageToolInstruction;


// A copy of state's "tools"; "tools is not a slice" when it is no list,
// "tool at index %d is not a string" for the first item that is no text.
base::Result<std::vector<std::string>> getToolsReflect(const base::Json& state);

// True iff the run is a chat turn without web research whose pass-through
// settings switch image generation on and name an image model.
bool shouldInjectImageGenerationTool(const agent::session::StateMap& runtime_state);

}  // namespace brindell::api::agui::agents
