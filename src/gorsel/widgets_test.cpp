/*
 * Checks the calculator through its widget interface and the collection of widget answers by the
 * search agent. A table runs queries through calculationWidgetProvider and compares the text, the
 * error and the structured data, then the nesting bound is tried from both sides. The agent test
 * swaps canned providers in and out and watches both the returned list and the events sent to the
 * hook.
 */
#include "gorsel/widgets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gorsel/search_agent.h"

namespace brindell::gorsel {
namespace {

// Each row sets either content or error and leaves the other empty; a non-empty content selects
// which checks follow the common ones.
TEST(GorselCalculatorTest, Table) {
  struct Case {
    const char* query;
    const char* content;  // empty for an error
    const char* error;
  };
  const Case cases[] = {
      {"3+4等于多少", "7", ""},
      {"calculate 3*7", "21", ""},
      {"what is 3+4", "", "no arithmetic expression found"},
      {"(1+2)*3", "9", ""},
      {"1+2*3", "7", ""},
      {"8/2/2", "2", ""},
      {"2-3-4", "-5", ""},
      {"2*-3", "-6", ""},
      {"2--3", "5", ""},
      {"  ( 1 +\t2 )\n* 3 ", "9", ""},
      {"1/0", "", "division by zero"},
      {"0/0", "", "division by zero"},
      {"1/(2-2.0)", "", "division by zero"},
      {"(1+2", "", "missing closing parenthesis"},
      {"1+", "", "expected number"},
      {"1 2", "", "unsupported expression"},
      {"1\r+2", "", "unsupported expression"},
      {"-(2)", "", "invalid number \"-\""},
      {"- 2", "", "invalid number \"-\""},
      {"1..2+1", "", "invalid number \"1..2\""},
      {"0.1+0.2", "0.30000000000000004", ""},
      {".5+5.", "5.5", ""},
      {"1e3", "1", ""},  // the letter ends the run; the expression is "1"
      {"10000000*10000000*10000000", "1000000000000000000000", ""},
      {"天气", "", "no arithmetic expression found"},
  };
  calculationWidgetProvider calc;
  for (const auto& c : cases) {
    // One provider object serves all rows, which works because each run builds its own parser.
    auto got = calc.RunWidget({}, c.query);
    ASSERT_TRUE(got.has_value()) << c.query;  // failures travel inside the result
    EXPECT_EQ(got->Kind, "calculation") << c.query;
    EXPECT_EQ(got->Query, c.query);
    EXPECT_EQ(got->Content, c.content) << c.query;
    EXPECT_EQ(got->Error, c.error) << c.query;
    if (*c.content) {
      EXPECT_EQ(got->Title, "Calculation");
      // Compares the data with the evaluator's own double, so the two must agree to the last bit;
      // the digits themselves are pinned by the content column.
      EXPECT_EQ(got->Data, base::Json({{"value", *evaluateSimpleExpression(c.query)}})) << c.query;
    } else {
      // A failed calculation leaves title and data at their defaults, so a reader can tell it from
      // a computed value without parsing the error.
      EXPECT_EQ(got->Title, "");
      EXPECT_TRUE(got->Data.is_null()) << c.query;
    }
  }
  EXPECT_EQ(*evaluateSimpleExpression("3+4等于多少"), 7.0);

  // Parentheses are read by recursion: a user's run of them is bounded, not a stack overflow.
  const std::string deep = std::string(64, '(') + "1" + std::string(64, ')');
  // Exactly 64 levels still evaluate: the depth is 63 when the last parenthesis opens, one under
  // the bound.
  EXPECT_EQ(*evaluateSimpleExpression(deep), 1.0);
  // About a million opening parentheses and no closing one. The 65th is refused before the parser
  // can notice that the closing ones are absent, so the nesting error is the one reported.
  const std::string flood = std::string(1 << 20, '(') + "1";
  auto refused = evaluateSimpleExpression(flood);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "expression nests too deeply");
}

// A provider with one canned outcome, a result or an error. Each run returns a copy, so the same
// object can be asked repeatedly.
class FixedWidget : public WidgetProvider {
 public:
  explicit FixedWidget(base::Result<WidgetResult> answer) : answer_(std::move(answer)) {}
  base::Result<WidgetResult> RunWidget(const base::Context&, const std::string&) override { return answer_; }

 private:
  base::Result<WidgetResult> answer_;
};

TEST(GorselWidgetsTest, OrderEventsAndProviderErrors) {
  std::vector<SearchEvent> events;
  SearchAgent agent;
  // The hook captures the local vector by reference and runs inside runWidgets, on the calling
  // thread, so events can be read as soon as the call returns.
  agent.OnSearchEvent = [&](const base::Context&, const SearchEvent& e) { events.push_back(e); };
  const Classification all{.NeedWeather = true, .NeedStock = true, .NeedCalc = true};

  // No weather or stock provider: both fail with the same text, the
  // built-in calculator answers.
  auto widgets = agent.runWidgets({}, "2*21", all);
  ASSERT_EQ(widgets.size(), 3u);
  EXPECT_EQ(widgets[0].Kind, "weather");
  EXPECT_EQ(widgets[0].Error, "widget provider is not configured");
  EXPECT_EQ(widgets[0].Query, "2*21");
  EXPECT_EQ(widgets[1].Kind, "stock");
  EXPECT_EQ(widgets[1].Error, "widget provider is not configured");
  EXPECT_EQ(widgets[2].Kind, "calculation");
  EXPECT_EQ(widgets[2].Content, "42");
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].Type, "widget");
    EXPECT_EQ(events[i].Mode, "");
    EXPECT_EQ(events[i].Query, "2*21");
    // Asserted rather than expected, since the next line dereferences the optional.
    ASSERT_TRUE(events[i].Widget.has_value());
    EXPECT_EQ(events[i].Widget->Kind, widgets[i].Kind);
  }

  // A provider's answer is taken whole, an empty kind and query filled in;
  // a provider's error keeps kind and query.
  agent.WidgetProviders.Weather =
      std::make_shared<FixedWidget>(WidgetResult{.Title = "Paris", .Content = "12°C", .Data = {{"c", 12}}});
  agent.WidgetProviders.Calculation = std::make_shared<FixedWidget>(base::Err("calculator down"));
  events.clear();
  // Stock is not requested here, so the calculation moves up to index 1: positions follow the
  // requested kinds, not fixed slots.
  widgets = agent.runWidgets({}, "weather in paris", {.NeedWeather = true, .NeedCalc = true});
  ASSERT_EQ(widgets.size(), 2u);
  EXPECT_EQ(widgets[0].Kind, "weather");
  EXPECT_EQ(widgets[0].Query, "weather in paris");
  EXPECT_EQ(widgets[0].Content, "12°C");
  EXPECT_EQ(widgets[0].Data, base::Json({{"c", 12}}));
  EXPECT_EQ(widgets[1].Kind, "calculation");
  EXPECT_EQ(widgets[1].Error, "calculator down");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Widget->Kind, "weather");
  EXPECT_EQ(events[1].Widget->Kind, "calculation");

  // A default classification requests nothing, which gives an empty list rather than entries with
  // errors.
  EXPECT_TRUE(agent.runWidgets({}, "hello", {}).empty());
  EXPECT_TRUE(SearchAgent{}.runWidgets({}, "1+1", {.NeedCalc = true})[0].Error.empty());  // no hook is fine
}

}  // namespace
}  // namespace brindell::gorsel
