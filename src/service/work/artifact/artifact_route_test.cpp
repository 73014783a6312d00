/*
 * Exercises the "/work/artifacts" handler end to end over loopback HTTP. The fixture builds a file
 * store in a temporary folder, puts a server in front of it and remembers the address; tests then
 * seed artifacts straight through the store and look at them through HTTP requests. Seeding this
 * way bypasses the handler, so a test can hold names or types that a request would not create.
 * Calling the fixture's serve step again swaps the store behind the handler, which is how a
 * failing store and an absent one are reached.
 */
#include "service/work/artifact/artifact.h"

#include "net/client/client.h"
#include "net/server.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

namespace brindell::service::work {
namespace {

using agent::artifact::Artifact;
using agent::artifact::SessionInfo;

// A store whose every operation fails with a text that needs escaping.
class FailingStore : public agent::artifact::Service {
 public:
  base::Result<int> SaveArtifact(const base::Context&, const SessionInfo&, const std::string&, Artifact) override {
    return Fail();
  }
  base::Result<std::optional<Artifact>> LoadArtifact(const base::Context&, const SessionInfo&, const std::string&,
                                                     std::optional<int>) override {
    return Fail();
  }
  base::Result<std::vector<std::string>> ListArtifactKeys(const base::Context&, const SessionInfo&) override {
    return Fail();
  }
  base::Status DeleteArtifact(const base::Context&, const SessionInfo&, const std::string&) override { return Fail(); }
  base::Result<std::vector<int>> ListVersions(const base::Context&, const SessionInfo&, const std::string&) override {
    return Fail();
  }

 private:
  // The unexpected value converts to a failed Result of whatever type the caller returns, and to a
  // failed Status, so one helper serves all five overrides. The text holds angle brackets, an
  // ampersand and quotes, which JSON encoding has to escape.
  static tl::unexpected<base::Error> Fail() { return base::Err("<disk> & \"gone\""); }
};

// "/work/artifacts" on a loopback listener over a store in a temporary folder.
class WorkArtifactRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = newWorkArtifactService(cache_.str());
    ASSERT_TRUE(service.has_value());
    service_ = *service;
    Serve(service_);
  }
  // Port 0 lets the system pick a free port, and the address Listen returns supplies the real one
  // for base_. A second call replaces the server and base_ but leaves service_ alone, so Save
  // would still write to the first store. A failed ASSERT leaves this helper, not the test that
  // called it.
  void Serve(std::shared_ptr<agent::artifact::Service> service) {
    server_ = std::make_unique<net::Server>(newWorkArtifactHandler(std::move(service)));
    auto ep = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    base_ = "http://" + ep->String() + "/work/artifacts";
  }
  // Repeated calls with one thread and name add versions 1, 2, 3 and so on rather than
  // overwriting.
  void Save(const std::string& thread, const std::string& name, const std::string& data, const std::string& mime) {
    auto v = service_->SaveArtifact(base::Context(), workArtifactSessionInfo(thread), name,
                                    Artifact{.data = data, .mime_type = mime, .name = name});
    ASSERT_TRUE(v.has_value()) << v.error().message();
  }
  // The query is appended as it stands, so callers must percent-encode it themselves. When the
  // exchange itself fails, the failure is recorded and a default response comes back, so the test
  // goes on without dereferencing an empty result.
  net::FullResponse Do(const std::string& method, const std::string& query) {
    auto r = client_.Do(base::Context(), net::ClientRequest{.method = method, .url = base_ + "?" + query});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : net::FullResponse{};
  }

  // Members are destroyed in reverse order, so the folder is declared first: the server and the
  // store are gone before it is.
  testkit::TempDir cache_;
  std::shared_ptr<agent::artifact::Service> service_;
  std::unique_ptr<net::Server> server_;
  net::Client client_;
  std::string base_;
};

