// The media rows before any bridge is reached: the placeholder check of an
// image request, the "not ready" answer that comes before the input is read,
// and the wallpaper row's input. The operations themselves run over the real
// media bridge in the desktop's tests.
#include "skillcontrol/service/media.h"

#include "skillcontrol/service/contract/errors.h"
#include "testing/skillcontrol/fakes.h"

#include <gtest/gtest.h>

namespace brindell::skillcontrol {
namespace {

// Blanks go first and quotes second, with no second pass over blanks. So "\"'PROMPT'\"" loses both
// kinds of quote and matches, while "' PROMPT '" ends as " PROMPT ", blanks still inside, and does
// not. An empty value, or one of quotes alone, is not a placeholder; the blank checks of the image
// request deal with it.
TEST(SkillMediaInputChecks, PlaceholdersAreFoundWhateverTheirQuotesCaseAndBlanks) {
  struct Case {
    std::string value;
    bool placeholder;
  } cases[] = {
      {"PROMPT", true},        {"'prompt'", true},      {" \"User_Prompt\" ", true}, {"\"'PROMPT'\"", true},
      {"  user_prompt  ", true}, {"PROMPTS", false},     {"a PROMPT", false},        {"' PROMPT '", false},
      {"", false},             {"''", false},           {"draw a cat", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSkillPlaceholderValue(c.value, {"PROMPT", "USER_PROMPT"}), c.placeholder) << c.value;
  }
}

// The first row has a blank model and a placeholder prompt and expects the model's message, which
// pins the order of the two checks.
TEST(SkillMediaInputChecks, AnImageRequestNeedsARealModelThenARealPrompt) {
  const std::string model_required =
      "image model is required; run `brindell skill models list` and use the selected model name";
  const std::string model_placeholder =
      "image model must be selected from `brindell skill models list`; placeholder model names are not valid";
  const std::string prompt_placeholder =
      "image prompt must be the user's actual request; placeholder prompts are not valid";
  struct Case {
    std::string model, prompt, message;
  } cases[] = {
      {" ", "PROMPT", model_required},
      {"'model_name'", "a cat", model_placeholder},
      {"image_model", "", model_placeholder},
      {"\"MODEL_NAME_FROM_MODELS_LIST\"", "a cat", model_placeholder},
      {"zimage", " \t", "image prompt is required"},
      {"zimage", " user_prompt ", prompt_placeholder},
      {"zimage", "'Prompt'", prompt_placeholder},
  };
  for (const Case& c : cases) {
    auto st = validateImageGenerationInput(c.model, c.prompt);
    // ASSERT leaves the test here, since error() may only be read from a status that holds one.
    ASSERT_FALSE(st) << c.model << "/" << c.prompt;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(errorCode(st.error()), "invalid_request");
  }
  // The whole value is compared, so a name or prompt that merely contains a placeholder passes.
  EXPECT_TRUE(validateImageGenerationInput("model_name_v2", "user prompt about cats"));
}

using SkillMediaRowsTest = testkit::SkillServiceFixture;

// Each row runs once with no input and once with a model of the wrong type. The same answer to
// both shows that the bridge is checked before decoding, which would otherwise report the number
// 3.
TEST_F(SkillMediaRowsTest, WithoutTheMediaBridgeEveryMediaRowIsNotReadyBeforeItsInputIsRead) {
  for (const char* op : {"image.generate", "speech.synthesize", "audio.speech", "audio.transcribe",
                         "audio.transcribe_stream", "audio.music"}) {
    for (const std::optional<base::OrderedJson>& input :
         {std::optional<base::OrderedJson>(), std::optional<base::OrderedJson>(base::OrderedJson{{"model", 3}})}) {
      Response r = Call(op, input);
      ASSERT_FALSE(r.OK) << op;
      EXPECT_EQ(r.Error->Code, "operation_failed") << op;
      EXPECT_EQ(r.Error->Message, "media service is not ready") << op;
    }
  }
  // A refusal this early must leave no stored operation behind; the empty id list asks for all of
  // them.
  EXPECT_TRUE(Svc().operations()->list({}).empty());
}

TEST_F(SkillMediaRowsTest, TheWallpaperRowReadsItsInputAndReportsFailuresAsOperationFailures) {
  Response none = Call("image.set_wallpaper", std::nullopt);
  ASSERT_FALSE(none.OK);
  EXPECT_EQ(none.Error->Code, "operation_failed");
  EXPECT_EQ(none.Error->Message, "invalid wallpaper input: unexpected end of JSON input");
  // The key matches in any case: were "PATH" ignored, the answer would be the "path is required"
  // message below instead of a decoding error.
  Response typed = Call("image.set_wallpaper", base::OrderedJson{{"PATH", 7}});
  ASSERT_FALSE(typed.OK);
  EXPECT_EQ(typed.Error->Message.rfind("invalid wallpaper input: ", 0), 0u) << typed.Error->Message;
  Response blank = Call("image.set_wallpaper", base::OrderedJson{{"Path", "  "}});
  ASSERT_FALSE(blank.OK);
  EXPECT_EQ(blank.Error->Code, "operation_failed");
  EXPECT_EQ(blank.Error->Message, "wallpaper path is required");
  Response missing = Call("image.set_wallpaper", base::OrderedJson{{"path", (dir_.path() / "none.png").string()}});
  ASSERT_FALSE(missing.OK);
  EXPECT_EQ(missing.Error->Code, "operation_failed");
  // Finding the prefix at position 0 tests the start only, as the rest of the message depends on
  // the system.
  EXPECT_EQ(missing.Error->Message.rfind("wallpaper file is not accessible: ", 0), 0u) << missing.Error->Message;
}

}  // namespace
}  // namespace brindell::skillcontrol
