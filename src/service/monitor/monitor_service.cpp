/*
 * Collects one snapshot of CPU load, memory and a single chosen GPU, and keeps it for a second so
 * that polling callers share the work. GetResourceSnapshot guards the cache and calls
 * collectSnapshot, which runs the read methods against the functions held in sources_. The GPU
 * part filters the adapters with isValidMonitorGPU, ranks them with preferredMonitorGPUScore and
 * builds a record from the winner. Ranking rests on names in the padded lower-case form that
 * normalizeMonitorGPUName makes, so the name helpers expect that form. The CPU load is a
 * difference between two samples, so the service carries the previous sample from one collection
 * to the next.
 */
#include "service/monitor/monitor_service.h"

#include "base/text/text.h"
#include "base/text/time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace brindell::service::monitor {

using utils::gpu::DxGPUInfo;
using utils::gpu::GPUKind;

namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

struct FamilyRow {
  // Ranks, not hardware IDs: 3 is NVIDIA, 2 is AMD, 1 is Intel, and the higher rank is preferred.
  int vendor;
  // 1 is integrated and 2 is discrete, the same scale that monitorGPUClassPriority returns.
  int cls;
  // Keywords carry a blank at both ends so that they match whole words of a normalized name: " l4
  // " does not occur in " nvidia l40s ".
  std::array<std::string_view, 2> keywords;  // an empty second keyword is unused
};

// Known GPU families, tried in order; the first row whose keywords all occur wins.
constexpr FamilyRow kFamilies[] = {
    {3, 2, {" h100 "}},         {3, 2, {" h200 "}},         {3, 2, {" a100 "}},        {3, 2, {" a800 "}},
    {3, 2, {" l4 "}},           {3, 2, {" l40 "}},          {3, 2, {" l40s "}},        {3, 2, {" rtx 6000 ada "}},
    {3, 2, {" rtx 5000 ada "}}, {3, 2, {" rtx 4000 ada "}}, {3, 2, {" a6000 "}},       {3, 2, {" a5000 "}},
    {3, 2, {" a4000 "}},        {3, 2, {" 4090 "}},         {3, 2, {" 4080 "}},        {3, 2, {" 3090 "}},
    {3, 2, {" 3080 "}},         {3, 2, {" 4070 "}},         {3, 1, {" orin nano "}},   {3, 1, {" orin nx "}},
    {3, 1, {" agx orin "}},     {2, 2, {" mi300x "}},       {2, 2, {" mi300a "}},      {2, 2, {" mi250x "}},
    {2, 2, {" mi250 "}},        {2, 2, {" mi210 "}},        {2, 2, {" mi100 "}},       {2, 2, {" w7900 "}},
    {2, 2, {" w7800 "}},        {2, 2, {" w6800 "}},        {2, 2, {" 7900 xtx "}},    {2, 2, {" 7900 xt "}},
    {2, 2, {" 7800 xt "}},      {2, 2, {" 7700 xt "}},      {2, 2, {" 7600 "}},        {2, 2, {" 6950 xt "}},
    {2, 2, {" 6900 xt "}},      {2, 2, {" 6800 xt "}},      {2, 1, {" 780m "}},        {2, 1, {" 760m "}},
    {2, 1, {" 890m "}},         {1, 2, {" gaudi 3 "}},      {1, 2, {" gaudi 2 "}},     {1, 2, {" max 1100 "}},
    {1, 2, {" max 1550 "}},     {1, 2, {" arc pro b50 "}},  {1, 2, {" arc pro b60 "}}, {1, 2, {" arc pro b65 "}},
    {1, 2, {" arc pro b70 "}},  {1, 2, {" arc b570 "}},     {1, 2, {" arc b580 "}},    {1, 2, {" arc a380 "}},
    {1, 2, {" arc a580 "}},     {1, 2, {" arc a750 "}},     {1, 2, {" arc a770 "}},    {1, 1, {" 140t "}},
    {1, 1, {" 130t "}},         {1, 1, {" 140v "}},         {1, 1, {" 130v "}},        {1, 1, {" iris xe ", " 96eu "}},
    {1, 1, {" iris xe ", " 80eu "}},
};
// Adding or removing a row must change this count too, or the build stops.
static_assert(std::size(kFamilies) == 61);

// The keywords may occur anywhere and in any order. " intel iris xe graphics 96eu " holds both "
// iris xe " and " 96eu " and matches, while the same name without " 96eu " does not.
bool containsAllMonitorGPUKeywords(std::string_view normalized, const FamilyRow& row) {
  for (std::string_view k : row.keywords) {
    if (!k.empty() && !base::Contains(normalized, k)) return false;
  }
  return true;
}

