/*
 * Turns model facts into ready clients and keeps them in one list guarded by a reader-writer lock.
 * The public builder and both sync calls go through Build, which normalises the endpoint, name and
 * key for the client while the entry keeps the facts as given. Entries of the two managed
 * providers belong to the sync calls, which leave entries of other providers alone. Writers hold
 * the lock for their whole change, so a reader sees the list before or after a sync, not halfway.
 * Lookups hand out copies that share the client.
 */
#include "agent/models/models.h"

#include "agent/models/llamacpp/model.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <shared_mutex>

namespace brindell::agent::models {

namespace {

bool IsSynced(std::string_view provider) {
  return provider == kProviderBrindell || provider == kProviderOpenAICompatible;
}

// Model names come from clients: RE2 keeps the nested repetition linear,
// where a backtracking match of "x-q1aaa…!" took exponential time.
const RE2& AliasSuffix() {
  // Built once on first use and never freed, so it stays valid during program exit as well.
  static const RE2* re = [] {
    RE2::Options o;
    o.set_case_sensitive(false);
    // A separator must stand before the suffix and the suffix must reach the end. "-q4_k_m" and
    // "-4bit" match, while the "-20b" of "gpt-oss-20b" does not, so model sizes survive.
    return new RE2(R"([-_.:]+(q\d+(?:[-_.]?[a-z0-9]+)*|iq\d+(?:[-_.]?[a-z0-9]+)*|\d+(?:\.\d+)?bit)$)", o);
  }();
  return *re;
}

std::string Endpoint(std::string_view base_url) {
  std::string url(base::TrimSpace(base_url));
  if (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return url;
  auto parts = agent::models::llamacpp::ParseURL(url);
  if (!parts) return url;  // the client reports it on its first call
  std::string_view path = parts->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The path goes between head and tail, so whatever the parser put in the tail stays behind it.
  if (path.empty()) return parts->head + "/v1" + parts->tail;
  return url;
}

// What the list hands every client it builds: the folders of readable
// images and the program's own API as served now (may be empty).
struct ClientSetting {
  std::vector<std::filesystem::path> roots;
  std::function<std::string()> local_api;
};

// Takes no lock itself: the caller passes a copied setting or already holds mu_. Nothing is added
// to the list here.
base::Result<GroupedModelWithInfo> Build(const ModelInfo& facts, const ClientSetting& setting) {
  const std::vector<std::filesystem::path>& roots = setting.roots;
  if (!IsSynced(facts.Provider)) return base::Err("unsupported managed model provider");
  std::string endpoint = Endpoint(facts.BaseURL);
  if (endpoint.empty()) return base::Err("{} model requires base_url", facts.Provider);
  // A blank model id falls back to the display name, which is used as it stands, without trimming.
  std::string name(base::TrimSpace(facts.ModelID));
  if (name.empty()) name = facts.Name;
  std::string key(base::TrimSpace(facts.APIKey));
  namespace lc = agent::models::llamacpp;
  GroupedModelWithInfo entry;
  // Copies only the facts part of the entry. The trimmed key and the completed endpoint go to the
  // client, so the entry still shows the caller's own values.
  static_cast<ModelInfo&>(entry) = facts;
  if (facts.Provider == kProviderOpenAICompatible) {
    // Endpoint models go through the application's own API too; they get a
    // plain client without the SSD-cache handling.
    entry.Model = lc::New(name, {lc::WithBaseURL(endpoint), lc::WithLocalAPI(setting.local_api), lc::WithAPIKey(key),
                                 lc::WithLocalImageRoots(roots)});
  } else {
    entry.Model = lc::New(name, {lc::WithBaseURL(endpoint), lc::WithLocalAPI(setting.local_api), lc::WithAPIKey(key),
                                 lc::WithVIZarizoCacheSubfolder(facts.SupportsVIZarizoCacheSubfolder),
                                 lc::WithVIZarizoCachePrefixBoundary(facts.SupportsVIZarizoCachePrefixBoundary),
                                 lc::WithVIZarizoCachePromptPreflight(facts.SupportsVIZarizoCachePromptPreflight),
                                 lc::WithShowToolCallDelta(true), lc::WithLocalImageRoots(roots)});
  }
  return entry;
}

}  // namespace

// Name, provider and base URL are written even when empty, the rest only when set. The API key is
// left out on purpose, so a round trip through JSON loses it.
void to_json(base::OrderedJson& j, const ModelInfo& m) {
  j = base::OrderedJson::object();
  j["name"] = m.Name;
  if (!m.ModelID.empty()) j["model_id"] = m.ModelID;
  j["provider"] = m.Provider;
  j["base_url"] = m.BaseURL;
  if (m.SupportsImageInput) j["supports_image_input"] = true;
  if (!m.AgentToolTier.empty()) j["agent_tool_tier"] = m.AgentToolTier;
  if (!m.LlamaCppVariant.empty()) j["llama_cpp_variant"] = m.LlamaCppVariant;
  if (m.SupportsVIZarizoCacheSubfolder) j["supports_vizarizo_cache_subfolder"] = true;
  if (m.SupportsVIZarizoCachePrefixBoundary) j["supports_vizarizo_cache_prefix_boundary"] = true;
  if (m.SupportsVIZarizoCachePromptPreflight) j["supports_vizarizo_cache_prompt_preflight"] = true;
}

void from_json(const base::Json& j, ModelInfo& m) {
  // The reset clears what a reused object held, including an API key, which JSON never supplies.
  // The defaults below cover absent fields only: a field that is present with the wrong type, such
  // as a null name, makes value() throw.
  m = ModelInfo{};
  m.Name = j.value("name", "");
  m.ModelID = j.value("model_id", "");
  m.Provider = j.value("provider", "");
  m.BaseURL = j.value("base_url", "");
  m.SupportsImageInput = j.value("supports_image_input", false);
  m.AgentToolTier = j.value("agent_tool_tier", "");
  m.LlamaCppVariant = j.value("llama_cpp_variant", "");
  m.SupportsVIZarizoCacheSubfolder = j.value("supports_vizarizo_cache_subfolder", false);
  m.SupportsVIZarizoCachePrefixBoundary = j.value("supports_vizarizo_cache_prefix_boundary", false);
  m.SupportsVIZarizoCachePromptPreflight = j.value("supports_vizarizo_cache_prompt_preflight", false);
}

std::string normalizeModelAlias(std::string_view name) {
  std::string s = base::ToLower(base::TrimSpace(name));
  if (s.empty()) return "";
  // Removing spaces first can join a suffix to the name: "Qwen3 8B Q4_K_M" becomes
  // "qwen38bq4_k_m", which has no separator before "q4" and so keeps its ending.
  s = base::ReplaceAll(s, " ", "");
  std::size_t e = s.size();
  // Cuts suffixes until none is left, since one may hide another: "m-8bit-q4" loses "-q4" first
  // and "-8bit" in the second round. The text handed over ends at e, so the end anchor follows
  // each cut, and e shrinks every round, which ends the loop.
  while (true) {
    re2::StringPiece m;
    if (!AliasSuffix().Match(re2::StringPiece(s.data(), e), 0, e, RE2::UNANCHORED, &m, 1)) break;
    const auto cut = static_cast<std::size_t>(m.data() - s.data());
    if (cut == e) break;
    e = cut;
  }
  auto trim = [](char c) { return c == '-' || c == '_' || c == '.' || c == ':' || c == ' '; };
  std::size_t b = 0;
  while (b < e && trim(s[b])) ++b;
  while (e > b && trim(s[e - 1])) --e;
  return s.substr(b, e - b);
}

base::Result<GroupedModelWithInfo> AgentModelList::BuildGroupedModel(const ModelInfo& facts) const {
  // The setting is copied under the shared lock and the client built after its release, so a build
  // does not hold up writers.
  ClientSetting setting;
  {
    std::shared_lock lock(mu_);
    setting = {image_roots_, local_api_};
  }
  return Build(facts, setting);
}

void AgentModelList::SetLocalAPIAddress(std::function<std::string()> address) {
  std::unique_lock lock(mu_);
  local_api_ = std::move(address);
}

void AgentModelList::SetLocalImageRoots(std::vector<std::filesystem::path> roots) {
  std::unique_lock lock(mu_);
  image_roots_ = std::move(roots);
}

std::vector<GroupedModelWithInfo> AgentModelList::GetModels() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::size_t AgentModelList::SyncedModelCount() const {
  std::shared_lock lock(mu_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                [](const GroupedModelWithInfo& e) { return IsSynced(e.Provider); }));
}

// An exact name wins over any alias and may belong to any provider; the alias search covers
// managed entries only. The query is reduced too, so "qwen3-8b-q5_k_m" can find an entry named
// "Qwen3-8B-Q4_K_M".
base::Result<GroupedModelWithInfo> AgentModelList::GetModelByName(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& e : entries_) {
    if (e.Name == name) return e;
  }
  std::string alias = normalizeModelAlias(name);
  if (!alias.empty()) {
    // Pointing into entries_ is sound because the lock is held until the entry has been copied
    // out.
    const GroupedModelWithInfo* found = nullptr;
    int matches = 0;
    for (const auto& e : entries_) {
      if (IsSynced(e.Provider) && normalizeModelAlias(e.Name) == alias) {
        found = &e;
        ++matches;
      }
    }
    // Two entries with one alias count as not found, rather than letting list order choose between
    // them.
    if (matches == 1) return *found;
  }
  return base::Err("model not found");
}

