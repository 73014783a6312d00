/*
 * Pins the exact text of both record layouts, then the rules behind them: quoting, source
 * filtering and level parsing. Records come from MakeRecord with a fixed time, and the expected
 * time text is computed in the local zone, so the checks do not depend on the machine's zone.
 * Where only Format is compared a null writer will do; a StringWriter collects the output where
 * Handle or a Logger is used.
 */
#include "logger/handler.h"

#include "base/text/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::logger {
namespace {

constexpr std::int64_t kSec = 1704164645;  // 2024-01-02T03:04:05Z

std::string TimeText() { return base::Time::FromUnix(kSec).Local().FormatRFC3339(); }

// The source fields keep their defaults, so a record's source is unknown until a test sets one.
Record MakeRecord(Level level, std::string msg, std::vector<Attr> attrs = {}) {
  Record r;
  // A fraction above one half also shows that seconds are cut, not rounded: rounding would give
  // 1704164646.
  r.unix_nano = kSec * 1000000000LL + 987654321;  // the fraction is never written
  r.level = level;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

TEST(TextHandlerTest, LayoutAndQuoting) {
  struct Case {
    const char* name;
    Record record;
    std::string tail;  // everything after "time=<t> "
  };
  // Each tail spells out the escapes expected inside the quotes. The invalid byte appears as \xff
  // here, where the JSON layout puts U+FFFD.
  const Case cases[] = {
      {"plain", MakeRecord(Level::kInfo, "hello"), "level=INFO msg=hello"},
      {"blank", MakeRecord(Level::kWarn, "model started"), "level=WARN msg=\"model started\""},
      {"empty", MakeRecord(Level::kError, ""), "level=ERROR msg=\"\""},
      {"equals", MakeRecord(Level::kDebug, "a=b"), "level=DEBUG msg=\"a=b\""},
      {"quote", MakeRecord(Level::kInfo, "say \"hi\""), "level=INFO msg=\"say \\\"hi\\\"\""},
      {"newline", MakeRecord(Level::kInfo, "a\nb"), "level=INFO msg=\"a\\nb\""},
      {"backslash alone stays bare", MakeRecord(Level::kInfo, "C:\\models"), "level=INFO msg=C:\\models"},
      {"printable unicode stays bare", MakeRecord(Level::kInfo, "模型已启动"), "level=INFO msg=模型已启动"},
      {"unicode space", MakeRecord(Level::kInfo, "a\u00a0b"), "level=INFO msg=\"a\\u00a0b\""},
      {"invalid utf8", MakeRecord(Level::kInfo, "a\xff"), "level=INFO msg=\"a\\xff\""},
      {"attrs",
       MakeRecord(Level::kInfo, "m",
                  {{"s", "x y"},
                   {"i", -3},
                   {"u", std::uint64_t{7}},
                   {"f", 1.5},
                   {"big", 1e21},
                   {"b", true},
                   {"bad key", "v"},
                   {"e", ""}}),
       "level=INFO msg=m s=\"x y\" i=-3 u=7 f=1.5 big=1e+21 b=true \"bad key\"=v e=\"\""},
  };
  auto out = std::make_shared<StringWriter>();
  TextHandler h(out, HandlerOptions{Level::kDebug, false});
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(h.Format(c.record), "time=" + TimeText() + " " + c.tail + "\n") << c.name;
    // Handle is called without a Logger, so no level check applies; the writer must end up with
    // the same lines in the same order.
    h.Handle(c.record);
    expected += "time=" + TimeText() + " " + c.tail + "\n";
  }
  EXPECT_EQ(out->Contents(), expected);
}

TEST(TextHandlerTest, SourceOnlyWhenAskedAndNotFromLoggingFiles) {
  Record r = MakeRecord(Level::kInfo, "hi");
  r.source_line = 42;
  TextHandler with_source(nullptr, HandlerOptions{Level::kInfo, true});
  TextHandler without(nullptr, HandlerOptions{Level::kInfo, false});
  const std::string t = "time=" + TimeText();

  r.source_file = "/src/brindell/src/runtime/llama.cpp";
  EXPECT_EQ(with_source.Format(r), t + " level=INFO source=/src/brindell/src/runtime/llama.cpp:42 msg=hi\n");
  EXPECT_EQ(without.Format(r), t + " level=INFO msg=hi\n");

  // The blank is in the folder name, but path and line number are quoted together as one value.
  r.source_file = "/src/dir with blank/x.cpp";
  EXPECT_EQ(with_source.Format(r), t + " level=INFO source=\"/src/dir with blank/x.cpp:42\" msg=hi\n");

  // catalog, runlog and log are dropped for how their names end, whatever the folder. __FILE__ is
  // dropped for its folder, since handler_test does not end in "log".
  for (const char* dropped : {"/src/brindell/src/api/catalog.cpp", "/src/x/runlog.h", "/src/x/log.cpp", __FILE__}) {
    r.source_file = dropped;
    EXPECT_EQ(with_source.Format(r), t + " level=INFO msg=hi\n") << dropped;
  }
  r.source_file = "";
  EXPECT_EQ(with_source.Format(r), t + " level=INFO msg=hi\n");
}

TEST(JSONHandlerTest, LayoutAndEscaping) {
  // add_source is on and the record gets a source below, so its absence from the line shows that
  // this layout ignores the option.
  JSONHandler h(nullptr, HandlerOptions{Level::kDebug, true});
  Record r = MakeRecord(Level::kWarn, "a \"b\"\n<&>\x01\u2028\xff",
                        {{"k", "v"}, {"n", 3}, {"f", 0.5}, {"big", 1e21}, {"b", false}, {"tiny", 1e-7}});
  r.source_file = "/src/brindell/src/runtime/llama.cpp";
  r.source_line = 9;
  std::string line = h.Format(r);
  EXPECT_EQ(line, "{\"time\":\"" + TimeText() +
                      "\",\"level\":\"WARN\",\"msg\":\"a \\\"b\\\"\\n<&>\\u0001\\u2028\\ufffd\","
                      "\"k\":\"v\",\"n\":3,\"f\":0.5,\"big\":1e+21,\"b\":false,\"tiny\":1e-7}\n");
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["msg"], "a \"b\"\n<&>\x01\u2028\uFFFD");
  EXPECT_FALSE(parsed.contains("source"));
}

