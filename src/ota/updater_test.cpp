/*
 * Drives the updater against a local fake server and checks both what it returns and what it
 * leaves behind: files in the download folder and requests at the server. The early tests cover
 * URL building, percentage rounding and record decoding without any server. The rest share a
 * fixture that points the updater at the fake server and publishes a package, its signature and a
 * record. Most then spoil one thing, such as the digest, a redirect, the signing key or the
 * version text, and expect an error, often with its exact message. The last two follow the
 * callback through the whole flow.
 */
#include "ota/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.h"
#include "base/signature.h"
#include "base/text/json.h"
#include "net/client/client.h"
#include "ota/apply.h"
#include "ota/test_util.h"
#include "platform/process/process.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"

namespace brindell::ota {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testutil::kPackage;
using testutil::kRecordPath;
using testutil::UpdateServer;

TEST(UpdateURLTest, TheAccountFolderNeedsExactlyTrue) {
  config::BuildValues v = config::CompiledBuildValues();
  v.UpdateBaseURL = "https://u.example";
  config::SetBuildValuesForTesting(v);
  // No base is passed in this call, so the address comes from the build values set above.
  EXPECT_EQ(BuildOTAURL("CN", "tolv", "true"), "https://u.example/CN/tolv/with_account/latest.json");
  // Near misses of "true", and an empty flag, all fall to the folder without an account instead of
  // failing.
  for (const char* flag : {"TRUE", "1", ""}) {
    EXPECT_EQ(BuildOTAURL("CN", "tolv", flag), "https://u.example/CN/tolv/without_account/latest.json") << flag;
  }
  EXPECT_EQ(BuildDownloadURL("INTL", "ozrik", "true", "p.tar.gz"), "https://u.example/INTL/ozrik/with_account/p.tar.gz");
  // A base of its own replaces the build's.
  EXPECT_EQ(BuildOTAURL("CN", "tolv", "true", "http://127.0.0.1:7"), "http://127.0.0.1:7/CN/tolv/with_account/latest.json");
  EXPECT_EQ(BuildDownloadURL("CN", "tolv", "no", "p.tar.gz", "https://mirror.example/u"),
            "https://mirror.example/u/CN/tolv/without_account/p.tar.gz");
  // The build values are shared by the whole process, so the override is withdrawn before other
  // tests run.
  config::SetBuildValuesForTesting(std::nullopt);
}

TEST(ProgressAdapterTest, WholePercentagesForwardedOnChange) {
  std::vector<int> got;
  ProgressAdapter a([&](int p) { got.push_back(p); });
  // 0.125 is 12.5 percent and rounds up to 13; its repeat is dropped. The first 0 still gets
  // through because the adapter starts from -1, not 0.
  for (double f : {0.0, 0.125, 0.125, 1.0}) a.Report(f);
  EXPECT_THAT(got, ElementsAre(0, 13, 100));
  got.clear();
  ProgressAdapter b([&](int p) { got.push_back(p); });
  // 1.7 and -0.3 are clamped to 100 and 0, 0.005 is half a percent and rounds to 1, and 0.004
  // rounds to 0. Values may fall as well as rise: the adapter drops repeats only.
  for (double f : {1.7, -0.3, 0.005, 0.004}) b.Report(f);
  EXPECT_THAT(got, ElementsAre(100, 0, 1, 0));
}

TEST(VersionInfoTest, DecodesTheRecordAndIgnoresOtherKeys) {
  auto v = DecodeVersionInfo(R"({"version":"v1.0.0","file":"p.tar.gz","sha256":"ab","extra":[1],
                                 "release_notes":{"en":["one","two"],"zh-CN":[]}})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Version, "v1.0.0");
  EXPECT_THAT(v->ReleaseNotes["en"], ElementsAre("one", "two"));
  v = DecodeVersionInfo(R"({"version":"v1.0.0","file":"p"})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ReleaseNotes.empty());
  // Writing the record back leaves the key out when there are no notes, rather than emitting an
  // empty object.
  EXPECT_FALSE(base::Json(*v).contains("release_notes"));
  // In turn: not an object, a version that is a number, notes that are a string instead of a list
  // of lines, and cut-off JSON.
  for (const char* bad : {"[]", R"({"version":1})", R"({"release_notes":{"en":"x"}})", "{"}) {
    EXPECT_FALSE(DecodeVersionInfo(bad)) << bad;
  }
}

