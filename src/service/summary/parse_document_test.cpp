// The road by file name, and the document-parse runtime's road in front of an
// inference manager whose "mineru" runtime sends its real parse request to a
// fake engine server on loopback.
#include "base/file.h"
#include "manager/contract/options.h"
#include "manager/manager.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"
#include "runtime/mineru/parse.h"
#include "runtime/options/options.h"
#include "runtime/server/start_error.h"
#include "score/specs.h"
#include "service/summary/convert/office.h"
#include "service/summary/records/parse_error.h"
#include "service/summary/service.h"
#include "service/summary/test_util.h"
#include "testing/common/pdf.h"
#include "testing/common/temp_dir.h"
#include "testing/http/fake_server.h"
#include "testing/runtime/fake_media_runtime.h"
#include "testing/runtime/fake_mineru_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindell::service::summary {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// A document runtime that also streams: it hands its scripted reports to the
// caller, then answers like the plain parse.
class streamingDocumentRuntime : public testkit::FakeDocumentRuntime, public runtime::DocumentStreamServicer {
 public:
  using FakeDocumentRuntime::FakeDocumentRuntime;
  // Set by a test before it parses, and sent in this order.
  std::vector<runtime::DocumentParseProgress> reports;

  // Sends all reports before the request goes out, so they land between the service's "upload" and
  // "write_cache" reports. A test can therefore expect one fixed sequence.
  base::Result<runtime::DocumentParseResult> ParseDocumentStream(
      const base::Context& ctx, int port, const runtime::DocumentParseParams& params,
      const runtime::DocumentParseStreamHandlers& handlers) override {
    for (const runtime::DocumentParseProgress& p : reports) handlers.OnProgress(p);
    return ParseDocument(ctx, port, params);
  }
};

// An installed "mineru" model record whose manifest fits this machine, so
// the manager's catalogue lists it.
runtime::ModelInfo documentModel(const std::string& name, const std::string& engine = "mineru") {
  runtime::ModelInfo m = testkit::FakeModel(name, engine);
  m.Type = "ocr";
  m.InstallPath = "/models/" + name;  // never read: the runtime is a fake
  // The manifest names the architecture and system the test runs on, with a plain cpu entry, so
  // the record is listed on any build machine.
  const manifest::Platform p = manifest::CurrentPlatform();
  const base::Json xpu = {{"vendor", "all"}, {"type", "cpu"}, {"inference_engines", {engine}}};
  auto mf = manifest::ModelManifestFromJSON(
      {{"name", name},
       {"version", "1"},
       {"type", "ocr"},
       {"architectures", {{{"arch", p.arch}, {"os", p.os}, {"xpus", {xpu}}, {"inference_engines", {engine}}}}}});
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // On failure the record goes back without a manifest.
  EXPECT_TRUE(mf) << (mf ? "" : mf.error().message());
  if (mf) m.Manifest = std::make_shared<const manifest::ModelManifest>(*mf);
  return m;
}

