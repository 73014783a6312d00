// Generated images: finding them in tool results, fetching them from the
// local image cache or a data URL, delivering them, and the reply text.
#include "service/gateway/reply/images.h"

#include "base/crypto.h"
#include "service/gateway/reply/test_util.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>

namespace brindell::service::gateway {
namespace {

using replytest::FakeBot;

// Each case's event goes through the extractor and the collected URLs are compared as a whole
// list, so an image that should have been ignored fails the case just as a lost one does.
TEST(WechatGeneratedImageTest, FoundOnlyInImageToolResults) {
  struct Case {
    std::string name;
    agent::event::Event event;
    std::vector<std::string> urls;
  };
  // The first case pads the tool name and the URL with spaces, so both must be trimmed before use.
  // The text "false" still yields an image because just the boolean false marks a failed
  // generation, and the array case yields none because the result must be a JSON object.
  const std::vector<Case> cases = {
      {"an image", replytest::ToolResult(" generate_image ", R"({"success": true, "url": " http://h/a.png ", "prompt": "猫"})"),
       {"http://h/a.png"}},
      {"success as text", replytest::ToolResult("generate_image", R"({"success": "false", "url": "http://h/b.png"})"),
       {"http://h/b.png"}},
      {"a failed generation", replytest::ToolResult("generate_image", R"({"success": false, "url": "http://h/c.png"})"), {}},
      {"a blank url", replytest::ToolResult("generate_image", R"({"url": "   "})"), {}},
      {"another tool", replytest::ToolResult("web_fetch", R"({"url": "http://h/d.png"})"), {}},
      {"not a tool result", replytest::Whole(R"({"url": "http://h/e.png"})"), {}},
      {"an array", replytest::ToolResult("generate_image", R"([{"url": "http://h/f.png"}])"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls;
    for (const auto& image : extractWechatGeneratedImages(c.event)) urls.push_back(image.URL);
    EXPECT_EQ(urls, c.urls);
  }
  // The parser is called without an event here. A field of the wrong type, such as the number in
  // "model", leaves that field empty and does not reject the image.
  auto image = parseWechatGeneratedImageResult(R"({"url": "u", "prompt": " 猫 ", "model": 3, "size": "512x512"})");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->Prompt, "猫");
  EXPECT_EQ(image->Model, "") << "a number is no text";
  EXPECT_EQ(image->Size, "512x512");
}

TEST(WechatGeneratedImageTest, TheReplyTextLosesTheURLsAndGetsMarkers) {
  const std::string url = "http://127.0.0.1:8080/v1/images/cache/a.png";
  // Removing the URL from the second line leaves it blank, so it joins the blank lines after it,
  // including the one holding two spaces, and the run shrinks to one empty line. The space left
  // after 第二行 goes with the final trim, and the marker follows after a single line end.
  EXPECT_EQ(replyWithGeneratedImages("\n\n第一行\n" + url + "\n\n\n  \n第二行 " + url + "\n\n", {url}),
            "第一行\n\n第二行\n[生成图片: " + url + "]");
  // The text is blank once the URL is gone, so the markers start without an empty line above them.
  // The blank entry gets no marker, while the URL ending in "2" gets one although the text never
  // mentions it.
  EXPECT_EQ(replyWithGeneratedImages(url, {url, " ", url + "2"}),
            "[生成图片: " + url + "]\n[生成图片: " + url + "2]");
  EXPECT_EQ(replyWithGeneratedImages("  只是文字  \n", {}), "只是文字");
  EXPECT_EQ(filterWechatGeneratedImageURLs("  a\n\n\nb  ", {}), "  a\n\n\nb  ") << "no URLs: unchanged";
  // A lone "\r" counts as a line end like "\r\n". The two blank lines before x vanish, the three
  // line ends after it become two, and the space in front of y stays because lines are not trimmed
  // on their own.
  EXPECT_EQ(collapseWechatBlankLines("\r\n \r\nx\r\r\r y\n\n"), "x\n\n y");
  // The spaces on both sides of the URL and the line end survive. Streamed chunks are joined
  // later, so trimming one here could glue words together.
  EXPECT_EQ(removeWechatGeneratedImageURLs(" 看 " + url + " \n", {url}), " 看  \n");
}

TEST(WechatGeneratedImageTest, DataURLs) {
  const std::string png = replytest::PNG();
  auto ok = decodeWechatImageDataURL("  data:image/png;base64," + base::Base64Encode(png) + " ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, png);
  // The payload is valid base64, but without the ";base64" mark the URL is refused.
  EXPECT_FALSE(decodeWechatImageDataURL("data:image/png," + base::Base64Encode(png)));
  struct Case {
    std::string data;
    std::string error;
  };
  // All three payloads are encoded properly, so each error comes from a check on the decoded
  // bytes. The last one is a single byte above 8 << 20 = 8388608. The upper-case "BASE64" must be
  // accepted for these checks to be reached.
  for (const Case& c : std::vector<Case>{{"", "empty image data"},
                                         {"BM" + std::string(40, 'b'), "decoded data is not a supported image"},
                                         {replytest::PNG(8388609), "generated image exceeds 8388608 bytes"}}) {
    auto r = decodeWechatImageDataURL("data:image/png;BASE64," + base::Base64Encode(c.data));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The limit is inclusive, and the media type before ";base64" may be missing.
  auto exact = decodeWechatImageDataURL("data:;base64," + base::Base64Encode(replytest::PNG(8388608)));
  EXPECT_TRUE(exact);
}

// Runs the delivery against a fake HTTP server and a fake bot. GoogleTest builds a new fixture for
// each test, so recorded calls, warnings and planned failures do not leak between tests, but they
// do add up within one.
class WechatImageDeliveryTest : public ::testing::Test {
 protected:
  // The prefix comes from the fake server's own address, so its cache paths pass the prefix check
  // while its other paths do not.
  void SetUp() override { options_.allowed_prefix = server_.URL("/v1/images/cache/"); }

  ilink::Message Inbound(const std::string& token = "ctx-1") {
    ilink::Message m;
    m.from_user_id = "u1";
    m.context_token = token;
    return m;
  }
  // Keeps the warning messages and drops their attributes. A good status means that the user got
  // something, either the image or the failure text.
  base::Status Send(const std::string& url, const std::string& token = "ctx-1") {
    return sendWechatGeneratedImage(base::Context(), bot_, Inbound(token), url, options_,
                                    [&](std::string_view m, std::vector<logger::Attr>) { warnings_.emplace_back(m); });
  }

  testkit::FakeServer server_;
  wechatImageFetchOptions options_;
  FakeBot bot_;
  std::vector<std::string> warnings_;
};

TEST_F(WechatImageDeliveryTest, ImagesGoOutUnderTheirFormatsName) {
  struct Case {
    std::string path;
    std::string data;
    std::string file_name;  // empty: the failure text goes out
  };
  // Each answer is declared as "image/png", yet the JPEG goes out as ".jpg" and the WebP as
  // ".webp": the name follows the leading bytes, not the content type or the path. The two PNG
  // cases sit on either side of the size limit.
  const std::vector<Case> cases = {
      {"a.jpeg", replytest::JPEG(), "generated_image.jpg"},
      {"b.webp", replytest::WEBP(), "generated_image.webp"},
      {"c.png", replytest::PNG(8388608), "generated_image.png"},
      {"d.png", replytest::PNG(8388609), ""},
      {"e.bin", "not an image at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server_.Respond("GET", "/v1/images/cache/" + c.path, {.body = c.data, .content_type = "image/png"});
    const std::string url = server_.URL("/v1/images/cache/" + c.path);
    EXPECT_TRUE(Send(url));
    // The bot is shared by all cases and its calls accumulate, so the checks below look at the
    // last entry.
    const auto media = bot_.CallsOf("media");
    const auto texts = bot_.Texts();
    if (!c.file_name.empty()) {
      ASSERT_FALSE(media.empty());
      EXPECT_EQ(media.back().text, c.file_name);
      EXPECT_EQ(media.back().data, c.data);
      EXPECT_EQ(media.back().token, "ctx-1");
    } else {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), "图片生成好了，但微信图片发送失败：" + url);
      EXPECT_EQ(warnings_.back(), "wechat generated image fetch failed");
    }
  }
}

TEST_F(WechatImageDeliveryTest, FailedFetchesKeepOnlyTheStartOfTheBody) {
  // The body is longer than kWechatImageErrorBodyBytes, so the error must hold its first 1024
  // bytes and nothing of the other 3976.
  server_.Respond("GET", "/v1/images/cache/gone.png", {.status = 404, .body = std::string(5000, 'x')});
  const std::string url = server_.URL("/v1/images/cache/gone.png");
  auto fetched = fetchWechatGeneratedImage(base::Context(), url, options_);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "download image \"" + url + "\" failed: status 404: " + std::string(1024, 'x'));
  EXPECT_TRUE(Send(url));
  // Comparing the whole list shows that exactly one text went out, and that the status and the
  // body stay out of what the user reads.
  EXPECT_EQ(bot_.Texts(), std::vector<std::string>{"图片生成好了，但微信图片发送失败：" + url});
}

TEST_F(WechatImageDeliveryTest, OnlyTheLocalImageCacheAndDataURLsAreFetched) {
  const std::string png = replytest::PNG();
  // This path would answer with a valid PNG, so its refusal below can only come from the prefix
  // check.
  server_.Respond("GET", "/elsewhere/a.png", {.body = png});
  for (const std::string& url : {server_.URL("/elsewhere/a.png"), std::string("http://example.invalid/a.png"),
                                 std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(fetchWechatGeneratedImage(base::Context(), url, options_));
  }
  EXPECT_TRUE(server_.Requests().empty()) << "a foreign URL is refused without a request";

  // A data URL does not begin with the allowed prefix and is still accepted, since its bytes are
  // in the URL itself.
  auto data = fetchWechatGeneratedImage(base::Context(), "data:image/png;base64," + base::Base64Encode(png), options_);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->second, "png");
}

TEST_F(WechatImageDeliveryTest, WithoutATurnOrWhenTheUploadFailsTheUserGetsTheText) {
  const std::string png = replytest::PNG();
  const std::string url = "data:image/png;base64," + base::Base64Encode(png);
  // A token of spaces counts as no token.
  EXPECT_TRUE(Send(url, " "));
  ASSERT_EQ(bot_.CallsOf("push").size(), 1u) << "no context token: pushed, nothing fetched or uploaded";
  EXPECT_TRUE(bot_.CallsOf("media").empty());

  // A planned failure stays in force for later calls, so the upload also fails in the Send after
  // the next one is set.
  bot_.fail["media"] = "ilink uploadmedia: ret -1";
  EXPECT_TRUE(Send(url));
  EXPECT_EQ(warnings_.back(), "wechat generated image send failed");
  EXPECT_EQ(bot_.CallsOf("send_text").back().text, "图片生成好了，但微信图片发送失败：" + url);

  bot_.fail["send_text"] = "ilink sendmessage: ret -1";
  EXPECT_FALSE(Send(url)) << "the failure text could not go out either";
  // The URL is blank after trimming, which is an error of its own and not a case for the failure
  // text. The empty warn function is allowed.
  auto blank = sendWechatGeneratedImage(base::Context(), bot_, Inbound(), "  ", options_, {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "generated image URL is empty");
}

}  // namespace
}  // namespace brindell::service::gateway