// Fixture for tests that talk to a server. Each test gets its own instance, so its routes and its
// list of received requests start empty.
class UpdaterFetchTest : public testutil::UpdaterTest {
 protected:
  void SetUp() override { PointAt(fake_.URL()); }

  // Serves the package bytes, their signature and a record naming them, with this digest.
  void Publish(const std::string& version, const std::string& bytes, const std::string& sha) {
    // The digest is served as given, not computed here, so a test can publish a record that does
    // not match its package.
    fake_.RespondJSON("GET", kRecordPath, 200, {{"version", version}, {"file", kPackage}, {"sha256", sha}});
    fake_.ServeBytes(std::string("/CN/tolv/with_account/") + kPackage, kPackage, bytes);
    // The signature covers the package bytes as served, so it holds even when the record's digest
    // is wrong.
    fake_.Respond("GET", std::string("/CN/tolv/with_account/") + kPackage + ".sig",
                  {.body = base::SignEd25519(testkit::TestUpdateSeed(), bytes).value_or(""),
                   .content_type = "application/octet-stream"});
  }

  testkit::FakeServer fake_;
};

TEST_F(UpdaterFetchTest, RecordFetchFailuresSayWhat) {
  auto u = Make();
  fake_.Respond("GET", kRecordPath, {.status = 404, .body = "no"});
  auto r = u->CheckForUpdate(base::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected status code: 404");

  // A 200 status alone is not enough: a body that is not JSON fails in decoding, under a different
  // message from a bad status.
  fake_.Respond("GET", kRecordPath, {.status = 200, .body = "<html>", .content_type = "text/html"});
  r = u->CheckForUpdate(base::Context());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to parse version info: "));

  // A record without sha256 still decodes; the digest is demanded only when the package is
  // downloaded.
  fake_.RespondJSON("GET", kRecordPath, 200, {{"version", "v1.0.0"}, {"file", kPackage}, {"channel", "x"}});
  r = u->CheckForUpdate(base::Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->File, kPackage);
  EXPECT_TRUE(r->ReleaseNotes.empty());
  // The record is fetched without credentials.
  EXPECT_EQ(fake_.Requests().back().header.Get("Authorization"), "");

  // Plain http reaches only this machine.
  PointAt("http://updates.example");
  r = u->CheckForUpdate(base::Context());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not https"));
}

// The "servers" setting names the update server in place of the build
// value, read at each use; it too must be https unless it is this machine.
TEST_F(UpdaterFetchTest, TheUpdateServerSettingReplacesTheBuiltAddress) {
  // A name under .invalid never resolves, so the fetches below can succeed only if the setting
  // takes over.
  PointAt("https://updates.brindell.invalid");
  auto u = Make();
  // Set after the updater was made, to show that it is read at use. The trailing slash must be
  // gone from UpdateBaseURL below, or paths would be joined with two.
  cfg_->Servers.UpdateBaseURL = fake_.URL() + "/";
  const std::string bytes = "package bytes";
  Publish("v1.0.0", bytes, base::Sha256Hex(bytes));
  auto info = u->CheckForUpdate(base::Context());
  ASSERT_TRUE(info) << info.error().message();
  auto r = u->DownloadUpdate(base::Context(), *info);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(u->UpdateBaseURL(), fake_.URL());

  cfg_->Servers.UpdateBaseURL = "http://updates.example";
  auto refused = u->CheckForUpdate(base::Context());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("not https"));
  // The record fetched earlier is still at hand, so the download has to refuse the plain http
  // address itself and cannot lean on the check having failed.
  auto no_package = u->DownloadUpdate(base::Context(), *info);
  ASSERT_FALSE(no_package);
  EXPECT_THAT(no_package.error().message(), HasSubstr("not https"));
}

TEST_F(UpdaterFetchTest, TheDownloadFolderFollowsTheSettings) {
  auto u = Make();
  EXPECT_EQ(u->DownloadDir(), DownloadFolder().string());
  // Each step empties the setting in use, so the next fallback in line has to show.
  cfg_->General.CacheDir.clear();
  cfg_->Storage.TempDir = "/data/tmp";
  EXPECT_EQ(u->DownloadDir(), "/data/tmp/ota_downloads");
  EXPECT_EQ(u->TempDir(), "/data/tmp");
  cfg_->Storage.TempDir.clear();
  EXPECT_EQ(u->DownloadDir(), (fs::temp_directory_path() / "brindell" / "ota_downloads").string());
  // With no configuration source at all, the folder falls back to the system's temporary one and
  // TempDir is empty.
  auto bare = NewUpdater(nullptr, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->DownloadDir(), (fs::temp_directory_path() / "brindell" / "ota_downloads").string());
  EXPECT_EQ((*bare)->TempDir(), "");
}

