/*
 * Checks how the images of a chat request are measured, scaled, refused or turned into data before
 * an engine sees them. The helpers build real PNG, JPEG, BMP and TIFF bytes in memory, wrap them
 * as data URLs, serve them from a fake web server or write them to a temporary folder. ChatWith
 * puts them into a request body, which applyMultimodalImageLimitsToChatRequest or
 * inlineChatImageURLs rewrites in place. The tests then read the body back, with Inspect for an
 * image's size and type, or compare the 400 error. The request counts of the fake server show
 * whether a URL was fetched at all.
 */
#include "api/openai/chat/image_limits.h"

#include "api/openai/shared/errors.h"
#include "base/crypto.h"
#include "base/file.h"
#include "net/client/client.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <unistd.h>

#include <filesystem>

namespace brindell::api::openai {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The stb writers may hand over one image in several calls, so each piece is added to the
// std::string behind ctx instead of replacing it.
void Append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// A w x h image of a colour gradient, encoded as format ("png", "jpeg", "bmp").
std::string MakeImage(int w, int h, const std::string& format) {
  // The cast comes first so that the whole product is computed as size_t, not int.
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      // The product is divided last; x / w first would be 0 in every column. With w = 64 the last
      // column gives 63 * 255 / 64 = 251.
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = 128;
    }
  }
  // A format other than the three names matches no writer and leaves the result empty.
  std::string out;
  // PNG alone takes a row stride in bytes: w * 3, as the rows have no padding.
  if (format == "png") stbi_write_png_to_func(Append, &out, w, h, 3, px.data(), w * 3);
  if (format == "jpeg") stbi_write_jpg_to_func(Append, &out, w, h, 3, px.data(), 80);
  if (format == "bmp") stbi_write_bmp_to_func(Append, &out, w, h, 3, px.data());
  return out;
}

// A w x h RGB TIFF, written through a file as libtiff does.
std::string MakeTIFF(int w, int h) {
  // The process id keeps test processes running at the same time from sharing the file. Within one
  // process each call reuses the name, so calls must not overlap.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("brindell-tiff-" + std::to_string(::getpid()) + ".tif")).string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tif, nullptr);
  // EXPECT_NE records the failure but lets the function go on, so the null handle has to be caught
  // here.
  if (tif == nullptr) return "";
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  // The three samples of a pixel lie side by side, which is why one scanline is a single row of w
  // * 3 bytes.
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // All rows go into one strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3, 200);
  for (int y = 0; y < h; ++y) TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0);
  // Closing writes out the TIFF directory and frees the handle; a read before this would find an
  // incomplete file.
  TIFFClose(tif);
  auto bytes = base::ReadFile(path);
  std::filesystem::remove(path);
  return bytes ? *bytes : "";
}

// The type is written as given and not compared with the bytes, so a test can mislabel an image on
// purpose. In this namespace the name hides the header's struct DataURL.
std::string DataURL(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + base::Base64Encode(bytes);
}

// The mime is what the URL claims, not what the bytes are.
struct Size {
  int w = 0, h = 0;
  std::string mime;
};

// The size and media type of a data URL's image.
Size Inspect(const std::string& url) {
  auto d = decodeDataURL(url);
  EXPECT_TRUE(d) << url.substr(0, 64);
  if (!d) return {};
  // Only the image header is parsed, which is enough for the size. stb reads no TIFF, so this
  // suits the PNG and JPEG results and not a TIFF input.
  int w = 0, h = 0, c = 0;
  EXPECT_EQ(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(d->bytes.data()),
                                  static_cast<int>(d->bytes.size()), &w, &h, &c),
            1);
  return {w, h, d->media_type};
}

// The argument becomes the "image" section as it stands; an empty object gives a section that is
// present but does not hold.
runtime::ModelInfo Vision(Json image_limits) {
  runtime::ModelInfo m;
  m.Name = "vl";
  m.Parameters = {{"multimodal_limits", {{"image", std::move(image_limits)}}}};
  return m;
}

