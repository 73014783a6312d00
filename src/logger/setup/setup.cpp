/*
 * Builds the process logger from the configuration and runs two side logs, one for API payloads
 * and one for search audits. The init functions choose a file name, resolve the folder, join the
 * outputs for the build mode into one shared writer and install the logger with the message
 * mirror. The payload log is created on first use and rebuilt when its settings change. The audit
 * log is fed by the mirror and opens its file anew for each record. Separate mutexes guard the
 * shared setup, the payload logger and the audit appends.
 */
#include "logger/setup/setup.h"

#include "base/file.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "config/build_mode.h"
#include "config/config.h"
#include "config/paths.h"
#include "logger/broadcaster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace brindell::logger {

namespace {

// Used when the configured value is zero or negative, so leaving a limit unset does not mean
// unlimited.
constexpr std::int64_t kDefaultMaxSizeMB = 100;
constexpr int kDefaultMaxBackups = 3;
constexpr int kDefaultMaxAgeDays = 30;
// Files that hold user text (request bodies, search queries) and their folder.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;

std::mutex g_setup_mu;  // guards g_shared_writer and g_audit_path
std::shared_ptr<Writer> g_shared_writer;
std::string g_audit_path;

std::mutex g_payload_mu;  // guards the payload logger, its writer and key; serialises payload records
std::shared_ptr<Logger> g_payload_logger;
std::shared_ptr<RotatingFileWriter> g_payload_writer;
std::string g_payload_key;

std::mutex g_audit_mu;  // serialises appends to the search-audit file

struct Rotation {
  std::int64_t max_size_mb;
  int max_backups;
  int max_age_days;
  bool compress;
};

Rotation EffectiveRotation(const config::LogConfig& log) {
  return Rotation{log.MaxSize > 0 ? log.MaxSize : kDefaultMaxSizeMB,
                  log.MaxBackups > 0 ? static_cast<int>(log.MaxBackups) : kDefaultMaxBackups,
                  log.MaxAge > 0 ? static_cast<int>(log.MaxAge) : kDefaultMaxAgeDays, log.Compress};
}

RotatingFileOptions RotationOptions(std::string path, const Rotation& r) {
  RotatingFileOptions o;
  o.filename = std::move(path);
  // Megabytes to bytes: 100 << 20 is 104857600.
  o.max_size_bytes = r.max_size_mb << 20;
  o.max_backups = r.max_backups;
  o.max_age_days = r.max_age_days;
  o.compress = r.compress;
  return o;
}

// _Exit runs no destructors or exit handlers, so buffered stdio output has to be flushed by hand
// first.
[[noreturn]] void ExitWithStatus(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Removes group and other access from a folder of ours that holds user text.
// Shared places (sticky folders such as /tmp, other users' folders, the home
// folder itself) are left alone.
void TightenDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Skips folders of another user, sticky ones (mode 1777) and those already closed to others. A
  // 0755 folder of ours goes on and ends as 0700.
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0 || (st.st_mode & 077) == 0) return;
  if (const char* home = std::getenv("HOME"); home != nullptr && config::CleanPath(home) == config::CleanPath(dir)) {
    return;
  }
  (void)::chmod(dir.c_str(), st.st_mode & 07700);
}

// The mode given to MakeDirs is for folders it creates; TightenDir deals with one that was already
// there and more open.
base::Status MakePrivateDir(const std::string& dir) {
  if (auto s = base::MakeDirs(dir, kPrivateDirMode); !s) return s;
  TightenDir(dir);
  return base::Ok();
}

// "a/b/" gives "b", "/" stays "/", and an empty name stays empty, which InitLoggerWithComponentLog
// relies on to choose its default.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  std::size_t slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos || name.size() == 1 ? name : name.substr(slash + 1));
}

// The folder is required in prod, where failing to create it ends the process. In other modes
// logging goes on with stdout and the broadcaster.
void initLoggerWithLogFile(const config::LogConfig* log, std::string_view file_name) {
  config::LogConfig section;
  if (log != nullptr) {
    section = *log;
  } else {
    section.Level = "info";
  }
  const std::string dir = config::ResolveLogDir(&section);
  {
    std::lock_guard lock(g_setup_mu);
    // Set before the mirror is installed, so messages mirrored from this call on find the path of
    // the resolved folder.
    g_audit_path = config::JoinPath(dir, kSearchAuditLogFile);
  }
  SetMessageMirror(&MirrorSearchAudit);
  const std::string path = config::JoinPath(dir, BaseName(file_name));
  const bool prod = config::BuildMode() == "prod";

  std::vector<std::shared_ptr<Writer>> outputs;
  base::Status made = base::MakeDirs(dir, 0755);
  if (prod) {
    if (!made) {
      std::string line = fmt::format("Failed to create log directory: {}\n", made.error().message());
      (void)StdoutWriter()->Write(line);
      ExitWithStatus(1);
    }
    // In prod there is no stdout output, and the configured rotation applies.
    outputs = {std::make_shared<RotatingFileWriter>(RotationOptions(path, EffectiveRotation(section))),
               GetLogBroadcaster()};
  } else if (!made) {
    (void)StdoutWriter()->Write(fmt::format("Failed to create log directory: {}\n", made.error().message()));
    outputs = {StdoutWriter(), GetLogBroadcaster()};
  } else {
    // Outside prod the configured sizes, counts and ages are ignored, and copies are not
    // compressed.
    Rotation fixed{kDefaultMaxSizeMB, kDefaultMaxBackups, kDefaultMaxAgeDays, false};
    outputs = {StdoutWriter(), std::make_shared<RotatingFileWriter>(RotationOptions(path, fixed)),
               GetLogBroadcaster()};
  }

  auto shared = std::make_shared<MultiWriter>(std::move(outputs));
  {
    std::lock_guard lock(g_setup_mu);
    g_shared_writer = shared;
  }
  // Installed before the message below, so that line goes to the new outputs.
  SetProcessLogger(std::make_shared<Logger>(BuildHandler(&section, shared)));
  ProcessLogger()->Info("Logger initialized successfully with config");
}

}  // namespace

