// "web_fetch": fetches an http or https URL a model asks for and returns the
// page as text. Every fetch goes through the guarded fetch, so loopback,
// private, link-local and other non-public addresses are refused before any
// connection, on redirects too, and body size and time are capped.
#pragma once

#include "agent/tool/tool.h"
#include "net/client/guard.h"

#include <cstddef>
#include <memory>

namespace brindell::agent::tools {

inline constexpr std::string_view kHTTPFetchToolSetName = "httpfetch";
inline constexpr std::string_view kWebFetchToolName = "web_fetch";

struct WebFetchOptions {
  net::GuardOptions guard;              // the address rules, size cap and time-out of each fetch
  std::size_t max_chars = 100000;       // longest text handed back (a call may ask for less)
};

std::shared_ptr<tool::Tool> NewWebFetchTool(WebFetchOptions options = {});
// The set "httpfetch" holding "web_fetch".
std::shared_ptr<tool::ToolSet> NewHTTPFetchToolSet(WebFetchOptions options = {});

// The readable text of an HTML page: scripts, styles and tags dropped,
// entities decoded, blank runs folded, block ends turned into line breaks.
std::string HTMLToText(std::string_view html);

}  // namespace brindell::agent::tools
