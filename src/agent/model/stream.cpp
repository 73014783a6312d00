#include "agent/model/model.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace brindell::agent::model {

struct ResponseStream::State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::mutex mu;  // guards items, ended and reader_gone
  std::condition_variable changed;
  std::deque<Response> items;
  bool ended = false;        // the producer has finished
  bool reader_gone = false;  // the stream was dropped

  void Notify() {
    std::lock_guard lock(mu);
    changed.notify_all();
  }
};

namespace {

// Runs wait under lock, woken also when ctx ends. The callback holds the
// state so it may outlive the wait.
template <typename Pred>
void WaitWithContext(const std::shared_ptr<ResponseStream::State>& s, const base::Context& ctx,
                     std::unique_lock<std::mutex>& lock, Pred pred) {
  if (pred() || ctx.Done()) return;
  lock.unlock();
  std::uint64_t id = ctx.OnDone([s] { s->Notify(); });
  lock.lock();
  s->changed.wait(lock, [&] { return pred() || ctx.Done(); });
  if (id != 0) {
    lock.unlock();
    ctx.RemoveCallback(id);
    lock.lock();
  }
}

}  // namespace

bool ResponseStream::Sender::Send(const base::Context& ctx, Response r) {
  std::unique_lock lock(state_->mu);
  WaitWithContext(state_, ctx, lock, [&] { return state_->reader_gone || state_->items.size() < state_->capacity; });
  if (state_->reader_gone || state_->items.size() >= state_->capacity) return false;
  state_->items.push_back(std::move(r));
  state_->changed.notify_all();
  return true;
}

bool ResponseStream::Sender::TrySend(Response r) {
  std::lock_guard lock(state_->mu);
  if (state_->reader_gone || state_->items.size() >= state_->capacity) return false;
  state_->items.push_back(std::move(r));
  state_->changed.notify_all();
  return true;
}

ResponseStream ResponseStream::Of(std::vector<Response> records) {
  auto state = std::make_shared<State>(records.size());
  for (auto& r : records) state->items.push_back(std::move(r));
  state->ended = true;
  return ResponseStream(std::move(state));
}

ResponseStream ResponseStream::Start(const base::Context& ctx, std::size_t capacity, Producer producer) {
  auto state = std::make_shared<State>(capacity);
  ResponseStream stream(state);
  auto [child, cancel] = base::WithCancel(ctx);
  stream.cancel_ = cancel;
  stream.producer_ = std::jthread([state, child = child, producer = std::move(producer)] {
    Sender out(state);
    producer(child, out);
    std::lock_guard lock(state->mu);
    state->ended = true;
    state->changed.notify_all();
  });
  return stream;
}

ResponseStream ResponseStream::Pull(Puller next, base::CancelFunc stop) {
  // Ended from the start as far as the queue goes: once next has given its
  // last record, Recv finds nothing queued and the end.
  auto state = std::make_shared<State>(1);
  state->ended = true;
  ResponseStream stream(std::move(state));
  stream.cancel_ = std::move(stop);
  stream.pull_ = std::move(next);
  return stream;
}

ResponseStream::ResponseStream(ResponseStream&& o) noexcept
    : state_(std::move(o.state_)),
      cancel_(std::move(o.cancel_)),
      producer_(std::move(o.producer_)),
      pull_(std::move(o.pull_)) {}

ResponseStream& ResponseStream::operator=(ResponseStream&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    cancel_ = std::move(o.cancel_);
    producer_ = std::move(o.producer_);
    pull_ = std::move(o.pull_);
  }
  return *this;
}

ResponseStream::~ResponseStream() { Release(); }

void ResponseStream::Release() {
  if (state_) {
    std::lock_guard lock(state_->mu);
    state_->reader_gone = true;
    state_->changed.notify_all();
  }
  cancel_();
  if (producer_.joinable()) producer_.join();
  pull_ = nullptr;
  state_.reset();
}

std::optional<Response> ResponseStream::Recv(const base::Context& ctx) {
  if (!state_) return std::nullopt;
  if (pull_) {
    std::optional<Response> r = pull_(ctx);
    if (!r) pull_ = nullptr;
    return r;
  }
  std::unique_lock lock(state_->mu);
  WaitWithContext(state_, ctx, lock, [&] { return !state_->items.empty() || state_->ended; });
  if (state_->items.empty()) return std::nullopt;
  Response r = std::move(state_->items.front());
  state_->items.pop_front();
  state_->changed.notify_all();
  return r;
}

std::vector<Response> ResponseStream::Collect(const base::Context& ctx) {
  std::vector<Response> out;
  while (auto r = Recv(ctx)) out.push_back(std::move(*r));
  return out;
}

}  // namespace brindell::agent::model
