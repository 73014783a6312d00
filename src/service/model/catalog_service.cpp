// The catalogue operations of the model service: listing, describing,
// importing, opening, installing and removing models.
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "manager/local_model.h"
#include "manager/localmodel/gguf.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "manager/startup_state.h"
#include "service/model/model_service.h"

namespace brindell::service::model {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An empty list or map is null in the probe answer, as the form expects every
// key to be there.
template <typename T>
base::OrderedJson OrNull(const T& v) {
  // Works for text as well as for lists: an empty display_name becomes null, while default_name,
  // which ProbeLocalModel writes without this helper, stays an empty string.
  return v.empty() ? base::OrderedJson() : base::OrderedJson(v);
}

// A JSON text argument as a record: a syntax error, or a value other than an
// object or null, is the decoding failure.
template <typename T>
base::Result<T> DecodeObject(const std::string& text, const char* what) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return tl::unexpected(parsed.error());
  // The text [1,2] parses but is turned down here, with its JSON type in the message, before
  // from_json could meet a value that has no fields.
  if (!parsed->is_object() && !parsed->is_null()) {
    return base::Err("cannot decode {} from JSON {}", what, parsed->type_name());
  }
  T out{};
  // A JSON null skips this step, so the caller gets the value-initialised T and no error.
  if (parsed->is_object()) from_json(*parsed, out);
  return out;
}

// err marked as the caller's mistake, which the panel answers 400; its text
// and cause are kept.
base::Error CallerFault(const base::Error& err) {
  // Only the code is new. Since the message is carried over unchanged, a caller that shows or
  // compares the text sees what the inner call reported, and base::Is can still find the
  // invalid-request code.
  return base::Error(err.message(), std::string(base::kInvalidRequestCode)).WithCause(err);
}

}  // namespace

// Writes one start and one end record per call, whichever way it ends: failures before the lookup
// leave through fail, and the lookup's own result, good or bad, is logged at the bottom. A new
// early return has to go through fail too, or its end record will be lacking.
base::Result<std::vector<runtime::ModelInfo>> ModelService::ListModels(const base::Context& ctx,
                                                                      const std::string& filter_json) {
  const auto started = Clock::now();
  // Logged ahead of the cancellation check and the decoding, so a cancelled call or an undecodable
  // filter still leaves its raw text in the log.
  if (log_) log_->Info("ModelService.ListModels start", {{"filter_json", filter_json}});
  // The end record on this path holds just the duration and the error, because there may be no
  // decoded filter to report yet. The lambda captures by reference and so must not outlive the
  // call.
  auto fail = [&](const base::Error& err) -> base::Result<std::vector<runtime::ModelInfo>> {
    if (log_) {
      log_->Info("ModelService.ListModels end",
                 {{"duration", base::FormatDuration(Clock::now() - started)}, {"error", err.message()}});
    }
    return tl::unexpected(err);
  };
  if (auto st = ctx.Err(); !st) return fail(st.error());

  runtime::ModelFilter filter;
  // An empty text means no filter: decoding is skipped and the default-constructed ModelFilter
  // goes to the lookup.
  if (!filter_json.empty()) {
    auto decoded = DecodeObject<runtime::ModelFilter>(filter_json, "model filter");
    // Only a filter that cannot be decoded is marked as the caller's mistake; an error from the
    // lookup below is returned with whatever code it already has.
    if (!decoded) return fail(CallerFault(decoded.error()));
    filter = std::move(*decoded);
  }
  auto models = inference_->Lookup().ListModels(filter);
  if (log_) {
    // Built after the lookup has returned, so the duration covers it. The filter's fields come
    // next, then either models with the count or error with the message, never both.
    std::vector<logger::Attr> attrs{{"duration", base::FormatDuration(Clock::now() - started)},
                                    {"type", filter.Type},
                                    {"category", filter.Category},
                                    {"subcategory", filter.Subcategory},
                                    {"sort_mode", filter.SortMode},
                                    {"installed", filter.Installed}};
    if (models) {
      attrs.emplace_back("models", models->size());
    } else {
      attrs.emplace_back("error", models.error().message());
    }
    log_->Info("ModelService.ListModels end", std::move(attrs));
  }
  return models;
}

base::Result<runtime::ModelInfo> ModelService::GetModel(const base::Context& ctx, const std::string& name) {
  // The token is looked at once, on entry, before the manager is touched, and its error is
  // returned as it is, without the invalid-request code. The other operations here open the same
  // way.
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto model = inference_->GetModelInfo(name);
  if (!model) return tl::unexpected(CallerFault(model.error()));  // a name of no model
  return model;
}

base::Status ModelService::SetCurrentChatModel(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->ChatRestore().SetCurrentChatModel(name);
}

