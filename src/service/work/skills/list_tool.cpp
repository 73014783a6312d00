#include "service/work/skills/list_tool.h"

#include "agent/model/schema.h"
#include "base/text/record_json.h"
#include "base/text/text.h"

#include <algorithm>

namespace brindell::service::work::skills {

namespace model = agent::model;

namespace {

struct ListInput {
  std::string Mode;
};
template <class V>
void Fields(V& v, ListInput& in) {
  v("mode", in.Mode, base::kOmitEmpty);
}

struct SkillRequires {
  std::vector<std::string> OS, Bins, AnyBins, Env, Config;
};
template <class V>
void Fields(V& v, SkillRequires& r) {
  v("os", r.OS, base::kOmitEmpty);
  v("bins", r.Bins, base::kOmitEmpty);
  v("any_bins", r.AnyBins, base::kOmitEmpty);
  v("env", r.Env, base::kOmitEmpty);
  v("config", r.Config, base::kOmitEmpty);
}

struct SkillEntry {
  std::string Name;
  std::string Description;
  bool Enabled = false;
  std::string Reason;
  std::string Emoji;
  std::string Homepage;
  std::optional<SkillRequires> Requires;
};
template <class V>
void Fields(V& v, SkillEntry& e) {
  v("name", e.Name);
  v("description", e.Description, base::kOmitEmpty);
  v("enabled", e.Enabled);
  v("reason", e.Reason, base::kOmitEmpty);
  v("emoji", e.Emoji, base::kOmitEmpty);
  v("homepage", e.Homepage, base::kOmitEmpty);
  v("requires", e.Requires, base::kOmitEmpty);
}

struct ListOutput {
  std::int64_t Total = 0;
  std::int64_t Enabled = 0;
  std::int64_t Disabled = 0;
  std::vector<SkillEntry> Skills;
};
template <class V>
void Fields(V& v, ListOutput& o) {
  v("total", o.Total);
  v("enabled", o.Enabled);
  v("disabled", o.Disabled);
  v("skills", o.Skills, base::kOmitEmpty);
}

std::string NormalizeListMode(std::string_view mode) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  return m == "enabled" || m == "disabled" ? m : "all";
}

model::Schema Typed(const char* type, const char* description = "") {
  model::Schema s;
  s.type = type;
  s.description = description;
  return s;
}

}  // namespace

agent::tool::ToolDeclaration ListTool::Declaration() const {
  model::Schema in = Typed("object", "List skills input");
  in.properties["mode"] = Typed("string", "all (default), enabled, or disabled");
  model::Schema out = Typed("object", "Skill list result");
  for (const char* k : {"total", "enabled", "disabled"}) out.properties[k] = Typed("number");
  model::Schema skills = Typed("array");
  skills.items = std::make_shared<model::Schema>(Typed("object"));
  out.properties["skills"] = std::move(skills);
  return {.name = "skill_list",
          .description = "List all discovered skills and whether each is enabled.",
          .input_schema = model::SchemaToJSON(in),
          .output_schema = model::SchemaToJSON(out)};
}

base::Result<base::Json> ListTool::Call(const base::Context&, const base::Json& args) {
  ListInput in;
  if (!args.is_null()) {
    if (auto st = base::ReadJSONStrict(args, in); !st) return base::WrapErr(st.error(), "invalid args: {}");
  }
  const std::string mode = NormalizeListMode(in.Mode);
  ListOutput out;
  if (repo_) {
    repo_->Read([&](const std::vector<skill::Summary>& all, const FileRepository::Index& index) {
      std::vector<skill::Summary> sorted = all;
      std::sort(sorted.begin(), sorted.end(),
                [](const skill::Summary& a, const skill::Summary& b) { return a.name < b.name; });
      for (const auto& s : sorted) {
        SkillEntry e;
        e.Name = std::string(base::TrimSpace(s.name));
        if (e.Name.empty()) continue;
        e.Description = std::string(base::TrimSpace(s.description));
        e.Enabled = index.eligible.count(e.Name) > 0;
        if (!e.Enabled) {
          if (auto it = index.reasons.find(e.Name); it != index.reasons.end()) {
            e.Reason = std::string(base::TrimSpace(it->second));
          }
        }
        if (auto it = index.metas.find(e.Name); it != index.metas.end()) {
          const ZuduVozuMetadata& m = it->second;
          e.Emoji = std::string(base::TrimSpace(m.Emoji));
          e.Homepage = std::string(base::TrimSpace(m.Homepage));
          SkillRequires r{m.OS, m.Requires.Bins, m.Requires.AnyBins, m.Requires.Env, m.Requires.Config};
          if (!r.OS.empty() || !r.Bins.empty() || !r.AnyBins.empty() || !r.Env.empty() || !r.Config.empty()) {
            e.Requires = std::move(r);
          }
        }
        if ((mode == "enabled" && !e.Enabled) || (mode == "disabled" && e.Enabled)) continue;
        ++out.Total;
        ++(e.Enabled ? out.Enabled : out.Disabled);
        out.Skills.push_back(std::move(e));
      }
    });
  }
  return base::JsonWriter<base::Json>::Record(out);
}

}  // namespace brindell::service::work::skills
