// octool: the work agent's shell command tools and their policy (exec/policy.h),
// run by the command manager (exec/manager.h). The three tools the agent calls:
// exec_command starts a host shell command, write_stdin types into one that
// still runs and returns its new output, kill_session ends it. They drive one
// command Manager and add what it does not know: the declarations with their
// argument aliases, the working-folder rule, the conversation's variables,
// the result shapes and the media markers of the output.
#pragma once

#include "agent/tool/tool.h"
#include "base/error/error.h"
#include "base/text/json.h"
#include "service/work/memoryfile/memoryfile.h"
#include "service/work/octool/exec/manager.h"
#include "service/work/uploads/uploads.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::work::octool {

// The most media markers taken from one output.
inline constexpr std::size_t kMaxMediaMarkers = 16;

class execTool : public agent::tool::CallableTool {
 public:
  // uploads and memoryStore may be null; with memoryStore the description
  // names the memory files and commands get their variables.
  // The description says what the manager's sandbox lets commands do.
  execTool(std::shared_ptr<Manager> mgr, std::shared_ptr<const uploads::Store> uploads,
           std::shared_ptr<memoryfile::Store> memoryStore);
  agent::tool::ToolDeclaration Declaration() const override;
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override;

 private:
  std::shared_ptr<Manager> mgr_;
  std::shared_ptr<const uploads::Store> uploads_;
  std::shared_ptr<memoryfile::Store> memoryStore_;
  agent::tool::ToolDeclaration declaration_;
};

class writeTool : public agent::tool::CallableTool {
 public:
  explicit writeTool(std::shared_ptr<Manager> mgr) : mgr_(std::move(mgr)) {}
  agent::tool::ToolDeclaration Declaration() const override;
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override;

 private:
  std::shared_ptr<Manager> mgr_;
};

// A failed kill answers its error with this record ({"ok": false, "session_id": ...}) attached.
struct killResultDetail : base::ErrorDetail {
  explicit killResultDetail(base::Json r) : record(std::move(r)) {}
  base::Json record;
};

class killTool : public agent::tool::CallableTool {
 public:
  explicit killTool(std::shared_ptr<Manager> mgr) : mgr_(std::move(mgr)) {}
  agent::tool::ToolDeclaration Declaration() const override;
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override;

 private:
  std::shared_ptr<Manager> mgr_;
};

// What commands may do in sandbox (null or not enforced: that they run
// without one): where they may write, that the home folder is read-only and
// the data folder hidden, and whether they have a network.
std::string execSandboxDescription(const commandSandbox* sandbox, const std::string& workspace);
// The description's sentences: 15, or 18 with the memory files.
std::vector<std::string> execToolDescription(bool withMemory, const commandSandbox* sandbox = nullptr,
                                             const std::string& workspace = "");

// The working-folder rule: trimmed; "~" and "~/rest" under the home folder;
// anything else as written. Fails only when the home folder is unknown.
base::Result<std::string> resolveWorkdir(std::string_view path);

// The "MEDIA:" file and "MEDIA_DIR:" folder lines of an output, each list
// without repeats, at most kMaxMediaMarkers in all.
std::pair<std::vector<std::string>, std::vector<std::string>> parseExecOutputMarkers(std::string_view output);

}  // namespace brindell::service::work::octool
