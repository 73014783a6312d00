// KeyedMutex: one mutex per string key, for work that must not overlap on the
// same thing (an install folder, a skill environment, a cache entry, a
// session) while different things go ahead side by side. A key has an entry
// only while someone holds or waits for it, so the table never outgrows the
// callers in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::base {

class KeyedMutex {
 private:
  struct Entry {
    std::condition_variable free;  // signalled when the key is let go with waiters left
    std::size_t users = 0;         // the holder and the waiters
    bool held = false;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

 public:
  // Holds one key until it goes (or is moved from); move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }

    // Lets the key go early; later calls do nothing.
    void Unlock();

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, Entries::iterator entry) : owner_(owner), entry_(entry) {}

    KeyedMutex* owner_ = nullptr;  // null once let go
    Entries::iterator entry_;
  };

  KeyedMutex() = default;
  // Every Guard must be gone first.
  ~KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Waits, uninterrupted, until no one else holds key, then holds it.
  [[nodiscard]] Guard Lock(std::string_view key);
  // Holds key when no one holds or waits for it; nullopt otherwise.
  [[nodiscard]] std::optional<Guard> TryLock(std::string_view key);

  // Keys with an entry: held or waited for.
  std::size_t Size() const;
  // How many hold or wait for key: 0 when it has no entry.
  std::size_t Users(std::string_view key) const;

 private:
  void Release(Entries::iterator entry);

  mutable std::mutex mu_;  // guards entries_ and every Entry in it
  Entries entries_;
};

}  // namespace brindell::base