TEST_F(UpdaterFetchTest, RecordsThatCannotBeTrustedWriteNothing) {
  auto u = Make();
  // A well-formed digest, so the first three cases can fail only for their file name.
  const std::string sha(64, 'a');
  const VersionInfo cases[] = {
      {"v1.0.0", "../escape.tar.gz", {}, sha},
      {"v1.0.0", "/etc/escape.tar.gz", {}, sha},
      {"v1.0.0", "", {}, sha},
      {"v1.0.0", kPackage, {}, ""},
      {"v1.0.0", kPackage, {}, "abc"},
  };
  for (const VersionInfo& info : cases) {
    auto r = u->DownloadUpdate(base::Context(), info);
    EXPECT_FALSE(r) << info.File;
  }
  EXPECT_EQ(u->DownloadUpdate(base::Context(), cases[3]).error().message(), "update record has no sha256");
  EXPECT_THAT(u->DownloadUpdate(base::Context(), cases[0]).error().message(), HasSubstr("\"../escape.tar.gz\""));
  // Not even the folder exists: the record is judged before anything is created on disk.
  EXPECT_FALSE(fs::exists(DownloadFolder()));
  // The place "../escape.tar.gz" would reach from the download folder.
  EXPECT_FALSE(fs::exists(tmp_.path() / "cache" / "escape.tar.gz"));
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(UpdaterFetchTest, APackageIsKeptOnlyWithItsDigest) {
  auto u = Make();
  const std::string bytes(300000, 'p');
  // This digest does not belong to the bytes, so the transfer can complete and the package must
  // still not stay under its name.
  Publish("v1.0.0", bytes, std::string(64, '0'));
  auto r = u->DownloadUpdate(base::Context(), *u->CheckForUpdate(base::Context()));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(DownloadFolder() / kPackage));

  Publish("v1.0.0", bytes, base::Sha256Hex(bytes));
  std::vector<int> progress;
  r = u->DownloadUpdate(base::Context(), *u->CheckForUpdate(base::Context()), [&](int p) { progress.push_back(p); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (DownloadFolder() / kPackage).string());
  std::ifstream in(*r, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  // The signature lies beside it, for the apply helper to check.
  EXPECT_TRUE(VerifyPackageSignature(*r, base::Sha256Hex(bytes)));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // Sorted and without equal neighbours together mean that the percentages strictly rise.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end()) << "a percentage repeated";
}

TEST_F(UpdaterFetchTest, ARedirectToPlainHttpIsRefusedForTheRecordAndThePackage) {
  auto u = Make();
  const std::string bytes = "package bytes";
  Publish("v1.0.0", bytes, base::Sha256Hex(bytes));
  // Fetched before the redirects are set up, so that the download can be tried on its own with a
  // good record.
  auto info = u->CheckForUpdate(base::Context());
  ASSERT_TRUE(info) << info.error().message();

  // An on-path server answers every address with a redirect to plain http.
  const std::string dir = "/CN/tolv/with_account/";
  for (const std::string& path : {std::string(kRecordPath), dir + kPackage, dir + kPackage + ".sig"}) {
    fake_.Respond("GET", path, {.status = 302, .headers = {{"Location", fake_.URL("/swapped" + path)}}});
  }
  auto record = u->CheckForUpdate(base::Context());
  ASSERT_FALSE(record);
  EXPECT_TRUE(base::Is(record.error(), net::kRedirectRefusedCode)) << record.error().message();
  auto r = u->DownloadUpdate(base::Context(), *info);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), net::kRedirectRefusedCode)) << r.error().message();
  // The package alone redirected: the downloader's retries meet the same refusal.
  fake_.Respond("GET", dir + kPackage + ".sig",
                {.body = base::SignEd25519(testkit::TestUpdateSeed(), bytes).value_or(""),
                 .content_type = "application/octet-stream"});
  r = u->DownloadUpdate(base::Context(), *info);
  ASSERT_FALSE(r);
  // Here the refusal is looked for in the message text, not by its error code as above.
  EXPECT_NE(r.error().message().find("refused a redirect that leaves https"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(DownloadFolder() / kPackage));
  // A refused redirect must not be followed at all. Searching backwards from position 0 makes this
  // a test for the prefix.
  for (const auto& req : fake_.Requests()) EXPECT_EQ(req.path.rfind("/swapped", 0), std::string::npos) << req.path;
}