// The returned pointer refers to the constant table, so it stays valid; null means that no family
// is known.
const FamilyRow* MatchFamily(std::string_view normalized) {
  for (const FamilyRow& row : kFamilies) {
    if (containsAllMonitorGPUKeywords(normalized, row)) return &row;
  }
  return nullptr;
}

// Expects a normalized name. The vendor words match as plain substrings, but " rx " needs its
// blanks so that those two letters inside a longer word do not count. The result uses the same
// ranks as FamilyRow, with 0 for no match.
int VendorByName(std::string_view n) {
  if (base::Contains(n, "nvidia") || base::Contains(n, "geforce") || base::Contains(n, "rtx") || base::Contains(n, "gtx")) return 3;
  if (base::Contains(n, "amd") || base::Contains(n, "radeon") || base::Contains(n, " rx ")) return 2;
  if (base::Contains(n, "intel")) return 1;
  return 0;
}

// Zero is read as "not reported", so the order of the arguments is the order of preference. All
// zeros, or an empty list, give 0.
std::uint64_t FirstNonZero(std::initializer_list<std::uint64_t> values) {
  std::uint64_t last = 0;
  for (std::uint64_t v : values) {
    if (v != 0) return v;
    last = v;
  }
  return last;
}

// A counter that went backwards gives 0 instead of wrapping round to a huge unsigned number.
std::uint64_t Diff(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

// ---- rules ----

double clampPercent(double v) {
  // This has to come before the clamp, because std::clamp passes NaN through. It also makes an
  // infinity 0 rather than 100.
  if (!std::isfinite(v)) return 0;
  v = std::clamp(v, 0.0, 100.0);
  // Rounds at the tenth: 12.25 becomes 122.5, then 123, then 12.3.
  return std::round(v * 10) / 10;
}

// Works in two passes: the first drops marks and turns separators into blanks, the second
// lower-cases the text and rejoins its words with single blanks. "  amd_radeon-rx/7900   xtx "
// comes out as " amd radeon rx 7900 xtx ".
std::string normalizeMonitorGPUName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    // Near the end of the name, compare looks at the shorter rest, which then simply differs, so
    // no length check is needed.
    if (name.compare(i, 3, "(r)") == 0) {
      i += 3;
    } else if (name.compare(i, 4, "(tm)") == 0) {
      i += 4;
    } else if (name[i] == '-' || name[i] == '_' || name[i] == '/') {
      out += ' ';
      ++i;
    } else {
      out += name[i++];
    }
  }
  std::string lower = base::ToLowerASCII(base::TrimSpace(out));
  // The leading blank here and the one after each word let keywords with blanks at both ends match
  // the first and last word as well.
  std::string collapsed = " ";
  for (std::string_view word : base::Fields(lower)) {
    collapsed += word;
    collapsed += ' ';
  }
  // A name without words gives two blanks, so even this result has a blank at the start and
  // another at the end.
  return collapsed == " " ? std::string("  ") : collapsed;
}

// Needs a normalized name. The blanks round " warp " keep a name with the word "warped" from being
// taken for a software adapter.
bool isMonitorSoftwareGPUName(std::string_view n) {
  for (std::string_view s : {" microsoft basic render driver ", " microsoft basic display adapter ",
                             " microsoft remote display adapter ", " windows basic render driver ", " warp ",
                             " software adapter "}) {
    if (base::Contains(n, s)) return true;
  }
  return false;
}

int monitorGPUWhitelistPriority(std::string_view normalized) {
  const FamilyRow* row = MatchFamily(normalized);
  return row ? row->vendor : 0;
}

// The family table outranks the vendor ID, and words in the name are the last resort. A Jetson AGX
// Orin with vendor ID 0 thus still ranks 3 through its row. A result of 0 makes isValidMonitorGPU
// reject the adapter.
int monitorGPUVendorPriority(const DxGPUInfo& info) {
  std::string n = normalizeMonitorGPUName(info.Name);
  if (int p = monitorGPUWhitelistPriority(n); p > 0) return p;
  switch (info.VendorID) {
    case utils::gpu::kVendorAMD: return 2;
    case utils::gpu::kVendorNVIDIA: return 3;
    case utils::gpu::kVendorIntel: return 1;
    default: return VendorByName(n);
  }
}