base::Result<base::OrderedJson> ModelService::ProbeLocalModel(const base::Context& ctx, const std::string& path) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto probe = manager::localmodel::ProbeLocalModel(path);
  // A path to nothing, or to a file that is no model, is the caller's.
  if (!probe) return tl::unexpected(CallerFault(probe.error()));
  const auto& p = *probe;
  // Ordered, so the keys reach the form in the order they are assigned below; moving an assignment
  // changes the answer's layout.
  base::OrderedJson out = base::OrderedJson::object();
  out["main_gguf_path"] = p.MainGGUFPath;
  out["default_name"] = p.DefaultName;
  out["display_name"] = OrNull(p.DisplayName);
  out["description"] = OrNull(p.Description);
  out["type"] = p.Type;
  out["auto_detected_mmproj"] = p.AutoDetectedMMProj;
  out["mmproj_candidates"] = OrNull(p.MMProjCandidates);
  out["auto_detected_dflash"] = p.AutoDetectedDFlash;
  out["dflash_candidates"] = OrNull(p.DFlashCandidates);
  // The parameters are carried into the ordered JSON type by way of text, which keeps nested
  // values intact. Anything but a non-empty object is answered as null, in line with OrNull.
  out["detected_parameters"] = p.DetectedParameters.is_object() && !p.DetectedParameters.empty()
                                   ? base::OrderedJson::parse(p.DetectedParameters.dump())
                                   : base::OrderedJson();
  out["detected_architecture"] = p.DetectedArchitecture;
  return out;
}

base::Result<runtime::ModelInfo> ModelService::ImportLocalModel(const base::Context& ctx,
                                                                const std::string& body_json) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto req = DecodeObject<manager::ImportLocalModelRequest>(body_json, "import request");
  if (!req) return tl::unexpected(CallerFault(req.error()));
  // The decoded request is passed on as it stands, and a refusal by the manager keeps its own
  // error code; only the decoding failure above is marked as the caller's.
  return inference_->Imported().ImportLocalModel(*req);
}

base::Status ModelService::OpenModelLocation(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto model = inference_->GetModelInfo(name);
  if (!model) return tl::unexpected(CallerFault(model.error()));
  // An owned copy, because the source file's path may replace it below.
  std::string location(base::TrimSpace(model->InstallPath));
  // A view rather than a copy, so the model record has to stay alive and unchanged until the last
  // use of source.
  const std::string_view source = base::TrimSpace(model->SourceMainPath);
  // A GGUF file imported in place has no folder of its own: show the file.
  if (base::EqualFold(base::TrimSpace(model->Origin), "imported") && !source.empty()) location = source;
  if (location.empty()) return base::Err("model {} has no install path", name);

  std::error_code ec;
  // The error_code overload reports a failure through ec instead of throwing, so a path that has
  // vanished from disk becomes an ordinary error naming the location.
  const fs::file_status st = fs::status(location, ec);
  if (ec) return base::Err("stat {}: {}", location, ec.message());
  // A folder is opened itself; whatever else exists at the location is handed to ShowFile.
  if (fs::is_directory(st)) return catalogFileBrowser_.OpenFolder(location);
  return catalogFileBrowser_.ShowFile(location);
}

base::Status ModelService::InstallModel(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  // Asked before the manager's install is started, so an imported model is refused with the
  // caller's code and no install begins for it.
  if (inference_->Imported().IsImportedModel(name)) {
    return base::Err(CallerFault(base::Error("imported local model does not support install")));
  }
  // The token is not handed on, so cancelling it later does not stop the install;
  // CancelInstallModel is the call for that.
  return inference_->InstallModel(name);
}

base::Status ModelService::UninstallModel(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  // Unlike install, cancel and update there is no check for imported models here: the manager
  // takes them too and drops their records.
  return inference_->UninstallModel(name);
}

base::Status ModelService::CancelInstallModel(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  if (inference_->Imported().IsImportedModel(name)) {
    return base::Err(CallerFault(base::Error("imported local model does not support cancel install")));
  }
  return inference_->CancelInstallModel(name);
}

base::Status ModelService::UpdateModel(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  if (inference_->Imported().IsImportedModel(name)) {
    return base::Err(CallerFault(base::Error("imported local model does not support update")));
  }
  return base::Err("not implemented");
}

base::Result<std::string> ModelService::GetModelStatus(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->GetRunningModelStatus(name);
}

base::Result<runtime::ModelRuntimeInfo> ModelService::GetModelRuntimeInfo(const base::Context& ctx,
                                                                          const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->GetModelRuntimeInfo(name);
}

base::Result<std::vector<manager::EngineInfo>> ModelService::GetModelSupportedEngines(const base::Context& ctx,
                                                                                     const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  // Uses the same lookup as the variant that takes a capability, so both give their answers from
  // one place.
  return inference_->Lookup().GetModelSupportedEnginesForCapability(name, "");
}

base::Result<std::vector<manager::EngineInfo>> ModelService::GetModelSupportedEnginesForCapability(
    const base::Context& ctx, const std::string& name, const std::string& capability) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  // Trimmed first, so " text-to-image " is looked up as "text-to-image", and a text of nothing but
  // spaces and tabs becomes an empty capability.
  return inference_->Lookup().GetModelSupportedEnginesForCapability(name, std::string(base::TrimSpace(capability)));
}

base::Result<std::vector<std::string>> ModelService::ListModelAuthors(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->Lookup().ListModelAuthors();
}

}  // namespace brindell::service::model
