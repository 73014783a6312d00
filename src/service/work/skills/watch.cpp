#include "service/work/skills/watch.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "net/client/url.h"

#include <algorithm>

namespace brindell::service::work::skills {

namespace fs = std::filesystem;

namespace {

bool IsIgnoredName(std::string_view name) {
  static const std::set<std::string, std::less<>> kIgnored = {
      ".cache", ".git", ".mypy_cache", ".pytest_cache", ".venv", "__pycache__", "build", "dist", "node_modules", "venv"};
  return kIgnored.count(base::TrimSpace(name)) > 0;
}

bool Below(const fs::path& path, const fs::path& root, fs::path* rel = nullptr) {
  fs::path r = path.lexically_relative(root);
  if (r.empty() || *r.begin() == "..") return false;
  if (rel) *rel = r;
  return true;
}

std::string Clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string NormalizeWatchPath(std::string_view value) {
  std::string s(base::TrimSpace(value));
  if (s.empty()) return "";
  if (s.find("://") != std::string::npos) {
    auto u = net::ParseURI(s);
    if (!u) return "";
    const std::string& host = u->host;
    if (base::ToLowerASCII(base::TrimSpace(u->scheme)) != "file" || !(host.empty() || host == "localhost")) {
      return "";
    }
    s = u->path;
    if (s.empty()) return "";
  }
  std::error_code ec;
  fs::path p = fs::absolute(s, ec);
  if (ec) p = s;
  fs::path resolved = fs::canonical(p, ec);
  if (!ec && !resolved.empty()) p = resolved;
  return Clean(p);
}

std::shared_ptr<WatchService> WatchService::New(std::shared_ptr<FileRepository> repo,
                                                const std::vector<std::string>& roots, WatchConfig cfg) {
  if (!repo) return nullptr;
  std::shared_ptr<WatchService> w(new WatchService(std::move(repo), std::move(cfg)));
  const std::string bundled = NormalizeWatchPath(w->cfg_.BundledRoot);
  for (const auto& r : roots) {
    std::string n = NormalizeWatchPath(r);
    if (n.empty() || (!w->cfg_.WatchBundled && !bundled.empty() && n == bundled)) continue;
    if (std::find(w->roots_.begin(), w->roots_.end(), n) == w->roots_.end()) w->roots_.push_back(std::move(n));
  }
  std::sort(w->roots_.begin(), w->roots_.end());
  if (!w->cfg_.Enabled || w->roots_.empty()) return w;
  auto watcher = platform::FileWatcher::New();
  if (!watcher) {
    w->SetError(watcher.error().message());
    logger::Warnf("skills watcher init failed: {}", watcher.error().message());
    return w;
  }
  w->watcher_ = std::move(*watcher);
  if (auto st = w->Align(); !st) {
    w->SetError(st.error().message());
    logger::Warnf("skills watcher sync failed: {}", st.error().message());
  }
  w->loop_ = std::jthread([raw = w.get()](std::stop_token stop) { raw->Loop(stop); });
  return w;
}

WatchService::~WatchService() { (void)Close(); }

void WatchService::SetError(const std::string& text) {
  std::unique_lock lock(state_mu_);
  last_error_ = text;
}

std::vector<std::string> WatchService::WantedFolders() const {
  std::vector<std::string> out;
  for (const auto& root : roots_) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
      out.push_back(root);
      fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        if (it->is_symlink(dec) || !it->is_directory(dec)) continue;
        if (IsIgnoredName(it->path().filename().string())) {
          it.disable_recursion_pending();
          continue;
        }
        out.push_back(it->path().string());
      }
      continue;
    }
    for (fs::path p = fs::path(root).parent_path();; p = p.parent_path()) {
      if (fs::is_directory(p, ec)) {
        out.push_back(Clean(p));
        break;
      }
      if (p == p.parent_path() || p.empty()) break;
    }
  }
  return out;
}

base::Status WatchService::Align() {
  std::unique_lock lock(watch_mu_);
  if (!watcher_) return base::Ok();
  const std::vector<std::string> wanted_list = WantedFolders();
  const std::set<std::string> wanted(wanted_list.begin(), wanted_list.end());
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (wanted.count(*it)) {
      ++it;
      continue;
    }
    if (auto st = watcher_->Remove(*it); !st) return st;
    it = watched_.erase(it);
  }
  for (const auto& dir : wanted) {
    if (watched_.count(dir)) continue;
    if (auto st = watcher_->Add(dir); !st) return st;
    watched_.insert(dir);
  }
  return base::Ok();
}

