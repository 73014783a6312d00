// Who may name what in a media input. Audio and image fields of the capability
// requests accept a data URI, an http or https URL, a local file or bare
// base64. A network client must not make the program read arbitrary files, so
// files are honoured only for in-process callers or inside the program's own
// folders; runtimes resolve every such field here before touching it. URLs
// are still fetched only through the guarded client (net/client/client.h).
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime {

// Who handed the request in. The default is the cautious one.
enum class MediaCaller {
  kNetworkClient,  // an HTTP client of the local server
  kInProcess,      // the program itself (skill bridge, meetings, agents)
};

enum class MediaInputKind { kEmpty, kDataURI, kURL, kLocalFile, kBase64 };

struct MediaInput {
  MediaInputKind kind = MediaInputKind::kEmpty;
  std::string text;  // the input, trimmed (kDataURI, kURL, kBase64)
  std::string path;  // kLocalFile: the absolute path to read
};

// Classifies input: "data:" → data URI; "http(s)://" → URL; "file:" URLs and
// texts naming an existing regular file → local file; anything else → base64.
// A network client's file must lie inside one of own_dirs after symbolic links
// are resolved; a file URL or a path-shaped text that is no base64 outside
// them, or another URL scheme, is an error.
base::Result<MediaInput> ResolveMediaInput(std::string_view input, MediaCaller caller,
                                           const std::vector<std::string>& own_dirs);

// True iff path, resolved through symbolic links, lies inside one of dirs
// (also resolved). Relative paths are never inside.
bool PathInsideDirs(const std::string& path, const std::vector<std::string>& dirs);

// The folder of images pasted into the panel: "brindell_paste_images-<uid>"
// in the system's temporary folder, one per user since that folder is
// shared. The API writes pastes there; image runtimes let network callers
// name files inside it.
std::string PastedImageFolder();

// {PastedImageFolder()} while it is a folder private to this user, else
// nothing: a folder someone else made under that name is never trusted.
std::vector<std::string> TrustedPastedImageDirs();

}  // namespace brindell::runtime
