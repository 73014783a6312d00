// TPSCache: estimated generation speed per model name, remembered with a
// fingerprint of the machine it was estimated on and kept in
// "tps_cache.json" in the cache folder. An entry is returned only while the
// machine's fingerprint is unchanged. The inference manager builds one at
// start and asks it for every chat model it lists.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/text/json.h"
#include "base/text/time.h"
#include "manifest/records.h"
#include "score/specs.h"

namespace brindell::score {

struct TPSCacheEntry {
  std::string ModelName;    // also the key
  double ParameterCnt = 0;  // billions, as given to Set
  std::string Quantization;
  double EstimatedTPS = 0;
  base::Time CalculatedAt;
  std::string SystemFingerprint;
};

// "model_name", "parameter_cnt", "quantization", "estimated_tps",
// "calculated_at" (RFC 3339 with up to nine fraction digits), "system_fingerprint".
base::OrderedJson ToJSON(const TPSCacheEntry& e);
// Missing keys stay zero; a value of the wrong type fails.
base::Result<TPSCacheEntry> TPSCacheEntryFromJSON(const base::Json& j);

// "unknown" for null specs, else "cpu:%d-ram:%.1f-gpu:%s-vram:%.1f-backend:%s".
std::string generateSystemFingerprint(const SystemSpecs* specs);

class TPSCache {
 public:
  // Prefer NewTPSCache.
  TPSCache(std::string cacheDir, std::shared_ptr<const SystemSpecs> specs);
  // Writes any save still pending, then stops the writer.
  ~TPSCache();
  TPSCache(const TPSCache&) = delete;
  TPSCache& operator=(const TPSCache&) = delete;

  // (tokens per second, found); found only for an entry of this machine.
  std::pair<double, bool> Get(std::string_view modelName) const;
  // Stores a fresh entry stamped now with this machine's fingerprint, then saves in the background.
  void Set(std::string_view modelName, double parameterCnt, std::string_view quantization, double tps);
  // The cached estimate, or ScoreModel's on the cache's specs (stored with Set);
  // 0 for a null manifest or when no score can be computed.
  double GetOrCompute(const manifest::ModelManifest* manifest, const manifest::ModelArchitecture* architecture,
                      const manifest::ModelXPU* xpu);
  void Invalidate(std::string_view modelName);
  void InvalidateAll();
  // Adopts specs; a different fingerprint drops every entry (memory only, no save).
  void UpdateSystemSpecs(std::shared_ptr<const SystemSpecs> specs);
  // {"total_entries": n, "fingerprint": text}.
  base::Json GetCacheStats() const;

  // The file path; empty for a cache in memory only.
  const std::string& CacheFile() const { return cacheFile_; }

 private:
  void loadFromFile();
  void saveToFile();
  // Asks the writer for a save; several pending requests become one save.
  void startSave();
  void writerLoop(std::stop_token stop);

  const std::string cacheFile_;

  mutable std::shared_mutex mu_;  // guards entries_, systemSpecs_, fingerprint_
  std::map<std::string, std::shared_ptr<const TPSCacheEntry>, std::less<>> entries_;
  std::shared_ptr<const SystemSpecs> systemSpecs_;
  std::string fingerprint_;

  std::mutex save_mu_;  // guards save_pending_
  std::condition_variable_any save_cv_;
  bool save_pending_ = false;
  std::jthread writer_;  // the one writer of cacheFile_; only when cacheFile_ is set
};

// A cache over <cacheDir>/tps_cache.json (loaded now), or in memory only when
// cacheDir is empty. Never fails: file problems give an empty cache.
std::shared_ptr<TPSCache> NewTPSCache(const std::string& cacheDir, std::shared_ptr<const SystemSpecs> specs);

}  // namespace brindell::score
