// The "env.check" report over its five families (system, runtime, work
// runtime, models, local API) and the repair selection built on it. A
// missing collaborator or a failing listing becomes one check of its family;
// only an unknown scope fails the report.
#include "skillcontrol/service/environment_check.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "config/build_mode.h"
#include "config/build_values.h"
#include "manifest/platform.h"
#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/service.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace brindell::skillcontrol {
namespace {

using environment::EnvironmentCheck;

// A scope added here passes normalizeEnvScope but yields no checks until checkEnvironment gets a
// branch for it.
constexpr std::array<std::string_view, 6> kEnvScopes = {"all", "system", "runtime", "work", "models", "api"};
// Matched as parts of lowercased key names, so entries must be lowercase. Keep the size in step
// with the list: a spare slot would hold an empty string, which is part of any name, and
// sanitizeMap would then drop every field.
constexpr std::array<std::string_view, 5> kSecretKeyParts = {"path", "url", "secret", "key", "token"};
// An allow list: a variant field that is not named here does not reach the report. The order is
// also the order in which sanitizeRuntimeVariants writes the fields.
constexpr std::array<std::string_view, 13> kVariantKeys = {
    "variant_id", "version", "display_name", "feature_tags", "cache_quant_types", "manual_install", "installed",
    "active", "default", "latest_installed", "update_available", "publish_ready", "enabled_by_runtime_check"};

// Repair starts as "none", which keeps a check out of resolveRepairIssues. A check that can be
// repaired has to raise it afterwards, as workRuntimeChecks does for a missing toolchain.
EnvironmentCheck PlainCheck(std::string id, std::string category, std::string_view status, std::string title,
                            std::string detail, std::string error_code = "") {
  EnvironmentCheck c;
  c.ID = std::move(id);
  c.Category = std::move(category);
  c.Status = std::string(status);
  c.Title = std::move(title);
  c.Detail = std::move(detail);
  c.ErrorCode = std::move(error_code);
  c.Repair = std::string(environment::kRepairNone);
  return c;
}

// The records cross as insertion-ordered JSON; device maps are plain JSON.
base::Json Plain(const base::OrderedJson& v) {
  // Converts by writing the value as text and parsing it again, since the two JSON types differ in
  // how they store objects. The insertion order of keys is lost, and a text that does not parse
  // becomes null.
  auto parsed = base::ParseJSON(base::EncodeJSON(v));
  return parsed ? std::move(*parsed) : base::Json();
}

// A value that is not an object, a missing key and a value that is not a string all come back as
// "". Callers can compare at once; an install_status of 5, for example, matches none of the names
// in RuntimeCheck and is reported as not installed.
std::string TextField(const base::OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Null stands for both a missing key and a parent that is not an object, so lookups can be chained
// without checks in between.
base::OrderedJson FieldOrNull(const base::OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? base::OrderedJson() : *it;
}

bool ScopeIncludes(std::string_view scope, std::string_view family) { return scope == "all" || scope == family; }

EnvironmentCheck RuntimeCheck(runtimeController& runtimes, const base::OrderedJson& record) {
  // The check starts out as the "not installed" warning and the branches below replace it. An
  // unknown or missing install_status therefore ends as that warning and not as OK.
  const std::string kind = TextField(record, "type");
  const std::string install_status = TextField(record, "install_status");
  EnvironmentCheck c = PlainCheck("runtime." + kind, "runtime", environment::kStatusWarning, TextField(record, "name"),
                                  "Runtime is not installed. Use `brindell skill env runtime install` when the user "
                                  "asks to install it.");
  if (install_status == "installed") {
    c.Status = std::string(environment::kStatusOK);
    c.Detail = "Runtime is installed.";
  } else if (install_status == "installing") {
    c.Status = std::string(environment::kStatusInfo);
    c.Detail = "Runtime installation is in progress.";
  } else if (install_status == "error") {
    c.Status = std::string(environment::kStatusError);
    c.Detail = "Runtime installation is in an error state.";
    c.ErrorCode = "RUNTIME_INSTALL_ERROR";
  }

  base::Json device = base::Json::object();
  // A field the record lacks is written as null, so a reader finds the same keys for each runtime.
  for (std::string_view key : {"name", "type", "install_status", "installable", "current_version", "latest_version",
                               "installed_versions"}) {
    device[std::string(key)] = Plain(FieldOrNull(record, key));
  }
  // If "meta" is missing or not an object, null goes into sanitizeRuntimeVariants and "variants"
  // becomes an empty array.
  base::OrderedJson meta = FieldOrNull(record, "meta");
  base::Json variants = base::Json::array();
  for (const auto& v : sanitizeRuntimeVariants(meta.is_object() ? FieldOrNull(meta, "variants") : nullptr)) {
    variants.push_back(Plain(v));
  }
  device["variants"] = std::move(variants);

  // Runs after the record's fields were copied, so versions from the update check replace the
  // recorded ones, but just where they are not empty. If the check gives no answer, the recorded
  // versions stay and "update_required" is left out.
  if (auto update = runtimes.CheckRuntimeUpdateRequired(kind)) {
    device["update_required"] = update->Required;
    if (!update->LatestVersion.empty()) device["latest_version"] = update->LatestVersion;
    if (!update->CurrentVersion.empty()) device["current_version"] = update->CurrentVersion;
    // An available update lowers nothing but an OK status. A runtime that is installing or in an
    // error state keeps its own status and code, which matter more than the update.
    if (update->Required && c.Status == environment::kStatusOK) {
      c.Status = std::string(environment::kStatusWarning);
      c.Detail = "Runtime is installed but an update is available.";
      c.ErrorCode = "RUNTIME_UPDATE_AVAILABLE";
    }
  }
  c.Device = std::move(device);
  return c;
}

}  // namespace

// Returns the cleaned scope and whether it is known: " Runtime " gives "runtime" and true, a blank
// scope gives "all" and true, and "gpu" gives "gpu" and false.
std::pair<std::string, bool> normalizeEnvScope(std::string_view scope) {
  std::string s = base::ToLower(base::TrimSpace(scope));
  if (s.empty()) s = "all";
  const bool ok = std::find(kEnvScopes.begin(), kEnvScopes.end(), s) != kEnvScopes.end();
  return {std::move(s), ok};
}

// Accepts lists, comma-separated text or a mix, and keeps the order of first mention.
// {"VC_Runtime, work_runtime.node", "vc_runtime"} becomes {"vc_runtime", "work_runtime.node"}.
std::vector<std::string> normalizeRequestedIssues(const std::vector<std::string>& issues) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& element : issues) {
    for (const std::string& piece : base::Split(element, ",")) {
      std::string id = base::ToLower(base::TrimSpace(piece));
      // The set stores its own copy of the id, so the string can still be moved into the result
      // below.
      if (id.empty() || !seen.insert(id).second) continue;
      out.push_back(std::move(id));
    }
  }
  return out;
}

