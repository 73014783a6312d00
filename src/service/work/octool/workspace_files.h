// The work agent's workspace file tools: the framework's file tool set
// (list_file, read_file, read_multiple_files, search_file, search_content,
// save_file, replace_content) over the workspace, seeing what a command in
// the command sandbox sees there. What the sandbox hides they refuse and
// leave out of listings and searches, whether or not it exists, deciding on
// the descriptors they opened; they write only where a command could write,
// so a workspace that holds the home folder or this program's folders is
// read-only to them; and the host's /tmp, /dev/shm, /dev and /proc are as
// the sandbox shows them: not the model's.
#pragma once

#include "agent/tool/tool.h"
#include "agent/tools/file/file.h"
#include "base/error/error.h"
#include "service/work/octool/exec/sandbox.h"

#include <memory>
#include <string>

namespace brindell::service::work::octool {

// Whether commands in sandbox may write in workspace: not where it is, or
// holds, a home folder, or is one of this program's folders or lies in one
// of its stores. sandbox may be null: the view of a sandbox with no private
// folders then applies.
bool sandboxWorkspaceWritable(const commandSandbox* sandbox, const std::string& workspace);

// The file tools' access as commands in sandbox with workspace writable have
// it; root is the tools' root, named in the writing tools' descriptions.
std::shared_ptr<const agent::tools::FileAccessPolicy> newSandboxFileAccess(
    std::shared_ptr<const commandSandbox> sandbox, std::string workspace, std::string root);

// The file tool set over root with that access; refused when root is not an
// existing folder.
base::Result<std::shared_ptr<agent::tool::ToolSet>> newWorkspaceFileToolSet(
    const std::string& root, std::shared_ptr<const commandSandbox> sandbox, const std::string& workspace,
    agent::tools::FileToolOptions options = {});

}  // namespace brindell::service::work::octool
