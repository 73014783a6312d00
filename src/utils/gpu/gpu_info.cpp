/*
 * Turns raw adapter records into decisions and texts: the kind of an adapter, the backend its name
 * implies, a bandwidth figure, JSON, and readable sizes. Classification runs over a whole adapter
 * map, trying the position of each LUID in the preference lists first and falling back per adapter
 * to name and memory rules. Name rules are substring searches on lower-cased text, so the order of
 * the checks and of the table rows decides the result when several would match. Apart from the
 * change log, the functions keep no state between calls. The change log remembers the last
 * attributes per key for the whole process, behind a mutex.
 */
#include "utils/gpu/gpu_info.h"

#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <unordered_map>

namespace brindell::utils::gpu {

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMiB = 1ULL << 20;

// True as soon as one part occurs anywhere in s. The comparison is case-sensitive as used here, so
// callers pass a lower-cased s and lower-case parts.
template <std::size_t N>
bool ContainsAny(std::string_view s, const std::array<std::string_view, N>& parts) {
  for (std::string_view p : parts) {
    if (base::Contains(s, p)) return true;
  }
  return false;
}

// One lookup row. The fragment has to be lower case, because LookupBandwidth lower-cases the name
// before it searches; the number is in GB/s.
struct BandwidthRow {
  std::string_view fragment;
  double gbps;
};

// Longer fragments come before the fragments they contain.
constexpr std::array<BandwidthRow, 35> kBandwidthTable = {{
    {"5090", 1792},     {"5080", 960},     {"5070 ti", 896},  {"5070", 672},       {"5060 ti", 448},
    {"4090", 1008},     {"4080 super", 736}, {"4080", 717},   {"4070 ti super", 672}, {"4070 ti", 504},
    {"4070 super", 504}, {"4070", 504},    {"4060 ti", 288},  {"4060", 272},       {"3090 ti", 1008},
    {"3090", 936},      {"3080 ti", 912},  {"3080", 760},     {"3070 ti", 608},    {"3070", 448},
    {"3060 ti", 448},   {"3060", 360},     {"9070 xt", 608},  {"9070", 512},       {"7900 xtx", 960},
    {"7900 xt", 800},   {"7800 xt", 624},  {"7700 xt", 432},  {"7600 xt", 288},    {"7600", 288},
    {"a770", 560},      {"a750", 512},     {"a580", 512},     {"b580", 456},       {"b570", 380},
}};

// Renders the attributes as "key=value" pairs split by spaces, in the order given. logGPUChanged
// compares these texts, so the same attributes in another order count as a change.
std::string RenderAttrs(const std::vector<logger::Attr>& attrs) {
  std::string out;
  for (const logger::Attr& a : attrs) {
    if (!out.empty()) out += ' ';
    out += a.key;
    out += '=';
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // Quoting keeps a string apart from other types with the same letters: the string
            // "true" renders with quotes, the bool true without.
            out += base::Quote(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            out += base::FormatFloat(v);
          } else {
            // Takes whatever alternatives of the variant remain, so a new alternative must either
            // suit std::to_string or get its own branch above.
            out += std::to_string(v);
          }
        },
        a.value);
  }
  return out;
}

}  // namespace

std::string String(GPUKind kind) {
  switch (kind) {
    case GPUKind::kIntegrated: return "integrated";
    case GPUKind::kDiscrete: return "discrete";
    case GPUKind::kExternal: return "external";
    // Covers kUnknown as well as values cast in from elsewhere, such as a number read by from_json
    // that names no enumerator.
    default: return "unknown";
  }
}

std::string DxGPUInfo::DedicatedMemoryString() const { return FormatBytesIEC(TotalDedicatedMemory); }
std::string DxGPUInfo::LocalMemoryUsageString() const {
  return FormatUsageBudgetIEC(LocalMemoryUsage, LocalMemoryBudget);
}
std::string DxGPUInfo::NonLocalMemoryUsageString() const {
  return FormatUsageBudgetIEC(NonLocalMemoryUsage, NonLocalMemoryBudget);
}

