/*
 * Checks the view_image tool from its arguments to the copy it leaves in the upload store. A call
 * picks an image by path, by upload name or as the newest upload, checks its size and format, and
 * saves a scaled or unchanged copy in the session's scope. The result describes both source and
 * copy. The fixture's store, session and run are shared by the calls of one test, so later calls
 * see the uploads and the run state that earlier ones left.
 */
#include "service/work/octool/view_image.h"

#include "agent/agent/invocation.h"
#include "agent/session/session.h"
#include "base/crypto.h"
#include "base/file.h"
#include "testing/common/temp_dir.h"
#include "utils/image/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace brindell::service::work::octool {
namespace {

using base::Json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace pics = utils::image::testutil;

class ViewImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<uploads::Store>(dir_.path() / "uploads");
    inv_ = std::make_shared<agent::agent::Invocation>();
    inv_->agent_name = "work";
    // The session and scope_ have to match: user "u1" and session "telegram:42" appear in both,
    // and the scope's first part is "telegram". The tool gets only the session, through ctx_,
    // while the tests look in scope_.
    inv_->session = std::make_shared<agent::session::Session>(agent::session::Key{"Brindell", "u1", "telegram:42"});
    ctx_ = agent::agent::WithInvocation(base::Context(), inv_);
  }

  // Writes under src, apart from the uploads folder, so these sources are not themselves uploads.
  std::string File(const std::string& name, const std::string& data) {
    const fs::path p = dir_.path() / "src" / name;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(base::WriteFileAtomic(p, data));
    return p.string();
  }

  std::string Upload(const std::string& name, const std::string& data, int age) {
    auto saved =
        store_->SaveWithInfo(base::Context(), scope_, name, {.MimeType = "image/png", .Source = "inbound"}, data);
    EXPECT_TRUE(saved) << saved.error().message();
    // Moves the file's time back by age seconds, which settles the order of uploads without
    // waiting between saves. It has to follow the save, which writes the file.
    fs::last_write_time(saved->Path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    return saved->Path;
  }

  // The images lie in the test's folder, the commands' workspace: a command
  // sees nothing else of the host's /tmp.
  base::Result<Json> View(const Json& args) {
    // Builds a new tool for each call, so whatever one call remembers for the next is kept in inv_
    // or the store and not in the tool object.
    return viewImageTool(store_, nullptr, dir_.path().string()).Call(ctx_, args);
  }

  testkit::TempDir dir_;
  uploads::Scope scope_{"telegram", "u1", "telegram:42"};
  std::shared_ptr<uploads::Store> store_;
  std::shared_ptr<agent::agent::Invocation> inv_;
  base::Context ctx_;
};

