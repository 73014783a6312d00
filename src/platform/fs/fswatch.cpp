/*
 * Turns inotify's event stream into single items that a caller fetches with Wait. Add and Remove
 * keep a map from watch descriptor to folder; ReadEvents uses it to turn raw events into paths and
 * queues them in pending_, from which Wait takes one per call. Wake reaches a Wait through an
 * eventfd polled beside the inotify descriptor. One mutex guards this state, and Wait lets go of
 * it while it polls so that the other methods can run.
 */
#include "platform/fs/fswatch.h"

#include "base/text/text.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace brindell::platform {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR is no event: it makes adding a watch fail for anything that is not a folder.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

base::Error Errno(std::string_view op, const fs::path& p, int err) {
  return base::Error(fmt::format("{} {}: {}", op, base::Quote(p.string()), std::strerror(err)));
}

}  // namespace

base::Result<std::unique_ptr<FileWatcher>> FileWatcher::New() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Err("inotify_init1: {}", std::strerror(errno));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, as close may overwrite errno. No FileWatcher owns fd yet, so it has to be
    // closed by hand.
    int err = errno;
    ::close(fd);
    return base::Err("eventfd: {}", std::strerror(err));
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(fd, wake));
}

FileWatcher::~FileWatcher() { (void)Close(); }

base::Status FileWatcher::Add(const fs::path& dir) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Err("watch {}: file watcher is closed", base::Quote(dir.string()));
  int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) {
    int err = errno;
    if (err == ENOSPC) {
      return base::Err("watch {}: the inotify watch limit is reached (fs.inotify.max_user_watches)",
                       base::Quote(dir.string()));
    }
    return tl::unexpected(Errno("watch", dir, err));
  }
  // inotify returns the same descriptor for a folder that is already watched, so adding it again
  // under another path replaces the path reported from then on.
  dirs_[wd] = dir;
  return base::Ok();
}

base::Status FileWatcher::Remove(const fs::path& dir) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    // Compares paths as they were given to Add; another spelling of the same folder does not match
    // and leaves its watch in place.
    if (it->second != dir) continue;
    const int wd = it->first;
    // With the entry gone, events of this watch still waiting in the kernel, its IN_IGNORED among
    // them, are skipped by ReadEvents. Items already in pending_ are still handed out.
    dirs_.erase(it);
    if (inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) return tl::unexpected(Errno("unwatch", dir, errno));
    return base::Ok();
  }
  return base::Ok();  // its watch already went with the folder
}

// Must be called with mu_ held, as it changes dirs_ and pending_. It reads until the non-blocking
// descriptor reports EAGAIN.
void FileWatcher::ReadEvents() {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        pending_.push_back({.kind = FileWatchItem::Kind::kError,
                            .error = base::Error(fmt::format("read inotify: {}", std::strerror(errno)))});
      }
      return;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Records vary in length: a 16-byte header with len 16 moves p on by 32 bytes. len counts
      // the NUL padding after the name too.
      p += sizeof(inotify_event) + ev->len;
      // Tested before the lookup because an overflow record carries watch descriptor -1, which has
      // no entry in dirs_ and would be dropped unseen.
      if (ev->mask & IN_Q_OVERFLOW) {
        pending_.push_back({.kind = FileWatchItem::Kind::kError,
                            .error = base::Error("inotify event queue overflowed; changes were lost"),
                            .overflow = true});
        continue;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      fs::path path = it->second;
      if (ev->mask & IN_IGNORED) {  // the folder and its watch are gone
        dirs_.erase(it);
        continue;
      }
      // Events about the watched folder itself carry no name and keep the folder's own path.
      if (ev->len > 0 && ev->name[0] != '\0') path /= ev->name;
      pending_.push_back({.path = std::move(path), .created = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0});
    }
  }
}

std::optional<FileWatchItem> FileWatcher::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return FileWatchItem{.kind = FileWatchItem::Kind::kClosed};
      // Queued items go out before the descriptors are polled, so a Wake is reported once pending_
      // is empty.
      if (!pending_.empty()) {
        FileWatchItem item = std::move(pending_.front());
        pending_.pop_front();
        return item;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The cast cuts off fractions: with 0.4 ms left it gives 0, and the added 1 makes poll sleep
    // instead of spinning. It also gives a zero timeout one short poll. The cap keeps the value
    // within int, and the loop goes on if more time remains.
    int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (r < 0 && errno != EINTR) return FileWatchItem{.kind = FileWatchItem::Kind::kClosed};
    if (r <= 0) continue;
    std::lock_guard lock(mu_);
    // Checked again because Close may have run while the lock was free, and the descriptors must
    // not be read after that.
    if (closed_) return FileWatchItem{.kind = FileWatchItem::Kind::kClosed};
    if (fds[1].revents & POLLIN) {
      // Reading sets the eventfd's counter back to zero, so several Wake calls before this point
      // give one kWoken. Folder events that arrived as well stay in the kernel for the next Wait.
      std::uint64_t v = 0;
      (void)!::read(wake_fd_, &v, sizeof v);
      return FileWatchItem{.kind = FileWatchItem::Kind::kWoken};
    }
    // The next round hands out the first item, or polls again if all the events read belonged to
    // removed watches.
    if (fds[0].revents & POLLIN) ReadEvents();
  }
}

void FileWatcher::Wake() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

base::Status FileWatcher::Close() {
  std::lock_guard lock(mu_);
  // Makes a second call harmless, such as the destructor's after an explicit Close; closing the
  // same numbers twice could hit descriptors opened since.
  if (closed_) return base::Ok();
  closed_ = true;
  dirs_.clear();
  pending_.clear();
  int err = ::close(fd_) != 0 ? errno : 0;
  ::close(wake_fd_);
  if (err != 0) return base::Err("close inotify: {}", std::strerror(err));
  return base::Ok();
}

}  // namespace brindell::platform
