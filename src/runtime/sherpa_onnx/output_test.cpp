// Reading the recognition tools' output and preparing synthesis text.
#include "runtime/sherpa_onnx/output.h"

#include <gtest/gtest.h>

namespace brindell::runtime::sherpa_onnx {
namespace {

// Thirteen outputs cover which line wins. In the date case the last line begins with the number
// 2024, which is a JSON value without text, so the plain line above it is hidden and the result is
// empty.
TEST(SherpaOutputTest, TextComesFromTheLastJSONLineOrElseThePlainLines) {
  struct {
    std::string name, output, want;
  } cases[] = {
      {"json text trimmed", "loading\n{\"text\": \" hello \"}\n", "hello"},
      {"json above an empty one", "{\"text\": \"hi\"}\r\n{\"text\": \"\"}\r\n", "hi"},
      {"json without text hides plain lines", "0.wav: plain\n{\"lang\": \"zh\"}\n", ""},
      {"segments joined", "{\"segments\": [{\"text\": \"你好\"}, {\"text\": \"世界\"}]}", "你好世界"},
      {"key order", "{\"sentence\": \"s\", \"result\": \"r\", \"text\": \" \"}", "r"},
      {"results and tokens", "{\"tokens\": [\"a\"], \"results\": [{\"transcript\": \"t\"}]}", "t"},
      {"json after a prefix", "INFO decode: {\"text\": \"prefixed\"}", "prefixed"},
      {"plain after the last colon", "0.wav: 今天天气很好\n", "今天天气很好"},
      {"a json tail is passed over", "result: 你好\n}\n", "你好"},
      {"a tail that is null gives the line", "lang: null", "lang: null"},
      {"an empty list counts as json", "words: []\nplain line", ""},
      {"a leading number counts as json", "plain: text\n2024-01-01 12:00:00 done", ""},
      {"nothing", "\n  \n", ""},
  };
  // The case name is printed on failure, since several cases want the same empty text.
  for (const auto& c : cases) EXPECT_EQ(parseSherpaTextOutput(c.output), c.want) << c.name;
}

TEST(SherpaOutputTest, JSONLinesAndTails) {
  // Comparing with "" also checks that the optional holds a value: a JSON line without text must
  // differ from nullopt, which means a plain line.
  EXPECT_EQ(parseSherpaJSONTextLine("\"quoted\""), "");
  EXPECT_EQ(parseSherpaJSONTextLine("true"), "");
  EXPECT_EQ(parseSherpaJSONTextLine("{\"text\": \"a\"} trailing words"), "a");
  EXPECT_FALSE(parseSherpaJSONTextLine("plain words"));
  // This begins with a digit but is no JSON number, unlike the date above, so a file name prefix
  // stays plain.
  EXPECT_FALSE(parseSherpaJSONTextLine("0.wav: x"));
  for (const char* tail : {"", " {} ", "[]", "[]}", "null", "}", "]"}) EXPECT_TRUE(looksLikeJSONTail(tail)) << tail;
  // Trimming does not reach inside the braces, so "{ }" is no tail.
  for (const char* text : {"x", "{ }", "nul"}) EXPECT_FALSE(looksLikeJSONTail(text)) << text;
}

// In the first case the ellipsis becomes one full stop and "\r\n" ends up as one space, giving:
// Hello. "world"
TEST(SherpaOutputTest, SynthesisTextIsPlainedAndSqueezed) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Hello\u2026\r\n\u201Cworld\u201D", "Hello. \"world\""},
      {"  a\r\rb\n\nc\t d  ", "a b c d"},
      {"\u2018x\u2019 \u2014 y \u2013 z", "'x' - y - z"},
      {"欸誒", "诶诶"},
      {"a\u3000b", "a b"},
      {" \r\n \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSherpaTTSText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brindell::runtime::sherpa_onnx