// Builds a fresh object and moves it over j at the end, so nothing that j held before survives.
// The keys must stay in step with those that from_json reads.
void to_json(nlohmann::json& j, const DxGPUInfo& g) {
  nlohmann::json o = nlohmann::json::object();
  o["Name"] = g.Name;
  o["TotalDedicatedMemory"] = g.TotalDedicatedMemory;
  o["DedicatedSystemMemory"] = g.DedicatedSystemMemory;
  o["TotalSharedSystemMemory"] = g.TotalSharedSystemMemory;
  o["VendorID"] = g.VendorID;
  o["DeviceID"] = g.DeviceID;
  o["SubSysID"] = g.SubSysID;
  o["Revision"] = g.Revision;
  o["AdapterLUID"] = g.AdapterLUID;
  o["Flags"] = g.Flags;
  o["Software"] = g.Software;
  o["Count"] = g.Count;
  o["VideoMemoryInfoAvailable"] = g.VideoMemoryInfoAvailable;
  o["LocalMemoryBudget"] = g.LocalMemoryBudget;
  o["LocalMemoryUsage"] = g.LocalMemoryUsage;
  o["LocalMemoryReservation"] = g.LocalMemoryReservation;
  o["NonLocalMemoryBudget"] = g.NonLocalMemoryBudget;
  o["NonLocalMemoryUsage"] = g.NonLocalMemoryUsage;
  o["NonLocalMemoryReservation"] = g.NonLocalMemoryReservation;
  o["SystemMemoryCountersAvailable"] = g.SystemMemoryCountersAvailable;
  o["SystemDedicatedUsage"] = g.SystemDedicatedUsage;
  o["SystemSharedUsage"] = g.SystemSharedUsage;
  o["SystemTotalCommitted"] = g.SystemTotalCommitted;
  o["SystemLocalUsage"] = g.SystemLocalUsage;
  o["SystemNonLocalUsage"] = g.SystemNonLocalUsage;
  o["SystemEngineUtilization"] = g.SystemEngineUtilization;
  // Written as a number, 2 for a discrete adapter for example. Leaving out the unknown kind loses
  // nothing, since from_json reads a missing "kind" as 0, which is kUnknown.
  if (g.Kind != GPUKind::kUnknown) o["kind"] = static_cast<int>(g.Kind);
  if (!g.KindReason.empty()) o["kind_reason"] = g.KindReason;
  j = std::move(o);
}

void from_json(const nlohmann::json& j, DxGPUInfo& g) {
  // Resetting first means that a key missing from j leaves the default, for example Count = 1, and
  // not a value from an earlier use of g.
  g = DxGPUInfo{};
  // Missing and null keys are both skipped. A value of the wrong JSON type still makes get_to
  // throw, which leaves g partly filled.
  auto get = [&](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
  };
  get("Name", g.Name);
  get("TotalDedicatedMemory", g.TotalDedicatedMemory);
  get("DedicatedSystemMemory", g.DedicatedSystemMemory);
  get("TotalSharedSystemMemory", g.TotalSharedSystemMemory);
  get("VendorID", g.VendorID);
  get("DeviceID", g.DeviceID);
  get("SubSysID", g.SubSysID);
  get("Revision", g.Revision);
  get("AdapterLUID", g.AdapterLUID);
  get("Flags", g.Flags);
  get("Software", g.Software);
  get("Count", g.Count);
  get("VideoMemoryInfoAvailable", g.VideoMemoryInfoAvailable);
  get("LocalMemoryBudget", g.LocalMemoryBudget);
  get("LocalMemoryUsage", g.LocalMemoryUsage);
  get("LocalMemoryReservation", g.LocalMemoryReservation);
  get("NonLocalMemoryBudget", g.NonLocalMemoryBudget);
  get("NonLocalMemoryUsage", g.NonLocalMemoryUsage);
  get("NonLocalMemoryReservation", g.NonLocalMemoryReservation);
  get("SystemMemoryCountersAvailable", g.SystemMemoryCountersAvailable);
  get("SystemDedicatedUsage", g.SystemDedicatedUsage);
  get("SystemSharedUsage", g.SystemSharedUsage);
  get("SystemTotalCommitted", g.SystemTotalCommitted);
  get("SystemLocalUsage", g.SystemLocalUsage);
  get("SystemNonLocalUsage", g.SystemNonLocalUsage);
  get("SystemEngineUtilization", g.SystemEngineUtilization);
  // Read through an int because the JSON holds a plain number; 0 stays in place when the key is
  // absent.
  int kind = 0;
  get("kind", kind);
  g.Kind = static_cast<GPUKind>(kind);
  get("kind_reason", g.KindReason);
}

