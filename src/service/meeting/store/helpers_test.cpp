/*
 * Tests the shared helpers with fixed inputs, and judges random keys and clock values by their
 * shape.
 */
#include "service/meeting/store/helpers.h"

#include "base/text/text.h"
#include "base/text/time.h"

#include <gtest/gtest.h>

namespace brindell::service::meeting {
namespace {

TEST(MeetingHelpersTest, SourcesAndStorageIDs) {
  EXPECT_EQ(normalizeSource(" MIC "), "mic");
  EXPECT_EQ(normalizeSource("Clean_Mic"), "clean_mic");
  EXPECT_EQ(normalizeSource("line-in"), "");

  EXPECT_EQ(transcriptSegmentStorageID(" m1 ", " MIC", " seg-3 "), "transcript-m1-mic-seg-3");
  // One case for each way into the fallback: blank segment, blank meeting, unknown source.
  for (const auto& [meeting, source, segment] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"m1", "mic", ""}, {"", "mic", "s"}, {"m1", "line-in", "s"}}) {
    std::string id = transcriptSegmentStorageID(meeting, source, segment);
    EXPECT_TRUE(base::HasPrefix(id, "transcript-")) << id;
    // 36 is the length of a UUID written with its hyphens.
    EXPECT_EQ(id.size(), std::string("transcript-").size() + 36) << id;
    // Equal arguments must still give a new key on the second call.
    EXPECT_NE(id, transcriptSegmentStorageID(meeting, source, segment));
  }
}

TEST(MeetingHelpersTest, CleanStringSliceAndTimeStamps) {
  EXPECT_EQ(cleanStringSlice({" b ", "", "a", "b", "  ", "a "}), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(cleanStringSlice({}).empty());

  std::string now = nowString();
  auto parsed = base::ParseRFC3339(now);
  ASSERT_TRUE(parsed) << now;
  // Formatting the parsed time again must restore the text exactly, including offset and fraction.
  EXPECT_EQ(parsed->FormatRFC3339Nano(), now);
}

}  // namespace
}  // namespace brindell::service::meeting
