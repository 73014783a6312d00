#include "utils/docread/pdf.h"

#include "base/text/number.h"
#include "base/text/text.h"
#include "utils/docread/pdf_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>


namespace brindell::utils::docread {

namespace {

// A page a reader sent no text for.
constexpr std::size_t kNoPage = static_cast<std::size_t>(-1);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory takes terabytes of address space.
constexpr bool kAddressSpaceLimits = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif
#else
constexpr bool kAddressSpaceLimits = true;
#endif

// The reader lies beside the program. A test or benchmark elsewhere in the
// build runs the one the build made, but only from inside that build: an
// installed program without its reader must not run whatever lies at a
// path of the machine it was built on.
base::Result<std::string> ReaderPath() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Err(base::ErrnoError("the PDF reader cannot be found: read /proc/self/exe", ec.value()));
  const auto beside = exe.parent_path() / kPdfReaderFile;
#if defined(BRINDELL_PDF_READER_BUILT) && defined(BRINDELL_BUILD_ROOT)
  if (::access(beside.c_str(), X_OK) != 0) {
    const auto root = std::filesystem::weakly_canonical(BRINDELL_BUILD_ROOT, ec);
    if (!ec && !root.empty() && std::mismatch(root.begin(), root.end(), exe.begin(), exe.end()).first == root.end()) {
      return std::string(BRINDELL_PDF_READER_BUILT);
    }
  }
#endif
  return beside.string();
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Forgets a context's callback when the call that left it returns.
struct CallbackRemover {
  const base::Context& ctx;
  std::uint64_t id;
  ~CallbackRemover() {
    if (id != 0) ctx.RemoveCallback(id);
  }
};

// How the reading of the reader's output ended.
enum class ReadEnd {
  kWhole,     // the reader closed its output
  kTooMuch,   // it wrote more than it may
  kTimedOut,  // the wall-time limit passed
  kCanceled,  // the caller's context ended
};

// Everything the reader writes, up to max bytes, until it closes its output,
// the deadline passes or wake (the end of the caller's context) is readable;
// the reader is killed unless it closed its output.
ReadEnd ReadOutput(int fd, int wake, pid_t pid, std::size_t max, std::chrono::steady_clock::time_point deadline,
                   std::string* out) {
  char buf[1 << 16];
  ReadEnd end = ReadEnd::kTimedOut;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (p[1].revents != 0) {
      end = ReadEnd::kCanceled;
      break;
    }
    if (ready == 0) continue;
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return ReadEnd::kWhole;
    if (r < 0 || out->size() + static_cast<std::size_t>(r) > max) {
      end = ReadEnd::kTooMuch;
      break;
    }
    out->append(buf, static_cast<std::size_t>(r));
  }
  ::kill(pid, SIGKILL);
  return end;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "an unknown status";
}

double CpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

base::Result<PdfDocument> PdfDocument::Read(const base::Context& ctx, int fd, std::size_t size,
                                            const PdfReadOptions& limits) {
  if (ctx.Done()) return base::WrapErr(ctx.Err().error(), "the PDF reader was not started: {}");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Err(base::ErrnoError("the PDF reader's pipe", errno));
  FdCloser out{pipe_fds[0]};
  FdCloser child_end{pipe_fds[1]};
  // The end of the caller's context wakes the reading through an event
  // file the callback shares: the callback may still be running on the
  // cancelling thread when this call returns.
  auto wake = std::make_shared<FdCloser>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) return base::Err(base::ErrnoError("the PDF reader's wake-up", errno));
  const CallbackRemover on_done{ctx, ctx.OnDone([wake] {
                                   const std::uint64_t one = 1;
                                   (void)!::write(wake->fd, &one, sizeof one);
                                 })};

