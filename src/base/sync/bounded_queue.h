// BoundedQueue: a FIFO of at most capacity items between producers that must
// never wait (the event bus, the log broadcaster) and consumers that block.
// A full queue refuses the item; Close() stops further pushes but lets the
// consumers drain what is queued. All members are safe from any thread.
#pragma once

#include "base/sync/context.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brindell::base {

template <typename T>
class BoundedQueue {
 public:
  // A queue of capacity items; 0 means 1.
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), state_(std::make_shared<State>()) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends v unless the queue is full or closed; true iff appended. Never blocks.
  bool TryPush(const T& v) { return TryEmplace(v); }
  bool TryPush(T&& v) { return TryEmplace(std::move(v)); }
  // As TryPush, building the item in place only when there is room.
  template <typename... Args>
  bool TryEmplace(Args&&... args) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed || state_->items.size() >= capacity_) return false;
      state_->items.emplace_back(std::forward<Args>(args)...);
    }
    state_->ready.notify_one();
    return true;
  }

  // Refuses every later push and wakes every waiting receiver. Idempotent.
  void Close() {
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->ready.notify_all();
  }

  // Blocks until an item is available; nullopt once the queue is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(state_->mu);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->closed; });
    return PopLocked();
  }
  // As Receive, but also nullopt when timeout passes first.
  std::optional<T> ReceiveFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(state_->mu);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->closed; });
    return PopLocked();
  }
  // As Receive, but also nullopt when ctx ends first (an item already queued
  // is still handed out).
  std::optional<T> Receive(const Context& ctx) {
    // The callback holds the state, not the queue, so it may run after this
    // call has returned; it takes the lock so a receiver between its check
    // and its wait cannot miss the wake-up.
    std::uint64_t id = ctx.OnDone([state = state_] {
      std::lock_guard lock(state->mu);
      state->ready.notify_all();
    });
    std::optional<T> out;
    {
      std::unique_lock lock(state_->mu);
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->closed || ctx.Done(); });
      out = PopLocked();
    }
    if (id != 0) ctx.RemoveCallback(id);
    return out;
  }
  // The next item if one is queued, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(state_->mu);
    return PopLocked();
  }

  // True iff Close has been called (items may still be queued).
  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  std::size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  struct State {
    std::mutex mu;  // guards items and closed
    std::condition_variable ready;
    std::deque<T> items;
    bool closed = false;
  };

  std::optional<T> PopLocked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    return v;
  }

  const std::size_t capacity_;
  const std::shared_ptr<State> state_;
};

}  // namespace brindell::base
