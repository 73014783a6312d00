#include "envfix/detached.h"

#include "platform/elevation.h"

#include <unistd.h>

namespace brindell::envfix {

DetachedStarter DefaultDetachedStarter() {
  DetachedStarter s;
  s.is_elevated = [] { return platform::IsProcessElevated(); };
  s.start_direct = [](const std::filesystem::path& exe, const std::vector<std::string>& args) {
    platform::StartOptions o;
    o.executable = exe;
    o.args = args;
    o.detached = true;  // keeps running when the follow ends early
    return platform::StartProcess(std::move(o));
  };
  s.start_elevated = [](const std::string& exe, const std::vector<std::string>& args) {
    return platform::StartChildProcessElevated(exe, args);
  };
  s.start_elevated_watched = [](const std::string& exe, const std::vector<std::string>& args)
      -> base::Result<std::shared_ptr<platform::Process>> {
    if (::access(platform::kPkexecPath, X_OK) != 0) {
      // No elevating helper to watch: the platform's own start reports why.
      if (auto st = platform::StartChildProcessElevated(exe, args); !st) return tl::unexpected(st.error());
      return std::shared_ptr<platform::Process>();
    }
    if (exe.empty()) return base::Err("executable path is empty");
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(exe, ec);
    if (ec) return base::Err("{}: {}", exe, ec.message());
    // pkexec waits for the program it runs and exits with its status (126
    // when the prompt is declined), so its end is the child's end.
    platform::StartOptions o;
    o.executable = platform::kPkexecPath;
    o.args.push_back(abs.lexically_normal().string());
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.detached = true;
    return platform::StartProcess(std::move(o));
  };
  return s;
}

namespace {

ChildEnded Watch(std::shared_ptr<platform::Process> process) {
  if (!process) return nullptr;
  return [process]() -> std::optional<std::string> {
    if (auto st = process->TryWait()) return st->String();
    return std::nullopt;
  };
}

}  // namespace

base::Status RunDetachedWithLog(const base::Context& ctx, const DetachedRun& run, const LineCallback& on_line,
                                const DetachedStarter& starter) {
  auto elevated = starter.is_elevated();
  if (!elevated) return tl::unexpected(elevated.error());
  if (*elevated) {
    auto child = starter.start_direct(run.exe, run.args);
    if (!child) return tl::unexpected(child.error());
    return TailJSONLUntil(ctx, run.log, run.terminal, on_line, Watch(*child));
  }
  if (starter.start_elevated_watched) {
    auto helper = starter.start_elevated_watched(run.exe.string(), run.args);
    if (!helper) return tl::unexpected(helper.error());
    return TailJSONLUntil(ctx, run.log, run.terminal, on_line, Watch(*helper));
  }
  if (auto s = starter.start_elevated(run.exe.string(), run.args); !s) return s;
  return TailJSONLUntil(ctx, run.log, run.terminal, on_line);
}

base::Status RunDetachedRepairWithLog(const base::Context& ctx, const std::filesystem::path& exe,
                                      const std::filesystem::path& log, const LineCallback& on_line,
                                      const DetachedStarter& starter) {
  DetachedRun run{exe, {"envfix", "repair", "--jsonl-log", log.string()}, log, IsTerminalMessage};
  return RunDetachedWithLog(ctx, run, on_line, starter);
}

base::Result<bool> IsProcessElevated() { return platform::IsProcessElevated(); }

base::Status StartChildProcessElevated(const std::string& exe, const std::vector<std::string>& args) {
  return platform::StartChildProcessElevated(exe, args);
}

base::Status RelaunchCurrentProcessElevated(const std::vector<std::string>& extra_args) {
  return platform::RelaunchCurrentProcessElevated(extra_args);
}

}  // namespace brindell::envfix
