// The native FunASR kind ("funasr-native"): one server process for every
// model, answering HTTP and WebSocket on two ports, configured from the
// paths, device, threads and back-end of its Nano and SenseVoice models.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "runtime/base_runtime.h"
#include "runtime/types.h"

namespace brindell::platform {
class Process;
}

namespace brindell::runtime::funasr_native {

class FunAsrNativeRuntime : public BaseRuntime {
 public:
  // Starts nothing and reads nothing: no server and both ports 0 until the
  // first model start.
  explicit FunAsrNativeRuntime(BaseRuntimeArgs args);
  ~FunAsrNativeRuntime() override;

  bool HasServer() const;
  int HTTPPort() const;
  int WSPort() const;
  // Models with a run record.
  std::size_t TrackedModels() const;

 private:
  mutable std::shared_mutex mu_;  // guards every field below
  std::shared_ptr<platform::Process> cmd_;
  int http_port_ = 0;
  int ws_port_ = 0;
  std::map<std::string, ModelRuntimeInfo> model_infos_;
  std::string nano_path_;
  std::string sense_path_;
  int nano_device_ = 0;
  int nano_threads_ = 0;
  std::string nano_backend_;
  std::string openvino_device_;
};

RuntimeBuilder FunAsrNativeRuntimeBuilder();

}  // namespace brindell::runtime::funasr_native
