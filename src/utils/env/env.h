// Small probes of the machine that many parts read: the environment every
// child inference server receives, and the physical memory in bytes and GiB.
// Runtimes start their children with GetMustEnvs; scoring, benchmarks and
// feedback read the total; the resource monitor reads the memory status.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::utils::env {

// The Windows variables a child needs, in this order, spelled as here.
inline constexpr std::array<std::string_view, 23> kRequiredEnvNames = {
    "ALLUSERSPROFILE", "APPDATA", "ComSpec", "HOMEDRIVE", "HOMEPATH", "LOCALAPPDATA", "NUMBER_OF_PROCESSORS", "OS",
    "PATH", "PATHEXT", "PROCESSOR_ARCHITECTURE", "PROGRAMFILES", "PROGRAMFILES(X86)", "PSModulePath", "PUBLIC",
    "SYSTEMDRIVE", "SYSTEMROOT", "TEMP", "TMP", "USERDOMAIN", "USERNAME", "USERPROFILE", "windir"};

// What a child needs on Linux besides PATH, in this order; then every XDG_* variable by name.
inline constexpr std::array<std::string_view, 6> kRequiredLinuxEnvNames = {"HOME",   "USER",   "LANG",
                                                                             "LC_ALL", "TMPDIR", "LD_LIBRARY_PATH"};

// "NAME=value" for each required variable that is set (even to ""), in the
// order above: the whole environment of a child process. The Windows names
// match without regard to case and keep their spelling here.
std::vector<std::string> GetMustEnvs();
// The same over an explicit environment of "NAME=value" entries.
std::vector<std::string> GetMustEnvsFrom(const std::vector<std::string>& environment);

// Total physical memory in bytes; 0 when unknown.
std::uint64_t GetTotalRAM();
// GetTotalRAM in GiB; 16 when the total is unknown.
double GetTotalRAMGB();
// bytes / 2^30, or 16 for 0.
double TotalRAMGB(std::uint64_t bytes);

struct MemoryStatus {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;  // total - available; 0 when available exceeds total
  bool ok = false;
};
MemoryStatus GetMemoryStatus();
// The same from <root>/proc/meminfo.
MemoryStatus GetMemoryStatusFrom(const std::filesystem::path& root);

}  // namespace brindell::utils::env
