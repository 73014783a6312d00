#include "agent/memory/extractor/extractor.h"

#include "testing/agent/scripted_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brindell::agent::memory {
namespace {

using testkit::WindowedModel;

// The extraction sets its own answer limit, so the longest answer of the
// model's launch settings never cuts its JSON object off: room for a few
// operations, held to the context window of a model that reports one.
TEST(ModelExtractorTest, TheCallSetsItsOwnAnswerLimitHeldToTheWindow) {
  const struct {
    std::string what;
    std::int64_t window;  // 0: the model reports none
  } cases[] = {
      {"a model that reports no window", 0},
      {"a wide window", 32768},
      {"a narrow window", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = std::make_shared<WindowedModel>(c.window);
    m->ThenText(R"({"operations":[]})");
    auto extractor = NewModelExtractor(m);
    auto ops = extractor->Extract(base::Context(), {model::Message::User("I like tea.")}, {});
    ASSERT_TRUE(ops) << ops.error().message();
    const std::optional<std::int64_t> limit = m->Requests().at(0).generation_config.max_tokens;
    ASSERT_TRUE(limit.has_value()) << "the launch limit would bound the extraction";
    EXPECT_GE(*limit, c.window > 0 ? std::min<std::int64_t>(c.window, 512) : 512) << "no room for a few operations";
    if (c.window > 0) EXPECT_LE(*limit, c.window) << "our API refuses a limit past the context";
  }
}

}  // namespace
}  // namespace brindell::agent::memory
