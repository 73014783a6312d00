/*
 * Runs FoundryLocalRuntime against a shell script in place of the real command and a fake HTTP
 * server in place of the service. The fixture puts the script in a temporary folder of its own,
 * and tests steer it by writing the text and exit codes it returns. The script reads these files
 * at each call, so a test can change the service's behaviour while the runtime lives. Counting
 * logged commands and HTTP requests shows when a cache answered without asking again.
 */
#include "runtime/foundry_local/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/test_util.h"
#include "testing/http/fake_server.h"

namespace brindell::runtime::foundry_local {
namespace {

namespace fs = std::filesystem;
using base::Json;
using brindell::testkit::FakeServer;
using brindell::testkit::Reply;

// A stand-in "foundry" command: answers --version, "service status" and
// "cache list" from files beside it, and logs every call.
constexpr const char* kFakeFoundry = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls.log"
case "$1" in
  --version) echo "Foundry Local 0.8.117"; exit 0 ;;
  service) cat "$d/status.txt" 2>/dev/null; exit "$(cat "$d/status.rc" 2>/dev/null || echo 0)" ;;
  cache) cat "$d/cache.txt" 2>/dev/null; exit "$(cat "$d/cache.rc" 2>/dev/null || echo 0)" ;;
esac
exit 2
)SH";

class FoundryTest : public ::testing::Test {
 protected:
  FoundryTest() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string that ends in
    // them.
    std::string tmpl = (fs::temp_directory_path() / "brindell-foundry-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    Write("bin/foundry", kFakeFoundry);
    ::chmod((dir_ / "bin/foundry").c_str(), 0755);
  }
  ~FoundryTest() override {
    // With the error_code a failed removal is ignored instead of throwing from the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces the file's old content. The stream is a temporary, closed at the end of the
  // statement, so the script sees the whole text. The folder must already exist.
  void Write(const std::string& rel, const std::string& data) { std::ofstream(dir_ / rel) << data; }

  // Counts whole lines equal to the arguments of one call; a log not yet written counts as 0.
  int Calls(const std::string& line) {
    std::ifstream in(dir_ / "bin/calls.log");
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }

  // An empty command stands for the script. Both choices are paths, not bare names, so a Foundry
  // installed on the machine is not picked up.
  std::unique_ptr<FoundryLocalRuntime> Make(fs::path command = {}) {
    auto args = testutil::Args((dir_ / "root").string(), manifest::RuntimeManifest{}, "foundry-local", host_);
    FoundryLocalOptions opts;
    opts.command = command.empty() ? dir_ / "bin/foundry" : command;
    auto rt = std::make_unique<FoundryLocalRuntime>(std::move(args), std::move(opts));
    EXPECT_TRUE(InitializeRuntime(*rt));
    return rt;
  }

  // Sends the runtime to the given port, normally a FakeServer's, through the same text a real
  // status call would be parsed from.
  void ServiceRunsOn(int port) {
    Write("bin/status.txt",
          "🟢 Model management service is running on http://localhost:" + std::to_string(port) + "/openai/status\n");
  }

  // The vendor that applies when a model names none and the options supply none.
  testutil::FakeHost host_{"qualcomm"};
  fs::path dir_;
};

TEST(FoundryParsingTest, CacheKeysAndModelList) {
  struct Case {
    const char* id;
    const char* key;
  };
  // A version is cut off when it is all digits and something stands before its colon, and then
  // just the last one.
  const Case cases[] = {
      {" Phi-4-Mini:3 ", "phi-4-mini"},
      {"phi-4-mini", "phi-4-mini"},
      {"model:v2", "model:v2"},
      {":5", ":5"},
      {"model:", "model:"},
      {"a:b:12", "a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoundryModelCacheKey(c.id), c.key) << c.id;

  // The unknown member "extra" is ignored, and the second entry shows that missing members read as
  // empty or 0.
  auto list = ParseFoundryModelList(
      R"([{"name":"phi-4-mini-qnn-npu:1","displayName":"Phi 4 Mini","fileSizeMb":2048,"alias":"phi-4-mini",
          "version":"1","maxOutputTokens":4096,"extra":true},{"name":"x"}])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].fileSizeMb, 2048);
  EXPECT_EQ((*list)[0].maxOutputTokens, 4096);
  EXPECT_EQ((*list)[1].alias, "");
  // In turn: not JSON, an object in place of the list, a number as name, text as size, and an
  // entry that is no object.
  for (const char* bad : {"nope", R"({"name":"x"})", R"([{"name":5}])", R"([{"fileSizeMb":"big"}])", "[1]"}) {
    EXPECT_FALSE(ParseFoundryModelList(bad)) << bad;
  }
}