std::optional<std::string> WatchService::Relevant(const platform::FileWatchItem& ev) const {
  std::string s(base::TrimSpace(ev.path.string()));
  if (s.empty()) return std::nullopt;
  const std::string path = Clean(s);
  if (path.empty() || path == ".") return std::nullopt;
  // Only the elements below the root that holds the path count, so that a
  // root inside a folder named "build" still refreshes.
  fs::path tested = path;
  for (const auto& root : roots_) {
    fs::path rel;
    if (Below(path, root, &rel)) {
      tested = rel;
      break;
    }
  }
  for (const auto& el : tested) {
    if (IsIgnoredName(el.string())) return std::nullopt;
  }
  const fs::path p(path);
  if (p.filename() == "SKILL.md") return path;
  for (const auto& root : roots_) {
    if (path == root) return path;
    std::error_code ec;
    if (ev.created && Clean(p.parent_path()) == root && fs::is_directory(p, ec)) return path;
  }
  std::shared_lock lock(watch_mu_);
  for (fs::path a = p;; a = a.parent_path()) {
    if (watched_.count(a.string())) return path;
    if (a == a.parent_path() || a.empty()) break;
  }
  return std::nullopt;
}

void WatchService::Loop(const std::stop_token& stop) {
  const std::shared_ptr<const base::Clock> clock = cfg_.Clock ? cfg_.Clock : base::SteadyClock();
  // Another clock than the steady one (a test's) moves without waking the
  // notification wait, so its deadline is looked at again every few
  // milliseconds.
  const bool steady = clock == base::SteadyClock();
  constexpr std::chrono::milliseconds kOtherClockSlice{5};
  bool timer = false;  // a refresh is pending until deadline
  base::Clock::TimePoint deadline{};
  std::string pending;
  auto bump = [&](std::string path) {
    pending = std::move(path);
    {
      std::unique_lock lock(state_mu_);
      pending_change_ = pending;
    }
    deadline = clock->Now() + cfg_.Debounce;
    timer = true;
  };
  while (!stop.stop_requested()) {
    auto wait = timer ? std::chrono::ceil<std::chrono::milliseconds>(deadline - clock->Now())
                      : std::chrono::milliseconds(3600 * 1000);
    if (!steady && timer && wait > kOtherClockSlice) wait = kOtherClockSlice;
    std::optional<platform::FileWatchItem> item;
    if (wait.count() > 0) item = watcher_->Wait(wait);
    if (!item) {
      if (timer && clock->Now() >= deadline) {
        if (auto st = RunRefresh("watch", pending); !st) {
          logger::Warnf("skills watcher refresh failed: {}", st.error().message());
        }
        timer = false;
        pending.clear();
      }
      continue;
    }
    switch (item->kind) {
      case platform::FileWatchItem::Kind::kClosed:
        return;
      case platform::FileWatchItem::Kind::kWoken:
        continue;  // the stop check above decides
      case platform::FileWatchItem::Kind::kError:
        if (item->error) {
          SetError(item->error->message());
          logger::Warnf("skills watcher error: {}", item->error->message());
        }
        if (item->overflow) {
          // Changes were lost: count it as a change of every root.
          for (const auto& root : roots_) bump(root);
        }
        continue;
      case platform::FileWatchItem::Kind::kEvent:
        if (auto path = Relevant(*item)) bump(std::move(*path));
        continue;
    }
  }
}

base::Status WatchService::RunRefresh(const std::string& reason, const std::string& path) {
  if (!repo_) return base::Ok();
  std::lock_guard refresh(refresh_mu_);
  base::Status st = repo_->Refresh();
  if (st && cfg_.OnRefresh) st = cfg_.OnRefresh();
  if (st) st = Align();
  std::unique_lock lock(state_mu_);
  last_refresh_at_ = base::Time::Now();
  last_refresh_reason_ = std::string(base::TrimSpace(reason));
  last_changed_path_ = std::string(base::TrimSpace(path));
  if (path == pending_change_) pending_change_.clear();
  if (st) {
    last_error_.clear();
    ++generation_;
  } else {
    last_error_ = st.error().message();
  }
  return st;
}

base::Status WatchService::Refresh() { return RunRefresh("manual", ""); }

std::string WatchService::PendingChange() const {
  std::shared_lock lock(state_mu_);
  return pending_change_;
}

WatchStatus WatchService::Status() const {
  std::shared_lock lock(state_mu_);
  WatchStatus s;
  s.Enabled = cfg_.Enabled;
  s.WatchBundled = cfg_.WatchBundled;
  s.DebounceMS = cfg_.Debounce.count();
  s.Roots = roots_;
  s.Generation = generation_;
  s.LastRefreshAt = last_refresh_at_;
  s.LastRefreshReason = std::string(base::TrimSpace(last_refresh_reason_));
  s.LastChangedPath = std::string(base::TrimSpace(last_changed_path_));
  s.LastError = std::string(base::TrimSpace(last_error_));
  return s;
}

base::Status WatchService::Close() {
  if (loop_.joinable()) {
    loop_.request_stop();
    {
      std::shared_lock lock(watch_mu_);
      if (watcher_) watcher_->Wake();
    }
    loop_.join();
  }
  std::unique_lock lock(watch_mu_);
  base::Status st = base::Ok();
  if (watcher_) st = watcher_->Close();
  watcher_.reset();
  watched_.clear();
  return st;
}

}  // namespace brindell::service::work::skills
