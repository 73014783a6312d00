/*
 * These tests check the environment handed to the NPU server and the file preparation done for an
 * AMD model before it loads. Folders and files are laid out under the fixture's directories, a
 * runtime comes from Make, and its methods are called directly, so no server process is started
 * here. The list helpers setEnvValue and prependPathDirs are tested on plain vectors. The AMD
 * tests share one model directory and one manifest entry, which the steps of a test change in
 * turn, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/brindell_npu_runtime/runtime.h"
#include "runtime/brindell_npu_runtime/test_util.h"
#include "runtime/server/start_error.h"

namespace brindell::runtime::brindell_npu_runtime {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testutil::NPUEntry;
using testutil::NPUModel;

// Appending "=" to the name keeps "PATH" from matching "PATHS=x". The first match wins, and
// "<unset>" lets a test tell a missing variable from one that is set but empty.
std::string Value(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env) {
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  }
  return "<unset>";
}

class NPUEnvironmentTest : public ::testing::Test, public testutil::NPUFixture {};

// The folders are created before serverEnvironment runs, since the expected values are the
// packaged folders that exist on disk.
TEST_F(NPUEnvironmentTest, ServerEnvironmentNamesTheToolkitFolders) {
  const fs::path k = root() / "brindell-npu-runtime";
  const fs::path release = root() / "runtime" / "bin" / "intel64" / "Release";
  for (const auto& d : {k / "openvino" / "runtime" / "cmake", k / "openvino_genai" / "runtime" / "cmake", release}) {
    fs::create_directories(d);
  }
  InstallFakeServer();
  SetEnv("PATH", "/usr/bin");
  SetEnv("HOME", "/home/someone");
  // A setting naming a missing folder falls through to the packaged paths.
  auto rt = Make({});
  rt->GetConfig()->Set("openvino_dir", "/nonexistent/openvino");
  // The padding is deliberate: the expected device below is "GPU" without the spaces.
  rt->GetConfig()->Set("device", " GPU ");
  auto env = rt->serverEnvironment(8123);

  EXPECT_EQ(Value(env, "HOME"), "/home/someone");
  EXPECT_EQ(Value(env, "BRINDELL_NPU_VENDOR"), "intel");
  EXPECT_EQ(Value(env, "BRINDELL_NPU_PROVIDER"), "intel-openvino-genai");
  EXPECT_EQ(Value(env, "BRINDELL_NPU_DEVICE"), "GPU");
  EXPECT_EQ(Value(env, "BRINDELL_NPU_RUNTIME_PORT"), "8123");
  const std::string ov = (k / "openvino" / "runtime" / "cmake").string();
  EXPECT_EQ(Value(env, "OpenVINO_DIR"), ov);
  EXPECT_EQ(Value(env, "BRINDELL_OPENVINO_DIR"), ov);
  EXPECT_EQ(Value(env, "OpenVINOGenAI_DIR"), (k / "openvino_genai" / "runtime" / "cmake").string());
  // The OpenVINO and Tokenizers libraries share one folder, listed once.
  EXPECT_EQ(Value(env, "BRINDELL_OPENVINO_TOKENIZERS_LIB_DIR"), release.string());
  EXPECT_EQ(Value(env, "BRINDELL_OPENVINO_GENAI_BIN_DIR"), "<unset>");
  // Order matters here: the package folder comes first, then the toolkit root, then the release
  // folder. PATH keeps its inherited "/usr/bin" behind them, while LD_LIBRARY_PATH, which the test
  // never sets, ends without a trailing colon.
  const std::string libs = PackageDir().string() + ":" + k.string() + ":" + release.string();
  EXPECT_EQ(Value(env, "OPENVINO_LIB_PATHS"), libs);
  EXPECT_EQ(Value(env, "PATH"), libs + ":/usr/bin");
  EXPECT_EQ(Value(env, "LD_LIBRARY_PATH"), libs);

  // A device setting that is not a string falls back to "NPU".
  rt->GetConfig()->Set("device", 3);
  EXPECT_EQ(Value(rt->serverEnvironment(1), "BRINDELL_NPU_DEVICE"), "NPU");
}

TEST(NPUEnvironmentLists, SetAndPrepend) {
  using V = std::vector<std::string>;
  // The name is trimmed, the first "A" is replaced in place, and the later duplicate stays as it
  // was.
  EXPECT_EQ(setEnvValue({"A=1", "B=2", "A=3"}, " A ", "x"), (V{"A=x", "B=2", "A=3"}));
  // Names are compared whole, so "AB=1" does not count as "A" and a new entry is appended.
  EXPECT_EQ(setEnvValue({"AB=1"}, "A", "x"), (V{"AB=1", "A=x"}));
  EXPECT_EQ(setEnvValue({"A=1"}, "  ", "x"), (V{"A=1"}));
  // Trimming and dropping the trailing slash make " /opt/a " and "/opt/a/" the same folder, so it
  // is added once; the empty entry is skipped.
  EXPECT_EQ(prependPathDirs({"HOME=/h", "PATH=/usr/bin"}, "PATH", {" /opt/a ", "", "/opt/a/", "/opt/b"}),
            (V{"HOME=/h", "PATH=/opt/a:/opt/b:/usr/bin"}));
  EXPECT_EQ(prependPathDirs({"HOME=/h"}, "PATH", {"/opt/a"}), (V{"HOME=/h", "PATH=/opt/a"}));
  // With no usable folder left, the list comes back unchanged.
  EXPECT_EQ(prependPathDirs({"PATH=/usr/bin"}, "PATH", {" "}), (V{"PATH=/usr/bin"}));
}

class AMDPreparationTest : public ::testing::Test, public testutil::NPUFixture {
 protected:
  AMDPreparationTest() {
    model_dir_ = dir() / "oga-model";
    fs::create_directories(model_dir_);
    entry_ = NPUEntry("amd", "ort-genai");
  }
  // Each call overwrites the config, so a test can move from one library path to the next. The
  // temporary stream closes at the end of the statement, which puts the whole file on disk before
  // the runtime reads it.
  void Config(const std::string& library) {
    Json cfg = {{"model", {{"decoder", {{"session_options", {{"custom_ops_library", library}}}}}}}};
    std::ofstream(model_dir_ / "genai_config.json") << cfg.dump();
  }
  fs::path model_dir_;
  manifest::ModelXPU entry_;
};

TEST_F(AMDPreparationTest, CustomOpsLibraryIsCopiedInOrRefused) {
  auto rt = Make({});
  Config("../outside.dll");
  auto st = rt->prepareAMDOGACustomOpsLibrary(&entry_, model_dir_.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "custom ops library path escapes model directory: ../outside.dll");

  // A 1 MiB onnx_custom_ops.dll is a broken one and is replaced from the package.
  Config("lib/onnx_custom_ops.dll");
  // The package folder holds no replacement yet, so the undersized library has to end in an error.
  fs::create_directories(model_dir_ / "lib");
  std::ofstream(model_dir_ / "lib" / "onnx_custom_ops.dll") << std::string(1 << 20, 'a');
  st = rt->prepareAMDOGACustomOpsLibrary(&entry_, model_dir_.string());
  ASSERT_FALSE(st);
  const auto* e = AsStartModelError(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "RUNTIME_LIBRARY_MISSING");
  EXPECT_EQ(e->Detail.value("required_library", ""), "lib/onnx_custom_ops.dll");

  fs::create_directories(PackageDir());
  // The 6 MiB package file arrives under the name the config asks for, not its own. The size check
  // of 6291456 bytes proves that the 1 MiB file was replaced.
  std::ofstream(PackageDir() / "onnxruntime_vitis_ai_custom_ops.dll") << std::string(6 << 20, 'b');
  ASSERT_TRUE(rt->prepareAMDOGACustomOpsLibrary(&entry_, model_dir_.string()));
  EXPECT_EQ(fs::file_size(model_dir_ / "lib" / "onnx_custom_ops.dll"), 6u << 20);

  // An Intel entry needs none of it.
  manifest::ModelXPU intel = NPUEntry("intel", "ort-genai");
  // This is the path that was refused for the AMD entry above; it passes here because of the
  // vendor alone.
  Config("../outside.dll");
  EXPECT_TRUE(rt->prepareAMDOGACustomOpsLibrary(&intel, model_dir_.string()));
}

TEST_F(AMDPreparationTest, CacheMetadataIsFetchedOnlyWhenMissingOrDamaged) {
  auto rt = Make({});
  fs::create_directories(model_dir_ / ".cache");
  std::ofstream(model_dir_ / ".cache" / "meta.json") << "{}";
  manifest::DownloadSource good;
  // The manifest may use backslashes: the file is still found on disk, and the error further down
  // names it with forward slashes.
  good.file_name = ".cache\\meta.json";
  good.sha_256 = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";  // "{}"
  good.file_size = 2;
  entry_.downloads = std::map<std::string, std::vector<manifest::DownloadSource>>{{"model_scope", {good}}};
  EXPECT_TRUE(rt->prepareAMDOGACacheMetadata(base::Context(), &entry_, model_dir_.string()));

  manifest::DownloadSource damaged = good;
  // The file on disk no longer matches the digest, so it counts as damaged although its size of 2
  // is right.
  damaged.sha_256 = std::string(64, '0');
  entry_.downloads = std::map<std::string, std::vector<manifest::DownloadSource>>{{"model_scope", {damaged}}};
  auto st = rt->prepareAMDOGACacheMetadata(base::Context(), &entry_, model_dir_.string());
  ASSERT_FALSE(st);
  const auto* e = AsStartModelError(st.error());
  ASSERT_NE(e, nullptr) << st.error().message();
  EXPECT_EQ(e->Code, "MODEL_FILE_MISSING");
  EXPECT_EQ(e->Detail.value("manifest_file", ""), ".cache/meta.json");

  manifest::DownloadSource escaping = good;
  escaping.file_name = "../../etc/meta.json";
  entry_.downloads = std::map<std::string, std::vector<manifest::DownloadSource>>{{"model_scope", {escaping}}};
  EXPECT_FALSE(rt->prepareAMDOGACacheMetadata(base::Context(), &entry_, model_dir_.string()));
}

}  // namespace
}  // namespace brindell::runtime::brindell_npu_runtime
