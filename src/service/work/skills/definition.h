// The SKILL.md format: a YAML front matter block between "---" lines that
// names and describes the skill and, under metadata.zuduvozu, declares what
// it needs and which runtime it wants; then the body the agent reads.
// Everything here is a pure function of its input.
#pragma once

#include "base/error/error.h"
#include "base/text/fields.h"
#include "service/work/deps/requirement.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::skills {

struct RuntimePythonSpec {
  std::string Version;
  std::string Manager;
  std::string Project;  // relative to the skill folder
  bool operator==(const RuntimePythonSpec&) const = default;
};

struct RuntimeNodeSpec {
  std::string Version;
  std::string PackageManager;
  std::string Project;
  bool AllowScripts = false;
  bool operator==(const RuntimeNodeSpec&) const = default;
};

struct RuntimeGitSpec {
  std::string Version;
  bool operator==(const RuntimeGitSpec&) const = default;
};

struct RuntimeSpec {
  RuntimePythonSpec Python;
  RuntimeNodeSpec Node;
  RuntimeGitSpec Git;
  bool operator==(const RuntimeSpec&) const = default;
};

template <class V>
void Fields(V& v, RuntimePythonSpec& s) {
  v("version", s.Version, base::kOmitEmpty);
  v("manager", s.Manager, base::kOmitEmpty);
  v("project", s.Project, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, RuntimeNodeSpec& s) {
  v("version", s.Version, base::kOmitEmpty);
  v("packageManager", s.PackageManager, base::kOmitEmpty);
  v("project", s.Project, base::kOmitEmpty);
  v("allowScripts", s.AllowScripts, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, RuntimeGitSpec& s) {
  v("version", s.Version, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, RuntimeSpec& s) {
  v("python", s.Python);
  v("node", s.Node);
  v("git", s.Git);
}

// A skill's requirement lists as the rest of the system carries them.
struct StatusRequirements {
  std::vector<std::string> OS;
  std::vector<std::string> Bins;
  std::vector<std::string> AnyBins;
  std::vector<std::string> Env;
  std::vector<std::string> Config;  // lower case
  std::vector<deps::PythonPackage> Python;
  std::vector<std::string> Packages;
  bool operator==(const StatusRequirements&) const = default;
};

template <class V>
void Fields(V& v, StatusRequirements& r) {
  v("os", r.OS, base::kOmitEmpty);
  v("bins", r.Bins, base::kOmitEmpty);
  v("any_bins", r.AnyBins, base::kOmitEmpty);
  v("env", r.Env, base::kOmitEmpty);
  v("config", r.Config, base::kOmitEmpty);
  v("python", r.Python, base::kOmitEmpty);
  v("packages", r.Packages, base::kOmitEmpty);
}

// The metadata.zuduvozu block.
struct ZuduVozuMetadata {
  bool Always = false;  // eligible whatever the requirements say
  std::string SkillKey;
  std::string PrimaryEnv;
  std::string Emoji;
  std::string Homepage;
  std::vector<std::string> OS;
  RuntimeSpec Runtime;
  deps::Requirement Requires;
  std::vector<deps::InstallAction> Install;
};

struct SkillDefinition {
  std::string Name;
  std::string Description;
  std::string SkillKey;  // the block's, else Name
  std::string PrimaryEnv;
  std::string Homepage;
  RuntimeSpec Runtime;
  StatusRequirements Requirements;
};

// Front matter "metadata", keys that are text only.
using Metadata = std::map<std::string, YAML::Node>;

struct FrontMatter {
  std::string name;
  std::string description;
  std::optional<Metadata> metadata;
};

base::Result<SkillDefinition> ParseDefinition(std::string_view text);
// The entries trimmed, blank ones dropped, order kept.
std::vector<std::string> NormalizeList(const std::vector<std::string>& in);
// The requirement lists a block declares, normalised (config in lower case).
StatusRequirements RequirementsOf(const ZuduVozuMetadata& meta);
// A marketplace SKILL.md as it is to be stored: unchanged when it parses,
// else rebuilt from the name and description its header still yields.
base::Result<std::string> NormalizeMarrowickDocument(std::string_view text);

base::Result<FrontMatter> ParseFrontMatter(std::string_view text);
base::Result<FrontMatter> ParseFrontMatterFile(const std::filesystem::path& path);
std::optional<Metadata> NormalizeMetadata(const YAML::Node& value);
// The block and whether the metadata held a "zuduvozu" key that decoded.
struct ParsedZuduVozu {
  ZuduVozuMetadata meta;
  bool found = false;
};
base::Result<ParsedZuduVozu> ParseZuduVozuMetadata(const std::optional<Metadata>& metadata);
RuntimeSpec NormalizeRuntimeSpec(RuntimeSpec spec);
// The value of key in a header that is no valid YAML: from "key:" at a line
// start (any letter case) up to the next line that starts with a key.
std::string ExtractMalformedScalar(std::string_view header, std::string_view key);

}  // namespace brindell::service::work::skills
