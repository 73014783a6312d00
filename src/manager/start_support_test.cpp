// The manager's checks before a chat hardware suggestion, over fake runtimes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manager/contract/options.h"
#include "manager/launch.h"
#include "manager/test_util.h"
#include "runtime/contract/runtime.h"

namespace brindell::manager {
namespace {

using base::Json;
using testutil::Harness;
using testutil::ManifestJSON;

// A llama.cpp stand-in that answers suggestions and keeps what it was asked.
class AdvisingRuntime : public testkit::FakeVariantRuntime, public runtime::ChatHardwareAdvisor {
 public:
  using FakeVariantRuntime::FakeVariantRuntime;
  // Returned as it stands by each call; the test swaps in an error later to see how that travels.
  base::Result<Json> answer = Json{{"gpu_layers", 12}, {"gpu_layers_auto", true}};
  // Stays null until the first suggestion call reaches this runtime.
  Json asked;

  base::Result<Json> SuggestHardwareAdaptedChatOptions(const base::Context&, const runtime::ModelInfo& model,
                                                       const std::string& variant, int context_size,
                                                       const std::string& main_gguf, const std::string& mmproj,
                                                       const std::string& k, const std::string& v,
                                                       Json* options) override {
    // Recorded before the change below, so asked holds the options as they arrived. A null pointer
    // would show up as a null "options".
    asked = {{"model", model.Name}, {"variant", variant}, {"context", context_size}, {"main", main_gguf},
             {"mmproj", mmproj}, {"k", k}, {"v", v}, {"options", options ? *options : Json()}};
    if (options) (*options)["gpu_device_mode"] = "auto";  // the real runtime normalises in place
    return answer;
  }
};

// One harness serves all cases: first a full call that reaches the runtime, then calls that stop
// earlier, and last an error from the runtime itself.
TEST(SuggestHardwareAdaptedChatOptions, ChecksTypeThenEngineThenRuntime) {
  Harness h;
  auto llama = std::make_shared<AdvisingRuntime>("llama.cpp");
  // Two models on the same engine, one for chat and one for embedding, so that only the type can
  // explain their different results.
  llama->SetModels({testutil::Model(ManifestJSON("qwen", {"llama.cpp"}), "llama.cpp"),
                    testutil::Model(ManifestJSON("bge", {"llama.cpp"}, "embedding"), "llama.cpp")});
  h.Register({llama});
  const base::Context ctx;
  const Json current = {{"context_size", 4096}};

  auto got = h.mgr->Launcher().SuggestHardwareAdaptedChatOptions(ctx, "qwen", "llama.cpp", "standard", 8192, "a.gguf",
                                                                 "p.gguf", "q8_0", "q8_0", &current);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Json{{"gpu_layers", 12}, {"gpu_layers_auto", true}}));
  // Every argument has its own key, so swapped parameters would show, except for the two cache
  // types, which share the value "q8_0".
  EXPECT_EQ(llama->asked, (Json{{"model", "qwen"}, {"variant", "standard"}, {"context", 8192}, {"main", "a.gguf"},
                                {"mmproj", "p.gguf"}, {"k", "q8_0"}, {"v", "q8_0"}, {"options", current}}));
  EXPECT_EQ(current, (Json{{"context_size", 4096}}));  // the caller's map stays as it was

  // The error rows stop at the type check or at the model lookup. The empty ones stop at the
  // engine comparison, before the advisor is asked.
  struct Case {
    std::string model, engine, error;  // error "" means a null answer without error
  };
  const Case cases[] = {
      {"bge", "llama.cpp", "model type does not support chat hardware adaptation: embedding"},
      {"qwen", "sd-cpp", ""},
      {"qwen", " llama.cpp", ""},  // only the exact kind name asks the runtime
      {"nope", "llama.cpp", "can't find model [nope]"},
  };
  for (const auto& c : cases) {
    auto r =
        h.mgr->Launcher().SuggestHardwareAdaptedChatOptions(ctx, c.model, c.engine, "", 4096, "", "", "", "", nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.engine << ": " << r.error().message();
      // A null value, not an empty object, is what says that no suggestion was made.
      EXPECT_TRUE(r->is_null()) << c.engine;
    } else {
      ASSERT_FALSE(r) << c.model;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  // A context size of 0 is passed through to the runtime, whose own error must come back word for
  // word.
  llama->answer = base::Err("context_size must be positive");
  auto failed =
      h.mgr->Launcher().SuggestHardwareAdaptedChatOptions(ctx, "qwen", "llama.cpp", "", 0, "", "", "", "", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "context_size must be positive");
}

// The model lists llama.cpp and is known through the sd-cpp runtime, so lookup and type check pass
// and the failure can come only from the missing registration.
TEST(SuggestHardwareAdaptedChatOptions, AMissingLlamaRuntimeIsNamed) {
  Harness h;
  auto other = testutil::Fake("sd-cpp");
  other->SetModels({testutil::Model(ManifestJSON("qwen", {"llama.cpp", "sd-cpp"}), "sd-cpp")});
  h.Register({other});
  auto r = h.mgr->Launcher().SuggestHardwareAdaptedChatOptions(base::Context(), "qwen", "llama.cpp", "", 4096, "", "",
                                                               "", "", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inference engine not registered: llama.cpp");
}

}  // namespace
}  // namespace brindell::manager
