// The summary routes on a real loopback server: the parse routes over the
// real summary service (a Markdown document is converted in process), the
// error bodies and events, the upload limits and the LAN-peer rule over a
// scripted service, the summary stream over the real pipeline with scripted
// stage calls, the ping of a quiet stream and a client that leaves midway.
#include "api/summary_api.h"

#include "base/file.h"
#include "config/config.h"
#include "net/client/client.h"
#include "net/http/multipart.h"
#include "net/test_util.h"
#include "net/server.h"
#include "service/summary/pipeline.h"
#include "service/summary/records/parse_error.h"
#include "testing/common/sse_events.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <functional>

namespace brindell::api {
namespace {

namespace sm = service::summary;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers what the test scripts; by default every call fails.
class ScriptedSummaryService final : public SummaryRouteService {
 public:
  // Serves both parse entry points. ParseDocument hands it a null progress function and
  // ParseDocumentStream a real one, so a script that reports progress has to test the argument
  // first.
  std::function<base::Result<sm::DocInfo>(const sm::DocumentParseProgressFunc&)> parse = [](auto&) {
    return base::Err("parse not scripted");
  };
  // Serves both summary entry points. The emitter is null for Summarize, so only scripts meant for
  // /stream may emit through it.
  std::function<base::Result<sm::SummaryResponse>(const base::Context&, sm::ProgressEmitter*,
                                                  const sm::SummaryRequest&)>
      summarize = [](auto&, auto*, auto&) { return base::Err("summary not scripted"); };
  std::vector<std::string> parsed;  // "file name|data|doc model" of each parse
  // Each request is recorded before its script runs, so failed calls are here too; an empty list
  // shows that a request was refused before it reached the service.
  std::vector<sm::SummaryRequest> asked;

  base::Result<sm::DocInfo> ParseDocument(const base::Context&, std::string_view file_name, std::string_view data,
                                          std::string_view doc_model) override {
    // Recorded before the script runs, so a failing parse still counts. Name "a.md", data "# A"
    // and model "pp" give "a.md|# A|pp"; with no model the entry ends in a bare "|".
    parsed.push_back(fmt::format("{}|{}|{}", file_name, data, doc_model));
    return parse(nullptr);
  }
  base::Result<sm::DocInfo> ParseDocumentStream(const base::Context&, std::string_view file_name,
                                                std::string_view data, const sm::DocumentParseProgressFunc& progress,
                                                std::string_view doc_model) override {
    parsed.push_back(fmt::format("{}|{}|{}", file_name, data, doc_model));
    return parse(progress);
  }
  base::Result<sm::DocInfo> LoadCachedDocument(std::string_view id, std::string_view) override {
    return base::Err("document cache {} not found", id);
  }
  base::Result<sm::SummaryResponse> Summarize(const base::Context& ctx, const sm::SummaryRequest& req) override {
    asked.push_back(req);
    return summarize(ctx, nullptr, req);
  }
  base::Result<sm::SummaryResponse> SummarizeStream(const base::Context& ctx, sm::ProgressEmitter* emitter,
                                                    const sm::SummaryRequest& req) override {
    asked.push_back(req);
    return summarize(ctx, emitter, req);
  }
  // Answers AutomaticModel on its own, apart from the summarize script, so a test can let the
  // choice succeed while summaries fail, or the reverse.
  std::function<base::Result<runtime::LocalModelChoice>()> automatic = [] {
    return base::Err("choice not scripted");
  };
  base::Result<runtime::LocalModelChoice> AutomaticModel(const base::Context&) override { return automatic(); }
};

// One finished exchange. Depending on the content type either json or events is filled, while body
// keeps the raw text in both cases. A request that got no answer leaves the defaults, with status
// 0.
struct Answer {
  int status = 0;
  net::Header header;
  std::string body;
  base::Json json;  // null unless the body is JSON
  // Filled only for a text/event-stream answer that parses, in the order the events arrived.
  std::vector<testkit::NamedEvent> events;
};

// Runs the routes on a server of its own for each test. guarded_ and local_only_ are read once, in
// Serve, so they must be set before it; peer_ and token_ are read on each request and may change
// between requests.
class SummaryRoutes : public ::testing::Test {
 protected:
  // Serves api on loopback behind the test's peer address and write watch.
  void Serve(std::unique_ptr<SummaryAPI> api) {
    api_ = std::move(api);
    // Sits in front of the routes, so whatever peer address is put here is the one their rules
    // judge by. All test connections really come over loopback; this is how a network peer is
    // played.
    router_.Use([this](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
      // Three cases: the in-process marker empties the address, any other text replaces it, and an
      // empty peer_ leaves the real loopback address alone.
      if (peer_ == kInProcess) {
        r.remote_ip.clear();
      } else if (!peer_.empty()) {
        r.remote_ip = peer_;
      }
      // Lives on the stack for the length of next, while the counters it raises belong to the
      // fixture and can be read after the request is over.
      LateWriteWatch watched(w, r.ctx, writes_, late_writes_);
      next(watched, r);
      // Raised only once next has returned, so a test that sees the count go up knows that the
      // handler has finished with the writer and with everything the script captured.
      handled_ += 1;
    });
    // The origin listed here is the same one the cross-site guard below is given, so the panel's
    // origin passes both the guard and the rule for reading by path.
    api_->SetPathAccess({kPanelSecret, {"brindell://app"}});
    // An empty guard stands in unless the test asks for the real one, which keeps most tests about
    // the routes alone.
    api_->SetupRoutes(router_, guarded_ ? net::CrossSiteRouteGuard({{"brindell://app"}}) : net::BodyRouteGuard{},
                      local_only_);
    server_ = std::make_unique<net::Server>(router_.AsHandler());
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number
    // comes back in bound and goes into base_.
    auto bound = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message();
    base_ = "http://127.0.0.1:" + std::to_string(bound->port) + "/api/summary";
  }
  void ServeScripted() {
    // Shared with the API, so the test can swap scripts and read the recorded calls between
    // requests while the server is running.
    scripted_ = std::make_shared<ScriptedSummaryService>();
    Serve(std::make_unique<SummaryAPI>(scripted_));
  }
  void TearDown() override {
    // Handlers use the router, the API and the counters of this fixture, so the server is stopped
    // before any member is destroyed. The pointer is null when a test ended before Serve created
    // the server.
    if (server_) (void)server_->Stop(base::Context());
  }

