// The benchmark routes over a scripted service (paging, validation, the
// error mapping, downloads) and over the real benchmark service (the one
// active run answered as a conflict).
#include "api/benchmark_api.h"

#include "base/file.h"
#include "service/modelbenchmark/inference.h"
#include "service/modelbenchmark/service.h"
#include "service/modelbenchmark/store.h"
#include "testing/common/wait.h"
#include "testing/http/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

namespace brindell::api {
namespace {

namespace mb = service::modelbenchmark;
namespace fs = std::filesystem;

// A guard that refuses nothing: it ignores the refusal writer it is given and returns a middleware
// that goes straight on to the next handler, so the tests below see the routes' own answers.
net::RouteGuard PassThrough() {
  return [](net::RefusalWriter) -> net::Middleware {
    return [](net::ResponseWriter& w, net::Request& r, const net::Handler& next) { next(w, r); };
  };
}

// One recorded response. `body` keeps its default value when the response is not JSON, as with a
// download or a 204, so tests of those look at `raw`.
struct Answer {
  int status = 0;
  base::Json body;
  std::string raw;
  net::Header headers;
};

// Runs one request through the router in this process, with no socket, and reads the recorder once
// ServeHTTP has returned. The target is written as in a request line, so spaces and plus signs in
// it must be percent-encoded.
Answer Call(const net::Router& router, std::string_view method, std::string_view target, std::string body = "") {
  testkit::ResponseRecorder w;
  net::Request r = testkit::NewRequest(method, target, std::move(body));
  router.ServeHTTP(w, r);
  Answer a;
  a.status = w.StatusCode();
  a.raw = w.body;
  a.headers = w.headers;
  if (auto j = base::ParseJSON(w.body)) a.body = *j;
  return a;
}

mb::RunListItem Item(std::string id, std::string status) {
  mb::RunListItem i;
  i.ID = std::move(id);
  i.Status = std::move(status);
  return i;
}

// Answers what the test sets and remembers what it was asked.
class ScriptedService : public BenchmarkService {
 public:
  // The scripted results start out as successes; a test replaces only the one it is about.
  base::Result<std::vector<mb::RunListItem>> list = std::vector<mb::RunListItem>{};
  // Shared by GetRun and StartRunConfig, so setting it scripts both.
  base::Result<mb::RunRecord> run = mb::RunRecord{};
  base::Status cancel = base::Ok();
  base::Status del = base::Ok();
  base::Result<mb::ExportPayload> exported = mb::ExportPayload{"# report\n", "a,b\n1,2\n"};
  // One entry per call, the verb and then the id exactly as received. It shows the order of calls,
  // and an empty list proves that a request was refused before it reached the service.
  std::vector<std::string> calls;
  mb::RunConfig started;

  base::Status CancelRun(const base::Context&, const std::string& id) override {
    calls.push_back("cancel " + id);
    return cancel;
  }
  base::Status DeleteRun(const base::Context&, const std::string& id) override {
    calls.push_back("delete " + id);
    return del;
  }
  base::Result<mb::ExportPayload> ExportRun(const base::Context&, const std::string& id) override {
    calls.push_back("export " + id);
    return exported;
  }
  base::Result<mb::RunRecord> GetRun(const base::Context&, const std::string& id) override {
    calls.push_back("get " + id);
    return run;
  }
  base::Result<std::vector<mb::RunListItem>> ListRuns(const base::Context&) override {
    calls.push_back("list");
    return list;
  }
  base::Result<mb::RunRecord> StartRunConfig(const base::Context&, const mb::RunConfig& config) override {
    calls.push_back("start");
    started = config;
    return run;
  }
};

class BenchmarkRoutes : public ::testing::Test {
 protected:
  // Members are built in declaration order: the service first, then the API that holds it, then
  // the router. They are destroyed in reverse, so the router, whose routes refer to api_, goes
  // before it.
  BenchmarkRoutes() : service_(std::make_shared<ScriptedService>()), api_(service_) {
    api_.SetupRoutes(router_, PassThrough());
  }
  // Needs an answer that has a "data" array, since indexing a const JSON object by a missing key
  // is undefined; callers check for status 200 first.
  std::vector<std::string> Ids(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& item : a.body["data"]) out.push_back(item["id"]);
    return out;
  }

