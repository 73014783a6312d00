// The agent model list: one process-wide list of the chat models the agents
// may use, each with its ready client. The inference manager keeps it in step
// with the installed and imported models; the agents look models up by name,
// or by an alias that drops the quantisation suffix ("qwen3-8b" for
// "Qwen3-8B-Q4_K_M").
#pragma once

#include "agent/model/model.h"
#include "base/error.h"
#include "base/json.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::agui::models {

// The providers the list manages.
using Provider = std::string;
inline constexpr std::string_view kProviderBrindell = "brindell";
inline constexpr std::string_view kProviderOpenAICompatible = "openai-compatible";

// The facts of one agent model (not the runtime's model record).
struct ModelInfo {
  std::string Name;
  std::string ModelID;  // sent to the server; Name when blank
  models::Provider Provider;
  std::string BaseURL;
  std::string APIKey;  // never written out
  bool SupportsImageInput = false;
  std::string AgentToolTier;  // "low", "mid", "high"
  std::string LlamaCppVariant;
  bool SupportsVIZarizoCacheSubfolder = false;
  bool SupportsVIZarizoCachePrefixBoundary = false;
  bool SupportsVIZarizoCachePromptPreflight = false;
};

void to_json(base::OrderedJson& j, const ModelInfo& m);
void from_json(const base::Json& j, ModelInfo& m);

// An entry: the facts as given, and the client built for them (shared by
// every agent that takes the entry).
struct GroupedModelWithInfo : ModelInfo {
  std::shared_ptr<agent::model::Model> Model;
};

// Builds the client for the facts.
base::Result<GroupedModelWithInfo> BuildGroupedModel(const ModelInfo& facts);

// A copy of the whole list, in order.
std::vector<GroupedModelWithInfo> GetModels();
// The entry named exactly name; else the one synced entry whose alias
// matches; else "model not found".
base::Result<GroupedModelWithInfo> GetModelByName(std::string_view name);
// Drops every synced entry and adds the given synced models. A record that
// cannot be built is skipped and reported in the error; the others stay.
base::Status ReplaceBrindellSyncedModels(const std::vector<ModelInfo>& facts);
// Adds one synced model, or replaces the synced entry of the same name in place.
base::Status AddOrReplaceBrindellModel(const ModelInfo& facts);
// Removes the synced entries of that name.
void DeleteBrindellModelByName(std::string_view name);

// The program's folders from which the clients built from now on may read
// local image files named in messages.
void SetLocalImageRoots(std::vector<std::filesystem::path> roots);

// The alias of a model name: lower case, spaces removed, quantisation and
// bit-width suffixes cut off; "" when there is none.
std::string normalizeModelAlias(std::string_view name);

}  // namespace brindell::api::agui::models
