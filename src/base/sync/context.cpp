#include "base/sync/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brindell::base {

const Error& ErrCanceled() {
  static const Error e("context canceled", std::string(kCanceledCode));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded", std::string(kDeadlineExceededCode));
  return e;
}

namespace {
void ForgetDeadline(std::uint64_t timer_id);
}  // namespace

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  // Value contexts share the cancellation of their nearest cancellable ancestor.
  bool cancellable = false;
  // Made by WithoutCancel: no deadline is inherited from above.
  bool detached = false;
  std::string key;
  std::any value;
  bool has_value = false;
  std::optional<Context::Clock::time_point> deadline;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;  // set by a CancelCauseFunc or inherited from the parent
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::atomic<std::uint64_t> parent_callback{0};  // our registration on the parent
  std::atomic<std::uint64_t> timer_id{0};  // our pending deadline, 0 when none

  // The state whose cancellation this context observes.
  ContextState* Signal() {
    ContextState* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }

  void Cancel(const Error& why, std::optional<Error> why_cause = std::nullopt) {
    std::map<std::uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      cause = std::move(why_cause);
      fns.swap(callbacks);
    }
    cv.notify_all();
    // An ended context needs no timer entry; long time-outs would otherwise pile up.
    if (std::uint64_t t = timer_id.exchange(0); t != 0) ForgetDeadline(t);
    for (auto& [id, fn] : fns) fn();
    // Leave the parent's list so long-lived parents do not collect dead children.
    if (parent_callback != 0) {
      if (ContextState* p = parent ? parent->Signal() : nullptr) p->Remove(parent_callback);
    }
  }

  std::uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        std::uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  bool Remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    return callbacks.erase(id) > 0;
  }
};

namespace {

// One thread fires every deadline, so a deadline never needs a thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // Registers s to end at when; returns the entry's id for Remove.
  std::uint64_t Add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
      id = next_id_++;
      by_id_.emplace(id, queue_.emplace(when, Entry{id, std::move(s)}));
    }
    cv_.notify_all();
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    queue_.erase(it->second);
    by_id_.erase(it);
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
    }
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<ContextState> state;
  };
  using Queue = std::multimap<Context::Clock::time_point, Entry>;

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.begin()->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, st, when, [&] { return !queue_.empty() && queue_.begin()->first < when; });
        continue;
      }
      auto weak = queue_.begin()->second.state;
      by_id_.erase(queue_.begin()->second.id);
      queue_.erase(queue_.begin());
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;  // guards queue_, by_id_, next_id_ and thread_ start
  std::condition_variable_any cv_;
  Queue queue_;
  std::unordered_map<std::uint64_t, Queue::iterator> by_id_;
  std::uint64_t next_id_ = 1;
  std::jthread thread_;
};

void ForgetDeadline(std::uint64_t timer_id) { DeadlineTimer::Get().Remove(timer_id); }

}  // namespace

Context::Context() = default;

namespace {

// The shared timer marks a context done a moment after its deadline, later
// still on a loaded machine; until then the clock says it is over.
bool DeadlinePassed(const Context& c) {
  auto d = c.Deadline();
  return d && Context::Clock::now() >= *d;
}

}  // namespace

bool Context::Done() const {
  ContextState* s = state_ ? state_->Signal() : nullptr;
  if (!s) return false;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return true;
  }
  return DeadlinePassed(*this);
}

Status Context::Err() const {
  ContextState* s = state_ ? state_->Signal() : nullptr;
  if (!s) return {};
  std::lock_guard lock(s->mu);
  if (!s->done) {
    if (DeadlinePassed(*this)) return tl::unexpected<Error>(ErrDeadlineExceeded());
    return {};
  }
  return tl::unexpected<Error>(*s->err);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  for (ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline) return s->deadline;
    if (s->detached) break;
  }
  return std::nullopt;
}

void Context::Wait() const {
  ContextState* s = state_ ? state_->Signal() : nullptr;
  if (!s) {
    // The background context never ends; waiting on it is a programming error
    // that would hang forever, which is what the caller asked for.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  ContextState* s = state_ ? state_->Signal() : nullptr;
  if (!s) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(s->mu);
  return s->cv.wait_until(lock, t, [&] { return s->done; });
}

const std::any* Context::Value(std::string_view key) const {
  for (ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

std::uint64_t Context::OnDone(std::function<void()> fn) const {
  ContextState* s = state_ ? state_->Signal() : nullptr;
  if (!s) return ~std::uint64_t{0};  // never runs; removal is a no-op
  return s->Add(std::move(fn));
}

bool Context::RemoveCallback(std::uint64_t id) const {
  ContextState* s = state_ ? state_->Signal() : nullptr;
  return s && id != 0 && s->Remove(id);
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->cancellable = true;
  if (ContextState* p = s->parent ? s->parent->Signal() : nullptr) {
    std::weak_ptr<ContextState> weak = s;
    // The parent's error travels down: a child of an expired context reports the deadline.
    s->parent_callback = p->Add([weak, p] {
      if (auto child = weak.lock()) {
        Error why = ErrCanceled();
        std::optional<Error> cause;
        {
          std::lock_guard lock(p->mu);
          if (p->err) why = *p->err;
          cause = p->cause;
        }
        child->Cancel(why, std::move(cause));
      }
    });
  }
  return {Context(s), CancelFunc(s)};
}

bool Unshared(const Context& ctx, const CancelFunc& cancel) {
  ContextState* s = ctx.state_.get();
  // Only the two halves hold it: no copy, no child (which holds its parent).
  // A weak reference (the parent's callback) locked meanwhile counts too.
  if (s == nullptr || s != cancel.state_.get() || ctx.state_.use_count() != 2) return false;
  // A deadline's timer holds it weakly and would end it.
  if (s->deadline || s->timer_id.load() != 0) return false;
  std::lock_guard lock(s->mu);
  return !s->done && s->callbacks.empty();
}

void CancelCauseFunc::operator()(const Error& cause) const {
  if (state_) state_->Cancel(ErrCanceled(), cause);
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  return {ctx, CancelCauseFunc(ctx.state_)};
}

Status Cause(const Context& ctx) {
  ContextState* s = ctx.state_ ? ctx.state_->Signal() : nullptr;
  if (!s) return {};
  std::lock_guard lock(s->mu);
  if (!s->done) return {};
  return tl::unexpected<Error>(s->cause ? *s->cause : *s->err);
}

Context WithoutCancel(const Context& parent) {
  // A cancellable state that nobody cancels and that is not registered on the
  // parent: cancellation stops here, values are still found above it.
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->cancellable = true;
  s->detached = true;
  return Context(s);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  auto [ctx, cancel] = WithCancel(parent);
  if (parent_deadline && *parent_deadline <= deadline) return {ctx, cancel};
  ctx.state_->deadline = deadline;
  if (deadline <= Context::Clock::now()) {
    ctx.state_->Cancel(ErrDeadlineExceeded());
  } else {
    ctx.state_->timer_id = DeadlineTimer::Get().Add(deadline, ctx.state_);
    // A cancel that raced the registration found no id to forget.
    if (ctx.Done()) {
      if (std::uint64_t t = ctx.state_->timer_id.exchange(0); t != 0) ForgetDeadline(t);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

namespace detail {
std::size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }
}  // namespace detail

Status SleepFor(const Context& ctx, Context::Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace brindell::base

