// The downloader's typed errors and the rules that decide whether a failed
// download or byte range is worth another try. Every error is a base::Error
// carrying a detail record, so callers find it anywhere in a wrapped chain
// with base::As<T>().
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::downloader {

// Code of a body that ended before the promised number of bytes.
inline constexpr std::string_view kUnexpectedEOFCode = "unexpected_eof";
// Code of a write that stored fewer bytes than it was given.
inline constexpr std::string_view kShortWriteCode = "short_write";

struct ErrReadResponseFailed : base::ErrorDetail {
  std::string URL;  // holds the file path when a file is hashed
  std::string Message;
};
struct ErrChecksumVerificationFailed : base::ErrorDetail {
  std::string Path;
  std::string ExpectedSHA;
  std::string ActualSHA;
};
struct ErrCheckFileSizeVerificationFailed : base::ErrorDetail {
  std::string Path;
  std::int64_t ExpectedSize = 0;
  std::int64_t ActualSize = 0;
};
struct ErrFileOpenFailed : base::ErrorDetail {
  std::string Path;
  std::string Message;
};
struct ErrFileSeekFailed : base::ErrorDetail {
  std::string Path;
  std::string Message;
};
struct ErrServerReturnedError : base::ErrorDetail {
  std::string URL;
  int StatusCode = 0;
};
struct ErrTruncateFileFailed : base::ErrorDetail {
  std::string Path;
  std::string Message;
};
// A range's own retry loop gave up; retryable says whether the whole
// download should be tried again. The inner error is the cause.
struct ChunkRetriesExhaustedError : base::ErrorDetail {
  bool retryable = false;
};
// A range answer shows that the file on the server changed (200 or 416).
struct RemoteObjectChangedError : base::ErrorDetail {
  int statusCode = 0;
};
// A range met a changed remote object: the download must start over.
struct RestartDownloadError : base::ErrorDetail {};

base::Error NewReadResponseFailed(std::string url, std::string message);
base::Error NewChecksumVerificationFailed(std::string path, std::string expected, std::string actual);
base::Error NewCheckFileSizeVerificationFailed(std::string path, std::int64_t expected, std::int64_t actual);
base::Error NewFileOpenFailed(std::string path, std::string message);
base::Error NewFileSeekFailed(std::string path, std::string message);
base::Error NewServerReturnedError(std::string url, int status_code);
base::Error NewTruncateFileFailed(std::string path, std::string message);
// "range retries exhausted: <inner>", unwrapping to inner.
base::Error NewChunkRetriesExhaustedError(const base::Error& inner, bool retryable);
base::Error NewRemoteObjectChangedError(int status_code);
// Keeps inner's message unchanged and unwraps to it.
base::Error NewRestartDownloadError(const base::Error& inner);
base::Error NewUnexpectedEOF();

// True iff another attempt may succeed. ctx, when given, must still be live.
bool IsRetryableDownloadError(const base::Context* ctx, const base::Error& err);
// The message test for errors of no known kind (case-insensitive fragments).
bool isRetryableErrorText(std::string_view message);
// True iff the partial file of the failed attempt must not be reused.
bool shouldDiscardPartialDownload(const base::Error& err);

}  // namespace brindell::downloader
