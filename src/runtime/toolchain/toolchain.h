// The installer of portable tools (uv, node, pnpm, git, ffmpeg, the token
// router): it tries the download mirrors in order, optionally probing them
// first, keeps the download in a cache file, checks its SHA-256 and unpacks
// it (ZIP) or copies it (a single executable) into a fresh install folder.
// Used by the work agent's toolchain manager and by the updater.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace brindell::net {
class Client;
}

namespace brindell::runtime::toolchain {

// One download mirror.
struct ArtifactSource {
  std::string Name;  // "modelscope", "github", "direct", ...
  std::string URL;
};

// What Install is asked to install.
struct Artifact {
  std::string Kind;     // "uv", "node", "token-router", ...; used in messages
  std::string Version;  // used in messages
  std::string OS;       // carried for the caller; Install does not read it
  std::string Arch;     // carried for the caller; Install does not read it
  std::vector<ArtifactSource> Sources;
  // Expected SHA-256 of the download in hexadecimal; case and surrounding
  // blanks do not matter. Required: an artifact without one is refused.
  std::string SHA256;
  // "zip" (trimmed, any case) for a ZIP archive; anything else means the
  // download is the entry file itself.
  std::string Format;
  // Path of the tool's main file relative to the install folder.
  std::string Entry;
  // Used for probes and downloads; nullptr uses the process's default
  // client (no overall time-out). Must outlive the Install call.
  net::Client* Client = nullptr;
  // Name of the mirror to try first (case-insensitive); empty for none.
  std::string PreferredSource;
  // When above zero the mirrors are probed together within this bound and
  // reachable ones are tried first.
  std::chrono::milliseconds ProbeTimeout{0};
};

// Installs artifact into install_dir, downloading it to cache_path unless
// that file already has the expected digest. install_dir is deleted and
// made afresh (0750); the cache file stays for later reinstalls. A download
// whose digest differs is removed and the install fails. Mirror URLs must be
// https (plain http is accepted only for loopback hosts). ctx governs every
// network request.
base::Status Install(const base::Context& ctx, const std::string& cache_path, const std::string& install_dir,
                     const Artifact& artifact);

// Whether url answers: a HEAD answered 200 to 399, or, when HEAD gets no
// answer, 403 or 405, a one-byte ranged GET answered 2xx. Only https URLs
// (and plain http to loopback hosts) are tried; others are unreachable.
bool ProbeSource(const base::Context& ctx, net::Client& client, const std::string& url);

// Probes every URL at the same time, all within bound: answers[i] is urls[i]'s
// result when its probe finished in time, nullopt when the bound (or ctx)
// ended it first. Probes still running then are cancelled, not waited out.
std::vector<std::optional<bool>> ProbeURLs(const base::Context& ctx, net::Client& client,
                                           const std::vector<std::string>& urls, std::chrono::milliseconds bound);

// Fails with "sha256 mismatch for <path>: got <digest> want <expected>"
// unless path's SHA-256 equals expected (trimmed, any case).
base::Status VerifySHA256(const std::string& path, std::string_view expected);

// Unpacks every entry of the ZIP archive into dest, in archive order; the
// first problem stops it (entries already written stay). Entries that would
// land outside dest, link entries and anything but files and folders are
// refused; files and folders are written 0750 whatever the archive says.
base::Status ExtractZIP(const std::string& archive, const std::string& dest);

// Copies src to dst (0750), creating dst's parent folders (0750).
base::Status CopyExecutable(const std::string& src, const std::string& dst);

}  // namespace brindell::runtime::toolchain
