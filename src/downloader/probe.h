// The probe request and the Content-Range rules of ranged downloads, and the
// size look-up of batches. The interpreting functions are pure so the rules
// can be checked without a server.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "downloader/transport.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brindell::downloader {

struct remoteFileInfo {
  // Total length; for a non-rangeable answer its Content-Length, -1 when none.
  std::int64_t size = -1;
  bool rangeable = false;
  std::string etag;
  std::string lastModified;
};

struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};

// Reads "bytes <first>-<last>/<total>"; anything else fails with
// "invalid Content-Range " and the header quoted by base::Quote.
base::Result<ContentRange> parseContentRange(std::string_view header);

// The rules applied to the answer of a "Range: bytes=0-0" probe.
base::Result<remoteFileInfo> InterpretProbe(const std::string& url, int status, const net::Header& header,
                                            std::int64_t content_length);

// Sends the probe GET and interprets it; the body is closed unread.
base::Result<remoteFileInfo> probeRemoteFile(const base::Context& ctx, TransferClient& client,
                                             const std::string& url);

// The size of url from a HEAD, else from a one-byte range GET; 0 when unknown.
std::int64_t resolveFileSize(const base::Context& ctx, TransferClient& client, const std::string& url);

}  // namespace brindell::downloader