TEST_F(FoundryTest, WithoutTheCommandItReportsItselfUninstalled) {
  auto rt = Make(dir_ / "missing/foundry.exe");
  EXPECT_EQ(rt->GetInstallStatus(), "uninstalled");
  EXPECT_FALSE(rt->isFoundryCommandAvailable(base::Context()));
  auto st = rt->refreshModelVersionCache(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "未找到 foundry 命令");
  // The refresh above failed, so this lookup falls within its cool-down and gives the id back
  // without a version.
  EXPECT_EQ(rt->getFoundryModelIDWithVersion(base::Context(), "phi"), "phi");
  ModelInfo m;
  m.Name = "phi";
  // Without the command there is no list, and the limit is reported as unknown, not as an error.
  EXPECT_EQ(rt->GetMaxOutputTokens(base::Context(), m), 0);
  EXPECT_EQ(rt->refreshFoundryModelMetadataCache(base::Context()).error().message(), "runtime not installed");

  // A bare name is never looked up on PATH unless asked to.
  if (std::getenv("LOCALAPPDATA") == nullptr) {
    FoundryLocalRuntime bare(testutil::Args((dir_ / "r2").string(), {}, "foundry-local", host_), FoundryLocalOptions{});
    // With LOCALAPPDATA set, the command would be a path under that folder, and this would not
    // hold.
    EXPECT_EQ(bare.getFoundryCommand(), "foundry");
    EXPECT_FALSE(bare.isFoundryCommandAvailable(base::Context()));
  }
}

TEST_F(FoundryTest, VersionedIdsFromCacheList) {
  // The heading "device:" is no pair, because no digit follows its colon. One name is listed with
  // versions 3 and 4 to show that the later line wins.
  Write("bin/cache.txt",
        "Models cached on device:\n"
        "   Alias                Model ID\n"
        "💾 phi-4-mini           Phi-4-mini-instruct-qnn-npu:2\n"
        "💾 qwen2.5-0.5b         qwen2.5-0.5b-instruct-generic-cpu:3\n"
        "💾 qwen2.5-0.5b         qwen2.5-0.5b-instruct-generic-cpu:4\n");
  auto rt = Make();
  EXPECT_EQ(rt->GetInstallStatus(), "installed");
  EXPECT_EQ(rt->getFoundryModelIDWithVersion(base::Context(), "phi-4-mini-instruct-qnn-npu"),
            "Phi-4-mini-instruct-qnn-npu:2");
  // The key drops the asked version 7, so the cached version 2 comes back in the listing's
  // spelling.
  EXPECT_EQ(rt->getFoundryModelIDWithVersion(base::Context(), "PHI-4-MINI-INSTRUCT-QNN-NPU:7"),
            "Phi-4-mini-instruct-qnn-npu:2");
  EXPECT_EQ(rt->getFoundryModelIDWithVersion(base::Context(), "qwen2.5-0.5b-instruct-generic-cpu"),
            "qwen2.5-0.5b-instruct-generic-cpu:4");
  // Unlike a metadata miss, an unlisted id does not run the command again while the cache is
  // fresh.
  EXPECT_EQ(rt->getFoundryModelIDWithVersion(base::Context(), "unknown-model"), "unknown-model");
  EXPECT_EQ(rt->getFoundryModelIDWithVersion(base::Context(), "  "), "  ");
  EXPECT_FALSE(rt->modelVersionCacheUnstable());
  EXPECT_EQ(Calls("cache list"), 1);  // fresh for five minutes

  // The id comes from the manifest's XPU entry for the vendor.
  auto man = std::make_shared<manifest::ModelManifest>();
  manifest::ModelXPU cpu, npu;
  cpu.vendor = "cpu";
  cpu.model_id = "qwen2.5-0.5b-instruct-generic-cpu";
  npu.vendor = "Qualcomm";
  npu.model_id = "phi-4-mini-instruct-qnn-npu";
  manifest::ModelArchitecture arch;
  arch.xpus = std::vector<manifest::ModelXPU>{cpu, npu};
  man->architectures = std::vector<manifest::ModelArchitecture>{arch};
  ModelInfo m;
  m.Name = "phi-4-mini";
  m.Manifest = man;
  // The model names no vendor, so the host's "qualcomm" picks the second entry, whose "Qualcomm"
  // differs in case.
  EXPECT_EQ(rt->getFoundryModelIDWithVersionFromInfo(base::Context(), m), "Phi-4-mini-instruct-qnn-npu:2");
  // The model's own vendor goes before the host's.
  m.Vendor = "cpu";
  EXPECT_EQ(rt->getFoundryModelID(m), "qwen2.5-0.5b-instruct-generic-cpu");
  // No entry is for "amd", so the model's name serves as the id.
  m.Vendor = "amd";
  EXPECT_EQ(rt->getFoundryModelID(m), "phi-4-mini");
}

