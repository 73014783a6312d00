/*
 * Keeps usage events in an append-only log and a bounded window in memory, and builds summaries
 * from that window. Recording and summarising first pass through ensureReady, which settles the
 * path and loads the file once. Record then writes to the file before memory, while GetSummary
 * copies the window and computes outside the lock. Where both locks are held, initMu_ is taken
 * before mu_; path() and Events() take mu_ alone and never start a load.
 */
#include "service/modelstats/service.h"

#include "base/file.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "net/http/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace brindell::service::modelstats {

namespace fs = std::filesystem;

namespace {

// Longest line the loader accepts; a longer one means the file is not ours.
constexpr std::size_t kMaxLineBytes = 2 << 20;

// Sole owner of a descriptor; copying is deleted because two owners would close the same number
// twice.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's failure.
  base::Status Close(std::string_view what) {
    int fd = fd_;
    // Cleared before the close, so the destructor does not close the number again even when this
    // close fails; by then it may belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return tl::unexpected(base::ErrnoError(what, errno));
    return base::Ok();
  }

 private:
  int fd_;
};

}  // namespace

Service::Service(std::string data_dir, std::shared_ptr<logger::Logger> log)
    : dataDir_(std::move(data_dir)), logger_(std::move(log)) {}

std::shared_ptr<Service> NewService(std::string data_dir, std::shared_ptr<logger::Logger> log) {
  return std::make_shared<Service>(std::move(data_dir), std::move(log));
}

base::Status Service::ServiceStartup(const base::Context& ctx, const ServiceOptions&) { return ensureReady(ctx); }

base::Status Service::ServiceShutdown(const base::Context& ctx) { return ctx.Err(); }

base::Status Service::ensureReady(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  // Concurrent first callers wait here while one of them loads, then find initialized_ set.
  std::lock_guard init(initMu_);
  if (initialized_) return base::Ok();
  if (!logger_) logger_ = logger::ProcessLogger();
  std::string dir = dataDir_;
  // Trimming serves this test only; a folder name with spaces around it is used as given.
  if (base::TrimSpace(dir).empty()) {
    auto home = config::UserHomeDir();
    if (!home) return tl::unexpected(home.error());
    dir = config::defaultDataDirForHome(*home);
  }
  {
    // path() may read path_ during start-up, hence the lock. The block must end before load, which
    // takes mu_ itself, and the mutex is not recursive.
    std::lock_guard lock(mu_);
    path_ = (fs::path(dir) / "model_stats" / "events.jsonl").string();
  }
  if (auto st = load(ctx); !st) return st;
  initialized_ = true;
  return base::Ok();
}

base::Status Service::load(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = path_;
  }
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // No file yet means an empty history; the first Record creates it.
    if (errno == ENOENT) return base::Ok();
    return tl::unexpected(base::ErrnoError("open " + path, errno));
  }

  // Filled apart from events_ and moved in at the end, so a load that fails midway leaves the held
  // events untouched.
  std::deque<std::shared_ptr<const Event>> loaded;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto event = DecodeEvent(line);
    if (!event) {
      logger_->Debug("skip invalid model stats event", {{"error", event.error().message()}});
      return;
    }
    loaded.push_back(std::make_shared<const Event>(sanitizeEvent(std::move(*event))));
    if (loaded.size() > kMaxEvents) loaded.pop_front();
  };

  std::string line;
  line.reserve(64 << 10);
  std::string chunk(64 << 10, '\0');
  bool pending = false;  // bytes of a last line without its line feed
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      std::size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      // Checked before appending, so the buffer never grows past 2,097,152 bytes; a line of
      // exactly that length passes. Unlike a line that does not decode, which is skipped, a longer
      // one fails the whole load.
      if (line.size() + piece.size() > kMaxLineBytes) {
        return base::Err("read {}: a line is longer than {} bytes", path, kMaxLineBytes);
      }
      line.append(piece);
      pending = true;
      // The rest of this chunk is the start of a line that the next read continues, so it stays in
      // the buffer.
      if (nl == std::string_view::npos) break;
      take(line);
      line.clear();
      pending = false;
      data.remove_prefix(nl + 1);
    }
  }
  // A last line without its line feed still counts as an event if it decodes.
  if (pending) take(line);

  std::lock_guard lock(mu_);
  events_ = std::move(loaded);
  return base::Ok();
}

base::Status Service::Record(const base::Context& ctx, const Event& event) {
  if (auto st = ctx.Err(); !st) return st;
  if (auto st = ensureReady(ctx); !st) return st;

  Event e = sanitizeEvent(event);
  if (e.RequestID.empty()) e.RequestID = NewRequestID();
  if (e.StartedAt.IsZero()) e.StartedAt = base::Time::Now();
  if (e.EndedAt.IsZero()) e.EndedAt = base::Time::Now();
  // Needs both times filled in above. A start at 10.000 s and an end at 11.7509 s give 1750 ms,
  // the fraction cut off; a given duration of 1 or more is kept.
  if (e.DurationMS < 1) {
    e.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(e.EndedAt.Sub(e.StartedAt)).count();
  }
  if (e.Status.empty()) e.Status = "succeeded";
  std::string line = EncodeEvent(e);
  line.push_back('\n');

  // Held from the folder check to the push, so lines from different threads cannot mix and memory
  // keeps the file's order.
  std::lock_guard lock(mu_);
  const fs::path path(path_);
  // Done for each event, so a folder removed while the process runs is made again.
  if (auto st = base::MakeDirs(path.parent_path(), 0755); !st) return st;
  FD fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return tl::unexpected(base::ErrnoError("open " + path_, errno));
  if (auto st = base::WriteAll(fd.get(), line); !st) return st;
  // Closed by hand because the destructor ignores a failed close, and the event must not enter
  // memory after one.
  if (auto st = fd.Close("close " + path_); !st) return st;
  events_.push_back(std::make_shared<const Event>(std::move(e)));
  while (events_.size() > kMaxEvents) events_.pop_front();
  return base::Ok();
}

base::Result<Summary> Service::GetSummary(const base::Context& ctx, const Query& query) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  if (auto st = ensureReady(ctx); !st) return tl::unexpected(st.error());
  const Query q = normalizeQuery(base::Time::Now(), query);
  std::vector<std::shared_ptr<const Event>> copy;
  {
    std::lock_guard lock(mu_);
    // Copies pointers, not events. The events are const and shared, so one dropped from the window
    // meanwhile stays valid for this summary.
    copy.assign(events_.begin(), events_.end());
  }
  return buildSummary(copy, q);
}

void Service::GetSummaryHTTP(net::ResponseWriter& w, const net::Request& r) {
  Query q;
  q.Range = r.Query("range");
  q.Model = r.Query("model");
  q.Runtime = r.Query("runtime");
  q.Capability = r.Query("capability");
  q.Entrypoint = r.Query("entrypoint");
  // A fresh context, so the summary is not tied to the request's own lifetime.
  auto summary = GetSummary(base::Context(), q);
  if (!summary) {
    net::WriteJSON(w, 500, {{"error", summary.error().message()}});
    return;
  }
  // Written in declaration order, as the panel's other records are.
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(ToJSON(*summary)));
}

std::string Service::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

std::vector<Event> Service::Events() const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  out.reserve(events_.size());
  for (const auto& e : events_) out.push_back(*e);
  return out;
}

}  // namespace brindell::service::modelstats
