#include "utils/gpu/counters.h"

#include "base/text/number.h"
#include "base/text/text.h"

#include <cmath>
#include <cstdlib>
#include <system_error>

namespace brindell::utils::gpu {

namespace {

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::optional<double> ParseNonNegativeFloat(std::string_view s) {
  auto v = base::ParseFloat(s);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// Comma-separated records with double-quote quoting; blank lines are skipped.
base::Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::size_t i = 0;
  int line = 1;
  while (i < text.size()) {
    // A record that is an empty line is no record.
    if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      i += text[i] == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    std::vector<std::string> record;
    for (;;) {
      std::string field;
      if (i < text.size() && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= text.size()) return base::Err("record on line {}: extraneous or missing \" in quoted-field", line);
          char c = text[i++];
          if (c == '"') {
            if (i < text.size() && text[i] == '"') {
              field += '"';
              ++i;
              continue;
            }
            break;
          }
          if (c == '\n') ++line;
          field += c;
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          return base::Err("parse error on line {}: extraneous or missing \" in quoted-field", line);
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
               !(text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] == '\n'))) {
          if (text[i] == '"') return base::Err("parse error on line {}: bare \" in non-quoted-field", line);
          field += text[i++];
        }
      }
      record.push_back(std::move(field));
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '\r') ++i;
      if (i < text.size() && text[i] == '\n') {
        ++i;
        ++line;
      }
      break;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

bool setGPUCounterField(gpuPerfCounterValues& v, std::string_view label, std::uint64_t value) {
  if (label == "dedicated") {
    v.dedicatedUsage = value;
  } else if (label == "shared") {
    v.sharedUsage = value;
  } else if (label == "total") {
    v.totalCommitted = value;
  } else if (label == "local") {
    v.localUsage = value;
  } else if (label == "nonlocal") {
    v.nonLocalUsage = value;
  } else {
    return false;
  }
  v.hasAny = true;
  return true;
}

std::optional<std::uint64_t> parseCounterInstanceLUID(std::string_view name) {
  std::string s = base::ToLowerASCII(base::TrimSpace(name));
  constexpr std::string_view kMarker = "luid_0x";
  std::size_t at = s.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::vector<std::string> pieces = base::Split(std::string_view(s).substr(at + kMarker.size()), "_0x");
  if (pieces.size() < 2) return std::nullopt;
  std::string_view low = pieces[1];
  if (std::size_t cut = low.find('_'); cut != std::string_view::npos) low = low.substr(0, cut);
  auto hi = base::ParseInt<std::uint32_t>(pieces[0], 16);
  auto lo = base::ParseInt<std::uint32_t>(low, 16);
  if (!hi || !lo) return std::nullopt;
  return std::uint64_t{*hi} << 32 | *lo;
}

std::optional<std::pair<std::uint64_t, std::string>> parseTypePerfGPUCounterHeader(std::string_view cell) {
  std::string s = base::ToLowerASCII(base::TrimSpace(TrimQuotes(cell)));
  if (s.empty()) return std::nullopt;
  std::size_t open = s.find("(luid_0x");
  std::size_t close = s.find(')');
  if (open == std::string::npos || close == std::string::npos || open >= close) return std::nullopt;
  auto luid = parseCounterInstanceLUID(std::string_view(s).substr(open + 1, close - open - 1));
  if (!luid) return std::nullopt;
  std::string label;
  if (base::Contains(s, "\\dedicated usage")) {
    label = "dedicated";
  } else if (base::Contains(s, "\\shared usage")) {
    label = "shared";
  } else if (base::Contains(s, "\\total committed")) {
    label = "total";
  } else if (base::Contains(s, "\\local usage")) {
    label = "local";
  } else if (base::Contains(s, "\\non local usage")) {
    label = "nonlocal";
  } else {
    return std::nullopt;
  }
  return std::make_pair(*luid, label);
}

std::optional<std::uint64_t> parseTypePerfGPUEngineHeader(std::string_view cell) {
  std::string s = base::ToLowerASCII(base::TrimSpace(TrimQuotes(cell)));
  std::size_t at = s.find("luid_0x");
  if (at == std::string::npos) return std::nullopt;
  std::size_t close = s.find(')', at);
  std::string_view part = std::string_view(s).substr(at, close == std::string::npos ? std::string::npos : close - at);
  return parseCounterInstanceLUID(part);
}

