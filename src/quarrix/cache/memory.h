// The meta-search's result cache: answers kept in memory for a fixed
// lifetime. It is bounded in age (the lifetime) and in entries: when full,
// expired entries go first, then the ones closest to expiry.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "quarrix/search/search.h"

namespace brindell::quarrix::cache {

inline constexpr std::size_t kDefaultMaxEntries = 1024;

class Memory : public search::Cache {
 public:
  using Clock = std::chrono::system_clock;

  Memory(std::chrono::nanoseconds ttl, std::size_t max_entries, std::function<Clock::time_point()> now);

  // A copy with Cached set while now is not after its expiry; an expired
  // entry is removed and reported as a miss.
  std::optional<search::Response> Get(const std::string& key) override;
  // Stores value until now + ttl, replacing any entry for key.
  void Set(const std::string& key, const search::Response& value) override;

  std::size_t Size() const;

 private:
  struct entry {
    Clock::time_point expires;
    search::Response value;
  };

  const std::chrono::nanoseconds ttl_;
  const std::size_t max_entries_;
  const std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;  // guards items_
  std::map<std::string, entry> items_;
};

// An empty cache whose entries live for ttl; max_entries of 0 means
// kDefaultMaxEntries. now is the clock (the system clock when empty).
std::shared_ptr<Memory> NewMemory(std::chrono::nanoseconds ttl, std::size_t max_entries = 0,
                                  std::function<Memory::Clock::time_point()> now = {});

}  // namespace brindell::quarrix::cache
