#include "service/work/artifact/artifact_intent.h"

#include <gtest/gtest.h>

namespace brindell::service::work {
namespace {

TEST(WorkArtifactIntent, TextTable) {
  struct Case {
    std::string text;
    workArtifactIntent want;
  };
  const std::vector<Case> cases = {
      {"写一个产品介绍网页", {true, "", "html"}},
      {"Please export data.CSV for me", {true, "data.CSV", "csv"}},
      // "save" inside "saved", and the keyword "file".
      {"I saved the file yesterday", {true, "", "txt"}},
      {"write a report as report.md", {true, "report.md", "md"}},
      {"  生成 weekly_summary.markdown  ", {true, "weekly_summary.markdown", "markdown"}},
      {"BUILD a Website", {true, "", "html"}},
      // The first keyword row with a hit wins over later ones.
      {"create a csv report", {true, "", "md"}},
      {"make config.yml and notes.txt", {true, "config.yml", "yml"}},
      // The longer extension is kept whole.
      {"build app.jsx", {true, "app.jsx", "jsx"}},
      {"create types.tsx", {true, "types.tsx", "tsx"}},
      // No action word: no intent even with a file name.
      {"report.md looks fine", {}},
      {"what is in the pdf", {}},
      // An action word without a file kind.
      {"make me laugh", {}},
      {"", {}},
      {" \n\t ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(inferWorkArtifactIntentText(c.text), c.want) << c.text;
}

TEST(WorkArtifactIntent, KeywordRowsInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"一个网站", "html"}, {"WEB PAGE", "html"}, {"总结一下", "md"},   {"Document it", "md"},
      {"JSON", "json"},    {"a yml", "yaml"},    {"导出表格", "csv"},   {"PDF", "pdf"},
      {"写个脚本", "txt"},   {"a program", "txt"}, {"nothing here", ""}, {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(inferWorkArtifactExtension(text), want) << text;
}

TEST(WorkArtifactIntent, MessageTextJoinsContentAndTextParts) {
  agent::model::Message m = agent::model::Message::User("");
  m.content_parts = {agent::model::ContentPart::OfImage({.url = "data:image/png;base64,AA=="}),
                     agent::model::ContentPart::Text("export the table as table.csv")};
  EXPECT_EQ(InferWorkArtifactIntent(m), (workArtifactIntent{true, "table.csv", "csv"}));
  EXPECT_FALSE(InferWorkArtifactIntent(agent::model::Message::User("hello")).expected);
}

}  // namespace
}  // namespace brindell::service::work
