// The "models" operations: list, status, download and its cancel, start,
// stop and uninstall, over the model service. Downloads and starts are
// tracked as stored operations.
#include "base/text/text.h"
#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/contract/input.h"
#include "skillcontrol/service/sandbox_caller.h"
#include "skillcontrol/service/service.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace brindell::skillcontrol {
namespace {

using namespace std::chrono_literals;

// The model list filter under the model service's keys; written back with
// the model service's omission rules.
struct modelListFilter {
  std::string Type;
  std::string Category;
  std::string Subcategory;
  std::string InferenceEngine;
  std::string Runtime;
  bool Installed = false;
  std::string Arch;
  std::string OS;
  std::string Vendor;
  std::string Author;
  std::string SortMode;
};
// One field list serves both directions: DecodeInput fills the filter through it and RecordToJSON
// writes it back. A field marked kOmitEmpty is dropped when empty, the others are written even
// then, so a filter with only a type still carries "installed": false and an empty "arch".
template <class V>
void Fields(V& v, modelListFilter& f) {
  v("type", f.Type);
  v("category", f.Category, base::kOmitEmpty);
  v("subcategory", f.Subcategory, base::kOmitEmpty);
  v("inference_engine", f.InferenceEngine);
  v("runtime", f.Runtime, base::kOmitEmpty);
  v("installed", f.Installed);
  v("arch", f.Arch);
  v("os", f.OS);
  v("vendor", f.Vendor);
  v("author", f.Author);
  v("sort_mode", f.SortMode, base::kOmitEmpty);
}

struct modelListInput {
  std::string Detail;
  modelListFilter Filter;
};
template <class V>
void Fields(V& v, modelListInput& in) {
  v("detail", in.Detail);
  v("filter", in.Filter);
}

// Decides whether a filter is sent at all. Blank text does not count, and "installed": false
// cannot be told from an absent key, so {"installed": false} alone lists everything. A text field
// added to modelListFilter must be added here too, or a request with only that field goes out
// unfiltered.
bool hasModelFilter(const modelListFilter& f) {
  for (const std::string* text : {&f.Type, &f.Category, &f.Subcategory, &f.InferenceEngine, &f.Runtime, &f.Arch,
                                  &f.OS, &f.Vendor, &f.Author, &f.SortMode}) {
    if (!base::IsBlank(*text)) return true;
  }
  return f.Installed;
}

// What a brief entry reads of a model record.
struct modelRecordRuntime {
  std::string RunStatus;
  std::string InferenceEngine;
  std::string LlamaCppVariant;
};
template <class V>
void Fields(V& v, modelRecordRuntime& r) {
  v("run_status", r.RunStatus);
  v("inference_engine", r.InferenceEngine);
  v("llama_cpp_variant", r.LlamaCppVariant);
}

// Read only for the brief list; the full list and the model status pass the service's record on
// untouched, so a key missing here is lost from brief entries alone.
struct modelRecordView {
  std::string Name;
  std::vector<std::string> InferenceEngines;
  std::vector<std::string> LlamaCppVariants;
  std::string Type;
  std::string SourceType;
  std::vector<std::string> Capabilities;
  std::map<std::string, std::string> DisplayName;
  std::string Status;
  std::int64_t FileSize = 0;
  modelRecordRuntime RuntimeInfo;
  double ParameterCount = 0;
  bool IsMoE = false;
  double ActiveParameters = 0;
  std::string Quantization;
};
template <class V>
void Fields(V& v, modelRecordView& r) {
  v("name", r.Name);
  v("inference_engines", r.InferenceEngines);
  v("llama_cpp_variants", r.LlamaCppVariants);
  v("type", r.Type);
  v("source_type", r.SourceType);
  v("capabilities", r.Capabilities);
  v("display_name", r.DisplayName);
  v("status", r.Status);
  v("file_size", r.FileSize);
  v("runtime_info", r.RuntimeInfo);
  v("parameter_count", r.ParameterCount);
  v("is_moe", r.IsMoE);
  v("active_parameters", r.ActiveParameters);
  v("quantization", r.Quantization);
}

// One entry of the brief model list.
struct briefModelInfo {
  std::string Name;
  std::map<std::string, std::string> DisplayName;
  std::string Type;
  std::vector<std::string> Capabilities;
  std::string Status;
  bool Installed = false;
  std::string RunStatus;
  bool Running = false;
  std::vector<std::string> InferenceEngines;
  std::string Runtime;
  std::vector<std::string> LlamaCppVariants;
  std::string LlamaCppVariant;
  std::string SourceType;
  double ParameterCount = 0;
  double ActiveParameters = 0;
  bool IsMoE = false;
  std::string Quantization;
  std::int64_t FileSize = 0;
};
// Name, type, status, installed and running are written in every entry. The rest vanish when
// empty, zero or false, so a missing "is_moe" reads as false and a missing "file_size" as zero.
template <class V>
void Fields(V& v, briefModelInfo& b) {
  v("name", b.Name);
  v("display_name", b.DisplayName, base::kOmitEmpty);
  v("type", b.Type);
  v("capabilities", b.Capabilities, base::kOmitEmpty);
  v("status", b.Status);
  v("installed", b.Installed);
  v("run_status", b.RunStatus, base::kOmitEmpty);
  v("running", b.Running);
  v("inference_engines", b.InferenceEngines, base::kOmitEmpty);
  v("runtime", b.Runtime, base::kOmitEmpty);
  v("llama_cpp_variants", b.LlamaCppVariants, base::kOmitEmpty);
  v("llama_cpp_variant", b.LlamaCppVariant, base::kOmitEmpty);
  v("source_type", b.SourceType, base::kOmitEmpty);
  v("parameter_count", b.ParameterCount, base::kOmitEmpty);
  v("active_parameters", b.ActiveParameters, base::kOmitEmpty);
  v("is_moe", b.IsMoE, base::kOmitEmpty);
  v("quantization", b.Quantization, base::kOmitEmpty);
  v("file_size", b.FileSize, base::kOmitEmpty);
}

// Turns one record into its brief entry, filling gaps with defaults. A record without runtime info
// whose engines are ["a", "b"] comes out with run_status "stopped", running false and runtime "a".
briefModelInfo BriefOf(const base::OrderedJson& record) {
  modelRecordView m;
  base::LenientJsonReader::Read(base::Json(record), m);
  briefModelInfo b{.Name = m.Name,
                   .DisplayName = m.DisplayName,
                   .Type = m.Type,
                   .Capabilities = m.Capabilities,
                   .Status = m.Status,
                   .Installed = m.Status == "installed",
                   .RunStatus = m.RuntimeInfo.RunStatus.empty() ? "stopped" : m.RuntimeInfo.RunStatus,
                   .InferenceEngines = m.InferenceEngines,
                   .Runtime = m.RuntimeInfo.InferenceEngine,
                   .LlamaCppVariants = m.LlamaCppVariants,
                   .LlamaCppVariant = m.RuntimeInfo.LlamaCppVariant,
                   .SourceType = m.SourceType,
                   .ParameterCount = m.ParameterCount,
                   .ActiveParameters = m.ActiveParameters,
                   .IsMoE = m.IsMoE,
                   .Quantization = m.Quantization,
                   .FileSize = m.FileSize};
  // Set after the initializer because it depends on the run status with its default already
  // applied.
  b.Running = b.RunStatus == "running";
  // With no engine reported at run time, the first one listed stands in; with none listed either,
  // runtime stays empty and is omitted.
  if (b.Runtime.empty() && !m.InferenceEngines.empty()) b.Runtime = m.InferenceEngines.front();
  return b;
}

// The brief entries, stably sorted by lower-cased name.
base::OrderedJson briefModelList(const std::vector<base::OrderedJson>& records) {
  struct Entry {
    std::string key;
    briefModelInfo info;
  };
  std::vector<Entry> entries;
  entries.reserve(records.size());
  for (const auto& r : records) {
    briefModelInfo b = BriefOf(r);
    // The key is made once per record, before the entry is moved away, so the sort need not
    // lower-case names at each comparison. Names that differ only in case keep the service's
    // order: "Beta", "alpha", "ALPHA" becomes "alpha", "ALPHA", "Beta".
    std::string key = base::ToLower(b.Name);
    entries.push_back(Entry{std::move(key), std::move(b)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& e : entries) out.push_back(base::RecordToJSON(e.info));
  return out;
}

// The same object with its keys in alphabetical order, as every dictionary result is written.
base::OrderedJson Alphabetical(const base::OrderedJson& obj) {
  std::map<std::string, const base::OrderedJson*> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys[it.key()] = &it.value();
  base::OrderedJson out = base::OrderedJson::object();
  for (const auto& [k, v] : keys) out[k] = *v;
  return out;
}

// The statuses that end waitForOperation. A new final status must be added here, or a waiting
// caller stays until its context ends.
bool IsFinalStatus(std::string_view status) {
  return status == kStatusFailed || status == kStatusCompleted || status == kStatusCancelled ||
         status == kStatusInterrupted;
}

}  // namespace

base::Result<base::OrderedJson> Service::listModels(const base::Context& ctx, const std::optional<base::OrderedJson>& input) {
  modelListInput in;
  // Absent and null input both leave the defaults: no filter and the brief list.
  if (input && !input->is_null()) {
    if (auto st = DecodeInput(input, in); !st) {
      return tl::unexpected(invalidRequestError("invalid models list input: " + st.error().message()));
    }
  }
  // Stays empty when nothing is filtered, the same value modelStatus passes to list every model.
  std::string filter;
  if (hasModelFilter(in.Filter)) filter = base::EncodeJSON(base::RecordToJSON(in.Filter));
  auto records = models_->ListModels(ctx, filter);
  if (!records) return tl::unexpected(records.error());
  // Checked after the records are fetched, so a failed listing is reported before a wrong detail.
  // Case and outer blanks are ignored: " FULL " means full.
  const std::string detail = base::ToLowerASCII(base::TrimSpace(in.Detail));
  if (detail.empty() || detail == "brief") return briefModelList(*records);
  if (detail == "full") {
    base::OrderedJson out = base::OrderedJson::array();
    for (auto& r : *records) out.push_back(std::move(r));
    return out;
  }
  return tl::unexpected(invalidRequestError("models list detail must be brief or full"));
}

// Describes the first download operation stored for this model, in the store's order, or nothing
// if there is none. Status and progress are present in every description, with progress 0 when
// unknown; stage, speed and message appear only when set.
std::optional<base::OrderedJson> Service::downloadStatus(const std::string& model) const {
  if (!operations_) return std::nullopt;
  for (const Operation& op : operations_->list({})) {
    if (op.Kind != kOperationModelDownload || op.Model != model) continue;
    base::OrderedJson d = base::OrderedJson::object();
    d["status"] = op.Status;
    if (!op.Stage.empty()) d["stage"] = op.Stage;
    d["progress"] = op.Progress.value_or(0);
    if (op.SpeedBPS != 0) d["speed"] = op.SpeedBPS;
    if (!op.Error.empty()) d["message"] = op.Error;
    return d;
  }
  return std::nullopt;
}

// Finds the record by exact, case-sensitive name in the unfiltered list, then adds what the
// operation store and the run status know. Keys are inserted in alphabetical order (download,
// model, operation, run_status), so a new key belongs in its place in that sequence.
base::Result<base::OrderedJson> Service::modelStatus(const base::Context& ctx, const std::string& model) {
  auto records = models_->ListModels(ctx, "");
  if (!records) return tl::unexpected(records.error());
  // Points into records, which must therefore stay alive and unchanged until the record is copied
  // into the answer.
  const base::OrderedJson* record = nullptr;
  for (const auto& r : *records) {
    auto name = r.find("name");
    if (name != r.end() && name->is_string() && name->get<std::string>() == model) {
      record = &r;
      break;
    }
  }
  if (record == nullptr) return base::Err("model not found: {}", model);
  base::OrderedJson out = base::OrderedJson::object();
  if (auto d = downloadStatus(model)) out["download"] = std::move(*d);
  out["model"] = *record;
  auto status = record->find("status");
  if (status != record->end() && status->is_string() &&
      (*status == "downloading" || *status == "installing")) {
    out["operation"] = "in_progress";
  }
  // A failed run status is not fatal: the key is left out and the rest is still returned.
  if (auto run = models_->GetModelStatus(ctx, model)) out["run_status"] = *run;
  return out;
}

// Only the call that creates the operation starts the install. A repeated request finds created
// false, installs nothing and answers with the operation already there.
base::Result<base::OrderedJson> Service::downloadModel(const base::Context& ctx, const std::string& model) {
  auto [op, created] = operations_->startDownload(model);
  if (created) {
    if (auto st = models_->InstallModel(ctx, model); !st) {
      // The failure is recorded in the stored operation as well as returned, so a later status
      // shows it and the download does not appear to be under way.
      operations_->updateDownload(model, "error", "", 0, 0, st.error().message());
      return tl::unexpected(st.error());
    }
  }
  auto status = modelStatus(ctx, model);
  if (!status) return status;
  (*status)["operation"] = OperationToJSON(op);
  // Setting "operation" replaces the in_progress text where modelStatus wrote it, but otherwise
  // appends the key after run_status, so the order has to be restored.
  return Alphabetical(*status);
}

base::Result<base::OrderedJson> Service::cancelModelDownload(const base::Context& ctx, const std::string& model) {
  // The service is asked first: if it refuses, the stored operation is not marked cancelled. The
  // status is read last so that it reflects both steps.
  if (auto st = models_->CancelInstallModel(ctx, model); !st) return tl::unexpected(st.error());
  operations_->cancelDownload(model);
  return modelStatus(ctx, model);
}

// Checks come before any operation is created: first the sandboxed caller's limits, then the body
// itself. After that the start is stored, run, and optionally waited for.
base::Result<base::OrderedJson> Service::startModelOperation(const base::Context& ctx, const base::OrderedJson& input) {
  auto model = input.find("model");
  const std::string name = model == input.end() ? "" : base::TrimmedCopy(ValueText(*model));
  if (callerOf(ctx) == CallerKind::kSandboxed) {
    auto text = [&](const char* key) {
      auto it = input.find(key);
      return it == input.end() ? std::string() : ValueText(*it);
    };
    if (auto st = sandboxCaller::checkInstalledStart(*this, ctx, name, text("inference_engine"),
                                                     text("llama_cpp_variant"));
        !st) {
      return tl::unexpected(st.error());
    }
  }
  // Every key goes to the model service, in alphabetical order; it reads the ones it knows.
  std::string body = base::EncodeJSON(base::Json(input));
  // A body the start would refuse gets no operation: the caller hears why at once.
  if (auto st = models_->CheckStartModel(ctx, body); !st) return tl::unexpected(st.error());
  // If created is false, an operation for this name already exists; nothing is started again, and
  // the caller gets that operation, or waits for it.
  operationStore::Started started = operations_->startModel(name);
  if (started.created) {
    // A sandboxed command starts what is installed: no engine is fetched for it.
    const bool may_update_runtime = callerOf(ctx) == CallerKind::kPerson;
    // The run receives the operation's own context rather than the caller's; ctx governs only the
    // checks and the wait. The body is moved here and must not be used afterwards.
    if (auto st = runModelStart(started.op.ID, *started.ctx, std::move(body), may_update_runtime); !st) {
      operations_->failOperation(started.op.ID, st.error());
      return tl::unexpected(st.error());
    }
  }
  auto wait = input.find("wait");
  // Only a JSON true waits; the string "true" or the number 1 returns at once.
  if (wait != input.end() && wait->is_boolean() && wait->get<bool>()) {
    auto ended = waitForOperation(ctx, started.op.ID);
    if (!ended) return tl::unexpected(ended.error());
    // An operation that ended as failed or cancelled is still returned as a result, so the caller
    // has to read its status.
    return base::OrderedJson{{"operation", OperationToJSON(*ended)}};
  }
  // Without a wait this is the operation as startModel returned it, not a fresh reading from the
  // store.
  return base::OrderedJson{{"operation", OperationToJSON(started.op)}};
}

base::Result<base::OrderedJson> Service::stopModel(const base::Context& ctx, const std::string& model) {
  if (auto st = models_->StopModel(ctx, model); !st) return tl::unexpected(st.error());
  return modelStatus(ctx, model);
}

base::Result<base::OrderedJson> Service::uninstallModel(const base::Context& ctx, const std::string& model) {
  // The answer is the status read afterwards, so it relies on the model still being listed once it
  // is uninstalled.
  if (auto st = models_->UninstallModel(ctx, model); !st) return tl::unexpected(st.error());
  return modelStatus(ctx, model);
}

// Polls the store until the operation is final or the caller's context ends. The store is looked
// at before the first pause, so a finished operation returns at once. An id that is not in the
// store does not fail; it waits for the context.
base::Result<Operation> Service::waitForOperation(const base::Context& ctx, const std::string& id) const {
  for (;;) {
    std::vector<Operation> ops = operations_->list({id});
    if (ops.size() == 1 && IsFinalStatus(ops.front().Status)) return ops.front();
    if (ctx.WaitFor(100ms)) {
      base::Status why = ctx.Err();
      // A status that tests true holds no error to read, so plain cancellation is returned in that
      // case; otherwise the context's own error is passed on.
      return tl::unexpected(why ? base::ErrCanceled() : why.error());
    }
  }
}

}  // namespace brindell::skillcontrol
