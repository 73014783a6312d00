// The building blocks of the SSD-offload auto-tuning: the table of log
// patterns its trial launches are read by, the probe description and
// result, the machine readings that size the search (GPU budget, safe cap,
// upper bound, memory used by a probe) and the collaborators those readings
// come from, replaceable so that tests present any machine.
#pragma once

#include "base/error/error.h"
#include "runtime/llama_cpp/command_line/command_line.h"
#include "runtime/server/start_error.h"
#include "utils/env/env.h"
#include "utils/gpu/gpu_info.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::utils::gpu {
class Hardware;
}  // namespace brindell::utils::gpu

namespace brindell::runtime::llama_cpp {

// True iff key names a pattern of the table and it matches somewhere in text.
bool phisonMatchLogPattern(std::string_view text, std::string_view key);
// Group 1 of the keyed pattern's first match in text; nullopt when none.
std::optional<std::string> phisonLogPatternGroup(std::string_view text, std::string_view key);

// The probe failures that mean "too much memory": the search goes lower.
bool phisonRetryableFailure(std::string_view reason);

// The start option the tuning sets once it has run; a start whose options
// carry it skips the tuning.
inline constexpr std::string_view kPhisonTunedKey = "phison_params_tuned";

// What one probe runs with.
struct phisonProbeSpec {
  LaunchContext launch;
  std::chrono::milliseconds timeout{1200000};
  std::vector<std::string> failurePatterns;  // the first that matches gives the reason
  // Called once when the probe is ready: the GPU memory it uses (GB) and whether it was read.
  std::function<std::pair<double, bool>()> measure;
};

struct phisonProbeResult {
  bool ready = false;
  std::vector<std::string> lines;  // oldest first
  std::string matchedPattern;
  double usedGB = 0;
  bool measured = false;
};

// Where the readings come from, and the tuning's pauses; the defaults are this machine and
// the production values.
struct PhisonMachine {
  std::function<utils::env::MemoryStatus()> memory_status;
  // The adapter table cached by the hardware layer, and one read live with system counters.
  std::function<base::Result<std::shared_ptr<const utils::gpu::AdapterMap>>()> static_adapters;
  std::function<base::Result<utils::gpu::AdapterMap>()> live_adapters;
  // The machine's VRAM figure (GB) of its system specs; 0 when none.
  std::function<double()> system_vram_gb;

  std::chrono::milliseconds watch_step{500};
  std::chrono::milliseconds dry_run_limit{600000};
  std::chrono::milliseconds probe_timeout{1200000};
  std::chrono::milliseconds stall_limit{600000};  // 0 or less: no stall check
  std::chrono::milliseconds pause{1000};
};

// This machine's memory, and the adapters and specs of hardware (the run's
// probe); without hardware, no adapter readings.
PhisonMachine DefaultPhisonMachine(utils::gpu::Hardware* hardware);

// The free GPU memory (GB) of the first non-software adapter that gives a figure.
std::optional<double> phisonProbeGPUBudgetGB(const PhisonMachine& m);
// min(trunc(0.87 x (available GB - 4)), trunc(0.87 x budget)), at most 256; 0 when either is missing.
std::int64_t phisonDeriveSafeExpertsCapGB(const PhisonMachine& m);
// True when the memory status cannot be read or less than 2 GB are available.
bool phisonAutotuneMemoryDanger(const PhisonMachine& m);
// The VRAM figure minus 1, in 8..256; 8 without one.
std::int64_t phisonDeriveVramUpperGB(const PhisonMachine& m);
// The adapters' total committed GPU memory (bytes); 0 when it cannot be read.
std::uint64_t phisonTakeBaselineVRAM(const PhisonMachine& m);
// The committed memory above baseline (the whole sum when baseline is not below it), in GB.
std::pair<double, bool> phisonMeasureUsedGB(const PhisonMachine& m, std::uint64_t baseline);
// The last Vulkan0 free / total figure (GB) in lines.
std::optional<double> phisonExtractVulkanFreeGB(const std::vector<std::string>& lines);
std::optional<double> phisonExtractVulkanTotalGB(const std::vector<std::string>& lines);

// A probe's failure reason as the start error the tuning reports.
StartModelError phisonFailureError(const std::string& pattern);
// The GGUF the probes load: the maingguf option joined to the folder (not
// checked), else the first "*.gguf" of the folder by name.
base::Result<std::string> phisonResolveAutotuneMainGGUF(const std::string& model_dir, const base::Json& options);

}  // namespace brindell::runtime::llama_cpp
