#include "service/work/skillstore/source/managed_skill_source.h"

#include "base/text/text.h"

#include <algorithm>
#include <mutex>

namespace brindell::service::work {

namespace fs = std::filesystem;

base::Error skillDisabledError(const std::string& name) {
  return base::Error("skill " + name + " is disabled").WithDetail(std::make_shared<SkillDisabledError>(name));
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
    provider = run_env_;
  }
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

bool ManagedSkillSource::Disabled(const std::string& name) const {
  std::shared_lock lock(mu_);
  return disabled_.count(name) > 0;
}

std::vector<agent::skill::Summary> ManagedSkillSource::Summaries() {
  std::vector<agent::skill::Summary> out;
  if (!base_) return out;
  for (auto& s : base_->Summaries()) {
    if (!Disabled(s.name)) out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(),
            [](const agent::skill::Summary& a, const agent::skill::Summary& b) { return a.name < b.name; });
  return out;
}

base::Result<agent::skill::Skill> ManagedSkillSource::Get(const std::string& name) {
  if (Disabled(name)) return tl::unexpected(skillDisabledError(name));
  return base_->Get(name);
}

base::Result<fs::path> ManagedSkillSource::Path(const std::string& name) {
  if (Disabled(name)) return tl::unexpected(skillDisabledError(name));
  return base_->Path(name);
}

base::Status ManagedSkillSource::Refresh() { return base_ ? base_->Refresh() : base::Ok(); }

std::vector<fs::path> ManagedSkillSource::Roots() const {
  return base_ ? base_->Roots() : std::vector<fs::path>{};
}

}  // namespace brindell::service::work