TEST_F(UpdaterFetchTest, ABuildWithoutTheSigningKeyFetchesNoPackage) {
  auto u = Make();
  Publish("v1.0.0", "x", base::Sha256Hex("x"));
  auto info = u->CheckForUpdate(base::Context());
  ASSERT_TRUE(info);
  // Copies the values in force and clears only the key, so the server address still works and the
  // missing key is the one cause of failure.
  config::BuildValues v = config::GetBuildValues();
  v.UpdatePublicKey.clear();
  config::SetBuildValuesForTesting(v);
  // The record fetch has already been counted; an unchanged total proves that neither package nor
  // signature was asked for.
  const std::size_t before = fake_.Requests().size();
  auto r = u->DownloadUpdate(base::Context(), *info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoUpdateKeyMessage);
  EXPECT_EQ(fake_.Requests().size(), before);
  EXPECT_FALSE(fs::exists(DownloadFolder()));
}

// One callback call, kept so that the stages can be checked in order afterwards.
struct Report {
  std::string status, message;
  base::Json data;
};

TEST_F(UpdaterFetchTest, TheWholeFlowReportsEachStage) {
  UpdateServer server(tmp_.path(), "v0.7.0", "package bytes");
  ASSERT_TRUE(server.up());
  PointAt(server.URL());
  auto u = Make();
  std::vector<Report> got;
  auto record = [&](const UpdateStatus& s, const std::string& m, const base::Json& d) { got.push_back({s, m, d}); };
  ASSERT_TRUE(u->CheckAndDownloadUpdate(base::Context(), record));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].status, "checking");
  EXPECT_TRUE(got[0].data.is_null());
  EXPECT_EQ(got[1].status, "found_update");
  // The new version is passed on as the record spells it, while the running one is printed from
  // its parsed form: no "v", and the hash after "+".
  EXPECT_EQ(got[1].data, (base::Json{{"new_version", "v0.7.0"}, {"current_version", "0.6.0-0+g744c9039"},
                                     {"file", kPackage}}));
  EXPECT_EQ(got[2].status, "downloading");
  EXPECT_EQ(got[2].data, (base::Json{{"version", "v0.7.0"}, {"file", kPackage}}));
  EXPECT_EQ(got[3].status, "downloaded");
  EXPECT_EQ(got[3].message, "更新下载完成");
  const std::string path = got[3].data["file_path"];
  EXPECT_EQ(path, (DownloadFolder() / kPackage).string());
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "package bytes");
}

TEST_F(UpdaterFetchTest, TheFlowEndsAtNoUpdateOrAtTheFirstError) {
  auto u = Make();
  std::vector<Report> got;
  auto record = [&](const UpdateStatus& s, const std::string& m, const base::Json& d) { got.push_back({s, m, d}); };

  // Differs from the running version only in the commit hash, which counts as build metadata. Both
  // rank as 0.6.0-0, and a tie is not an update.
  Publish("v0.6.0-0-gffffff0", "x", base::Sha256Hex("x"));
  ASSERT_TRUE(u->CheckAndDownloadUpdate(base::Context(), record));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].status, "no_update");
  EXPECT_EQ(got[1].data, (base::Json{{"current_version", "0.6.0-0+g744c9039"}, {"remote_version", "v0.6.0-0-gffffff0"}}));

  got.clear();
  // The record itself is sound JSON, so the flow gets past the fetch and stops at the comparison.
  Publish("six", "x", base::Sha256Hex("x"));
  EXPECT_FALSE(u->CheckAndDownloadUpdate(base::Context(), record));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].status, "error");
  EXPECT_EQ(got[1].message, "版本比较失败");
  EXPECT_THAT(got[1].data["error"].get<std::string>(), StartsWith("failed to parse new version: "));

  got.clear();
  fake_.Respond("GET", kRecordPath, {.status = 500});
  // Without a callback the flow must still run and return its error. It adds nothing to the list,
  // so the two reports counted below come from the next call.
  EXPECT_FALSE(u->CheckAndDownloadUpdate(base::Context(), nullptr));
  EXPECT_FALSE(u->CheckAndDownloadUpdate(base::Context(), record));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].message, "检查更新失败");
  EXPECT_EQ(got[1].data["error"], "unexpected status code: 500");
}

}  // namespace
}  // namespace brindell::ota
