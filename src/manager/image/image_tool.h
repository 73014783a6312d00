// The agent tool "generate_image": makes sure a local image model is
// installed and running, asks its runtime for one picture, stores it in the
// generated-image cache and answers with the picture's URL on the program's
// own API. The desktop agent workflow and the message gateway hand it to
// agents; the tool never fails a call, every failure is a result object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/json.h"

namespace brindell::agent::tool {
class Tool;
}  // namespace brindell::agent::tool

namespace brindell::manager {

class InferenceManager;

// The tool's arguments as the model sends them.
struct GenerateImageRequest {
  std::string Prompt;
  std::string Name;  // for the model's own reference; not used
  std::optional<std::int64_t> Height;
  std::optional<std::int64_t> Width;
};
template <class V>
void Fields(V& v, GenerateImageRequest& r) {
  v("prompt", r.Prompt);
  v("name", r.Name, base::kOmitEmpty);
  v("height", r.Height, base::kOmitEmpty);
  v("width", r.Width, base::kOmitEmpty);
}

// The model of a tool built without one.
inline constexpr char kDefaultImageToolModel[] = "zimage-turbo";

// The tool bound to model_name (trimmed; blank: kDefaultImageToolModel).
// The manager is looked up on every call; once it is gone, calls answer
// that the service is not initialised.
std::shared_ptr<agent::tool::Tool> NewGenerateImageToolForModel(std::weak_ptr<InferenceManager> mgr,
                                                                const std::string& model_name);

// One call: {"success": true, "url", "prompt", "size", "model"} or
// {"success": false, "error"}. mgr may be null.
base::Json generateImageWithModel(const base::Context& ctx, InferenceManager* mgr, const std::string& model_name,
                                  const GenerateImageRequest& args);

}  // namespace brindell::manager