// Runs the service against a real manager. A parse goes from the service through the manager to
// the fake runtime, which posts the form over HTTP to the fake engine, so the tests can check both
// the reports and what was sent. A test calls Build before it uses the service.
class ParseDocumentRoadTest : public testutil::SummaryCacheTest {
 protected:
  // The manager over the runtime, with these models, and the service on it.
  void Build(std::vector<runtime::ModelInfo> models, bool streams = false) {
    // Both pointers share one object when streaming is wanted. The plain fake lacks the streaming
    // interface, so the service's cast gives null and it falls back to the plain request.
    if (streams) {
      streaming_ = std::make_shared<streamingDocumentRuntime>("mineru");
      mineru_ = streaming_;
    } else {
      mineru_ = std::make_shared<testkit::FakeDocumentRuntime>("mineru");
    }
    mineru_->SetModels(std::move(models));
    runtime::RuntimeInfo info = mineru_->GetInfo();
    // A fixed version, because it becomes part of the cache ID that a test checks.
    info.Version = "2.1.0";
    mineru_->SetInfo(info);
    // Sends the form with the real client code but to the fake server's address. The port the
    // service passes is ignored, as nothing listens on it.
    mineru_->SetParse([this](const base::Context& ctx, int, const runtime::DocumentParseParams& params) {
      return runtime::mineru::parseDocumentAt(ctx, engine_server_.URL("/v1/documents/parse"), params);
    });
    manager::ManagerOptions options;
    std::shared_ptr<runtime::Runtime> rt = mineru_;
    // Hands out the one runtime built above, so what a test sets on mineru_ is what the manager
    // uses. Other kinds fail to build.
    options.create_runtime = [rt](const runtime::Name& kind,
                                  const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      if (kind == "mineru") return rt;
      return base::Err("runtime builder not registered for {}", kind);
    };
    options.manifest_loader = manifest::NewManifestLoader({(manifests_.path() / "manifest").string()});
    // Vendor and machine size are fixed, so the manager's view of the hardware does not depend on
    // where the test runs.
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    manager_ = manager::NewInferenceManager(nullptr, nullptr, std::move(options));
    ASSERT_TRUE(manager_->registerDefaultRuntimes());
    auto cfg = std::make_shared<config::Config>();
    // The cache lies in the test's own temporary directory, so a hit can come only from a parse
    // made in the same test.
    cfg->General.CacheDir = (dir_.path() / "cache").string();
    // Replaces the service the base fixture made, which has no manager.
    service_ = std::make_unique<SummaryService>("", nullptr, cfg, manager_, nullptr, PipelineConfig{1, 1});
  }

  // Returns the reports as text lines of phase, percent and message, and the outcome through out,
  // so one call can be matched against a list and then examined.
  std::vector<std::string> Parse(const std::string& name, const std::string& data, const std::string& model,
                                 base::Result<DocInfo>* out) {
    testutil::ProgressLog log;
    *out = service_->ParseDocumentStream(base::Context(), name, data, log.Func(), model);
    return log.Reports();
  }

  testkit::TempDir manifests_;
  testkit::FakeServer engine_server_;
  // Built from the server's router, so it must be declared after the server: members are
  // initialised in order of declaration.
  testkit::FakeMinerUEngine engine_{engine_server_.router()};
  std::shared_ptr<testkit::FakeDocumentRuntime> mineru_;
  // Null unless Build was asked for streaming.
  std::shared_ptr<streamingDocumentRuntime> streaming_;
  std::shared_ptr<manager::InferenceManager> manager_;
};

