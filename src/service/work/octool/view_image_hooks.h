// The two agent hooks that carry a view_image copy to the model. A path in a
// tool result is only text, so the tool-result hook gives the result's tool
// message an image part pointing at the copy; before every model call the
// request hook replaces such parts by the copy's bytes and, once the run has
// loaded an image, moves it into a user message with a firm instruction and
// offers no tools, so the model answers from the pixels instead of calling
// more tools.
#pragma once

#include "agent/agent/llm_agent.h"
#include "agent/model/model.h"
#include "base/error/error.h"
#include "service/work/uploads/uploads.h"

#include <memory>

namespace brindell::service::work::octool {

// callbacks with the hook that gives a view_image result its tool message
// (the JSON, the marker text and the image part), in front of any earlier
// tool-result function, which keeps every other tool's results.
agent::agent::ToolCallbacks RegisterViewImageToolResultMessages(agent::agent::ToolCallbacks callbacks = {});

// callbacks with the request hook first: cached image parts hydrated from
// the upload store, and a fresh image moved into a user message without tools.
agent::agent::ModelCallbacks RegisterViewImageRequestHydration(agent::agent::ModelCallbacks callbacks,
                                                               std::shared_ptr<const uploads::Store> uploads);

// The request hook's two steps, exposed for the tests.
base::Status hydrateViewImageRequest(agent::model::Request& req, const uploads::Store* store);
void prepareViewImageModelRequest(agent::model::Request& req, bool active);


}  // namespace brindell::service::work::octool
