/*
 * Carries a meeting's mix audio to the speech runtime and the answers back to the session's
 * callback. Start registers a session, the first mix chunk given to AppendPCM opens its stream and
 * thread, and later chunks block on the pipe until that thread's request reads them. Stop closes
 * the pipe so that the runtime can send its last events, then cancels and joins. The engine's mu_
 * guards the session tables, a session's mu its streams and a stream's doneMu its end; mu_ is
 * released before a session's mu is taken, and none of them is held across a pipe write.
 */
#include "service/meeting/live/live_asr_engine.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "runtime/contract/capabilities.h"
#include "service/meeting/live/transcript_sse_writer.h"
#include "service/meeting/store/helpers.h"

namespace brindell::service::meeting {
namespace {

constexpr std::int64_t kDropLogEvery = 50;

// Only 32 selects the float format; every other width is announced as 16-bit integer.
std::string sampleFormatName(std::int64_t bits) { return bits == 32 ? "f32le" : "s16le"; }

// The request body: the PCM the pipe hands over.
class pipeReader : public runtime::ByteReader {
 public:
  // Keeps a reference, so the pipe must outlive the request; runStream's hold on the stream
  // ensures that.
  explicit pipeReader(base::BytePipe& pipe) : pipe_(pipe) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return pipe_.Read(buf, n); }

 private:
  base::BytePipe& pipe_;
};

// The runtime's answer into the stream's event writer, which never fails.
class writerSink : public runtime::ByteWriter {
 public:
  explicit writerSink(meetingTranscriptSSEWriter& writer) : writer_(writer) {}
  base::Status Write(std::string_view data) override {
    writer_.Write(data);
    return base::Ok();
  }

 private:
  meetingTranscriptSSEWriter& writer_;
};

}  // namespace

double liveASREngine::liveASRStream::observePCM(std::size_t bytes, std::int64_t rate, std::int64_t channels,
                                                std::int64_t bits) {
  // Bytes per second: 16000 Hz, one channel and 16 bits give 32000, so a 32000-byte chunk adds 1.0
  // s, while at 32 bits it adds 0.5 s. Zero channels make this 0, and the check below then skips
  // the division and leaves the total unchanged.
  const std::int64_t per_second = rate * channels * bits / 8;
  std::lock_guard lock(timingMu);
  if (bytes > 0 && per_second > 0) totalAudioSecs += static_cast<double>(bytes) / static_cast<double>(per_second);
  return totalAudioSecs;
}

double liveASREngine::liveASRStream::audioSeconds() {
  std::lock_guard lock(timingMu);
  return totalAudioSecs;
}

bool liveASREngine::liveASRStream::isDone() {
  std::lock_guard lock(doneMu);
  return done;
}

bool liveASREngine::liveASRStream::waitDone(std::chrono::steady_clock::time_point deadline, const base::Context& ctx) {
  // Registered before the lock is taken: an ended context runs it at once, here.
  std::uint64_t id = ctx.OnDone([self = shared_from_this()] {
    // Taking doneMu before notifying keeps the wake-up from falling between the waiter's check of
    // its condition and its sleep, where it would be lost until the deadline.
    std::lock_guard l(self->doneMu);
    self->doneCv.notify_all();
  });
  bool ended = false;
  {
    std::unique_lock lock(doneMu);
    doneCv.wait_until(lock, deadline, [&] { return done || ctx.Done(); });
    // Reports the stream's own end, not the end of the wait: a passed deadline or an ended context
    // gives false unless done was set as well.
    ended = done;
  }
  if (id != 0) ctx.RemoveCallback(id);
  return ended;
}

liveASREngine::liveASREngine(std::shared_ptr<ASRRuntimeProvider> runtime, std::shared_ptr<logger::Logger> logger)
    : runtime_(std::move(runtime)), logger_(std::move(logger)) {}

// The stream threads use this engine's runtime_ and logger_ through a raw pointer, so they must be
// joined before the members go. Sessions parked by retire are joined here too.
liveASREngine::~liveASREngine() {
  std::vector<std::shared_ptr<liveASRSession>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
    sessions_.clear();
    for (auto& s : retired_) all.push_back(s);
    retired_.clear();
  }
  for (auto& s : all) {
    // Cancelling comes before the join, because a request still waiting for its runtime might
    // otherwise never return. Holding the session's mu while joining is possible because runStream
    // does not take it.
    s->cancel();
    std::lock_guard lock(s->mu);
    s->stopped = true;
    for (auto& [source, stream] : s->streams) {
      stream->pipe->CloseWrite();
      if (stream->task.joinable()) stream->task.join();
    }
  }
}

