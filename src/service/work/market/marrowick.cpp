// The marketplace's JSON API and package download: one client per request
// with its own overall bound, replies read strictly into their records
// within 4 MiB, packages copied within 50 MiB.
#include "service/work/market/marrowick.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <utility>

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/number.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/client/guard.h"
#include "net/http/http.h"

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSlugLength = 128;
constexpr std::int64_t kDefaultPageSize = 12;
constexpr std::int64_t kMaxPageSize = 24;

// ---- the replies as the marketplace writes them ----

struct CategoriesReply {
  std::vector<MarrowickCategory> Items;
};
template <class V>
void Fields(V& v, CategoriesReply& r) {
  v("items", r.Items);
}

struct ListedSkill {
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string DescriptionZh;
  std::string Category;
  std::string IconURL;
  std::string Version;
  std::string Source;
  std::string OwnerName;
  std::int64_t Stars = 0;
  std::int64_t Downloads = 0;
  std::int64_t Installs = 0;
  std::map<std::string, std::string> Labels;
  std::vector<MarrowickSubCategory> SubCategories;
};
template <class V>
void Fields(V& v, ListedSkill& s) {
  v("slug", s.Slug);
  v("name", s.Name);
  v("description", s.Description);
  v("description_zh", s.DescriptionZh);
  v("category", s.Category);
  v("iconUrl", s.IconURL);
  v("version", s.Version);
  v("source", s.Source);
  v("ownerName", s.OwnerName);
  v("stars", s.Stars);
  v("downloads", s.Downloads);
  v("installs", s.Installs);
  v("labels", s.Labels);
  v("subCategories", s.SubCategories);
}

struct SearchData {
  std::vector<ListedSkill> Skills;
  std::int64_t Total = 0;
};
template <class V>
void Fields(V& v, SearchData& d) {
  v("skills", d.Skills);
  v("total", d.Total);
}

struct SearchReply {
  std::int64_t Code = 0;
  std::string Message;
  SearchData Data;
};
template <class V>
void Fields(V& v, SearchReply& r) {
  v("code", r.Code);
  v("message", r.Message);
  v("data", r.Data);
}

struct DetailVersion {
  std::string Version;
  std::string Changelog;
};
template <class V>
void Fields(V& v, DetailVersion& d) {
  v("version", d.Version);
  v("changelog", d.Changelog);
}

struct DetailNamespace {
  std::string CanonicalName;
};
template <class V>
void Fields(V& v, DetailNamespace& d) {
  v("canonicalName", d.CanonicalName);
}

struct DetailOwner {
  std::string DisplayName;
};
template <class V>
void Fields(V& v, DetailOwner& d) {
  v("displayName", d.DisplayName);
}

struct SecurityReport {
  std::string Status;
  std::string StatusText;
};
template <class V>
void Fields(V& v, SecurityReport& r) {
  v("status", r.Status);
  v("statusText", r.StatusText);
}

struct DetailStats {
  std::int64_t Stars = 0;
  std::int64_t Downloads = 0;
  std::int64_t Installs = 0;
};
template <class V>
void Fields(V& v, DetailStats& s) {
  v("stars", s.Stars);
  v("downloads", s.Downloads);
  v("installs", s.Installs);
}

struct DetailSkill {
  std::string Slug;
  std::string DisplayName;
  std::string Summary;
  std::string SummaryZh;
  std::string Category;
  std::string IconURL;
  std::string Source;
  std::map<std::string, std::string> Labels;
  std::vector<MarrowickSubCategory> SubCategories;
  DetailStats Stats;
};
template <class V>
void Fields(V& v, DetailSkill& s) {
  v("slug", s.Slug);
  v("displayName", s.DisplayName);
  v("summary", s.Summary);
  v("summary_zh", s.SummaryZh);
  v("category", s.Category);
  v("iconUrl", s.IconURL);
  v("source", s.Source);
  v("labels", s.Labels);
  v("subCategories", s.SubCategories);
  v("stats", s.Stats);
}

struct DetailReply {
  DetailVersion LatestVersion;
  DetailNamespace Namespace;
  DetailOwner Owner;
  std::map<std::string, SecurityReport> SecurityReports;
  DetailSkill Skill;
};
template <class V>
void Fields(V& v, DetailReply& r) {
  v("latestVersion", r.LatestVersion);
  v("namespace", r.Namespace);
  v("owner", r.Owner);
  v("securityReports", r.SecurityReports);
  v("skill", r.Skill);
}

// Exactly "true": the marketplace's labels are free text, and "True" or
// "yes" are not its word for it.
bool RequiresAPIKey(const std::map<std::string, std::string>& labels) {
  auto it = labels.find("requires_api_key");
  return it != labels.end() && it->second == "true";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The pairs form-encoded with their keys in sorted order.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += net::QueryEscape(key) + "=" + net::QueryEscape(value);
  }
  return out;
}

// The setting without surrounding blanks and trailing slashes; the built-in
// default when that leaves nothing.
std::string NormalizeBaseURL(std::string_view setting) {
  std::string url = base::TrimmedCopy(setting);
  while (!url.empty() && (url.back() == '/' || base::IsBlank(std::string_view(&url.back(), 1)))) url.pop_back();
  if (url.empty()) return kMarrowickDefaultBaseURL;
  return url;
}

