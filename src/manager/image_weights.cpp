// The two families of extra weight files share one pattern: a folder under
// the model's install folder, a list of allowed extensions, relative paths
// that must stay inside the folder, and imports by exclusive copy. Only the
// custom diffusion models keep a selection (a marker file in their folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/text.h"
#include "manager/image_weights.h"
#include "manager/lookup.h"
#include "manifest/records.h"

namespace brindell::manager {

namespace fs = std::filesystem;

// nlohmann::json finds this by argument-dependent lookup, so it stays in the type's own namespace
// and outside the unnamed one below. updated_at is in Unix seconds.
void to_json(base::Json& j, const ImageWeightFileInfo& v) {
  j = base::Json{{"name", v.Name}, {"path", v.Path}, {"size", v.Size}, {"updated_at", v.UpdatedAt}};
}

namespace {

// Holds everything in which the two kinds of weight files differ, so the helpers below are written
// once and take a Family. The instances are filled by position: a new or moved field must be
// changed in both initialisers too.
struct Family {
  const char* dir_name;
  // Allowed lowers the case of the file's extension but not of these entries, so an entry with a
  // capital letter would match nothing.
  std::vector<std::string_view> extensions;  // lower case, in list order
  // Names an import whose file name is nothing but an extension: ".gguf" is stored as
  // "zimage-model.gguf" for custom models.
  const char* fallback_base;
  const char* engine_error;      // "model <name> ..."
  const char* unsupported_type;  // followed by the extension
  const char* path_required;
  const char* path_invalid;
  const char* path_not_file;
  // When true, List hides the marker file and Delete also clears a selection that names the
  // deleted file.
  bool has_selection;
};

const Family& CustomFamily() {
  static const Family f{kImageCustomModelDirName,
                        {".gguf", ".safetensors"},
                        "zimage-model",
                        "does not support custom diffusion model selection",
                        "unsupported image model file type: ",
                        "custom image model path is required",
                        "invalid custom image model path",
                        "custom image model path must be a file",
                        true};
  return f;
}

const Family& LoraFamily() {
  static const Family f{kImageLoraDirName,
                        {".safetensors", ".gguf", ".pt", ".pth"},
                        "lora",
                        "does not support stable-diffusion.cpp LoRA",
                        "unsupported LoRA file type: ",
                        "LoRA path is required",
                        "invalid LoRA path",
                        "LoRA path must be a file",
                        false};
  return f;
}

// The extension of a path given as text ("\" also ends an element), from
// the last "." of the last element on, as written; "" without a ".".
std::string_view ExtensionOf(std::string_view path) {
  // Cutting to the last element first keeps a dot in a folder name from counting: "v1.5/model" has
  // no extension, while "v1.5\model.GGUF" gives ".GGUF".
  std::size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

bool Allowed(const Family& f, std::string_view path) {
  std::string ext = base::ToLowerASCII(ExtensionOf(path));
  if (ext.empty()) return false;
  return std::find(f.extensions.begin(), f.extensions.end(), ext) != f.extensions.end();
}

// The file name without its extension.
std::string BaseName(const std::string& file_name) {
  // Works on a bare file name. "a.b.gguf" gives "a.b", and ".gguf" gives "", which Import replaces
  // with the fallback name.
  return file_name.substr(0, file_name.size() - ExtensionOf(file_name).size());
}

// Lexical cleaning with "/" and "\" alike: "." dropped, ".." folded,
// repeated separators collapsed; "." for an empty result.
std::string CleanSlashPath(std::string_view text) {
  std::string p = base::ReplaceAll(text, "\\", "/");
  // Splitting loses the leading separator, because its empty part is skipped below, so it is
  // remembered here and put back at the end.
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& part : base::Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    // A ".." removes the element before it. With nothing left to remove it is dropped for a rooted
    // path and kept otherwise, so that Escapes can see it: "a/../../b" becomes "../b", "/../b"
    // becomes "/b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + base::Join(parts, "/");
  return out.empty() ? "." : out;
}

// Expects a cleaned path, where any remaining ".." stands at the front. Testing for "../" and not
// just ".." leaves a name such as "..x.gguf" usable.
bool Escapes(std::string_view clean) {
  return clean == ".." || base::HasPrefix(clean, "../");
}

base::Error FsError(const std::string& op, const fs::path& path, const std::error_code& ec) {
  return base::Error(fmt::format("{} {}: {}", op, path.string(), ec.message()));
}

// The epoch of file_clock is left to the implementation, so the time is converted to the system
// clock before seconds are counted.
std::int64_t UnixSeconds(fs::file_time_type t) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

// The shared gate for list, import, delete, resolve and selection: it decides whether the model
// may have this family's folder and where that is. It does not create the folder; callers that
// need it on disk call MakeDirs themselves.
base::Result<fs::path> FamilyDir(ModelLookup& lookup, const Family& f, const std::string& name) {
  auto model = lookup.GetModelInfo(name);
  if (!model) return tl::unexpected(model.error());
  const auto& caps = model->Capabilities;
  // A model that lists no capabilities is accepted on its type alone; a list that has entries must
  // include text-to-image.
  if (model->Type != manifest::kModelTypeImageGeneration ||
      (!caps.empty() && std::find(caps.begin(), caps.end(), manifest::kCapabilityTextToImage) == caps.end())) {
    return base::Err("model {} does not support text-to-image", name);
  }
  const auto& engines = model->InferenceEngines;
  // One matching engine is enough, whatever its case or surrounding blanks, so a model that also
  // lists other engines still qualifies.
  if (std::none_of(engines.begin(), engines.end(),
                   [](const std::string& e) { return base::EqualFoldASCII(base::TrimSpace(e), runtime::kNameSDCpp); })) {
    return base::Err("model {} {}", name, f.engine_error);
  }
  std::string_view install = base::TrimSpace(model->InstallPath);
  if (install.empty()) return base::Err("model {} has no install path", name);
  return fs::path(install) / f.dir_name;
}

// The absolute path rel names inside dir, refusing anything that leaves it.
base::Result<fs::path> ResolveRelative(const Family& f, const fs::path& dir, std::string_view rel) {
  rel = base::TrimSpace(rel);
  if (rel.empty()) return base::Err("{}", f.path_required);
  std::string clean = CleanSlashPath(rel);
  // CleanSlashPath returns at least ".", so clean[0] exists. "." is refused because it would name
  // the folder itself.
  if (clean[0] == '/' || clean == "." || Escapes(clean)) return base::Err("{}", f.path_invalid);
  // Both paths are made absolute and normalised because lexically_relative compares them element
  // by element as text. For root "/m/d" and rel "a/../b.pt", clean is "b.pt", joined is
  // "/m/d/b.pt" and back is "b.pt" again.
  const fs::path root = fs::absolute(dir).lexically_normal();
  const fs::path joined = (root / clean).lexically_normal();
  const std::string back = joined.lexically_relative(root).generic_string();
  if (back.empty() || back == "." || Escapes(back)) return base::Err("{}", f.path_invalid);
  return joined;
}

// ResolveRelative, then: an existing file (not a folder) of an allowed type.
base::Result<fs::path> ResolveExisting(const Family& f, const fs::path& dir, std::string_view rel) {
  auto path = ResolveRelative(f, dir, rel);
  if (!path) return path;
  std::error_code ec;
  // status follows links and sets ec for a missing file as well, so absence comes back as a "stat"
  // error. GetImageCustomModelSelection relies on that failure to notice a stale marker.
  fs::file_status st = fs::status(*path, ec);
  if (ec) return tl::unexpected(FsError("stat", *path, ec));
  if (fs::is_directory(st)) return base::Err("{}", f.path_not_file);
  if (!Allowed(f, path->string())) return base::Err("{}{}", f.unsupported_type, ExtensionOf(path->string()));
  return path;
}

base::Result<std::vector<ImageWeightFileInfo>> List(ModelLookup& lookup, const Family& f, const std::string& name) {
  auto dir = FamilyDir(lookup, f, name);
  if (!dir) return tl::unexpected(dir.error());
  // Creating the folder first means a model without any weights yet lists as empty instead of
  // failing in the walk.
  if (auto st = base::MakeDirs(*dir, 0755); !st) return tl::unexpected(st.error());
  std::vector<ImageWeightFileInfo> out;
  std::error_code ec;
  // On an error increment sets ec and the loop stops; the check after the loop then discards the
  // partial list. By default the iterator does not descend into linked folders.
  for (fs::recursive_directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Folders are descended into, not listed; a link that leads nowhere is no file.
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec)) continue;
    const std::string file_name = entry.path().filename().string();
    // Compared by name alone, so a file with the marker's name is skipped in subfolders too.
    if (f.has_selection && file_name == kImageCustomModelSelectionFile) continue;
    if (!Allowed(f, file_name)) continue;
    std::error_code info_ec;
    auto size = entry.file_size(info_ec);
    // A file that disappears between being seen and being measured fails the whole listing instead
    // of being left out.
    if (info_ec) return tl::unexpected(FsError("stat", entry.path(), info_ec));
    auto mtime = entry.last_write_time(info_ec);
    if (info_ec) return tl::unexpected(FsError("stat", entry.path(), info_ec));
    // The path is relative to the family folder and uses "/", the form that delete, resolve and
    // selection take back, for example "sub/x.gguf" with the name "x".
    out.push_back({BaseName(file_name), entry.path().lexically_relative(*dir).generic_string(),
                   static_cast<std::int64_t>(size), UnixSeconds(mtime)});
  }
  if (ec) return tl::unexpected(FsError("walk", *dir, ec));
  // Directory order is unspecified, so sorting by path keeps the list stable between calls.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

// The first free name of base+ext, base_1+ext, ... in dir.
base::Result<fs::path> FreeDestination(const fs::path& dir, const std::string& base, const std::string& ext) {
  // With x.gguf and x_1.gguf present, the result is x_2.gguf. The name is free only at the moment
  // of looking; CopyExclusive's O_EXCL settles a race for it.
  for (int n = 0;; ++n) {
    fs::path candidate = dir / (n == 0 ? base + ext : fmt::format("{}_{}{}", base, n, ext));
    std::error_code ec;
    // symlink_status does not follow links, so a name held by a dangling link counts as taken. The
    // type is tested before ec because a missing file can set ec too.
    fs::file_status st = fs::symlink_status(candidate, ec);
    if (st.type() == fs::file_type::not_found) return candidate;
    if (ec) return tl::unexpected(FsError("stat", candidate, ec));
  }
}

base::Status CopyExclusive(const fs::path& source, const fs::path& dest) {
  // O_NOFOLLOW: a source swapped for a link after the checks is still refused.
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return tl::unexpected(base::ErrnoError("open " + source.string(), errno));
  struct ::stat st {};
  // Checks the opened descriptor and not the path, so the file tested here is the very one read
  // below.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return base::Err("source path must be a file");
  }
  // O_EXCL makes this fail if the name was taken since FreeDestination looked, so an existing file
  // is not overwritten. It also means that the unlink at the end removes a file created by this
  // call.
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    // close may change errno, so the value from open is kept for the message.
    int err = errno;
    ::close(in);
    return tl::unexpected(base::ErrnoError("open " + dest.string(), err));
  }
  base::Status result;
  // One MiB per read, on the heap because that is large for a stack frame; weight files are copied
  // in pieces and not loaded whole.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = tl::unexpected(base::ErrnoError("read " + source.string(), errno));
      break;
    }
    if (n == 0) break;
    result = base::WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!result) break;
  }
  ::close(in);
  // Some write errors surface only at close, so its failure counts as a failed copy, unless an
  // earlier error is already there to report.
  if (::close(out) != 0 && result) result = tl::unexpected(base::ErrnoError("close " + dest.string(), errno));
  if (!result) ::unlink(dest.c_str());  // no half copy stays listed
  return result;
}

