/*
 * Exercises parseDocumentAt and parseDocumentStreamAt over HTTP, with a server inside the test
 * process playing the document service. Client bodies go in as a string or through a ByteReader
 * that hands out pieces, and Parts splits a received form for handlers and assertions alike. The
 * unstreamed tests are about passing on statuses and about the output_dir field, which the call
 * fills in itself. The streamed ones feed event text and compare the result, the error and the
 * progress callbacks.
 */
#include "runtime/mineru/parse.h"

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/client/sse.h"
#include "net/http/multipart.h"
#include "net/http/router.h"
#include "net/server.h"
#include "runtime/mineru/test_util.h"
#include "testing/common/temp_dir.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>

namespace brindell::runtime::mineru {
namespace {

namespace fs = std::filesystem;
using testkit::FakeServer;
using testkit::Reply;

// A caller's body handed over in small pieces, as an upload arrives.
class PieceReader : public ByteReader {
 public:
  // With the default of 7 a 20-byte body arrives as 7, 7, 6 and then 0 bytes, so part headers and
  // boundaries are cut across reads.
  explicit PieceReader(std::string data, std::size_t piece = 7) : data_(std::move(data)), piece_(piece) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // pos_ stays at or below data_.size(), so the subtraction cannot wrap; once the data is used
    // up k is 0, which ends the body.
    const std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// The form the document-summary service sends, with a client's folder in it.
struct Form {
  std::string content_type;
  std::string body;
};
// The field order matters to the tests, which index the parsed parts: output_dir is at 1 and the
// file at 3.
Form ClientForm(const std::string& file) {
  net::MultipartWriter w;
  w.AddField("model", "minerU");
  w.AddField("output_dir", "/etc/somewhere-else");
  w.AddField("format", "json");
  w.AddFile("file", "doc.pdf", "application/pdf", file);
  Form f{w.ContentType(), ""};
  f.body = w.Finish();
  return f;
}

// Keeps the parts in the order sent, so a test can tell a field replaced in place from one
// appended. It returns a value, which rules out the ASSERT macros; failures are recorded with
// EXPECT instead.
std::vector<std::pair<std::string, std::string>> Parts(const std::string& content_type, const std::string& body) {
  auto media = net::ParseMediaType(content_type);
  EXPECT_TRUE(media);
  auto src = net::StringBody(body);
  net::MultipartReader r(*src, media->params["boundary"]);
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto part = r.NextPart();
    EXPECT_TRUE(part) << part.error().message();
    // A null part marks the regular end of the form; a read error has been recorded above and ends
    // the loop too.
    if (!part || *part == nullptr) break;
    auto data = net::ReadAll(**part);
    out.emplace_back((*part)->name, data.value_or("<broken>"));
  }
  return out;
}

// An HTTP error status is an answer of the service and comes back as a result with its type and
// body. The call itself fails when no answer arrives.
TEST(ParseDocument, ReturnsEveryStatusAsAResult) {
  FakeServer fake;
  fake.Respond("POST", "/v1/documents/parse",
               Reply{.status = 422, .body = "bad pdf", .content_type = "text/plain"});
  DocumentParseParams p;
  p.Body = R"({"file":"x"})";
  auto res = parseDocumentAt(base::Context(), fake.URL("/v1/documents/parse"), p);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->StatusCode, 422);
  EXPECT_EQ(res->ContentType, "text/plain");
  EXPECT_EQ(res->Body, "bad pdf");
  const auto req = fake.Requests().at(0);
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"file":"x"})");  // no folder named: the body goes on unchanged

  // The URL is taken while the server runs; after Stop nothing answers there, which is the case
  // that yields an error.
  FakeServer gone;
  const std::string url = gone.URL("/v1/documents/parse");
  gone.Stop();
  EXPECT_FALSE(parseDocumentAt(base::Context(), url, p));
}