// The models are given in the order b, a, yet "pdf-a" is expected, which shows that the choice
// follows the listing by name. The upload's extension is in capitals to check that its case does
// not matter.
TEST_F(ParseDocumentRoadTest, FirstParseStartsTheModelAndASecondUploadHitsTheCache) {
  Build({documentModel("pdf-b"), documentModel("pdf-a")});
  engine_.SetImages({{"fig1.png", "PNG-1"}});
  engine_.SetAnswer([](const testkit::FakeMinerUEngine::Call& call) {
    // Splices the received file name into the JSON answer, so the Markdown proves that the name
    // travelled through the form. The "scan" source type is what makes OCRDone true.
    return testkit::Reply{200,
                          R"j({"markdown":"# )j" + call.filename + R"j(\n\n![f](images/fig1.png)","pages":3,)j"
                          R"j("source_type":"scan"})j"};
  });
  base::Result<DocInfo> doc;
  // The runtime cannot stream: nothing between the upload and the cache write.
  EXPECT_THAT(Parse("Deck.PPTX", "pptx bytes", "", &doc),
              ElementsAre("resolve_model 2 Resolving document parser model",
                          "resolve_model 8 Document parser model resolved", "cache_lookup 9 Checking document cache",
                          "cache_miss 10 Document cache miss; parsing again",
                          "start_runtime 10 Starting MinerU document parser",
                          "start_runtime 18 MinerU document parser is ready", "upload 22 Uploading document to MinerU",
                          "write_cache 90 Writing document Markdown cache", "scan_assets 95 Scanning document assets",
                          "done 100 Document parsing complete"));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Markdown, "# Deck.PPTX\n\n![f](images/fig1.png)");
  EXPECT_EQ(doc->PageCount, 3);
  EXPECT_TRUE(doc->OCRDone);
  EXPECT_FALSE(doc->CacheHit);
  // The ID shows the version set in Build and the extension in lower case.
  EXPECT_THAT(doc->DocumentCacheID, StartsWith("doc-v1-mineru-2.1.0-pptx-"));
  ASSERT_EQ(doc->Assets.size(), 1u);
  // Reads the image back from disk, which proves that the engine wrote into the directory the
  // service named and that the scan for assets found it.
  EXPECT_EQ(base::ReadFile(doc->Assets[0].Path).value_or(""), "PNG-1");

  const std::vector<testkit::FakeMinerUEngine::Call> calls = engine_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fields.at("model"), "pdf-a") << "the first name of two qualifying models";
  EXPECT_EQ(calls[0].fields.at("output_dir"), doc->AssetDir);
  EXPECT_EQ(calls[0].file_field, "file");
  EXPECT_EQ(calls[0].filename, "Deck.PPTX");
  EXPECT_EQ(calls[0].file_type, "application/octet-stream");
  EXPECT_EQ(calls[0].file, "pptx bytes");
  ASSERT_EQ(mineru_->Parses().size(), 1u);
  EXPECT_TRUE(mineru_->Parses()[0].streamed) << "the form is read from the held upload";
  // The length covers the form's fields and boundaries too, so it must exceed the file's own size.
  EXPECT_GT(mineru_->Parses()[0].content_length, static_cast<std::int64_t>(calls[0].file_size));

  base::Result<DocInfo> again;
  // The same bytes under another name, with the extension in small letters, hit the entry. The
  // list has no start and no upload, and the engine's call count stays at 1.
  EXPECT_THAT(Parse("Copy.pptx", "pptx bytes", "", &again),
              ElementsAre("resolve_model 2 Resolving document parser model",
                          "resolve_model 8 Document parser model resolved", "cache_lookup 9 Checking document cache",
                          "cache_hit 100 Document cache hit"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->CacheHit);
  // A hit carries the name of the present upload, not that of the one first parsed.
  EXPECT_EQ(again->FileName, "Copy.pptx");
  EXPECT_EQ(engine_.Calls().size(), 1u);
}

TEST_F(ParseDocumentRoadTest, ARunningModelStreamsRemappedReports) {
  Build({documentModel("pdf-a")}, /*streams=*/true);
  // The input for the mapping: "render" 40 gives 35, "parse_page" 100 gives 85 and "finalize" 0
  // gives 88. The service has no range for "mystery", so its 150 is merely capped at 100.
  streaming_->reports = {{"render", 40}, {"parse_page", 100}, {"finalize", 0}, {"mystery", 150}};
  // Only this report has a message, so the expected lines of the other three end in a blank after
  // the percent.
  streaming_->reports[0].Message = "page 1";
  streaming_->reports[0].Current = 1;
  runtime::ModelStartOptions start;
  start.InferenceEngine = "mineru";
  // Started ahead of the parse, so the service finds it running and the "start_runtime 10" report
  // is absent from the list.
  auto launched = manager_->LaunchModel(base::Context(), "pdf-a", &start);
  ASSERT_TRUE(launched) << launched.error().message();
  base::Result<DocInfo> doc;
  // The blanks around the name are trimmed before the lookup.
  EXPECT_THAT(Parse("scan.png", "png bytes", " pdf-a ", &doc),
              ElementsAre("resolve_model 2 Resolving document parser model",
                          "resolve_model 8 Document parser model resolved", "cache_lookup 9 Checking document cache",
                          "cache_miss 10 Document cache miss; parsing again",
                          "start_runtime 18 MinerU document parser is ready", "upload 22 Uploading document to MinerU",
                          "render 35 page 1", "parse_page 85 ", "finalize 88 ", "mystery 100 ",
                          "write_cache 90 Writing document Markdown cache", "scan_assets 95 Scanning document assets",
                          "done 100 Document parsing complete"));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Markdown, "# scan.png");
  EXPECT_EQ(mineru_->ModelStarts().size(), 1u) << "only the launch before the parse";
}

