/*
 * Runs JSON requests through the whole normalisation and compares the outcome with expected
 * strings. The fixture supplies a fake whisper program, a local web server and a temporary upload
 * store; its Run method fills in placeholders, parses the request and normalises it, and Describe
 * flattens the resulting parts for comparison. A table covers the rules for each part type, and
 * separate tests cover the size limit, a missing store, session ids and upload scopes.
 */
#include "service/work/gateway/messages.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text/text.h"
#include "service/work/gateway/test_util.h"
#include "testing/http/fake_server.h"

namespace brindell::service::work::gateway {
namespace {

namespace model = agent::model;

// The parts in one line each: "text:hello", "audio:mp3:1112", "file:name:mime:id-or-bytes", "image:url".
std::string Describe(const std::vector<model::ContentPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " | ";
    if (p.text) out += "text:" + *p.text;
    // An inline image has no address, so its format is printed instead.
    if (p.image) out += "image:" + (p.image->url.empty() ? p.image->format : p.image->url) + ":" + p.image->detail;
    if (p.audio) out += fmt::format("audio:{}:{}", p.audio->format, p.audio->data.size());
    if (p.file) {
      // A stored file's reference is cut to its prefix, so the expected rows need not know what
      // the store chose. A file line ends with the size of the inline data, which is 0 once the
      // file is stored.
      std::string id = base::HasPrefix(p.file->file_id, "host://") ? "host://" : p.file->file_id;
      out += fmt::format("file:{}:{}:{}:{}", p.file->name, p.file->mime_type, id, p.file->data.size());
    }
  }
  return out;
}

class GatewayMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteFakeWhisper(bin_.path());
    // The content type says nothing about audio and the extension is in capitals, so "wav" can
    // only come from the lowered name.
    fake_.Respond("GET", "/media/clip.WAV", {.body = "RIFFdata", .content_type = "application/octet-stream"});
    // Answers normally, so a mistaken download would not show up as an error; the request count at
    // the end of the table test catches it.
    fake_.Respond("GET", "/never", {.body = "x"});
  }

  base::Result<normalizedMessage> Run(std::string wire, bool withStore = true) {
    // The placeholders are replaced before parsing, because the server's address is known only at
    // run time and the clips are built by a helper.
    wire = base::ReplaceAll(wire, "{fake}", fake_.URL());
    wire = base::ReplaceAll(wire, "{clip1}", base::Base64Encode(testutil::Clip("good morning")));
    wire = base::ReplaceAll(wire, "{clip2}", base::Base64Encode(testutil::Clip("good night")));
    auto j = base::ParseJSON(wire);
    EXPECT_TRUE(j) << wire;
    auto req = gwproto::MessageRequestFromJSON(*j);
    EXPECT_TRUE(req) << req.error().message();
    // The directory with the fake whisper comes first in PATH, and the setting spans both the
    // creation of the transcriber and the normalisation.
    testkit::ScopedEnv path("PATH", bin_.str() + ":/usr/bin:/bin");
    messageNormalizer n{.fetcher = testutil::LoopbackFetcher(), .transcriber = newDefaultAudioTranscriber()};
    // Without this the store pointer stays null and files keep their bytes inline.
    if (withStore) n.uploads = std::make_shared<uploads::Store>(store_ / "uploads");
    return n.normalizeUserMessage(base::Context(), *req);
  }

  testkit::TempDir bin_;
  testkit::TempDir store_;
  testkit::FakeServer fake_;
};