TEST(ParseDocument, ReplacesTheClientsOutputFolderWithOneOfItsOwn) {
  FakeServer fake;
  std::atomic<bool> existed{false};
  fake.Handle("POST", "/v1/documents/parse", [&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody().value_or("");
    std::string dir;
    // One handler serves both halves of the test, so it looks for the folder by the request's
    // content type: a form part for the upload, a key for the JSON body.
    if (base::HasPrefix(r.header.Get("Content-Type"), "multipart/")) {
      for (auto& [name, value] : Parts(r.header.Get("Content-Type"), body)) {
        if (name == "output_dir") dir = value;
      }
    } else {
      dir = base::GetString(base::ParseJSON(body).value_or(base::Json()), "output_dir").value_or("");
    }
    // Checked here because the folder is already removed when the call returns.
    existed = !dir.empty() && fs::is_directory(dir);
    net::WriteJSON(w, 200, {{"markdown", "# doc"}, {"dir", dir}});
  });

  // 100070 bytes with a line in the middle that starts like a boundary, so splitting on dashes
  // alone would cut the file short.
  const std::string file = std::string(100000, 'p') + "\r\n--not-a-boundary\r\n" + std::string(50, 'q');
  Form form = ClientForm(file);
  PieceReader reader(form.body);
  DocumentParseParams p;
  p.BodyReader = &reader;
  p.ContentLength = static_cast<std::int64_t>(form.body.size());
  p.ContentType = form.content_type;
  auto res = parseDocumentAt(base::Context(), fake.URL("/v1/documents/parse"), p);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->StatusCode, 200);
  const std::string dir = base::GetString(*base::ParseJSON(res->Body), "dir").value_or("");
  EXPECT_TRUE(existed);
  EXPECT_NE(dir, "/etc/somewhere-else");
  EXPECT_TRUE(base::HasPrefix(fs::path(dir).filename().string(), "brindell-mineru-")) << dir;
  EXPECT_FALSE(fs::exists(dir)) << "the request's folder outlived it";

  const auto req = fake.Requests().at(0);
  const auto parts = Parts(req.header.Get("Content-Type"), req.body);
  // Still four parts, so the client's output_dir was replaced where it stood and no second one was
  // added.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], (std::pair<std::string, std::string>{"model", "minerU"}));
  EXPECT_EQ(parts[1].first, "output_dir");
  EXPECT_EQ(parts[1].second, dir);
  EXPECT_EQ(parts[2], (std::pair<std::string, std::string>{"format", "json"}));
  EXPECT_EQ(parts[3].first, "file");
  EXPECT_EQ(parts[3].second, file);

  // A JSON body naming a folder has the key set the same way.
  DocumentParseParams j;
  // With no content type set the body is taken as JSON; the relative path is replaced while the
  // unrelated key mode survives.
  j.Body = R"({"output_dir":"../../x","mode":"pipeline"})";
  auto jres = parseDocumentAt(base::Context(), fake.URL("/v1/documents/parse"), j);
  ASSERT_TRUE(jres) << jres.error().message();
  const std::string jdir = base::GetString(*base::ParseJSON(jres->Body), "dir").value_or("");
  EXPECT_TRUE(base::HasPrefix(fs::path(jdir).filename().string(), "brindell-mineru-")) << jdir;
  EXPECT_EQ(base::GetString(fake.Requests().at(1).JSON(), "mode").value_or(""), "pipeline");
}

// A folder named in OutputDir belongs to the caller: it takes the place of the client's value, but
// the call leaves it and its contents alone afterwards.
TEST(ParseDocument, AnOutputFolderOfTheCallerReplacesTheClientsAndStays) {
  FakeServer fake;
  fake.Handle("POST", "/v1/documents/parse", [&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody().value_or("");
    std::string dir;
    for (auto& [name, value] : Parts(r.header.Get("Content-Type"), body)) {
      if (name == "output_dir") dir = value;
    }
    // Plays a service that writes its images into the folder it was given, so there is something
    // to find after the call.
    fs::create_directories(fs::path(dir) / "images");
    ASSERT_TRUE(base::WriteFileAtomic(fs::path(dir) / "images" / "p1.png", "png"));
    net::WriteJSON(w, 200, {{"markdown", "# doc"}});
  });
  testkit::TempDir own;
  Form form = ClientForm("pdf");
  DocumentParseParams p;
  p.Body = form.body;
  p.ContentType = form.content_type;
  p.OutputDir = own.str();
  auto res = parseDocumentAt(base::Context(), fake.URL("/v1/documents/parse"), p);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->StatusCode, 200);
  const auto parts = Parts(fake.Requests().at(0).header.Get("Content-Type"), fake.Requests().at(0).body);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1], (std::pair<std::string, std::string>{"output_dir", own.str()}));
  EXPECT_TRUE(fs::is_regular_file(own.path() / "images" / "p1.png"));
}

