/*
 * Exercises the speed cache through its public calls and through the file it leaves on disk. Since
 * saves run on a background thread, the tests that inspect the file first destroy the cache,
 * usually by closing a scope, which forces the pending save out and joins the writer. Specs
 * supplies a fixed machine whose arguments can be varied to keep or change the fingerprint, and
 * ReadList reads back what was written.
 */
#include "score/tps_cache.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/text/text.h"
#include "score/score.h"
#include "score/test_util.h"

namespace brindell::score {
namespace {

// The defaults round to "ram:31.7" and "vram:12.0" in the fingerprint. Vendor and bandwidth are
// constant here and do not enter it.
std::shared_ptr<const SystemSpecs> Specs(int cores = 16, double ram = 31.73, std::string gpu = "A", double vram = 11.99,
                                         std::string backend = "cuda") {
  SystemSpecs s;
  s.CPUCores = cores;
  s.RAMGB = ram;
  s.GPUModel = std::move(gpu);
  s.VRAMGB = vram;
  s.Backend = std::move(backend);
  s.GPUVendor = "nvidia";
  s.BandwidthGB = 504;
  return std::make_shared<const SystemSpecs>(s);
}

std::string FilePath(const testkit::TempDir& dir) { return (dir.path() / "tps_cache.json").string(); }

base::Json ReadList(const testkit::TempDir& dir) {
  auto text = base::ReadFile(FilePath(dir));
  // A missing or unparsable file gives JSON null, which is no array and has size 0, so the
  // callers' checks fail instead of passing by accident.
  if (!text) return nullptr;
  auto j = base::ParseJSON(*text);
  return j ? *j : base::Json(nullptr);
}

TEST(Fingerprint, Format) {
  EXPECT_EQ(generateSystemFingerprint(Specs().get()), "cpu:16-ram:31.7-gpu:A-vram:12.0-backend:cuda");
  EXPECT_EQ(generateSystemFingerprint(nullptr), "unknown");
  // Empty text fields keep their labels, so the shape of the fingerprint does not change.
  SystemSpecs empty;
  EXPECT_EQ(generateSystemFingerprint(&empty), "cpu:0-ram:0.0-gpu:-vram:0.0-backend:");
}

TEST(TPSCache, SurvivesRestart) {
  testkit::TempDir dir;
  {
    auto cache = NewTPSCache(dir.str(), Specs());
    EXPECT_EQ(cache->CacheFile(), FilePath(dir));
    EXPECT_FALSE(cache->Get("Qwen3:4B").second);
    cache->Set("Qwen3:4B", 4, "Q4_K_M", 63.58);
    cache->Set("Qwen3:8B", 8.2, "Q4_K_M", 33.5);
    auto [tps, found] = cache->Get("Qwen3:4B");
    EXPECT_TRUE(found);
    EXPECT_DOUBLE_EQ(tps, 63.58);
  }  // the pending save is written before the cache goes away

  base::Json list = ReadList(dir);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  for (const auto& e : list) {
    EXPECT_EQ(e["system_fingerprint"], "cpu:16-ram:31.7-gpu:A-vram:12.0-backend:cuda");
    EXPECT_EQ(e["quantization"], "Q4_K_M");
    EXPECT_TRUE(base::ParseRFC3339(e["calculated_at"].get<std::string>()));
  }
  auto text = base::ReadFile(FilePath(dir));
  // Pins the layout: two spaces of indent per level and model_name as the first key of an entry.
  EXPECT_NE(text->find("\n  {\n    \"model_name\": "), std::string::npos) << *text;

  // The file is read inside the constructor, so the entry is available at once without waiting for
  // a thread.
  auto again = NewTPSCache(dir.str(), Specs());
  auto [tps, found] = again->Get("Qwen3:8B");
  EXPECT_TRUE(found);
  EXPECT_DOUBLE_EQ(tps, 33.5);
  EXPECT_EQ(again->GetCacheStats()["total_entries"], 2);
}

TEST(TPSCache, OtherMachineEntriesAreDropped) {
  testkit::TempDir dir;
  {
    auto cache = NewTPSCache(dir.str(), Specs());
    cache->Set("m", 7, "Q4_K_M", 20);
  }
  // More memory now: a different fingerprint, so nothing loads.
  auto other = NewTPSCache(dir.str(), Specs(16, 63.5));
  // The entry is absent from memory only; the file still holds "m" until the save triggered by the
  // Set below.
  EXPECT_FALSE(other->Get("m").second);
  EXPECT_EQ(other->GetCacheStats()["total_entries"], 0);
  other->Set("n", 1, "Q8_0", 90);
  // Destroying the cache flushes the save, so the file can be read on the next line.
  other.reset();
  base::Json list = ReadList(dir);
  ASSERT_EQ(list.size(), 1u);  // the old machine's entry disappears at the next save
  EXPECT_EQ(list[0]["model_name"], "n");
}

TEST(TPSCache, UpdateSystemSpecs) {
  auto cache = NewTPSCache("", Specs());
  cache->Set("m", 7, "Q4_K_M", 20);
  cache->UpdateSystemSpecs(Specs(16, 31.74));  // still 31.7 at one decimal
  EXPECT_TRUE(cache->Get("m").second);
  // Only the core count differs from the first specs, 8 instead of 16, and that alone changes the
  // fingerprint and clears the map.
  cache->UpdateSystemSpecs(Specs(8));
  EXPECT_FALSE(cache->Get("m").second);
  EXPECT_EQ(cache->GetCacheStats()["fingerprint"], "cpu:8-ram:31.7-gpu:A-vram:12.0-backend:cuda");
  EXPECT_EQ(cache->GetCacheStats()["total_entries"], 0);
}

TEST(TPSCache, UpdateSystemSpecsDoesNotSave) {
  testkit::TempDir dir;
  {
    auto cache = NewTPSCache(dir.str(), Specs());
    cache->Set("m", 7, "Q4_K_M", 20);
  }
  {
    auto cache = NewTPSCache(dir.str(), Specs());
    // The entry was loaded and is now dropped from memory, with no save requested.
    cache->UpdateSystemSpecs(Specs(8));
  }
  // Had the update saved, the emptied map would have been written and the size would be 0.
  EXPECT_EQ(ReadList(dir).size(), 1u);
}

TEST(TPSCache, BadFilesGiveAnEmptyCache) {
  const char* contents[] = {
      "",
      "not json",
      "{\"model_name\": \"m\"}",
      // One bad entry spoils the whole list, as a failed decode does.
      R"([{"model_name": "m", "estimated_tps": 5, "system_fingerprint": "FP"}, {"model_name": 3}])",
      R"([{"model_name": "m", "calculated_at": "yesterday", "system_fingerprint": "FP"}])",
  };
  for (const char* text : contents) {
    SCOPED_TRACE(text);
    testkit::TempDir dir;
    std::string fp = generateSystemFingerprint(Specs().get());
    // FP is replaced by the real fingerprint, so the good entry in the fourth text would load on
    // its own. The empty result therefore comes from the decode failure, not from the machine
    // filter.
    ASSERT_TRUE(base::WriteFileAtomic(FilePath(dir), base::ReplaceAll(text, "FP", fp)));
    auto cache = NewTPSCache(dir.str(), Specs());
    EXPECT_EQ(cache->GetCacheStats()["total_entries"], 0);
  }
}

TEST(TPSCache, LaterDuplicateWinsAndNullsAreSkipped) {
  testkit::TempDir dir;
  std::string fp = generateSystemFingerprint(Specs().get());
  // The second "m" omits several keys and carries an unknown one; both are accepted. The null item
  // is passed over without spoiling the list, and "x" decodes but belongs to another machine.
  std::string text = R"([
    {"model_name": "m", "parameter_cnt": 7, "quantization": "Q4_K_M", "estimated_tps": 10,
     "calculated_at": "2026-01-02T03:04:05.123456789+08:00", "system_fingerprint": "FP"},
    null,
    {"model_name": "m", "estimated_tps": 12.5, "system_fingerprint": "FP", "unknown": true},
    {"model_name": "x", "estimated_tps": 99, "system_fingerprint": "other"}
  ])";
  ASSERT_TRUE(base::WriteFileAtomic(FilePath(dir), base::ReplaceAll(text, "FP", fp)));
  auto cache = NewTPSCache(dir.str(), Specs());
  auto [tps, found] = cache->Get("m");
  EXPECT_TRUE(found);
  EXPECT_DOUBLE_EQ(tps, 12.5);
  EXPECT_FALSE(cache->Get("x").second);
}

