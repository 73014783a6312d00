// How an imported model looks to the rest of the system: the model manifest
// the import saves among the external manifests, and the runtime model record
// the llama.cpp or openai-compatible runtime lists, launches and reports as
// its own. Two kinds: a local GGUF file that stays where it is
// ("import_source" "gguf") and a remote OpenAI-compatible endpoint
// ("import_source" "openai-compatible"). Also the checks of import requests.
// Pure apart from reading file status, probing GGUF headers and reading an
// endpoint's key from the credential store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"
#include "manager/localmodel/registry.h"
#include "manifest/records.h"
#include "runtime/contract/types.h"

namespace brindell::platform {
class Keyring;
}  // namespace brindell::platform

namespace brindell::manager::localmodel {

// The service of the credential store that keeps endpoint keys, one entry
// per model name (EndpointKeyAccount).
inline constexpr const char* kCredentialService = "Brindell";
std::string EndpointKeyAccount(std::string_view model_name);

// The input of the endpoint builders.
struct OpenAICompatibleImportRequest {
  std::string Name;
  std::string ModelID;
  std::string BaseURL;
  std::string APIKey;
  std::string Type;
  LocalizedText DisplayName;
  LocalizedText Description;
  std::int64_t ContextSize = 0;
  base::Json ReasoningControl;
};

// existing are the names already listed; a clash ignores case.
base::Status ValidateImportedModelRequest(std::string_view name, std::string_view type, std::string_view main_path,
                                          std::string_view mmproj_path, std::string_view dflash_path,
                                          const std::vector<std::string>& existing);
// Also refuses a key that would travel over plain http to a host that is not loopback.
base::Status ValidateOpenAICompatibleRequest(const std::vector<std::string>& existing,
                                             const OpenAICompatibleImportRequest& req);

// The manifest saved for an imported GGUF model, for this platform.
manifest::ModelManifest BuildSyntheticManifest(Record r);
// The manifest saved for an endpoint; it says whether a key is configured
// and never holds one.
manifest::ModelManifest BuildOpenAICompatibleManifest(const OpenAICompatibleImportRequest& req);

// The registry record a saved GGUF manifest stands for; nullopt when the
// manifest is no imported GGUF model.
base::Result<std::optional<Record>> RecordFromManifest(const manifest::ModelManifest& m);
// The runtime record of an imported GGUF model; vendor is the detected GPU
// vendor. A model whose files went missing is listed with status "error".
base::Result<runtime::ModelInfo> BuildRuntimeModelInfo(Record r, std::string_view vendor);
// RecordFromManifest, then BuildRuntimeModelInfo; nullopt when not handled.
base::Result<std::optional<runtime::ModelInfo>> BuildRuntimeModelInfoFromManifest(const manifest::ModelManifest& m,
                                                                                 std::string_view vendor);
// The runtime record of an imported endpoint; nullopt when the manifest is
// none. Its key, read from keyring (may be null), goes only into the record's
// in-memory manifest, which is never serialised; its parameters say instead
// whether a key is held ("api_key_configured", whatever the manifest says)
// and where ("api_key_kept_in": "keyring" or the file's path), and
// "api_key_lost" when a key was given at import and none is held now.
base::Result<std::optional<runtime::ModelInfo>> BuildOpenAICompatibleRuntimeModelInfo(
    const manifest::ModelManifest& m, platform::Keyring* keyring);

// Internal steps, exposed for their tests.
base::Json manifestParameters(const Record& r);
std::string paramString(const base::Json& params, std::string_view key);
LocalizedText ensureDisplayName(const LocalizedText& given, std::string_view name);
LocalizedText ensureDescription(const LocalizedText& given, std::string_view zh, std::string_view en);
// An imported file's display name: the name typed at import, whatever its
// metadata or an older saved record calls it.
LocalizedText ensureImportedDisplayName(const Record& r);

}  // namespace brindell::manager::localmodel