TEST_F(ViewImageTest, CopiesAreScaledToTheLongestSideOrPassedThrough) {
  // The longest side is brought down to 2048 and the other follows with its fraction dropped:
  // 3000x1000 gives 1000 * 2048 / 3000 = 682.67, so 682. For 5000x1 the short side would be 0.41
  // and is held at 1. A side of exactly 2048 is not scaled, and such PNG and JPEG files keep their
  // bytes. GIF and WebP come out as PNG even at an unchanged size.
  struct Case {
    std::string name, data;
    std::string format;
    int w, h;
    bool same_bytes;
  } cases[] = {
      {"wide.png", pics::PNG(3000, 1000), "png", 2048, 682, false},
      {"tall.jpg", pics::JPEG(1000, 3000), "jpeg", 682, 2048, false},
      {"line.png", pics::PNG(5000, 1), "png", 2048, 1, false},
      {"square.png", pics::PNG(2048, 2048), "png", 2048, 2048, true},
      {"dot.jpg", pics::JPEG(1, 1), "jpeg", 1, 1, true},
      {"anim.gif", pics::GIF(100, 100), "png", 100, 100, false},
      {"photo.webp", pics::WebP(100, 100), "png", 100, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = File(c.name, c.data);
    auto r = View({{"path", src}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["format"], c.format);
    EXPECT_EQ((*r)["mime_type"], c.format == "jpeg" ? "image/jpeg" : "image/png");
    EXPECT_EQ((*r)["width"], c.w);
    EXPECT_EQ((*r)["height"], c.h);
    EXPECT_EQ((*r)["source_path"], src);
    // source_bytes counts the file that was read; bytes, checked below, counts the stored copy,
    // and the two differ once an image is scaled or converted.
    EXPECT_EQ((*r)["source_bytes"], c.data.size());
    EXPECT_EQ((*r)["detail"], "auto");
    EXPECT_FALSE(r->contains("reused"));

    const std::string path = (*r)["path"];
    EXPECT_EQ((*r)["host_ref"], "host://" + path);
    auto copy = base::ReadFile(path);
    ASSERT_TRUE(copy);
    EXPECT_EQ((*r)["bytes"], copy->size());
    // Reads format and size back from the stored bytes, so the result's figures are held against
    // the copy itself.
    auto info = utils::image::ReadInfo(*copy);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->format, c.format);
    EXPECT_EQ(info->width, c.w);
    EXPECT_EQ(info->height, c.h);
    // Works in both directions: it fails if a fitting image was encoded again, and also if one
    // that needed work was stored untouched.
    EXPECT_EQ(*copy == c.data, c.same_bytes);
  }
}

TEST_F(ViewImageTest, CopiesAreDerivedImageUploadsNamedByContentHash) {
  // Only the last extension is dropped, so "photo.final.webp" keeps "photo.final". A name that is
  // nothing but an extension becomes "image". The new extension follows the copy's format, with
  // .jpg for JPEG.
  struct Case {
    std::string name, data, suffix;
  } cases[] = {
      {"photo.final.webp", pics::WebP(8, 8), "-photo.final-view.png"},
      {".png", pics::PNG(8, 9), "-image-view.png"},
      {"really-png.jpg", pics::PNG(9, 8), "-really-png-view.png"},  // taken by content, not by name
      {"shot.jpeg", pics::JPEG(9, 9), "-shot-view.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = View({{"path", File(c.name, c.data)}});
    ASSERT_TRUE(r) << r.error().message();
    const std::string path = (*r)["path"];
    auto copy = base::ReadFile(path);
    ASSERT_TRUE(copy);
    // The name starts with the first 24 hex digits of the SHA-256 of the copy, not of the source;
    // for the WebP case the two differ.
    EXPECT_EQ(fs::path(path).filename().string(), base::Sha256Hex(*copy).substr(0, 24) + c.suffix);
    EXPECT_EQ(fs::path(path).parent_path().string(), store_->ScopeDir(scope_));
  }
  // One entry for each of the four cases, so a limit of 0 does not cut the list.
  auto listed = store_->ListScope(scope_, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  for (const auto& f : *listed) {
    EXPECT_EQ(f.Source, "derived") << f.Name;
    EXPECT_EQ(uploads::KindFromMeta(f.Name, f.MimeType), "image") << f.Name;
  }
}

TEST_F(ViewImageTest, RefusedImagesAndArguments) {
  const std::string folder = (dir_.path() / "src" / "folder.png").string();
  fs::create_directories(folder);
  // An unsupported file is reported by its extension, which is empty for "notes". The huge image
  // is a header alone that declares 10001 * 10000 = 100,010,000 pixels, so it is refused by its
  // declared size. The arguments of the last case are empty and the scope has no uploads, so there
  // is nothing to fall back on.
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {{{"path", File("scan.bmp", pics::BMP(4, 4))}}, "unsupported or invalid image: .bmp"},
      {{{"path", File("notes", "plain text")}}, "unsupported or invalid image: "},
      {{{"path", File("huge.png", pics::PNGHeader(10001, 10000))}},
       "invalid or oversized image dimensions: 10001x10000"},
      {{{"path", File("empty.png", "")}}, "image file is empty"},
      {{{"path", folder}}, "path is a directory: " + folder},
      {{{"path", File("ok.png", pics::PNG(2, 2))}, {"detail", "medium"}}, "detail must be auto, low, or high"},
      {{{"path", 5}}, "invalid args: field \"path\" must be a string"},
      {Json::object(), "image path is required when no image upload is present"},
  };
  for (const auto& c : cases) {
    auto r = View(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto missing = View({{"path", (dir_.path() / "src" / "gone.png").string()}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));

  const std::string ok = File("ok.png", pics::PNG(2, 2));
  // The image is a good one in this call and the next, so the errors come from the absent store
  // here and from a context without an invocation there.
  auto unconfigured = viewImageTool(nullptr, nullptr, dir_.path().string()).Call(ctx_, {{"path", ok}});
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().message(), "view_image cache is not configured");
  auto no_run = viewImageTool(store_, nullptr, dir_.path().string()).Call(base::Context(), {{"path", ok}});
  ASSERT_FALSE(no_run);
  EXPECT_EQ(no_run.error().message(), "view_image invocation is unavailable");
  EXPECT_FALSE(inv_->GetState(std::string(kViewImageActiveKey))) << "a failed call sets no state";
}

TEST_F(ViewImageTest, TheSizeLimitIsInclusive) {
  // A 1 x 1 PNG header padded with zeros to the limit, and one byte more.
  const std::string at_limit = (dir_.path() / "limit.png").string();
  const std::string over = (dir_.path() / "over.png").string();
  // The limit is 67108864 bytes (64 * 1024 * 1024): a file of that size loads and one of 67108865
  // is refused.
  for (const auto& [path, size] : {std::pair{at_limit, kViewImageMaxBytes}, std::pair{over, kViewImageMaxBytes + 1}}) {
    ASSERT_TRUE(base::WriteFileAtomic(path, pics::PNGHeader(1, 1)));
    // truncate lengthens the file and the added part reads as zeros, so no 64 MiB buffer is needed
    // to write it.
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }
  // Calls the loader directly, which needs neither a store nor a run.
  auto fits = loadViewImage(at_limit, "auto");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->Bytes, kViewImageMaxBytes);
  EXPECT_EQ(fits->Format, "png");
  auto too_big = loadViewImage(over, "auto");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "image exceeds 67108864 byte limit");
}

TEST_F(ViewImageTest, WithoutPathTheNewestImageUploadAndUploadNames) {
  Upload("old.png", pics::PNG(3, 3), 60);
  // 55 seconds newer than old.png, so it is the one taken when no path is given.
  const std::string newest = Upload("new.png", pics::PNG(4, 4), 5);
  auto r = View(Json::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["source_path"], newest);
  EXPECT_EQ((*r)["name"], fs::path(newest).filename().string());

  // The detail is trimmed and put in lower case before it is checked. A width of 3 shows that the
  // name led to old.png and not to the 4x4 upload.
  auto by_name = View({{"path", "old.png"}, {"detail", " LOW "}});
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ((*by_name)["width"], 3);
  EXPECT_EQ((*by_name)["detail"], "low");
}

TEST_F(ViewImageTest, TheSameImageAndDetailIsReusedWithinARun) {
  const std::string src = File("a.png", pics::PNG(5, 5));
  auto first = View({{"path", src}});
  ASSERT_TRUE(first) << first.error().message();
  // The state must hold exactly a bool, as any_cast throws on any other type.
  EXPECT_TRUE(std::any_cast<bool>(*inv_->GetState(std::string(kViewImageActiveKey))));

  // Another spelling of the same path finds the same record.
  auto again = View({{"path", (dir_.path() / "src" / "." / "a.png").string()}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["reused"], true);
  // Apart from the reused mark, the second result must equal the first in every field.
  Json plain = *again;
  plain.erase("reused");
  EXPECT_EQ(plain, *first);

  // Detail is part of what identifies a record, so the same file at another detail is loaded anew.
  auto high = View({{"path", src}, {"detail", "high"}});
  ASSERT_TRUE(high);
  EXPECT_FALSE(high->contains("reused"));
  EXPECT_EQ((*high)["detail"], "high");

  // A new run loads again.
  auto next = std::make_shared<agent::agent::Invocation>();
  // Sharing the session keeps the upload scope the same while the run state starts empty. The
  // image is loaded again, but equal bytes give an equal hash and so the same path.
  next->session = inv_->session;
  auto fresh = viewImageTool(store_, nullptr, dir_.path().string())
                   .Call(agent::agent::WithInvocation(base::Context(), next), {{"path", src}});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->contains("reused"));
  EXPECT_EQ((*fresh)["path"], (*first)["path"]);
}

}  // namespace
}  // namespace brindell::service::work::octool