TEST_F(WorkArtifactRouteTest, ListsAndServesVersions) {
  // The bodies are 4, 5 and 4 bytes long, so the version served can be told from its text and the
  // listed size of 4 belongs to version 3.
  for (const std::string body : {"# v1", "# v2!", "# v3"}) Save("thread-1", "report.md", body, "text/markdown; charset=utf-8");
  Save("thread-1", "chart.png", "PNG", "image/png");
  Save("thread-2", "other.md", "elsewhere", "");

  auto list = Do("GET", "thread_id=thread-1");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(list.header.Get("Cache-Control"), "no-store");
  // Entries come sorted by name, although report.md was saved first, with the type and size of the
  // newest version. The MIME type has lost its charset parameter, and thread-2's file does not
  // show.
  EXPECT_EQ(list.body,
            R"([{"name":"chart.png","mime_type":"image/png","version":1,"versions":[1],"size":3},)"
            R"({"name":"report.md","mime_type":"text/markdown","version":3,"versions":[1,2,3],"size":4}])"
            "\n");
  // A thread with nothing saved is an empty array, not null and not a 404.
  EXPECT_EQ(Do("GET", "thread_id=empty-thread").body, "[]\n");

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // In a query "+" means a space, so "+report.md+" arrives as " report.md " and is trimmed, while
  // "%2B1" arrives as "+1" and is read as 1. Eleven nines still parse as a number and merely find
  // no version, hence 404; twenty nines exceed 64 bits and are a 400. Version 0 does not mean the
  // newest.
  const std::vector<Case> cases = {
      {"name=report.md", 200, "# v3"},
      {"name=+report.md+&version=2", 200, "# v2!"},
      {"name=report.md&version=%2B1", 200, "# v1"},
      {"name=report.md&version=+1+", 200, "# v1"},
      {"name=report.md&version=-1", 400, R"({"error":"version must be a non-negative integer"})" "\n"},
      {"name=report.md&version=x", 400, R"({"error":"version must be a non-negative integer"})" "\n"},
      {"name=report.md&version=99999999999999999999", 400, R"({"error":"version must be a non-negative integer"})" "\n"},
      {"name=report.md&version=99999999999", 404, R"({"error":"artifact not found"})" "\n"},
      {"name=report.md&version=9", 404, R"({"error":"artifact not found"})" "\n"},
      {"name=report.md&version=0", 404, R"({"error":"artifact not found"})" "\n"},
      {"name=missing.md", 404, R"({"error":"artifact not found"})" "\n"},
      {"name=..%2Fx", 400, R"({"error":"artifact name must be a filename without directories"})" "\n"},
  };
  for (const Case& c : cases) {
    auto got = Do("GET", "thread_id=thread-1&" + c.query);
    EXPECT_EQ(got.status, c.status) << c.query;
    EXPECT_EQ(got.body, c.body) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8") << c.query;
    }
  }

  auto served = Do("GET", "thread_id=thread-1&name=report.md");
  EXPECT_EQ(served.header.Get("Content-Type"), "text/markdown");
  EXPECT_EQ(served.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(served.header.Get("X-Content-Type-Options"), "nosniff");
  // The sandbox directive lets a served page run scripts but gives it an opaque origin, apart from
  // that of the host serving it.
  EXPECT_EQ(served.header.Get("Content-Security-Policy"), "sandbox allow-scripts");
  EXPECT_FALSE(served.header.Has("Content-Disposition"));
  EXPECT_EQ(Do("GET", "thread_id=thread-1&name=report.md&download=1").header.Get("Content-Disposition"),
            R"(attachment; filename="report.md")");
  // The value "1" asks for a download; "true" does not, and the file is served without the header.
  EXPECT_FALSE(Do("GET", "thread_id=thread-1&name=report.md&download=true").header.Has("Content-Disposition"));
}

