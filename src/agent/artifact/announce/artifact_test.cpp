/*
 * Pins the two contracts clients depend on: which kind an extension maps to, and the exact JSON
 * text of each payload record. The lookup is checked through a table of extensions, the records by
 * filling a few fields and comparing the dump.
 */
#include "agent/artifact/announce/artifact.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brindell::agent::artifact::announce {
namespace {

TEST(GetArtifactTypeTest, ExactLowerCaseExtensionsFirstListWins) {
  struct Case {
    std::string extension;
    std::string kind;
  };
  // Near misses such as " png" and ".png" show that input is neither trimmed nor normalised.
  std::vector<Case> cases = {
      {"png", "image"},     {"PNG", "other"},   {".png", "other"},   {"", "other"},     {"json", "code"},
      {"yaml", "code"},     {"csv", "document"}, {"html", "document"}, {"m3u8", "video"}, {"wma", "audio"},
      {"rb", "code"},       {"cljc", "code"},   {"epub", "document"}, {"heif", "image"}, {"midi", "audio"},
      {"rmvb", "video"},    {"exe", "other"},   {" png", "other"},
  };
  // The quotes in the failure message make an empty or space-led extension visible.
  for (const auto& c : cases) EXPECT_EQ(GetArtifactType(c.extension), c.kind) << '"' << c.extension << '"';
}

TEST(ArtifactRecordTest, EveryKeyIsWrittenInOrderEvenWhenEmpty) {
  ArtifactImage image;
  image.Name_ = "AI Image";
  image.Type = "png";
  // Comparing dumped text instead of parsed values also catches a changed key order.
  EXPECT_EQ(base::OrderedJson(image).dump(),
            R"({"url":"","name":"AI Image","width":0,"height":0,"created_at":0,"type":"png","duration":0})");
  EXPECT_EQ(image.Name(), "AI Image");
  // An image's content is its URL, which was left unset here.
  EXPECT_EQ(image.Content(), "");

  ArtifactDocument doc;
  doc.Content_ = "text";
  doc.Size = 12;
  EXPECT_EQ(base::OrderedJson(doc).dump(),
            R"({"content":"text","url":"","name":"","size":12,"created_at":0,"type":""})");
  EXPECT_EQ(doc.Content(), "text");

  ArtifactCode code;
  code.Code = "int x;";
  code.Language = "cpp";
  EXPECT_EQ(base::OrderedJson(code).dump(), R"({"code":"int x;","language":"cpp"})");
  EXPECT_EQ(code.Name(), "");
  EXPECT_EQ(code.Content(), "int x;");
}

}  // namespace
}  // namespace brindell::agent::artifact::announce