base::Result<ImageWeightFileInfo> Import(ModelLookup& lookup, const Family& f, const std::string& name,
                                         const std::string& source_path, ImportSourceCaller caller) {
  // Refusals of the file the caller named are theirs to correct.
  auto refuse = [](std::string message, std::string_view code = base::kInvalidRequestCode) {
    return base::Err(base::Error(std::move(message), std::string(code)));
  };
  // Stands before everything else, so a remote call is turned down without touching the file
  // system or looking up the model.
  if (caller == ImportSourceCaller::kRemoteClient) {
    return refuse("importing a file by its path is allowed only from this machine");
  }
  std::string_view trimmed = base::TrimSpace(source_path);
  if (trimmed.empty()) return refuse("source path is required");
  std::error_code ec;
  // A relative source is resolved against the process's working directory, not the model's folder.
  const fs::path source = fs::absolute(fs::path(trimmed), ec);
  if (ec) return tl::unexpected(FsError("abs", fs::path(trimmed), ec));
  // Looks at the path itself without following it; with status the link check below could not see
  // a link.
  fs::file_status st = fs::symlink_status(source, ec);
  // Tested before ec, since a missing file can set ec and would otherwise come out as a plain
  // error without the not-found code. If ec is empty, an equivalent code is supplied for the
  // message.
  if (st.type() == fs::file_type::not_found) {
    const std::error_code why = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    return base::Err(base::AsClientFault(FsError("stat", source, why), base::kRequestNotFoundCode));
  }
  if (ec) return tl::unexpected(FsError("stat", source, ec));
  if (fs::is_symlink(st)) return refuse("source path must not be a link");
  if (!fs::is_regular_file(st)) return refuse("source path must be a file");
  const std::string file_name = source.filename().string();
  if (!Allowed(f, file_name)) return refuse(fmt::format("{}{}", f.unsupported_type, ExtensionOf(file_name)));

  auto dir = FamilyDir(lookup, f, name);
  if (!dir) return tl::unexpected(dir.error());
  if (auto made = base::MakeDirs(*dir, 0755); !made) return tl::unexpected(made.error());
  // The extension keeps its case although the check ignored it: "Model.GGUF" is stored as
  // "Model.GGUF".
  const std::string ext(ExtensionOf(file_name));
  std::string base = BaseName(file_name);
  // In base::TrimSpace(base) the first name is still the namespace, because lookup before "::"
  // ignores variables.
  if (base::TrimSpace(base).empty()) base = f.fallback_base;
  auto dest = FreeDestination(*dir, base, ext);
  if (!dest) return tl::unexpected(dest.error());
  if (auto copied = CopyExclusive(source, *dest); !copied) return tl::unexpected(copied.error());

  // Size and time are read from the copy, so updated_at tells when the file was imported, not how
  // old the source is.
  auto size = fs::file_size(*dest, ec);
  if (ec) return tl::unexpected(FsError("stat", *dest, ec));
  auto mtime = fs::last_write_time(*dest, ec);
  if (ec) return tl::unexpected(FsError("stat", *dest, ec));
  std::int64_t updated = UnixSeconds(mtime);
  if (updated == 0) {
    updated = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  }
  // Imports land directly in the family folder, so the bare file name is already the full relative
  // path. It may differ from the source's name when a number was added.
  return ImageWeightFileInfo{BaseName(dest->filename().string()), dest->filename().string(),
                             static_cast<std::int64_t>(size), updated};
}

