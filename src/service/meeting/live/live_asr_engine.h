// The live transcription engine: one session per meeting and, inside it, one
// stream per live source ("mix" only). A stream is one long request to the
// runtime serving the meeting's speech model: PCM goes out as its body
// through an unbuffered pipe while the runtime answers on the same request
// with server-sent events, which the stream's transcript event writer turns
// into transcript updates for the session's callback.
#pragma once

#include "base/sync/context.h"
#include "base/sync/pipe.h"
#include "service/meeting/live/readiness.h"
#include "service/meeting/store/collaborators.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindell::logger {
class Logger;
}  // namespace brindell::logger

namespace brindell::service::meeting {

class liveASREngine : public ASREngine {
 public:
  liveASREngine(std::shared_ptr<ASRRuntimeProvider> runtime, std::shared_ptr<logger::Logger> logger);
  // Cancels the sessions still open and waits for their streams.
  ~liveASREngine() override;

  base::Status Start(const base::Context& ctx, const MeetingRecord& meeting, const MeetingSettings& settings,
                     TranscriptCallback on_delta) override;
  // Returns once the runtime request has taken the chunk's bytes, or when
  // ctx ends, which ends the stream's input.
  base::Status AppendPCM(const base::Context& ctx, const PCMChunkInput& chunk) override;
  // Ends the audio of every stream and waits for their last events, at most
  // stopWait, then cancels the session.
  base::Status Stop(const base::Context& ctx, const std::string& meeting_id) override;

  std::chrono::milliseconds stopWait{std::chrono::seconds(30)};

 private:
  struct liveASRStream : std::enable_shared_from_this<liveASRStream> {
    std::string source;
    std::shared_ptr<base::BytePipe> pipe;
    std::mutex doneMu;  // guards done and endError
    std::condition_variable doneCv;
    bool done = false;
    std::optional<base::Error> endError;  // what closed the request's read end
    std::atomic<std::int64_t> pcmFrames{0};
    std::atomic<std::int64_t> pcmBytes{0};
    std::atomic<bool> endReported{false};
    std::atomic<std::int64_t> dropped{0};
    std::mutex timingMu;  // guards totalAudioSecs
    double totalAudioSecs = 0;
    std::thread task;

    double observePCM(std::size_t bytes, std::int64_t rate, std::int64_t channels, std::int64_t bits);
    double audioSeconds();
    bool isDone();
    // Waits for the end of the task until deadline; true when it ended.
    bool waitDone(std::chrono::steady_clock::time_point deadline, const base::Context& ctx);
  };

  struct liveASRSession {
    std::string meetingID;
    std::string model;
    std::string language;
    TranscriptCallback emit;
    base::Context ctx;
    base::CancelFunc cancel;
    std::mutex mu;  // guards streams and stopped
    std::map<std::string, std::shared_ptr<liveASRStream>> streams;
    bool stopped = false;  // no stream opens any more
  };

  std::shared_ptr<liveASRStream> ensureStream(const std::shared_ptr<liveASRSession>& session,
                                              const std::string& source, const PCMChunkInput& chunk);
  void runStream(std::shared_ptr<liveASRSession> session, std::shared_ptr<liveASRStream> stream, PCMChunkInput first);
  // Joins the tasks of a session whose streams no longer run, or parks them.
  void retire(const std::shared_ptr<liveASRSession>& session);

  std::shared_ptr<ASRRuntimeProvider> runtime_;
  std::shared_ptr<logger::Logger> logger_;
  std::mutex mu_;  // guards sessions_ and retired_
  std::map<std::string, std::shared_ptr<liveASRSession>> sessions_;
  std::vector<std::shared_ptr<liveASRSession>> retired_;  // cancelled, their tasks not yet joined
};

}  // namespace brindell::service::meeting
