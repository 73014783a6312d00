/*
 * Works out from an HTTP answer how long a remote file is and whether it can be fetched in ranges.
 * probeRemoteFile hands status, headers and length to InterpretProbe, which accepts a total only
 * if parseContentRange takes the header and the declared length agrees with it. resolveFileSize is
 * a separate, lenient path: it tries HEAD before GET, reads the total without parseContentRange
 * and turns failures into 0. Nothing is kept between calls.
 */
#include "downloader/probe.h"

#include "base/text/number.h"
#include "base/text/text.h"
#include "downloader/errors.h"


namespace brindell::downloader {

namespace {

// Leaves *out untouched on failure, so a caller's default survives.
bool ParseInt64(std::string_view s, std::int64_t* out) {
  auto v = base::ParseInt<std::int64_t>(s);
  if (v) *out = *v;
  return v.has_value();
}

// The declared length: the client's figure, else the header's text.
std::int64_t DeclaredLength(const net::Header& header, std::int64_t content_length) {
  // 0 is a real length; only a negative figure sends the look-up to the header text.
  if (content_length >= 0) return content_length;
  std::int64_t v = 0;
  if (ParseInt64(base::TrimSpace(header.Get("Content-Length")), &v)) return v;
  return -1;
}

}  // namespace

base::Result<ContentRange> parseContentRange(std::string_view header) {
  auto invalid = [&] { return base::Err("invalid Content-Range {}", base::Quote(header)); };
  constexpr std::string_view kPrefix = "bytes ";
  if (!base::HasPrefix(header, kPrefix)) return invalid();
  auto parts = base::Split(header.substr(kPrefix.size()), "/");
  // An unknown total ("*") is refused because the total becomes the file size.
  if (parts.size() != 2 || parts[1] == "*") return invalid();
  auto bounds = base::Split(parts[0], "-");
  // A negative bound fails here too: "-1-2" splits into three parts.
  if (bounds.size() != 2) return invalid();
  ContentRange r;
  if (!ParseInt64(bounds[0], &r.first) || !ParseInt64(bounds[1], &r.last) || !ParseInt64(parts[1], &r.total)) {
    return invalid();
  }
  // last is inclusive, so "0-9/10" passes and "0-10/10" does not.
  if (r.first < 0 || r.last < r.first || r.last >= r.total) return invalid();
  return r;
}

base::Result<remoteFileInfo> InterpretProbe(const std::string& url, int status, const net::Header& header,
                                            std::int64_t content_length) {
  remoteFileInfo info;
  info.etag = header.Get("ETag");
  info.lastModified = header.Get("Last-Modified");
  const std::int64_t length = DeclaredLength(header, content_length);
  const std::string content_range = header.Get("Content-Range");
  if (status == 200) {
    auto cr = parseContentRange(content_range);
    // A 200 counts as ranged only if the body length matches a range starting at 0; otherwise the
    // declared length, possibly -1, is taken as the whole file.
    if (cr && cr->first == 0 && length == cr->last + 1) {
      info.rangeable = true;
      info.size = cr->total;
    } else {
      info.size = length;
    }
    return info;
  }
  if (status == 206) {
    auto cr = parseContentRange(content_range);
    // Exactly the one byte asked for must come back. Anything else is an error, not a fallback,
    // since a partial answer's length says nothing about the file.
    if (cr && cr->first == 0 && cr->last == 0 && length == 1) {
      info.rangeable = true;
      info.size = cr->total;
      return info;
    }
    return base::Err("range request returned invalid probe response: content-range={} content-length={}",
                     base::Quote(content_range), length);
  }
  return base::Err(NewServerReturnedError(url, status));
}

base::Result<remoteFileInfo> probeRemoteFile(const base::Context& ctx, TransferClient& client,
                                             const std::string& url) {
  TransferRequest req;
  req.url = url;
  req.header.Set("Range", "bytes=0-0");
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Err(resp.error());
  return InterpretProbe(url, resp->status, resp->header, resp->content_length);
}

std::int64_t resolveFileSize(const base::Context& ctx, TransferClient& client, const std::string& url) {
  {
    // The inner block destroys the HEAD response before the GET is sent.
    TransferRequest head;
    head.method = "HEAD";
    head.url = url;
    auto resp = client.Do(ctx, head);
    if (resp && resp->status == 200) {
      std::int64_t n = DeclaredLength(resp->header, resp->content_length);
      // A length of 0 or none falls through to the GET, as a failed HEAD does.
      if (n > 0) return n;
    }
  }
  TransferRequest get;
  get.url = url;
  get.header.Set("Range", "bytes=0-0");
  auto resp = client.Do(ctx, get);
  if (!resp) return 0;
  std::int64_t v = 0;
  if (resp->status == 206) {
    std::string cr = resp->header.Get("Content-Range");
    // Only the text after the last slash counts: "bytes 0-0/5000" gives 5000, while "*" does not
    // parse and gives 0.
    auto slash = cr.rfind('/');
    if (slash != std::string::npos && ParseInt64(base::TrimSpace(std::string_view(cr).substr(slash + 1)), &v) &&
        v > 0) {
      return v;
    }
    return 0;
  }
  if (resp->status == 200) {
    if (ParseInt64(base::TrimSpace(resp->header.Get("Content-Length")), &v) && v > 0) return v;
    if (resp->content_length > 0) return resp->content_length;
  }
  return 0;
}

}  // namespace brindell::downloader
