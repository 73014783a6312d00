/*
 * Turns the kernel's text files under /proc and the scheduler's affinity mask into processor and
 * memory figures. The counters are cumulative, so a load figure needs two readings:
 * MeasureFreeProcessors takes them around a sleep and hands them to FreeProcessors with the
 * allowed processor numbers. Parsing and arithmetic stay apart from file access there, so both can
 * run on fixed input. Nothing is cached between calls.
 */
#include "platform/hardware/perf.h"

#include "base/file.h"
#include "base/text/number.h"
#include "base/text/text.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brindell::platform {

namespace {

// Leaves *out alone on failure, so a caller's initial zero survives.
bool ParseUint(std::string_view s, std::uint64_t* out) {
  auto v = base::ParseInt<std::uint64_t>(s);
  if (v) *out = *v;
  return v.has_value();
}

}  // namespace

base::Result<SystemTimes> ReadSystemTimes(const std::filesystem::path& root) {
  auto text = base::ReadFile(root / "proc/stat");
  if (!text) return base::Err(text.error());
  for (const std::string& line : base::Split(*text, "\n")) {
    std::vector<std::string_view> f = base::Fields(line);
    // The whole first field must be "cpu", which passes over the cpu0, cpu1 lines.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is already in user).
    std::uint64_t v[8] = {};
    if (f.size() < 5) break;
    // Fields an older kernel lacks stay zero. Stopping at eight keeps the guest columns out, which
    // would otherwise be counted twice.
    for (std::size_t i = 0; i < 8 && i + 1 < f.size(); ++i) {
      if (!ParseUint(f[i + 1], &v[i])) return base::Err("malformed cpu line in /proc/stat");
    }
    SystemTimes t;
    t.user = v[0] + v[1];
    t.idle = v[3] + v[4];
    // Idle is part of kernel time, so busy time is user + kernel - idle. For "cpu 100 0 50 800 50
    // 0 0 0", user is 100, idle 850 and kernel 900: 150 busy ticks of 1000.
    t.kernel = v[2] + v[5] + v[6] + v[7] + t.idle;
    return t;
  }
  return base::Err("no cpu line in /proc/stat");
}

base::Result<MemoryStatus> ReadMemoryStatus(const std::filesystem::path& root) {
  auto text = base::ReadFile(root / "proc/meminfo");
  if (!text) return base::Err(text.error());
  std::uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
  bool have_total = false, have_available = false;
  for (const std::string& line : base::Split(*text, "\n")) {
    std::vector<std::string_view> f = base::Fields(line);
    if (f.size() < 2) continue;
    std::uint64_t kib = 0;
    // An unreadable number is treated like a missing line; only a missing MemTotal makes the whole
    // call fail.
    if (!ParseUint(f[1], &kib)) continue;
    if (f[0] == "MemTotal:") {
      total = kib * 1024;
      have_total = true;
    } else if (f[0] == "MemAvailable:") {
      available = kib * 1024;
      have_available = true;
    } else if (f[0] == "MemFree:") {
      free = kib * 1024;
    } else if (f[0] == "Buffers:") {
      buffers = kib * 1024;
    } else if (f[0] == "Cached:") {
      cached = kib * 1024;
    }
  }
  if (!have_total) return base::Err("no MemTotal in /proc/meminfo");
  MemoryStatus m;
  m.total = total;
  m.available = have_available ? available : free + buffers + cached;
  return m;
}

// Has no error path: an unreadable file gives an empty description, and the first value found for
// a key wins.
CpuDescription ReadCpuDescription(const std::filesystem::path& root) {
  CpuDescription d;
  auto text = base::ReadFile(root / "proc/cpuinfo");
  if (!text) return d;
  std::string family, model, stepping;
  for (const std::string& raw : base::Split(*text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) {
      // Blank lines before any name or vendor has been seen do not end the block.
      if (!d.model_name.empty() || !d.vendor.empty()) break;  // end of the first processor block
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, colon));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (key == "model name" && d.model_name.empty()) {
      d.model_name = value;
    } else if (key == "vendor_id" && d.vendor.empty()) {
      d.vendor = value;
    } else if (key == "cpu family" && family.empty()) {
      family = value;
    } else if (key == "model" && model.empty()) {
      model = value;
    } else if (key == "stepping" && stepping.empty()) {
      stepping = value;
    } else if (key == "cpu MHz" && d.frequency_mhz == 0) {
      // Rounds to the nearest whole number, so 2599.998 becomes 2600; text that is not a number
      // gives 0.
      d.frequency_mhz = static_cast<int>(std::lround(base::ParseFloat(base::TrimSpace(value)).value_or(0)));
    }
  }
  // Family and model are both required, stepping is optional. GenuineIntel with 6, 85 and 7 gives
  // "Intel64 Family 6 Model 85 Stepping 7".
  if (!family.empty() && !model.empty()) {
    const char* arch = d.vendor == "AuthenticAMD" ? "AMD64" : (d.vendor == "GenuineIntel" ? "Intel64" : "x86_64");
    d.identifier = fmt::format("{} Family {} Model {}", arch, family, model);
    if (!stepping.empty()) d.identifier += fmt::format(" Stepping {}", stepping);
  }
  return d;
}

