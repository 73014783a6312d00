// ModelRecordService: the front-end service through which the web panel
// shows a model's launch history, reuses its last launch and clears it. A
// thin layer over the launch-record store shared with the inference manager:
// records go out with plain numbers for times.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "manager/modelrecord/modelrecord.h"

namespace brindell::service::modelrecord {

// One launch record as the panel receives it.
struct ModelLaunchRecordDTO {
  std::string ID;
  std::string ModelName;
  std::string ModelType;  // omitted when empty
  std::string InferenceEngine;
  std::string AppVersion;       // omitted when empty
  int StartOptionsVersion = 0;  // omitted when 0
  std::int64_t StartTime = 0;   // Unix milliseconds
  base::Json Options;
  int Port = 0;
  std::string Status;
  std::string ErrorMessage;  // omitted when empty
};

void to_json(base::OrderedJson& j, const ModelLaunchRecordDTO& r);

ModelLaunchRecordDTO ToDTO(const manager::modelrecord::ModelLaunchRecord& r);

struct ServiceOptions {};

class ModelRecordService {
 public:
  explicit ModelRecordService(std::shared_ptr<manager::modelrecord::RecordStore> store);

  // Nothing to prepare; never fails.
  base::Status ServiceStartup(const base::Context& ctx, const ServiceOptions& options);

  // Every call below first fails with the context's error when it has ended.

  // Stores a record of a launch made now by this build: options_json is
  // empty or a JSON object ("failed to unmarshal options: <cause>" otherwise).
  base::Status SaveLaunchRecord(const base::Context& ctx, const std::string& model_name,
                                const std::string& inference_engine, const std::string& options_json, int port,
                                const std::string& status, const std::string& error_message);
  // Newest first; empty for a model without records.
  base::Result<std::vector<ModelLaunchRecordDTO>> GetLaunchHistory(const base::Context& ctx,
                                                                   const std::string& model_name);
  // The store's error when the model has no record.
  base::Result<std::optional<ModelLaunchRecordDTO>> GetLastLaunchRecord(const base::Context& ctx,
                                                                        const std::string& model_name);
  base::Result<std::vector<ModelLaunchRecordDTO>> GetAllLaunchRecords(const base::Context& ctx);
  // Deleting the records of a model without records succeeds.
  base::Status DeleteLaunchRecords(const base::Context& ctx, const std::string& model_name);

 private:
  std::shared_ptr<manager::modelrecord::RecordStore> store_;
};

}  // namespace brindell::service::modelrecord
