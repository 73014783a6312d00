// The pieces of one gateway run that whole and streamed runs share: the
// prepared request, the reply and usage gathered from the runner's events,
// the per-session lanes that keep runs of one session apart, and the marks
// of runs cancelled through the cancel route.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/event/event.h"
#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/keyed_mutex.h"
#include "service/work/gateway/messages.h"
#include "service/work/gwproto/gwproto.h"

namespace brindell::service::work::gateway {

inline constexpr std::string_view kEmptyReplyFallback = "I didn't produce a visible reply. Please try again.";
inline constexpr std::string_view kEmptyReplyError = "gateway: empty reply";

// A request checked and normalised, ready to run.
struct preparedMessageRun {
  std::string userID;
  std::string sessionID;
  std::string requestID;  // blank: the runner chooses one
  std::string requestSystemPrompt;
  InboundMessage inbound;
  agent::model::Message userMsg;
  std::optional<gwproto::MessageStreamOptions> streamOptions;
  std::map<std::string, std::string> extensions;
};

// True when the response's first choice calls a tool and some choice also
// has visible text: commentary beside the call, never the reply.
bool responseHasPublicContent(const agent::model::Response& r);

// The streamed text of every choice, joined.
std::string deltaText(const agent::model::Response& r);

// Turns a run's events into its reply, request id, usage and failure.
class replyAccumulator {
 public:
  void add(const agent::event::Event& ev);

  const std::string& reply() const { return reply_; }
  const std::string& requestID() const { return requestID_; }
  const std::optional<gwproto::Usage>& usage() const { return usage_; }
  const std::optional<base::Error>& err() const { return err_; }

 private:
  void captureUsage(const agent::model::Response& r);

  std::string reply_;
  std::string requestID_;
  std::optional<base::Error> err_;
  std::optional<gwproto::Usage> usage_;
  bool sawWhole_ = false;
  std::string deltaText_;
};

// The per-session lanes: one run of a session at a time, sessions side by side.
class laneLocker {
 public:
  // Runs fn holding the lane of key; the lane is given back on every way out.
  template <typename Fn>
  auto withLane(const std::string& key, Fn&& fn) {
    const base::KeyedMutex::Guard lane = lanes_.Lock(key);
    return fn();
  }

  // Keys with an entry (for the tests).
  std::size_t size() const { return lanes_.Size(); }

 private:
  base::KeyedMutex lanes_;
};

// Request ids cancelled through the cancel route and not yet reported by a stream.
class cancelTracker {
 public:
  void add(std::string_view requestID);
  // Marks requestID when cancel reports true. Marks are held still while
  // cancel runs, so a run that cancel ends cannot finish its stream before
  // its mark is there.
  template <typename Fn>
  auto addIf(std::string_view requestID, Fn&& cancel) {
    std::lock_guard lock(mu_);
    auto canceled = cancel();
    if (canceled && *canceled) addLocked(requestID);
    return canceled;
  }
  // True (and the mark is gone) when requestID was marked.
  bool take(std::string_view requestID);
  bool has(std::string_view requestID) const;

 private:
  void addLocked(std::string_view requestID);

  mutable std::mutex mu_;  // guards ids_
  std::set<std::string, std::less<>> ids_;
};

}  // namespace brindell::service::work::gateway
