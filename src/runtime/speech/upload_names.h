// How speech runtimes name the audio they upload to a local engine server as
// a multipart file, and how they report the language a transcription found.
// Plain functions; none fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace brindell::runtime::speech {

// The bytes of an audio data URL (its payload after the last "base64,",
// decoded; the whole text when there is none or it is no valid base64) and
// the upload name fallbackAudioFilename gives for filename and the URL's type.
std::pair<std::string, std::string> decodeAudioDataURIWithFilename(std::string_view data_url, std::string_view filename);

// The media type of a "data:" text (exact case), trimmed; "" otherwise.
std::string dataURIMIME(std::string_view text);

// The last path element of filename (either slash, drive dropped) when it is
// not blank; otherwise "audio" with the type's ending, or "audio.wav".
std::string fallbackAudioFilename(std::string_view filename, std::string_view mime);

// ".wav", ".mp3", ... for an audio media type; "" when none can be derived.
std::string audioExtensionFromMIME(std::string_view mime);

// The code trimmed and lower-cased; "auto" gives "".
std::string normalizedASRLanguage(std::string_view code);

}  // namespace brindell::runtime::speech