// The URLs are Json rather than strings so that a test can pass null. The text part comes first,
// so the image of urls[i] is found at content[i + 1] of the only message.
Json ChatWith(const std::vector<Json>& urls) {
  Json content = Json::array({{{"type", "text"}, {"text", "what is this?"}}});
  for (const auto& u : urls) content.push_back({{"type", "image_url"}, {"image_url", {{"url", u}}}});
  return {{"model", "vl"}, {"messages", {{{"role", "user"}, {"content", content}}}}};
}

// A policy whose web fetches may reach the loopback fake servers.
ImageSourcePolicy LoopbackPolicy(runtime::MediaCaller caller = runtime::MediaCaller::kNetworkClient) {
  ImageSourcePolicy p;
  p.caller = caller;
  // Accepts every address, since the default guard refuses loopback. own_dirs stays empty, so a
  // network client may read no local file until a test adds a folder.
  p.guard.allow_address = [](std::string_view) { return true; };
  return p;
}

// Limits a case leaves out are 0 and do not bind. For 4000 x 3000 under 1003520 pixels the factor
// is sqrt(1003520 / 12000000), about 0.289, giving about 1156 x 867, and the multiples of 28 below
// are 1148 and 840. An image within its limits keeps its size even when that is no multiple: 800 x
// 600, or 5000 x 5000 with no bound set. A side never falls to 0: 10000 x 10 under 50 pixels ends
// at 28 x 1.
TEST(ImageLimits, TargetSizes) {
  struct Case {
    std::int64_t w, h;
    ImageLimits limits;
    std::int64_t want_w, want_h;
  } cases[] = {
      {4000, 3000, {.MaxPixels = 1003520, .SizeMultiple = 28}, 1148, 840},
      {1920, 1080, {.MaxWidth = 1024}, 1024, 576},
      {1080, 1920, {.MaxHeight = 960}, 540, 960},
      {800, 600, {.MaxPixels = 1003520, .SizeMultiple = 28}, 800, 600},
      {5000, 5000, {.SizeMultiple = 28}, 5000, 5000},
      {10000, 10, {.MaxPixels = 50, .SizeMultiple = 28}, 28, 1},
      {3, 3, {.MaxPixels = 1}, 1, 1},
  };
  for (const auto& c : cases) {
    auto [w, h] = limitedImageDimensions(c.w, c.h, c.limits);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    if (c.limits.MaxPixels > 0) {
      // The allowance of 28 matters only where MaxPixels is smaller than that, here the 3 x 3 case
      // with a limit of 1.
      EXPECT_LE(w * h, std::max<std::int64_t>(c.limits.MaxPixels, 28));
    }
  }
}

TEST(ImageLimits, LimitsComeFromTheModelParameters) {
  // A fraction is cut off, not rounded, and a number written as a string is ignored, which leaves
  // that limit at 0.
  auto [l, holds] = modelMultimodalImageLimits(Vision({{"max_pixels", 1003520.7}, {"size_multiple", 28}, {"max_width", "9"}}));
  EXPECT_TRUE(holds);
  EXPECT_EQ(l.MaxPixels, 1003520);
  EXPECT_EQ(l.SizeMultiple, 28);
  EXPECT_EQ(l.MaxWidth, 0);
  EXPECT_FALSE(modelMultimodalImageLimits(Vision(Json::object())).second);
  EXPECT_FALSE(modelMultimodalImageLimits(runtime::ModelInfo{}).second);
}

