#include "envfix/progress.h"

#include "base/file.h"

#include "base/crypto.h"
#include "base/text/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace brindell::envfix {

namespace fs = std::filesystem;

namespace {

constexpr auto kMissingFileRetry = std::chrono::milliseconds(50);
constexpr auto kEndOfFileWait = std::chrono::milliseconds(80);
constexpr std::size_t kReadBuffer = 4096;

// Owns one descriptor shared by copies of a writer; a mutex keeps each line
// one write call even when several threads report at once.
struct SharedFd {
  explicit SharedFd(int f) : fd(f) {}
  ~SharedFd() {
    if (fd >= 0) ::close(fd);
  }
  std::mutex write_mu;  // guards writes on fd
  int fd;
};

std::string RandomName() { return base::HexEncode(base::RandomBytes(6)); }

// The folder of a file a root helper writes to must not be writable by
// anyone but the user who asked for the repair (or root).
base::Status CheckPrivateFolder(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return tl::unexpected(base::ErrnoError("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return base::Err("{} is not a folder", dir.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Err("folder {} is writable by other users", dir.string());
  }
  bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid() || st.st_uid == ::getuid();
  if (!owner_ok) {
    // An elevated helper started through pkexec acts for the user it names.
    if (const char* pk = std::getenv("PKEXEC_UID"); pk != nullptr) {
      owner_ok = std::to_string(st.st_uid) == pk;
    }
  }
  if (!owner_ok) return base::Err("folder {} belongs to another user", dir.string());
  return {};
}

// Opens path read-only without following a final link; must be a regular file.
base::Result<int> OpenForFollow(const fs::path& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      *missing = true;
      return -1;
    }
    return tl::unexpected(base::ErrnoError("open " + path.string(), e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err("open {}: not a regular file", path.string());
  }
  return fd;
}

// Hands the lines of one open file to on_line (see TailJSONLUntil).
base::Status ReadLinesFromFile(const base::Context& ctx, int fd, const TerminalTest& terminal,
                               const LineCallback& on_line, const ChildEnded& child_ended) {
  std::string pending;
  char buf[kReadBuffer];
  for (;;) {
    if (auto s = ctx.Err(); !s) return s;
    // Asked before reading: a child seen gone here cannot write more after
    // the read below reaches the end of the file.
    std::optional<std::string> ended;
    if (child_ended) ended = child_ended();
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::unexpected(base::ErrnoError("read", errno));
    }
    if (n == 0) {
      if (ended) return base::Err("repair process exited without a terminal status ({})", *ended);
      if (ctx.WaitFor(kEndOfFileWait)) return ctx.Err();
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view text(pending.data() + start, nl - start);
      auto parsed = base::ParseJSON(text);
      if (!parsed || !parsed->is_object()) continue;
      auto msg = parsed->find("message");
      if (msg == parsed->end() || !msg->is_string()) continue;
      std::string message = msg->get<std::string>();
      if (message.empty()) continue;
      base::Json data = nullptr;
      if (auto d = parsed->find("data"); d != parsed->end() && d->is_object()) data = *d;
      if (auto s = on_line(message, data); !s) return s;
      if (terminal && terminal(message)) return {};
    }
    pending.erase(0, start);
  }
}

}  // namespace

void to_json(base::Json& j, const Line& l) {
  j = base::Json::object();
  j["message"] = l.Message;
  if (l.Data.is_object() && !l.Data.empty()) j["data"] = l.Data;
}

base::Status WriteLine(const Writer& w, std::string_view message, const base::Json& data) {
  if (!w) return base::Err("no writer");
  // Built by hand so that "message" comes first whatever the encoder sorts.
  std::string bytes = "{\"message\":" + base::EncodeJSON(base::Json(std::string(message)));
  if (data.is_object() && !data.empty()) bytes += ",\"data\":" + base::EncodeJSON(data);
  bytes += "}\n";
  return w(bytes);
}

void WriteLines(const std::vector<Writer>& writers, std::string_view message, const base::Json& data) {
  for (const auto& w : writers) (void)WriteLine(w, message, data);
}

bool IsTerminalMessage(std::string_view message) {
  return message == "envfix.failed" || message == "envfix.complete" || message == "envfix.rebootRequired" ||
         message == "envfix.alreadySatisfied";
}

base::Status TailJSONLUntil(const base::Context& ctx, const fs::path& path, const TerminalTest& terminal,
                            const LineCallback& on_line) {
  return TailJSONLUntil(ctx, path, terminal, on_line, nullptr);
}

base::Status TailJSONLUntil(const base::Context& ctx, const fs::path& path, const TerminalTest& terminal,
                            const LineCallback& on_line, const ChildEnded& child_ended) {
  for (;;) {
    if (auto s = ctx.Err(); !s) return s;
    bool missing = false;
    std::optional<std::string> ended;
    if (child_ended) ended = child_ended();
    auto fd = OpenForFollow(path, &missing);
    if (!fd) return tl::unexpected(fd.error());
    if (!missing) {
      base::Status result = ReadLinesFromFile(ctx, *fd, terminal, on_line, child_ended);
      ::close(*fd);
      return result;
    }
    if (ended) return base::Err("repair process exited without a terminal status ({})", *ended);
    if (ctx.WaitFor(kMissingFileRetry)) return ctx.Err();
  }
}

base::Status TailJSONL(const base::Context& ctx, const fs::path& path, const LineCallback& on_line) {
  return TailJSONLUntil(ctx, path, IsTerminalMessage, on_line);
}

base::Result<Writer> OpenJSONLLog(const fs::path& path) {
  if (auto s = CheckPrivateFolder(path); !s) return tl::unexpected(s.error());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(base::ErrnoError("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err("open {}: not a regular file", path.string());
  }
  auto shared = std::make_shared<SharedFd>(fd);
  return Writer([shared](std::string_view bytes) -> base::Status {
    std::lock_guard lock(shared->write_mu);
    return base::WriteAll(shared->fd, bytes);
  });
}

base::Result<std::vector<Writer>> RepairWriters(const Writer& stdout_writer, const std::string& path) {
  std::vector<Writer> writers{stdout_writer};
  if (!path.empty()) {
    auto log = OpenJSONLLog(path);
    if (!log) return tl::unexpected(log.error());
    writers.push_back(std::move(*log));
  }
  return writers;
}

Writer StdoutWriter() {
  return [](std::string_view bytes) -> base::Status {
    static std::mutex stdout_mu;  // guards interleaving on standard output
    std::lock_guard lock(stdout_mu);
    std::fflush(stdout);
    return base::WriteAll(STDOUT_FILENO, bytes);
  };
}

base::Result<fs::path> MakePrivateTempDir(std::string_view prefix, const fs::path& parent) {
  fs::path base_dir = parent;
  if (base_dir.empty()) {
    std::error_code ec;
    base_dir = fs::temp_directory_path(ec);
    if (ec) return base::Err("temporary folder: {}", ec.message());
  }
  std::string templ = (base_dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return tl::unexpected(base::ErrnoError("mkdtemp " + templ, errno));
  // mkdtemp already gives 0700; said again in case the umask was odd.
  ::chmod(templ.c_str(), 0700);
  return fs::path(templ);
}

base::Result<fs::path> CreateEmptyTempFile(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p = dir / (std::string(prefix) + RandomName() + std::string(suffix));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return tl::unexpected(base::ErrnoError("create " + p.string(), errno));
  }
  return base::Err("create temporary file in {}: too many attempts", dir.string());
}

}  // namespace brindell::envfix
