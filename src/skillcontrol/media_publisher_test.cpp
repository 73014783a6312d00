/*
 * Checks the JSON form of a publish request as exact text, so key order counts, and that parsing
 * the text gives back an equal request.
 */
#include "skillcontrol/media_publisher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::skillcontrol {
namespace {

TEST(MediaArtifactPublishRequest, LeavesOutEmptyKeysAndReadsBackWhatItWrites) {
  EXPECT_EQ(base::EncodeJSON(base::OrderedJson(MediaArtifactPublishRequest{})), "{}");

  // Each field is set, so a dropped or swapped key shows up in the text or in the comparison.
  MediaArtifactPublishRequest req{.WorkThreadID = "thread-1",
                                  .OperationID = "op-42",
                                  .Kind = "image_generate",
                                  .Artifacts = {{.Path = "/tmp/a.png",
                                                 .MIMEType = "image/png",
                                                 .Bytes = 3,
                                                 .SHA256 = std::string(64, 'a'),
                                                 .RequestID = "r1",
                                                 .Model = "m"}}};
  base::OrderedJson j = req;
  EXPECT_EQ(j.dump(),
            R"({"work_thread_id":"thread-1","operation_id":"op-42","kind":"image_generate","artifacts":[{"path":"/tmp/a.png",)"
            R"("mime_type":"image/png","bytes":3,"sha256":")" +
                std::string(64, 'a') + R"(","request_id":"r1","model":"m"}]})");
  // Reading goes through the text, since from_json takes base::Json and j is ordered.
  EXPECT_EQ(base::Json::parse(j.dump()).get<MediaArtifactPublishRequest>(), req);

  // Only one key is set: the other three must stay out of the text and read back empty.
  base::OrderedJson thread_only = MediaArtifactPublishRequest{.WorkThreadID = "t"};
  EXPECT_EQ(thread_only.dump(), R"({"work_thread_id":"t"})");
  EXPECT_EQ(base::Json::parse(thread_only.dump()).get<MediaArtifactPublishRequest>(),
            MediaArtifactPublishRequest{.WorkThreadID = "t"});
}

}  // namespace
}  // namespace brindell::skillcontrol
