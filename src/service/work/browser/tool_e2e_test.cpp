// The browser tool end to end: the official Playwright MCP server on
// Debian's Chromium opens a loopback form page, types into it and submits it.
#include "base/sync/context.h"
#include "base/text/text.h"
#include "net/http/http.h"
#include "service/work/browser/test_util.h"
#include "service/work/browser/tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace brindell::service::work::browser {
namespace {

// The ref a snapshot gave the element whose line holds label ("textbox \"Query\"").
std::string RefOf(const std::string& snapshot, const std::string& label) {
  // A line such as textbox "Query" [ref=e5] gives "e5". When the label, or a ref after it, is not
  // found the result is empty, which the test asserts against before it acts on a ref.
  auto at = snapshot.find(label);
  if (at == std::string::npos) return "";
  auto ref = snapshot.find("[ref=", at);
  if (ref == std::string::npos) return "";
  ref += 5;
  return snapshot.substr(ref, snapshot.find(']', ref) - ref);
}

TEST(ToolEndToEndTest, FormOnChromium) {
  auto suite = PlaywrightSuite();
  if (!suite) {
    // A machine without the Playwright suite skips the test, unless the test kit says the suite is
    // required; then its absence is a failure.
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  testkit::FakeServer page;
  page.Respond("GET", "/", {.body = "<html><head><title>Echo Form</title></head><body>"
                                    "<form action=\"/echo\" method=\"get\"><input name=\"q\" aria-label=\"Query\">"
                                    "<button type=\"submit\">Send</button></form></body></html>",
                            .content_type = "text/html"});
  page.Handle("GET", "/echo", [](net::ResponseWriter& w, net::Request& r) {
    std::string said;
    // The query is put into HTML, so characters that could begin a tag or an entity become
    // underscores: "a<b" is echoed as "a_b".
    for (char c : r.Query("q")) said += (c == '<' || c == '>' || c == '&') ? '_' : c;
    net::WriteBody(w, 200, "text/html",
                   "<html><head><title>Echoed</title></head><body><p>You said: " + said + "</p></body></html>");
  });
  testkit::TempDir out;
  ToolConfig config{.AllowLoopback = true, .Profiles = {PlaywrightProfile(*suite, out.str())}};
  auto tool = *NewTool(config);
  base::Context ctx;
  // ASSERT macros need a function that returns void, so a failed call is recorded with its
  // arguments and gives a null Json instead.
  auto call = [&](Json args) {
    auto r = tool->Call(ctx, args);
    EXPECT_TRUE(r) << args.dump() << ": " << r.error().message();
    return r ? *r : Json();
  };

  auto start = call({{"action", "start"}});
  EXPECT_EQ(start["state"], "ready");
  auto nav = call({{"action", "navigate"}, {"url", page.URL("/")}});
  EXPECT_EQ(nav["warning"], kUntrustedWarning);
  // The warning comes twice: as a field of its own and in front of the page text, set off by a
  // blank line.
  EXPECT_TRUE(base::HasPrefix(nav.value("text", ""), std::string(kUntrustedWarning) + "\n\n")) << nav.dump();
  EXPECT_NE(nav.value("text", "").find("Echo Form"), std::string::npos) << nav.dump();

  std::string snapshot = call({{"action", "snapshot"}}).value("text", "");
  // Actions address elements by ref and the refs come from a snapshot, so one has to be taken
  // before typing and clicking.
  std::string box = RefOf(snapshot, "textbox \"Query\"");
  std::string send = RefOf(snapshot, "button \"Send\"");
  ASSERT_FALSE(box.empty()) << snapshot;
  ASSERT_FALSE(send.empty()) << snapshot;
  // Typing passes its parameters nested under "request", the click below passes them flat beside
  // "action"; both forms have to work.
  call({{"action", "act"}, {"request", {{"kind", "type"}, {"ref", box}, {"text", "hello browser"}}}});
  call({{"action", "act"}, {"kind", "click"}, {"ref", send}});
  auto after = call({{"action", "snapshot"}});
  // The echo shows up only if the typed text reached the field and the click submitted the form.
  EXPECT_NE(after.value("text", "").find("You said: hello browser"), std::string::npos) << after.dump();
  auto tabs = call({{"action", "tabs"}});
  EXPECT_NE(tabs.value("text", "").find(page.URL("/echo")), std::string::npos) << tabs.dump();
  call({{"action", "stop"}});

  // The same page without loopback allowed is refused before the browser is asked.
  config.AllowLoopback = false;
  auto guarded = *NewTool(config);
  auto refused = guarded->Call(ctx, {{"action", "navigate"}, {"url", page.URL("/")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "browser loopback address is blocked: 127.0.0.1");
}

}  // namespace
}  // namespace brindell::service::work::browser