  // Blocks until the whole response is in, event streams included, so a test may change the
  // scripts and the peer between two calls. A transport failure is reported as a test failure and
  // yields an empty Answer.
  Answer Send(const std::string& method, const std::string& path, const std::string& content_type = "",
              std::string body = "") {
    net::ClientRequest req{method, base_ + path};
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    // An empty token_ leaves the header out altogether, which is how a caller without the secret
    // looks.
    if (!token_.empty()) req.header.Set(kSummaryPathTokenHeader, token_);
    req.body = std::move(body);
    // Bounds a stream that is never closed: the test then fails after a minute instead of hanging.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
    auto got = client_.Do(ctx, req);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    Answer a;
    if (!got) return a;
    a.status = got->status;
    a.header = got->header;
    a.body = got->body;
    // An exact comparison: a stream type with a charset added would fall through to the JSON
    // branch and leave events empty. A body that is not JSON is no failure here; json just stays
    // null.
    if (a.header.Get("Content-Type") == "text/event-stream") {
      auto events = testkit::ParseNamedEvents(a.body);
      EXPECT_TRUE(events) << (events ? "" : events.error().message()) << "\n" << a.body;
      if (events) a.events = std::move(*events);
    } else if (auto j = base::ParseJSON(a.body)) {
      a.json = *j;
    }
    return a;
  }
  // A multipart form with these fields and, when file_name is set, a "file" part.
  Answer PostForm(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                  const std::string& file_name = "", const std::string& data = "") {
    net::MultipartWriter form;
    if (!file_name.empty()) form.AddFile("file", file_name, "text/markdown", data);
    for (const auto& [k, v] : fields) form.AddField(k, v);
    // The header has to name the same boundary that separates the parts in the body, so both come
    // from the one writer.
    const std::string type = form.ContentType();
    return Send("POST", path, type, form.Finish());
  }

  // Counts the writes, and those made after the request's context has ended.
  class LateWriteWatch final : public net::ResponseWriterWrapper {
   public:
    LateWriteWatch(net::ResponseWriter& w, const base::Context& ctx, std::atomic<int>& all, std::atomic<int>& late)
        : ResponseWriterWrapper(w), ctx_(ctx), all_(all), late_(late) {}
    base::Status Write(std::string_view data) override {
      // Counted before the write is passed on, so a waiting test may see the number rise slightly
      // before the bytes have left.
      all_ += 1;
      // Looks at the context at the moment of the write: a write tried after the request has ended
      // is counted as late even if the wrapped writer then refuses it.
      if (ctx_.Done()) late_ += 1;
      return ResponseWriterWrapper::Write(data);
    }

   private:
    base::Context ctx_;
    std::atomic<int>& all_;
    std::atomic<int>& late_;
  };

