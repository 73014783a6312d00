#include "utils/gpu/command.h"

#include "base/text/text.h"
#include "platform/process/process.h"

namespace brindell::utils::gpu {

namespace {

// Short-lived probe processes in a job of their own: a time-out or the end of
// ctx kills whatever they started.
class ProcessCommandRunner : public CommandRunner {
 public:
  CommandRun Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 bool with_stderr) override {
    CommandRun run;
    auto path = platform::LookPath(program);
    if (!path) {
      run.resolved_path = program;
      run.error = path.error();
      return run;
    }
    run.resolved_path = path->string();
    platform::CommandOptions options;
    options.combine_output = with_stderr;
    auto result = platform::RunCommand(ctx, *path, args, options);
    if (!result) {
      run.error = result.error();
      return run;
    }
    run.output = std::move(result->output);
    if (!result->status.Success()) run.error = base::Error(result->status.String());
    return run;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> NewProcessCommandRunner() { return std::make_shared<ProcessCommandRunner>(); }

std::string LookPath(std::string_view name) {
  auto path = platform::LookPath(base::TrimSpace(name));
  return path ? path->string() : std::string();
}

}  // namespace brindell::utils::gpu
