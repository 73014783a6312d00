// The skill status report: every skill a repository finds, eligible or not,
// with its folder and the kind of that folder, its flags, what it requires,
// what the machine lacks and how the missing executables could be installed.
#pragma once

#include "base/error/error.h"
#include "base/text/fields.h"
#include "service/work/skills/definition.h"
#include "service/work/skills/file_repository.h"
#include "service/work/skills/watch.h"

#include <string>
#include <vector>

namespace brindell::service::work::skills {

struct StatusInstallOption {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::vector<std::string> Bins;
};

template <class V>
void Fields(V& v, StatusInstallOption& o) {
  v("id", o.ID, base::kOmitEmpty);
  v("kind", o.Kind, base::kOmitEmpty);
  v("label", o.Label, base::kOmitEmpty);
  v("bins", o.Bins, base::kOmitEmpty);
}

struct StatusEntry {
  std::string Name;
  std::string Description;
  std::string SkillKey;
  std::string ConfigKey;
  std::string FilePath;  // the folder, as BaseDir
  std::string BaseDir;
  std::string Source;  // "bundled", "codex", "local", "project", "workspace", "extra", "custom", "unknown"
  std::string Reason;
  std::string Emoji;
  std::string Homepage;
  std::string PrimaryEnv;
  RuntimeSpec Runtime;
  bool Bundled = false;
  bool Always = false;
  bool Disabled = false;
  bool Eligible = false;
  bool BlockedByAllowlist = false;
  StatusRequirements Requirements;
  StatusRequirements Missing;
  std::vector<StatusInstallOption> Install;
};

template <class V>
void Fields(V& v, StatusEntry& e) {
  v("name", e.Name, base::kOmitEmpty);
  v("description", e.Description, base::kOmitEmpty);
  v("skill_key", e.SkillKey, base::kOmitEmpty);
  v("config_key", e.ConfigKey, base::kOmitEmpty);
  v("file_path", e.FilePath, base::kOmitEmpty);
  v("base_dir", e.BaseDir, base::kOmitEmpty);
  v("source", e.Source, base::kOmitEmpty);
  v("reason", e.Reason, base::kOmitEmpty);
  v("emoji", e.Emoji, base::kOmitEmpty);
  v("homepage", e.Homepage, base::kOmitEmpty);
  v("primary_env", e.PrimaryEnv, base::kOmitEmpty);
  v("runtime", e.Runtime);
  v("bundled", e.Bundled);
  v("always", e.Always);
  v("disabled", e.Disabled);
  v("eligible", e.Eligible);
  v("blocked_by_allowlist", e.BlockedByAllowlist);
  v("requirements", e.Requirements);
  v("missing", e.Missing);
  v("install", e.Install, base::kOmitEmpty);
}

struct StatusReport {
  std::vector<StatusEntry> Skills;
  std::optional<WatchStatus> Watch;  // the owner's watcher; FileRepository::Status never fills it
};

template <class V>
void Fields(V& v, StatusReport& r) {
  v("skills", r.Skills, base::kOmitEmpty);
  v("watch", r.Watch, base::kOmitEmpty);
}

// The kind of a skill folder: "bundled", "unknown" (no folder), "codex",
// "local", "project", "workspace" (below a root named "skills"), "extra"
// (below another root) or "custom".
std::string SkillSourceWord(std::string_view folder, bool bundled, const std::vector<std::filesystem::path>& roots);

// The report of a fresh repository over roots built with options.
base::Result<StatusReport> BuildStatus(std::vector<std::filesystem::path> roots,
                                       std::vector<FileRepository::Option> options = {});

}  // namespace brindell::service::work::skills
