// How a runtime's log is kept: its own rotating file under
// <log dir>/runtimes/<kind>/<name>.log, a ring of its 512 most recent lines
// (so a failed start can carry the tail of the log), and LogWriter, which turns
// a child server's standard output or error into log records with terminal
// colour codes removed and carriage-return progress bars collapsed.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "logger/logger.h"
#include "logger/writer.h"
#include "runtime/contract/deps.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::config {
struct LogConfig;
}

namespace brindell::runtime {

// Assembles a child's output into one record per line, at info level for
// standard output and error level for standard error. A line is emitted at its
// newline however many writes brought it (a child writing without a buffer
// sends a line in pieces), or once it reaches kMaxPendingLine bytes; a carriage
// return drops the pending text (only a progress bar's last state survives).
// Close() emits the text still pending when the output ends. Thread-safe;
// never fails.
class LogWriter {
 public:
  // A line that grows past this without a newline is emitted in parts of this size.
  static constexpr std::size_t kMaxPendingLine = 16 * 1024;

  LogWriter(std::shared_ptr<logger::Logger> log, logger::Level level);
  // Flushes like Close().
  ~LogWriter();

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Returns data.size().
  std::size_t Write(std::string_view data);
  // The end of the output: emits the pending text, if any.
  void Close();
  // A sink for platform::Stdio::Writer that writes here; it keeps this writer alive.
  static std::function<void(std::string_view)> Sink(std::shared_ptr<LogWriter> writer);

 private:
  void WriteCleanedLocked(std::string_view text);
  void FlushLocked();

  std::shared_ptr<logger::Logger> log_;
  logger::Level level_;
  std::mutex partial_mu_;  // guards partial_ and carry_
  std::string partial_;
  std::string carry_;  // the start of a UTF-8 character cut off at the end of a write
};

// Reads fd until the end of the stream, handing every chunk to writer, then
// closes writer. Returns ctx's error when ctx ends first (writer is closed
// then too) and a read error as "read child output: ...". Does not close fd.
base::Status PumpLogOutput(const base::Context& ctx, int fd, LogWriter& writer);

// Terminal escape sequences (ESC '[' params intermediates final) removed.
std::string StripTerminalEscapes(std::string_view text);

// The ring of recent log lines. Receives formatted records (one per line)
// from the runtime's logger; text after the last newline waits for its newline.
class RecentLogLinesBuffer : public logger::Writer {
 public:
  static constexpr std::size_t kMaxLines = 512;

  RecentLogLinesBuffer();
  // Never fails.
  base::Status Write(std::string_view data) override;
  // The held lines, oldest first; the pending fragment is not included.
  std::vector<std::string> SnapshotLines() const;
  // Forgets all lines and the pending fragment.
  void Reset();

 private:
  mutable std::mutex ring_mu_;  // guards every field below
  std::vector<std::string> buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::string partial_;
};

// A writer that drops everything.
class DiscardWriter : public logger::Writer {
 public:
  base::Status Write(std::string_view) override { return base::Ok(); }
};

// name trimmed, with each of \ / : * ? " < > | replaced by "_"; "" for a blank name.
std::string SanitizeRuntimeLogFileBase(std::string_view name);

struct RuntimeLogFile {
  std::shared_ptr<logger::Writer> writer;  // the rotating file, or a DiscardWriter
  std::string path;                        // empty when there is no file
};

// The rotating file <log_dir>/runtimes/<kind>/<base>.log, base being the
// sanitised runtime name or else the sanitised kind. Rotation at 100 MB, 3
// backups, 30 days, compressed; log settings override each with a positive
// value, and their Compress always applies. A blank log_dir or a folder that
// cannot be made gives the discarding writer and no path (the failure is
// logged on fallback when there is one).
RuntimeLogFile CreateRuntimeLogWriter(std::string_view log_dir, std::string_view kind, std::string_view runtime_name,
                                      const config::LogConfig* log, const std::shared_ptr<logger::Logger>& fallback);

// Everything a runtime base keeps of its log: the logger, the file writer,
// the file path and the ring.
class RuntimeLog {
 public:
  // Builds the runtime's logger over its file and ring with make_logger, or
  // without one a text logger at info level. Without a log file (blank
  // folder, folder not made) the fallback logger serves and there is no ring.
  static std::shared_ptr<RuntimeLog> Create(std::string_view log_dir, std::string_view kind,
                                            std::string_view runtime_name, const config::LogConfig* log,
                                            std::shared_ptr<logger::Logger> fallback,
                                            const RuntimeLoggerFunc& make_logger = {});

  // The runtime's logger; child LogWriters write through it.
  const std::shared_ptr<logger::Logger>& Logger() const { return logger_; }
  // The rotating file writer (without the ring), or a discarding writer.
  const std::shared_ptr<logger::Writer>& GetLogWriter() const { return file_writer_; }
  const std::string& GetLogFilePath() const { return file_path_; }
  // The ring's lines, oldest first; empty without a ring.
  std::vector<std::string> RecentRuntimeLogLines() const;
  // The ring's lines joined with "\n"; "" when there are none.
  std::string RecentRuntimeLogText() const;
  // Empties the ring before a fresh child starts, so a start error shows only its own run.
  void ResetRecentLog();

 private:
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<logger::Writer> file_writer_;
  std::string file_path_;
  std::shared_ptr<RecentLogLinesBuffer> recent_;  // null without a log file
};

}  // namespace brindell::runtime
