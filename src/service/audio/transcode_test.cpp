// The audio conversion service against the real ffmpeg (reached through a
// wrapper that records its arguments), a loopback web source and files.
#include "service/audio/transcode.h"

#include "base/crypto.h"
#include "base/file.h"
#include "platform/process/process.h"
#include "testing/common/temp_dir.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>

namespace brindell::service::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Half a second of a 440 Hz tone, mono 16-bit at 16 kHz.
std::string ToneWAV() {
  // 16000 samples a second for half a second give 8000 samples, or 16000 bytes of 16-bit data.
  // With the 44-byte header the whole file is 16044 bytes, the size that the limit test counts
  // from.
  const std::uint32_t rate = 16000, samples = rate / 2;
  std::string wav = "RIFF";
  // Appends the low bytes of v, least significant first, as RIFF wants its numbers: put(16, 4)
  // writes 10 00 00 00 in hex.
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // The RIFF size leaves out the tag "RIFF" and this field itself, so it is 36 header bytes plus
  // the data: 16036 for a file of 16044.
  put(36 + samples * 2, 4);
  wav += "WAVEfmt ";
  // In order: length of the format block, PCM, one channel, sample rate, bytes a second (32000),
  // bytes a sample frame (2) and bits a sample. Rate, byte rate and frame size must agree with the
  // sample loop, or a decoder reads another length or pitch.
  put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
  wav += "data";
  put(samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    // The cast to unsigned keeps the two's complement bits, so a sample of -1 goes out as FF FF.
    put(static_cast<std::uint16_t>(v), 2);
  }
  return wav;
}

// Its media type already matches "wav", so asking for that format takes the copying path, while
// "mp3" or "pcm" needs the converter.
std::string WAVDataURL() { return "data:audio/wav;base64," + base::Base64Encode(ToneWAV()); }

// Collects what the service writes and accepts every write. Bytes are appended and not cleared
// between calls, so a test that passes the same writer twice sees the output of both.
struct StringWriter : runtime::ByteWriter {
  std::string bytes;
  int writes = 0;
  base::Status Write(std::string_view data) override {
    bytes.append(data);
    ++writes;
    return base::Ok();
  }
};

// Uses EXPECT and not ASSERT because GoogleTest's fatal assertions work only in functions
// returning void. A missing tool marks the test as failed and gives an empty path.
fs::path Tool(std::string_view name) {
  auto p = platform::LookPath(name);
  EXPECT_TRUE(p) << name << " is needed (scripts/install-deps installs it)";
  return p ? *p : fs::path();
}

// An executable script in dir.
fs::path Script(const fs::path& dir, const std::string& name, const std::string& body) {
  // Mode 0755 sets the execute bit, without which the service could not start the script as a
  // program.
  const fs::path p = dir / name;
  EXPECT_TRUE(base::WriteFileAtomic(p, "#!/bin/sh\n" + body, 0755));
  return p;
}

// Stands in for ffmpeg and records the arguments it was given, one a line.
struct RecordingFFmpeg {
  // The order of the members matters: args_file is built from dir, and path from both, as members
  // are initialized in the order of declaration.
  testkit::TempDir dir;
  fs::path args_file = dir.path() / "args";
  // The redirection truncates the file, so it holds the arguments of the latest run only. exec
  // then replaces the shell by ffmpeg, which thus keeps the same stdin and stdout, and its exit
  // status is what the service sees.
  fs::path path = Script(dir.path(), "ffmpeg",
                         "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\nexec '" + Tool("ffmpeg").string() +
                             "' \"$@\"\n");
  // The lambda holds a copy of the path and not a pointer to this struct, but the script itself
  // must still exist when a conversion runs. Another tool name is refused, so a test fails if the
  // service asks for anything but "ffmpeg".
  ToolResolver Resolver() const {
    return [p = path.string()](std::string_view name) -> base::Result<std::string> {
      if (name != "ffmpeg") return base::Err("unexpected tool {}", name);
      return p;
    };
  }
  // Trimming first removes the newline after the last argument, which would otherwise split into
  // an extra empty entry. If no run has recorded anything, the list is empty.
  std::vector<std::string> Args() const {
    auto text = base::ReadFile(args_file);
    return text ? base::Split(std::string(base::TrimSpace(*text)), "\n") : std::vector<std::string>{};
  }
};