// images is needed only for the selection calls, which the LoRA family skips.
base::Status Delete(ImageCustomModels& images, ModelLookup& lookup, const Family& f, const std::string& name,
                    const std::string& rel) {
  auto dir = FamilyDir(lookup, f, name);
  if (!dir) return tl::unexpected(dir.error());
  // Resolving first refuses folders, paths leading outside and other file types, so remove sees a
  // single weight file.
  auto path = ResolveExisting(f, *dir, rel);
  if (!path) return tl::unexpected(path.error());
  std::error_code ec;
  // remove returns false without an error if the file vanished after the check; that counts as
  // deleted.
  fs::remove(*path, ec);
  if (ec) return tl::unexpected(FsError("remove", *path, ec));
  if (f.has_selection) {
    // A selection of the deleted file no longer resolves, so reading it
    // already drops the marker; clearing covers a marker that still names it.
    auto selected = images.GetImageCustomModelSelection(name);
    // rel gets the same cleaning as the stored selection, so "sub\x.gguf" matches "sub/x.gguf". An
    // error reading the selection is passed over because the file itself is already gone.
    if (selected && !selected->empty() && *selected == CleanSlashPath(base::TrimSpace(rel))) {
      return images.SetImageCustomModelSelection(name, "");
    }
  }
  return base::Ok();
}

}  // namespace

