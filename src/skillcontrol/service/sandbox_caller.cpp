/*
 * Turns the file names in a sandboxed caller's request into private copies this program can read,
 * and puts saved artifacts into the answer as base64. An input is screened as text, opened through
 * the sandbox's view, checked on the open descriptor and copied within a limit; the copy's path
 * goes into an object that deletes it at the end of the request. Separate checks refuse starts
 * that would have to fetch something and LoRA names that are paths. The last function walks the
 * finished answer and spends one shared byte budget on the files it finds.
 */
#include "skillcontrol/service/sandbox_caller.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brindell::skillcontrol {
namespace {

namespace fs = std::filesystem;

// The name's ending, when it is a short plain one (engines go by it).
std::string Extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  // The length counts the dot, so one to eight letters or digits pass: "a.PNG" gives ".PNG", while
  // ".safetensors" is 12 long and gives an empty ending. Only the last ending counts, so
  // "x.tar.gz" gives ".gz".
  if (ext.size() < 2 || ext.size() > 9) return "";
  for (std::size_t i = 1; i < ext.size(); ++i) {
    const char c = ext[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  }
  return ext;
}

// Copies what fd reads, at most limit bytes, into a new private file of dir.
base::Result<std::string> CopyBounded(int fd, const fs::path& dir, const std::string& ext, const std::string& shown) {
  if (auto st = base::MakeDirs(dir, 0700); !st) return tl::unexpected(st.error());
  // The name is 24 random hex digits plus the checked ending, so nothing else of the caller's file
  // name reaches this folder.
  const std::string path = (dir / (base::HexEncode(base::RandomBytes(12)) + ext)).string();
  // O_EXCL makes the open fail if the name exists, so an existing file is never overwritten.
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return base::Err(base::ErrnoError("create " + path, errno));
  // Drops the unfinished copy. The error is built before the call, so close and unlink cannot
  // disturb the errno it was made from.
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    ::close(out);
    ::unlink(path.c_str());
    return tl::unexpected(std::move(err));
  };
  std::uint64_t total = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::ErrnoError("read " + shown, errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Counted again although the caller has checked the size: the file may grow while it is read.
    // The test comes before the write, so the copy never exceeds the limit.
    if (total > kSandboxInputLimit) {
      return fail(sandboxInputError(fmt::format("{} is larger than {} bytes", shown, kSandboxInputLimit)));
    }
    if (auto st = base::WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n))); !st) {
      return fail(st.error());
    }
  }
  // A close can report a write that failed late, so the copy is not kept then. The fail helper
  // would close the descriptor a second time and is not used.
  if (::close(out) != 0) {
    ::unlink(path.c_str());
    return base::Err(base::ErrnoError("close " + path, errno));
  }
  return path;
}

}  // namespace

sandboxInputCopies::~sandboxInputCopies() {
  for (const std::string& p : paths_) ::unlink(p.c_str());
}

base::Result<std::string> sandboxCaller::mapInput(Service& s, std::string_view text, std::string_view what,
                                                  sandboxInputCopies& copies) {
  const std::string trimmed(base::TrimSpace(text));
  // Given back untrimmed, exactly as received. The prefix is compared in lower case, so "DATA:"
  // counts too.
  if (trimmed.empty() || base::HasPrefix(base::ToLower(trimmed), "data:")) return std::string(text);
  // The "://" is looked for anywhere in the text; "file:" is tested apart because it can be
  // written without the slashes.
  if (trimmed.find("://") != std::string::npos || base::HasPrefix(base::ToLower(trimmed), "file:")) {
    return tl::unexpected(sandboxInputError(fmt::format(
        "{}: URLs are not taken from sandboxed commands (the sandbox has no network); save the file in the "
        "workspace and name its path",
        what)));
  }
  // Resolved as text alone, without touching the disk: "/w/./a/../b.wav" becomes "/w/b.wav".
  const fs::path path = fs::path(trimmed).lexically_normal();
  if (!path.is_absolute()) {
    return tl::unexpected(
        sandboxInputError(fmt::format("{}: a sandboxed command names its files by absolute path", what)));
  }
  if (!s.sandboxFiles_) {
    return tl::unexpected(sandboxInputError(fmt::format("{}: files of sandboxed commands cannot be read here", what)));
  }
  // From here on the descriptor is this function's, and each way out below has to close it.
  auto fd = s.sandboxFiles_->OpenSandboxInput(path.string());
  if (!fd) return tl::unexpected(sandboxInputError(fmt::format("{}: {}", what, fd.error().message())));
  struct stat st {};
  // The opener promises a regular file; a read of anything else could wait.
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    return tl::unexpected(sandboxInputError(fmt::format("{}: {} is not a regular file", what, trimmed)));
  }
  // Refuses a file already too large before a byte is copied.
  if (static_cast<std::uint64_t>(st.st_size) > kSandboxInputLimit) {
    ::close(*fd);
    return tl::unexpected(
        sandboxInputError(fmt::format("{}: {} is larger than {} bytes", what, trimmed, kSandboxInputLimit)));
  }
  auto copy = CopyBounded(*fd, s.artifactDir_.parent_path() / kSandboxInputDirName, Extension(path), trimmed);
  ::close(*fd);
  if (!copy) return tl::unexpected(copy.error());
  // The returned path is valid as long as copies lives, so the caller must keep that object until
  // the operation has finished with the file.
  copies.add(*copy);
  return copy;
}

