// The download side that the base's model install shares with kinds that
// place a model's files themselves (ComfyUI): one task per download source,
// and the relay that hands the batch's progress to the caller and to the
// inference manager.
#pragma once

#include <string>

#include "base/sync/context.h"
#include "downloader/downloader.h"
#include "manifest/records.h"
#include "runtime/contract/runtime.h"

namespace brindell::runtime {

// The download of src to dest, checked against the source's SHA-256 and size.
downloader::DownloadTask ModelDownloadTask(const manifest::DownloadSource& src, const std::string& dest);

// The batch callback: byte counts to the callback ctx carries (the manager's),
// percent and speed to progress; either may be absent.
downloader::BatchBytesProgressCallback ModelDownloadRelay(const base::Context& ctx, ModelDownloadProgressFunc progress);

}  // namespace brindell::runtime
