/*
 * Finds, lists, saves and deletes manifests from two sources: read-only trees built into the
 * program and "models" folders under external roots. Runtimes and apps come from the trees only;
 * models come from both, with the trees asked first. External manifests are decoded with a path
 * check and then normalized before they are handed out. The order of trees and roots matters: the
 * first that holds an id answers for it, and saving goes to the first root.
 */
#include "manifest/loader.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include "base/file.h"
#include "base/text/text.h"
#include "embedded/manifest_tree.h"
#include "manifest/codec.h"

namespace brindell::manifest {

namespace fs = std::filesystem;

namespace {

// The tree keeps the folders of the shipped "manifest" directory at its root;
// messages name paths as the shipped tree spells them.
constexpr char kTreeName[] = "manifest";

// Lexical cleaning, no file system access: one separator, no "." segments,
// ".." resolved where possible, no trailing separator.
std::string CleanPath(std::string_view p) {
  // A leading "/" decides what happens to a ".." with nothing left to remove: "/../x" becomes
  // "/x", while "../a/./b/" becomes "../a/b".
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view seg = p.substr(start, i - start);
    start = i + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." already kept at the front can't be cancelled by the next one, so "../.." stays as
      // it is and doesn't shrink to ".".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r.append(out[i]);
  }
  // Input such as "a/.." leaves no segments; "." keeps the result a usable path.
  if (r.empty()) r = ".";
  return r;
}

// Only names whose last extension is exactly ".json" count.
bool IsJSONName(std::string_view name) { return base::HasSuffix(name, ".json"); }
// Cuts five characters without looking, so the name must have passed IsJSONName first; a shorter
// name would wrap the unsigned length.
std::string StripJSON(std::string_view name) { return std::string(name.substr(0, name.size() - 5)); }

// Refuses ".." anywhere, not just as a whole segment, so an id like "a..b" can't be read from a
// tree either.
bool IsUnsafeTreeID(std::string_view id) {
  return id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
         id.find("..") != std::string_view::npos;
}

struct DirListing {
  std::vector<std::string> json_files;  // non-folder ".json" entries, by name
  // Set when the folder doesn't exist, which callers treat as "no files"; other failures to open
  // it are errors.
  bool missing = false;
};

base::Result<DirListing> ListJSONFiles(const fs::path& dir) {
  DirListing out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      out.missing = true;
      return out;
    }
    return base::Err("open {}: {}", dir.string(), ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Err("readdir {}: {}", dir.string(), ec.message());
    // A separate error code keeps a failed type query from looking like a failed walk. On failure
    // is_directory gives false, so a link whose target is gone stays in the list.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (IsJSONName(name)) out.json_files.push_back(std::move(name));
  }
  // When increment fails, the iterator becomes the end iterator and the loop stops before its own
  // check, so this one is needed to report a listing that was cut short.
  if (ec) return base::Err("readdir {}: {}", dir.string(), ec.message());
  // Directory order is unspecified; sorting makes the order of visits, and so the first match,
  // repeatable.
  std::sort(out.json_files.begin(), out.json_files.end());
  return out;
}

struct ReadOutcome {
  std::string data;
  bool missing = false;
};

base::Result<ReadOutcome> ReadIfExists(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  // The status is taken without following links, so a link with a missing target is not "missing"
  // here: the read is tried and its failure reported. Other status errors also go on to ReadFile,
  // which gives the message.
  if (st.type() == fs::file_type::not_found) return ReadOutcome{{}, true};
  auto data = base::ReadFile(path);
  if (!data) return tl::unexpected(data.error());
  return ReadOutcome{std::move(*data), false};
}

// Decodes an imported manifest; its file names must stay inside the model folder.
base::Result<ModelManifest> DecodeExternal(std::string_view text) {
  auto m = DecodeModelManifest(text);
  if (!m) return m;
  if (auto safe = CheckSafeFileNames(*m); !safe) return tl::unexpected(safe.error());
  return m;
}

// Ends the file with the line feed that the encoder leaves out.
base::Status WriteExternal(const fs::path& path, const ModelManifest& m) {
  return base::WriteFileAtomic(path, EncodeModelManifest(m) + "\n", 0644);
}

}  // namespace

Loader::Loader(std::vector<std::string> external_roots)
    : Loader(embedded::manifest_tree(), std::move(external_roots)) {}