  testkit::TempDir dir_;
  net::Router router_;
  std::unique_ptr<SummaryAPI> api_;
  std::unique_ptr<net::Server> server_;
  std::shared_ptr<ScriptedSummaryService> scripted_;
  net::Client client_;
  std::string base_;
  // The peer address the routes see; kInProcess: none, as the shell's bridge calls.
  std::string peer_;
  static constexpr const char* kInProcess = "in-process";
  static constexpr const char* kPanelSecret = "panel-secret-of-this-run";
  // The secret the test's requests carry, as the panel sends it.
  std::string token_ = kPanelSecret;
  bool guarded_ = false;  // the API's cross-site guard in front, as the program has it
  // Empty unless a test sets it; Serve hands it to SetupRoutes.
  net::Middleware local_only_;
  // The three counters are atomic because server threads raise them while the test thread reads
  // them.
  std::atomic<int> writes_{0};
  std::atomic<int> late_writes_{0};
  std::atomic<int> handled_{0};
};

std::vector<std::string> Names(const Answer& a) { return testkit::EventNames(a.events); }

// The status is 200 even when the run fails: on the stream routes a failure arrives as an "error"
// event, so callers check the event names next.
void ExpectStreamHeaders(const Answer& a) {
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(a.header.Get("Connection"), "keep-alive");
  EXPECT_EQ(a.header.Get("X-Accel-Buffering"), "no");
}

TEST_F(SummaryRoutes, ParseRoutesOverTheRealServiceAndItsCache) {
  auto cfg = std::make_shared<config::Config>();
  cfg->General.CacheDir = (dir_ / "cache");
  auto service = std::make_shared<sm::SummaryService>("", nullptr, cfg, nullptr, nullptr, sm::PipelineConfig{1, 1});
  Serve(std::make_unique<SummaryAPI>(service));

  // Sends both a path and a file to show that the file wins. The path names nothing that exists,
  // so using it would end in an error event.
  const Answer streamed = PostForm("/parse/stream", {{"path", "/ignored/when/a/file/comes"}}, "dir/notes.md",
                                   "# Notes <1>\n\nbody & more\n");
  ExpectStreamHeaders(streamed);
  // At least one progress event, then final and done. This also keeps the index arithmetic below
  // within the list.
  ASSERT_GE(streamed.events.size(), 3u) << streamed.body;
  const std::vector<std::string> names = Names(streamed);
  EXPECT_THAT(std::vector<std::string>(names.end() - 2, names.end()), ElementsAre("final", "done"));
  // Written as i + 2 < size so the unsigned subtraction cannot wrap. With five events it checks
  // indexes 0, 1 and 2 and leaves the last two to the check above.
  for (std::size_t i = 0; i + 2 < names.size(); ++i) EXPECT_EQ(names[i], "progress") << i;
  EXPECT_TRUE(streamed.body.starts_with("event: progress\ndata: {\"phase\":")) << streamed.body;
  EXPECT_THAT(streamed.body, HasSubstr("\n\nevent: done\ndata: {}\n\n"));
  // The second event from the end is "final", whose data is the parsed document. The reference
  // points into streamed, which lives to the end of the test.
  const base::Json& doc = streamed.events[names.size() - 2].data;
  EXPECT_EQ(doc["file_name"], "notes.md") << "the last element of the client's name";
  EXPECT_EQ(doc["markdown"], "# Notes <1>\n\nbody & more\n");
  // Compares the raw text, because the parsed data looks the same whether or not the angle
  // brackets were escaped.
  EXPECT_THAT(streamed.events[names.size() - 2].raw, HasSubstr("# Notes \\u003c1\\u003e")) << "escaped as the API does";
  const std::string id = doc.value("document_cache_id", "");
  ASSERT_FALSE(id.empty()) << doc.dump();

  const Answer cached = Send("GET", "/document-cache/" + id);
  EXPECT_EQ(cached.status, 200) << cached.body;
  EXPECT_EQ(cached.json["markdown"], doc["markdown"]);
  // The id is unknown and the query names an existing system file: the route must answer 404 and
  // not fall back to reading that path.
  const Answer missing = Send("GET", "/document-cache/nothing-here?md_path=/etc/passwd");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error"]["code"], "document_cache_not_found") << missing.body;
  EXPECT_EQ(missing.json["error"]["type"], "invalid_request_error");

  // The same bytes named by path from this machine: the cache answers.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "copy.md", "# Notes <1>\n\nbody & more\n"));
  // No "sub" directory is ever made here, so ".." has to be resolved in the text of the path; the
  // system itself would fail on the missing directory.
  const Answer by_path = PostForm("/parse", {{"path", (dir_.path() / "sub" / ".." / "copy.md").string()}});
  EXPECT_EQ(by_path.status, 200) << by_path.body;
  // The content was first parsed as notes.md, yet the answer carries the name from this request: a
  // cache hit goes by the bytes and must not bring back the earlier name.
  EXPECT_EQ(by_path.json["file_name"], "copy.md");
  EXPECT_EQ(by_path.json["cache_hit"], true);
  EXPECT_EQ(by_path.header.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(SummaryRoutes, BadParseInputAnswers400AndOneErrorEvent) {
  ServeScripted();
  ASSERT_TRUE(base::MakeDirs(dir_ / "folder"));
  const std::string fifo = (dir_ / "pipe");
  // Opening a pipe for reading can block until someone writes to it, so the route must look at the
  // kind of file before opening it. If it did not, this case would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string message;  // the whole message, or its start when it ends with "…"
  };
  const std::vector<Case> cases = {
      {{}, "file or path is required"},
      {{{"path", "  "}}, "file or path is required"},
      {{{"path", "docs/a.md"}}, "path must be absolute"},
      {{{"path", (dir_ / "folder")}}, "path must be a file"},
      {{{"path", fifo}}, "path must be a file"},
      {{{"path", (dir_ / "missing.md")}}, "stat path failed: stat " + (dir_ / "missing.md") + ": …"},
  };
  for (const Case& c : cases) {
    auto matches = [&](const std::string& got) {
      // Only the start of the stat message is fixed, since its end is the system's own error text.
      // The ellipsis takes three bytes in UTF-8, so its length is measured rather than taken as
      // one.
      if (!c.message.ends_with("…")) return got == c.message;
      return got.starts_with(c.message.substr(0, c.message.size() - std::string("…").size()));
    };
    // Each case goes to both routes: /parse answers 400 with the error object, while /parse/stream
    // answers 200 with the same code and message in a single event.
    const Answer whole = PostForm("/parse", c.fields);
    EXPECT_EQ(whole.status, 400) << c.message;
    EXPECT_TRUE(matches(whole.json["error"].value("message", ""))) << whole.body;
    EXPECT_EQ(whole.json["error"]["code"], "invalid_request");
    EXPECT_EQ(whole.json["error"]["type"], "invalid_request_error");

    const Answer streamed = PostForm("/parse/stream", c.fields);
    ExpectStreamHeaders(streamed);
    ASSERT_THAT(Names(streamed), ElementsAre("error")) << c.message;
    EXPECT_EQ(streamed.events[0].data["code"], "invalid_request");
    EXPECT_TRUE(matches(streamed.events[0].data.value("message", ""))) << streamed.body;
  }
  EXPECT_TRUE(scripted_->parsed.empty()) << "nothing reaches the service";

  // A URL-encoded form names the path as well.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "a.md", "# A"));
  scripted_->parse = [](auto&) { return sm::DocInfo{.FileName = "a.md"}; };
  // The path is percent-encoded because it goes into a form body, where characters such as "&"
  // would end the field.
  const Answer encoded = Send("POST", "/parse", "application/x-www-form-urlencoded",
                              "doc_model=pp&path=" + net::QueryEscape((dir_ / "a.md")));
  EXPECT_EQ(encoded.status, 200) << encoded.body;
  ASSERT_EQ(scripted_->parsed.size(), 1u);
  // The route has read the file itself: the service gets the last element of the path and the
  // content, not the path.
  EXPECT_EQ(scripted_->parsed[0], "a.md|# A|pp");
}

TEST_F(SummaryRoutes, PathsOnlyFromThePanelAndUploadsUnderTheirLimits) {
  ServeScripted();
  scripted_->parse = [](auto&) { return sm::DocInfo{.FileName = "a.md"}; };
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "a.md", "# A"));
  const std::string file = (dir_ / "a.md");
  const std::string refusal = "reading a file by its path is allowed only from the panel; upload the file instead";

