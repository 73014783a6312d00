// llama-server's log levels. Started with kLogPrefixEnv set, llama-server
// begins each record with its level ("I ", "W ", "E ", "D "); LogLevelSplitter
// takes that mark off its output and says which level each piece belongs to,
// so that the child's lines are logged at their own levels and its line ring
// keeps the text as llama-server wrote it.
#pragma once

#include "logger/logger.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace brindell::runtime::llama_cpp {

// The environment entry that makes llama-server mark each record's level.
inline constexpr std::string_view kLogPrefixEnv = "LLAMA_ARG_LOG_PREFIX=1";

class LogLevelSplitter {
 public:
  using Sink = std::function<void(logger::Level, std::string_view)>;

  // Hands the text of data, marks removed, to sink in pieces of one level.
  // A level changes only where a line begins; the mark may follow the line's
  // time stamp ("0.04.157.398 I ..."), which stays. A line without a mark is
  // at info level, unless it begins "error:" or "warning:" (llama-server's
  // own messages before its log is set up). A line's start cut between two
  // writes is recognised. Thread-safe.
  void Write(std::string_view data, const Sink& sink);

 private:
  std::mutex mu_;  // guards everything below
  bool line_start_ = true;
  std::string head_;  // the first bytes of a line, until they tell its level
  logger::Level level_ = logger::Level::kInfo;
};

}  // namespace brindell::runtime::llama_cpp
