/*
 * Builds a FunAsrNativeRuntime through a factory function and reads back its process handle, ports
 * and record count. Each getter takes mu_ in shared mode, so readers do not block one another but
 * do wait for a writer.
 */
#include "runtime/funasr_native/funasr_native.h"

#include <mutex>

#include "platform/process.h"

namespace brindell::runtime::funasr_native {

FunAsrNativeRuntime::FunAsrNativeRuntime(BaseRuntimeArgs args) : BaseRuntime(std::move(args)) {}

FunAsrNativeRuntime::~FunAsrNativeRuntime() = default;

bool FunAsrNativeRuntime::HasServer() const {
  std::shared_lock lock(mu_);
  return cmd_ != nullptr;
}

int FunAsrNativeRuntime::HTTPPort() const {
  std::shared_lock lock(mu_);
  return http_port_;
}

int FunAsrNativeRuntime::WSPort() const {
  std::shared_lock lock(mu_);
  return ws_port_;
}

std::size_t FunAsrNativeRuntime::TrackedModels() const {
  std::shared_lock lock(mu_);
  return model_infos_.size();
}

RuntimeBuilder FunAsrNativeRuntimeBuilder() {
  // The arguments arrive by value and are moved on, so they are handed over once per build.
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<FunAsrNativeRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::funasr_native