// What ffprobe reads in bytes: "codec,sample_rate,channels".
std::string Probe(const testkit::TempDir& dir, const std::string& bytes) {
  // The bytes go through a file that each call overwrites. "csv=p=0" leaves out the section name,
  // so an answer reads "mp3,16000,1".
  const fs::path file = dir.path() / "probe.bin";
  EXPECT_TRUE(base::WriteFileAtomic(file, bytes));
  auto out = platform::CommandOutput(base::Context(), Tool("ffprobe"),
                                     {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                                      "csv=p=0", file.string()},
                                     {.timeout = 30s});
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? std::string(base::TrimSpace(*out)) : "";
}

TEST(Format, NamesContentTypesAndMatchingSources) {
  struct Case {
    std::string text;
    std::string format;  // "" when refused
    std::string content_type;
  };
  const Case cases[] = {{"", "mp3", "audio/mpeg"},        {" MP3 ", "mp3", "audio/mpeg"}, {"opus", "opus", "audio/ogg"},
                        {"aac", "aac", "audio/aac"},      {"FLAC", "flac", "audio/flac"}, {"wav", "wav", "audio/wav"},
                        {"pcm", "pcm", "audio/pcm"},      {"ogg", "", ""},                {"mp4", "", ""}};
  for (const Case& c : cases) {
    auto f = ParseFormat(c.text);
    if (c.format.empty()) {
      ASSERT_FALSE(f) << c.text;
      // Both the identity and the bare message are checked: the error must come back without added
      // context.
      EXPECT_TRUE(base::Is(f.error(), ErrInvalidAudioFormat()));
      EXPECT_EQ(f.error().message(), "invalid audio format");
      continue;
    }
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->String(), c.format);
    EXPECT_EQ(f->ContentType(), c.content_type);
  }
  // The constructor takes any text; only ParseFormat refuses unknown names.
  EXPECT_EQ(Format("webm").ContentType(), "application/octet-stream");

  struct Match {
    std::string content_type;
    std::string format;
    bool matches;
  };
  // Covers parameters after ";", upper case, alternative names and types of another format. An
  // empty content type matches nothing, and a format outside the known names is not matched even
  // by a valid audio type.
  const Match matches[] = {{"audio/x-wav; rate=16000", "wav", true}, {"AUDIO/MPEG", "mp3", true},
                           {"audio/mp3", "mp3", true},              {"audio/ogg", "opus", true},
                           {"audio/ogg", "mp3", false},             {"audio/L16", "pcm", true},
                           {"audio/x-flac", "flac", true},          {"", "wav", false},
                           {"audio/wav", "webm", false},            {"audio/aac", "aac", true}};
  for (const Match& m : matches) {
    EXPECT_EQ(sourceMatchesFormat(m.content_type, Format(m.format)), m.matches) << m.content_type << " " << m.format;
  }
}

TEST(Format, ContentTypeInferredFromTheLocation) {
  // A data URL without a comma has no usable type. For paths, the query and fragment are cut off
  // before the extension is read, so "a.mp3?sig=x.wav" is audio/mpeg, and a dot in a directory
  // name does not count, with either kind of slash.
  const std::pair<std::string, std::string> cases[] = {
      {"data:audio/wav;base64,AAAA", "audio/wav"},
      {"DATA:audio/x-wav,raw", "DATA:audio/x-wav"},  // only "data:" as written is removed
      {"data:audio/mpeg", ""},
      {"/tmp/voice.WAV", "audio/wav"},
      {"http://127.0.0.1:9/out/a.mp3?sig=x.wav", "audio/mpeg"},
      {"https://host/speech.flac#t=1", "audio/flac"},
      {"/tmp/with.dot/noext", ""},
      {"C:\\out.d\\file", ""},
      {"clip.opus", "audio/opus"},
      {"file.xyz", ""},
  };
  for (const auto& [location, want] : cases) EXPECT_EQ(inferSourceContentType(location), want) << location;
}

