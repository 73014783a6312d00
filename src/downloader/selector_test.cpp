/*
 * Drives DownloadSourceSelector against a loopback fake or refused connections, and checks the
 * chosen hub, the exact requests behind it, the log records and the cache file. Each selector is
 * built from the fixture's options, which tie it to the current fake, the capturing logger, a
 * private cache path and two settable locale answers. Tests therefore script the fake first, then
 * build the selector and call Select, then compare what was recorded. The cache file outlives a
 * selector, so several tests use it to carry a decision from one instance to the next. The closing
 * tests cover the locale helpers alone, changing process-wide environment variables under a guard
 * that restores them.
 */
#include "downloader/selector.h"

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "downloader/test_util.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace brindell::downloader {
namespace {

namespace fs = std::filesystem;
using testkit::FakeServer;
using testkit::Reply;

// Nothing listens here: connections are refused at once.
constexpr char kDeadBase[] = "http://127.0.0.1:1";

Reply JSONReply(int status, std::string body) { return Reply{.status = status, .body = std::move(body)}; }

// One loopback fake standing in for all four geolocation services and both
// hubs, under the prefixes /a, /b, /c, /d, /hf and /ms; unscripted paths answer 404.
class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test binaries running side by side out of each other's
    // folders; the removal below clears what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("selector_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The parent folder is deliberately not created here: a test starts with no cache at all, and
    // the selector has to create download_source itself.
    cache_file_ = (dir_ / "download_source" / "download_source_cache.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The logger and the fake's addresses are copied in now, so NewFake or a new log_ must come
  // before this call. The two callbacks capture the fixture and read locale_ and culture_ when
  // invoked, so those may change until Select runs, and the fixture must outlive the selector.
  SelectorOptions Options() {
    SelectorOptions o;
    o.Logger = log_.logger;
    o.CacheFile = cache_file_;
    o.Endpoints = SelectorEndpoints{.GeoServiceA = fake_->URL("/a"),
                                    .GeoServiceB = fake_->URL("/b"),
                                    .GeoServiceC = fake_->URL("/c"),
                                    .GeoServiceD = fake_->URL("/d"),
                                    .HuggingFaceURL = fake_->URL("/hf"),
                                    .ModelScopeURL = fake_->URL("/ms")};
    o.RequestTimeout = std::chrono::seconds(3);  // generous for a loaded machine; one case waits it out
    o.PreferredLocales = [this]() -> base::Result<std::vector<std::string>> {
      if (locale_.empty()) return base::Err("no locale");
      return std::vector<std::string>{locale_};
    };
    o.SystemCulture = [this](const base::Context&) -> base::Result<std::string> {
      if (culture_.empty()) return base::Err("no culture");
      return culture_;
    };
    return o;
  }

  // Only the endpoints change. With locale_ and culture_ left empty the operating system gives no
  // country either, so just the cache file or the default can decide.
  SelectorOptions OfflineOptions() {
    SelectorOptions o = Options();
    o.Endpoints = SelectorEndpoints{.GeoServiceA = kDeadBase,
                                    .GeoServiceB = kDeadBase,
                                    .GeoServiceC = kDeadBase,
                                    .GeoServiceD = kDeadBase,
                                    .HuggingFaceURL = kDeadBase,
                                    .ModelScopeURL = kDeadBase};
    return o;
  }

  void WriteCache(const std::string& source, const std::string& country, const std::string& ip,
                  const std::string& last_checked) {
    fs::create_directories(fs::path(cache_file_).parent_path());
    // The file goes through the production encoder, so its layout matches what a selector writes,
    // while last_checked is the caller's own text and can be any age. A failed ASSERT here leaves
    // only this helper; the calling test carries on.
    ASSERT_TRUE(base::WriteFileAtomic(
        cache_file_, EncodeCacheResult({.Source = source, .Country = country, .IP = ip, .LastChecked = last_checked})));
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) out.push_back(r.path);
    return out;
  }

