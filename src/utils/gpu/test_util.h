// Test doubles shared by the tests of the GPU probes and of whatever is
// handed the run's hardware probe: a command runner that replays recorded
// outputs and counts the processes it would have started, readers for the
// recorded fixtures, and a Hardware over a scripted adapter list and NPU
// answer (no sysfs, no process, no background sampler).
#pragma once

#include "base/file.h"
#include "utils/gpu/command.h"
#include "utils/gpu/hardware.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

// Answers every enumeration with result and counts them.
class ScriptedAdapters : public AdapterSource {
 public:
  base::Result<std::vector<DxGPUInfo>> result = std::vector<DxGPUInfo>{};
  std::optional<AdapterOrder> order;
  std::atomic<int> enumerations{0};
  base::Result<std::vector<DxGPUInfo>> EnumAdapters() override {
    ++enumerations;
    return result;
  }
  std::optional<AdapterOrder> PreferenceOrder() override { return order; }
};

// An adapter as the enumeration reports it.
inline DxGPUInfo FakeAdapter(std::string name, std::uint32_t vendor, std::uint64_t luid, std::uint64_t dedicated = 0) {
  DxGPUInfo g;
  g.Name = std::move(name);
  g.VendorID = vendor;
  g.AdapterLUID = luid;
  g.TotalDedicatedMemory = dedicated;
  return g;
}

// The machine's adapters (an error: the enumeration fails) and its NPU.
inline std::unique_ptr<Hardware> NewFakeHardware(base::Result<std::vector<DxGPUInfo>> adapters,
                                                 NPUInfo npu = EmptyNPUInfo()) {
  auto source = std::make_shared<ScriptedAdapters>();
  source->result = std::move(adapters);
  HardwareProbes p;
  p.adapters = std::move(source);
  p.detect_npu = [npu = std::move(npu)] { return npu; };
  p.sampler_period = std::chrono::seconds(0);
  return std::make_unique<Hardware>(std::move(p));
}

}  // namespace brindell::utils::gpu::testkit
