// One diagnosis of the machine's environment: the Visual C++ runtime, every
// display adapter with its driver, and the SSD AI-cache partition, probed at
// the same time under one time-out and folded into an EnvironmentReport with
// stable ids, error codes and repair kinds. The front-end service, boot,
// skill control and "envfix diagnose" read it.
#pragma once

#include "aicache/discovery.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "envfix/vcruntime.h"
#include "utils/gpu/display.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::utils::gpu {
class Hardware;
}  // namespace brindell::utils::gpu

namespace brindell::environment {

// Status values.
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusWarning = "warning";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusInfo = "info";
// RepairKind values.
inline constexpr std::string_view kRepairAutomatic = "automatic";
inline constexpr std::string_view kRepairExternal = "external";
inline constexpr std::string_view kRepairNone = "none";

inline constexpr std::chrono::seconds kDefaultDiagnoseTimeout{8};

struct EnvironmentCheck {
  std::string ID;
  std::string Category;  // "runtime", "gpu", "phison" or "detector"
  std::string Status;
  std::string Title;
  std::string Detail;
  std::string ErrorCode;
  std::string Repair;
  std::string ExternalURL;
  base::Json Device = base::Json::object();
};
void to_json(base::OrderedJson& j, const EnvironmentCheck& c);

struct EnvironmentReport {
  std::string RunID;  // empty: no diagnosis yet
  base::Time CheckedAt;
  std::string Status;
  std::vector<EnvironmentCheck> Checks;
  int AutomaticRepairCount = 0;
};
void to_json(base::OrderedJson& j, const EnvironmentReport& r);

// The AI-cache partition's state as the diagnosis and the repairs read it.
using AICacheEnvironmentStatus = aicache::EnvironmentStatus;
// Found, hidden, without a drive letter and accessible.
bool AICacheReady(const AICacheEnvironmentStatus& s);

// The three probes; each is required.
struct DiagnoserProbes {
  std::function<envfix::CheckResult()> vc;
  std::function<base::Result<std::vector<utils::gpu::DisplayAdapter>>(const base::Context&)> gpu;
  std::function<AICacheEnvironmentStatus()> phison;
};

// The probes of this machine: envfix::Check, the display-adapter probe of
// hardware (kept alive by the probe) and the AI-cache status.
DiagnoserProbes DefaultDiagnoserProbes(std::shared_ptr<utils::gpu::Hardware> hardware);

// Holds no changing state besides its own probe tasks, so one instance serves
// every caller at once. Probe tasks that outlive their diagnosis's time-out
// end on their own; the destructor waits for them.
class Diagnoser {
 public:
  Diagnoser(std::chrono::nanoseconds timeout, std::function<base::Time()> now, DiagnoserProbes probes);
  ~Diagnoser();
  Diagnoser(const Diagnoser&) = delete;
  Diagnoser& operator=(const Diagnoser&) = delete;

  // Never fails; returns within the time-out plus the time to build the report.
  EnvironmentReport Diagnose(const base::Context& ctx);

  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
  std::function<base::Time()> now_;
  DiagnoserProbes probes_;
  // Probe tasks; one that cannot start leaves its probe unanswered, which the
  // time-out already covers.
  base::TaskGroup tasks_;
};

// timeout <= 0 becomes 8 s; no clock means the system clock; default probes
// over a hardware probe of its own unless given (the diagnose command's
// case: start-up hands in probes over the run's hardware).
std::shared_ptr<Diagnoser> NewDiagnoser(std::chrono::nanoseconds timeout = {}, std::function<base::Time()> now = nullptr);
std::shared_ptr<Diagnoser> NewDiagnoser(std::chrono::nanoseconds timeout, std::function<base::Time()> now,
                                        DiagnoserProbes probes);

// A new run id, the time, the checks, their overall status and the number of
// "error" items with an automatic repair.
EnvironmentReport NewReport(base::Time checked_at, std::vector<EnvironmentCheck> checks);

EnvironmentCheck EvaluateDisplayAdapter(int index, base::Time now, const utils::gpu::DisplayAdapter& a);
// The vendor's driver page for "amd", "intel", "nvidia"; empty for others.
std::string DriverSupportURL(std::string_view vendor);
bool isVirtualDisplayAdapter(std::string_view lower_name, std::string_view pnp_device_id);

// The single items of the runtime and AI-cache probes (nullopt: no Phison disk).
EnvironmentCheck checkVCItem(const envfix::CheckResult& r);
std::optional<EnvironmentCheck> checkPhisonItem(const AICacheEnvironmentStatus& s);

// t moved by months on its own calendar, an overflowing day carried into the
// next month (Jan 31 + 1 month is Mar 3 or Mar 2).
base::Time AddMonths(base::Time t, int months);

// "work_runtime." followed by the kind trimmed and lower-cased.
std::string WorkRuntimeCheckID(std::string_view kind);
// The kind of a trimmed "work_runtime.<kind>" id with kind exactly uv, git,
// node, pnpm or ffmpeg; empty otherwise.
std::string WorkRuntimeKindFromCheckID(std::string_view id);

}  // namespace brindell::environment