std::string String(GpuBackend backend) {
  switch (backend) {
    case GpuBackend::kCUDA: return "cuda";
    case GpuBackend::kROCm: return "rocm";
    case GpuBackend::kSYCL: return "sycl";
    case GpuBackend::kVulkan: return "vulkan";
    case GpuBackend::kCPU: break;
  }
  return "cpu";
}

bool IsGPUBackend(GpuBackend backend) { return backend != GpuBackend::kCPU; }

// Compares with the output of String, so the match is exact and case-sensitive: "cuda" parses,
// "CUDA" does not. A new backend has to be added to this list too, or its text will not parse.
std::optional<GpuBackend> ParseGpuBackend(std::string_view text) {
  for (GpuBackend b : {GpuBackend::kCPU, GpuBackend::kCUDA, GpuBackend::kROCm, GpuBackend::kSYCL, GpuBackend::kVulkan}) {
    if (String(b) == text) return b;
  }
  return std::nullopt;
}

double BackendSpeedConstant(GpuBackend backend) {
  switch (backend) {
    case GpuBackend::kCUDA: return 220;
    case GpuBackend::kROCm: return 180;
    case GpuBackend::kSYCL: return 100;
    case GpuBackend::kVulkan: return 150;
    case GpuBackend::kCPU: break;
  }
  // Reached for kCPU, which breaks out of the switch. The text overload repeats this 70 for texts
  // that do not parse, so the two numbers should change together.
  return 70;
}

double BackendSpeedConstant(std::string_view backend) {
  auto b = ParseGpuBackend(backend);
  return b ? BackendSpeedConstant(*b) : 70;
}

// The first vendor word found wins, in the order NVIDIA, AMD, Intel. A non-empty name with none of
// them gives Vulkan, so only an empty name leads to the processor.
GpuBackend DetectBackend(std::string_view name) {
  if (name.empty()) return GpuBackend::kCPU;
  std::string n = base::ToLowerASCII(name);
  if (base::Contains(n, "nvidia")) return GpuBackend::kCUDA;
  if (base::Contains(n, "amd") || base::Contains(n, "ati")) return GpuBackend::kROCm;
  if (base::Contains(n, "intel")) return GpuBackend::kSYCL;
  return GpuBackend::kVulkan;
}

// Looks at the map keys alone, not at the records, and does not lower-case them: it relies on
// AdapterMap keys being lower case already. A null map counts as an empty one.
GpuBackend DetectBackendFromGPUInfo(const AdapterMap* adapters) {
  if (adapters == nullptr || adapters->empty()) return GpuBackend::kCPU;
  // NVIDIA can return at once because nothing outranks it. AMD and Intel are only noted, since a
  // later key may still name a higher-ranked vendor.
  bool amd = false, intel = false;
  for (const auto& [key, info] : *adapters) {
    if (base::Contains(key, "nvidia")) return GpuBackend::kCUDA;
    if (base::Contains(key, "amd") || base::Contains(key, "ati")) amd = true;
    if (base::Contains(key, "intel")) intel = true;
  }
  if (amd) return GpuBackend::kROCm;
  if (intel) return GpuBackend::kSYCL;
  return GpuBackend::kVulkan;
}

double LookupBandwidth(std::string_view name) {
  if (name.empty()) return 0;
  std::string n = base::ToLowerASCII(name);
  // The first matching row wins. "rtx 4070 ti super" also contains "4070 ti" and "4070", and gets
  // 672 only because its own row comes before theirs; a new row must keep to that order.
  for (const BandwidthRow& row : kBandwidthTable) {
    if (base::Contains(n, row.fragment)) return row.gbps;
  }
  return 0;
}

