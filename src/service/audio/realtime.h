// Realtime transcription sessions on a speech model's runtime. A runtime
// offers live transcription either as a stream (PCM in through a reader,
// server-sent transcript events out through a writer) or as a WebSocket
// address of its own server (binary PCM frames in, JSON text events out, a
// close frame ends the input). A RealtimeSession hides which one it uses:
// the caller writes 16 kHz PCM, closes the input once, and reads
// TranscriptEvents until the channel closes. The realtime WebSocket of the
// API opens one session per committed stretch of audio.
#pragma once

#include "base/error/error.h"
#include "base/sync/channel.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "runtime/contract/capabilities.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::audio {

// One piece of transcript, or (Err set, the rest empty) the failure that
// ended the runtime's stream.
struct TranscriptEvent {
  std::string Text;
  bool Final = false;  // a finished segment, not a partial one
  std::optional<base::Error> Err;
};

// The two forms of live transcription a runtime value may offer.
struct LiveTranscription {
  std::shared_ptr<runtime::LiveTranscriptionServicer> stream;
  std::shared_ptr<runtime::StreamingAudioServicer> websocket;
};
template <typename T>
LiveTranscription LiveTranscriptionOf(const std::shared_ptr<T>& capability) {
  return {std::dynamic_pointer_cast<runtime::LiveTranscriptionServicer>(capability),
          std::dynamic_pointer_cast<runtime::StreamingAudioServicer>(capability)};
}

// True iff the runtime offers live transcription in one of the two forms.
inline bool SupportsRealtime(const LiveTranscription& c) { return c.stream != nullptr || c.websocket != nullptr; }
template <typename T>
bool SupportsRealtime(const std::shared_ptr<T>& capability) {
  return SupportsRealtime(LiveTranscriptionOf(capability));
}

inline constexpr std::size_t kTranscriptEventBuffer = 32;

class RealtimeSession {
 public:
  // Waits for the session's tasks, which end once the runtime's stream or
  // connection has ended or the session's context has.
  ~RealtimeSession();
  RealtimeSession(const RealtimeSession&) = delete;
  RealtimeSession& operator=(const RealtimeSession&) = delete;

  // Hands one chunk of 16 kHz PCM to the runtime; returns once it took it.
  base::Status WritePCM(std::string_view pcm);
  // Ends the audio so that the runtime finishes its transcript. Only the
  // first call acts (and returns its error); later calls succeed at once.
  base::Status CloseInput();
  // The transcript; closed when the runtime's stream ends.
  base::Channel<TranscriptEvent>& Events() { return events_; }

 private:
  friend base::Result<std::shared_ptr<RealtimeSession>> StartRealtimeSession(const base::Context&,
                                                                              const LiveTranscription&, int,
                                                                              const runtime::ASRParams&);
  RealtimeSession() = default;
  struct StreamState;
  struct SocketState;

  std::function<base::Status(std::string_view)> write_;
  std::function<base::Status()> close_;
  base::Channel<TranscriptEvent> events_{kTranscriptEventBuffer};
  std::once_flag once_;
  std::shared_ptr<StreamState> stream_;
  std::shared_ptr<SocketState> socket_;
  base::TaskGroup tasks_;  // last: joined before the state above goes
};

// Opens a session on the runtime (the stream form when it has both) for the
// model served on port. ctx bounds the whole session: when it ends, the
// runtime's stream is cancelled or its connection dropped. Fails with
// "runtime does not provide live transcription", or with the runtime's
// address or dial error.
base::Result<std::shared_ptr<RealtimeSession>> StartRealtimeSession(const base::Context& ctx,
                                                                    const LiveTranscription& capability, int port,
                                                                    const runtime::ASRParams& params);

// One runtime event (a JSON object) as a transcript piece: the first
// non-blank string of "text", "delta", "transcript", "sentence", "result";
// final when "type" contains "completed" or "done", or "is_final" or
// "final" is true. nullopt for anything else.
std::optional<TranscriptEvent> decodeTranscriptEvent(std::string_view text);

// Reads server-sent event lines from in and sends each usable event on out
// until in ends; a read failure (a line over 2 MiB, the runtime's error)
// while ctx is live becomes one error event. Closes out at the end.
void scanTranscriptStream(const base::Context& ctx, runtime::ByteReader& in, base::Channel<TranscriptEvent>& out);

}  // namespace brindell::service::audio