  // Without the panel's secret (any other local program or user), with a
  // wrong one, or from the network even with it: refused.
  struct Case {
    const char* peer;
    // The wrong values cover a missing secret, one of the right length that differs only in the
    // case of its last letter, and one that is too short. The last row pairs the right secret with
    // a network address.
    std::string token;
  } no_path[] = {{"127.0.0.1", ""}, {"127.0.0.1", "panel-secret-of-this-ruN"}, {"127.0.0.1", "x"},
                 {"192.168.1.20", kPanelSecret}};
  for (const Case& c : no_path) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.token);
    // Send waits for its answer, so no handler is reading these when they change.
    peer_ = c.peer;
    token_ = c.token;
    const Answer whole = PostForm("/parse", {{"path", file}});
    EXPECT_EQ(whole.status, 400);
    EXPECT_EQ(whole.json["error"]["message"], refusal);
    EXPECT_EQ(whole.json["error"]["code"], "invalid_request");
    const Answer stream = PostForm("/parse/stream", {{"path", file}});
    ASSERT_THAT(Names(stream), ElementsAre("error"));
    EXPECT_EQ(stream.events[0].data["message"], refusal);
    // Sent with the same peer and token that were just refused, so the refusal is tied to the path
    // and not to the caller.
    EXPECT_EQ(PostForm("/parse", {}, "up.md", "# Up").status, 200) << "anyone may still upload";
  }
  // Four cases, each with two refused path requests and one upload, leave exactly four parses.
  EXPECT_EQ(scripted_->parsed.size(), std::size(no_path));
  // The panel, and the shell's bridge in process.
  peer_ = "::1";
  token_ = kPanelSecret;
  EXPECT_EQ(PostForm("/parse", {{"path", file}}).status, 200);
  peer_ = kInProcess;
  // With no peer address at all the secret is not asked for.
  token_.clear();
  EXPECT_EQ(PostForm("/parse", {{"path", file}}).status, 200);
  peer_.clear();
  token_ = kPanelSecret;

  // A file named by path over the file limit (sparse: no disk is used).
  const std::string big = (dir_ / "big.pdf");
  ASSERT_TRUE(base::WriteFileAtomic(big, ""));
  // Stretches the empty file to one byte over the limit, the smallest size that must be refused.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kSummaryFileLimit) + 1), 0);
  const Answer too_big = PostForm("/parse", {{"path", big}});
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.json["error"]["code"], "invalid_request") << too_big.body;
  // The same refusal on the stream route cannot use status 413, because failures there are told
  // inside a 200 stream.
  const Answer too_big_stream = PostForm("/parse/stream", {{"path", big}});
  ExpectStreamHeaders(too_big_stream);
  ASSERT_THAT(Names(too_big_stream), ElementsAre("error"));
  EXPECT_EQ(too_big_stream.events[0].data["code"], "invalid_request");

  // A form declared over its limit is refused before a byte of it is read.
  net::testraw::Raw raw(server_->Addr().port);
  raw.Send("POST /api/summary/parse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
           "Content-Length: " + std::to_string(kSummaryFormLimit + 1) + "\r\n\r\n");
  auto [head, body] = raw.ReadResponse();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 413")) << head;
  auto refused = base::ParseJSON(body);
  ASSERT_TRUE(refused) << body;
  EXPECT_EQ((*refused)["error"]["code"], "invalid_request");
  // Four uploads plus two allowed paths make six; none of the three oversized requests was added.
  EXPECT_EQ(scripted_->parsed.size(), std::size(no_path) + 2) << "only the uploads and the panel's paths were parsed";
}

