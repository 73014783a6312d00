#include "app/log_writer.h"

#include "base/file.h"
#include "base/text/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace brindell::app {

namespace fs = std::filesystem;

namespace {

base::Error ErrnoError(const std::string& what) { return base::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Opens path for writing with mode 0644, appending or truncating.
std::FILE* OpenLog(const std::string& path, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, append ? "a" : "w");
  if (f == nullptr) ::close(fd);
  return f;
}

}  // namespace

AppLogWriter::~AppLogWriter() {
  if (logFile_ != nullptr) std::fclose(logFile_);
}

std::string AppLogWriter::filePath() const { return (fs::path(logDir_) / "apps" / appName_ / (appName_ + ".log")).string(); }

base::Result<std::shared_ptr<AppLogWriter>> NewAppLogWriter(const std::string& log_dir, const std::string& app_name) {
  std::shared_ptr<AppLogWriter> w(new AppLogWriter());
  w->logDir_ = log_dir;
  w->appName_ = app_name;
  fs::path dir = fs::path(log_dir) / "apps" / app_name;
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    return tl::unexpected(base::Wrap(st.error(), "failed to create app log directory: {}"));
  }
  w->logFile_ = OpenLog(w->filePath(), true);
  if (w->logFile_ == nullptr) {
    return tl::unexpected(base::Wrap(ErrnoError("open " + w->filePath()), "failed to open log file: {}"));
  }
  return w;
}

base::Status AppLogWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (logFile_ != nullptr) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), logFile_) != bytes.size() || std::fflush(logFile_) != 0) {
      return tl::unexpected(ErrnoError("write " + filePath()));
    }
  }
  ingestLocked(bytes);
  return base::Ok();
}

void AppLogWriter::Ingest(std::string_view bytes) {
  std::lock_guard lock(mu_);
  ingestLocked(bytes);
}

void AppLogWriter::ingestLocked(std::string_view bytes) {
  partial_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line = base::TrimSpace(std::string_view(partial_).substr(start, nl - start));
    if (line.empty()) continue;
    ringBuffer_[bufferPos_].assign(line);
    bufferPos_ = (bufferPos_ + 1) % kLogRingLines;
    if (bufferPos_ == 0) bufferFull_ = true;
  }
  partial_.erase(0, start);
}

std::vector<std::string> AppLogWriter::RecentLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (bufferFull_) {
    out.reserve(kLogRingLines);
    for (std::size_t i = 0; i < kLogRingLines; ++i) out.push_back(ringBuffer_[(bufferPos_ + i) % kLogRingLines]);
  } else {
    out.assign(ringBuffer_.begin(), ringBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferPos_));
  }
  return out;
}

std::string AppLogWriter::GetLogFilePath() const {
  std::lock_guard lock(mu_);
  return logFile_ != nullptr ? filePath() : std::string();
}

base::Status AppLogWriter::RotateLog() {
  std::lock_guard lock(mu_);
  if (logFile_ != nullptr) {
    std::fclose(logFile_);
    logFile_ = nullptr;
  }
  std::string path = filePath();
  std::string prev = (fs::path(logDir_) / "apps" / appName_ / (appName_ + "-prev.log")).string();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    fs::remove(prev, ec);
    fs::rename(path, prev, ec);
  }
  for (auto& s : ringBuffer_) s.clear();
  bufferPos_ = 0;
  bufferFull_ = false;
  partial_.clear();
  logFile_ = OpenLog(path, false);
  if (logFile_ == nullptr) return tl::unexpected(base::Wrap(ErrnoError("open " + path), "failed to create new log file: {}"));
  return base::Ok();
}

base::Status AppLogWriter::Close() {
  std::lock_guard lock(mu_);
  if (logFile_ == nullptr) return base::Ok();
  int rc = std::fclose(logFile_);
  logFile_ = nullptr;
  if (rc != 0) return tl::unexpected(ErrnoError("close " + filePath()));
  return base::Ok();
}

}  // namespace brindell::app
