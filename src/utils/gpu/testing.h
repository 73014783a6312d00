// Test doubles shared by the GPU tests: a command runner that replays
// recorded outputs and counts the processes it would have started, and
// readers for the recorded fixtures.
#pragma once

#include "base/file.h"
#include "utils/gpu/command.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::utils::gpu::testkit {

inline std::string Fixture(const std::string& rel) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + rel);
  return text ? *text : std::string();
}

class FakeRunner : public CommandRunner {
 public:
  struct Reply {
    std::string output;
    std::optional<base::Error> error;
  };

  // Replies to every run of program with reply.
  void On(const std::string& program, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[program] = std::move(reply);
  }
  // Replies to runs of program whose arguments contain needle (checked before On's replies).
  void OnArgs(const std::string& program, const std::string& needle, Reply reply) {
    std::lock_guard lock(mu_);
    arg_replies_.push_back({program, needle, std::move(reply)});
  }

  CommandRun Run(const base::Context&, const std::string& program, const std::vector<std::string>& args,
                 bool) override {
    std::lock_guard lock(mu_);
    calls_.push_back(program);
    last_args_[program] = args;
    CommandRun run;
    run.resolved_path = "/fake/bin/" + program;
    std::string joined;
    for (const std::string& a : args) joined += a + "\n";
    for (const ArgReply& r : arg_replies_) {
      if (r.program == program && joined.find(r.needle) != std::string::npos) {
        run.output = r.reply.output;
        run.error = r.reply.error;
        return run;
      }
    }
    auto it = replies_.find(program);
    if (it == replies_.end()) {
      run.error = base::Error("exec: \"" + program + "\": executable file not found in PATH");
      return run;
    }
    run.output = it->second.output;
    run.error = it->second.error;
    return run;
  }

  std::size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::size_t CallsOf(const std::string& program) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), program));
  }
  std::vector<std::string> LastArgs(const std::string& program) {
    std::lock_guard lock(mu_);
    return last_args_[program];
  }

 private:
  struct ArgReply {
    std::string program;
    std::string needle;
    Reply reply;
  };
  std::mutex mu_;  // guards everything below
  std::map<std::string, Reply> replies_;
  std::vector<ArgReply> arg_replies_;
  std::vector<std::string> calls_;
  std::map<std::string, std::vector<std::string>> last_args_;
};

}  // namespace brindell::utils::gpu::testkit