TEST_F(GatewayMessages, PartRulesTable) {
  const std::string pdf = base::Base64Encode("%PDF-1.4");
  // Rows that expect an error stop after that column; the members left out are empty strings and
  // are not compared. For the others, content is the model's text, parts is the output of
  // Describe, and inbound is the text for the gateway's checks. The Telegram rows show how the two
  // texts differ: "hi" with one clip gives a heading in content but only the bare transcript in
  // inbound.
  const struct {
    std::string name, wire, error, content, parts, inbound;
  } cases[] = {
      {"blank text, one text part", R"({"text":"  ","content_parts":[{"type":"text","text":" hello "}]})", "", "",
       "text:hello", "hello"},
      {"type is compared exactly", R"({"content_parts":[{"type":"Text","text":"x"}]})",
       "content_parts[0]: unsupported content part type"},
      {"neither text nor parts", R"({"text":" "})", "missing text"},
      {"empty text part", R"({"content_parts":[{"type":"text","text":" "}]})", "content_parts[0]: empty text"},
      {"inline mp3", R"({"text":"t","content_parts":[{"type":"audio","audio":{"data":"AAEC","format":"mp3"}}]})", "",
       "t", "audio:mp3:3", "t"},
      {"format in capitals", R"({"content_parts":[{"type":"voice","audio":{"data":"AAEC","format":"MP3"}}]})",
       "content_parts[0]: unsupported audio format"},
      {"format from the download's name", R"({"content_parts":[{"type":"audio","audio":{"url":"{fake}/media/clip.WAV"}}]})",
       "", "", "audio:wav:8", ""},
      {"telegram: one clip, blank text",
       R"({"channel":"telegram","content_parts":[{"type":"voice","audio":{"data":"{clip1}","format":"mp3"}}]})", "",
       "good morning", "", "good morning"},
      {"telegram: text and one clip",
       R"({"channel":"Telegram","text":"hi","content_parts":[{"type":"voice","audio":{"data":"{clip1}","format":"wav"}}]})",
       "", "hi\nAudio transcript:\ngood morning", "", "hi\ngood morning"},
      {"telegram: two clips",
       R"({"channel":"telegram","content_parts":[{"type":"voice","audio":{"data":"{clip1}","format":"mp3"}},
                                                {"type":"audio","audio":{"data":"{clip2}","format":"mp3"}}]})",
       "", "Audio transcript 1:\ngood morning\n\nAudio transcript 2:\ngood night", "", "good morning\ngood night"},
      {"telegram: a clip too small stays audio",
       R"({"channel":"telegram","text":"x","content_parts":[{"type":"voice","audio":{"data":"AAEC","format":"mp3"}}]})",
       "", "x", "audio:mp3:3", "x"},
      {"wechat is not transcribed",
       R"({"channel":"wechat","content_parts":[{"type":"voice","audio":{"data":"{clip1}","format":"mp3"}}]})", "", "",
       "audio:mp3:1112", ""},
      {"file_id wins over url",
       R"({"content_parts":[{"type":"file","file":{"file_id":" f-1 ","filename":"a.txt","url":"{fake}/never"}}]})", "",
       "", "file:a.txt::f-1:0", ""},
      {"inline pdf is stored", R"({"content_parts":[{"type":"file","file":{"filename":"report.pdf","data":")" + pdf +
                                   R"("}}]})",
       "", "", "file:report.pdf:application/pdf:host://:0", ""},
      {"inline file without a name", R"({"content_parts":[{"type":"video","file":{"data":"AAEC"}}]})",
       "content_parts[0]: missing filename"},
      {"host reference as file id", R"({"content_parts":[{"type":"file","file":{"file_id":"host:///etc/passwd"}}]})",
       "content_parts[0]: local file references are not accepted"},
      {"absolute path as file id", R"({"text":"x","content_parts":[{"type":"text","text":"a"},
                                        {"type":"file","file":{"file_id":"/etc/passwd"}}]})",
       "content_parts[1]: local file references are not accepted"},
      {"file URL as image", R"({"content_parts":[{"type":"image","image":{"url":"FILE:///etc/passwd"}}]})",
       "content_parts[0]: local file references are not accepted"},
      {"host reference as image", R"({"content_parts":[{"type":"image","image":{"url":"host://C:/x.png"}}]})",
       "content_parts[0]: local file references are not accepted"},
      {"other image scheme", R"({"content_parts":[{"type":"image","image":{"url":"ftp://example.com/a.png"}}]})",
       "content_parts[0]: unsupported image url scheme"},
      {"image by address", R"({"content_parts":[{"type":"image","image":{"url":" https://example.com/a.png "}}]})", "",
       "", "image:https://example.com/a.png:auto", ""},
      {"inline image needs a format", R"({"content_parts":[{"type":"image","image":{"data":"AAEC"}}]})",
       "content_parts[0]: missing image format"},
      {"link with a title", R"({"content_parts":[{"type":"link","link":{"title":" Docs ","url":"https://d.example/x"}}]})",
       "", "", "text:Docs\nhttps://d.example/x", "Docs\nhttps://d.example/x"},
      {"link without a title", R"({"content_parts":[{"type":"link","link":{"url":"https://d.example/x"}}]})", "", "",
       "text:https://d.example/x", "https://d.example/x"},
      {"location with a name",
       R"({"content_parts":[{"type":"location","location":{"name":"Office","latitude":31.2304,"longitude":121.4737}}]})",
       "", "", "text:Office\nlatitude=31.2304\nlongitude=121.4737", "Office\nlatitude=31.2304\nlongitude=121.4737"},
      {"location without a name", R"({"content_parts":[{"type":"location","location":{"latitude":31.2304,"longitude":0.00005}}]})",
       "", "", "text:latitude=31.2304\nlongitude=5e-05", "latitude=31.2304\nlongitude=5e-05"},
      {"link without its record", R"({"content_parts":[{"type":"link"}]})", "content_parts[0]: missing link"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the assertions are shared by the whole table.
    SCOPED_TRACE(c.name);
    auto got = Run(c.wire);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the test function, so later rows and the final request count are
      // then not checked. It is needed because error() and the value below are valid only in the
      // matching state.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->message.role, "user");
    EXPECT_EQ(got->message.content, c.content);
    // An empty expected string means that no parts are left, as when a transcript has replaced the
    // only clip.
    EXPECT_EQ(Describe(got->message.content_parts), c.parts);
    EXPECT_EQ(got->inboundText, c.inbound);
  }
  // The row with both a file_id and this address must use the id without downloading anything;
  // this has to stand after the loop to cover it.
  EXPECT_EQ(fake_.CountPath("/never"), 0u);
}