TEST(Transcode, AMatchingSourceIsCopiedWithoutAnyConverter) {
  // The limit is 268435456 bytes, far above the tone. Without a resolver a conversion cannot
  // succeed, so each success below proves that the source was copied.
  const Service svc(nullptr, 256 << 20);
  EXPECT_TRUE(svc.ValidateConversion(WAVDataURL(), "", Format("wav")));
  StringWriter out;
  // The declared audio/mpeg loses to the audio/wav inside the data URL; if it won, this call would
  // need the converter and fail.
  ASSERT_TRUE(svc.WriteConverted(base::Context(), WAVDataURL(), "audio/mpeg", Format("wav"), out));
  EXPECT_EQ(out.bytes, ToneWAV());

  // Line breaks inside the base64 are skipped; a payload without ";base64" is taken as it stands.
  std::string folded = WAVDataURL();
  // The prefix up to the comma is 22 characters, so position 40 is 18 characters into the payload,
  // in the middle of a group of four.
  folded.insert(40, "\r\n");
  StringWriter out2;
  ASSERT_TRUE(svc.WriteConverted(base::Context(), folded, "", Format("wav"), out2));
  EXPECT_EQ(out2.bytes, ToneWAV());
  StringWriter raw;
  // Percent escapes are not decoded either: the result is the four bytes "%41B", not "AB".
  ASSERT_TRUE(svc.WriteConverted(base::Context(), "data:audio/pcm,%41B", "", Format("pcm"), raw));
  EXPECT_EQ(raw.bytes, "%41B");
}