  // A fresh fake with no routes and no recorded requests.
  void NewFake() {
    // Destroys the old server before the new one is constructed; a plain assignment would have
    // both alive for a moment. Addresses taken from the old one must not be used afterwards.
    fake_.reset();
    fake_ = std::make_unique<FakeServer>();
  }

  std::unique_ptr<FakeServer> fake_ = std::make_unique<FakeServer>();
  CapturingLogger log_;
  fs::path dir_;
  std::string cache_file_;
  std::string locale_;   // empty: the preferred-locale query fails
  std::string culture_;  // empty: the system-culture query fails
};

// One row of the decision table. Comparing want_paths as a whole list also proves which services
// and hubs were not contacted, which the chosen source alone can't show.
struct DecisionCase {
  const char* name;
  std::vector<std::pair<const char*, Reply>> replies;  // path -> reply
  std::string locale;
  std::string culture;
  DetectionResult want;
  std::vector<std::string> want_paths;  // every request, in order
};

// Traces the fallback chain row by row. For example, in the time-out row /a says CN, /ms outlasts
// the 3 s bound, the en-US locale names no country, the en-US culture gives US and /hf answers:
// huggingface, US, and an empty IP because the country no longer comes from an address lookup.
TEST_F(SelectorTest, DecisionTable) {
  const Reply ok200{.status = 200, .body = "<html>hub</html>", .content_type = "text/html"};
  const Reply not_found{.status = 404, .body = "no"};
  const std::vector<DecisionCase> cases = {
      {"CN with ModelScope up picks ModelScope without asking Hugging Face",
       {{"/a", JSONReply(200, R"({"ip":"1.2.3.4","country":"CN"})")}, {"/ms", ok200}, {"/hf", ok200}},
       "", "",
       {"modelscope", "CN", "1.2.3.4"},
       {"/a", "/ms"}},
      {"CN with ModelScope timing out falls to the operating system",
       {{"/a", JSONReply(200, R"({"ip":"1.2.3.4","country":"CN"})")},
        {"/ms", Reply{.status = 200, .delay = std::chrono::seconds(20)}},
        {"/hf", ok200}},
       "en-US", "en-US",
       {"huggingface", "US", ""},
       {"/a", "/ms", "/hf"}},
      {"DE with Hugging Face 404 and ModelScope up picks ModelScope",
       {{"/a", JSONReply(200, R"({"ip":"5.6.7.8","country":"DE"})")}, {"/hf", not_found}, {"/ms", ok200}},
       "", "",
       {"modelscope", "DE", "5.6.7.8"},
       {"/a", "/hf", "/ms"}},
      {"service A's lower-case cn is kept and is not China",
       {{"/a", JSONReply(200, R"({"ip":"1.2.3.4","country":"cn"})")}, {"/hf", ok200}, {"/ms", ok200}},
       "", "",
       {"huggingface", "cn", "1.2.3.4"},
       {"/a", "/hf"}},
      {"a missing country is an empty one and not China",
       {{"/a", JSONReply(200, R"({"ip":"1.2.3.4"})")}, {"/hf", ok200}},
       "", "",
       {"huggingface", "", "1.2.3.4"},
       {"/a", "/hf"}},
      {"service B answers when A fails, upper-cased",
       {{"/a", JSONReply(503, "")},
        {"/b/get", JSONReply(200, R"({"ret":200,"data":{"ip":"9.9.9.9","country_code":"cn"}})")},
        {"/ms", ok200}},
       "", "",
       {"modelscope", "CN", "9.9.9.9"},
       {"/a", "/b/get", "/ms"}},
      {"B's ret 500 fails the first group; C answers",
       {{"/a", JSONReply(200, "not json")},
        {"/b/get", JSONReply(200, R"({"ret":500,"data":{"ip":"9.9.9.9","country_code":"CN"}})")},
        {"/c/geoip", JSONReply(200, R"({"ip":"2.2.2.2","country_code":"fr"})")},
        {"/hf", ok200}},
       "", "",
       {"huggingface", "FR", "2.2.2.2"},
       {"/a", "/b/get", "/c/geoip", "/hf"}},
      {"D answers last with cc; ModelScope down for China twice leaves the default",
       {{"/a", JSONReply(500, "")},
        {"/b/get", JSONReply(500, "")},
        {"/c/geoip", JSONReply(200, R"({"ip":5})")},
        {"/d/json", JSONReply(200, R"({"ip":"3.3.3.3","cc":"cn","country":"Japan"})")},
        {"/ms", not_found},
        {"/hf", ok200}},
       "zh-CN", "",
       // China by IP, but ModelScope is down: the locale says China again, still no ModelScope,
       // then the cache is missing and the default wins.
       {"huggingface", "US", ""},
       {"/a", "/b/get", "/c/geoip", "/d/json", "/ms", "/ms"}},
      {"every service failing leaves the preferred locale to decide",
       {{"/ms", ok200}},
       "zh-Hans-CN", "",
       {"modelscope", "CN", ""},
       {"/a", "/b/get", "/c/geoip", "/d/json", "/ms"}},
      {"a locale that is not Chinese asks the system culture; zh-TW is China",
       {{"/ms", ok200}},
       "de-DE", "zh-TW",
       {"modelscope", "CN", ""},
       {"/a", "/b/get", "/c/geoip", "/d/json", "/ms"}},
      {"a system culture of en-US is US",
       {{"/hf", ok200}},
       "", " en-US\r\n",
       {"huggingface", "US", ""},
       {"/a", "/b/get", "/c/geoip", "/d/json", "/hf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewFake();
    // Paths left out of a row answer 404, which counts as a failed service or an unusable hub;
    // that is how the rows where every service fails are made.
    for (const auto& [path, reply] : c.replies) fake_->Respond("GET", path, reply);
    locale_ = c.locale;
    culture_ = c.culture;
    fs::remove_all(dir_);

    // A new selector per row is required, since Select keeps its first decision.
    DownloadSourceSelector selector(Options());
    EXPECT_EQ(selector.Select(base::Context()), c.want.Source);
    auto got = selector.GetDetectionResult();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(Paths(), c.want_paths);
  }
}

// Services are tried in two groups, A then B and C then D, and the record for each group carries
// the error of its last member: B's ret 500 hides A's array answer, and D's 502 hides C's broken
// JSON. The zh-CN locale then supplies the country.
TEST_F(SelectorTest, GeolocationFailuresAreLoggedWithTheirCause) {
  fake_->Respond("GET", "/a", JSONReply(200, "[1]"));
  fake_->Respond("GET", "/b/get", JSONReply(200, R"({"ret":500})"));
  fake_->Respond("GET", "/c/geoip", JSONReply(200, "{"));
  fake_->Respond("GET", "/d/json", JSONReply(502, ""));
  locale_ = "zh-CN";
  fake_->Respond("GET", "/ms", Reply{.status = 200});
  DownloadSourceSelector selector(Options());
  EXPECT_EQ(selector.Select(base::Context()), "modelscope");
  EXPECT_EQ(log_.handler->Attr("国内接口检测失败，尝试国外接口", "error"), "API 返回错误: 500");
  EXPECT_EQ(log_.handler->Attr("通过 IP 检测国家失败", "error"), "HTTP 状态码: 502");
  EXPECT_EQ(log_.handler->Attr("通过操作系统检测到国家", "country"), "CN");
  EXPECT_EQ(log_.handler->Count("ModelScope 可用，选择 ModelScope 作为下载源"), 1u);
}

// Only D is scripted, so A, B and C fail with 404 and D's error is the one logged for the lookup
// as a whole. The rows cover a body that is not JSON, a cc of the wrong type, a bad status, and a
// 2 MiB pad (2 << 20 bytes) that exceeds the reader's limit although the JSON is well formed.
TEST_F(SelectorTest, ServiceFailureTexts) {
  struct Case {
    Reply d;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{
           {JSONReply(200, "nope"), "解析响应失败: "},
           {JSONReply(200, R"({"ip":"1","cc":7})"), "解析响应失败: "},
           {JSONReply(404, "{}"), "HTTP 状态码: 404"},
           // Far more than any geolocation answer.
           {JSONReply(200, R"({"ip":"1","cc":"us","pad":")" + std::string(2 << 20, 'x') + "\"}"), "读取响应失败: "},
       }) {
    NewFake();
    fake_->Respond("GET", "/d/json", c.d);
    // Must precede Options(), which copies the logger. Attr returns the first match, so records
    // kept from an earlier row would answer for this one.
    log_ = CapturingLogger();
    DownloadSourceSelector selector(Options());
    selector.Select(base::Context());
    EXPECT_TRUE(base::HasPrefix(log_.handler->Attr("通过 IP 检测国家失败", "error"), c.prefix))
        << log_.handler->Attr("通过 IP 检测国家失败", "error");
  }
  log_ = CapturingLogger();
  SelectorOptions o = OfflineOptions();
  // An address that can't be parsed fails before anything is sent, and has its own text, distinct
  // from that of a refused connection.
  o.Endpoints.GeoServiceD = "not a url";
  DownloadSourceSelector selector(o);
  selector.Select(base::Context());
  EXPECT_TRUE(base::HasPrefix(log_.handler->Attr("通过 IP 检测国家失败", "error"), "创建请求失败: "));
}

// With no network, locale or cache the result is the default, huggingface with US, and even that
// is written to the cache. The inner block ends the first selector, so the second can learn the
// decision only from the file.
TEST_F(SelectorTest, OfflineWithoutCacheDefaultsAndCachesTheDefault) {
  {
    DownloadSourceSelector selector(OfflineOptions());
    EXPECT_EQ(selector.Select(base::Context()), "huggingface");
    EXPECT_EQ(*selector.GetDetectionResult(), (DetectionResult{"huggingface", "US", ""}));
    EXPECT_EQ(log_.handler->Attr("加载缓存失败", "error"), "缓存文件不存在");
    EXPECT_EQ(log_.handler->Count("所有检测方法都失败，默认使用 HuggingFace 作为下载源"), 1u);
    EXPECT_EQ(log_.handler->Attr("已缓存下载源检测结果", "cacheFile"), cache_file_);
  }

  // The file: four keys in order, two-space indent, no final line feed, 0644 in a 0755 folder.
  auto text = base::ReadFile(cache_file_);
  ASSERT_TRUE(text);
  // The ordered parser keeps the keys as they stand in the file; a sorting one would make the
  // order check below meaningless.
  auto parsed = base::ParseOrderedJSON(*text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "country", "ip", "last_checked"}));
  EXPECT_TRUE(base::HasPrefix(*text, "{\n  \"source\": \"huggingface\",\n  \"country\": \"US\",\n  \"ip\": \"\",\n"))
      << *text;
  EXPECT_NE(text->back(), '\n');
  auto checked = base::ParseRFC3339((*parsed)["last_checked"].get<std::string>());
  ASSERT_TRUE(checked);
  // Five minutes leaves room for a slow machine yet still catches a wrongly written zone offset,
  // which would be off by far more.
  EXPECT_LT(std::chrono::abs(base::Time::Now().Sub(*checked)), std::chrono::minutes(5));
  struct stat st {};
  ASSERT_EQ(::stat(cache_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(fs::path(cache_file_).parent_path().c_str(), &st), 0);
  // The group and other write bits are masked on both sides because the folder's mode depends on
  // the umask: 0775 under umask 002 and 0755 under 022 both compare as 0755. The file's mode above
  // is compared exactly.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);

  // The next offline start uses that file.
  log_ = CapturingLogger();
  DownloadSourceSelector again(OfflineOptions());
  EXPECT_EQ(again.Select(base::Context()), "huggingface");
  // The default would also be huggingface, so the returned source proves nothing here; the log
  // record shows that the cache was used.
  EXPECT_EQ(log_.handler->Attr("使用缓存的下载源检测结果", "source"), "huggingface");
}

