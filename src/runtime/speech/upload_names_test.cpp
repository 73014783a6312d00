#include "runtime/speech/upload_names.h"

#include <gtest/gtest.h>

namespace brindell::runtime::speech {
namespace {

TEST(UploadNames, FallbackNames) {
  struct Case {
    std::string name, mime, want;
  } cases[] = {
      {"  ", "audio/mpeg", "audio.mp3"},
      {"", "", "audio.wav"},
      {"C:\\rec\\take1.m4a", "audio/ogg", "take1.m4a"},
      {"dir/sub/take.wav/", "", "take.wav"},
      {" take.ogg ", "", " take.ogg "},
  };
  for (const auto& c : cases) EXPECT_EQ(fallbackAudioFilename(c.name, c.mime), c.want) << c.name;
}

TEST(UploadNames, ExtensionsFromMediaTypes) {
  struct Case {
    std::string mime, want;
  } cases[] = {
      {"  Audio/WAV; codecs=1 ", ".wav"}, {"audio/x-ms-wma", ".xmswma"}, {"audio/L16; rate=16000", ".l16"},
      {"audio/", ""}, {"application/octet-stream", ""}, {"video/mp4", ""}, {"application/ogg", ".ogg"},
  };
  for (const auto& c : cases) EXPECT_EQ(audioExtensionFromMIME(c.mime), c.want) << c.mime;
}

TEST(UploadNames, DataURLs) {
  EXPECT_EQ(dataURIMIME("data:audio/webm;codecs=opus;base64,AAAA"), "audio/webm");
  EXPECT_EQ(dataURIMIME("data:,AAAA"), "");
  EXPECT_EQ(dataURIMIME("DATA:audio/wav;base64,AAAA"), "");

  EXPECT_EQ(decodeAudioDataURIWithFilename("data:audio/wav;base64,UklG\r\nRg==", ""),
            std::make_pair(std::string("RIFF"), std::string("audio.wav")));
  const std::string bad = "data:audio/wav;base64,UklGR";
  EXPECT_EQ(decodeAudioDataURIWithFilename(bad, ""), std::make_pair(bad, std::string("audio.wav")));
  const std::string url_safe = "data:audio/wav;base64,-_8=";
  EXPECT_EQ(decodeAudioDataURIWithFilename(url_safe, "").first, url_safe);
  const std::string plain = "data:audio/ogg,raw";
  EXPECT_EQ(decodeAudioDataURIWithFilename(plain, ""), std::make_pair(plain, std::string("audio.ogg")));
  EXPECT_EQ(decodeAudioDataURIWithFilename("data:audio/ogg;base64,UklGRg==", "take.mp3").second, "take.mp3");
}

TEST(UploadNames, Languages) {
  EXPECT_EQ(normalizedASRLanguage(" ZH "), "zh");
  EXPECT_EQ(normalizedASRLanguage("Auto"), "");
  EXPECT_EQ(normalizedASRLanguage("zh-CN"), "zh-cn");
}

}  // namespace
}  // namespace brindell::runtime::speech
