#include "envfix/detached.h"

#include "platform/elevation.h"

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
  return s;
}

base::Status RunDetachedWithLog(const base::Context& ctx, const DetachedRun& run, const LineCallback& on_line,
                                const DetachedStarter& starter) {
  auto elevated = starter.is_elevated();
  if (!elevated) return tl::unexpected(elevated.error());
  if (*elevated) {
    auto child = starter.start_direct(run.exe, run.args);
    if (!child) return tl::unexpected(child.error());
    std::shared_ptr<platform::Process> process = *child;
    ChildEnded ended = [process]() -> std::optional<std::string> {
      if (auto st = process->TryWait()) return st->String();
      return std::nullopt;
    };
    return TailJSONLUntil(ctx, run.log, run.terminal, on_line, ended);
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