// Unlike monitorGPUVendorPriority, this asks the vendor ID first and does not use the family
// table. An unknown ID falls back to the words in the name, and an empty string means that neither
// told.
std::string monitorGPUVendorName(const DxGPUInfo& info) {
  switch (info.VendorID) {
    case utils::gpu::kVendorAMD: return "AMD";
    case utils::gpu::kVendorNVIDIA: return "NVIDIA";
    case utils::gpu::kVendorIntel: return "Intel";
    default: break;
  }
  switch (VendorByName(normalizeMonitorGPUName(info.Name))) {
    case 3: return "NVIDIA";
    case 2: return "AMD";
    case 1: return "Intel";
    default: return {};
  }
}

// A recorded kind wins over the table, and the table over the heuristic. An adapter named as a
// 780M ranks 1 by its row, but 2 if its kind says external. A result of 0 means undecided and
// ranks below integrated.
int monitorGPUClassPriority(const DxGPUInfo& info) {
  if (info.Kind == GPUKind::kIntegrated) return 1;
  if (info.Kind == GPUKind::kDiscrete || info.Kind == GPUKind::kExternal) return 2;
  if (const FamilyRow* row = MatchFamily(normalizeMonitorGPUName(info.Name))) return row->cls;
  GPUKind k = utils::gpu::ClassifyGPUKindHeuristic(info);
  if (k == GPUKind::kIntegrated) return 1;
  if (k == GPUKind::kDiscrete || k == GPUKind::kExternal) return 2;
  return 0;
}

bool isValidMonitorGPU(const DxGPUInfo& info) {
  // The mask tests bits 0, 2 and 3 and any one of them rejects the adapter; a value of 0x2 alone
  // passes.
  if (info.Software || (info.Flags & 0xD) != 0) return false;
  if (isMonitorSoftwareGPUName(normalizeMonitorGPUName(info.Name))) return false;
  return monitorGPUVendorPriority(info) != 0;
}

// An integrated GPU works mainly in shared memory, so its shared size comes first: 128 MiB
// dedicated and 16 GiB shared give 16 GiB. Other classes, the undecided one included, prefer the
// dedicated size. Each falls back to the other figure when its own is zero.
std::uint64_t effectiveGPUTotalMemory(const DxGPUInfo& info) {
  if (monitorGPUClassPriority(info) == 1) {
    return info.TotalSharedSystemMemory != 0 ? info.TotalSharedSystemMemory : info.TotalDedicatedMemory;
  }
  return info.TotalDedicatedMemory != 0 ? info.TotalDedicatedMemory : info.TotalSharedSystemMemory;
}

std::uint64_t effectiveGPUUsedMemory(const DxGPUInfo& info) {
  if (monitorGPUClassPriority(info) == 1) {
    // The availability flags are not consulted here; a counter that is zero is just passed over.
    return FirstNonZero({info.NonLocalMemoryUsage, info.LocalMemoryUsage, info.SystemSharedUsage,
                         info.SystemNonLocalUsage, info.SystemLocalUsage});
  }
  // Once the system counters are available they decide alone: if all four are zero the answer is
  // 0, and the adapter's own figures are not tried.
  if (info.SystemMemoryCountersAvailable) {
    return FirstNonZero(
        {info.SystemDedicatedUsage, info.SystemLocalUsage, info.SystemSharedUsage, info.SystemTotalCommitted});
  }
  if (info.VideoMemoryInfoAvailable) {
    return info.LocalMemoryUsage != 0 ? info.LocalMemoryUsage : info.NonLocalMemoryUsage;
  }
  return 0;
}

// The weights make this an ordered comparison: class first, then vendor, then size and load.
// Vendor adds at most 3e12, less than one class step of 1e13. Within one class and vendor, 8 GiB
// at 50 percent load scores 8192 + 50000 = 58192 and beats an idle 24 GiB card at 24576.
double preferredMonitorGPUScore(const DxGPUInfo& info) {
  if (info.Software) return -1;
  return monitorGPUClassPriority(info) * 1e13 + monitorGPUVendorPriority(info) * 1e12 +
         static_cast<double>(info.TotalDedicatedMemory) / kMiB + 1000 * info.SystemEngineUtilization +
         static_cast<double>(effectiveGPUUsedMemory(info)) / kGiB;
}

// ---- JSON ----