TEST(TPSCache, EntryJSONRoundTrip) {
  TPSCacheEntry e;
  e.ModelName = "m";
  e.ParameterCnt = 4;
  e.Quantization = "Q4_K_M";
  e.EstimatedTPS = 63.58;
  // The instant is 03:04:05 UTC; the offset of 28800 seconds makes it 11:04:05+08:00 in the text
  // below.
  e.CalculatedAt = base::Time::FromUnixNano(1767323045123456789LL, 8 * 3600);
  e.SystemFingerprint = "fp";
  EXPECT_EQ(base::EncodeJSON(ToJSON(e)),
            R"({"model_name":"m","parameter_cnt":4,"quantization":"Q4_K_M","estimated_tps":63.58,)"
            R"("calculated_at":"2026-01-02T11:04:05.123456789+08:00","system_fingerprint":"fp"})");
  // Encoding to text and parsing again checks that all nine fraction digits survive, not just the
  // in-memory JSON object.
  auto back = TPSCacheEntryFromJSON(base::ParseJSON(base::EncodeJSON(ToJSON(e))).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CalculatedAt, e.CalculatedAt);
  EXPECT_DOUBLE_EQ(back->EstimatedTPS, 63.58);
}

TEST(TPSCache, InvalidateSaves) {
  testkit::TempDir dir;
  {
    auto cache = NewTPSCache(dir.str(), Specs());
    cache->Set("a", 1, "Q8_0", 1);
    cache->Set("b", 1, "Q8_0", 2);
    cache->Invalidate("a");
    EXPECT_FALSE(cache->Get("a").second);
    EXPECT_TRUE(cache->Get("b").second);
  }
  // The three requests may be merged into fewer writes, but the last snapshot comes after the
  // Invalidate, so only "b" remains.
  EXPECT_EQ(ReadList(dir).size(), 1u);
  {
    auto cache = NewTPSCache(dir.str(), Specs());
    cache->InvalidateAll();
    EXPECT_EQ(cache->GetCacheStats()["total_entries"], 0);
  }
  // Clearing the cache writes an empty array; the file is neither deleted nor left with the old
  // entry.
  base::Json list = ReadList(dir);
  EXPECT_TRUE(list.is_array());
  EXPECT_TRUE(list.empty());
}