base::Status liveASREngine::Start(const base::Context&, const MeetingRecord& meeting, const MeetingSettings& settings,
                                  TranscriptCallback on_delta) {
  if (!runtime_) return base::Err("meeting ASR runtime is not configured");
  std::string model = base::TrimmedCopy(settings.ASRModelName);
  if (model.empty()) return base::Err("meeting ASR model is not configured");
  auto session = std::make_shared<liveASRSession>();
  // The session gets a context of its own instead of the caller's, so the end of the Start call's
  // context does not end the transcription. Stop, a replacing Start and the destructor cancel it.
  std::tie(session->ctx, session->cancel) = base::WithCancel(base::Context());
  session->meetingID = meeting.ID;
  session->model = model;
  session->language = normalizeMeetingASRLanguage(settings.ASRLanguage);
  session->emit = std::move(on_delta);
  std::shared_ptr<liveASRSession> replaced;
  {
    std::lock_guard lock(mu_);
    // For a new meeting this creates an empty slot, which leaves replaced null. Swapping under one
    // lock means AppendPCM finds either the old session or the new one, never a gap.
    auto& slot = sessions_[meeting.ID];
    replaced = std::move(slot);
    slot = session;
  }
  if (replaced) {
    // A session of the same meeting never starts twice; its streams end.
    replaced->cancel();
    {
      std::lock_guard lock(replaced->mu);
      replaced->stopped = true;
      for (auto& [source, stream] : replaced->streams) stream->pipe->CloseWrite();
    }
    // Has to follow the block that held mu_, since retire locks it again and a std::mutex is not
    // recursive. Start does not wait for the old threads; the destructor joins them.
    retire(replaced);
  }
  logger_->Info("meeting ASR session started",
                {{"meeting_id", meeting.ID}, {"model", model}, {"language", session->language}});
  return base::Ok();
}

// Finds or opens the session's stream for a source. The chunk that opens it fixes the sample rate,
// channels and format of the whole request. Null means that the session has stopped without ever
// having had this stream; an existing one is still returned after the stop, and the write to its
// closed pipe reports the end.
std::shared_ptr<liveASREngine::liveASRStream> liveASREngine::ensureStream(
    const std::shared_ptr<liveASRSession>& session, const std::string& source, const PCMChunkInput& chunk) {
  std::lock_guard lock(session->mu);
  auto it = session->streams.find(source);
  if (it != session->streams.end()) return it->second;
  if (session->stopped) return nullptr;
  auto stream = std::make_shared<liveASRStream>();
  stream->source = source;
  stream->pipe = std::make_shared<base::BytePipe>();
  session->streams[source] = stream;
  logger_->Info("meeting ASR stream opening", {{"meeting_id", session->meetingID},
                                               {"source", source},
                                               {"model", session->model},
                                               {"sample_rate", chunk.SampleRate},
                                               {"channels", chunk.Channels},
                                               {"bits_per_sample", chunk.BitsPerSample},
                                               {"sample_format", sampleFormatName(chunk.BitsPerSample)}});
  // The thread is assigned while the session's mu is held, so Stop, which takes the same lock to
  // collect the streams, cannot see a stream whose task is not yet set. The captured shared
  // pointers keep session and stream alive for a thread that outlasts a Stop given up early.
  stream->task = std::thread([this, session, stream, chunk] { runStream(session, stream, chunk); });
  return stream;
}

