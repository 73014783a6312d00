// The "brindell_free" kind: the chat models of one remote OpenAI-compatible
// service that the application uses free of charge, read from the service's
// "/v1/models" when the runtime starts. It launches no process and is never
// enabled; callers reach it only by name.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/types.h"
#include "runtime/server/start_roles.h"

namespace brindell::net {
class Client;
}  // namespace brindell::net

namespace brindell::platform {
class Keyring;
}  // namespace brindell::platform

namespace brindell::runtime::free_cloud {

// Prefix of every model name of the kind.
inline constexpr std::string_view kBrindellFreeModelPrefix = "brindell_free:";
// The credential-store entry of the service's key (service openai_compatible::kEndpointKeyringService).
inline constexpr const char* kBrindellFreeKeyringAccount = "brindell_free_api_key";

// Where the service is: both are settings of the deployment; none is built in.
struct BrindellFreeSettings {
  std::string base_url;  // scheme, host and port; empty: the kind has no models
  std::string api_key;   // bearer key; empty: no Authorization header
};

class BrindellFreeRuntime : public BaseRuntime, public RemoteStartRole {
 public:
  // client is used for the model list; nullptr makes one with a 30 s time-out.
  BrindellFreeRuntime(BaseRuntimeArgs args, BrindellFreeSettings settings, std::shared_ptr<net::Client> client = {});
  ~BrindellFreeRuntime() override;

  bool IsEnabled() override;
  // Marks the runtime running, then fetches the model list; a failed fetch
  // is only logged and keeps the previous list.
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  base::Status CheckHealth() override;
  void CheckInstallationStatus() override;
  RuntimeInfo GetInfo() override;
  // The fetched models passing filter, normalised and sorted by name; never fails.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;
  // The model of exactly that name; "Model Not Exists" otherwise.
  base::Result<ModelInfo> GetModelInfo(const std::string& name) override;

  // Fetches GET <base_url>/v1/models and replaces the model list; on any
  // failure the list stays as it was.
  base::Status refreshRemoteModels(const base::Context& ctx);

 private:
  ModelInfo buildModelInfo(const std::string& id, const std::string& base_url, const std::string& key,
                           const RunTimes& times) const;
  ModelInfo normalize(const ModelInfo& m, const RunTimes& times) const;

  std::string base_url_;
  std::string api_key_;  // never logged
  std::shared_ptr<net::Client> client_;

  std::shared_mutex mu_;  // guards models_
  std::vector<ModelInfo> models_;
};

// The settings read from the deployment: base_url as given, the key from the
// credential store (empty when it holds none or cannot be read).
BrindellFreeSettings BrindellFreeSettingsFromKeyring(platform::Keyring* keyring, std::string base_url);

// The registry's builder for the kind with these settings.
RuntimeBuilder BrindellFreeRuntimeBuilder(BrindellFreeSettings settings);

}  // namespace brindell::runtime::free_cloud