TEST_F(FoundryTest, FailedCacheListCoolsDown) {
  // The colon after "Error" is followed by a space, so the output holds no pair, and together with
  // exit code 1 the refresh fails.
  Write("bin/cache.txt", "Error: service unavailable\n");
  Write("bin/cache.rc", "1");
  auto rt = Make();
  auto st = rt->ensureModelVersionCache(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "foundry cache list 失败: exit status 1");
  EXPECT_TRUE(rt->modelVersionCacheUnstable());
  // Within the cool-down the same failure comes back and nothing runs.
  auto again = rt->ensureModelVersionCache(base::Context());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), st.error().message());
  // The lookup hides the failure and returns the id as asked.
  EXPECT_EQ(rt->getFoundryModelIDWithVersion(base::Context(), "phi"), "phi");
  EXPECT_EQ(Calls("cache list"), 1);

  // A failing run that still printed pairs is used; unfinished output is flagged.
  Write("bin/cache.txt", "Downloading pluggable EPs...\nphi-4:9\n");
  // Called directly, the refresh ignores the cool-down, which ensureModelVersionCache alone
  // checks. The exit code is still 1, but the pair makes the run count as a success.
  ASSERT_TRUE(rt->refreshModelVersionCache(base::Context()));
  EXPECT_TRUE(rt->modelVersionCacheUnstable());
  // That success also ended the cool-down; otherwise the id would come back without ":9".
  EXPECT_EQ(rt->getFoundryModelIDWithVersion(base::Context(), "Phi-4"), "phi-4:9");
}

TEST_F(FoundryTest, CacheListPairsAreReadFromAnyText) {
  // A long run of name characters once overflowed the stack of a backtracking match.
  Write("bin/cache.txt",
        std::string(200000, 'a') + " phi-4:9 x:y q.w-e_r:12:34 9z:5 " + std::string(200000, 'b') + ":1\n");
  auto rt = Make();
  ASSERT_TRUE(rt->refreshModelVersionCache(base::Context()));
  // "x:y" gives nothing for want of a digit, "q.w-e_r:12:34" stops at its first version, and
  // "9z:5" counts from "z" because a name starts with a letter. The long run of "b" has a version
  // and must be found whole.
  const struct {
    std::string asked;
    std::string want;
  } cases[] = {
      {"phi-4", "phi-4:9"}, {"x", "x"}, {"Q.W-E_R", "q.w-e_r:12"},
      {"z", "z:5"},         {"b", "b"}, {std::string(200000, 'b'), std::string(200000, 'b') + ":1"},
  };
  for (const auto& c : cases) EXPECT_EQ(rt->getFoundryModelIDWithVersion(base::Context(), c.asked), c.want);
}

TEST_F(FoundryTest, ServiceEndpointFromStatusOutput) {
  FakeServer fake;
  auto rt = Make();
  ServiceRunsOn(fake.port());
  // The fake has no status route yet and needs none: while the status is not "stopped", the port
  // in the text is enough.
  auto ep = rt->getServiceEndpoint(base::Context());
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->first, "http://localhost:" + std::to_string(fake.port()));
  EXPECT_EQ(ep->second, fake.port());

  struct Case {
    std::string output;
    std::string rc;
    std::string want;
  };
  // An empty want means success, and the port must then be 5273.
  const Case cases[] = {
      {"running at http://127.0.0.1:5273/openai/status", "0", ""},
      {"no address here", "0", "未从 foundry service 输出中解析到端口"},
      {"http://localhost:0", "0", "解析到的端口无效"},
      {"http://localhost:99999999", "0", "解析到的端口无效"},
      {"http://localhost:x http://localhost:5273", "0", ""},
      // Long runs once overflowed the stack of a backtracking match.
      {"http://localhost:" + std::string(200000, '7'), "0", "解析到的端口无效"},
      {"boom", "3", "foundry service status 失败: exit status 3"},
      {"Model management service is not running!", "0", "Foundry 服务未启动"},
  };
  for (const auto& c : cases) {
    // A failing case can leave the status at "stopped", which would send the next one through the
    // detection of an outside service and change its error.
    rt->setServiceStatus("");
    Write("bin/status.txt", c.output);
    Write("bin/status.rc", c.rc);
    auto got = rt->getServiceEndpoint(base::Context());
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.output;
      EXPECT_EQ(got->second, 5273);
    } else {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().message(), c.want) << c.output;
    }
  }
  // Set by the last case, where the command exits with 0 but says that the service is not running.
  EXPECT_EQ(rt->serviceStatus(), "stopped");

  // From here the script's output does not matter: this status is answered before any command
  // runs.
  rt->setServiceStatus("starting");
  auto starting = rt->getServiceEndpoint(base::Context());
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error().message(), "Foundry 服务正在启动中，请稍候");
  EXPECT_TRUE(IsRuntimeStartingError(starting.error()));

  // A stopped service is found again when it answers its status route.
  rt->setServiceStatus("stopped");
  Write("bin/status.rc", "0");
  ServiceRunsOn(fake.port());
  // The port is found, but the fake has no "/openai/status" answer yet, so the health check fails
  // and the service stays stopped.
  auto down = rt->getServiceEndpoint(base::Context());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Foundry 服务未启动，当前状态: stopped，请先启动 Foundry 服务");
  fake.RespondJSON("GET", "/openai/status", 200, {{"Endpoints", {"http://localhost"}}});
  auto up = rt->getServiceEndpoint(base::Context());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->second, fake.port());
  EXPECT_EQ(rt->serviceStatus(), "running");
}

