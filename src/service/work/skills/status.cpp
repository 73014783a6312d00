#include "service/work/skills/status.h"

#include "base/text/text.h"
#include "platform/process/process.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace brindell::service::work::skills {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRestartHintID = "path-hint-restart-with-path";
constexpr const char* kExistingHintID = "path-hint-existing-path";

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool IsExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

// The run environment's PATH first, then the process's own search.
bool LookUp(const std::string& name, const SkillConfig* cfg) {
  if (cfg) {
    if (auto it = cfg->RunEnv.find("PATH"); it != cfg->RunEnv.end() && !base::TrimSpace(it->second).empty()) {
      for (const auto& dir : base::Split(it->second, ":")) {
        if (!base::TrimSpace(dir).empty() && IsExecutableFile(fs::path(dir) / name)) return true;
      }
    }
  }
  return platform::LookPath(name).has_value();
}

bool HostMatches(const std::vector<std::string>& os) {
  for (const auto& o : os) {
    std::string l = base::ToLowerASCII(base::TrimSpace(o));
    if (l == "win32") l = "windows";
    if (l == kHostOS) return true;
  }
  return false;
}

std::string InstallLabel(const deps::InstallAction& a, const std::string& kind) {
  if (std::string l = Trim(a.Label); !l.empty()) return l;
  auto with = [](const char* prefix, std::string_view value) {
    std::string v = Trim(value);
    return v.empty() ? std::string("run installer") : prefix + v;
  };
  if (kind == "go") return with("go install ", a.Module);
  if (kind == "uv") return with("uv tool install ", a.Package);
  if (kind == "npm" || kind == "node") {
    if (Trim(a.Package).empty()) {
      auto pkgs = NormalizeList(a.Packages);
      if (!pkgs.empty()) return "npm install -g " + base::Join(pkgs, " ");
    }
    return with("npm install -g ", a.Package);
  }
  if (kind == "brew") return with("brew install ", a.Formula);
  if (kind == "download") {
    std::string url = Trim(a.URL);
    if (url.empty()) return "run installer";
    std::string_view path = url;
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string last(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return last.empty() ? "run installer" : "download " + last;
  }
  return "run installer";
}

bool UnderRoot(const std::string& folder, const std::string& root) {
  const std::string rel = fs::path(folder).lexically_relative(root).generic_string();
  if (rel.empty()) return false;
  return rel == "." || (rel != ".." && !base::HasPrefix(rel, "../"));
}

}  // namespace

std::string FileRepository::ConfigKeyFor(const std::string& key_in, const std::string& name_in) const {
  const std::string key = Trim(key_in), name = Trim(name_in);
  if (!skill_configs_.empty() && !key.empty() && skill_configs_.count(key)) return key;
  if ((!skill_configs_.empty() && !name.empty() && skill_configs_.count(name)) || key.empty()) return name;
  return key;
}

std::string SkillSourceWord(std::string_view folder_in, bool bundled, const std::vector<fs::path>& roots) {
  if (bundled) return "bundled";
  if (folder_in.empty()) return "unknown";
  const std::string folder = base::ReplaceAll(folder_in, "\\", "/");
  auto ends_or_has = [&](std::string_view tail) {
    return base::HasSuffix(folder, tail) || folder.find(std::string(tail) + "/") != std::string::npos;
  };
  if (folder.find("/.codex/skills/") != std::string::npos) return "codex";
  if (ends_or_has("/skills/local")) return "local";
  if (ends_or_has("/.agents/skills")) return "project";
  for (const auto& r : roots) {
    const std::string root = Trim(r.string());
    if (root.empty() || !UnderRoot(folder, root)) continue;
    return base::HasSuffix(base::ReplaceAll(root, "\\", "/"), "/skills") ? "workspace" : "extra";
  }
  return "custom";
}

StatusRequirements FileRepository::MissingOf(const ZuduVozuMetadata& meta, const SkillConfig* cfg) const {
  StatusRequirements m;
  if (meta.Always) return m;
  if (!meta.OS.empty() && !HostMatches(meta.OS)) m.OS = NormalizeList(meta.OS);
  for (const auto& b : NormalizeList(meta.Requires.Bins)) {
    if (!LookUp(b, cfg)) m.Bins.push_back(b);
  }
  const auto any = NormalizeList(meta.Requires.AnyBins);
  if (!any.empty() && std::none_of(any.begin(), any.end(), [&](const std::string& b) { return LookUp(b, cfg); })) {
    m.AnyBins = any;
  }
  const std::string primary = Trim(meta.PrimaryEnv);
  for (const auto& e : NormalizeList(meta.Requires.Env)) {
    if (!EnvPresent(e, primary, cfg)) m.Env.push_back(e);
  }
  for (const auto& c : meta.Requires.Config) {
    std::string k = base::ToLowerASCII(base::TrimSpace(c));
    if (!k.empty() && !ConfigPresent(k)) m.Config.push_back(k);
  }
  return m;
}

