// The two record layouts of the log files: key=value text lines and JSON
// lines. Both start with time (RFC 3339, whole seconds, zone offset), level and
// msg; text records of a "dev" build also carry the source position.
#pragma once

#include "logger/logger.h"
#include "logger/writer.h"

#include <memory>
#include <string>
#include <string_view>

namespace brindell::logger {

struct HandlerOptions {
  Level level = Level::kInfo;  // records below it are discarded
  bool add_source = false;     // text records: add source=<file>:<line>
};

// "debug", "info", "warn", "error" in any case; anything else is info.
Level ParseLevel(std::string_view text);

// True iff a text-record key or value must be written quoted: it is empty or
// holds a blank, a quote, "=", a non-printing character or invalid UTF-8.
bool NeedsQuoting(std::string_view s);

// True iff a source position in file is worth recording: false for this
// package's own files (the set-ups below it included) and for any file whose
// name without extension ends in "log" (logging wrappers), so records point
// at the real caller.
bool KeepSource(std::string_view file);

// The record time as written in both layouts, in the local zone.
std::string FormatRecordTime(std::int64_t unix_nano);

// time=... level=... [source=...] msg=... key=value..., one line per record.
class TextHandler : public Handler {
 public:
  TextHandler(std::shared_ptr<Writer> out, HandlerOptions options);
  bool Enabled(Level level) const override { return level >= options_.level; }
  void Handle(const Record& record) override;
  // The line Handle writes, line break included.
  std::string Format(const Record& record) const;

 private:
  std::shared_ptr<Writer> out_;
  HandlerOptions options_;
};

// {"time":...,"level":...,"msg":...,attributes...}, one object per line.
// Never carries a source position.
class JSONHandler : public Handler {
 public:
  JSONHandler(std::shared_ptr<Writer> out, HandlerOptions options);
  bool Enabled(Level level) const override { return level >= options_.level; }
  void Handle(const Record& record) override;
  std::string Format(const Record& record) const;

 private:
  std::shared_ptr<Writer> out_;
  HandlerOptions options_;
};

}  // namespace brindell::logger