TEST(HandlerTest, LevelParsingAndFiltering) {
  struct Case {
    const char* text;
    Level level;
  } cases[] = {{"debug", Level::kDebug}, {"DEBUG", Level::kDebug}, {"info", Level::kInfo},
               {"WARN", Level::kWarn},   {"warning", Level::kInfo}, {"Error", Level::kError},
               {"", Level::kInfo},       {" warn", Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;

  auto out = std::make_shared<StringWriter>();
  // Levels compare as numbers: kDebug (-4) and kInfo (0) are below kWarn (4), so the first two
  // calls return before a record is built.
  Logger logger(std::make_shared<TextHandler>(out, HandlerOptions{Level::kWarn, true}));
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w", {{"k", 1}});
  logger.Error("e");
  std::string text = out->Contents();
  EXPECT_EQ(text.find("msg=d"), std::string::npos);
  EXPECT_EQ(text.find("msg=i"), std::string::npos);
  EXPECT_NE(text.find("level=WARN msg=w k=1\n"), std::string::npos);  // logged from this package: no source
  EXPECT_NE(text.find("level=ERROR msg=e\n"), std::string::npos);
}

TEST(HandlerTest, NeedsQuoting) {
  EXPECT_TRUE(NeedsQuoting(""));
  EXPECT_TRUE(NeedsQuoting("a b"));
  EXPECT_TRUE(NeedsQuoting("a\tb"));
  EXPECT_TRUE(NeedsQuoting("\x7f"));
  EXPECT_FALSE(NeedsQuoting("a\\b"));
  // The layout relies on these staying bare: a source position and a time hold slashes, colons,
  // digits and a plus sign, none of which forces quotes.
  EXPECT_FALSE(NeedsQuoting("path/to:file.cpp:12"));
  EXPECT_FALSE(NeedsQuoting("2024-01-02T03:04:05+08:00"));
}

}  // namespace
}  // namespace brindell::logger