void to_json(nlohmann::json& j, const CPUResourceInfo& v) {
  j = {{"usage_percent", v.UsagePercent}, {"logical_cores", v.LogicalCores}, {"model_name", v.ModelName},
       {"vendor", v.Vendor},              {"identifier", v.Identifier},      {"architecture", v.Architecture},
       {"frequency_mhz", v.FrequencyMHz}};
}

void to_json(nlohmann::json& j, const MemoryResourceInfo& v) {
  j = {{"total_bytes", v.TotalBytes},
       {"used_bytes", v.UsedBytes},
       {"free_bytes", v.FreeBytes},
       {"available_bytes", v.AvailableBytes},
       {"usage_percent", v.UsagePercent}};
}

// The keys are what readers of the JSON see, so renaming one changes the output format even if the
// field keeps its name.
void to_json(nlohmann::json& j, const GPUResourceInfo& v) {
  j = nlohmann::json::object();
  j["name"] = v.Name;
  j["vendor"] = v.Vendor;
  j["vendor_id"] = v.VendorID;
  j["device_id"] = v.DeviceID;
  j["luid"] = v.LUID;
  j["usage_percent"] = v.UsagePercent;
  j["total_memory_bytes"] = v.TotalMemoryBytes;
  j["used_memory_bytes"] = v.UsedMemoryBytes;
  j["free_memory_bytes"] = v.FreeMemoryBytes;
  j["memory_usage_percent"] = v.MemoryUsagePercent;
  j["dedicated_bytes"] = v.DedicatedBytes;
  j["shared_bytes"] = v.SharedBytes;
  j["dedicated_used_bytes"] = v.DedicatedUsedBytes;
  j["shared_used_bytes"] = v.SharedUsedBytes;
  j["local_used_bytes"] = v.LocalUsedBytes;
  j["non_local_used_bytes"] = v.NonLocalUsedBytes;
  j["memory_data_source"] = v.MemoryDataSource;
  j["kind"] = v.Kind;
  j["data_fresh"] = v.DataFresh;
  j["updated_at"] = v.UpdatedAt;
}

void to_json(nlohmann::json& j, const ResourceSnapshot& v) {
  // The nested parts are converted by the overloads above, which the JSON library finds through
  // their namespace.
  j = {{"timestamp", v.Timestamp}, {"cpu", v.CPU}, {"memory", v.Memory}, {"gpu", v.GPU}};
}

// ---- sources ----

MonitorSources HardwareMonitorSources(utils::gpu::Hardware& hardware) {
  MonitorSources s;
  // Captures a reference, so a call after hardware is destroyed would be undefined.
  s.adapters = [&hardware] { return hardware.GetGPUMemoryViaDXGI(); };
  s.gpu_utilization = [&hardware](std::string_view name) { return hardware.GetGPUUtilizationByName(name); };
  s.memory = [] { return utils::env::GetMemoryStatus(); };
  s.system_times = [] { return platform::ReadSystemTimes(); };
  s.cpu_description = [] { return platform::ReadCpuDescription(); };
  s.logical_cores = [] { return platform::LogicalProcessorCount(); };
  // A steady clock keeps the cache's expiry independent of changes to the wall clock.
  s.now = [] { return std::chrono::steady_clock::now(); };
  return s;
}

// ---- service ----

MonitorService::MonitorService(std::shared_ptr<logger::Logger> logger, MonitorSources sources)
    : logger_(std::move(logger)), sources_(std::move(sources)) {}

std::shared_ptr<MonitorService> NewMonitorService(std::shared_ptr<logger::Logger> logger, MonitorSources sources) {
  return std::make_shared<MonitorService>(std::move(logger), std::move(sources));
}

// Snapshots do not depend on this step, since neither the getters nor the read methods use
// logger_.
base::Status MonitorService::ServiceStartup(const base::Context&, const ServiceOptions&) {
  if (!logger_) logger_ = logger::ProcessLogger();
  return base::Ok();
}

base::Status MonitorService::ServiceShutdown(const base::Context&) { return base::Ok(); }

