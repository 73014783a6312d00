// Context: cancellation, deadlines and request-scoped values for blocking work.
// A Context is a cheap shared handle. Children derived from it end when it
// ends; cancelling a child never touches its parent. Every blocking call that
// can take long takes a Context and returns when it ends.
#pragma once

#include "base/error/error.h"

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brindell::base {

// Codes of the two ways a context ends.
inline constexpr std::string_view kCanceledCode = "context_canceled";
inline constexpr std::string_view kDeadlineExceededCode = "context_deadline_exceeded";

// The errors a finished context reports: "context canceled", "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

struct ContextState;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, has no values.
  Context();

  // True iff the context has been cancelled or its deadline has passed.
  bool Done() const;
  // Why the context ended; an ok status while it is still live.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends. Returns immediately when it already has.
  void Wait() const;
  // Blocks until the context ends or d passes; true iff the context ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // The value stored under key here or in an ancestor, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs fn once when the context ends (at once, on this thread, if it has).
  // fn runs on the cancelling thread and must not block. Returns an id for
  // RemoveCallback; 0 when fn already ran.
  std::uint64_t OnDone(std::function<void()> fn) const;
  // Forgets a callback that has not run; true iff it was still registered.
  bool RemoveCallback(std::uint64_t id) const;

 private:
  friend class CancelFunc;
  friend class CancelCauseFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend bool Unshared(const Context&, const class CancelFunc&);
  friend std::pair<Context, class CancelCauseFunc> WithCancelCause(const Context&);
  friend Context WithoutCancel(const Context&);
  friend Status Cause(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, std::string, std::any);
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;  // null for the background context
};

// Ends the context it came with (and all its children). Safe to call many times
// and from any thread. Destroying it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend bool Unshared(const Context&, const CancelFunc&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// True when ctx and cancel are the two halves of one WithCancel context that
// has not ended, that nothing else refers to and on which no callback or
// child waits: nobody can tell it from a fresh WithCancel of the same parent,
// so it may serve again instead (a server's next request on a connection).
bool Unshared(const Context& ctx, const CancelFunc& cancel);

// Ends its context like CancelFunc, recording cause as the reason: Err()
// still says "context canceled", Cause() gives cause. Only the first call
// (or the first end from an ancestor) counts.
class CancelCauseFunc {
 public:
  CancelCauseFunc() = default;
  void operator()(const Error& cause) const;

 private:
  friend std::pair<Context, CancelCauseFunc> WithCancelCause(const Context&);
  explicit CancelCauseFunc(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// Why ctx ended: the cause given to the CancelCauseFunc of it or of an
// ancestor, else Err(); an ok status while ctx is live.
Status Cause(const Context& ctx);
// A context with parent's values that never ends and has no deadline, for
// work that must outlive the request that started it.
Context WithoutCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);

namespace detail {
// Deadlines still waiting in the shared timer (for tests).
std::size_t PendingDeadlines();
}  // namespace detail

// Sleeps for d unless ctx ends first; returns ctx's error in that case.
Status SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace brindell::base
