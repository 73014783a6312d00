// The records of the skill store that cross the work package: one skill as
// the web panel sees it, and how far its runtime has been prepared. The
// toolchain manager reads the first and fills the second; the store keeps both.
#pragma once

#include "base/text/fields.h"
#include "base/text/time.h"
#include "service/work/skills/definition.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::work {

struct WorkSkillRecord {
  std::string ID;
  std::string ConfigKey;
  std::string Name;
  std::string Description;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string Path;  // the skill folder
  std::string Source;
  bool Enabled = true;
  bool Eligible = false;
  bool Bundled = false;
  std::string ShadowedBy;
  // In a folder a model can write: off until the person approves these
  // contents (Fingerprint), and off again once they change.
  bool NeedsApproval = false;
  std::string Fingerprint;
  skills::StatusRequirements Requirements;
  skills::StatusRequirements Missing;
  std::string PrimaryEnv;
  std::string Homepage;
  std::string Category;
  std::string CategoryName;
  std::string Version;
  std::string IconURL;
  std::string MarketplaceSlug;
  std::int64_t Stars = 0;
  std::int64_t Downloads = 0;
  skills::RuntimeSpec Runtime;
  std::string RuntimeStatus;
  std::vector<std::string> RuntimeMissing;
  std::string RuntimeLastError;
  std::optional<base::Time> RuntimePreparedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> DeletedAt;
};

template <class V>
void Fields(V& v, WorkSkillRecord& r) {
  v("id", r.ID);
  v("configKey", r.ConfigKey);
  v("name", r.Name);
  v("description", r.Description);
  v("scope", r.Scope);
  v("workspaceRoot", r.WorkspaceRoot, base::kOmitEmpty);
  v("path", r.Path, base::kOmitEmpty);
  v("source", r.Source);
  v("enabled", r.Enabled);
  v("eligible", r.Eligible);
  v("bundled", r.Bundled);
  v("shadowedBy", r.ShadowedBy, base::kOmitEmpty);
  v("needsApproval", r.NeedsApproval, base::kOmitEmpty);
  v("fingerprint", r.Fingerprint, base::kOmitEmpty);
  v("requirements", r.Requirements);
  v("missing", r.Missing);
  v("primaryEnv", r.PrimaryEnv, base::kOmitEmpty);
  v("homepage", r.Homepage, base::kOmitEmpty);
  v("category", r.Category, base::kOmitEmpty);
  v("categoryName", r.CategoryName, base::kOmitEmpty);
  v("version", r.Version, base::kOmitEmpty);
  v("iconURL", r.IconURL, base::kOmitEmpty);
  v("marketplaceSlug", r.MarketplaceSlug, base::kOmitEmpty);
  v("stars", r.Stars, base::kOmitEmpty);
  v("downloads", r.Downloads, base::kOmitEmpty);
  v("runtime", r.Runtime);
  v("runtimeStatus", r.RuntimeStatus, base::kOmitEmpty);
  v("runtimeMissing", r.RuntimeMissing, base::kOmitEmpty);
  v("runtimeLastError", r.RuntimeLastError, base::kOmitEmpty);
  v("runtimePreparedAt", r.RuntimePreparedAt, base::kOmitEmpty);
  v("createdAt", r.CreatedAt);
  v("updatedAt", r.UpdatedAt);
  v("deletedAt", r.DeletedAt, base::kOmitEmpty);
}

// Runtime status words.
inline constexpr char kRuntimeNotRequired[] = "not_required";
inline constexpr char kRuntimeIncompatible[] = "incompatible";
inline constexpr char kRuntimeNeedsSetup[] = "needs_setup";
inline constexpr char kRuntimePreparing[] = "preparing";
inline constexpr char kRuntimeReady[] = "ready";
inline constexpr char kRuntimeFailed[] = "failed";

// Who asked for a preparation, which decides what of a skill's packages it
// may run. An automatic one, right after an import or a marketplace install,
// runs nothing they bring: pnpm skips lifecycle scripts and Python packages
// come from wheels only, whatever the skill declares. One the user asks for
// honours the skill's allowScripts and lets pip build from sources.
enum class SkillPreparation { kAutomatic, kUserRequested };

struct WorkSkillRuntimeStatus {
  std::string SkillID;
  std::string SkillName;
  std::string Status;
  skills::RuntimeSpec Spec;  // the effective declaration
  std::vector<std::string> Missing;  // toolchains still missing
  std::string LastError;
  std::string Log;  // of the last preparation
  std::optional<base::Time> PreparedAt;
  std::optional<base::Time> UpdatedAt;
};

template <class V>
void Fields(V& v, WorkSkillRuntimeStatus& s) {
  v("skillID", s.SkillID, base::kOmitEmpty);
  v("skillName", s.SkillName, base::kOmitEmpty);
  v("status", s.Status);
  v("spec", s.Spec);
  v("missing", s.Missing, base::kOmitEmpty);
  v("lastError", s.LastError, base::kOmitEmpty);
  v("log", s.Log, base::kOmitEmpty);
  v("preparedAt", s.PreparedAt, base::kOmitEmpty);
  v("updatedAt", s.UpdatedAt, base::kOmitEmpty);
}

}  // namespace brindell::service::work
