#include "base/sync/context.h"
#include "service/work/browser/test_util.h"
#include "service/work/browser/tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brindell::service::work::browser {
namespace {

using ActTest = DriverPairTest;

// The browser server's form of an act: kind and arguments under "request".
Json ServerAct(std::string kind, Json args) {
  args["kind"] = kind;
  return Post("/act", {{"request", args}});
}

TEST_F(ActTest, Kinds) {
  const Json typed{{"ref", "e1"}, {"element", "element e1"}, {"text", "  hi  "}, {"submit", false}, {"slowly", false}};
  Json typed_timeout = typed;
  typed_timeout["timeoutMs"] = 500;
  const Json clicked{{"ref", ""}, {"element", "element"}, {"button", ""}, {"doubleClick", false}, {"modifiers", nullptr}};
  const Json dragged{{"startRef", ""}, {"startElement", "element start"}, {"endRef", ""}, {"endElement", "element end"}};
  const Json fields = Json::array({{{"ref", "e2"}, {"value", "x"}}});
  Run({
      {{{"action", "act"}, {"kind", "TYPE"}, {"ref", " e1 "}, {"text", "  hi  "}, {"timeoutMs", 500}},
       {ServerAct("type", typed_timeout)}, "", {Op("browser_type", typed)}, ""},
      {{{"action", "act"}, {"kind", "click"}, {"button", " "}}, {ServerAct("click", clicked)}, "",
       {Op("browser_click", clicked)}, ""},
      {{{"action", "act"}, {"kind", "click"}, {"ref", "e3"}, {"button", " right "}, {"doubleClick", true},
        {"modifiers", {"Shift"}}},
       {ServerAct("click", {{"ref", "e3"}, {"element", "element e3"}, {"button", "right"}, {"doubleClick", true},
                            {"modifiers", {"Shift"}}})},
       "",
       {Op("browser_click", {{"ref", "e3"}, {"element", "element e3"}, {"button", "right"}, {"doubleClick", true},
                             {"modifiers", {"Shift"}}})},
       ""},
      {{{"action", "act"}, {"kind", "hover"}, {"ref", "e1"}}, {ServerAct("hover", {{"ref", "e1"}, {"element", "element e1"}})},
       "", {Op("browser_hover", {{"ref", "e1"}, {"element", "element e1"}})}, ""},
      {{{"action", "act"}, {"kind", "drag"}, {"timeoutMs", 0}}, {ServerAct("drag", dragged)}, "",
       {Op("browser_drag", dragged)}, ""},
      {{{"action", "act"}, {"kind", "resize"}}, {ServerAct("resize", {{"width", 0}, {"height", 0}})}, "",
       {Op("browser_resize", {{"width", 0}, {"height", 0}})}, ""},
      {{{"action", "act"}, {"kind", "press"}, {"key", " Enter "}, {"delayMs", 0}, {"timeoutMs", 500}},
       {ServerAct("press", {{"key", "Enter"}})}, "", {Op("browser_press_key", {{"key", "Enter"}})}, ""},
      {{{"action", "act"}, {"kind", "press"}, {"key", "a"}, {"delayMs", 20}},
       {ServerAct("press", {{"key", "a"}, {"delayMs", 20}})}, "", {Op("browser_press_key", {{"key", "a"}, {"delayMs", 20}})},
       ""},
      {{{"action", "act"}, {"kind", "SCROLLINTOVIEW"}, {"ref", "e1"}, {"timeoutMs", 50}},
       {ServerAct("scrollIntoView", {{"ref", "e1"}, {"timeoutMs", 50}})}, "", {},
       "scrollIntoView is only supported by the browser-server driver"},
      {{{"action", "act"}, {"kind", "fill"}}, {}, "browser fill requires fields", {}, "browser fill requires fields"},
      {{{"action", "act"}, {"kind", "fill"}, {"fields", fields}}, {ServerAct("fill", {{"fields", fields}})}, "",
       {Op("browser_fill_form", {{"fields", fields}})}, ""},
      {{{"action", "act"}, {"kind", "select"}, {"ref", "e4"}},
       {ServerAct("select", {{"ref", "e4"}, {"element", "element e4"}, {"values", nullptr}})}, "",
       {Op("browser_select_option", {{"ref", "e4"}, {"element", "element e4"}, {"values", nullptr}})}, ""},
      {{{"action", "act"}, {"kind", "evaluate"}, {"fn", "() => 1"}, {"targetId", "tab-3"}}, {},
       "browser evaluate is disabled by config", {}, "browser evaluate is disabled by config"},
      {{{"action", "act"}, {"kind", "spin"}, {"targetId", "tab-3"}}, {kServerSelect}, R"(unsupported browser act kind "spin")",
       {kMCPSelect}, R"(unsupported browser act kind "spin")"},
      {{{"action", "act"}, {"targetId", "tab-x"}, {"kind", "hover"}}, {}, R"(invalid targetId "tab-x")", {},
       R"(invalid targetId "tab-x")"},
      // A request object: only the top-level targetId and ref fill in.
      {{{"action", "act"}, {"request", {{"kind", "hover"}}}, {"kind", "type"}, {"text", "ignored"}, {"ref", "e9"},
        {"targetId", "tab-3"}},
       {kServerSelect, ServerAct("hover", {{"ref", "e9"}, {"element", "element e9"}})}, "",
       {kMCPSelect, Op("browser_hover", {{"ref", "e9"}, {"element", "element e9"}})}, ""},
      {{{"action", "act"}, {"request", {{"kind", "close"}}}}, {ServerAct("close", Json::object()), kServerList}, "",
       {Op("browser_tabs", {{"action", "close"}}), kMCPList}, ""},
      {{{"action", "act"}, {"kind", " close "}}, {ServerAct("close", Json::object())}, "",
       {Op("browser_tabs", {{"action", "close"}})}, ""},
  });
}

TEST_F(ActTest, Wait) {
  Run({
      {{{"action", "act"}, {"kind", "wait"}, {"timeMs", 1500}}, {ServerAct("wait", {{"time", 1.5}})}, "",
       {Op("browser_wait_for", {{"time", 1.5}})}, ""},
      {{{"action", "act"}, {"kind", "wait"}, {"timeMs", 0}, {"text", " Done "}, {"textGone", " Loading "}},
       {ServerAct("wait", {{"time", 0.0}, {"text", "Done"}, {"textGone", "Loading"}})}, "",
       {Op("browser_wait_for", {{"time", 0.0}, {"text", "Done"}, {"textGone", "Loading"}})}, ""},
      {{{"action", "act"}, {"kind", "wait"}, {"timeoutMs", 5000}}, {ServerAct("wait", {{"timeoutMs", 5000}})}, "",
       {Op("browser_wait_for", {{"timeoutMs", 5000}})}, ""},
      {{{"action", "act"}, {"kind", "wait"}}, {ServerAct("wait", Json::object())}, "", {Op("browser_wait_for")}, ""},
      {{{"action", "act"}, {"kind", "wait"}, {"selector", " #ok "}, {"loadState", "load"}, {"url", "https://a.test/"}},
       {ServerAct("wait", {{"selector", "#ok"}, {"loadState", "load"}, {"url", "https://a.test/"}})}, "", {},
       "wait with url, loadState, selector, or fn is not supported by the current browser driver"},
      {{{"action", "act"}, {"kind", "wait"}, {"url", "http://localhost/"}}, {}, "browser loopback host is blocked: localhost",
       {}, "wait with url, loadState, selector, or fn is not supported by the current browser driver"},
      {{{"action", "act"}, {"kind", "wait"}, {"fn", "ready()"}, {"targetId", "tab-3"}}, {},
       "browser evaluate is disabled by config", {}, "browser evaluate is disabled by config"},
  });
}

TEST_F(ActTest, EvaluateWhenEnabled) {
  Build(true);
  Run({
      {{{"action", "act"}, {"kind", "evaluate"}, {"fn", " () => document.title "}, {"timeoutMs", 100}},
       {ServerAct("evaluate", {{"function", "() => document.title"}, {"ref", ""}, {"element", "element"}})}, "",
       {Op("browser_evaluate", {{"function", "() => document.title"}, {"ref", ""}, {"element", "element"}})}, ""},
      {{{"action", "act"}, {"kind", "wait"}, {"fn", "ready()"}}, {ServerAct("wait", {{"fn", "ready()"}})}, "", {},
       "wait with url, loadState, selector, or fn is not supported by the current browser driver"},
  });
}

TEST_F(ActTest, Results) {
  auto closed = server_tool_->Call(base::Context(), {{"action", "act"}, {"kind", "close"}, {"maxChars", 2}});
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ((*closed)["action"], "act");
  EXPECT_EQ((*closed)["tabs"].size(), 3u);
  EXPECT_EQ((*closed)["text"], std::string(kUntrustedWarning) + "\n\n" + kTabListing);
  auto spaced = server_tool_->Call(base::Context(), {{"action", "act"}, {"kind", " close "}, {"maxChars", 2}});
  ASSERT_TRUE(spaced);
  EXPECT_EQ((*spaced)["action"], "act");
  EXPECT_FALSE(spaced->contains("tabs"));
  EXPECT_EQ((*spaced)["text"], std::string(kUntrustedWarning) + "\n\npa...");
  EXPECT_FALSE(spaced->contains("content"));
}

}  // namespace
}  // namespace brindell::service::work::browser
