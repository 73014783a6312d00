// The Edge online text-to-speech client: one synthesis of one text with one
// voice, spoken to the online read-aloud service over a TLS WebSocket and
// written to a file as MP3, and the voice chosen for a language. The Edge TTS
// kind and the speech API each create one per request through an
// EdgeTTSClientFactory, so tests hand in a factory aimed at a loopback fake
// of the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace brindell::runtime::edge_tts {

// What one synthesis is made from. Empty rate, volume and pitch mean
// unchanged ("+0%", "+0%", "+0Hz").
struct EdgeTTSClientSettings {
  std::string text;
  std::string voice;  // "en-US-AriaNeural" or the service's long voice name
  std::string rate;
  std::string volume;
  std::string pitch;
  std::string proxy;  // not supported: must stay empty
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds receive_timeout{60000};
};

// One piece of a streamed synthesis: type "audio" with MP3 bytes (possibly
// none), or a boundary event ("WordBoundary") with its JSON object.
struct EdgeTTSChunk {
  std::string type;
  std::string data;
};
using EdgeTTSChunkSink = std::function<base::Status(const EdgeTTSChunk&)>;

class EdgeTTSCommunicate {
 public:
  virtual ~EdgeTTSCommunicate() = default;
  // Synthesises the whole text into audio_path (MP3, 24 kHz mono). A
  // metadata path, when not empty, receives the word boundaries the service
  // reports, one JSON object a line.
  virtual base::Status Save(const base::Context& ctx, const std::string& audio_path,
                            const std::string& metadata_path) = 0;
  // Synthesises the text and hands every chunk to on_chunk the moment the
  // service sends it; an error of on_chunk ends the synthesis and is
  // returned. A client that cannot stream fails before any chunk.
  virtual base::Status Stream(const base::Context& ctx, const EdgeTTSChunkSink& on_chunk);
};

// The code of a failure that refuses a setting the caller gave (voice,
// rate, volume, pitch, a text with nothing to say): the caller's fault.
inline constexpr std::string_view kSettingRefusedCode = "edge_tts_setting_refused";

class EdgeTTSClientFactory {
 public:
  virtual ~EdgeTTSClientFactory() = default;
  // A client for one synthesis, or a failure when a setting is refused (a
  // voice not of the form language-REGION-NameNeural, a malformed rate),
  // which carries kSettingRefusedCode.
  virtual base::Result<std::unique_ptr<EdgeTTSCommunicate>> NewCommunicate(EdgeTTSClientSettings settings) = 0;
};

// Where and how the WebSocket client reaches the service.
struct EdgeTTSServiceOptions {
  // The service's synthesis route; tests point it at a loopback ws:// server.
  std::string endpoint = "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1";
  // The public token the read-aloud service expects of its browser client.
  std::string trusted_client_token = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";
  std::string chromium_version = "130.0.2849.68";
};

// The real client over net's WebSocket dialer (TLS verified).
std::shared_ptr<EdgeTTSClientFactory> NewWebSocketEdgeTTSClientFactory(EdgeTTSServiceOptions options = {});

// The voice for a language code (trimmed, any case); for an unknown code
// the text decides: a CJK ideograph gives the Chinese voice, else English.
std::string EdgeTTSVoiceFor(std::string_view language, std::string_view text);

// The MP3 bytes client saves within ctx. The audio passes through a
// temporary "brindell-edge-tts-*.mp3" that is removed on every road; no
// bytes at all is an error.
base::Result<std::string> SaveEdgeTTSMP3(const base::Context& ctx, EdgeTTSCommunicate& client);

// Pieces of the wire protocol, shared with the tests' fake service.
namespace edge_protocol {
// The long voice name for a short one ("en-US-AriaNeural" gives
// "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)"); a long
// name is kept; anything else fails with kSettingRefusedCode.
base::Result<std::string> LongVoiceName(const std::string& voice);
// The text XML-escaped, control characters made blanks, cut into pieces of
// at most max_bytes that never split a character or an entity, preferring a
// cut after a line break or a blank.
std::vector<std::string> SplitText(const std::string& text, std::size_t max_bytes = 4096);
// The "Sec-MS-GEC" value for a Unix time: SHA-256 (upper-case hex) of the
// Windows file-time ticks rounded down to five minutes, followed by the token.
std::string SecMsGec(std::int64_t unix_seconds, const std::string& token);
// A text message's header map and body: "Name:value" lines, a blank line, the body.
struct Message {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
};
Message ParseTextMessage(std::string_view data);
// A binary message: a two-byte big-endian header length, the headers, the audio.
base::Result<Message> ParseBinaryMessage(std::string_view data);
}  // namespace edge_protocol

}  // namespace brindell::runtime::edge_tts
