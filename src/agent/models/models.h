// The agent model list: the chat models the agents may use, each with its
// ready client. Start-up builds one list and hands it to the inference
// manager, which keeps it in step with the installed and imported models
// through AgentModelSink, and to the agents, which look models up by name, or
// by an alias that drops the quantisation suffix ("qwen3-8b" for
// "Qwen3-8B-Q4_K_M").
#pragma once

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/text/json.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::agent::models {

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
  std::shared_ptr<model::Model> Model;
};

// What the inference manager writes to keep the list's synced entries (those
// of the providers above) in step with its models.
class AgentModelSink {
 public:
  virtual ~AgentModelSink() = default;

  // Drops every synced entry and adds the given synced models. A record that
  // cannot be built is skipped and reported in the error; the others stay.
  virtual base::Status ReplaceBrindellSyncedModels(const std::vector<ModelInfo>& facts) = 0;
  // Adds one synced model, or replaces the synced entry of the same name in place.
  virtual base::Status AddOrReplaceBrindellModel(const ModelInfo& facts) = 0;
  // Removes the synced entries of that name.
  virtual void DeleteBrindellModelByName(std::string_view name) = 0;
  // How many synced entries the list holds.
  virtual std::size_t SyncedModelCount() const = 0;
};

// The list itself; safe for use from any thread.
class AgentModelList : public AgentModelSink {
 public:
  // Builds the client for the facts.
  base::Result<GroupedModelWithInfo> BuildGroupedModel(const ModelInfo& facts) const;

  // A copy of the whole list, in order.
  std::vector<GroupedModelWithInfo> GetModels() const;
  // The entry named exactly name; else the one synced entry whose alias
  // matches; else "model not found".
  base::Result<GroupedModelWithInfo> GetModelByName(std::string_view name) const;

  base::Status ReplaceBrindellSyncedModels(const std::vector<ModelInfo>& facts) override;
  base::Status AddOrReplaceBrindellModel(const ModelInfo& facts) override;
  // Adds an entry whose client was built elsewhere (a test's scripted
  // model), or replaces the entry of the same name.
  void AddModel(GroupedModelWithInfo entry);
  void DeleteBrindellModelByName(std::string_view name) override;
  std::size_t SyncedModelCount() const override;

  // The program's folders from which the clients built from now on may read
  // local image files named in messages.
  void SetLocalImageRoots(std::vector<std::filesystem::path> roots);
  // Where the program's own API is served at the moment of asking, for the
  // clients built from now on: every synced entry points at that API, and
  // its client asks this at each call, so a moved server is followed.
  void SetLocalAPIAddress(std::function<std::string()> address);

 private:
  mutable std::shared_mutex mu_;  // guards entries_, image_roots_ and local_api_
  std::vector<GroupedModelWithInfo> entries_;
  std::vector<std::filesystem::path> image_roots_;
  std::function<std::string()> local_api_;
};

// The alias of a model name: lower case, spaces removed, quantisation and
// bit-width suffixes cut off; "" when there is none.
std::string normalizeModelAlias(std::string_view name);

}  // namespace brindell::agent::models
