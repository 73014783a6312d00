/*
 * Drives the request checks, the manifest builders and the runtime record builders against real
 * files in a temporary folder. The fixture writes a small GGUF file and hands out a valid Record,
 * which the tests then bend: adding files, naming missing ones or changing the type. Saved
 * manifests are passed through the manifest codec where the file form matters, and endpoint keys
 * come from in-memory and file keyrings. Expected error messages are compared word for word, so
 * rewording one in the builders means changing it here too.
 */
#include "manager/localmodel/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "manager/localmodel/gguf_writer.h"
#include "manifest/codec.h"
#include "manifest/platform.h"
#include "platform/keyring.h"

namespace brindell::manager::localmodel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Gives each test its own folder holding a main GGUF file, and removes the folder afterwards.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    // The counter separates fixtures within one process and the process id separates test
    // processes running side by side, so no two share a folder.
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() / ("brindell-bridge-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
    main_ = (dir_ / "main.gguf").string();
    // The metadata name differs from the record's "Mine", so a display name taken from the file by
    // mistake would show up.
    testutil::GGUFWriter().String("general.name", "From File").U32("llama.context_length", 4096).WriteTo(main_);
  }
  ~BridgeTest() override {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test process.
    fs::remove_all(dir_, ec);
  }
  // Makes a one-byte file, enough for tests that need it to exist. The stream is a temporary, so
  // it is flushed and closed before the path is returned.
  std::string Touch(const std::string& name) {
    std::ofstream(dir_ / name) << "x";
    return (dir_ / name).string();
  }
  // A text record that passes validation as it stands. It has no projector, so asking for
  // "multimodal" also means setting MMProjPath, or the build gives an error record.
  Record Rec(const std::string& type = "text-generation") {
    Record r;
    r.Name = "Mine";
    r.Type = type;
    r.Runtime = "llama.cpp";
    r.MainGGUFPath = main_;
    // "context_size" should pass through untouched, while "enable_thinking" is there to be turned
    // into a reasoning control.
    r.DetectedParameters = {{"context_size", 4096}, {"enable_thinking", true}};
    // Carries a fraction and an offset on purpose: the saved time has to lose the first and keep
    // the second.
    r.ImportedAt = *base::ParseRFC3339("2026-03-04T05:06:07.89+01:00");
    return r;
  }

  fs::path dir_;
  std::string main_;
};

// Covers the full case, with projector and draft both present, so that the optional parameters are
// expected as well.
TEST_F(BridgeTest, AnImportedGGUFIsAnInstalledLlamaModelRunFromItsOwnFolder) {
  Record r = Rec("multimodal");
  r.MMProjPath = Touch("proj.gguf");
  r.DFlashPath = Touch("draft.gguf");
  // The padded upper-case vendor checks that the builder trims and lowers it to "cpu".
  auto info = BuildRuntimeModelInfo(r, " CPU ");
  ASSERT_TRUE(info) << info.error().message();
  const auto p = manifest::CurrentPlatform();
  EXPECT_EQ(info->Name, "Mine");
  EXPECT_EQ(info->Status, "installed");
  EXPECT_EQ(info->Vendor, "cpu");
  EXPECT_EQ(info->OS, p.os);
  EXPECT_EQ(info->InstallPath, dir_.string());
  // The main file alone: the projector's size goes into the memory estimate, not into FileSize.
  EXPECT_EQ(info->FileSize, static_cast<std::int64_t>(fs::file_size(main_)));
  EXPECT_THAT(info->InferenceEngines, ElementsAre("llama.cpp"));
  EXPECT_EQ(info->RuntimeInfo.RunStatus, "stopped");
  // The name typed at import is shown, not the file's metadata name, so
  // that every page lists the model under the name the API takes.
  EXPECT_EQ(info->DisplayName, (LocalizedText{{"en", "Mine"}, {"zh", "Mine"}}));
  EXPECT_EQ(static_cast<const LocalizedText&>(info->Manifest->display_name),
            (LocalizedText{{"en", "Mine"}, {"zh", "Mine"}}));
  // Scenarios and variants are not set by the builder directly; they reach the record from its
  // manifest through the catalogue fields.
  EXPECT_THAT(info->Scenarios, ElementsAre("chat", "summary"));
  EXPECT_THAT(info->LlamaCppVariants, ElementsAre("standard"));
  const base::Json& params = info->Parameters;
  EXPECT_EQ(params["maingguf"], "main.gguf");
  EXPECT_EQ(params["mmproj"], "proj.gguf");
  EXPECT_EQ(params["dflash"], "draft.gguf");
  EXPECT_EQ(params["dflash_gpu_layers"], 99);
  EXPECT_EQ(params["origin"], "imported");
  EXPECT_EQ(params["import_source"], "gguf");
  EXPECT_EQ(params["context_size"], 4096);
  // Nothing in the record names a reasoning control; it is derived from "enable_thinking" when the
  // parameters are normalised.
  EXPECT_EQ(params["reasoning_control"]["type"], "thinking");
  // The manifest is matched on this machine by the catalogue filter.
  EXPECT_TRUE(info->Manifest->MatchPlatform(p.os, p.arch, "cpu"));
  EXPECT_EQ(info->Manifest->created_at, "2026-03-04T05:06:07+01:00");
}