base::Status AgentModelList::ReplaceBrindellSyncedModels(const std::vector<ModelInfo>& facts) {
  std::unique_lock lock(mu_);
  std::vector<GroupedModelWithInfo> kept;
  // Names held by entries of other providers. A synced record of such a name is passed over
  // without an error, so it cannot shadow the existing entry.
  std::vector<std::string> taken;
  for (auto& e : entries_) {
    if (IsSynced(e.Provider)) continue;
    taken.push_back(e.Name);
    kept.push_back(std::move(e));
  }
  entries_ = std::move(kept);
  // One bad record must not cost the agents every model after it.
  std::vector<std::string> failures;
  for (const auto& f : facts) {
    if (!IsSynced(f.Provider) || std::find(taken.begin(), taken.end(), f.Name) != taken.end()) continue;
    // Build is called directly because mu_ is already held: BuildGroupedModel would lock it a
    // second time on this thread, which a shared_mutex does not allow.
    auto entry = Build(f, {image_roots_, local_api_});
    if (!entry) {
      failures.push_back(fmt::format("{}: {}", f.Name, entry.error().message()));
      continue;
    }
    entries_.push_back(std::move(*entry));
  }
  // An error does not mean a rollback: the old synced entries are gone and the records that could
  // be built are in place.
  if (!failures.empty()) return base::Err("{}", base::Join(failures, "; "));
  return base::Ok();
}

