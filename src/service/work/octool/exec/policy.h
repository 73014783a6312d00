// The tests behind the work agent's command policies. Each answers only
// whether a command is to be refused: it names a shell start-up or credential
// file, or the agent runtime's own environment file or state folder, or runs
// inside such a folder; or, once a skill is loaded in the conversation, runs
// that skill's files from the shell or installs packages globally. These are
// text tests over the command line, a deny list that answers the plain
// spellings with a clear refusal; the sandbox (sandbox.h) is what holds
// against the others.
#pragma once

#include "base/sync/context.h"
#include "service/work/octool/exec/request.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::octool {

// The variables naming the outside agent runtime's environment file and state folder.
inline constexpr std::string_view kProtectedEnvFileVar = "DIDU_ROZA_ENV_FILE";
inline constexpr std::string_view kProtectedStateDirVar = "DIDU_ROZA_STATE_DIR";

// Trimmed, backslashes turned into slashes, lower-cased.
std::string normalizePolicyCommand(std::string_view text);
std::string normalizePathFragment(std::string_view text);
// The text without its double and single quotes (backquotes stay).
std::string stripShellQuotes(std::string_view text);

// The fifteen protected path fragments, and their working-folder form.
const std::vector<std::string>& protectedPathFragments();
const std::vector<std::string>& protectedWorkdirFragments();

// True when the working folder or the command touches a protected path. The
// fragments of the two variables come from the request's environment and
// from this program's own, so a command's variables can add protected paths
// but never blank or move the real ones.
bool blocksSensitivePathRequest(const CommandRequest& request);

// True when ctx's conversation has a skill loaded and command runs, searches
// or imports that skill's files.
bool blocksLoadedSkillExecution(const base::Context& ctx, const std::string& command);
// True when ctx's conversation has any skill loaded and command installs
// packages globally.
bool blocksLoadedSkillGlobalInstall(const base::Context& ctx, const std::string& command);

// Refuses a command that touches a protected path:
// "exec_command blocked by safety policy: reading or modifying shell or credential files is not allowed in chat".
CommandPolicy NewChatCommandSafetyPolicy();
// base first (its refusal unchanged), then refuses a loaded skill's own
// files run from the shell and global installs while a skill is loaded.
CommandPolicy NewSkillAwareCommandPolicy(CommandPolicy base);

// The names of the skills loaded in ctx's conversation (none without an
// invocation with a session).
std::vector<std::string> loadedSkillNames(const base::Context& ctx);

}  // namespace brindell::service::work::octool
