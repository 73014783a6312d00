/*
 * Drives the content-serving functions with hand-built requests and checks the answers they leave
 * in a writer that lives in memory. Expectations mostly sit in tables: a loop turns each row into
 * a fresh Request and RecordingWriter, makes one call, then compares status, body and headers,
 * with the row's name in the failure text. The file tests use real files in a temporary folder
 * named after the process id. Compressed output is inflated again and compared with its input, so
 * the exact compressed bytes are left open.
 */
#include "net/http/static.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "testing/common/gunzip.h"

namespace brindell::net {
namespace {

// Keeps what a handler writes, without a socket.
class RecordingWriter : public ResponseWriter {
 public:
  Header& Headers() override { return headers; }
  Header& Trailers() override { return trailers; }
  void WriteHeader(int s) override {
    // The first status sticks, and 0 stands for nothing sent yet. A later WriteHeader is ignored,
    // which is why a writer can't be reused for a second answer.
    if (status == 0) status = s;
  }
  base::Status Write(std::string_view d) override {
    // A body written without a status implies 200, so a WriteHeader that comes after it changes
    // nothing.
    if (status == 0) status = 200;
    body.append(d);
    return {};
  }
  base::Status Flush() override { return {}; }
  bool Written() const override { return status != 0; }
  // An untouched writer also reads as 200 here. The status field keeps the two cases apart, so
  // compare that where it matters whether anything was sent.
  int StatusCode() const override { return status == 0 ? 200 : status; }

  Header headers, trailers;
  int status = 0;
  std::string body;
};

TEST(StaticTest, RangesAndConditions) {
  // A whole second, because HTTP dates carry no fractions: the formatted date names exactly this
  // time, and the equal-date rows rest on that.
  const auto mod = std::chrono::system_clock::from_time_t(1700000000);
  const std::string date = FormatHTTPDate(mod);
  const std::string older = FormatHTTPDate(mod - std::chrono::hours(1));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  };
  // The content is ten bytes, so the suffix "bytes=-3" starts at 10 - 3 = 7 and ends at 9. The
  // three huge numbers are 2^64 plus 2, 1 and 3. Cut to 64 bits they would look like ordinary
  // small ones: the end would become 2 and give just "2", the start would become 1 and be
  // satisfiable, and the suffix would become 3 and give "789". The expected results hold only if
  // such values saturate instead of wrapping.
  const Case cases[] = {
      {"whole", {}, 200, "0123456789", ""},
      {"range", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"open range", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"end clamped", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"end past 2^64 clamped", {{"Range", "bytes=2-18446744073709551618"}}, 206, "23456789", "bytes 2-9/10"},
      {"start past 2^64", {{"Range", "bytes=18446744073709551617-"}}, 416, "", "bytes */10"},
      {"suffix past 2^64", {{"Range", "bytes=-18446744073709551619"}}, 206, "0123456789", "bytes 0-9/10"},
      {"unsatisfiable", {{"Range", "bytes=10-20"}}, 416, "", "bytes */10"},
      {"malformed", {{"Range", "bytes=a-b"}}, 416, "", "bytes */10"},
      {"multi served whole", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"if-range etag match", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 206, "0", "bytes 0-0/10"},
      {"if-range etag changed", {{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, 200, "0123456789", ""},
      {"if-range date match", {{"Range", "bytes=1-1"}, {"If-Range", date}}, 206, "1", "bytes 1-1/10"},
      {"if-range date older", {{"Range", "bytes=1-1"}, {"If-Range", older}}, 200, "0123456789", ""},
      {"if-none-match", {{"If-None-Match", "W/\"v1\""}}, 304, "", ""},
      {"if-modified-since same", {{"If-Modified-Since", date}}, 304, "", ""},
      {"if-modified-since older", {{"If-Modified-Since", older}}, 200, "0123456789", ""},
      {"if-match fails", {{"If-Match", "\"other\""}}, 412, "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = "GET";
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    RecordingWriter w;
    ServeBytes(w, r, "a.txt", "0123456789", "\"v1\"", mod);
    EXPECT_EQ(w.StatusCode(), c.status) << c.name;
    if (c.status != 416) {
      EXPECT_EQ(w.body, c.body) << c.name;
    }
    // Rows that expect "" here state that no Content-Range was sent, since an absent header reads
    // as empty.
    EXPECT_EQ(w.headers.Get("Content-Range"), c.content_range) << c.name;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(w.headers.Get("Last-Modified"), date) << c.name;
    }
  }
}

TEST(StaticTest, ServeFileHandlesMissingFoldersAndHead) {
  auto dir = std::filesystem::temp_directory_path() / ("static_test_" + std::to_string(::getpid()));
  // The stream on the next line is a temporary that closes at the end of its statement, so the
  // four bytes are in the file before ServeFile opens it. The upper-case extension also makes the
  // MIME lookup prove that it ignores letter case.
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "x.PNG") << "png!"; }
  Request r;
  r.method = "HEAD";
  RecordingWriter w;
  ServeFile(w, r, dir / "x.PNG");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "image/png");
  // HEAD still announces the length a GET would send, the 4 bytes of "png!", while the body stays
  // empty.
  EXPECT_EQ(w.headers.Get("Content-Length"), "4");
  EXPECT_FALSE(w.headers.Get("ETag").empty());
  EXPECT_EQ(w.body, "");
  RecordingWriter missing, folder;
  r.method = "GET";
  ServeFile(missing, r, dir / "nope.png");
  ServeFile(folder, r, dir);
  EXPECT_EQ(missing.StatusCode(), 404);
  EXPECT_EQ(folder.StatusCode(), 404);
  std::filesystem::remove_all(dir);
}