// error decides how a case is judged: when it is empty the call must succeed and final is
// compared, otherwise the whole message is compared. progress is checked both ways.
struct StreamCase {
  const char* name;
  std::string stream;
  std::string final;  // expected result body; "" when the call fails
  std::string error;
  // A missing message leaves a trailing space, as in "ocr 7 ".
  std::vector<std::string> progress;  // "phase percent message"
};

TEST(ParseDocumentStream, ReadsProgressFinalAndErrorEvents) {
  const std::string progress = R"({"phase":"layout","percent":40,"current":2,"total":5,"message":"page 2"})";
  // Less obvious outcomes among these: two data lines are joined into one JSON value, a message of
  // two spaces counts as missing so the code E_PDF is used, an error ends the call although a
  // final follows it, and an error payload without usable texts is quoted raw. A final event
  // without data is no result.
  const StreamCase cases[] = {
      {"progress then final", "event: progress\ndata: " + progress + "\n\nevent: final\ndata: {\"markdown\":\"# a\"}\n\n",
       R"({"markdown":"# a"})", "", {"layout 40 page 2"}},
      {"data lines joined, blank after colon optional",
       "event: progress\ndata:{\"phase\":\"ocr\",\ndata: \"percent\":7}\n\nevent:final\r\ndata:{}\r\n\r\n", "{}", "",
       {"ocr 7 "}},
      {"last final wins", "event: final\ndata: 1\n\nevent: final\ndata: 2\n\n", "2", "", {}},
      {"final without closing blank line", ": comment\nid: 4\nretry: 10\nevent: final\ndata: {\"text\":\"t\"}",
       R"({"text":"t"})", "", {}},
      {"undecodable progress skipped", "event: progress\ndata: nope\n\nevent: final\ndata: ok\n\n", "ok", "", {}},
      {"other events ignored", "data: {\"final\":1}\n\nevent: log\ndata: x\n\nevent: final\ndata: y\n\n", "y", "", {}},
      {"error with code only", "event: error\ndata: {\"code\":\"E_PDF\",\"message\":\"  \"}\n\nevent: final\ndata: z\n\n",
       "", "document parse stream failed: E_PDF", {}},
      {"error with message", "event: error\ndata: {\"code\":\"E\",\"message\":\"broken page\"}\n\n", "",
       "document parse stream failed: broken page", {}},
      {"error that is no JSON", "event: error\ndata: boom\n\n", "", "document parse stream failed: boom", {}},
      {"error whose fields are no texts", "event: error\ndata: {\"code\":7}\n\n", "",
       "document parse stream failed: {\"code\":7}", {}},
      {"only progress", "event: progress\ndata: " + progress + "\n\n", "",
       "document parse stream ended without final result", {"layout 40 page 2"}},
      {"event name alone", "event: final\n\n", "", "document parse stream ended without final result", {}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    // Chunks of five bytes cut inside names, values and line ends: "event: final" arrives as
    // "event", ": fin" and "al" with what follows.
    fake.Respond("POST", "/v1/documents/parse/stream",
                 Reply{.body = c.stream, .content_type = "text/event-stream", .chunk_size = 5});
    std::vector<std::string> seen;
    DocumentParseStreamHandlers h;
    h.OnProgress = [&](const DocumentParseProgress& p) {
      seen.push_back(p.Phase + " " + std::to_string(p.Percent) + " " + p.Message);
    };
    DocumentParseParams p;
    p.Body = "{}";
    auto res = parseDocumentStreamAt(base::Context(), fake.URL("/v1/documents/parse/stream"), p, h);
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->StatusCode, 200);
      // The type describes the extracted final data, not the event stream it came in.
      EXPECT_EQ(res->ContentType, "application/json");
      EXPECT_EQ(res->Body, c.final);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.error);
    }
    // Progress seen before a failure counts as well: the case with only progress delivers one
    // record and then fails.
    EXPECT_EQ(seen, c.progress);
    EXPECT_EQ(fake.Requests().at(0).header.Get("Accept"), "text/event-stream");
  }
}

