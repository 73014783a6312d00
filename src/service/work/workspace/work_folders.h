// The work agent's folders: the folder of its own stores and the state
// folder of a runner's runtime in it, the default work root, the folder its
// commands start in, and the work cache folder of the artifact store.
#pragma once

#include "config/config.h"

#include <string>
#include <string_view>

namespace brindell::service::work {

// The folder of the work agent's own stores (sessions, memory, the skills'
// records, the bundled and the user's skills, the toolchains and skill
// environments it runs, the state folder): the
// trimmed root, or the default data folder of the user's home when it is
// blank, joined with "work-store". It lies beside the default workspace
// (<root>/work), never in it, so no tool root holds it and the sandbox's
// hidden data folder covers it. Not made here.
std::string workStoreDir(std::string_view root);
// workStoreDir(root)/"state", whatever work.workspace_root says: the
// person's workspace holds their files, never our bookkeeping. The folder is
// made (0750); when that fails the warning is logged and the path returned
// all the same. What earlier builds kept in <workspace_root>/.state and in
// defaultWorkRoot(root)/.state is moved here first (see adoptWorkspaceState).
std::string dataDirForWork(const config::WorkConfig& cfg, std::string_view root);
// The folder the work agent works in: the cleaned, trimmed
// work.workspace_root, else defaultWorkRoot(root), made (0750) when missing
// (a warning when it cannot be).
std::string workspaceDirForWork(const config::WorkConfig& cfg, std::string_view root);
// <workspace_root>/.state, where earlier builds kept the state folder, or ""
// when no workspace root is set.
std::string legacyWorkStateDir(const config::WorkConfig& cfg);
// Moves the entries this program writes into a state folder ("uploads",
// "cron", "personas.json", ...) from legacy into state, merging folders that
// both hold; an entry that both hold as files stays where it is (the
// newer place wins, nothing is deleted). Anything else in legacy, and legacy
// itself unless it ends empty, stays. A legacy folder that is a link, or the
// same folder as state, is left alone.
void adoptWorkspaceState(const std::string& legacy, const std::string& state);
// Moves what earlier builds kept in defaultWorkRoot(root), the default
// workspace, into workStoreDir(root), once at start before any store opens:
// the session, memory and skill databases each with its "-wal", "-shm" and
// "-journal" (the companions first, the database last, so a move cut short
// is finished by the next start and a database never opens without its
// log), the "skills", "bundled-skills", "skill-trash", "toolchains" and
// "skill-envs" folders (merged as adoptWorkspaceState merges) and the state
// folder's entries. Every entry
// moves by one rename (a copy renamed into place across file systems); an
// entry both places hold stays in each, the store's copy in use, with a
// warning. The person's files stay where they are.
void adoptWorkStores(std::string_view root);
// The trimmed root, or the default data folder of the user's home when it is
// blank, joined with "work".
std::string defaultWorkRoot(std::string_view root);
// The trimmed cache folder, else the user's cache folder ($XDG_CACHE_HOME
// when absolute, else ~/.cache) joined with "brindell", else the temporary
// folder joined with "brindell" and "cache"; cleaned, joined with "work".
std::string cacheDirForWork(std::string_view cache_dir);

}  // namespace brindell::service::work
