// The skill media bridge's shared steps: its records' JSON forms, reading a
// media result however a runtime hands it back, and writing it as an
// artifact file whose name no request id can move out of the output folder.
#include "api/openai/skill_media.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/http/http.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>

namespace brindell::api::openai {

namespace fs = std::filesystem;

// ---- records ----

void to_json(base::OrderedJson& j, const SkillAudioTranscriptionRequest& v) {
  // "model" and "audio" are written even when empty; the other keys appear only when they differ
  // from the default. from_json puts that same default in for a missing key, so a record survives
  // the round trip.
  j = base::OrderedJson::object();
  j["model"] = v.Model;
  j["audio"] = v.Audio;
  if (!v.Language.empty()) j["language"] = v.Language;
  if (!v.AudioFilename.empty()) j["audio_filename"] = v.AudioFilename;
  if (!v.AudioMIME.empty()) j["audio_mime"] = v.AudioMIME;
  if (v.SampleRate != 0) j["sample_rate"] = v.SampleRate;
  if (v.Channels != 0) j["channels"] = v.Channels;
  if (!v.SampleFormat.empty()) j["sample_format"] = v.SampleFormat;
  if (v.CleanupInput) j["cleanup_input"] = true;
}

// A missing key gives the default named here, so fields left over from an earlier use of v are
// overwritten. A key that is present with a type that can't convert makes value() throw instead of
// falling back.
void from_json(const base::Json& j, SkillAudioTranscriptionRequest& v) {
  v.Model = j.value("model", "");
  v.Audio = j.value("audio", "");
  v.Language = j.value("language", "");
  v.AudioFilename = j.value("audio_filename", "");
  v.AudioMIME = j.value("audio_mime", "");
  v.SampleRate = j.value("sample_rate", 0);
  v.Channels = j.value("channels", 0);
  v.SampleFormat = j.value("sample_format", "");
  v.CleanupInput = j.value("cleanup_input", false);
}

void to_json(base::OrderedJson& j, const SkillAudioTranscriptionResult& v) {
  j = base::OrderedJson::object();
  j["text"] = v.Text;
  if (!v.Language.empty()) j["language"] = v.Language;
  if (v.Duration != 0) j["duration"] = v.Duration;
}

// The optional fields are tested for presence, not value: a Seed of 0 is written as "seed": 0,
// while an unset one leaves the key out. Duration has no such distinction, so 0 is left out.
void to_json(base::OrderedJson& j, const SkillAudioMusicRequest& v) {
  j = base::OrderedJson::object();
  j["model"] = v.Model;
  j["prompt"] = v.Prompt;
  if (!v.Lyrics.empty()) j["lyrics"] = v.Lyrics;
  if (!v.Audio.empty()) j["audio"] = v.Audio;
  if (v.Duration != 0) j["duration"] = v.Duration;
  if (v.Seed) j["seed"] = *v.Seed;
  if (v.Steps) j["steps"] = *v.Steps;
  if (v.GuidanceScale) j["guidance_scale"] = *v.GuidanceScale;
}

void from_json(const base::Json& j, SkillAudioMusicRequest& v) {
  v.Model = j.value("model", "");
  v.Prompt = j.value("prompt", "");
  v.Lyrics = j.value("lyrics", "");
  v.Audio = j.value("audio", "");
  v.Duration = j.value("duration", 0.0);
  // Cleared first, because the lines below assign only when a number is found; a reused record
  // would otherwise keep its old values. Unlike value(), these lookups ignore a key of another
  // type, such as "seed": "7" or null, and leave the field unset.
  v.Seed.reset();
  v.Steps.reset();
  v.GuidanceScale.reset();
  if (auto it = j.find("seed"); it != j.end() && it->is_number()) v.Seed = it->get<std::int64_t>();
  if (auto it = j.find("steps"); it != j.end() && it->is_number()) v.Steps = it->get<int>();
  if (auto it = j.find("guidance_scale"); it != j.end() && it->is_number()) v.GuidanceScale = it->get<double>();
}

// ---- the live transcription writer ----

base::Status transcriptDeltaWriter::Write(std::string_view data) {
  // Chunks may break anywhere, even inside a JSON string, so the bytes are joined to the
  // unfinished line of the last call before lines are looked for.
  pending_.append(data);
  // Offset of the first byte not yet consumed. The loop only moves it forward and the erase after
  // the loop drops everything before it at once, so the view held in line stays valid during each
  // pass.
  std::size_t start = 0;
  for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    std::string_view line = base::TrimSpace(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
    // Blank separators and other fields of the event stream, such as "event:", are passed over;
    // they still reach out_ with the raw chunk.
    if (!base::HasPrefix(line, "data:")) continue;
    // A payload that isn't a JSON object, such as "[DONE]", is skipped without an error: parsing
    // here only observes the stream and must not break it.
    auto event = base::ParseJSON(base::TrimSpace(line.substr(5)));
    if (!event || !event->is_object()) continue;
    const std::string type = event->value("type", "");
    auto text_it = event->find("text");
    if (text_it == event->end() || !text_it->is_string()) continue;
    const std::string text = text_it->get<std::string>();
    // A delta with text counts as a delta even if it also carries "final": true. Joined in order,
    // "Hel" and "lo" leave "Hello" in deltas_.
    if (type == "transcript.text.delta" && !text.empty()) {
      deltas_ += text;
      if (on_delta_) on_delta_(text);
    } else if (type == "transcript.text.done" || event->value("final", false)) {
      // A later final event replaces an earlier one. An empty text is stored too, and FinalText
      // then returns "" rather than the joined deltas.
      done_ = text;
    }
  }
  // Keeps only the tail after the last newline, so an event is read once its newline has arrived
  // and never twice.
  pending_.erase(0, start);
  // The caller gets the status of the wrapped writer alone. Since this comes last, on_delta_ has
  // already seen the events of a chunk whose forwarding fails.
  return out_.Write(data);
}

std::string transcriptDeltaWriter::FinalText() const { return done_ ? *done_ : deltas_; }

// ---- media helpers ----

std::string firstNonEmptyAudio(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

std::string pcmToWAV(std::string_view pcm, int sample_rate, int channels, int bits_per_sample) {
  if (sample_rate < 1) sample_rate = 24000;
  if (channels < 1) channels = 1;
  if (bits_per_sample < 1) bits_per_sample = 16;
  // Bytes of one sample across all channels: 2 channels of 16 bits give 2 * 16 / 8 = 4. With the
  // defaults it is 2, and the byte rate below is 24000 * 2 = 48000.
  const auto block_align = static_cast<std::uint32_t>(channels * bits_per_sample / 8);
  std::string out;
  out.reserve(44 + pcm.size());
  // WAV numbers are little-endian; shifting writes the low byte first whatever the host's byte
  // order. 24000 (0x5DC0) becomes C0 5D 00 00.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&](std::uint32_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, hence the 44-byte header less 8, plus the PCM.
  // 1000 bytes of PCM give 1036 here and 1000 in the data chunk.
  put32(static_cast<std::uint32_t>(pcm.size() + 36));
  out += "WAVEfmt ";
  put32(16);
  // Format 1 is uncompressed PCM, which is why the format chunk before it is declared with just 16
  // bytes.
  put16(1);
  put16(static_cast<std::uint32_t>(channels));
  put32(static_cast<std::uint32_t>(sample_rate));
  put32(static_cast<std::uint32_t>(sample_rate) * block_align);
  put16(block_align);
  put16(static_cast<std::uint32_t>(bits_per_sample));
  out += "data";
  put32(static_cast<std::uint32_t>(pcm.size()));
  out.append(pcm);
  return out;
}

base::Result<std::string> decodeDataURLBytes(std::string_view url) {
  // Only the first comma splits head from payload, so "data:text/plain,a,b" gives "a,b". The
  // "data:" prefix isn't checked here; readSkillMedia tests it before calling.
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return base::Err("invalid data URL");
  const std::string head = base::ToLowerASCII(url.substr(0, comma));
  std::string_view payload = url.substr(comma + 1);
  if (head.find(";base64") != std::string::npos) return base::Base64Decode(payload);
  return std::string(payload);
}

namespace {

bool IsWhitespaceByte(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A byte pattern with a mask (0xFF where the byte must match).
struct MaskedSig {
  // mask and pattern must have equal length, since the matching loop indexes both by the mask's
  // size. Where a mask byte is 0 the pattern byte must be 0 too, or nothing could match.
  std::string_view mask, pattern, type;
};

// The signatures of the sniffing standard that media and documents need, in its order.
std::string_view SniffSignatures(std::string_view data) {
  using namespace std::string_view_literals;
  // HTML: case-insensitive after leading white space, ended by a space or ">".
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                               "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  std::size_t ws = 0;
  while (ws < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[ws]))) ++ws;
  // Leading white space is skipped for the HTML and XML tests only; the binary signatures below
  // are compared from the very first byte of data.
  std::string_view rest = data.substr(ws);
  for (std::string_view sig : kHTML) {
    // One byte beyond the tag is needed to see how it ends. "<body>" fails against "<B" because
    // "o" follows, then matches "<BODY"; a bare "<html" at the end of data is not enough.
    if (rest.size() <= sig.size()) continue;
    if (!base::EqualFoldASCII(rest.substr(0, sig.size()), sig)) continue;
    const char next = rest[sig.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (base::HasPrefix(rest, "<?xml")) return "text/xml; charset=utf-8";
  // Entries that hold a NUL byte need the sv suffix. Built from a plain literal, the view would
  // stop at the first NUL; one that starts with NUL would become empty, and an empty prefix
  // matches every input.
  static const std::array<std::pair<std::string_view, std::string_view>, 19> kExact = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  }};
  for (const auto& [sig, type] : kExact) {
    if (base::HasPrefix(data, sig)) return type;
  }
  // The four zero mask bytes step over the chunk size, which differs from file to file. \x41 is
  // the letter A, spelled in hex because a plain A right after \x00 would be read as a further
  // digit of that escape.
  static const MaskedSig kMasked[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, "audio/aiff"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
  };
  for (const MaskedSig& s : kMasked) {
    if (data.size() < s.mask.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < s.mask.size() && match; ++i) {
      match = (static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) ==
              static_cast<unsigned char>(s.pattern[i]);
    }
    if (match) return s.type;
  }
  // An MP4 file opens with an "ftyp" box whose brands name "mp4".
  if (data.size() >= 12) {
    // The box size is big-endian. Each byte goes through unsigned char first, so a value of 0x80
    // or more isn't sign-extended into the others.
    const std::uint32_t box = (static_cast<unsigned char>(data[0]) << 24) |
                              (static_cast<unsigned char>(data[1]) << 16) |
                              (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
    // The whole box must lie within data, which sniffMediaType has cut to 512 bytes; that bound
    // also keeps the brand reads below in range.
    if (box % 4 == 0 && box <= data.size() && data.substr(4, 4) == "ftyp") {
      // Brands are four bytes each, and comparing three lets "mp41" and "mp42" both match. A
      // 24-byte box is tested at offsets 8, 16 and 20.
      for (std::size_t at = 8; at + 3 <= box; at += 4) {
        if (at == 12) continue;  // the minor version, not a brand
        if (data.substr(at, 3) == "mp4") return "video/mp4";
      }
    }
  }
  return {};
}

}  // namespace

std::string sniffMediaType(std::string_view data) {
  // Only the first 512 bytes decide the type, so the cost doesn't grow with the media and a
  // control byte further on has no effect.
  data = data.substr(0, std::min<std::size_t>(data.size(), 512));
  if (std::string_view t = SniffSignatures(data); !t.empty()) return std::string(t);
  // Without a signature, the data is text unless a binary control byte turns up. Bytes from 0x80
  // up count as text, and empty data does as well.
  for (unsigned char c : data) {
    // Binary bytes: controls other than tab, line feed, form feed, carriage return, and ESC.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string skillMediaExtension(std::string_view mime) {
  // The extensions the program registers per type; the first in ascending order wins.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTable = {
      {"application/json", {".json"}},
      {"application/ogg", {".ogg"}},
      {"application/pdf", {".pdf"}},
      {"application/zip", {".zip"}},
      {"audio/aac", {".aac"}},
      {"audio/aiff", {".aif", ".aiff"}},
      {"audio/flac", {".flac"}},
      {"audio/midi", {".mid", ".midi"}},
      {"audio/mp4", {".m4a"}},
      {"audio/mpeg", {".mp3"}},
      {"audio/ogg", {".oga", ".ogg", ".opus"}},
      {"audio/pcm", {".pcm"}},
      {"audio/wav", {".wav"}},
      {"audio/wave", {".wav"}},
      {"audio/webm", {".weba"}},
      {"audio/x-wav", {".wav"}},
      {"image/avif", {".avif"}},
      {"image/bmp", {".bmp"}},
      {"image/gif", {".gif"}},
      {"image/jpeg", {".jpeg", ".jpg"}},
      {"image/png", {".png"}},
      {"image/svg+xml", {".svg"}},
      {"image/tiff", {".tif", ".tiff"}},
      {"image/webp", {".webp"}},
      {"image/x-icon", {".ico"}},
      {"text/html", {".htm", ".html"}},
      {"text/plain", {".txt"}},
      {"text/xml", {".xml"}},
      {"video/mp4", {".mp4"}},
      {"video/webm", {".webm"}},
  };
  // With no ";" find returns npos and substr keeps the whole string. "Audio/WAV; rate=24000" is
  // looked up as "audio/wav" and gives ".wav".
  const std::string base = base::ToLowerASCII(base::TrimSpace(mime.substr(0, mime.find(';'))));
  auto it = kTable.find(base);
  if (it == kTable.end() || it->second.empty()) return ".bin";
  // Taking the smallest makes the result independent of the order within a table row: "image/jpeg"
  // gives ".jpeg", "audio/ogg" gives ".oga".
  return *std::min_element(it->second.begin(), it->second.end());
}

namespace {

// Reads at most limit bytes of a local file; a longer file is refused, not cut.
base::Result<std::string> ReadLimitedFile(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The size is checked before reading, so an oversized file is never loaded; one of exactly the
  // limit passes. If the size can't be had, ReadFile is left to report the error.
  if (!ec && size > kSkillMediaLimit) {
    return base::Err("media file {} is larger than {} bytes", path, kSkillMediaLimit);
  }
  return base::ReadFile(path);
}

// The local path of a "file:" URL; nullopt when ref is no such URL.
std::optional<std::string> FileURLPath(std::string_view ref) {
  if (ref.size() < 5 || !base::EqualFoldASCII(ref.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = ref.substr(5);
  if (base::HasPrefix(rest, "//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Query and fragment are cut before decoding, so an escaped "#" or "?" stays part of the name:
  // "/tmp/a%23b.wav?x" becomes "/tmp/a#b.wav".
  rest = rest.substr(0, rest.find_first_of("?#"));
  return net::PercentDecode(rest, false);
}

}  // namespace

base::Result<SkillMedia> readSkillMedia(const base::Context& ctx, std::string_view b64, std::string_view ref) {
  // Base64 text wins over ref when both are given; a decoding error is returned without trying
  // ref.
  if (!b64.empty()) {
    auto bytes = base::Base64Decode(b64);
    if (!bytes) return tl::unexpected(bytes.error());
    // The type must be worked out before the bytes are moved into the result on the next line.
    std::string type = sniffMediaType(*bytes);
    return SkillMedia{std::move(*bytes), std::move(type)};
  }
  // A result that carries nothing is empty media, for the save to refuse.
  if (ref.empty()) return SkillMedia{};
  if (base::HasPrefix(ref, "data:")) {
    auto bytes = decodeDataURLBytes(ref);
    if (!bytes) return tl::unexpected(bytes.error());
    // The type comes from the bytes, not from the one the URL declares.
    std::string type = sniffMediaType(*bytes);
    return SkillMedia{std::move(*bytes), std::move(type)};
  }
  if (base::HasPrefix(ref, "http://") || base::HasPrefix(ref, "https://")) {
    // The URL is a runtime's answer (usually its own child on loopback), not
    // a client's, so it goes through the plain client with the size cap.
    net::Client client;
    net::ClientRequest req;
    req.url = std::string(ref);
    auto resp = client.Send(ctx, req);
    if (!resp) return tl::unexpected(resp.error());
    if ((*resp)->status < 200 || (*resp)->status > 299) {
      return base::Err("download media returned status {}", (*resp)->status);
    }
    auto body = (*resp)->ReadAll(kSkillMediaLimit);
    if (!body) {
      // The client's own size error is reworded to name the limit; other read errors, such as
      // those of a cancelled context, pass through unchanged.
      if (base::Is(body.error(), net::kBodyTooLargeCode)) {
        return base::Err("downloaded media is larger than {} bytes", kSkillMediaLimit);
      }
      return tl::unexpected(body.error());
    }
    // Here alone the type is taken from the sender instead of sniffed. It may carry parameters,
    // which skillMediaExtension ignores.
    return SkillMedia{std::move(*body), (*resp)->header.Get("Content-Type")};
  }
  const std::optional<std::string> file_path = FileURLPath(ref);
  auto bytes = ReadLimitedFile(file_path ? *file_path : std::string(ref));
  if (!bytes) return tl::unexpected(bytes.error());
  std::string type = sniffMediaType(*bytes);
  return SkillMedia{std::move(*bytes), std::move(type)};
}

base::Status checkSkillRequestID(std::string_view id) {
  if (base::TrimSpace(id).empty()) return base::Err("request id is required");
  // ".." is refused anywhere, so "a..b" fails while "a.b" passes. A NUL is refused because it
  // would end the path early in the system call.
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos || id.find('\0') != std::string_view::npos) {
    return base::Err("invalid request id {}: it must be a plain name", base::Quote(id));
  }
  return base::Ok();
}

namespace {

// Writes data to path with mode 0640, replacing a file that is there; a
// link in its place is replaced, never followed.
base::Status WriteArtifact(const fs::path& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, 0640);
}

}  // namespace

base::Result<SkillMediaArtifact> saveSkillMedia(const std::string& dir, std::string_view kind,
                                                const std::string& request_id, int index, const std::string& model,
                                                const std::string& mime, std::string_view bytes) {
  // Tested before anything touches the disk, so an empty result creates neither folder nor file.
  if (bytes.empty()) return base::Err("empty {} result", kind);
  if (auto made = base::MakeDirs(dir, 0750); !made) return tl::unexpected(made.error());
  if (auto ok = checkSkillRequestID(request_id); !ok) return tl::unexpected(ok.error());
  // Kind "speech", id "r1", index 3 and "audio/mpeg" give "speech-r1-03.mp3". Two digits are the
  // minimum, so index 100 is written in full. The same arguments give the same name, and a
  // repeated save replaces the earlier file.
  const std::string name = fmt::format("{}-{}-{:02d}{}", kind, request_id, index, skillMediaExtension(mime));
  const fs::path path = fs::path(dir) / name;
  if (auto written = WriteArtifact(path, bytes); !written) return tl::unexpected(written.error());
  // Filled in only after the write succeeded, so a returned record names a file that was written.
  // Size and hash are taken from the bytes in memory, not read back, and MIMEType keeps any
  // parameters.
  SkillMediaArtifact a;
  a.Path = path.string();
  a.MIMEType = mime;
  a.Bytes = static_cast<std::int64_t>(bytes.size());
  a.SHA256 = base::Sha256Hex(bytes);
  a.RequestID = request_id;
  a.Model = model;
  return a;
}

}  // namespace brindell::api::openai