// The cached modelscope, CN and address all differ from the default, so a match on the three
// fields can come only from the file, despite its old time.
TEST_F(SelectorTest, OfflineReusesAnOldCacheWholly) {
  WriteCache("modelscope", "CN", "1.2.3.4", "2025-12-15T06:00:00.123456+08:00");
  DownloadSourceSelector selector(OfflineOptions());
  EXPECT_EQ(selector.Select(base::Context()), "modelscope");
  EXPECT_EQ(*selector.GetDetectionResult(), (DetectionResult{"modelscope", "CN", "1.2.3.4"}));
  // The decision is written again with a fresh time.
  auto cached = loadCachedResult(cache_file_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Source, "modelscope");
  EXPECT_NE(cached->LastChecked, "2025-12-15T06:00:00.123456+08:00");
}

// DE is the telling value: /a and the zh-CN locale would both lead to CN, so only the cache can
// give it. The context is cancelled before Select starts, and the zero request count shows that
// neither a lookup nor a hub check reached the server.
TEST_F(SelectorTest, ACancelledContextSkipsTheNetwork) {
  fake_->Respond("GET", "/a", JSONReply(200, R"({"ip":"1.2.3.4","country":"CN"})"));
  fake_->Respond("GET", "/ms", Reply{.status = 200});
  WriteCache("huggingface", "DE", "", "2025-01-01T00:00:00Z");
  locale_ = "zh-CN";
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  DownloadSourceSelector selector(Options());
  EXPECT_EQ(selector.Select(ctx), "huggingface");
  EXPECT_EQ(selector.GetDetectionResult()->Country, "DE");
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

// Walks the order of precedence: no decision and no file gives none, a file alone gives its
// source, and a decision beats the file. The missing detection result and the zero requests show
// that asking had no side effect.
TEST_F(SelectorTest, CachedSourceNeverDetects) {
  DownloadSourceSelector fresh(Options());
  EXPECT_EQ(fresh.CachedSource(), "none");
  EXPECT_EQ(CachedSource(nullptr), "none");

  WriteCache("modelscope", "CN", "", "2025-12-01T00:00:00Z");  // a year old
  EXPECT_EQ(fresh.CachedSource(), "modelscope");
  EXPECT_EQ(CachedSource(&fresh), "modelscope");
  EXPECT_FALSE(fresh.GetDetectionResult());
  EXPECT_EQ(fake_->RequestCount(), 0u);

  // Once decided, the decision wins over the file.
  fake_->Respond("GET", "/a", JSONReply(200, R"({"ip":"1.2.3.4","country":"US"})"));
  fake_->Respond("GET", "/hf", Reply{.status = 200});
  EXPECT_EQ(fresh.Select(base::Context()), "huggingface");
  // Select has just written huggingface to this file, so it is overwritten with the other hub;
  // only then do memory and file disagree and the next check can tell which one wins.
  WriteCache("modelscope", "CN", "", "2025-12-01T00:00:00Z");
  EXPECT_EQ(fresh.CachedSource(), "huggingface");
}

// Each failure has its own message prefix. The bad contents are a truncated object, a source of
// the wrong type, a last_checked that is not a time, and an array; the third shows that the time
// must parse even though its age does not matter.
TEST_F(SelectorTest, CacheFileDecodeFailures) {
  EXPECT_EQ(loadCachedResult(cache_file_).error().message(), "缓存文件不存在");
  fs::create_directories(fs::path(cache_file_).parent_path());
  for (const char* bad : {"{", R"({"source":1})", R"({"source":"modelscope","last_checked":"yesterday"})", "[]"}) {
    ASSERT_TRUE(base::WriteFileAtomic(cache_file_, bad));
    auto r = loadCachedResult(cache_file_);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::HasPrefix(r.error().message(), "解析缓存文件失败: ")) << r.error().message();
  }
  // The regular file has to go first, because a folder can't be created under a name that a file
  // holds.
  fs::remove(cache_file_);
  fs::create_directories(cache_file_);  // a folder where the file should be
  auto r = loadCachedResult(cache_file_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "读取缓存文件失败: ")) << r.error().message();
}

