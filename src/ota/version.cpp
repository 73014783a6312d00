/*
 * Parses, prints and ranks versions. ParseSemVer cuts the text from the right, build metadata
 * first, then pre-release, then the numbers, and Compare ranks the results, leaving build metadata
 * out. FormatSemVerWithBuild works on the raw text and has to run before parsing, since
 * ParseSemVer would read a "-g" hash as part of the pre-release.
 */
#include "ota/version.h"

#include "base/text/text.h"

#include <algorithm>
#include <charconv>

namespace brindell::ota {

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool IdentifierChars(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                           std::string_view::npos;
}

// Takes digits only, so signs, blanks and empty pieces fail. Leading zeros pass ("007" is 7), and
// a value beyond 64 bits is an error instead of wrapping. The whole version is passed along for
// the message.
base::Result<std::uint64_t> Number(std::string_view s, std::string_view text) {
  std::uint64_t n = 0;
  if (!AllDigits(s)) return base::Err("invalid semantic version {}", base::Quote(text));
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return base::Err("invalid semantic version {}: number out of range", base::Quote(text));
  }
  return n;
}

// Splits dot-separated identifiers, each of [0-9A-Za-z-]+; a numeric one may
// not have a leading zero when numeric_rule is set (pre-release identifiers).
base::Result<std::vector<std::string>> Identifiers(std::string_view part, bool numeric_rule, std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& id : base::Split(part, ".")) {
    if (!IdentifierChars(id)) return base::Err("invalid semantic version {}", base::Quote(text));
    // "0" passes and "01" fails, but "01a" passes because it is not a number. CompareIdentifier
    // relies on this rule.
    if (numeric_rule && AllDigits(id) && id.size() > 1 && id[0] == '0') {
      return base::Err("invalid semantic version {}: pre-release number with a leading zero", base::Quote(text));
    }
    out.push_back(id);
  }
  return out;
}

// Numbers are compared as text and never converted, so their length has no limit: "9" ranks below
// "10" for being shorter.
int CompareIdentifier(const std::string& a, const std::string& b) {
  const bool an = AllDigits(a);
  const bool bn = AllDigits(b);
  if (an && bn) {
    // No leading zeros here, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  // Byte order, so upper-case letters rank below lower-case ones.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string SemVer::String() const {
  std::string out = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!PreRelease.empty()) out += "-" + base::Join(PreRelease, ".");
  if (!Build.empty()) out += "+" + base::Join(Build, ".");
  return out;
}

std::string FormatSemVerWithBuild(std::string_view version) {
  // The last "-g" is the one that counts. In "1.0.0-gamma" it is followed by "amma", which is not
  // hex, so the text stays as it is.
  const auto dash = version.rfind("-g");
  if (dash == std::string_view::npos) return std::string(version);
  std::string_view hex = version.substr(dash + 2);
  if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::string(version);
  return std::string(version.substr(0, dash)) + "+g" + std::string(hex);
}

base::Result<SemVer> ParseSemVer(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  SemVer v;
  // Build metadata goes first because it may contain hyphens, which would otherwise be taken for
  // the start of a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = Identifiers(rest.substr(plus + 1), false, text);
    if (!build) return base::Err(build.error());
    v.Build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // The first hyphen divides, so later ones stay in the identifier: "1.2.3-a-b" has the
  // pre-release "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = Identifiers(rest.substr(dash + 1), true, text);
    if (!pre) return base::Err(pre.error());
    v.PreRelease = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string> numbers = base::Split(rest, ".");
  if (numbers.empty() || numbers.size() > 3) return base::Err("invalid semantic version {}", base::Quote(text));
  // Numbers not given keep their default of 0, so "v1.2" reads as 1.2.0.
  std::uint64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto n = Number(numbers[i], text);
    if (!n) return base::Err(n.error());
    *fields[i] = *n;
  }
  return v;
}

int Compare(const SemVer& a, const SemVer& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.PreRelease.empty() || b.PreRelease.empty()) {
    if (a.PreRelease.empty() == b.PreRelease.empty()) return 0;
    return a.PreRelease.empty() ? 1 : -1;
  }
  // The first differing identifier decides. When all shared ones are equal, the longer list ranks
  // higher: 1.0.0-alpha is below 1.0.0-alpha.1.
  const std::size_t n = std::min(a.PreRelease.size(), b.PreRelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifier(a.PreRelease[i], b.PreRelease[i]); c != 0) return c;
  }
  if (a.PreRelease.size() == b.PreRelease.size()) return 0;
  return a.PreRelease.size() < b.PreRelease.size() ? -1 : 1;
}

}  // namespace brindell::ota
