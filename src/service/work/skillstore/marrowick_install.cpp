// A marketplace install: the package is downloaded and unpacked in a private
// folder under <data>/work that goes on every way out, its SKILL.md repaired
// and a metadata file left beside it, and only then does the folder meet the
// store's import. The skill's first preparation runs nothing its packages
// bring; the user may ask for a full one later.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "net/http/http.h"
#include "service/work/market/marrowick.h"
#include "service/work/skills/definition.h"
#include "service/work/skillstore/marrowick_install.h"
#include "service/work/skillstore/skill_import.h"
#include "service/work/skillstore/skill_store.h"
#include "service/work/workspace/work_folders.h"

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

// Deletes the install folder however the install ends.
struct InstallFolder {
  fs::path dir;
  // The error_code form of remove_all matters in a destructor: a filesystem error thrown from here
  // would end the program. A folder that cannot be deleted is left without a report.
  ~InstallFolder() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Gives the borrowed store back however the install ends.
struct StoreReturn {
  std::function<void()> release;
  ~StoreReturn() {
    // Calling an empty std::function throws, so a lease without a Release is let through quietly.
    if (release) release();
  }
};

workSkillMarketplaceMetadata MetadataOf(const MarrowickSkillDetail& detail) {
  workSkillMarketplaceMetadata meta{.Source = kMarrowickDefaultBaseURL,
                                    .Slug = detail.Skill.Slug,
                                    .Version = detail.Skill.Version,
                                    .Category = detail.Skill.Category,
                                    .IconURL = detail.Skill.IconURL,
                                    .Stars = detail.Skill.Stars,
                                    .Downloads = detail.Skill.Downloads};
  // The first subcategory with a name wins: for the names "", "Tools", "Other" the result is
  // "Tools". With none named, CategoryName keeps its default.
  for (const MarrowickSubCategory& sub : detail.Skill.SubCategories) {
    if (sub.Name.empty()) continue;
    meta.CategoryName = sub.Name;
    break;
  }
  return meta;
}

}  // namespace

base::Result<workSkillMarketplaceMetadata> readSkillMarketplaceMetadata(const std::string& skill_dir) {
  auto text = base::ReadFile(fs::path(skill_dir) / kSkillMarketplaceMetadataFile);
  if (!text) return tl::unexpected(text.error());
  auto value = base::ParseJSON(*text);
  if (!value) return tl::unexpected(value.error());
  workSkillMarketplaceMetadata meta;
  // Keys match whatever their case, so "iconurl" fills the same field as "iconURL".
  if (auto st = base::ReadJSONStrict(*value, meta, base::KeyMatch::kIgnoreCase); !st) {
    return tl::unexpected(st.error());
  }
  return meta;
}

base::Status normalizeMarrowickPackage(const std::string& package_dir) {
  const fs::path path = fs::path(package_dir) / "SKILL.md";
  auto text = base::ReadFile(path);
  if (!text) return tl::unexpected(text.error());
  auto repaired = skills::NormalizeMarrowickDocument(*text);
  if (!repaired) return base::WrapErr(repaired.error(), "invalid Marrowick SKILL.md: {}");
  // An unchanged document is not written again, so the file keeps its mode and times.
  if (*repaired == *text) return base::Ok();
  if (auto st = base::WriteFileAtomic(path, *repaired, 0640); !st) {
    return base::WrapErr(st.error(), "invalid Marrowick SKILL.md: {}");
  }
  return base::Ok();
}

base::Result<WorkSkillRecord> InstallMarrowickSkill(const base::Context& ctx, const MarrowickClient& client,
                                                    const MarrowickInstallInput& input,
                                                    const workSkillStoreAcquirer& acquire) {
  // The slug and the scope are settled before the store is borrowed, so an unknown skill or a
  // wrong scope costs no loan and creates no folder.
  auto detail = client.GetMarrowickSkill(ctx, input.Slug);
  if (!detail) return tl::unexpected(detail.error());
  std::string scope = base::TrimmedCopy(input.Scope);
  // A blank scope means user, and " workspace " counts as workspace after the trim.
  if (scope.empty()) scope = kSkillScopeUser;
  if (scope != kSkillScopeUser && scope != kSkillScopeWorkspace) {
    return base::Err("Marrowick install scope must be user or workspace");
  }

  if (!acquire) return base::Err(base::Error(kWorkSkillServiceUnavailable));
  auto lease = acquire();
  if (!lease) return tl::unexpected(lease.error());
  // Made before the null check below, so that a lease without a store is given back too. The guard
  // stands before the install folder's, and destructors run in reverse: the folder is deleted
  // first, while the store is still on loan.
  StoreReturn give_back{std::move(lease->Release)};
  const std::shared_ptr<workSkillStore>& store = lease->Store;
  if (!store) return base::Err(base::Error(kWorkSkillServiceUnavailable));

  if (client.dataDir().empty()) return base::Err("work data directory is not configured");
  const fs::path work_dir = workStoreDir(client.dataDir());
  if (auto st = base::MakeDirs(work_dir, 0750); !st) return tl::unexpected(st.error());
  std::string pattern = (work_dir / "marrowick-install-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer, and pattern is
  // the real path afterwards. The new folder is open to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Err(base::ErrnoError("create install folder", errno));
  const InstallFolder folder{pattern};
  // The archive lies beside the package folder and not in it, so the import does not take the ZIP
  // along as part of the skill.
  const fs::path archive = folder.dir / "skill.zip";
  const fs::path package = folder.dir / "package";

  // Keys in sorted order, as every query of the marketplace goes.
  std::string path = "/api/v1/download?slug=" + net::QueryEscape(detail->Skill.Slug);
  // An unknown version is left out of the query, not sent empty: "slug=node-hook" against
  // "slug=repair-me&version=1.2.0".
  if (!detail->Skill.Version.empty()) path += "&version=" + net::QueryEscape(detail->Skill.Version);
  if (auto st = client.downloadMarrowickArchive(ctx, path, archive.string()); !st) return tl::unexpected(st.error());

  if (auto made = base::MakeDirs(package, 0750); !made) {
    return base::WrapErr(made.error(), "invalid Marrowick package: {}");
  }
  if (auto st = extractSkillZIP(archive.string(), package.string()); !st) {
    return base::WrapErr(st.error(), "invalid Marrowick package: {}");
  }
  if (auto st = normalizeMarrowickPackage(package.string()); !st) return tl::unexpected(st.error());
  // Written after the unpacking, so a file of the same name in the archive is replaced by what the
  // marketplace itself answered.
  const std::string meta = base::EncodeJSONIndent(base::RecordToJSON(MetadataOf(*detail)));
  if (auto st = base::WriteFileAtomic(package / kSkillMarketplaceMetadataFile, meta, 0640); !st) {
    return tl::unexpected(st.error());
  }

  // The import gets only a path, a scope and the replace flag; the marketplace details reach the
  // store through the metadata file, which therefore has to be in the folder by now.
  auto imported = store->Import(ctx, {.Path = package.string(), .Scope = scope, .Replace = input.Replace});
  if (!imported) return imported;
  (void)store->PrepareRuntime(ctx, imported->ID, SkillPreparation::kAutomatic);
  // Read again because the imported record dates from before the preparation and lacks its
  // outcome. A failed preparation does not fail the install; the record tells of it. If the skill
  // is gone by now, the import's own record is the answer.
  auto [installed, found] = store->Get(ctx, imported->ID);
  if (!found) return imported;
  return std::move(installed.Record);
}

}  // namespace brindell::service::work
