// The merged, filtered and scored model listing of every runtime.
#include "manager/lookup.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/agui_sync.h"
#include "manager/context.h"
#include "manager/contract/categories.h"
#include "manifest/platform.h"
#include "manifest/records.h"
#include "score/score.h"
#include "score/tps_cache.h"

namespace brindell::manager {

namespace {

// Lower ranks come first in the hub order. An engine missing from the table gets 50, which puts it
// behind every listed engine up to 40 and ahead of the two at 100.
int EngineRank(std::string_view engine) {
  // std::less<> lets find take the string_view as it is, with no temporary string; the table is
  // built once, on the first call.
  static const std::map<std::string, int, std::less<>> ranks = {
      {"llama.cpp", 0},          {"sd-cpp", 10},        {"comfyui", 10},
      {"paddleocr", 20},         {"mineru", 20},        {"whisper-cpp", 30},
      {"qwen-voice-ov", 30},     {"ov-qwen-omni", 30},  {"zimage-ov", 30},
      {"edge-tts", 30},          {"openai-compatible", 40}, {"brindell_free", 40},
      {"brindell-npu-runtime", 100}, {"foundry-local", 100}};
  auto it = ranks.find(engine);
  return it == ranks.end() ? 50 : it->second;
}

// A model is as good as its best engine: {"foundry-local", "llama.cpp"} gives min(100, 0) = 0. A
// model without engines ranks like an unknown one, and that check must come before front(), which
// is undefined on an empty vector.
int HubRank(const runtime::ModelInfo& m) {
  if (m.InferenceEngines.empty()) return 50;
  int rank = EngineRank(m.InferenceEngines.front());
  for (const auto& e : m.InferenceEngines) rank = std::min(rank, EngineRank(e));
  return rank;
}

}  // namespace

// Orders by engine rank, then newest CreatedAt first, then name ascending. Each key decides only
// when the ones before it are equal, which keeps this a strict ordering that the sort functions
// can use.
bool hubDefaultLess(const runtime::ModelInfo& a, const runtime::ModelInfo& b) {
  const int ra = HubRank(a);
  const int rb = HubRank(b);
  if (ra != rb) return ra < rb;
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
  return a.Name < b.Name;
}

// Copies the records that pass every set condition and returns them sorted by name; an empty
// filter field sets no condition. The input stays untouched, so a shared catalogue snapshot can be
// passed in.
std::vector<runtime::ModelInfo> applyModelFilter(const std::vector<runtime::ModelInfo>& models,
                                                 const runtime::ModelFilter& filter, const std::string& vendor,
                                                 const runtime::DetectNPUFunc& npu) {
  const auto host = manifest::CurrentPlatform();
  const std::string os = filter.OS.empty() ? host.os : filter.OS;
  const std::string arch = filter.Arch.empty() ? host.arch : filter.Arch;
  // The filter's own vendor wins over the detected one, as its OS and Arch win over the host's.
  const std::string default_vendor = filter.Vendor.empty() ? vendor : filter.Vendor;
  const std::string engine = filter.InferenceEngineName();
  // The NPU is probed at most once per call, and only when a record of one of the two
  // NPU-dependent runtimes gets that far. ListModels relies on this: a probe that was called means
  // the listing depends on the NPU's answer.
  std::optional<utils::gpu::NPUInfo> npu_info;
  auto detected_npu = [&]() -> const utils::gpu::NPUInfo& {
    if (!npu_info) npu_info = npu ? npu() : utils::gpu::NPUInfo{};
    return *npu_info;
  };
  std::vector<runtime::ModelInfo> out;
  for (const auto& m : models) {
    const manifest::ModelManifest* mf = m.Manifest.get();
    if (!filter.Type.empty() && (!mf || mf->type != filter.Type)) continue;
    if (!filter.Category.empty() && !modelMatchesCategory(filter.Category, filter.Subcategory, m)) continue;
    std::string model_vendor = default_vendor;
    if (m.RuntimeInfo.InferenceEngine == runtime::kNameFoundryLocal) {
      const auto& n = detected_npu();
      // Without a supported NPU a Foundry Local record keeps the default vendor and may still
      // match the platform, unlike the NPU runtime below, whose records are dropped.
      if (n.Present && n.NPURuntimeSupported) model_vendor = n.Vendor;
    } else if (m.RuntimeInfo.InferenceEngine == runtime::kNameBrindellNPURuntime) {
      const auto& n = detected_npu();
      if (!n.Present || !n.NPURuntimeSupported || !base::EqualFoldASCII(n.Vendor, "intel")) continue;
      model_vendor = n.Vendor;
    }
    // Records without a manifest end here even when no type filter is set, so mf can be
    // dereferenced for the author check further down.
    if (!mf || !mf->MatchPlatform(os, arch, model_vendor)) continue;
    if (!engine.empty() && std::find(m.InferenceEngines.begin(), m.InferenceEngines.end(), engine) ==
                               m.InferenceEngines.end()) {
      continue;
    }
    if (filter.Installed && m.Status != runtime::kInstallStatusInstalled) continue;
    if (!filter.Author.empty() && mf->author != filter.Author) continue;
    out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

// Scores remembered per manifest address. Each entry owns its manifest, so a freed address can't
// come back as the key of a different manifest while the entry exists.
struct ScoreMemo {
  struct Entry {
    std::shared_ptr<const manifest::ModelManifest> manifest;  // keeps the key's address in use
    std::string vendor;
    bool scored = false;  // false: NPU, cloud or no result; nothing to fill in
    score::ScoreResult result;
    std::string quantization;
  };
  std::mutex mu;  // guards entries
  std::map<const manifest::ModelManifest*, Entry> entries;
};

std::shared_ptr<ScoreMemo> newScoreMemo() { return std::make_shared<ScoreMemo>(); }

// Fills the speed, fit and memory fields of one record from the memo, or scores the manifest and
// remembers the outcome. Without system specs, a named manifest or a memo the record stays as it
// came.
void ModelLookup::populateModelHardwareScore(runtime::ModelInfo* model) {
  if (!model || !ctx_->system_specs_) return;
  std::optional<double> cached;
  if (ctx_->tps_cache_) {
    if (auto [tps, found] = ctx_->tps_cache_->Get(model->Name); found) cached = tps;
  }
  const manifest::ModelManifest* mf = model->Manifest.get();
  if (!mf || mf->name.empty()) return;
  const std::string vendor = ctx_->DetectVendor();
  if (!score_memo_) return;
  ScoreMemo::Entry entry;
  bool known = false;
  {
    // The lock covers only the look-up and the copy; scoring runs outside it. Two threads may
    // score the same manifest at once, and the later store simply replaces the earlier one.
    std::lock_guard lock(score_memo_->mu);
    auto it = score_memo_->entries.find(mf);
    if (it != score_memo_->entries.end() && it->second.vendor == vendor) {
      entry = it->second;
      known = true;
    }
  }
  if (!known) {
    const auto host = manifest::CurrentPlatform();
    manifest::PlatformMatch match;
    // The detected vendor is tried first and the CPU second; the first match with an architecture
    // ends the search.
    for (const auto& v : {vendor, std::string(runtime::kVendorCPU)}) {
      match = mf->MatchPlatform(host.os, host.arch, v);
      if (match.architecture) break;
    }
    entry.manifest = model->Manifest;
    entry.vendor = vendor;
    if (!(match.xpu && (match.xpu->type == "npu" || match.xpu->type == "cloud"))) {
      // An imported file's record carries the need reckoned from the file.
      const double known = model->Origin == "imported" ? model->RequiredMemGB : 0;
      // A failed scoring leaves scored false, and that outcome is stored too, so it isn't tried
      // again while the entry and the vendor stand.
      if (auto r = score::ScoreModel(mf, match.architecture, match.xpu, ctx_->system_specs_.get(), known)) {
        entry.scored = true;
        entry.result = *r;
        entry.quantization = match.architecture && !match.architecture->quantization.empty()
                                 ? match.architecture->quantization
                                 : "Q4_K_M";
      }
    }
    std::lock_guard lock(score_memo_->mu);
    // The whole table is dropped once it has grown past 4096 entries, which also releases the
    // manifests it holds. Nothing is lost but the work of scoring again.
    if (score_memo_->entries.size() > 4096) score_memo_->entries.clear();
    score_memo_->entries[mf] = entry;
  }
  if (!entry.scored) return;
  const score::ScoreResult* result = &entry.result;
  // A speed from the cache wins over the estimate; the fit and memory fields come from the score
  // either way.
  model->EstimatedTPS = cached ? *cached : result->EstimatedTPS;
  model->FitScore = result->Fit;
  model->FitLevel = result->FitLevel;
  model->RunMode = result->RunMode;
  model->RequiredMemGB = result->RequiredMemGB;
  model->AvailableMemGB = result->AvailableMemGB;
  // The estimate is written only when the cache had no speed for the model, so it doesn't replace
  // the one just read.
  if (ctx_->tps_cache_ && !cached) ctx_->tps_cache_->Set(mf->name, mf->parameter_count, entry.quantization, result->EstimatedTPS);
}

// One filtered, scored and sorted listing, valid while the merged catalogue
// snapshot it was built from is current and the machine answers the same.
struct ListingMemo {
  // Compared by pointer with the current snapshot. Holding it keeps the old snapshot allocated, so
  // a new one can't get the same address and pass for it.
  std::shared_ptr<const std::vector<runtime::ModelInfo>> merged;
  std::optional<utils::gpu::NPUInfo> npu;  // set when the filter asked the NPU probe
  std::vector<runtime::ModelInfo> list;
  std::vector<std::size_t> scored;  // indices of the records that got a speed estimate
};

namespace {

// Every field that changes the result must be part of the key. The separator keeps neighbours
// apart: type "x" with no category and category "x" with no type give different keys.
std::string ListingKey(const runtime::ModelFilter& f, const std::string& vendor) {
  return base::Join({f.Type, f.Category, f.Subcategory, f.InferenceEngineName(), f.Installed ? "1" : "0", f.Arch,
                     f.OS, f.Vendor, f.Author, f.SortMode, vendor},
                    "\x1f");
}

bool IsChat(const runtime::ModelInfo& m) { return m.Type == "text-generation" || m.Type == "multimodal"; }

}  // namespace

base::Result<std::vector<runtime::ModelInfo>> ModelLookup::ListModels(const runtime::ModelFilter& in) {
  runtime::ModelFilter filter = in;
  // Normalized before the key is built, so filters that normalize to the same fields share one
  // memo.
  if (auto st = normalizeModelCategoryFilter(filter); !st) return tl::unexpected(st.error());
  auto merged = ctx_->catalog_.collectMergedUnfiltered(base::Context());
  const std::string vendor = ctx_->DetectVendor();
  const std::string key = ListingKey(filter, vendor);

  // Listings are on every page and request of the panel and the API, while
  // the catalogue changes rarely: the same filter over the same snapshot
  // gives the same records, so only the stored speeds are read again.
  std::shared_ptr<const ListingMemo> memo;
  {
    // The shared pointer keeps the memo alive after the lock is released, even if another thread
    // clears the table meanwhile.
    std::lock_guard lock(listing_memo_mu_);
    if (auto it = listing_memo_.find(key); it != listing_memo_.end() && it->second->merged == merged) {
      memo = it->second;
    }
  }
  // A memo whose filter asked the NPU probe holds only while the probe gives the same answer;
  // other memos skip the probe.
  if (memo && memo->npu && ctx_->detect_npu_ && !(ctx_->detect_npu_() == *memo->npu)) memo.reset();

  std::vector<runtime::ModelInfo> list;
  if (memo) {
    list = memo->list;
    if (ctx_->tps_cache_) {
      for (std::size_t i : memo->scored) {
        if (auto [tps, found] = ctx_->tps_cache_->Get(list[i].Name); found) {
          list[i].EstimatedTPS = tps;
        } else {
          // The cache no longer has this speed, so the record is scored again, which also puts the
          // estimate back into the cache.
          populateModelHardwareScore(&list[i]);
        }
      }
    }
  } else {
    auto built = std::make_shared<ListingMemo>();
    built->merged = merged;
    // Recording the answer marks the listing as NPU-dependent for the check made on later calls.
    runtime::DetectNPUFunc npu = [&]() {
      built->npu = ctx_->detect_npu_ ? ctx_->detect_npu_() : utils::gpu::NPUInfo{};
      return *built->npu;
    };
    // The records are copies, parameters included: nothing added here reaches the catalogue.
    list = applyModelFilter(*merged, filter, vendor, npu);
    for (auto& m : list) {
      if (IsChat(m)) populateModelHardwareScore(&m);
      if (m.Type == "multimodal" || m.Type == "visual-language") SetRuntimeModelImageInputCapability(&m);
    }
    // Stable, so records equal in rank, date and name keep the order they had; other sort modes
    // keep the name order of applyModelFilter.
    if (filter.SortMode == "hub_default") std::stable_sort(list.begin(), list.end(), hubDefaultLess);
    // Collected after the last sort, because the indices must point into the final order.
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (IsChat(list[i]) && list[i].EstimatedTPS > 0) built->scored.push_back(i);
    }
    built->list = list;
    std::lock_guard lock(listing_memo_mu_);
    // Few distinct filters are in use; a full table is a sign of churn.
    if (listing_memo_.size() >= 64) listing_memo_.clear();
    listing_memo_[key] = std::move(built);
  }
  if (ctx_->log_) {
    ctx_->log_->Info("InferenceManager.ListModels result", {{"total", list.size()},
                                                      {"type", filter.Type},
                                                      {"sort_mode", filter.SortMode},
                                                      {"installed", filter.Installed}});
  }
  return list;
}

// Reads the unfiltered catalogue, so authors of models this host can't run are included. The set
// removes duplicates and sorts by bytes; names that differ in case stay separate.
std::vector<std::string> ModelLookup::ListModelAuthors() {
  auto merged = ctx_->catalog_.collectMergedUnfiltered(base::Context());
  std::set<std::string> authors;
  for (const auto& m : *merged) {
    if (m.Manifest && !m.Manifest->author.empty()) authors.insert(m.Manifest->author);
  }
  return {authors.begin(), authors.end()};
}

}  // namespace brindell::manager
