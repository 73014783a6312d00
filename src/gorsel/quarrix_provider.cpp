/*
 * Turns a search request into a call on the shared meta-search client, and the client's answer
 * into trimmed result records. Search settles the null client, the blank query and the page
 * itself, then leaves the limit, the field fallbacks and the choice of error to
 * ResultsFromResponse. NewQuarrixProvider builds a client only when it is given none.
 */
#include "gorsel/quarrix_provider.h"

#include "base/text/text.h"

namespace brindell::gorsel {

namespace {

constexpr int kDefaultLimit = 10;
constexpr std::chrono::milliseconds kDefaultTimeout{10000};
constexpr std::chrono::milliseconds kDefaultCacheTTL{300000};

}  // namespace

base::Result<std::vector<SearchResult>> ResultsFromResponse(const quarrix::Response& response, int limit) {
  if (limit <= 0) limit = kDefaultLimit;
  std::vector<SearchResult> out;
  for (const auto& hit : response.Results) {
    // Counts kept results, not hits read, so skipped hits use up no part of the limit.
    if (static_cast<int>(out.size()) >= limit) break;
    std::string title = base::TrimmedCopy(hit.Title);
    std::string url = base::TrimmedCopy(hit.URL);
    std::string description = base::TrimmedCopy(hit.Description);
    if (title.empty() && description.empty()) continue;
    SearchResult r;
    // This copies, because r.URL and r.Content may still need the same strings; the moves have to
    // come after it.
    r.Title = title.empty() ? url : title;
    r.URL = std::move(url);
    r.Content = description.empty() ? std::move(title) : std::move(description);
    out.push_back(std::move(r));
  }
  if (out.empty() && !response.Errors.empty()) return base::Err(base::Error(response.Errors.front().Message));
  return out;
}

base::Result<std::vector<SearchResult>> QuarrixProvider::Search(const base::Context& ctx, const std::string& query,
                                                                const SearchOptions& options) {
  if (!client_) return base::Err("gorsel: quarrix provider is nil");
  std::string text = base::TrimmedCopy(query);
  // The null check above comes first, so a blank query without a client fails rather than
  // succeeding with no results.
  if (text.empty()) return std::vector<SearchResult>{};
  quarrix::Query q{.Text = std::move(text), .Page = options.Page < 1 ? 1 : options.Page};
  return ResultsFromResponse(client_->Search(ctx, q), options.Limit);
}

base::Result<std::shared_ptr<QuarrixProvider>> NewQuarrixProvider(std::shared_ptr<const quarrix::Client> client) {
  if (!client) {
    quarrix::Options o;
    o.Timeout = kDefaultTimeout;
    o.CacheTTL = kDefaultCacheTTL;
    auto built = quarrix::New(std::move(o));
    if (!built) return tl::unexpected(built.error());
    client = std::make_shared<const quarrix::Client>(std::move(*built));
  }
  return std::make_shared<QuarrixProvider>(std::move(client));
}

Mode NormalizeMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == kModeSpeed || m == kModeQuality) return m;
  return std::string(kModeBalanced);
}

}  // namespace brindell::gorsel
