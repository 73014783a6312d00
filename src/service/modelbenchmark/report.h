// The two exports of a benchmark run, built from the stored record alone: a
// Markdown report for people (run, test input, test machine, metric
// definitions, summary, per-variant averages, cases, launch parameters) and
// a CSV table of the cases for spreadsheets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"
#include "service/modelbenchmark/records.h"

namespace brindell::utils::gpu {
class Hardware;
struct DxGPUInfo;
}  // namespace brindell::utils::gpu

namespace brindell::service::modelbenchmark {

struct variantBenchmarkSummary {
  std::string VariantID;
  std::int64_t TotalCases = 0, Succeeded = 0, Failed = 0, Canceled = 0;
  double AvgDurationMS = 0, AvgTTFTMS = 0, AvgTPS = 0;
};

struct benchmarkGPUInfo {
  std::string Name;
  std::string KindLabel;  // "dGPU", "iGPU", "eGPU" or "unknown"
  std::string KindReason;
  double DedicatedVRAMGB = 0, SharedMemoryGB = 0, DedicatedSystemGB = 0;
  std::uint32_t VendorID = 0, DeviceID = 0;
};

struct BenchmarkHardwareSnapshot {
  std::int64_t CPUCores = 0;
  double RAMGB = 0;
  std::vector<benchmarkGPUInfo> GPUs;
  std::string GPUError;  // empty when the adapter query worked
};

std::string buildMarkdownReport(const RunRecord& run, const BenchmarkHardwareSnapshot& hardware);
base::Result<std::string> buildCSVReport(const RunRecord& run);

// Groups by trimmed variant id ("standard" for a blank one), sorted by id.
std::vector<variantBenchmarkSummary> summarizeCasesByVariant(const std::vector<CaseResult>& cases);

// The snapshot from an adapter map (or its query's failure), the total RAM
// in bytes (0: unknown) and the logical processor count.
BenchmarkHardwareSnapshot buildBenchmarkHardwareSnapshot(
    const base::Result<std::map<std::string, utils::gpu::DxGPUInfo>>& adapters, std::uint64_t total_ram,
    std::int64_t cpu_cores);
// The snapshot of this machine with the adapters of hardware (the run's
// probe); without one, no adapter.
BenchmarkHardwareSnapshot currentBenchmarkHardware(utils::gpu::Hardware* hardware);

std::string markdownCell(std::string_view text);
std::string markdownFloatMetric(int decimals, double value);
std::string csvFloatMetric(int decimals, double value);
std::string intSliceString(const std::vector<std::int64_t>& values);
std::string compactBenchmarkJSON(const AnyMap& value);

}  // namespace brindell::service::modelbenchmark