TEST_F(GatewayMessages, InlineDataAboveTheLimitAndFilesWithoutAStore) {
  auto req = *gwproto::MessageRequestFromJSON(
      *base::ParseJSON(R"({"content_parts":[{"type":"file","file":{"filename":"a.bin","data":"AAECAw=="}}]})"));
  // The data is four bytes, one above this limit. No store or fetcher is set, since the size check
  // comes before either would be used.
  messageNormalizer small{.maxPartBytes = 3};
  auto got = small.normalizeUserMessage(base::Context(), req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "content_parts[0]: content part too large");

  // The same data under the default limit and without a store: the id is empty and the four bytes
  // stay in the part.
  auto inline_file = Run(R"({"content_parts":[{"type":"file","file":{"filename":"a.bin","data":"AAECAw=="}}]})", false);
  ASSERT_TRUE(inline_file);
  EXPECT_EQ(Describe(inline_file->message.content_parts), "file:a.bin:application/octet-stream::4");
}

// Needs no fixture, as these functions work on the request alone.
TEST(GatewayInbound, SessionIDAndUploadScope) {
  // A channel or thread of blanks counts as missing, which gives the "http" default and the
  // direct-message form.
  EXPECT_EQ(*DefaultSessionID({.Channel = " ", .From = "u", .Thread = " "}), "http:dm:u");
  // The sender is set too, but the thread decides.
  EXPECT_EQ(*DefaultSessionID({.Channel = "tg", .From = "u", .Thread = "g1"}), "tg:thread:g1");
  EXPECT_EQ(DefaultSessionID({.Channel = "tg"}).error().message(), "gateway: missing from for dm session id");

  gwproto::MessageRequest req{.Channel = " telegram ", .From = " alice "};
  // With no UserID the trimmed From is the storage user, and the session id is derived from
  // channel and sender.
  EXPECT_EQ(uploadScopeFromRequest(req), (uploads::Scope{"telegram", "alice", "telegram:dm:alice"}));
  // The extension replaces the storage user, and the explicit session id, once trimmed, replaces
  // the derived one; the channel is unaffected by both.
  req.Extensions["zuduvozu:conversation:v1"] = R"({"storage_user_id":"group-7"})";
  req.SessionID = " s1 ";
  EXPECT_EQ(uploadScopeFromRequest(req), (uploads::Scope{"telegram", "group-7", "s1"}));
}

}  // namespace
}  // namespace brindell::service::work::gateway
