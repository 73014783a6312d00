/*
 * Stores numbered versions of named artifacts as objects, turning app, user, session and file name
 * into one "/"-separated object name. Each Service method checks those segments before it touches
 * the storage, then builds a prefix or a full name from them. A save, and a load without a
 * version, first go through ListVersions, which reads the numbers back from the listed names, so
 * no counter is kept. The service takes no lock: when two saves pick the same number, the storage
 * refuses the later put and that save moves on.
 */
#include "agent/artifact/fs/service.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>

#include "base/text/text.h"

namespace brindell::agent::artifact::fs {

using artifact::Artifact;
using artifact::SessionInfo;

namespace {

constexpr std::string_view kDefaultContentType = "application/octet-stream";

// The test is case-sensitive, so "User:p.md" is a session file. The prefix is not stripped: it
// stays part of the stored file name.
bool IsUserScoped(const std::string& filename) { return base::HasPrefix(filename, artifact::kUserScopePrefix); }

// A name segment must stay one folder of its own: anything that a path
// would read as "here", "up" or a further level is refused.
base::Status CheckSegment(std::string_view what, const std::string& value) {
  // A NUL would end the name early in a C path call, so "a\0b" could land on "a".
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return base::Err("invalid artifact {} {}", what, base::Quote(value));
  }
  return base::Ok();
}

// The segments that make up the names of filename in s's scope.
base::Status CheckFileScope(const SessionInfo& s, const std::string& filename) {
  if (auto st = CheckSegment("app name", s.app_name); !st) return st;
  if (auto st = CheckSegment("user id", s.user_id); !st) return st;
  // A user-scoped name does not contain the session, so an empty session id is accepted there.
  if (!IsUserScoped(filename)) {
    if (auto st = CheckSegment("session id", s.session_id); !st) return st;
  }
  return CheckSegment("filename", filename);
}

// A decimal integer with an optional sign, the whole text.
std::optional<int> ParseVersion(std::string_view text) {
  // from_chars takes "-" but not "+", so the plus is removed by hand. Without the second check
  // "+-5" would then read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // ptr short of end refuses "7x", and ec refuses numbers beyond int such as "2147483648". Leading
  // zeros and negative numbers do pass.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

base::Status Config::validate() const {
  if (Root.empty()) {
    return tl::unexpected(base::Error(fmt::format("{}: root directory is required", ErrInvalidConfig().message()))
                              .WithCause(ErrInvalidConfig()));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<Service>> NewService(const std::string& root, const std::vector<Option>& options) {
  Config cfg{.Root = root};
  // Options run before validate, so one that empties Root is caught. Root is required even when an
  // option brings its own storage.
  for (const auto& opt : options) {
    if (opt) opt(cfg);
  }
  if (auto st = cfg.validate(); !st) return tl::unexpected(st.error());
  // The folder client is made only when no option set a storage; otherwise the root is not used
  // beyond the check.
  if (!cfg.storage) {
    auto client = newFSClient(cfg.Root);
    if (!client) return base::WrapErr(client.error(), "create fs client: {}");
    cfg.storage = std::move(*client);
  }
  return std::make_shared<Service>(std::move(cfg.storage));
}

std::string BuildObjectName(const std::string& app, const std::string& user, const std::string& session,
                            const std::string& filename, int version) {
  return fmt::format("{}{}", BuildObjectNamePrefix(app, user, session, filename), version);
}

std::string BuildObjectNamePrefix(const std::string& app, const std::string& user, const std::string& session,
                                  const std::string& filename) {
  // The fixed segment "user" takes the session's place, which is why each session of a user
  // reaches the same object. The ending "/" lets BuildObjectName append the number directly.
  if (IsUserScoped(filename)) return fmt::format("{}/{}/user/{}/", app, user, filename);
  return fmt::format("{}/{}/{}/{}/", app, user, session, filename);
}

std::string extractFilename(const std::string& name, const std::string& prefix) {
  if (!base::HasPrefix(name, prefix)) return "";
  std::string_view rest = std::string_view(name).substr(prefix.size());
  // Nothing after the prefix, or a "/" straight after it, means the name segment is empty.
  if (rest.empty() || rest.front() == '/') return "";
  // Without a further "/" find gives npos and the whole rest is kept; "report.md/3" is cut to
  // "report.md".
  return std::string(rest.substr(0, rest.find('/')));
}

base::Result<int> Service::SaveArtifact(const base::Context& ctx, const SessionInfo& s, const std::string& filename,
                                        Artifact a) {
  if (auto st = CheckFileScope(s, filename); !st) return tl::unexpected(st.error());
  // The list is sorted, so its last entry is the largest. Versions 1, 2 and 5 lead to 6: gaps are
  // not filled. A negative largest counts as 0, so numbering starts at 1 at the lowest.
  auto versions = ListVersions(ctx, s, filename);
  if (!versions) return base::WrapErr(versions.error(), "list versions: {}");
  // Counted wide: a folder named for the largest version there is (planted,
  // or left by a long life) must end the numbering, not wrap it negative.
  std::int64_t version = (versions->empty() ? 0 : std::max(0, versions->back())) + std::int64_t{1};
  const std::string content_type = a.mime_type.empty() ? std::string(kDefaultContentType) : a.mime_type;
  // A version another save took meanwhile is passed over: each save gets a number of its own.
  for (;; ++version) {
    // Checked in each round, before the cast, because passing over taken numbers can also run
    // beyond int.
    if (version > std::numeric_limits<int>::max()) {
      return base::Err("artifact {} has no version number left", base::Quote(filename));
    }
    const int next = static_cast<int>(version);
    // The put itself decides who owns the number, since the listing may be out of date by now. The
    // data goes in as a view and stays intact for another round.
    auto st = storage_->PutObject(ctx, BuildObjectName(s.app_name, s.user_id, s.session_id, filename, next), a.data,
                                  content_type);
    if (st) return next;
    // Only ErrExists moves on to the next number; another failure would not go away by counting
    // up.
    if (!base::Is(st.error(), ErrExists())) return base::WrapErr(st.error(), "put object: {}");
  }
}

base::Result<std::optional<Artifact>> Service::LoadArtifact(const base::Context& ctx, const SessionInfo& s,
                                                            const std::string& filename, std::optional<int> version) {
  if (auto st = CheckFileScope(s, filename); !st) return tl::unexpected(st.error());
  if (!version) {
    auto versions = ListVersions(ctx, s, filename);
    if (!versions) return base::WrapErr(versions.error(), "list versions: {}");
    // No versions is a success holding no artifact, so callers must test both the result and the
    // optional inside it.
    if (versions->empty()) return std::optional<Artifact>();
    version = versions->back();
  }
  auto obj = storage_->GetObject(ctx, BuildObjectName(s.app_name, s.user_id, s.session_id, filename, *version));
  if (!obj) {
    // Covers a version that was never there and one deleted between the listing and this read.
    if (base::Is(obj.error(), ErrNotFound())) return std::optional<Artifact>();
    return base::WrapErr(obj.error(), "get object: {}");
  }
  Artifact out;
  out.data = std::move(obj->data);
  // The default is applied on reading too, for objects stored without a type by something other
  // than SaveArtifact.
  out.mime_type = obj->content_type.empty() ? std::string(kDefaultContentType) : std::move(obj->content_type);
  out.name = filename;
  return std::optional<Artifact>(std::move(out));
}

base::Result<std::vector<std::string>> Service::ListArtifactKeys(const base::Context& ctx, const SessionInfo& s) {
  if (auto st = CheckSegment("app name", s.app_name); !st) return tl::unexpected(st.error());
  if (auto st = CheckSegment("user id", s.user_id); !st) return tl::unexpected(st.error());
  if (auto st = CheckSegment("session id", s.session_id); !st) return tl::unexpected(st.error());
  // The set merges both scopes, drops repeated names and gives the result its sorted order.
  std::set<std::string> names;
  struct Listing {
    std::string prefix;
    const char* failure;
  };
  const Listing listings[] = {
      {fmt::format("{}/{}/{}/", s.app_name, s.user_id, s.session_id), "list session artifacts: {}"},
      {fmt::format("{}/{}/user/", s.app_name, s.user_id), "list user artifacts: {}"},
  };
  for (const auto& l : listings) {
    auto objects = storage_->ListObjects(ctx, l.prefix);
    if (!objects) {
      // A scope without a folder is ordinary, such as a user with no shared files, and must not
      // hide the names of the other scope.
      if (base::Is(objects.error(), ErrNotFound())) continue;
      // The format text is chosen at run time, hence fmt::runtime. WithCause keeps the storage's
      // error findable by base::Is.
      return tl::unexpected(
          base::Error(fmt::format(fmt::runtime(l.failure), objects.error().message())).WithCause(objects.error()));
    }
    for (const auto& name : *objects) {
      if (auto f = extractFilename(name, l.prefix); !f.empty()) names.insert(std::move(f));
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

base::Status Service::DeleteArtifact(const base::Context& ctx, const SessionInfo& s, const std::string& filename) {
  if (auto st = CheckFileScope(s, filename); !st) return st;
  // Takes whatever is listed under the name, without the number filter that ListVersions applies.
  auto objects = storage_->ListObjects(ctx, BuildObjectNamePrefix(s.app_name, s.user_id, s.session_id, filename));
  if (!objects) {
    // Deleting a name that was never saved succeeds, so a repeated delete is harmless.
    if (base::Is(objects.error(), ErrNotFound())) return base::Ok();
    return base::WrapErr(objects.error(), "list versions: {}");
  }
  if (objects->empty()) return base::Ok();
  if (auto st = storage_->DeleteObjects(ctx, *objects); !st) return base::WrapErr(st.error(), "delete objects: {}");
  return base::Ok();
}

base::Result<std::vector<int>> Service::ListVersions(const base::Context& ctx, const SessionInfo& s,
                                                     const std::string& filename) {
  if (auto st = CheckFileScope(s, filename); !st) return tl::unexpected(st.error());
  auto objects = storage_->ListObjects(ctx, BuildObjectNamePrefix(s.app_name, s.user_id, s.session_id, filename));
  if (!objects) {
    if (base::Is(objects.error(), ErrNotFound())) return std::vector<int>();
    return base::WrapErr(objects.error(), "list objects: {}");
  }
  std::vector<int> versions;
  for (const auto& name : *objects) {
    const auto slash = name.rfind('/');
    // Only the last segment is read as a number; entries that do not parse are left out without an
    // error.
    if (auto v = ParseVersion(slash == std::string::npos ? name : name.substr(slash + 1))) versions.push_back(*v);
  }
  // The storage sorts by text, which puts "10" before "2". Callers take back() as the largest, so
  // the order must be numeric.
  std::sort(versions.begin(), versions.end());
  return versions;
}

}  // namespace brindell::agent::artifact::fs
