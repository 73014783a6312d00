/*
 * Checks the JSON body a model builds from a request, without sending anything. Body() builds it
 * with a fresh model and hands it to table-driven tests, which compare chosen keys or the whole
 * messages array. For local images a fixture writes real files into its own folder, allows that
 * folder as a root, and decodes the data URL in the body to see what the server would get. Tests
 * that expect a refusal call buildRequestBody themselves, because Body() counts an error as a test
 * failure.
 */
#include "agent/models/llamacpp/model.h"

#include "agent/models/llamacpp/test_util.h"
#include "base/file.h"

#include <gmock/gmock.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <unistd.h>

namespace brindell::agent::models::llamacpp {
namespace {

using base::Json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A failed build is recorded as a non-fatal failure and yields a null Json, so the caller goes on
// to its own checks instead of dereferencing a missing body.
Json Body(const am::Request& req, std::vector<Option> opts = {}) {
  auto m = New("m", opts);
  auto body = m->buildRequestBody(req);
  EXPECT_TRUE(body) << (body ? "" : body.error().message());
  return body ? *body : Json();
}

TEST(RequestBodyTest, GenerationSettingsAndReasoningRewrite) {
  struct Case {
    const char* name;
    std::function<void(am::Request&)> setup;
    Json want;  // keys that must have these values; null means absent
  };
  std::vector<Case> cases = {
      {"every stop sequence is sent",
       [](am::Request& r) { r.generation_config.stop = {"</a>", "</b>"}; },
       {{"stop", {"</a>", "</b>"}}}},
      {"an extra field beats the setting",
       [](am::Request& r) {
         // Both values aim at the same key: 0.2 comes from the setting and 0.9 from the extra
         // field, and 0.9 must be the one in the body.
         r.generation_config.temperature = 0.2;
         r.extra_fields = {{"temperature", 0.9}};
       },
       {{"temperature", 0.9}}},
      {"plain settings",
       [](am::Request& r) {
         // Apart from the integer, these are fractions that binary floating point holds exactly,
         // so the equality checks cannot fail through rounding. UserRequest leaves streaming off,
         // which is why stream_options has to be absent.
         r.generation_config.max_tokens = 64;
         r.generation_config.top_p = 0.5;
         r.generation_config.presence_penalty = 0.25;
         r.generation_config.frequency_penalty = 0.75;
       },
       {{"max_tokens", 64}, {"top_p", 0.5}, {"presence_penalty", 0.25}, {"frequency_penalty", 0.75},
        {"stream_options", nullptr}}},
      {"thinking off wins over its tokens",
       [](am::Request& r) {
         // The two settings contradict each other on purpose. The budget must come out as 0, not
         // 512, and because chat_template_kwargs is compared as a whole, a thinking_budget left in
         // it would fail the case.
         r.generation_config.thinking_enabled = false;
         r.generation_config.thinking_tokens = 512;
       },
       {{"chat_template_kwargs", {{"enable_thinking", false}}}, {"reasoning_budget", 0},
        {"thinking_enabled", nullptr}, {"thinking_tokens", nullptr}}},
      {"thinking tokens alone",
       [](am::Request& r) { r.generation_config.thinking_tokens = 512; },
       {{"chat_template_kwargs", {{"thinking_budget", 512}}}, {"reasoning_budget", 512}}},
      {"effort in capitals is dropped",
       [](am::Request& r) { r.generation_config.reasoning_effort = "HIGH"; },
       {{"chat_template_kwargs", nullptr}, {"reasoning_effort", nullptr}}},
      {"effort high goes to the template",
       [](am::Request& r) {
         // The template arguments are merged, not replaced: the caller's x stays, the effort joins
         // it, and preserve_thinking moves in from the top level, where it must no longer appear.
         r.generation_config.reasoning_effort = "high";
         r.extra_fields = {{"preserve_thinking", true}, {"chat_template_kwargs", {{"x", 1}}}};
       },
       {{"chat_template_kwargs", {{"x", 1}, {"reasoning_effort", "high"}, {"preserve_thinking", true}}},
        {"preserve_thinking", nullptr}}},
      {"fractional thinking tokens set nothing",
       [](am::Request& r) { r.extra_fields = {{"thinking_tokens", 2.5}}; },
       {{"thinking_tokens", nullptr}, {"reasoning_budget", nullptr}}},
      {"negative thinking tokens set nothing",
       [](am::Request& r) { r.extra_fields = {{"thinking_tokens", -1}}; },
       {{"thinking_tokens", nullptr}, {"reasoning_budget", nullptr}}},
      {"thinking tokens as a number text",
       [](am::Request& r) { r.extra_fields = {{"thinking_tokens", "128"}}; },
       {{"reasoning_budget", 128}}},
      {"structured output with tools",
       [](am::Request& r) {
         // Strict and description are not set here, yet the body is expected to spell them out as
         // false and an empty text. No setting asks for parallel_tool_calls either; the false must
         // follow from structured output and tools being used together.
         r.structured_output = am::StructuredOutput{
             .type = "json_schema", .json_schema = am::JSONSchemaFormat{.name = "s", .schema = {{"type", "object"}}}};
         r.tools["t"] = std::make_shared<ToolStub>(am::ToolDeclaration{.name = "t", .input_schema = {{"type", "object"}}});
       },
       {{"response_format",
         {{"type", "json_schema"},
          {"json_schema", {{"name", "s"}, {"schema", {{"type", "object"}}}, {"strict", false}, {"description", ""}}}}},
        {"parallel_tool_calls", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case, so that no setting leaks from one case into the next.
    am::Request req = UserRequest("x");
    c.setup(req);
    Json body = Body(req);
    EXPECT_EQ(body["model"], "m");
    EXPECT_EQ(body["stream"], false);
    for (const auto& [key, value] : c.want.items()) {
      // Indexing cannot tell a missing key from one that holds null, so absence is checked with
      // contains().
      if (value.is_null()) {
        EXPECT_FALSE(body.contains(key)) << key << " in " << body.dump();
      } else {
        EXPECT_EQ(body[key], value) << key;
      }
    }
  }
}

// Sets only the URL, so the "auto" detail in the expected messages is a default and not something
// the tests pass in.
am::ContentPart ImageURL(std::string url) { return am::ContentPart::OfImage({.url = std::move(url)}); }

// The whole array is compared, so the order of parts, a surplus part or an additional message
// fails a case just as a wrong text does.
TEST(RequestBodyTest, MessagesAreConverted) {
  struct Case {
    const char* name;
    std::vector<am::Message> messages;
    Json want;
  };
  // The blanks around the name are deliberate: the expected document header shows it trimmed, as
  // "notes.md".
  am::File md{.name = " notes.md ", .data = "# Notes"};
  // The base64 texts can be checked by hand: "PNG" is UE5H, the bytes 01 02 are AQI= and "RIFF" is
  // UklGRg==. In the last case the file that carries a file_id and the part of type "video" have
  // no counterpart in the expected array, so both must be dropped without an error.
  std::vector<Case> cases = {
      {"one text part is a plain string",
       {{.role = "user", .content_parts = {am::ContentPart::Text("hi")}}},
       Json::parse(R"([{"role":"user","content":"hi"}])")},
      {"two images are numbered",
       {{.role = "user", .content = "compare", .content_parts = {ImageURL("http://a/1.png"), ImageURL("http://a/2.png")}}},
       Json::parse(R"([{"role":"user","content":[{"type":"text","text":"compare"},{"type":"text","text":"Image 1"},
         {"type":"image_url","image_url":{"url":"http://a/1.png","detail":"auto"}},{"type":"text","text":"Image 2"},
         {"type":"image_url","image_url":{"url":"http://a/2.png","detail":"auto"}}]}])")},
      {"a document goes inline with the question after it",
       {{.role = "user", .content = "sum up", .content_parts = {am::ContentPart::OfFile(md), am::ContentPart::Text("short")}}},
       Json::parse(R"([{"role":"user","content":[
         {"type":"text","text":"[Attached Document: notes.md]\n# Notes\n[/Attached Document]"},
         {"type":"text","text":"[User Question]\nsum up"},{"type":"text","text":"[User Question]\nshort"}]}])")},
      {"a tool's screenshot follows as a user message",
       {{.role = "tool", .content = "{}", .content_parts = {am::ContentPart::OfImage({.data = "PNG", .format = "png"})},
         .tool_id = "c1"}},
       Json::parse(R"([{"role":"tool","content":"{}","tool_call_id":"c1"},{"role":"user","content":[
         {"type":"text","text":"Inspect the attached image and answer the user's pending request."},
         {"type":"image_url","image_url":{"url":"data:image/png;base64,UE5H","detail":"auto"}}]}])")},
      {"assistant turns keep reasoning and calls; other parts drop",
       {{.role = "assistant", .content_parts = {am::ContentPart::Text("a"), ImageURL("http://x"), am::ContentPart::Text("b")},
         .tool_calls = {{.function = {.name = "f", .arguments = "{\"k\":1}"}, .id = "c1"}},
         .reasoning_content = "why"}},
       Json::parse(R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],
         "reasoning_content":"why","tool_calls":[{"id":"c1","type":"function",
         "function":{"name":"f","arguments":"{\"k\":1}"}}]}])")},
      {"binary files, audio and system text",
       {am::Message::System("be brief"),
        {.role = "user",
         .content_parts = {am::ContentPart::OfFile({.name = "a.bin", .data = "\x01\x02"}),
                           am::ContentPart::OfFile({.name = "b.pdf", .data = "x", .file_id = "f1"}),
                           am::ContentPart::OfAudio({.data = "RIFF", .format = "wav"}),
                           {.type = "video"}}}},
       Json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":[
         {"type":"file","file":{"file_data":"data:application/octet-stream;base64,AQI=","filename":"a.bin"}},
         {"type":"input_audio","input_audio":{"data":"data:audio/wav;base64,UklGRg==","format":"wav"}}]}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    am::Request req;
    req.messages = c.messages;
    EXPECT_EQ(Body(req)["messages"], c.want);
  }
}

