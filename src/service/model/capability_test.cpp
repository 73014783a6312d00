/*
 * Runs a table of model records through modelSupportsCapability and checks each answer. A
 * non-empty capability list is the whole answer, compared letter for letter; with an empty one the
 * model's type decides, and a type may stand for more than one capability, as asr does for
 * speech-to-text and transcription.
 */
#include "service/model/capability.h"

#include <gtest/gtest.h>

namespace brindell::service::model {
namespace {

TEST(ModelSupportsCapability, ListWinsOverTypeAndTypeDecidesWithoutList) {
  struct Case {
    std::string type;
    std::vector<std::string> caps;
    std::string capability;
    bool want;
  };
  const Case cases[] = {
      {"image-generation", {}, "text-to-image", true},
      {"image-generation", {}, "image-edit", false},
      {"image-generation", {"image-edit"}, "image-edit", true},
      {"image-generation", {"image-edit"}, "text-to-image", false},  // a list replaces the type's default
      {"image-generation", {"Image-Edit"}, "image-edit", false},     // exact comparison
      {"tts", {}, "text-to-speech", true},
      {"asr", {}, "speech-to-text", true},
      {"asr", {}, "transcription", true},
      {"ocr", {}, "document-parse", true},
      {"ocr", {}, "ocr", true},
      {"text-generation", {}, "chat", false},
  };
  for (const auto& c : cases) {
    runtime::ModelInfo m;
    m.Type = c.type;
    m.Capabilities = c.caps;
    // EXPECT_EQ lets the loop run on after a mismatch, so the streamed type and capability tell
    // which rows failed.
    EXPECT_EQ(modelSupportsCapability(c.capability, m), c.want) << c.type << " " << c.capability;
  }
}

}  // namespace
}  // namespace brindell::service::model
