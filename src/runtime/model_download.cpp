/*
 * Turns a manifest's download source into a downloader task and fans the batch's progress out to
 * two optional listeners.
 */
#include "runtime/model_download.h"

#include <utility>

namespace brindell::runtime {

downloader::DownloadTask ModelDownloadTask(const manifest::DownloadSource& src, const std::string& dest) {
  downloader::DownloadTask task;
  task.ID = downloader::GenerateDownloadID(src.url, dest);
  task.URL = src.url;
  task.DestPath = dest;
  task.ExpectedSHA256 = src.sha_256;
  // A source without a size gives 0.
  task.FileSize = src.file_size.value_or(0);
  return task;
}

downloader::BatchBytesProgressCallback ModelDownloadRelay(const base::Context& ctx, ModelDownloadProgressFunc progress) {
  // Looked up once, here, and captured as a bare pointer, so the callback it points to must
  // outlive the returned relay.
  const ModelDownloadProgressCallback* ctx_progress = ModelDownloadProgressCallbackFrom(ctx);
  return [ctx_progress, progress = std::move(progress)](double percent, double speed, std::int64_t done,
                                                        std::int64_t total) {
    if (ctx_progress != nullptr && *ctx_progress) (*ctx_progress)(ModelDownloadProgress{done, total, speed});
    if (progress) progress(percent, speed);
  };
}

}  // namespace brindell::runtime
