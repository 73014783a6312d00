// Imported models: a GGUF file on the disk or an OpenAI-compatible endpoint
// becomes a model of the llama.cpp or openai-compatible runtime. The registry
// and the saved manifests are the persistent state; every refresh rebuilds
// the runtimes' imported tables and catalogue entries from them.
#include "manager/local_model.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "manager/localmodel/bridge.h"
#include "manager/localmodel/registry.h"
#include "platform/keyring.h"
#include "runtime/options/reasoning.h"

namespace brindell::manager {

namespace {

constexpr const char* kLlamaCpp = "llama.cpp";
// Doubles as the import_source value that marks a saved manifest as an endpoint.
constexpr const char* kOpenAICompatible = "openai-compatible";

// A value GetString doesn't deliver becomes an empty string, so the request can't tell a missing
// field from an empty one.
std::string StringOf(const base::Json& j, const char* key) {
  auto v = base::GetString(j, key);
  return v ? *v : std::string();
}

// The map orders by bytes, which puts "Zeta" before "alpha"; this gives "alpha", "Zeta". Names
// that differ only in case keep the map's order, so the result is the same on each refresh.
std::vector<runtime::ModelInfo> SortedByLowerName(const std::map<std::string, runtime::ModelInfo>& table) {
  std::vector<runtime::ModelInfo> out;
  out.reserve(table.size());
  for (const auto& [name, m] : table) out.push_back(m);
  std::stable_sort(out.begin(), out.end(), [](const runtime::ModelInfo& a, const runtime::ModelInfo& b) {
    return base::ToLowerASCII(a.Name) < base::ToLowerASCII(b.Name);
  });
  return out;
}

// Either mark is enough: an origin of "imported" in whatever case, or a non-empty import_source.
bool IsImportedManifest(const manifest::ModelManifest& m) {
  if (!m.parameters.is_object()) return false;
  return base::EqualFold(localmodel::paramString(m.parameters, "origin"), "imported") ||
         !localmodel::paramString(m.parameters, "import_source").empty();
}

}  // namespace

void from_json(const base::Json& j, ImportLocalModelRequest& v) {
  // Reset first, so a reused struct keeps nothing from an earlier request. JSON that is no object
  // leaves the defaults, and judging the fields is left to the import's validators.
  v = ImportLocalModelRequest{};
  if (!j.is_object()) return;
  v.Source = StringOf(j, "source");
  v.Name = StringOf(j, "name");
  v.Type = StringOf(j, "type");
  v.MainGGUFPath = StringOf(j, "main_gguf_path");
  v.MMProjPath = StringOf(j, "mmproj_path");
  v.DFlashPath = StringOf(j, "dflash_path");
  v.ModelID = StringOf(j, "model_id");
  v.BaseURL = StringOf(j, "base_url");
  v.APIKey = StringOf(j, "api_key");
  if (auto n = base::GetInt(j, "context_size")) v.ContextSize = *n;
  if (auto it = j.find("reasoning_control"); it != j.end() && it->is_object()) v.ReasoningControl = *it;
}

// Keeps plain pointers to the context, the lookup and the agent list, so all three must outlive
// this store.
ImportedModelStore::ImportedModelStore(ManagerContext& ctx, ModelLookup& lookup, AgentModelList& agent_models,
                                       StopIfRunningFunc stop_if_running)
    : ctx_(&ctx), lookup_(&lookup), agent_models_(&agent_models), stop_if_running_(std::move(stop_if_running)) {}

// Null until SetRegistry supplies one. GGUF imports are refused without a registry, while endpoint
// imports and the saved manifests work without it.
const std::shared_ptr<localmodel::Registry>& ImportedModelStore::LocalModels() const { return imported_.local_models_; }

void ImportedModelStore::SetRegistry(std::shared_ptr<localmodel::Registry> registry) {
  imported_.local_models_ = std::move(registry);
}

namespace {

// The credential store start-up chose; null: none, and keys are not stored.
platform::Keyring* credentialStore(ManagerContext& ctx, ImportedModels&) { return ctx.options_.keyring; }

}  // namespace

// Only inspects the file and stores nothing. A GGUF import runs the same probe again on the path
// it is given.
base::Result<localmodel::ProbeResult> ImportedModelStore::ProbeLocalModel(const std::string& path) {
  return localmodel::ProbeLocalModel(path);
}

namespace {

std::vector<std::string> existingModelNames(ModelLookup& lookup) {
  std::vector<std::string> names;
  auto listed = lookup.ListModels(runtime::ModelFilter{});
  if (!listed) return names;
  names.reserve(listed->size());
  for (const auto& m : *listed) names.push_back(m.Name);
  return names;
}

}  // namespace

namespace {

// Refuses a name whose manifest file would replace another model's.
base::Status checkManifestFileFree(ManagerContext& ctx, const std::string& name) {
  // Names that differ only in characters the file name replaces share a
  // file; the second import must not replace the first one's manifest.
  auto found = ctx.manifest_loader_.loadExternalModelManifestByID(name);
  // When the saved manifests can't be read, nobody knows whether the file is free, so the import
  // is refused as well.
  if (!found) return base::WrapErr(found.error(), "model name {} cannot be saved: {}", name);
  if (found->found) {
    // Carries the conflict code, so callers can tell a clash of names from other refusals.
    return base::Err(base::Error(
        fmt::format("model name {} clashes with the saved manifest of model {}", name, found->manifest.name),
        std::string(base::kRequestConflictCode)));
  }
  return base::Ok();
}

// A refusal of the import request by its checks: every one of them judges
// what the caller sent, so an error not marked more closely (a clash, a
// missing file) is their mistake all the same.
base::Error RefusedImport(const base::Error& err) {
  return base::ClientFaultStatus(err) != 0 ? err : base::AsClientFault(err);
}

}  // namespace

// Validates, probes and checks the manifest file before the first write, so a refused request
// leaves nothing behind. Then it adds the registry record, saves the manifest and rebuilds what
// depends on them.
base::Result<runtime::ModelInfo> ImportedModelStore::importGGUFModel(const ImportLocalModelRequest& req) {
  ManagerContext& ctx = *ctx_;
  ImportedModels& imported = imported_;
  if (!imported.local_models_) return base::Err("local model registry not ready");
  if (auto st = localmodel::ValidateImportedModelRequest(req.Name, req.Type, req.MainGGUFPath, req.MMProjPath,
                                                         req.DFlashPath, existingModelNames(*lookup_));
      !st) {
    return tl::unexpected(RefusedImport(st.error()));
  }
  // A file that is no readable GGUF model is the caller's.
  auto probe = localmodel::ProbeLocalModel(req.MainGGUFPath);
  if (!probe) return tl::unexpected(RefusedImport(probe.error()));
  // The record, the manifest and the file check all use this trimmed name.
  const std::string name = base::TrimmedCopy(req.Name);
  if (auto st = checkManifestFileFree(ctx, name); !st) return tl::unexpected(st.error());

  localmodel::Record rec;
  rec.Name = name;
  rec.Type = req.Type;
  rec.Runtime = kLlamaCpp;
  rec.MainGGUFPath = req.MainGGUFPath;
  rec.MMProjPath = req.MMProjPath;
  rec.DFlashPath = req.DFlashPath;
  rec.DisplayName = probe->DisplayName;
  rec.Description = probe->Description;
  rec.DetectedParameters = probe->DetectedParameters;
  // Overrides what the probe detected only when the request's value can be normalized; otherwise
  // the detected parameters stay as they are.
  if (auto control = runtime::NormalizeReasoningControl(req.ReasoningControl)) {
    rec.DetectedParameters["reasoning_control"] = *control;
  }
  // The first lasting change. A failure here needs no undoing, while a failure of the manifest
  // save below has to take this record out again.
  if (auto st = imported.local_models_->Add(rec); !st) return tl::unexpected(st.error());

  // The manifest carries what the registry stored, a filled-in size included.
  localmodel::Record stored;
  imported.local_models_->GetByName(name, &stored);
  if (auto st = ctx.manifest_loader_.SaveExternalModelManifest(stored.Name, localmodel::BuildSyntheticManifest(stored));
      !st) {
    // Roll back: the name is free again and nothing appears at the next refresh.
    if (auto undone = imported.local_models_->Delete(stored.Name); !undone && ctx.log_) {
      ctx.log_->Error("roll back of a failed import failed", {{"model", stored.Name}, {"error", undone.error().message()}});
    }
    return tl::unexpected(st.error());
  }
  // The order matters: cached manifests are dropped first, then the runtime tables and catalogue
  // entries are rebuilt, then the agent list is synced. The look-up at the end can then answer for
  // the new model.
  lookup_->InvalidateModelManifests();
  refreshImportedRuntimeModels();
  agent_models_->SyncAGUILocalModels();
  return lookup_->GetModelInfo(stored.Name);
}

// Endpoints don't enter the registry: the saved manifest is their record, and the key goes to the
// credential store.
base::Result<runtime::ModelInfo> ImportedModelStore::importOpenAICompatibleModel(const ImportLocalModelRequest& req) {
  ManagerContext& ctx = *ctx_;
  ImportedModels& imported = imported_;
  localmodel::OpenAICompatibleImportRequest r;
  r.Name = req.Name;
  r.ModelID = req.ModelID;
  r.BaseURL = req.BaseURL;
  r.APIKey = req.APIKey;
  r.Type = req.Type.empty() ? std::string(manifest::kModelTypeTextGeneration) : req.Type;
  r.ContextSize = req.ContextSize;
  r.ReasoningControl = req.ReasoningControl;
  if (auto st = localmodel::ValidateOpenAICompatibleRequest(existingModelNames(*lookup_), r); !st) {
    return tl::unexpected(RefusedImport(st.error()));
  }
  const std::string name = base::TrimmedCopy(r.Name);
  if (auto st = checkManifestFileFree(ctx, name); !st) return tl::unexpected(st.error());
  const std::string key = base::TrimmedCopy(r.APIKey);
  // Stays null when no key was sent. The roll back below uses that to know whether there is a
  // stored key to delete.
  platform::Keyring* keyring = key.empty() ? nullptr : credentialStore(ctx, imported);
  const std::string account = localmodel::EndpointKeyAccount(name);
  if (!key.empty()) {
    // Refuses the import instead of saving an endpoint whose key would be missing.
    if (keyring == nullptr) return base::Err("no credential store for the api_key of {}", name);
    // The key is stored before the manifest, so a saved manifest doesn't appear without its key;
    // if the save fails, the key is deleted again.
    if (auto st = keyring->Set(localmodel::kCredentialService, account, key); !st) {
      return base::WrapErr(st.error(), "store api_key of {}: {}", name);
    }
  }
  manifest::ModelManifest m = localmodel::BuildOpenAICompatibleManifest(r);
  if (auto st = ctx.manifest_loader_.SaveExternalModelManifest(m.name, m); !st) {
    // The result is ignored because the failed save is the error the caller needs to see.
    if (keyring != nullptr) (void)keyring->Delete(localmodel::kCredentialService, account);
    return tl::unexpected(st.error());
  }
  lookup_->InvalidateModelManifests();
  refreshImportedRuntimeModels();
  agent_models_->SyncAGUILocalModels();
  return lookup_->GetModelInfo(m.name);
}

base::Result<runtime::ModelInfo> ImportedModelStore::ImportLocalModel(const ImportLocalModelRequest& req) {
  // Case and outer spaces don't count: " OpenAI " is read as "openai". An empty source means a
  // GGUF file.
  const std::string source = base::ToLowerASCII(base::TrimSpace(req.Source));
  if (source.empty() || source == "gguf" || source == "local" || source == "local-gguf") {
    return importGGUFModel(req);
  }
  if (source == "cloud" || source == "openai" || source == "openai-compatible") {
    return importOpenAICompatibleModel(req);
  }
  return base::Err(base::AsClientFault(base::Error(fmt::format("unsupported model import source: {}", req.Source))));
}

namespace {

// Two levels of result: an error means the manifests couldn't be listed, an empty optional means
// none matches. Names are compared without case or outer spaces, and a manifest without an import
// mark is passed over even when its name fits.
base::Result<std::optional<manifest::ModelManifest>> importedExternalModelManifest(ManagerContext& ctx,
                                                                                   const std::string& name) {
  auto listed = ctx.manifest_loader_.ListExternalModelManifests();
  if (!listed) return tl::unexpected(listed.error());
  const std::string_view want = base::TrimSpace(name);
  for (auto& m : *listed) {
    if (base::EqualFold(base::TrimSpace(m.name), want) && IsImportedManifest(m)) {
      return std::optional<manifest::ModelManifest>(std::move(m));
    }
  }
  return std::optional<manifest::ModelManifest>();
}

}  // namespace

bool ImportedModelStore::IsImportedModel(const std::string& name) {
  // The registry is asked first, which spares reading the manifests; null is passed because only
  // the existence matters. If the manifests can't be listed, the answer is false.
  if (imported_.local_models_ && imported_.local_models_->GetByName(name, nullptr)) return true;
  auto found = importedExternalModelManifest(*ctx_, name);
  return found && found->has_value();
}

// A model may be known to the registry, to the saved manifests or to both. Removal looks in both
// places first, then stops the model, deletes what it found and rebuilds the tables.
base::Status ImportedModelStore::RemoveImportedLocalModel(const std::string& name) {
  localmodel::Record rec;
  const bool in_registry = imported_.local_models_ && imported_.local_models_->GetByName(name, &rec);
  auto external = importedExternalModelManifest(*ctx_, name);
  // A failed listing ends the removal before anything is stopped or deleted.
  if (!external) return tl::unexpected(external.error());
  if (!in_registry && !*external) {
    return base::Err(base::Error(fmt::format("imported local model not found: {}", name),
                                 std::string(base::kRequestNotFoundCode)));
  }
  // Every store is addressed by the name the model was saved under.
  const std::string stored = *external ? (*external)->name : rec.Name;

  // Stopping comes before deleting: if the model can't be stopped, its record, manifest and key
  // all stay.
  if (auto st = stop_if_running_(stored); !st) return st;
  bool removed = false;
  if (in_registry) {
    // Uses the registry's own spelling of the name, which may differ in case from the manifest's.
    auto deleted = imported_.local_models_->Delete(rec.Name);
    if (!deleted) return tl::unexpected(deleted.error());
    removed = *deleted;
  }
  auto deleted = ctx_->manifest_loader_.DeleteExternalModelManifestByName(stored);
  if (!deleted) return tl::unexpected(deleted.error());
  // One successful deletion is enough, since a model need not be in both stores.
  removed = removed || *deleted;
  if (*external && base::EqualFold(localmodel::paramString((*external)->parameters, "import_source"),
                                   kOpenAICompatible)) {
    // Only endpoints have a key. One imported without a key has no entry, so "not found" passes
    // silently; other errors are only logged, because the model's manifest has already been
    // handled.
    if (platform::Keyring* keyring = credentialStore(*ctx_, imported_)) {
      auto st = keyring->Delete(localmodel::kCredentialService, localmodel::EndpointKeyAccount(stored));
      if (!st && !base::Is(st.error(), platform::kKeyringNotFoundCode) && ctx_->log_) {
        ctx_->log_->Warn("delete imported model api key failed", {{"model", stored}, {"error", st.error().message()}});
      }
    }
  }
  // Reached when neither store deleted anything although the model was found above, for example
  // because it was removed in between.
  if (!removed) return base::Err("failed to remove imported local model: {}", name);
  lookup_->InvalidateModelManifests();
  refreshImportedRuntimeModels();
  agent_models_->RemoveSingleAGUILocalModel(stored);
  agent_models_->SyncAGUILocalModels();
  return base::Ok();
}

namespace {

// Moves a key saved in an endpoint's manifest into the credential store.
void moveEndpointKeyToKeyring(ManagerContext& ctx, ImportedModels& imported, manifest::ModelManifest& m) {
  if (!m.parameters.is_object()) return;
  std::string key;
  bool has_key_field = false;
  for (const auto& [k, v] : m.parameters.items()) {
    // Field names match in whatever case, and the first non-empty value wins: "API_KEY" set to ""
    // beside "api_key" set to "k" yields "k".
    if (!base::EqualFoldASCII(k, "api_key")) continue;
    has_key_field = true;
    if (key.empty()) key = localmodel::paramString(m.parameters, k);
  }
  if (!has_key_field) return;
  // Only the file that belongs to this name is rewritten.
  auto owner = ctx.manifest_loader_.loadExternalModelManifestByID(m.name);
  // Names can share a manifest file, so the file found for this name may hold another model. The
  // exact name must match, or the save below would replace that model's manifest.
  if (!owner || !owner->found || owner->manifest.name != m.name) {
    if (ctx.log_) ctx.log_->Warn("endpoint api key left in a manifest that is not the model's own file", {{"model", m.name}});
    return;
  }
  if (!key.empty()) {
    platform::Keyring* keyring = credentialStore(ctx, imported);
    // Without a credential store the manifest stays as it is, and the next refresh tries again.
    if (keyring == nullptr) return;
    // The key is stored before the manifest is rewritten. A failure between the two leaves it in
    // both places, so it is not lost.
    if (auto st = keyring->Set(localmodel::kCredentialService, localmodel::EndpointKeyAccount(m.name), key); !st) {
      if (ctx.log_) ctx.log_->Warn("move endpoint api key to the credential store failed", {{"model", m.name}, {"error", st.error().message()}});
      return;
    }
  }
  // Works on a copy; the caller's manifest changes only after the save has succeeded, so memory
  // and disk stay in step.
  manifest::ModelManifest cleaned = m;
  for (auto it = cleaned.parameters.begin(); it != cleaned.parameters.end();) {
    // erase returns the iterator after the removed field, which is why the loop header has no
    // increment of its own.
    it = base::EqualFoldASCII(it.key(), "api_key") ? cleaned.parameters.erase(it) : std::next(it);
  }
  // Records whether a key existed. A field that was present but empty is removed too, and the flag
  // becomes false.
  cleaned.parameters["api_key_configured"] = !key.empty();
  if (auto st = ctx.manifest_loader_.SaveExternalModelManifest(m.name, cleaned); !st) {
    if (ctx.log_) ctx.log_->Warn("rewrite endpoint manifest without its api key failed", {{"model", m.name}, {"error", st.error().message()}});
    return;
  }
  m = std::move(cleaned);
}

}  // namespace

void ImportedModelStore::refreshImportedRuntimeModels() {
  // Held for the whole rebuild: refreshes run one after another, so an older one can't finish late
  // and put back outdated tables. Code called from here must not start another refresh.
  std::lock_guard refresh(imported_.imported_refresh_mu_);
  std::map<std::string, runtime::ModelInfo> gguf;
  std::map<std::string, runtime::ModelInfo> endpoints;
  const std::string vendor = ctx_->DetectVendor();

  auto listed = ctx_->manifest_loader_.ListExternalModelManifests();
  // A failed listing doesn't end the refresh; the registry's records can still fill the GGUF
  // table.
  if (!listed) {
    if (ctx_->log_) ctx_->log_->Warn("list external model manifests failed", {{"error", listed.error().message()}});
  } else {
    for (auto& m : *listed) {
      // Three outcomes: a value is a GGUF model and settles this manifest, an empty result means
      // it is not one, and an error is logged. After the last two the manifest is tried as an
      // endpoint.
      auto as_gguf = localmodel::BuildRuntimeModelInfoFromManifest(m, vendor);
      if (as_gguf && *as_gguf) {
        gguf.insert_or_assign((*as_gguf)->Name, std::move(**as_gguf));
        continue;
      }
      if (!as_gguf && ctx_->log_) {
        ctx_->log_->Warn("build imported GGUF model info from manifest failed",
                   {{"model", m.name}, {"error", as_gguf.error().message()}});
      }
      if (base::EqualFold(localmodel::paramString(m.parameters, "import_source"), kOpenAICompatible)) {
        // Runs before the endpoint is built, so a key still in the manifest has been moved where
        // possible and the build below sees the rewritten manifest.
        moveEndpointKeyToKeyring(*ctx_, imported_, m);
      }
      bool needs_keyring = m.parameters.is_object() &&
                           base::EqualFold(localmodel::paramString(m.parameters, "import_source"), kOpenAICompatible);
      auto as_endpoint = localmodel::BuildOpenAICompatibleRuntimeModelInfo(
          m, needs_keyring ? credentialStore(*ctx_, imported_) : nullptr);
      if (!as_endpoint) {
        if (ctx_->log_) {
          ctx_->log_->Warn("build imported OpenAI-compatible model info from manifest failed",
                     {{"model", m.name}, {"error", as_endpoint.error().message()}});
        }
        continue;
      }
      // An empty result means the manifest is no endpoint either, and it is skipped without a
      // message. A later manifest of the same name replaces the earlier one.
      if (*as_endpoint) endpoints.insert_or_assign((*as_endpoint)->Name, std::move(**as_endpoint));
    }
  }
  if (imported_.local_models_) {
    for (const auto& rec : imported_.local_models_->List()) {
      if (gguf.count(rec.Name) != 0) continue;  // the saved manifest wins
      auto built = localmodel::BuildRuntimeModelInfo(rec, vendor);
      // One record that can't be built is logged and skipped, so it doesn't hide the other models.
      if (!built) {
        if (ctx_->log_) ctx_->log_->Warn("build imported local model info failed", {{"model", rec.Name}, {"error", built.error().message()}});
        continue;
      }
      gguf.insert_or_assign(rec.Name, std::move(*built));
    }
  }

  // Both tables are handled even when empty: a registered runtime must receive an empty table, or
  // the last removed model would stay listed.
  for (const auto& [runtime_name, table] :
       {std::pair<runtime::Name, const std::map<std::string, runtime::ModelInfo>*>{kLlamaCpp, &gguf},
        {kOpenAICompatible, &endpoints}}) {
    std::vector<runtime::ModelInfo> sorted = SortedByLowerName(*table);
    std::shared_ptr<runtime::Runtime> rt;
    {
      // The lock is held only to copy the pointer. The shared pointer then keeps the runtime alive
      // while its table and catalogue entry are updated without the lock.
      std::shared_lock lock(ctx_->runtimes_mu_);
      if (auto it = ctx_->runtimes_.find(runtime_name); it != ctx_->runtimes_.end()) rt = it->second;
    }
    // A dynamic_cast of null gives null, so a runtime that isn't registered and one that takes no
    // imported models go the same way.
    auto* sink = dynamic_cast<runtime::ImportedModelRegistrySink*>(rt.get());
    if (sink != nullptr) {
      sink->SetImportedModels(sorted);
      // Follows SetImportedModels, so that the entry is refreshed from a runtime that already has
      // the new table.
      ctx_->catalog_.refreshEntry(base::Context(), runtime_name, true);
    } else if (!sorted.empty()) {
      // Listed before the runtime exists; an empty table leaves the entry to
      // the runtime's own listing once it is registered.
      ctx_->catalog_.setCachedModels(runtime_name, std::move(sorted));
    }
  }
}

}  // namespace brindell::manager
