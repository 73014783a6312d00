// Machine-wide processor and memory figures read from /proc: cumulative CPU
// times (the system-times query), physical memory status and the processor's
// description. The memory probes of utils/env and the resource monitor read
// these; every function takes the file-system root so tests read a fake tree.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <filesystem>
#include <string>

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

// The processor architecture in the vocabulary of manifests: "amd64" or "arm64".
const char* HostArchitecture();

}  // namespace brindell::platform