// Covers failures after the model runs and a failure to start it. The replies give plain errors,
// the start gives a coded one with details.
TEST_F(ParseDocumentRoadTest, RepliesAndStartsThatFail) {
  Build({documentModel("pdf-a"), documentModel("pdf-b")});
  struct Case {
    const char* name;
    testkit::Reply reply;
    std::string want;
  } cases[] = {
      {"server error", {500, std::string(1000, 'e'), "text/plain"}, "document parse returned status 500: " +
                                                              std::string(400, 'e') + "..."},
      {"white space", {200, " \n ", "text/plain"}, std::string(kNoExtractableTextMessage)},
  };
  // Makes the bytes differ from case to case, so each has its own cache entry.
  int n = 0;
  for (const Case& c : cases) {
    // Capturing c by reference works because the answer is used within the same turn of the loop
    // and replaced in the next.
    engine_.SetAnswer([&c](const testkit::FakeMinerUEngine::Call&) { return c.reply; });
    base::Result<DocInfo> doc = service_->ParseDocument(base::Context(), "f.pptx", "bytes " + std::to_string(n++), "");
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), c.want) << c.name;
    // An error without a code of its own is reported under this general one.
    EXPECT_EQ(DocumentParseCodeForError(doc.error()), "document_parse_failed") << c.name;
  }

  // The start error says "not installed", but the required version in its details turns the result
  // into "outdated".
  runtime::StartModelError outdated("RUNTIME_NOT_INSTALLED", "old");
  outdated.WithDetail("required_version", "3.0.0");
  mineru_->SetStartModelResults({base::Status(tl::unexpected(outdated.ToError()))});
  // Names "pdf-b" because the loop above has already started "pdf-a"; a running model would skip
  // the launch and the scripted failure with it.
  base::Result<DocInfo> doc = service_->ParseDocument(base::Context(), "g.pptx", "other bytes", "pdf-b");
  ASSERT_FALSE(doc);
  EXPECT_EQ(DocumentParseCodeForError(doc.error()), "document_parse_runtime_outdated") << doc.error().message();
  const DocumentParseError* coded = AsDocumentParseError(doc.error());
  // Null would mean an error without a code, so this stops the test before the details are read.
  ASSERT_NE(coded, nullptr);
  ASSERT_TRUE(coded->Details.is_object());
  EXPECT_EQ(coded->Details.value("required_version", ""), "3.0.0");
}