  auto reader = ReaderPath();
  if (!reader) return tl::unexpected(reader.error());
  const std::string path = std::move(*reader);
  const std::size_t memory = kAddressSpaceLimits ? limits.memory_bytes + 2 * size : 0;
  const std::string text_arg = std::to_string(limits.text_bytes);
  const std::string memory_arg = std::to_string(memory);
  const std::string cpu_arg = std::to_string(std::max(1, limits.cpu_seconds));
  const std::string first_arg = std::to_string(std::max(1, limits.first_page));
  const std::string last_arg = std::to_string(std::max(0, limits.last_page));
  char* const argv[] = {const_cast<char*>(path.c_str()),       const_cast<char*>(text_arg.c_str()),
                        const_cast<char*>(memory_arg.c_str()), const_cast<char*>(cpu_arg.c_str()),
                        const_cast<char*>(first_arg.c_str()),  const_cast<char*>(last_arg.c_str()),
                        nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXCPU, SIGTERM, SIGINT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // The reader parses what may be a hostile file: it gets only what poppler
  // and its font lookup read, never the program's keys and tokens.
  std::vector<std::string> env_text;
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                           "XDG_DATA_DIRS", "FONTCONFIG_FILE", "FONTCONFIG_PATH"}) {
    if (const char* v = std::getenv(name); v != nullptr) env_text.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    return base::Err(base::ErrnoError(fmt::format("the PDF reader {} could not be started", path), spawned));
  }
  ::close(child_end.fd);
  child_end.fd = -1;

  // The text, its framing (a short line a page) and a margin; a reader that
  // writes more, or is still reading when its wall time has passed, is ended.
  const std::size_t max_output = limits.text_bytes + (std::size_t{16} << 20);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, limits.wall_seconds));
  std::string output;
  const ReadEnd end = ReadOutput(out.fd, wake->fd, pid, max_output, deadline, &output);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const bool whole = end == ReadEnd::kWhole;

  PdfDocument doc;
  std::size_t at = 0;
  auto line = [&]() -> std::optional<std::string_view> {
    const std::size_t nl = output.find('\n', at);
    if (nl == std::string::npos) return std::nullopt;
    std::string_view l(output.data() + at, nl - at);
    at = nl + 1;
    return l;
  };
  bool opened = false;
  bool ended = false;
  std::size_t received = 0;
  bool out_of_memory = false;
  while (!ended) {
    auto l = line();
    if (!l) break;
    if (!opened) {
      if (base::HasPrefix(*l, "E ")) return base::Err("{}", l->substr(2));
      int locked = 0;
      int pages = 0;
      if (std::sscanf(std::string(*l).c_str(), "D %d %d", &locked, &pages) != 2 || pages < 0) break;
      // The reader refuses such a document itself; this holds if it did not.
      if (pages > kMaxPdfPages) {
        return base::Err("the PDF has {} pages, more than the {} a document may have", pages, kMaxPdfPages);
      }
      doc.locked_ = locked != 0;
      doc.page_count_ = pages;
      doc.pages_.reserve(static_cast<std::size_t>(pages));
      opened = true;
      continue;
    }
    if (*l == "Z" || *l == "C") {
      ended = true;
      doc.cut_ = doc.cut_ || *l == "C";
    } else if (*l == "X") {
      doc.pages_.push_back({kNoPage, 0});
    } else if (*l == "M") {
      out_of_memory = true;
      break;
    } else if (base::HasPrefix(*l, "P ")) {
      const auto n = base::ParseInt<std::int64_t>(l->substr(2));
      if (!n || *n < 0 || static_cast<std::size_t>(*n) > output.size() - at) break;
      doc.pages_.push_back({at, static_cast<std::size_t>(*n)});
      at += static_cast<std::size_t>(*n);
      // The reader cuts the page that reaches the bound, the last one too.
      received += static_cast<std::size_t>(*n);
      if (received >= limits.text_bytes) doc.cut_ = true;
    } else {
      break;
    }
  }
  if (ended && whole) {
    doc.text_ = std::move(output);
    return doc;
  }

  // A reading cut short is refused whole: a summary of some of the pages
  // would pass for one of the document.
  const std::size_t page = doc.pages_.size() + 1;
  if (out_of_memory || (WIFEXITED(status) && WEXITSTATUS(status) == kPdfReaderOutOfMemory) ||
      (memory > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)) {
    return base::Err("page {} needs more than the {} MiB of memory a document may take to read", page,
                     memory >> 20);
  }
  if (end == ReadEnd::kCanceled) {
    return base::WrapErr(ctx.Err().error(), "the PDF reader was stopped at page {}: {}", page);
  }
  if (end == ReadEnd::kTimedOut) {
    return base::Err("page {} was still being read after the {} s a document may take to read", page,
                     std::max(1, limits.wall_seconds));
  }
  if (end == ReadEnd::kTooMuch) return base::Err("the PDF reader was stopped at page {}: it wrote too much", page);
  // The processor-time limit sends SIGXCPU, then SIGKILL at its hard limit;
  // a SIGKILL from anyone else comes before the reader has used its time.
  if (WIFSIGNALED(status) &&
      (WTERMSIG(status) == SIGXCPU ||
       (WTERMSIG(status) == SIGKILL && CpuSeconds(usage) >= std::max(1, limits.cpu_seconds)))) {
    return base::Err("page {} took more than the {} s of processor time a document may take to read", page,
                     limits.cpu_seconds);
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return base::Err("the PDF reader was ended by signal {}{} at page {}", WTERMSIG(status),
                     name != nullptr ? fmt::format(" (SIG{})", name) : "", page);
  }
  return base::Err("the PDF reader ended at page {} without finishing ({})", page, Describe(status));
}