// Both sources can fail to give a count, so the last resort is 1 and callers never get zero.
int LogicalProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<int>(n);
  unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? static_cast<int>(hc) : 1;
}

// Pid 0 means the calling thread, so a thread with narrowed affinity gets its own answer. Zero
// also covers a failed query.
int ProcessorLimit() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  const int usable = CPU_COUNT(&set);
  // With 8 online, an affinity of 4 returns 4 and an affinity of 8 returns 0.
  return usable > 0 && usable < LogicalProcessorCount() ? usable : 0;
}

int UsableProcessorCount() {
  const int limit = ProcessorLimit();
  return limit > 0 ? limit : LogicalProcessorCount();
}

std::vector<ProcessorTimes> ParseProcessorTimes(std::string_view stat) {
  std::vector<ProcessorTimes> out;
  std::size_t at = 0;
  while (at < stat.size()) {
    std::size_t end = stat.find('\n', at);
    if (end == std::string_view::npos) end = stat.size();
    std::string_view line = stat.substr(at, end - at);
    at = end + 1;
    // The length test must precede the look at line[3]. Requiring a digit there rejects both the
    // aggregate line and names such as cpufreq.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::vector<std::string_view> f = base::Fields(line);
    auto cpu = base::ParseInt<int>(f[0].substr(3));
    if (!cpu || *cpu < 0 || f.size() < 5) continue;
    // user nice system idle iowait irq softirq steal; guest time is already
    // in user, and kernels before 2.6.11 stop after iowait.
    std::uint64_t v[8] = {};
    bool ok = true;
    // One bad field drops the whole line, since a partial sum would distort later differences.
    for (std::size_t i = 0; i < 8 && i + 1 < f.size() && ok; ++i) ok = ParseUint(f[i + 1], &v[i]);
    if (!ok) continue;
    ProcessorTimes t;
    t.cpu = *cpu;
    t.idle = v[3] + v[4];
    // For "cpu0 10 1 5 80 4 1 2 3 7 0" the total is 106 and idle is 84; the 7 is guest time and
    // stays out.
    for (std::uint64_t x : v) t.total += x;
    out.push_back(t);
  }
  return out;
}

base::Result<std::vector<ProcessorTimes>> ReadProcessorTimes(const std::filesystem::path& root) {
  auto text = base::ReadFile(root / "proc/stat");
  if (!text) return base::Err(text.error());
  std::vector<ProcessorTimes> out = ParseProcessorTimes(*text);
  if (out.empty()) return base::Err("no processor line in /proc/stat");
  return out;
}

double FreeProcessors(std::span<const ProcessorTimes> before, std::span<const ProcessorTimes> after,
                      std::span<const int> allowed) {
  std::unordered_map<int, const ProcessorTimes*> first;
  first.reserve(before.size());
  // The map points into before, which stays alive for the whole call.
  for (const ProcessorTimes& t : before) first.emplace(t.cpu, &t);
  std::vector<bool> in_set;
  for (int cpu : allowed) {
    if (cpu < 0) continue;
    // The table grows to the highest allowed number, so numbers past its end count as not allowed.
    if (static_cast<std::size_t>(cpu) >= in_set.size()) in_set.resize(static_cast<std::size_t>(cpu) + 1);
    in_set[static_cast<std::size_t>(cpu)] = true;
  }
  double free = 0;
  for (const ProcessorTimes& t : after) {
    const auto cpu = static_cast<std::size_t>(t.cpu);
    if (!allowed.empty() && (cpu >= in_set.size() || !in_set[cpu])) continue;
    auto it = first.find(t.cpu);
    if (it == first.end()) continue;
    const ProcessorTimes& b = *it->second;
    // This test comes before the division because the counters are unsigned: a step back would
    // wrap to a huge value, and equal totals would divide by zero.
    if (t.total <= b.total || t.idle < b.idle) {
      free += 1;
      continue;
    }
    // Idle going from 100 to 125 while total goes from 200 to 300 adds 0.25.
    const double share = static_cast<double>(t.idle - b.idle) / static_cast<double>(t.total - b.total);
    free += std::clamp(share, 0.0, 1.0);
  }
  return free;
}

// The empty list returned on failure is read by FreeProcessors as every processor.
std::vector<int> AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return {};
  std::vector<int> out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

// Blocks the caller for the whole window. If the window is too short for the tick counters to
// move, processors count as free.
std::optional<double> MeasureFreeProcessors(std::chrono::milliseconds window) {
  auto before = ReadProcessorTimes();
  if (!before) return std::nullopt;
  std::this_thread::sleep_for(window);
  auto after = ReadProcessorTimes();
  if (!after) return std::nullopt;
  const std::vector<int> allowed = AllowedProcessors();
  return FreeProcessors(*before, *after, allowed);
}

// Settled at compile time, so it reports the build's target.
const char* HostArchitecture() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace brindell::platform
