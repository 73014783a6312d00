/*
 * Imports a skill from a folder or ZIP file into the root of the requested scope. Import first
 * builds a package in a temporary folder, through copySkillTree or extractSkillZIP, and parses its
 * SKILL.md there, so a rejected package never reaches the skill root. It then parks any copy being
 * replaced, moves the package into place and writes the database row; a failure in these steps
 * tries to bring the parked copy back. ZIP entry names are judged by Windows path rules as well as
 * by the zip helper, so backslashes and drive prefixes count on every platform.
 */
#include "service/work/skillstore/skill_import.h"

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "config/paths.h"
#include "service/work/skills/definition.h"
#include "service/work/skillstore/skill_store.h"
#include "service/work/workspace/work_folders.h"
#include "zip/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

// On a known id, enabled and created_at keep their old values, so a disabled skill stays disabled
// after a new import. Clearing deleted_at and trash_path brings a deleted skill's row back to
// life.
constexpr std::string_view kUpsertImported =
    "INSERT INTO work_skill_state(id, user_id, scope, workspace_root, config_key, name, description, original_path, "
    "trash_path, installed_source, enabled, created_at, updated_at, deleted_at) "
    "VALUES(?,?,?,?,?,?,?,?,'','import',1,?,?,NULL) "
    "ON CONFLICT(id) DO UPDATE SET name=excluded.name, description=excluded.description, "
    "original_path=excluded.original_path, installed_source=excluded.installed_source, "
    "updated_at=excluded.updated_at, deleted_at=NULL, trash_path=''";

// ---- Windows path rules, on names with backslashes ----

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Two leading separators or a drive with a separator count, as in "\\host" or "C:\x". A single
// leading separator does not.
bool WindowsAbs(std::string_view p) {
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) return true;
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && IsSep(p[2]);
}

// Drops "." elements and repeated separators and lets ".." cancel the element
// before it; a drive prefix and a leading separator stay.
std::string WindowsClean(std::string_view p) {
  // Works on text alone and never asks the file system. "a\..\..\b" becomes "..\b": the first ".."
  // cancels "a", the second has nothing left to cancel and stays. In a rooted path it is dropped
  // instead, so "\..\a" becomes "\a".
  std::string prefix;
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    prefix = std::string(p.substr(0, 2));
    p.remove_prefix(2);
  }
  const bool rooted = !p.empty() && IsSep(p[0]);
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // Running up to and including p.size() takes in the last element; for empty input it sees one
  // empty element and the result is ".".
  while (i <= p.size()) {
    std::size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    const std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
      }
    } else {
      kept.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = prefix + (rooted ? "\\" : "");
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '\\';
    out += kept[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Expects a path from WindowsClean, where a ".." that remains can only stand at the front. Testing
// for "..\" with its separator lets a name such as "..notes" through.
bool ClimbsOut(const std::string& cleaned) {
  return WindowsAbs(cleaned) || cleaned == ".." || cleaned.starts_with("..\\");
}

std::string Backslashed(std::string_view s) { return base::ReplaceAll(s, "/", "\\"); }

// Backslashes become slashes and one leading "./" goes.
std::string NormalizedEntryName(std::string_view name) {
  std::string n = base::ReplaceAll(name, "\\", "/");
  if (n.starts_with("./")) n.erase(0, 2);
  return n;
}

// ---- folder packages ----

struct TreeCount {
  int files = 0;
  std::uintmax_t bytes = 0;
};

// Copies one entry and, for a folder, everything below it, with count shared by the whole
// recursion. It stops at the first error and leaves what it has copied; Import's temporary folder
// takes care of that.
base::Status CopyEntry(const fs::path& source, const fs::path& target, TreeCount& count) {
  std::error_code ec;
  // symlink_status looks at the entry itself. A call that follows links would report the target's
  // type and the link would slip past the next check.
  const fs::file_status st = fs::symlink_status(source, ec);
  if (ec) return base::Err("{}: {}", source.string(), ec.message());
  if (fs::is_symlink(st)) return base::Err("skill packages cannot contain symbolic links");
  if (fs::is_directory(st)) {
    if (auto made = base::MakeDirs(target, 0750); !made) return made;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    if (ec) return base::Err("{}: {}", source.string(), ec.message());
    // Directory order differs between file systems; sorting makes the copy order, and so the first
    // error reported, repeatable.
    std::sort(children.begin(), children.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& child : children) {
      if (auto copied = CopyEntry(child, target / child.filename(), count); !copied) return copied;
    }
    return base::Ok();
  }
  // Only files count towards this limit, not folders. The byte total is also checked before the
  // copy, so the file that would exceed it is not written.
  if (++count.files > kMaxSkillPackageFiles) return base::Err("skill package contains too many files");
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec) return base::Err("{}: {}", source.string(), ec.message());
  count.bytes += size;
  if (count.bytes > kMaxSkillPackageBytes) return base::Err("skill package is too large");
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  // copy_file carries over the source's mode; this replaces it, which drops execute bits.
  if (!ec) fs::permissions(target, fs::perms(0640), ec);
  if (ec) return base::Err("copy {}: {}", source.string(), ec.message());
  return base::Ok();
}

// ---- ZIP packages ----

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

base::Result<ArchivePtr> OpenZip(const std::string& path) {
  ArchivePtr a(archive_read_new());
  // ZIP is the only format enabled, so another archive type renamed to ".zip" is not unpacked.
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::Err("open {}: {}", path, archive_error_string(a.get()));
  }
  return a;
}