// A decoded PNG or JPEG decides the type by itself, in any letter case, even against the hint. For
// other formats a PNG hint, as a media type with parameters or as a file extension, gives PNG, and
// the rest become JPEG.
TEST(ImageLimits, OutputType) {
  EXPECT_EQ(outputImageMIME("png", ""), "image/png");
  EXPECT_EQ(outputImageMIME("JPEG", "image/png"), "image/jpeg");
  EXPECT_EQ(outputImageMIME("gif", "image/png; q=1"), "image/png");
  EXPECT_EQ(outputImageMIME("bmp", ".PNG"), "image/png");
  EXPECT_EQ(outputImageMIME("webp", "image/webp"), "image/jpeg");
}

TEST(ImageLimits, OversizedImagesAreScaledAndOthersKeepTheirURL) {
  testkit::FakeServer web;
  const std::string small = MakeImage(64, 48, "png");
  web.Respond("GET", "/small.png", {.body = small, .content_type = "image/png"});

  const std::string big_jpeg = DataURL("image/jpeg", MakeImage(4000, 3000, "jpeg"));
  Json body = ChatWith({big_jpeg, web.URL("/small.png")});
  // Content that is a plain string has no parts to scan and must be passed over without an error.
  body["messages"].push_back({{"role", "assistant"}, {"content", "text only"}});
  auto changed = applyMultimodalImageLimitsToChatRequest(
      base::Context(), body, Vision({{"max_pixels", 1003520}, {"size_multiple", 28}}), LoopbackPolicy());
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  const Json& parts = body["messages"][0]["content"];
  Size got = Inspect(parts[1]["image_url"]["url"].get<std::string>());
  EXPECT_EQ(got.w, 1148);
  EXPECT_EQ(got.h, 840);
  EXPECT_EQ(got.mime, "image/jpeg");
  EXPECT_EQ(parts[2]["image_url"]["url"], web.URL("/small.png"));
  // The image had to be fetched once to learn its size, although its URL stays in the body.
  EXPECT_EQ(web.CountPath("/small.png"), 1u);

  // A PNG keeps its type; a BMP that must shrink becomes a JPEG.
  Json wide = ChatWith({DataURL("image/png", MakeImage(1920, 1080, "png")), DataURL("image/bmp", MakeImage(200, 100, "bmp"))});
  ASSERT_TRUE(applyMultimodalImageLimitsToChatRequest(base::Context(), wide, Vision({{"max_width", 1024}}),
                                                      LoopbackPolicy()));
  got = Inspect(wide["messages"][0]["content"][1]["image_url"]["url"].get<std::string>());
  EXPECT_EQ(got.w, 1024);
  EXPECT_EQ(got.h, 576);
  EXPECT_EQ(got.mime, "image/png");
  // "data:image/bmp;base64," is 22 characters long, and the 23rd is the first base64 digit. A BMP
  // begins with the byte 0x42, whose top six bits are 16, written as Q.
  EXPECT_EQ(wide["messages"][0]["content"][2]["image_url"]["url"].get<std::string>().substr(0, 23),
            "data:image/bmp;base64,Q");  // within limits: untouched
  Json tiny = ChatWith({DataURL("image/bmp", MakeImage(200, 100, "bmp"))});
  ASSERT_TRUE(applyMultimodalImageLimitsToChatRequest(base::Context(), tiny, Vision({{"max_width", 100}}),
                                                      LoopbackPolicy()));
  got = Inspect(tiny["messages"][0]["content"][1]["image_url"]["url"].get<std::string>());
  EXPECT_EQ(got.mime, "image/jpeg");
  EXPECT_EQ(got.w, 100);

  // 300 x 200 held to a width of 150 gives 150 x 100.
  Json tiff = ChatWith({DataURL("image/tiff", MakeTIFF(300, 200))});
  auto r = applyMultimodalImageLimitsToChatRequest(base::Context(), tiff, Vision({{"max_width", 150}}), LoopbackPolicy());
  ASSERT_TRUE(r) << r.error().message();
  got = Inspect(tiff["messages"][0]["content"][1]["image_url"]["url"].get<std::string>());
  EXPECT_EQ(got.mime, "image/jpeg");
  EXPECT_EQ(got.w, 150);
  EXPECT_EQ(got.h, 100);
}

