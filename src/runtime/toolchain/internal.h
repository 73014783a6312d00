// The steps Install is made of, visible to the installer's own files and
// tests: entry and mirror list checks, mirror probes, the download loop and
// the error joining they share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/toolchain/toolchain.h"

namespace brindell::net {
class Client;
}

namespace brindell::runtime::toolchain::detail {

// The cleaned relative entry path (cleaned as archive entry names are), or
// "toolchain entry path is required" / "toolchain entry path is unsafe".
base::Result<std::string> safeEntryPath(std::string_view entry);

// The mirrors to try: those named preferred first, each URL once, blank URLs
// dropped, names trimmed and lower-cased ("direct" when blank).
std::vector<ArtifactSource> orderedSources(const std::vector<ArtifactSource>& sources, std::string_view preferred);

// Reachable mirrors first, each group in incoming order; the incoming order
// unchanged when bound passes before every probe has answered.
std::vector<ArtifactSource> probeSources(const base::Context& ctx, net::Client& client,
                                         const std::vector<ArtifactSource>& sources, std::chrono::milliseconds bound);

// Downloads from the first mirror that answers 2xx into cache_path (through
// cache_path + ".tmp"); all mirrors' failures, in order, when none does.
base::Status downloadSources(const base::Context& ctx, net::Client& client, const std::vector<ArtifactSource>& sources,
                             const std::string& cache_path);

// errors as one error: messages on separate lines, the first as the cause;
// nullopt when there are none.
std::optional<base::Error> joinErrors(const std::vector<base::Error>& errors);

}  // namespace brindell::runtime::toolchain::detail
