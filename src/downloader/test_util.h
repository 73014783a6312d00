// Helpers shared by the downloader's tests: a logger that keeps its records.
#pragma once

#include "logger/logger.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::downloader {

// Keeps records in arrival order for tests to query. One mutex covers writing and reading, so
// several threads may log while a test looks.
class CapturingHandler : public logger::Handler {
 public:
  // Accepting every level lets tests check low-level records too.
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& record) override {
    std::lock_guard lock(records_mu_);
    records_.push_back(record);
  }
  // Returns a copy, so the caller can walk it without the lock.
  std::vector<logger::Record> Records() const {
    std::lock_guard lock(records_mu_);
    return records_;
  }
  // Matches the whole message, not a part of it.
  std::size_t Count(const std::string& message) const {
    std::lock_guard lock(records_mu_);
    return static_cast<std::size_t>(
        std::count_if(records_.begin(), records_.end(), [&](const auto& r) { return r.message == message; }));
  }
  // The attribute key of the first record with message, as text ("" when absent).
  std::string Attr(const std::string& message, const std::string& key) const {
    std::lock_guard lock(records_mu_);
    for (const auto& r : records_) {
      if (r.message != message) continue;
      for (const auto& a : r.attrs) {
        // A matching record without this key is passed over and later ones are searched. An empty
        // result can also mean that the attribute itself is empty.
        if (a.key != key) continue;
        return std::visit(
            [](const auto& v) -> std::string {
              if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                return v;
              } else {
                return fmt::format("{}", v);
              }
            },
            a.value);
      }
    }
    return "";
  }

 private:
  mutable std::mutex records_mu_;  // guards records_
  std::vector<logger::Record> records_;
};

// handler must stay declared before logger, whose initialiser uses it. Assigning a fresh
// CapturingLogger starts an empty record list, while loggers already handed out keep writing to
// the old handler.
struct CapturingLogger {
  std::shared_ptr<CapturingHandler> handler = std::make_shared<CapturingHandler>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(handler);
};

}  // namespace brindell::downloader
