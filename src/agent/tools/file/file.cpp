/*
 * Gives a model seven file tools that work beneath one root folder: list, read, read many, two
 * searches, save and replace. A call takes the current access view, turns the given path into one
 * relative to the root with Locate, checks the name against the view, opens it, and checks again
 * where the descriptor leads. The work then goes through descriptors held open, not through full
 * paths looked up a second time. Make binds the methods of one shared Files object to typed
 * argument records, and results are JSON, with a truncated flag where a limit cut them.
 */
#include "agent/tools/file/file.h"

#include "agent/tool/function_tool.h"
#include "agent/tools/file/root.h"
#include "platform/fs/beneath.h"
#include "base/file.h"
#include "base/text/text.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <re2/re2.h>

#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

namespace brindell::agent::tools {

namespace fs = std::filesystem;
using base::Json;

namespace {

// The largest file replace_content rewrites, before and after the edit: it
// holds both in memory.
constexpr std::size_t kMaxEditBytes = 64u << 20;


// Fields marked kOmitEmpty here and in the records below are optional to the model, and their
// empty or zero value stands for "not given".
struct ListArgs {
  std::string path;
  bool recursive = false;
};
template <class V>
void Fields(V& v, ListArgs& a) {
  v("path", a.path, base::kOmitEmpty);
  v("recursive", a.recursive, base::kOmitEmpty);
}

struct ReadArgs {
  std::string path;
  std::int64_t start_line = 0;
  std::int64_t num_lines = 0;
};
template <class V>
void Fields(V& v, ReadArgs& a) {
  v("path", a.path);
  v("start_line", a.start_line, base::kOmitEmpty);
  v("num_lines", a.num_lines, base::kOmitEmpty);
}

struct ReadManyArgs {
  std::vector<std::string> paths;
};
template <class V>
void Fields(V& v, ReadManyArgs& a) {
  v("paths", a.paths);
}

struct SearchFileArgs {
  std::string pattern;
  std::string path;
};
template <class V>
void Fields(V& v, SearchFileArgs& a) {
  v("pattern", a.pattern);
  v("path", a.path, base::kOmitEmpty);
}

struct SearchContentArgs {
  std::string pattern;
  std::string path;
  std::string file_pattern;
  bool case_sensitive = false;
};
template <class V>
void Fields(V& v, SearchContentArgs& a) {
  v("pattern", a.pattern);
  v("path", a.path, base::kOmitEmpty);
  v("file_pattern", a.file_pattern, base::kOmitEmpty);
  v("case_sensitive", a.case_sensitive, base::kOmitEmpty);
}

struct SaveArgs {
  std::string path;
  std::string content;
  bool overwrite = false;
};
template <class V>
void Fields(V& v, SaveArgs& a) {
  v("path", a.path);
  v("content", a.content);
  v("overwrite", a.overwrite, base::kOmitEmpty);
}

struct ReplaceArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  std::int64_t count = 0;
};
template <class V>
void Fields(V& v, ReplaceArgs& a) {
  v("path", a.path);
  v("old_string", a.old_string);
  v("new_string", a.new_string);
  v("count", a.count, base::kOmitEmpty);
}

// The folder name of rel ("" at the top) and its last element.
std::pair<std::string, std::string> SplitLast(const std::string& rel) {
  // "docs/a.md" gives "docs" and "a.md". The root itself, "", gives two empty strings, which
  // Replace checks for.
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// For paths relative to the root, where "" is the root and a leading slash would be wrong.
std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The real path of name in the folder whose real path is dir.
std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

using AccessView = std::unique_ptr<const FileAccessView>;

// The entries of the folder fd, "." and ".." left out, in no order.
std::vector<std::string> Names(int fd) {
  std::vector<std::string> out;
  // Opening "." anew gives the listing its own read position and leaves fd open for the caller:
  // closedir closes the copy along with the stream.
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  // fdopendir takes the descriptor over when it succeeds; on failure it is still ours to close.
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// Folders deeper than this below where a walk starts are not entered.
constexpr int kMaxWalkDepth = 64;

// One object serves all the tools of a set. The tool methods are const and keep nothing between
// calls; root and limits are fixed at construction, while the access view is fetched per call.
class Files {
 public:
  Files(Root root, FileToolOptions options) : root_(std::move(root)), options_(options) {}

  base::Result<Json> List(const ListArgs& a) const {
    const std::string given = a.path.empty() ? "." : a.path;
    const AccessView view = Access();
    auto rel = root_.Locate(given);
    if (!rel) return tl::unexpected(rel.error());
    auto dir = OpenFolder(view.get(), *rel, given, "list_file");
    if (!dir) return tl::unexpected(dir.error());
    Json entries = Json::array();
    bool truncated = false;
    // Folder links are listed but not entered: they may lead out of the root.
    // What the access view hides is left out, and hidden folders are not entered.
    std::function<bool(int, const std::string&, int)> list = [&](int fd, const std::string& prefix, int depth) {
      // The view judges real paths, which come from the descriptor. A folder whose path cannot be
      // told is left out without an error.
      const std::string real = view ? DescriptorPath(fd) : "";
      if (view && real.empty()) return true;
      for (const std::string& name : Names(fd)) {
        // Tested before the next name, so truncated needs a name beyond the limit: with
        // max_results 2, a folder of two entries comes back complete and a third sets the flag.
        if (entries.size() >= options_.max_results) {
          truncated = true;
          return false;
        }
        if (view && view->Hides(Child(real, name))) continue;
        // A link is described as itself, not by what it points to, so the S_ISDIR test below does
        // not enter one.
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string path = Join(prefix, name);
        Json item{{"path", path}};
        if (S_ISLNK(st.st_mode)) {
          item["type"] = "link";
        } else if (S_ISDIR(st.st_mode)) {
          item["type"] = "dir";
        } else {
          item["type"] = "file";
          item["size"] = static_cast<std::uint64_t>(st.st_size);
        }
        entries.push_back(std::move(item));
        // The start is depth 0, so folders up to 64 levels below it are entered and deeper ones
        // are just listed.
        if (a.recursive && S_ISDIR(st.st_mode) && depth < kMaxWalkDepth) {
          auto sub = platform::OpenBeneath(fd, name, O_RDONLY | O_DIRECTORY);
          // false means that the limit was hit and unwinds the whole walk; a folder that cannot be
          // opened is listed without its contents.
          if (sub && !list(sub->get(), path, depth + 1)) return false;
        }
      }
      return true;
    };
    list(dir->get(), *rel, 0);
    // Folders are read in no order, so a truncated answer holds the first entries met, then
    // sorted, not the first by name.
    std::sort(entries.begin(), entries.end(),
              [](const Json& x, const Json& y) { return x["path"].get<std::string>() < y["path"].get<std::string>(); });
    Json out{{"path", rel->empty() ? "." : *rel}, {"entries", std::move(entries)}};
    if (truncated) out["truncated"] = true;
    return out;
  }

  base::Result<Json> Read(const ReadArgs& a) const {
    const AccessView view = Access();
    return ReadIn(view.get(), a, "read_file");
  }

  // Shared by read_file and read_multiple_files. tool names the caller to the access view, and the
  // view comes from outside so that a batch is judged by one view.
  base::Result<Json> ReadIn(const FileAccessView* view, const ReadArgs& a, std::string_view tool) const {
    auto rel = root_.Locate(a.path);
    if (!rel) return tl::unexpected(rel.error());
    auto fd = OpenFile(view, *rel, a.path, tool);
    if (!fd) return tl::unexpected(fd.error());
    auto text = ReadCapped(fd->get(), *rel);
    if (!text) return tl::unexpected(text.error());
    Json out{{"path", *rel}};
    if (text->second) out["truncated"] = true;
    // Zero or negative numbers count as not given, and without either number the text goes back
    // whole.
    if (a.start_line <= 0 && a.num_lines <= 0) {
      out["content"] = std::move(text->first);
      return out;
    }
    std::vector<std::string> lines = base::Split(text->first, "\n");
    std::size_t first = a.start_line > 0 ? static_cast<std::size_t>(a.start_line - 1) : 0;
    std::size_t last = lines.size();
    if (a.num_lines > 0) last = std::min(last, first + static_cast<std::size_t>(a.num_lines));
    std::string content;
    for (std::size_t i = first; i < last; ++i) {
      content += lines[i];
      // Puts back the newline that Split took, except after the last line of the text, which had
      // none.
      if (i + 1 < lines.size()) content += '\n';
    }
    out["content"] = std::move(content);
    out["start_line"] = first + 1;
    // Counts the lines of the text as read; where truncated is set, the file may have more.
    out["total_lines"] = lines.size();
    return out;
  }

  base::Result<Json> ReadMany(const ReadManyArgs& a) const {
    // Each file is cut to max_read_bytes; the list itself to max_results.
    if (a.paths.size() > options_.max_results) {
      return base::Err("at most {} paths at once, got {}", options_.max_results, a.paths.size());
    }
    Json files = Json::array();
    const AccessView view = Access();
    for (const auto& p : a.paths) {
      auto r = ReadIn(view.get(), ReadArgs{.path = p}, "read_multiple_files");
      if (r) {
        files.push_back(std::move(*r));
      } else {
        // One bad path does not fail the batch: its error takes the place of its content.
        files.push_back(Json{{"path", p}, {"error", r.error().message()}});
      }
    }
    return Json{{"files", std::move(files)}};
  }

  base::Result<Json> SearchFiles(const SearchFileArgs& a) const {
    if (base::TrimSpace(a.pattern).empty()) return base::Err("pattern is required");
    Json found = Json::array();
    bool truncated = false;
    const AccessView view = Access();
    auto st = Walk(view.get(), a.path, "search_file", [&](int, const std::string& name, const std::string& rel) {
      if (fnmatch(a.pattern.c_str(), rel.c_str(), 0) != 0 && fnmatch(a.pattern.c_str(), name.c_str(), 0) != 0) {
        return true;
      }
      // Reached on a match, so truncated says that at least one further file matches.
      if (found.size() >= options_.max_results) {
        truncated = true;
        return false;
      }
      found.push_back(rel);
      return true;
    });
    // Walk fails when the start folder cannot be used; stopping at the limit is not an error.
    if (!st) return tl::unexpected(st.error());
    Json out{{"files", std::move(found)}};
    if (truncated) out["truncated"] = true;
    return out;
  }

  base::Result<Json> SearchContent(const SearchContentArgs& a) const {
    if (a.pattern.empty()) return base::Err("pattern is required");
    // The pattern is the model's: RE2 matches in linear time without
    // recursion, so no pattern or line can stall or overflow the stack.
    RE2::Options re_options;
    re_options.set_case_sensitive(a.case_sensitive);
    // A bad pattern is reported in the answer through re.error(), so RE2 need not log it.
    re_options.set_log_errors(false);
    const RE2 re(a.pattern, re_options);
    if (!re.ok()) return base::Err("invalid pattern {}: {}", base::Quote(a.pattern), re.error());
    Json matches = Json::array();
    Json skipped = Json::array();
    std::size_t skipped_count = 0;
    bool truncated = false;
    const AccessView view = Access();
    auto st = Walk(view.get(), a.path, "search_content", [&](int dir, const std::string& name, const std::string& rel) {
      if (!a.file_pattern.empty() && fnmatch(a.file_pattern.c_str(), name.c_str(), 0) != 0 &&
          fnmatch(a.file_pattern.c_str(), rel.c_str(), 0) != 0) {
        return true;
      }
      // O_NONBLOCK keeps the open from hanging on a pipe with no writer, and the fstat that
      // follows tests what was opened, which may differ from what the walk saw.
      auto fd = platform::OpenBeneath(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (!fd) return true;
      struct stat fst {};
      if (::fstat(fd->get(), &fst) != 0 || !S_ISREG(fst.st_mode)) return true;
      // Here a refusal skips the file silently, where read_file would return it as the error.
      if (view && !view->MayRead(fd->get(), DescriptorPath(fd->get()), rel, "search_content")) return true;
      // The search covers a file up to max_read_bytes, the same cut that read_file makes.
      auto text = ReadCapped(fd->get(), rel);
      if (!text) return true;
      std::vector<std::string> lines = base::Split(text->first, "\n");
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() > options_.max_line_bytes) {
          // A minified bundle's one line would fill the answer; it is named instead.
          if (skipped.size() < options_.max_results) {
            // The list stops growing at max_results while skipped_count goes on, so the count can
            // be larger than the list.
            skipped.push_back(Json{{"path", rel}, {"line", i + 1}, {"bytes", lines[i].size()}});
          }
          ++skipped_count;
          continue;
        }
        if (!RE2::PartialMatch(lines[i], re)) continue;
        if (matches.size() >= options_.max_results) {
          truncated = true;
          return false;
        }
        matches.push_back(Json{{"path", rel}, {"line", i + 1}, {"text", lines[i]}});
      }
      return true;
    });
    if (!st) return tl::unexpected(st.error());
    Json out{{"matches", std::move(matches)}};
    if (truncated) out["truncated"] = true;
    if (skipped_count > 0) {
      out["skipped_long_lines"] = Json{
          {"note", fmt::format("Lines longer than {} bytes are not searched.", options_.max_line_bytes)},
          {"count", skipped_count},
          {"lines", std::move(skipped)}};
    }
    return out;
  }

  base::Result<Json> Save(const SaveArgs& a) const {
    constexpr std::string_view kTool = "save_file";
    const AccessView view = Access();
    auto rel = root_.Locate(a.path);
    if (!rel) return tl::unexpected(rel.error());
    // An empty rel is the root itself, which has no name to write under.
    if (rel->empty()) return base::Err("{} is a folder", base::Quote(a.path));
    const auto [folder, name] = SplitLast(*rel);
    // Decided on the name before anything is made or looked at, so that a
    // refusal says nothing of what lies there.
    if (view) {
      if (view->Hides(root_.RealOf(*rel))) return tl::unexpected(view->Hidden(root_.RealOf(*rel), a.path, kTool));
      if (auto st = view->MayWrite(root_.RealOf(*rel), a.path, kTool); !st) return tl::unexpected(st.error());
    }
    // The folders are made and held from the root down, none through a link;
    // the file is written beside its name and renamed in that same folder,
    // so a link at the name is replaced, never written through.
    auto dir = platform::MakeFoldersBeneath(root_.fd(), folder);
    if (!dir) {
      return tl::unexpected(BeneathError(dir.error(), a.path, fmt::format("make folders for {}: {}", base::Quote(a.path),
                                                                          std::strerror(dir.error()))));
    }
    // And again where the folders made lead.
    if (auto st = MayWriteIn(view.get(), dir->get(), name, a.path, kTool); !st) return tl::unexpected(st.error());
    struct stat st {};
    // As links are not followed, a link at the name counts as existing: refused without overwrite,
    // replaced with it. This early look gives a clear message; the write below settles whether the
    // name is still free.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return base::Err("{} is a folder", base::Quote(a.path));
      if (!a.overwrite) return base::Err("{} already exists; set overwrite to replace it", base::Quote(a.path));
    }
    // Without overwrite the name must still be free at the rename: a file a
    // command made meanwhile is kept.
    if (auto w = platform::WriteFileAtomicAt(dir->get(), name, a.content, 0644, a.overwrite); !w) {
      // EEXIST without overwrite means that the name was taken after the look above, so the model
      // gets the same message.
      if (w.error() == EEXIST && !a.overwrite) {
        return base::Err("{} already exists; set overwrite to replace it", base::Quote(a.path));
      }
      return base::Err("write {}: {}", base::Quote(a.path), std::strerror(w.error()));
    }
    return Json{{"path", *rel}, {"bytes", a.content.size()}};
  }

  base::Result<Json> Replace(const ReplaceArgs& a) const {
    constexpr std::string_view kTool = "replace_content";
    // An empty string is found at every position without moving pos forward, so the loop below
    // would not advance.
    if (a.old_string.empty()) return base::Err("old_string is required");
    const AccessView view = Access();
    auto rel = root_.Locate(a.path);
    if (!rel) return tl::unexpected(rel.error());
    // Asked before the open, so that a refusal does not depend on what lies at the name.
    if (view && view->Hides(root_.RealOf(*rel))) return tl::unexpected(view->Hidden(root_.RealOf(*rel), a.path, kTool));
    const auto [folder, name] = SplitLast(*rel);
    // The folder is held by descriptor from here on, so the read and the later write go to the
    // same folder even if its path changes in between.
    auto dir = root_.OpenAt(folder, O_PATH | O_DIRECTORY, a.path);
    if (!dir) return tl::unexpected(dir.error());
    if (name.empty()) return base::Err("{} is not a file", base::Quote(a.path));
    auto fd = platform::OpenBeneath(dir->get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return tl::unexpected(BeneathError(fd.error(), a.path, fmt::format("{} is not a file", base::Quote(a.path))));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Err("{} is not a file", base::Quote(a.path));
    // Editing needs both rights: to read the old text here and to write the new one below.
    if (view) {
      auto ok = view->MayRead(fd->get(), DescriptorPath(fd->get()), a.path, kTool);
      if (!ok) return tl::unexpected(ok.error());
    }
    if (auto ok = MayWriteIn(view.get(), dir->get(), name, a.path, kTool); !ok) return tl::unexpected(ok.error());
    // Unlike ReadCapped this repairs no UTF-8 and accepts no cut, since what is read is written
    // back: a repair would change bytes outside the edit and a cut would drop the tail.
    auto read = ReadUpTo(fd->get(), *rel, kMaxEditBytes);
    if (!read) return tl::unexpected(read.error());
    if (read->second) return base::Err("{} is larger than {} bytes: too large to edit here", base::Quote(a.path), kMaxEditBytes);
    const std::string* text = &read->first;
    std::string out;
    std::size_t done = 0, pos = 0;
    // For "aXbX" with X to Y and count 1, the first round appends "a" and "Y" and sets pos to 2;
    // the tail "bX" is added after the loop. The search runs over the old text, so an old_string
    // inside new_string is not replaced again. A count of zero or less sets no limit.
    while (a.count <= 0 || done < static_cast<std::size_t>(a.count)) {
      std::size_t at = text->find(a.old_string, pos);
      if (at == std::string::npos) break;
      out.append(*text, pos, at - pos);
      out += a.new_string;
      // Tested in each round, so that many matches with a long replacement stop soon after passing
      // the limit.
      if (out.size() > kMaxEditBytes) {
        return base::Err("the edit of {} would grow it past {} bytes", base::Quote(a.path), kMaxEditBytes);
      }
      pos = at + a.old_string.size();
      ++done;
    }
    if (done == 0) return base::Err("old_string not found in {}", base::Quote(a.path));
    // The tail is counted before it is appended, so an edit that would be too large fails without
    // the copy.
    if (out.size() + (text->size() - pos) > kMaxEditBytes) {
      return base::Err("the edit of {} would grow it past {} bytes", base::Quote(a.path), kMaxEditBytes);
    }
    out.append(*text, pos);
    // Passes the old mode bits on, as the write puts a new file in place of the old one.
    if (auto w = platform::WriteFileAtomicAt(dir->get(), name, out, st.st_mode & 07777); !w) {
      return base::Err("write {}: {}", base::Quote(a.path), std::strerror(w.error()));
    }
    return Json{{"path", *rel}, {"replacements", done}};
  }

 private:
  static base::Result<Json> NotAFolder(const base::Error& e, const std::string& given) {
    // The test is on the message text, so this wording has to stay the same where the error is
    // made. Other causes read as "not a folder".
    if (e.message().find("outside the root") != std::string::npos) return tl::unexpected(e);
    return base::Err("{} is not a folder", base::Quote(given));
  }

  // Null when no access rules are set; the methods then skip the view's checks.
  AccessView Access() const { return options_.access ? options_.access->View() : nullptr; }

  // The regular file rel, opened beneath the root, that view lets tool read.
  tl::expected<platform::OwnedFd, base::Error> OpenFile(const FileAccessView* view, const std::string& rel,
                                                        const std::string& given, std::string_view tool) const {
    if (view && view->Hides(root_.RealOf(rel))) return tl::unexpected(view->Hidden(root_.RealOf(rel), given, tool));
    auto fd = root_.OpenAt(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, given);
    if (!fd) {
      // An escape from the root keeps its own error; any other failure to open becomes "not a
      // file", whatever the cause.
      if (fd.error().message().find("outside the root") != std::string::npos) return fd;
      return tl::unexpected(base::Error(fmt::format("{} is not a file", base::Quote(given))));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return tl::unexpected(base::Error(fmt::format("{} is not a file", base::Quote(given))));
    }
    if (view) {
      // The descriptor's own path is judged, because the opened file can lie elsewhere than its
      // name says.
      if (auto ok = view->MayRead(fd->get(), DescriptorPath(fd->get()), given, tool); !ok) {
        return tl::unexpected(ok.error());
      }
    }
    return fd;
  }

  // The folder rel, opened beneath the root for reading, that view lets tool
  // list: refused when its name or where its descriptor leads is hidden.
  tl::expected<platform::OwnedFd, base::Error> OpenFolder(const FileAccessView* view, const std::string& rel,
                                                          const std::string& given, std::string_view tool) const {
    if (view && view->Hides(root_.RealOf(rel))) return tl::unexpected(view->Hidden(root_.RealOf(rel), given, tool));
    auto dir = root_.OpenAt(rel, O_RDONLY | O_DIRECTORY, given);
    if (!dir) return tl::unexpected(NotAFolder(dir.error(), given).error());
    if (view) {
      const std::string real = DescriptorPath(dir->get());
      // A folder whose real path cannot be told is refused like a hidden one.
      if (real.empty() || view->Hides(real)) return tl::unexpected(view->Hidden(real, given, tool));
    }
    return dir;
  }

  // Whether view lets tool make or replace name in the folder opened as dir.
  static base::Status MayWriteIn(const FileAccessView* view, int dir, const std::string& name, const std::string& given,
                                 std::string_view tool) {
    if (!view) return base::Ok();
    const std::string real = DescriptorPath(dir);
    if (real.empty()) return view->MayWrite("", given, tool);
    const std::string target = Child(real, name);
    if (view->Hides(target)) return tl::unexpected(view->Hidden(target, given, tool));
    return view->MayWrite(target, given, tool);
  }

  // At most limit bytes of fd, and whether there were more.
  static base::Result<std::pair<std::string, bool>> ReadUpTo(int fd, const std::string& rel, std::size_t limit) {
    std::string data;
    char buf[64 << 10];
    while (data.size() <= limit) {
      // Asks for one byte over the limit to learn whether there is more: with limit 4, a file of 4
      // bytes ends at 4 and is not cut, while a longer one reaches 5 and is cut back to 4.
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - data.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Err("read {}: {}", base::Quote(rel), std::strerror(errno));
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    const bool cut = data.size() > limit;
    if (cut) data.resize(limit);
    return std::pair{std::move(data), cut};
  }

  // The file's text (invalid UTF-8 repaired) and whether it was cut.
  base::Result<std::pair<std::string, bool>> ReadCapped(int fd, const std::string& rel) const {
    auto r = ReadUpTo(fd, rel, options_.max_read_bytes);
    if (!r) return tl::unexpected(r.error());
    std::string data = std::move(r->first);
    if (r->second) data = std::string(base::TruncateBytes(data, options_.max_read_bytes));
    return std::pair{base::ToValidUTF8(data), r->second};
  }

  // Calls visit(folder fd, name, path from the root) for every regular file
  // below p that view does not hide, none reached through a link; visit
  // returns false to stop.
  base::Status Walk(const FileAccessView* view, const std::string& p, std::string_view tool,
                    const std::function<bool(int, const std::string&, const std::string&)>& visit) const {
    const std::string given = p.empty() ? "." : p;
    auto rel = root_.Locate(given);
    if (!rel) return tl::unexpected(rel.error());
    auto dir = OpenFolder(view, *rel, given, tool);
    if (!dir) return tl::unexpected(dir.error());
    std::function<bool(int, const std::string&, int)> walk = [&](int fd, const std::string& prefix, int depth) {
      const std::string real = view ? DescriptorPath(fd) : "";
      if (view && real.empty()) return true;
      std::vector<std::string> names = Names(fd);
      // Sorted, unlike in List, because visit may stop the walk at a limit: over unchanged files
      // the results kept are then the same from run to run.
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        // A hidden folder is passed over here, and so is everything beneath it.
        if (view && view->Hides(Child(real, name))) continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string path = Join(prefix, name);
        // With AT_SYMLINK_NOFOLLOW a link is neither a regular file nor a folder, so it falls
        // through both branches.
        if (S_ISREG(st.st_mode)) {
          if (!visit(fd, name, path)) return false;
        } else if (S_ISDIR(st.st_mode) && depth < kMaxWalkDepth) {
          auto sub = platform::OpenBeneath(fd, name, O_RDONLY | O_DIRECTORY);
          if (sub && !walk(sub->get(), path, depth + 1)) return false;
        }
      }
      return true;
    };
    // The return value is dropped, since a visitor that stops early has set its own flag.
    walk(dir->get(), *rel, 0);
    return base::Ok();
  }

  Root root_;
  FileToolOptions options_;
};

// Ties a method to the record it takes: Args fixes both, so a mismatch does not compile. The body
// holds a shared pointer to files, which keeps the root and the options alive as long as one of
// the tools lives.
template <class Args>
std::shared_ptr<tool::Tool> Make(std::shared_ptr<Files> files, std::string name, std::string description,
                                 base::Result<Json> (Files::*method)(const Args&) const,
                                 std::map<std::string, std::string> descriptions) {
  return tool::NewFunctionTool<Args>(
      std::move(name), std::move(description),
      [files, method](const base::Context&, const Args& a) { return ((*files).*method)(a); },
      {.descriptions = std::move(descriptions)});
}

}  // namespace

base::Result<std::shared_ptr<tool::ToolSet>> NewFileToolSet(const fs::path& root, FileToolOptions options) {
  // The root is opened once, here; a root that cannot be opened fails the whole set rather than
  // later calls.
  auto opened = Root::Open(root);
  if (!opened) return tl::unexpected(opened.error());
  auto files = std::make_shared<Files>(std::move(*opened), options);
  const std::string rel = "Path relative to the workspace root.";
  // Starts with a space because it is added to a finished sentence, in the descriptions of the two
  // writing tools.
  const std::string where = options.access ? " " + options.access->WriteNote() : "";
  std::vector<std::shared_ptr<tool::Tool>> tools = {
      Make<ListArgs>(files, "list_file", "List the files and folders of a folder of the workspace.", &Files::List,
                     {{"path", "Folder relative to the workspace root; the root when omitted."},
                      {"recursive", "Also list everything below the folder."}}),
      Make<ReadArgs>(files, "read_file", "Read a text file of the workspace, optionally a range of its lines.",
                     &Files::Read,
                     {{"path", rel}, {"start_line", "Optional 1-based first line."},
                      {"num_lines", "Optional number of lines to read."}}),
      Make<ReadManyArgs>(files, "read_multiple_files", "Read several text files of the workspace at once.",
                         &Files::ReadMany, {{"paths", "Paths relative to the workspace root."}}),
      Make<SearchFileArgs>(files, "search_file", "Find files of the workspace whose name or path matches a glob.",
                           &Files::SearchFiles,
                           {{"pattern", "Glob such as *.md or docs/*.txt."},
                            {"path", "Folder to search in; the root when omitted."}}),
      Make<SearchContentArgs>(files, "search_content",
                              fmt::format("Find the lines of workspace files that match a regular expression. Lines longer "
                                          "than {} bytes are not searched; the answer lists them under "
                                          "skipped_long_lines.",
                                          options.max_line_bytes),
                              &Files::SearchContent,
                              {{"pattern", "Regular expression (RE2 syntax: no look-around or back-references)."},
                               {"path", "Folder to search in; the root when omitted."},
                               {"file_pattern", "Optional glob the file names must match."},
                               {"case_sensitive", "Match letter case exactly."}}),
      Make<SaveArgs>(files, "save_file", "Write a text file in the workspace, creating its folders." + where,
                     &Files::Save,
                     {{"path", rel}, {"content", "The whole new content."},
                      {"overwrite", "Replace the file when it already exists."}}),
      Make<ReplaceArgs>(files, "replace_content", "Replace text inside a file of the workspace." + where,
                        &Files::Replace,
                        {{"path", rel}, {"old_string", "The exact text to replace."},
                         {"new_string", "The replacement."},
                         {"count", "How many occurrences to replace, from the start; all when omitted."}}),
  };
  return tool::NewStaticToolSet(std::string(kFileToolSetName), std::move(tools));
}

}  // namespace brindell::agent::tools
