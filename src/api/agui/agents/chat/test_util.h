// What the chat search tests share: a capture of every log line of the
// process logger, and scripted search providers standing in for engines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "gorsel/records/types.h"
#include "logger/logger.h"

namespace brindell::api::agui::agents::chat {

// Installs itself as the process logger (every level) for its lifetime and
// keeps each message as "LEVEL message".
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Keeper>()) {
    logger::SetProcessLogger(std::make_shared<logger::Logger>(handler_));
  }
  ~LogCapture() { logger::SetProcessLogger(nullptr); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(handler_->mu);
    return handler_->lines;
  }
  // The lines that contain part.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (base::Contains(l, part)) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(handler_->mu);
    handler_->lines.clear();
  }

 private:
  struct Keeper : logger::Handler {
    bool Enabled(logger::Level) const override { return true; }
    void Handle(const logger::Record& r) override {
      std::lock_guard lock(mu);
      lines.push_back(std::string(logger::LevelName(r.level)) + " " + r.message);
    }
    mutable std::mutex mu;  // guards lines
    std::vector<std::string> lines;
  };
  std::shared_ptr<Keeper> handler_;
};

inline gorsel::SearchResult Hit(std::string title, std::string url, std::string content = "") {
  return {.Title = std::move(title), .URL = std::move(url), .Content = std::move(content)};
}

// A search provider answering from a function, counting its calls.
class ScriptedProvider : public gorsel::SearchProvider {
 public:
  using Script = std::function<base::Result<std::vector<gorsel::SearchResult>>(const base::Context& ctx,
                                                                               const std::string& query)>;
  explicit ScriptedProvider(Script script) : script_(std::move(script)) {}

  // Always the same answer.
  static std::shared_ptr<ScriptedProvider> Answering(std::vector<gorsel::SearchResult> results) {
    return std::make_shared<ScriptedProvider>(
        [results](const base::Context&, const std::string&) -> base::Result<std::vector<gorsel::SearchResult>> {
          return results;
        });
  }
  static std::shared_ptr<ScriptedProvider> Failing(std::string message) {
    return std::make_shared<ScriptedProvider>(
        [message](const base::Context&, const std::string&) -> base::Result<std::vector<gorsel::SearchResult>> {
          return base::Err("{}", message);
        });
  }
  // Waits until the search's context ends, then fails with its error.
  static std::shared_ptr<ScriptedProvider> Hanging() {
    return std::make_shared<ScriptedProvider>(
        [](const base::Context& ctx, const std::string&) -> base::Result<std::vector<gorsel::SearchResult>> {
          ctx.WaitFor(std::chrono::seconds(30));
          return tl::unexpected(ctx.Err().error());
        });
  }

  base::Result<std::vector<gorsel::SearchResult>> Search(const base::Context& ctx, const std::string& query,
                                                         const gorsel::SearchOptions& options) override {
    ++calls;
    last_options = options;
    return script_(ctx, query);
  }

  std::atomic<int> calls{0};
  gorsel::SearchOptions last_options;

 private:
  Script script_;
};

}  // namespace brindell::api::agui::agents::chat
