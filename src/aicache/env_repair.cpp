#include "aicache/env_repair.h"

#include "aicache/operations.h"

#include <nlohmann/json.hpp>

namespace brindell::aicache {

namespace {

class Progress {
 public:
  explicit Progress(const std::vector<LineWriter>& writers) : writers_(writers) {}

  void Write(std::string_view message, base::OrderedJson data = base::OrderedJson::object()) {
    std::string line = EncodeProgressLine(message, data);
    for (const auto& w : writers_) (void)w(line);
  }

  // "failed" with the error and, once a status was read, that status.
  base::Status Fail(const base::Error& err, const EnvironmentStatus* status) {
    base::OrderedJson data = base::OrderedJson::object();
    data["error"] = err.message();
    if (status != nullptr) data["status"] = ToJSON(*status);
    Write("aicache.envRepair.failed", std::move(data));
    return tl::unexpected(err);
  }

 private:
  const std::vector<LineWriter>& writers_;
};

base::OrderedJson StatusData(const EnvironmentStatus& s) {
  base::OrderedJson data = base::OrderedJson::object();
  data["status"] = ToJSON(s);
  return data;
}

bool Ready(const EnvironmentStatus& s) { return s.PartitionFound && s.Hidden && s.DriveLetter.empty() && s.Accessible; }

}  // namespace

bool IsEnvRepairTerminal(std::string_view message) {
  return message == "aicache.envRepair.failed" || message == "aicache.envRepair.complete";
}

std::string EncodeProgressLine(std::string_view message, const base::OrderedJson& data) {
  base::OrderedJson line = base::OrderedJson::object();
  line["message"] = std::string(message);
  if (data.is_object() && !data.empty()) line["data"] = data;
  return base::EncodeJSON(line) + "\n";
}

base::Status RunAICacheEnvRepairPhase(const Machine& m, const base::Context& ctx, const std::vector<LineWriter>& writers) {
  Progress progress(writers);
  if (!m.launcher) return progress.Fail(base::Error("elevation is not available"), nullptr);
  auto elevated = m.launcher->IsElevated();
  if (!elevated) return progress.Fail(elevated.error(), nullptr);
  if (!*elevated) {
    progress.Write("aicache.envRepair.requestingElevation");
    if (auto st = m.launcher->RelaunchElevated({}); !st) return progress.Fail(st.error(), nullptr);
    if (m.exit_process) m.exit_process(0);
    return {};
  }
  if (ctx.Done()) return ctx.Err();

  EnvironmentStatus status = DetectEnvironmentStatus(m);
  progress.Write("aicache.envRepair.checking", StatusData(status));
  if (status.Present) {
    if (Ready(status)) {
      progress.Write("aicache.envRepair.complete");
      return {};
    }
    if (!status.PartitionFound) {
      progress.Write("aicache.envRepair.initializing", StatusData(status));
      if (auto st = InitializeAICacheDiskForRepair(m, false); !st) return progress.Fail(st.error(), &status);
      status = DetectEnvironmentStatus(m);
      progress.Write("aicache.envRepair.checking", StatusData(status));
      if (Ready(status)) {
        progress.Write("aicache.envRepair.complete");
        return {};
      }
    }
  }
  progress.Write("aicache.envRepair.hiding");
  if (auto st = HideAICache(m, false); !st) return progress.Fail(st.error(), &status);
  progress.Write("aicache.envRepair.complete");
  return {};
}

}  // namespace brindell::aicache