// Body of the stream's thread: resolves the model's runtime, then makes one request that lasts as
// long as the audio. Each path out goes through end, directly or by way of fail; without it
// writers would stay blocked and Stop would wait its full time.
void liveASREngine::runStream(std::shared_ptr<liveASRSession> session, std::shared_ptr<liveASRStream> stream,
                              PCMChunkInput first) {
  const std::string& id = session->meetingID;
  const std::string& source = stream->source;
  auto end = [&](std::optional<base::Error> err) {
    // Closing the read end first releases an AppendPCM blocked in its write. The error is stored
    // under the same lock as done, so whoever sees done also finds the reason; a normal end stores
    // the closed-pipe error for audio that arrives too late.
    stream->pipe->CloseRead(err);
    std::lock_guard lock(stream->doneMu);
    stream->endError = err ? *err : base::Error("write on closed pipe");
    stream->done = true;
    stream->doneCv.notify_all();
  };
  auto fail = [&](std::string_view message, base::Error err) {
    logger_->Warn(message, {{"meeting_id", id}, {"source", source}, {"error", err.message()}});
    end(std::move(err));
  };

  auto info = runtime_->GetModelRuntimeInfo(session->model);
  // A successful lookup can still hold nothing; turning that into an error guarantees a value for
  // the double dereference below.
  if (info && !*info) info = base::Err("model {} is not running", session->model);
  if (!info) return fail("meeting ASR runtime info unavailable", info.error());
  const runtime::ModelRuntimeInfo& running = **info;
  logger_->Info("meeting ASR runtime info resolved", {{"meeting_id", id},
                                                      {"source", source},
                                                      {"model", session->model},
                                                      {"inference_engine", running.InferenceEngine},
                                                      {"run_status", running.RunStatus},
                                                      {"port", running.Port}});
  auto rt = runtime_->GetRuntime(running.InferenceEngine);
  if (!rt) return fail("meeting ASR runtime unavailable", rt.error());
  // A plain pointer into the object that rt holds, so rt must stay in scope until the request has
  // returned.
  auto* live = runtime::CapabilityOf<runtime::LiveTranscriptionServicer>(rt->get());
  if (!live) {
    return fail("meeting ASR live transcription unsupported",
                base::Error(fmt::format("runtime {} does not support live transcription", running.InferenceEngine)));
  }

  // The audio clock is passed as a function, so the writer reads the seconds appended up to the
  // moment it asks.
  meetingTranscriptSSEWriter writer(id, source, session->emit, logger_, [stream] { return stream->audioSeconds(); });
  runtime::ASRParams params;
  params.Model = session->model;
  params.Language = session->language;
  params.SampleRate = static_cast<int>(first.SampleRate);
  params.Channels = static_cast<int>(first.Channels);
  params.SampleFormat = sampleFormatName(first.BitsPerSample);
  logger_->Info("meeting ASR StreamTranscribe start", {{"meeting_id", id},
                                                       {"source", source},
                                                       {"model", params.Model},
                                                       {"language", params.Language},
                                                       {"sample_rate", params.SampleRate},
                                                       {"channels", params.Channels},
                                                       {"sample_format", params.SampleFormat},
                                                       {"port", running.Port}});
  pipeReader body(*stream->pipe);
  writerSink sink(writer);
  // Blocks for the life of the stream. Closing the pipe's write end finishes the body and lets the
  // runtime complete its answer; cancelling the session's context breaks the request off.
  auto request = live->StreamTranscribe(session->ctx, running.Port, params, body, sink);
  // A last event without its closing line feed still counts.
  writer.Finish();
  // An error after cancellation is the expected result of Stop or a replacement, so it is logged
  // as a completion with its context error and not as a failure.
  if (!request && !session->ctx.Done()) return fail("meeting ASR stream failed", request.error());
  logger_->Info("meeting ASR StreamTranscribe completed",
                {{"meeting_id", id},
                 {"source", source},
                 {"request_id", request ? *request : std::string()},
                 {"context_error", session->ctx.Done() ? session->ctx.Err().error().message() : std::string()},
                 {"frame_count", stream->pcmFrames.load()},
                 {"total_bytes", stream->pcmBytes.load()}});
  end(std::nullopt);
}