TEST(RequestBodyTest, ToolsAreSortedAndCompleted) {
  am::Request req = UserRequest("x");
  // Added before a_tool, while the body must list a_tool first, so the order expected is by name
  // and not by insertion.
  req.tools["b_tool"] = std::make_shared<ToolStub>(am::ToolDeclaration{
      .name = "b_tool", .description = "B", .input_schema = {{"type", "object"}}, .output_schema = Json{{"type", "string"}}});
  // A null properties member must reach the server as an empty object, as the comparison of the
  // parameters below shows.
  req.tools["a_tool"] = std::make_shared<ToolStub>(
      am::ToolDeclaration{.name = "a_tool", .description = "A", .input_schema = {{"type", "object"}, {"properties", nullptr}}});
  // The bytes ff fe are not valid UTF-8, so this schema cannot be written out as JSON text.
  req.tools["bad"] = std::make_shared<ToolStub>(
      am::ToolDeclaration{.name = "bad", .input_schema = {{"type", "object"}, {"description", "\xff\xfe"}}});
  Json tools = Body(req)["tools"];
  // Fatal on purpose, since the lines below index both entries.
  ASSERT_EQ(tools.size(), 2u);  // a schema that does not encode leaves its tool out
  EXPECT_EQ(tools[0]["function"]["name"], "a_tool");
  EXPECT_EQ(tools[0]["function"]["parameters"], Json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(tools[1]["type"], "function");
  // The description is the only place where the output schema is looked for: it follows the tool's
  // own text after a line break, as compact JSON.
  EXPECT_EQ(tools[1]["function"]["description"], "B\nOutput schema: {\"type\":\"string\"}");
}

// Local images, written into a folder the client may read from.
class LocalImageTest : public ::testing::Test {
 protected:
  // The process id keeps test programs running at the same time apart. Tests within one process
  // take turns, and TearDown removes the folder after each of them.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("llamacpp_images_{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Write callback for the stb encoders. They may deliver one image in several chunks, so each
  // call appends to the string behind ctx.
  static void Append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  // Encodes a flat grey RGB image in the format that the extension of name selects, and returns
  // the full path. Only .png, .jpg, .bmp and .webp are known; another extension would produce an
  // empty file.
  fs::path Write(const std::string& name, int w, int h) {
    // The cast comes first so that the whole product is computed as size_t. Rows are packed
    // without padding, hence the stride of w * 3 below; a 4000 by 3000 image takes 36,000,000
    // bytes.
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3, 120);
    std::string out;
    std::string ext = fs::path(name).extension().string();
    if (ext == ".png") stbi_write_png_to_func(Append, &out, w, h, 3, px.data(), w * 3);
    if (ext == ".jpg") stbi_write_jpg_to_func(Append, &out, w, h, 3, px.data(), 80);
    if (ext == ".bmp") stbi_write_bmp_to_func(Append, &out, w, h, 3, px.data());
    if (ext == ".webp") {
      uint8_t* enc = nullptr;
      // The encoder allocates the buffer, so the bytes are copied into out before WebPFree
      // releases it.
      std::size_t n = WebPEncodeRGB(px.data(), w, h, w * 3, 80, &enc);
      out.assign(reinterpret_cast<char*>(enc), n);
      WebPFree(enc);
    }
    EXPECT_TRUE(base::WriteFileAtomic(dir_ / name, out));
    return dir_ / name;
  }
  // The image the body carries for path: its MIME type, bytes and size.
  struct Sent {
    std::string mime;
    std::string bytes;
    int w = 0, h = 0;
  };
  // Sends one image through the body builder and takes the resulting data URL apart again. The
  // blank put before the path checks on the way that surrounding space is tolerated.
  Sent Send(const fs::path& path) {
    am::Request req;
    req.messages.push_back({.role = "user", .content_parts = {ImageURL(" " + path.string())}});
    Json body = Body(req, {WithLocalImageRoots({dir_})});
    std::string url = body["messages"][0]["content"][0]["image_url"]["url"];
    auto comma = url.find(',');
    Sent s;
    // "data:" has 5 characters. In "data:image/png;base64,..." the semicolon is at index 14, so 14
    // - 5 = 9 characters are taken: "image/png".
    s.mime = url.substr(5, url.find(';') - 5);
    s.bytes = Unbase64(url.substr(comma + 1));
    int comp = 0;
    // Reads only the image header, which is enough for the dimensions.
    stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(s.bytes.data()), static_cast<int>(s.bytes.size()), &s.w,
                          &s.h, &comp);
    return s;
  }
  // Each character adds 6 bits to val, and bits tells how far the next whole byte lies above the
  // bottom; below zero there is none yet. For "UE5H", U gives 20 and bits -2; E gives 20 * 64 + 4
  // = 1284 and bits 4, and 1284 >> 4 is 80, the letter P. N and G follow from 5 and H. Older bits
  // left high in val do not matter, because the mask keeps 8 bits.
  static std::string Unbase64(const std::string& in) {
    std::string out;
    int val = 0, bits = -8;
    for (char c : in) {
      const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const char* p = std::strchr(alphabet, c);
      // Padding ends the data, and so does a character outside the alphabet.
      if (c == '=' || p == nullptr) break;
      val = (val << 6) + static_cast<int>(p - alphabet);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xff));
        bits -= 8;
      }
    }
    return out;
  }
  // Serves both as the folder Write() fills and as the only root that Send() allows.
  fs::path dir_;
};

