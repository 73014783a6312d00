// Machine-wide processor and memory figures read from /proc: cumulative CPU
// times (the system-times query), physical memory status and the processor's
// description. The memory probes of utils/env and the resource monitor read
// these; every function takes the file-system root so tests read a fake tree.
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::platform {

// Cumulative processor time of all CPUs in clock ticks, shaped like the
// system-times query: kernel time includes idle time, user time stands alone.
struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// The aggregate "cpu" line of <root>/proc/stat.
base::Result<SystemTimes> ReadSystemTimes(const std::filesystem::path& root = "/");

// Physical memory in bytes.
struct MemoryStatus {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

// MemTotal and MemAvailable of <root>/proc/meminfo (MemFree plus buffers and
// page cache on kernels without MemAvailable).
base::Result<MemoryStatus> ReadMemoryStatus(const std::filesystem::path& root = "/");

// The processor's description, each field empty or 0 when unknown.
struct CpuDescription {
  std::string model_name;  // "model name"
  std::string vendor;      // "vendor_id" ("GenuineIntel", "AuthenticAMD")
  std::string identifier;  // "<arch> Family <f> Model <m> Stepping <s>"
  int frequency_mhz = 0;   // "cpu MHz", rounded
};

// The first processor block of <root>/proc/cpuinfo.
CpuDescription ReadCpuDescription(const std::filesystem::path& root = "/");

// Number of logical processors online.
int LogicalProcessorCount();
// The processors this process may run on when its CPU affinity holds fewer
// than the machine has online (a cpuset, taskset); 0 when it may use them all.
int ProcessorLimit();
// The processors this process may run on: its affinity's, else every one
// online; at least 1.
int UsableProcessorCount();

// The cumulative times of one processor, a "cpuN" line of /proc/stat, in
// clock ticks.
struct ProcessorTimes {
  int cpu = 0;
  std::uint64_t idle = 0;   // idle and iowait
  std::uint64_t total = 0;  // user, nice, system, idle, iowait, irq, softirq, steal
};

// The "cpuN" lines of a /proc/stat text, in their order; a line that is not
// one (the aggregate "cpu" line among them) is passed over, and so is one
// whose fields are not numbers.
std::vector<ProcessorTimes> ParseProcessorTimes(std::string_view stat);
// ParseProcessorTimes of <root>/proc/stat; an error when it cannot be read or
// holds no processor line.
base::Result<std::vector<ProcessorTimes>> ReadProcessorTimes(const std::filesystem::path& root = "/");

// How many of the processors numbered in `allowed` (empty: every one) were
// free between two readings: the sum of their idle shares of the time that
// passed, so two processors each half busy count as one free. A processor in
// only one of the readings is left out; one whose counters did not move
// counts as free, and so does one whose counters went back (a processor that
// went offline and came back) rather than as busy.
double FreeProcessors(std::span<const ProcessorTimes> before, std::span<const ProcessorTimes> after,
                      std::span<const int> allowed);
// The numbers of the processors this process may run on (its affinity);
// empty when the kernel does not say.
std::vector<int> AllowedProcessors();
// FreeProcessors of this process's allowed processors over `window`: reads
// /proc/stat, sleeps, reads it again. Empty when /proc/stat cannot be read.
std::optional<double> MeasureFreeProcessors(std::chrono::milliseconds window);

// The processor architecture in the vocabulary of manifests: "amd64" or "arm64".
const char* HostArchitecture();

}  // namespace brindell::platform
