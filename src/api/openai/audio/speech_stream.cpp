// The one-time stream URLs of POST "/v1/audio/speech" (GET
// "/v1/audio/speech/stream/:token"): the pending synthesis is taken out of
// the table and sent while the Edge service or the runtime produces it. And
// the speech-job routes.
#include "api/openai/audio/routes.h"
#include "api/openai/shared/engine_refusal.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/flush_writer.h"
#include "api/openai/audio/speech.h"
#include "api/openai/audio/speech_store.h"

namespace brindell::api::openai {

namespace {

// Sends a pending synthesis while it is being produced, and looks up speech jobs.
// handleStreamSpeech takes the record stored under the token and picks streamEdgeTTS or
// streamRuntimeTTS by its Kind. Both prepare headers and status before the first audio but report
// failure as a Status, so that the handler can still write an error answer if nothing has been
// sent. The job handlers read their table without removing the entry, so a job, unlike a stream,
// can be fetched repeatedly.
constexpr auto kEdgeStreamLimit = std::chrono::seconds(90);

// Has to run before the first write. "no-transform" and "X-Accel-Buffering: no" ask proxies such
// as nginx to pass the chunks on unaltered and without collecting them.
void SetStreamHeaders(net::ResponseWriter& w) {
  w.Headers().Set("Transfer-Encoding", "chunked");
  w.Headers().Set("Cache-Control", "no-cache, no-store, must-revalidate, no-transform");
  w.Headers().Set("Pragma", "no-cache");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("X-Accel-Buffering", "no");
}

}  // namespace

void AudioRoutes::StreamSpeech(net::ResponseWriter& w, net::Request& r) { handleStreamSpeech(w, r); }

void AudioRoutes::handleStreamSpeech(net::ResponseWriter& w, net::Request& r) {
  const std::string token = r.Param("token");
  if (token.empty()) return WriteError(w, 400, "token is required", kInvalidRequestError, "invalid_request");
  // The entry is gone before synthesis starts, so a failed attempt uses up the token as well. A
  // second fetch gets the same 404 as an unknown or expired token.
  std::optional<speechStreamRequest> rec = speech_->streams.Take(token);
  if (!rec) return WriteError(w, 404, "stream token not found or expired", kInvalidRequestError, "not_found");

  base::Status st;
  if (rec->Kind == "edge") {
    ctx_.logFinalRequestPayload("/v1/audio/speech", rec->TTS.Model, "edge-tts", true, speechTTSPayload(rec->TTS));
    st = streamEdgeTTS(w, r, rec->TTS.Text, rec->TTS.Speaker, rec->TTS.Language);
  } else {
    ctx_.logFinalRequestPayload("/v1/audio/speech", rec->TTS.Model, fmt::format("runtime:{}", rec->Port), true,
                           speechTTSPayload(rec->TTS));
    st = streamRuntimeTTS(w, r, *rec);
  }
  // The headers go out with the first audio byte, so a synthesis that fails
  // before it still gets a proper error answer.
  if (!st && !w.Written()) {
    w.Headers().Del("Transfer-Encoding");
    if (base::Is(st.error(), runtime::edge_tts::kSettingRefusedCode)) {
      return WriteInvalidRequest(w, "Invalid request: " + st.error().message(), "invalid_speech_setting");
    }
    WriteEngineFailure(w, st.error(), "Speech synthesis failed: ", "invalid_request", "synthesis_failed");
  }
}

base::Status AudioRoutes::streamEdgeTTS(net::ResponseWriter& w, net::Request& r, const std::string& text,
                                        const std::string& voice, const std::string& language) {
  // Counted from the fetch, not from the request that created the URL.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kEdgeStreamLimit);
  auto client = newEdgeTTSCommunicate(*edgeTTSClients(), text, voice, language);
  // Returns before any stream header is set.
  if (!client) return tl::unexpected(client.error());
  w.Headers().Set("Content-Type", "audio/mpeg");
  SetStreamHeaders(w);
  w.WriteHeader(200);
  flushWriter out(w);
  // Tells a failed write to the client from a failed synthesis: the first keeps its "write audio
  // chunk: " text, the second gets "edge tts stream failed: " in front.
  bool write_failed = false;
  auto st = (*client)->Stream(ctx, [&](const runtime::edge_tts::EdgeTTSChunk& chunk) -> base::Status {
    // Chunks of other types and empty ones are skipped without ending the stream.
    if (chunk.type != "audio" || chunk.data.empty()) return base::Ok();
    if (auto wst = out.Write(chunk.data); !wst) {
      write_failed = true;
      return base::WrapErr(wst.error(), "write audio chunk: {}");
    }
    return base::Ok();
  });
  if (!st) return write_failed ? st : base::WrapErr(st.error(), "edge tts stream failed: {}");
  // A stream that ended well without audio still has to send its headers, giving an empty 200.
  if (!w.Written()) (void)w.Flush();
  return base::Ok();
}

base::Status AudioRoutes::streamRuntimeTTS(net::ResponseWriter& w, net::Request& r, const speechStreamRequest& req) {
  if (!req.ContentType.empty()) w.Headers().Set("Content-Type", req.ContentType);
  SetStreamHeaders(w);
  w.WriteHeader(200);
  flushWriter out(w);
  // The runtime writes its audio straight into out. Its returned value is only tested for failure,
  // as the content type was settled when the URL was made. Unlike the Edge road, no time limit is
  // added to r.ctx here.
  auto type = req.Servicer->StreamSynthesize(r.ctx, req.Port, req.TTS, out);
  if (!type) return tl::unexpected(type.error());
  (void)w.Flush();
  return base::Ok();
}

// Reading a job does not renew its age, so polling does not keep it past its time to live.
void AudioRoutes::GetSpeechJob(net::ResponseWriter& w, net::Request& r) {
  auto job = speech_->jobs.Get(r.Param("job_id"));
  if (!job) return WriteError(w, 404, "speech job not found", kInvalidRequestError, "not_found");
  net::WriteJSON(w, 200, base::Json{{"id", r.Param("job_id")}, {"status", job->Status}});
}

void AudioRoutes::GetSpeechJobAudio(net::ResponseWriter& w, net::Request& r) {
  // Get returns a copy, so the audio is sent without holding the table's lock.
  auto job = speech_->jobs.Get(r.Param("job_id"));
  if (!job) return WriteError(w, 404, "speech job not found", kInvalidRequestError, "not_found");
  net::WriteBody(w, 200, job->ContentType, job->Audio);
}

}  // namespace brindell::api::openai
