// The list of the program's stores: every file and folder it keeps records
// in, by where it lies below the data folder, what kind of store it is and
// what it holds. The owners take their file names from here, and what has to
// know every store reads this list: the sandbox hides each one wherever a
// workspace lies over it, the one-time move out of the default workspace
// takes what earlier builds kept there by it, and the start sets a damaged
// one aside by it. A store added to the program is added here, or nothing of
// that is done for it.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::base::stores {

// What lies at a store's path.
enum class Kind {
  kDatabase,  // a SQLite file, with the companions SQLite keeps beside it
  kFile,      // one file the owner reads whole
  kFolder,    // a folder of the owner's files
};

// What a store's path starts from.
enum class Place {
  kData,       // the data folder
  kWorkStore,  // the work agent's store folder, <data>/work-store
  kWorkState,  // its state folder, <data>/work-store/state
};

// What the one-time move out of the default workspace does with what an
// earlier build kept there under the store's name (in <data>/work for the
// work stores, in <data>/work/.state or <workspace>/.state for the state
// folder's). A command could write everything there, so only records are
// taken as they are; what the program would trust or run is not.
enum class Adopt {
  kNone,           // never kept there
  kTake,           // records: moved as they are
  kAwaitApproval,  // skill folders: each moved to the user's skills, waiting for the person's approval
  kLeave,          // trusted or run later: left where it is, and the log says so
};

struct Store {
  Place place;
  std::string_view path;   // below its place, '/' between folders
  Kind kind;
  std::string_view holds;  // what the store holds, as the log and the panel name it
  Adopt adopt = Adopt::kNone;
};

// The folders of the places, and where earlier builds kept the work stores.
inline constexpr std::string_view kWorkStoreFolder = "work-store";  // below the data folder
inline constexpr std::string_view kWorkStateFolder = "state";       // below the store folder
inline constexpr std::string_view kOldWorkFolder = "work";          // the default workspace
inline constexpr std::string_view kOldStateFolder = ".state";       // a workspace's state folder

// The folder part of a store's path ("" when it has none), and its last name.
constexpr std::string_view FolderOf(std::string_view path) {
  const auto at = path.rfind('/');
  return at == std::string_view::npos ? std::string_view() : path.substr(0, at);
}
constexpr std::string_view NameOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// ---- the settings (config) ----
inline constexpr Store kSettings{Place::kData, "config.yaml", Kind::kFile, "the settings"};
// ---- the kept keys, where no secret service answers (platform's file keyring) ----
inline constexpr Store kKeys{Place::kData, "secrets/keys.json", Kind::kFile,
                             "the kept keys (endpoints', WeChat bindings' and personas')"};
// ---- the application database (the shell's SQLite service, history, meetings) ----
inline constexpr Store kAppDatabase{Place::kData, "brindell.sqlite3", Kind::kDatabase,
                                    "the chat history, the meetings and the panel's own records"};
// ---- the desktop assistant's sessions and memory (api/agui's persistent stores) ----
inline constexpr Store kPersonaMemory{Place::kData, "persona_memory.sqlite3", Kind::kDatabase,
                                      "the assistant's threads and memories"};
// ---- the message gateway ----
inline constexpr Store kGatewayState{Place::kData, "gateway/state.json", Kind::kFile,
                                     "the WeChat bindings, their logins and settings"};
inline constexpr Store kInboundJournal{Place::kData, "gateway/inbound", Kind::kFolder,
                                       "the WeChat messages taken and not yet answered"};
// ---- the persona console ----
inline constexpr Store kPersonaState{Place::kData, "persona-os/state.json", Kind::kFile,
                                     "the persona console's personas and settings"};
// ---- the work agent's stores ----
inline constexpr Store kWorkSessions{Place::kWorkStore, "work_session_v2.sqlite3", Kind::kDatabase,
                                     "the work threads", Adopt::kTake};
inline constexpr Store kWorkMemory{Place::kWorkStore, "work_memory_v1.sqlite3", Kind::kDatabase,
                                   "the work agent's memories", Adopt::kTake};
inline constexpr Store kWorkSkillRecords{Place::kWorkStore, "work_skills_v1.sqlite3", Kind::kDatabase,
                                         "the skills' settings, credentials and runtime records", Adopt::kTake};
inline constexpr Store kUserSkills{Place::kWorkStore, "skills", Kind::kFolder, "the user's skills",
                                   Adopt::kAwaitApproval};
// Laid out again from the program at every start.
inline constexpr Store kBundledSkills{Place::kWorkStore, "bundled-skills", Kind::kFolder, "the built-in skills",
                                      Adopt::kLeave};
inline constexpr Store kSkillTrash{Place::kWorkStore, "skill-trash", Kind::kFolder, "the removed skills",
                                   Adopt::kLeave};
inline constexpr Store kSkillEnvs{Place::kWorkStore, "skill-envs", Kind::kFolder, "the skills' prepared environments",
                                  Adopt::kLeave};
inline constexpr Store kToolchains{Place::kWorkStore, "toolchains", Kind::kFolder,
                                   "the toolchains the commands and skills use", Adopt::kLeave};
// The one-time move's own records: that it ran, and the skills it brought,
// which wait for the person's approval.
inline constexpr Store kStoreMoveDone{Place::kWorkStore, "moved-from-work", Kind::kFile,
                                      "the record that the stores left the default workspace"};
inline constexpr Store kSkillsAwaitingApproval{Place::kWorkStore, "skills-awaiting-approval.json", Kind::kFile,
                                               "the skills that wait for the person's approval"};
// ---- the work agent's state folder ----
inline constexpr Store kUploads{Place::kWorkState, "uploads", Kind::kFolder, "the conversations' uploaded files",
                                Adopt::kTake};
inline constexpr Store kJobs{Place::kWorkState, "cron/jobs.sqlite3", Kind::kDatabase, "the scheduled jobs",
                             Adopt::kTake};
inline constexpr Store kMemoryFiles{Place::kWorkState, "memory-files", Kind::kFolder,
                                    "the gateway conversations' memory files", Adopt::kLeave};
inline constexpr Store kPersonaChoices{Place::kWorkState, "personas.json", Kind::kFile,
                                       "the personas chosen for each scope", Adopt::kLeave};
inline constexpr Store kStateToolchain{Place::kWorkState, "toolchain", Kind::kFolder, "the managed Python toolchain",
                                       Adopt::kLeave};
inline constexpr Store kStateTools{Place::kWorkState, "tools", Kind::kFolder, "the audio tools", Adopt::kLeave};
inline constexpr Store kCodeRuns{Place::kWorkState, "codeexec", Kind::kFolder, "the code runs' folders",
                                 Adopt::kLeave};

// Every store, the data folder's first.
std::span<const Store> All();

// The files the store occupies below its place: its path, and for a
// database each companion's (path + "-wal", ...).
std::vector<std::string> FileNames(const Store& store);

// The folder of place below the data folder data.
std::filesystem::path PlaceFolder(Place place, const std::filesystem::path& data);
// Where the store lies below the data folder data.
std::filesystem::path PathOf(const Store& store, const std::filesystem::path& data);

// The first folder or file of the store's path below its place: what a
// workspace over that place would show of it.
std::string_view TopName(const Store& store);

}  // namespace brindell::base::stores
