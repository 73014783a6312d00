// The toolchain manager's toolchains: system programs found in their
// install folders or on PATH, and pinned builds from an injected table
// downloaded from a loopback mirror.
#include "service/work/toolchains/toolchains.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/record_json.h"
#include "platform/hardware/perf.h"
#include "service/work/toolchains/test_util.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using testkit::FakeServer;
using testkit::Reply;
using testutil::FakeSelector;
using testutil::WriteFakeUv;
using testutil::WriteProgram;

// A data folder, an empty folder as the whole PATH, and a manager over both.
struct ToolchainFolders {
  testkit::TempDir data;
  testkit::TempDir bin;
  // Reads bin while it is being built, so it has to be declared after bin: members are constructed
  // in declaration order.
  testkit::ScopedEnv path{"PATH", bin.str()};

  // Only spells out the path and creates nothing: Runtimes("uv", "0.8.13") is
  // work-store/toolchains/runtimes/uv/0.8.13 below the data folder.
  fs::path Runtimes(const std::string& kind, const std::string& version) const {
    return data.path() / "work-store" / "toolchains" / "runtimes" / kind / version;
  }
};

// Keeps the order of the sources, so a comparison with a list of names checks ranking as well as
// membership.
std::vector<std::string> SourceNames(const std::vector<workToolchainDownloadSource>& sources) {
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(s.Source);
  return names;
}

TEST(WorkToolchainListTest, SystemProgramsFromPATHAndInstallFolders) {
  ToolchainFolders f;
  // Debian's node, git and ffmpeg, seen through a PATH of their own.
  for (const char* program : {"node", "git", "ffmpeg"}) {
    // The links lead to whatever the machine has installed, which is why the version is later
    // matched by its shape and not by a fixed number.
    const fs::path real = fs::path("/usr/bin") / program;
    // GTEST_SKIP returns from the test body, so one absent program also skips the uv part at the
    // end.
    if (!fs::exists(real)) GTEST_SKIP() << real << " is not installed";
    fs::create_symlink(real, f.bin.path() / program);
  }
  auto m = newWorkToolchainManager(f.data.str(), "");

  std::vector<WorkToolchainStatus> list = m->ListToolchains();
  // Has to stop the test on failure: the loop indexes kinds by the position in list, and a sixth
  // entry would read past its five names.
  ASSERT_EQ(list.size(), 5u);
  const std::vector<std::string> kinds = {"uv", "node", "pnpm", "git", "ffmpeg"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const WorkToolchainStatus& s = list[i];
    SCOPED_TRACE(kinds[i]);
    EXPECT_EQ(s.Kind, kinds[i]);
    if (s.Kind == "uv" || s.Kind == "pnpm") {
      // Compares the whole encoded record, so the order of the keys counts and the unset path and
      // updatedAt have to be left out, not written as empty values.
      EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(s)),
                R"({"kind":")" + s.Kind + R"(","version":"","installed":false,"missing":"not installed"})");
      continue;
    }
    EXPECT_TRUE(s.Installed);
    // The path reported is the link in the PATH folder, not the program in /usr/bin it leads to.
    EXPECT_EQ(s.Path, (f.bin.path() / s.Kind).string());
    // Anchored at the start: the version has to begin with its number, without a "v" or the
    // program's name before it.
    EXPECT_TRUE(std::regex_search(s.Version, std::regex(R"(^\d+\.\d+)"))) << s.Version;
    EXPECT_TRUE(s.UpdatedAt.has_value());
    EXPECT_EQ(s.Missing, "");
  }

  // A uv put in its install folder wins over the one on PATH.
  WriteFakeUv(f.bin.path() / "uv", f.data / "record", "0.1.0");
  WriteFakeUv(f.Runtimes("uv", "0.8.13") / "uv", f.data / "record");
  // Written after 0.8.13, so picking the most recently written folder would answer 0.7.0 and fail
  // the checks below.
  WriteFakeUv(f.Runtimes("uv", "0.7.0") / "uv", f.data / "record", "0.7.0");
  // The same manager is asked again and has to see the files added since its first answer. uv is
  // the first kind listed, hence front(); the status is copied because the returned vector is gone
  // after this statement.
  const WorkToolchainStatus uv = m->ListToolchains().front();
  EXPECT_TRUE(uv.Installed);
  EXPECT_EQ(uv.Path, (f.Runtimes("uv", "0.8.13") / "uv").string());
  EXPECT_EQ(uv.Version, "0.8.13");
  const base::OrderedJson j = base::RecordToJSON(uv);
  // Indexing a const JSON object needs the key to exist, so the test stops here if it doesn't.
  ASSERT_TRUE(j.contains("updatedAt"));
  EXPECT_TRUE(base::ParseRFC3339(j["updatedAt"].get<std::string>()).has_value());
}

