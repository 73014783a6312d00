#include "service/model/model_service.h"

namespace brindell::service::model {

ModelService::ModelService(std::shared_ptr<manager::InferenceManager> inference,
                           std::shared_ptr<manager::modelrecord::RecordStore> records,
                           std::shared_ptr<manager::modelrecord::LaunchConfigStore> launch_configs,
                           std::shared_ptr<logger::Logger> log)
    : inference_(std::move(inference)),
      recordStore_(std::move(records)),
      launchConfigStore_(std::move(launch_configs)),
      log_(std::move(log)) {}

}  // namespace brindell::service::model