StatusReport FileRepository::Status() {
  std::shared_lock lock(mu_);
  StatusReport report;
  if (!base_) return report;
  std::vector<skill::Summary> all = base_->Summaries();
  std::sort(all.begin(), all.end(), [](const skill::Summary& a, const skill::Summary& b) {
    return base::TrimSpace(a.name) < base::TrimSpace(b.name);
  });
  for (const auto& s : all) {
    StatusEntry e;
    e.Name = Trim(s.name);
    if (e.Name.empty()) continue;
    e.Description = Trim(s.description);
    if (auto it = index_.skill_key.find(s.name); it != index_.skill_key.end()) e.SkillKey = Trim(it->second);
    if (e.SkillKey.empty()) e.SkillKey = e.Name;
    std::string folder;
    if (auto it = index_.base_dirs.find(s.name); it != index_.base_dirs.end()) folder = Trim(it->second.string());
    if (folder.empty()) {
      if (auto p = base_->Path(s.name)) folder = Trim(p->string());
    }
    e.FilePath = e.BaseDir = folder;
    const SkillConfig* cfg = ResolveConfig(e.SkillKey, e.Name);
    e.Disabled = cfg && cfg->Enabled.has_value() && !*cfg->Enabled;
    e.Bundled = IsBundledFolder(folder);
    e.BlockedByAllowlist = e.Bundled && !allow_bundled_.empty() && !allow_bundled_.count(e.SkillKey) &&
                           !allow_bundled_.count(e.Name);
    e.Eligible = index_.eligible.count(s.name) > 0;
    if (auto it = index_.reasons.find(s.name); it != index_.reasons.end()) e.Reason = Trim(it->second);
    e.ConfigKey = ConfigKeyFor(e.SkillKey, e.Name);
    e.Source = SkillSourceWord(folder, e.Bundled, roots_);
    if (auto it = index_.metas.find(s.name); it != index_.metas.end()) {
      const ZuduVozuMetadata& m = it->second;
      e.Always = m.Always;
      e.PrimaryEnv = Trim(m.PrimaryEnv);
      e.Emoji = Trim(m.Emoji);
      e.Homepage = Trim(m.Homepage);
      e.Runtime = NormalizeRuntimeSpec(m.Runtime);
      e.Requirements = RequirementsOf(m);
      e.Missing = MissingOf(m, cfg);
      for (std::size_t i = 0; i < m.Install.size(); ++i) {
        const deps::InstallAction& a = m.Install[i];
        const std::string kind = Trim(a.Kind);
        if (kind.empty()) continue;
        StatusInstallOption o;
        o.ID = Trim(a.ID);
        if (o.ID.empty()) o.ID = fmt::format("{}-{}", kind, i);
        o.Kind = kind;
        o.Label = InstallLabel(a, kind);
        o.Bins = NormalizeList(a.Bins);
        e.Install.push_back(std::move(o));
      }
      if (!e.Missing.Bins.empty() || !e.Missing.AnyBins.empty()) {
        for (auto [id, label] : {std::pair{kRestartHintID,
                                           "Restart zuduvozu after updating PATH to include the binary directory"},
                                 {kExistingHintID, "Move the binary into one of the existing PATH directories"}}) {
          bool present = std::any_of(e.Install.begin(), e.Install.end(),
                                     [&](const StatusInstallOption& o) { return Trim(o.ID) == id; });
          if (!present) e.Install.push_back({.ID = id, .Kind = "path_hint", .Label = label});
        }
      }
    }
    report.Skills.push_back(std::move(e));
  }
  return report;
}

base::Result<StatusReport> BuildStatus(std::vector<fs::path> roots, std::vector<FileRepository::Option> options) {
  auto repo = FileRepository::New(std::move(roots), std::move(options));
  if (!repo) return tl::unexpected(repo.error());
  return (*repo)->Status();
}

}  // namespace brindell::service::work::skills
