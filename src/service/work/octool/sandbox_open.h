// The one way the work agent's own file tools (documents, sheets, images)
// open a file: they run in this program, outside the command sandbox, so
// they apply its view themselves. The file is opened once, links followed as
// the sandbox's shell would follow them, and the decision is made on the
// descriptor: its real path, its inode and, for a file with more than one
// name, whether another name of it lies in a hidden folder. A name checked
// and then opened again could be swapped in between; the descriptor cannot.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "service/work/octool/exec/request.h"
#include "service/work/octool/exec/sandbox.h"

namespace brindell::service::work::octool {

// A regular file opened for reading; closed with it.
class sandboxOpenedFile {
 public:
  sandboxOpenedFile(int fd, std::string real, struct stat st) : fd_(fd), real_(std::move(real)), st_(st) {}
  sandboxOpenedFile(sandboxOpenedFile&& o) noexcept : fd_(o.fd_), real_(std::move(o.real_)), st_(o.st_) { o.fd_ = -1; }
  sandboxOpenedFile& operator=(sandboxOpenedFile&&) = delete;
  sandboxOpenedFile(const sandboxOpenedFile&) = delete;
  ~sandboxOpenedFile();

  int fd() const { return fd_; }
  // Where the opened file lies, links resolved.
  const std::string& realPath() const { return real_; }
  const struct stat& status() const { return st_; }
  // A name that opens this very file again (for readers that take a name),
  // valid while this object lives.
  std::string procPath() const;

 private:
  int fd_;
  std::string real_;
  struct stat st_;
};

// The command sandbox's view as the file tools that run in this program
// apply it: View(workspace, toolEnv), and the folders every command gets
// fresh (/tmp, /dev with its /dev/shm, /proc), whose contents here are never
// the model's: a host /tmp/x is not the /tmp/x its commands see.
class sandboxFileView {
 public:
  // sandbox may be null: the view of a sandbox with no private folders then applies.
  sandboxFileView(const commandSandbox* sandbox, const std::string& workspace, const EnvMap& toolEnv);

  const sandboxPaths& paths() const { return view_; }
  // Whether real (a resolved path) is hidden, or lies in a folder commands get fresh.
  bool hides(const std::string& real) const;
  // The refusal of real, which hides: tool names the caller, path the
  // file as asked.
  base::Error refusal(const std::string& real, std::string_view path, std::string_view tool) const;
  // Whether a command could make or replace a file at real: the deepest
  // mount over it is a writable one.
  bool writable(const std::string& real) const;
  // The decision on an opened regular file (fd, its status st, real as its
  // descriptor names it; path as asked): refused when real is hidden, when
  // real no longer names that file here (another mount namespace's file,
  // a removed one), when it lies in this program's /proc, shares an inode
  // with a hidden file or, with more than one name, with a file below the
  // hidden folders. tool names the caller in the errors.
  base::Status decide(int fd, const struct stat& st, const std::string& real, const std::string& path,
                      std::string_view tool) const;

 private:
  sandboxPaths view_;
  sandboxPaths fresh_;  // view_ with the fresh folders hidden too
};

// The refusal of a path the sandbox hides, naming tool and path.
base::Error sandboxHiddenError(std::string_view tool, std::string_view path);

// Opens path for reading as a command in sandbox would see it with
// workspace writable and toolEnv's folders (Wrap's toolEnv), links followed,
// and decides on the descriptor (sandboxFileView::decide); a folder or
// another file that is not a regular one says so. sandbox may be null.
base::Result<sandboxOpenedFile> openInSandboxView(const commandSandbox* sandbox, const std::string& workspace,
                                                  const EnvMap& toolEnv, const std::string& path,
                                                  std::string_view tool);

// Wrap's toolEnv for a file tool of the conversation whose upload variables
// are uploadVars: its upload folder is shown to commands (exec_command gives
// it to them), so the file tools read it too.
EnvMap sandboxFileToolEnv(const EnvMap& uploadVars);

// Whether real (a resolved path) is hidden by view, mounts applied in the
// sandbox's order (the deepest covering one wins).
bool sandboxViewHides(const sandboxPaths& view, const std::string& real);

}  // namespace brindell::service::work::octool
