/*
 * Keeps speed estimates in a map guarded by mu_ and mirrors them to a JSON file from one
 * background thread. Construction loads the file before that thread starts. Set, Invalidate and
 * InvalidateAll change the map, release mu_ and then raise save_pending_ under save_mu_; the
 * writer wakes, snapshots the map and writes it with neither lock held during file work.
 * GetOrCompute sits on top, using Get first and ScoreModel plus Set on a miss.
 */
#include "score/tps_cache.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/file.h"
#include "score/score.h"

namespace brindell::score {

namespace {

constexpr char kCacheFileName[] = "tps_cache.json";

// One decimal of the exact binary value, rounded to nearest with ties to
// even (what glibc's printf does).
std::string OneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Whole numbers are written without a fraction ("4", not "4.0").
base::OrderedJson NumberJSON(double f) {
  // The 9.0e15 bound lies below 2^53, so a whole double in this range converts to int64 exactly.
  // 4.0 becomes 4 and 8.2 stays a double; infinities and NaN skip the cast, which would be
  // undefined for them.
  if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 9.0e15) return static_cast<std::int64_t>(f);
  return f;
}

base::Status ReadString(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // An absent key and an explicit null both succeed and leave out untouched, so the caller's
  // default stands.
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string())
    return base::Err("json: cannot unmarshal {} into field {} of type string", it->type_name(), key);
  out = it->get<std::string>();
  return base::Ok();
}

base::Status ReadNumber(const base::Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  auto n = base::NumberOf(*it);
  if (!n) return base::Err("json: cannot unmarshal {} into field {} of type float64", it->type_name(), key);
  out = *n;
  return base::Ok();
}

}  // namespace

base::OrderedJson ToJSON(const TPSCacheEntry& e) {
  // An ordered object keeps insertion order, so the assignments below fix the key order in the
  // file.
  base::OrderedJson j = base::OrderedJson::object();
  j["model_name"] = e.ModelName;
  j["parameter_cnt"] = NumberJSON(e.ParameterCnt);
  j["quantization"] = e.Quantization;
  j["estimated_tps"] = NumberJSON(e.EstimatedTPS);
  j["calculated_at"] = e.CalculatedAt.FormatRFC3339Nano();
  j["system_fingerprint"] = e.SystemFingerprint;
  return j;
}

base::Result<TPSCacheEntry> TPSCacheEntryFromJSON(const base::Json& j) {
  if (!j.is_object()) return base::Err("json: cannot unmarshal {} into TPSCacheEntry", j.type_name());
  TPSCacheEntry e;
  if (auto s = ReadString(j, "model_name", e.ModelName); !s) return tl::unexpected(s.error());
  if (auto s = ReadNumber(j, "parameter_cnt", e.ParameterCnt); !s) return tl::unexpected(s.error());
  if (auto s = ReadString(j, "quantization", e.Quantization); !s) return tl::unexpected(s.error());
  if (auto s = ReadNumber(j, "estimated_tps", e.EstimatedTPS); !s) return tl::unexpected(s.error());
  std::string at;
  if (auto s = ReadString(j, "calculated_at", at); !s) return tl::unexpected(s.error());
  // An absent, null or empty timestamp leaves CalculatedAt at its default; other text must parse
  // or the entry fails.
  if (!at.empty()) {
    auto t = base::ParseRFC3339(at);
    if (!t) return tl::unexpected(t.error());
    e.CalculatedAt = *t;
  }
  if (auto s = ReadString(j, "system_fingerprint", e.SystemFingerprint); !s) return tl::unexpected(s.error());
  return e;
}

std::string generateSystemFingerprint(const SystemSpecs* specs) {
  if (specs == nullptr) return "unknown";
  // RAM and VRAM are rounded to one decimal, so 31.73 and 31.74 both read "31.7" and keep the
  // cache valid. Vendor, bandwidth and NPU fields take no part, so a change in those alone keeps
  // old estimates.
  return "cpu:" + std::to_string(specs->CPUCores) + "-ram:" + OneDecimal(specs->RAMGB) + "-gpu:" + specs->GPUModel +
         "-vram:" + OneDecimal(specs->VRAMGB) + "-backend:" + specs->Backend;
}

TPSCache::TPSCache(std::string cacheDir, std::shared_ptr<const SystemSpecs> specs)
    : cacheFile_(cacheDir.empty() ? std::string() : (std::filesystem::path(cacheDir) / kCacheFileName).string()),
      systemSpecs_(std::move(specs)),
      fingerprint_(generateSystemFingerprint(systemSpecs_.get())) {
  // Loading needs fingerprint_ to filter entries and must finish before the writer exists, so that
  // no save can replace the file before it is read.
  loadFromFile();
  if (!cacheFile_.empty()) writer_ = std::jthread([this](std::stop_token stop) { writerLoop(stop); });
}

// The writer's destructor asks it to stop; it writes a pending save first.
TPSCache::~TPSCache() = default;

std::pair<double, bool> TPSCache::Get(std::string_view modelName) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(modelName);
  // Set stamps the current fingerprint, loading filters by it and UpdateSystemSpecs clears on a
  // change, so this comparison is a second guard on the same rule.
  if (it == entries_.end() || it->second->SystemFingerprint != fingerprint_) return {0, false};
  return {it->second->EstimatedTPS, true};
}