// The names put two unfit models ahead of the right one: the first belongs to another engine, the
// second has the wrong type. The third has that type too and qualifies by its scenario, in spite
// of its blanks and capitals.
TEST_F(ParseDocumentRoadTest, ModelChoice) {
  runtime::ModelInfo elsewhere = documentModel("a-elsewhere", "llama.cpp");
  runtime::ModelInfo plain = documentModel("b-plain");
  plain.Type = "text-generation";
  runtime::ModelInfo scenario = documentModel("c-scenario");
  scenario.Type = "text-generation";
  scenario.Scenarios = {" Document-Parse "};
  Build({elsewhere, plain, scenario});
  base::Result<DocInfo> doc = service_->ParseDocument(base::Context(), "a.pptx", "one", "");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(engine_.Calls().size(), 1u);
  EXPECT_EQ(engine_.Calls()[0].fields.at("model"), "c-scenario");

  // Naming a model does not waive the check of what it can do. The refusal comes before the cache
  // lookup and the upload.
  base::Result<DocInfo> refused = service_->ParseDocument(base::Context(), "a.pptx", "two", "b-plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "model b-plain does not support document parsing");
  base::Result<DocInfo> unknown = service_->ParseDocument(base::Context(), "a.pptx", "two", "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(DocumentParseCodeForError(unknown.error()), "document_parse_model_not_installed");
  EXPECT_EQ(unknown.error().message(), "document-parse model nobody is not installed");

  // Named, a model of another engine passes the choice; its start on
  // "mineru" is what fails, as the manager knows no such instance.
  base::Result<DocInfo> elsewhere_doc = service_->ParseDocument(base::Context(), "a.pptx", "three", "a-elsewhere");
  ASSERT_FALSE(elsewhere_doc);
  EXPECT_EQ(DocumentParseCodeForError(elsewhere_doc.error()), "document_parse_model_start_failed");
  EXPECT_EQ(elsewhere_doc.error().message(), "failed to start document-parse model a-elsewhere");
  // The outer message stays general and the manager's own reason is kept as the cause.
  ASSERT_NE(elsewhere_doc.error().cause(), nullptr);
  EXPECT_EQ(elsewhere_doc.error().cause()->message(), "inference engine mineru does not support model a-elsewhere");
}

// Here the manager and its runtime exist but no model does, so the outcome depends on the file
// type and on whether a model was named.
TEST_F(ParseDocumentRoadTest, WithoutADocumentParseModel) {
  Build({});
  base::Result<DocInfo> doc;
  const std::string pdf = testkit::TextPDF({{"Built in"}});
  // The list shows the switch of roads: the model search starts at 2, never reaches 8, and the
  // in-process conversion goes on with its own steps at 5 and 20.
  EXPECT_THAT(Parse("r.pdf", pdf, "", &doc),
              ElementsAre("resolve_model 2 Resolving document parser model", "cache_lookup 5 Checking document cache",
                          "parse_document 20 Parsing document content",
                          "write_cache 90 Writing document Markdown cache", "done 100 Document parsing complete"));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Markdown, "Built in\n");

  // A ".doc" file has no in-process conversion to fall back on, so the missing model becomes the
  // error.
  base::Result<DocInfo> doc_file = service_->ParseDocument(base::Context(), "old.doc", "bytes", "");
  ASSERT_FALSE(doc_file);
  EXPECT_EQ(DocumentParseCodeForError(doc_file.error()), "document_parse_model_not_installed");
  base::Result<DocInfo> named = service_->ParseDocument(base::Context(), "r.pdf", pdf, "pdf-a");
  ASSERT_FALSE(named) << "a named model always takes the runtime road";
  EXPECT_EQ(DocumentParseCodeForError(named.error()), "document_parse_model_not_installed");
}

// Uses the base fixture without Build, so the service has a null manager throughout.
TEST_F(SummaryCacheTest, InProcessRoadsNeedNoInferenceManager) {
  struct Case {
    const char* name;
    std::string data;
    std::string markdown;
  } cases[] = {
      {"tale.fb2", "<FictionBook><body><section><p>Tale</p></section></body></FictionBook>", "# tale\n\nTale\n"},
      {"notes.md", "# Notes\n", "# Notes\n"},
      {"r.pdf", testkit::TextPDF({{"Office"}}), "Office\n"},
  };
  for (const Case& c : cases) {
    // The e-book and the Markdown file name a model to show that it is ignored. The PDF must name
    // none, since a named model would demand the manager.
    const std::string model = std::string(c.name) == "r.pdf" ? "" : "some-model";
    base::Result<DocInfo> doc = service_->ParseDocument(base::Context(), c.name, c.data, model);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().message();
    EXPECT_EQ(doc->Markdown, c.markdown) << c.name;
  }
  // A ".pptx" file fits none of the in-process roads, so it fails at the manager check.
  base::Result<DocInfo> other = service_->ParseDocument(base::Context(), "deck.pptx", "x", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "inference manager is not configured");
}

}  // namespace
}  // namespace brindell::service::summary