SnapshotAnswer MonitorService::GetResourceSnapshot(const base::Context& ctx) {
  // Comes before the cache, so a cancelled caller gets the error even while a fresh snapshot is
  // stored, and the cache stays as it was. The context is not looked at again during a collection.
  if (auto st = ctx.Err(); !st) return {ResourceSnapshot{}, st};
  {
    // The scope ends the shared lock before the exclusive one is taken. A shared_mutex cannot be
    // upgraded, and locking it while still holding it shared could block for ever.
    std::shared_lock lock(snapshotMu_);
    if (has_snapshot_ && sources_.now() < expiresAt_) return {snapshot_, lastErr_};
  }
  std::unique_lock lock(snapshotMu_);
  auto now = sources_.now();
  // Another caller may have filled the cache while this one waited for the lock. Without this
  // second look each waiting caller would collect again in turn.
  if (has_snapshot_ && now < expiresAt_) return {snapshot_, lastErr_};
  SnapshotAnswer answer = collectSnapshot();
  snapshot_ = answer.snapshot;
  // Counts from before the collection. If collecting took 1.2 seconds, the snapshot is already out
  // of date when stored and the next call collects anew.
  expiresAt_ = now + std::chrono::seconds(1);
  // A failure is cached like a success, so a failing probe is not retried until the second is
  // over.
  lastErr_ = answer.status;
  has_snapshot_ = true;
  return answer;
}

base::Result<utils::gpu::GpuCounters::Utilization> MonitorService::GetGPUUtilization(const base::Context& ctx,
                                                                                      std::string_view name) {
  if (auto st = ctx.Err(); !st) return base::Err(st.error());
  // Goes straight to the source on each call and leaves the snapshot cache alone.
  return sources_.gpu_utilization(base::ToLowerASCII(name));
}

SnapshotAnswer MonitorService::collectSnapshot() {
  SnapshotAnswer answer;
  // The CPU sample comes first, so the work of this round's memory and GPU reads falls into the
  // next load interval. A CPU error does not stop the other reads.
  base::Result<double> cpu = readCPUUsage();
  answer.snapshot.Memory = readMemory();
  base::Result<GPUResourceInfo> gpu = readPrimaryGPU();
  answer.snapshot.Timestamp = base::Time::Now().FormatRFC3339Nano();
  answer.snapshot.CPU = readCPUInfo(cpu ? *cpu : 0);
  if (gpu) answer.snapshot.GPU = std::move(*gpu);
  if (!cpu && !gpu) {
    // Both messages go into the text, but only the CPU error is kept as the cause, so that is the
    // one an error check on the chain can find.
    answer.status = base::Err(
        base::Error(fmt::format("cpu: {}; gpu: {}", cpu.error().message(), gpu.error().message())).WithCause(cpu.error()));
  } else if (!cpu) {
    answer.status = base::Err(cpu.error());
  } else if (!gpu) {
    answer.status = base::Err(gpu.error());
  }
  return answer;
}

// Failure is not reported through a status: it shows only as an all-zero record.
MemoryResourceInfo MonitorService::readMemory() {
  utils::env::MemoryStatus s = sources_.memory();
  MemoryResourceInfo m;
  if (!s.ok || s.total == 0) return m;
  m.TotalBytes = s.total;
  // If more is reported available than exists, used becomes 0 instead of wrapping, while the free
  // figure stays as reported.
  m.UsedBytes = s.available > s.total ? 0 : s.total - s.available;
  m.FreeBytes = m.AvailableBytes = s.available;
  m.UsagePercent = clampPercent(100.0 * static_cast<double>(m.UsedBytes) / static_cast<double>(s.total));
  return m;
}

CPUResourceInfo MonitorService::readCPUInfo(double usage) {
  CPUResourceInfo c;
  c.UsagePercent = usage;
  c.LogicalCores = sources_.logical_cores();
  c.Architecture = platform::HostArchitecture();
  platform::CpuDescription d = sources_.cpu_description();
  c.ModelName = std::string(base::TrimSpace(d.model_name));
  c.Vendor = std::string(base::TrimSpace(d.vendor));
  c.Identifier = std::string(base::TrimSpace(d.identifier));
  c.FrequencyMHz = d.frequency_mhz;
  return c;
}

// Load is the busy share of the time between two samples. Kernel time includes idle time, so
// kernel plus user is the whole and idle is taken off once. With idle up 50, kernel up 80 and user
// up 20, the total is 100, busy is 50 and the load is 50 percent.
base::Result<double> MonitorService::readCPUUsage() {
  // Reached with snapshotMu_ already held, so code under this lock must not call
  // GetResourceSnapshot.
  std::lock_guard lock(cpuMu_);
  auto times = sources_.system_times();
  // Returns before the stored sample is touched, so the next good reading covers the whole time
  // since the last good one.
  if (!times) {
    if (times.error().message().empty()) return base::Err("GetSystemTimes failed");
    return base::Err(times.error());
  }
  // One sample has no interval to measure, so the first good reading only stores its values and
  // reports 0.
  if (!cpuInitialized_) {
    lastIdle_ = times->idle;
    lastKernel_ = times->kernel;
    lastUser_ = times->user;
    cpuInitialized_ = true;
    return 0.0;
  }
  std::uint64_t idle = Diff(times->idle, lastIdle_);
  std::uint64_t total = Diff(times->kernel, lastKernel_) + Diff(times->user, lastUser_);
  lastIdle_ = times->idle;
  lastKernel_ = times->kernel;
  lastUser_ = times->user;
  // No time was counted between the samples; this also keeps the division below from dividing by
  // zero.
  if (total == 0) return 0.0;
  std::uint64_t busy = total > idle ? total - idle : 0;
  return clampPercent(100.0 * static_cast<double>(busy) / static_cast<double>(total));
}

