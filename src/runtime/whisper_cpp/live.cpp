// Live transcription on whisper-server, which only answers whole clips: the
// caller's task reads the PCM and cuts it into utterances (utterances.h);
// one worker sends them to the server in order while the next is read, and
// writes every event, so the writer is only ever used from one task.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text/text.h"
#include "runtime/whisper_cpp/runtime.h"
#include "runtime/whisper_cpp/utterances.h"

namespace brindell::runtime::whisper_cpp {

namespace {

constexpr int kEngineRate = 16000;

// The utterances waiting for the engine, and what the worker reports back.
class liveQueue {
 public:
  struct Job {
    Utterance utterance;
    bool partial = false;  // a pass over an utterance still open
  };

  explicit liveQueue(std::size_t max_pending) : max_pending_(std::max<std::size_t>(1, max_pending)) {}

  // Waits while the queue is full; false once the stream has ended.
  bool Push(Job job) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ended_ || jobs_.size() < max_pending_; });
    if (ended_) return false;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    return true;
  }
  // A partial pass goes in only while the engine has nothing to do.
  bool PushIfIdle(Job job) {
    std::lock_guard lock(mu_);
    if (ended_ || busy_ || !jobs_.empty()) return false;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    return true;
  }
  // The next job; nullopt once the input is closed and every job is taken,
  // or the stream has ended. A partial pass that a later job has overtaken
  // is dropped.
  std::optional<Job> Pop() {
    std::unique_lock lock(mu_);
    busy_ = false;
    changed_.notify_all();
    for (;;) {
      changed_.wait(lock, [&] { return ended_ || closed_ || !jobs_.empty(); });
      if (ended_ || jobs_.empty()) return std::nullopt;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      changed_.notify_all();
      if (job.partial && !jobs_.empty()) continue;
      busy_ = true;
      return job;
    }
  }
  // No more jobs come; the worker answers those queued.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  // Nothing more is answered: the context ended or the writer failed.
  void End(std::optional<base::Error> why = std::nullopt) {
    std::lock_guard lock(mu_);
    if (why && !failure_) failure_ = std::move(why);
    ended_ = true;
    jobs_.clear();
    changed_.notify_all();
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::optional<base::Error> Failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }
  void RecordCost(std::chrono::steady_clock::duration cost) {
    std::lock_guard lock(mu_);
    last_cost_ = cost;
  }
  std::chrono::steady_clock::duration LastCost() {
    std::lock_guard lock(mu_);
    return last_cost_;
  }

 private:
  const std::size_t max_pending_;
  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool closed_ = false;
  bool ended_ = false;
  std::optional<base::Error> failure_;
  std::chrono::steady_clock::duration last_cost_{0};
};

// Reads the live audio, cuts it into utterances and queues them; while an
// utterance is open, a partial pass over it goes in every partial_every
// samples when the engine is idle and kept within its budget.
class liveFeed {
 public:
  liveFeed(liveQueue& queue, livePCMDecoder& decoder, int rate, std::int64_t partial_every,
           std::chrono::steady_clock::duration partial_budget)
      : queue_(queue),
        decoder_(decoder),
        partial_every_(partial_every),
        partial_budget_(partial_budget),
        cutter_(UtteranceCutterOptions{.SampleRate = rate}) {}

  // Reads pcm to its end, or until the queue ends; the read error when reading failed.
  std::optional<base::Error> Run(ByteReader& pcm) {
    std::string buf(32 * 1024, '\0');
    bool ended = false;
    while (!ended && !queue_.Ended()) {
      auto n = pcm.Read(buf.data(), buf.size());
      if (!n) return n.error();
      std::vector<Utterance> closed;
      if (*n == 0) {
        ended = true;
        if (auto last = cutter_.Finish()) closed.push_back(std::move(*last));
      } else {
        closed = cutter_.Feed(decoder_.Decode(std::string_view(buf.data(), *n)));
      }
      for (Utterance& u : closed) {
        if (!queue_.Push({std::move(u), false})) break;
      }
      if (!ended) maybePartial();
    }
    return std::nullopt;
  }

