/*
 * Runs the registry over a small in-memory tree of manifests, with a fake host's probes and a
 * logger that keeps its records. The tree holds good manifests, one that does not parse, and none
 * at all for many kinds, so the tests can compare the models each kind receives, the errors logged
 * and the runtimes that can be created.
 */
#include "runtime/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/embed.h"
#include "base/file.h"
#include "runtime/test_util.h"

namespace brindell::runtime {
namespace {

namespace fs = std::filesystem;
using testutil::FakeHost;
using testutil::TestKind;

// Keeps records of every level, so a test can look for any message after the fact. Messages
// returns copies in the order they were logged, which stay valid while more records arrive.
class CaptureHandler : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(records_mu);
    records.push_back(r);
  }
  std::vector<std::string> Messages(logger::Level level) {
    std::lock_guard lock(records_mu);
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  std::mutex records_mu;  // guards records
  std::vector<logger::Record> records;
};

// The entry names windows on amd64 whatever the host and offers no versions; these tests need only
// that the document loads.
std::string RuntimeJSON(const std::string& name) {
  return R"({"name":")" + name +
         R"(","architectures":[{"arch":"amd64","os":"windows","xpus":[{"vendor":"all","versions":[]}]}]})";
}

// A model manifest with one entry for this host and vendor.
std::string ModelJSON(const std::string& name, const std::string& os, const std::string& vendor,
                      const std::string& engines) {
  auto p = manifest::CurrentPlatform();
  return R"({"name":")" + name + R"(","type":"text-generation","architectures":[{"arch":")" + p.arch + R"(","os":")" +
         os + R"(","xpus":[{"vendor":")" + vendor + R"(","inference_engines":)" + engines + "}]}]}";
}

