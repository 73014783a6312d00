#include "runtime/options/gpu_options.h"

#include <gtest/gtest.h>

namespace brindell::runtime {
namespace {

TEST(GPUDeviceMode, KnownWordsOrAuto) {
  EXPECT_EQ(NormalizeLlamaCppGPUDeviceMode(" CPU "), "cpu");
  EXPECT_EQ(NormalizeLlamaCppGPUDeviceMode("Selected"), "selected");
  EXPECT_EQ(NormalizeLlamaCppGPUDeviceMode(""), "auto");
  EXPECT_EQ(NormalizeLlamaCppGPUDeviceMode("gpu"), "auto");
}

TEST(GPUSplitMode, FourValuesOrAnError) {
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"", ""}, {" ", ""}, {"none", "none"}, {"Layer", "layer"}, {" ROW ", "row"}}) {
    auto r = NormalizeLlamaCppGPUSplitMode(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out);
  }
  auto bad = NormalizeLlamaCppGPUSplitMode("tensor");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "gpu_split_mode must be empty, none, layer, or row");
}

TEST(CommaList, TrimsAndDropsEmptyItems) {
  EXPECT_EQ(SplitCommaList(" a , ,b,, c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitCommaList("  ").empty());
  EXPECT_EQ(NormalizedCommaList(" CUDA0 , , CUDA1 "), "CUDA0,CUDA1");
  EXPECT_EQ(NormalizedCommaList(""), "");
}

TEST(TensorSplit, CountAndValueRules) {
  struct Case {
    const char* split;
    std::size_t devices;
    const char* want;   // result on success
    const char* error;  // "" on success
  } cases[] = {
      {"", 2, "", ""},
      {" , ", 3, "", ""},
      {" 3, 1 ", 2, "3,1", ""},
      {"0.5,0.25,0.25", 0, "0.5,0.25,0.25", ""},
      {"+1,1e2", 2, "+1,1e2", ""},
      {"1", 2, "", "gpu_tensor_split count must match selected gpu_devices count"},
      {"1,-0.5", 2, "", "gpu_tensor_split values must be non-negative numbers"},
      {"1,x", 0, "", "gpu_tensor_split values must be non-negative numbers"},
      {"1,2x", 0, "", "gpu_tensor_split values must be non-negative numbers"},
      {"inf,1", 0, "", "gpu_tensor_split values must be non-negative numbers"},
      {"nan", 0, "", "gpu_tensor_split values must be non-negative numbers"},
  };
  for (const Case& c : cases) {
    auto r = ValidateTensorSplit(c.split, c.devices);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.split << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.split;
    } else {
      ASSERT_FALSE(r) << c.split;
      EXPECT_EQ(r.error().message(), c.error) << c.split;
    }
  }
}

}  // namespace
}  // namespace brindell::runtime
