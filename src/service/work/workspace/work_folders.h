// The work agent's folders: the folder of its own stores and the state
// folder of a runner's runtime in it, the default work root, the folder its
// commands start in, and the work cache folder of the artifact store.
#pragma once

#include "base/error/error.h"
#include "config/config.h"

#include <string>
#include <string_view>
#include <vector>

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
// all the same. What earlier builds kept in a workspace's ".state" moves
// here once, by adoptWorkStores.
std::string dataDirForWork(const config::WorkConfig& cfg, std::string_view root);
// The folder the work agent works in: the cleaned, trimmed
// work.workspace_root, else defaultWorkRoot(root), made (0750) when missing
// (a warning when it cannot be).
std::string workspaceDirForWork(const config::WorkConfig& cfg, std::string_view root);
// <workspace_root>/.state, where earlier builds kept the state folder, or ""
// when no workspace root is set.
std::string legacyWorkStateDir(const config::WorkConfig& cfg);
// Moves what earlier builds kept in defaultWorkRoot(root), the default
// workspace, into workStoreDir(root) at start before any store opens, once:
// the move is recorded as done in the store folder, and no later start
// takes anything out of those folders, which commands can write. What moves
// is what the list of stores (base/stores.h) says each store's old copy may
// give: the session, memory and skill databases each with its "-wal",
// "-shm" and "-journal" (the companions first, the database last, so a move
// cut short is finished by the next start and a database never opens
// without its log), and of the state folder (defaultWorkRoot(root)/.state
// and legacyWorkStateDir(cfg)) the uploads, merged folder by folder (a file
// both places hold stays in each), and the jobs database. Each skill folder
// of "skills" moves into the user's skills when its name is free there, but
// waits for the person's approval (workSkillsAwaitingApproval); what the
// program would trust or run (the built-in skills, the skill trash, the
// toolchains and skill environments, the memory files, the personas' choice,
// the managed tools) stays where it is, and the log says so. Every entry
// moves by one rename (a copy renamed into place across file systems); a
// link is never taken; an entry both places hold stays in each, the store's
// copy in use, with a warning. The person's files stay where they are.
void adoptWorkStores(std::string_view root, const config::WorkConfig& cfg);
// The folders of the user's skills that adoptWorkStores brought from the
// default workspace: each waits for the person's approval as a skill a
// model wrote does. The error when the record of them cannot be read.
base::Result<std::vector<std::string>> workSkillsAwaitingApproval(std::string_view root);
// The trimmed root, or the default data folder of the user's home when it is
// blank, joined with "work".
std::string defaultWorkRoot(std::string_view root);
// The trimmed cache folder, else the user's cache folder ($XDG_CACHE_HOME
// when absolute, else ~/.cache) joined with "brindell", else the temporary
// folder joined with "brindell" and "cache"; cleaned, joined with "work".
std::string cacheDirForWork(std::string_view cache_dir);

}  // namespace brindell::service::work
