/*
 * Checks the Content-Range parser and the probe rules on hand-made headers, with no server or
 * client involved. InterpretProbe gets status, headers and length directly, so contradictory
 * answers are easy to build.
 */
#include "downloader/probe.h"

#include "downloader/errors.h"

#include <gtest/gtest.h>

namespace brindell::downloader {
namespace {

TEST(ContentRangeTest, ParsesOnlyCompleteByteRanges) {
  auto r = parseContentRange("bytes 0-0/1000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0);
  EXPECT_EQ(r->last, 0);
  EXPECT_EQ(r->total, 1000);
  auto mid = parseContentRange("bytes 5242880-10485759/314572800");
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->last, 10485759);

  // Each entry breaks one rule, among them an unknown unit or total, reversed bounds, an end at or
  // past the total, stray spaces and surplus parts. The message must quote the header unchanged,
  // even when it is empty.
  for (const char* bad : {"bytes */1000", "bytes 0-10/*", "bytes 10-5/100", "bytes 0-10/10", "bytes  0-1/10",
                          "bits 0-1/10", "bytes 0-1-2/10", "bytes -1-2/10", "bytes 0- 1/10", "", "bytes 0-1/10/2"}) {
    auto e = parseContentRange(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "invalid Content-Range \"" + std::string(bad) + "\"") << bad;
  }
}

net::Header Headers(std::initializer_list<std::pair<const char*, const char*>> kv) {
  net::Header h;
  for (auto [k, v] : kv) h.Add(k, v);
  return h;
}

TEST(ProbeTest, InterpretsTheOneByteAnswer) {
  auto ranged = InterpretProbe(
      "u", 206, Headers({{"Content-Range", "bytes 0-0/5000"}, {"ETag", "\"e1\""}, {"Last-Modified", "lm"}}), 1);
  ASSERT_TRUE(ranged);
  EXPECT_TRUE(ranged->rangeable);
  EXPECT_EQ(ranged->size, 5000);
  EXPECT_EQ(ranged->etag, "\"e1\"");
  EXPECT_EQ(ranged->lastModified, "lm");

  auto whole = InterpretProbe("u", 200, Headers({}), 777);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->rangeable);
  EXPECT_EQ(whole->size, 777);

  // No length at all is still a successful probe; size -1 tells the caller that it is unknown.
  auto unknown = InterpretProbe("u", 200, Headers({}), -1);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->size, -1);

  // A 200 that still carries a matching one-byte Content-Range counts as ranged.
  auto odd = InterpretProbe("u", 200, Headers({{"Content-Range", "bytes 0-0/42"}}), 1);
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->rangeable);
  EXPECT_EQ(odd->size, 42);

  // The header describes one byte but the length says two, so the answer is refused.
  auto bad = InterpretProbe("u", 206, Headers({{"Content-Range", "bytes 0-0/5000"}}), 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "range request returned invalid probe response: content-range=\"bytes 0-0/5000\" content-length=2");
  // A malformed answer is final: trying again is not expected to help.
  EXPECT_FALSE(IsRetryableDownloadError(nullptr, bad.error()));

  auto missing = InterpretProbe("u", 404, Headers({}), 0);
  ASSERT_FALSE(missing);
  // The error keeps its type, so callers can read the status code from it.
  ASSERT_NE(base::As<ErrServerReturnedError>(missing.error()), nullptr);
  EXPECT_EQ(base::As<ErrServerReturnedError>(missing.error())->StatusCode, 404);
}

}  // namespace
}  // namespace brindell::downloader
