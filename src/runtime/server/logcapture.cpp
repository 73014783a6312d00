/*
 * Turns a child server's raw output into log records and keeps them in a rotating file and a ring
 * in memory. PumpLogOutput reads the descriptor and feeds LogWriter, which cleans the text,
 * assembles lines and logs each one. RuntimeLog::Create builds a logger that fans out to the file
 * and the ring. LogWriter and the ring each hold an unfinished line between writes under a mutex
 * of their own, so LogWriter needs Close, or its destructor, after the last write to bring out the
 * final text.
 */
#include "runtime/server/logcapture.h"

#include "base/file.h"
#include "base/text/text.h"
#include "config/config.h"
#include "logger/handler.h"
#include "logger/rotating.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <source_location>
#include <utility>

namespace brindell::runtime {

namespace {

constexpr std::int64_t kDefaultMaxSizeMB = 100;
constexpr int kDefaultMaxBackups = 3;
constexpr int kDefaultMaxAgeDays = 30;
constexpr std::size_t kReadChunk = 64 * 1024;
// How often a blocked read looks at the context.
constexpr int kPollSliceMs = 100;

// Bytes a UTF-8 character starting with lead spans; 0 for a byte that starts none.
std::size_t SequenceLength(unsigned char lead) {
  // 0x80 to 0xBF only continue a character, and 0xC0, 0xC1 and anything above 0xF4 never occur in
  // valid UTF-8, so all of these fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// True iff s[i..] is the beginning of a character whose remaining bytes have
// not arrived yet.
bool IsIncompleteTail(std::string_view s, std::size_t i) {
  std::size_t need = SequenceLength(static_cast<unsigned char>(s[i]));
  // With E4 B8 at the end of the text, need is 3 and only 2 bytes are there, and B8 is a
  // continuation byte, so the result is true. E4 41 gives false, because 41 can never complete the
  // character.
  if (need == 0 || s.size() - i >= need) return false;
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80 || c > 0xBF) return false;
  }
  return true;
}

}  // namespace

std::string StripTerminalEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // For ESC [ 1 ; 3 1 m, j passes over "1;31" and stops at the final byte m, and i then jumps
      // behind it. Without a final byte the ESC is copied like any other character.
      std::size_t j = i + 2;
      auto in = [&](char lo, char hi) { return j < text.size() && text[j] >= lo && text[j] <= hi; };
      while (in('0', '9') || (j < text.size() && (text[j] == ';' || text[j] == '?'))) ++j;
      while (in(' ', '/')) ++j;
      if (in('@', '~')) {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

LogWriter::LogWriter(std::shared_ptr<logger::Logger> log, logger::Level level)
    : log_(std::move(log)), level_(level) {}

LogWriter::~LogWriter() { Close(); }

std::size_t LogWriter::Write(std::string_view data) {
  std::lock_guard lock(partial_mu_);
  WriteCleanedLocked(data);
  return data.size();
}

void LogWriter::Close() {
  std::lock_guard lock(partial_mu_);
  // The rest of the cut character can no longer come, so one U+FFFD stands for its bytes instead
  // of their vanishing.
  if (!carry_.empty()) {
    base::AppendRune(partial_, 0xFFFD);
    carry_.clear();
  }
  FlushLocked();
}

std::function<void(std::string_view)> LogWriter::Sink(std::shared_ptr<LogWriter> writer) {
  return [writer = std::move(writer)](std::string_view chunk) { writer->Write(chunk); };
}

void LogWriter::WriteCleanedLocked(std::string_view data) {
  // The bytes kept from the last write go in front, which makes the cut character whole again. If
  // it is still incomplete, the loop below stores it once more.
  std::string joined = carry_;
  joined.append(data);
  carry_.clear();
  // This must come before the loop, where a carriage return drops the pending text: "done\r\n"
  // would otherwise lose "done" just before its newline.
  std::string text = base::ReplaceAll(StripTerminalEscapes(joined), "\r\n", "\n");
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      FlushLocked();
      ++i;
    } else if (c == '\r') {
      // From "10%\r20%\n" only "20%" is logged.
      partial_.clear();
      ++i;
    } else if (partial_.size() >= kMaxPendingLine) {
      // i does not move, so the current character opens the next part. The size is tested before
      // appending, so a four-byte character added at 16383 bytes makes a part of 16387.
      FlushLocked();
    } else if (static_cast<unsigned char>(c) < 0x80) {
      partial_ += c;
      ++i;
    } else {
      std::size_t n = 0;
      char32_t r = base::DecodeRune(text, i, &n);
      // A genuine U+FFFD in the input takes three bytes, so n == 1 tells an undecodable byte apart
      // from it.
      if (r == 0xFFFD && n == 1 && IsIncompleteTail(text, i)) {
        // A character cut in two by the pipe: its rest comes with the next write.
        carry_ = text.substr(i);
        break;
      }
      if (r == 0xFFFD && n == 1) {
        base::AppendRune(partial_, 0xFFFD);
      } else {
        partial_.append(text, i, n);
      }
      i += n;
    }
  }
}

