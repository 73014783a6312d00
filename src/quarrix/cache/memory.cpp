#include "quarrix/cache/memory.h"

#include <mutex>

namespace brindell::quarrix::cache {

Memory::Memory(std::chrono::nanoseconds ttl, std::size_t max_entries, std::function<Clock::time_point()> now)
    : ttl_(ttl), max_entries_(max_entries), now_(std::move(now)) {}

std::shared_ptr<Memory> NewMemory(std::chrono::nanoseconds ttl, std::size_t max_entries,
                                  std::function<Memory::Clock::time_point()> now) {
  if (max_entries == 0) max_entries = kDefaultMaxEntries;
  if (!now) now = [] { return Memory::Clock::now(); };
  return std::make_shared<Memory>(ttl, max_entries, std::move(now));
}

std::optional<search::Response> Memory::Get(const std::string& key) {
  {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    if (!(now_() > it->second.expires)) {
      search::Response copy = it->second.value;
      copy.Cached = true;
      return copy;
    }
  }
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  // Another caller may have stored a fresh answer in between.
  if (it != items_.end() && now_() > it->second.expires) items_.erase(it);
  return std::nullopt;
}

void Memory::Set(const std::string& key, const search::Response& value) {
  std::unique_lock lock(mu_);
  const auto now = now_();
  if (items_.size() >= max_entries_ && items_.find(key) == items_.end()) {
    for (auto it = items_.begin(); it != items_.end();) {
      it = now > it->second.expires ? items_.erase(it) : std::next(it);
    }
    while (items_.size() >= max_entries_) {
      auto soonest = items_.begin();
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->second.expires < soonest->second.expires) soonest = it;
      }
      items_.erase(soonest);
    }
  }
  items_.insert_or_assign(key, entry{now + std::chrono::duration_cast<Clock::duration>(ttl_), value});
}

std::size_t Memory::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

}  // namespace brindell::quarrix::cache
