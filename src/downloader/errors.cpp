/*
 * Builds the downloader's errors and judges them afterwards. Each constructor but one attaches a
 * typed detail record; the end-of-data error carries a code instead. The classifiers then search
 * an error's cause chain for those records and codes, and fall back on message text when none of
 * them decides. Retrying and discarding the partial file are separate decisions: a size mismatch
 * is retryable, yet does not by itself cause a discard.
 */
#include "downloader/errors.h"

#include "base/text/text.h"
#include "net/http/http.h"

#include <array>
#include <memory>
#include <utility>

namespace brindell::downloader {

namespace {

// T is deduced from the argument and becomes the stored record type, so pass the concrete struct:
// base::As<T>() looks for exactly that type.
template <typename T>
base::Error WithDetail(std::string message, T detail) {
  return base::Error(std::move(message)).WithDetail(std::make_shared<T>(std::move(detail)));
}

}  // namespace

base::Error NewReadResponseFailed(std::string url, std::string message) {
  ErrReadResponseFailed d;
  d.URL = std::move(url);
  d.Message = std::move(message);
  // The text is formatted from d before d is moved. Inside the call below, argument order is
  // unspecified and d could already be empty.
  std::string text = fmt::format("读取响应数据失败: {}", d.Message);
  return WithDetail(std::move(text), std::move(d));
}

base::Error NewChecksumVerificationFailed(std::string path, std::string expected, std::string actual) {
  ErrChecksumVerificationFailed d;
  d.Path = std::move(path);
  d.ExpectedSHA = std::move(expected);
  d.ActualSHA = std::move(actual);
  std::string text = fmt::format("校验和不匹配: 期望 {}, 实际 {}", d.ExpectedSHA, d.ActualSHA);
  return WithDetail(std::move(text), std::move(d));
}

base::Error NewCheckFileSizeVerificationFailed(std::string path, std::int64_t expected, std::int64_t actual) {
  ErrCheckFileSizeVerificationFailed d;
  d.Path = std::move(path);
  d.ExpectedSize = expected;
  d.ActualSize = actual;
  return WithDetail(fmt::format("文件大小不匹配: 期望 {}, 实际 {}", expected, actual), std::move(d));
}

base::Error NewFileOpenFailed(std::string path, std::string message) {
  ErrFileOpenFailed d;
  d.Path = std::move(path);
  d.Message = std::move(message);
  std::string text = fmt::format("打开文件失败: {}", d.Message);
  return WithDetail(std::move(text), std::move(d));
}

base::Error NewFileSeekFailed(std::string path, std::string message) {
  ErrFileSeekFailed d;
  d.Path = std::move(path);
  d.Message = std::move(message);
  std::string text = fmt::format("定位文件位置失败: {}", d.Message);
  return WithDetail(std::move(text), std::move(d));
}

base::Error NewServerReturnedError(std::string url, int status_code) {
  ErrServerReturnedError d;
  d.URL = std::move(url);
  d.StatusCode = status_code;
  return WithDetail(fmt::format("服务器返回错误状态码: {}", status_code), std::move(d));
}

base::Error NewTruncateFileFailed(std::string path, std::string message) {
  ErrTruncateFileFailed d;
  d.Path = std::move(path);
  d.Message = std::move(message);
  std::string text = fmt::format("截断文件失败: {}", d.Message);
  return WithDetail(std::move(text), std::move(d));
}

base::Error NewChunkRetriesExhaustedError(const base::Error& inner, bool retryable) {
  ChunkRetriesExhaustedError d;
  d.retryable = retryable;
  // Keeping inner as the cause leaves its own record reachable, so a 503 inside an exhausted range
  // can still be found as ErrServerReturnedError.
  return WithDetail(fmt::format("range retries exhausted: {}", inner.message()), d).WithCause(inner);
}

base::Error NewRemoteObjectChangedError(int status_code) {
  RemoteObjectChangedError d;
  d.statusCode = status_code;
  return WithDetail(fmt::format("remote object changed during range download: status {}", status_code), d);
}

base::Error NewRestartDownloadError(const base::Error& inner) {
  // With inner's message unchanged, the empty record is the only thing that tells a restart from
  // the bare error.
  return WithDetail(inner.message(), RestartDownloadError{}).WithCause(inner);
}

base::Error NewUnexpectedEOF() { return base::Error("unexpected EOF", std::string(kUnexpectedEOFCode)); }

bool isRetryableErrorText(std::string_view message) {
  // Fragments must be lower case, because they are compared with the lowered message.
  static constexpr std::array<std::string_view, 12> kFragments = {
      "connection reset", "connection refused", "wsarecv",     "connection aborted",
      "connection timed out", "network is unreachable", "unexpected eof", "broken pipe",
      "goaway",           "http2: server sent",  "stream error", "internal_error"};
  std::string lower = base::ToLowerASCII(message);
  for (std::string_view f : kFragments) {
    if (lower.find(f) != std::string::npos) return true;
  }
  std::size_t at = lower.find("status code");
  if (at == std::string::npos) return false;
  // Only text from the first "status code" onward counts: "status code: got 502" matches, while
  // "502 status code" does not.
  std::string_view tail = std::string_view(lower).substr(at);
  for (std::string_view code : {"429", "408", "500", "502", "503", "504"}) {
    if (tail.find(code) != std::string_view::npos) return true;
  }
  return false;
}

bool IsRetryableDownloadError(const base::Context* ctx, const base::Error& err) {
  if (ctx != nullptr && ctx->Done()) return false;
  // Cancellation is tested before any record, so a canceled error is final whatever else its chain
  // holds.
  if (base::Is(err, base::kCanceledCode)) return false;
  if (base::As<RestartDownloadError>(err) != nullptr) return true;
  // Must precede the server status test. The chain also exposes the inner error, and a 503 wrapped
  // with retryable=false has to stay final.
  if (const auto* chunk = base::As<ChunkRetriesExhaustedError>(err)) return chunk->retryable;
  if (const auto* server = base::As<ErrServerReturnedError>(err)) {
    int s = server->StatusCode;
    // Wider than the text test: a typed 501 is retryable, but the words "status code 501" are not.
    return s == 429 || s == 408 || s >= 500;
  }
  if (base::As<ErrCheckFileSizeVerificationFailed>(err) != nullptr ||
      base::As<ErrChecksumVerificationFailed>(err) != nullptr) {
    return true;
  }
  // A body cut short: our own check, or the connection closing under the client.
  if (base::Is(err, kUnexpectedEOFCode) || base::Is(err, kShortWriteCode) ||
      base::Is(err, net::kConnectionClosedCode)) {
    return true;
  }
  // Time-outs of the transport and request deadlines.
  if (base::Is(err, net::kTimeoutCode) || base::Is(err, base::kDeadlineExceededCode)) return true;
  // Typed errors without a rule above also land here, so a failed read whose message contains
  // "connection reset" is retried.
  return isRetryableErrorText(err.message());
}

bool shouldDiscardPartialDownload(const base::Error& err) {
  // Searches the whole chain, so a wrapped checksum mismatch counts too.
  if (base::As<ErrChecksumVerificationFailed>(err) != nullptr) return true;
  return base::ToLowerASCII(err.message()).find("range request returned invalid") != std::string::npos;
}

}  // namespace brindell::downloader