TEST(ParseDocumentStream, ProgressRecordKeepsItsOptionalFields) {
  FakeServer fake;
  fake.Respond("POST", "/v1/documents/parse/stream",
               Reply{.body = "event: progress\ndata: {\"phase\":\"p\",\"percent\":1,\"file_name\":\"a.pdf\","
                             "\"elapsed_ms\":1500}\n\nevent: final\ndata: {}\n\n",
                     .content_type = "text/event-stream"});
  std::vector<DocumentParseProgress> seen;
  DocumentParseStreamHandlers h;
  h.OnProgress = [&](const DocumentParseProgress& p) { seen.push_back(p); };
  ASSERT_TRUE(parseDocumentStreamAt(base::Context(), fake.URL("/v1/documents/parse/stream"), {}, h));
  ASSERT_EQ(seen.size(), 1u);
  // Numbers the event leaves out must stay empty and not turn into 0, so that "not reported"
  // differs from a count of zero.
  EXPECT_FALSE(seen[0].Current);
  EXPECT_FALSE(seen[0].Total);
  EXPECT_EQ(seen[0].FileName, "a.pdf");
  EXPECT_EQ(seen[0].ElapsedMs, 1500);
}

TEST(ParseDocumentStream, NonSuccessIsAResultWithoutEvents) {
  FakeServer fake;
  // The body has the form of a progress event, but with status 500 it is returned as it came and
  // the handler is not called.
  fake.Respond("POST", "/v1/documents/parse/stream",
               Reply{.status = 500, .body = "event: progress\ndata: {\"phase\":\"x\"}\n\n", .content_type = "text/plain"});
  int calls = 0;
  DocumentParseStreamHandlers h;
  h.OnProgress = [&](const DocumentParseProgress&) { ++calls; };
  auto res = parseDocumentStreamAt(base::Context(), fake.URL("/v1/documents/parse/stream"), {}, h);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->StatusCode, 500);
  EXPECT_EQ(res->ContentType, "text/plain");
  EXPECT_EQ(res->Body, "event: progress\ndata: {\"phase\":\"x\"}\n\n");
  EXPECT_EQ(calls, 0);
}

TEST(ParseDocumentStream, CarriesLinesUpToEightMebibytes) {
  // The data line is 6 bytes of "data: ", 2 quotes and the filler, together kMaxStreamLine - 8,
  // just inside the limit.
  const std::string big(kMaxStreamLine - 16, 'm');  // "data: " and the quotes fit beside it
  FakeServer fake;
  // The replies are served in order, one per call. The data line of the second is kMaxStreamLine +
  // 16 bytes and goes past the limit.
  fake.RespondSequence("POST", "/v1/documents/parse/stream",
                       {Reply{.body = "event: final\ndata: \"" + big + "\"\n\n", .content_type = "text/event-stream"},
                        Reply{.body = "event: final\ndata: " + std::string(kMaxStreamLine + 10, 'x') + "\n\n",
                              .content_type = "text/event-stream"}});
  auto res = parseDocumentStreamAt(base::Context(), fake.URL("/v1/documents/parse/stream"), {}, {});
  ASSERT_TRUE(res) << res.error().message();
  // The two extra bytes are the quotes: the final data is handed on as sent, not decoded.
  EXPECT_EQ(res->Body.size(), big.size() + 2);

  auto too_long = parseDocumentStreamAt(base::Context(), fake.URL("/v1/documents/parse/stream"), {}, {});
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(base::Is(too_long.error(), net::kLineTooLongCode)) << too_long.error().message();
}

