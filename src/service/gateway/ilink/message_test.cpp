// Reading iLink message records and their text.
#include "service/gateway/ilink/message.h"

#include "base/text/json.h"
#include "service/gateway/ilink/media.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::service::gateway::ilink {
namespace {

using base::Json;

Json TextItem(const std::string& text) { return {{"type", 1}, {"text_item", {{"text", text}}}}; }

Json QuotingItem(const std::string& text, const std::string& title, const Json& quoted) {
  Json item = TextItem(text);
  item["ref_msg"] = {{"title", title}};
  if (!quoted.is_null()) item["ref_msg"]["message_item"] = quoted;
  return item;
}

Json VoiceItem(const std::string& recognised) { return {{"type", 3}, {"voice_item", {{"text", recognised}}}}; }

TEST(ILinkMessage, ReadsTheRecordAndKeepsItsText) {
  const Json j = {{"seq", 42},
                  {"message_id", 7001},
                  {"from_user_id", "u1@im.wechat"},
                  {"to_user_id", "bot@im.bot"},
                  {"session_id", "s-1"},
                  {"context_token", "ctx-1"},
                  {"item_list",
                   Json::array({TextItem("hi"),
                                {{"type", 2}, {"image_item", {{"media", {{"encrypt_query_param", "p1"}, {"aes_key", "k"}}}}}}})}};
  auto m = ParseMessage(j);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->seq, 42);
  EXPECT_EQ(m->message_id, 7001);
  EXPECT_EQ(m->from_user_id, "u1@im.wechat");
  EXPECT_EQ(m->session_id, "s-1");
  EXPECT_EQ(m->context_token, "ctx-1");
  ASSERT_EQ(m->item_list.size(), 2u);
  EXPECT_EQ(m->item_list[1].type, kItemImage);
  EXPECT_TRUE(m->item_list[1].has_image_item);
  EXPECT_EQ(m->item_list[1].image_media.encrypt_query_param, "p1");
  EXPECT_EQ(m->item_list[1].image_media.aes_key, "k");
  auto again = base::ParseJSON(m->raw);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, j);
}

TEST(ILinkMessage, FieldsOfTheWrongTypeFailWithTheirName) {
  for (const auto& [j, want] : std::vector<std::pair<Json, std::string>>{
           {{{"from_user_id", 5}}, "ilink message: from_user_id: not a string"},
           {{{"item_list", "x"}}, "ilink message: item_list: not an array"},
           {{{"item_list", Json::array({{{"type", 1}, {"text_item", "x"}}})}},
            "ilink message: item_list[0].text_item: not an object"},
           {Json::array(), "ilink message: not an object"},
       }) {
    auto m = ParseMessage(j);
    ASSERT_FALSE(m.has_value()) << j.dump();
    EXPECT_EQ(m.error().message(), want);
  }
}

TEST(ILinkMessage, TextOfTheFirstTextItemWithItsQuote) {
  struct Case {
    const char* name;
    Json items;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", Json::array({TextItem("你好"), TextItem("second")}), "你好"},
      {"quoted text", Json::array({QuotingItem("好的", "小明", TextItem("明天见"))}), "[引用: 小明 | 明天见]\n好的"},
      {"quote with title only", Json::array({QuotingItem("好的", "小明", Json())}), "[引用: 小明 | ]\n好的"},
      {"quote with text only", Json::array({QuotingItem("好的", "", TextItem("明天见"))}), "[引用:  | 明天见]\n好的"},
      {"quoted image", Json::array({QuotingItem("这张", "小明", {{"type", 2}, {"image_item", Json::object()}})}), "这张"},
      {"quoted voice", Json::array({QuotingItem("嗯", "小明", VoiceItem("语音"))}), "嗯"},
      {"quoted file", Json::array({QuotingItem("收到", "t", {{"type", 4}})}), "收到"},
      {"quoted video", Json::array({QuotingItem("看了", "t", {{"type", 5}})}), "看了"},
      {"empty quote", Json::array({QuotingItem("好的", "", TextItem(""))}), "好的"},
      {"voice when no text", Json::array({VoiceItem(""), VoiceItem("识别的话")}), "识别的话"},
      {"text before voice", Json::array({VoiceItem("识别的话"), TextItem("typed")}), "typed"},
      {"nothing", Json::array({{{"type", 2}, {"image_item", Json::object()}}}), ""},
  };
  for (const Case& c : cases) {
    auto m = ParseMessage({{"from_user_id", "u"}, {"item_list", c.items}});
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
    EXPECT_EQ(MessageText(*m), c.want) << c.name;
  }
}

TEST(ILinkMedia, AESMatchesTheStandardVectorAndRoundTrips) {
  // FIPS-197 appendix C.1; the second block is PKCS#7 padding alone.
  std::string key;
  for (int i = 0; i < 16; ++i) key.push_back(static_cast<char>(i));
  std::string plain;
  for (int i = 0; i < 16; ++i) plain.push_back(static_cast<char>(i * 0x11));
  auto cipher = EncryptMedia(key, plain);
  ASSERT_TRUE(cipher.has_value());
  ASSERT_EQ(cipher->size(), 32u);
  const unsigned char want[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                  0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  EXPECT_EQ(cipher->substr(0, 16), std::string(reinterpret_cast<const char*>(want), 16));
  auto back = DecryptMedia(key, *cipher);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, plain);

  std::string other = key;
  other[0] = 'x';
  auto wrong = DecryptMedia(other, *cipher);
  EXPECT_FALSE(wrong.has_value() && *wrong == plain);
  EXPECT_FALSE(DecryptMedia(key, cipher->substr(0, 20)).has_value());
}

TEST(ILinkMedia, KeysAreReadFromBothBase64Forms) {
  const std::string key = NewMediaKey();
  auto raw = DecodeMediaKey(EncodeMediaKey(key));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, key);
  // The Base64 of "000102...0f" as hexadecimal text.
  auto hex = DecodeMediaKey("MDAwMTAyMDMwNDA1MDYwNzA4MDkwYTBiMGMwZDBlMGY=");
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(static_cast<int>((*hex)[15]), 15);
  for (const char* bad : {"", "!!", "c2hvcnQ="}) {
    auto r = DecodeMediaKey(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "ilink media: invalid aes_key");
  }
}

}  // namespace
}  // namespace brindell::service::gateway::ilink
