#include "agent/tools/file/file.h"

#include "agent/tool/function_tool.h"
#include "agent/tools/file/root.h"
#include "base/file.h"
#include "base/text/text.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <re2/re2.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace brindell::agent::tools {

namespace fs = std::filesystem;
using base::Json;

namespace {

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

class Files {
 public:
  Files(Root root, FileToolOptions options) : root_(std::move(root)), options_(options) {}

  base::Result<Json> List(const ListArgs& a) const {
    auto dir = root_.Resolve(a.path.empty() ? "." : a.path);
    if (!dir) return tl::unexpected(dir.error());
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) return base::Err("{} is not a folder", base::Quote(a.path));
    Json entries = Json::array();
    bool truncated = false;
    auto add = [&](const fs::directory_entry& e) {
      if (entries.size() >= options_.max_results) {
        truncated = true;
        return false;
      }
      std::error_code sec;
      Json item{{"path", root_.Relative(e.path())}};
      if (e.is_symlink(sec)) {
        item["type"] = "link";
      } else if (e.is_directory(sec)) {
        item["type"] = "dir";
      } else {
        item["type"] = "file";
        item["size"] = e.file_size(sec);
      }
      entries.push_back(std::move(item));
      return true;
    };
    if (a.recursive) {
      // Folder links are listed but not entered: they may lead out of the root.
      for (fs::recursive_directory_iterator it(*dir, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        if (!add(*it)) break;
      }
    } else {
      for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!add(*it)) break;
      }
    }
    if (ec) return base::Err("list {}: {}", base::Quote(a.path), ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const Json& x, const Json& y) { return x["path"].get<std::string>() < y["path"].get<std::string>(); });
    Json out{{"path", root_.Relative(*dir)}, {"entries", std::move(entries)}};
    if (truncated) out["truncated"] = true;
    return out;
  }

  base::Result<Json> Read(const ReadArgs& a) const {
    auto file = RegularFile(a.path);
    if (!file) return tl::unexpected(file.error());
    auto text = ReadCapped(*file);
    if (!text) return tl::unexpected(text.error());
    Json out{{"path", root_.Relative(*file)}};
    if (text->second) out["truncated"] = true;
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
      if (i + 1 < lines.size()) content += '\n';
    }
    out["content"] = std::move(content);
    out["start_line"] = first + 1;
    out["total_lines"] = lines.size();
    return out;
  }

  base::Result<Json> ReadMany(const ReadManyArgs& a) const {
    Json files = Json::array();
    for (const auto& p : a.paths) {
      auto r = Read(ReadArgs{.path = p});
      if (r) {
        files.push_back(std::move(*r));
      } else {
        files.push_back(Json{{"path", p}, {"error", r.error().message()}});
      }
    }
    return Json{{"files", std::move(files)}};
  }

  base::Result<Json> SearchFiles(const SearchFileArgs& a) const {
    if (base::TrimSpace(a.pattern).empty()) return base::Err("pattern is required");
    Json found = Json::array();
    bool truncated = false;
    auto st = Walk(a.path, [&](const fs::path& file) {
      std::string rel = root_.Relative(file);
      if (fnmatch(a.pattern.c_str(), rel.c_str(), 0) != 0 &&
          fnmatch(a.pattern.c_str(), file.filename().c_str(), 0) != 0) {
        return true;
      }
      if (found.size() >= options_.max_results) {
        truncated = true;
        return false;
      }
      found.push_back(rel);
      return true;
    });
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
    re_options.set_log_errors(false);
    const RE2 re(a.pattern, re_options);
    if (!re.ok()) return base::Err("invalid pattern {}: {}", base::Quote(a.pattern), re.error());
    Json matches = Json::array();
    Json skipped = Json::array();
    std::size_t skipped_count = 0;
    bool truncated = false;
    auto st = Walk(a.path, [&](const fs::path& file) {
      if (!a.file_pattern.empty() && fnmatch(a.file_pattern.c_str(), file.filename().c_str(), 0) != 0 &&
          fnmatch(a.file_pattern.c_str(), root_.Relative(file).c_str(), 0) != 0) {
        return true;
      }
      auto text = ReadCapped(file);
      if (!text) return true;
      std::vector<std::string> lines = base::Split(text->first, "\n");
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() > options_.max_line_bytes) {
          // A minified bundle's one line would fill the answer; it is named instead.
          if (skipped.size() < options_.max_results) {
            skipped.push_back(Json{{"path", root_.Relative(file)}, {"line", i + 1}, {"bytes", lines[i].size()}});
          }
          ++skipped_count;
          continue;
        }
        if (!RE2::PartialMatch(lines[i], re)) continue;
        if (matches.size() >= options_.max_results) {
          truncated = true;
          return false;
        }
        matches.push_back(Json{{"path", root_.Relative(file)}, {"line", i + 1}, {"text", lines[i]}});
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
    auto file = root_.Resolve(a.path);
    if (!file) return tl::unexpected(file.error());
    std::error_code ec;
    if (fs::is_directory(*file, ec)) return base::Err("{} is a folder", base::Quote(a.path));
    if (fs::exists(*file, ec) && !a.overwrite) {
      return base::Err("{} already exists; set overwrite to replace it", base::Quote(a.path));
    }
    if (auto st = base::MakeDirs(file->parent_path()); !st) return tl::unexpected(st.error());
    // The resolved path holds no link, and the write renames a new file over
    // it, so nothing is written through a link.
    if (auto st = base::WriteFileAtomic(*file, a.content); !st) return tl::unexpected(st.error());
    return Json{{"path", root_.Relative(*file)}, {"bytes", a.content.size()}};
  }

  base::Result<Json> Replace(const ReplaceArgs& a) const {
    if (a.old_string.empty()) return base::Err("old_string is required");
    auto file = RegularFile(a.path);
    if (!file) return tl::unexpected(file.error());
    auto text = base::ReadFile(*file);
    if (!text) return tl::unexpected(text.error());
    std::string out;
    std::size_t done = 0, pos = 0;
    while (a.count <= 0 || done < static_cast<std::size_t>(a.count)) {
      std::size_t at = text->find(a.old_string, pos);
      if (at == std::string::npos) break;
      out.append(*text, pos, at - pos);
      out += a.new_string;
      pos = at + a.old_string.size();
      ++done;
    }
    if (done == 0) return base::Err("old_string not found in {}", base::Quote(a.path));
    out.append(*text, pos);
    auto mode = fs::status(*file).permissions();
    if (auto st = base::WriteFileAtomic(*file, out, static_cast<mode_t>(mode)); !st) return tl::unexpected(st.error());
    return Json{{"path", root_.Relative(*file)}, {"replacements", done}};
  }

 private:
  base::Result<fs::path> RegularFile(const std::string& p) const {
    auto file = root_.Resolve(p);
    if (!file) return file;
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return base::Err("{} is not a file", base::Quote(p));
    return file;
  }

  // The file's text (invalid UTF-8 repaired) and whether it was cut.
  base::Result<std::pair<std::string, bool>> ReadCapped(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::Err("open {}: cannot read", base::Quote(root_.Relative(file)));
    std::string data(options_.max_read_bytes + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    bool cut = data.size() > options_.max_read_bytes;
    if (cut) data = std::string(base::TruncateBytes(data, options_.max_read_bytes));
    return std::pair{base::ToValidUTF8(data), cut};
  }

  // Calls visit for every regular file below p whose resolved place is
  // inside the root; visit returns false to stop.
  base::Status Walk(const std::string& p, const std::function<bool(const fs::path&)>& visit) const {
    auto dir = root_.Resolve(p.empty() ? "." : p);
    if (!dir) return tl::unexpected(dir.error());
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) return base::Err("{} is not a folder", base::Quote(p));
    for (fs::recursive_directory_iterator it(*dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      if (it->is_symlink(fec) && !root_.Contains(it->path())) continue;
      if (!visit(it->path())) break;
    }
    if (ec) return base::Err("walk {}: {}", base::Quote(p), ec.message());
    return base::Ok();
  }

  Root root_;
  FileToolOptions options_;
};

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
  auto opened = Root::Open(root);
  if (!opened) return tl::unexpected(opened.error());
  auto files = std::make_shared<Files>(std::move(*opened), options);
  const std::string rel = "Path relative to the workspace root.";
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
      Make<SaveArgs>(files, "save_file", "Write a text file in the workspace, creating its folders.", &Files::Save,
                     {{"path", rel}, {"content", "The whole new content."},
                      {"overwrite", "Replace the file when it already exists."}}),
      Make<ReplaceArgs>(files, "replace_content", "Replace text inside a file of the workspace.", &Files::Replace,
                        {{"path", rel}, {"old_string", "The exact text to replace."},
                         {"new_string", "The replacement."},
                         {"count", "How many occurrences to replace, from the start; all when omitted."}}),
  };
  return tool::NewStaticToolSet(std::string(kFileToolSetName), std::move(tools));
}

}  // namespace brindell::agent::tools