  std::shared_ptr<ScriptedService> service_;
  BenchmarkAPI api_;
  net::Router router_;
};

TEST_F(BenchmarkRoutes, ListPagesAndFilters) {
  std::vector<mb::RunListItem> items;
  // Every third run fails, r0, r3 and so on up to r57, which makes 20 failed and 40 succeeded.
  // Filtering by "failed" at offset 1 therefore skips r0 and starts at r3.
  for (int i = 0; i < 60; ++i) items.push_back(Item("r" + std::to_string(i), i % 3 == 0 ? "failed" : "succeeded"));
  service_->list = items;

  struct Case {
    std::string query;
    std::vector<std::string> ids;  // empty: checked by count only
    std::size_t count;
    // `total` counts the runs after the status filter but before paging. `limit` and `offset` are
    // the values applied, not those sent: offset 100 over 60 runs comes back as 60 with an empty
    // page.
    std::int64_t total, limit, offset;
  } cases[] = {
      {"", {}, 50, 60, 50, 0},
      {"?limit=200", {}, 60, 60, 200, 0},
      {"?limit=0", {}, 0, 60, 0, 0},
      {"?limit=2&offset=58", {"r58", "r59"}, 2, 60, 2, 58},
      {"?offset=100", {}, 0, 60, 50, 60},
      {"?limit=%2B3&offset=%2B1", {"r1", "r2", "r3"}, 3, 60, 3, 1},
      {"?status=%20failed%20&limit=2&offset=1", {"r3", "r6"}, 2, 20, 2, 1},
      {"?limit=&offset=%20", {}, 50, 60, 50, 0},
  };
  // "%2B" stands for a plus sign, so "%2B3" arrives as "+3" and is read as 3. A blank parameter,
  // whether empty or a lone space, gives the default, and the status is trimmed before it is
  // compared.
  for (const auto& c : cases) {
    Answer a = Call(router_, "GET", "/api/benchmarks" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.raw;
    EXPECT_EQ(a.body["data"].size(), c.count) << c.query;
    // The size check alone would let a null through, because null also has size 0; an empty page
    // has to be an empty array.
    EXPECT_TRUE(a.body["data"].is_array()) << c.query;
    if (!c.ids.empty()) {
      EXPECT_EQ(Ids(a), c.ids) << c.query;
    }
    EXPECT_EQ(a.body["total"], c.total) << c.query;
    EXPECT_EQ(a.body["limit"], c.limit) << c.query;
    EXPECT_EQ(a.body["offset"], c.offset) << c.query;
  }
  Answer first = Call(router_, "GET", "/api/benchmarks?limit=1");
  // Compared as raw text, because comparing parsed objects says nothing about the order of their
  // fields.
  EXPECT_EQ(first.raw.substr(0, 17), R"({"data":[{"id":"r)");  // fields in their declared order
}

// Numbers, unlike the status, are not trimmed: "%205%20" is " 5 " and is refused. The twenty nines
// do not fit in 64 bits and get the message for a malformed number, not the one for exceeding 200.
// Status names are case-sensitive, so "Failed" is unknown.
TEST_F(BenchmarkRoutes, ListRefusesBadParameters) {
  struct Case {
    std::string query;
    std::string message;
  } cases[] = {
      {"?limit=201", "invalid limit: must be <= 200"},
      {"?limit=-1", "invalid limit: must be a non-negative integer"},
      {"?limit=abc", "invalid limit: must be a non-negative integer"},
      {"?limit=%205%20", "invalid limit: must be a non-negative integer"},
      {"?limit=1.5", "invalid limit: must be a non-negative integer"},
      {"?limit=99999999999999999999", "invalid limit: must be a non-negative integer"},
      {"?offset=-3", "invalid offset: must be a non-negative integer"},
      {"?offset=%2B-0", "invalid offset: must be a non-negative integer"},
      {"?status=done", "invalid benchmark status: done"},
      {"?status=Failed", "invalid benchmark status: Failed"},
  };
  for (const auto& c : cases) {
    Answer a = Call(router_, "GET", "/api/benchmarks" + c.query);
    EXPECT_EQ(a.status, 400) << c.query;
    // The whole body is compared, so an unexpected extra member such as "run_id" would fail here
    // too.
    EXPECT_EQ(a.body, (base::Json{{"error", {{"code", "invalid_request"}, {"message", c.message}}}})) << c.query;
  }
  // Parameters are checked before the service is asked for the runs.
  EXPECT_TRUE(service_->calls.empty());
  EXPECT_EQ(*benchmarkListQueryInt("1000", 0, 0), 1000);  // no maximum for the offset
}

// Each known kind of error is built with its sentinel as the cause, and the two conflicts also
// carry a detail object holding the id of the active run, which the answer must give as "run_id".
// An error without a known cause becomes a 500.
TEST_F(BenchmarkRoutes, ServiceErrorsMapToStatusCodeAndRunID) {
  auto conflict = base::Error("an active benchmark run already exists: r1")
                      .WithCause(mb::ErrActiveRunExists())
                      .WithDetail(std::make_shared<mb::ActiveRunConflictError>("r1"));
  auto active = base::Error("benchmark run is active: r2")
                    .WithCause(mb::ErrRunIsActive())
                    .WithDetail(std::make_shared<mb::RunActiveError>("r2"));
  // The first case is wrapped once more, so the cause and the detail must still be found beneath
  // the wrapper, while the message expected is that of the outermost error.
  struct Case {
    base::Error err;
    int status;
    std::string code;
    std::string run_id;
  } cases[] = {
      {base::Wrap(conflict, "start: {}"), 409, "benchmark_active", "r1"},
      {active, 409, "benchmark_active", "r2"},
      {base::Error("invalid benchmark run config: user prompt is required").WithCause(mb::ErrInvalidRunConfig()), 400,
       "invalid_request", ""},
      {mb::runNotFound("nope"), 404, "benchmark_not_found", ""},
      {base::Error("disk full"), 500, "internal_error", ""},
  };
  for (const auto& c : cases) {
    // GET reads `run` and DELETE reads `del`, so both are set to the same error to show that the
    // two routes map it alike.
    service_->run = tl::unexpected(c.err);
    service_->del = tl::unexpected(c.err);
    for (auto [method, target] : {std::pair{"GET", "/api/benchmarks/x"}, std::pair{"DELETE", "/api/benchmarks/x"}}) {
      Answer a = Call(router_, method, target);
      EXPECT_EQ(a.status, c.status) << c.err.message();
      base::Json want = {{"code", c.code}, {"message", c.err.message()}};
      // Without an active run to name, the member is left out altogether, not sent as an empty
      // string.
      if (!c.run_id.empty()) want["run_id"] = c.run_id;
      EXPECT_EQ(a.body, (base::Json{{"error", want}})) << c.err.message();
    }
  }
  service_->list = tl::unexpected(base::Error("store unreadable"));
  Answer a = Call(router_, "GET", "/api/benchmarks");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"]["code"], "internal_error");
}

TEST_F(BenchmarkRoutes, StartDecodesTheConfigAndPointsAtTheNewRun) {
  mb::RunRecord queued;
  queued.ID = "6f1c";
  queued.Status = "queued";
  service_->run = queued;
  Answer ok = Call(router_, "POST", "/api/benchmarks",
                   R"({"model_name":"m","variants":["cpu"],"context_sizes":[4096],"request":{"user_prompt":"Hi"}})");
  ASSERT_EQ(ok.status, 202) << ok.raw;
  // The location is the collection path followed by the id of the record the service returned.
  EXPECT_EQ(ok.headers.Get("Location"), "/api/benchmarks/6f1c");
  EXPECT_EQ(ok.body["id"], "6f1c");
  EXPECT_EQ(ok.body["status"], "queued");
  EXPECT_EQ(service_->started.ModelName, "m");
  EXPECT_EQ(service_->started.ContextSizes, std::vector<std::int64_t>{4096});
  EXPECT_EQ(service_->started.Request.UserPrompt, "Hi");

  service_->calls.clear();
  // An empty body, cut-off JSON, a field of the wrong type and an array in place of the object all
  // fail while decoding, so no start is recorded.
  for (const char* body : {"", "{", R"({"model_name": 5})", "[1]"}) {
    Answer bad = Call(router_, "POST", "/api/benchmarks", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body["error"]["code"], "invalid_request") << body;
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test; the rest of the message is the parser's own and is not fixed here.
    EXPECT_EQ(bad.body["error"]["message"].get<std::string>().rfind("invalid JSON body: ", 0), 0u) << bad.raw;
  }
  EXPECT_TRUE(service_->calls.empty());
}

TEST_F(BenchmarkRoutes, CancelAnswersTheRunAsReadAfterwardsAndDeleteHasNoBody) {
  mb::RunRecord canceled;
  canceled.ID = "r1";
  canceled.Status = "canceled";
  service_->run = canceled;
  Answer c = Call(router_, "POST", "/api/benchmarks/%20r1/cancel");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body["status"], "canceled");
  // "%20r1" decodes to " r1", which after the verb's own space gives two spaces. The cancel comes
  // before the read, so the answer shows the state the cancel left.
  EXPECT_EQ(service_->calls, (std::vector<std::string>{"cancel  r1", "get  r1"}));  // ids go on untrimmed

  // `run` still holds a good record, so the 404 can come only from the failed cancel, and the list
  // of calls shows that no read follows it.
  service_->cancel = tl::unexpected(mb::runNotFound("r9"));
  service_->calls.clear();
  EXPECT_EQ(Call(router_, "POST", "/api/benchmarks/r9/cancel").status, 404);
  EXPECT_EQ(service_->calls, std::vector<std::string>{"cancel r9"});

  Answer d = Call(router_, "DELETE", "/api/benchmarks/r1");
  EXPECT_EQ(d.status, 204);
  EXPECT_TRUE(d.raw.empty());
}

// A missing format means markdown, but one that is present and empty is refused. A given format is
// trimmed and compared without regard to case. The id "run 1" appears in the file name as "run_1".
TEST_F(BenchmarkRoutes, ExportGivesADownloadInTheAskedFormat) {
  struct Case {
    std::string query;
    int status;
    std::string type, disposition, body;
  } cases[] = {
      {"", 200, "text/markdown; charset=utf-8", R"(attachment; filename="brindell-benchmark-run_1.md")", "# report\n"},
      {"?format=markdown", 200, "text/markdown; charset=utf-8",
       R"(attachment; filename="brindell-benchmark-run_1.md")", "# report\n"},
      {"?format=%20CSV%20", 200, "text/csv; charset=utf-8", R"(attachment; filename="brindell-benchmark-run_1.csv")",
       "a,b\n1,2\n"},
      {"?format=", 400, "", "", ""},
      {"?format=pdf", 400, "", "", ""},
  };
  for (const auto& c : cases) {
    service_->calls.clear();
    Answer a = Call(router_, "GET", "/api/benchmarks/run%201/export" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(a.body["error"]["message"], "format must be markdown or csv");
      // The format is checked first, so no report is made for a request that will be refused.
      EXPECT_TRUE(service_->calls.empty()) << c.query;
      continue;
    }
    EXPECT_EQ(a.headers.Get("Content-Type"), c.type) << c.query;
    EXPECT_EQ(a.headers.Get("Content-Disposition"), c.disposition) << c.query;
    EXPECT_EQ(a.raw, c.body) << c.query;
  }
  service_->exported = tl::unexpected(mb::runNotFound("gone"));
  EXPECT_EQ(Call(router_, "GET", "/api/benchmarks/gone/export").status, 404);
}

// Letters and digits are meant in the Unicode sense, so Chinese characters and an Arabic-Indic
// digit stay. Quotes, semicolons and slashes would upset a quoted header value or a path and
// become "_", as does a byte that is not valid UTF-8. The trailing "\r\n" is trimmed away, so it
// leaves no mark.
TEST(SafeBenchmarkDownloadName, KeepsLettersDigitsAndThreeMarks) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"", "run"},
      {"  \t ", "run"},
      {" 6f1c-a.b_c ", "6f1c-a.b_c"},
      {"a/b c", "a_b_c"},
      {"../etc/passwd", ".._etc_passwd"},
      {"模型-٣", "模型-٣"},
      {"x\"y;z\r\n", "x_y_z"},
      {"a\xff" "b", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeBenchmarkDownloadName(c.id), c.want) << c.id;
}