// An imported file has no catalogue entry: its row's quantisation, size in
// parameters and memory need come from the file, and a changed file is read
// again.
TEST_F(BridgeTest, AnImportedModelsFactsComeFromItsFile) {
  // Replaces the fixture's file with one that has an architecture, a file type and one tensor,
  // from which the facts are read.
  testutil::GGUFWriter()
      .String("general.architecture", "llama")
      .U32("general.file_type", 7)
      .U32("llama.block_count", 2)
      .U32("llama.embedding_length", 64)
      .U32("llama.attention.head_count", 4)
      .Tensor("token_embd.weight", {64, 32000}, 8)
      .WriteTo(main_);
  auto info = BuildRuntimeModelInfo(Rec(), "cpu");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Quantization, "Q8_0");
  // The single tensor has 64 * 32000 = 2,048,000 elements, and the count is in billions, so
  // 0.002048 is expected.
  EXPECT_NEAR(info->ParameterCount, 64.0 * 32000 / 1e9, 1e-12);
  // A file of a few hundred bytes needs the engine's buffers and little more,
  // where the estimate for a model of unknown size was a 7B model's 4.3 GB.
  EXPECT_DOUBLE_EQ(info->RequiredMemGB, 0.1);

  testutil::GGUFWriter().String("general.architecture", "llama").U32("general.file_type", 1).WriteTo(main_);
  std::error_code ec;
  // The rewrite can fall within the same clock tick of the file system as the first write, so the
  // time is pushed five seconds on to make the change visible.
  fs::last_write_time(main_, fs::last_write_time(main_) + std::chrono::seconds(5), ec);
  info = BuildRuntimeModelInfo(Rec(), "cpu");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Quantization, "F16");
  // The new file has no tensors, so its count must be 0 and not the one read from the earlier
  // file.
  EXPECT_EQ(info->ParameterCount, 0);
}