// Keeps a plain pointer and owns nothing: lookup must outlive this object.
ImageCustomModels::ImageCustomModels(ModelLookup& lookup) : lookup_(&lookup) {}

base::Result<std::vector<ImageCustomModelInfo>> ImageCustomModels::ListImageCustomModels(const std::string& name) {
  return List(*lookup_, CustomFamily(), name);
}

base::Result<ImageCustomModelInfo> ImageCustomModels::ImportImageCustomModel(const std::string& name,
                                                                             const std::string& source_path,
                                                                             ImportSourceCaller caller) {
  return Import(*lookup_, CustomFamily(), name, source_path, caller);
}

base::Status ImageCustomModels::DeleteImageCustomModel(const std::string& name, const std::string& rel_path) {
  return Delete(*this, *lookup_, CustomFamily(), name, rel_path);
}

// Returns where the folder belongs without creating it, so the path may not exist yet.
base::Result<std::string> ImageCustomModels::ImageCustomModelDir(const std::string& name) {
  auto dir = FamilyDir(*lookup_, CustomFamily(), name);
  if (!dir) return tl::unexpected(dir.error());
  return dir->string();
}

base::Result<std::string> ImageCustomModels::ResolveImageCustomModelPath(const std::string& name,
                                                                         const std::string& rel_path) {
  auto dir = FamilyDir(*lookup_, CustomFamily(), name);
  if (!dir) return tl::unexpected(dir.error());
  auto path = ResolveExisting(CustomFamily(), *dir, rel_path);
  if (!path) return tl::unexpected(path.error());
  return path->string();
}

