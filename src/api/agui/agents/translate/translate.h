// The translation agent "translate" of the desktop chat workflow. A turn
// routed to it runs on the model the panel chose, which must be marked for
// translation in its built-in manifest; before the run the agent's
// instruction is replaced by a short one built from the panel's options
// (languages, glossary, bilingual output, segmentation, speed, notes). The
// user's message is the text to translate.
#pragma once

#include "agent/agent/agent.h"
#include "agent/agent/invocation.h"
#include "agent/models/models.h"
#include "agent/session/session.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "manifest/records.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::agui::agents::translate {

inline constexpr std::string_view kAgentName = "translate";
inline constexpr std::string_view kAgentDescription = "专用机器翻译助手，只处理多语言翻译任务";
// The agent's own instruction, which every run replaces with its own.
inline constexpr std::string_view kStaticInstruction = "你是本地专用 MT 翻译模型。仅执行翻译任务，只输出结果，不做闲聊。";

// Run state and the pass-through entries the agent reads.
inline constexpr std::string_view kRunStateModel = "model";
inline constexpr std::string_view kRunStatePassThrough = "pass_through";
inline constexpr std::string_view kPassSourceLanguage = "source_language";
inline constexpr std::string_view kPassSourceLanguageCode = "source_language_code";
inline constexpr std::string_view kPassTargetLanguage = "target_language";
inline constexpr std::string_view kPassTargetLanguageCode = "target_language_code";
inline constexpr std::string_view kPassGlossaryEnabled = "glossary_enabled";
inline constexpr std::string_view kPassRealtimeEnabled = "realtime_enabled";
inline constexpr std::string_view kPassAutoSegmentEnabled = "auto_segment_enabled";
inline constexpr std::string_view kPassBilingualCompareEnabled = "bilingual_compare_enabled";
inline constexpr std::string_view kPassNotes = "notes";

// Defaults of the options.
inline constexpr std::string_view kDefaultSourceLanguage = "自动识别";
inline constexpr std::string_view kDefaultSourceLanguageCode = "auto";
inline constexpr std::string_view kDefaultTargetLanguage = "目标语言";

// The scenario, tag or capability that marks a translation model.
inline constexpr std::string_view kTranslationMark = "translation";

// Finds the agent model of a name ("model not found" when there is none).
using ModelLookup = std::function<base::Result<agent::models::GroupedModelWithInfo>(std::string_view name)>;

// The agent; it never fails with a lookup.
base::Result<std::shared_ptr<agent::agent::Agent>> Create(ModelLookup models);
base::Result<std::shared_ptr<agent::agent::Agent>> Create(std::shared_ptr<const agent::models::AgentModelList> models);

// Before each run: the run's "model" must name a dedicated translation model,
// which becomes the run's model, and the run's instruction is rendered from
// its options. Fails with "invocation is nil", "runtime state is nil",
// "translate model name not found", the dedicated-model refusal or the
// lookup's error; the model is then never called.
base::Status BeforeAgentRun(const ModelLookup& models, const base::Context& ctx, agent::agent::Invocation* inv);

// One run's translation options.
struct config {
  std::string source_language = std::string(kDefaultSourceLanguage);
  std::string source_language_code = std::string(kDefaultSourceLanguageCode);
  std::string target_language = std::string(kDefaultTargetLanguage);
  std::string target_language_code;
  bool glossary_enabled = false;
  bool realtime_enabled = true;
  bool auto_segment_enabled = true;
  bool bilingual_compare_enabled = false;
  std::string notes;

  // True iff the source or the target code is a Chinese one.
  bool useZhTemplate() const;
};

// The options in the run state's "pass_through" (all defaults without one);
// codes lower-cased, an empty one derived from its language's name.
config configFromRuntimeState(const agent::session::StateMap& state);

// A text option: the entry when it is text that is not blank (as it is), its
// printed form when it is of another type, else fallback.
std::string readString(const base::Json& options, std::string_view key, std::string_view fallback);

// The code of a language name or code ("英语" → "en"); any other text comes
// back trimmed and lower-cased.
std::string normalizeLanguageCode(std::string_view text);
// True iff code (trimmed, lower-cased) is "zh", "yue", "zh-cn" or "zh-hant".
bool isChineseLanguageCode(std::string_view code);

// The run's instruction, one line per option that asks for something.
std::string renderSystemPrompt(const config& c);

// True iff the built-in manifest of the model marks it for translation.
bool isDedicatedTranslationModel(std::string_view model_name);
// The rule itself: "translation" among the scenarios or tags (trimmed, any
// case), or exactly "translation" among the capabilities.
bool marksTranslation(const manifest::ModelManifest& m);
// The built-in manifest named model_name (trimmed, any case), or none.
std::optional<manifest::ModelManifest> manifestByModelName(std::string_view model_name);
// Fills the process-wide cache of built-in manifests, once.
void loadManifestCache();
// True iff some element equals value, both trimmed and lower-cased.
bool containsFold(const std::vector<std::string>& list, std::string_view value);

}  // namespace brindell::api::agui::agents::translate