// Decides by vendor id first, then by name, and by dedicated memory only where the name settles
// nothing. Software adapters are ruled out before the vendor is looked at, whatever their name or
// memory.
GPUKind ClassifyGPUKindHeuristic(const DxGPUInfo& info) {
  if (info.Software) return GPUKind::kUnknown;
  std::string n = base::ToLowerASCII(info.Name);
  switch (info.VendorID) {
    case kVendorAMD:
      // Names of discrete cards are tested before memory, so an "rx" card that reports only 512
      // MiB is still discrete.
      if (ContainsAny(n, std::array<std::string_view, 3>{"rx ", "radeon rx", "radeon pro wx"})) return GPUKind::kDiscrete;
      // These name checks must precede the memory rule: a "radeon 680m" reporting 8 GiB would
      // otherwise pass the 4 GiB limit and be called discrete.
      if (base::Contains(n, "radeon(tm) graphics") || base::Contains(n, "radeon 6")) return GPUKind::kIntegrated;
      if (base::Contains(n, "vega") && base::Contains(n, "graphics")) return GPUKind::kIntegrated;
      // The limit is inclusive: exactly 4 GiB is discrete, one byte less is integrated.
      return info.TotalDedicatedMemory >= 4 * kGiB ? GPUKind::kDiscrete : GPUKind::kIntegrated;
    case kVendorNVIDIA:
      return GPUKind::kDiscrete;
    case kVendorIntel:
      // Intel adapters are judged by name alone; dedicated memory plays no part, and a name that
      // matches nothing here is integrated.
      if (base::Contains(n, "arc graphics")) return GPUKind::kIntegrated;
      if (ContainsAny(n, std::array<std::string_view, 3>{"arc 140", "arc 130", "arc 120"})) return GPUKind::kIntegrated;
      if (base::Contains(n, "arc a") || base::Contains(n, "arc b")) return GPUKind::kDiscrete;
      return GPUKind::kIntegrated;
    default:
      // Other vendors have three bands: 6 GiB and more is discrete, above 512 MiB up to just under
      // 6 GiB stays unknown, and 512 MiB or less is integrated.
      if (info.TotalDedicatedMemory >= 6 * kGiB) return GPUKind::kDiscrete;
      if (info.TotalDedicatedMemory > 512 * kMiB) return GPUKind::kUnknown;
      return GPUKind::kIntegrated;
  }
}

// Compares the adapter's index i in the high-performance list with its index j in the
// minimum-power list. With H = {e, d, 1} and M = {1, d, e}: e has i = 0, j = 2 and is external; 1
// has i = 2, j = 0 and is integrated; d has i = 1, j = 1 and stays undecided.
std::optional<GPUKind> classifyByDXGI6Order(std::uint64_t luid, const AdapterOrder& order) {
  const auto& h = order.high_performance;
  const auto& m = order.minimum_power;
  // Gives the first position of luid, or -1 when it is not in the list; the signed type makes room
  // for that -1.
  auto index_of = [luid](const std::vector<std::uint64_t>& list) -> std::ptrdiff_t {
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (list[k] == luid) return static_cast<std::ptrdiff_t>(k);
    }
    return -1;
  };
  std::ptrdiff_t i = index_of(h);
  std::ptrdiff_t j = index_of(m);
  // An adapter missing from either list cannot be compared, and two lists of one entry rank
  // nothing.
  if (i < 0 || j < 0 || (h.size() == 1 && m.size() == 1)) return std::nullopt;
  // Must come before the discrete rule below, which also accepts i = 0 with j = 2 of three. Here j
  // has to be the very last index; with four entries in M, j = 2 falls through and gives discrete.
  if (h.size() >= 2 && m.size() >= 2 && i == 0 && j == static_cast<std::ptrdiff_t>(m.size()) - 1) {
    return GPUKind::kExternal;
  }
  if (j == 0 && i >= 1) return GPUKind::kIntegrated;
  if (i == 0 && j >= 1) return GPUKind::kDiscrete;
  return std::nullopt;
}