// Separates three cases: optional files that may be missing, needed files that turn the status to
// "error", and an invalid record, which alone makes the call fail.
TEST_F(BridgeTest, MissingFilesMakeAnErrorRecordNotAFailure) {
  Record text = Rec();
  // A missing projector does no harm to a text model: the status stays "installed" and "mmproj" is
  // not set.
  text.MMProjPath = (dir_ / "elsewhere" / "p.gguf").string();
  text.DFlashPath = (dir_ / "gone.gguf").string();
  auto info = BuildRuntimeModelInfo(text, "cpu");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Status, "installed");
  EXPECT_FALSE(info->Parameters.contains("mmproj"));
  // The draft's path is kept although the file is gone, while the settings checked in the loop
  // below must be absent.
  EXPECT_EQ(info->Parameters["source_dflash_path"], text.DFlashPath);
  for (const char* k : {"supports_dflash", "dflash", "dflash_gpu_layers", "dflash_draft_min", "dflash_draft_max"}) {
    EXPECT_FALSE(info->Parameters.contains(k)) << k;
  }

  Record multi = text;
  // The same missing projector now counts, because a multimodal model cannot do without one.
  multi.Type = "multimodal";
  info = BuildRuntimeModelInfo(multi, "cpu");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Status, "error");
  EXPECT_EQ(info->Description.at("en"), "Imported local GGUF model");  // the record has a description

  Record gone = Rec();
  gone.MainGGUFPath = (dir_ / "deleted.gguf").string();
  gone.DisplayName = {{"en", "From File"}};  // as older imports saved the metadata name
  info = BuildRuntimeModelInfo(gone, "cpu");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Status, "error");
  EXPECT_EQ(info->RuntimeInfo.InstallStatus, "error");
  EXPECT_EQ(info->FileSize, 0);
  EXPECT_TRUE(info->InstallTime.IsZero());
  EXPECT_EQ(info->DisplayName, (LocalizedText{{"en", "Mine"}, {"zh", "Mine"}}));

  Record bad = Rec();
  // The main file exists here, so the failure can only come from validating the record.
  bad.Runtime = "other";
  EXPECT_EQ(BuildRuntimeModelInfo(bad, "cpu").error().message(), "runtime must be llama.cpp");
}

