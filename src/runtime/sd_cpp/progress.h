// Image generation progress of the runtimes that run an image server as a
// child ("sd-cpp", "zimage-ov"): the runtime's own start and request code
// reports fixed points (model ready, generation start, complete, error), and
// a writer on the child's console turns its progress bars into "model_loading"
// and "sampling" events. ImageProgressHub completes, throttles and delivers
// the events; it hands them to the installed callback on a thread of its own,
// so a slow callback never holds up the child's output.
#pragma once

#include "base/sync/clock.h"
#include "logger/logger.h"
#include "runtime/contract/capabilities.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindell::runtime::sd_cpp {

inline constexpr std::string_view kPhaseModelLoading = "model_loading";
inline constexpr std::string_view kPhaseModelReady = "model_ready";
inline constexpr std::string_view kPhaseGenerationStart = "generation_start";
inline constexpr std::string_view kPhaseSampling = "sampling";
inline constexpr std::string_view kPhaseGenerationComplete = "generation_complete";
inline constexpr std::string_view kPhaseGenerationError = "generation_error";

// A text-to-image request in progress on one model.
struct ActiveGeneration {
  std::string ModelName;
  std::string RequestID;
  int Steps = 9;  // at least 1
};

// How often an unchanged percent of one event key may pass.
inline constexpr std::chrono::milliseconds kProgressThrottleInterval{300};

class ImageProgressHub {
 public:
  // runtime: the name every event carries. name_for_unnamed: the model name
  // for an event that carries none (the model of the latest start); it is
  // called without any lock of the hub held. clock: the time the throttle
  // measures its interval in.
  ImageProgressHub(runtime::Name runtime, std::function<std::string()> name_for_unnamed,
                   std::chrono::milliseconds throttle_interval = kProgressThrottleInterval,
                   std::shared_ptr<const base::Clock> clock = base::SteadyClock());
  // Delivers what is queued, then stops the delivery thread.
  ~ImageProgressHub();

  ImageProgressHub(const ImageProgressHub&) = delete;
  ImageProgressHub& operator=(const ImageProgressHub&) = delete;

  // Replaces the callback; an empty one drops events from now on.
  void SetCallback(ImageGenerationProgressCallback callback);

  // Marks a request of model as active (steps below 1 count as 9). Several
  // requests may be active on one model; the model's console progress goes
  // to the one that began first.
  void BeginGeneration(const std::string& model, const std::string& request_id, int steps);
  // Ends exactly that request of that model and forgets its throttle state.
  void EndGeneration(const std::string& model, const std::string& request_id);
  // The request model's console progress belongs to, or null.
  std::shared_ptr<const ActiveGeneration> CurrentActiveGeneration(std::string_view model) const;

  // Completes the event (model name, runtime, progress held within 0..100),
  // throttles it and queues it for the callback. "model_ready",
  // "generation_complete" and "generation_error" always pass; a "sampling"
  // event of a request that is no longer active is dropped. True iff the
  // event passed the throttle (whether or not a callback takes it).
  bool EmitProgress(const ImageGenerationProgressEvent& event);
  // A "generation_error" event: progress 0, current 0, total steps, the
  // error's text or "generation failed" without one.
  void EmitGenerationError(const std::string& model, const std::string& request_id, int steps,
                           const base::Error* err);

  // Blocks until every event queued so far has been handed to the callback
  // (or dropped for want of one), or limit passes; true iff it drained.
  bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Throttle entries held (for tests of their clean-up).
  std::size_t ThrottleEntries() const;

  // Non-terminal events waiting above this many are dropped, so a stuck
  // callback cannot make the queue grow without bound.
  static constexpr std::size_t kMaxQueued = 1024;

 private:
  struct ThrottleState {
    int progress = 0;
    base::Clock::TimePoint at;
  };
  bool shouldEmitLocked(std::string_view key, int progress, base::Clock::TimePoint now);
  void deliverLoop(std::stop_token stop);

  const runtime::Name runtime_;
  const std::function<std::string()> name_for_unnamed_;
  const std::chrono::milliseconds interval_;
  const std::shared_ptr<const base::Clock> clock_;

  mutable std::mutex progress_mu_;  // guards every field up to key_buf_
  ImageGenerationProgressCallback callback_;
  std::map<std::string, std::vector<std::shared_ptr<const ActiveGeneration>>, std::less<>> active_;
  std::map<std::string, ThrottleState, std::less<>> throttle_;
  std::string key_buf_;

  std::mutex queue_mu_;  // guards queue_, busy_ and delivered_
  std::condition_variable_any queue_cv_;
  std::condition_variable flushed_cv_;
  std::deque<ImageGenerationProgressEvent> queue_;
  bool busy_ = false;
  std::jthread deliverer_;
};

