// Test helpers of the capture manager: a sound server stand-in whose record
// streams hand out the packets a test queues, and a collector that drains a
// session's frame queue on a thread of its own.
#pragma once

#include "audio/capture/capture.h"
#include "platform/audio/audio.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindell::audio::capture::testutil {

namespace pa = platform::audio;

class FakeBackend : public pa::Backend {
 public:
  struct Opened {
    std::string source;
    pa::SampleFormat format;
    int fragment_ms;
  };
  struct Played {
    std::string sink;
    pa::SampleFormat format;
    std::string data;
  };

  // A server with a monitor, a microphone and one speaker, both default.
  FakeBackend() {
    endpoints.Sources = {{"spk.monitor", "Monitor of Speakers", true, ""}, {"usb_mic", "USB Mic", false, ""}};
    endpoints.Sinks = {{"spk", "Speakers", false, "spk.monitor"}};
    endpoints.DefaultSource = "usb_mic";
    endpoints.DefaultSink = "spk";
  }

  pa::ServerEndpoints endpoints;               // set before the manager runs
  std::map<std::string, std::string> open_errors;  // source -> the server's error text
  std::string list_error;                          // the listing fails with it when set

  // The next read of source's stream returns this packet (or fails with error).
  void Push(const std::string& source, std::string data, bool silent = false) {
    Queue(source, pa::Packet{std::move(data), silent});
  }
  void PushError(const std::string& source, const std::string& error) {
    Queue(source, tl::unexpected(base::Error(error)));
  }
  // Packets read from source so far.
  int Consumed(const std::string& source) {
    std::lock_guard lock(mu_);
    return consumed_[source];
  }
  std::vector<Opened> OpenedStreams() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<Played> Plays() {
    std::lock_guard lock(mu_);
    return plays_;
  }
  // While held, Play waits for Release (whatever its context does).
  void HoldPlayback() {
    std::lock_guard lock(mu_);
    hold_play_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_play_ = false;
    changed_.notify_all();
  }
  // While held, every read blocks, as a read of a sound server that sends
  // nothing does, whatever the session does meanwhile.
  void HoldReads(bool hold) {
    std::lock_guard lock(mu_);
    hold_reads_ = hold;
    changed_.notify_all();
  }
  // Reads under way that a hold keeps waiting.
  int HeldReads() {
    std::lock_guard lock(mu_);
    return held_reads_;
  }

  base::Result<pa::ServerEndpoints> ListEndpoints(const base::Context& ctx) override {
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    if (!list_error.empty()) return base::Err("{}", list_error);
    return endpoints;
  }

  base::Result<std::unique_ptr<pa::RecordStream>> OpenRecord(const std::string& source, const pa::SampleFormat& format,
                                                             int fragment_ms) override {
    std::lock_guard lock(mu_);
    if (auto it = open_errors.find(source); it != open_errors.end()) return base::Err("{}", it->second);
    opened_.push_back({source, format, fragment_ms});
    return std::unique_ptr<pa::RecordStream>(std::make_unique<stream>(this, source));
  }

  base::Status Play(const base::Context&, const std::string& sink, const pa::SampleFormat& format,
                    std::string_view data) override {
    std::unique_lock lock(mu_);
    plays_.push_back({sink, format, std::string(data)});
    changed_.wait(lock, [&] { return !hold_play_; });
    return base::Ok();
  }

 private:
  class stream : public pa::RecordStream {
   public:
    stream(FakeBackend* b, std::string source) : b_(b), source_(std::move(source)) {}
    base::Result<pa::Packet> Read() override {
      std::unique_lock lock(b_->mu_);
      if (b_->hold_reads_) {
        ++b_->held_reads_;
        b_->changed_.wait(lock, [&] { return !b_->hold_reads_; });
        --b_->held_reads_;
      }
      auto& q = b_->queues_[source_];
      if (!b_->changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !q.empty(); })) return pa::Packet{};
      auto p = std::move(q.front());
      q.pop_front();
      ++b_->consumed_[source_];
      return p;
    }

   private:
    FakeBackend* b_;
    std::string source_;
  };

  void Queue(const std::string& source, base::Result<pa::Packet> p) {
    std::lock_guard lock(mu_);
    queues_[source].push_back(std::move(p));
    changed_.notify_all();
  }

  std::mutex mu_;  // guards everything below and open_errors
  std::condition_variable changed_;
  std::map<std::string, std::deque<base::Result<pa::Packet>>> queues_;
  std::map<std::string, int> consumed_;
  std::vector<Opened> opened_;
  std::vector<Played> plays_;
  bool hold_play_ = false;
  bool hold_reads_ = false;
  int held_reads_ = 0;
};

// Keeps every frame a session delivers; reads until the queue is closed.
class FrameCollector {
 public:
  explicit FrameCollector(std::size_t capacity = 64)
      : frames_(std::make_shared<base::Channel<PCMFrame>>(capacity)), reader_([this] {
          while (auto f = frames_->Recv()) {
            std::lock_guard lock(mu_);
            got_.push_back(std::move(*f));
          }
        }) {}
  ~FrameCollector() {
    frames_->Close();
    reader_.join();
  }

  std::shared_ptr<base::Channel<PCMFrame>> queue() { return frames_; }
  std::vector<PCMFrame> Of(const std::string& source) {
    std::lock_guard lock(mu_);
    std::vector<PCMFrame> out;
    for (const auto& f : got_) {
      if (f.Source == source) out.push_back(f);
    }
    return out;
  }
  std::size_t Count(const std::string& source) { return Of(source).size(); }

 private:
  std::shared_ptr<base::Channel<PCMFrame>> frames_;
  std::mutex mu_;  // guards got_
  std::vector<PCMFrame> got_;
  std::thread reader_;
};

}  // namespace brindell::audio::capture::testutil