 private:
  void maybePartial() {
    if (!cutter_.Open() || partial_every_ <= 0) return;
    if (cutter_.OpenIndex() != partial_index_) {
      partial_index_ = cutter_.OpenIndex();
      partial_at_ = 0;
    }
    const auto open = static_cast<std::int64_t>(cutter_.OpenPCM().size() / 2);
    if (open - partial_at_ < partial_every_ || queue_.LastCost() > partial_budget_) return;
    Utterance so_far;
    so_far.Index = cutter_.OpenIndex();
    so_far.Start = cutter_.OpenStart();
    so_far.PCM = std::string(cutter_.OpenPCM());
    so_far.End = so_far.Start + static_cast<std::int64_t>(so_far.PCM.size() / 2);
    if (queue_.PushIfIdle({std::move(so_far), true})) partial_at_ = open;
  }

  liveQueue& queue_;
  livePCMDecoder& decoder_;
  const std::int64_t partial_every_;
  const std::chrono::steady_clock::duration partial_budget_;
  UtteranceCutter cutter_;
  std::int64_t partial_at_ = 0;  // audio of the open utterance at its last partial pass
  int partial_index_ = -1;
};

// The event for one answered pass; none for a partial pass that failed or
// heard nothing, which is simply not shown.
std::optional<std::string> liveEvent(const logger::Logger& log, const liveQueue::Job& job,
                                     const base::Result<std::string>& text, int rate, const std::string& model) {
  const Utterance& u = job.utterance;
  if (job.partial) {
    if (!text || spokenText(*text).empty()) return std::nullopt;
    return liveInterimEvent(u.Index, u.Start, u.End, rate, spokenText(*text));
  }
  if (text) return liveFinalEvent(u, rate, spokenText(*text));
  log.Warn("实时转写片段失败",
           {{"model", model}, {"segment_id", utteranceSegmentID(u.Index)}, {"error", text.error().message()}});
  return liveErrorEvent(u, rate, text.error().message());
}

}  // namespace

base::Result<std::string> WhisperCppRuntime::StreamTranscribe(const base::Context& ctx, int port,
                                                              const ASRParams& params, ByteReader& pcm,
                                                              ByteWriter& out) {
  const int rate = params.SampleRate > 0 ? params.SampleRate : 16000;
  const int channels = params.Channels > 0 ? params.Channels : 1;
  if (rate < kMinLiveSampleRate || rate > kMaxLiveSampleRate) return base::Err("unsupported sample rate {}", rate);
  auto decoder = livePCMDecoder::New(params.SampleFormat.empty() ? "s16le" : params.SampleFormat, channels);
  if (!decoder) return tl::unexpected(decoder.error());
  const std::string language = requestLanguage(params.Language);
  const std::string model = params.Model;
  const WhisperCppTimings t = timings();
  const std::int64_t partial_every = t.live_partial_every.count() * rate / 1000;

  liveQueue queue(t.live_max_pending);
  const std::uint64_t watch = ctx.OnDone([&queue] { queue.End(); });

  std::jthread worker([&] {
    while (auto job = queue.Pop()) {
      const Utterance& u = job->utterance;
      const std::string wav = wavFile(resampleMono16(u.PCM, rate, kEngineRate), kEngineRate);
      const auto began = std::chrono::steady_clock::now();
      auto text = inference(ctx, port, model, utteranceSegmentID(u.Index) + ".wav", wav, language);
      queue.RecordCost(std::chrono::steady_clock::now() - began);
      if (ctx.Done()) break;
      auto event = liveEvent(logr(), *job, text, rate, model);
      if (!event) continue;
      if (auto st = out.Write(*event); !st) {
        queue.End(base::Wrap(st.error(), "write live transcription event: {}"));
        break;
      }
    }
  });

  liveFeed feed(queue, *decoder, rate, partial_every, t.live_partial_budget);
  std::optional<base::Error> read_error = feed.Run(pcm);
  queue.Close();
  worker.join();
  ctx.RemoveCallback(watch);

  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  if (auto failure = queue.Failure()) return tl::unexpected(*failure);
  if (read_error) return base::WrapErr(*read_error, "read live audio: {}");
  return std::string("text/event-stream");
}

}  // namespace brindell::runtime::whisper_cpp