// The write failure is logged but does not reach the caller, and the second Select still gets the
// decision, which lives in memory and does not depend on the file.
TEST_F(SelectorTest, AnUnwritableCacheLeavesTheDecisionInForce) {
  fs::create_directories(cache_file_);  // the rename over a folder fails
  fake_->Respond("GET", "/a", JSONReply(200, R"({"ip":"1.2.3.4","country":"US"})"));
  fake_->Respond("GET", "/hf", Reply{.status = 200});
  DownloadSourceSelector selector(Options());
  EXPECT_EQ(selector.Select(base::Context()), "huggingface");
  EXPECT_TRUE(base::HasPrefix(log_.handler->Attr("缓存下载源检测结果失败", "error"), "写入缓存文件失败: "));
  EXPECT_EQ(selector.Select(base::Context()), "huggingface");
}

// The 200 ms delay keeps the first detection running while the other threads arrive, so they have
// to wait for it rather than start their own. Six callers then cost one /a and one /hf, two
// requests in total.
TEST_F(SelectorTest, DecidesOnceUntilReset) {
  fake_->Respond("GET", "/a",
                Reply{.status = 200, .body = R"({"ip":"1.2.3.4","country":"US"})",
                      .delay = std::chrono::milliseconds(200)});
  fake_->Respond("GET", "/hf", Reply{.status = 200});
  DownloadSourceSelector selector(Options());
  EXPECT_FALSE(selector.GetDetectionResult());

  std::atomic<int> hf{0};
  {
    // The jthreads join when this block closes, so the counters below are read after all six
    // callers have finished.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 6; ++i) {
      callers.emplace_back([&] {
        if (selector.Select(base::Context()) == "huggingface") ++hf;
      });
    }
  }
  EXPECT_EQ(hf.load(), 6);
  EXPECT_EQ(fake_->CountPath("/a"), 1u);
  EXPECT_EQ(selector.Select(base::Context()), "huggingface");
  EXPECT_EQ(fake_->RequestCount(), 2u);

  selector.Reset();
  EXPECT_FALSE(selector.GetDetectionResult());
  EXPECT_TRUE(base::Exists(cache_file_));
  // Reset cleared the decision in memory, yet the file still answers here; the Select that follows
  // goes back to the network anyway, raising both path counts to 2.
  EXPECT_EQ(selector.CachedSource(), "huggingface");  // from the file
  EXPECT_EQ(selector.Select(base::Context()), "huggingface");
  EXPECT_EQ(fake_->CountPath("/a"), 2u);
  EXPECT_EQ(fake_->CountPath("/hf"), 2u);
}

