/*
 * Reads search hits from JSON held in script elements of the results page, not from its visible
 * markup. Search builds the address, fetches the page and hands the body to Parse. Parse decodes
 * each matching script into a record of candidate fields, picks the first usable title, address
 * and description, and drops repeats. Failures carry the engine's name, and a page without usable
 * hits is an error, never an empty list.
 */
#include "quarrix/engine/shenma/shenma.h"

#include <fmt/format.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text/text.h"
#include "quarrix/engine/common/common.h"
#include "quarrix/engine/common/embedded.h"
#include "quarrix/search/text.h"

namespace brindell::quarrix::engine::shenma {

namespace {

struct shenmaLink {
  std::string Content;
  std::string DestURL;
};

struct shenmaInitialData {
  // Several fields can supply the same part of a hit. They are stored raw here; the order of the
  // argument lists in Parse decides which one wins.
  std::string Title;
  std::string Desc;
  std::string URL;
  std::string ArticleTitle;
  shenmaLink TitleProps;
  shenmaLink SummaryProps;
  std::string SourceDestURL;  // sourceProps.dest_url
  std::string RU;             // nuProps.ru
  std::string NU;             // nuProps.nu
};

void ReadShenmaLink(common::JSONRecordReader r, shenmaLink& out) {
  r.Text("content", out.Content);
  r.Text("dest_url", out.DestURL);
}

// The initial data of one result script; none when it does not decode.
std::optional<shenmaInitialData> parseResultScript(std::string_view text) {
  auto parsed = base::ParseJSON(base::TrimSpace(text));
  if (!parsed) return std::nullopt;
  shenmaInitialData d;
  common::JSONRecordReader payload(*parsed, "script");
  common::JSONRecordReader initial = payload.Object("data").Object("initialData");
  initial.Text("title", d.Title);
  initial.Text("desc", d.Desc);
  initial.Text("url", d.URL);
  initial.Text("ARTICLE_TITLE", d.ArticleTitle);
  ReadShenmaLink(initial.Object("titleProps"), d.TitleProps);
  ReadShenmaLink(initial.Object("summaryProps"), d.SummaryProps);
  initial.Object("sourceProps").Text("dest_url", d.SourceDestURL);
  common::JSONRecordReader nu = initial.Object("nuProps");
  nu.Text("ru", d.RU);
  nu.Text("nu", d.NU);
  // Checked once, after all the reads: a recorded error discards the whole record, including the
  // fields already filled.
  if (payload.error()) return std::nullopt;
  return d;
}

// The first candidate that is not blank, as collapsed text. A candidate of
// nothing but tags still wins and gives "".
std::string firstText(std::initializer_list<const std::string*> values) {
  // The list holds pointers because an initializer list of strings would copy each candidate.
  for (const std::string* v : values) {
    if (!base::IsBlank(*v)) return search::TextFromHTML(*v);
  }
  return "";
}

// The first candidate that is an http(s) address, trimmed.
std::string firstURL(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    std::string_view t = base::TrimSpace(*v);
    // Other values, such as "javascript:x" or a relative path, do not end the search; the next
    // candidate is tried.
    if (base::HasPrefix(t, "http://") || base::HasPrefix(t, "https://")) return std::string(t);
  }
  return "";
}

}  // namespace

Engine::Engine(std::string_view root) : root_(root) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

Engine New(std::string_view root) { return Engine(root); }

search::EngineOutcome Engine::Search(const base::Context& ctx, net::Client& client, const search::Query& q) const {
  auto body = common::Get(ctx, client, searchURL(q.Text, q.Page), root_ + "/");
  if (!body) return tl::unexpected(common::WithEngine(body.error(), Name()));
  return Parse(*body, ctx);
}

std::string Engine::searchURL(std::string_view text, int page) const {
  return fmt::format("{}/s?q={}&page={}", root_, search::EncodeQuery(text), page);
}

search::EngineOutcome Engine::Parse(std::string_view body, const base::Context& ctx) const {
  auto doc = common::ParsePage(ctx, body);
  if (!doc) return tl::unexpected(common::WithEngine(doc.error(), Name()));
  // Tested before the scripts are read, so a page with this marker counts as empty even if it also
  // holds decodable results.
  if (common::HasMatch(**doc, ".empty, .no-result")) {
    return tl::unexpected(search::EngineError{Name(), std::string(search::kEmptyResultSet), ""});
  }
  std::vector<search::Result> out;
  std::set<std::string> seen;
  for (const html::Node& script : (*doc)->Root().Select(common::Sel(R"(script[type="application/json"][id^="s-data-"])"))) {
    auto d = parseResultScript(script.Text());
    // One script that does not decode costs only its own hit; the rest of the page is still read.
    if (!d) continue;
    std::string title = firstText({&d->Title, &d->ArticleTitle, &d->TitleProps.Content});
    std::string url = firstURL({&d->URL, &d->TitleProps.DestURL, &d->SummaryProps.DestURL, &d->SourceDestURL, &d->RU,
                                &d->NU});
    // A tags-only title ends up here as "", and the hit is dropped even if a later title candidate
    // had text.
    if (title.empty() || url.empty()) continue;
    std::string key = search::CanonicalURL(url);
    // Without a canonical address the lowercased title serves as the key, so such hits are still
    // checked for repeats.
    if (key.empty()) key = base::ToLower(title);
    // The first hit with a given key stays; later ones are dropped even if their description is
    // fuller.
    if (!seen.insert(key).second) continue;
    std::string desc = firstText({&d->Desc, &d->SummaryProps.Content});
    out.push_back(search::Result{std::move(title), std::move(url), std::move(desc), {Name()}});
  }
  // No marker and no hits points to a page the selector or decoder no longer fits, so it is kept
  // apart from an empty result set.
  if (out.empty()) {
    return tl::unexpected(
        search::EngineError{Name(), std::string(search::kUnexpectedError), "selector matched zero results"});
  }
  return out;
}

}  // namespace brindell::quarrix::engine::shenma
