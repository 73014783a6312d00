/*
 * Runs the browser-server driver against a fake HTTP server on the local machine and compares what
 * arrives there with what the protocol expects. One test walks the route table, and others cover
 * refused names, the profile list, failed exchanges and the two argument helpers. The driver is
 * built from the fake's URL, so the fake must exist first. Request checks read the fake's record
 * after the call that produced it.
 */
#include "service/work/browser/server_driver.h"

#include "base/sync/context.h"
#include "testing/common/port.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brindell::service::work::browser {
namespace {

using base::Json;

// Shaped like a tool result with one text item. Call hands replies on unchanged, so the route test
// can compare its result with this whole value.
const Json kTextReply = {{"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}};

// A browser server that answers every route with kTextReply and records what it got.
class RecordingServer {
 public:
  // Covers the three methods that the driver uses, with a wildcard path. A wrong route therefore
  // still gets a reply, and shows up in the comparison of method and path.
  RecordingServer() {
    for (const char* method : {"GET", "POST", "DELETE"}) fake.RespondJSON(method, "/*rest", 200, kTextReply);
  }
  // Needs at least one recorded request, since back() on an empty list is undefined. It returns a
  // copy, which later requests do not change.
  testkit::RecordedRequest Last() const { return fake.Requests().back(); }
  testkit::FakeServer fake;
};

// The first two fields go into Call; the rest is what the server should receive.
struct RouteCase {
  std::string tool;
  Json args;
  std::string method;
  std::string path;
  // Compared in its escaped form, with keys in sorted order.
  std::string query;  // GET and DELETE
  // Left null in the GET and DELETE rows, where the test expects an empty body instead.
  Json body;          // other methods
};

// Sends every row through one driver, whose token and profile are given with outer spaces. The
// expected "Bearer tok" and "work" show that both are trimmed.
TEST(ServerDriverTest, RouteTable) {
  RecordingServer server;
  // Two trailing slashes: every request still has one slash before its path.
  serverProfileDriver d(server.fake.URL("//"), " tok ", " work ");
  // Builds the body expected for "/act": the profile stays outside and the kind and arguments go
  // inside "request".
  auto act = [](Json request) { return Json{{"profile", "work"}, {"request", std::move(request)}}; };
  // The browser_cookies row covers the query rules in one go: " a.test " is trimmed, 1e6 becomes
  // 1e+06 and is escaped to 1e%2B06, the blank and null entries vanish, and the profile is sorted
  // in among the arguments. The browser_tabs rows show how an index is read: 2.9 selects tab-2, a
  // missing one selects tab-0, and closing with 0 or no index becomes an act instead of a DELETE.
  std::vector<RouteCase> cases{
      {"browser_tabs", {{"action", "list"}}, "GET", "/tabs", "profile=work", nullptr},
      {"browser_tabs", {{"action", "create"}, {"url", " https://a.test/ "}}, "POST", "/tabs/open", "",
       {{"profile", "work"}, {"url", "https://a.test/"}}},
      {"browser_tabs", {{"action", "create"}, {"url", 5}}, "POST", "/tabs/open", "", {{"profile", "work"}, {"url", ""}}},
      {"browser_tabs", {{"action", "select"}, {"index", 3}}, "POST", "/tabs/focus", "",
       {{"profile", "work"}, {"targetId", "tab-3"}}},
      {"browser_tabs", {{"action", "select"}}, "POST", "/tabs/focus", "", {{"profile", "work"}, {"targetId", "tab-0"}}},
      {"browser_tabs", {{"action", "select"}, {"index", 2.9}}, "POST", "/tabs/focus", "",
       {{"profile", "work"}, {"targetId", "tab-2"}}},
      {"browser_tabs", {{"action", "close"}, {"index", 2}}, "DELETE", "/tabs/tab-2", "profile=work", nullptr},
      {"browser_tabs", {{"action", "close"}, {"index", 0}}, "POST", "/act", "", act({{"kind", "close"}})},
      {"browser_tabs", {{"action", "close"}}, "POST", "/act", "", act({{"kind", "close"}})},
      {"browser_navigate", {{"url", "https://a.test/"}}, "POST", "/navigate", "",
       {{"profile", "work"}, {"url", "https://a.test/"}}},
      {"browser_snapshot", {{"limit", 5}}, "POST", "/snapshot", "", {{"profile", "work"}, {"limit", 5}}},
      {"browser_take_screenshot", Json::object(), "POST", "/screenshot", "", {{"profile", "work"}}},
      {"browser_pdf_save", Json::object(), "POST", "/pdf", "", {{"profile", "work"}}},
      {"browser_console_messages", {{"level", "error"}}, "POST", "/console", "", {{"profile", "work"}, {"level", "error"}}},
      {"browser_cookies",
       {{"domain", " a.test "}, {"n", 3}, {"big", 1e6}, {"f", 2.5}, {"blank", "  "}, {"none", nullptr}, {"b", true}},
       "GET", "/cookies", "b=true&big=1e%2B06&domain=a.test&f=2.5&n=3&profile=work", nullptr},
      {"browser_cookies_set", {{"cookie", {{"name", "c"}}}}, "POST", "/cookies/set", "",
       {{"profile", "work"}, {"cookie", {{"name", "c"}}}}},
      {"browser_cookies_clear", Json::object(), "POST", "/cookies/clear", "", {{"profile", "work"}}},
      {"browser_storage_get", {{"kind", " session "}, {"key", "k"}}, "GET", "/storage/session",
       "key=k&kind=session&profile=work", nullptr},
      {"browser_storage_get", Json::object(), "GET", "/storage/local", "profile=work", nullptr},
      {"browser_storage_set", {{"kind", "local"}}, "POST", "/storage/local/set", "", {{"profile", "work"}, {"kind", "local"}}},
      {"browser_storage_set", {{"kind", "session"}}, "POST", "/storage/session/set", "",
       {{"profile", "work"}, {"kind", "session"}}},
      {"browser_storage_clear", {{"kind", "Session"}}, "POST", "/storage/local/clear", "",
       {{"profile", "work"}, {"kind", "Session"}}},
      {"browser_storage_clear", {{"kind", "session"}}, "POST", "/storage/session/clear", "",
       {{"profile", "work"}, {"kind", "session"}}},
      {"browser_download", {{"path", "a.zip"}}, "POST", "/download", "", {{"profile", "work"}, {"path", "a.zip"}}},
      {"browser_wait_download", Json::object(), "POST", "/wait/download", "", {{"profile", "work"}}},
      {"browser_file_upload", {{"paths", {"a"}}}, "POST", "/upload", "", {{"profile", "work"}, {"paths", {"a"}}}},
      {"browser_handle_dialog", {{"accept", true}}, "POST", "/dialog", "", {{"profile", "work"}, {"accept", true}}},
      {"browser_set_offline", {{"offline", false}}, "POST", "/set/offline", "", {{"profile", "work"}, {"offline", false}}},
      {"browser_set_headers", {{"headers", Json::object()}}, "POST", "/set/headers", "",
       {{"profile", "work"}, {"headers", Json::object()}}},
      {"browser_set_credentials", Json::object(), "POST", "/set/credentials", "", {{"profile", "work"}}},
      {"browser_set_geolocation", {{"latitude", 2.5}}, "POST", "/set/geolocation", "",
       {{"profile", "work"}, {"latitude", 2.5}}},
      {"browser_set_media", Json::object(), "POST", "/set/media", "", {{"profile", "work"}}},
      {"browser_set_timezone", Json::object(), "POST", "/set/timezone", "", {{"profile", "work"}}},
      {"browser_set_locale", Json::object(), "POST", "/set/locale", "", {{"profile", "work"}}},
      {"browser_set_device", Json::object(), "POST", "/set/device", "", {{"profile", "work"}}},
      {"browser_click", {{"ref", "e1"}}, "POST", "/act", "", act({{"kind", "click"}, {"ref", "e1"}})},
      {"browser_type", {{"text", "hi"}}, "POST", "/act", "", act({{"kind", "type"}, {"text", "hi"}})},
      {"browser_press_key", {{"key", "Enter"}}, "POST", "/act", "", act({{"kind", "press"}, {"key", "Enter"}})},
      {"browser_hover", Json::object(), "POST", "/act", "", act({{"kind", "hover"}})},
      {"browser_drag", Json::object(), "POST", "/act", "", act({{"kind", "drag"}})},
      {"browser_select_option", Json::object(), "POST", "/act", "", act({{"kind", "select"}})},
      {"browser_fill_form", Json::object(), "POST", "/act", "", act({{"kind", "fill"}})},
      {"browser_resize", {{"width", 0}}, "POST", "/act", "", act({{"kind", "resize"}, {"width", 0}})},
      {"browser_wait_for", Json::object(), "POST", "/act", "", act({{"kind", "wait"}})},
      {"browser_evaluate", {{"kind", "mine"}}, "POST", "/act", "", act({{"kind", "mine"}})},
      {"browser_scroll_into_view", Json::object(), "POST", "/act", "", act({{"kind", "scrollIntoView"}})},
      // An argument named "profile" replaces the driver's.
      {"browser_navigate", {{"profile", "other"}}, "POST", "/navigate", "", {{"profile", "other"}}},
      {"browser_cookies", {{"profile", "other"}}, "GET", "/cookies", "profile=other", nullptr},
  };
  for (const auto& c : cases) {
    // Puts the tool and its arguments into the failure messages, since the rows share the same
    // checks.
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    auto r = d.Call(base::Context(), c.tool, c.args);
    // Must stop the test here on an error, because the next line reads the value.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, kTextReply);
    auto got = server.Last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.header.Get("Authorization"), "Bearer tok");
    if (c.method == "GET" || c.method == "DELETE") {
      EXPECT_EQ(got.raw_query, c.query);
      EXPECT_EQ(got.body, "");
    } else {
      EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
      // Compared as parsed JSON, so the order of keys in the sent text does not matter.
      EXPECT_EQ(got.JSON(), c.body);
    }
  }
}

// First the names and actions that have no route, then what is sent when the driver has neither a
// profile nor a token.
TEST(ServerDriverTest, RefusedNamesAndBareQueries) {
  RecordingServer server;
  serverProfileDriver d(server.fake.URL(), "", "");
  struct Refusal {
    std::string tool;
    Json args;
    std::string error;
  };
  // A numeric action and a missing one both read as an empty string, so they give the same
  // message.
  for (const auto& c : std::vector<Refusal>{
           {"browser_close", Json::object(), R"(unsupported browser server tool "browser_close")"},
           {"browser_install", Json::object(), R"(unsupported browser server tool "browser_install")"},
           {"browser_tabs", {{"action", "move"}}, R"(unsupported browser tabs action "move")"},
           {"browser_tabs", {{"action", 5}}, R"(unsupported browser tabs action "")"},
           {"browser_tabs", Json::object(), R"(unsupported browser tabs action "")"},
       }) {
    auto r = d.Call(base::Context(), c.tool, c.args);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The refusals above must end before any exchange, so the fake has seen nothing yet. This has to
  // stay ahead of the calls that follow.
  EXPECT_EQ(server.fake.RequestCount(), 0u);
  // Without a profile or a token: an empty profile in bodies, a bare query, no Authorization.
  ASSERT_TRUE(d.Call(base::Context(), "browser_tabs", {{"action", "list"}}));
  // The query is empty but its "?" is still written.
  EXPECT_EQ(server.Last().target, "/tabs?");
  EXPECT_FALSE(server.Last().header.Has("Authorization"));
  ASSERT_TRUE(d.Call(base::Context(), "browser_navigate", Json::object()));
  // A body names the profile even when it is empty, unlike the query above.
  EXPECT_EQ(server.Last().JSON(), (Json{{"profile", ""}}));
}

// Feeds Status different "/profiles" replies. Rows with a readable reply go on to check Start as
// well.
TEST(ServerDriverTest, StatusReadsTheProfileList) {
  struct StatusCase {
    std::string reply;
    std::string state;  // empty: a decode error
    int tabs = 0;
  };
  // In the first row "other" is passed over and "work" gives running with 3 tabs. "Work" differs
  // in case, so that profile counts as stopped, just like an empty or missing list. A fractional
  // tab count, a list that is a string, broken JSON and an empty body are decode errors.
  for (const auto& c : std::vector<StatusCase>{
           {R"({"profiles":[{"name":"other","state":"ready","tabs":1},{"name":"work","state":"running","tabs":3}]})",
            "running", 3},
           {R"({"profiles":[{"name":"Work","state":"ready","tabs":2}]})", "stopped", 0},
           {R"({"profiles":[]})", "stopped", 0},
           {R"({})", "stopped", 0},
           {R"({"profiles":[{"name":"work","state":"ready","tabs":1.5}]})", "", 0},
           {R"({"profiles":"none"})", "", 0},
           {"not json", "", 0},
           {"", "", 0},
       }) {
    SCOPED_TRACE(c.reply);
    // A new server for each row, so the request positions checked below count from this row's
    // first call.
    testkit::FakeServer fake;
    fake.Respond("GET", "/profiles", {.body = c.reply});
    // The reply is an empty object: Start takes nothing from it and asks for the status
    // separately.
    fake.RespondJSON("POST", "/start", 200, Json::object());
    serverProfileDriver d(fake.URL(), "", "work");
    auto st = d.Status(base::Context());
    if (c.state.empty()) {
      ASSERT_FALSE(st);
      // Just the prefix is compared, because the rest of the message depends on where decoding
      // failed.
      EXPECT_TRUE(st.error().message().starts_with("decode browser server status: ")) << st.error().message();
      // Error rows end here, so Start is not tried with a reply that cannot be decoded.
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->State, c.state);
    EXPECT_EQ(st->ToolCount, c.tabs);
    // Checked before Start runs, while the newest request is still the one from Status.
    EXPECT_EQ(fake.Requests().back().raw_query, "profile=work");
    // Start asks the server to start the profile, then reports its status.
    auto started = d.Start(base::Context());
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->State, c.state);
    auto reqs = fake.Requests();
    ASSERT_GE(reqs.size(), 3u);
    // The record now holds "/profiles", "/start" and "/profiles", so the second from the end is
    // the start request.
    EXPECT_EQ(reqs[reqs.size() - 2].path, "/start");
    EXPECT_EQ(reqs[reqs.size() - 2].JSON(), (Json{{"profile", "work"}}));
  }
}

// Covers three ways to fail: a status of 400 or more, a reply that is not JSON, and a server that
// cannot be reached. Each has its own message form.
TEST(ServerDriverTest, FailedExchanges) {
  testkit::FakeServer fake;
  // The spaces and newline around the text must be gone from the error message.
  fake.Respond("POST", "/navigate", {.status = 404, .body = "  no such tab \n", .content_type = "text/plain"});
  // A success status with an empty body passes the status check and fails later, when Call parses
  // it.
  fake.Respond("POST", "/snapshot", {.status = 200, .body = ""});
  fake.Respond("POST", "/stop", {.status = 500, .body = "busy"});
  serverProfileDriver d(fake.URL(), "", "work");
  auto missing = d.Call(base::Context(), "browser_navigate", {{"url", "https://a.test/"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "browser server POST /navigate failed: no such tab");
  auto empty = d.Call(base::Context(), "browser_snapshot", Json::object());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("decode browser server payload: ")) << empty.error().message();
  auto stop = d.Stop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "browser server POST /stop failed: busy");
  // Stop was the last call, so this is its body: the profile and nothing else.
  EXPECT_EQ(fake.Requests().back().JSON(), (Json{{"profile", "work"}}));

  // Uses a free local port, where no server is expected to listen, so the connection itself fails
  // and no status or body comes back.
  serverProfileDriver gone("http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()), "", "work");
  auto refused = gone.Call(base::Context(), "browser_navigate", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("call browser server: ")) << refused.error().message();
}

TEST(ServerDriverTest, QueryArgsAndNumberValue) {
  // Holds one entry for each kind of value, and three that must vanish: the blank string, the
  // null, and the string that happens to read "<nil>".
  auto q = queryArgs(Json{{"i", 3}, {"neg", -2}, {"f", 2.5}, {"m", 1e6}, {"small", 0.00001}, {"t", false},
                          {"s", " x "}, {"blank", ""}, {"nil", nullptr}, {"nilText", "<nil>"}});
  // Listed by key and not in the order written above. 1e6 and 0.00001 come out with exponents, 2.5
  // does not, and false is kept because it is a value and not an empty entry.
  std::vector<std::pair<std::string, std::string>> want{{"f", "2.5"},     {"i", "3"}, {"m", "1e+06"}, {"neg", "-2"},
                                                        {"s", "x"},       {"small", "1e-05"}, {"t", "false"}};
  EXPECT_EQ(q, want);
  // Neither an array nor a plain string has keys to name its values, so they give no query at all.
  EXPECT_TRUE(queryArgs(Json::array({1, 2})).empty());
  EXPECT_TRUE(queryArgs(Json("text")).empty());

  struct NumberCase {
    Json value;
    std::int64_t want;
  };
  // Floats are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, not -3. The text "12" is parsed,
  // but "1.5" is not an integer text and gives 0, as do null, a boolean and an array.
  for (const auto& c : std::vector<NumberCase>{
           {7, 7}, {-3, -3}, {2.9, 2}, {-2.9, -2}, {"12", 12}, {"1.5", 0}, {"x", 0}, {nullptr, 0}, {true, 0}, {Json::array(), 0}}) {
    EXPECT_EQ(numberValue(c.value), c.want) << c.value.dump();
  }
}

}  // namespace
}  // namespace brindell::service::work::browser