// Why an address may not be asked for a package that will run: plain http
// is only for a mirror or fake on this machine.
base::Status CheckAddress(std::string_view url) {
  if (!net::HTTPSOrLoopbackURL(url)) {
    return base::Err("marketplace address must be https (plain http only for loopback hosts): {}", url);
  }
  return base::Ok();
}

// The base URL joined with path, or why no request can go out.
base::Result<std::string> RequestURL(const MarrowickClient& client, std::string_view path) {
  if (client.baseURL().empty()) return base::Err(base::Error(kMarrowickNoBaseURL));
  if (auto st = CheckAddress(client.baseURL()); !st) return tl::unexpected(st.error());
  return client.baseURL() + std::string(path);
}

net::ClientOptions ClientOptionsFor(const MarrowickClient& client) {
  net::ClientOptions options;
  options.timeout = client.requestTimeout();
  options.user_agent = kMarrowickUserAgent;
  return options;
}

// Sends the GET; a redirect that leaves https counts as a failure of the
// exchange, since what arrives would not have come over TLS.
base::Result<std::unique_ptr<net::ClientResponse>> SendGet(const base::Context& ctx, net::Client& http,
                                                           const std::string& url, std::string_view accept) {
  net::ClientRequest req;
  req.url = url;
  req.header.Set("Accept", accept);
  auto resp = http.Send(ctx, req);
  if (!resp) return resp;
  if (auto st = CheckAddress((*resp)->url.empty() ? url : (*resp)->url); !st) return tl::unexpected(st.error());
  return resp;
}

