/*
 * Gives the file tools the same limits as commands in the sandbox. newWorkspaceFileToolSet puts an
 * access policy into the tool options; the policy makes views, and each view passes the questions
 * of hiding, reading and writing to a sandboxFileView. The note on writing in the tools'
 * descriptions rests on the same writability check as the refusals, so the two agree.
 */
#include "service/work/octool/workspace_files.h"

#include "base/text/text.h"
#include "service/work/octool/sandbox_open.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace brindell::service::work::octool {

namespace {

namespace fs = std::filesystem;

// canonical resolves links but fails when the path does not exist; the path is then used as given
// and nothing is thrown.
std::string RealOrAsGiven(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? path : real.string();
}

class SandboxFileAccessView final : public agent::tools::FileAccessView {
 public:
  SandboxFileAccessView(const commandSandbox* sandbox, const std::string& workspace)
      : view_(sandbox, workspace, {}), workspace_(RealOrAsGiven(workspace)) {}

  bool Hides(const std::string& real) const override { return view_.hides(real); }

  base::Error Hidden(const std::string& real, std::string_view given, std::string_view tool) const override {
    return view_.refusal(real, given, tool);
  }

  // Decides on the open descriptor, so the answer concerns the file actually opened even if its
  // name has since been moved to another. If fstat fails, the read is refused.
  base::Status MayRead(int fd, const std::string& real, std::string_view given, std::string_view tool) const override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Err("{} refused: cannot tell where {} lies", tool, given);
    return view_.decide(fd, st, real, std::string(given), tool);
  }

  base::Status MayWrite(const std::string& real, std::string_view given, std::string_view tool) const override {
    if (view_.writable(real)) return base::Ok();
    // Tells a workspace that is read-only as a whole from a single protected path inside a
    // writable one, so the message names the right cause.
    if (!view_.writable(workspace_)) {
      return base::Err(
          "{} refused: the workspace {} is read-only to commands in the sandbox (it holds the home folder or this "
          "application's own folders), so the file tools do not write in it either",
          tool, workspace_);
    }
    return base::Err("{} refused: {} is read-only to commands in the sandbox, so the file tools do not write it either",
                     tool, given);
  }

 private:
  sandboxFileView view_;
  std::string workspace_;
};

class SandboxFileAccess final : public agent::tools::FileAccessPolicy {
 public:
  SandboxFileAccess(std::shared_ptr<const commandSandbox> sandbox, std::string workspace, std::string root)
      : sandbox_(std::move(sandbox)), workspace_(std::move(workspace)), root_(std::move(root)) {}

  std::unique_ptr<const agent::tools::FileAccessView> View() const override {
    // The view gets a bare pointer; sandbox_ in this policy is what keeps the sandbox alive.
    return std::make_unique<SandboxFileAccessView>(sandbox_.get(), workspace_);
  }

  std::string WriteNote() const override {
    if (sandboxWorkspaceWritable(sandbox_.get(), workspace_)) {
      return fmt::format(
          "It writes only where commands may write too: inside the workspace ({}), never in the files and folders the "
          "command sandbox hides or keeps read-only.",
          root_);
    }
    return fmt::format(
        "The workspace ({}) is read-only to you, as it is to commands, because it holds the home folder or this "
        "application's own folders: this tool refuses to write in it.",
        root_);
  }

 private:
  std::shared_ptr<const commandSandbox> sandbox_;
  std::string workspace_;
  std::string root_;
};

}  // namespace

bool sandboxWorkspaceWritable(const commandSandbox* sandbox, const std::string& workspace) {
  const sandboxFileView view(sandbox, workspace, {});
  // Asks about the resolved path, so a workspace reached through a link is judged by where it
  // really lies.
  return view.writable(RealOrAsGiven(workspace));
}

std::shared_ptr<const agent::tools::FileAccessPolicy> newSandboxFileAccess(
    std::shared_ptr<const commandSandbox> sandbox, std::string workspace, std::string root) {
  return std::make_shared<const SandboxFileAccess>(std::move(sandbox), std::move(workspace), std::move(root));
}

base::Result<std::shared_ptr<agent::tool::ToolSet>> newWorkspaceFileToolSet(
    const std::string& root, std::shared_ptr<const commandSandbox> sandbox, const std::string& workspace,
    agent::tools::FileToolOptions options) {
  // Replaces any access the caller had set in options.
  options.access = newSandboxFileAccess(std::move(sandbox), workspace, root);
  return agent::tools::NewFileToolSet(root, std::move(options));
}

}  // namespace brindell::service::work::octool