// An Inference that refuses everything: the runs here never reach the runner.
class NoInference : public mb::Inference {
 public:
  base::Result<runtime::ModelInfo> GetModelInfo(const std::string&) override { return base::Err("no models"); }
  base::Result<runtime::RuntimeInfo> GetRuntimeFullInfo(const std::string&) override { return base::Err("none"); }
  base::Status InstallRuntimeVariant(const base::Context&, const std::string&, const std::string&,
                                     runtime::InstallCallback) override {
    return base::Err("none");
  }
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context&, const std::string&,
                                                      runtime::ModelStartOptions&) override {
    return base::Err("none");
  }
  base::Status StopModel(const std::string&) override { return base::Err("none"); }
  std::optional<runtime::ModelRuntimeInfo> RunningInstance(const std::string&) override { return std::nullopt; }
  base::Result<runtime::ModelRuntimeInfo> Relaunch(const base::Context&, const std::string&,
                                                   const runtime::ModelRuntimeInfo&) override {
    return base::Err("none");
  }
  std::string LlamaCppLogPath() override { return {}; }
  std::string DetectVendor() override { return "cpu"; }
  base::Json KeptLaunchOptions(const std::string&) override { return base::Json(); }
};

// The real service and store run here with only the execution step replaced. That step blocks
// until the test releases it, which keeps one run active for as long as the conflict checks need.
TEST(BenchmarkRoutesOverTheService, OneActiveRunAtATime) {
  // The process id keeps test processes running side by side out of each other's store; anything
  // left under the same name is removed first.
  const fs::path dir = fs::temp_directory_path() / ("brindell-benchapi-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    // The service lives in an inner scope so that the test's hold on it and its store ends before
    // the directory is deleted.
    auto service = std::make_shared<mb::Service>(std::make_shared<NoInference>(),
                                                 std::make_shared<mb::Store>(dir.string()));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running{false};
    service->SetExecuteRunFn([&](const base::Context&, const mb::RunRecord& r) {
      running = true;
      // The wait has an upper bound so that a run which is never released still ends.
      released.wait_for(std::chrono::seconds(60));
      mb::RunRecord out = r;
      out.Status = "succeeded";
      out.FinishedAt = base::Time::Now();
      return mb::ExecuteOutcome{out, base::Ok()};
    });
    BenchmarkAPI api(BenchmarkServiceOf(service));
    net::Router router;
    api.SetupRoutes(router, PassThrough());
    const std::string config =
        R"({"model_name":"m","variants":["cpu"],"context_sizes":[2048],"request":{"user_prompt":"Hi"}})";

    Answer first = Call(router, "POST", "/api/benchmarks", config);
    ASSERT_EQ(first.status, 202) << first.raw;
    const std::string id = first.body["id"];
    // The 202 says only that the run is queued. Waiting for the executor to start makes sure the
    // run is active, and listed as "running", in the checks that follow.
    ASSERT_TRUE(testkit::Eventually([&] { return running.load(); }));

    Answer second = Call(router, "POST", "/api/benchmarks", config);
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body["error"]["code"], "benchmark_active");
    EXPECT_EQ(second.body["error"]["run_id"], id);
    Answer del = Call(router, "DELETE", "/api/benchmarks/" + id);
    EXPECT_EQ(del.status, 409);
    EXPECT_EQ(del.body["error"]["run_id"], id);
    // This config lacks variants, context sizes and a prompt. It gets 400 although a run is
    // active, so validation comes before the check for an active run.
    Answer invalid = Call(router, "POST", "/api/benchmarks", R"({"model_name":"m"})");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.body["error"]["code"], "invalid_request");
    Answer listed = Call(router, "GET", "/api/benchmarks?status=running");
    // The two refused starts left no further running record behind.
    EXPECT_EQ(listed.body["total"], 1);

    release.set_value();
    // Without this wait the next read could still find the run unfinished.
    service->Wait();
    Answer done = Call(router, "GET", "/api/benchmarks/" + id);
    EXPECT_EQ(done.body["status"], "succeeded");
    Answer exported = Call(router, "GET", "/api/benchmarks/" + id + "/export?format=csv");
    EXPECT_EQ(exported.status, 200);
    // The generated id passes through the file name unchanged, so it must hold only characters
    // that safeBenchmarkDownloadName keeps.
    EXPECT_EQ(exported.headers.Get("Content-Disposition"), "attachment; filename=\"brindell-benchmark-" + id + ".csv\"");
    EXPECT_FALSE(exported.raw.empty());
    EXPECT_EQ(Call(router, "DELETE", "/api/benchmarks/" + id).status, 204);
    Answer gone = Call(router, "GET", "/api/benchmarks/" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body["error"]["code"], "benchmark_not_found");
    // "run_id" belongs to the conflict answers alone; a missing run does not repeat its id there.
    EXPECT_FALSE(gone.body["error"].contains("run_id"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindell::api