// A Reset that lands in a running detection does not abort it. The caller gets its answer and the
// result is stored, but it does not count as decided, so the next Select asks /a a second time.
TEST_F(SelectorTest, AResetDuringDetectionAsksAgainNextTime) {
  fake_->Respond("GET", "/a",
                 Reply{.status = 200, .body = R"({"ip":"1.2.3.4","country":"US"})",
                       .delay = std::chrono::milliseconds(500)});
  fake_->Respond("GET", "/hf", Reply{.status = 200});
  DownloadSourceSelector selector(Options());
  // Declared outside the block so that it outlives the thread, and read only after the join at the
  // block's end, which keeps the write and the read from racing.
  DownloadSource first;
  {
    std::jthread caller([&] { first = selector.Select(base::Context()); });
    // Waiting for the first request proves that detection has begun; the 500 ms delay on /a then
    // leaves time for Reset to arrive before the answer does. If an ASSERT returns early, the
    // jthread still joins.
    ASSERT_TRUE(testkit::Eventually([&] { return fake_->RequestCount() > 0; }));
    ASSERT_EQ(fake_->RequestCount(), 1u);
    selector.Reset();
  }
  EXPECT_EQ(first, "huggingface");
  EXPECT_TRUE(selector.GetDetectionResult());  // the running detection still answers its callers
  EXPECT_EQ(selector.Select(base::Context()), "huggingface");
  EXPECT_EQ(fake_->CountPath("/a"), 2u);
}