TEST_F(FoundryTest, MaxOutputTokensFromTheServiceList) {
  FakeServer fake;
  fake.Respond("GET", "/foundry/list",
               Reply{.body = R"([{"name":"phi-4-mini-instruct-qnn-npu:2","displayName":"Phi-4 Mini NPU","fileSizeMb":0,
                          "alias":"phi-4-mini","maxOutputTokens":4096},
                         {"name":"qwen-npu:1","alias":"Qwen","fileSizeMb":3,"maxOutputTokens":0}])"});
  ServiceRunsOn(fake.port());
  auto rt = Make();

  auto man = std::make_shared<manifest::ModelManifest>();
  manifest::ModelXPU npu;
  npu.vendor = "qualcomm";
  // Differs from the listed name in case and lacks its ":2"; both are levelled out by the cache
  // keys.
  npu.model_id = "PHI-4-mini-instruct-qnn-npu";
  manifest::ModelArchitecture arch;
  arch.xpus = std::vector<manifest::ModelXPU>{npu};
  man->architectures = std::vector<manifest::ModelArchitecture>{arch};
  ModelInfo m;
  m.Name = "catalogue-phi";
  m.Manifest = man;
  EXPECT_EQ(rt->GetMaxOutputTokens(base::Context(), m), 4096);
  // Found by display name, with spaces trimmed and case ignored.
  auto md = rt->getMetadataFromCache(base::Context(), " phi-4 mini npu ");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->FileSizeBytes, 0);
  // Listed as "qwen-npu:1" and found without the version; its size of 3 becomes 3,145,728 bytes.
  md = rt->getMetadataFromCache(base::Context(), "qwen-npu");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->FileSizeBytes, 3 * 1048576);

  // The record's id is unknown: the model's name is asked next (here an alias).
  ModelInfo by_name;
  by_name.Name = "phi-4-mini";
  EXPECT_EQ(rt->GetMaxOutputTokens(base::Context(), by_name), 4096);
  ModelInfo zero;
  zero.Name = "qwen";
  // "qwen" is found through its alias, but its limit of 0 counts as unknown. As both lookups hit,
  // no request is added to the count below.
  EXPECT_EQ(rt->GetMaxOutputTokens(base::Context(), zero), 0);
  EXPECT_EQ(fake.CountPath("/foundry/list"), 1u);
  // A name the list lacks refreshes it once per lookup (id, then name).
  ModelInfo unknown;
  unknown.Name = "nothing";
  // The count goes from 1 to 3: the id and the name are the same text here, yet each lookup misses
  // and refreshes on its own.
  EXPECT_EQ(rt->GetMaxOutputTokens(base::Context(), unknown), 0);
  EXPECT_EQ(fake.CountPath("/foundry/list"), 3u);
}

TEST_F(FoundryTest, FailedMetadataRefreshCoolsDown) {
  FakeServer fake;
  fake.Respond("GET", "/foundry/list", Reply{.status = 500, .body = "oops"});
  ServiceRunsOn(fake.port());
  auto rt = Make();
  auto st = rt->refreshFoundryModelMetadataCache(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get model list failed: http 500");
  ModelInfo m;
  m.Name = "phi";
  // Falls within the cool-down of the failed refresh, so both lookups give up without a request
  // and the count stays at 1.
  EXPECT_EQ(rt->GetMaxOutputTokens(base::Context(), m), 0);
  EXPECT_EQ(fake.CountPath("/foundry/list"), 1u);

  FakeServer bad;
  bad.Respond("GET", "/foundry/list", Reply{.body = "{not a list"});
  ServiceRunsOn(bad.port());
  // A new runtime starts with neither metadata nor a cool-down from the first server.
  auto rt2 = Make();
  st = rt2->refreshFoundryModelMetadataCache(base::Context());
  ASSERT_FALSE(st);
  // rfind with position 0 tests for the prefix; the parser's own words after it are left open.
  EXPECT_EQ(st.error().message().rfind("parse model list failed: ", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace brindell::runtime::foundry_local
