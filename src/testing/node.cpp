/*
 * Finds an installed Node.js suite and runs a script as a child process under a deadline.
 * NodeSuite checks the binary, the suite and its packages in that order, so its error names the
 * first thing missing; NodeSuiteRequired tells the caller whether to fail or skip on it. RunNode
 * gathers both output streams into one string and reports a failed start, a timeout or a signal
 * through NodeRun.
 */
#include "testing/node.h"

#include "testing/build_dirs.h"

#include "platform/process/process.h"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

extern char** environ;

namespace brindell::testkit {
namespace {

std::filesystem::path NodeBinary() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / "node";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

// Only the exact text "true" counts: "1" or "TRUE" leaves the suites optional.
bool NodeSuiteRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

base::Result<std::filesystem::path> NodeSuite(const std::string& name) {
  if (NodeBinary().empty()) return base::Err("node is not installed (scripts/install-deps installs it)");
  std::filesystem::path dir = std::filesystem::path(BuildSourceDir()) / "tests" / "node" / name;
  // With an error_code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / "package.json", ec)) {
    return base::Err("no Node.js suite {}", dir.string());
  }
  if (!std::filesystem::is_directory(dir / "node_modules", ec)) {
    return base::Err("the packages of {} are not installed: run scripts/node-deps", dir.string());
  }
  return dir;
}

NodeRun RunNode(const std::filesystem::path& script, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  NodeRun run;
  // The sink shares ownership of the buffer, so a copy of it held by the process stays valid
  // whatever this function's locals do. The mutex covers output arriving while the text is read at
  // the end.
  auto out = std::make_shared<std::pair<std::mutex, std::string>>();
  auto sink = [out](std::string_view bytes) {
    std::lock_guard<std::mutex> lock(out->first);
    out->second.append(bytes);
  };
  platform::StartOptions opts;
  opts.executable = NodeBinary();
  opts.args = {script.string()};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  std::vector<std::string> environment;
  // Inherited variables that env also names are dropped, since two entries with one name would
  // leave the winner to the child. With CI=true inherited and env {"CI", "x"}, the child gets only
  // CI=x.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && env.count(std::string(entry.substr(0, eq)))) continue;
    environment.emplace_back(entry);
  }
  for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
  opts.env = std::move(environment);
  opts.dir = script.parent_path();
  opts.std_out = platform::Stdio::Writer(sink);
  opts.std_err = platform::Stdio::SameAsStdout();
  auto proc = platform::StartProcess(std::move(opts));
  if (!proc) {
    run.output = "cannot start node: " + proc.error().message();
    return run;
  }
  auto [ctx, cancel] = base::WithDeadline(base::Context(), base::Context::Clock::now() + limit);
  auto status = (*proc)->Wait(ctx);
  // An error from Wait is taken as the deadline passing. Kill comes before the second Wait, which
  // has no deadline and would otherwise hang on a script that never ends.
  if (!status) {
    run.timed_out = true;
    (void)(*proc)->Kill();
    (void)(*proc)->Wait(base::Context());
  } else if (status->signal == 0) {
    run.exit_code = status->code;
  }
  std::lock_guard<std::mutex> lock(out->first);
  run.output = out->second;
  return run;
}

}  // namespace brindell::testkit
