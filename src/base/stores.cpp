/*
 * Gathers the store constants into one table and turns a store's place and relative path into
 * names and full paths. Nothing here touches the disk.
 */
#include "base/stores.h"

#include "base/aside.h"

#include <array>

namespace brindell::base::stores {

namespace {

// The size must match the entries: one too many does not compile, while one too few leaves a blank
// Store with an empty path.
constexpr std::array<Store, 24> kAll = {
    kSettings,         kKeys,           kAppDatabase,   kPersonaMemory,         kGatewayState,
    kInboundJournal,   kPersonaState,   kWorkSessions,  kWorkMemory,            kWorkSkillRecords,
    kUserSkills,       kBundledSkills,  kSkillTrash,    kSkillEnvs,             kToolchains,
    kStoreMoveDone,    kSkillsAwaitingApproval,         kUploads,               kJobs,
    kMemoryFiles,      kPersonaChoices, kStateToolchain, kStateTools,           kCodeRuns};

}  // namespace

std::span<const Store> All() { return kAll; }

std::vector<std::string> FileNames(const Store& store) {
  std::vector<std::string> out = {std::string(store.path)};
  if (store.kind == Kind::kDatabase) {
    for (const char* suffix : kSQLiteCompanions) out.push_back(std::string(store.path) + suffix);
  }
  return out;
}

std::filesystem::path PlaceFolder(Place place, const std::filesystem::path& data) {
  switch (place) {
    case Place::kData:
      return data;
    case Place::kWorkStore:
      return data / kWorkStoreFolder;
    case Place::kWorkState:
      return data / kWorkStoreFolder / kWorkStateFolder;
  }
  // Reached only by a value outside the enumerators.
  return data;
}

std::filesystem::path PathOf(const Store& store, const std::filesystem::path& data) {
  // With data "/d", kJobs gives "/d/work-store/state/cron/jobs.sqlite3". Store paths must stay
  // relative, since an absolute one would replace the folder.
  return PlaceFolder(store.place, data) / store.path;
}

// "gateway/state.json" gives "gateway"; without a slash, find returns npos and the whole path
// comes back.
std::string_view TopName(const Store& store) { return store.path.substr(0, store.path.find('/')); }

}  // namespace brindell::base::stores