TEST(ImageLimits, ModelsWithoutSizeLimitsLoadNothing) {
  testkit::FakeServer web;
  web.Respond("GET", "/a.png", {.body = MakeImage(8, 8, "png"), .content_type = "image/png"});
  // A size multiple alone bounds nothing, so such a model counts as having no limits, like one
  // without parameters.
  for (const auto& model : {runtime::ModelInfo{}, Vision({{"size_multiple", 28}})}) {
    // The second URL would be an error if it were decoded, so success shows that neither image was
    // looked at.
    Json body = ChatWith({web.URL("/a.png"), "data:broken"});
    const Json before = body;
    auto changed = applyMultimodalImageLimitsToChatRequest(base::Context(), body, model, LoopbackPolicy());
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
    EXPECT_EQ(body, before);
  }
  EXPECT_EQ(web.RequestCount(), 0u);
}

TEST(ImageLimits, BrokenImagesFailWith400) {
  testkit::FakeServer web;
  web.Respond("GET", "/missing.png", {.status = 404, .body = "nope", .content_type = "text/plain"});
  web.Respond("GET", "/garbage.png", {.body = "not an image", .content_type = "image/png"});
  // The cases fail at successive stages: a data URL without ";base64", one without a comma, a
  // source of no accepted kind, a refused download, and a download that arrives but does not
  // decode.
  struct Case {
    Json url;
    std::string message;
  } cases[] = {
      {"data:image/png,abcd", "Invalid image input: data url must be base64 encoded"},
      {"data:image/png;base64", "Invalid image input: invalid data url"},
      {"images/a.png", "Invalid image input: unsupported image url"},
      {"ftp://example.com/a.png", "Invalid image input: unsupported image url"},
      {nullptr, "Invalid image input: unsupported image url"},
      {web.URL("/missing.png"), "Invalid image input: download image: status 404"},
      {web.URL("/garbage.png"), "Invalid image input: decode image: image: unknown format"},
  };
  for (const auto& c : cases) {
    Json body = ChatWith({c.url});
    // The limit is needed for the errors to appear: without one no image is loaded.
    auto r = applyMultimodalImageLimitsToChatRequest(base::Context(), body, Vision({{"max_pixels", 100}}),
                                                     LoopbackPolicy());
    ASSERT_FALSE(r) << c.url.dump();
    const httpStatusError* s = AsHTTPStatusError(r.error());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status, 400);
    // Comparing parsed JSON leaves the order of the keys out of the check.
    EXPECT_EQ(Json::parse(s->body),
              Json({{"error", {{"message", c.message}, {"type", "invalid_request_error"}, {"code", "invalid_image"}}}}))
        << c.url.dump();
  }
  // An "image_url" without "url" is refused, not skipped.
  Json no_url = {{"messages", {{{"role", "user"}, {"content", {{{"type", "image_url"}, {"image_url", Json::object()}}}}}}}};
  auto r = applyMultimodalImageLimitsToChatRequest(base::Context(), no_url, Vision({{"max_pixels", 100}}),
                                                   LoopbackPolicy());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unsupported image url"), std::string::npos);
}

TEST(ImageLimits, WebImagesGoThroughTheGuard) {
  testkit::FakeServer web;
  web.Respond("GET", "/a.png", {.body = MakeImage(8, 8, "png"), .content_type = "image/png"});
  Json body = ChatWith({web.URL("/a.png")});
  ImageSourcePolicy strict;  // the default guard: public addresses only
  // The 8 x 8 image has 64 pixels, over the limit of 16, but the address is refused before its
  // size can matter.
  auto r = applyMultimodalImageLimitsToChatRequest(base::Context(), body, Vision({{"max_pixels", 16}}), strict);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Invalid image input: download image: "), std::string::npos)
      << r.error().message();
  // The refusal comes before the request, so nothing reached the server.
  EXPECT_EQ(web.RequestCount(), 0u);

  // A body over the download cap.
  web.Respond("GET", "/huge.png", {.body = std::string(kImageDownloadLimit + 1, 'x'), .content_type = "image/png"});
  // The body is one byte over the cap and no image either; the message checked below shows that
  // the cap is what stops it.
  Json huge = ChatWith({web.URL("/huge.png")});
  r = applyMultimodalImageLimitsToChatRequest(base::Context(), huge, Vision({{"max_pixels", 16}}), LoopbackPolicy());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("image exceeds download limit"), std::string::npos) << r.error().message();
}