base::Result<GPUResourceInfo> MonitorService::readPrimaryGPU() {
  auto adapters = sources_.adapters();
  if (!adapters) return base::Err(adapters.error());
  // These pointers refer into the adapters map, which has to stay alive and unchanged until the
  // record is filled.
  std::vector<const DxGPUInfo*> valid;
  for (const auto& [name, info] : *adapters) {
    if (isValidMonitorGPU(info)) valid.push_back(&info);
  }
  // Having no usable GPU is a success with a default record; DataFresh, still false, tells it from
  // a real one.
  if (valid.empty()) return GPUResourceInfo{};
  // Best score first. The stable sort leaves adapters with equal scores in the order in which the
  // map listed them.
  std::stable_sort(valid.begin(), valid.end(), [](const DxGPUInfo* a, const DxGPUInfo* b) {
    return preferredMonitorGPUScore(*a) > preferredMonitorGPUScore(*b);
  });
  const DxGPUInfo& g = *valid.front();
  GPUResourceInfo r;
  r.Name = g.Name;
  r.Vendor = monitorGPUVendorName(g);
  r.VendorID = g.VendorID;
  r.DeviceID = g.DeviceID;
  r.LUID = g.AdapterLUID;
  r.UsagePercent = clampPercent(g.SystemEngineUtilization);
  r.TotalMemoryBytes = effectiveGPUTotalMemory(g);
  r.UsedMemoryBytes = effectiveGPUUsedMemory(g);
  r.FreeMemoryBytes = r.UsedMemoryBytes > r.TotalMemoryBytes ? 0 : r.TotalMemoryBytes - r.UsedMemoryBytes;
  r.MemoryUsagePercent =
      r.TotalMemoryBytes == 0
          ? 0
          : clampPercent(100.0 * static_cast<double>(r.UsedMemoryBytes) / static_cast<double>(r.TotalMemoryBytes));
  r.DedicatedBytes = g.TotalDedicatedMemory;
  r.SharedBytes = g.TotalSharedSystemMemory;
  // Takes the first non-zero system counter, else the adapter's own figure. Unlike
  // effectiveGPUUsedMemory, zero system counters do not end the search here.
  if (g.SystemMemoryCountersAvailable && g.SystemDedicatedUsage != 0) {
    r.DedicatedUsedBytes = g.SystemDedicatedUsage;
  } else if (g.SystemMemoryCountersAvailable && g.SystemLocalUsage != 0) {
    r.DedicatedUsedBytes = g.SystemLocalUsage;
  } else if (g.VideoMemoryInfoAvailable) {
    r.DedicatedUsedBytes = g.LocalMemoryUsage;
  }
  if (g.SystemMemoryCountersAvailable && g.SystemSharedUsage != 0) {
    r.SharedUsedBytes = g.SystemSharedUsage;
  } else if (g.SystemMemoryCountersAvailable && g.SystemNonLocalUsage != 0) {
    r.SharedUsedBytes = g.SystemNonLocalUsage;
  } else if (g.VideoMemoryInfoAvailable) {
    r.SharedUsedBytes = g.NonLocalMemoryUsage;
  }
  r.LocalUsedBytes = g.SystemLocalUsage;
  r.NonLocalUsedBytes = g.SystemNonLocalUsage;
  // Follows the availability flags alone, not which figures were picked above.
  r.MemoryDataSource = g.SystemMemoryCountersAvailable ? "system" : (g.VideoMemoryInfoAvailable ? "adapter" : "none");
  r.Kind = utils::gpu::String(g.Kind);
  r.DataFresh = true;
  r.UpdatedAt = base::Time::Now().FormatRFC3339Nano();
  return r;
}

}  // namespace brindell::service::monitor
