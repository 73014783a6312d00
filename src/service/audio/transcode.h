// The audio conversion service: delivers audio from a source (a local file,
// a data URL or an http(s) URL) to a writer in the format a client asked
// for. A source already in that format is copied as it is; anything else is
// piped through the external ffmpeg, found by a tool resolver that start-up
// chooses. The speech endpoints ask ValidateConversion before they answer
// and then WriteConverted into the streaming response.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/contract/capabilities.h"
#include "service/audio/errors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::audio {

// An output format: "pcm", "wav", "aac", "mp3", "flac", "opus", or any other
// text, which no source matches and which ffmpeg gets no output options for.
class Format {
 public:
  Format() = default;
  explicit Format(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  // The MIME type sent to clients; "application/octet-stream" for unknown formats.
  std::string ContentType() const;
  bool operator==(const Format& other) const = default;

 private:
  std::string name_;
};

// Errors about a missing or unresolvable converter wrap this one, so that
// callers can test for it with base::Is. ErrInvalidAudioFormat is in errors.h.
const base::Error& ErrToolUnavailable();  // "audio conversion tool is unavailable"

// A tool name ("ffmpeg") to the executable's path.
using ToolResolver = std::function<base::Result<std::string>(std::string_view name)>;

// The resolver that looks the tool up on the system search path.
ToolResolver SearchPathToolResolver();

// The trimmed, lower-cased text as a format; "" gives "mp3"; anything but
// the six names fails with ErrInvalidAudioFormat itself.
base::Result<Format> ParseFormat(std::string_view text);

// True iff the media type of content_type (before ";", trimmed, any case)
// is one of the format's names ("audio/x-wav" for "wav", "audio/ogg" for "opus").
bool sourceMatchesFormat(std::string_view content_type, const Format& format);

// The content type a location names: a data URL's media type, else the
// built-in type of the path's extension; "" when none is known.
std::string inferSourceContentType(std::string_view location);

// The output options of ffmpeg for a format; none for unknown formats.
std::vector<std::string> ffmpegOutputArgs(const Format& format);
// The whole argument vector: read stdin, drop video, the format's options, write stdout.
std::vector<std::string> ffmpegArgs(const Format& format);

class Service {
 public:
  // resolve may be empty: then every conversion that needs ffmpeg fails.
  Service(ToolResolver resolve, std::int64_t max_bytes);

  // Whether WriteConverted could run, without opening the source: success
  // when the (given or inferred) content type matches format or ffmpeg resolves.
  base::Status ValidateConversion(std::string_view source, std::string_view content_type,
                                  const Format& format) const;

  // Writes the source's audio to out in format: copied when the detected
  // content type matches, else converted by ffmpeg as it produces it. ctx
  // bounds the fetch and the converter. A source larger than the limit
  // fails; bytes written before any failure stay written.
  base::Status WriteConverted(const base::Context& ctx, std::string_view source, std::string_view content_type,
                              const Format& format, runtime::ByteWriter& out) const;

  std::int64_t maxBytes() const { return max_bytes_; }

 private:
  base::Result<std::string> resolveFFmpeg() const;

  ToolResolver resolve_tool_;
  std::int64_t max_bytes_;
};

// A service over resolve with that limit in bytes; an empty resolver stays empty.
std::shared_ptr<const Service> NewService(ToolResolver resolve, std::int64_t max_bytes);

}  // namespace brindell::service::audio