TEST(ImageLimits, LocalFilesOnlyForInProcessCallersOrFromTheProgramsFolders) {
  const fs::path dir = fs::temp_directory_path() / ("brindell-image-limits-" + std::to_string(::getpid()));
  const fs::path paste = dir / "paste";
  fs::create_directories(paste);
  const std::string png = MakeImage(40, 20, "png");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "outside.png", png));
  ASSERT_TRUE(base::WriteFileAtomic(paste / "pasted.png", png));
  const auto model = Vision({{"max_width", 20}});

  // Gives the width of the resulting image as text, or "error: " and the message. The 40 x 20
  // picture is over the width limit of 20, so "20" means the file was read and scaled.
  auto run = [&](const std::string& url, ImageSourcePolicy policy) {
    Json body = ChatWith({url});
    auto r = applyMultimodalImageLimitsToChatRequest(base::Context(), body, model, policy);
    if (!r) {
      const httpStatusError* e = AsHTTPStatusError(r.error());
      return "error: " + (e ? Json::parse(e->body)["error"]["message"].get<std::string>() : r.error().message());
    }
    return std::to_string(Inspect(body["messages"][0]["content"][1]["image_url"]["url"].get<std::string>()).w);
  };
  ImageSourcePolicy network = LoopbackPolicy();
  network.own_dirs = {paste.string()};
  const std::string outside = (dir / "outside.png").string();
  // The first 33 characters end with the word "local", which tells a refused path from a file that
  // could not be read or decoded.
  EXPECT_EQ(run(outside, network).substr(0, 33), "error: Invalid image input: local");
  EXPECT_EQ(run("file://" + outside, network).substr(0, 33), "error: Invalid image input: local");
  EXPECT_EQ(run((paste / "pasted.png").string(), network), "20");
  EXPECT_EQ(run("file://" + (paste / "pasted.png").string(), network), "20");
  // This path begins with the name of the paste folder but leads out of it, so comparing the text
  // of the paths would let it through.
  EXPECT_EQ(run((paste / ".." / "outside.png").string(), network).substr(0, 33), "error: Invalid image input: local");
  // This policy names no folders; the caller alone opens the file.
  EXPECT_EQ(run(outside, LoopbackPolicy(runtime::MediaCaller::kInProcess)), "20");
  EXPECT_EQ(run("file://" + outside, LoopbackPolicy(runtime::MediaCaller::kInProcess)), "20");
  fs::remove_all(dir);
}

