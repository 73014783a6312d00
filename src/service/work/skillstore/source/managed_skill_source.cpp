/*
 * Puts two gates in front of a file-system skill source: a set of switched-off names, and
 * approvals for folders under gated roots. Get and Path test the approval first, then the
 * switched-off set, then ask the base; Summaries applies both gates without reading contents.
 * CheckStaged judges a finished copy by the approval of the folder it came from. The gates and the
 * provider share one lock, and hashing or calling the provider works on copies taken under it.
 */
#include "service/work/skillstore/source/managed_skill_source.h"

#include "base/text/text.h"
#include "service/work/skillstore/source/skill_fingerprint.h"

#include <algorithm>
#include <mutex>

namespace brindell::service::work {

namespace fs = std::filesystem;

base::Error skillDisabledError(const std::string& name) {
  return base::Error("skill " + name + " is disabled").WithDetail(std::make_shared<SkillDisabledError>(name));
}

// Carries the same SkillDisabledError detail as skillDisabledError, so a caller that looks for
// that type handles a skill awaiting approval like a switched-off one; the message tells them
// apart.
base::Error skillNeedsApprovalError(const std::string& name) {
  return base::Error("skill " + name +
                     " was not put in place by the person: it needs their approval on the Skills page before use")
      .WithDetail(std::make_shared<SkillDisabledError>(name));
}

base::Error skillChangedSinceApprovalError(const std::string& name) {
  return base::Error("skill " + name +
                     " changed since it was approved: it waits for the person's approval on the Skills page")
      .WithDetail(std::make_shared<SkillDisabledError>(name));
}

namespace {

// Resolves links in the part of the path that exists. If that fails, the path is only tidied as
// text, with its links unresolved.
fs::path Canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// True iff path lies inside root (both canonical).
bool Inside(const fs::path& path, const fs::path& root) {
  // Compares whole components, not characters: /skills2/a is not inside /skills, because "skills2"
  // differs from "skills". The root itself counts as inside.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// With /s a link to /data/s, "/s/pdf/" loses its trailing separator and becomes "/data/s/pdf".
// Leaving the last name unresolved keeps a link in a gated root gated, even when it points
// outside.
fs::path SkillApprovalKey(const fs::path& folder) {
  fs::path f = folder.lexically_normal();
  if (f.filename().empty()) f = f.parent_path();
  return Canonical(f.parent_path()) / f.filename();
}

bool SkillFolderGated(const fs::path& folder, const std::vector<fs::path>& roots) {
  const fs::path key = SkillApprovalKey(folder);
  for (const auto& root : roots) {
    if (Inside(key, Canonical(root))) return true;
  }
  return false;
}

base::Result<std::shared_ptr<ManagedSkillSource>> ManagedSkillSource::New(std::vector<fs::path> roots) {
  auto base = skills::NormalizedFSSource::New(std::move(roots));
  if (!base) return tl::unexpected(base.error());
  return std::shared_ptr<ManagedSkillSource>(new ManagedSkillSource(std::move(*base)));
}

void ManagedSkillSource::SetRunEnvProvider(SkillRunEnvProvider provider) {
  std::unique_lock lock(mu_);
  run_env_ = std::move(provider);
}

base::Result<std::optional<SkillEnv>> ManagedSkillSource::SkillRunEnv(const base::Context& ctx,
                                                                      const std::string& name) {
  SkillRunEnvProvider provider;
  {
    std::shared_lock lock(mu_);
    // The copy keeps the callable alive if SetRunEnvProvider replaces it during the call.
    provider = run_env_;
  }
  // No provider is a success with no environment, distinct from a provider's error.
  if (!provider) return std::optional<SkillEnv>();
  return provider(ctx, name);
}

void ManagedSkillSource::SetDisabled(const std::vector<std::string>& names) {
  std::set<std::string> next;
  for (const auto& n : names) {
    std::string t(base::TrimSpace(n));
    if (!t.empty()) next.insert(std::move(t));
  }
  std::unique_lock lock(mu_);
  disabled_ = std::move(next);
}

void ManagedSkillSource::SetApprovals(SkillApprovals approvals) {
  std::unique_lock lock(mu_);
  approvals_ = std::move(approvals);
}

std::optional<base::Error> ManagedSkillSource::Unapproved(const std::string& name, bool check_contents) {
  SkillApprovals gate;
  {
    std::shared_lock lock(mu_);
    if (approvals_.roots.empty() || !base_) return std::nullopt;
    // A copy, so the folder is hashed below without holding up the setters.
    gate = approvals_;
  }
  auto folder = base_->Path(name);
  if (!folder) return std::nullopt;  // the base's own error follows
  if (!SkillFolderGated(*folder, gate.roots)) return std::nullopt;
  auto it = gate.approved.find(SkillApprovalKey(*folder));
  if (it == gate.approved.end()) return skillNeedsApprovalError(name);
  if (!check_contents) return std::nullopt;
  auto now = SkillFolderFingerprint(*folder);
  // A folder that can no longer be fingerprinted, say because a link was added, counts as changed.
  if (!now || *now != it->second) return skillChangedSinceApprovalError(name);
  return std::nullopt;
}

bool ManagedSkillSource::Disabled(const std::string& name) const {
  std::shared_lock lock(mu_);
  return disabled_.count(name) > 0;
}

std::vector<agent::skill::Summary> ManagedSkillSource::Summaries() {
  std::vector<agent::skill::Summary> out;
  if (!base_) return out;
  for (auto& s : base_->Summaries()) {
    // The listing looks up approvals without hashing, so a skill changed since its approval is
    // still listed here, while Get and Path refuse it.
    if (!Disabled(s.name) && !Unapproved(s.name, false)) out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(),
            [](const agent::skill::Summary& a, const agent::skill::Summary& b) { return a.name < b.name; });
  return out;
}

base::Result<agent::skill::Skill> ManagedSkillSource::Get(const std::string& name) {
  if (auto err = Unapproved(name, true)) return tl::unexpected(*err);
  if (Disabled(name)) return tl::unexpected(skillDisabledError(name));
  return base_->Get(name);
}

base::Result<fs::path> ManagedSkillSource::Path(const std::string& name) {
  if (auto err = Unapproved(name, true)) return tl::unexpected(*err);
  if (Disabled(name)) return tl::unexpected(skillDisabledError(name));
  return base_->Path(name);
}

bool ManagedSkillSource::Gated(const fs::path& folder) {
  std::shared_lock lock(mu_);
  return SkillFolderGated(folder, approvals_.roots);
}

// The approval is looked up by folder, the source, but the contents hashed are those of staged.
// The two can be compared because a fingerprint holds only relative paths. A folder outside the
// gated roots passes unhashed.
base::Status ManagedSkillSource::CheckStaged(const std::string& name, const fs::path& folder, const fs::path& staged) {
  std::optional<std::string> approved;
  {
    std::shared_lock lock(mu_);
    if (!SkillFolderGated(folder, approvals_.roots)) return base::Ok();
    auto it = approvals_.approved.find(SkillApprovalKey(folder));
    if (it == approvals_.approved.end()) return tl::unexpected(skillNeedsApprovalError(name));
    approved = it->second;
  }
  auto now = SkillFolderFingerprint(staged);
  if (!now || *now != *approved) return tl::unexpected(skillChangedSinceApprovalError(name));
  return base::Ok();
}

// Without a base source a refresh succeeds and does nothing, and Roots is empty.
base::Status ManagedSkillSource::Refresh() { return base_ ? base_->Refresh() : base::Ok(); }

std::vector<fs::path> ManagedSkillSource::Roots() const {
  return base_ ? base_->Roots() : std::vector<fs::path>{};
}

}  // namespace brindell::service::work
