/*
 * Presents remote OpenAI-compatible endpoints as models of a built-in runtime that counts as
 * installed. Starting a model validates its parameters and then leaves the state change to the
 * base runtime, while listings and lookups take the base's entries and rewrite them as installed,
 * running cloud models. Parameters pass through a sanitizer on that way out, so keys leave masked
 * or reduced to a configured flag. Two helpers carry the API key itself: one moves it from the
 * parameters into the keyring and leaves a reference, the other turns parameters back into a key.
 */
#include "runtime/openai_compatible/runtime.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/text/number.h"
#include "base/text/text.h"
#include "manifest/records.h"
#include "platform/keyring.h"
#include "runtime/server/start_error.h"

namespace brindell::runtime::openai_compatible {
namespace {

constexpr std::string_view kEngine = kNameOpenAICompatible;

// Order is priority: openAICompatibleContextSize takes the first key that holds a positive number.
const char* const kContextKeys[] = {"context_size",       "context_window",   "context_length",   "max_context",
                                    "max_context_tokens", "max_input_tokens", "max_prompt_tokens"};

// The value's text form: a text as it is, a whole float without fraction.
std::string ValueText(const base::Json& v) {
  // Null becomes empty text, so a null key or url counts as missing; true becomes "true" and 8
  // becomes "8".
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return base::FormatFloat(v.get<double>());
  return v.dump();
}

// The parameters validation reads: the manifest's, else the record's.
const base::Json& EntryParameters(const ModelInfo& model) {
  // One source is used whole, with no merging: a manifest with an empty parameters object still
  // hides the record's own.
  if (model.Manifest && model.Manifest->parameters.is_object()) return model.Manifest->parameters;
  return model.Parameters;
}

// Whether a key goes with requests to the entry: its own, or the OpenRouter
// key the forwarding code adds for OpenRouter entries.
bool HasKey(const base::Json& parameters) {
  if (!parameters.is_object()) return false;
  // Counts as having a key even when the parameters hold none, so validation treats the endpoint
  // as one that receives a secret.
  if (base::EqualFoldASCII(parameterString(parameters, "provider"), "openrouter")) return true;
  for (const auto& [k, v] : parameters.items()) {
    if ((base::EqualFoldASCII(k, "api_key") || k == "api_key_ref") && !base::TrimmedCopy(ValueText(v)).empty()) return true;
  }
  return false;
}

}  // namespace

// A missing key, a null and a blank text all come back as "", so callers need a single empty
// check.
std::string parameterString(const base::Json& parameters, std::string_view key) {
  if (!parameters.is_object()) return {};
  auto it = parameters.find(std::string(key));
  if (it == parameters.end()) return {};
  return base::TrimmedCopy(ValueText(*it));
}

std::string firstNonEmptyString(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    auto t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// Reads whole numbers, floats and texts with a k or m suffix, in steps of 1000: "128k" gives
// 128000 and "1.5M" gives 1500000. Numbers may be zero or negative, but a text must be above zero,
// else the result is nullopt.
std::optional<std::int64_t> parameterInt(const base::Json& parameters, std::string_view key) {
  if (!parameters.is_object()) return std::nullopt;
  auto it = parameters.find(std::string(key));
  if (it == parameters.end()) return std::nullopt;
  const base::Json& v = *it;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  auto truncate = [](double d) -> std::optional<std::int64_t> {
    if (!std::isfinite(d)) return std::nullopt;
    // Casting a double outside the int64 range is undefined, so values near the limits, about
    // 9.22e18, are clamped before the cast. In between, the fraction is cut: 2.9 gives 2.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  };
  if (v.is_number_float()) return truncate(v.get<double>());
  if (!v.is_string()) return std::nullopt;
  std::string s = base::TrimmedCopy(base::ToLowerASCII(v.get<std::string>()));
  double factor = 1;
  if (!s.empty() && s.back() == 'k') {
    factor = 1000;
    s.pop_back();
  } else if (!s.empty() && s.back() == 'm') {
    factor = 1000000;
    s.pop_back();
  }
  // Trims again because removing the suffix can expose a space, as in "8 k".
  s = base::TrimmedCopy(s);
  if (s.empty()) return std::nullopt;
  auto d = base::ParseFloat(s);
  // Written as a negated comparison so that NaN is rejected too.
  if (!d || !(*d > 0)) return std::nullopt;
  return truncate(*d * factor);
}

// Zero or unreadable values fall through to the next key: context_size 0 with context_window "32k"
// gives 32000. Values too large for int become INT_MAX, and 0 means that no size is known.
int openAICompatibleContextSize(const base::Json& parameters) {
  for (const char* key : kContextKeys) {
    auto n = parameterInt(parameters, key);
    if (n && *n > 0) return *n > INT_MAX ? INT_MAX : static_cast<int>(*n);
  }
  return 0;
}

bool IsSecretParameterKey(std::string_view key) {
  // Case and dashes are evened out first, so "X-Api-Key" becomes "x_api_key" and matches the
  // "_api_key" suffix.
  std::string k = base::ToLowerASCII(key);
  for (char& c : k) {
    if (c == '-') c = '_';
  }
  if (k == "api_key" || k == "apikey" || k == "authorization" || k == "token") return true;
  if (base::HasSuffix(k, "_api_key") || k.find("secret") != std::string::npos ||
      k.find("password") != std::string::npos) {
    return true;
  }
  // Only tokens that grant access are credentials; a model's vocabulary
  // tokens ("eos_token", "bos_token") and "tokenizer" are ordinary settings.
  for (std::string_view word : {"access_token", "auth_token", "api_token", "bearer_token", "refresh_token",
                                "session_token", "id_token", "hf_token"}) {
    // The underscore before the word makes the suffix start at a word boundary: "my_hf_token"
    // matches, "myhf_token" does not.
    if (k == word || base::HasSuffix(k, std::string("_") + std::string(word))) return true;
  }
  return false;
}

base::Json sanitizedOpenAICompatibleParameters(const base::Json& parameters,
                                               const OpenRouterSettingsSource& openrouter) {
  base::Json out = base::Json::object();
  if (!parameters.is_object()) return out;
  bool key_seen = false;
  bool key_configured = false;
  for (const auto& [k, v] : parameters.items()) {
    // Key and reference are both dropped, even masked; only whether one of them was non-blank
    // survives. This must come before the secret check, which would otherwise keep a masked
    // api_key.
    if (base::EqualFoldASCII(k, "api_key") || k == "api_key_ref") {
      key_seen = true;
      key_configured = key_configured || !base::TrimmedCopy(ValueText(v)).empty();
      continue;
    }
    if (IsSecretParameterKey(k) && !v.is_null()) {
      out[k] = config::MaskSecret(ValueText(v));
      continue;
    }
    out[k] = v;
  }
  if (key_seen) out["api_key_configured"] = key_configured;
  // Settings are asked only when the entry says nothing about a key itself; an entry with a blank
  // api_key already reports false. Without a source, or when it returns false, both fields stay
  // absent.
  if (base::EqualFoldASCII(parameterString(parameters, "provider"), "openrouter") &&
      !out.contains("api_key_configured")) {
    config::OpenRouterSettings settings;
    if (openrouter && openrouter(&settings)) {
      out["api_key_configured"] = settings.APIKeyConfigured;
      out["api_key_source"] = settings.UsingDefaultAPIKey ? "default" : "user";
    }
  }
  return out;
}

base::Status validateOpenAICompatibleModelInfo(const ModelInfo& model) {
  const base::Json& params = EntryParameters(model);
  std::string base_url = parameterString(params, "base_url");
  std::string model_id = parameterString(params, "model_id");
  if (base_url.empty() || model_id.empty()) {
    return base::Err("openai-compatible model {} missing base_url or model_id", model.Name);
  }
  std::string who = "openai-compatible model " + model.Name;
  // HasKey gets the raw parameters, since the sanitized ones no longer hold the key.
  return CheckEndpointTransport(who, base_url, HasKey(params));
}

// Works on its own copy and returns it only once the key is stored, so a failed keyring write
// yields an error and no parameters with a dangling reference.
base::Result<base::Json> StoreEndpointAPIKey(platform::Keyring& keyring, std::string_view model_name,
                                             base::Json parameters) {
  if (!parameters.is_object()) return parameters;
  std::string key;
  for (auto it = parameters.begin(); it != parameters.end();) {
    // Every spelling, such as "API_KEY", is erased, blank ones too; the first non-blank value met
    // is the one stored.
    if (base::EqualFoldASCII(it.key(), "api_key")) {
      if (key.empty()) key = base::TrimmedCopy(ValueText(*it));
      it = parameters.erase(it);
    } else {
      ++it;
    }
  }
  // With nothing to store, an api_key_ref already present stays as it is.
  if (key.empty()) return parameters;
  std::string account = EndpointAPIKeyAccount(model_name);
  if (auto st = keyring.Set(kEndpointKeyringService, account, key); !st) {
    return base::WrapErr(st.error(), "store api_key of {}: {}", base::Quote(model_name));
  }
  parameters["api_key_ref"] = account;
  return parameters;
}

// A non-blank api_key in the parameters wins over the reference. An empty result means that the
// entry has no key, while an error means that its key could not be determined.
base::Result<std::string> ResolveEndpointAPIKey(platform::Keyring* keyring, std::string_view model_name,
                                                const base::Json& parameters) {
  if (parameters.is_object()) {
    for (const auto& [k, v] : parameters.items()) {
      if (!base::EqualFoldASCII(k, "api_key")) continue;
      std::string key = base::TrimmedCopy(ValueText(v));
      if (!key.empty()) return key;
    }
  }
  std::string ref = parameterString(parameters, "api_key_ref");
  if (ref.empty()) return std::string();
  // A manifest names only its own entry, never another secret of the store.
  if (ref != EndpointAPIKeyAccount(model_name)) {
    return base::Err("api_key_ref of {} does not name its own key", base::Quote(model_name));
  }
  // Checked this late so that entries without a reference work without a keyring.
  if (keyring == nullptr) return base::Err("no keyring for the api_key of {}", base::Quote(model_name));
  auto secret = keyring->Get(kEndpointKeyringService, ref);
  if (!secret) {
    // A reference whose secret is gone counts as no key; other keyring failures are passed on.
    if (base::Is(secret.error(), platform::kKeyringNotFoundCode)) return std::string();
    return base::WrapErr(secret.error(), "read api_key of {}: {}", base::Quote(model_name));
  }
  return *secret;
}

ModelInfo normalizeOpenAICompatibleModelInfo(const ModelInfo& info, base::Time start, base::Time health,
                                             const OpenRouterSettingsSource& openrouter) {
  ModelInfo out = info;
  // Refers into out, so out.Parameters may be replaced only after the last read through it, at the
  // end.
  const base::Json& params = EntryParameters(out);
  out.Status = kInstallStatusInstalled;
  out.SourceType = "cloud";
  out.Origin = firstNonEmptyString({out.Origin, parameterString(params, "origin"), "imported"});
  out.ImportMode = firstNonEmptyString({out.ImportMode, parameterString(params, "import_mode"), "external_ref"});
  out.InferenceEngines = {std::string(kEngine)};
  // Taken once, so an entry with neither time set shows the same moment for both.
  const base::Time now = base::Time::Now();
  ModelRuntimeInfo ri;
  ri.Name = out.Name;
  ri.InferenceEngine = std::string(kEngine);
  ri.RunStatus = kRunStatusRunning;
  ri.InstallStatus = kInstallStatusInstalled;
  ri.StartTime = start.IsZero() ? now : start;
  ri.LastHealthCheck = health.IsZero() ? now : health;
  ri.ContextSize = openAICompatibleContextSize(params);
  out.RuntimeInfo = std::move(ri);
  out.Parameters = sanitizedOpenAICompatibleParameters(params, openrouter);
  return out;
}

void FillBuiltinRuntimeInfo(RuntimeInfo& info) {
  info.Version = std::string(kBuiltinVersion);
  info.InstallStatus = kInstallStatusInstalled;
  info.InstalledVersions = {std::string(kBuiltinVersion)};
  info.CurrentVersion = std::string(kBuiltinVersion);
  info.LatestVersion = std::string(kBuiltinVersion);
}

base::Status OpenAICompatibleRuntime::Start(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  SetInstallStatus(kInstallStatusInstalled);
  // The base's default start marks the runtime running with fresh start and health times.
  return BaseRuntime::StartModel(ctx, ModelInfo{}, 0, base::Json());
}

base::Status OpenAICompatibleRuntime::Stop(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  SetStatus(kRunStatusStopped);
  return base::Ok();
}

base::Status OpenAICompatibleRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int,
                                                 const base::Json&) {
  if (ctx.Done()) return tl::unexpected(ErrStartModelContext(ctx.Err().error()));
  // Validation runs before any state is set, so a rejected model leaves the runtime's status as it
  // was.
  if (auto st = validateOpenAICompatibleModelInfo(model); !st) return st;
  SetInstallStatus(kInstallStatusInstalled);
  return BaseRuntime::StartModel(ctx, model, 0, base::Json());
}

// Ignores the name and marks the runtime running, unlike Stop: ending one model does not end the
// runtime.
base::Status OpenAICompatibleRuntime::StopModel(const base::Context& ctx, const std::string&) {
  if (auto st = ctx.Err(); !st) return st;
  SetStatus(kRunStatusRunning);
  return BaseRuntime::CheckHealth();
}

base::Status OpenAICompatibleRuntime::CheckHealth() {
  SetStatus(kRunStatusRunning);
  SetInstallStatus(kInstallStatusInstalled);
  return BaseRuntime::CheckHealth();
}

void OpenAICompatibleRuntime::CheckInstallationStatus() { SetInstallStatus(kInstallStatusInstalled); }

RuntimeInfo OpenAICompatibleRuntime::GetInfo() {
  // The base's info comes first, because the built-in version and install state must overwrite
  // what it filled in.
  RuntimeInfo info = BaseRuntime::GetInfo();
  FillBuiltinRuntimeInfo(info);
  return info;
}

base::Result<std::vector<ModelInfo>> OpenAICompatibleRuntime::ListModels(const base::Context& ctx,
                                                                         const ModelFilter& filter) {
  ModelFilter f = filter;
  // The base is asked without the installed restriction, because entries get their installed
  // status only in the normalization below.
  f.Installed = false;
  auto listed = BaseRuntime::ListModels(ctx, f);
  if (!listed) return listed;
  // Read once for the whole list, so entries agree on their times whenever these are set.
  const RunTimes times = runTimes();
  std::vector<ModelInfo> out;
  out.reserve(listed->size());
  for (const auto& m : *listed) {
    ModelInfo n =
        normalizeOpenAICompatibleModelInfo(m, times.start, times.last_health_check, Deps().openrouter_settings);
    if (filter.Installed && n.Status != kInstallStatusInstalled) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// Applies the same rewrite as ListModels, so a single lookup and a listing show an entry alike,
// with its keys hidden.
base::Result<ModelInfo> OpenAICompatibleRuntime::GetModelInfo(const std::string& name) {
  auto found = BaseRuntime::GetModelInfo(name);
  if (!found) return found;
  const RunTimes times = runTimes();
  return normalizeOpenAICompatibleModelInfo(*found, times.start, times.last_health_check, Deps().openrouter_settings);
}

RuntimeBuilder OpenAICompatibleRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<OpenAICompatibleRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::openai_compatible