// Follows a record to the manifest, through its encoded form and back, then tries manifests that
// lack some of the markers.
TEST_F(BridgeTest, ASavedManifestRebuildsTheRecord) {
  Record r = Rec();
  r.DFlashPath = Touch("draft.gguf");
  manifest::ModelManifest m = BuildSyntheticManifest(r);
  // Through the file form, as the manifest loader reads it back.
  auto decoded = manifest::DecodeModelManifest(manifest::EncodeModelManifest(m));
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto back = RecordFromManifest(*decoded);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->MainGGUFPath, main_);
  EXPECT_EQ((*back)->DFlashPath, r.DFlashPath);
  // Compared in whole seconds because the manifest does not keep the fraction.
  EXPECT_EQ((*back)->ImportedAt.Unix(), r.ImportedAt.Unix());
  EXPECT_EQ((*back)->DetectedParameters["context_size"], 4096);
  // These were written by the builder and must not return as detected parameters, or they would be
  // carried along as if the file had stated them.
  for (const char* k : {"maingguf", "dflash", "origin", "source_main_path", "supports_dflash"}) {
    EXPECT_FALSE((*back)->DetectedParameters.contains(k)) << k;
  }

  // Manifests from before the source marker still count.
  manifest::ModelManifest old;
  old.name = "old";
  old.type = "text-generation";
  // No "import_source" here: the origin, matched without regard to case, together with a main path
  // is enough to claim the manifest.
  old.parameters = {{"origin", "Imported"}, {"source_main_path", main_}};
  auto built = BuildRuntimeModelInfoFromManifest(old, "cpu");
  ASSERT_TRUE(built && *built);
  EXPECT_EQ((*built)->Status, "installed");
  // With the marker but no path the manifest is claimed and then found broken, so an error is
  // expected.
  old.parameters = {{"import_source", "gguf"}};
  EXPECT_EQ(BuildRuntimeModelInfoFromManifest(old, "cpu").error().message(),
            "imported GGUF manifest old missing source_main_path");
  // The origin alone proves nothing, as endpoints carry it too, so the answer is nullopt and not
  // an error.
  old.parameters = {{"origin", "imported"}};
  auto none = BuildRuntimeModelInfoFromManifest(old, "cpu");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(BridgeTest, AnEndpointKeepsItsKeyOutOfTheManifestAndTheRecordsJSON) {
  OpenAICompatibleImportRequest req;
  // The blanks, the trailing slashes in the URL and the unknown control type are all to be cleaned
  // up by the builder, not refused.
  req.Name = " cloud ";
  req.ModelID = "gpt-oss-20b";
  req.BaseURL = "https://api.example.test/v1///";
  req.APIKey = "sk-secret-123";
  req.ReasoningControl = {{"type", "bogus"}};
  manifest::ModelManifest m = BuildOpenAICompatibleManifest(req);
  EXPECT_EQ(m.name, "cloud");
  EXPECT_EQ(m.type, "text-generation");
  EXPECT_THAT(m.scenarios, ElementsAre("chat", "summary"));
  EXPECT_EQ(m.parameters["base_url"], "https://api.example.test/v1");
  EXPECT_EQ(m.parameters["api_key_configured"], true);
  EXPECT_EQ(m.parameters["reasoning_control"]["type"], "effort");  // the default for the id
  // This text is decoded again for most of the endpoint checks below, so they start from what a
  // saved file would hold.
  const std::string file = manifest::EncodeModelManifest(m);
  EXPECT_EQ(file.find("sk-secret"), std::string::npos);

  platform::MemoryKeyring keyring;
  ASSERT_TRUE(keyring.Set(kCredentialService, EndpointKeyAccount("cloud"), "sk-secret-123"));
  auto info = BuildOpenAICompatibleRuntimeModelInfo(*manifest::DecodeModelManifest(file), &keyring);
  ASSERT_TRUE(info && *info) << (info ? "" : info.error().message());
  EXPECT_EQ((*info)->RuntimeInfo.RunStatus, "running");
  EXPECT_EQ((*info)->Vendor, "cloud");
  EXPECT_EQ((*info)->Parameters["api_key_configured"], true);
  EXPECT_FALSE((*info)->Parameters.contains("api_key"));
  // Only the in-memory manifest the forwarding code reads carries the key.
  EXPECT_EQ((*info)->Manifest->parameters["api_key"], "sk-secret-123");
  // Turns the whole record into JSON, which would reveal the key if any serialised field carried
  // it.
  base::OrderedJson j = **info;
  EXPECT_EQ(j.dump().find("sk-secret"), std::string::npos);
  EXPECT_EQ((*info)->Parameters["api_key_kept_in"], "keyring");
  EXPECT_FALSE((*info)->Parameters.contains("api_key_lost"));

  // The manifest still says a key was given; a store that no longer holds it
  // (or none at all) makes the record say so, and that the key was lost.
  platform::MemoryKeyring empty;
  // The casts give both entries the type Keyring*; without them the braced list would mix two
  // types and not compile.
  for (platform::Keyring* store : {static_cast<platform::Keyring*>(&empty), static_cast<platform::Keyring*>(nullptr)}) {
    auto lost = BuildOpenAICompatibleRuntimeModelInfo(*manifest::DecodeModelManifest(file), store);
    ASSERT_TRUE(lost && *lost);
    EXPECT_EQ((*lost)->Parameters["api_key_configured"], false);
    EXPECT_EQ((*lost)->Parameters["api_key_lost"], true);
    EXPECT_FALSE((*lost)->Parameters.contains("api_key_kept_in"));
    EXPECT_FALSE((*lost)->Manifest->parameters.contains("api_key"));
  }
  // Kept in the file: the record names it.
  const auto folder = dir_ / "secrets";
  // A file store reports its own path as the place of the key, where the in-memory one above came
  // out as "keyring".
  platform::FileKeyring file_store(folder);
  ASSERT_TRUE(file_store.Set(kCredentialService, EndpointKeyAccount("cloud"), "sk-secret-123"));
  auto in_file = BuildOpenAICompatibleRuntimeModelInfo(*manifest::DecodeModelManifest(file), &file_store);
  ASSERT_TRUE(in_file && *in_file);
  EXPECT_EQ((*in_file)->Parameters["api_key_configured"], true);
  EXPECT_EQ((*in_file)->Parameters["api_key_kept_in"], (folder / "keys.json").string());

  req.Type = "embedding";
  req.APIKey = "";
  EXPECT_THAT(BuildOpenAICompatibleManifest(req).scenarios, ElementsAre("embedding"));
  // An endpoint imported without a key has none to lose.
  auto keyless = BuildOpenAICompatibleRuntimeModelInfo(BuildOpenAICompatibleManifest(req), &empty);
  ASSERT_TRUE(keyless && *keyless);
  EXPECT_FALSE((*keyless)->Parameters.contains("api_key_lost"));
  // Copied from the first manifest, which is untouched by the later changes to req. The null
  // keyring does not matter, because the missing field is reported before a key is looked up.
  manifest::ModelManifest incomplete = m;
  incomplete.parameters.erase("model_id");
  EXPECT_EQ(BuildOpenAICompatibleRuntimeModelInfo(incomplete, nullptr).error().message(),
            "imported openai-compatible manifest cloud missing base_url or model_id");
}