TEST(StaticTest, ServeFileServesOnlyRegularFilesByTheirWholeName) {
  auto dir = std::filesystem::temp_directory_path() / ("static_special_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "a.txt") << "secret"; }
  ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  Request r;
  r.method = "GET";
  // A name with a NUL names no file; the bytes before it must not be served.
  RecordingWriter nul;
  // The explicit length 10 counts 5 for "a.txt", 1 for the NUL and 4 for ".png". Without it the
  // string would end at the NUL and name the real a.txt.
  ServeFile(nul, r, dir / std::string("a.txt\0.png", 10));
  EXPECT_EQ(nul.StatusCode(), 404);
  EXPECT_EQ(nul.body.find("secret"), std::string::npos);
  // A FIFO would block the handler until some writer came along.
  RecordingWriter fifo;
  // Runs on its own thread so that a blocked open shows up as a timeout here instead of hanging
  // the whole test run. The lambda borrows fifo, r and dir, so it has to finish before they go
  // away.
  auto served = std::async(std::launch::async, [&] { ServeFile(fifo, r, dir / "pipe.bin"); });
  bool returned = served.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Opening the write end releases a reader stuck in open, and closing it at once gives that
  // reader end of file. O_NONBLOCK makes this open fail rather than block when no reader is there.
  if (!returned) ::close(::open((dir / "pipe.bin").c_str(), O_WRONLY | O_NONBLOCK));  // lets it return
  // The other thread may still be writing to fifo until this returns, so its status is read only
  // afterwards. The flag was taken before the release, so a late finish still fails the test.
  served.wait();
  EXPECT_TRUE(returned);
  EXPECT_EQ(fifo.StatusCode(), 404);
  std::filesystem::remove_all(dir);
}

TEST(StaticTest, HttpDatesRoundTrip) {
  std::chrono::system_clock::time_point t;
  ASSERT_TRUE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT", &t));
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(ParseHTTPDate("yesterday", &t));
  // The only dot belongs to the folder, so ".v1/readme" must not be taken for an extension.
  EXPECT_EQ(MimeTypeByName("dir.v1/readme"), "");
}

TEST(StaticTest, ExtensionByMimeTypeReadsTheTableBackwards) {
  // Byte order decides between several extensions of one type: ".jpeg" comes before ".jpg" because
  // 'e' sorts before 'g', and ".htm" before ".html" because a prefix sorts first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"image/png", ".png"},          {"IMAGE/JPEG", ".jpeg"}, {"text/html; charset=utf-8", ".htm"},
      {" audio/ogg ", ".ogg"},        {"video/quicktime", ".mov"}, {"application/x-unknown", ""},
      {"", ""},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(ExtensionByMimeType(type), want) << type;
}

TEST(StaticTest, NegotiateEncodingFollowsTheWeights) {
  // A coding's own entry beats the wildcard: in "*;q=0.5, br;q=0" gzip gets 0.5 from the star
  // while br stays refused. Identity competes by weight when it is named; unnamed, it loses even
  // to gzip at 0.1. In the rows with a bad br weight, reading it as 1 would let br win over that
  // 0.1, so the expected "gzip" proves the member was dropped.
  struct Case {
    std::string accept;
    bool gzip, br;
    std::string want;
  } cases[] = {
      {"", true, true, ""},  // no header: the bytes as they are
      {"gzip, deflate, br", true, true, "br"},
      {"gzip, deflate, br", true, false, "gzip"},
      {"gzip, deflate, br", false, false, ""},
      {"deflate", true, true, ""},
      {"GZIP", true, true, "gzip"},
      {"x-gzip", true, false, "gzip"},
      {"gzip;q=1, br;q=0.5", true, true, "gzip"},
      {"br;q=0", true, true, ""},
      {"br;q=0, gzip", true, true, "gzip"},
      {"*", true, true, "br"},
      {"*;q=0.5, br;q=0", true, true, "gzip"},
      {"identity;q=1, gzip;q=0.5", true, false, ""},
      {"identity;q=0, gzip;q=0.5", true, false, "gzip"},
      {"gzip;q=0.2, gzip;q=0.9, br;q=0.5", true, true, "gzip"},  // a coding named twice counts at its higher weight
      // Weights that are none drop their member rather than count as 1.
      {"br;q=2, gzip;q=0.1", true, true, "gzip"},
      {"br;q=0.0001, gzip;q=0.1", true, true, "gzip"},
      {"br;q=x", true, true, ""},
      {"br ; q = 0.8 , gzip;Q=0.3", true, true, "br"},
      {" , ;q=1, br", true, true, "br"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NegotiateEncoding(c.accept, c.gzip, c.br), c.want) << "'" << c.accept << "' gzip=" << c.gzip << " br=" << c.br;
  }
}

TEST(StaticTest, ServeEncodedSendsTheAcceptedFormWithItsOwnValidator) {
  // The coded forms are plain markers, not real gzip or brotli, as ServeEncoded passes stored
  // bytes through unread. Each differs from the others, so the body alone tells which form was
  // picked.
  const EncodedForms forms{"plain text, plain text", "GZ-BYTES", "BR"};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, encoding, etag;
  } cases[] = {
      {"no coding accepted", {}, 200, "plain text, plain text", "", "\"abc\""},
      {"brotli", {{"Accept-Encoding", "gzip, br"}}, 200, "BR", "br", "\"abc-br\""},
      {"gzip", {{"Accept-Encoding", "gzip"}}, 200, "GZ-BYTES", "gzip", "\"abc-gzip\""},
      {"codings over two fields", {{"Accept-Encoding", "identity;q=0.5"}, {"Accept-Encoding", "gzip"}}, 200,
       "GZ-BYTES", "gzip", "\"abc-gzip\""},
      {"304 for the form's tag", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"abc-br\""}}, 304, "", "",
       "\"abc-br\""},
      // The other form's tag is no match: a cache holding the gzip bytes must not get a 304 for brotli.
      {"another form's tag", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"abc-gzip\""}}, 200, "BR", "br",
       "\"abc-br\""},
      {"range of the coded form", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-1"}}, 206, "GZ", "gzip",
       "\"abc-gzip\""},
      {"unsatisfiable range", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=50-"}}, 416, "", "", "\"abc-gzip\""},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = "GET";
    // Add keeps both Accept-Encoding fields of the two-field row. Were only the first one read,
    // "identity;q=0.5" would give the plain text instead of gzip.
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    RecordingWriter w;
    ServeEncoded(w, r, "app-0123456789abcdef.js", forms, "\"abc\"", "public, max-age=60");
    EXPECT_EQ(w.StatusCode(), c.status) << c.name;
    if (c.status != 416) {
      EXPECT_EQ(w.body, c.body) << c.name;
    }
    // Rows for 304 and 416 expect no Content-Encoding, though the picked form's ETag, Vary and
    // Cache-Control are still there.
    EXPECT_EQ(w.headers.Get("Content-Encoding"), c.encoding) << c.name;
    EXPECT_EQ(w.headers.Get("ETag"), c.etag) << c.name;
    EXPECT_EQ(w.headers.Get("Vary"), "Accept-Encoding") << c.name;
    EXPECT_EQ(w.headers.Get("Cache-Control"), "public, max-age=60") << c.name;
    if (c.status == 200) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/javascript; charset=utf-8") << c.name;
      // The length is that of the form sent: 2 for "BR", not the 22 bytes of the plain text.
      EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(c.body.size())) << c.name;
    }
  }
  // One form only: nothing varies, and no cache policy is set unless asked for.
  Request r;
  r.method = "GET";
  r.header.Set("Accept-Encoding", "gzip, br");
  RecordingWriter w;
  // Empty views mean the forms don't exist, so even a client that takes both codings gets the
  // identity bytes, under the tag without a suffix.
  ServeEncoded(w, r, "index.html", EncodedForms{"<p>", "", ""}, "\"p\"");
  EXPECT_EQ(w.body, "<p>");
  EXPECT_FALSE(w.headers.Has("Vary"));
  EXPECT_FALSE(w.headers.Has("Content-Encoding"));
  EXPECT_FALSE(w.headers.Has("Cache-Control"));
  EXPECT_EQ(w.headers.Get("ETag"), "\"p\"");
}

