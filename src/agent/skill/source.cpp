/*
 * Keeps an index from skill name to folder and reads a skill's contents from disk only when asked
 * for it. New and Refresh both build a complete map with Scan and then put it in place, so readers
 * see either the old index or the new one. ParseSkillFile serves both sides: Scan takes the name
 * and description from its fields, Get takes the body. The lock covers the map alone and is not
 * held during disk work.
 */
#include "agent/skill/source.h"

#include "base/file.h"
#include "base/text/text.h"

#include <mutex>

namespace brindell::agent::skill {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDocumentBytes = 1u << 20;
constexpr int kMaxDepth = 4;  // how deep below a root skill folders are looked for

// Goes by the extension in lower case, so "NOTES.MD" counts while "hello.sh" or a file without an
// extension does not.
bool IsTextDocument(const fs::path& p) {
  static const std::string_view kExts[] = {".md", ".txt", ".markdown", ".rst", ".json", ".yaml", ".yml", ".csv"};
  std::string ext = base::ToLowerASCII(p.extension().string());
  for (auto e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

ParsedSkillFile ParseSkillFile(std::string_view text) {
  ParsedSkillFile out;
  // A leading UTF-8 byte order mark would keep the first line from matching "---", and the front
  // matter would end up in the body.
  if (base::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> lines = base::Split(text, "\n");
  if (lines.empty() || base::TrimSpace(lines[0]) != "---") {
    out.body = std::string(text);
    return out;
  }
  std::size_t end = 1;
  for (; end < lines.size(); ++end) {
    if (base::TrimSpace(lines[end]) == "---") break;
  }
  if (end == lines.size()) {  // no closing line: no front matter after all
    out.body = std::string(text);
    return out;
  }
  for (std::size_t i = 1; i < end; ++i) {
    const std::string& line = lines[i];
    // Indented lines belong to a nested value, so a "name:" inside another block cannot replace
    // the skill's own.
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;  // nested or comments
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, colon)));
    // The first of several equal keys wins. Only the first colon splits, so "description: Use:
    // daily" keeps "Use: daily" as its value.
    if (!key.empty() && !out.fields.count(key)) out.fields[key] = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(end) + 1, lines.end());
  out.body = base::Join(rest, "\n");
  while (!out.body.empty() && out.body.front() == '\n') out.body.erase(0, 1);
  return out;
}

base::Result<std::shared_ptr<FSSource>> FSSource::New(std::vector<fs::path> roots) {
  std::shared_ptr<FSSource> repo(new FSSource(std::move(roots)));
  auto scanned = repo->Scan();
  if (!scanned) return tl::unexpected(scanned.error());
  // No lock is needed yet, since nobody else holds the new object.
  repo->skills_ = std::move(*scanned);
  return repo;
}

base::Result<std::map<std::string, FSSource::Entry>> FSSource::Scan() const {
  std::map<std::string, Entry> found;
  auto add = [&](const fs::path& folder) {
    auto text = base::ReadFile(folder / kSkillFile);
    // A skill file that cannot be read drops that one skill and lets the scan go on.
    if (!text) return;
    ParsedSkillFile parsed = ParseSkillFile(*text);
    Entry e;
    e.folder = folder;
    e.summary.name = parsed.fields.count("name") ? parsed.fields["name"] : folder.filename().string();
    // A "name:" line with nothing after it falls back to the folder's name, as a missing one does.
    if (base::TrimSpace(e.summary.name).empty()) e.summary.name = folder.filename().string();
    e.summary.description = parsed.fields.count("description") ? parsed.fields["description"] : "";
    found.emplace(e.summary.name, std::move(e));  // the first folder of a name wins
  };
  for (const auto& root : roots_) {
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    if (!fs::is_directory(root, ec)) return base::Err("skill root {} is not a folder", base::Quote(root.string()));
    std::vector<fs::path> folders;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Direct children of a root have depth 0, so root/a/b/c/d/e, at depth 4, is still checked
      // for a skill file but not entered.
      if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
      // Has its own error code: a failed check of one entry must not end the walk, which stops on
      // ec.
      std::error_code dec;
      if (!it->is_directory(dec)) continue;
      std::string name = it->path().filename().string();
      if (!name.empty() && name[0] == '.') {
        it.disable_recursion_pending();
        continue;
      }
      if (fs::is_regular_file(it->path() / kSkillFile, dec)) {
        folders.push_back(it->path());
        it.disable_recursion_pending();  // a skill's own subfolders hold no skills
      }
    }
    // An error ends the loop early, and a half-filled index would silently lose skills, so the
    // whole scan fails.
    if (ec) return base::Err("scan skill root {}: {}", base::Quote(root.string()), ec.message());
    // Directory order is unspecified; sorting makes the winner among equal names in one root the
    // same on each scan.
    std::sort(folders.begin(), folders.end());
    for (const auto& f : folders) add(f);
  }
  return found;
}

std::vector<Summary> FSSource::Summaries() {
  std::shared_lock lock(mu_);
  std::vector<Summary> out;
  for (const auto& [name, e] : skills_) out.push_back(e.summary);
  return out;  // the map keeps them sorted by name
}

base::Result<fs::path> FSSource::Path(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return base::Err("skill {} not found", base::Quote(name));
  return it->second.folder;
}

base::Result<Skill> FSSource::Get(const std::string& name) {
  Entry e;
  {
    std::shared_lock lock(mu_);
    auto it = skills_.find(name);
    if (it == skills_.end()) return base::Err("skill {} not found", base::Quote(name));
    // Copies the entry so that the lock is released before the files are read, and a slow disk
    // does not hold up Refresh.
    e = it->second;
  }
  auto text = base::ReadFile(e.folder / kSkillFile);
  if (!text) return base::WrapErr(text.error(), "read skill {}: {}", base::Quote(name));
  Skill s;
  s.summary = e.summary;
  // The body is as fresh as the file, while the summary stays that of the last scan.
  s.body = ParseSkillFile(*text).body;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(e.folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    // Links are not followed: a document must be the skill's own file.
    if (it->is_symlink(fec) || !it->is_regular_file(fec)) continue;
    fs::path rel = it->path().lexically_relative(e.folder);
    if (rel == kSkillFile || !IsTextDocument(rel)) continue;
    // On failure file_size returns the largest value of its type, so a file whose size cannot be
    // read is skipped here too.
    if (it->file_size(fec) > kMaxDocumentBytes) continue;
    auto content = base::ReadFile(it->path());
    if (!content) continue;
    s.documents.push_back({rel.generic_string(), base::ToValidUTF8(*content)});
  }
  std::sort(s.documents.begin(), s.documents.end(),
            [](const Document& a, const Document& b) { return a.path < b.path; });
  return s;
}

base::Status FSSource::Refresh() {
  // Scans before taking the exclusive lock, so readers wait only for the swap, and a failed scan
  // leaves the old index in use.
  auto scanned = Scan();
  if (!scanned) return tl::unexpected(scanned.error());
  std::unique_lock lock(mu_);
  skills_ = std::move(*scanned);
  return base::Ok();
}

}  // namespace brindell::agent::skill