base::Error ArchiveError(archive* a, std::string_view what) {
  const char* why = archive_error_string(a);
  return base::Error(fmt::format("read skill ZIP {}: {}", what, why ? why : "unknown error"));
}

// Copies the entry's data, at most one byte past the package limit, into a
// fresh 0640 file at dest; declared < 0 when the archive gave no size.
base::Result<std::uint64_t> WriteEntry(archive* a, const std::string& name, const fs::path& dest,
                                       std::int64_t declared) {
  if (auto made = base::MakeDirs(dest.parent_path(), 0750); !made) return tl::unexpected(made.error());
  // O_TRUNC lets a repeated entry name replace the earlier file, and O_NOFOLLOW refuses to write
  // through a link at dest.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return base::Err(base::ErrnoError("create " + dest.string(), errno));
  std::uint64_t copied = 0;
  char buf[64 * 1024];
  base::Status st = base::Ok();
  while (st && copied <= kMaxSkillPackageBytes) {
    // Asking for up to one byte beyond the limit tells a file of exactly the limit from a larger
    // one: the extra byte makes the caller's total exceed it.
    const std::size_t want = std::min<std::uint64_t>(sizeof buf, kMaxSkillPackageBytes + 1 - copied);
    const la_ssize_t n = archive_read_data(a, buf, want);
    if (n < 0) st = base::Err(ArchiveError(a, name));
    if (n <= 0) break;
    copied += static_cast<std::uint64_t>(n);
    st = base::WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // The mode given to open is cut down by the umask; fchmod sets it exactly.
  if (st && ::fchmod(fd, 0640) != 0) st = base::Err(base::ErrnoError("chmod " + dest.string(), errno));
  // The descriptor is closed on failure too, but a close error is reported only if nothing failed
  // earlier.
  if (::close(fd) != 0 && st) st = base::Err(base::ErrnoError("close " + dest.string(), errno));
  if (!st) return tl::unexpected(st.error());
  if (declared >= 0 && copied != static_cast<std::uint64_t>(declared)) {
    return base::Err("read skill ZIP {}: data does not match the declared size", name);
  }
  return copied;
}

}  // namespace

bool unsafeSkillArchivePath(std::string_view name) {
  const std::string p = Backslashed(name);
  // The raw form is tested as well because cleaning merges separators: "//host/x" is absolute as
  // "\\host\x", but cleans to "\host\x", which no longer looks so.
  return WindowsAbs(p) || ClimbsOut(WindowsClean(p));
}

