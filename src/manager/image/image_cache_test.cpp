/*
 * Checks the image cache from raw bytes to public URL, using real files in a temporary folder and,
 * for fetches, local fake servers. The fixture points the configuration's cache folder at its own
 * directory, so a test can check both what was written and that a refused or failed call left no
 * file. The URL tests need no folder and compare only strings and errors.
 */
#include "manager/image/image_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "base/crypto.h"
#include "base/file.h"
#include "manager/test_util.h"
#include "net/client/guard.h"
#include "testing/http/fake_server.h"

namespace brindell::manager {
namespace {

namespace fs = std::filesystem;

class ImageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg_.General.CacheDir = dir_.path().string(); }
  fs::path Images() const { return dir_.path() / "images"; }
  // Reads a cached file back by the name the cache returned. A missing file marks the test as
  // failed and gives "", so the remaining checks still run.
  std::string Stored(const std::string& name) {
    auto data = base::ReadFile(Images() / name);
    EXPECT_TRUE(data) << name;
    return data ? *data : "";
  }

  testutil::TempDir dir_;
  config::Config cfg_;
};

TEST_F(ImageCacheTest, NamesFilesByTimeRandomNumberAndSignature) {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    std::string bytes;
    std::string ext;
  } cases[] = {
      {png + "rest", "png"},
      {png.substr(0, 7), "png"},  // too short for the signature: the fallback
      {"\xFF\xD8\xFF\xE0", "jpg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
      {"GIF87a....", "gif"},
      {"GIF89a....", "gif"},
      {"plain text", "png"},
  };
  for (const Case& c : cases) {
    auto name = CacheGeneratedImageBase64(&cfg_, base::Base64Encode(c.bytes));
    ASSERT_TRUE(name) << name.error().message();
    // 128 random bits: the name is the picture's only key on the open cache route.
    EXPECT_TRUE(std::regex_match(*name, std::regex(R"(image_[0-9a-f]{32}\.)" + c.ext))) << *name;
    // The signature decides only the extension; the bytes themselves must come back as they were
    // given, also when no signature matched.
    EXPECT_EQ(Stored(*name), c.bytes) << *name;
  }
}

