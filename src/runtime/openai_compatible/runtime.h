// The "openai-compatible" kind: chat models behind a remote OpenAI-compatible
// endpoint, shown as installed, running models; it launches no process. The
// parameter helpers here (reading, validating, masking, key storage) are
// shared with the free cloud-model kind and the NPU runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"
#include "config/openrouter.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/types.h"
#include "runtime/endpoint.h"
#include "runtime/server/start_roles.h"

namespace brindell::platform {
class Keyring;
}  // namespace brindell::platform

namespace brindell::runtime::openai_compatible {

// The version, and the only installed version, of every process-less kind.
inline constexpr std::string_view kBuiltinVersion = "builtin";

// The endpoint helpers of the runtime base (runtime/endpoint.h), under the
// names the cloud kinds use.
using runtime::CheckEndpointTransport;
using runtime::EndpointAPIKeyAccount;
using runtime::EndpointURL;
using runtime::IsLoopbackHost;
using runtime::kEndpointKeyringService;
using runtime::ParseEndpointURL;

// The value under key as trimmed text: empty for an absent map or key or a
// null value; other values in their JSON text form.
std::string parameterString(const base::Json& parameters, std::string_view key);
// The first entry that is not blank, trimmed; empty when none is.
std::string firstNonEmptyString(const std::vector<std::string>& values);
// An integer parameter: integers as they are, floats truncated, texts such as
// "128k", "1.5m" or "32768" when they parse and are positive; nullopt otherwise.
std::optional<std::int64_t> parameterInt(const base::Json& parameters, std::string_view key);
// The first of the context keys ("context_size", "context_window", ...) that
// reads as a positive integer; 0 when none does.
int openAICompatibleContextSize(const base::Json& parameters);

// True iff a parameter under this key holds a credential shown only masked:
// "api_key", "apikey", "authorization", "token", keys ending in "_api_key",
// keys containing "secret" or "password", and access tokens ("access_token",
// "auth_token", "hf_token", ...). Vocabulary tokens ("eos_token") and
// "tokenizer" are not credentials. Compared ignoring case; "-" counts as "_".
bool IsSecretParameterKey(std::string_view key);

// A copy of parameters fit to leave the process: "api_key" (any case) and
// "api_key_ref" become "api_key_configured"; other credentials are masked
// with config::MaskSecret; OpenRouter entries without a key of their own get
// "api_key_configured" and "api_key_source" from openrouter (the runtime's
// RuntimeDeps::openrouter_settings), left out when it fails or is empty. An
// absent map gives an empty object.
base::Json sanitizedOpenAICompatibleParameters(const base::Json& parameters,
                                               const OpenRouterSettingsSource& openrouter);

// The entry's endpoint is usable: "base_url" and "model_id" present, the URL
// http or https with a host, and a key sent over plain http only to a
// loopback host. Reads the manifest's parameters, else the record's.
base::Status validateOpenAICompatibleModelInfo(const ModelInfo& model);

// Moves a plain "api_key" of parameters into keyring under the model's
// account and leaves "api_key_ref" in its place; a blank key is only
// dropped. Returns the parameters to write into the manifest.
base::Result<base::Json> StoreEndpointAPIKey(platform::Keyring& keyring, std::string_view model_name,
                                             base::Json parameters);
// The key the forwarding code sends for the model: a plain "api_key" of the
// parameters, else the secret "api_key_ref" names in keyring, else empty. A
// reference to any account but the model's own is refused; a missing keyring
// entry is empty; another keyring failure is an error.
base::Result<std::string> ResolveEndpointAPIKey(platform::Keyring* keyring, std::string_view model_name,
                                                const base::Json& parameters);

// The record as an endpoint model leaves the runtime: installed, cloud,
// running under engine, parameters masked. start/health are the runtime's
// times (now when zero); openrouter as for sanitizedOpenAICompatibleParameters.
ModelInfo normalizeOpenAICompatibleModelInfo(const ModelInfo& info, base::Time start, base::Time health,
                                             const OpenRouterSettingsSource& openrouter);

// The process-less kinds report the version "builtin" as installed and current.
void FillBuiltinRuntimeInfo(RuntimeInfo& info);

class OpenAICompatibleRuntime : public BaseRuntime, public RemoteStartRole {
 public:
  using BaseRuntime::BaseRuntime;

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  // Validates the entry; the port and options are not used.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // Stopping one endpoint model leaves the kind running.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  base::Status CheckHealth() override;
  void CheckInstallationStatus() override;
  RuntimeInfo GetInfo() override;
  // The base's catalogue, every entry normalised; the installed filter keeps every entry.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;
  base::Result<ModelInfo> GetModelInfo(const std::string& name) override;
};

// The registry's builder for the kind.
RuntimeBuilder OpenAICompatibleRuntimeBuilder();

}  // namespace brindell::runtime::openai_compatible
