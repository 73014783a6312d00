/*
 * Carries messages to the process logger and its handler. LogMessage calls the mirror first, then
 * fetches the shared logger, whose Log builds a timed record if the handler accepts the level. A
 * mutex guards the logger pointer and is released before anything is written. ProcessLogger
 * returns its own reference, so a logger replaced meanwhile lives on until the call under way
 * ends.
 */
#include "logger/logger.h"

#include "logger/handler.h"
#include "logger/writer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace brindell::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached when a Level was cast from a number that has no enumerator.
  return "INFO";
}

Logger::Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs, std::source_location loc) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  Record r;
  r.unix_nano = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  r.source_file = loc.file_name();
  r.source_line = loc.line();
  handler_->Handle(r);
}

namespace {

std::mutex g_logger_mu;  // guards g_logger
std::shared_ptr<Logger> g_logger;

std::atomic<MessageMirror> g_mirror{nullptr};

}  // namespace

std::shared_ptr<Logger> ProcessLogger() {
  std::lock_guard lock(g_logger_mu);
  if (!g_logger) {
    // Before any set-up: text records at info and above on standard error.
    g_logger = std::make_shared<Logger>(std::make_shared<TextHandler>(StderrWriter(), HandlerOptions{}));
  }
  return g_logger;
}

// A null logger brings back the standard-error default at the next ProcessLogger call.
void SetProcessLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_logger_mu);
  g_logger = std::move(logger);
}

void SetMessageMirror(MessageMirror mirror) { g_mirror.store(mirror); }

void LogMessage(Level level, std::string message) {
  // One load serves both the test and the call, so a mirror removed in between cannot turn into a
  // call through null.
  if (MessageMirror mirror = g_mirror.load()) mirror(LevelName(level), message);
  ProcessLogger()->Log(level, message);
}

void LogFatal(std::string message) {
  ProcessLogger()->Log(Level::kError, message);
  // _Exit need not flush C streams, so buffered output is pushed out first.
  std::fflush(nullptr);
  // Like an immediate exit: other threads may still be logging, so static
  // destructors must not run under them.
  std::_Exit(1);
}

}  // namespace brindell::logger
