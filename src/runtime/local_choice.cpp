/*
 * Picks the local model a job should use when none was named. IsLocalModel rules out cloud and
 * proxied models, and ChooseLocalModel filters the list with it, sorts what is left and returns
 * the front name with its running state.
 */
#include "runtime/local_choice.h"

#include "base/text/text.h"

#include <algorithm>

namespace brindell::runtime {

namespace {

bool SaysCloud(std::string_view v) { return base::EqualFoldASCII(base::TrimSpace(v), "cloud"); }

// A string field of the record's parameters, "" when absent or of another type.
std::string ParameterText(const base::Json& parameters, const char* key) {
  if (!parameters.is_object()) return "";
  auto it = parameters.find(key);
  if (it == parameters.end() || !it->is_string()) return "";
  return base::TrimmedCopy(it->get<std::string>());
}

}  // namespace

bool IsLocalModel(const ModelInfo& model) {
  if (SaysCloud(model.SourceType) || SaysCloud(model.Vendor)) return false;
  if (SaysCloud(ParameterText(model.Parameters, "source_type"))) return false;
  if (ParameterText(model.Parameters, "import_source") == kNameOpenAICompatible) return false;
  // One proxy engine in the list is enough to make the model non-local, whatever the others are.
  for (const std::string& engine : model.InferenceEngines) {
    if (IsOpenAIProxyRuntime(base::ToLower(base::TrimSpace(engine)))) return false;
  }
  return !IsOpenAIProxyRuntime(base::ToLower(base::TrimSpace(model.RuntimeInfo.InferenceEngine)));
}

base::Result<LocalModelChoice> ChooseLocalModel(const std::vector<ModelInfo>& models,
                                                const std::function<bool(const ModelInfo&)>& eligible,
                                                const std::function<bool(const ModelInfo&, const ModelInfo&)>& better) {
  // Pointers into models, valid because the list outlives this call; the result copies the name.
  std::vector<const ModelInfo*> candidates;
  for (const ModelInfo& m : models) {
    if (m.Status != kInstallStatusInstalled || base::IsBlank(m.Name) || !IsLocalModel(m)) continue;
    if (eligible && !eligible(m)) continue;
    candidates.push_back(&m);
  }
  if (candidates.empty()) {
    return base::Err(base::Error(
        "no local model is running or installed; start one on the Models page or choose a model for this job",
        kNoLocalModelCode));
  }
  auto running = [](const ModelInfo* m) { return m->RuntimeInfo.RunStatus == kRunStatusRunning; };
  // Running models come before all others, and better decides just within each group: a running
  // model beats a stopped one that better prefers. Ties, or a missing better, keep the input order
  // because the sort is stable.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const ModelInfo* a, const ModelInfo* b) {
    if (running(a) != running(b)) return running(a);
    return better ? better(*a, *b) : false;
  });
  return LocalModelChoice{.Name = base::TrimmedCopy(candidates.front()->Name), .Running = running(candidates.front())};
}

}  // namespace brindell::runtime
