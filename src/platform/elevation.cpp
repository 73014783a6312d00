#include "platform/elevation.h"

#include "platform/process/process.h"
#include "platform/process/process_util.h"

#include <unistd.h>

#include <algorithm>

namespace brindell::platform {

namespace {

base::Status StartDetachedHidden(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  StartOptions o;
  o.executable = exe;
  o.args = args;
  o.detached = true;  // nobody waits; the background reaper collects it
  auto p = StartProcess(std::move(o));
  if (!p) return tl::unexpected(p.error());
  return {};
}

}  // namespace

base::Result<bool> IsProcessElevated() { return geteuid() == 0; }

base::Status DefaultElevatedLauncher(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  if (geteuid() == 0) {
    return StartDetachedHidden(exe, args);
  }
  if (access(kPkexecPath, X_OK) != 0) {
    return base::Err("cannot start {} with administrator rights: {} is not available", exe.string(), kPkexecPath);
  }
  std::vector<std::string> pk_args;
  pk_args.reserve(args.size() + 1);
  pk_args.push_back(exe.string());
  pk_args.insert(pk_args.end(), args.begin(), args.end());
  return StartDetachedHidden(kPkexecPath, pk_args);
}

base::Status StartChildProcessElevated(const std::string& exe, const std::vector<std::string>& args,
                                       const ElevatedLauncher& launcher) {
  if (exe.empty()) return base::Err("executable path is empty");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(exe, ec);
  if (ec) return base::Err("{}: {}", exe, ec.message());
  return launcher ? launcher(abs.lexically_normal(), args) : DefaultElevatedLauncher(abs.lexically_normal(), args);
}

base::Status RelaunchCurrentProcessElevated(const std::vector<std::string>& extra_args,
                                            const ElevatedLauncher& launcher) {
  auto self = CurrentExecutable();
  if (!self) return tl::unexpected(self.error());
  std::vector<std::string> args = CurrentArguments();
  for (const auto& extra : extra_args) {
    if (std::find(args.begin(), args.end(), extra) == args.end()) args.push_back(extra);
  }
  return StartChildProcessElevated(self->string(), args, launcher);
}

}  // namespace brindell::platform