TEST_F(WorkArtifactRouteTest, AttachmentNamesAreQuoted) {
  Save("t", "a \"b\"\r\n.md", "x", "");
  // A name may hold quotes and line breaks; the header stays one field.
  auto got = Do("GET", "thread_id=t&name=" + net::QueryEscape("a \"b\"\r\n.md") + "&download=1");
  EXPECT_EQ(got.status, 200);
  // This is a raw string, so \r and \n here are a backslash and a letter, not line breaks.
  EXPECT_EQ(got.header.Get("Content-Disposition"), R"(attachment; filename="a \"b\"\r\n.md")");
}

TEST_F(WorkArtifactRouteTest, ThreadIDIsCheckedBeforeTheMethod) {
  for (const std::string& thread : {std::string(241, 't'), std::string("   "), std::string("a/b"), std::string("a\\b"),
                                   std::string(".."), std::string(".")}) {
    // POST is no supported method, so a 400 here instead of a 405 shows that the thread is checked
    // first. The name is valid throughout and cannot be the cause.
    for (const std::string method : {"GET", "DELETE", "POST"}) {
      auto got = Do(method, "name=x.md&thread_id=" + net::QueryEscape(thread));
      EXPECT_EQ(got.status, 400) << method << " " << thread;
      EXPECT_EQ(got.body, R"({"error":"thread_id is required"})" "\n");
    }
  }
  EXPECT_EQ(Do("GET", "").status, 400);
  // 240 characters is the longest id accepted; the 241 above is one too many.
  EXPECT_EQ(Do("GET", "thread_id=" + std::string(240, 't')).status, 200);
}

TEST_F(WorkArtifactRouteTest, OtherMethodsAndDelete) {
  for (const std::string method : {"HEAD", "POST", "PUT"}) {
    auto got = Do(method, "thread_id=t");
    EXPECT_EQ(got.status, 405) << method;
    EXPECT_EQ(got.header.Get("Allow"), "GET, DELETE");
    // An HTTP response to HEAD carries no body, so for it the status and the Allow header are all
    // there is to compare.
    if (method != "HEAD") {
      EXPECT_EQ(got.body, R"({"error":"method not allowed"})" "\n");
    }
  }

  Save("t", "a.md", "1", "");
  Save("t", "a.md", "2", "");
  Save("t", "b.md", "kept", "");
  // Without a version the whole artifact goes: both versions of a.md are missing from the list at
  // the end.
  auto removed = Do("DELETE", "thread_id=t&name=a.md");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  // Deleting a name that was never saved also gives 204, so a repeated delete is no error.
  EXPECT_EQ(Do("DELETE", "thread_id=t&name=never.md").status, 204);
  auto bad = Do("DELETE", "thread_id=t&name=");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"artifact name is required"})" "\n");
  // The store keeps a type it was not given as "application/octet-stream".
  EXPECT_EQ(Do("GET", "thread_id=t").body,
            R"([{"name":"b.md","mime_type":"application/octet-stream","version":1,"versions":[1],"size":4}])" "\n");
}

TEST_F(WorkArtifactRouteTest, StoreFailuresAndNoStore) {
  Serve(std::make_shared<FailingStore>());
  const std::string escaped = R"({"error":"\u003cdisk\u003e \u0026 \"gone\""})" "\n";
  // The list, read and delete paths each have to turn a store error into a 500 with its text.
  for (const auto& [method, query] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "thread_id=t"}, {"GET", "thread_id=t&name=a.md"}, {"DELETE", "thread_id=t&name=a.md"}}) {
    auto got = Do(method, query);
    EXPECT_EQ(got.status, 500) << method << " " << query;
    EXPECT_EQ(got.body, escaped);
  }
  // A null store is accepted when the handler is built and is answered per request, with 503
  // rather than 500.
  Serve(nullptr);
  auto got = Do("GET", "thread_id=t");
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, R"({"error":"artifact storage is unavailable"})" "\n");
}

}  // namespace
}  // namespace brindell::service::work