// The address of tree is kept, not a copy, so the tree must outlive the loader.
Loader::Loader(const base::EmbeddedTree& tree, std::vector<std::string> external_roots)
    : Loader(std::vector<const base::EmbeddedTree*>{&tree}, std::move(external_roots)) {}

// The other constructors end up here. Null trees are dropped so that lookups can use each pointer
// unchecked, and blank roots are dropped because an empty path would mean the working directory.
// The order given is kept.
Loader::Loader(std::vector<const base::EmbeddedTree*> trees, std::vector<std::string> external_roots)
    : trees_(std::move(trees)) {
  std::erase(trees_, nullptr);
  for (const auto& r : external_roots) {
    std::string_view t = base::TrimSpace(r);
    if (t.empty()) continue;
    roots_.push_back(CleanPath(t));
  }
}

Loader NewManifestLoader(std::vector<std::string> external_roots) { return Loader(std::move(external_roots)); }

namespace {

// Takes the first tree that holds the file. If that file doesn't decode, the error is returned and
// later trees are not tried, so a damaged entry hides a good one behind it. The id is checked
// before any tree is asked, since it becomes part of the path.
template <typename T, typename DecodeFn>
base::Result<T> ReadTree(const std::vector<const base::EmbeddedTree*>& trees, std::string_view folder,
                         std::string_view id, std::string_view kind, DecodeFn decode) {
  std::string rel = fmt::format("{}/{}.json", folder, id);
  std::optional<std::string_view> data;
  if (IsUnsafeTreeID(id)) {
    return base::WrapErr(base::Error(fmt::format("invalid manifest id {}", base::Quote(id))),
                         "failed to read {} manifest: {}", kind);
  }
  for (const base::EmbeddedTree* tree : trees) {
    data = tree->Read(rel);
    if (data) break;
  }
  if (!data) {
    return base::WrapErr(base::Error(fmt::format("open {}/{}: file does not exist", kTreeName, rel)),
                         "failed to read {} manifest: {}", kind);
  }
  auto m = decode(*data);
  if (!m) return base::WrapErr(m.error(), "failed to unmarshal {} manifest: {}", kind);
  return m;
}

// Ids of the non-folder ".json" entries of the folder in any of the trees, in
// file-name order; nullopt when no tree has the folder.
std::optional<std::vector<std::string>> TreeIDs(const std::vector<const base::EmbeddedTree*>& trees,
                                                std::string_view folder) {
  // The set merges a name found in several trees into one and sorts by full file name, extension
  // included.
  std::set<std::string> files;
  bool found = false;
  for (const base::EmbeddedTree* tree : trees) {
    auto entries = tree->List(folder);
    if (!entries) continue;
    found = true;
    for (auto& e : *entries) {
      if (!e.is_dir && IsJSONName(e.name)) files.insert(std::move(e.name));
    }
  }
  // No folder at all is kept apart from a folder without manifests, which gives an empty list.
  if (!found) return std::nullopt;
  std::vector<std::string> ids;
  for (const std::string& name : files) ids.push_back(StripJSON(name));
  return ids;
}

base::Error TreeFolderMissing(std::string_view folder) {
  return base::Error(fmt::format("open {}/{}: file does not exist", kTreeName, folder));
}

}  // namespace

base::Result<RuntimeManifest> Loader::LoadRuntimeManifest(std::string_view id) const {
  return ReadTree<RuntimeManifest>(trees_, "runtimes", id, "runtime", DecodeRuntimeManifest);
}

base::Result<ModelManifest> Loader::LoadEmbeddedModelManifest(std::string_view id) const {
  return ReadTree<ModelManifest>(trees_, "models", id, "model", DecodeModelManifest);
}

base::Result<AppManifest> Loader::LoadAppManifest(std::string_view id) const {
  return ReadTree<AppManifest>(trees_, "apps", id, "app", DecodeAppManifest);
}

// Any embedded failure, a decode error included, leads to the external roots. An external error
// then replaces the embedded one, and if no root has the id the embedded error is returned. The
// external lookup cleans the id first, so "a/b", which the trees refuse, can still be found as
// "a_b.json".
base::Result<ModelManifest> Loader::LoadModelManifest(std::string_view id) const {
  auto embedded = LoadEmbeddedModelManifest(id);
  if (embedded) return embedded;
  auto external = loadExternalModelManifestByID(id);
  if (!external) return tl::unexpected(external.error());
  if (external->found) return std::move(external->manifest);
  return embedded;
}