class RegistryTest : public ::testing::Test {
 protected:
  // Only broken.json fails to decode. The name ending in ".json.spare" leaves ov-qwen-omni without
  // a runtime manifest, although the content is a good one.
  RegistryTest()
      : host_os_(manifest::CurrentPlatform().os),
        m_both_(ModelJSON("both", host_os_, "cpu", R"(["LLAMA.CPP","whisper-cpp"])")),
        m_all_(ModelJSON("any-vendor", host_os_, "all", R"(["llama.cpp"])")),
        m_other_os_(ModelJSON("other-os", "plan9", "cpu", R"(["llama.cpp"])")),
        m_npu_(ModelJSON("npu-model", host_os_, "intel", R"(["brindell-npu-runtime"])")),
        r_llama_(RuntimeJSON("llama.cpp")),
        r_whisper_(RuntimeJSON("whisper-cpp")),
        r_free_(RuntimeJSON("brindell_free")),
        r_npu_(RuntimeJSON("brindell-npu-runtime")),
        tree_({{"models/both.json", m_both_},
               {"models/any-vendor.json", m_all_},
               {"models/other-os.json", m_other_os_},
               {"models/npu-model.json", m_npu_},
               {"models/broken.json", "{not json"},
               {"runtimes/llama.cpp.json", r_llama_},
               {"runtimes/whisper-cpp.json", r_whisper_},
               {"runtimes/brindell_free.json", r_free_},
               {"runtimes/brindell-npu-runtime.json", r_npu_},
               {"runtimes/ov-qwen-omni.json.spare", r_llama_}}),
        loader_(tree_, {}) {
    // Process id and test name keep parallel runs apart, and the removal clears what an earlier
    // run with the same name left behind.
    root_ = fs::temp_directory_path() / ("brindell_registry_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~RegistryTest() override { fs::remove_all(root_); }

  // Every registered kind gets a builder, so a failed creation in these tests comes from a missing
  // factory or from settings, not from a missing builder. The capturing logger replaces whatever
  // logger deps carried.
  std::unique_ptr<RuntimeFactoryManager> Make(RuntimeDeps deps = FakeHost().Deps()) {
    RuntimeBuilders builders;
    for (const auto& k : RegisteredRuntimeKinds()) {
      builders[k] = [](BaseRuntimeArgs a) { return std::unique_ptr<BaseRuntime>(new TestKind(std::move(a))); };
    }
    deps.logger = log_;
    return GetRuntimeFactoryManager(loader_, std::move(deps), config::StorageConfig{}, builders);
  }

  // Dereferences f unchecked, so the kind must be registered.
  static std::vector<std::string> Names(const KindRuntimeFactory* f) {
    std::vector<std::string> out;
    for (const auto& m : f->ModelManifests()) out.push_back(m.name);
    return out;
  }

  // Declaration order matters: host_os_ goes into the model strings, those go into tree_, and
  // loader_ is built from tree_. In the same way capture_ must precede log_.
  std::string host_os_;
  std::string m_both_, m_all_, m_other_os_, m_npu_, r_llama_, r_whisper_, r_free_, r_npu_;
  base::EmbeddedTree tree_;
  manifest::Loader loader_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(capture_);
  fs::path root_;
};

TEST_F(RegistryTest, SelectsModelsPerKindAndLogsWhatFailed) {
  auto reg = Make();
  // "both" is found through its upper-case "LLAMA.CPP" and "any-vendor" through the vendor "all",
  // while "other-os" drops out because its entry is for plan9. The order expected is by name, not
  // the order in which the tree was written.
  EXPECT_EQ(Names(reg->Factory("llama.cpp")), (std::vector<std::string>{"any-vendor", "both"}));
  EXPECT_EQ(Names(reg->Factory("whisper-cpp")), (std::vector<std::string>{"both"}));
  ASSERT_NE(reg->Factory("brindell_free"), nullptr);
  EXPECT_TRUE(Names(reg->Factory("brindell_free")).empty());
  // No NPU on this machine: the kind is registered with no models.
  ASSERT_NE(reg->Factory("brindell-npu-runtime"), nullptr);
  EXPECT_TRUE(Names(reg->Factory("brindell-npu-runtime")).empty());
  // The tree has no runtime manifest for this kind, so it was tried and skipped.
  EXPECT_EQ(reg->Factory("sd-cpp"), nullptr);

  auto errors = capture_->Messages(logger::Level::kError);
  // The count is exact because kinds without a manifest log a different message; the model's name
  // is in the record's fields, not in the text compared here.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Failed to load model manifest"), 1);
  EXPECT_THAT(errors, ::testing::Contains(::testing::StartsWith("load runtimeManifest for ov-qwen-omni error:")));
  auto unknown = reg->CreateRuntime("ov-qwen-omni", root_.string());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "runtime factory not found");
}

TEST_F(RegistryTest, NPUModelsWhileDetectionRuns) {
  RuntimeDeps deps = FakeHost().Deps();
  // Only Detecting is set. With no vendor known yet, the model's "intel" entry is accepted.
  deps.detect_npu = [] {
    utils::gpu::NPUInfo info;
    info.Detecting = true;
    return info;
  };
  auto reg = Make(deps);
  EXPECT_EQ(Names(reg->Factory("brindell-npu-runtime")), (std::vector<std::string>{"npu-model"}));
}

TEST_F(RegistryTest, CreatesOneRuntimePerKindAndSkipsDamagedSettings) {
  // Here config.json is itself a directory, so the kind has a factory but its settings cannot be
  // read when the runtime is made.
  fs::create_directories(root_ / "whisper-cpp" / "config.json");  // unreadable settings
  auto reg = Make();
  std::map<std::string, std::shared_ptr<Runtime>> made;
  for (const auto& kind : RegisteredRuntimeKinds()) {
    auto rt = reg->CreateRuntime(kind, root_.string());
    // Kinds without a factory and the one with damaged settings return an error and are left out.
    // The map sorts its keys, so the list below is in byte order, with "brindell-npu-runtime"
    // before "brindell_free" because '-' sorts before '_'.
    if (rt) made[(*rt)->GetInfo().Type] = *rt;
  }
  std::vector<std::string> kinds;
  for (const auto& [k, rt] : made) kinds.push_back(k);
  EXPECT_EQ(kinds, (std::vector<std::string>{"brindell-npu-runtime", "brindell_free", "llama.cpp"}));
  EXPECT_THAT(capture_->Messages(logger::Level::kError), ::testing::Contains("加载配置失败"));
  // Two registries share nothing but what was handed in.
  auto again = Make()->CreateRuntime("llama.cpp", root_.string());
  // The second registry was a temporary and is already destroyed here, so the runtime has to
  // outlive the manager that made it.
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), made["llama.cpp"].get());
}

}  // namespace
}  // namespace brindell::runtime