std::shared_ptr<Handler> BuildHandler(const config::LogConfig* log, std::shared_ptr<Writer> out) {
  HandlerOptions options;
  options.level = ParseLevel(log != nullptr ? std::string_view(log->Level) : std::string_view("info"));
  // JSON returns before add_source is set, so source positions are requested just for text output
  // in dev mode. An unset configuration means level info and text.
  if (log != nullptr && log->Format == "json") return std::make_shared<JSONHandler>(std::move(out), options);
  options.add_source = config::BuildMode() == "dev";
  return std::make_shared<TextHandler>(std::move(out), options);
}

void InitLoggerWithConfig(const config::LogConfig* log) { initLoggerWithLogFile(log, kDesktopLogFile); }

void InitLoggerWithComponentLog(const config::LogConfig* log, std::string_view name) {
  // " tools/api " becomes "api" and then "api.log". The ending is compared in lower case, so
  // "API.LOG" is kept as it is.
  std::string file = BaseName(base::TrimSpace(name));
  if (file.empty()) {
    file = std::string(kDesktopLogFile);
  } else if (!base::HasSuffix(base::ToLowerASCII(file), ".log")) {
    file += ".log";
  }
  initLoggerWithLogFile(log, file);
}

// Null until one of the init functions has run.
std::shared_ptr<Writer> SharedLogWriter() {
  std::lock_guard lock(g_setup_mu);
  return g_shared_writer;
}

std::string SearchAuditPath() {
  std::lock_guard lock(g_setup_mu);
  return g_audit_path;
}

void LogAPIPayload(const config::LogConfig* log, std::string_view msg, std::vector<Attr> attrs) {
  std::lock_guard lock(g_payload_mu);
  config::LogConfig section = log != nullptr ? *log : config::LogConfig{};
  const std::string dir = config::ResolveLogDir(&section);
  const Rotation rotation = EffectiveRotation(section);
  // The key holds the settings that shape the payload logger. While it is unchanged the open
  // writer is reused; a change in any of them builds a new one.
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}", dir, section.Format, rotation.max_size_mb, rotation.max_backups,
                                rotation.max_age_days, rotation.compress ? "true" : "false");
  if (!g_payload_logger || key != g_payload_key) {
    if (auto made = MakePrivateDir(dir); !made) {
      base::Error err = base::Wrap(made.error(), "create payload log directory: {}");
      // The record is dropped, but the old logger and key stay untouched, so the next call tries
      // the folder again.
      ProcessLogger()->Error("failed to initialize API payload log", {{"error", err.message()}});
      return;
    }
    RotatingFileOptions options = RotationOptions(config::JoinPath(dir, kPayloadLogFile), rotation);
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    auto writer = std::make_shared<RotatingFileWriter>(std::move(options));
    config::LogConfig payload_section = section;
    // Payload records are logged with Info, so a configured level of "error" would otherwise
    // filter them out. This is also why the level is not part of the key.
    payload_section.Level = "info";
    auto logger = std::make_shared<Logger>(BuildHandler(&payload_section, writer));
    // Others may still hold the old writer through its shared pointer, so it is closed here
    // explicitly and not left to its destructor.
    if (g_payload_writer) (void)g_payload_writer->Close();
    g_payload_logger = std::move(logger);
    g_payload_writer = std::move(writer);
    g_payload_key = std::move(key);
  }
  g_payload_logger->Info(msg, std::move(attrs));
}

std::shared_ptr<RotatingFileWriter> PayloadLogWriterForTesting() {
  std::lock_guard lock(g_payload_mu);
  return g_payload_writer;
}

std::shared_ptr<Logger> NewRuntimeFileLogger(const config::LogConfig* log, std::shared_ptr<Writer> out,
                                             std::string_view log_path) {
  // log_path is just tested for being blank; the records go to out, which the caller has already
  // set up.
  if (base::TrimSpace(log_path).empty() || !out) return nullptr;
  std::vector<std::shared_ptr<Writer>> outputs;
  if (config::BuildMode() != "prod") outputs.push_back(StdoutWriter());
  outputs.push_back(std::move(out));
  outputs.push_back(GetLogBroadcaster());
  return std::make_shared<Logger>(BuildHandler(log, std::make_shared<MultiWriter>(std::move(outputs))));
}

void MirrorSearchAudit(std::string_view level_name, std::string_view message) {
  // The mirror passes on printf-helper messages of any level, so those without the marker leave
  // here before any lock or file work.
  if (message.find(kSearchAuditMarker) == std::string_view::npos) return;
  std::string path = SearchAuditPath();
  // Covers messages that arrive before an init function has set the path.
  if (path.empty()) path = config::JoinPath(config::ResolveLogDir(nullptr), kSearchAuditLogFile);

  // Taken after SearchAuditPath has released g_setup_mu, so the two locks are never held together
  // here.
  std::lock_guard lock(g_audit_mu);
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && !MakePrivateDir(dir)) return;
  // Opening per record means a deleted or moved file is simply created again. If the folder or
  // file can't be opened, the record is dropped silently.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return;
  struct stat st {};
  // The mode given to open counts only for a new file, so an existing one that others can access
  // is tightened here.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, kPrivateFileMode);
  std::string line = fmt::format("time={} level={} msg={}\n", base::Time::Now().FormatRFC3339(), level_name,
                                 base::Quote(message));
  (void)FdWriter(fd).Write(line);
  ::close(fd);
}

}  // namespace brindell::logger