// Replaces Kind and KindReason on each adapter, so calling it again with another order leaves
// nothing of the earlier result.
void applyGPUKindClassification(AdapterMap& adapters, const std::optional<AdapterOrder>& order) {
  if (adapters.empty()) return;
  bool use_order = order.has_value() && !order->high_performance.empty();
  for (auto& [key, info] : adapters) {
    if (use_order) {
      // The fallback is per adapter: one that the order leaves undecided goes on to the heuristic
      // while its neighbours keep their order-based kind. An empty minimum-power list has the same
      // effect for all, as no index is found in it.
      if (auto kind = classifyByDXGI6Order(info.AdapterLUID, *order)) {
        info.Kind = *kind;
        info.KindReason = std::string(kKindReasonOrder);
        continue;
      }
    }
    info.Kind = ClassifyGPUKindHeuristic(info);
    info.KindReason = std::string(kKindReasonHeuristic);
  }
}

// Tests the largest unit first. Each limit is inclusive, so 1024 is "1.00 KiB" and 1023 is "1023
// B", the one unit printed without decimals.
std::string FormatBytesIEC(std::uint64_t n) {
  constexpr std::uint64_t kTiB = 1ULL << 40;
  if (n >= kTiB) return fmt::format("{:.2f} TiB", static_cast<double>(n) / static_cast<double>(kTiB));
  if (n >= kGiB) return fmt::format("{:.2f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n >= kMiB) return fmt::format("{:.2f} MiB", static_cast<double>(n) / static_cast<double>(kMiB));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.2f} KiB", static_cast<double>(n) / 1024.0);
}

std::string FormatUsageBudgetIEC(std::uint64_t usage, std::uint64_t budget) {
  // Guards the division. Usage is not capped, so a usage above the budget shows more than 100%.
  if (budget > 0) {
    return fmt::format("{} / {} ({:.1f}%)", FormatBytesIEC(usage), FormatBytesIEC(budget),
                       100.0 * static_cast<double>(usage) / static_cast<double>(budget));
  }
  return fmt::format("{} / {}", FormatBytesIEC(usage), FormatBytesIEC(0));
}

std::string trimGPUCommandOutput(std::string_view output) {
  std::string_view t = base::TrimSpace(output);
  if (t.empty()) return {};
  // Runs after trimming, so a final line feed leaves no trailing " | ". Carriage returns go first,
  // which makes "a\r\nb" into "a | b".
  std::string s = base::ReplaceAll(base::ReplaceAll(t, "\r", ""), "\n", " | ");
  constexpr std::size_t kMax = 600;
  if (s.size() > kMax) {
    s.resize(kMax);
    // The marker is added after the cut, so a shortened text is 614 bytes long: 600 plus the 14 of
    // the marker.
    s += "...(truncated)";
  }
  return s;
}

namespace {
std::mutex& ChangeLogMutex() {
  // A function-local static is created on first use, with thread-safe initialisation, so logging
  // also works during the start-up of other static objects.
  static std::mutex m;
  return m;
}
// Last rendering logged under each key; guarded by ChangeLogMutex().
std::unordered_map<std::string, std::string>& ChangeLogMemory() {
  static std::unordered_map<std::string, std::string> memory;
  return memory;
}
}  // namespace

void logGPUChanged(logger::Level level, const std::string& key, std::string_view message,
                   std::vector<logger::Attr> attrs) {
  // Has to happen before attrs is moved into the logger at the end.
  std::string rendered = RenderAttrs(attrs);
  {
    std::lock_guard<std::mutex> lock(ChangeLogMutex());
    // One lookup both inserts and finds. A new key stores a copy of the text and always logs; a
    // known key leaves the entry alone, to be compared next. Level and message are not compared,
    // so a new message with the same attributes under the same key is dropped.
    auto [it, inserted] = ChangeLogMemory().try_emplace(key, rendered);
    if (!inserted) {
      if (it->second == rendered) return;
      it->second = rendered;
    }
  }
  // Runs after the lock is released, so slow log output does not block other callers, and a
  // handler that calls back into logGPUChanged does not deadlock.
  logger::ProcessLogger()->Log(level, message, std::move(attrs));
}

}  // namespace brindell::utils::gpu
