// The client of the online skill marketplace: the panel browses its
// categories, searches it and reads a skill's detail. An install (the skill
// store's, in marrowick_install.h) downloads the skill's ZIP package through
// it, repairs its SKILL.md, leaves the metadata file declared here in it and
// hands the folder to the store's import. The store's scan reads that
// metadata file back to show where a skill came from.
//
// The work service binds the four panel operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"

namespace brindell::service::work {

// The marketplace has no address built in: installs run downloaded code, so
// where they come from is the user's setting. An empty base URL fails every
// request; the metadata file's "source" holds this value.
inline constexpr char kMarrowickDefaultBaseURL[] = "";
inline constexpr char kMarrowickNoBaseURL[] = "no marketplace base URL is configured";
inline constexpr char kMarrowickUserAgent[] = "Brindell/Marrowick";
inline constexpr auto kMarrowickRequestTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kMarrowickMaxJSONBytes = 4u << 20;
inline constexpr std::int64_t kMarrowickMaxPackageBytes = 50ll << 20;
inline constexpr char kSkillMarketplaceMetadataFile[] = ".brindell-marketplace.json";
inline constexpr char kSkillSourceMarrowick[] = "marrowick";

struct MarrowickCategory {
  std::string Key;
  std::string Name;
  std::string NameEn;
  std::int64_t SortOrder = 0;
};

template <class V>
void Fields(V& v, MarrowickCategory& c) {
  v("key", c.Key);
  v("name", c.Name);
  v("nameEn", c.NameEn);
  v("sortOrder", c.SortOrder);
}

struct MarrowickSubCategory {
  std::string Key;
  std::string Name;
};

template <class V>
void Fields(V& v, MarrowickSubCategory& c) {
  v("key", c.Key);
  v("name", c.Name);
}

struct MarrowickSkill {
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
  bool RequiresAPIKey = false;
  std::vector<MarrowickSubCategory> SubCategories;
};

template <class V>
void Fields(V& v, MarrowickSkill& s) {
  v("slug", s.Slug);
  v("name", s.Name);
  v("description", s.Description);
  v("descriptionZh", s.DescriptionZh, base::kOmitEmpty);
  v("category", s.Category);
  v("iconURL", s.IconURL, base::kOmitEmpty);
  v("version", s.Version, base::kOmitEmpty);
  v("source", s.Source, base::kOmitEmpty);
  v("ownerName", s.OwnerName, base::kOmitEmpty);
  v("stars", s.Stars);
  v("downloads", s.Downloads);
  v("installs", s.Installs);
  v("requiresAPIKey", s.RequiresAPIKey);
  v("subCategories", s.SubCategories, base::kOmitEmpty);
}

struct MarrowickSkillPage {
  std::vector<MarrowickSkill> Skills;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

template <class V>
void Fields(V& v, MarrowickSkillPage& p) {
  v("skills", p.Skills);
  v("total", p.Total);
  v("page", p.Page);
  v("pageSize", p.PageSize);
}

struct MarrowickSkillDetail {
  MarrowickSkill Skill;
  std::string CanonicalName;
  std::string OwnerName;
  std::string Changelog;
  std::string SecurityStatus;
  std::string SecurityText;
};

template <class V>
void Fields(V& v, MarrowickSkillDetail& d) {
  v("skill", d.Skill);
  v("canonicalName", d.CanonicalName, base::kOmitEmpty);
  v("ownerName", d.OwnerName, base::kOmitEmpty);
  v("changelog", d.Changelog, base::kOmitEmpty);
  v("securityStatus", d.SecurityStatus, base::kOmitEmpty);
  v("securityText", d.SecurityText, base::kOmitEmpty);
}

struct MarrowickSkillQuery {
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::string Keyword;
  std::string Category;
  std::string SortBy;
  std::string Order;
};

template <class V>
void Fields(V& v, MarrowickSkillQuery& q) {
  v("page", q.Page);
  v("pageSize", q.PageSize);
  v("keyword", q.Keyword, base::kOmitEmpty);
  v("category", q.Category, base::kOmitEmpty);
  v("sortBy", q.SortBy, base::kOmitEmpty);
  v("order", q.Order, base::kOmitEmpty);
}

struct MarrowickInstallInput {
  std::string Slug;
  std::string Scope;
  bool Replace = false;
};

template <class V>
void Fields(V& v, MarrowickInstallInput& in) {
  v("slug", in.Slug);
  v("scope", in.Scope);
  v("replace", in.Replace);
}

// ".brindell-marketplace.json" in an installed skill's folder, keys in this order.
struct workSkillMarketplaceMetadata {
  std::string Source;
  std::string Slug;
  std::string Version;
  std::string Category;
  std::string CategoryName;
  std::string IconURL;
  std::int64_t Stars = 0;
  std::int64_t Downloads = 0;
};

template <class V>
void Fields(V& v, workSkillMarketplaceMetadata& m) {
  v("source", m.Source);
  v("slug", m.Slug);
  v("version", m.Version);
  v("category", m.Category);
  v("categoryName", m.CategoryName, base::kOmitEmpty);
  v("iconURL", m.IconURL, base::kOmitEmpty);
  v("stars", m.Stars, base::kOmitEmpty);
  v("downloads", m.Downloads, base::kOmitEmpty);
}

struct MarrowickClientOptions {
  // The MarrowickBaseURL setting: blanks and trailing "/" are dropped; what
  // is left must be https, or plain http to a loopback host.
  std::string BaseURL;
  // The work service's data folder; installs unpack below <DataDir>/work.
  std::string DataDir;
  // The bound of each request, connection, head and body together.
  std::chrono::milliseconds RequestTimeout = kMarrowickRequestTimeout;
};

class MarrowickClient {
 public:
  explicit MarrowickClient(MarrowickClientOptions options);

  // The base URL every request goes to; empty when none is configured.
  const std::string& baseURL() const { return baseURL_; }
  // The work service's data folder; installs unpack below <dataDir>/work.
  const std::string& dataDir() const { return dataDir_; }
  std::chrono::milliseconds requestTimeout() const { return timeout_; }

  // The categories as the marketplace lists them.
  base::Result<std::vector<MarrowickCategory>> ListMarrowickCategories(const base::Context& ctx) const;
  // One page of skills; the page carries the normalised page and size.
  base::Result<MarrowickSkillPage> SearchMarrowickSkills(const base::Context& ctx,
                                                         const MarrowickSkillQuery& query) const;
  // One skill's detail; an empty detail beside any error.
  base::Result<MarrowickSkillDetail> GetMarrowickSkill(const base::Context& ctx, std::string_view slug) const;
  // GETs path_and_query into target (0640), at most 50 MiB both declared
  // and received; a refused or partial file is removed.
  base::Status downloadMarrowickArchive(const base::Context& ctx, std::string_view path_and_query,
                                        const std::string& target) const;

 private:
  std::string baseURL_;
  std::string dataDir_;
  std::chrono::milliseconds timeout_;
};

// The trimmed slug when it is 1 to 128 ASCII letters, digits, ".", "_" or
// "-" and starts with a letter or digit; "invalid Marrowick skill slug" otherwise.
base::Result<std::string> normalizeMarrowickSlug(std::string_view slug);

}  // namespace brindell::service::work