// A 302 counts as usable when its target answers 200. The second half gives one hub address
// without a scheme and one without a host; both are refused before sending.
TEST_F(SelectorTest, HubChecksFollowRedirectsAndRefuseBadURLs) {
  fake_->Respond("GET", "/a", JSONReply(200, R"({"ip":"1.2.3.4","country":"US"})"));
  fake_->Respond("GET", "/hf", Reply{.status = 302, .headers = {{"Location", "/hf-home"}}});
  fake_->Respond("GET", "/hf-home", Reply{.status = 200});
  DownloadSourceSelector selector(Options());
  EXPECT_EQ(selector.Select(base::Context()), "huggingface");

  SelectorOptions o = Options();
  o.Endpoints.HuggingFaceURL = "huggingface.co";
  o.Endpoints.ModelScopeURL = "http://";
  log_ = CapturingLogger();
  // log_ was replaced after Options() had copied the old logger, so the new one has to be set by
  // hand or the count below would stay at zero.
  o.Logger = log_.logger;
  DownloadSourceSelector bad(o);
  EXPECT_EQ(bad.Select(base::Context()), "huggingface");  // the first selector's cache file
  // One record per hub: US tries Hugging Face, then ModelScope. The empty locale and culture give
  // no second country, so there is no further round of checks.
  EXPECT_EQ(log_.handler->Count("创建请求失败"), 2u);
}

