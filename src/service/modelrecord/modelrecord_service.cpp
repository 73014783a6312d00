/*
 * Turns launch details into stored records and stored records into the form the panel receives.
 * Saving parses the options text, stamps the record from one clock reading and hands it to the
 * store; reads fetch records, copy them through ToDTO and leave the JSON shape to to_json. Calls
 * that reach the store check the context first, and the store's errors go back to the caller. The
 * store pointer is the only state the service holds.
 */
#include "service/modelrecord/modelrecord_service.h"

#include <nlohmann/json.hpp>

#include "base/error/invalid_request.h"
#include "base/text/time.h"

namespace brindell::service::modelrecord {

namespace mr = manager::modelrecord;

namespace {

// The start-options layout that this build writes.
constexpr int kStartOptionsVersion = 3;

// Keeps the order the store returned; nothing is sorted here, so newest-first history rests on the
// store.
std::vector<ModelLaunchRecordDTO> ToDTOs(const std::vector<mr::ModelLaunchRecord>& records) {
  std::vector<ModelLaunchRecordDTO> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(ToDTO(r));
  return out;
}

}  // namespace

void to_json(base::OrderedJson& j, const ModelLaunchRecordDTO& r) {
  j = base::OrderedJson::object();
  // Keys are written in the order of these assignments, so moving a line changes the output.
  j["id"] = r.ID;
  j["model_name"] = r.ModelName;
  if (!r.ModelType.empty()) j["model_type"] = r.ModelType;
  j["inference_engine"] = r.InferenceEngine;
  if (!r.AppVersion.empty()) j["app_version"] = r.AppVersion;
  if (r.StartOptionsVersion != 0) j["start_options_version"] = r.StartOptionsVersion;
  j["start_time"] = r.StartTime;
  // Options is a base::Json, not an OrderedJson, so it crosses over as text: dumped, then parsed
  // into the ordered type.
  j["options"] = base::OrderedJson::parse(r.Options.dump());
  j["port"] = r.Port;
  j["status"] = r.Status;
  if (!r.ErrorMessage.empty()) j["error_message"] = r.ErrorMessage;
}

ModelLaunchRecordDTO ToDTO(const mr::ModelLaunchRecord& r) {
  ModelLaunchRecordDTO d;
  d.ID = r.ID;
  d.ModelName = r.ModelName;
  d.ModelType = r.ModelType;
  d.InferenceEngine = r.InferenceEngine;
  d.AppVersion = r.AppVersion;
  d.StartOptionsVersion = r.StartOptionsVersion;
  // The panel's time drops what lies below a millisecond: 1700000000123456789 ns becomes
  // 1700000000123. Two records can therefore share a start time and still differ in ID.
  d.StartTime = r.StartTime.UnixMilli();
  d.Options = r.Options;
  d.Port = r.Port;
  d.Status = r.Status;
  d.ErrorMessage = r.ErrorMessage;
  return d;
}

ModelRecordService::ModelRecordService(std::shared_ptr<mr::RecordStore> store) : store_(std::move(store)) {}

base::Status ModelRecordService::ServiceStartup(const base::Context&, const ServiceOptions&) { return {}; }

base::Status ModelRecordService::SaveLaunchRecord(const base::Context& ctx, const std::string& model_name,
                                                  const std::string& inference_engine,
                                                  const std::string& options_json, int port,
                                                  const std::string& status, const std::string& error_message) {
  if (ctx.Done()) return ctx.Err();
  // Empty text leaves this empty object in place, so a stored record holds an object and not null.
  base::Json options = base::Json::object();
  if (!options_json.empty()) {
    auto parsed = base::ParseJSON(options_json);
    if (!parsed) return base::WrapErr(parsed.error(), "failed to unmarshal options: {}");
    // Valid JSON of another kind gets past the parser and stops here: "[1,2]" yields "failed to
    // unmarshal options: cannot unmarshal array into a map of options".
    if (!parsed->is_object()) {
      return base::WrapErr(base::Error(fmt::format("cannot unmarshal {} into a map of options", parsed->type_name())),
                           "failed to unmarshal options: {}");
    }
    options = std::move(*parsed);
  }
  // Read once, so the ID and the start time name the same instant; model "qwen" gets an ID such as
  // "qwen_1700000000123456789".
  const base::Time now = base::Time::Now();
  // ModelType is not set here because the call carries none, and to_json then leaves out
  // "model_type".
  mr::ModelLaunchRecord record;
  record.ID = fmt::format("{}_{}", model_name, now.UnixNano());
  record.ModelName = model_name;
  record.InferenceEngine = inference_engine;
  record.AppVersion = BRINDELL_VERSION;
  record.StartOptionsVersion = kStartOptionsVersion;
  record.StartTime = now;
  record.Options = std::move(options);
  record.Port = port;
  record.Status = status;
  record.ErrorMessage = error_message;
  return store_->SaveRecord(&record);
}

base::Result<std::vector<ModelLaunchRecordDTO>> ModelRecordService::GetLaunchHistory(const base::Context& ctx,
                                                                                     const std::string& model_name) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  auto records = store_->GetRecordsByModel(model_name);
  if (!records) return tl::unexpected(records.error());
  return ToDTOs(*records);
}

base::Result<std::optional<ModelLaunchRecordDTO>> ModelRecordService::GetLastLaunchRecord(
    const base::Context& ctx, const std::string& model_name) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  auto record = store_->GetLastRecordByModel(model_name);
  if (!record) {
    // A model that never launched is the page's mistake; a store that cannot be read is ours.
    auto held = store_->GetRecordsByModel(model_name);
    // Only a second read that succeeds and finds nothing makes this the client's fault. If that
    // read fails too, or does find records, the first error goes back unchanged.
    if (held && held->empty()) return base::Err(base::AsClientFault(record.error(), base::kRequestNotFoundCode));
    return tl::unexpected(record.error());
  }
  // On success the optional is always filled; a missing record is reported as an error, not as an
  // empty optional.
  return std::optional<ModelLaunchRecordDTO>(ToDTO(*record));
}

base::Result<std::vector<ModelLaunchRecordDTO>> ModelRecordService::GetAllLaunchRecords(const base::Context& ctx) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  auto records = store_->GetAllRecords();
  if (!records) return tl::unexpected(records.error());
  return ToDTOs(*records);
}

base::Status ModelRecordService::DeleteLaunchRecords(const base::Context& ctx, const std::string& model_name) {
  if (ctx.Done()) return ctx.Err();
  return store_->DeleteRecordsByModel(model_name);
}

}  // namespace brindell::service::modelrecord