TEST(WorkToolchainInstallTest, SystemRowsAnswerTheFoundProgramOrSayHowToGetIt) {
  ToolchainFolders f;
  auto m = newWorkToolchainManager(f.data.str(), "");
  // The PATH folder is still empty, so each kind fails with its own advice. " UV " is answered as
  // "uv", which shows that the kind is trimmed and lower-cased before it is looked up.
  const std::pair<const char*, const char*> missing[] = {
      {"node", "node is not installed: install the Debian package nodejs"},
      {"git", "git is not installed: install the Debian package git"},
      {"ffmpeg", "ffmpeg is not installed: install the Debian package ffmpeg"},
      {"pnpm", "pnpm is not installed: install it with npm install -g pnpm"},
      {" UV ", "uv is not installed: put a uv executable on PATH"},
  };
  for (const auto& [kind, message] : missing) {
    auto st = m->InstallToolchain(base::Context(), kind, "");
    ASSERT_FALSE(st.has_value()) << kind;
    EXPECT_EQ(st.error().message(), message);
  }
  // Python gets a different answer from the kinds above: the message names the missing manifest
  // and the platform. The architecture is taken from the host so that the test holds on any
  // machine.
  auto python = m->InstallToolchain(base::Context(), "Python", "3.12");
  ASSERT_FALSE(python.has_value());
  EXPECT_EQ(python.error().message(),
            fmt::format("no Python toolchain manifest for linux/{}", platform::HostArchitecture()));

  // Put on PATH after the manager was made and after pnpm was once reported missing, so the next
  // install has to search again and not rely on an earlier answer.
  WriteProgram(f.bin.path() / "pnpm", "echo 10.14.0");
  // Asks for 9 and gets 10.14.0: a program found on PATH is answered as it is, whatever version
  // was requested.
  auto pnpm = m->InstallToolchain(base::Context(), "pnpm", "9");
  ASSERT_TRUE(pnpm.has_value()) << pnpm.error().message();
  EXPECT_TRUE(pnpm->Installed);
  EXPECT_EQ(pnpm->Path, (f.bin.path() / "pnpm").string());
  EXPECT_EQ(pnpm->Version, "10.14.0");

  // No shipped Linux row can be downloaded, so nothing is probed.
  EXPECT_FALSE(m->ProbeToolchainNetwork(base::Context()));
}

// An injected table whose rows are downloaded from a loopback mirror.
class WorkToolchainDownloadTest : public ::testing::Test {
 protected:
  workToolchainManifest Row(const std::string& kind, const std::string& version,
                            std::vector<workToolchainDownloadSource> mirrors, const std::string& sha = "") {
    // The row is for the architecture the test runs on, so that the manager can select it. URL
    // stays empty, which leaves Mirrors as the row's only addresses, and Entry names the program's
    // place inside its version folder, such as bin/node.
    return {.Kind = kind,
            .Version = version,
            .OS = "linux",
            .Arch = platform::HostArchitecture(),
            .URL = "",
            .Mirrors = std::move(mirrors),
            .SHA256 = sha,
            .Archive = "",
            .Entry = "bin/" + kind};
  }
  std::shared_ptr<workToolchainManager> Manager(std::vector<workToolchainManifest> rows,
                                                const std::string& selected = "none") {
    // Each call makes a new manager over the same data and cache folders, so managers made within
    // one test share what is installed and downloaded. The default "none" matches no mirror name
    // used in these tests.
    return newWorkToolchainManager(
        data_.str(), cache_.str(),
        {.Toolchains = std::move(rows), .SourceSelector = std::make_shared<FakeSelector>(selected)});
  }

