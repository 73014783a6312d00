/*
 * Lock and TryLock find or create the key's map entry under mu_ and return a Guard carrying an
 * iterator to it. Guard's Unlock hands that iterator to Release, which either erases the entry or
 * wakes one waiter. The iterator stays good in between because std::map nodes do not move and an
 * entry is erased only when its users count drops to zero.
 */
#include "base/sync/keyed_mutex.h"

#include <utility>

namespace brindell::base {

KeyedMutex::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

KeyedMutex::Guard& KeyedMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Unlock();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

void KeyedMutex::Guard::Unlock() {
  if (KeyedMutex* owner = std::exchange(owner_, nullptr)) owner->Release(entry_);
}

KeyedMutex::Guard KeyedMutex::Lock(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.try_emplace(std::string(key)).first;
  Entry& entry = it->second;
  // Counted before the wait, which unlocks mu_; otherwise Release could erase the entry whose
  // condition variable this thread sleeps on.
  ++entry.users;
  entry.free.wait(lock, [&entry] { return !entry.held; });
  entry.held = true;
  return Guard(this, it);
}

std::optional<KeyedMutex::Guard> KeyedMutex::TryLock(std::string_view key) {
  std::lock_guard lock(mu_);
  // An entry with held false still has a woken waiter on its way, so its mere presence refuses the
  // key.
  if (entries_.find(key) != entries_.end()) return std::nullopt;
  auto it = entries_.try_emplace(std::string(key)).first;
  it->second.users = 1;
  it->second.held = true;
  return Guard(this, it);
}

void KeyedMutex::Release(Entries::iterator it) {
  std::lock_guard lock(mu_);
  Entry& entry = it->second;
  entry.held = false;
  // The last user takes the entry with it; otherwise one waiter takes over.
  if (--entry.users == 0) {
    entries_.erase(it);
  } else {
    entry.free.notify_one();
  }
}

std::size_t KeyedMutex::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t KeyedMutex::Users(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.users;
}

}  // namespace brindell::base
