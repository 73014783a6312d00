// Taking the text and images out of an inbound WeChat message.
#include "service/gateway/reply/payload.h"

#include "service/gateway/reply/test_util.h"

#include <gtest/gtest.h>

namespace brindell::service::gateway {
namespace {

using replytest::FakeBot;

ilink::MessageItem TextItem(const std::string& text) {
  ilink::MessageItem item;
  item.type = ilink::kItemText;
  item.has_text_item = true;
  item.text = text;
  return item;
}
// The media parameter doubles as the key under which the fake bot finds the file. An empty one
// makes an item without downloadable media.
ilink::MessageItem ImageItem(const std::string& media) {
  ilink::MessageItem item;
  item.type = ilink::kItemImage;
  item.has_image_item = true;
  item.image_media.encrypt_query_param = media;
  return item;
}
ilink::Message MessageOf(std::vector<ilink::MessageItem> items) {
  ilink::Message m;
  m.from_user_id = "u1@im.wechat";
  m.context_token = "ctx-1";
  m.item_list = std::move(items);
  return m;
}

// Each case sends one text item followed by its images and checks both the outcome and how many
// downloads were made.
TEST(WechatPayloadTest, ImagesAreCheckedForCountSizeAndFormat) {
  struct Case {
    std::string name;
    std::vector<std::string> images;  // one media file per image item
    std::string error;                // empty: accepted
    std::size_t downloads;
  };
  const std::string too_many = "一次最多支持 4 张图片，请减少图片数量后重试。";
  const std::string too_large = "图片过大，当前最多支持 8MB 的图片。";
  const std::string format = "暂不支持该图片格式，请发送 PNG、JPG、WEBP 或 GIF 图片。";
  // Five images stop after four downloads because the count is checked first. The other refusals
  // need the file itself, so they count one download. The 10-byte WebP begins with "RIFF" but ends
  // before the full "WEBP" mark at offset 8, so it matches no format.
  const std::vector<Case> cases = {
      {"four images", {replytest::PNG(), replytest::JPEG(), "GIF89a......", replytest::WEBP()}, "", 4},
      {"a fifth image", std::vector<std::string>(5, replytest::PNG()), too_many, 4},
      {"exactly 8 MiB", {replytest::PNG(8388608)}, "", 1},
      {"one byte more", {replytest::PNG(8388609)}, too_large, 1},
      {"a BMP file", {"BM" + std::string(62, 'b')}, format, 1},
      {"a 10-byte WEBP", {replytest::WEBP().substr(0, 10)}, format, 1},
      {"an empty file", {""}, "微信图片为空，请重新发送图片。", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bot per case keeps the download count from carrying over.
    FakeBot bot;
    std::vector<ilink::MessageItem> items = {TextItem("看看")};
    for (std::size_t i = 0; i < c.images.size(); ++i) {
      // Image i is stored under "m<i>" and its item asks for the same key, which ties the download
      // order to the item order.
      bot.media["m" + std::to_string(i)] = c.images[i];
      items.push_back(ImageItem("m" + std::to_string(i)));
    }
    auto payload = extractWechatInboundPayload(base::Context(), bot, MessageOf(items));
    // Checked before the outcome so that it covers accepted and refused messages alike.
    EXPECT_EQ(bot.CallsOf("download").size(), c.downloads);
    if (c.error.empty()) {
      ASSERT_TRUE(payload) << payload.error().message();
      ASSERT_EQ(payload->Images.size(), c.images.size());
      EXPECT_EQ(payload->Images[0].Data, c.images[0]);
      continue;
    }
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message(), c.error);
  }
}

TEST(WechatPayloadTest, MissingMediaAndFailedDownloadsGiveTheirTexts) {
  FakeBot bot;
  // The item is marked as an image and does carry an image part; what it lacks is the media
  // reference, so it is refused before any download.
  ilink::MessageItem bare = ImageItem("");
  auto payload = extractWechatInboundPayload(base::Context(), bot, MessageOf({bare}));
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().message(), "这条微信图片缺少可下载的媒体信息，请重新发送图片。");

  // The planned cause is a distinctive text, so the exact comparison below would fail if any of it
  // reached the user's message.
  bot.fail["download"] = "connection reset by the secret host";
  payload = extractWechatInboundPayload(base::Context(), bot, MessageOf({ImageItem("m0")}));
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().message(), "微信图片下载失败，请重试。") << "the cause stays in the gateway";
}

TEST(WechatPayloadTest, UserMessageAndConversationText) {
  FakeBot bot;
  bot.media["a"] = replytest::PNG();
  bot.media["b"] = replytest::JPEG();

  // With no text item the content falls back to the describe prompt, while the conversation text
  // shows the marker alone, without the prompt.
  auto only_image = extractWechatInboundPayload(base::Context(), bot, MessageOf({ImageItem("a")}));
  ASSERT_TRUE(only_image);
  const agent::model::Message m = only_image->UserMessage();
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.content, "请识别并描述这张图片，然后结合上下文回复。");
  ASSERT_EQ(m.content_parts.size(), 1u);
  ASSERT_TRUE(m.content_parts[0].image.has_value());
  EXPECT_EQ(m.content_parts[0].image->data, replytest::PNG());
  EXPECT_EQ(m.content_parts[0].image->format, "png");
  EXPECT_EQ(m.content_parts[0].image->detail, "auto");
  EXPECT_EQ(only_image->ConversationText(), "[图片]");

  // The text sits between the images on purpose. It is collected apart from them and trimmed, and
  // the images keep their item order, so the second part must be the JPEG.
  auto two = extractWechatInboundPayload(base::Context(), bot,
                                         MessageOf({ImageItem("a"), TextItem("  两张图  "), ImageItem("b")}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->ConversationText(), "[图片x2] 两张图");
  EXPECT_EQ(two->UserMessage().content, "两张图");
  ASSERT_EQ(two->UserMessage().content_parts.size(), 2u);
  EXPECT_EQ(two->UserMessage().content_parts[1].image->format, "jpeg");

  // Without images there is no marker and there are no content parts; the text stands in the
  // content alone.
  auto text = extractWechatInboundPayload(base::Context(), bot, MessageOf({TextItem(" 你好 ")}));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->ConversationText(), "你好");
  EXPECT_TRUE(text->UserMessage().content_parts.empty());
}

TEST(WechatPayloadTest, AQuotingMessageReachesTheModelWithThePrefix) {
  FakeBot bot;
  // The quoted message is an item of its own, held by a shared pointer inside the quoting item.
  // The title and the quoted text form a bracketed first line, and the user's own words follow on
  // the next.
  ilink::MessageItem item = TextItem("你说得对");
  item.has_quote = true;
  item.quote.title = "小林";
  item.quote.message_item = std::make_shared<ilink::MessageItem>(TextItem("明天下雨"));
  auto payload = extractWechatInboundPayload(base::Context(), bot, MessageOf({item}));
  ASSERT_TRUE(payload);
  // The prefix is already part of the payload's text, so UserMessage passes it on without knowing
  // about quotes.
  EXPECT_EQ(payload->UserMessage().content, "[引用: 小林 | 明天下雨]\n你说得对");
}

}  // namespace
}  // namespace brindell::service::gateway
