/*
 * Runs an engine executable for its help text under a time limit, and gives the stock answers to
 * two other machine probes. Output and exit status travel back together, so a failed run can still
 * yield readable text.
 */
#include "runtime/contract/probes.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/process/process.h"
#include "utils/aicache_status.h"
#include "utils/env/env.h"

namespace brindell::runtime {

namespace {

constexpr std::chrono::seconds kHelpTimeout{10};

HelpProbeResult DefaultHelp(const base::Context& ctx, const std::string& executable, const std::string& dir) {
  struct Capture {
    std::mutex output_mu;  // guards output
    std::string output;
  };
  // The writer callback holds its own reference, so the buffer outlives this call if a late write
  // arrives.
  auto capture = std::make_shared<Capture>();
  platform::StartOptions opts;
  opts.executable = executable;
  opts.args = {"--help"};
  opts.env = utils::env::GetMustEnvs();
  opts.dir = dir;
  opts.std_out = platform::Stdio::Writer([capture](std::string_view data) {
    std::lock_guard lock(capture->output_mu);
    capture->output.append(data);
  });
  opts.std_err = platform::Stdio::SameAsStdout();
  auto [deadline_ctx, cancel] = base::WithTimeout(ctx, kHelpTimeout);
  auto proc = platform::StartProcess(std::move(opts));
  if (!proc) return {"", tl::unexpected(proc.error())};
  auto waited = (*proc)->Wait(deadline_ctx);
  base::Status status = base::Ok();
  // The job is closed before the second Wait because that one has no deadline; it takes a fresh
  // context since deadline_ctx may already be done.
  if (!waited) {
    (*proc)->CloseJob();
    (void)(*proc)->Wait(base::Context());  // reap it and collect the output written so far
    status = tl::unexpected(waited.error());
  } else if (!waited->Success()) {
    status = base::Err("{}", waited->String());
  }
  cancel();
  std::lock_guard lock(capture->output_mu);
  return {capture->output, status};
}

}  // namespace

HelpProbeResult RunLlamaServerHelp(const base::Context& ctx, const std::string& executable, const std::string& dir) {
  return DefaultHelp(ctx, executable, dir);
}

base::Status NoPhisonAdaService(const base::Context&, const std::string&, const std::string&) {
  return base::Err("the SSD cache vendor service cannot be set up here");
}

bool AICachePartitionExists() {
  // A function-local static is initialised once even when several threads ask first; the others
  // wait for the result.
  static const bool exists = utils::GetAICacheStatus().Exists;
  return exists;
}

}  // namespace brindell::runtime
