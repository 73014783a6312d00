// Helpers of the work agent's runner tests: tool names and a capture of the process logger.
#pragma once

#include "agent/tool/tool.h"
#include "logger/logger.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::testutil {

// The declared names of tools, in order.
inline std::vector<std::string> Names(const std::vector<std::shared_ptr<agent::tool::Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Declaration().name);
  return out;
}

// Keeps every message of the process logger while it lives, each as its
// level name, a blank and the message.
class WorkLogCapture {
 public:
  WorkLogCapture() : keeper_(std::make_shared<Keeper>()) {
    logger::SetProcessLogger(std::make_shared<logger::Logger>(keeper_));
  }
  ~WorkLogCapture() { logger::SetProcessLogger(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(keeper_->mu);
    return keeper_->lines;
  }
  // The lines that contain part.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.find(part) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  struct Keeper : logger::Handler {
    bool Enabled(logger::Level) const override { return true; }
    void Handle(const logger::Record& r) override {
      std::lock_guard lock(mu);
      lines.push_back(std::string(logger::LevelName(r.level)) + " " + r.message);
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Keeper> keeper_;
};

}  // namespace brindell::service::work::testutil
