// The official openai client's image calls against the API, over an image
// model of the real stable-diffusion.cpp runtime that is stopped until the
// first generation launches it.
#include "api/openai/test_util.h"
#include "base/crypto.h"
#include "testing/node.h"
#include "testing/sd_cpp/sd_models.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::api::openai {
namespace {

using namespace std::chrono_literals;
using base::Json;

TEST(ImagesNode, TheOpenAIClientGeneratesAndIsRefusedEdits) {
  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                          std::string("\0\0\0\x40\0\0\0\x40", 8) + std::string(5, '\0');
  Json routes = Json::array({{{"method", "POST"},
                              {"path", "/sdapi/v1/txt2img"},
                              {"replies", {{{"json", {{"images", {base::Base64Encode(png)}}}}}}}}});
  testkit::SDModels sd;
  ASSERT_TRUE(sd.Build({{"zimage-turbo", {"text-to-image", "image-to-image"}}}, routes));
  testutil::ServedAPI served(sd.mgr());

  auto run = testkit::RunNode(*suite / "images.mjs", {served.URL(), "zimage-turbo"}, {}, testkit::Scaled(120s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(sd.Requests("/sdapi/v1/txt2img").size(), 2u);
  EXPECT_TRUE(sd.Requests("/sdapi/v1/img2img").empty());
}

}  // namespace
}  // namespace brindell::api::openai
