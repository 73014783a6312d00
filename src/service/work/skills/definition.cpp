#include "service/work/skills/definition.h"

#include "base/file.h"
#include "base/text/text.h"
#include "service/work/deps/yaml.h"

#include <re2/re2.h>

namespace brindell::service::work::skills {

namespace {

constexpr std::string_view kNoFrontMatter = "no yaml front matter";

std::string NormalizeNewlines(std::string_view text) { return base::ReplaceAll(text, "\r\n", "\n"); }

// The front matter between the fences of a text with "\n" line endings.
std::optional<std::string> FencedHeader(const std::string& text) {
  if (!base::HasPrefix(text, "---\n")) return std::nullopt;
  auto end = text.find("\n---\n", 4);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(4, end - 4);
}

std::string TextOf(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  return deps::IsTextScalar(v) ? std::string(base::TrimSpace(v.Scalar())) : "";
}

base::Status DecodeRuntime(const YAML::Node& node, RuntimeSpec& out) {
  if (!node.IsDefined() || node.IsNull()) return base::Ok();
  if (!node.IsMap()) return tl::unexpected(deps::UnmarshalError(node, "skills.RuntimeSpec"));
  RuntimeSpec s;
  auto sub = [](const YAML::Node& parent, const char* key, std::string_view into) -> base::Result<YAML::Node> {
    YAML::Node n = parent[key];
    if (n.IsDefined() && !n.IsNull() && !n.IsMap()) return tl::unexpected(deps::UnmarshalError(n, into));
    return n;
  };
  auto py = sub(node, "python", "skills.RuntimePythonSpec");
  if (!py) return tl::unexpected(py.error());
  if (py->IsDefined() && py->IsMap()) {
    for (auto [key, field] :
         {std::pair{"version", &s.Python.Version}, {"manager", &s.Python.Manager}, {"project", &s.Python.Project}}) {
      if (auto st = deps::DecodeString(*py, key, *field); !st) return st;
    }
  }
  auto nd = sub(node, "node", "skills.RuntimeNodeSpec");
  if (!nd) return tl::unexpected(nd.error());
  if (nd->IsDefined() && nd->IsMap()) {
    for (auto [key, field] : {std::pair{"version", &s.Node.Version}, {"packageManager", &s.Node.PackageManager},
                              {"project", &s.Node.Project}}) {
      if (auto st = deps::DecodeString(*nd, key, *field); !st) return st;
    }
    if (auto st = deps::DecodeBool(*nd, "allowScripts", s.Node.AllowScripts); !st) return st;
  }
  auto git = sub(node, "git", "skills.RuntimeGitSpec");
  if (!git) return tl::unexpected(git.error());
  if (git->IsDefined() && git->IsMap()) {
    if (auto st = deps::DecodeString(*git, "version", s.Git.Version); !st) return st;
  }
  out = std::move(s);
  return base::Ok();
}

base::Result<ZuduVozuMetadata> DecodeBlock(const YAML::Node& node) {
  ZuduVozuMetadata m;
  if (node.IsNull()) return m;
  if (!node.IsMap()) return tl::unexpected(deps::UnmarshalError(node, "skills.zuduVozuMetadata"));
  if (auto st = deps::DecodeBool(node, "always", m.Always); !st) return tl::unexpected(st.error());
  for (auto [key, field] : {std::pair{"skillKey", &m.SkillKey}, {"primaryEnv", &m.PrimaryEnv},
                            {"emoji", &m.Emoji}, {"homepage", &m.Homepage}}) {
    if (auto st = deps::DecodeString(node, key, *field); !st) return tl::unexpected(st.error());
  }
  if (auto st = deps::DecodeStrings(node, "os", m.OS); !st) return tl::unexpected(st.error());
  if (auto st = DecodeRuntime(node["runtime"], m.Runtime); !st) return tl::unexpected(st.error());
  if (auto st = m.Requires.UnmarshalYAML(node["requires"]); !st) return tl::unexpected(st.error());
  const YAML::Node install = node["install"];
  if (install.IsDefined() && !install.IsNull()) {
    if (!install.IsSequence()) return tl::unexpected(deps::UnmarshalError(install, "[]deps.InstallAction"));
    for (const auto& item : install) {
      deps::InstallAction a;
      if (auto st = a.UnmarshalYAML(item); !st) return tl::unexpected(st.error());
      m.Install.push_back(std::move(a));
    }
  }
  return m;
}

const RE2& LineStartKey() {
  static const RE2 re(R"((?:^|\n)\s*([A-Za-z][A-Za-z0-9_-]*)\s*:\s*)");
  return re;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<FrontMatter> ParseFrontMatter(std::string_view text_in) {
  const std::string text = NormalizeNewlines(text_in);
  auto header = FencedHeader(text);
  if (!header) return base::Err("{}", kNoFrontMatter);
  auto root = deps::LoadYAML(*header);
  if (!root) return tl::unexpected(root.error());
  FrontMatter fm;
  if (root->IsNull()) return fm;
  if (!root->IsMap()) return tl::unexpected(deps::UnmarshalError(*root, "map[string]interface {}"));
  const YAML::Node& map = *root;
  fm.name = TextOf(map, "name");
  fm.description = TextOf(map, "description");
  fm.metadata = NormalizeMetadata(map["metadata"]);
  return fm;
}

base::Result<FrontMatter> ParseFrontMatterFile(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return tl::unexpected(text.error());
  return ParseFrontMatter(*text);
}

std::optional<Metadata> NormalizeMetadata(const YAML::Node& value) {
  if (!value.IsDefined()) return std::nullopt;
  if (value.IsMap()) {
    Metadata out;
    for (const auto& kv : value) {
      if (deps::IsTextScalar(kv.first)) out.emplace(kv.first.Scalar(), kv.second);
    }
    if (!out.empty()) return out;
  }
  if (deps::IsTextScalar(value) && !base::TrimSpace(value.Scalar()).empty()) {
    auto decoded = deps::LoadYAML(value.Scalar());
    if (!decoded) return std::nullopt;
    Metadata out;
    if (decoded->IsNull()) return out;
    if (!decoded->IsMap()) return std::nullopt;
    for (const auto& kv : *decoded) {
      if (kv.first.IsScalar()) out.emplace(kv.first.Scalar(), kv.second);
    }
    return out;
  }
  return std::nullopt;
}

base::Result<ParsedZuduVozu> ParseZuduVozuMetadata(const std::optional<Metadata>& metadata) {
  ParsedZuduVozu out;
  if (!metadata) return out;
  auto it = metadata->find("zuduvozu");
  if (it == metadata->end()) return out;
  auto meta = DecodeBlock(it->second);
  if (!meta) return tl::unexpected(meta.error());
  out.meta = std::move(*meta);
  out.meta.Runtime = NormalizeRuntimeSpec(std::move(out.meta.Runtime));
  out.found = true;
  return out;
}

RuntimeSpec NormalizeRuntimeSpec(RuntimeSpec s) {
  auto trim = [](std::string& v) { v = std::string(base::TrimSpace(v)); };
  trim(s.Python.Version);
  trim(s.Python.Project);
  s.Python.Manager = base::ToLowerASCII(base::TrimSpace(s.Python.Manager));
  if (s.Python.Manager.empty() && (!s.Python.Version.empty() || !s.Python.Project.empty())) s.Python.Manager = "uv";
  if (s.Python.Project.empty() && !s.Python.Manager.empty()) s.Python.Project = ".";

  trim(s.Node.Version);
  trim(s.Node.Project);
  s.Node.PackageManager = base::ToLowerASCII(base::TrimSpace(s.Node.PackageManager));
  if (s.Node.PackageManager.empty() && (!s.Node.Version.empty() || !s.Node.Project.empty())) {
    s.Node.PackageManager = "pnpm";
  }
  if (s.Node.Project.empty() && !s.Node.PackageManager.empty()) s.Node.Project = ".";

  trim(s.Git.Version);
  if (base::HasPrefix(s.Git.Version, "v")) s.Git.Version.erase(0, 1);
  return s;
}

base::Result<SkillDefinition> ParseDefinition(std::string_view text) {
  auto fm = ParseFrontMatter(text);
  if (!fm) return tl::unexpected(fm.error());
  if (fm->name.empty()) return base::Err("skill front matter name is required");
  if (fm->description.empty()) return base::Err("skill front matter description is required");
  auto block = ParseZuduVozuMetadata(fm->metadata);
  if (!block) return tl::unexpected(block.error());
  const ZuduVozuMetadata& m = block->meta;
  SkillDefinition d;
  d.Name = fm->name;
  d.Description = fm->description;
  d.SkillKey = std::string(base::TrimSpace(m.SkillKey));
  if (d.SkillKey.empty()) d.SkillKey = d.Name;
  d.PrimaryEnv = std::string(base::TrimSpace(m.PrimaryEnv));
  d.Homepage = std::string(base::TrimSpace(m.Homepage));
  d.Runtime = NormalizeRuntimeSpec(m.Runtime);
  if (block->found) d.Requirements = RequirementsOf(m);
  return d;
}

std::vector<std::string> NormalizeList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t(base::TrimSpace(s));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

StatusRequirements RequirementsOf(const ZuduVozuMetadata& m) {
  StatusRequirements r;
  r.OS = NormalizeList(m.OS);
  r.Bins = NormalizeList(m.Requires.Bins);
  r.AnyBins = NormalizeList(m.Requires.AnyBins);
  r.Env = NormalizeList(m.Requires.Env);
  r.Packages = NormalizeList(m.Requires.Packages);
  for (const auto& c : NormalizeList(m.Requires.Config)) r.Config.push_back(base::ToLowerASCII(c));
  r.Python = m.Requires.Python;
  return r;
}

std::string ExtractMalformedScalar(std::string_view header, std::string_view key) {
  const RE2& re = LineStartKey();
  const std::string wanted = base::ToLowerASCII(key);
  re2::StringPiece input(header.data(), header.size());
  std::size_t pos = 0;
  std::optional<std::size_t> value_start;
  while (pos <= header.size()) {
    re2::StringPiece m[2];
    if (!re.Match(input, pos, header.size(), RE2::UNANCHORED, m, 2)) break;
    const std::size_t start = static_cast<std::size_t>(m[0].data() - header.data());
    const std::size_t end = start + m[0].size();
    if (value_start) {
      return std::string(base::TrimSpace(TrimQuotes(base::TrimSpace(header.substr(*value_start, start - *value_start)))));
    }
    if (base::ToLowerASCII(std::string_view(m[1].data(), m[1].size())) == wanted) value_start = end;
    pos = end > start ? end : start + 1;
  }
  if (!value_start) return "";
  return std::string(base::TrimSpace(TrimQuotes(base::TrimSpace(header.substr(*value_start)))));
}

base::Result<std::string> NormalizeMarrowickDocument(std::string_view text_in) {
  if (ParseDefinition(text_in)) return std::string(text_in);
  const std::string text = NormalizeNewlines(text_in);
  if (!base::HasPrefix(text, "---\n")) return base::Err("{}", kNoFrontMatter);
  const std::vector<std::string> lines = base::Split(text, "\n");
  std::size_t close = 1;
  while (close < lines.size() && base::TrimSpace(lines[close]) != "---") ++close;
  if (close >= lines.size()) return base::Err("{}", kNoFrontMatter);
  const std::string header =
      base::Join(std::vector<std::string>(lines.begin() + 1, lines.begin() + static_cast<std::ptrdiff_t>(close)), "\n");
  const std::string name = ExtractMalformedScalar(header, "name");
  if (name.empty()) return base::Err("skill front matter name is required");
  const std::string description = ExtractMalformedScalar(header, "description");
  if (description.empty()) return base::Err("skill front matter description is required");
  const std::string body =
      base::Join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(close) + 1, lines.end()), "\n");
  return "---\nname: " + base::Quote(name) + "\ndescription: " + base::Quote(description) + "\n---\n" + body;
}

}  // namespace brindell::service::work::skills