// A multipart upload of size bytes made up as it is read.
class GeneratedUpload : public ByteReader {
 public:
  // The boundary comes without the leading dashes and must equal the one in the request's content
  // type. The text around the file is built once here, while the file's bytes are never stored.
  GeneratedUpload(std::uint64_t size, std::string boundary) : size_(size), boundary_(std::move(boundary)) {
    head_ = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"output_dir\"\r\n\r\n/tmp/client\r\n--" +
            boundary_ + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pdf\"\r\n" +
            "Content-Type: application/pdf\r\n\r\n";
    tail_ = "\r\n--" + boundary_ + "--\r\n";
  }
  std::uint64_t Length() const { return head_.size() + size_ + tail_.size(); }
  // The step of 7 repeats every 26 bytes, so a block lost or doubled at a multiple of 26 could go
  // unnoticed; i / 4093 shifts the pattern to show such slips. At offset 4093 the sum is 28651 + 1
  // = 28652, which gives 'a' where the step alone would give 'z'.
  static char ByteAt(std::uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); }
  // One position runs over head, file and tail, and a single call can cross from one into the
  // next. It fills the buffer as long as bytes remain and returns 0 at the end.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = 0;
    while (k < n) {
      if (pos_ < head_.size()) {
        buf[k++] = head_[pos_++];
      } else if (pos_ < head_.size() + size_) {
        buf[k++] = ByteAt(pos_++ - head_.size());
      } else if (pos_ < Length()) {
        buf[k++] = tail_[pos_++ - head_.size() - size_];
      } else {
        break;
      }
    }
    return k;
  }

 private:
  std::uint64_t size_;
  std::string boundary_;
  std::string head_, tail_;
  std::uint64_t pos_ = 0;
};

TEST(ParseDocument, StreamsALargeUploadThrough) {
  constexpr std::uint64_t kSize = 200ull << 20;
  // A plain server, not the recording fake: nothing may hold the body whole.
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> intact{false};
  net::Router router;
  router.Handle("POST", "/v1/documents/parse", [&](net::ResponseWriter& w, net::Request& r) {
    auto media = net::ParseMediaType(r.header.Get("Content-Type"));
    net::MultipartReader parts(r.Body(), media ? media->params["boundary"] : "");
    bool ok = true;
    std::string dir;
    for (;;) {
      auto part = parts.NextPart();
      if (!part || *part == nullptr) {
        // A null part leaves ok as it is; an error from NextPart clears it, so a truncated form
        // does not pass as a complete one.
        ok = ok && part;
        break;
      }
      if ((*part)->name == "output_dir") dir = net::ReadAll(**part).value_or("");
      if ((*part)->name != "file") continue;
      char buf[65536];
      std::uint64_t at = 0;
      for (;;) {
        auto n = (*part)->Read(buf, sizeof buf);
        if (!n) {
          ok = false;
          break;
        }
        if (*n == 0) break;
        // at counts the file bytes of earlier reads, so the expected byte follows from its offset
        // no matter how the reads were cut.
        for (std::size_t i = 0; i < *n; ++i) ok = ok && buf[i] == GeneratedUpload::ByteAt(at + i);
        at += *n;
      }
      received = at;
    }
    // Both values are stored before the answer is written, so the test thread reads settled ones
    // after the call returns.
    intact = ok && dir != "/tmp/client" && !dir.empty();
    net::WriteJSON(w, 200, {{"markdown", "ok"}});
  });
  net::Server server(router.AsHandler(), net::ServerOptions{});
  auto ep = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep) << ep.error().message();

  GeneratedUpload upload(kSize, "bigboundary42");
  DocumentParseParams p;
  p.BodyReader = &upload;
  p.ContentLength = static_cast<std::int64_t>(upload.Length());
  p.ContentType = "multipart/form-data; boundary=bigboundary42";
  auto res = parseDocumentAt(base::Context(), fmt::format("http://127.0.0.1:{}/v1/documents/parse", ep->port), p);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(received.load(), kSize);
  EXPECT_TRUE(intact);
}

}  // namespace
}  // namespace brindell::runtime::mineru