  // GoogleTest builds a new fixture object for each test, so no folder or recorded request carries
  // over from one test to the next.
  testkit::TempDir data_;
  testkit::TempDir cache_;
  FakeServer mirror_;
};

TEST_F(WorkToolchainDownloadTest, ProbesAskHeadThenOneByteAndAHungSourceCostsOnlyItself) {
  // Both addresses refuse HEAD with 405 and so come down to the GET. Its 206 makes "a" ready,
  // while the 416 drops "b".
  mirror_.Respond("HEAD", "/ranged", {.status = 405});
  mirror_.Respond("GET", "/ranged", {.status = 206, .body = "x"});
  mirror_.Respond("HEAD", "/unsatisfiable", {.status = 405});
  mirror_.Respond("GET", "/unsatisfiable", {.status = 416});
  auto m = Manager({Row("uv", "0.8.13", {{"a", mirror_.URL("/ranged")}, {"b", mirror_.URL("/unsatisfiable")}})});
  EXPECT_EQ(SourceNames(m->readyToolchainDownloadSources(base::Context(), m->selectManifest("uv", ""))),
            std::vector<std::string>{"a"});
  // One ready source is enough for the network to count as reachable, even though "b" failed.
  EXPECT_TRUE(m->ProbeToolchainNetwork(base::Context()));
  EXPECT_FALSE(m->probeToolchainDownloadSource(base::Context(), " "));

  mirror_.Respond("HEAD", "/hangs", {.stall_head = true});
  mirror_.Respond("HEAD", "/answers", {.status = 200});
  // The hung source stands first on purpose: waiting for it must neither end the probing nor keep
  // the source after it from being found ready.
  auto ready = m->readyToolchainDownloadSourcesFrom(
      base::Context(), {{"hung", mirror_.URL("/hangs")}, {"up", mirror_.URL("/answers")}});
  EXPECT_EQ(SourceNames(ready), std::vector<std::string>{"up"});

  // The only mirror of this table answers 405 and then 416, so no source is left and the whole
  // probe is false.
  auto down = Manager({Row("uv", "0.8.13", {{"a", mirror_.URL("/unsatisfiable")}})});
  EXPECT_FALSE(down->ProbeToolchainNetwork(base::Context()));
}