TEST_F(LocalImageTest, ScaledToFitOrSentAsTheyAre) {
  // The longer side is brought down to 1024: 1024 / 4000 = 0.256, and 3000 * 0.256 = 768.
  auto big_png = Send(Write("big.png", 4000, 3000));
  EXPECT_EQ(big_png.mime, "image/png");
  EXPECT_EQ(big_png.w, 1024);
  EXPECT_EQ(big_png.h, 768);

  // A JPEG that already fits must not be encoded again, since that would cost quality; comparing
  // the bytes with the file proves it.
  auto jpeg_path = Write("photo.jpg", 800, 600);
  auto jpeg = Send(jpeg_path);
  EXPECT_EQ(jpeg.mime, "image/jpeg");
  EXPECT_EQ(jpeg.bytes, *base::ReadFile(jpeg_path));  // byte for byte

  // WebP is converted to JPEG even though 800 by 600 needs no scaling. A JPEG stream starts with
  // ff d8 ff.
  auto webp = Send(Write("pic.webp", 800, 600));
  EXPECT_EQ(webp.mime, "image/jpeg");
  EXPECT_EQ(webp.w, 800);
  EXPECT_EQ(webp.bytes.substr(0, 3), "\xff\xd8\xff");

  // BMP is converted too, but to PNG, and here it is also halved from 2048 by 1024.
  auto wide_bmp = Send(Write("wide.bmp", 2048, 1024));
  EXPECT_EQ(wide_bmp.mime, "image/png");
  EXPECT_EQ(wide_bmp.w, 1024);
  EXPECT_EQ(wide_bmp.h, 512);
}