TEST(Transcode, WithoutAConverterEveryConversionFailsAsUnavailable) {
  const Service none(nullptr, 256 << 20);
  const Service failing([](std::string_view) -> base::Result<std::string> { return base::Err("not here"); }, 256 << 20);
  struct Case {
    const Service* svc;
    std::string message;
  };
  // With no resolver the message ends in the tool's name, with a failing one in the resolver's own
  // text. Both must still be recognizable as ErrToolUnavailable.
  for (const Case& c : {Case{&none, "audio conversion tool is unavailable: ffmpeg"},
                        Case{&failing, "audio conversion tool is unavailable: not here"}}) {
    auto v = c.svc->ValidateConversion(WAVDataURL(), "", Format("mp3"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_TRUE(base::Is(v.error(), ErrToolUnavailable()));
    StringWriter out;
    // The same error is expected here as from ValidateConversion, and before the writer has
    // received a byte.
    auto w = c.svc->WriteConverted(base::Context(), WAVDataURL(), "", Format("mp3"), out);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.message);
    EXPECT_TRUE(base::Is(w.error(), ErrToolUnavailable()));
    EXPECT_TRUE(out.bytes.empty());
  }
}

TEST(Transcode, TheRealFFmpegConvertsToEveryFormat) {
  RecordingFFmpeg ffmpeg;
  testkit::TempDir dir;
  const Service svc(ffmpeg.Resolver(), 256 << 20);
  struct Case {
    std::string format;
    std::string probe;  // codec, sample rate, channels
  };
  // The tone's 16000 Hz and single channel survive in each format but opus, which ffprobe reports
  // at 48000 Hz whatever the input rate was.
  const Case cases[] = {{"mp3", "mp3,16000,1"},  {"opus", "opus,48000,1"}, {"aac", "aac,16000,1"},
                        {"flac", "flac,16000,1"}, {"wav", "pcm_s16le,16000,1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_TRUE(svc.ValidateConversion(WAVDataURL(), "", Format(c.format)) || c.format == "wav");
    StringWriter out;
    // Declared as something else, so that even "wav" goes through the converter.
    const std::string src = "data:audio/x-unknown;base64," + base::Base64Encode(ToneWAV());
    auto st = svc.WriteConverted(base::Context(), src, "", Format(c.format), out);
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-i", "pipe:0", "-vn"};
    // The format's options must stand after the input and before "pipe:1", since ffmpeg applies
    // options to the next file named.
    for (const std::string& a : ffmpegOutputArgs(Format(c.format))) want.push_back(a);
    want.push_back("pipe:1");
    // The script has overwritten its record on this run, so the comparison is with this format's
    // arguments alone.
    EXPECT_EQ(ffmpeg.Args(), want);
    EXPECT_EQ(Probe(dir, out.bytes), c.probe);
  }
  EXPECT_EQ(ffmpegOutputArgs(Format("mp3")), (std::vector<std::string>{"-f", "mp3", "-codec:a", "libmp3lame"}));
  EXPECT_EQ(ffmpegArgs(Format("webm")),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-i", "pipe:0", "-vn", "pipe:1"}));

  // "pcm" is raw signed 16-bit mono at 24 kHz: half a second is 24,000 bytes.
  StringWriter pcm;
  ASSERT_TRUE(svc.WriteConverted(base::Context(), WAVDataURL(), "", Format("pcm"), pcm));
  EXPECT_THAT(ffmpeg.Args(), ::testing::Contains("24000"));
  // The tolerance of 1200 bytes is 5 percent, or 25 ms of sound, which leaves room for samples
  // gained or lost in resampling from 16 to 24 kHz.
  EXPECT_NEAR(static_cast<double>(pcm.bytes.size()), 24000.0, 1200.0);
}

TEST(Transcode, ALocalFileWithoutATypeValidatesByNameButIsAlwaysConverted) {
  testkit::TempDir dir;
  const std::string wav = dir / "voice.wav";
  ASSERT_TRUE(base::WriteFileAtomic(wav, ToneWAV()));
  const Service none(nullptr, 256 << 20);
  // Validation infers audio/wav from the extension and so succeeds without a converter.
  EXPECT_TRUE(none.ValidateConversion(wav, "", Format("wav")));
  StringWriter out;
  // Writing does not go by the extension: with no type given, the file counts as needing
  // conversion, which fails here for want of a tool.
  auto st = none.WriteConverted(base::Context(), wav, "", Format("wav"), out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrToolUnavailable()));
  // With its type given it is copied.
  ASSERT_TRUE(none.WriteConverted(base::Context(), wav, "audio/wav", Format("wav"), out));
  // The writer was also passed to the refused call, so equality shows that this call had written
  // nothing.
  EXPECT_EQ(out.bytes, ToneWAV());
  auto missing = none.WriteConverted(base::Context(), dir / "gone.wav", "audio/wav", Format("wav"), out);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file"));
}

TEST(Transcode, AWebSourceIsFetchedAndItsFailureReportedBeforeAnyByte) {
  testkit::FakeServer web;
  // The caller gives no type, so the match with "wav" rests on the response's audio/x-wav.
  web.Respond("GET", "/ok.wav", {.body = ToneWAV(), .content_type = "audio/x-wav"});
  web.Respond("GET", "/gone.wav", {.status = 404, .body = "missing", .content_type = "text/plain"});
  const Service svc(nullptr, 256 << 20);
  StringWriter out;
  ASSERT_TRUE(svc.WriteConverted(base::Context(), web.URL("/ok.wav"), "", Format("wav"), out));
  EXPECT_EQ(out.bytes, ToneWAV());
  StringWriter none;
  // The status has to be checked before the body is passed on, or the text "missing" would reach
  // the client as audio.
  auto st = svc.WriteConverted(base::Context(), web.URL("/gone.wav"), "", Format("wav"), none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audio source returned HTTP 404");
  EXPECT_TRUE(none.bytes.empty());

  // The last one lacks the comma that separates the header from the payload; the blank ones count
  // as no source at all.
  for (const std::string bad : {"", "  ", "data:audio/wav;base64"}) {
    auto e = svc.WriteConverted(base::Context(), bad, "", Format("wav"), none);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), bad.empty() || bad == "  " ? "audio source is empty" : "invalid audio data URL");
  }
}

TEST(Transcode, ASourceOverTheLimitIsAnErrorNotCutShort) {
  testkit::TempDir dir;
  RecordingFFmpeg ffmpeg;
  const std::string wav = ToneWAV();
  // 16044 - 10 gives a limit of 16034 bytes.
  const std::int64_t limit = static_cast<std::int64_t>(wav.size()) - 10;
  const Service svc(ffmpeg.Resolver(), limit);
  const std::string file = dir / "big.wav";
  ASSERT_TRUE(base::WriteFileAtomic(file, wav));
  testkit::FakeServer web;
  // Chunked, so that the size shows only while reading.
  web.Respond("GET", "/big.wav", {.body = wav, .content_type = "audio/wav", .chunk_size = 4096});
  const std::string want = fmt::format("audio source is larger than {} bytes", limit);
  struct Case {
    std::string source;
    std::string content_type;
    std::string format;
  };
  // Three sources are copied and two go through ffmpeg. In the converted cases the size error must
  // win over whatever ffmpeg makes of its incomplete input.
  const Case cases[] = {{WAVDataURL(), "", "wav"},
                        {file, "audio/wav", "wav"},
                        {web.URL("/big.wav"), "", "wav"},
                        {WAVDataURL(), "", "mp3"},
                        {web.URL("/big.wav"), "", "mp3"}};
  for (const Case& c : cases) {
    StringWriter out;
    auto st = svc.WriteConverted(base::Context(), c.source, c.content_type, Format(c.format), out);
    ASSERT_FALSE(st) << c.source.substr(0, 40) << " " << c.format;
    EXPECT_EQ(st.error().message(), want);
    // Part of the output may already have been written, so the test asks only that it is not the
    // full length.
    EXPECT_LT(out.bytes.size(), wav.size());
  }
  // Exactly at the limit passes.
  const Service exact(nullptr, static_cast<std::int64_t>(wav.size()));
  StringWriter out;
  EXPECT_TRUE(exact.WriteConverted(base::Context(), WAVDataURL(), "", Format("wav"), out));
}

TEST(Transcode, AFailingOrStuckConverterIsReported) {
  testkit::TempDir dir;
  RecordingFFmpeg ffmpeg;
  const Service svc(ffmpeg.Resolver(), 256 << 20);
  StringWriter out;
  // The unknown type forces the conversion, and the payload gives ffmpeg nothing it can decode.
  auto st = svc.WriteConverted(base::Context(), "data:audio/x-junk;base64," + base::Base64Encode("not audio at all"),
                               "", Format("mp3"), out);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("audio conversion failed: exit status "));
  EXPECT_THAT(st.error().message(), HasSubstr("pipe:0"));  // ffmpeg's own words follow

  // A converter that never ends is killed with its context.
  const fs::path stuck = Script(dir.path(), "ffmpeg", "cat > /dev/null\nexec sleep 60\n");
  const Service slow([p = stuck.string()](std::string_view) -> base::Result<std::string> { return p; }, 256 << 20);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto late = slow.WriteConverted(ctx, WAVDataURL(), "", Format("mp3"), out);
  ASSERT_FALSE(late);
  // The deadline must be reported as such and not as the exit status of the killed process.
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded())) << late.error().message();
  // The bound lies well above the 300 ms deadline for slow machines, yet below the 60 seconds of
  // sleep, so it holds only if the converter was really stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace brindell::service::audio
