/*
 * Answers whether a model is meant for translation from the manifests built into the program. The
 * first lookup fills a process-wide map, and later ones read it without a lock, so nothing may
 * write to the map after loadManifestCache. Names are folded both when stored and when looked up,
 * which makes " hunyuan-mt:7b " find "Hunyuan-MT:7B".
 */
#include "api/agui/agents/translate/translate.h"

#include "base/text/text.h"
#include "manifest/loader.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace brindell::api::agui::agents::translate {

namespace {

std::string Fold(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// Built once and only read afterwards: manifests added to the program later
// are not seen until it restarts.
struct ManifestCache {
  std::once_flag once;
  std::map<std::string, manifest::ModelManifest, std::less<>> by_name;
};

ManifestCache& Cache() {
  static ManifestCache cache;
  return cache;
}

}  // namespace

bool containsFold(const std::vector<std::string>& list, std::string_view value) {
  std::string want = Fold(value);
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return Fold(s) == want; });
}

void loadManifestCache() {
  ManifestCache& cache = Cache();
  std::call_once(cache.once, [&cache] {
    // No external roots: an imported model's manifest never makes it a
    // translation model.
    manifest::Loader loader = manifest::NewManifestLoader({});
    auto ids = loader.ListModels();
    // Returning here still completes call_once: the cache stays empty and the listing is not tried
    // again.
    if (!ids) return;
    for (const auto& id : *ids) {
      auto m = loader.LoadModelManifest(id);
      if (!m) continue;
      // std::move is just a cast, so the key is computed from the name before the assignment moves
      // the manifest. Names that fold alike share one entry, and the last one loaded stays.
      cache.by_name[Fold(m->name)] = std::move(*m);
    }
  });
}

std::optional<manifest::ModelManifest> manifestByModelName(std::string_view model_name) {
  loadManifestCache();
  const auto& by_name = Cache().by_name;
  auto it = by_name.find(Fold(model_name));
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

bool marksTranslation(const manifest::ModelManifest& m) {
  if (containsFold(m.scenarios, kTranslationMark) || containsFold(m.tags, kTranslationMark)) return true;
  return std::find(m.capabilities.begin(), m.capabilities.end(), kTranslationMark) != m.capabilities.end();
}

bool isDedicatedTranslationModel(std::string_view model_name) {
  auto m = manifestByModelName(model_name);
  return m && marksTranslation(*m);
}

}  // namespace brindell::api::agui::agents::translate