// Behind the program's cross-site guard, another site's page can neither
// have a local file read by its path nor send a body no page could send to
// a JSON route without asking; programs, which send no Origin, and local
// pages pass.
TEST_F(SummaryRoutes, OtherSitesPagesAreRefusedBeforeAnythingIsRead) {
  // Set before ServeScripted, because Serve picks the guard when it registers the routes.
  guarded_ = true;
  ServeScripted();
  scripted_->parse = [](auto&) { return sm::DocInfo{.FileName = "a.md"}; };
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "a.md", "# A"));
  // Used instead of Send because it sets Origin. The right secret goes along each time, so a
  // refusal can only come from the origin or the content type.
  auto post = [&](const std::string& path, const std::string& origin, const std::string& type, std::string body) {
    net::ClientRequest req{"POST", base_ + path};
    req.header.Set("Content-Type", type);
    req.header.Set(kSummaryPathTokenHeader, kPanelSecret);
    if (!origin.empty()) req.header.Set("Origin", origin);
    req.body = std::move(body);
    auto got = client_.Do(base::Context(), req);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? *got : net::FullResponse{};
  };
  net::MultipartWriter form;
  form.AddField("path", dir_ / "a.md");
  // The form is finished once and its body copied for each request, so the refused and the
  // accepted ones send identical bytes.
  const std::string type = form.ContentType(), body = form.Finish();
  for (const char* route : {"/parse", "/parse/stream"}) {
    SCOPED_TRACE(route);
    const net::FullResponse foreign = post(route, "https://pages.example", type, body);
    // A plain 403 on the stream route too: the guard answers before the handler has begun an event
    // stream.
    EXPECT_EQ(foreign.status, 403);
    auto j = base::ParseJSON(foreign.body);
    ASSERT_TRUE(j) << foreign.body;
    EXPECT_EQ((*j)["error"]["code"], "forbidden");
  }
  // No Origin is sent here, so it is the type that is refused: a page can post text/plain to
  // another site without a preflight, but not application/json.
  EXPECT_EQ(post("/summarize", "", "text/plain", "{}").status, 415);
  EXPECT_TRUE(scripted_->parsed.empty());
  EXPECT_EQ(post("/parse", "", type, body).status, 200);
  EXPECT_EQ(post("/parse", "brindell://app", type, body).status, 200);
  // A local page (a dev server, a notebook) passes the guard, which lets
  // local pages change state, but never has a file read by its path, even
  // if it somehow held the secret.
  const net::FullResponse local_page = post("/parse", "http://localhost:5173", type, body);
  // The 400 tells the two rules apart: the guard would have answered 403, so the request got past
  // it and was stopped by the rule for paths.
  EXPECT_EQ(local_page.status, 400) << local_page.body;
  // Only the request without an Origin and the one from the panel's own origin were parsed.
  EXPECT_EQ(scripted_->parsed.size(), 2u);
}