TEST(TPSCache, InMemoryOnlyWithoutFolder) {
  testkit::TempDir dir;
  auto cache = NewTPSCache("", Specs());
  EXPECT_EQ(cache->CacheFile(), "");
  cache->Set("m", 7, "Q4_K_M", 20);
  EXPECT_TRUE(cache->Get("m").second);
  cache.reset();
  EXPECT_FALSE(base::Exists(FilePath(dir)));
}

TEST(TPSCache, CreatesTheFolder) {
  testkit::TempDir dir;
  // Neither level exists yet: loading treats the missing file as an empty cache, and the save
  // creates both folders.
  std::string nested = (dir.path() / "a" / "b").string();
  {
    auto cache = NewTPSCache(nested, Specs());
    cache->Set("m", 7, "Q4_K_M", 20);
  }
  EXPECT_TRUE(base::Exists(dir.path() / "a" / "b" / "tps_cache.json"));
}

TEST(TPSCache, GetOrCompute) {
  auto specs = Specs();
  auto cache = NewTPSCache("", specs);
  EXPECT_DOUBLE_EQ(cache->GetOrCompute(nullptr, nullptr, nullptr), 0);

  manifest::ModelManifest m;
  m.name = "m";
  m.parameter_count = 4;
  manifest::ModelArchitecture arch;  // no quantisation
  double tps = cache->GetOrCompute(&m, &arch, nullptr);
  // The same specs object is passed directly, so the cache must return exactly what ScoreModel
  // computes.
  auto direct = ScoreModel(&m, &arch, nullptr, specs.get());
  ASSERT_TRUE(direct);
  EXPECT_DOUBLE_EQ(tps, direct->EstimatedTPS);
  EXPECT_TRUE(cache->Get("m").second);

  // A cached value wins over a fresh estimate.
  cache->Set("m", 4, "Q4_K_M", 1.5);
  EXPECT_DOUBLE_EQ(cache->GetOrCompute(&m, &arch, nullptr), 1.5);

  // Without specs no score can be computed.
  auto blind = NewTPSCache("", nullptr);
  // Null specs give the fingerprint "unknown" and make ScoreModel fail; the 0 returned is not
  // stored, as the Get below confirms.
  EXPECT_DOUBLE_EQ(blind->GetOrCompute(&m, &arch, nullptr), 0);
  EXPECT_FALSE(blind->Get("m").second);
}

TEST(TPSCache, StoresDefaultQuantization) {
  testkit::TempDir dir;
  {
    auto cache = NewTPSCache(dir.str(), Specs());
    manifest::ModelManifest m;
    m.name = "m";
    m.parameter_count = 4;
    manifest::ModelArchitecture arch;
    // The return value is not needed; the call is made for the entry it stores.
    cache->GetOrCompute(&m, &arch, nullptr);
  }
  base::Json list = ReadList(dir);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["quantization"], "Q4_K_M");
  EXPECT_EQ(list[0]["parameter_cnt"], 4);
}

TEST(TPSCache, ConcurrentChangesEndWithTheLastState) {
  testkit::TempDir dir;
  {
    auto cache = NewTPSCache(dir.str(), Specs());
    // Declared after cache, so on an early exit the threads are joined before the cache they refer
    // to is destroyed.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&cache, t] {
        for (int i = 0; i < 50; ++i) {
          // The thread number is part of the name, so the threads never overwrite each other and 4
          // x 50 = 200 distinct entries result.
          cache->Set("m" + std::to_string(t) + "-" + std::to_string(i), 1, "Q8_0", i);
          (void)cache->Get("m0-0");
        }
      });
    }
    // Without this join, Invalidate could run before thread 0 sets "m0-0", and the entry would
    // come back.
    writers.clear();  // joins
    cache->Invalidate("m0-0");
  }
  base::Json list = ReadList(dir);
  ASSERT_TRUE(list.is_array());
  // 200 entries less the invalidated one.
  EXPECT_EQ(list.size(), 199u);
  // Reloading shows that the file, and not just the old map, holds the final state.
  auto cache = NewTPSCache(dir.str(), Specs());
  EXPECT_FALSE(cache->Get("m0-0").second);
  EXPECT_TRUE(cache->Get("m3-49").second);
}

}  // namespace
}  // namespace brindell::score