void LogWriter::FlushLocked() {
  // The line is copied out before the buffer is cleared. Lines of nothing but white space are
  // dropped.
  std::string line(base::TrimSpace(partial_));
  partial_.clear();
  // The line is the child's, not ours: no source position of this file.
  if (!line.empty() && log_) log_->Log(level_, line, {}, std::source_location{});
}

base::Status PumpLogOutput(const base::Context& ctx, int fd, LogWriter& writer) {
  std::string buf(kReadChunk, '\0');
  for (;;) {
    // Checked in every round, so while the child is silent a cancel is noticed after at most about
    // one poll slice.
    if (auto st = ctx.Err(); !st) {
      writer.Close();
      return st;
    }
    // revents is not looked at: poll also returns on a hang-up, and read then reports the end with
    // 0.
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kPollSliceMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      writer.Close();
      return base::Err(base::ErrnoError("read child output", errno));
    }
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      writer.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) {
      writer.Close();
      return base::Ok();
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    // Saved first, because Close may log a line and change errno.
    int err = errno;
    writer.Close();
    return base::Err(base::ErrnoError("read child output", err));
  }
}

// All slots exist from the start, so Write can assign to any index.
RecentLogLinesBuffer::RecentLogLinesBuffer() : buf_(kMaxLines) {}

base::Status RecentLogLinesBuffer::Write(std::string_view data) {
  std::lock_guard lock(ring_mu_);
  std::size_t start = 0;
  // Writing "ab\ncd" stores "ab" and keeps "cd" pending; a later "e\n" then stores "cde".
  for (std::size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', start)) {
    partial_.append(data.substr(start, nl - start));
    std::string_view line = base::TrimSpace(partial_);
    if (!line.empty()) {
      buf_[head_] = std::string(line);
      // head_ is the next slot to fill. Once the ring is full, that slot holds the oldest line,
      // which the next write replaces.
      head_ = (head_ + 1) % kMaxLines;
      if (count_ < kMaxLines) ++count_;
    }
    partial_.clear();
    start = nl + 1;
  }
  partial_.append(data.substr(start));
  return base::Ok();
}

std::vector<std::string> RecentLogLinesBuffer::SnapshotLines() const {
  std::lock_guard lock(ring_mu_);
  std::vector<std::string> out;
  out.reserve(count_);
  // With head_ 3 and count_ 3 this gives 0; with a full ring and head_ 3 it gives 3, the oldest
  // slot. Adding kMaxLines first keeps the unsigned subtraction from going below zero.
  std::size_t first = (kMaxLines + head_ - count_) % kMaxLines;
  for (std::size_t i = 0; i < count_; ++i) out.push_back(buf_[(first + i) % kMaxLines]);
  return out;
}

void RecentLogLinesBuffer::Reset() {
  std::lock_guard lock(ring_mu_);
  for (auto& s : buf_) s.clear();
  head_ = 0;
  count_ = 0;
  partial_.clear();
}