std::vector<EnvironmentCheck> workRuntimeChecks(const std::vector<base::OrderedJson>& statuses) {
  std::vector<EnvironmentCheck> out;
  for (const base::OrderedJson& s : statuses) {
    const std::string kind = TextField(s, "kind");
    // A status without a usable kind is skipped, since the check's id is built from the kind.
    if (base::IsBlank(kind)) continue;
    const std::string lower = base::ToLower(base::TrimSpace(kind));
    EnvironmentCheck c = PlainCheck(environment::WorkRuntimeCheckID(kind), "work_runtime", environment::kStatusOK,
                                    lower == "node" ? "Node.js" : lower, "Portable work runtime is ready.");
    c.Device = nullptr;
    const base::OrderedJson installed = FieldOrNull(s, "installed");
    // Just a real boolean true counts as installed; a missing field, null or the text "true" does
    // not.
    if (!(installed.is_boolean() && installed.get<bool>())) {
      // The provider's wording decides here. Text containing "no manifest" means there is nothing
      // to download for this platform, so the check is a warning without repair. Any other text
      // gives status "error" plus automatic repair, the pair that makes the toolchain selectable
      // in resolveRepairIssues.
      if (base::Contains(base::ToLower(TextField(s, "missing")), "no manifest")) {
        c.Status = std::string(environment::kStatusWarning);
        c.Detail = "No portable work runtime is available for this platform.";
        c.ErrorCode = "WORK_RUNTIME_UNSUPPORTED";
      } else {
        c.Status = std::string(environment::kStatusError);
        c.Detail = "Portable work runtime is not downloaded. It can be installed by Brindell.";
        c.ErrorCode = "WORK_RUNTIME_MISSING";
        c.Repair = std::string(environment::kRepairAutomatic);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Drops fields whose name contains one of kSecretKeyParts in any letter case. {"Install_Path":
// "x", "driver": "1.2"} becomes {"driver": "1.2"}; a harmless name such as "keyboard" goes too,
// because it contains "key". A value that is not an object, an empty one and one with no field
// left all give null, so a reader does not meet an empty object.
base::Json sanitizeMap(const base::Json& device) {
  if (!device.is_object() || device.empty()) return nullptr;
  base::Json out = base::Json::object();
  for (const auto& [key, value] : device.items()) {
    const std::string lower = base::ToLower(key);
    const bool secret = std::any_of(kSecretKeyParts.begin(), kSecretKeyParts.end(),
                                    [&](std::string_view part) { return base::Contains(lower, part); });
    if (!secret) out[key] = value;
  }
  if (out.empty()) return nullptr;
  return out;
}

// Takes the list by value and changes nothing but the device maps; a caller that is done with its
// list can move it in, as checkEnvironment does.
std::vector<EnvironmentCheck> sanitizeEnvironmentChecks(std::vector<EnvironmentCheck> checks) {
  for (EnvironmentCheck& c : checks) c.Device = sanitizeMap(c.Device);
  return checks;
}

// Entries that are not objects are skipped. An object with none of the listed keys is kept as an
// empty object, so the number of variants stays visible.
std::vector<base::OrderedJson> sanitizeRuntimeVariants(const base::OrderedJson& variants) {
  std::vector<base::OrderedJson> out;
  if (!variants.is_array()) return out;
  for (const base::OrderedJson& v : variants) {
    if (!v.is_object()) continue;
    base::OrderedJson kept = base::OrderedJson::object();
    for (std::string_view key : kVariantKeys) {
      auto it = v.find(key);
      if (it != v.end()) kept[std::string(key)] = *it;
    }
    out.push_back(std::move(kept));
  }
  return out;
}

// Orders by category, then by id, both as plain string comparison. Checks equal in both keep the
// order in which they were appended, so the same input gives the same report.
void sortEnvironmentChecks(std::vector<EnvironmentCheck>& checks) {
  std::stable_sort(checks.begin(), checks.end(), [](const EnvironmentCheck& a, const EnvironmentCheck& b) {
    if (a.Category != b.Category) return a.Category < b.Category;
    return a.ID < b.ID;
  });
}

std::vector<EnvironmentCheck> Service::runtimeChecks() {
  // Each early return gives a single check in place of the list, so the other families of the
  // report are still produced. A failed listing puts its own error message into the detail, while
  // an empty list is information and not a warning.
  if (runtimes_ == nullptr) {
    return {PlainCheck("runtime.service", "runtime", environment::kStatusWarning, "Runtime manager",
                       "Runtime manager is not available.")};
  }
  auto list = runtimes_->ListAllRuntimes();
  if (!list) {
    return {PlainCheck("runtime.list", "runtime", environment::kStatusWarning, "Runtime list", list.error().message(),
                       "RUNTIME_LIST_FAILED")};
  }
  if (list->empty()) {
    return {PlainCheck("runtime.none", "runtime", environment::kStatusInfo, "Runtimes",
                       "No enabled runtimes are available on this platform.")};
  }
  std::vector<EnvironmentCheck> out;
  out.reserve(list->size());
  for (const base::OrderedJson& record : *list) out.push_back(RuntimeCheck(*runtimes_, record));
  return out;
}

std::vector<EnvironmentCheck> Service::modelChecks(const base::Context& ctx) {
  if (models_ == nullptr) {
    return {PlainCheck("models.service", "models", environment::kStatusWarning, "Model service",
                       "Model service is not available.")};
  }
  auto list = models_->ListModels(ctx, "");
  if (!list) {
    return {PlainCheck("models.list", "models", environment::kStatusWarning, "Model list", list.error().message(),
                       "MODEL_LIST_FAILED")};
  }
  // Counts each status found, including an empty one for a model without a status text, so the
  // counts add up to "total".
  std::map<std::string, std::int64_t> counts;
  base::Json abnormal = base::Json::array();
  bool any_error = false;
  bool any_busy = false;
  for (const base::OrderedJson& m : *list) {
    const std::string status = TextField(m, "status");
    ++counts[status];
    // Models in an error, downloading or installing state are listed by name; others are merely
    // counted. The statement below sets the error flag or the busy flag, whichever fits the
    // status.
    if (status != "error" && status != "downloading" && status != "installing") continue;
    (status == "error" ? any_error : any_busy) = true;
    abnormal.push_back(base::Json{{"name", Plain(FieldOrNull(m, "name"))},
                                  {"status", status},
                                  {"type", Plain(FieldOrNull(m, "type"))},
                                  {"inference_engines", Plain(FieldOrNull(m, "inference_engines"))}});
  }
  EnvironmentCheck c = PlainCheck("models.summary", "models", environment::kStatusOK, "Model inventory",
                                  fmt::format("{} models are known to Brindell.", list->size()));
  // An error outranks work in progress. With one model in error and two downloading, the check
  // reads "error", while "abnormal" still lists the three of them.
  if (any_error) {
    c.Status = std::string(environment::kStatusError);
    c.Detail = "One or more models are in an error state.";
    c.ErrorCode = "MODEL_INSTALL_ERROR";
  } else if (any_busy) {
    c.Status = std::string(environment::kStatusInfo);
    c.Detail = "One or more models are being downloaded or installed.";
  }
  base::Json count_map = base::Json::object();
  for (const auto& [status, n] : counts) count_map[status] = n;
  c.Device = base::Json{{"total", list->size()}, {"counts", std::move(count_map)}, {"abnormal", std::move(abnormal)}};
  return {std::move(c)};
}

// No connection is tried: the check is built as OK, and a caller that receives it has reached this
// process. Without a config the port, host and LAN fields are left out.
std::vector<EnvironmentCheck> Service::apiChecks() const {
  const manifest::Platform platform = manifest::CurrentPlatform();
  EnvironmentCheck c = PlainCheck("api.local", "api", environment::kStatusOK, "Brindell local API",
                                  "Main process RPC is reachable.");
  base::Json device{{"platform", platform.os + "/" + platform.arch},
                    {"version", config::GetBuildValues().Version},
                    {"run_mode", config::BuildMode()},
                    {"skill_control", "connected"}};
  if (config_ != nullptr) {
    const config::APIConfig& api = config_->GetAPIConfig();
    const bool lan = api.IsLanAccessible();
    device["port"] = api.GetPort();
    device["lan_accessible"] = lan;
    // With LAN access the host is the address that stands for all interfaces, otherwise the
    // loopback address.
    device["host"] = lan ? "0.0.0.0" : "127.0.0.1";
  }
  c.Device = std::move(device);
  return {std::move(c)};
}

base::Result<base::OrderedJson> Service::checkEnvironment(const base::Context& ctx, std::string_view scope) {
  auto [normalized, ok] = normalizeEnvScope(scope);
  if (!ok) return tl::unexpected(invalidRequestError(std::string(kScopeError)));
  // The time of this call is the default. When the diagnoser runs, its own time replaces it, so
  // the report is dated by the system diagnosis.
  base::Time checked_at = base::Time::Now().UTC();
  std::vector<EnvironmentCheck> checks;
  auto append = [&checks](std::vector<EnvironmentCheck> more) {
    for (auto& c : more) checks.push_back(std::move(c));
  };

  if (ScopeIncludes(normalized, "system")) {
    if (envDiagnoser_ != nullptr) {
      environment::EnvironmentReport diagnosis = envDiagnoser_->Diagnose(ctx);
      checked_at = diagnosis.CheckedAt;
      // These checks come from outside this file, so their device maps are filtered before they
      // join the report.
      append(sanitizeEnvironmentChecks(std::move(diagnosis.Checks)));
    } else {
      checks.push_back(PlainCheck("system.diagnoser", "system", environment::kStatusWarning,
                                  "System environment diagnostics", "Environment diagnoser is not available."));
    }
  }
  if (ScopeIncludes(normalized, "runtime")) append(runtimeChecks());
  // "all" leaves the work toolchains out: they are asked for by name.
  if (normalized == "work" && workRuntime_ != nullptr) {
    auto statuses = workRuntime_->ListWorkToolchains(ctx);
    // A failed listing becomes a warning with a fixed sentence; unlike the runtime and model
    // listings, the error's own message is not passed on.
    if (!statuses) {
      checks.push_back(PlainCheck("work_runtime.list", "work_runtime", environment::kStatusWarning,
                                  "Work runtime manager", "Work runtime status could not be read.",
                                  "WORK_RUNTIME_LIST_FAILED"));
    } else {
      append(workRuntimeChecks(*statuses));
    }
  }
  if (ScopeIncludes(normalized, "models")) append(modelChecks(ctx));
  if (ScopeIncludes(normalized, "api")) append(apiChecks());

  sortEnvironmentChecks(checks);
  // The list is moved into the report, so from here on the counts must be taken from report.Checks
  // and not from checks.
  environment::EnvironmentReport report = environment::NewReport(checked_at, std::move(checks));

  // The maps keep their keys sorted, which gives the summary a fixed key order. Statuses and
  // categories with no check are absent rather than zero.
  std::map<std::string, std::int64_t> by_status;
  std::map<std::string, std::int64_t> by_category;
  for (const EnvironmentCheck& c : report.Checks) {
    ++by_status[c.Status];
    ++by_category[c.Category];
  }
  base::OrderedJson summary = base::OrderedJson::object();
  summary["checks"] = report.Checks.size();
  summary["by_status"] = by_status;
  summary["by_category"] = by_category;

  base::OrderedJson result = base::OrderedJson::object();
  result["scope"] = normalized;
  result["report"] = report;
  result["summary"] = std::move(summary);
  return result;
}

// Turns the requested ids into those that a new check finds broken and automatically repairable.
// The state is read again on each call, so an issue that has been fixed since an earlier report is
// no longer selected.
base::Result<std::vector<std::string>> Service::resolveRepairIssues(const base::Context& ctx,
                                                                    const std::vector<std::string>& requested) {
  const std::vector<std::string> ids = normalizeRequestedIssues(requested);
  // A request such as {" , "} holds no id after normalizing and stops here, before any check is
  // run.
  if (ids.empty()) return base::Err("issues are required");
  const bool work = std::any_of(ids.begin(), ids.end(), [](const std::string& id) {
    return !environment::WorkRuntimeKindFromCheckID(id).empty();
  });
  auto checked = checkEnvironment(ctx, work ? "work" : "system");
  if (!checked) return tl::unexpected(checked.error());

  std::set<std::string> repairable;
  // Reads the report in its JSON form, so this depends on the field names "status", "repair" and
  // "id" in the encoded checks. An error without automatic repair, or a warning with it, is not
  // enough.
  for (const base::OrderedJson& c : (*checked)["report"]["checks"]) {
    if (TextField(c, "status") == environment::kStatusError && TextField(c, "repair") == environment::kRepairAutomatic) {
      repairable.insert(TextField(c, "id"));
    }
  }
  std::set<std::string> selected;
  // "auto" takes all repairable issues, but just when it stands alone. In {"auto", "vc_runtime"}
  // it is treated like any other id, and the selection is limited to the ids that match a
  // repairable check.
  if (ids.size() == 1 && ids.front() == "auto") {
    selected = repairable;
  } else {
    for (const std::string& id : ids) {
      // An id that is unknown or needs no repair is left out silently. The request fails only when
      // nothing remains.
      if (repairable.count(id) != 0) selected.insert(id);
    }
  }
  if (selected.empty()) return tl::unexpected(invalidRequestError("no automatic repairable issues selected"));
  // The set returns the ids sorted and without duplicates, so the order of the request is not
  // kept.
  return std::vector<std::string>(selected.begin(), selected.end());
}

}  // namespace brindell::skillcontrol