TEST_F(LocalImageTest, PathsOutsideTheProgramsFoldersAreRefused) {
  fs::path inside = Write("ok.png", 4, 4);
  // The name begins with the full text of dir_, so a check that merely compared string prefixes
  // would take this folder for one inside the root.
  fs::path outside_dir = dir_.string() + "_outside";
  fs::create_directories(outside_dir);
  fs::copy_file(inside, outside_dir / "secret.png", fs::copy_options::overwrite_existing);
  // The link itself lies inside the root and only its target is outside, so the check has to
  // resolve links.
  fs::create_symlink(outside_dir / "secret.png", dir_ / "link.png");
  // Three ways to the same outside file: directly, through the link, and by climbing out of the
  // root with "..".
  for (const fs::path& p : {outside_dir / "secret.png", dir_ / "link.png", dir_ / ".." / fs::path(outside_dir).filename() / "secret.png"}) {
    SCOPED_TRACE(p.string());
    am::Request req;
    req.messages.push_back({.role = "user", .content_parts = {ImageURL(p.string())}});
    auto body = New("m", {WithLocalImageRoots({dir_})})->buildRequestBody(req);
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().message(), HasSubstr("prepare local image"));
  }
  // This folder lies beside dir_, so TearDown would not remove it.
  fs::remove_all(outside_dir);
  // A broken file inside is reported the same way, and nothing is sent.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "broken.png", "not an image"));
  am::Request req;
  req.messages.push_back({.role = "user", .content_parts = {ImageURL((dir_ / "broken.png").string())}});
  auto body = New("m", {WithLocalImageRoots({dir_})})->buildRequestBody(req);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message(), HasSubstr("prepare local image"));
}

TEST(RequestBodyTest, OnlyAbsolutePathsCountAsLocalImages) {
  EXPECT_TRUE(isLocalImagePath(" /tmp/a.png "));
  EXPECT_FALSE(isLocalImagePath("relative/a.png"));
  EXPECT_FALSE(isLocalImagePath("DATA:image/png;base64,AA"));
  EXPECT_FALSE(isLocalImagePath("file:///tmp/a.png"));
  EXPECT_FALSE(isLocalImagePath("  "));
}

}  // namespace
}  // namespace brindell::agent::models::llamacpp
