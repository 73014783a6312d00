// SenderCache: what the gateway remembers of each WeChat sender (the last
// context token of the bot client, the typing ticket of the replies). Anyone
// may write to a bot, so the cache keeps only recent senders: an entry lives
// at most max_age from its last Put, and past max_entries the oldest goes.
// Not synchronised: its owner's lock guards it.
#pragma once

#include "base/sync/clock.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace brindell::service::gateway::ilink {

struct SenderCacheLimits {
  std::size_t max_entries = 1024;
  std::chrono::steady_clock::duration max_age = std::chrono::hours(24);
};

template <class V>
class SenderCache {
 public:
  // clock null: the steady clock. A zero max_entries keeps one entry.
  explicit SenderCache(SenderCacheLimits limits = {}, std::shared_ptr<const base::Clock> clock = nullptr)
      : limits_(limits), clock_(clock ? std::move(clock) : base::SteadyClock()) {
    if (limits_.max_entries == 0) limits_.max_entries = 1;
  }

  // The value last put under key, unless it has aged out (then it is dropped).
  std::optional<V> Get(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (Expired(*it->second, clock_->Now())) {
      entries_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    return it->second->value;
  }

  // Stores value under key as the newest entry, then drops the entries that
  // have aged out and, past the count, the oldest.
  void Put(const std::string& key, V value) {
    const base::Clock::TimePoint now = clock_->Now();
    if (auto it = index_.find(key); it != index_.end()) {
      entries_.erase(it->second);
      index_.erase(it);
    }
    entries_.push_back(Entry{key, std::move(value), now});
    index_[key] = std::prev(entries_.end());
    // Entries are in the order of their Put: the aged ones are at the front.
    while (!entries_.empty() && (entries_.size() > limits_.max_entries || Expired(entries_.front(), now))) {
      index_.erase(entries_.front().key);
      entries_.pop_front();
    }
  }

  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    V value;
    base::Clock::TimePoint put_at;
  };

  bool Expired(const Entry& e, base::Clock::TimePoint now) const { return now - e.put_at > limits_.max_age; }

  SenderCacheLimits limits_;
  std::shared_ptr<const base::Clock> clock_;
  std::list<Entry> entries_;  // oldest first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace brindell::service::gateway::ilink
