/*
 * Carries a run's profile and request in its context and derives from a profile the facts callers
 * ask for: its effective app name, whether it sets anything, and a flat trace object. Each With
 * function stores a value under a fixed key, and the matching FromContext function reads it back
 * by the same key and type, so the two must change together. Texts and string lists are judged
 * after trimming, so a setting of blanks alone counts as unset.
 */
#include "service/work/runtimeprofile/profile.h"

#include "base/text/text.h"

namespace brindell::service::work::runtimeprofile {

namespace {

constexpr std::string_view kProfileKey = "runtimeprofile.profile";
constexpr std::string_view kRequestKey = "runtimeprofile.request";

// Null, a scalar or an array counts as no settings, even an array with elements.
bool HasEntries(const base::Json& m) { return m.is_object() && !m.empty(); }

bool AnyStrings(const std::vector<std::string>& v) { return !cleanStrings(v).empty(); }

bool NotBlank(std::string_view s) { return !base::IsBlank(s); }

// A list with nothing left after cleaning adds no key at all, which lets TraceFields test for an
// empty object at its end.
void AddStrings(base::Json& out, const char* key, const std::vector<std::string>& v) {
  if (auto clean = cleanStrings(v); !clean.empty()) out[key] = clean;
}

void AddString(base::Json& out, const char* key, std::string_view v) {
  if (auto t = base::TrimSpace(v); !t.empty()) out[key] = std::string(t);
}

void AddCount(base::Json& out, const char* key, std::size_t n) {
  if (n > 0) out[key] = static_cast<std::int64_t>(n);
}

}  // namespace

// The static is built on the first call and the same object is returned from then on, which
// comparison by identity relies on.
const base::Error& ErrProfileNotFound() {
  static const base::Error e("runtime profile not found");
  return e;
}

const base::Error& ErrWorkspaceDenied() {
  static const base::Error e("runtime profile workspace denied");
  return e;
}

std::vector<std::string> cleanStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    if (auto t = base::TrimSpace(s); !t.empty()) out.emplace_back(t);
  }
  return out;
}

std::map<std::string, std::string> cleanStringMap(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    auto key = base::TrimSpace(k);
    auto value = base::TrimSpace(v);
    // Keys that trim alike collide and the later in map order wins: {" a": "1", "a": "2"} gives
    // {"a": "2"}.
    if (!key.empty() && !value.empty()) out[std::string(key)] = std::string(value);
  }
  return out;
}

base::Context WithProfile(const base::Context& ctx, const Profile& p) {
  return base::WithValue(ctx, std::string(kProfileKey), p);
}

std::optional<Profile> ProfileFromContext(const base::Context& ctx) {
  if (const auto* p = ctx.ValueAs<Profile>(kProfileKey)) return *p;
  return std::nullopt;
}

base::Context WithRequest(const base::Context& ctx, const Request& req) {
  return base::WithValue(ctx, std::string(kRequestKey), req);
}

std::optional<Request> RequestFromContext(const base::Context& ctx) {
  const auto* r = ctx.ValueAs<Request>(kRequestKey);
  if (r == nullptr) return std::nullopt;
  // Copied field by field, so a field added to Request is lost here until it gets its own line.
  Request out;
  out.Channel = base::TrimmedCopy(r->Channel);
  out.ProfileID = base::TrimmedCopy(r->ProfileID);
  out.TenantID = base::TrimmedCopy(r->TenantID);
  out.UserID = base::TrimmedCopy(r->UserID);
  out.SessionID = base::TrimmedCopy(r->SessionID);
  out.RequestID = base::TrimmedCopy(r->RequestID);
  // Values stay untouched because they are raw JSON; unlike in cleanStringMap, a blank key is kept
  // as "".
  for (const auto& [k, v] : r->Extensions) out.Extensions[base::TrimmedCopy(k)] = v;
  return out;
}

std::string AppNameFromContext(const base::Context& ctx, std::string_view fallback) {
  if (auto p = ProfileFromContext(ctx)) {
    if (auto name = RuntimeAppName(*p); !name.empty()) return name;
  }
  return base::TrimmedCopy(fallback);
}

std::string RuntimeAppName(const Profile& p) {
  if (auto name = base::TrimSpace(p.AppName); !name.empty()) return std::string(name);
  const auto mode = base::TrimSpace(p.Isolation.Mode);
  // With no app name, id "p1" under mode "isolated" gives "p1", while a blank mode or " shared "
  // gives "". The comparison is case-sensitive, so "Shared" counts as another mode.
  if (!mode.empty() && mode != kIsolationShared) return base::TrimmedCopy(p.ID);
  return "";
}

// Every setting of Profile has to appear in this test, or a profile that sets only that one passes
// for empty. CredentialRefs counts by its raw size, without trimming.
bool HasProfile(const Profile& p) {
  const auto& t = p.Tools;
  const auto& i = p.Isolation;
  return NotBlank(p.ID) || NotBlank(p.Version) || NotBlank(p.AppName) || NotBlank(p.AgentName) ||
         NotBlank(p.ModelName) || NotBlank(p.Prompt.Instruction) || NotBlank(p.Prompt.SystemPrompt) ||
         AnyStrings(t.Include) || AnyStrings(t.Exclude) || AnyStrings(t.ExecutionInclude) ||
         AnyStrings(t.ExecutionExclude) || AnyStrings(t.ToolSets) || !t.CredentialRefs.empty() ||
         AnyStrings(p.Knowledge.Indexes) || HasEntries(p.Knowledge.Filter) || NotBlank(p.Workspace.Workdir) ||
         AnyStrings(p.Workspace.AllowedRoots) || AnyStrings(p.Credentials.AllowedRefs) ||
         AnyStrings(p.Skills.Include) || AnyStrings(p.Skills.Exclude) || AnyStrings(p.Skills.Roots) ||
         NotBlank(i.Mode) || NotBlank(i.ServiceMode) || i.AgentCache || i.ToolSetCache || HasEntries(p.State) ||
         HasEntries(p.ExtraModel);
}

std::optional<base::Json> TraceFields(const Profile& p) {
  base::Json out = base::Json::object();
  AddString(out, "profile_id", p.ID);
  AddString(out, "profile_version", p.Version);
  // The effective name, so it can equal the id when AppName is blank.
  AddString(out, "profile_app_name", RuntimeAppName(p));
  AddStrings(out, "skill_include", p.Skills.Include);
  AddStrings(out, "skill_exclude", p.Skills.Exclude);
  AddStrings(out, "knowledge_indexes", p.Knowledge.Indexes);
  AddStrings(out, "toolsets", p.Tools.ToolSets);
  AddString(out, "isolation_mode", p.Isolation.Mode);
  AddString(out, "service_mode", p.Isolation.ServiceMode);
  if (p.Isolation.AgentCache) out["agent_cache"] = true;
  if (p.Isolation.ToolSetCache) out["toolset_cache"] = true;
  // Credential references, allowed roots, the workdir and skill roots go in only as counts or a
  // flag, which keeps their texts out of the trace.
  AddCount(out, "credential_ref_count", cleanStrings(p.Credentials.AllowedRefs).size());
  AddCount(out, "tool_credential_ref_count", p.Tools.CredentialRefs.size());
  AddCount(out, "workspace_allowed_root_count", cleanStrings(p.Workspace.AllowedRoots).size());
  if (NotBlank(p.Workspace.Workdir)) out["has_workspace_workdir"] = true;
  AddCount(out, "skill_root_count", cleanStrings(p.Skills.Roots).size());
  // A profile that sets only a prompt or a model name ends here with none, although HasProfile is
  // true for it.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace brindell::service::work::runtimeprofile