// The codeset and modifier are cut off before the name is judged, so C.UTF-8 is as empty as C. A
// bare language such as de passes through without a region.
TEST(LocaleTest, PosixNamesBecomeLanguageTags) {
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {"zh_CN.UTF-8", "zh-CN"}, {"en_US", "en-US"}, {"zh_TW.Big5@stroke", "zh-TW"}, {"de", "de"},
           {"C", ""}, {"POSIX", ""}, {"C.UTF-8", ""}, {"", ""}}) {
    EXPECT_EQ(LocaleToLanguageTag(in), want) << in;
  }
}

// Restores one environment variable when it goes out of scope.
class EnvVar {
 public:
  // A null value unsets the variable. The old value is copied into a string because the pointer
  // from getenv may stop being valid once setenv runs. The name is kept as a pointer and must
  // outlive the guard, as a literal does.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was unset before is unset again rather than left empty, since the two are
  // different states.
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every block sets or clears all four variables, so the environment of the machine can't leak in.
// LANGUAGE beats LC_ALL, and LC_MESSAGES beats LANG. In the third block LC_ALL=C ends the search
// with an error: the zh_CN in LANG is not used as a fallback.
TEST(LocaleTest, PreferredLocalesFollowTheCLibraryOrder) {
  {
    EnvVar a("LANGUAGE", "zh_CN:en_US"), b("LC_ALL", "de_DE.UTF-8"), c("LC_MESSAGES", nullptr), d("LANG", nullptr);
    EXPECT_EQ(*PreferredLocalesFromEnvironment(), (std::vector<std::string>{"zh-CN", "en-US"}));
  }
  {
    EnvVar a("LANGUAGE", nullptr), b("LC_ALL", nullptr), c("LC_MESSAGES", "fr_FR.UTF-8"), d("LANG", "zh_CN.UTF-8");
    EXPECT_EQ(*PreferredLocalesFromEnvironment(), (std::vector<std::string>{"fr-FR"}));
  }
  {
    EnvVar a("LANGUAGE", nullptr), b("LC_ALL", "C"), c("LC_MESSAGES", nullptr), d("LANG", "zh_CN.UTF-8");
    EXPECT_FALSE(PreferredLocalesFromEnvironment());
  }
  {
    EnvVar a("LANGUAGE", nullptr), b("LC_ALL", nullptr), c("LC_MESSAGES", nullptr), d("LANG", nullptr);
    EXPECT_FALSE(PreferredLocalesFromEnvironment());
  }
}

}  // namespace
}  // namespace brindell::downloader
