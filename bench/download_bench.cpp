// The program of scripts/bench download: one download with the downloader's
// default options (5 range workers, 5 MiB ranges), timed, with the peak
// resident memory of the process.
//   bench_download URL DEST CACHE_DIR [WORKERS]
// prints "seconds=<s> bytes=<n> peak_rss_kib=<k>".
#include "downloader/downloader.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
  using namespace brindell;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL DEST CACHE_DIR [WORKERS]\n", argv[0]);
    return 2;
  }
  downloader::Options o;
  o.CacheDir = argv[3];
  o.ConcurrentDownloads = argc > 4 ? std::atoi(argv[4]) : 5;
  o.MaxRetries = 3;
  auto d = downloader::NewHTTPDownloader(o);
  auto start = std::chrono::steady_clock::now();
  auto st = d->DownloadWithContext(base::Context(), argv[1], argv[2], "", 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::fprintf(stderr, "download failed: %s\n", st.error().message().c_str());
    return 1;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("seconds=%.3f bytes=%lld peak_rss_kib=%ld\n", seconds,
              static_cast<long long>(std::filesystem::file_size(argv[2])), ru.ru_maxrss);
  return 0;
}
