/*
 * Ranks and filters hits through plain substring tests on lower-cased text. ScoreResult adds up
 * engine count and query terms, then asks IsTechnicalQuery whether the trusted and low-value
 * checks apply at all. Those checks look the hit up in the constant tables through ContainsAnyOf.
 * PassesFilters stands apart: it uses only the caller's lists and gives a yes or no instead of
 * points.
 */
#include "quarrix/search/score.h"

#include "base/text/text.h"
#include "quarrix/search/url.h"

namespace brindell::quarrix::search {

namespace {

// Entries match as substrings, so "docs" and "documentation" are both needed: neither contains the
// other.
constexpr std::string_view kTechnicalTerms[] = {
    "api",  "reference", "documentation", "docs", "developer", "winml",   "windows ml", "windows machine learning",
    "onnx", "directml",  "openvino",      "cuda", "rocm",      "runtime", "inference",  "sdk"};

// Microsoft's two documentation hosts and developer portal, GitHub, ONNX
// Runtime, and the documentation of NVIDIA, OpenVINO and AMD ROCm.
constexpr std::string_view kTrustedDocHosts[] = {"learn.microsoft.com", "docs.microsoft.com", "developer.microsoft.com",
                                                 "github.com",          "onnxruntime.ai",     "docs.nvidia.com",
                                                 "docs.openvino.ai",    "rocm.docs.amd.com"};

// These count only together with a host from kTrustedDocHosts. The host is part of the searched
// text, so github.com, onnxruntime.ai and the docs hosts satisfy the test by themselves, while
// learn.microsoft.com and developer.microsoft.com need a word from the title or description.
constexpr std::string_view kTrustedDocWords[] = {"microsoft learn", "official", "api",     "reference",
                                                 "documentation",   "docs",     "github",  "windows ml",
                                                 "winml",           "onnx",     "directml"};

constexpr std::string_view kTrustedTitles[] = {"microsoft learn", "official documentation", "api reference",
                                               "github - microsoft"};

// Searched in host, title and description together. The URL's path is not included, so an entry
// with a path would not match by address.
constexpr std::string_view kLowValueMarks[] = {"360文库", "360翻译", "360图片", "360视频", "csdn文库",
                                               "microsoft 365 copilot", "microsoft 365", "surface_windows_office",
                                               // 360's document library, translation and image sites, Baidu's
                                               // encyclopedia, CSDN's blogs, the Microsoft 365 and Office hosts,
                                               // Microsoft's account sign-up and its store for China.
                                               "wenku.so.com", "fanyi.so.com", "image.so.com", "baike.baidu.com",
                                               "blog.csdn.net", "microsoft365.com", "office.com", "signup.live.com",
                                               "microsoftstore.com.cn"};

// The text must already be lower-case; only the entries are lowered and trimmed here. An empty
// entry is skipped because it would occur in every text.
template <std::size_t N>
bool ContainsAnyOf(std::string_view text, const std::string_view (&list)[N]) {
  for (auto entry : list) {
    std::string e = base::ToLower(base::TrimSpace(entry));
    if (!e.empty() && base::Contains(text, e)) return true;
  }
  return false;
}

}  // namespace

std::string HostOf(std::string_view url) {
  auto u = ParseURL(url);
  return u ? base::ToLower(u->host) : std::string();
}

bool IsTechnicalQuery(std::string_view query) { return ContainsAnyOf(base::ToLower(query), kTechnicalTerms); }

bool IsTrustedTechnicalResult(const Result& r) {
  std::string host = HostOf(r.URL);
  std::string title = base::ToLower(r.Title);
  std::string desc = base::ToLower(r.Description);
  if (ContainsAnyOf(host, kTrustedDocHosts) && ContainsAnyOf(host + " " + title + " " + desc, kTrustedDocWords)) {
    return true;
  }
  return ContainsAnyOf(title, kTrustedTitles);
}

bool IsLowValueTechnicalResult(const Result& r) {
  std::string text = HostOf(r.URL) + " " + base::ToLower(r.Title) + " " + base::ToLower(r.Description);
  return ContainsAnyOf(text, kLowValueMarks);
}

// A term repeated in the query counts again: for "rust rust" a title with "rust" gains 40.
int ScoreResult(const Result& r, std::string_view query) {
  int score = 5 * static_cast<int>(r.Engine.size());
  std::string lowered = base::ToLower(query);
  std::string title = base::ToLower(r.Title);
  std::string desc = base::ToLower(r.Description);
  std::string host = HostOf(r.URL);
  for (auto term : base::Fields(lowered)) {
    if (base::Contains(title, term)) score += 20;
    if (base::Contains(desc, term)) score += 8;
    if (base::Contains(host, term)) score += 3;
  }
  if (IsTechnicalQuery(query)) {
    // Both adjustments can hit the same result, for instance a github.com page that mentions
    // "microsoft 365"; the net effect is then 90 - 100 = -10.
    if (IsTrustedTechnicalResult(r)) score += 90;
    if (IsLowValueTechnicalResult(r)) score -= 100;
  }
  return score;
}

bool PassesFilters(const Result& r, const FilterOptions& filters) {
  std::string text = base::ToLower(r.URL + " " + r.Title + " " + r.Description);
  // Only a list with no entries lets everything through. Blank entries make the list non-empty but
  // never match, so a list of nothing else rejects every hit.
  if (!filters.Allowlist.empty()) {
    bool allowed = false;
    for (const auto& entry : filters.Allowlist) {
      std::string e = base::ToLower(base::TrimSpace(entry));
      if (!e.empty() && base::Contains(text, e)) allowed = true;
    }
    if (!allowed) return false;
  }
  // Runs after the allow list, so a block entry wins when both match.
  for (const auto& entry : filters.Blocklist) {
    std::string e = base::ToLower(base::TrimSpace(entry));
    if (!e.empty() && base::Contains(text, e)) return false;
  }
  return true;
}

}  // namespace brindell::quarrix::search
