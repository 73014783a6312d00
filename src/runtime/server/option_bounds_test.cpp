/*
 * Feeds small JSON objects to CheckOptionBounds with a list of bounds and reads the refusal back
 * through AsStartModelError, so that the message and the "field" detail are pinned as well as pass
 * or fail. The cases go from whole numbers to floats cut toward zero, then to real values, and
 * last to input that holds nothing to check. UsableProcessors is tested on its own at the end.
 */
#include "runtime/server/option_bounds.h"

#include "platform/hardware/perf.h"
#include "runtime/server/start_error.h"

#include <gtest/gtest.h>

#include <string>

namespace brindell::runtime {
namespace {

using base::Json;

const OptionBound kBounds[] = {{"threads", 1, 15}, {"gpu_layers", -1, 1000}};

// The refusal is a start error the roads recognise, naming the first field
// that fails; a value sent as a huge text shows only its beginning.
TEST(OptionBounds, ARefusalNamesItsField) {
  // Both values are out of range. The bounds are walked in the order of kBounds, not of the
  // object, so threads is the one reported.
  auto st = CheckOptionBounds(Json{{"gpu_layers", -2}, {"threads", 100000}}, kBounds);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsInvalidStartOptions(st.error()));
  EXPECT_TRUE(IsInvalidStartOptions(base::Wrap(st.error(), "failed to start model: {}")));
  EXPECT_EQ(AsStartModelError(st.error())->Message, "threads must be between 1 and 15, got 100000");
  EXPECT_EQ(AsStartModelError(st.error())->Detail, (Json{{"field", "threads"}}));

  // The trailing x keeps the text from reading as an integer. Its quoted form is cut to 40 bytes
  // plus "...", so the refusal's text stays under 80 bytes.
  auto long_text = CheckOptionBounds(Json{{"threads", std::string(10000, '9') + "x"}}, kBounds);
  ASSERT_FALSE(long_text);
  EXPECT_LT(long_text.error().message().size(), 200u);
  // The code decides, not the wording: a plain error with the same sort of message is not taken
  // for a refusal.
  EXPECT_FALSE(IsInvalidStartOptions(base::Error("threads must be between 1 and 15")));
}

// A kind that has always cut its floats keeps doing so; the cut value is bounded.
TEST(OptionBounds, CutFloatsAreBoundedAfterTheCut) {
  const OptionBound cut[] = {{.key = "threads", .min = 0, .max = 4, .cut_floats = true}};
  EXPECT_TRUE(CheckOptionBounds(Json{{"threads", 4.9}}, cut));
  // -0.5 is cut to zero, which the lower bound 0 admits; 4.9 above is cut to 4, the upper bound
  // itself.
  EXPECT_TRUE(CheckOptionBounds(Json{{"threads", -0.5}}, cut));
  auto over = CheckOptionBounds(Json{{"threads", 5.1}}, cut);
  ASSERT_FALSE(over);
  EXPECT_EQ(AsStartModelError(over.error())->Message, "threads must be between 0 and 4, got 5.1");
  // 1e300 does not fit an int64, so it is clamped to the largest one before the range check and
  // then fails against 4.
  EXPECT_FALSE(CheckOptionBounds(Json{{"threads", 1e300}}, cut));
  EXPECT_FALSE(CheckOptionBounds(Json{{"threads", 2.5}}, kBounds));
}

// A real-valued option takes any finite number in range, in any form; the
// refusal shows the value as it came.
TEST(OptionBounds, RealBoundsTakeFractionsAndRefuseWhatNoNumberReads) {
  const OptionBound real[] = {{.key = "top_p", .min = 0, .max = 1, .real = true},
                              {.key = "penalty", .min = -2, .max = 2, .real = true}};
  // The spaces are trimmed and a leading plus is dropped before from_chars, which accepts neither.
  for (const Json& ok : {Json{{"top_p", 0.95}}, Json{{"top_p", 1}}, Json{{"top_p", " 0.5 "}}, Json{{"top_p", "+1"}},
                         Json{{"penalty", -2.0}}, Json{{"penalty", std::uint64_t{2}}}}) {
    EXPECT_TRUE(CheckOptionBounds(ok, real)) << ok.dump();
  }
  struct Case {
    Json options;
    std::string field, message;
  };
  // The texts fail at different steps: "1e999" overflows in from_chars, "nan" parses but is not
  // finite, and "0,5" stops at the comma with text left over. 2^63 is a number, so it fails on the
  // range instead and is printed from the JSON value, not from the double.
  const Case refusals[] = {
      {{{"top_p", 1.0000001}}, "top_p", "top_p must be between 0 and 1, got 1.0000001"},
      {{{"top_p", -1e-9}}, "top_p", "top_p must be between 0 and 1, got -1e-09"},
      {{{"top_p", "1e999"}}, "top_p", "top_p must be a number, got \"1e999\""},
      {{{"top_p", "nan"}}, "top_p", "top_p must be a number, got \"nan\""},
      {{{"top_p", "0,5"}}, "top_p", "top_p must be a number, got \"0,5\""},
      {{{"top_p", Json::array({0.5})}}, "top_p", "top_p must be a number, got [0.5]"},
      {{{"penalty", Json(std::uint64_t{1} << 63)}}, "penalty", "penalty must be between -2 and 2, got 9223372036854775808"},
  };
  for (const Case& c : refusals) {
    auto st = CheckOptionBounds(c.options, real);
    ASSERT_FALSE(st) << c.options.dump();
    EXPECT_EQ(AsStartModelError(st.error())->Message, c.message);
    EXPECT_EQ(AsStartModelError(st.error())->Detail, (Json{{"field", c.field}}));
  }
}

TEST(OptionBounds, AbsentAndNullValuesAreLeftToTheDefaults) {
  // A key without a bound is ignored, whatever its value; options that are no object at all pass
  // unchecked too.
  EXPECT_TRUE(CheckOptionBounds(Json{{"threads", nullptr}, {"other", "x"}}, kBounds));
  EXPECT_TRUE(CheckOptionBounds(nullptr, kBounds));
  EXPECT_TRUE(CheckOptionBounds(Json::array({1, 2}), kBounds));
}

TEST(OptionBounds, UsableProcessorsIsTheLimitElseTheMachine) {
  EXPECT_EQ(UsableProcessors(3), 3);
  EXPECT_EQ(UsableProcessors(0), platform::LogicalProcessorCount());
}

}  // namespace
}  // namespace brindell::runtime