// ensureModelReadyForChat calls inlineChatImageURLs before the size limits, so for a local engine
// the limits step finds web and file URLs already replaced by data.
TEST(ImageLimits, ALocalEngineIsHandedEveryImageAsData) {
  const std::string png = MakeImage(4, 4, "png");
  const std::string jpeg = MakeImage(4, 4, "jpeg");
  // Results are compared with this exact string, so a match also shows that the image bytes were
  // passed on without being encoded again.
  const std::string png_url = DataURL("image/png", png);
  testkit::FakeServer web;
  web.Respond("GET", "/a.png", {.body = png, .content_type = "image/png"});
  // Neither the path nor the content type names a format, so "image/jpeg" can only come from the
  // bytes.
  web.Respond("GET", "/a", {.body = jpeg, .content_type = "application/octet-stream"});
  web.Respond("GET", "/missing.png", {.status = 404, .body = "nope", .content_type = "text/plain"});
  const fs::path dir = fs::temp_directory_path() / ("brindell-inline-images-" + std::to_string(::getpid()));
  fs::create_directories(dir / "paste");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "outside.png", png));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "paste" / "pasted.png", png));
  ImageSourcePolicy network = LoopbackPolicy();
  network.own_dirs = {(dir / "paste").string()};

  // What the engine is handed for each URL: "kept", another URL, or the refusal.
  auto run = [](const Json& url, const ImageSourcePolicy& policy) -> std::string {
    Json body = ChatWith({url});
    auto r = inlineChatImageURLs(base::Context(), body, policy);
    if (!r) {
      const httpStatusError* e = AsHTTPStatusError(r.error());
      if (e == nullptr || e->status != 400) return "not a 400: " + r.error().message();
      return "error: " + Json::parse(e->body)["error"]["message"].get<std::string>();
    }
    const Json& sent = body["messages"][0]["content"][1]["image_url"]["url"];
    // A false result must mean an untouched body: ensureModelReadyForChat marks the request as
    // changed by it, and only then is the body encoded again.
    if (!*r) return sent == url ? "kept" : "changed without saying so";
    return sent.get<std::string>();
  };
  struct Case {
    Json url;
    std::string sent;
  } cases[] = {
      {png_url, "kept"},
      {base::Base64Encode(png), "kept"},  // bare base64, which the engine decodes itself
      // Forms the engine would fail on are written again from the bytes.
      {"DATA:image/png;base64," + base::Base64Encode(png), png_url},
      {DataURL("application/octet-stream", jpeg), DataURL("image/jpeg", jpeg)},
      {web.URL("/a.png"), png_url},
      {web.URL("/a"), DataURL("image/jpeg", jpeg)},
      {(dir / "paste" / "pasted.png").string(), png_url},
      {"file://" + (dir / "paste" / "pasted.png").string(), png_url},
      {DataURL("text/plain", "hello"), "error: Invalid image input: image: unknown format"},
      {"data:image/png,abcd", "error: Invalid image input: data url must be base64 encoded"},
      {web.URL("/missing.png"), "error: Invalid image input: download image: status 404"},
      // llama-server downloads whatever begins with "http" itself.
      {"http:/" + web.HostPort() + "/a.png", "error: Invalid image input: unsupported image url"},
      {"images/a.png", "error: Invalid image input: unsupported image url"},
      {nullptr, "error: Invalid image input: unsupported image url"},
      {"", "error: Invalid image input: unsupported image url"},
      {"ftp://example.com/a.png", "error: Invalid image input: unsupported media URL scheme: \"ftp\""},
      {(dir / "outside.png").string(),
       "error: Invalid image input: local file paths are accepted only from in-process callers or inside the "
       "program's folders"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.url, network), c.sent) << c.url.dump();
  const std::size_t fetched = web.RequestCount();
  // The three are /a.png, /a and /missing.png. The "http:/" and "ftp:" URLs are refused without a
  // request.
  EXPECT_EQ(fetched, 3u);

  // The program's own callers may name any file; web images still pass the guard.
  ImageSourcePolicy in_process = LoopbackPolicy(runtime::MediaCaller::kInProcess);
  EXPECT_EQ(run((dir / "outside.png").string(), in_process), png_url);
  ImageSourcePolicy strict;  // public addresses only
  strict.caller = runtime::MediaCaller::kInProcess;
  // Being in-process opens local files but does not loosen the guard; the unchanged count below
  // shows that no request was sent.
  EXPECT_EQ(run(web.URL("/a.png"), strict).substr(0, 43), "error: Invalid image input: download image:");
  EXPECT_EQ(web.RequestCount(), fetched);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindell::api::openai
