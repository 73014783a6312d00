// Skill import: a package from outside (a folder copied, or a ZIP unpacked
// from its one package root, within the package limits) is assembled and
// checked in a private import folder, then enters its root by one rename and
// gets its row. A replaced copy waits in the skill trash until the new one is
// recorded, so every failure can put the scope back as it was. The skill
// store owns the importer and calls it under its lock; it has no lock of its
// own.
#pragma once

#include "base/error/error.h"
#include "base/text/fields.h"
#include "db/db.h"
#include "service/work/skillstore/skill_folders.h"
#include "service/work/toolchains/skill_record.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work {

inline constexpr char kSkillScopeWorkspace[] = "workspace";
inline constexpr char kSkillScopeUser[] = "user";
inline constexpr char kSkillScopeBundled[] = "bundled";

struct workSkillRoot {
  std::string scope;
  std::string path;
  bool bundled = false;
};

// A package to import: a folder or a ".zip" file, into the root of scope.
struct WorkSkillImportInput {
  std::string Path;
  std::string Scope;
  bool Replace = false;
};

template <class V>
void Fields(V& v, WorkSkillImportInput& in) {
  v("path", in.Path);
  v("scope", in.Scope);
  v("replace", in.Replace);
}

class workSkillImporter {
 public:
  // The live record of an id, when the store has one.
  using PresentLookup = std::function<base::Result<std::optional<WorkSkillRecord>>(const std::string& id)>;

  // roots in the store's order; workspace_root blank for none; folders outlives the importer.
  workSkillImporter(std::shared_ptr<db::Database> db, std::string data_dir, std::string user_id,
                    std::string workspace_root, std::vector<workSkillRoot> roots, const workSkillFolders& folders);

  // The root that takes imports for scope; built-in roots take none.
  base::Result<workSkillRoot> RootForScope(std::string_view scope) const;
  // Brings the package in and records it; the new skill's id. A present copy
  // of the same config key in the scope is replaced only when asked.
  base::Result<std::string> Import(const WorkSkillImportInput& input, const PresentLookup& present);
  // Lets go of the database; later imports fail as on a closed store.
  void Close() { db_.reset(); }

 private:
  std::shared_ptr<db::Database> db_;
  const std::string dataDir_;
  const std::string userID_;
  const std::string workspaceRoot_;
  const std::vector<workSkillRoot> roots_;
  const workSkillFolders& folders_;
};

inline constexpr int kMaxSkillPackageFiles = 500;
inline constexpr std::uint64_t kMaxSkillPackageBytes = 50ull << 20;

// Copies the tree at source (itself included) into target: folders 0750,
// files 0640; no links, at most 500 files and 50 MiB of content.
base::Status copySkillTree(const std::string& source, const std::string& target);

// Unpacks the package root of the ZIP at archive (the folder of its one
// SKILL.md, possibly the top) into target, the root's prefix cut off.
base::Status extractSkillZIP(const std::string& archive, const std::string& target);

// Whether an entry name is absolute or climbs out by Windows rules: a drive
// letter with a separator, two leading separators, or ".." left after
// cleaning. Packages are made on Windows as often as here.
bool unsafeSkillArchivePath(std::string_view name);

// The lower-cased name with everything but ASCII letters, digits, "-" and "_"
// turned into "-", trimmed of "-"; "skill" when nothing is left.
std::string safeWorkSkillDirName(std::string_view name);

}  // namespace brindell::service::work