// Not a pure read: a marker whose file no longer resolves is deleted on the way. Callers get a
// relative path that resolved just now, or "" for no selection; errors are left for a model that
// fails FamilyDir or a marker that cannot be read.
base::Result<std::string> ImageCustomModels::GetImageCustomModelSelection(const std::string& name) {
  const Family& f = CustomFamily();
  auto dir = FamilyDir(*lookup_, f, name);
  if (!dir) return tl::unexpected(dir.error());
  const fs::path marker = *dir / kImageCustomModelSelectionFile;
  std::error_code ec;
  if (fs::symlink_status(marker, ec).type() == fs::file_type::not_found) return std::string();
  auto content = base::ReadFile(marker);
  if (!content) return tl::unexpected(content.error());
  // Trimming tolerates a trailing newline in the marker, and an empty marker cleans to ".", which
  // the next line treats as no selection.
  std::string selected = CleanSlashPath(base::TrimSpace(*content));
  if (selected == ".") return std::string();
  if (ResolveExisting(f, *dir, selected)) return selected;
  fs::remove(marker, ec);  // stale: its file is gone or no longer fits
  return std::string();
}

// A blank path clears the selection; any other must name an existing file of an allowed type,
// otherwise the old marker stays as it was.
base::Status ImageCustomModels::SetImageCustomModelSelection(const std::string& name, const std::string& rel_path) {
  const Family& f = CustomFamily();
  auto dir = FamilyDir(*lookup_, f, name);
  if (!dir) return tl::unexpected(dir.error());
  if (auto made = base::MakeDirs(*dir, 0755); !made) return tl::unexpected(made.error());
  const fs::path marker = *dir / kImageCustomModelSelectionFile;
  if (base::TrimSpace(rel_path).empty()) {
    std::error_code ec;
    fs::remove(marker, ec);  // false without error when there is none
    if (ec) return tl::unexpected(FsError("remove", marker, ec));
    return base::Ok();
  }
  auto path = ResolveExisting(f, *dir, rel_path);
  if (!path) return tl::unexpected(path.error());
  // Built exactly as in ResolveRelative, so the difference between the two paths is the clean
  // relative path. Storing that instead of the absolute one keeps the selection valid when the
  // install folder moves.
  const fs::path root = fs::absolute(*dir).lexically_normal();
  return base::WriteFileAtomic(marker, path->lexically_relative(root).generic_string(), 0644);
}

base::Result<std::vector<ImageLoraInfo>> ImageCustomModels::ListImageLoras(const std::string& name) {
  return List(*lookup_, LoraFamily(), name);
}

base::Result<ImageLoraInfo> ImageCustomModels::ImportImageLora(const std::string& name, const std::string& source_path,
                                                               ImportSourceCaller caller) {
  return Import(*lookup_, LoraFamily(), name, source_path, caller);
}

// Passes *this only because Delete's signature asks for it; has_selection is false here, so the
// custom model's marker is left alone.
base::Status ImageCustomModels::DeleteImageLora(const std::string& name, const std::string& rel_path) {
  return Delete(*this, *lookup_, LoraFamily(), name, rel_path);
}

base::Result<std::string> ImageCustomModels::ImageLoraDir(const std::string& name) {
  auto dir = FamilyDir(*lookup_, LoraFamily(), name);
  if (!dir) return tl::unexpected(dir.error());
  return dir->string();
}

}  // namespace brindell::manager