base::Status liveASREngine::AppendPCM(const base::Context& ctx, const PCMChunkInput& chunk) {
  const std::string source = normalizeSource(chunk.Source);
  // Other sources are accepted and ignored before decoding, so even malformed data from them
  // returns success.
  if (source != "mix") return base::Ok();
  auto bytes = base::Base64Decode(chunk.DataBase64);
  if (!bytes) return tl::unexpected(bytes.error());
  std::shared_ptr<liveASRSession> session;
  {
    // The lock covers just the lookup. The write below can block for long, and holding mu_ through
    // it would stall every other meeting and Stop itself.
    std::lock_guard lock(mu_);
    auto it = sessions_.find(chunk.MeetingID);
    if (it != sessions_.end()) session = it->second;
  }
  if (!session) return base::Err("meeting ASR session not found: {}", chunk.MeetingID);
  auto stream = ensureStream(session, source, chunk);
  if (!stream) return base::Err("meeting ASR session not found: {}", chunk.MeetingID);

  // Counters and audio clock advance before the write, so the clock already includes this chunk
  // when the runtime answers it. They therefore also count chunks that are dropped later.
  const std::int64_t frames = ++stream->pcmFrames;
  const std::int64_t total = stream->pcmBytes += static_cast<std::int64_t>(bytes->size());
  const double seconds = stream->observePCM(bytes->size(), chunk.SampleRate, chunk.Channels, chunk.BitsPerSample);
  // Logs the start of a stream and then a sample: with sequence numbers from 3 upwards, frames 1,
  // 2, 3, 50, 100 and so on.
  if (chunk.Sequence < 3 || frames <= 3 || frames % 50 == 0) {
    logger_->Info("meeting ASR PCM append", {{"meeting_id", chunk.MeetingID},
                                             {"source", source},
                                             {"sequence", chunk.Sequence},
                                             {"frame_count", frames},
                                             {"total_bytes", total},
                                             {"chunk_bytes", bytes->size()},
                                             {"sample_rate", chunk.SampleRate},
                                             {"channels", chunk.Channels},
                                             {"bits_per_sample", chunk.BitsPerSample},
                                             {"timestamp_ms", chunk.TimestampMS},
                                             {"audio_seconds", seconds}});
  }

  // An ended stream is reported once; its later audio is dropped quietly
  // (counted), since the PCM files still keep it.
  auto ended = [&](const base::Error& err) -> base::Status {
    // The exchange returns the old value, so exactly one caller gets the error even when several
    // fail at once; the rest fall through to the counted drop.
    if (!stream->endReported.exchange(true)) {
      logger_->Warn("meeting ASR PCM write failed", {{"meeting_id", chunk.MeetingID},
                                                     {"source", source},
                                                     {"sequence", chunk.Sequence},
                                                     {"error", err.message()}});
      return tl::unexpected(err);
    }
    const std::int64_t dropped = ++stream->dropped;
    if (dropped % kDropLogEvery == 0) {
      logger_->Warn("meeting ASR PCM dropped after stream ended",
                    {{"meeting_id", chunk.MeetingID}, {"source", source}, {"dropped", dropped}});
    }
    return base::Ok();
  };
  // The lock is released between this check and the next line, which is harmless because done
  // never returns to false.
  if (stream->isDone()) {
    std::lock_guard lock(stream->doneMu);
    base::Error err = stream->endError ? *stream->endError : base::Error("write on closed pipe");
    return ended(err);
  }
  // Must precede the watch: registering on an ended context runs the callback at once, which would
  // close the stream for good although none of this chunk was sent.
  if (ctx.Done()) return ctx.Err();
  // A caller that stops waiting ends the stream's input for good: the
  // runtime may hold part of the chunk, and the samples after it would no
  // longer line up.
  const std::uint64_t watch = ctx.OnDone([pipe = stream->pipe] {
    pipe->CloseRead(base::Error("meeting ASR PCM write abandoned"));
  });
  auto st = stream->pipe->Write(*bytes);
  // Left registered, the watch would close a healthy stream when the caller's context ends after
  // this call.
  if (watch != 0) ctx.RemoveCallback(watch);
  if (!st) return ended(st.error());
  return base::Ok();
}

// Parks the session without joining, so callers never wait here. They cancel it first and must not
// hold mu_; the destructor does the join.
void liveASREngine::retire(const std::shared_ptr<liveASRSession>& session) {
  std::lock_guard lock(mu_);
  retired_.push_back(session);
}

base::Status liveASREngine::Stop(const base::Context& ctx, const std::string& meeting_id) {
  std::shared_ptr<liveASRSession> session;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(meeting_id);
    if (it == sessions_.end()) return base::Ok();
    // Taking the session out of the map first makes later chunks fail as not found, a second Stop
    // return success, and this call the one that joins the threads.
    session = std::move(it->second);
    sessions_.erase(it);
  }
  logger_->Info("meeting ASR session stopping", {{"meeting_id", meeting_id}});
  std::vector<std::shared_ptr<liveASRStream>> streams;
  {
    std::lock_guard lock(session->mu);
    // An AppendPCM may already hold the session pointer; this flag keeps it from opening a stream
    // that the loop below would miss.
    session->stopped = true;
    for (auto& [source, stream] : session->streams) {
      stream->pipe->CloseWrite();
      streams.push_back(stream);
    }
  }
  // One deadline serves all streams, so the total wait stays within stopWait however many there
  // are.
  const auto deadline = std::chrono::steady_clock::now() + stopWait;
  for (auto& stream : streams) {
    const bool ended = stream->waitDone(deadline, ctx);
    // Checked even when the stream has ended, so a caller whose context is over gets its error
    // either way. The session is parked, since joining could hold that caller up.
    if (ctx.Done()) {
      session->cancel();
      retire(session);
      return ctx.Err();
    }
    if (!ended) {
      logger_->Warn("meeting ASR stop wait ended before the runtime's last events",
                    {{"meeting_id", meeting_id}, {"source", stream->source}, {"wait_ms", stopWait.count()}});
      // Forces the request to return, so the join below can finish. The timeout is logged, but
      // Stop still succeeds.
      session->cancel();
    }
    logger_->Info("meeting ASR stream stopped", {{"meeting_id", meeting_id},
                                                 {"source", stream->source},
                                                 {"frame_count", stream->pcmFrames.load()},
                                                 {"total_bytes", stream->pcmBytes.load()}});
  }
  logger_->Info("meeting ASR session stopped", {{"meeting_id", meeting_id}});
  session->cancel();
  for (auto& stream : streams) {
    // A std::thread destroyed while joinable terminates the process, so each task is joined before
    // the streams are released.
    if (stream->task.joinable()) stream->task.join();
  }
  return base::Ok();
}

}  // namespace brindell::service::meeting
