#include "logger/logger.h"

#include "base/text.h"
#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace brindell::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

Logger::Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  Record r;
  r.unix_nano = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  handler_->Handle(r);
}

namespace {

// Plain text on standard error: the logger before any set-up has run.
class DefaultHandler : public Handler {
 public:
  bool Enabled(Level level) const override { return level >= Level::kInfo; }
  void Handle(const Record& r) override {
    std::string line = fmt::format("time={} level={} msg={}", base::Time::FromUnixNano(r.unix_nano).Local().FormatRFC3339(),
                                   LevelName(r.level), base::Quote(r.message));
    for (const Attr& a : r.attrs) {
      line += ' ';
      line += a.key;
      line += '=';
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              line += base::Quote(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              line += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
              line += base::FormatFloat(v);
            } else {
              line += std::to_string(v);
            }
          },
          a.value);
    }
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;  // one record at a time
};

std::mutex g_logger_mu;  // guards g_logger
std::shared_ptr<Logger> g_logger;

}  // namespace

std::shared_ptr<Logger> ProcessLogger() {
  std::lock_guard lock(g_logger_mu);
  if (!g_logger) g_logger = std::make_shared<Logger>(std::make_shared<DefaultHandler>());
  return g_logger;
}

void SetProcessLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_logger_mu);
  g_logger = std::move(logger);
}

void LogMessage(Level level, std::string message) { ProcessLogger()->Log(level, message); }

}  // namespace brindell::logger