base::Result<PdfDocument> PdfDocument::Open(const base::Context& ctx, const std::string& path,
                                            const PdfReadOptions& limits) {
  // Opened and examined here first, so that a missing or unreadable file
  // fails with the system's reason rather than poppler's guess.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError(fmt::format("open pdf: open {}", path), errno));
  FdCloser file{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Err(base::ErrnoError(fmt::format("stat pdf: stat {}", path), errno));
  auto doc = Read(ctx, fd, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0, limits);
  if (!doc) return base::WrapErr(doc.error(), "read pdf: {}");
  if (doc->Locked()) return base::Err("read pdf: the file is encrypted and needs a password");
  return doc;
}

base::Result<PdfDocument> PdfDocument::OpenBytes(const base::Context& ctx, std::string_view data,
                                                 const PdfReadOptions& limits) {
  // The reader takes the bytes from a file of memory, as it would a file.
  FdCloser mem{static_cast<int>(::memfd_create("pdf", MFD_CLOEXEC))};
  if (mem.fd < 0) return base::Err(base::ErrnoError("a memory file for the PDF", errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(mem.fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return base::Err(base::ErrnoError("a memory file for the PDF", errno));
    done += static_cast<std::size_t>(w);
  }
  if (::lseek(mem.fd, 0, SEEK_SET) != 0) return base::Err(base::ErrnoError("a memory file for the PDF", errno));
  return Read(ctx, mem.fd, data.size(), limits);
}

bool PdfDocument::Locked() const { return locked_; }

int PdfDocument::PageCount() const { return page_count_; }

bool PdfDocument::Cut() const { return cut_; }

std::optional<std::string> PdfDocument::RawPageText(int page) const {
  if (page < 1 || page > page_count_ || static_cast<std::size_t>(page) > pages_.size()) return std::nullopt;
  const auto& [at, size] = pages_[static_cast<std::size_t>(page) - 1];
  if (at == kNoPage) return std::nullopt;
  return text_.substr(at, size);
}

std::string PdfDocument::PageText(int page) const {
  auto raw = RawPageText(page);
  if (!raw) return "";
  // poppler may end lines with CRLF, close a page with a form feed and
  // its last block with an empty line: the page ends with one line end.
  std::string text = base::ReplaceAll(base::ReplaceAll(*raw, "\r\n", "\n"), "\f", "");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) text += '\n';
  return text;
}

}  // namespace brindell::utils::docread
