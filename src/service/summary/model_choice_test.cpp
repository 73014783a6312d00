// The chat model a summary runs on when the request names none, and the
// service's model start before a single-call summary.
#include "service/summary/model_choice.h"

#include "service/summary/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindell::service::summary {
namespace {

// Fills just the fields the cases vary. The status defaults to "installed", so a case names it
// only when it wants a model that must be passed over.
runtime::ModelInfo Model(std::string name, std::string type, double params, std::vector<std::string> scenarios = {},
                         std::string status = "installed") {
  runtime::ModelInfo m;
  m.Name = std::move(name);
  m.Type = std::move(type);
  m.ParameterCount = params;
  m.Scenarios = std::move(scenarios);
  m.Status = std::move(status);
  return m;
}

// Works on its own copy, so it can wrap a Model() call in place inside a case's list.
runtime::ModelInfo Running(runtime::ModelInfo m) {
  m.RuntimeInfo.RunStatus = "running";
  return m;
}

// An OpenAI-compatible endpoint as an import lists it: running from the start.
runtime::ModelInfo Endpoint(runtime::ModelInfo m) {
  // Both the engine list and the source type mark the record as remote, so these tests do not show
  // which of the two the choice goes by.
  m.InferenceEngines = {"openai-compatible"};
  m.SourceType = "cloud";
  return Running(std::move(m));
}

// Each ranking case lets the loser lead on a lower rule, so a swapped order of rules shows up as
// the wrong name.
TEST(SummaryModelChoice, PrefersRunningThenLongContextThenSizeThenNameAndStaysLocal) {
  struct Case {
    std::string what;
    std::vector<runtime::ModelInfo> models;
    std::string want;
  };
  // The first case also covers spelling: " Long-Context " counts in spite of its blanks and
  // capitals, so size 4 beats size 14. In the running case, size 1 beats a long-context model of
  // size 14.
  const Case cases[] = {
      {"a long-context model before a larger one without",
       {Model("big", "text-generation", 14), Model("long", "text-generation", 4, {" Long-Context "})},
       "long"},
      {"the larger of two long-context models",
       {Model("a-long", "multimodal", 4, {"long-context"}), Model("b-long", "text-generation", 8, {"long-context"})},
       "b-long"},
      {"equal ones fall to the listing's (name) order",
       {Model("alpha", "text-generation", 7), Model("beta", "text-generation", 7)},
       "alpha"},
      {"without long context, the larger",
       {Model("small", "text-generation", 1.5), Model("mid", "multimodal", 3)},
       "mid"},
      {"a running model before a larger long-context one",
       {Model("long", "text-generation", 14, {"long-context"}), Running(Model("small", "text-generation", 1))},
       "small"},
      {"an imported endpoint, running and larger, is never chosen",
       {Endpoint(Model("remote", "text-generation", 70, {"long-context"})), Model("here", "text-generation", 1)},
       "here"},
      {"embedding, image, not installed and visual models are never chosen",
       {Model("embed", "embedding", 100), Model("image", "text-to-image", 100), Model("vl", "visual-language", 100),
        Model("gone", "text-generation", 100, {"long-context"}, "uninstalled"), Model("ok", "text-generation", 0.5)},
       "ok"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = chooseSummaryModel(c.models);
    // Stops the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// The three lists are empty, filled with unsuitable types, and filled with a remote endpoint that
// is running. All must give the same code, so a caller need not tell them apart.
TEST(SummaryModelChoice, NoLocalChatModelIsAnErrorThatSaysSo) {
  for (const std::vector<runtime::ModelInfo>& models :
       {std::vector<runtime::ModelInfo>{},
        {Model("embed", "embedding", 1), Model("image", "text-to-image", 1)},
        {Endpoint(Model("remote", "text-generation", 7))}}) {
    base::Result<std::string> got = chooseSummaryModel(models);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), runtime::kNoLocalModelCode);
    EXPECT_NE(got.error().message().find("no local model"), std::string::npos) << got.error().message();
  }
}

// With a null manager the order of the checks becomes visible: a name of two blanks is refused as
// empty before the manager is looked at, while "tiny" gets as far as the manager check.
TEST(SummaryModelChoice, ServiceWithoutManagerOrModelName) {
  SummaryService service("", nullptr, nullptr, nullptr, nullptr, PipelineConfig{1, 1});
  auto chosen = service.resolveSummaryModel(base::Context());
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message(), "inference manager is not configured");
  auto blank = service.ensureChatModelRunning(base::Context(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "model name is empty");
  auto unmanaged = service.ensureChatModelRunning(base::Context(), "tiny");
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error().message(), "inference manager is not configured");
}

}  // namespace
}  // namespace brindell::service::summary
