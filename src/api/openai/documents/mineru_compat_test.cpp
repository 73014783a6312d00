// The MinerU-compatible file parse: upload naming, options and model choice
// as tables, then the route over real sockets in front of a fake inference
// manager whose MinerU runtime makes its real parse call to a fake engine
// server. Every request's folder must be gone once it has been answered.
#include "api/openai/documents/mineru_compat.h"

#include "api/openai/test_util.h"
#include "base/crypto.h"
#include "base/file.h"
#include "manifest/codec.h"
#include "net/test_util.h"
#include "manifest/platform.h"
#include "runtime/mineru/parse.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "testing/runtime/fake_mineru_engine.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>

#include <atomic>
#include <clocale>

namespace brindell::api::openai {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testutil::Form;
using testutil::MediaModel;
using testutil::PostRaw;
using testutil::ServedAPI;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- naming, options, model choice ----

TEST(MinerUCompatNames, UploadsGetPlainUniqueNamesWithTheirExtensionAsWritten) {
  // Each row gets its own names record, so the order within sent matters: an earlier upload takes
  // a name that a later one must then avoid.
  struct Case {
    std::vector<std::string> sent;
    std::vector<std::string> stored;  // FileName each, or "error: <message>"
  };
  const std::string three_byte = "文";
  std::string long_stem;
  // Sixty-one characters of three bytes make 183 bytes, past the 180-byte stem limit. The expected
  // stem has 60 of them, exactly 180 bytes, so the limit counts bytes rather than characters and
  // the extension is not part of it.
  for (int i = 0; i < 61; ++i) long_stem += three_byte;
  std::string cut;
  for (int i = 0; i < 60; ++i) cut += three_byte;
  // A clash is judged on the lower-cased name, but the stored name keeps the client's case, so
  // "report.PDF" after "Report.pdf" becomes "report__upload_2.PDF". A client may also send a name
  // that looks generated: "a__upload_2.pdf" is already taken by the second "a.pdf" and gets a
  // suffix of its own. Device names get a leading underscore, while "com0" and "COM10" are
  // ordinary names. A stem with nothing left after trimming becomes "upload".
  const std::vector<Case> cases = {
      {{"Report.pdf", "report.PDF"}, {"Report.pdf", "report__upload_2.PDF"}},
      {{"a.pdf", "a.pdf", "a__upload_2.pdf"}, {"a.pdf", "a__upload_2.pdf", "a__upload_2__upload_2.pdf"}},
      {{"CON.pdf", "com1.png", "com0.png", "lpt9.JPEG", "nul.tiff", "COM10.gif"},
       {"_CON.pdf", "_com1.png", "com0.png", "_lpt9.JPEG", "_nul.tiff", "COM10.gif"}},
      {{"..pdf", " .pdf", ".hidden.pdf", "a<b>c?.pdf"}, {"upload.pdf", "upload__upload_2.pdf", "hidden.pdf", "a_b_c_.pdf"}},
      {{"C:\\Users\\me\\scan.png", "/tmp/dir/deck.pptx", " spaced name.docx "},
       {"scan.png", "deck.pptx", "spaced name.docx"}},
      {{"tab\tand|pipe*.webp", std::string("bad\xff") + ".bmp", " .. x .. .xlsx"},
       {"tab_and_pipe_.webp", "bad\xef\xbf\xbd.bmp", "x.xlsx"}},
      {{long_stem + ".pdf"}, {cut + ".pdf"}},
      {{"notes.txt"}, {"error: unsupported file type: .txt"}},
      {{"README"}, {"error: unsupported file type: "}},
      {{"dir/"}, {"error: unsupported file type: "}},
  };
  for (const Case& c : cases) {
    mineruCompatNames names;
    std::vector<std::string> got;
    for (const std::string& s : c.sent) {
      auto up = normalizeMinerUCompatUpload(s, names);
      if (!up) {
        // A refusal is recorded in the same list as the stored names, so one comparison checks
        // both the outcome and its position.
        got.push_back("error: " + up.error().message());
        continue;
      }
      // The zip paths and result keys use the stem while the engine is sent the file name, so the
      // two must stay in step even after a suffix was added.
      EXPECT_EQ(up->FileName, up->Stem + up->Ext) << s;
      got.push_back(up->FileName);
    }
    EXPECT_EQ(got, c.stored) << c.sent.front();
  }
  mineruCompatNames names;
  EXPECT_TRUE(normalizeMinerUCompatUpload("deck.PPTX", names)->Office);
  EXPECT_FALSE(normalizeMinerUCompatUpload("scan.PNG", names)->Office);
  // This depends on the line before it, which already took "scan.PNG" in the same record. Without
  // that call the stem would be plain "scan".
  EXPECT_EQ(normalizeMinerUCompatUpload("scan.PNG", names)->Stem, "scan__upload_2");
}

// Options of a form given as name/value pairs; "" means the options parsed
// with no error, else the error.
struct OptionsCase {
  // Pairs rather than a map, because some rows send one name several times and the order of those
  // values decides the result.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string error;
  std::function<void(const mineruCompatOptions&)> check = nullptr;
};

TEST(MinerUCompatOptions, DefaultsAcceptedValuesAndRefusals) {
  // Values of one name keep their order, but the order between different names is lost in the map.
  // Which of two bad fields is reported therefore depends on the order in which the parser reads
  // them, not on the order in which they were sent.
  auto form_of = [](const std::vector<std::pair<std::string, std::string>>& fields) {
    mineruCompatForm form;
    for (const auto& [k, v] : fields) form[k].push_back(v);
    return form;
  };
  // An empty value counts as sent: an empty backend is refused instead of falling back to the
  // default, and an empty boolean is an error too. A server_url of blanks passes, as nothing is
  // left of it after trimming. Booleans ignore case but backend names do not, so "Yes" is accepted
  // and "Pipeline" is refused. Fields with unknown names are ignored.
  const std::vector<OptionsCase> cases = {
      {{}, "",
       [](const mineruCompatOptions& o) {
         EXPECT_EQ(o.Backend, "pipeline");
         EXPECT_EQ(o.ParseMode, "pipeline");
         EXPECT_EQ(o.Effort, "medium");
         EXPECT_TRUE(o.FormulaEnable);
         EXPECT_TRUE(o.ReturnMD);
         EXPECT_FALSE(o.ReturnImages || o.ResponseFormatZIP || o.ReturnOriginalFile);
       }},
      {{{"backend", "hybrid-engine"}, {"effort", " high "}, {"formula_enable", "off"}, {"return_md", "Yes"},
        {"return_images", "1"}, {"response_format_zip", "TRUE"}, {"return_original_file", "on"}},
       "",
       [](const mineruCompatOptions& o) {
         EXPECT_EQ(o.Backend, "hybrid-engine");
         EXPECT_EQ(o.ParseMode, "hybrid");
         EXPECT_EQ(o.Effort, "high");
         EXPECT_FALSE(o.FormulaEnable);
         EXPECT_TRUE(o.ReturnMD && o.ReturnImages && o.ResponseFormatZIP && o.ReturnOriginalFile);
       }},
      // The last value counts; lang_list checks every value.
      {{{"return_md", "true"}, {"return_md", "no"}, {"lang_list", "ch"}, {"lang_list", " ch "},
        {"parse_method", "auto"}, {"server_url", "  "}, {"table_enable", "yes"}, {"image_analysis", "1"},
        {"return_middle_json", "false"}, {"start_page_id", "+0"}, {"end_page_id", "99999"}, {"unknown", "x"}},
       "", [](const mineruCompatOptions& o) { EXPECT_FALSE(o.ReturnMD); }},
      {{{"backend", ""}}, "unsupported backend: "},
      {{{"backend", "Pipeline"}}, "unsupported backend: Pipeline"},
      {{{"effort", "low"}}, "effort must be medium or high"},
      {{{"return_md", "y"}}, "return_md must be a boolean"},
      {{{"return_md", ""}}, "return_md must be a boolean"},
      {{{"parse_method", "ocr"}}, "parse_method only supports auto"},
      {{{"lang_list", "ch"}, {"lang_list", "en"}}, "lang_list only supports ch"},
      {{{"lang_list", ""}}, "lang_list only supports ch"},
      {{{"server_url", "http://x"}}, "server_url is not supported"},
      {{{"table_enable", "false"}}, "table_enable=false is not supported"},
      {{{"image_analysis", "0"}}, "image_analysis=false is not supported"},
      {{{"return_middle_json", "true"}}, "return_middle_json=true is not supported"},
      {{{"return_model_output", "1"}}, "return_model_output=true is not supported"},
      {{{"return_content_list", "yes"}}, "return_content_list=true is not supported"},
      {{{"client_side_output_generation", "on"}}, "client_side_output_generation=true is not supported"},
      {{{"client_side_output_generation", "maybe"}}, "client_side_output_generation must be a boolean"},
      {{{"start_page_id", "1"}}, "start_page_id only supports 0"},
      {{{"end_page_id", "100"}}, "end_page_id only supports 99999"},
      {{{"end_page_id", "abc"}}, "end_page_id must be an integer"},
      // The first refusal in reading order wins.
      {{{"end_page_id", "1"}, {"effort", "x"}}, "effort must be medium or high"},
  };
  for (const OptionsCase& c : cases) {
    auto o = parseMinerUCompatOptions(form_of(c.fields), "pipeline");
    // The defaults row has no fields, so front() may only be called after the empty check.
    const std::string label = c.fields.empty() ? "defaults" : c.fields.front().first + "=" + c.fields.front().second;
    if (!c.error.empty()) {
      // The assertion stops the test here, because error() on the next line is only meaningful
      // when parsing failed.
      ASSERT_FALSE(o) << label;
      EXPECT_EQ(o.error().message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(o) << label << ": " << o.error().message();
    if (c.check) c.check(*o);
  }
  // The configured default backend applies only when none is sent.
  auto hybrid = parseMinerUCompatOptions({}, "hybrid");
  ASSERT_TRUE(hybrid);
  EXPECT_EQ(hybrid->Backend, "hybrid-engine");
  EXPECT_EQ(hybrid->ParseMode, "hybrid");
  // The mode follows the backend that was sent, so "pipeline" gives the pipeline mode even where
  // the configured default is hybrid.
  EXPECT_EQ(parseMinerUCompatOptions(form_of({{"backend", "pipeline"}}), "hybrid")->ParseMode, "pipeline");
}

TEST(MinerUCompatModel, PicksMinerUElseTheFirstInstalledDocumentParser) {
  // Builds an installed MinerU model of type "ocr" unless told otherwise, so each row only spells
  // out the property it is about.
  auto model = [](std::string name, std::vector<std::string> caps, std::vector<std::string> scenarios = {},
                  std::string engine = "mineru", bool installed = true) {
    runtime::ModelInfo m = testkit::FakeModel(std::move(name), std::move(engine), installed);
    m.Type = "ocr";
    m.Capabilities = std::move(caps);
    m.Scenarios = std::move(scenarios);
    return m;
  };
  runtime::ModelInfo engines_folded = model("c-doc", {"document-parse"});
  // Replaces the engine list of an otherwise suitable model. " MinerU " must still match, so
  // engine names are compared trimmed and without regard to case, and one match among several
  // engines is enough.
  engines_folded.InferenceEngines = {"llama.cpp", " MinerU "};
  struct Case {
    std::vector<runtime::ModelInfo> models;
    std::optional<std::string> want;
  };
  // A model qualifies through a capability or a scenario, but the two are compared differently: "
  // Document-Parse " counts as a scenario, while "Document-Parse" as a capability does not. In the
  // row that expects no model, each entry fails exactly one condition: the wrong capability, the
  // wrong case, another engine, or not being installed.
  const std::vector<Case> cases = {
      {{model("b-doc", {"document-parse"}), model("a-doc", {}, {" Document-Parse "})}, "a-doc"},
      {{model("b-doc", {"document-parse"}), model("minerU", {"document-parse"}), model("a-doc", {"document-parse"})},
       "minerU"},
      {{engines_folded}, "c-doc"},
      {{model("ocr-only", {"ocr"}), model("caps-fold", {"Document-Parse"}),
        model("other-engine", {"document-parse"}, {}, "paddleocr"),
        model("missing", {"document-parse"}, {}, "mineru", false)},
       std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(selectMinerUCompatModel(c.models), c.want);
}

TEST(MinerUCompatImages, OnlyRegularImageFilesSortedAndAsDataURLs) {
  testkit::TempDir dir;
  const fs::path images = dir.path() / "images";
  // A directory with an image extension, which must be skipped: the extension alone does not make
  // an entry an image.
  fs::create_directories(images / "sub.png");
  ASSERT_TRUE(base::WriteFileAtomic(images / "b.PNG", "png"));
  ASSERT_TRUE(base::WriteFileAtomic(images / "a.svg", "<svg/>"));
  ASSERT_TRUE(base::WriteFileAtomic(images / "c.tiff", "tif"));
  ASSERT_TRUE(base::WriteFileAtomic(images / "notes.txt", "no"));
  // The link points at a valid image and has an image extension itself, yet it must not be listed.
  // Following links would let an entry of the images folder bring in a file from elsewhere.
  fs::create_symlink(images / "b.PNG", images / "link.png");
  auto paths = mineruCompatImagePaths(images.string());
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_THAT(*paths, ElementsAre((images / "a.svg").string(), (images / "b.PNG").string(),
                                  (images / "c.tiff").string()));
  auto data = mineruCompatImageData(images.string());
  ASSERT_TRUE(data);
  // The stored contents are not real images, so the media type can only come from the extension.
  // It is matched without regard to case, while the key keeps the file name as written: "b.PNG"
  // gives image/png under "b.PNG".
  EXPECT_EQ(*data, (std::map<std::string, std::string>{
                       {"a.svg", "data:image/svg+xml;base64," + base::Base64Encode("<svg/>")},
                       {"b.PNG", "data:image/png;base64," + base::Base64Encode("png")},
                       {"c.tiff", "data:image/tiff;base64," + base::Base64Encode("tif")}}));
  // A missing folder is an empty list and not an error, since an engine that found no pictures may
  // leave no images folder behind.
  auto none = mineruCompatImagePaths((dir.path() / "missing").string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- the route ----

// The entries of a zip answer in archive order: name and content.
std::vector<std::pair<std::string, std::string>> ZipEntries(const std::string& zip) {
  std::setlocale(LC_CTYPE, "C.UTF-8");  // so that the reader hands out UTF-8 names
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // The reader works directly on the caller's bytes, so zip must stay alive and unchanged until
  // the archive is freed below.
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  // A warning still delivers a usable entry, so the loop carries on. End of archive and real
  // errors both end it, so a damaged archive shows up as a list that is too short when the caller
  // compares it.
  for (int rc; (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN;) {
    std::string data;
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    // The name is null when it cannot be converted to UTF-8, and building a string from null is
    // undefined, hence the check below.
    const char* name = archive_entry_pathname_utf8(e);
    out.emplace_back(name != nullptr ? name : "", std::move(data));
  }
  archive_read_free(a);
  return out;
}

// The API with one MinerU runtime (version 2.1.0) whose parse call goes to a
// fake engine, request folders made under a folder of the test's own.
struct FileParseFixture {
  // The manager works in dir and request folders are made in temp. Keeping them apart means that
  // whatever is found in temp was left there by a request.
  testkit::TempDir dir;
  testkit::TempDir temp;
  // Members are built in the order they are declared, and the fake engine takes this server's
  // router, so the server must come first.
  testkit::FakeServer engine_server;
  testkit::FakeMinerUEngine engine{engine_server.router()};
  std::shared_ptr<testkit::FakeDocumentRuntime> mineru = std::make_shared<testkit::FakeDocumentRuntime>("mineru");
  // Declared last so that it is destroyed first: the API goes away while the runtime, the engine
  // server and both folders that it uses still exist.
  std::unique_ptr<ServedAPI> served;

  // An empty list gives a runtime that is present but has no model to offer, which is how the 503
  // answer is reached.
  explicit FileParseFixture(std::vector<std::string> names = {"minerU"}) {
    std::vector<runtime::ModelInfo> models;
    for (const std::string& n : names) {
      runtime::ModelInfo m = MediaModel(n, "mineru", "ocr");
      m.Capabilities = {"ocr", "image-to-text", "document-parse"};
      // The catalogue lists only models whose manifest fits this machine.
      const auto p = manifest::CurrentPlatform();
      const Json xpu = {{"vendor", "all"}, {"type", "cpu"}, {"inference_engines", {"mineru"}}};
      auto mf = manifest::ModelManifestFromJSON(
          {{"name", n},
           {"version", "1"},
           {"type", "ocr"},
           {"architectures", {{{"arch", p.arch}, {"os", p.os}, {"xpus", {xpu}}, {"inference_engines", {"mineru"}}}}}});
      EXPECT_TRUE(mf);
      // The expectation above records a failure without stopping, so the manifest is only
      // dereferenced when it parsed.
      if (mf) m.Manifest = std::make_shared<const manifest::ModelManifest>(*mf);
      models.push_back(m);
    }
    mineru->SetModels(models);
    runtime::RuntimeInfo info = mineru->GetInfo();
    // The version is changed on a copy and written back with SetInfo. The JSON answers are
    // expected to carry this same "2.1.0".
    info.Version = "2.1.0";
    mineru->SetInfo(info);
    // The callback ignores its int argument and sends the call to the fake engine's address
    // instead. The request itself is still built by the real parse function, so the tests see the
    // form fields and file bytes that an engine would receive.
    mineru->SetParse([this](const base::Context& ctx, int, const runtime::DocumentParseParams& params) {
      return runtime::mineru::parseDocumentAt(ctx, engine_server.URL("/v1/documents/parse"), params);
    });
    served = std::make_unique<ServedAPI>(testutil::FakeRuntimesManager({mineru}, dir.path()));
    // Must be set before the first request, or request folders would be made outside temp and
    // Leftovers would report nothing whatever happened.
    served->api().mineruCompat().temp_dir = temp.str();
  }

  net::FullResponse Post(const Form& form) {
    return PostRaw(*served, "/file_parse", Form::ContentType(), form.Body());
  }
  // What is left in the folder that request folders are made in.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp.path())) out.push_back(e.path().filename().string());
    return out;
  }
};

std::string DetailOf(const net::FullResponse& r) {
  auto j = base::ParseJSON(r.body);
  // The placeholder texts here and below match no expected detail, so an answer of the wrong shape
  // fails the comparison and shows what came back instead of crashing the test.
  if (!j || !j->is_object()) return "<no JSON object: " + r.body + ">";
  return j->value("detail", "<no detail>");
}

TEST(MinerUFileParse, TwoUploadsOfOneNameComeBackAsAZipWithMarkdownImagesAndOriginals) {
  FileParseFixture f;
  // Given in reverse name order on purpose: the archive must list fig0.jpg before fig1.png.
  f.engine.SetImages({{"fig1.png", "PNG-1"}, {"fig0.jpg", "JPG-0"}});
  // The content has a line that starts like a multipart delimiter and ends in a line break. Both
  // must survive intake, the engine call and the archive byte for byte.
  const std::string pdf1 = "%PDF-1.7 first\r\n--not-a-boundary\r\n";
  const std::string pdf2 = "%PDF-1.7 second";
  Form form;
  form.File("files", "a.pdf", "application/pdf", pdf1)
      .File("files", "a.PDF", std::nullopt, pdf2)
      .Field("response_format_zip", "true")
      .Field("return_images", "true")
      .Field("return_original_file", "true");
  auto r = f.Post(form);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(r.header.Get("Content-Disposition"), "attachment; filename=\"results.zip\"");
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
  // Within one upload the order is Markdown, images, original. The fake engine's Markdown repeats
  // the file name it was sent, so "# a__upload_2.PDF" shows that the engine receives the stored
  // name and not the one the client used.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a/auto/a.md", "# a.pdf"},
      {"a/auto/images/fig0.jpg", "JPG-0"},
      {"a/auto/images/fig1.png", "PNG-1"},
      {"a/auto/a_origin.pdf", pdf1},
      {"a__upload_2/auto/a__upload_2.md", "# a__upload_2.PDF"},
      {"a__upload_2/auto/images/fig0.jpg", "JPG-0"},
      {"a__upload_2/auto/images/fig1.png", "PNG-1"},
      {"a__upload_2/auto/a__upload_2_origin.PDF", pdf2},
  };
  EXPECT_EQ(ZipEntries(r.body), want);

  // One engine call per upload, in order, each with its own output folder.
  const auto calls = f.engine.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    EXPECT_EQ(c.fields.at("model"), "minerU");
    EXPECT_EQ(c.fields.at("format"), "json");
    EXPECT_EQ(c.fields.at("mode"), "pipeline");
    EXPECT_EQ(c.fields.at("formula"), "true");
    EXPECT_EQ(c.fields.at("effort"), "medium");
    // Output folders are numbered from 1 inside the request's own folder, so the first call has
    // output-1 and the second output-2. Sharing one would mix the images of two uploads.
    const fs::path out(c.fields.at("output_dir"));
    EXPECT_EQ(out.filename(), "output-" + std::to_string(i + 1));
    EXPECT_THAT(out.parent_path().filename().string(), StartsWith("brindell-mineru-"));
    EXPECT_EQ(out.parent_path().parent_path(), f.temp.path());
    EXPECT_EQ(c.file_field, "file");
    // The engine gets this type for both files, although the first upload declared application/pdf
    // and the second declared none.
    EXPECT_EQ(c.file_type, "application/octet-stream");
  }
  EXPECT_EQ(calls[0].filename, "a.pdf");
  EXPECT_EQ(calls[0].file, pdf1);
  EXPECT_EQ(calls[1].filename, "a__upload_2.PDF");
  EXPECT_EQ(calls[1].file, pdf2);
  EXPECT_TRUE(f.Leftovers().empty()) << f.Leftovers().front();
}

TEST(MinerUFileParse, AJSONAnswerCarriesBackendVersionAndTheAskedMembers) {
  FileParseFixture f;
  f.engine.SetImages({{"p1.png", "PNG"}});
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    Json item;  // each upload's member of results
    std::string backend = "pipeline";
  };
  const std::string png_url = "data:image/png;base64," + base::Base64Encode("PNG");
  // Asking for the original file changes nothing in a JSON answer; only the zip carries originals.
  // With Markdown switched off and no images asked for, an upload still has its entry in results,
  // as an empty object.
  const std::vector<Case> cases = {
      {{}, {{"md_content", "# MD"}}},
      {{{"return_images", "yes"}, {"return_original_file", "true"}},
       {{"md_content", "# MD"}, {"images", {{"p1.png", png_url}}}}},
      {{{"return_md", "false"}}, Json::object()},
      {{{"backend", "hybrid-engine"}, {"return_md", "0"}, {"return_images", "1"}},
       {{"images", {{"p1.png", png_url}}}},
       "hybrid-engine"},
  };
  f.engine.SetAnswer([](const testkit::FakeMinerUEngine::Call&) {
    // The Markdown comes back trimmed as "# MD", and text is left unused because markdown is not
    // blank.
    return testkit::Reply{.body = R"({"markdown":"  # MD \n","text":"ignored"})"};
  });
  for (const Case& c : cases) {
    Form form;
    // The two file names differ, but their stems do not. Results are keyed by stem, so the second
    // must become report__upload_2 or it would overwrite the first.
    form.File("files", "report.pdf", "application/pdf", "%PDF").File("files", "report.png", "image/png", "img");
    for (const auto& [k, v] : c.fields) form.Field(k, v);
    auto r = f.Post(form);
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole object is compared, so an unexpected extra member fails the test just as a missing
    // one does.
    const Json want = {{"backend", c.backend},
                       {"version", "2.1.0"},
                       {"results", {{"report", c.item}, {"report__upload_2", c.item}}}};
    EXPECT_EQ(base::ParseJSON(r.body).value_or(Json()), want) << r.body;
  }
  // The last row asked for "hybrid-engine". The engine is sent the parse mode "hybrid", not the
  // backend name that the answer carries.
  EXPECT_EQ(f.engine.Calls().back().fields.at("mode"), "hybrid");
  EXPECT_TRUE(f.Leftovers().empty());
}

TEST(MinerUFileParse, ZipFoldersFollowTheBackendAndOfficeUploads) {
  FileParseFixture f;
  struct Case {
    std::string backend;
    std::string file;
    std::vector<std::string> names;
  };
  // The middle folder is "office" for an Office upload, otherwise "auto" for pipeline and
  // "hybrid_auto" for hybrid-engine.
  const std::vector<Case> cases = {
      {"pipeline", "deck.pptx", {"deck/office/deck.md", "deck/office/deck_origin.pptx"}},
      {"pipeline", "scan.PNG", {"scan/auto/scan.md", "scan/auto/scan_origin.PNG"}},
      {"hybrid-engine", "scan.PNG", {"scan/hybrid_auto/scan.md", "scan/hybrid_auto/scan_origin.PNG"}},
  };
  for (const Case& c : cases) {
    Form form;
    form.File("files", c.file, std::nullopt, "bytes")
        .Field("backend", c.backend)
        .Field("response_format_zip", "1")
        .Field("return_original_file", "1")
        .Field("return_images", "1");  // the engine leaves no images folder: no image entries
    auto r = f.Post(form);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    for (const auto& e : ZipEntries(r.body)) names.push_back(e.first);
    EXPECT_EQ(names, c.names) << c.backend << " " << c.file;
  }
  EXPECT_TRUE(f.Leftovers().empty());
}

TEST(MinerUFileParse, RefusedRequestsNeverReachTheModel) {
  FileParseFixture f;
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    int status;
    std::string detail;
  };
  const std::string big_field(kMinerUCompatFieldLimit + 1, 'x');
  // Fields each within their limit that together pass 4 MiB: a few large
  // ones, or a flood of empty ones.
  Form large_fields = Form().File("files", "a.pdf", std::nullopt, "x");
  // Each value is 921600 bytes, under the 1048576 allowed for one field. Four add up to 3686400
  // and still fit in the 4194304 allowed together; the fifth brings them to 4608000.
  for (int i = 0; i < 5; ++i) large_fields.Field("note", std::string(900 << 10, 'x'));
  Form empty_fields = Form().File("files", "a.pdf", std::nullopt, "x");
  // These fields have neither name nor value, so their content adds up to nothing. They are
  // refused only because each field is charged something for itself, and it takes at least 64
  // bytes apiece for 66000 of them to pass 4194304.
  for (int i = 0; i < 66000; ++i) empty_fields.Field("", "");
  // The row without files has a file part named "file" and a plain field named "files"; neither
  // counts as an upload. Its bad effort value would give 400, so the expected 422 shows that
  // missing files are reported before options are read. Rows with a good upload ahead of the
  // refused part check that a file already stored is removed as well.
  const std::vector<Case> cases = {
      {"json body", "application/json", "{}", 400, "Content-Type must be multipart/form-data"},
      {"no boundary", "multipart/form-data", "x", 400,
       "invalid multipart request: no multipart boundary param in Content-Type"},
      {"broken form", Form::ContentType(), "garbage", 400, "invalid multipart request: "},
      {"no files, bad options too", Form::ContentType(),
       Form().Field("effort", "low").File("file", "a.pdf", std::nullopt, "x").Field("files", "a.pdf").Body(), 422,
       "Field required: files"},
      {"bad option", Form::ContentType(), Form().File("files", "a.pdf", std::nullopt, "x").Field("lang_list", "en").Body(),
       400, "lang_list only supports ch"},
      {"hybrid with office", Form::ContentType(),
       Form().File("files", "a.pdf", std::nullopt, "x").File("files", "deck.pptx", std::nullopt, "x")
           .Field("backend", "hybrid-engine").Body(),
       400, "hybrid-engine does not support Office files"},
      {"unsupported type", Form::ContentType(),
       Form().File("files", "a.pdf", std::nullopt, "x").File("files", "notes.txt", std::nullopt, "x").Body(), 400,
       "unsupported file type: .txt"},
      {"field too large", Form::ContentType(),
       Form().File("files", "a.pdf", std::nullopt, "x").Field("note", big_field).Body(), 400,
       "multipart form field is too large"},
      {"fields too large together", Form::ContentType(), large_fields.Body(), 413,
       "multipart form fields exceed 4 MiB limit"},
      {"too many fields", Form::ContentType(), empty_fields.Body(), 413, "multipart form fields exceed 4 MiB limit"},
  };
  for (const Case& c : cases) {
    auto r = PostRaw(*f.served, "/file_parse", c.content_type, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Only the start is compared, as the text after "invalid multipart request: " comes from the
    // form parser.
    EXPECT_THAT(DetailOf(r), StartsWith(c.detail)) << c.name;
    EXPECT_TRUE(f.Leftovers().empty()) << c.name;
  }
  // These two checks must stay ahead of the request below, which succeeds and therefore does reach
  // the model and the engine.
  EXPECT_TRUE(f.mineru->ModelStarts().empty());
  EXPECT_TRUE(f.engine.Calls().empty());

  // A field of exactly the limit is taken.
  auto ok = f.Post(Form().File("files", "a.pdf", std::nullopt, "x").Field("note", std::string(kMinerUCompatFieldLimit, 'x')));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// A body handed out in pieces with no declared length (sent chunked).
class PieceBody : public net::BodyReader {
 public:
  explicit PieceBody(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Hands out the smallest of the caller's buffer, 4096 bytes and what is left. With a large
    // enough buffer, 10000 bytes go out as 4096, 4096 and 1808; the next read returns 0, which
    // marks the end.
    const std::size_t k = std::min({n, std::size_t{4096}, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(MinerUFileParse, UploadsAndRequestsPastTheirLimitsAre413) {
  FileParseFixture f;
  // Small limits let the test run without huge bodies. The details expected below still say 200
  // MiB and 1 GiB, because their wording does not follow the numbers set here.
  f.served->api().mineruCompat().file_limit = 1000;
  f.served->api().mineruCompat().request_limit = 8000;
  const std::string at_limit(1000, 'p');
  auto ok = f.Post(Form().File("files", "a.pdf", std::nullopt, at_limit));
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(f.engine.Calls().size(), 1u);
  EXPECT_EQ(f.engine.Calls()[0].file, at_limit);

  // One byte past the file limit, with the whole body still under 8000, so only the file limit can
  // answer. The detail names the stored A__upload_2.pdf, since "A.pdf" clashes with "a.pdf" when
  // case is ignored.
  auto file = f.Post(Form().File("files", "a.pdf", std::nullopt, "x").File("files", "A.pdf", std::nullopt, at_limit + "p"));
  EXPECT_EQ(file.status, 413);
  EXPECT_EQ(DetailOf(file), "file A__upload_2.pdf exceeds 200 MiB limit");

  // Declared too long: refused before any part is read.
  net::Client client;
  // The file is also past its own limit of 1000, so getting the request message shows that the
  // declared length is judged first.
  auto declared = client.Post(base::Context(), f.served->URL("/file_parse"), Form::ContentType(),
                              Form().File("files", "a.pdf", std::nullopt, std::string(8100, 'p')).Body());
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(DetailOf(*declared), "request exceeds 1 GiB limit");

  // No length declared: the count of what was read trips the same way.
  Form fields;
  // Twelve values of 900 bytes make 10800, past the request limit of 8000 but far below the field
  // limits, and the file holds a single byte. Only the running count of the request can refuse
  // this body.
  for (int i = 0; i < 12; ++i) fields.Field("f" + std::to_string(i), std::string(900, 'v'));
  PieceBody chunked(fields.File("files", "a.pdf", std::nullopt, "x").Body());
  net::ClientRequest req;
  req.method = "POST";
  req.url = f.served->URL("/file_parse");
  req.header.Set("Content-Type", Form::ContentType());
  // The request holds only a pointer, so the reader must outlive the Send call.
  req.body_reader = &chunked;
  auto resp = client.Send(base::Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = (*resp)->ReadAll();
  EXPECT_EQ((*resp)->status, 413);
  EXPECT_EQ(DetailOf(net::FullResponse{.status = (*resp)->status, .body = body.value_or("")}),
            "request exceeds 1 GiB limit");
  // Still the single call made by the upload of exactly 1000 bytes; none of the refused requests
  // reached the engine.
  EXPECT_EQ(f.engine.Calls().size(), 1u);
  EXPECT_TRUE(f.Leftovers().empty());
}

TEST(MinerUFileParse, EngineFailuresAndAnswersAreReadAsMarkdownOrDetail) {
  FileParseFixture f;
  struct Case {
    std::string name;
    testkit::Reply reply;
    int status;
    std::string want;  // the Markdown, or the detail's start
  };
  // Only an engine status of 400 is passed on as the client's error here; a 500 and unreadable
  // answers become 500. Blank markdown falls back to text, which is trimmed as well, but markdown
  // that is not a string is an error and not a reason to fall back.
  const std::vector<Case> cases = {
      {"plain-text 500", {.status = 500, .body = "  engine exploded \n", .content_type = "text/plain"}, 500,
       "MinerU runtime returned status 500: engine exploded"},
      // A file the engine refuses is the client's mistake, named with the engine's reason.
      {"the engine's 400",
       {.status = 400, .body = R"({"detail":"unsupported file type"})", .content_type = "application/json"}, 400,
       "a.pdf: the engine refused the file (status 400): unsupported file type"},
      {"blank markdown", {.body = R"({"markdown":"  ","text":"  # Heading  "})"}, 200, "# Heading"},
      {"no JSON", {.body = "<html>"}, 500, "invalid MinerU runtime response: "},
      {"markdown not text", {.body = R"({"markdown":7})"}, 500, "invalid MinerU runtime response: "},
  };
  for (const Case& c : cases) {
    f.engine.SetAnswer([&c](const testkit::FakeMinerUEngine::Call&) { return c.reply; });
    // Two uploads in every row, so that the call count after the loop can tell whether a failure
    // on the first one stopped the second.
    auto r = f.Post(Form().File("files", "a.pdf", std::nullopt, "x").File("files", "b.pdf", std::nullopt, "y"));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(base::ParseJSON(r.body).value_or(Json())["results"]["a"]["md_content"], c.want) << c.name;
    } else {
      EXPECT_THAT(DetailOf(r), StartsWith(c.want)) << c.name;
    }
    EXPECT_TRUE(f.Leftovers().empty()) << c.name;
  }
  // A failed upload ends the request: the second upload was never sent.
  EXPECT_EQ(f.engine.Calls().size(), 1u + 1u + 2u + 1u + 1u);

  // An engine that cannot be reached.
  f.mineru->SetParse([](const base::Context&, int, const runtime::DocumentParseParams&) {
    // Here the call itself fails and there is no status to report, so the detail has a different
    // prefix from the one used for an engine's error answer.
    return base::Result<runtime::DocumentParseResult>(base::Err("connection refused"));
  });
  auto gone = f.Post(Form().File("files", "a.pdf", std::nullopt, "x"));
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(DetailOf(gone), "MinerU runtime failed: connection refused");
  EXPECT_TRUE(f.Leftovers().empty());
}

TEST(MinerUFileParse, AClientThatLeavesStopsTheRemainingUploadsAndItsFolderGoes) {
  FileParseFixture f;
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> parses{0};
  f.mineru->SetParse([&parses](const base::Context& ctx, int, const runtime::DocumentParseParams&) {
    // Counted before the wait, so the test can see that the parse is running and only then drop
    // the connection.
    ++parses;
    // The engine is still busy when the client gives up.
    testkit::Eventually([&] { return ctx.Done(); });
    // The first parse reports success even though the client has left. The second upload is
    // therefore held back by the cancelled request and not by an error from the first.
    return base::Result<runtime::DocumentParseResult>(runtime::DocumentParseResult{200, "", R"({"markdown":"x"})"});
  });
  const std::string body =
      Form().File("files", "a.pdf", std::nullopt, "x").File("files", "b.pdf", std::nullopt, "y").Body();
  const std::string url = f.served->URL("");
  // The port is what follows the last colon of the base URL; the colon after the scheme comes
  // earlier and is not found.
  net::testraw::Raw raw(std::stoi(url.substr(url.rfind(':') + 1)));
  raw.Send("POST /file_parse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + Form::ContentType() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // Dropping the connection before this point could end the request before any parse began, and
  // the final count would then be 0.
  ASSERT_TRUE(testkit::Eventually([&] { return parses.load() == 1; }));
  raw.Reset();
  // The folder is removed when the request is finished with, so waiting for that first makes the
  // count below final instead of a value read too early.
  EXPECT_TRUE(testkit::Eventually([&] { return f.Leftovers().empty(); }));
  EXPECT_EQ(parses.load(), 1);
}

TEST(MinerUFileParse, ModelResolutionFailuresAre503Or500) {
  {
    FileParseFixture f(std::vector<std::string>{});
    auto r = f.Post(Form().File("files", "a.pdf", std::nullopt, "x"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(DetailOf(r), "no installed MinerU document-parse model is available");
  }
  {
    // Without "minerU" the first name in byte order is launched and used.
    FileParseFixture f({"b-doc", "a-doc"});
    auto r = f.Post(Form().File("files", "a.pdf", std::nullopt, "x"));
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(f.mineru->ModelStarts().size(), 1u);
    // The names are given as b-doc, a-doc, so the choice follows the names and not the order in
    // which the runtime lists its models.
    EXPECT_EQ(f.mineru->ModelStarts()[0].model, "a-doc");
    EXPECT_EQ(f.engine.Calls().at(0).fields.at("model"), "a-doc");
  }
  FileParseFixture f;
  struct Case {
    std::string name;
    std::function<base::Result<documentTarget>(const base::Context&)> resolve;
    int status;
    std::string detail;
  };
  // The wrapped error must still be recognised as the fixed one to get 503, while its detail keeps
  // the added "lookup: " prefix. Any other resolution error in the table gives 500 with its own
  // message. The last target resolves but has a null second member, and must be refused before
  // that member is used.
  const std::vector<Case> cases = {
      {"wrapped no-model", [](const base::Context&) -> base::Result<documentTarget> {
         return base::WrapErr(mineruCompatNoModelError(), "lookup: {}");
       },
       503, "lookup: no installed MinerU document-parse model is available"},
      {"start failure", [](const base::Context&) -> base::Result<documentTarget> {
         return base::Err("failed to start model minerU: port busy");
       },
       500, "failed to start model minerU: port busy"},
      {"no capability", [](const base::Context&) -> base::Result<documentTarget> {
         return documentTarget{"minerU", nullptr, 1234, "2.1.0"};
       },
       500, "MinerU runtime does not support document parsing"},
  };
  for (const Case& c : cases) {
    // The hook takes the place of the normal model lookup, so each row can force its own outcome
    // on the same served API.
    f.served->api().mineruCompat().resolve_target = c.resolve;
    auto r = f.Post(Form().File("files", "a.pdf", std::nullopt, "x"));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(DetailOf(r), c.detail) << c.name;
    EXPECT_TRUE(f.Leftovers().empty()) << c.name;
  }
  // Covers the table rows only: the two blocks above have fixtures of their own, and the second of
  // them does call its engine.
  EXPECT_TRUE(f.engine.Calls().empty());
}

}  // namespace
}  // namespace brindell::api::openai