// With LAN access on the program puts the management rule first: a peer on
// the network reaches no summary route (they start any installed model).
TEST_F(SummaryRoutes, TheManagementRuleKeepsNetworkPeersOut) {
  // Has to be in place before ServeScripted, which passes it on to the routes.
  local_only_ = net::LoopbackOnlyMiddleware();
  ServeScripted();
  scripted_->parse = [](auto&) { return sm::DocInfo{.FileName = "a.md"}; };
  peer_ = "192.168.1.20";
  // An upload, which needs no secret, and the right secret is sent anyway: neither lets a network
  // peer in.
  EXPECT_EQ(PostForm("/parse", {}, "up.md", "# Up").status, 403);
  EXPECT_EQ(Send("POST", "/summarize", "application/json", R"({"markdown":"# A","model_name":"m"})").status, 403);
  EXPECT_TRUE(scripted_->parsed.empty());
  EXPECT_TRUE(scripted_->asked.empty());
  peer_ = "127.0.0.1";
  // The same upload from loopback passes, so the peer address alone made the difference.
  EXPECT_EQ(PostForm("/parse", {}, "up.md", "# Up").status, 200);
}

TEST_F(SummaryRoutes, ParseFailuresCarryTheirCodeAndDetail) {
  ServeScripted();
  sm::DocumentParseError coded;
  coded.Code = "document_parse_model_start_failed";
  coded.Message = "模型启动失败 <x>";
  coded.ModelName = "pp-ocr";
  coded.EngineName = "mineru";
  coded.Details = {{"reason", "PROCESS_EXITED"}};
  // The "{}" is where the inner message goes, giving "parse: 模型启动失败 <x>". Code, names and details
  // must still be found through the wrapper, as the bodies below show.
  const base::Error wrapped = base::Wrap(coded.ToError(), "parse: {}");
  scripted_->parse = [&](const sm::DocumentParseProgressFunc& progress) -> base::Result<sm::DocInfo> {
    // The check is needed because the same script also serves /parse, which passes no progress
    // function.
    if (progress) progress(sm::DocumentParseProgress{.Phase = "upload", .Percent = 5, .Message = "上传"});
    return tl::unexpected(wrapped);
  };
  const Answer whole = PostForm("/parse", {}, "a.pdf", "%PDF");
  EXPECT_EQ(whole.status, 400);
  // Compared as text to pin what a parsed comparison would miss: the key order, the escaped angle
  // brackets and the Chinese text left as it is. The code stands twice, at the top and inside
  // "error".
  EXPECT_EQ(whole.body,
            R"({"code":"document_parse_model_start_failed","error":{"code":"document_parse_model_start_failed",)"
            R"("details":{"reason":"PROCESS_EXITED"},"engine_name":"mineru","message":"parse: 模型启动失败 \u003cx\u003e",)"
            R"("model_name":"pp-ocr","type":"invalid_request_error"}})");

  const Answer streamed = PostForm("/parse/stream", {{"doc_model", "pp-ocr"}}, "a.pdf", "%PDF");
  ExpectStreamHeaders(streamed);
  ASSERT_THAT(Names(streamed), ElementsAre("progress", "error")) << "no done after an error";
  // The keys keep the order phase, percent, message here, unlike the sorted keys of the error
  // objects.
  EXPECT_EQ(streamed.events[0].raw, R"({"phase":"upload","percent":5,"message":"上传"})");
  EXPECT_EQ(streamed.events[1].raw,
            R"({"code":"document_parse_model_start_failed","details":{"reason":"PROCESS_EXITED"},)"
            R"("engine_name":"mineru","message":"parse: 模型启动失败 \u003cx\u003e","model_name":"pp-ocr",)"
            R"("type":"invalid_request_error"})");
  EXPECT_EQ(scripted_->parsed.back(), "a.pdf|%PDF|pp-ocr");

  // An error without a code of its own gets document_parse_failed, and the model, engine and
  // details keys are left out instead of being sent empty.
  scripted_->parse = [](auto&) { return base::Err("engine said no"); };
  const Answer plain = PostForm("/parse", {}, "a.pdf", "%PDF");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, R"({"code":"document_parse_failed","error":{"code":"document_parse_failed",)"
                        R"("message":"engine said no","type":"invalid_request_error"}})");

  // Every conversion slot taken for the whole wait: a 503 in the same shape.
  sm::DocumentParseError busy;
  busy.Code = std::string(sm::kDocumentParseBusy);
  busy.Message = "busy";
  // Being busy is told apart by its code alone: the type stays invalid_request_error, while the
  // status becomes 503 and Retry-After is added.
  scripted_->parse = [&](auto&) -> base::Result<sm::DocInfo> { return tl::unexpected(busy.ToError()); };
  const Answer later = PostForm("/parse", {}, "a.pdf", "%PDF");
  EXPECT_EQ(later.status, 503);
  EXPECT_EQ(later.header.Get("Retry-After"), "5");
  EXPECT_EQ(later.body, R"({"code":"document_parse_busy","error":{"code":"document_parse_busy",)"
                        R"("message":"busy","type":"invalid_request_error"}})");
}

TEST_F(SummaryRoutes, SummarizeDecodesTheFirstValueAndMapsFailures) {
  ServeScripted();
  const Answer empty = Send("POST", "/summarize", "application/json", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":{"code":"invalid_request","message":"invalid request body: EOF",)"
                        R"("type":"invalid_request_error"}})");
  // A body of nothing but white space counts as empty and gives the same EOF message, here as an
  // event.
  const Answer empty_stream = Send("POST", "/stream", "application/json", "  \n");
  ExpectStreamHeaders(empty_stream);
  ASSERT_THAT(Names(empty_stream), ElementsAre("error"));
  EXPECT_EQ(empty_stream.events[0].raw, R"({"code":"invalid_request","message":"invalid request body: EOF"})");
  const Answer mistyped = Send("POST", "/summarize", "application/json", R"({"markdown": 5})");
  EXPECT_EQ(mistyped.status, 400);
  // Only the prefix is checked, because the rest is the decoder's own wording.
  EXPECT_THAT(mistyped.json["error"].value("message", ""), ::testing::StartsWith("invalid request body: "));
  EXPECT_TRUE(scripted_->asked.empty());

  scripted_->summarize = [](auto&, auto*, const sm::SummaryRequest& req) -> base::Result<sm::SummaryResponse> {
    if (req.Markdown == "fail") return base::Err("no model can summarise");
    return sm::SummaryResponse{.OneLiner = "一句 & <b>", .ModelName = req.ModelName};
  };
  // One request holds several tolerances: white space before the value, keys in another case, an
  // unknown key, and text after the first value, which is ignored.
  const Answer ok = Send("POST", "/summarize", "application/json",
                         R"( {"MARKDOWN":"# 文档","Style":"study","length":"brief","focus":"f","model_name":"m","language":"en","x":1} trailing)");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Lists that were not set are written as [] and not null, and "&", "<" and ">" are escaped. The
  // style is empty because the script leaves it so; the requested "study" is not filled in for it.
  EXPECT_EQ(ok.body, R"({"one_liner":"一句 \u0026 \u003cb\u003e","tldr":[],"detailed":[],"outline":[],"keywords":[],)"
                     R"("citations":[],"model_name":"m","style":"","elapsed_ms":0})");
  ASSERT_EQ(scripted_->asked.size(), 1u);
  // Refers into the recorded list, so it is good only until the next request, whose push_back may
  // move the elements.
  const sm::SummaryRequest& asked = scripted_->asked[0];
  EXPECT_EQ(asked.Markdown + "|" + asked.Style + "|" + asked.Length + "|" + asked.Focus + "|" + asked.ModelName + "|" +
                asked.Language,
            "# 文档|study|brief|f|m|en");

  // A failure of the service itself is a 500 with type server_error, in contrast to the 400 for a
  // body that cannot be decoded.
  const Answer failed = Send("POST", "/summarize", "application/json", R"({"markdown":"fail"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":{"code":"summary_failed","message":"no model can summarise","type":"server_error"}})");
}

// Which model a summary naming none would use, before anything is sent; with
// nothing local the refusal is the client's to fix, on every road.
TEST_F(SummaryRoutes, TheAutomaticModelIsToldBeforehandAndNoLocalModelIsA409) {
  ServeScripted();
  scripted_->automatic = [] { return runtime::LocalModelChoice{.Name = "tiny-llama", .Running = true}; };
  const Answer chosen = Send("GET", "/model");
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.body, R"({"automatic":true,"local":true,"model_name":"tiny-llama","running":true})");

  // The code, not the text, is what should lead to the 409, so it is set on the error itself.
  const base::Error none("no local model is running or installed", runtime::kNoLocalModelCode);
  scripted_->automatic = [none]() -> base::Result<runtime::LocalModelChoice> { return base::Err(none); };
  // Wrapped once more, as a service passing the error up would do; the routes must find the code
  // beneath the added message.
  scripted_->summarize = [none](auto&, auto*, auto&) -> base::Result<sm::SummaryResponse> {
    return base::Err(base::Wrap(none, "failed to choose the model: {}"));
  };
  const Answer refused = Send("GET", "/model");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json["error"].value("code", ""), "no_local_model") << refused.body;
  const Answer summary = Send("POST", "/summarize", "application/json", R"({"markdown":"# doc"})");
  EXPECT_EQ(summary.status, 409);
  EXPECT_EQ(summary.json["error"].value("code", ""), "no_local_model") << summary.body;
  const Answer stream = Send("POST", "/stream", "application/json", R"({"markdown":"# doc"})");
  ASSERT_THAT(Names(stream), ElementsAre("error"));
  EXPECT_EQ(stream.events[0].data.value("code", ""), "no_local_model") << stream.body;
  // The inner text must survive the wrapping so that the client is told the cause and not only
  // that choosing failed.
  EXPECT_NE(stream.events[0].data.value("message", "").find("no local model"), std::string::npos) << stream.body;
}

// Stage calls answered at once from fixed objects; "detailed-1" always fails.
class FixedStages final : public sm::SummaryStageCaller {
 public:
  base::Result<sm::CallMetrics> GenerateJSON(const base::Context&, const sm::SummaryJSONRequest&,
                                             sm::outlineResult& out) override {
    from_json(base::Json::parse(R"({"one_liner":"一句","tldr":["要点"],"outline":[{"title":"甲"},{"title":"乙"}]})"),
              out);
    return sm::CallMetrics{};
  }
  base::Result<sm::CallMetrics> GenerateJSON(const base::Context&, const sm::SummaryJSONRequest& req,
                                             sm::sectionResult& out) override {
    // A failed section does not end the run: it shows up in the stream as a step_data event whose
    // partial holds the error and index 1.
    if (req.Stage == "detailed-1") return base::Err("section failed");
    from_json(base::Json::parse(R"({"heading":"甲","body":"甲文","citations":[{"page":2,"snippet":"原"}]})"), out);
    return sm::CallMetrics{};
  }
  base::Result<sm::CallMetrics> GenerateJSON(const base::Context&, const sm::SummaryJSONRequest&,
                                             sm::keywordsResult&) override {
    // Makes the pipeline take its fallback: the stream reports step_error with "fallback": true
    // and still goes on to final.
    return base::Err("keywords failed");
  }
};

TEST_F(SummaryRoutes, StreamWritesThePipelineStepsAndOneFinalAndDone) {
  ServeScripted();
  sm::SummaryService pipeline_service("", nullptr, nullptr, nullptr, nullptr, sm::PipelineConfig{1, 1});
  auto stages = std::make_shared<FixedStages>();
  // Joins the real pipeline to the scripted service, so the events come from real pipeline code
  // and only the stage calls are fixed. The captured locals outlive the run because Send waits for
  // the end of the stream.
  scripted_->summarize = [&](const base::Context& ctx, sm::ProgressEmitter* emitter, const sm::SummaryRequest& req) {
    return pipeline_service.RunPipeline(ctx, stages, emitter, {1, 1}, req);
  };
  const Answer run = Send("POST", "/stream", "application/json", R"({"markdown":"# 文档\n甲乙","model_name":"tiny"})");
  ExpectStreamHeaders(run);
  // Four steps start: the outline, the sections with one step_data, the keywords ending in
  // step_error, and one more. Three end in step_done, which gives eleven events with final and
  // done.
  EXPECT_THAT(Names(run), ElementsAre("step_start", "step_done", "step_start", "step_data", "step_done", "step_start",
                                      "step_error", "step_start", "step_done", "final", "done"))
      << run.body;
  // Asserted before the indexing below; events 3 and 6 are the step_data and the step_error.
  ASSERT_EQ(run.events.size(), 11u);
  EXPECT_TRUE(run.body.starts_with("event: step_start\ndata: {\"status\":\"running\",\"step\":\"outline\"}\n\n"))
      << run.body;
  EXPECT_EQ(run.events[3].raw, R"({"partial":{"error":"section failed","index":1},"step":"detailed"})");
  EXPECT_EQ(run.events[6].raw, R"({"error":"keywords failed","fallback":true,"step":"keywords"})");
  EXPECT_EQ(run.events[9].data["one_liner"], "一句");
  EXPECT_EQ(run.events[10].raw, "{}");

  // A run that fails before its first step: one error, no done.
  const Answer blank = Send("POST", "/stream", "application/json", R"({"markdown":"  ","model_name":"tiny"})");
  ASSERT_THAT(Names(blank), ElementsAre("error"));
  EXPECT_EQ(blank.events[0].data["code"], "summary_failed");

  // The single call closes the stream itself; the handler adds nothing.
  scripted_->summarize = [](auto&, sm::ProgressEmitter* emitter, auto&) {
    sm::SummaryResponse r{.OneLiner = "单次"};
    emitter->EmitFinal(r);
    emitter->EmitDone();
    return r;
  };
  EXPECT_THAT(Names(Send("POST", "/stream", "application/json", R"({"markdown":"x"})")), ElementsAre("final", "done"));
  // A service that wrote nothing: the handler closes the stream.
  scripted_->summarize = [](auto&, auto*, auto&) { return sm::SummaryResponse{.OneLiner = "静默"}; };
  const Answer quiet = Send("POST", "/stream", "application/json", R"({"markdown":"x"})");
  ASSERT_THAT(Names(quiet), ElementsAre("final", "done"));
  EXPECT_EQ(quiet.events[0].data["one_liner"], "静默");
}

TEST_F(SummaryRoutes, AQuietStreamIsPingedUntilTheHandlerEnds) {
  ServeScripted();
  // Short enough for several pings to go out while the scripted call waits.
  api_->SetPingInterval(20ms);
  scripted_->summarize = [this](const base::Context&, sm::ProgressEmitter* emitter, auto&) {
    // A long model call: nothing but pings until two have gone out.
    EXPECT_TRUE(testkit::Eventually([&] { return writes_.load() >= 2; }, 30s));
    sm::SummaryResponse r;
    emitter->EmitFinal(r);
    emitter->EmitDone();
    return r;
  };
  const Answer run = Send("POST", "/stream", "application/json", R"({"markdown":"x"})");
  const std::vector<std::string> names = Names(run);
  // Two pings, final and done are the least there can be; a slow machine may add more pings
  // between them.
  ASSERT_GE(names.size(), 4u) << run.body;
  EXPECT_EQ(names[0], "ping");
  EXPECT_EQ(names[1], "ping");
  EXPECT_THAT(std::vector<std::string>(names.end() - 2, names.end()), ElementsAre("final", "done"));
  EXPECT_EQ(run.events.front().raw, "{}");
  EXPECT_EQ(late_writes_.load(), 0) << "the ping task ended with the handler";
}

TEST_F(SummaryRoutes, AClientThatLeavesGetsNoMoreWritesAndItsWorkEnds) {
  ServeScripted();
  // Atomic because a server thread sets it and the test thread reads it. It is captured by
  // reference, so the test waits for the handler before it ends.
  std::atomic<bool> work_ended{false};
  scripted_->summarize = [&](const base::Context& ctx, sm::ProgressEmitter* emitter, auto&) {
    emitter->EmitStepStart("outline");
    // Stands for a model call: it ends with the request.
    ctx.WaitFor(60s);
    work_ended = ctx.Done();
    // These calls come after the client has gone. The script makes them on purpose: none may reach
    // the writer, or late_writes_ would rise.
    emitter->EmitStepDone("outline", base::OrderedJson::object());
    sm::SummaryResponse r;
    emitter->EmitFinal(r);
    emitter->EmitDone();
    return r;
  };
  net::ClientRequest req{"POST", base_ + "/stream"};
  req.header.Set("Content-Type", "application/json");
  req.body = R"({"markdown":"x"})";
  std::string seen;
  auto st = client_.Stream(base::Context(), req, [&](std::string_view data) -> base::Status {
    seen.append(data);
    // A chunk may end in the middle of an event, so the data is collected until a blank line
    // closes the first one. Returning an error then makes the client drop the connection.
    if (seen.find("\n\n") != std::string::npos) return base::Err("leaving");
    return base::Ok();
  });
  EXPECT_FALSE(st);
  EXPECT_TRUE(seen.starts_with("event: step_start\n")) << seen;
  // The client is back before the server has noticed that it left. Only when the handler has
  // returned are work_ended and late_writes_ final, and the captured locals no longer in use.
  ASSERT_TRUE(testkit::Eventually([&] { return handled_.load() == 1; }, 60s)) << "the handler never returned";
  EXPECT_TRUE(work_ended.load()) << "the service's call saw the request end";
  EXPECT_EQ(late_writes_.load(), 0);
}

}  // namespace
}  // namespace brindell::api