// Turns each other character into "-" once the name has begun, then trims dashes at both ends: "
// My Skill! " gives "my-skill-" and then "my-skill". Runs are not merged, so "a  b" gives "a--b".
// A name with no usable character becomes "skill", so the result is never empty.
std::string safeWorkSkillDirName(std::string_view name) {
  const std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t size = 1;
    const char32_t r = base::DecodeRune(lower, i, &size);
    i += size;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_') {
      out += static_cast<char>(r);
    } else if (!out.empty()) {
      out += '-';
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "skill";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

base::Status copySkillTree(const std::string& source, const std::string& target) {
  TreeCount count;
  return CopyEntry(source, target, count);
}

base::Status extractSkillZIP(const std::string& archive_path, const std::string& target) {
  // First pass: the names, for the entry count, the unsafe names and the package root.
  std::vector<std::string> names;
  {
    auto a = OpenZip(archive_path);
    if (!a) return tl::unexpected(a.error());
    archive_entry* e = nullptr;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK) {
      // Checked before the name is added, so exactly the limit is still accepted. Unlike the
      // folder copy, this counts folder entries and entries outside the package root.
      if (names.size() == kMaxSkillPackageFiles) return base::Err("skill ZIP contains too many files");
      const char* name = archive_entry_pathname_utf8(e);
      // libarchive gives null when the name cannot be converted to UTF-8; the raw bytes are used
      // then. With neither, the name is empty and the second pass skips the entry.
      if (name == nullptr) name = archive_entry_pathname(e);
      names.push_back(NormalizedEntryName(name ? name : ""));
    }
    if (rc != ARCHIVE_EOF) return base::Err(ArchiveError(a->get(), "entries"));
  }
  std::optional<std::string> root;
  for (const std::string& name : names) {
    if (unsafeSkillArchivePath(name)) return base::Err("skill ZIP contains an unsafe path");
    // A top-level SKILL.md settles the root at once, whatever nested ones exist. The names not
    // reached after this break are still checked in the second pass.
    if (name == "SKILL.md") {
      root = "";
      break;
    }
    if (name.ends_with("/SKILL.md")) {
      const std::string prefix = name.substr(0, name.size() - std::string_view("SKILL.md").size());
      // Without a top-level file, "a/SKILL.md" and "b/SKILL.md" give the roots "a/" and "b/" and
      // are refused, and so are "a/SKILL.md" and "a/sub/SKILL.md".
      if (root && *root != prefix) return base::Err("skill ZIP must contain one package root");
      root = prefix;
    }
  }
  // With no SKILL.md at all the prefix is empty; entries are unpacked and the check of found at
  // the end refuses the package.
  const std::string prefix = root.value_or("");

  // Second pass: the entries under the root, unpacked without the prefix.
  auto a = OpenZip(archive_path);
  if (!a) return tl::unexpected(a.error());
  const fs::path dest(target);
  std::uint64_t total = 0;
  bool found = false;
  archive_entry* e = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) raw = archive_entry_pathname(e);
    const std::string name = NormalizedEntryName(raw ? raw : "");
    if (unsafeSkillArchivePath(name)) return base::Err("skill ZIP contains an unsafe path");
    if (!name.starts_with(prefix)) continue;
    const std::string raw_rest = Backslashed(std::string_view(name).substr(prefix.size()));
    const std::string rest = WindowsClean(raw_rest);
    // The entry of the root folder itself, such as "pkg/", has nothing left after the prefix and
    // cleans to ".".
    if (rest == ".") continue;
    // Taking off the prefix can expose a climb that the whole name hid: "pkg/a/../../b" cleans to
    // "b", but under the root "pkg/" the rest "a\..\..\b" cleans to "..\b".
    if (WindowsAbs(raw_rest) || ClimbsOut(rest)) return base::Err("skill ZIP contains an unsafe path");
    if (archive_entry_filetype(e) == AE_IFLNK) return base::Err("skill ZIP cannot contain symbolic links");
    // A single leading separator does not make the name absolute: it lands under dest.
    std::string slashed = base::ReplaceAll(rest, "\\", "/");
    if (slashed.starts_with("/")) slashed.erase(0, 1);
    auto rel = zip::SafeZipEntryPath(slashed);
    if (!rel || rel->empty()) return base::Err("skill ZIP path escapes destination");
    const fs::path out = dest / *rel;
    if (archive_entry_filetype(e) == AE_IFDIR || name.ends_with("/")) {
      if (auto made = base::MakeDirs(out, 0750); !made) return made;
      continue;
    }
    const std::int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    // A declared size counts before anything is written, so a package that announces too much
    // stops early. An entry without a size is counted below by the bytes copied.
    if (declared > 0) total += static_cast<std::uint64_t>(declared);
    if (total > kMaxSkillPackageBytes) return base::Err("skill ZIP is too large");
    auto copied = WriteEntry(a->get(), name, out, declared);
    if (!copied) return tl::unexpected(copied.error());
    if (declared < 0) total += *copied;
    if (total > kMaxSkillPackageBytes) return base::Err("skill ZIP is too large");
    // Only a file at the root counts; a folder with this name has already been passed over above.
    if (*rel == "SKILL.md") found = true;
  }
  if (rc != ARCHIVE_EOF) return base::Err(ArchiveError(a->get(), "entries"));
  if (!found) return base::Err("skill ZIP package root must contain SKILL.md");
  return base::Ok();
}

workSkillImporter::workSkillImporter(std::shared_ptr<db::Database> db, std::string data_dir, std::string user_id,
                                     std::string workspace_root, std::vector<workSkillRoot> roots,
                                     const workSkillFolders& folders)
    : db_(std::move(db)),
      dataDir_(std::move(data_dir)),
      userID_(std::move(user_id)),
      workspaceRoot_(std::move(workspace_root)),
      roots_(std::move(roots)),
      folders_(folders) {}

base::Result<workSkillRoot> workSkillImporter::RootForScope(std::string_view scope) const {
  // A built-in root takes no imports: what lands there could never be edited or removed.
  for (const workSkillRoot& root : roots_) {
    if (root.scope == scope && !root.bundled) return root;
  }
  // A missing workspace root gets its own message, since the scope itself is valid. Any other
  // scope without a root that takes imports is an invalid request.
  if (scope == kSkillScopeWorkspace) return base::Err("workspace scope requires an active workspace");
  return base::Err(base::Error("invalid skill scope", std::string(base::kInvalidRequestCode)));
}

