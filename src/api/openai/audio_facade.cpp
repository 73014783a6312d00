// The API object's speech methods, each answered by its audio routes.
#include "api/openai/api.h"
#include "api/openai/audio/routes.h"

#include <utility>

namespace brindell::api::openai {

// Hands the API object's speech calls on to the audio routes behind audio_, with the same
// arguments and no checks, locking or answers of its own. A handler passes its writer and request
// straight through, so status, headers and body are up to the callee, and results come back as
// they are. audio_ is used without a test for null, so it has to be set before these methods are
// called; newSpeechState alone does without it.
void OpenAICompatibleAPI::CreateTranscription(net::ResponseWriter& w, net::Request& r) {
  audio_->CreateTranscription(w, r);
}
void OpenAICompatibleAPI::handleCreateTranscription(net::ResponseWriter& w, net::Request& r) {
  audio_->handleCreateTranscription(w, r);
}
void OpenAICompatibleAPI::GetAudioInfo(net::ResponseWriter& w, net::Request& r) { audio_->GetAudioInfo(w, r); }
void OpenAICompatibleAPI::handleGetAudioInfo(net::ResponseWriter& w, net::Request& r) {
  audio_->handleGetAudioInfo(w, r);
}
// options goes on as the bare pointer it is, null included, so what a null means is settled in the
// audio routes, as is any failure in the result.
base::Result<audioTarget> OpenAICompatibleAPI::audioServicerForModel(const base::Context& ctx,
                                                                     const std::string& model,
                                                                     const runtime::ModelStartOptions* options) {
  return audio_->audioServicerForModel(ctx, model, options);
}
void OpenAICompatibleAPI::StreamTranscription(net::ResponseWriter& w, net::Request& r) {
  audio_->StreamTranscription(w, r);
}
void OpenAICompatibleAPI::handleStreamTranscription(net::ResponseWriter& w, net::Request& r) {
  audio_->handleStreamTranscription(w, r);
}
void OpenAICompatibleAPI::RealtimeTranscription(net::ResponseWriter& w, net::Request& r) {
  audio_->RealtimeTranscription(w, r);
}

void OpenAICompatibleAPI::CreateSpeech(net::ResponseWriter& w, net::Request& r) { audio_->CreateSpeech(w, r); }
void OpenAICompatibleAPI::handleCreateSpeech(net::ResponseWriter& w, net::Request& r) {
  audio_->handleCreateSpeech(w, r);
}
void OpenAICompatibleAPI::StreamSpeech(net::ResponseWriter& w, net::Request& r) { audio_->StreamSpeech(w, r); }
void OpenAICompatibleAPI::handleStreamSpeech(net::ResponseWriter& w, net::Request& r) {
  audio_->handleStreamSpeech(w, r);
}
void OpenAICompatibleAPI::GetSpeechJob(net::ResponseWriter& w, net::Request& r) { audio_->GetSpeechJob(w, r); }
void OpenAICompatibleAPI::GetSpeechJobAudio(net::ResponseWriter& w, net::Request& r) {
  audio_->GetSpeechJobAudio(w, r);
}
// The callback is taken by value and moved on, so a caller that passes a temporary pays for no
// copy of what it captured.
void OpenAICompatibleAPI::SetAudioToolResolver(std::function<base::Result<std::string>(std::string_view)> resolve) {
  audio_->SetAudioToolResolver(std::move(resolve));
}
// The caller gets a share in the service, which keeps it alive for as long as the pointer is held,
// and the const lets it read but not change it.
std::shared_ptr<const service::audio::Service> OpenAICompatibleAPI::audioService() const {
  return audio_->audioService();
}
// The share of ownership passed in is moved along; a caller that goes on using the factory keeps a
// pointer of its own.
void OpenAICompatibleAPI::SetEdgeTTSClients(std::shared_ptr<runtime::edge_tts::EdgeTTSClientFactory> clients) {
  audio_->SetEdgeTTSClients(std::move(clients));
}
std::shared_ptr<runtime::edge_tts::EdgeTTSClientFactory> OpenAICompatibleAPI::edgeTTSClients() const {
  return audio_->edgeTTSClients();
}
void OpenAICompatibleAPI::setSpeechEntryLimits(const SpeechEntryLimits& limits) {
  audio_->setSpeechEntryLimits(limits);
}
void OpenAICompatibleAPI::writeSpeechAudio(net::ResponseWriter& w, net::Request& r, const std::string& source,
                                           const std::string& content_type, const service::audio::Format& format) {
  audio_->writeSpeechAudio(w, r, source, content_type, format);
}
// A failure is returned and not turned into an answer here, so the caller has to look at the
// status. The same holds for streamRuntimeTTS.
base::Status OpenAICompatibleAPI::streamEdgeTTS(net::ResponseWriter& w, net::Request& r, const std::string& text,
                                                const std::string& voice, const std::string& language) {
  return audio_->streamEdgeTTS(w, r, text, voice, language);
}
base::Status OpenAICompatibleAPI::streamRuntimeTTS(net::ResponseWriter& w, net::Request& r,
                                                   const speechStreamRequest& req) {
  return audio_->streamRuntimeTTS(w, r, req);
}
// A static call: it needs no audio_ and changes nothing in this object.
std::shared_ptr<speechState> OpenAICompatibleAPI::newSpeechState() { return AudioRoutes::newSpeechState(); }

}  // namespace brindell::api::openai
