// Support for NPU chat models served by Microsoft Foundry Local, an outside
// service driven through its "foundry" command line and answering on a local
// port. It finds the command and the service's port, and caches the
// versioned model ids of "foundry cache list" and the model metadata of the
// service's list, for the chat forwarding of the HTTP API. The kind is never
// registered; where no Foundry command exists it reports itself uninstalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/chat_rewrite.h"
#include "runtime/contract/types.h"

namespace brindell::net {
class Client;
}  // namespace brindell::net

namespace brindell::runtime::foundry_local {

// One entry of the service's "/foundry/list".
struct foundryModelInfo {
  std::string name;  // may carry ":" and a version
  std::string displayName;
  std::int64_t fileSizeMb = 0;
  std::string alias;
  std::string version;
  std::int64_t maxOutputTokens = 0;
};

struct foundryModelMetadata {
  std::int64_t FileSizeBytes = 0;
  int MaxOutputTokens = 0;
};

struct FoundryLocalOptions {
  // The foundry command. Empty: the per-user install location under the
  // LOCALAPPDATA folder when the system has one, else the bare name "foundry".
  std::filesystem::path command;
  // Whether a bare "foundry" is looked up on PATH. Off where the product does
  // not exist, so that an unrelated program of that name is never run.
  bool search_path = false;
  // The detected NPU vendor when an NPU the NPU runtime supports is present; unset: none.
  std::function<std::string()> npu_vendor;
  // Used for the service's HTTP routes; nullptr: a client of its own.
  std::shared_ptr<net::Client> client;
};

class FoundryLocalRuntime : public BaseRuntime, public ChatRewrite {
 public:
  FoundryLocalRuntime(BaseRuntimeArgs args, FoundryLocalOptions options = {});
  ~FoundryLocalRuntime() override;

  // The model's maximum output tokens from the service's list; 0 when unknown.
  int GetMaxOutputTokens(const base::Context& ctx, const ModelInfo& model);
  // The model's Foundry id with its cached version ("id:version"), or the bare id.
  std::string getFoundryModelIDWithVersionFromInfo(const base::Context& ctx, const ModelInfo& model);

  // The chat body names the model by its Foundry id with version, and its
  // output is capped by the service's list (chat_rewrite.h).
  bool RewriteChatBeforeImages(const base::Context& ctx, base::Json& body, const std::string& requested_model,
                               const ModelInfo& model) override;

  // "installed" when the command works one of four ways, else "uninstalled".
  void CheckInstallationStatus() override;

  // The command path the install check starts from (forward slashes).
  std::string getFoundryCommand() const;
  bool isFoundryCommandAvailable(const base::Context& ctx);
  bool isServiceStarting();
  // The service's endpoint ("http://localhost:<port>") and port.
  base::Result<std::pair<std::string, int>> getServiceEndpoint(const base::Context& ctx);
  // Finds a service started outside this runtime and marks it running.
  base::Result<std::pair<std::string, int>> detectAndSyncExternalService(const base::Context& ctx);
  std::string foundryNPUVendor();
  // The model's id at Foundry: the model_id of its XPU entry for the vendor, else its name.
  std::string getFoundryModelID(const ModelInfo& model);
  base::Status refreshModelVersionCache(const base::Context& ctx);
  // Fresh for 300 s; a failure is retried only after 60 s.
  base::Status ensureModelVersionCache(const base::Context& ctx);
  std::string getFoundryModelIDWithVersion(const base::Context& ctx, const std::string& id);
  base::Status refreshFoundryModelMetadataCache(const base::Context& ctx);
  std::optional<foundryModelMetadata> getMetadataFromCache(const base::Context& ctx, const std::string& name);

  // "starting", "running", "stopped", or empty before anything is known.
  std::string serviceStatus();
  void setServiceStatus(std::string status);
  // True iff the last version-cache output looked unfinished or the last refresh failed.
  bool modelVersionCacheUnstable();

 private:
  using Clock = std::chrono::steady_clock;

  // The first of the four ways to the command that works; empty when none does.
  std::filesystem::path resolveFoundryCommand(const base::Context& ctx);
  base::Result<std::string> runFoundry(const base::Context& ctx, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout, std::string* output);
  base::Result<int> servicePort(const base::Context& ctx, bool external);
  void recordVersionCacheFailure(const std::string& message);
  void recordMetadataFailure();

  FoundryLocalOptions options_;
  std::shared_ptr<net::Client> client_;

  std::mutex status_mu_;  // guards service_status_
  std::string service_status_;

  std::shared_mutex version_cache_mu_;  // guards the five version-cache fields
  std::map<std::string, std::string> model_version_cache_;
  std::optional<Clock::time_point> model_version_cache_time_;
  std::optional<Clock::time_point> model_version_cache_fail_at_;
  std::string model_version_cache_fail_msg_;
  bool model_version_cache_unstable_ = false;

  std::shared_mutex metadata_cache_mu_;  // guards the three metadata-cache fields
  std::map<std::string, foundryModelMetadata> metadata_cache_;
  bool metadata_cache_init_ = false;
  std::optional<Clock::time_point> metadata_cache_fail_at_;
};

// The key a Foundry id is cached under: trimmed, a trailing ":<integer>"
// version cut off, lower case.
std::string FoundryModelCacheKey(std::string_view id);
// Parses the JSON list of "/foundry/list".
base::Result<std::vector<foundryModelInfo>> ParseFoundryModelList(const std::string& body);

}  // namespace brindell::runtime::foundry_local