base::Result<std::string> workSkillImporter::Import(const WorkSkillImportInput& input, const PresentLookup& present) {
  if (!db_) return base::Err("work skill store is closed");
  auto root = RootForScope(input.Scope);
  if (!root) return tl::unexpected(root.error());

  const fs::path work_dir = workStoreDir(dataDir_);
  std::string pattern = (work_dir / "skill-import-XXXXXX").string();
  // mkdtemp replaces the X characters in pattern with a unique suffix and creates the folder, but
  // not its parents.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Err(base::ErrnoError("create import folder", errno));
  const fs::path import_dir(pattern);
  struct Cleanup {
    fs::path dir;
    // Runs on every return from here on. After a successful move it removes just the emptied
    // folder.
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{import_dir};
  const fs::path package = import_dir / "package";

  const std::string source = fs::path(base::TrimSpace(input.Path)).lexically_normal().string();
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(source, ec);
  if (ec || !fs::exists(st)) {
    // A missing path may be reported through the file status alone, without an error code; ENOENT
    // then supplies the message.
    return base::Err(base::ErrnoError("stat " + source, ec ? ec.value() : ENOENT));
  }
  // A link to a folder is walked so that it is refused as a link.
  if (fs::is_directory(st) || (fs::is_symlink(st) && fs::is_directory(source, ec))) {
    if (auto copied = copySkillTree(source, package.string()); !copied) return tl::unexpected(copied.error());
  } else {
    const std::size_t slash = source.find_last_of("/\\");
    // The extension is looked for in the last path element only, so a dot in "packs.zip/readme"
    // does not count. Case is ignored, so "x.ZIP" passes.
    const std::string_view last = std::string_view(source).substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || !base::EqualFoldASCII(last.substr(dot), ".zip")) {
      return base::Err("skill import must be a folder or ZIP file");
    }
    if (auto made = base::MakeDirs(package, 0750); !made) return tl::unexpected(made.error());
    if (auto unpacked = extractSkillZIP(source, package.string()); !unpacked) {
      return tl::unexpected(unpacked.error());
    }
  }

  auto text = base::ReadFile(package / "SKILL.md");
  if (!text) return base::Err("skill package root must contain SKILL.md");
  auto def = skills::ParseDefinition(*text);
  if (!def) return base::WrapErr(def.error(), "invalid SKILL.md: {}");
  // The workspace path enters the id only for workspace scope, so user skills keep the same id
  // whichever workspace is open.
  const std::string ws = root->scope == kSkillScopeWorkspace ? workspaceRoot_ : std::string();
  const std::string id = workSkillID(userID_, root->scope, ws, def->SkillKey);

  auto live = present(id);
  if (!live) return tl::unexpected(live.error());
  std::optional<WorkSkillRecord> found = std::move(*live);
  if (found && !input.Replace) return base::Err("a skill with the same config key already exists in this scope");
  // A replacement goes where the present copy lies, even if its new name would give another folder
  // name.
  const std::string destination =
      found ? found->Path : config::JoinPath(root->path, safeWorkSkillDirName(def->Name));

  std::string parked;
  if (found) {
    auto trash = folders_.ParkReplaced(*found);
    if (!trash) return tl::unexpected(trash.error());
    parked = *trash;
  }
  // Does nothing when no copy was parked, so the failure paths below can call it either way.
  auto put_back = [&] {
    if (!parked.empty()) (void)folders_.Move(parked, destination);
  };
  // Runs after parking, so the replaced skill's own folder is no longer in the way. symlink_status
  // makes a dangling link count as existing too.
  if (fs::exists(fs::symlink_status(destination, ec))) {
    put_back();
    return base::Err("skill destination already exists");
  }
  if (auto made = base::MakeDirs(root->path, 0750); !made) {
    put_back();
    return base::WrapErr(made.error(), "create skill dir: {}");
  }
  if (auto moved = folders_.Move(package.string(), destination); !moved) {
    put_back();
    return tl::unexpected(moved.error());
  }
  const std::int64_t now = base::Time::Now().UnixNano();
  auto row = db_->Exec(kUpsertImported, {id, userID_, root->scope, ws, def->SkillKey, def->Name, def->Description,
                                         destination, now, now});
  if (!row) {
    // Without its row the new folder must go, which also frees the destination for the parked
    // copy.
    fs::remove_all(destination, ec);
    put_back();
    return tl::unexpected(row.error());
  }
  // The old copy is dropped only once the folder and the row are both in place. An error here is
  // ignored, as the import has already succeeded.
  if (!parked.empty()) fs::remove_all(parked, ec);
  return id;
}

}  // namespace brindell::service::work
