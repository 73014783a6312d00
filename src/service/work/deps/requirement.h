// What a skill asks of the machine: the requirement block of its front
// matter, the Python packages for its environment, the install actions for
// missing executables, and a skill's dependencies as the repository lists
// them. The records write JSON under snake_case keys, empty ones left out,
// and decode from the front matter's YAML under its camelCase keys.
#pragma once

#include "base/error/error.h"
#include "base/text/fields.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Node;
}

namespace brindell::service::work::deps {

struct PythonPackage {
  std::string Module;   // the name it is imported under
  std::string Package;  // the name it is installed under
  std::string Label;

  bool operator==(const PythonPackage&) const = default;
};

struct Requirement {
  std::vector<std::string> Bins;     // all must be found
  std::vector<std::string> AnyBins;  // one is enough
  std::vector<std::string> Env;
  std::vector<std::string> Config;
  std::vector<PythonPackage> Python;
  std::vector<std::string> Packages;

  // The YAML hook: "python" may be a list (of words or mappings), one word or
  // one mapping; a single word where another list belongs fails, and on any
  // failure the requirement is left as it was.
  base::Status UnmarshalYAML(const YAML::Node& node);

  bool operator==(const Requirement&) const = default;
};

struct InstallAction {
  std::string ID;
  std::string Kind;  // "brew", "apt", "npm", "uv", "go", "download", ...
  std::string Formula;
  std::string Package;
  std::vector<std::string> Packages;
  std::vector<std::string> Bins;
  std::string Label;
  std::string Tap;
  std::string Module;
  std::string URL;
  std::string Archive;
  std::string TargetDir;
  std::vector<std::string> OS;
  bool Extract = false;
  std::int64_t StripComponents = 0;

  base::Status UnmarshalYAML(const YAML::Node& node);

  bool operator==(const InstallAction&) const = default;
};

base::Status DecodePythonPackage(const YAML::Node& node, PythonPackage& out);

// One skill's dependencies.
struct Source {
  std::string Name;
  std::string Description;
  Requirement Requires;
  std::vector<InstallAction> Install;
};

template <class V>
void Fields(V& v, PythonPackage& p) {
  v("module", p.Module, base::kOmitEmpty);
  v("package", p.Package, base::kOmitEmpty);
  v("label", p.Label, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, Requirement& r) {
  v("bins", r.Bins, base::kOmitEmpty);
  v("any_bins", r.AnyBins, base::kOmitEmpty);
  v("env", r.Env, base::kOmitEmpty);
  v("config", r.Config, base::kOmitEmpty);
  v("python", r.Python, base::kOmitEmpty);
  v("packages", r.Packages, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, InstallAction& a) {
  v("id", a.ID, base::kOmitEmpty);
  v("kind", a.Kind, base::kOmitEmpty);
  v("formula", a.Formula, base::kOmitEmpty);
  v("package", a.Package, base::kOmitEmpty);
  v("packages", a.Packages, base::kOmitEmpty);
  v("bins", a.Bins, base::kOmitEmpty);
  v("label", a.Label, base::kOmitEmpty);
  v("tap", a.Tap, base::kOmitEmpty);
  v("module", a.Module, base::kOmitEmpty);
  v("url", a.URL, base::kOmitEmpty);
  v("archive", a.Archive, base::kOmitEmpty);
  v("target_dir", a.TargetDir, base::kOmitEmpty);
  v("os", a.OS, base::kOmitEmpty);
  v("extract", a.Extract, base::kOmitEmpty);
  v("strip_components", a.StripComponents, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, Source& s) {
  v("name", s.Name);
  v("description", s.Description, base::kOmitEmpty);
  v("requires", s.Requires);
  v("install", s.Install, base::kOmitEmpty);
}

// The managed toolchain folders below a base folder (trimmed); a blank base
// gives "". On Linux the bin folder is a virtual environment's "bin".
std::string ManagedToolchainRoot(std::string_view base);
std::string ManagedPythonRoot(std::string_view base);
std::string ManagedBinDir(std::string_view base);

}  // namespace brindell::service::work::deps
