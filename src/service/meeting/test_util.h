// Test helpers of the meeting feature: a log handler that keeps its records,
// and the inference manager as the live engine sees it, with one running
// speech model on one runtime.
#pragma once

#include "logger/logger.h"
#include "service/meeting/readiness.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::meeting::testutil {

class MeetingLogs : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // The records with this message (of this level, when one is given).
  std::vector<logger::Record> Of(const std::string& message, std::optional<logger::Level> level = std::nullopt) {
    std::lock_guard lock(mu_);
    std::vector<logger::Record> out;
    for (const auto& r : records_) {
      if (r.message == message && (!level || r.level == *level)) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Record> records_;
};

class RunningASRModels final : public ASRRuntimeProvider {
 public:
  std::shared_ptr<runtime::Runtime> runtime;
  int port = 4321;
  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override { return runtime::ModelInfo{name}; }
  base::Result<std::optional<runtime::ModelRuntimeInfo>> GetModelRuntimeInfo(const std::string& name) override {
    runtime::ModelRuntimeInfo info;
    info.Name = name;
    info.InferenceEngine = "funasr-native";
    info.RunStatus = "running";
    info.Port = port;
    return std::optional<runtime::ModelRuntimeInfo>(info);
  }
  base::Result<runtime::RunStatus> GetRunningModelStatus(const std::string&) override { return std::string("running"); }
  base::Result<std::shared_ptr<runtime::Runtime>> GetRuntime(const runtime::Name&) override { return runtime; }
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context&, const std::string&,
                                                      runtime::ModelStartOptions*) override {
    return runtime::ModelRuntimeInfo{};
  }
  base::Status StopModel(const std::string&) override { return base::Ok(); }
};

}  // namespace brindell::service::meeting::testutil