TEST_F(ImageCacheTest, DataURLHeadsAndBareBase64StoreTheSameBytes) {
  // The length is explicit because the size field holds zero bytes, at which a plain literal would
  // end: 4 for RIFF, 4 for the size and 8 for "WEBPdata" make 16.
  const std::string webp("RIFF\x04\0\0\0WEBPdata", 16);
  const std::string b64 = base::Base64Encode(webp);
  // The third form has no "data:" and has blanks around it: trimming comes first, then the word
  // base64 before the comma is enough for a head.
  for (const std::string& text : {b64, "data:image/webp;base64," + b64, "  base64," + b64 + "\n"}) {
    auto name = CacheGeneratedImageBase64(&cfg_, text);
    ASSERT_TRUE(name) << text;
    EXPECT_EQ(Stored(*name), webp);
  }
  // A head without "base64" is not a head: the comma makes the text undecodable.
  EXPECT_FALSE(CacheGeneratedImageBase64(&cfg_, "data:image/webp," + b64));
  for (const char* blank : {"", "  \n"}) {
    auto r = CacheGeneratedImageBase64(&cfg_, blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty image data");
  }
  // Here the empty bytes go straight to the writer, whose own check gives the same message as the
  // decoder's.
  EXPECT_EQ(writeImageBytesToCache(&cfg_, "").error().message(), "empty image data");
}

TEST_F(ImageCacheTest, WithoutACacheFolderFilesGoToTheTemporaryImagesFolder) {
  // On POSIX temp_directory_path looks at TMPDIR, so the fallback folder can be moved into the
  // fixture's directory. The variable belongs to the whole process: its value is copied before
  // setenv, which may invalidate old, and is put back at the end, or unset when there was none.
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  config::Config unset;
  // Null and a configuration without a cache folder take different paths through
  // imageCacheDirFromConfig but must end in the same place.
  for (const config::ConfigInterface* cfg : {static_cast<const config::ConfigInterface*>(nullptr),
                                             static_cast<const config::ConfigInterface*>(&unset)}) {
    EXPECT_EQ(imageCacheDirFromConfig(cfg), (dir_.path() / "images").string());
    auto stored = writeImageBytesToCache(cfg, "GIF89a");
    ASSERT_TRUE(stored);
    EXPECT_EQ(fs::path(stored->path).parent_path(), dir_.path() / "images");
  }
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(ImageCacheURLTest, ResolvesRuntimeURLs) {
  EXPECT_EQ(*resolveRuntimeImageCacheURL("/outputs/a.png", 8123), "http://localhost:8123/outputs/a.png");
  EXPECT_EQ(*resolveRuntimeImageCacheURL("outputs/a.png", 8123), "http://localhost:8123/outputs/a.png");
  // The scheme is looked at before the port, so port 0 is accepted for an absolute URL and refused
  // for the relative one below.
  EXPECT_EQ(*resolveRuntimeImageCacheURL("https://example.com/a.png", 0), "https://example.com/a.png");
  auto r = resolveRuntimeImageCacheURL("/outputs/a.png", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "relative image URL \"/outputs/a.png\" requires runtime port");
  // The port is usable here, so the line break alone causes the refusal.
  EXPECT_FALSE(resolveRuntimeImageCacheURL("/outputs/a\nb.png", 8123));
}

TEST(ImageCacheURLTest, BuildsURLsOnTheConfiguredLoopbackPort) {
  config::Config cfg;
  cfg.API.Port = 9000;
  // LAN access is on to show that it does not change the host in the URL.
  cfg.API.LanAccessible = true;
  EXPECT_EQ(BuildImageCacheURL(&cfg, "image_1_2.png"), "http://127.0.0.1:9000/v1/images/cache/image_1_2.png");
  cfg.API.Port = 0;
  EXPECT_EQ(BuildImageCacheURL(&cfg, "image_1_2.png"), "http://127.0.0.1:8080/v1/images/cache/image_1_2.png");
  EXPECT_EQ(BuildImageCacheURL(nullptr, "a b/c.png"), "http://127.0.0.1:8080/v1/images/cache/a%20b%2Fc.png");
}

TEST_F(ImageCacheTest, FetchesRelativeURLsFromTheRuntimeServer) {
  testkit::FakeServer runtime;
  runtime.Respond("GET", "/outputs/a.gif", {.body = "GIF89a-picture", .content_type = "image/gif"});
  // The blanks are part of the case: the text is trimmed before it is resolved, or the leading one
  // would hide the slash.
  auto fetched = writeImageURLToCache(base::Context(), &cfg_, " /outputs/a.gif ", runtime.port());
  ASSERT_TRUE(fetched) << fetched.error().message();
  // The extension comes from the GIF89a at the start of the body; neither the URL's ending nor the
  // content type is consulted.
  EXPECT_TRUE(base::HasSuffix(fetched->name, ".gif"));
  EXPECT_EQ(fetched->data, "GIF89a-picture");
  EXPECT_EQ(Stored(fetched->name), "GIF89a-picture");
  // The same server named absolutely is the runtime's own server too.
  auto absolute = CacheGeneratedImageURL(base::Context(), &cfg_, runtime.URL("/outputs/a.gif"), runtime.port());
  ASSERT_TRUE(absolute) << absolute.error().message();

  // Port 0 is enough for a data URL, which is decoded without resolving or fetching anything.
  auto data_url = CacheGeneratedImageURL(base::Context(), &cfg_, "data:image/gif;base64," + base::Base64Encode("GIF87a"), 0);
  ASSERT_TRUE(data_url);
  EXPECT_EQ(Stored(*data_url), "GIF87a");
  EXPECT_EQ(CacheGeneratedImageURL(base::Context(), &cfg_, "  ", 1).error().message(), "empty image URL");
}

TEST_F(ImageCacheTest, AFailedDownloadCarriesTheFirstKilobyteAndStoresNothing) {
  testkit::FakeServer runtime;
  // The body is longer than the 1024 bytes an error may quote, so the exact message below also
  // shows where the cut falls.
  runtime.Respond("GET", "/outputs/a.png", {.status = 404, .body = std::string(5000, 'x'), .content_type = "text/plain"});
  auto r = CacheGeneratedImageURL(base::Context(), &cfg_, "/outputs/a.png", runtime.port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("download image \"http://localhost:{}/outputs/a.png\" failed: status 404: {}",
                                             runtime.port(), std::string(1024, 'x')));
  // The folder may be missing or empty; only an entry in it fails the check.
  EXPECT_FALSE(fs::exists(Images()) && !fs::is_empty(Images()));
}

TEST_F(ImageCacheTest, RefusesURLsOutsideTheRuntimeServer) {
  testkit::FakeServer runtime, other;
  // A valid picture waits on the other server, so a fetch that got through would succeed and be
  // noticed.
  other.Respond("GET", "/secret.png", {.body = "GIF89a-secret"});
  runtime.Respond("GET", "/moved.png", {.status = 302, .headers = {{"Location", other.URL("/secret.png")}}});
  const std::string urls[] = {
      other.URL("/secret.png"),                                         // loopback, not the runtime's port
      fmt::format("http://user@127.0.0.1:{}/a.png", runtime.port()),    // not a plain origin
      "/moved.png",                                                     // the runtime sends the fetch elsewhere
      "file:///etc/passwd",
      "ftp://127.0.0.1/a.png",
  };
  for (const std::string& url : urls) {
    auto r = CacheGeneratedImageURL(base::Context(), &cfg_, url, runtime.port());
    EXPECT_FALSE(r) << url;
  }
  // A returned error alone would not show that no request went out. The count does, also for
  // "/moved.png", whose redirect points at this server.
  EXPECT_EQ(other.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(Images()) && !fs::is_empty(Images()));
  auto refused = CacheGeneratedImageURL(base::Context(), &cfg_, other.URL("/secret.png"), runtime.port());
  // The guard's error passes through the cache functions unchanged, so its code can still be
  // recognised here.
  EXPECT_TRUE(base::Is(refused.error(), net::kFetchRefusedCode));
}

}  // namespace
}  // namespace brindell::manager
