/*
 * Runs the installer against a loopback HTTP fake, then tests entry path cleaning, digest
 * comparison and executable copying on their own. The fixture builds a ZIP, serves it and offers
 * an artifact that installs as it stands; a case changes the fields it is about and installs.
 * Results are read from the returned status, the files on disk and the requests the fake has
 * recorded. Cache file, install folder and request counts belong to the fixture, so a second
 * install within one case sees what the first one left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "runtime/toolchain/internal.h"
#include "runtime/toolchain/test_util.h"
#include "runtime/toolchain/toolchain.h"
#include "testing/http/fake_server.h"

namespace brindell::runtime::toolchain {
namespace {

namespace fs = std::filesystem;
using brindell::testkit::FakeServer;
using brindell::testkit::Reply;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using testutil::WriteZip;

// An install of a ZIP served by a loopback fake.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool is stored as "./bin/tool.exe" while the artifact's entry is "bin/tool.exe", so a
    // name with a leading "./" must be accepted and land in the same place.
    WriteZip(tmp_.path() / "src.zip", {{.name = "bin/", .type = AE_IFDIR},
                                       {.name = "./bin/tool.exe", .data = "TOOL-BINARY"},
                                       {.name = "README.txt", .data = "readme"}});
    // Read back from disk so that ZipArtifact's digest is computed from the very bytes the fake
    // sends.
    zip_bytes_ = ReadBytes(tmp_.path() / "src.zip");
    fake_.ServeBytes("/tool.zip", "tool.zip", zip_bytes_);
    cache_ = tmp_ / "cache/tool-1.0.zip";
    install_ = tmp_ / "toolchains/tool/1.0";
  }

  // Digest, format and entry all match the served ZIP. ProbeTimeout and PreferredSource keep their
  // defaults, so unless a case sets them the mirrors are tried as listed, without probes.
  Artifact ZipArtifact() {
    Artifact a;
    a.Kind = "tool";
    a.Version = "1.0";
    a.OS = "linux";
    a.Arch = "amd64";
    a.Sources = {{"direct", fake_.URL("/tool.zip")}};
    a.SHA256 = base::Sha256Hex(zip_bytes_);
    a.Format = "zip";
    a.Entry = "bin/tool.exe";
    a.Client = &client_;
    return a;
  }

  // Uses the fixture's paths, so repeated calls in one case share the cache file and the install
  // folder.
  base::Status Run(const Artifact& a) { return Install(base::Context(), cache_, install_, a); }

  // Members are destroyed in reverse order: the client goes before the server it talks to, and the
  // scratch folder after both.
  TempDir tmp_;
  FakeServer fake_;
  net::Client client_;
  std::string zip_bytes_;
  std::string cache_;
  std::string install_;
};

TEST_F(InstallTest, MovesToTheNextMirrorAfter503) {
  fake_.Respond("GET", "/busy.zip", {.status = 503, .body = "try later"});
  Artifact a = ZipArtifact();
  a.Sources = {{"modelscope", fake_.URL("/busy.zip")}, {"github", fake_.URL("/tool.zip")}};
  // The streamed Run(a) is evaluated only when the assertion fails, so a passing case installs
  // once and the request count below stays exact.
  ASSERT_TRUE(Run(a)) << Run(a).error().message();
  EXPECT_EQ(ReadBytes(fs::path(install_) / "bin/tool.exe"), "TOOL-BINARY");
  EXPECT_EQ(ReadBytes(fs::path(install_) / "README.txt"), "readme");
  EXPECT_EQ(ReadBytes(cache_), zip_bytes_);
  // One request only: a mirror that answers 503 is not asked again before the next one gets its
  // turn.
  EXPECT_EQ(fake_.CountPath("/busy.zip"), 1u);
}

TEST_F(InstallTest, AllMirrorsFailing) {
  fake_.Respond("GET", "/busy.zip", {.status = 503});
  fake_.Respond("GET", "/gone.zip", {.status = 404});
  Artifact a = ZipArtifact();
  a.Sources = {{"a", fake_.URL("/busy.zip")}, {"b", fake_.URL("/gone.zip")}};
  auto st = Run(a);
  ASSERT_FALSE(st);
  // Each mirror gives one line, prefixed with its source name, in the order the mirrors were
  // tried.
  EXPECT_EQ(st.error().message(), fmt::format("a: download {} failed with status 503\n"
                                              "b: download {} failed with status 404",
                                              fake_.URL("/busy.zip"), fake_.URL("/gone.zip")));
  // When no download succeeds, the install folder is not even created.
  EXPECT_FALSE(fs::exists(install_));
}

TEST_F(InstallTest, DigestIsCheckedAndAMismatchRemovesTheDownload) {
  // An earlier install stays untouched when the new download is bad.
  fs::create_directories(fs::path(install_) / "bin");
  WriteBytes(fs::path(install_) / "bin/tool.exe", "OLD");
  Artifact a = ZipArtifact();
  // Has the length and alphabet of a real digest, but is not the one of the ZIP.
  a.SHA256 = std::string(64, 'a');
  auto st = Run(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("sha256 mismatch for {}: got {} want {}", cache_,
                                              base::Sha256Hex(zip_bytes_), std::string(64, 'a')));
  // With the rejected file gone, the next Run below has to download again.
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_EQ(ReadBytes(fs::path(install_) / "bin/tool.exe"), "OLD");

  // Case and blanks around the expected digest do not matter.
  a.SHA256 = "  " + base::ToUpperASCII(base::Sha256Hex(zip_bytes_)) + "\n";
  ASSERT_TRUE(Run(a)) << Run(a).error().message();
  EXPECT_EQ(ReadBytes(fs::path(install_) / "bin/tool.exe"), "TOOL-BINARY");
}

TEST_F(InstallTest, MatchingCacheIsReusedWithoutNetwork) {
  Artifact a = ZipArtifact();
  ASSERT_TRUE(Run(a));
  ASSERT_EQ(fake_.CountPath("/tool.zip"), 1u);
  // No archive contains this file, so it can disappear only if the second install clears the
  // folder.
  WriteBytes(fs::path(install_) / "stale.txt", "left from before");

  ASSERT_TRUE(Run(a));
  // Still 1: the second install took the archive from the cache file, whose digest matched.
  EXPECT_EQ(fake_.CountPath("/tool.zip"), 1u);
  EXPECT_EQ(ReadBytes(fs::path(install_) / "bin/tool.exe"), "TOOL-BINARY");
  // The install folder is made afresh.
  EXPECT_FALSE(fs::exists(fs::path(install_) / "stale.txt"));

  // A cache file with another content is fetched again.
  WriteBytes(cache_, "corrupted");
  ASSERT_TRUE(Run(a));
  EXPECT_EQ(fake_.CountPath("/tool.zip"), 2u);
  EXPECT_EQ(ReadBytes(cache_), zip_bytes_);
}

TEST_F(InstallTest, FormatDecidesBetweenUnpackAndCopy) {
  fake_.ServeBytes("/tool.bin", "tool.bin", "SINGLE-EXE");
  struct Case {
    const char* format;
    bool unpacked;
  };
  // Blanks and capitals still select unpacking; another word or an empty format means the download
  // is the tool itself.
  for (const Case& c : {Case{" ZIP ", true}, Case{"exe", false}, Case{"", false}}) {
    SCOPED_TRACE(c.format);
    Artifact a = ZipArtifact();
    a.Format = c.format;
    if (!c.unpacked) {
      a.Sources = {{"direct", fake_.URL("/tool.bin")}};
      a.SHA256 = base::Sha256Hex("SINGLE-EXE");
      // Backslashes count as separators in an entry, so the file is still expected at
      // bin/tool.exe.
      a.Entry = "bin\\tool.exe";
      // Makes each copy case download afresh. Otherwise the last case would find the same
      // SINGLE-EXE bytes cached by the case before it and reuse them.
      fs::remove(cache_);
    }
    ASSERT_TRUE(Run(a)) << Run(a).error().message();
    std::string entry = (fs::path(install_) / "bin/tool.exe").string();
    EXPECT_EQ(ReadBytes(entry), c.unpacked ? "TOOL-BINARY" : "SINGLE-EXE");
    // In the copy cases the absence also shows that the files of the earlier ZIP install were
    // cleared away.
    EXPECT_EQ(fs::exists(fs::path(install_) / "README.txt"), c.unpacked);
    // 0100 is the owner's execute bit. WriteZip stores the tool as 0644, so the bit has to come
    // from the installer, not from the archive.
    EXPECT_NE(testutil::ModeOf(entry) & 0100, 0u);
  }
}

TEST_F(InstallTest, EntryMustBeInstalledAsAFile) {
  Artifact a = ZipArtifact();
  // Download and digest are in order here, so the failure comes only after unpacking, when the
  // entry is looked up.
  a.Entry = "bin/other.exe";
  auto st = Run(a);
  ASSERT_FALSE(st);
  std::string path = (fs::path(install_) / "bin/other.exe").string();
  EXPECT_EQ(st.error().message(),
            fmt::format("toolchain entry {} was not installed: stat {}: No such file or directory", path, path));
  ASSERT_NE(st.error().cause(), nullptr);

  // This path exists after unpacking, but as a folder, which gets a message of its own.
  a.Entry = "bin";
  st = Run(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("toolchain entry {} is a directory", (fs::path(install_) / "bin").string()));
}

TEST_F(InstallTest, HostileArchiveIsRefused) {
  WriteZip(tmp_.path() / "bad.zip", {{.name = "../evil.exe", .data = "x"}});
  std::string bad = ReadBytes(tmp_.path() / "bad.zip");
  fake_.ServeBytes("/bad.zip", "bad.zip", bad);
  Artifact a = ZipArtifact();
  a.Sources = {{"direct", fake_.URL("/bad.zip")}};
  // The digest fits the bad archive, so it passes the checksum and the refusal has to come from
  // unpacking.
  a.SHA256 = base::Sha256Hex(bad);
  auto st = Run(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "toolchain ZIP contains an unsafe path");
  // From toolchains/tool/1.0, "../evil.exe" would land in toolchains/tool, which is where this
  // looks.
  EXPECT_FALSE(fs::exists(fs::path(install_).parent_path() / "evil.exe"));
}

TEST_F(InstallTest, ProbingTriesTheReachableMirrorFirst) {
  // 404 is a definite answer. Only 403, 405 or no answer to HEAD would lead the probe to try a
  // ranged GET.
  fake_.Respond("HEAD", "/down.zip", {.status = 404});
  fake_.Respond("GET", "/down.zip", {.status = 500});
  Artifact a = ZipArtifact();
  a.Sources = {{"first", fake_.URL("/down.zip")}, {"second", fake_.URL("/tool.zip")}};
  // A generous bound, so that both probes can finish; if it ran out first, the listed order would
  // stand and /down.zip would be downloaded from first.
  a.ProbeTimeout = std::chrono::seconds(60);
  ASSERT_TRUE(Run(a));
  std::vector<std::string> down_methods;
  for (const auto& r : fake_.Requests()) {
    if (r.path == "/down.zip") down_methods.push_back(r.method);
  }
  EXPECT_EQ(down_methods, std::vector<std::string>{"HEAD"});
}

TEST_F(InstallTest, PreferredMirrorIsTriedFirst) {
  fake_.Respond("GET", "/other.zip", {.status = 500});
  Artifact a = ZipArtifact();
  // The listed name and the preferred one differ in case and must still match. The count of 0
  // below tells being tried first from being reached after a failure.
  a.Sources = {{"github", fake_.URL("/other.zip")}, {"ModelScope", fake_.URL("/tool.zip")}};
  a.PreferredSource = "modelscope";
  ASSERT_TRUE(Run(a));
  EXPECT_EQ(fake_.CountPath("/other.zip"), 0u);
}

TEST_F(InstallTest, BadRequestsAreRefusedBeforeAnyDownload) {
  struct Case {
    const char* what;
    // Receives the artifact, cache path and install folder by reference and spoils one of them.
    std::function<void(Artifact&, std::string&, std::string&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank cache path", [](Artifact&, std::string& c, std::string&) { c = "  "; },
       "toolchain cache and install paths are required"},
      {"blank install folder", [](Artifact&, std::string&, std::string& i) { i = ""; },
       "toolchain cache and install paths are required"},
      {"blank entry", [](Artifact& a, std::string&, std::string&) { a.Entry = " "; },
       "toolchain entry path is required"},
      {"climbing entry", [](Artifact& a, std::string&, std::string&) { a.Entry = "../tool.exe"; },
       "toolchain entry path is unsafe"},
      {"absolute entry", [](Artifact& a, std::string&, std::string&) { a.Entry = "/usr/bin/tool"; },
       "toolchain entry path is unsafe"},
      {"drive entry", [](Artifact& a, std::string&, std::string&) { a.Entry = "C:\\tool.exe"; },
       "toolchain entry path is unsafe"},
      {"no URL",
       [](Artifact& a, std::string&, std::string&) {
         // Blank URLs are dropped, so this list counts as having no mirror at all.
         a.Sources = {{"x", " "}};
       },
       "tool 1.0 has no download URL"},
      {"no digest", [](Artifact& a, std::string&, std::string&) { a.SHA256 = " "; },
       "toolchain tool 1.0 has no SHA-256 digest to verify its download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Artifact a = ZipArtifact();
    // Copies, so that a path blanked by one case does not carry over to the next.
    std::string cache = cache_, install = install_;
    c.change(a, cache, install);
    auto st = Install(base::Context(), cache, install, a);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Checked once after the loop, so it covers all cases: each refusal came before any request.
  EXPECT_EQ(fake_.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(install_));
}

TEST(SafeEntryPathTest, CleansRelativePaths) {
  struct Case {
    const char* entry;
    const char* want;  // nullptr: refused as unsafe
  };
  // Cleaning happens before judging: in "./a//b/../node" the dot and the empty part vanish and
  // ".." cancels "b", leaving "a/node". "a/.." cancels to nothing and is refused like ".", while
  // "a/../../tool.exe" still climbs after "a" is cancelled.
  const Case cases[] = {
      {" token-router.exe ", "token-router.exe"},
      {"bin\\uv.exe", "bin/uv.exe"},
      {"./a//b/../node", "a/node"},
      {".", nullptr},
      {"a/..", nullptr},
      {"..", nullptr},
      {"../tool.exe", nullptr},
      {"a/../../tool.exe", nullptr},
      {"/tool", nullptr},
      {"\\tool", nullptr},
      {"C:\\tool.exe", nullptr},
  };
  for (const auto& c : cases) {
    auto got = detail::safeEntryPath(c.entry);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.entry;
      EXPECT_EQ(got.error().message(), "toolchain entry path is unsafe");
    } else {
      ASSERT_TRUE(got) << c.entry;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(VerifySHA256Test, ComparesNormalisedDigests) {
  TempDir tmp;
  std::string path = tmp / "f";
  WriteBytes(path, "abc");
  // Written out rather than computed, so this test does not lean on base::Sha256Hex.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(VerifySHA256(path, digest));
  EXPECT_TRUE(VerifySHA256(path, " \t" + base::ToUpperASCII(digest) + " "));
  auto st = VerifySHA256(path, "00");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("sha256 mismatch for {}: got {} want 00", path, digest));
  // A file that cannot be opened reports the open error, not a mismatch.
  st = VerifySHA256(tmp / "missing", digest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("open {}: No such file or directory", tmp / "missing"));
}

TEST(CopyExecutableTest, CopiesIntoNewFolders) {
  TempDir tmp;
  WriteBytes(tmp.path() / "src", std::string(200000, 'q'));
  ASSERT_TRUE(CopyExecutable(tmp / "src", tmp / "a/b/dst"));
  EXPECT_EQ(ReadBytes(tmp.path() / "a/b/dst"), std::string(200000, 'q'));
  // An ordinary file stream creates the source without execute bits, so the bit must be set by the
  // copy.
  EXPECT_NE(testutil::ModeOf(tmp.path() / "a/b/dst") & 0100, 0u);
  // A missing source must fail without leaving an empty destination file.
  EXPECT_FALSE(CopyExecutable(tmp / "missing", tmp / "x"));
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

}  // namespace
}  // namespace brindell::runtime::toolchain