base::Result<std::vector<std::string>> Loader::ListRuntimes() const {
  auto ids = TreeIDs(trees_, "runtimes");
  if (!ids) return base::WrapErr(TreeFolderMissing("runtimes"), "failed to list runtimes: {}");
  return *ids;
}

base::Result<std::vector<std::string>> Loader::ListEmbeddedModels() const {
  auto ids = TreeIDs(trees_, "models");
  if (!ids) return base::WrapErr(TreeFolderMissing("models"), "failed to list models: {}");
  // File-name order is not id order: "a-b.json" sorts before "a.json" because '-' comes before
  // '.', but the id "a" sorts before "a-b".
  std::sort(ids->begin(), ids->end());
  return *ids;
}

// Fails only when the embedded list does. The set merges an id present both in a tree and in a
// root.
base::Result<std::vector<std::string>> Loader::ListModels() const {
  auto embedded = ListEmbeddedModels();
  if (!embedded) return embedded;
  std::set<std::string> ids(embedded->begin(), embedded->end());
  for (const auto& root : roots_) {
    auto listing = ListJSONFiles(fs::path(root) / "models");
    if (!listing) continue;  // an unreadable root never hides the others
    for (const auto& name : listing->json_files) ids.insert(StripJSON(name));
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

// A missing folder gives an empty list here, where the runtime and model lists return an error.
std::vector<std::string> Loader::ListApps() const {
  return TreeIDs(trees_, "apps").value_or(std::vector<std::string>{});
}

std::string Loader::ExternalModelDir() const {
  if (roots_.empty()) return {};
  return (fs::path(roots_.front()) / "models").string();
}

// The first root with the file decides: a read or decode error there ends the lookup and doesn't
// fall through to the next root. An id with nothing usable in it, such as "..", counts as not
// found.
base::Result<Loader::ExternalLookup> Loader::loadExternalModelManifestByID(std::string_view id) const {
  std::string stem = sanitizeManifestFileName(id);
  if (stem.empty()) return ExternalLookup{};
  for (const auto& root : roots_) {
    fs::path path = fs::path(root) / "models" / (stem + ".json");
    auto read = ReadIfExists(path);
    if (!read) return base::WrapErr(read.error(), "failed to read external model manifest {}: {}", path.string());
    if (read->missing) continue;
    auto m = DecodeExternal(read->data);
    if (!m) return base::WrapErr(m.error(), "failed to unmarshal external model manifest {}: {}", path.string());
    // Changes only the copy in memory; the file keeps its old content until
    // MigrateImportedModelScenarios rewrites it.
    NormalizeImportedModelScenarios(&*m);
    return ExternalLookup{std::move(*m), true};
  }
  return ExternalLookup{};
}

// Writes to the first root only, under the same cleaned name that the lookup uses, so the same id
// finds the file again. LoadModelManifest still prefers an embedded manifest with that id.
base::Status Loader::SaveExternalModelManifest(std::string_view id, const ModelManifest& m) const {
  if (roots_.empty()) return base::Err("external manifest directory is not configured");
  std::string_view raw = base::TrimSpace(id);
  // A blank id falls back to the manifest's own name, which is then cleaned in the same way.
  if (raw.empty()) raw = m.name;
  std::string stem = sanitizeManifestFileName(raw);
  if (stem.empty()) return base::Err("invalid external manifest id");
  fs::path dir = fs::path(roots_.front()) / "models";
  if (auto made = base::MakeDirs(dir, 0755); !made) {
    return base::WrapErr(made.error(), "failed to create external model manifest directory: {}");
  }
  fs::path path = dir / (stem + ".json");
  if (auto written = WriteExternal(path, m); !written) {
    return base::WrapErr(written.error(), "failed to write external model manifest {}: {}", path.string());
  }
  return base::Ok();
}

namespace {

// Visits every ".json" file of the external model folders, root by root;
// visit returns true to stop the walk. A folder that cannot be listed is an error.
base::Result<bool> VisitExternalModelFiles(const std::vector<std::string>& roots,
                                           const std::function<base::Result<bool>(const fs::path&)>& visit) {
  for (const auto& root : roots) {
    fs::path dir = fs::path(root) / "models";
    auto listing = ListJSONFiles(dir);
    if (!listing) return base::WrapErr(listing.error(), "failed to list external models {}: {}", dir.string());
    if (listing->missing) continue;
    for (const auto& name : listing->json_files) {
      auto stop = visit(dir / name);
      if (!stop) return stop;
      // True ends the walk over all remaining roots, not just this folder, and becomes the result;
      // false at the end means that no visit asked to stop.
      if (*stop) return true;
    }
  }
  return false;
}

}  // namespace

// All or nothing: one file that can't be read or decoded fails the whole list. The same file name
// under two roots gives two entries, as nothing is merged.
base::Result<std::vector<ModelManifest>> Loader::ListExternalModelManifests() const {
  std::vector<ModelManifest> out;
  auto walked = VisitExternalModelFiles(roots_, [&](const fs::path& path) -> base::Result<bool> {
    auto data = base::ReadFile(path);
    if (!data) return base::WrapErr(data.error(), "failed to read external model manifest {}: {}", path.string());
    auto m = DecodeExternal(*data);
    if (!m) return base::WrapErr(m.error(), "failed to unmarshal external model manifest {}: {}", path.string());
    NormalizeImportedModelScenarios(&*m);
    out.push_back(std::move(*m));
    return false;
  });
  if (!walked) return tl::unexpected(walked.error());
  return out;
}

base::Result<bool> Loader::DeleteExternalModelManifestByName(std::string_view name) const {
  std::string_view want = base::TrimSpace(name);
  if (want.empty()) return false;
  // Matches the name inside the manifest, not the file name, and stops after the first file
  // removed; a second file with that name stays. The files ahead of the match must be readable,
  // since an error in one ends the walk. False means that nothing matched.
  return VisitExternalModelFiles(roots_, [&](const fs::path& path) -> base::Result<bool> {
    auto data = base::ReadFile(path);
    if (!data) return base::WrapErr(data.error(), "failed to read external model manifest {}: {}", path.string());
    // Only the name is needed here, so a manifest with unsafe file names can still be removed.
    auto m = DecodeModelManifest(*data);
    if (!m) return base::WrapErr(m.error(), "failed to unmarshal external model manifest {}: {}", path.string());
    if (m->name != want) return false;
    std::error_code ec;
    // remove returns false with a clear error code when the file is already gone, so both are
    // tested and the message for that case is supplied here.
    if (!fs::remove(path, ec) || ec) {
      base::Error cause(
          fmt::format("remove {}: {}", path.string(), ec ? ec.message() : std::string("No such file or directory")));
      return base::WrapErr(cause, "failed to delete external model manifest {}: {}", path.string());
    }
    return true;
  });
}

base::Status Loader::MigrateImportedModelScenarios() const {
  auto walked = VisitExternalModelFiles(roots_, [&](const fs::path& path) -> base::Result<bool> {
    // Damaged files are left for the user; migration only rewrites what it can read.
    auto data = base::ReadFile(path);
    if (!data) return false;
    auto m = DecodeExternal(*data);
    if (!m) return false;
    std::size_t before = m->scenarios.size();
    NormalizeImportedModelScenarios(&*m);
    // Only a changed number of scenarios causes a rewrite, so other files keep their exact bytes.
    // A failed write is ignored and the walk goes on; only a folder that can't be listed makes the
    // migration fail.
    if (m->scenarios.size() != before) (void)WriteExternal(path, *m);
    return false;
  });
  if (!walked) return tl::unexpected(walked.error());
  return base::Ok();
}

// Turns an id into a file stem: " ../My Model.v1 " is trimmed, becomes ".._My_Model.v1" and ends
// as "My_Model.v1". No separator survives, so the result stays a single name. Different ids can
// meet in one stem: "a/b" and "a b" both give "a_b".
std::string sanitizeManifestFileName(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t n = 0;
    // Works by code point, so a character of several bytes becomes one "_" and not one for each
    // byte. The loop moves on by n, which must not be 0.
    char32_t r = base::DecodeRune(t, i, &n);
    bool keep =
        (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '.' || r == '_';
    out += keep ? static_cast<char>(r) : '_';
    i += n;
  }
  std::size_t b = out.find_first_not_of("._-");
  // Nothing but dots, dashes and underscores is left, as for ".." or "/"; the empty result tells
  // callers that the id is unusable.
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of("._-");
  return out.substr(b, e - b + 1);
}

}  // namespace brindell::manifest