std::optional<std::uint64_t> parseTypePerfCounterUint64(std::string_view cell) {
  std::string_view s = base::TrimSpace(TrimQuotes(cell));
  if (s.empty()) return std::nullopt;
  if (std::size_t dot = s.find('.'); dot != std::string_view::npos) s = s.substr(0, dot);
  if (auto v = base::ParseInt<std::uint64_t>(s)) return v;
  auto f = ParseNonNegativeFloat(s);
  if (!f || *f >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(*f);
}

std::optional<double> parseTypePerfCounterFloat64(std::string_view cell) {
  std::string_view s = base::TrimSpace(TrimQuotes(cell));
  return ParseNonNegativeFloat(s);
}

std::optional<std::uint64_t> parseFallbackCounterUint64(std::string_view text) {
  auto f = ParseNonNegativeFloat(base::TrimSpace(text));
  if (!f || *f >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(*f);
}

std::optional<double> parseFallbackCounterFloat64(std::string_view text) {
  return ParseNonNegativeFloat(base::TrimSpace(text));
}

base::Result<MemoryCounterMap> parseTypePerfGPUCountersCSV(std::string_view output) {
  auto records = ReadCSV(output);
  if (!records) return base::Err(records.error());
  MemoryCounterMap out;
  if (records->size() < 2) return out;
  const auto& header = records->front();
  const auto& sample = records->back();
  std::size_t n = std::min(header.size(), sample.size());
  for (std::size_t c = 1; c < n; ++c) {
    auto h = parseTypePerfGPUCounterHeader(base::TrimSpace(header[c]));
    if (!h) continue;
    auto v = parseTypePerfCounterUint64(base::TrimSpace(sample[c]));
    if (!v) continue;
    setGPUCounterField(out[h->first], h->second, *v);
  }
  return out;
}

base::Result<EngineCounterMap> parseTypePerfGPUEngineCSV(std::string_view output) {
  auto records = ReadCSV(output);
  if (!records) return base::Err(records.error());
  EngineCounterMap out;
  if (records->size() < 2) return out;
  const auto& header = records->front();
  const auto& sample = records->back();
  std::size_t n = std::min(header.size(), sample.size());
  for (std::size_t c = 1; c < n; ++c) {
    auto luid = parseTypePerfGPUEngineHeader(base::TrimSpace(header[c]));
    if (!luid) continue;
    auto v = parseTypePerfCounterFloat64(base::TrimSpace(sample[c]));
    if (!v) continue;
    out[*luid] += *v;
  }
  return out;
}

CounterMaps parseGPUCounterFallbackOutput(std::string_view output) {
  CounterMaps maps;
  for (const std::string& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    std::size_t a = line.find('|');
    if (a == std::string_view::npos) continue;
    std::size_t b = line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view label = base::TrimSpace(line.substr(0, a));
    std::string_view instance = base::TrimSpace(line.substr(a + 1, b - a - 1));
    std::string_view value = base::TrimSpace(line.substr(b + 1));
    auto luid = parseCounterInstanceLUID(instance);
    if (!luid) continue;
    if (label == "engine") {
      auto v = parseFallbackCounterFloat64(value);
      if (!v) continue;
      auto it = maps.engine.find(*luid);
      double current = it == maps.engine.end() ? 0 : it->second;
      if (*v > current) maps.engine[*luid] = *v;
      continue;
    }
    if (label != "dedicated" && label != "shared" && label != "total" && label != "local" && label != "nonlocal") continue;
    auto v = parseFallbackCounterUint64(value);
    if (!v) continue;
    setGPUCounterField(maps.memory[*luid], label, *v);
  }
  return maps;
}

std::optional<gpuPerfCounterValues> bestGPUPerfCounterValues(const MemoryCounterMap& memory) {
  std::optional<gpuPerfCounterValues> best;
  std::uint64_t best_weight = 0;
  for (const auto& [luid, v] : memory) {
    if (!v.hasAny) continue;
    std::uint64_t w = std::max({v.dedicatedUsage, v.sharedUsage, v.totalCommitted, v.localUsage, v.nonLocalUsage});
    if (!best || w > best_weight) {
      best = v;
      best_weight = w;
    }
  }
  return best;
}

namespace {
void WriteMemory(DxGPUInfo& info, const gpuPerfCounterValues& v) {
  info.SystemMemoryCountersAvailable = v.hasAny;
  info.SystemDedicatedUsage = v.dedicatedUsage;
  info.SystemSharedUsage = v.sharedUsage;
  info.SystemTotalCommitted = v.totalCommitted;
  info.SystemLocalUsage = v.localUsage;
  info.SystemNonLocalUsage = v.nonLocalUsage;
}
}  // namespace

void mergeSystemMemoryCounters(AdapterMap& adapters, const MemoryCounterMap& memory) {
  if (adapters.empty() || memory.empty()) return;
  int hits = 0;
  for (auto& [name, info] : adapters) {
    if (auto it = memory.find(info.AdapterLUID); it != memory.end()) {
      WriteMemory(info, it->second);
      ++hits;
    }
  }
  if (hits > 0 || adapters.size() != 1) return;
  if (auto best = bestGPUPerfCounterValues(memory)) WriteMemory(adapters.begin()->second, *best);
}

void mergeSystemEngineUtilization(AdapterMap& adapters, const EngineCounterMap& engine) {
  if (adapters.empty() || engine.empty()) return;
  int hits = 0;
  for (auto& [name, info] : adapters) {
    if (auto it = engine.find(info.AdapterLUID); it != engine.end()) {
      info.SystemEngineUtilization = it->second;
      ++hits;
    }
  }
  if (hits > 0 || adapters.size() != 1) return;
  double best = engine.begin()->second;
  for (const auto& [luid, v] : engine) {
    if (v > best) best = v;
  }
  adapters.begin()->second.SystemEngineUtilization = best;
}

// ---- The Windows sources: typeperf and the Get-Counter script ----

namespace {

constexpr const char* kDedicatedPath = "\\GPU Adapter Memory(*)\\Dedicated Usage";
constexpr const char* kSharedPath = "\\GPU Adapter Memory(*)\\Shared Usage";
constexpr const char* kTotalPath = "\\GPU Adapter Memory(*)\\Total Committed";
constexpr const char* kLocalPath = "\\GPU Local Adapter Memory(*)\\Local Usage";
constexpr const char* kNonLocalPath = "\\GPU Non Local Adapter Memory(*)\\Non Local Usage";
constexpr const char* kEnginePath = "\\GPU Engine(*)\\Utilization Percentage";

class TypePerfCounters : public OnDemandCounters {
 public:
  explicit TypePerfCounters(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  MemoryCounterRead ReadMemory() override {
    CommandRun run = runner_->Run(base::Context(), "typeperf.exe",
                                  {kDedicatedPath, kSharedPath, kTotalPath, kLocalPath, kNonLocalPath, "-sc", "1", "-f",
                                   "CSV"},
                                  true);
    return Finish<MemoryCounterMap>(run, "memory", parseTypePerfGPUCountersCSV);
  }

  EngineCounterRead ReadEngine() override {
    CommandRun run = runner_->Run(base::Context(), "typeperf.exe", {kEnginePath, "-si", "1", "-sc", "2", "-f", "CSV"}, true);
    return Finish<EngineCounterMap>(run, "engine", parseTypePerfGPUEngineCSV);
  }

 private:
  template <typename Map, typename Parse>
  CounterRead<Map> Finish(const CommandRun& run, const std::string& kind, Parse parse) {
    CounterRead<Map> read;
    std::string output = trimGPUCommandOutput(run.output);
    if (!run.ok()) {
      logGPUWarnChanged("gpu_typeperf_" + kind + "_exec", fmt::format("GPU {} counters via typeperf failed", kind),
                        {{"error", run.error->message()}, {"resolved_path", run.resolved_path}, {"output", output}});
      read.error = run.error;
      return read;
    }
    auto parsed = parse(run.output);
    if (!parsed) {
      logGPUWarnChanged("gpu_typeperf_" + kind + "_parse",
                        fmt::format("GPU {} counters via typeperf could not be parsed", kind),
                        {{"error", parsed.error().message()}, {"resolved_path", run.resolved_path}, {"output", output}});
      read.error = parsed.error();
      return read;
    }
    if (parsed->empty()) {
      logGPUWarnChanged("gpu_typeperf_" + kind + "_empty",
                        fmt::format("GPU {} counters via typeperf returned no parseable samples", kind),
                        {{"resolved_path", run.resolved_path}, {"output", output}});
    }
    read.values = std::move(*parsed);
    return read;
  }

  std::shared_ptr<CommandRunner> runner_;
};

constexpr const char* kGetCounterScript =
    "$counters = @('\\GPU Adapter Memory(*)\\Dedicated Usage','\\GPU Adapter Memory(*)\\Shared Usage',"
    "'\\GPU Adapter Memory(*)\\Total Committed','\\GPU Local Adapter Memory(*)\\Local Usage',"
    "'\\GPU Non Local Adapter Memory(*)\\Non Local Usage','\\GPU Engine(*)\\Utilization Percentage'); "
    "Get-Counter -Counter $counters -ErrorAction SilentlyContinue | Select-Object -ExpandProperty CounterSamples | "
    "ForEach-Object { $s = $_; $p = [string]$s.Path; $m = 'unknown'; "
    "if ($p -like '*Dedicated Usage*') { $m = 'dedicated' } elseif ($p -like '*Shared Usage*') { $m = 'shared' } "
    "elseif ($p -like '*Total Committed*') { $m = 'total' } elseif ($p -like '*Non Local Usage*') { $m = 'nonlocal' } "
    "elseif ($p -like '*Local Usage*') { $m = 'local' } elseif ($p -like '*Utilization Percentage*') { $m = 'engine' }; "
    "Write-Output ($m+'|'+$s.InstanceName+'|'+[string]$s.CookedValue) }";

class PowerShellCounterFallback : public CounterFallback {
 public:
  explicit PowerShellCounterFallback(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  bool Available() override { return true; }

  base::Result<CounterMaps> Read() override {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
    CommandRun run = runner_->Run(ctx, "powershell.exe", {"-NoProfile", "-Command", kGetCounterScript}, false);
    cancel();
    std::string output = trimGPUCommandOutput(run.output);
    if (!run.ok()) {
      logGPUWarnChanged("gpu_powershell_counter_exec", "GPU PowerShell counter fallback failed",
                        {{"error", run.error->message()}, {"resolved_path", run.resolved_path}, {"output", output}});
      return base::Err(*run.error);
    }
    CounterMaps maps = parseGPUCounterFallbackOutput(run.output);
    if (maps.memory.empty() && maps.engine.empty()) {
      logGPUWarnChanged("gpu_powershell_counter_empty", "GPU PowerShell counter fallback returned no parseable samples",
                        {{"resolved_path", run.resolved_path}, {"output", output}});
    }
    return maps;
  }

 private:
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

std::shared_ptr<OnDemandCounters> NewTypePerfCounters(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<TypePerfCounters>(std::move(runner));
}

std::shared_ptr<CounterFallback> NewPowerShellCounterFallback(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<PowerShellCounterFallback>(std::move(runner));
}

// ---- The sampler ----

gpuPDHSampler::gpuPDHSampler(std::shared_ptr<CounterCollector> collector, std::shared_ptr<CounterFallback> fallback,
                             std::chrono::steady_clock::duration period)
    : collector_(std::move(collector)), fallback_(std::move(fallback)), period_(period) {}

gpuPDHSampler::~gpuPDHSampler() {
  if (loop_.joinable()) {
    loop_.request_stop();
    wake_.notify_all();
    loop_.join();
  }
}

void gpuPDHSampler::start() {
  std::call_once(startOnce_, [this] {
    base::Status init = collector_ ? collector_->Init() : base::Err("no GPU counter source");
    if (!init) {
      {
        std::unique_lock lock(mu_);
        err_ = init.error();
      }
      logGPUWarnChanged("gpu_pdh_init", "GPU PDH sampler initialization failed", {{"error", init.error().message()}});
      return;
    }
    initialized_ = true;
    collectAndStore();
    if (period_ > std::chrono::steady_clock::duration::zero()) {
      loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    }
  });
}

void gpuPDHSampler::Loop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + period_;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wake_mu_);
      if (wake_.wait_until(lock, stop, next, [] { return false; })) break;
    }
    if (stop.stop_requested()) break;
    collectAndStore();
    // Ticks missed while a slow collection ran are dropped, not queued.
    next += period_;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

void gpuPDHSampler::collectAndStore() {
  if (!initialized_) return;
  auto collected = collector_->Collect();
  if (!collected) {
    {
      std::unique_lock lock(mu_);
      err_ = collected.error();
    }
    logGPUWarnChanged("gpu_pdh_collect", "GPU PDH data collection failed", {{"error", collected.error().message()}});
    return;
  }
  CounterReadings r = std::move(*collected);
  if ((r.memory.empty() || r.engine.empty()) && fallback_ && fallback_->Available()) {
    logGPUInfoChanged("gpu_pdh_fallback_powershell", "GPU PDH sampler falling back to PowerShell counters",
                      {{"missing_memory", r.memory.empty()}, {"missing_engine", r.engine.empty()}});
    auto fb = fallback_->Read();
    CounterMaps maps = fb ? std::move(*fb) : CounterMaps{};
    if (r.memory.empty() && !maps.memory.empty()) r.memory = std::move(maps.memory);
    if (r.engine.empty() && !maps.engine.empty()) r.engine = std::move(maps.engine);
    if (!r.error && !fb) r.error = fb.error();
  }
  std::unique_lock lock(mu_);
  memoryValues_ = std::move(r.memory);
  engineValues_ = std::move(r.engine);
  err_ = std::move(r.error);
}

MemoryCounterRead gpuPDHSampler::snapshotMemory() {
  std::shared_lock lock(mu_);
  return {memoryValues_, err_};
}

EngineCounterRead gpuPDHSampler::snapshotEngine() {
  std::shared_lock lock(mu_);
  return {engineValues_, err_};
}

// ---- Readers ----

GpuCounters::GpuCounters(std::shared_ptr<gpuPDHSampler> sampler, std::shared_ptr<OnDemandCounters> on_demand,
                         Clock now)
    : sampler_(std::move(sampler)), on_demand_(std::move(on_demand)), now_(std::move(now)) {}

namespace {
template <typename Read, typename CacheT, typename Fetch>
Read ReadThroughCache(CacheT& cache, std::chrono::steady_clock::time_point now, Fetch fetch) {
  {
    std::shared_lock lock(cache.mu);
    if (cache.filled && now < cache.expiry) return cache.read;
  }
  Read read = fetch();
  std::unique_lock lock(cache.mu);
  cache.expiry = now + std::chrono::seconds(2);
  cache.filled = true;
  cache.read = read;
  return read;
}
}  // namespace

MemoryCounterRead GpuCounters::readWindowsGPUAdapterMemoryCounters() {
  sampler_->start();
  MemoryCounterRead snap = sampler_->snapshotMemory();
  if (!snap.values.empty() || snap.error) return snap;
  if (!on_demand_) return {};
  return ReadThroughCache<MemoryCounterRead>(memory_cache_, now_(), [this] { return on_demand_->ReadMemory(); });
}

EngineCounterRead GpuCounters::readWindowsGPUEngineUtilizationCounters() {
  sampler_->start();
  EngineCounterRead snap = sampler_->snapshotEngine();
  if (!snap.values.empty() || snap.error) return snap;
  if (!on_demand_) return {};
  return ReadThroughCache<EngineCounterRead>(engine_cache_, now_(), [this] { return on_demand_->ReadEngine(); });
}

void GpuCounters::applySystemMemoryCounters(AdapterMap& adapters) {
  if (adapters.empty()) return;
  mergeSystemMemoryCounters(adapters, readWindowsGPUAdapterMemoryCounters().values);
}

void GpuCounters::applySystemEngineUtilization(AdapterMap& adapters) {
  if (adapters.empty()) return;
  mergeSystemEngineUtilization(adapters, readWindowsGPUEngineUtilizationCounters().values);
}

base::Result<GpuCounters::Utilization> GpuCounters::GetGPUUtilizationByLUID(std::uint64_t luid) {
  EngineCounterRead read = readWindowsGPUEngineUtilizationCounters();
  if (read.error) return base::Err(*read.error);
  auto it = read.values.find(luid);
  if (it == read.values.end()) return Utilization{};
  return Utilization{it->second, true};
}

}  // namespace brindell::utils::gpu