base::Status sandboxCaller::checkInstalledStart(Service& s, const base::Context& ctx, std::string_view model,
                                               std::string_view engine, std::string_view variant) {
  const std::string name(base::TrimSpace(model));
  if (!base::IsBlank(variant)) return tl::unexpected(sandboxRefusedError("a llama.cpp variant"));
  if (s.models_ == nullptr) return base::Ok();
  auto records = s.models_->ListModels(ctx, "");
  if (!records) return tl::unexpected(records.error());
  const base::OrderedJson* record = nullptr;
  // Points into records, which must outlive it. The loop does not stop at a match, so the last of
  // several records with the same name would be used.
  for (const base::OrderedJson& r : *records) {
    if (r.is_object() && r.value("name", "") == name) record = &r;
  }
  if (record == nullptr) return base::Ok();
  if (record->value("status", "") != "installed") return tl::unexpected(sandboxNotInstalledError("model " + name));
  // A running model needs nothing more, so its engines are not looked at.
  if (auto info = record->find("runtime_info"); info != record->end() && info->is_object() &&
                                                 info->value("run_status", "") == "running") {
    return base::Ok();
  }
  if (s.runtimes_ == nullptr) return base::Ok();
  std::vector<std::string> engines;
  // A named engine replaces the model's own list; entries of that list that are not strings are
  // skipped.
  if (!base::IsBlank(engine)) {
    engines.emplace_back(base::TrimSpace(engine));
  } else if (auto listed = record->find("inference_engines"); listed != record->end() && listed->is_array()) {
    for (const auto& e : *listed) {
      if (e.is_string()) engines.push_back(e.get<std::string>());
    }
  }
  for (const std::string& e : engines) {
    // An engine the start cannot use refuses it before anything is fetched.
    auto rt = s.runtimes_->GetRuntime(e);
    if (!rt || !*rt || !(*rt)->IsEnabled()) continue;
    auto info = s.runtimes_->GetRuntimeFullInfo(e);
    // Information that cannot be read counts as not installed.
    if (!info || info->value("install_status", "") != "installed") {
      return tl::unexpected(sandboxNotInstalledError("inference engine " + e + " of model " + name));
    }
    auto update = s.runtimes_->CheckRuntimeUpdateRequired(e);
    if (update && update->Required) {
      return tl::unexpected(
          sandboxNotInstalledError(fmt::format("the latest version of inference engine {} of model {}", e, name)));
    }
  }
  return base::Ok();
}

base::Status sandboxCaller::checkLoraName(std::string_view path) {
  const fs::path p(base::TrimSpace(path));
  bool climbs = false;
  // Looks at whole path parts: "a/../b" climbs and is refused, while "a..b" is an ordinary name.
  for (const auto& part : p) climbs = climbs || part == "..";
  if (p.is_absolute() || climbs) {
    return tl::unexpected(
        sandboxInputError("a LoRA of a sandboxed command is named by its name in the program's LoRA folder, not by a path"));
  }
  return base::Ok();
}

// One budget serves the whole answer. With 8 MiB and files of 5, 4 and 2 MiB in that order, the
// first leaves 3, the second is skipped and the third still fits.
void attachSandboxArtifactContent(const fs::path& artifact_dir, base::OrderedJson& answer) {
  std::uint64_t budget = kSandboxAnswerContentLimit;
  const fs::path dir = artifact_dir.lexically_normal();
  // Receives itself as an argument, since a lambda has no name to call itself by.
  auto visit = [&](auto& self, base::OrderedJson& j) -> void {
    if (j.is_array()) {
      for (auto& e : j) self(self, e);
      return;
    }
    if (!j.is_object()) return;
    // Nested values come first and so draw on the budget before the object's own file. The new key
    // is added after this loop, because inserting into an ordered object while iterating could
    // invalidate the iterators.
    for (auto& [key, value] : j.items()) {
      if (value.is_structured()) self(self, value);
    }
    auto path = j.find("path");
    if (path == j.end() || !path->is_string()) return;
    const fs::path file = fs::path(path->get<std::string>()).lexically_normal();
    // Both sides are normalised, so a path that leaves the folder through ".." has another parent
    // and is skipped, as is a file in a subfolder.
    if (file.parent_path() != dir) return;
    // Only a file the operation saved there, never followed elsewhere.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<std::uint64_t>(st.st_size) > budget) return;
    auto bytes = base::ReadFile(file, budget);
    if (!bytes) return;
    budget -= bytes->size();
    j["content_base64"] = base::Base64Encode(*bytes);
  };
  visit(visit, answer);
}

}  // namespace brindell::skillcontrol
