// ModelService: the front-end service through which the web panel (and, in
// process, skill control) starts, stops, lists, imports and scores models. A
// thin layer over the inference manager; it keeps no model state of its own.
#pragma once

#include <memory>

#include "logger/logger.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"

namespace brindell::service::model {

class ModelService {
 public:
  // launch_configs and log may be null.
  ModelService(std::shared_ptr<manager::InferenceManager> inference,
               std::shared_ptr<manager::modelrecord::RecordStore> records,
               std::shared_ptr<manager::modelrecord::LaunchConfigStore> launch_configs,
               std::shared_ptr<logger::Logger> log);

  // ---- Start, stop and start options ----

  // ---- Catalogue, image files and recommendations ----

 private:
  std::shared_ptr<manager::InferenceManager> inference_;
  std::shared_ptr<manager::modelrecord::RecordStore> recordStore_;
  std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore_;
  std::shared_ptr<logger::Logger> log_;
};

}  // namespace brindell::service::model
