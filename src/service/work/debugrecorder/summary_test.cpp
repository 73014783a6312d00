// Request summaries: trimmed texts, blobs in part order, no bytes inline.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "service/work/debugrecorder/recorder.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work::debugrecorder {
namespace {

// The order of the parts matters, since the tests index into it and the blob names contain the
// position. Most texts carry spaces to show the trimming.
gwproto::MessageRequest Request() {
  gwproto::MessageRequest req;
  req.Channel = " telegram ";
  req.Text = " hi ";
  // Without a Filename this part takes the fallback name "file_0", and its format does not show up
  // in that name.
  req.ContentParts.push_back({.Type = " file ", .File = gwproto::FilePart{.Data = "pdf", .Format = "pdf"}});
  req.ContentParts.push_back({.Type = "text", .Text = " words "});
  req.ContentParts.push_back({.Type = "image", .Image = gwproto::ImagePart{.Data = "png", .Format = " png "}});
  req.ContentParts.push_back({.Type = "audio", .Audio = gwproto::AudioPart{.URL = " https://a.invalid/x "}});
  req.ContentParts.push_back(
      {.Type = "location", .Location = gwproto::LocationPart{.Latitude = 1.5, .Name = " here "}});
  req.Extensions["secret"] = "\"not summarised\"";
  return req;
}

TEST(DebugRecorderSummary, StoresInlineBytesAsBlobs) {
  testkit::TempDir dir;
  Recorder rec(dir.str(), "");
  auto trace = rec.Start({});
  ASSERT_TRUE(trace);
  auto s = SummarizeRequest(*trace, Request());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Channel, "telegram");
  EXPECT_EQ(s->Text, "hi");
  // This has to stop the test on a mismatch, as the lines below index the parts directly.
  ASSERT_EQ(s->ContentParts.size(), 5u);
  EXPECT_EQ(s->ContentParts[0].Type, "file");
  EXPECT_EQ(s->ContentParts[0].File->Data.Name, "file_0");
  EXPECT_EQ(s->ContentParts[1].Text, "words");
  EXPECT_EQ(s->ContentParts[2].Image->Data.Name, "image_2.png");
  EXPECT_EQ(s->ContentParts[2].Image->Format, "png");
  // Ref is relative to the trace directory, and it is set only when the bytes are on disk, so this
  // read covers both.
  EXPECT_EQ(*base::ReadFile((*trace)->Dir() + "/" + s->ContentParts[2].Image->Data.Ref), "png");
  EXPECT_EQ(s->ContentParts[3].Audio->Data, BlobRef{});
  const std::string json = base::EncodeJSON(ToJSON(*s));
  // The fragment has no "text" and no "format", which shows that empty texts are left out of the
  // JSON.
  EXPECT_NE(json.find(R"({"type":"audio","audio":{"url":"https://a.invalid/x","data":{"size":0}}})"), std::string::npos)
      << json;
  // The location name keeps its spaces because the part is passed on unchanged.
  EXPECT_NE(json.find(R"({"type":"location","location":{"latitude":1.5,"name":" here "}})"), std::string::npos) << json;
  EXPECT_EQ(json.find("not summarised"), std::string::npos);
}

TEST(DebugRecorderSummary, WithoutATraceBytesAreOnlyCounted) {
  auto s = SummarizeRequest(nullptr, Request());
  ASSERT_TRUE(s);
  // Blob returns before StoreBlob when there is no trace, so a part with three bytes also ends up
  // with size 0 and no hash.
  EXPECT_EQ(s->ContentParts[0].File->Data, (BlobRef{.Size = 0}));
  EXPECT_EQ(s->ContentParts[2].Image->Data, (BlobRef{.Size = 0}));
  EXPECT_EQ(base::EncodeJSON(ToJSON(*s)).find("sha256"), std::string::npos);
}

}  // namespace
}  // namespace brindell::service::work::debugrecorder