TEST_F(BridgeTest, RequestChecks) {
  // The padding checks that listed names are trimmed before they are compared.
  const std::vector<std::string> existing = {" Qwen3 "};
  struct Case {
    const char* name;
    std::string url;
    std::string key;
    std::string type;
    std::string error;  // "" = valid
  };
  // Each row is valid up to the field it tests, since the checks stop at the first failure. The
  // three rows for plain http differ in key and host: a key is refused for an outside host, and
  // accepted for loopback.
  const std::vector<Case> cases = {
      {"https with a key", "https://h.test/v1", "k", "", ""},
      {"plain http without a key", "http://h.test/v1", "", "embedding", ""},
      {"plain http to loopback with a key", "http://127.0.0.1:8080/v1", "k", "", ""},
      {"plain http elsewhere with a key", "http://h.test/v1", "k", "",
       "base_url must use https when an api_key is given, unless the host is loopback"},
      {"ftp", "ftp://h.test", "", "", "base_url must use http or https"},
      {"no scheme", "h.test:8080", "", "", "base_url must be a valid http(s) URL"},
      {"blank url", " ", "", "", "base_url is required"},
      {"type", "https://h.test", "", "rerank", "unsupported openai-compatible model type: rerank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAICompatibleImportRequest req{.Name = "n", .ModelID = "m", .BaseURL = c.url, .APIKey = c.key, .Type = c.type};
    auto st = ValidateOpenAICompatibleRequest(existing, req);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Has to stop the test here, because reading error() from a status that succeeded is not
      // valid.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  OpenAICompatibleImportRequest clash{.Name = "qwen3", .ModelID = "m", .BaseURL = "https://h"};
  EXPECT_EQ(ValidateOpenAICompatibleRequest(existing, clash).error().message(), "model name already exists: qwen3");

  // The message shows the name trimmed but in the case it was typed.
  EXPECT_EQ(ValidateImportedModelRequest(" QWEN3 ", "text-generation", main_, "", "", existing).error().message(),
            "model name already exists: QWEN3");
  EXPECT_EQ(ValidateImportedModelRequest("n", "embedding", main_, "", "", existing).error().message(),
            "unsupported local model type: embedding");
  // The main file exists and the name is free, so the empty projector path is what fails. The text
  // model below passes with the same empty path.
  EXPECT_EQ(ValidateImportedModelRequest("n", "multimodal", main_, "", "", existing).error().message(),
            "mmproj path is required");
  EXPECT_TRUE(ValidateImportedModelRequest("n", "text-generation", main_, "", "", existing));
}

}  // namespace
}  // namespace brindell::manager::localmodel
