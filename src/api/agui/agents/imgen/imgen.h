// The image agent "image_gen" of the desktop chat workflow. A turn routed to
// it runs a three-step graph: "image_gen", a language-model agent that
// rewrites the user's request into one text-to-image instruction in the
// user's language and the chosen style and streams it as the answer;
// "imgtool", which announces an image artifact ("AI Image", png) to the
// client; "finish", which hands the state on. It draws nothing itself: the
// picture comes from the "generate_image" tool on the chat path.
#pragma once

#include "agent/agent/agent.h"
#include "agent/graph/graph.h"
#include "agent/models/models.h"
#include "base/error/error.h"
#include "base/sync/context.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace brindell::api::agui::agents::imgen {

// The graph agent, its language-model agent and the graph's steps.
inline constexpr std::string_view kAgentName = "image_gen";
inline constexpr std::string_view kNodeImageGen = "image_gen";
inline constexpr std::string_view kNodeImgTool = "imgtool";
inline constexpr std::string_view kNodeFinish = "finish";

// Graph state written before the instruction is made; no later step reads it.
inline constexpr std::string_view kStateModel = "model";  // declared as text
inline constexpr std::string_view kStateImgenModel = "imgen_model";
inline constexpr std::string_view kStateOutputWidth = "output_width";
inline constexpr std::string_view kStateOutputHeight = "output_height";

// Session state the instruction's placeholders read.
inline constexpr std::string_view kSessionLanguage = "language";
inline constexpr std::string_view kSessionOutputStyle = "output_style";
inline constexpr std::string_view kLanguageChineseName = "中文";
inline constexpr std::string_view kLanguageEnglishName = "english";
// The style when the panel names none: the user's own style, or a match.
inline constexpr std::string_view kDefaultOutputStyle = "用户输入风格或者自动匹配";

// Run state and the pass-through entries the agent reads.
inline constexpr std::string_view kRunStateModel = "model";
inline constexpr std::string_view kRunStatePassThrough = "pass_through";
inline constexpr std::string_view kPassImgenModel = "imgen_model";
inline constexpr std::string_view kPassRatio = "ratio";
inline constexpr std::string_view kPassStyle = "style";

// The artifact "imgtool" announces.
inline constexpr std::string_view kArtifactName = "AI Image";
inline constexpr std::string_view kArtifactExtension = "png";

// The largest picture; the ratio fits inside it.
inline constexpr int kMaxImageSide = 1024;

// The global instruction of the language-model agent, with the placeholders
// {output_style?} and {language}.
extern const std::string_view kImageInstruction;

// Finds the agent model of a name ("model not found" when there is none).
using ModelLookup = std::function<base::Result<agent::models::GroupedModelWithInfo>(std::string_view name)>;

// The agent: a graph agent "image_gen" over the compiled graph, with the
// language-model agent as its one sub-agent and an empty initial state.
base::Result<std::shared_ptr<agent::agent::Agent>> Create(ModelLookup models);
base::Result<std::shared_ptr<agent::agent::Agent>> Create(std::shared_ptr<const agent::models::AgentModelList> models);

// Builds and holds the graph, which every run shares; the steps keep their
// state in the run, never here.
class ImgenFlow {
 public:
  explicit ImgenFlow(ModelLookup models) : models_(std::move(models)) {}

  // Declares the three steps, their edges and the callback that leaves each
  // node's event emitter on the invocation, and compiles them into
  // workflowGraph; a compile error is returned.
  base::Status setupGraph();

  const std::shared_ptr<const agent::graph::CompiledGraph>& graph() const { return workflowGraph; }

 private:
  ModelLookup models_;
  std::shared_ptr<const agent::graph::CompiledGraph> workflowGraph;
};

// Before "image_gen": selects the run's model, sizes the picture from the
// pass-through ratio, and sets the session's "language" (from the user's
// message) and "output_style". Fails with "invocation is nil", "state is
// nil" or the model lookup's error; never stands in for the node.
base::Result<std::optional<agent::graph::State>> beforeAgentRun(const ModelLookup& models, const base::Context& ctx,
                                                                const agent::graph::NodeInfo& node,
                                                                agent::graph::State& state);

// "imgtool": checks the run's model again and announces the image artifact;
// an announcement that fails is not reported. The state goes on unchanged.
base::Result<agent::graph::State> callImageGenTool(const ModelLookup& models, const base::Context& ctx,
                                                   const agent::graph::State& state);

// "finish": the state as it is.
base::Result<agent::graph::State> formatResponse(const base::Context& ctx, const agent::graph::State& state);

// The script of a text: undetermined, Chinese, English, or both.
enum LanguageClass : int {
  kLanguageUndetermined = 0,
  kLanguageChinese = 1,
  kLanguageEnglish = 2,
  kLanguageMixed = 3,
};

// Counts Han characters, ASCII letters and other code points (white space
// skipped): Han and ASCII letters together are mixed; either one beside
// other characters decides alone; only other characters, or none, are
// undetermined.
LanguageClass DetectStringLanguage(std::string_view text);

// The largest (width, height) inside max_width × max_height with the ratio
// "1:1", "2:3", "3:2", "3:4", "4:3", "16:9" or "9:16" (any other text is
// 1:1), computed in single precision and truncated.
std::pair<int, int> CalcSizeByRatio(int max_width, int max_height, std::string_view ratio);

}  // namespace brindell::api::agui::agents::imgen
