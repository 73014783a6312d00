// downloader_fetch: one download in a process of its own, for the tests that
// kill a download half-way and for measuring one run.
//   downloader_fetch URL DEST CACHE_DIR [CHUNK_BYTES] [WORKERS] [THRESHOLD_BYTES] [SHA256]
#include "base/text/number.h"
#include "downloader/downloader.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace brindell;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL DEST CACHE_DIR [CHUNK] [WORKERS] [THRESHOLD] [SHA256]\n", argv[0]);
    return 2;
  }
  downloader::Options o;
  o.CacheDir = argv[3];
  o.ChunkSize = argc > 4 ? base::ParseInt<int>(argv[4]).value_or(0) : 0;
  o.ConcurrentDownloads = argc > 5 ? base::ParseInt<int>(argv[5]).value_or(0) : 0;
  o.ParallelThreshold = argc > 6 ? base::ParseInt<std::int64_t>(argv[6]).value_or(0) : 0;
  o.MaxRetries = 3;
  const std::string sha = argc > 7 ? argv[7] : "";
  auto d = downloader::NewHTTPDownloader(o);
  auto st = d->DownloadWithContext(base::Context(), argv[1], argv[2], sha, 0);
  if (!st) {
    std::fprintf(stderr, "download failed: %s\n", st.error().message().c_str());
    return 1;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak_rss_kib=%ld\n", ru.ru_maxrss);
  return 0;
}
