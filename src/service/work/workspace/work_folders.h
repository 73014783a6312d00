// The work agent's folders: the state folder of a runner's runtime, the
// default work root, the folder its commands start in, and the work cache
// folder of the artifact store.
#pragma once

#include "config/config.h"

#include <string>
#include <string_view>

namespace brindell::service::work {

// defaultWorkRoot(root)/".state", whatever work.workspace_root says: the
// person's workspace holds their files, never our bookkeeping. The folder is
// made (0750); when that fails the warning is logged and the path returned
// all the same. What an earlier build kept in <workspace_root>/.state is
// moved here first (see adoptWorkspaceState).
std::string dataDirForWork(const config::WorkConfig& cfg, std::string_view root);
// The folder the work agent works in: the cleaned, trimmed
// work.workspace_root, else defaultWorkRoot(root).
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
// The trimmed root, or the default data folder of the user's home when it is
// blank, joined with "work".
std::string defaultWorkRoot(std::string_view root);
// The trimmed cache folder, else the user's cache folder ($XDG_CACHE_HOME
// when absolute, else ~/.cache) joined with "brindell", else the temporary
// folder joined with "brindell" and "cache"; cleaned, joined with "work".
std::string cacheDirForWork(std::string_view cache_dir);

}  // namespace brindell::service::work
