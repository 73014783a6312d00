/*
 * Queries the MediaWiki search API and turns its JSON answer into search results. Search builds
 * the address, fetches it and hands the body to Parse, which reads all hits into items before it
 * makes any result. Failures come back as an EngineError, and an answer without hits is one of
 * them.
 */
#include "quarrix/engine/wikipedia/wikipedia.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "quarrix/engine/common/common.h"
#include "quarrix/engine/common/embedded.h"
#include "quarrix/search/text.h"

namespace brindell::quarrix::engine::wikipedia {

namespace {

// One hit of the API's "query.search" list.
struct item {
  std::string Title;
  // Still HTML here; Parse reduces it to plain text when it builds the result.
  std::string Snippet;
  std::int64_t PageID = 0;
};

// The name repeats what Engine::Name returns, so the two must change together.
search::EngineError WikipediaError(std::string_view kind, std::string message) {
  return search::EngineError{"zhwikipedia", std::string(kind), std::move(message)};
}

}  // namespace

// All trailing slashes go, so appending "/..." later gives exactly one. The empty check comes
// first because back() on an empty string is undefined.
Engine::Engine(std::string_view root) : root_(root) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

Engine New(std::string_view root) { return Engine(root); }

search::EngineOutcome Engine::Search(const base::Context& ctx, net::Client& client, const search::Query& q) const {
  auto body = common::Get(ctx, client, searchURL(q.Text, q.Page), root_ + "/");
  if (!body) return tl::unexpected(common::WithEngine(body.error(), Name()));
  return Parse(*body);
}

std::string Engine::searchURL(std::string_view text, int page) const {
  // Pages count from 1: page 1 gives offset 0, page 3 gives 20. The factor 10 must stay equal to
  // srlimit, or pages would overlap or skip hits.
  return fmt::format("{}/w/api.php?action=query&list=search&format=json&utf8=1&srlimit=10&sroffset={}&srsearch={}",
                     root_, (page - 1) * 10, search::EncodeQuery(text));
}

search::EngineOutcome Engine::Parse(std::string_view body) const {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(WikipediaError(search::kUnexpectedError, parsed.error().message()));
  common::JSONRecordReader response(*parsed, "response");
  common::JSONRecordReader query = response.Object("query");
  base::Json list;
  query.Any("search", list);
  std::vector<item> items;
  // A "query" of the wrong type shows up in response.error(), which is reported after this block;
  // the list is looked at only when there is no such error.
  if (!response.error()) {
    if (list.is_array()) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        item it;
        // The index goes into the path so that an error names the hit, as in
        // "response.query.search[0]".
        common::JSONRecordReader r(list[i], fmt::format("response.query.search[{}]", i));
        r.Text("title", it.Title);
        r.Text("snippet", it.Snippet);
        r.Int64("pageid", it.PageID);
        // One malformed hit fails the whole answer; the hits read before it are discarded.
        if (r.error()) return tl::unexpected(WikipediaError(search::kUnexpectedError, *r.error()));
        items.push_back(std::move(it));
      }
    } else if (!list.is_null()) {
      return tl::unexpected(WikipediaError(search::kUnexpectedError, "response.query: field \"search\": want array"));
    }
  }
  if (response.error()) return tl::unexpected(WikipediaError(search::kUnexpectedError, *response.error()));
  // An absent list stays null and passes the type check above, so it ends here just like an empty
  // array.
  if (items.empty()) return tl::unexpected(WikipediaError(search::kEmptyResultSet, ""));
  std::vector<search::Result> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    // Linking by page id keeps the title out of the address, so it needs no encoding: id 42 gives
    // root_ + "/?curid=42".
    out.push_back(search::Result{it.Title, fmt::format("{}/?curid={}", root_, it.PageID),
                                 search::TextFromHTML(it.Snippet), {Name()}});
  }
  return out;
}

}  // namespace brindell::quarrix::engine::wikipedia
