// The chat agent's page reader: one GET of a page a model or a user named,
// through the guarded fetch (public addresses only, checked again on every
// redirect), with a time limit and a 4 MiB read cap, reduced to the page's
// title and visible text. One per research run; it shares nothing between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "gorsel/records/types.h"
#include "net/client/client.h"
#include "net/client/guard.h"

namespace brindell::api::agui::agents::chat {

// The most of a page body that is read and parsed; the rest is left unread.
inline constexpr std::size_t kScrapeMaxBodyBytes = 4u << 20;
inline constexpr std::string_view kScrapeUserAgent = "Brindell Gorsel Search/1.0";

class timedGorselScrapeProvider : public gorsel::ScrapeProvider {
 public:
  // timeout bounds each read, redirects included (20 s at or below zero).
  // guard decides which addresses may be reached (its address check is the
  // one tests widen to admit their loopback pages); it follows at most 10
  // redirects, whatever guard says.
  explicit timedGorselScrapeProvider(std::chrono::milliseconds timeout, net::GuardOptions guard = {});

  // The page at url (http or https) as {URL as requested, title, visible
  // text}. Fails with "invalid scrape url: ...", "unsupported scrape url
  // scheme: ...", "scrape returned HTTP <status>", a refusal of the guard,
  // or the transport's error.
  base::Result<gorsel::ScrapedDocument> Scrape(const base::Context& ctx, const std::string& url) override;

  // The limit of each read.
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  net::GuardOptions guard_;
  net::Client client_;
};

// The title and visible text of an HTML page (script, style, noscript, svg,
// canvas and iframe contents left out; white space collapsed); the text of
// the whole document when the body has none. Fails when the page cannot be
// parsed: nested too deep, too large a tree, or ctx ended first.
base::Result<gorsel::ScrapedDocument> ScrapedDocumentFromHTML(const base::Context& ctx, std::string_view html);

}  // namespace brindell::api::agui::agents::chat