void TPSCache::Set(std::string_view modelName, double parameterCnt, std::string_view quantization, double tps) {
  {
    std::unique_lock lock(mu_);
    // A new entry is built instead of changing the old one: saveToFile reads entries after
    // releasing mu_, so a published entry must stay constant.
    auto e = std::make_shared<TPSCacheEntry>();
    e->ModelName = std::string(modelName);
    e->ParameterCnt = parameterCnt;
    e->Quantization = std::string(quantization);
    e->EstimatedTPS = tps;
    e->CalculatedAt = base::Time::Now();
    e->SystemFingerprint = fingerprint_;
    // std::move is only a cast here; the key is read from e before the assignment empties it.
    entries_[e->ModelName] = std::move(e);
  }
  startSave();
}

double TPSCache::GetOrCompute(const manifest::ModelManifest* m, const manifest::ModelArchitecture* architecture,
                              const manifest::ModelXPU* xpu) {
  if (m == nullptr) return 0;
  // A hit depends on the name alone; architecture and xpu are ignored until the entry is
  // invalidated or the fingerprint changes.
  if (auto [tps, found] = Get(m->name); found) return tps;
  std::shared_ptr<const SystemSpecs> specs;
  {
    std::shared_lock lock(mu_);
    // Copying the pointer keeps these specs alive through ScoreModel, which runs without the lock
    // even if UpdateSystemSpecs swaps them meanwhile.
    specs = systemSpecs_;
  }
  auto result = ScoreModel(m, architecture, xpu, specs.get());
  // A failed score is not stored, so the next call tries again.
  if (!result) return 0;
  std::string quant =
      (architecture != nullptr && !architecture->quantization.empty()) ? architecture->quantization : "Q4_K_M";
  Set(m->name, m->parameter_count, quant, result->EstimatedTPS);
  return result->EstimatedTPS;
}

void TPSCache::Invalidate(std::string_view modelName) {
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(modelName);
    if (it != entries_.end()) entries_.erase(it);
  }
  startSave();
}

void TPSCache::InvalidateAll() {
  {
    std::unique_lock lock(mu_);
    entries_.clear();
  }
  startSave();
}

void TPSCache::UpdateSystemSpecs(std::shared_ptr<const SystemSpecs> specs) {
  std::unique_lock lock(mu_);
  // The fingerprint must be taken before specs is moved from on the next line.
  std::string fp = generateSystemFingerprint(specs.get());
  systemSpecs_ = std::move(specs);
  if (fp != fingerprint_) {
    fingerprint_ = std::move(fp);
    entries_.clear();
  }
}

base::Json TPSCache::GetCacheStats() const {
  std::shared_lock lock(mu_);
  base::Json j = base::Json::object();
  j["total_entries"] = static_cast<std::int64_t>(entries_.size());
  j["fingerprint"] = fingerprint_;
  return j;
}

void TPSCache::loadFromFile() {
  if (cacheFile_.empty()) return;
  auto data = base::ReadFile(cacheFile_);
  if (!data) return;
  auto parsed = base::ParseJSON(*data);
  if (!parsed || !parsed->is_array()) return;
  // The whole list decodes or none of it counts, as a failed decode would.
  std::vector<TPSCacheEntry> decoded;
  for (const auto& item : *parsed) {
    if (item.is_null()) continue;
    auto e = TPSCacheEntryFromJSON(item);
    if (!e) return;
    decoded.push_back(std::move(*e));
  }
  std::unique_lock lock(mu_);
  for (auto& e : decoded) {
    // Entries of another machine are skipped in memory but stay in the file until the next save
    // rewrites it.
    if (e.SystemFingerprint != fingerprint_) continue;
    std::string key = e.ModelName;
    // The right side is evaluated first and empties e, hence the separate copy of the key. A
    // repeated name overwrites the earlier entry.
    entries_[key] = std::make_shared<const TPSCacheEntry>(std::move(e));
  }
}

void TPSCache::saveToFile() {
  if (cacheFile_.empty()) return;
  std::vector<std::shared_ptr<const TPSCacheEntry>> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot.reserve(entries_.size());
    // Only pointers are copied under the lock, so encoding and disk work do not hold up Set.
    for (const auto& [name, e] : entries_) snapshot.push_back(e);
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& e : snapshot) list.push_back(ToJSON(*e));
  std::string text = base::EncodeJSONIndent(list);
  std::filesystem::path path(cacheFile_);
  if (!base::MakeDirs(path.parent_path(), 0755)) return;
  // A failed write loses only this save; the next change writes again.
  (void)base::WriteFileAtomic(path, text, 0644);
}

void TPSCache::startSave() {
  if (cacheFile_.empty()) return;
  {
    std::lock_guard lock(save_mu_);
    // Setting the flag under save_mu_ keeps the wake-up from falling between the writer's check of
    // the flag and its sleep.
    save_pending_ = true;
  }
  save_cv_.notify_one();
}

void TPSCache::writerLoop(std::stop_token stop) {
  std::unique_lock lock(save_mu_);
  while (true) {
    // Returns when a save is pending or a stop is requested. If both hold, the save is written
    // first and the next pass sees the flag clear and leaves.
    save_cv_.wait(lock, stop, [this] { return save_pending_; });
    if (!save_pending_) return;  // stopped with nothing left to write
    // Cleared before the snapshot: a change made during the write sets it again and causes another
    // pass. Clearing it afterwards could lose that request.
    save_pending_ = false;
    lock.unlock();
    // The snapshot is taken after the request, so the last change always reaches the file.
    saveToFile();
    lock.lock();
  }
}

std::shared_ptr<TPSCache> NewTPSCache(const std::string& cacheDir, std::shared_ptr<const SystemSpecs> specs) {
  return std::make_shared<TPSCache>(cacheDir, std::move(specs));
}

}  // namespace brindell::score
