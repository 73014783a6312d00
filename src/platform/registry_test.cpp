#include "platform/registry.h"

#include "platform/process/test_util.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brindell::platform {
namespace {

TEST(FileRegistryTest, ReadsValuesAndTreatsMissingAsNotFound) {
  testkit::TempDir dir;
  auto path = dir.path() / "registry.json";
  auto reg = NewFileRegistry(path);
  auto missing_file = reg->GetString("SOFTWARE\\KelpmoorAI\\Brindell", "PreinstalledModelsDir");
  ASSERT_FALSE(missing_file);
  EXPECT_TRUE(base::Is(missing_file.error(), kRegistryNotFoundCode));

  std::ofstream(path) << R"({
    "SOFTWARE\\KelpmoorAI\\Brindell": {"PreinstalledModelsDir": "/opt/models"},
    "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64": {"Installed": 1, "Big": 4294967296, "Text": "1"}
  })";
  auto dir_value = reg->GetString("SOFTWARE\\KelpmoorAI\\Brindell", "PreinstalledModelsDir");
  ASSERT_TRUE(dir_value);
  EXPECT_EQ(*dir_value, "/opt/models");
  auto folded = reg->GetString("software\\kelpmoorai\\brindell", "preinstalledmodelsdir");
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, "/opt/models");
  const std::string vc = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
  EXPECT_EQ(reg->GetInteger(vc, "Installed").value(), 1u);
  EXPECT_EQ(reg->GetInteger(vc, "Big").value(), 4294967296u);

  EXPECT_TRUE(base::Is(reg->GetString(vc, "Absent").error(), kRegistryNotFoundCode));
  EXPECT_TRUE(base::Is(reg->GetString("SOFTWARE\\None", "Installed").error(), kRegistryNotFoundCode));
  auto wrong = reg->GetInteger(vc, "Text");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(base::Is(wrong.error(), kRegistryNotFoundCode));
  EXPECT_FALSE(reg->GetString(vc, "Installed"));

  std::ofstream(path, std::ios::trunc) << "{not json";
  auto broken = reg->GetString("SOFTWARE\\KelpmoorAI\\Brindell", "PreinstalledModelsDir");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(base::Is(broken.error(), kRegistryNotFoundCode));
}

TEST(MemoryRegistryTest, RoundTrips) {
  MemoryRegistry reg;
  reg.SetString("K", "Dir", "/d");
  reg.SetInteger("K", "Installed", 1);
  EXPECT_EQ(reg.GetString("k", "dir").value(), "/d");
  EXPECT_EQ(reg.GetInteger("K", "Installed").value(), 1u);
  EXPECT_FALSE(reg.GetString("K", "Installed"));
  EXPECT_TRUE(base::Is(reg.GetString("K", "none").error(), kRegistryNotFoundCode));
}

}  // namespace
}  // namespace brindell::platform
