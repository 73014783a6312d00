// What the speech endpoints keep between requests: the pending one-time
// stream URLs, the speech jobs, the audio conversion service and the Edge
// client factory, all held by the audio routes (routes.h).
#pragma once

#include "api/openai/audio/routes.h"
#include "api/openai/audio/speech.h"
#include "runtime/contract/capabilities.h"
#include "runtime/speech/edge_tts_client.h"
#include "service/audio/transcode.h"

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brindell::api::openai {

// The largest audio source the conversion service reads.
inline constexpr std::int64_t kAudioConversionLimit = 268435456;

// The synthesis parameters as the request payload log shows them.
base::Json speechTTSPayload(const runtime::TTSParams& params);

// A stream URL not yet fetched: what to synthesise and where.
struct speechStreamRequest {
  std::string Kind;  // "edge" or "runtime"
  std::string ContentType;
  runtime::TTSParams TTS;
  int Port = 0;
  std::shared_ptr<runtime::StreamingAudioServicer> Servicer;  // "runtime" only
};

// A finished synthesis kept for a later fetch.
struct speechSynthesisJob {
  std::string Status;
  std::string ContentType;
  std::string Audio;
};

// Entries keyed by a token that age out after the limits' time to live and
// give way, oldest first, once the cap is reached. Thread-safe.
template <typename T>
class speechEntryTable {
 public:
  void SetLimits(SpeechEntryLimits limits) {
    std::lock_guard lock(mu_);
    limits_ = std::move(limits);
    sweepLocked();
  }
  void Put(const std::string& token, T value) {
    std::lock_guard lock(mu_);
    sweepLocked();
    if (auto it = entries_.find(token); it != entries_.end()) {
      order_.erase(it->second.pos);
      entries_.erase(it);
    }
    while (!order_.empty() && entries_.size() >= std::max<std::size_t>(limits_.cap, 1)) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(token);
    entries_.emplace(token, Entry{std::move(value), limits_.now(), std::prev(order_.end())});
  }
  // The entry, removed in the same step, so that only one caller ever gets it.
  std::optional<T> Take(const std::string& token) {
    std::lock_guard lock(mu_);
    sweepLocked();
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    T value = std::move(it->second.value);
    order_.erase(it->second.pos);
    entries_.erase(it);
    return value;
  }
  std::optional<T> Get(const std::string& token) {
    std::lock_guard lock(mu_);
    sweepLocked();
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    sweepLocked();
    return entries_.size();
  }

 private:
  struct Entry {
    T value;
    std::chrono::steady_clock::time_point born;
    std::list<std::string>::iterator pos;
  };
  void sweepLocked() {
    const auto now = limits_.now();
    while (!order_.empty()) {
      auto it = entries_.find(order_.front());
      if (now - it->second.born < limits_.ttl) break;
      entries_.erase(it);
      order_.pop_front();
    }
  }

  std::mutex mu_;  // guards everything below
  SpeechEntryLimits limits_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> order_;  // tokens, oldest first
};

struct speechState {
  std::mutex mu;  // guards audio_service and edge_clients, which start-up and tests replace
  std::shared_ptr<const service::audio::Service> audio_service;
  std::shared_ptr<runtime::edge_tts::EdgeTTSClientFactory> edge_clients;
  speechEntryTable<speechStreamRequest> streams;
  speechEntryTable<speechSynthesisJob> jobs;
};

}  // namespace brindell::api::openai
