// The work agent's folders: the state folder of a runner's runtime, the
// default work root, and the work cache folder of the artifact store.
#pragma once

#include "config/config.h"

#include <string>
#include <string_view>

namespace brindell::service::work {

// <base>/.state, base being the trimmed work.workspace_root or else
// defaultWorkRoot(root). The folder is made (0750); when that fails the
// warning is logged and the path returned all the same.
std::string dataDirForWork(const config::WorkConfig& cfg, std::string_view root);
// The trimmed root, or the default data folder of the user's home when it is
// blank, joined with "work".
std::string defaultWorkRoot(std::string_view root);
// The trimmed cache folder, else the user's cache folder ($XDG_CACHE_HOME
// when absolute, else ~/.cache) joined with "brindell", else the temporary
// folder joined with "brindell" and "cache"; cleaned, joined with "work".
std::string cacheDirForWork(std::string_view cache_dir);

}  // namespace brindell::service::work
