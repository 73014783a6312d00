// The browser actions against both kinds of driver: a recording browser
// server, and the fake MCP server's browser tools with their call log.
#include "base/sync/context.h"
#include "service/work/browser/test_util.h"
#include "service/work/browser/tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brindell::service::work::browser {
namespace {

using ActionsTest = DriverPairTest;

TEST_F(ActionsTest, Tabs) {
  Run({
      {{{"action", "tabs"}, {"limit", 1}}, {kServerList}, "", {kMCPList}, ""},
      {{{"action", "open"}, {"url", " https://a.test/ "}, {"targetUrl", "https://ignored.test/"}},
       {Post("/tabs/open", {{"url", ""}}), Post("/navigate", {{"url", "https://a.test/"}}), kServerList}, "",
       {Op("browser_tabs", {{"action", "create"}}), Op("browser_navigate", {{"url", "https://a.test/"}}), kMCPList}, ""},
      {{{"action", "open"}, {"targetUrl", "https://b.test/"}},
       {Post("/tabs/open", {{"url", ""}}), Post("/navigate", {{"url", "https://b.test/"}}), kServerList}, "",
       {Op("browser_tabs", {{"action", "create"}}), Op("browser_navigate", {{"url", "https://b.test/"}}), kMCPList}, ""},
      {{{"action", "open"}}, {Post("/tabs/open", {{"url", ""}}), kServerList}, "",
       {Op("browser_tabs", {{"action", "create"}}), kMCPList}, ""},
      {{{"action", "open"}, {"url", "http://127.0.0.1:9/"}}, {}, "browser loopback address is blocked: 127.0.0.1", {},
       "browser loopback address is blocked: 127.0.0.1"},
      {{{"action", "focus"}, {"targetId", "tab-3"}, {"limit", 1}}, {kServerSelect, kServerList}, "",
       {kMCPSelect, kMCPList}, ""},
      {{{"action", "focus"}, {"targetId", " "}}, {}, "targetId is empty", {}, "targetId is empty"},
      {{{"action", "focus"}, {"targetId", "first"}}, {}, R"(invalid targetId "first")", {}, R"(invalid targetId "first")"},
      {{{"action", "close"}}, {Post("/act", {{"request", {{"kind", "close"}}}}), kServerList}, "",
       {Op("browser_tabs", {{"action", "close"}}), kMCPList}, ""},
      {{{"action", "close"}, {"targetId", "2"}}, {{{"m", "DELETE"}, {"p", "/tabs/tab-2"}, {"q", "profile=srv"}}, kServerList},
       "", {Op("browser_tabs", {{"action", "close"}, {"index", 2}}), kMCPList}, ""},
  });
}

TEST_F(ActionsTest, PageActions) {
  Run({
      {{{"action", "snapshot"}, {"targetId", "tab-3"}, {"filename", " s.md "}, {"depth", 0}, {"limit", 0}},
       {kServerSelect, Post("/snapshot", {{"filename", "s.md"}})}, "",
       {kMCPSelect, Op("browser_snapshot", {{"filename", "s.md"}})}, ""},
      {{{"action", "snapshot"}, {"targetId", "tab-3"}, {"interactive", false}, {"mode", " ai "}, {"depth", 2}},
       {kServerSelect, Post("/snapshot", {{"interactive", false}, {"mode", "ai"}, {"depth", 2}})}, "", {kMCPSelect},
       "advanced snapshot options are only supported by the browser-server driver"},
      {{{"action", "screenshot"}, {"fullPage", true}, {"type", " png "}, {"ref", "e1"}, {"element", " "}},
       {Post("/screenshot", {{"fullPage", true}, {"type", "png"}, {"ref", "e1"}})}, "",
       {Op("browser_take_screenshot", {{"fullPage", true}, {"type", "png"}, {"ref", "e1"}})}, ""},
      {{{"action", "navigate"}, {"targetId", "tab-3"}}, {kServerSelect}, "browser navigate requires url", {kMCPSelect},
       "browser navigate requires url"},
      {{{"action", "navigate"}, {"url", "file:///etc/hosts"}}, {}, "browser file URLs are blocked: file:///etc/hosts", {},
       "browser file URLs are blocked: file:///etc/hosts"},
      {{{"action", "NAVIGATE"}, {"url", " https://a.test/ "}}, {Post("/navigate", {{"url", "https://a.test/"}})}, "",
       {Op("browser_navigate", {{"url", "https://a.test/"}})}, ""},
      {{{"action", "console"}, {"level", " error "}}, {Post("/console", {{"level", "error"}})}, "",
       {Op("browser_console_messages", {{"level", "error"}})}, ""},
      {{{"action", "pdf"}, {"filename", "p.pdf"}}, {Post("/pdf", {{"filename", "p.pdf"}})}, "",
       {Op("browser_pdf_save", {{"filename", "p.pdf"}})}, ""},
      {{{"action", "dialog"}, {"accept", false}, {"promptText", " p "}}, {Post("/dialog", {{"accept", false}, {"promptText", "p"}})},
       "", {Op("browser_handle_dialog", {{"accept", false}, {"promptText", "p"}})}, ""},
  });
}

TEST_F(ActionsTest, BrowserServerOnlyState) {
  const std::string only = " only supported by the browser-server driver";
  Run({
      {{{"action", "cookies"}, {"targetId", "tab-3"}}, {kServerSelect, Get("/cookies")}, "", {kMCPSelect},
       "browser cookies are" + only},
      {{{"action", "cookies"}, {"operation", " SET "}, {"cookie", {{"name", "a"}}}},
       {Post("/cookies/set", {{"cookie", {{"name", "a"}}}})}, "", {}, "browser cookies are" + only},
      {{{"action", "cookies"}, {"operation", "set"}}, {}, "browser cookies set requires cookie", {},
       "browser cookies are" + only},
      {{{"action", "cookies"}, {"operation", "clear"}}, {Post("/cookies/clear")}, "", {}, "browser cookies are" + only},
      {{{"action", "cookies"}, {"operation", " Eat "}}, {}, R"(unsupported cookies operation " Eat ")", {},
       "browser cookies are" + only},
      {{{"action", "storage"}, {"store", "SESSION"}, {"key", " k "}}, {Get("/storage/session", "key=k&kind=session&profile=srv")},
       "", {}, "browser storage is" + only},
      {{{"action", "storage"}, {"operation", "set"}, {"key", "k"}, {"value", " v "}},
       {Post("/storage/local/set", {{"kind", "local"}, {"key", "k"}, {"value", " v "}})}, "", {},
       "browser storage is" + only},
      {{{"action", "storage"}, {"operation", "set"}}, {}, "browser storage set requires key", {}, "browser storage is" + only},
      {{{"action", "storage"}, {"operation", "clear"}, {"store", "disk"}, {"key", "k"}},
       {Post("/storage/local/clear", {{"kind", "local"}, {"key", "k"}})}, "", {}, "browser storage is" + only},
      {{{"action", "storage"}, {"operation", "drop"}}, {}, R"(unsupported storage operation "drop")", {},
       "browser storage is" + only},
      {{{"action", "offline"}}, {}, "browser offline requires offline", {}, "browser offline is" + only},
      {{{"action", "offline"}, {"offline", false}}, {Post("/set/offline", {{"offline", false}})}, "", {},
       "browser offline is" + only},
      {{{"action", "headers"}}, {Post("/set/headers", {{"headers", Json::object()}})}, "", {}, "browser headers are" + only},
      {{{"action", "headers"}, {"headers", {{"X-A", "1"}}}}, {Post("/set/headers", {{"headers", {{"X-A", "1"}}}})}, "", {},
       "browser headers are" + only},
      {{{"action", "credentials"}, {"clear", false}, {"username", " u "}},
       {Post("/set/credentials", {{"username", "u"}, {"password", ""}})}, "", {}, "browser credentials are" + only},
      {{{"action", "credentials"}, {"clear", false}}, {}, "browser credentials requires username or clear", {},
       "browser credentials are" + only},
      {{{"action", "credentials"}, {"clear", true}, {"username", "u"}}, {Post("/set/credentials", {{"clear", true}})}, "",
       {}, "browser credentials are" + only},
      {{{"action", "geolocation"}, {"latitude", 0}, {"longitude", 0}},
       {Post("/set/geolocation", {{"latitude", 0.0}, {"longitude", 0.0}})}, "", {}, "browser geolocation is" + only},
      {{{"action", "geolocation"}, {"latitude", 2.5}, {"longitude", -1}, {"accuracy", 3}},
       {Post("/set/geolocation", {{"latitude", 2.5}, {"longitude", -1.0}, {"accuracy", 3.0}})}, "", {},
       "browser geolocation is" + only},
      {{{"action", "geolocation"}, {"clear", true}, {"origin", " https://o.test "}},
       {Post("/set/geolocation", {{"clear", true}, {"origin", "https://o.test"}})}, "", {}, "browser geolocation is" + only},
      {{{"action", "geolocation"}, {"latitude", 1}}, {}, "browser geolocation requires latitude and longitude", {},
       "browser geolocation is" + only},
      {{{"action", "media"}, {"colorScheme", " dark "}}, {Post("/set/media", {{"colorScheme", "dark"}})}, "", {},
       "browser media is" + only},
      {{{"action", "media"}}, {}, "browser media requires colorScheme", {}, "browser media is" + only},
      {{{"action", "timezone"}, {"timezoneId", "Europe/Paris"}}, {Post("/set/timezone", {{"timezoneId", "Europe/Paris"}})},
       "", {}, "browser timezone is" + only},
      {{{"action", "timezone"}}, {}, "browser timezone requires timezoneId", {}, "browser timezone is" + only},
      {{{"action", "locale"}, {"locale", "fr-FR"}}, {Post("/set/locale", {{"locale", "fr-FR"}})}, "", {},
       "browser locale is" + only},
      {{{"action", "locale"}}, {}, "browser locale requires locale", {}, "browser locale is" + only},
      {{{"action", "device"}, {"name", "iPhone 15"}}, {Post("/set/device", {{"name", "iPhone 15"}})}, "", {},
       "browser device is" + only},
      {{{"action", "device"}}, {}, "browser device requires name", {}, "browser device is" + only},
  });
}

TEST_F(ActionsTest, FilesPassTheSafetyPolicy) {
  const std::string only = " only supported by the browser-server driver";
  Run({
      {{{"action", "download"}, {"targetId", "tab-3"}}, {kServerSelect}, "browser download requires ref", {kMCPSelect},
       "browser download is" + only},
      {{{"action", "download"}, {"ref", " e1 "}, {"filename", " out.zip "}, {"timeoutMs", 0}},
       {Post("/download", {{"ref", "e1"}, {"path", "out.zip"}})}, "", {}, "browser download is" + only},
      {{{"action", "download"}, {"ref", "e1"}, {"path", "~/.bashrc"}, {"targetId", "tab-3"}}, {}, "browser download " + kSafety,
       {}, "browser download " + kSafety},
      {{{"action", "waitDownload"}, {"path", "a.bin"}, {"timeoutMs", 500}},
       {Post("/wait/download", {{"path", "a.bin"}, {"timeoutMs", 500}})}, "", {}, "browser waitDownload is" + only},
      {{{"action", "waitDownload"}, {"filename", "/home/me/.ssh/authorized_keys"}}, {}, "browser waitDownload " + kSafety, {},
       "browser waitDownload " + kSafety},
      {{{"action", "upload"}, {"ref", "e1"}}, {}, "browser upload requires paths", {}, "browser upload requires paths"},
      {{{"action", "upload"}, {"paths", {"a.txt"}}, {"ref", "e1"}, {"targetId", "tab-3"}},
       {kServerSelect, Post("/upload", {{"paths", {"a.txt"}}, {"ref", "e1"}})}, "", {kMCPSelect},
       "browser upload with ref or element is only supported by the browser-server driver"},
      {{{"action", "upload"}, {"paths", {" a.txt"}}, {"inputRef", " i1 "}, {"timeoutMs", 9}},
       {Post("/upload", {{"paths", {" a.txt"}}, {"inputRef", "i1"}, {"timeoutMs", 9}})}, "",
       {Op("browser_file_upload", {{"paths", {" a.txt"}}, {"inputRef", "i1"}})}, ""},
      {{{"action", "upload"}, {"paths", {"ok.txt", "~/.ssh/id_rsa"}}, {"targetId", "tab-3"}}, {}, "browser upload " + kSafety,
       {}, "browser upload " + kSafety},
  });
}

TEST_F(ActionsTest, ResultShapes) {
  auto tabs = server_tool_->Call(base::Context(), {{"action", "tabs"}, {"limit", 1}});
  ASSERT_TRUE(tabs) << tabs.error().message();
  EXPECT_EQ((*tabs)["tabs"].size(), 1u);
  EXPECT_FALSE(tabs->contains("targetId"));  // the active tab is not among those kept
  auto all = server_tool_->Call(base::Context(), {{"action", "tabs"}, {"limit", 5}});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["tabs"].size(), 3u);
  EXPECT_EQ((*all)["targetId"], "tab-2");
  EXPECT_EQ((*all)["tabs"][1], (Json{{"targetId", "tab-2"}, {"index", 2}, {"title", "Docs"}, {"url", "https://b.test/"},
                                     {"active", true}, {"raw", "> 2. Docs | https://b.test/"}}));
  EXPECT_EQ((*all)["text"], std::string(kUntrustedWarning) + "\n\n" + kTabListing);
  auto open = server_tool_->Call(base::Context(), {{"action", "open"}, {"limit", 1}});
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["action"], "open");
  EXPECT_EQ((*open)["tabs"].size(), 3u);

  auto nav = server_tool_->Call(base::Context(), {{"action", "navigate"}, {"url", "https://a.test/"}, {"maxChars", 4}});
  ASSERT_TRUE(nav);
  EXPECT_EQ(*nav, (Json{{"action", "navigate"}, {"profile", "srv"}, {"driver", "browser_server"},
                        {"supportedActions", supportedActions()}, {"untrusted", true},
                        {"text", std::string(kUntrustedWarning) + "\n\npage..."}, {"warning", kUntrustedWarning}}));
  auto cookies = server_tool_->Call(base::Context(), {{"action", "cookies"}});
  ASSERT_TRUE(cookies);
  EXPECT_EQ((*cookies)["content"]["content"][0]["text"], kPageText);
  auto shot = server_tool_->Call(base::Context(), {{"action", "screenshot"}, {"targetId", " tab-3 "}});
  ASSERT_TRUE(shot);
  EXPECT_EQ((*shot)["targetId"], "tab-3");
  EXPECT_FALSE(shot->contains("text"));
  EXPECT_TRUE(shot->contains("content"));

  // The MCP echo is the page text here: an empty argument map.
  auto snap = mcp_tool_->Call(base::Context(), {{"action", "snapshot"}});
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ((*snap)["text"], std::string(kUntrustedWarning) + "\n\n{}");
  EXPECT_TRUE(snap->contains("content"));

  auto start = mcp_tool_->Call(base::Context(), {{"action", "start"}});
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, (Json{{"action", "start"}, {"profile", "mcp"}, {"driver", "playwright_mcp"}, {"state", "ready"},
                          {"toolCount", 21}, {"supportedActions", supportedActions()}}));
  auto stop = mcp_tool_->Call(base::Context(), {{"action", " Stop"}});
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["state"], "stopped");
  auto server_start = server_tool_->Call(base::Context(), {{"action", "start"}});
  ASSERT_TRUE(server_start);
  EXPECT_EQ((*server_start)["state"], "stopped");  // the server lists no profile "srv"
  EXPECT_EQ(server_.Requests()[server_.Requests().size() - 2].path, "/start");
}

}  // namespace
}  // namespace brindell::service::work::browser
