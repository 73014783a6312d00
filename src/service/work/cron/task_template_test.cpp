/*
 * Checks that task templates print and branch on a run's counters, and that a bad template is
 * reported by kind and never stops a task. The first test runs executeTaskTemplate over a table of
 * templates and two run contexts. The second feeds it broken and very deep templates, then goes
 * through renderScheduledRunTask to see the fallback.
 */
#include "service/work/cron/task_template.h"

#include <gtest/gtest.h>

namespace brindell::service::work::cron {
namespace {

TEST(CronTaskTemplateTest, RendersTheRunContext) {
  // Run 2 of 3 leaves 3 - 2 = 1, and run 3 of 3 leaves none and is final. The same if/else
  // template is rendered with both, so both branches are taken.
  CronRunContext second{.RunIndex = 2, .HasMaxRuns = true, .MaxRuns = 3, .RemainingRuns = 1, .IsFinalRun = false};
  CronRunContext last{.RunIndex = 3, .HasMaxRuns = true, .MaxRuns = 3, .RemainingRuns = 0, .IsFinalRun = true};
  struct Case {
    const char* text;
    CronRunContext run;
    const char* want;
  } cases[] = {
      {"run {{.Cron.RunIndex}}/{{.Cron.MaxRuns}}", second, "run 2/3"},
      {"{{.Cron.RemainingRuns}} left", second, "1 left"},
      {"{{if .Cron.IsFinalRun}}last{{else}}more{{end}}", second, "more"},
      {"{{if .Cron.IsFinalRun}}last{{else}}more{{end}}", last, "last"},
      {"{{if eq .Cron.RunIndex 1}}a{{else if eq .Cron.RunIndex 2}}b{{else}}c{{end}}", second, "b"},
      {"{{if and .Cron.HasMaxRuns (gt .Cron.RemainingRuns 0)}}yes{{end}}", second, "yes"},
      {"{{if or (lt .Cron.RunIndex 1) (ge .Cron.RunIndex 3)}}edge{{else}}mid{{end}}", second, "mid"},
      {"{{if not .Cron.IsFinalRun}}on{{end}} {{ne .Cron.MaxRuns 3}} {{le 2 2}}", second, "on false true"},
      {"a {{- .Cron.RunIndex -}} b", second, "a2b"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = executeTaskTemplate(c.text, c.run);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CronTaskTemplateTest, ParseAndExecutionErrorsFallBackToTheTask) {
  CronRunContext run{.RunIndex = 1};
  // Unclosed braces, an if without its end, a stray end, and printf, range and a pipe, which the
  // engine does not read: all fail while parsing, whatever the run holds.
  for (const char* text : {"{{.Cron.RunIndex", "{{if .Cron.IsFinalRun}}x", "{{end}}", "{{printf \"%d\" 1}}",
                           "{{range .Cron}}x{{end}}", "{{.Cron.RunIndex | print}}"}) {
    base::Result<std::string> got = executeTaskTemplate(text, run);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().message().starts_with("template: parse")) << text << ": " << got.error().message();
  }
  // These parse, so they fail only when executed: two name fields that do not exist, and the third
  // compares an integer with a boolean.
  for (const char* text : {"{{.Cron.Missing}}", "{{.Other.RunIndex}}", "{{eq .Cron.RunIndex true}}"}) {
    base::Result<std::string> got = executeTaskTemplate(text, run);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().message().starts_with("template: exec")) << text << ": " << got.error().message();
  }
  // Nesting is read by recursion, so a task's depth is bounded: ifs, else-if links and parentheses.
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += piece;
    return out;
  };
  // A depth of 100 must still render, so the bound may not be lowered below that.
  EXPECT_EQ(*executeTaskTemplate(repeat("{{if true}}", 100) + "x" + repeat("{{end}}", 100), run), "x");
  for (const std::string& deep : {repeat("{{if true}}", 200000) + "x" + repeat("{{end}}", 200000),
                                  "{{if false}}" + repeat("{{else if false}}", 200000) + "{{end}}",
                                  "{{" + repeat("(", 200000) + "true" + repeat(")", 200000) + "}}"}) {
    base::Result<std::string> got = executeTaskTemplate(deep, run);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "template: parse: template nests too deeply");
  }
  // The failed template comes back as written, but without its outer blanks.
  EXPECT_EQ(renderScheduledRunTask("  report {{.Cron.Nope}}  ", run), "report {{.Cron.Nope}}");
  EXPECT_EQ(renderScheduledRunTask("  plain task  ", run), "plain task");
  EXPECT_EQ(renderScheduledRunTask(" run {{.Cron.RunIndex}} ", run), "run 1");
}

}  // namespace
}  // namespace brindell::service::work::cron