std::string SanitizeRuntimeLogFileBase(std::string_view name) {
  std::string out(base::TrimSpace(name));
  for (char& c : out) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

RuntimeLogFile CreateRuntimeLogWriter(std::string_view log_dir, std::string_view kind, std::string_view runtime_name,
                                      const config::LogConfig* log, const std::shared_ptr<logger::Logger>& fallback) {
  std::string_view root = base::TrimSpace(log_dir);
  if (root.empty()) return {std::make_shared<DiscardWriter>(), {}};

  std::filesystem::path folder = std::filesystem::path(root) / "runtimes" / std::string(kind);
  if (auto st = base::MakeDirs(folder, 0755); !st) {
    if (fallback) {
      fallback->Error("创建运行时日志目录失败", {{"path", folder.string()}, {"error", st.error().message()}});
    }
    return {std::make_shared<DiscardWriter>(), {}};
  }
  std::string file_base = SanitizeRuntimeLogFileBase(runtime_name);
  // A blank runtime name would otherwise give a file called just ".log".
  if (file_base.empty()) file_base = SanitizeRuntimeLogFileBase(kind);
  std::string path = (folder / (file_base + ".log")).string();

  logger::RotatingFileOptions options;
  options.filename = path;
  // Shifting by 20 turns megabytes into bytes: 100 becomes 104857600.
  options.max_size_bytes = kDefaultMaxSizeMB << 20;
  options.max_backups = kDefaultMaxBackups;
  options.max_age_days = kDefaultMaxAgeDays;
  options.compress = true;
  if (log) {
    // Zero or a negative setting keeps the default.
    if (log->MaxSize > 0) options.max_size_bytes = log->MaxSize << 20;
    if (log->MaxBackups > 0) options.max_backups = static_cast<int>(log->MaxBackups);
    if (log->MaxAge > 0) options.max_age_days = static_cast<int>(log->MaxAge);
    options.compress = log->Compress;
  }
  auto writer = std::make_shared<logger::RotatingFileWriter>(std::move(options));
  if (fallback) fallback->Info("运行时文件日志已就绪", {{"path", path}});
  return {std::move(writer), std::move(path)};
}

std::shared_ptr<RuntimeLog> RuntimeLog::Create(std::string_view log_dir, std::string_view kind,
                                               std::string_view runtime_name, const config::LogConfig* log,
                                               std::shared_ptr<logger::Logger> fallback,
                                               const RuntimeLoggerFunc& make_logger) {
  auto out = std::make_shared<RuntimeLog>();
  RuntimeLogFile file = CreateRuntimeLogWriter(log_dir, kind, runtime_name, log, fallback);
  out->file_writer_ = file.writer;
  out->file_path_ = file.path;
  // An empty path means that the writer discards, so the fallback logger is used below and no ring
  // is built.
  if (!file.path.empty()) {
    auto ring = std::make_shared<RecentLogLinesBuffer>();
    auto fan_out = std::make_shared<logger::MultiWriter>(std::vector<std::shared_ptr<logger::Writer>>{file.writer, ring});
    if (make_logger) {
      out->logger_ = make_logger(log, fan_out, file.path);
    } else {
      auto text = std::make_shared<logger::TextHandler>(fan_out, logger::HandlerOptions{});
      out->logger_ = std::make_shared<logger::Logger>(std::move(text));
    }
    // The ring is kept only when a logger was made, since otherwise nothing would write to it.
    if (out->logger_) out->recent_ = std::move(ring);
  }
  if (!out->logger_) out->logger_ = fallback ? std::move(fallback) : logger::ProcessLogger();
  return out;
}

std::vector<std::string> RuntimeLog::RecentRuntimeLogLines() const {
  if (!recent_) return {};
  return recent_->SnapshotLines();
}

std::string RuntimeLog::RecentRuntimeLogText() const { return base::Join(RecentRuntimeLogLines(), "\n"); }

void RuntimeLog::ResetRecentLog() {
  if (recent_) recent_->Reset();
}

}  // namespace brindell::runtime
