/*
 * Keeps artifacts in maps for as long as the service object lives, one map of names per scope and
 * one vector of versions per name. Version n is element n - 1, so numbers run from 1 without gaps.
 * Each public method first returns the context's error if it has one, then holds the one mutex for
 * the rest of its work.
 */
#include "agent/artifact/artifact.h"

#include "base/text/text.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace brindell::agent::artifact {

namespace {

class InMemoryService : public Service {
 public:
  base::Result<int> SaveArtifact(const base::Context& ctx, const SessionInfo& s, const std::string& filename,
                                 Artifact a) override {
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    std::lock_guard lock(mu_);
    // Both lookups create what is missing, so the first save of a name starts an empty vector and
    // returns 1.
    auto& versions = files_[Scope(s, filename)][filename];
    versions.push_back(std::move(a));
    return static_cast<int>(versions.size());
  }

  base::Result<std::optional<Artifact>> LoadArtifact(const base::Context& ctx, const SessionInfo& s,
                                                     const std::string& filename, std::optional<int> version) override {
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    std::lock_guard lock(mu_);
    const auto* versions = Find(s, filename);
    if (versions == nullptr || versions->empty()) return std::optional<Artifact>();
    // Without a version the size is used, which is the number of the newest one.
    int v = version.value_or(static_cast<int>(versions->size()));
    // Must come before the index v - 1; version 0, a negative one or one past the end gives an
    // empty result, not an error.
    if (v < 1 || v > static_cast<int>(versions->size())) return std::optional<Artifact>();
    // The artifact is copied while the lock is held, so the caller keeps nothing that points into
    // the maps.
    return std::optional<Artifact>((*versions)[v - 1]);
  }

  base::Result<std::vector<std::string>> ListArtifactKeys(const base::Context& ctx, const SessionInfo& s) override {
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    std::lock_guard lock(mu_);
    std::set<std::string> names;
    // The file name only selects the scope here: "" gives the session's files, and the bare prefix
    // gives the user's shared ones.
    for (const auto& scope : {Scope(s, ""), Scope(s, std::string(kUserScopePrefix))}) {
      if (auto it = files_.find(scope); it != files_.end()) {
        for (const auto& [name, versions] : it->second) names.insert(name);
      }
    }
    return std::vector<std::string>(names.begin(), names.end());
  }

  base::Status DeleteArtifact(const base::Context& ctx, const SessionInfo& s, const std::string& filename) override {
    if (auto st = ctx.Err(); !st) return st;
    std::lock_guard lock(mu_);
    // Drops the name with its versions, so it is no longer listed and the next save starts at 1.
    if (auto it = files_.find(Scope(s, filename)); it != files_.end()) it->second.erase(filename);
    return base::Ok();
  }

  base::Result<std::vector<int>> ListVersions(const base::Context& ctx, const SessionInfo& s,
                                              const std::string& filename) override {
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    std::lock_guard lock(mu_);
    std::vector<int> out;
    if (const auto* versions = Find(s, filename)) {
      for (std::size_t i = 1; i <= versions->size(); ++i) out.push_back(static_cast<int>(i));
    }
    return out;
  }

 private:
  // app, user and session; the session is "" for the user's shared files.
  using ScopeKey = std::tuple<std::string, std::string, std::string, bool>;

  static ScopeKey Scope(const SessionInfo& s, const std::string& filename) {
    bool user = base::HasPrefix(filename, kUserScopePrefix);
    // The flag keeps a session whose id is "" apart from the shared files, which also carry ""
    // there.
    return {s.app_name, s.user_id, user ? "" : s.session_id, user};
  }

  // Call with mu_ held and use the pointer only while it is: it points into files_, and a save or
  // delete may move or free the vector. Looking up with find adds no empty entries.
  const std::vector<Artifact>* Find(const SessionInfo& s, const std::string& filename) const {
    auto it = files_.find(Scope(s, filename));
    if (it == files_.end()) return nullptr;
    auto f = it->second.find(filename);
    return f == it->second.end() ? nullptr : &f->second;
  }

  std::mutex mu_;  // guards files_
  std::map<ScopeKey, std::map<std::string, std::vector<Artifact>>> files_;
};

}  // namespace

std::shared_ptr<Service> NewInMemoryService() { return std::make_shared<InMemoryService>(); }

}  // namespace brindell::agent::artifact
