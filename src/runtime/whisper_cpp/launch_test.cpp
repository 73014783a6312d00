/*
 * Checks the launch helpers with tables of cases, without starting a process. The language and
 * argument tests feed in JSON options and settings, including wrongly typed values, and compare
 * the whole result, so an extra or reordered argument fails as well. The readiness test plays
 * output to a watcher in pieces and counts the callbacks. Failure messages print the inputs, which
 * tell the rows apart.
 */
#include "runtime/whisper_cpp/launch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/text.h"

namespace brindell::runtime::whisper_cpp {
namespace {

using base::Json;

// A chosen option beats a chosen setting, and a setting is consulted when the option is empty,
// "auto" or not a string. With the option 3 and the setting "auto" neither is chosen, and the
// result is the option's empty text rather than the setting's "auto".
TEST(WhisperLaunch, StartLanguage) {
  struct Case {
    Json options, settings;
    std::string want;
  } cases[] = {
      {{{"language", "EN"}}, {{"language", "zh"}}, "en"},
      {{{"language", "zh-CN"}}, Json::object(), "zh"},
      {{{"language", "-x-y"}}, Json::object(), "-x-y"},
      {{{"language", "auto"}}, {{"language", "ja"}}, "ja"},
      {{{"language", ""}}, {{"language", "Ja-JP"}}, "ja"},
      {{{"language", "auto"}}, {{"language", "auto"}}, "auto"},
      {{{"language", 3}}, {{"language", "auto"}}, ""},
      {Json::object(), {{"language", 7}}, ""},
      {Json(), Json(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whisperStartLanguage(c.options, c.settings), c.want) << c.options.dump() << " " << c.settings.dump();
  }
}

// Numbers are truncated toward zero: 6.9 threads become 6 and device -1.7 becomes -1. The text "8"
// is no number and counts as absent. Rows expecting the default "-t 4" pass no limit, so they rely
// on a machine with at least four usable processors.
TEST(WhisperLaunch, ServerArguments) {
  const std::string base = "-m /m/ggml-base.bin --host 127.0.0.1 --port 8081";
  struct Case {
    std::string language;
    Json options, settings;
    std::string want;  // after base
  } cases[] = {
      {"", Json::object(), Json::object(), "-t 4"},
      {"zh", {{"threads", 8}}, Json::object(), "-l zh -t 8"},
      {"", {{"threads", 6.9}}, Json::object(), "-t 6"},
      {"", {{"threads", 0}}, Json::object(), "-t 4"},
      {"", {{"threads", -2.5}}, Json::object(), "-t 4"},
      {"", {{"threads", "8"}}, Json::object(), "-t 4"},
      {"", {{"translate", true}}, Json::object(), "-t 4 -tr"},
      {"", {{"translate", "true"}}, Json::object(), "-t 4"},
      // An explicit option device is passed whatever it is; a setting only above 0.
      {"", {{"device", 0}}, {{"device", 3}}, "-t 4 -dev 0"},
      {"", {{"device", -1.7}}, Json::object(), "-t 4 -dev -1"},
      {"", {{"device", "2"}}, {{"device", 2.9}}, "-t 4 -dev 2"},
      {"", Json::object(), {{"device", 0}}, "-t 4"},
      // A false option does not override a true setting.
      {"", {{"no_gpu", false}}, {{"no_gpu", true}}, "-t 4 --no-gpu"},
      {"", {{"no_gpu", true}}, Json::object(), "-t 4 --no-gpu"},
      {"en",
       {{"threads", 2}, {"translate", true}, {"device", 1}, {"no_gpu", true}},
       Json::object(),
       "-l en -t 2 -tr -dev 1 --no-gpu"},
  };
  for (const auto& c : cases) {
    auto args = whisperServerArgs("/m/ggml-base.bin", 8081, c.language, c.options, c.settings);
    EXPECT_EQ(base::Join(args, " "), base + " " + c.want) << c.options.dump() << " " << c.settings.dump();
  }
  // Held to fewer processors than the default, the default follows them;
  // an explicit count stays, and a limit of four or more changes nothing.
  const struct {
    int limit;
    Json options;
    std::string want;
  } limited[] = {{2, Json::object(), "-t 2"}, {1, {{"threads", 0}}, "-t 1"}, {2, {{"threads", 3}}, "-t 3"},
                 {8, Json::object(), "-t 4"}};
  for (const auto& c : limited) {
    // A limit of 2 gives min(2, 4) = 2 by default, yet 3 explicit threads pass through: refusing
    // too many is left to the runtime's option check.
    auto args = whisperServerArgs("/m/ggml-base.bin", 8081, "", c.options, Json::object(), c.limit);
    EXPECT_EQ(base::Join(args, " "), base + " " + c.want) << c.limit << " " << c.options.dump();
  }
}

TEST(WhisperLaunch, ReadinessPhraseAcrossWrites) {
  struct Case {
    std::vector<std::string> writes;
    bool want;
  } cases[] = {
      {{"whisper_init: loading model\n", "main: server listening at http://127.0.0.1:8081\n"}, true},
      {{"...Server Lis", "tening at 127.0.0.1\n"}, true},
      {{"listen", "ing on port"}, true},
      {{"Running", " on http://127.0.0.1"}, true},
      {{"server ready\n", "listening soon\n"}, false},
      // The phrase's first half is older than what the tail keeps.
      {{"server lis", std::string(whisperReadyWriter::kTailBytes, '.'), "tening"}, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    whisperReadyWriter w([&] { ++calls; });
    for (const auto& s : c.writes) w.Write(s);
    EXPECT_EQ(calls, c.want ? 1 : 0) << c.writes.front();
    // After a miss this shows that the watcher can still fire; after a hit, that it does not fire
    // twice.
    w.Write("listening on 8081 again\n");
    EXPECT_EQ(calls, 1) << c.writes.front();  // only the first sighting counts
  }
}

}  // namespace
}  // namespace brindell::runtime::whisper_cpp