TEST(StaticTest, GzipBytesInflatesBackToItsInput) {
  std::string big;
  // The remainder by 97 makes the lines repeat, which gives deflate the long matches that the size
  // check at the end relies on.
  for (int i = 0; i < 100000; ++i) big += "line " + std::to_string(i % 97) + "\n";
  // Covers no input, one byte, and bytes with a NUL and 0xff; the length 3 keeps the string from
  // ending at its leading NUL.
  for (const std::string& input : {std::string(), std::string("a"), std::string("\0\xff\n", 3), big}) {
    const std::string gz = GzipBytes(input);
    // A gzip header takes at least 10 bytes and the trailer 8, so even empty input gives 18 or
    // more.
    ASSERT_GE(gz.size(), 18u) << "a gzip member has a header and a trailer";
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper alone, so a bare
    // zlib stream would fail.
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    // The spare byte gives empty input a buffer to inflate into, and lets output that is one byte
    // too long show up as a mismatch.
    std::string out(input.size() + 1, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END comes only after the trailer's checksum and length have matched the inflated
    // data.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, input);
  }
  EXPECT_LT(GzipBytes(big).size(), big.size() / 10);
}


// A body made per answer is gzipped once it is worth it and the client takes
// it; never an event stream, never a body already encoded, never twice.
TEST(StaticTest, WriteCompressibleGzipsLargeBodiesForClientsThatTakeIt) {
  std::string large = "[";
  for (int i = 0; i < 200; ++i) large += R"({"name":"model-)" + std::to_string(i) + R"(","status":"installed"},)";
  // Turns the last comma into the closing bracket, so the text is valid JSON of about 8 kB, well
  // over kCompressFromBytes. The small body has 12 bytes.
  large.back() = ']';
  const std::string small = R"({"result":5})";
  struct Case {
    const char* name;
    std::string method, accept, content_type, preset_encoding;
    const std::string* body;
    bool gzipped;
    // Differs from gzipped where the body is large but this request gets it plain: another request
    // could get it coded, so caches must still be told. A small body, an event stream or a preset
    // coding comes out the same for every request and needs no Vary.
    bool varies;
  } cases[] = {
      {"takes gzip", "POST", "gzip, deflate, br", "application/json", "", &large, true, true},
      {"takes anything", "POST", "*", "application/json", "", &large, true, true},
      {"no Accept-Encoding", "POST", "", "application/json", "", &large, false, true},
      {"refuses gzip", "POST", "gzip;q=0, br", "application/json", "", &large, false, true},
      {"too small to gain", "POST", "gzip", "application/json", "", &small, false, false},
      {"an event stream", "GET", "gzip", "text/event-stream", "", &large, false, false},
      {"already encoded", "POST", "gzip", "application/json", "br", &large, false, false},
      {"HEAD", "HEAD", "gzip", "application/json", "", &large, false, true},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    if (!c.accept.empty()) r.header.Set("Accept-Encoding", c.accept);
    RecordingWriter w;
    if (!c.preset_encoding.empty()) w.headers.Set("Content-Encoding", c.preset_encoding);
    WriteCompressible(w, r, 200, c.content_type, *c.body);
    // Reads the field rather than StatusCode(), which would give 200 even if nothing had been
    // written.
    EXPECT_EQ(w.status, 200) << c.name;
    EXPECT_EQ(w.headers.Get("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(w.headers.Get("Vary"), c.varies ? "Accept-Encoding" : "") << c.name;
    if (c.gzipped) {
      EXPECT_EQ(w.headers.Get("Content-Encoding"), "gzip") << c.name;
      EXPECT_LT(w.body.size(), c.body->size() / 4) << c.name;
      EXPECT_EQ(testkit::Gunzip(w.body), *c.body) << c.name;
    } else {
      EXPECT_EQ(w.headers.Get("Content-Encoding"), c.preset_encoding) << c.name;
      // Holds for HEAD as well: the function hands the whole body to the writer and leaves
      // dropping it to others.
      EXPECT_EQ(w.body, *c.body) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindell::net
