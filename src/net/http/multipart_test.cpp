/*
 * Checks multipart parsing and building from both ends: hand-written bodies go into the reader,
 * and the writer's output is read back and compared. MultipartReader hands out parts one after
 * another, while ParseMultipartForm collects a whole form under limits on field size and on file
 * bytes kept in memory. Most bodies are built as strings and wrapped in a request without a
 * network. The last test instead streams a generated 50 MiB body through a real client and server,
 * to show that the file goes to disk and that the reader's buffer stays small.
 */
#include "net/http/multipart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "net/client/client.h"
#include "net/http/router.h"
#include "net/server.h"
#include "testing/http/recorder.h"

namespace brindell::net {
namespace {

using brindell::testkit::NewRequest;

// The boundary goes into the header in quotes, so tests that use this helper also cover the quoted
// form. A body passed without a second argument must use --XyZ as its delimiter.
Request Multipart(std::string body, std::string boundary = "XyZ") {
  Request r = NewRequest("POST", "/upload", std::move(body));
  r.header.Set("Content-Type", "multipart/form-data; boundary=\"" + boundary + "\"");
  return r;
}

// The text before the first delimiter must be dropped. The file's content holds a line that starts
// with --XyZ but goes on with other text, so it must stay content.
TEST(MultipartTest, ReadsFieldsAndFilesPartByPart) {
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"backend\"\r\n\r\n"
      "pipeline\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"Report.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n"
      "%PDF-1.7\r\n--XyZ is not a boundary here\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n";
  Request r = Multipart(body);
  auto reader = MultipartReader::FromRequest(r);
  ASSERT_TRUE(reader) << reader.error().message();
  auto p1 = (*reader)->NextPart();
  // Two checks in one: the result holds no error, and the pointer in it is not null. A null
  // pointer without an error means the form has ended.
  ASSERT_TRUE(p1 && *p1);
  EXPECT_EQ((*p1)->name, "backend");
  EXPECT_EQ((*p1)->filename, "");
  // Skipping an unread part works; the second part is read in small pieces.
  auto p2 = (*reader)->NextPart();
  ASSERT_TRUE(p2 && *p2);
  EXPECT_EQ((*p2)->filename, "Report.pdf");
  EXPECT_EQ((*p2)->content_type, "application/pdf");
  std::string content;
  // Three bytes are fewer than the delimiter's seven (CRLF, two dashes, XyZ), so neither the
  // look-alike nor the real delimiter fits in one read.
  char tiny[3];
  for (;;) {
    auto n = (*p2)->Read(tiny, sizeof tiny);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    content.append(tiny, *n);
  }
  // The line break before the real delimiter belongs to the delimiter, so it is missing here,
  // while the one inside the content is kept.
  EXPECT_EQ(content, "%PDF-1.7\r\n--XyZ is not a boundary here");
  auto p3 = (*reader)->NextPart();
  ASSERT_TRUE(p3 && *p3);
  EXPECT_EQ(*ReadAll(**p3), "");
  auto end = (*reader)->NextPart();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

// A file part begun by the writer and filled by the caller (from disk, say)
// reads back the same as one added whole, wherever it sits in the form.
TEST(MultipartTest, WriterFileContentCanComeBetweenTakes) {
  struct Case {
    bool last;  // the begun file is the form's last part
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    MultipartWriter w;
    w.AddField("model", "m");
    w.BeginFile("file", "a.pdf", "application/octet-stream");
    // Take returns what was written so far, ending with the file part's headers, and the raw bytes
    // follow directly. Finish must then return just the rest: if it repeated the start, the model
    // field would come back twice.
    std::string body = w.Take() + "PDF\r\nbytes";
    // With a field after it, AddField has to end the open file part; without one, that falls to
    // Finish.
    if (!c.last) w.AddField("after", "x");
    body += w.Finish();
    Request r = NewRequest("POST", "/upload", body);
    r.header.Set("Content-Type", w.ContentType());
    auto reader = MultipartReader::FromRequest(r);
    ASSERT_TRUE(reader);
    std::vector<std::pair<std::string, std::string>> got;
    for (;;) {
      auto p = (*reader)->NextPart();
      ASSERT_TRUE(p) << p.error().message();
      if (*p == nullptr) break;
      got.emplace_back((*p)->name + "|" + (*p)->filename, *ReadAll(**p));
    }
    std::vector<std::pair<std::string, std::string>> want = {{"model|", "m"}, {"file|a.pdf", "PDF\r\nbytes"}};
    if (!c.last) want.emplace_back("after|", "x");
    EXPECT_EQ(got, want) << c.last;
  }
}

// What the writer builds, the reader gives back part for part: text and
// binary content whole (a boundary look-alike inside stays content), and a
// name with quotes or line breaks stays one header.
TEST(MultipartTest, WriterRoundTripsThroughTheReader) {
  MultipartWriter w;
  std::string binary("RIFF\0\r\n--\xff", 9);
  // Differs from a real delimiter just by the x after it, so the reader must look past the
  // boundary text before it ends the part.
  binary += "\r\n--" + w.boundary() + "x";
  w.AddFile("file", "a \"b\"\r\nX-Evil: 1\\c.wav", "application/octet-stream", binary);
  w.AddField("response-format", "json");
  w.AddField("empty", "");
  // Here the boundary is unquoted, unlike in the Multipart helper, so the reader is tried with
  // both forms.
  EXPECT_EQ(w.ContentType(), "multipart/form-data; boundary=" + w.boundary());
  EXPECT_NE(MultipartWriter().boundary(), w.boundary());

  Request r = NewRequest("POST", "/upload", w.Finish());
  r.header.Set("Content-Type", w.ContentType());
  auto reader = MultipartReader::FromRequest(r);
  ASSERT_TRUE(reader) << reader.error().message();
  struct Want {
    std::string name, filename, content_type, body;
  };
  // Quotes and line breaks in the filename come back percent-encoded, because the reader does not
  // decode them; the backslash passes through unchanged.
  std::vector<Want> want = {{"file", "a %22b%22%0D%0AX-Evil: 1\\c.wav", "application/octet-stream", binary},
                            {"response-format", "", "", "json"},
                            {"empty", "", "", ""}};
  for (const Want& x : want) {
    auto p = (*reader)->NextPart();
    ASSERT_TRUE(p && *p) << x.name;
    EXPECT_EQ((*p)->name, x.name);
    EXPECT_EQ((*p)->filename, x.filename);
    EXPECT_EQ((*p)->content_type, x.content_type);
    // Had the filename's line break been written raw, the text after it would have become a header
    // of its own.
    EXPECT_FALSE((*p)->header.Has("X-Evil"));
    EXPECT_EQ(*ReadAll(**p), x.body);
  }
  auto end = (*reader)->NextPart();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

TEST(MultipartTest, RejectsWrongTypesAndTruncatedBodies) {
  Request plain = NewRequest("POST", "/upload", "x");
  plain.header.Set("Content-Type", "application/json");
  EXPECT_FALSE(MultipartReader::FromRequest(plain));
  // The body stops without a closing delimiter, so parsing must fail and not return a shortened
  // field.
  Request cut = Multipart("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end");
  auto form = ParseMultipartForm(cut);
  EXPECT_FALSE(form);
  Request big = Multipart("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n0123456789\r\n--XyZ--\r\n");
  // Ten bytes against a limit of five; the error code is checked too, so that another failure
  // cannot pass for the limit.
  auto limited = ParseMultipartForm(big, {.max_field_bytes = 5});
  ASSERT_FALSE(limited);
  EXPECT_TRUE(base::Is(limited.error(), kBodyTooLargeCode));
}

TEST(MultipartTest, HostileFormsStayWithinMemoryBounds) {
  // Endless header lines in one part.
  std::string headers = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n";
  while (headers.size() < (3u << 20)) headers += "X-Filler: " + std::string(100, 'h') + "\r\n";
  Request many_headers = Multipart(headers + "\r\nv\r\n--XyZ--\r\n");
  auto reader = MultipartReader::FromRequest(many_headers);
  ASSERT_TRUE(reader);
  // FromRequest succeeds on the same body; the roughly 3 MiB of headers must be refused when the
  // part is opened.
  EXPECT_FALSE((*reader)->NextPart());

  // Many fields, each under its own limit.
  std::string fields;
  for (int i = 0; i < 40; ++i) {
    fields += "--XyZ\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
              std::string(1000, 'v') + "\r\n";
  }
  Request many_fields = Multipart(fields + "--XyZ--\r\n");
  // Each value of 1000 bytes is under 2000, but 40 of them make 40000, so the total limit of 10000
  // has to stop the parse.
  auto too_many = ParseMultipartForm(many_fields, {.max_field_bytes = 2000, .max_total_field_bytes = 10000});
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(base::Is(too_many.error(), kBodyTooLargeCode)) << too_many.error().message();

  // Many files, each under the memory threshold: together they may not exceed it.
  std::string files;
  for (int i = 0; i < 5; ++i) {
    files += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f" + std::to_string(i) +
             ".bin\"\r\n\r\n" + std::string(800, 'a' + i) + "\r\n";
  }
  Request many_files = Multipart(files + "--XyZ--\r\n");
  // Two files of 800 bytes fit under 2000, and a third would make 2400, so later files must go to
  // disk although each is small.
  auto form = ParseMultipartForm(many_files, {.memory_threshold = 2000});
  ASSERT_TRUE(form) << form.error().message();
  ASSERT_EQ(form->files.size(), 5u);
  std::size_t in_memory = 0;
  for (const FormFile& f : form->files) {
    in_memory += f.data.size();
    // Content must give the same bytes from memory or disk. The fill letter follows from the name:
    // f3.bin gives 3 + 'a', which is 'd'.
    EXPECT_EQ(*f.Content(), std::string(800, f.filename[1] - '0' + 'a')) << f.filename;
  }
  EXPECT_LE(in_memory, 2000u);
  EXPECT_FALSE(form->files.back().path.empty());
}

TEST(MultipartTest, MediaTypes) {
  // Type and parameter names are matched in lower case, and the semicolon inside the quotes must
  // not split the value.
  auto mt = ParseMediaType("Multipart/Form-Data; Boundary=\"a;b\"; charset=utf-8");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->params["boundary"], "a;b");
  EXPECT_EQ(mt->params["charset"], "utf-8");
  EXPECT_FALSE(ParseMediaType(""));
  EXPECT_FALSE(ParseMediaType("text"));
  Request form = NewRequest("POST", "/f", "a=1&b=x+y%21&a=2");
  auto v = ParseURLEncodedForm(form);
  ASSERT_TRUE(v);
  EXPECT_EQ(ValueOf(*v, "b"), "x y!");
  // The repeated key a keeps both its entries, so three pairs remain.
  EXPECT_EQ(v->size(), 3u);
}

// A multipart body of one big file, produced as it is sent.
class BigUpload : public BodyReader {
 public:
  explicit BigUpload(std::size_t file_size) : left_(file_size) {
    head_ =
        "--B0und\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nq\r\n"
        "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  }
  // Serves the head, then the generated file bytes, then the tail. A call never crosses from one
  // stage to the next, so it may return less than n; 0 comes once the tail is used up.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!head_.empty()) return Take(head_, buf, n);
    if (left_ > 0) {
      std::size_t k = std::min(n, left_);
      // The counter runs on across calls, so the bytes do not depend on how the caller sizes its
      // reads.
      for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (counter_++ % 26));
      // Just the file's bytes are hashed, not the multipart framing, so the digest can be compared
      // with that of the stored file.
      sha_.Update(std::string_view(buf, k));
      left_ -= k;
      return k;
    }
    return Take(tail_, buf, n);
  }
  std::string Sha() { return sha_.FinalHex(); }

 private:
  static std::size_t Take(std::string& s, char* buf, std::size_t n) {
    std::size_t k = std::min(n, s.size());
    std::memcpy(buf, s.data(), k);
    s.erase(0, k);
    return k;
  }
  std::string head_;
  std::string tail_ = "\r\n--B0und--\r\n";
  std::size_t left_;
  std::size_t counter_ = 0;
  base::Sha256 sha_;
};

TEST(MultipartTest, FiftyMebibyteUploadSpillsToDiskWithBoundedMemory) {
  constexpr std::size_t kSize = 50u << 20;
  Router router;
  std::size_t peak = 0;
  std::string seen_sha, seen_model, seen_path;
  std::uint64_t seen_size = 0;
  router.POST("/upload", [&](ResponseWriter& w, Request& r) {
    auto form = ParseMultipartForm(r, {.memory_threshold = 1u << 20});
    if (!form) return WriteText(w, 400, form.error().message());
    const FormFile* f = form->File("file");
    seen_model = form->Value("model");
    seen_size = f ? f->size : 0;
    seen_path = f ? f->path.string() : "";
    // The hash is taken inside the handler because the form removes its file when it goes; the
    // path is copied out to check that afterwards.
    auto sha = f ? base::Sha256File(f->path) : base::Err("no file");
    seen_sha = sha ? *sha : "";
    WriteText(w, 200, "ok");
  });
  // Measure the reader on its own too: its buffer never holds the file.
  router.POST("/peak", [&](ResponseWriter& w, Request& r) {
    auto reader = MultipartReader::FromRequest(r);
    char buf[65536];
    // An error ends the outer loop through its condition, and the end of the form through the null
    // check.
    while (auto p = (*reader)->NextPart()) {
      if (!*p) break;
      while (true) {
        auto n = (*p)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
    }
    peak = (*reader)->peak_buffered();
    WriteText(w, 200, "ok");
  });
  Server server(router.AsHandler());
  // Port 0 lets the system pick a free port; the returned endpoint carries the real one for the
  // URL.
  auto ep = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep);
  Client client;
  for (const char* path : {"/upload", "/peak"}) {
    // A body can be read just once, so each request gets a new one. The request holds a pointer to
    // it, so it must outlive the call to Do.
    BigUpload upload(kSize);
    ClientRequest req;
    req.method = "POST";
    req.url = "http://" + ep->String() + path;
    req.header.Set("Content-Type", "multipart/form-data; boundary=B0und");
    req.body_reader = &upload;
    auto resp = client.Do(base::Context(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "ok");
    if (std::string(path) == "/upload") {
      EXPECT_EQ(seen_model, "q");
      EXPECT_EQ(seen_size, kSize);
      EXPECT_EQ(seen_sha, upload.Sha());
      EXPECT_FALSE(seen_path.empty());
      EXPECT_FALSE(std::filesystem::exists(seen_path));  // the form removed it
    }
  }
  // A peak above zero shows that the handler ran and measured something; one below 1 MiB shows
  // that the 50 MiB file was never buffered whole.
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 1u << 20);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  (void)server.Stop(ctx);
}

}  // namespace
}  // namespace brindell::net
