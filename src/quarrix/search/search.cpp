/*
 * Turns the search records into JSON with a fixed key order and carries a user agent through a
 * Context. The Response writer builds its lists with the writers for a single hit and a single
 * error. WithUserAgent and UserAgentFromContext are tied together only by kUserAgentKey and the
 * std::string type, so both must change together.
 */
#include "quarrix/search/search.h"

#include <nlohmann/json.hpp>

namespace brindell::quarrix::search {

namespace {
// A key no other package uses, so the value cannot be mistaken for another's.
constexpr std::string_view kUserAgentKey = "quarrix/search.contextKey(user-agent)";
}  // namespace

base::OrderedJson ToJSON(const Result& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["title"] = r.Title;
  j["url"] = r.URL;
  j["description"] = r.Description;
  j["engine"] = r.Engine;
  return j;
}

base::OrderedJson ToJSON(const EngineError& e) {
  base::OrderedJson j = base::OrderedJson::object();
  j["engine"] = e.Engine;
  j["kind"] = e.Kind;
  // The key is left out, not written as "", when there is no message.
  if (!e.Message.empty()) j["message"] = e.Message;
  return j;
}

base::OrderedJson ToJSON(const Response& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["query"] = r.Query;
  j["page"] = r.Page;
  j["hasNextPage"] = r.HasNextPage;
  j["engines"] = r.Engines;
  // Starts as an explicit array, so no results give [] and not null.
  base::OrderedJson results = base::OrderedJson::array();
  for (const auto& x : r.Results) results.push_back(ToJSON(x));
  j["results"] = std::move(results);
  if (r.EngineErrorsInfo.empty()) {
    j["engineErrorsInfo"] = nullptr;
  } else {
    base::OrderedJson errs = base::OrderedJson::array();
    for (const auto& e : r.EngineErrorsInfo) errs.push_back(ToJSON(e));
    j["engineErrorsInfo"] = std::move(errs);
  }
  j["cached"] = r.Cached;
  j["duration"] = r.Duration;
  return j;
}

base::Context WithUserAgent(const base::Context& ctx, std::string ua) {
  return base::WithValue(ctx, std::string(kUserAgentKey), std::move(ua));
}

std::string UserAgentFromContext(const base::Context& ctx) {
  const std::string* ua = ctx.ValueAs<std::string>(kUserAgentKey);
  // A Context without the value and one with an empty value look the same to the caller.
  return ua == nullptr ? std::string() : *ua;
}

}  // namespace brindell::quarrix::search