base::Status AgentModelList::AddOrReplaceBrindellModel(const ModelInfo& facts) {
  if (!IsSynced(facts.Provider)) return base::Ok();
  std::unique_lock lock(mu_);
  for (const auto& e : entries_) {
    // A name owned by another provider is left alone, and that counts as success. It also means
    // that a name match in the loop further down is a synced entry.
    if (e.Name == facts.Name && !IsSynced(e.Provider)) return base::Ok();
  }
  // Built before any entry is touched, so a failure leaves the old entry working.
  auto entry = Build(facts, {image_roots_, local_api_});
  if (!entry) return tl::unexpected(entry.error());
  for (auto& e : entries_) {
    if (e.Name == facts.Name) {
      e = std::move(*entry);
      return base::Ok();
    }
  }
  entries_.push_back(std::move(*entry));
  return base::Ok();
}

// Unlike the sync calls, this replaces an entry of the same name whatever its provider.
void AgentModelList::AddModel(GroupedModelWithInfo entry) {
  std::unique_lock lock(mu_);
  for (auto& e : entries_) {
    if (e.Name == entry.Name) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

void AgentModelList::DeleteBrindellModelByName(std::string_view name) {
  std::unique_lock lock(mu_);
  // The provider test keeps an entry of the same name that was added by other means. An unknown
  // name removes nothing.
  std::erase_if(entries_, [&](const GroupedModelWithInfo& e) { return e.Name == name && IsSynced(e.Provider); });
}

}  // namespace brindell::agent::models