// Cuts a child's console output into lines: carriage returns count as line
// ends (a redrawn bar gives one line per redraw), and a line that never
// ends is handed on in pieces of just over 4096 bytes.
class ConsoleLineCutter {
 public:
  static constexpr std::size_t kMaxPending = 4096;
  // Calls on_line for every complete line of data, in order.
  template <typename F>
  void Write(std::string_view data, F&& on_line);

 private:
  std::string buffer_;
};

// The progress writer of one stable-diffusion.cpp server: both output
// streams of the child write here. Loading lines give "model_loading",
// sampling lines of the model's active request give "sampling", and a few
// lines of interest are logged. Thread-safe; never fails.
class SDCppProgressWriter {
 public:
  SDCppProgressWriter(std::shared_ptr<ImageProgressHub> hub, std::shared_ptr<logger::Logger> log,
                      std::string model_name, std::string diffusion_model, std::string diffusion_model_source);
  // Returns data.size().
  std::size_t Write(std::string_view data);
  // A sink for platform::Stdio::Writer that also feeds this writer; keeps it alive.
  static std::function<void(std::string_view)> Sink(std::shared_ptr<SDCppProgressWriter> writer);

  // Whether the writer would warn about a user-picked Z-Image safetensors file.
  bool isCustomZImageSafetensors() const;

 private:
  void handleLine(std::string_view raw);
  void logDiagnosticLine(std::string_view line, std::string_view lower);
  bool emit(std::string_view model, std::string_view request_id, std::string_view phase, int progress, int current,
            int total, std::string_view message);

  const std::shared_ptr<ImageProgressHub> hub_;
  const std::shared_ptr<logger::Logger> log_;
  const std::string model_name_;
  const std::string diffusion_model_;
  const std::string diffusion_model_source_;

  std::mutex mu_;  // guards every field below
  ConsoleLineCutter cutter_;
  bool model_loading_seen_ = false;
  std::string line_buf_;   // the cleaned line, reused
  std::string lower_buf_;  // its lower-cased copy, reused
  ImageGenerationProgressEvent event_;  // reused for every event
};

// The progress writer of one Z-Image server: tqdm bars of the model's active
// request give "sampling"; everything else is ignored.
class ZImageProgressWriter {
 public:
  ZImageProgressWriter(std::shared_ptr<ImageProgressHub> hub, std::string model_name);
  std::size_t Write(std::string_view data);
  static std::function<void(std::string_view)> Sink(std::shared_ptr<ZImageProgressWriter> writer);

 private:
  void handleLine(std::string_view raw);

  const std::shared_ptr<ImageProgressHub> hub_;
  const std::string model_name_;

  std::mutex mu_;  // guards every field below
  ConsoleLineCutter cutter_;
  ImageGenerationProgressEvent event_;
};

// ---- line parsers ----

// The line without terminal escape sequences (ESC '[' [0-9;?]* letter), trimmed.
// Returns a view of line or of *scratch.
std::string_view normalizeSDCppProgressLine(std::string_view line, std::string* scratch);

struct ProgressPair {
  int current = 0;
  int total = 0;
};
// The first "<digits> / <digits>" of the line, when both numbers read and the total is above 0.
std::optional<ProgressPair> parseSDCppProgressPair(std::string_view line);
// The number of the first "<number>s/it".
std::optional<double> parseSDCppSecondsPerIteration(std::string_view line);

struct TimingMetric {
  std::string_view metric;  // "sampling_completed", "decode_first_stage_completed", "generate_image_completed"
  double seconds = 0;
};
// A timing line of the server: its metric and the seconds of "taking Ns" or
// else "completed in Ns". lower is the line lower-cased.
std::optional<TimingMetric> parseSDCppTimingMetric(std::string_view lower);

// Whether a pair of a lower-cased line is sampling progress of a request of steps.
bool isLikelySDCppSamplingProgress(std::string_view lower, int total, int steps);

struct TqdmProgress {
  int percent = 0;  // held within 0..100
  int current = 0;
  int total = 0;
};
// The first tqdm bar "<n>%|...| <current>/<total>" of the trimmed line, when
// its numbers read and the total is above 0.
std::optional<TqdmProgress> parseZImageTqdmProgress(std::string_view line);

// ---- template ----

template <typename F>
void ConsoleLineCutter::Write(std::string_view data, F&& on_line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c != '\n' && c != '\r') continue;
    if (buffer_.empty()) {
      on_line(data.substr(start, i - start));
    } else {
      buffer_.append(data.substr(start, i - start));
      on_line(std::string_view(buffer_));
      buffer_.clear();
    }
    start = i + 1;
  }
  buffer_.append(data.substr(start));
  if (buffer_.size() > kMaxPending) {
    on_line(std::string_view(buffer_));
    buffer_.clear();
  }
}

}  // namespace brindell::runtime::sd_cpp
