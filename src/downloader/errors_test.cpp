/*
 * Pins the downloader errors' exact messages, the reachability of wrapped records, and the retry
 * and discard decisions. Table rows feed the text and typed classifiers separately, so a change in
 * one rule shows up under its own case.
 */
#include "downloader/errors.h"

#include "base/sync/context.h"
#include "net/http/http.h"

#include <gtest/gtest.h>

namespace brindell::downloader {
namespace {

TEST(DownloadErrorsTest, MessagesFollowTheirTemplates) {
  // The hashes are printed as given, with their letter case kept.
  EXPECT_EQ(NewChecksumVerificationFailed("/f", "AB", "cd").message(), "校验和不匹配: 期望 AB, 实际 cd");
  EXPECT_EQ(NewCheckFileSizeVerificationFailed("/f", 1000, 999).message(), "文件大小不匹配: 期望 1000, 实际 999");
  EXPECT_EQ(NewServerReturnedError("http://x", 503).message(), "服务器返回错误状态码: 503");
  EXPECT_EQ(NewFileOpenFailed("/f", "No such file").message(), "打开文件失败: No such file");
  EXPECT_EQ(NewTruncateFileFailed("/f", "boom").message(), "截断文件失败: boom");
  EXPECT_EQ(NewRemoteObjectChangedError(416).message(), "remote object changed during range download: status 416");

  base::Error inner = NewServerReturnedError("http://x", 503);
  base::Error chunk = NewChunkRetriesExhaustedError(inner, true);
  EXPECT_EQ(chunk.message(), "range retries exhausted: 服务器返回错误状态码: 503");
  // The record comes from the cause, not from the outer error, which holds only the retryable
  // flag.
  ASSERT_NE(base::As<ErrServerReturnedError>(chunk), nullptr);
  EXPECT_EQ(base::As<ErrServerReturnedError>(chunk)->StatusCode, 503);

  // The restart error adds no text of its own, and the 200 is read through its cause.
  base::Error restart = NewRestartDownloadError(NewRemoteObjectChangedError(200));
  EXPECT_EQ(restart.message(), "remote object changed during range download: status 200");
  EXPECT_EQ(base::As<RemoteObjectChangedError>(restart)->statusCode, 200);
}

// Mixed-case rows rely on the lowering step. The last status rows fix the rule that a code counts
// only after the words "status code", so "status 502" is not enough.
TEST(DownloadErrorsTest, ErrorTextClassification) {
  struct Case {
    const char* text;
    bool retryable;
  } cases[] = {
      {"read tcp: Connection Reset by peer", true},
      {"dial: connection refused", true},
      {"write: broken pipe", true},
      {"unexpected EOF", true},
      {"http2: server sent GOAWAY", true},
      {"bad status code: got 502 from upstream", true},
      {"status code 404", false},
      {"status 502", false},
      {"502 status code", false},
      {"permission denied", false},
  };
  // Streaming the text names the failing row, since one loop covers them all.
  for (const auto& c : cases) EXPECT_EQ(isRetryableErrorText(c.text), c.retryable) << c.text;
}

// A changed remote object is final on its own but retryable once wrapped as a restart; the two
// rows differ only by that wrapper.
TEST(DownloadErrorsTest, RetryableClassification) {
  // Both errors are used bare and again as the cause of an exhausted range, where the flag passed
  // in decides the result.
  base::Error e404 = NewServerReturnedError("u", 404);
  base::Error e503 = NewServerReturnedError("u", 503);
  struct Case {
    const char* name;
    base::Error err;
    bool retryable;
  } cases[] = {
      {"404", e404, false},
      {"429", NewServerReturnedError("u", 429), true},
      {"408", NewServerReturnedError("u", 408), true},
      {"500", NewServerReturnedError("u", 500), true},
      {"wrapped 503", base::Wrap(e503, "get: {}"), true},
      {"size mismatch", NewCheckFileSizeVerificationFailed("p", 1, 2), true},
      {"checksum mismatch", NewChecksumVerificationFailed("p", "a", "b"), true},
      {"chunk around 503", NewChunkRetriesExhaustedError(e503, true), true},
      {"chunk around 404", NewChunkRetriesExhaustedError(e404, false), false},
      {"remote changed", NewRemoteObjectChangedError(200), false},
      {"restart", NewRestartDownloadError(NewRemoteObjectChangedError(416)), true},
      {"canceled", base::Wrap(base::ErrCanceled(), "get: {}"), false},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded(), "get: {}"), true},
      {"transport time-out", base::Error("operation timed out", std::string(net::kTimeoutCode)), true},
      {"body cut short", NewUnexpectedEOF(), true},
      {"invalid range", base::Error("range request returned invalid response for bytes=0-9"), false},
  };
  // A null context skips the liveness check, leaving each verdict to the error alone.
  for (const auto& c : cases) EXPECT_EQ(IsRetryableDownloadError(nullptr, c.err), c.retryable) << c.name;

  // A live context changes nothing; an ended one makes nothing retryable.
  base::Context live;
  EXPECT_TRUE(IsRetryableDownloadError(&live, e503));
  // The same 503 that passed with a live context is used again, so only the ended context can turn
  // the result. cancel() has to run before the check.
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(IsRetryableDownloadError(&ended, e503));
}

// Covers both ways to a discard: a checksum record beneath a wrapper, and message text matched
// without regard to case.
TEST(DownloadErrorsTest, PartialDataIsDiscardedOnlyForBadContent) {
  EXPECT_TRUE(shouldDiscardPartialDownload(base::Wrap(NewChecksumVerificationFailed("p", "a", "b"), "x: {}")));
  EXPECT_TRUE(shouldDiscardPartialDownload(base::Error("Range request returned invalid probe response")));
  // A 503 is worth retrying but says nothing against the bytes already stored, so the partial file
  // is kept.
  EXPECT_FALSE(shouldDiscardPartialDownload(NewServerReturnedError("u", 503)));
}

}  // namespace
}  // namespace brindell::downloader
