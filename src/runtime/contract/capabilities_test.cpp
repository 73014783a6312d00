/*
 * Pins the exact JSON text of the capability records and the default origin of media requests.
 * Records are filled by hand, encoded to a string and compared whole, so key order, omitted
 * members and number form all count. The second test involves no JSON: it looks at the Caller
 * value of freshly built request parameters.
 */
#include "runtime/contract/capabilities.h"

#include "base/text/json.h"

#include <gtest/gtest.h>

#include <memory>

namespace brindell::runtime {
namespace {

// Encodes through OrderedJson, which keeps members in the order they were inserted, so the
// expected strings can fix the order of keys too.
template <typename T>
std::string Encode(const T& v) {
  return base::EncodeJSON(base::OrderedJson(v));
}

TEST(CapabilityRecordsJSON, KeysAndOmissions) {
  EXPECT_EQ(Encode(ASRResult{}), R"({"text":"","language":"","audio_duration":0,"inference_time":0})");
  EXPECT_EQ(Encode(TTSResult{}), R"({"audio_url":"","sample_rate":0,"duration":0,"inference_time":0})");
  EXPECT_EQ(Encode(MusicGenerationResult{"data:audio/wav;base64,AA==", 0, 0, 0}),
            R"({"audio_url":"data:audio/wav;base64,AA=="})");
  EXPECT_EQ(Encode(MusicGenerationResult{"u", 44100, 30.5, 2}),
            R"({"audio_url":"u","sample_rate":44100,"duration":30.5,"inference_time":2})");
  // An empty language list comes out as null here, while an empty Lines list further down comes
  // out as [].
  EXPECT_EQ(Encode(AudioInfo{{"zh", "en"}, {}, {"alloy"}}),
            R"({"tts_supported_languages":["zh","en"],"asr_supported_languages":null,"supported_speakers":["alloy"]})");
  // Strength 0 that the caller meant is still left out of JSON; MultiplierSet carries it in process.
  EXPECT_EQ(Encode(ImageLoraParam{"lora.safetensors", 0, true}), R"({"path":"lora.safetensors"})");
  EXPECT_EQ(Encode(ImageLoraParam{"l", 0.8, true}), R"({"path":"l","multiplier":0.8})");

  DocumentParseProgress p;
  p.Phase = "parse";
  p.Percent = 40;
  EXPECT_EQ(Encode(p), R"({"phase":"parse","percent":40,"message":""})");
  // Current is now set to 0 and must appear; while unset it was left out above. Zero and unset are
  // different here.
  p.Current = 0;
  p.Total = 5;
  p.FileName = "a.pdf";
  p.ElapsedMs = 1200;
  EXPECT_EQ(Encode(p),
            R"({"phase":"parse","percent":40,"current":0,"total":5,"message":"","file_name":"a.pdf","elapsed_ms":1200})");

  OCRResult r;
  r.Text = "hi";
  r.Lines = {OCRLine{"hi", 0.98, {{1, 2}, {3.5, 2}}}};
  r.ImageWidth = 10;
  r.ImageHeight = 20;
  r.ElapsedMS = 7;
  EXPECT_EQ(Encode(r),
            R"({"text":"hi","lines":[{"text":"hi","score":0.98,"box":[[1,2],[3.5,2]]}],"image_width":10,)"
            R"("image_height":20,"elapsed_ms":7})");
  EXPECT_EQ(Encode(OCRResult{}), R"({"text":"","lines":[],"image_width":0,"image_height":0,"elapsed_ms":0})");
  EXPECT_EQ(Encode(TranslationResult{"你好", "en", "zh", 0.5}),
            R"({"text":"你好","source_language":"en","target_language":"zh","inference_time":0.5})");
}

// A request whose builder never sets Caller must count as coming from the network, so any other
// origin has to be set explicitly.
TEST(CapabilityRecords, MediaRequestsDefaultToTheNetworkCaller) {
  EXPECT_EQ(ASRParams{}.Caller, MediaCaller::kNetworkClient);
  EXPECT_EQ(TTSParams{}.Caller, MediaCaller::kNetworkClient);
  EXPECT_EQ(MusicGenerationParams{}.Caller, MediaCaller::kNetworkClient);
  EXPECT_EQ(ImageToImageParams{}.Caller, MediaCaller::kNetworkClient);
  EXPECT_EQ(ImageEditParams{}.Caller, MediaCaller::kNetworkClient);
}

}  // namespace
}  // namespace brindell::runtime
