// What a sandboxed caller's requests go through besides the dispatcher's
// table: the files it names are the sandbox's files, so each input path is
// opened through the sandbox's view (SandboxFileOpener) and copied, within
// a bound, into a folder of this program's for the request's life; URLs are
// refused (the sandbox has no network). What an operation saved among the
// skill artifacts, which the sandbox does not show, comes back in the
// answer instead.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::skillcontrol {

class Service;

// The most bytes of one file a sandboxed caller names.
inline constexpr std::uint64_t kSandboxInputLimit = 256u << 20;
// The most bytes of artifact content one answer to a sandboxed caller
// carries (encoded, it stays well within the response's bound); artifacts
// past it come back as records only.
inline constexpr std::uint64_t kSandboxAnswerContentLimit = 8u << 20;

// The copies made for one request, removed with it.
class sandboxInputCopies {
 public:
  sandboxInputCopies() = default;
  ~sandboxInputCopies();
  sandboxInputCopies(const sandboxInputCopies&) = delete;
  sandboxInputCopies& operator=(const sandboxInputCopies&) = delete;
  void add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::string> paths_;
};

struct sandboxCaller {
  // The text of an input field (what names the field in errors) as a
  // sandboxed caller's: empty and "data:" texts as they are; a URL or a
  // relative path refused; any other path opened through the service's
  // opener (which refuses what the sandbox does not show) and copied
  // (at most kSandboxInputLimit bytes) into the copies folder, whose path is
  // returned and kept in copies.
  static base::Result<std::string> mapInput(Service& s, std::string_view text, std::string_view what,
                                            sandboxInputCopies& copies);
  // A sandboxed caller's start of model, asked for itself or for a media
  // request: the model must be installed and, unless it runs already, every
  // enabled engine the start could pick (engine when named, else each of the
  // model's) installed and needing no update, so that nothing is fetched for
  // it; a named llama.cpp variant could be fetched too and is refused. A
  // model the service does not list is left to the start, which refuses it.
  static base::Status checkInstalledStart(Service& s, const base::Context& ctx, std::string_view model,
                                          std::string_view engine = "", std::string_view variant = "");
  // A LoRA of a sandboxed caller's image request is named by its name in
  // the program's LoRA folder: an absolute path or one that climbs is refused.
  static base::Status checkLoraName(std::string_view path);
};

// Adds "content_base64" to every object of answer whose "path" names a
// regular file directly in artifact_dir, while the total stays within
// kSandboxAnswerContentLimit.
void attachSandboxArtifactContent(const std::filesystem::path& artifact_dir, base::OrderedJson& answer);

}  // namespace brindell::skillcontrol