// The first JSON value of at most the first 4 MiB of the body, read
// strictly into out.
template <class T>
base::Status DecodeReply(net::BodyReader& body, T& out) {
  std::string text;
  char buf[64 << 10];
  while (text.size() < kMarrowickMaxJSONBytes) {
    auto n = body.Read(buf, std::min(sizeof buf, kMarrowickMaxJSONBytes - text.size()));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  auto value = base::ParseJSON(base::FirstJSONValue(text));
  if (!value) return tl::unexpected(value.error());
  return base::ReadJSONStrict(*value, out, base::KeyMatch::kIgnoreCase);
}

template <class T>
base::Status GetJSON(const MarrowickClient& client, const base::Context& ctx, std::string_view path, T& out) {
  auto url = RequestURL(client, path);
  if (!url) return base::WrapErr(url.error(), "Marrowick request failed: {}");
  net::Client http(ClientOptionsFor(client));
  auto resp = SendGet(ctx, http, *url, "application/json");
  if (!resp) return base::WrapErr(resp.error(), "Marrowick request failed: {}");
  if (!net::Is2xx((*resp)->status)) return base::Err("Marrowick request failed with status {}", (*resp)->status);
  if (auto st = DecodeReply((*resp)->Body(), out); !st) {
    return base::WrapErr(st.error(), "decode Marrowick response: {}");
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> normalizeMarrowickSlug(std::string_view slug) {
  std::string s = base::TrimmedCopy(slug);
  bool ok = !s.empty() && s.size() <= kMaxSlugLength && (IsLetter(s[0]) || IsDigit(s[0]));
  for (char c : s) {
    if (!ok) break;
    ok = IsLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '-';
  }
  if (!ok) return base::Err(base::Error("invalid Marrowick skill slug", std::string(base::kInvalidRequestCode)));
  return s;
}

MarrowickClient::MarrowickClient(MarrowickClientOptions options)
    : baseURL_(NormalizeBaseURL(options.BaseURL)),
      dataDir_(base::TrimmedCopy(options.DataDir)),
      timeout_(options.RequestTimeout) {}

base::Result<std::vector<MarrowickCategory>> MarrowickClient::ListMarrowickCategories(const base::Context& ctx) const {
  CategoriesReply reply;
  if (auto st = GetJSON(*this, ctx, "/api/v1/categories", reply); !st) return tl::unexpected(st.error());
  return std::move(reply.Items);
}

base::Result<MarrowickSkillPage> MarrowickClient::SearchMarrowickSkills(const base::Context& ctx,
                                                                        const MarrowickSkillQuery& query) const {
  const std::int64_t page = query.Page <= 0 ? 1 : query.Page;
  const std::int64_t size = query.PageSize <= 0 ? kDefaultPageSize : std::min(query.PageSize, kMaxPageSize);
  const std::string order = query.Order == "asc" ? "asc" : "desc";
  const std::string sort =
      query.SortBy == "score" || query.SortBy == "downloads" || query.SortBy == "updated_at" ? query.SortBy : "score";
  std::vector<std::pair<std::string, std::string>> params = {
      {"page", std::to_string(page)}, {"pageSize", std::to_string(size)}, {"sortBy", sort}, {"order", order}};
  if (std::string keyword = base::TrimmedCopy(query.Keyword); !keyword.empty()) params.emplace_back("keyword", keyword);
  if (std::string category = base::TrimmedCopy(query.Category); !category.empty() && category != "all") {
    params.emplace_back("category", category);
  }

  SearchReply reply;
  if (auto st = GetJSON(*this, ctx, "/api/skills?" + EncodeQuery(std::move(params)), reply); !st) {
    return tl::unexpected(st.error());
  }
  if (reply.Code != 0) return base::Err("Marrowick returned an error: {}", reply.Message);
  MarrowickSkillPage out{.Total = reply.Data.Total, .Page = page, .PageSize = size};
  for (ListedSkill& s : reply.Data.Skills) {
    out.Skills.push_back({.Slug = std::move(s.Slug),
                          .Name = std::move(s.Name),
                          .Description = std::move(s.Description),
                          .DescriptionZh = std::move(s.DescriptionZh),
                          .Category = std::move(s.Category),
                          .IconURL = std::move(s.IconURL),
                          .Version = std::move(s.Version),
                          .Source = std::move(s.Source),
                          .OwnerName = std::move(s.OwnerName),
                          .Stars = s.Stars,
                          .Downloads = s.Downloads,
                          .Installs = s.Installs,
                          .RequiresAPIKey = RequiresAPIKey(s.Labels),
                          .SubCategories = std::move(s.SubCategories)});
  }
  return out;
}

base::Result<MarrowickSkillDetail> MarrowickClient::GetMarrowickSkill(const base::Context& ctx,
                                                                      std::string_view slug) const {
  auto checked = normalizeMarrowickSlug(slug);
  if (!checked) return tl::unexpected(checked.error());
  DetailReply reply;
  if (auto st = GetJSON(*this, ctx, "/api/v1/skills/" + net::PathEscape(*checked), reply); !st) {
    return tl::unexpected(st.error());
  }
  DetailSkill& s = reply.Skill;
  MarrowickSkillDetail out{.Skill = {.Slug = std::move(s.Slug),
                                     .Name = std::move(s.DisplayName),
                                     .Description = std::move(s.Summary),
                                     .DescriptionZh = std::move(s.SummaryZh),
                                     .Category = std::move(s.Category),
                                     .IconURL = std::move(s.IconURL),
                                     .Version = reply.LatestVersion.Version,
                                     .Source = std::move(s.Source),
                                     .OwnerName = reply.Owner.DisplayName,
                                     .Stars = s.Stats.Stars,
                                     .Downloads = s.Stats.Downloads,
                                     .Installs = s.Stats.Installs,
                                     .RequiresAPIKey = RequiresAPIKey(s.Labels),
                                     .SubCategories = std::move(s.SubCategories)},
                           .CanonicalName = std::move(reply.Namespace.CanonicalName),
                           .OwnerName = std::move(reply.Owner.DisplayName),
                           .Changelog = std::move(reply.LatestVersion.Changelog)};
  for (const char* name : {"keen", "sanbu"}) {
    auto it = reply.SecurityReports.find(name);
    if (it == reply.SecurityReports.end()) continue;
    out.SecurityStatus = it->second.Status;
    out.SecurityText = it->second.StatusText;
    break;
  }
  return out;
}

base::Status MarrowickClient::downloadMarrowickArchive(const base::Context& ctx, std::string_view path_and_query,
                                                       const std::string& target) const {
  auto url = RequestURL(*this, path_and_query);
  if (!url) return base::WrapErr(url.error(), "Marrowick request failed: {}");
  net::Client http(ClientOptionsFor(*this));
  auto resp = SendGet(ctx, http, *url, "application/zip");
  if (!resp) return base::WrapErr(resp.error(), "download Marrowick package: {}");
  if (!net::Is2xx((*resp)->status)) return base::Err("Marrowick download failed with status {}", (*resp)->status);
  if (auto declared = base::ParseInt<std::int64_t>(base::TrimSpace((*resp)->header.Get("Content-Length")));
      declared && *declared > kMarrowickMaxPackageBytes) {
    return base::Err("Marrowick package is too large");
  }

  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return base::Err(base::ErrnoError("create " + target, errno));
  std::int64_t received = 0;
  base::Status copied = base::Ok();
  char buf[64 << 10];
  while (received <= kMarrowickMaxPackageBytes) {
    const auto room = static_cast<std::size_t>(kMarrowickMaxPackageBytes + 1 - received);
    auto n = (*resp)->Body().Read(buf, std::min(sizeof buf, room));
    if (!n) {
      copied = tl::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    if (copied = base::WriteAll(fd, std::string_view(buf, *n)); !copied) break;
    received += static_cast<std::int64_t>(*n);
  }
  base::Status closed = base::Ok();
  if (::close(fd) != 0) closed = base::Err(base::ErrnoError("close " + target, errno));

  base::Status result = base::Ok();
  if (!copied && !closed) {
    result = base::Err("{}\n{}", copied.error().message(), closed.error().message());
  } else if (!copied) {
    result = copied;
  } else if (!closed) {
    result = closed;
  } else if (received > kMarrowickMaxPackageBytes) {
    result = base::Err("Marrowick package is too large");
  }
  if (!result) {
    std::error_code ec;
    fs::remove(target, ec);
  }
  return result;
}

}  // namespace brindell::service::work
