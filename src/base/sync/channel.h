// Channel and Stream: pull channels between one producer thread and its
// readers. A Channel<T> of capacity N holds up to N items; capacity 0 is a
// hand-off, where Send returns only once a reader took the item. A Stream<T>
// owns the producer thread that feeds its channel: dropping the stream tells
// the producer the reader is gone, cancels its context and joins it, so an
// abandoned stream never leaves a thread behind or a producer blocked.
#pragma once

#include "base/sync/context.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace brindell::base {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room (or, for a hand-off, for a reader to take v); false when
  // ctx ends first, the channel is closed or the reader is gone. A hand-off
  // that fails takes its item back.
  bool Send(const Context& ctx, T v) {
    std::unique_lock lock(state_->mu);
    const auto& s = *state_;
    Wait(ctx, lock, [&] { return s.closed || s.reader_gone || s.items.size() < s.Room(); });
    if (s.closed || s.reader_gone || s.items.size() >= s.Room()) return false;
    state_->items.push_back(std::move(v));
    const std::uint64_t mine = ++state_->pushed;
    state_->changed.notify_all();
    if (s.capacity > 0) return true;
    Wait(ctx, lock, [&] { return s.taken >= mine || s.reader_gone; });
    if (s.taken >= mine) return true;
    // Taking the item back also takes back its count, or the next hand-off
    // would wait for one taken item too many.
    if (!s.items.empty() && s.pushed == mine) {
      state_->items.pop_back();
      --state_->pushed;
    }
    return false;
  }

  // Queues v when there is room now (a hand-off never has room); never waits.
  bool TrySend(T v) {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->reader_gone || state_->capacity == 0 ||
        state_->items.size() >= state_->capacity) {
      return false;
    }
    state_->items.push_back(std::move(v));
    ++state_->pushed;
    state_->changed.notify_all();
    return true;
  }

  // No more sends; readers still drain what is queued. Idempotent.
  void Close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->changed.notify_all();
  }

  // The reader is gone: queued items are dropped and every send, waiting or
  // later, fails. Idempotent.
  void Abandon() {
    std::lock_guard lock(state_->mu);
    state_->reader_gone = true;
    state_->items.clear();
    state_->changed.notify_all();
  }

  // The next item; nullopt once the channel is closed and drained, or when
  // ctx ends first.
  std::optional<T> Recv(const Context& ctx = Context()) {
    std::unique_lock lock(state_->mu);
    const auto& s = *state_;
    Wait(ctx, lock, [&] { return !s.items.empty() || s.closed || s.reader_gone; });
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    ++state_->taken;
    state_->changed.notify_all();
    return v;
  }

  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    // A hand-off still parks one item while it waits for the reader.
    std::size_t Room() const { return capacity == 0 ? 1 : capacity; }
    const std::size_t capacity;
    std::mutex mu;  // guards everything below
    std::condition_variable changed;
    std::deque<T> items;
    std::uint64_t pushed = 0;  // items ever queued
    std::uint64_t taken = 0;   // items ever received
    bool closed = false;
    bool reader_gone = false;
  };

  // Waits under lock until pred holds or ctx ends. The wake-up callback holds
  // the state, so it may run after this call has returned.
  template <typename Pred>
  void Wait(const Context& ctx, std::unique_lock<std::mutex>& lock, Pred pred) {
    if (pred() || ctx.Done()) return;
    lock.unlock();
    std::uint64_t id = ctx.OnDone([s = state_] {
      std::lock_guard l(s->mu);
      s->changed.notify_all();
    });
    lock.lock();
    state_->changed.wait(lock, [&] { return pred() || ctx.Done(); });
    if (id != 0) {
      lock.unlock();
      ctx.RemoveCallback(id);
      lock.lock();
    }
  }

  const std::shared_ptr<State> state_;
};

// The read end of a channel fed by a producer thread the stream owns.
template <typename T>
class Stream {
 public:
  using Producer = std::function<void(const Context& ctx, Channel<T>& out)>;

  Stream() = default;

  // An ended stream holding these items.
  static Stream Of(std::vector<T> items) {
    Stream s;
    s.channel_ = std::make_shared<Channel<T>>(items.size());
    for (auto& v : items) s.channel_->TrySend(std::move(v));
    s.channel_->Close();
    return s;
  }

  // Runs producer on a thread of its own, feeding a channel of capacity
  // items. The producer's context ends when ctx ends or the stream is
  // dropped; the stream ends when the producer returns.
  static Stream Start(const Context& ctx, std::size_t capacity, Producer producer) {
    Stream s;
    s.channel_ = std::make_shared<Channel<T>>(capacity);
    auto [child, cancel] = WithCancel(ctx);
    s.cancel_ = cancel;
    s.producer_ = std::jthread([ch = s.channel_, child = child, producer = std::move(producer)] {
      producer(child, *ch);
      ch->Close();
    });
    return s;
  }

  Stream(Stream&& o) noexcept = default;
  Stream& operator=(Stream&& o) noexcept {
    if (this != &o) {
      Release();
      channel_ = std::move(o.channel_);
      cancel_ = std::move(o.cancel_);
      producer_ = std::move(o.producer_);
    }
    return *this;
  }
  ~Stream() { Release(); }

  // The next item; nullopt once the stream has ended and is drained, or when
  // ctx ends first.
  std::optional<T> Recv(const Context& ctx = Context()) {
    return channel_ ? channel_->Recv(ctx) : std::nullopt;
  }
  // Every item up to the end of the stream (or until ctx ends).
  std::vector<T> Collect(const Context& ctx = Context()) {
    std::vector<T> out;
    while (auto v = Recv(ctx)) out.push_back(std::move(*v));
    return out;
  }

 private:
  void Release() {
    if (channel_) channel_->Abandon();
    cancel_();
    if (producer_.joinable()) producer_.join();
    channel_.reset();
  }

  std::shared_ptr<Channel<T>> channel_;
  CancelFunc cancel_;
  std::jthread producer_;
};

}  // namespace brindell::base