TEST_F(WorkToolchainDownloadTest, PreferredSourceComesFirstUnlessOnlyAnotherAnswers) {
  mirror_.Respond("HEAD", "/up", {.status = 200});
  mirror_.Respond("HEAD", "/down", {.status = 404});
  const std::string up = mirror_.URL("/up"), down = mirror_.URL("/down");
  // Each case has two mirrors, ModelScope first in the row. "huggingface" names neither, so the
  // kind decides: uv, pnpm and git put github first, node and ffmpeg put modelscope first. A
  // selected "modelscope" moves ahead even for git. With modelscope down, node starts with direct.
  struct Case {
    std::string selected, kind, second, modelscope_url;
    std::vector<std::string> want;
  } cases[] = {
      {"huggingface", "uv", "github", up, {"github", "modelscope"}},
      {"huggingface", "pnpm", "github", up, {"github", "modelscope"}},
      {"huggingface", "git", "github", up, {"github", "modelscope"}},
      {"huggingface", "node", "direct", up, {"modelscope", "direct"}},
      {"huggingface", "ffmpeg", "direct", up, {"modelscope", "direct"}},
      {"huggingface", "node", "direct", down, {"direct", "modelscope"}},
      {"modelscope", "git", "github", up, {"modelscope", "github"}},
      {"none", "uv", "github", down, {"github", "modelscope"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected + " " + c.kind);
    // The second mirror's address differs per kind so that no URL repeats.
    auto m = Manager({Row(c.kind, "1.0", {{" ModelScope ", c.modelscope_url}, {c.second, up + "?" + c.kind}})},
                     c.selected);
    // The wanted lists hold both names even where one address answers 404: this call moves a
    // silent source back but does not drop it, unlike readyToolchainDownloadSources. The row's "
    // ModelScope " comes back trimmed and in lower case.
    EXPECT_EQ(SourceNames(m->toolchainDownloadSources(base::Context(), m->selectManifest(c.kind, ""))), c.want);
  }
}

TEST_F(WorkToolchainDownloadTest, InstallsVerifiedDownloadsAndReusesAMatchingOne) {
  const std::string program = "#!/bin/sh\necho v22.18.0\n";
  mirror_.Respond("HEAD", "/node", {.status = 200});
  mirror_.Respond("GET", "/node", {.status = 200, .body = program, .content_type = "application/octet-stream"});
  // The digest is taken from the very bytes the mirror serves, so the download passes its check.
  auto m = Manager({Row("node", "22.18.0", {{"github", mirror_.URL("/node")}}, base::Sha256Hex(program))});

  // The table has a single node row and all four requests come down to it, even "20", which is not
  // its major version.
  for (const char* version : {"lts", "", "v22.18.0", "20"}) {
    EXPECT_EQ(m->selectManifest("node", version).Version, "22.18.0") << version;
  }
  const std::string entry = (data_.path() / "work-store/toolchains/runtimes/node/22.18.0/bin/node").string();
  // Only the first round downloads. The others have to return the same record from the installed
  // entry, which the request count after the loop confirms.
  for (const char* version : {"lts", "", "v22.18.0", "20"}) {
    auto st = m->InstallToolchain(base::Context(), "node", version);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // The record of an installed build has no updatedAt, unlike that of a system program in the
    // list test.
    EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(*st)),
              R"({"kind":"node","version":"22.18.0","installed":true,"path":")" + entry + R"("})");
  }
  EXPECT_EQ(mirror_.CountPath("/node"), 2u);  // one probe, one download; later installs find the entry
  EXPECT_EQ(base::ReadFile(entry).value_or(""), program);
  // The cached file is named by kind and version and lies in the cache folder, apart from the data
  // folder. That is what lets it outlive the removal below.
  EXPECT_EQ(m->toolchainDownloadPath(m->selectManifest("node", "")),
            (cache_.path() / "work/toolchains/node-22.18.0").string());

  // A cached download with the right digest is installed without a request.
  fs::remove_all(data_.path() / "work-store");
  // Clears the probe and the download counted earlier, so the zero below speaks for the next
  // install alone and rules out a probe too.
  mirror_.ClearRequests();
  ASSERT_TRUE(m->InstallToolchain(base::Context(), "node", "").has_value());
  EXPECT_EQ(mirror_.RequestCount(), 0u);
  EXPECT_TRUE(fs::is_regular_file(entry));
}

TEST_F(WorkToolchainDownloadTest, ADigestMismatchRemovesTheDownloadAndARowWithoutDigestIsNeverFetched) {
  mirror_.Respond("GET", "/uv", {.status = 200, .body = "not the build"});
  // The uv digest belongs to "the build" while the mirror serves "not the build", so the check has
  // to fail after the download. The git row leaves out its digest and gets the empty default of
  // Row.
  auto m = Manager({Row("uv", "0.8.13", {{"github", mirror_.URL("/uv")}}, base::Sha256Hex("the build")),
                    Row("git", "2.39.5", {{"github", mirror_.URL("/git")}})});

  auto st = m->InstallToolchain(base::Context(), "uv", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("sha256 mismatch"));
  // Neither the cached file nor the entry may stay behind, or a later call could take the rejected
  // bytes for a finished install.
  EXPECT_FALSE(fs::exists(m->toolchainDownloadPath(m->selectManifest("uv", ""))));
  EXPECT_FALSE(fs::exists(data_.path() / "work-store/toolchains/runtimes/uv/0.8.13/bin/uv"));

  // Forgets the requests made for uv, so the count below covers git only: a row without a digest
  // has to be refused before its mirror is even probed.
  mirror_.ClearRequests();
  EXPECT_FALSE(m->InstallToolchain(base::Context(), "git", "").has_value());
  EXPECT_EQ(mirror_.RequestCount(), 0u);
}

}  // namespace
}  // namespace brindell::service::work
