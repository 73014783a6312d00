#include "logger/logger.h"

#include "logger/handler.h"
#include "logger/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brindell::logger {
namespace {

std::vector<std::pair<std::string, std::string>>& Mirrored() {
  static std::vector<std::pair<std::string, std::string>> seen;
  return seen;
}

void Capture(std::string_view level, std::string_view message) {
  Mirrored().emplace_back(std::string(level), std::string(message));
}

// The mirror is how the set-up's search-audit file sees messages without the
// core knowing about files: every printf-helper message, even below the
// process level, and nothing logged directly.
TEST(MessageMirrorTest, SeesEveryPrintfMessageWhateverTheLevel) {
  auto out = std::make_shared<StringWriter>();
  HandlerOptions options;
  options.level = Level::kError;
  SetProcessLogger(std::make_shared<Logger>(std::make_shared<TextHandler>(out, options)));
  Mirrored().clear();
  SetMessageMirror(&Capture);
  Debugf("debug {}", 1);
  Warnf("warn");
  ProcessLogger()->Info("direct");
  SetMessageMirror(nullptr);
  Infof("after removal");
  SetProcessLogger(nullptr);

  const std::vector<std::pair<std::string, std::string>> want = {{"DEBUG", "debug 1"}, {"WARN", "warn"}};
  EXPECT_EQ(Mirrored(), want);
  EXPECT_EQ(out->Contents(), "");  // the process level still filtered them
}

}  // namespace
}  // namespace brindell::logger
