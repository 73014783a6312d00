/*
 * Covers saving artifacts from both sides: the model's "save_artifact" tool and the publishing of
 * media files produced by skills. Both write into a file store in a temporary folder, and the
 * tests read the result back through the store or from the files on disk. The tool finds its store
 * and thread through the invocation in its context, so its fixture keeps that invocation shared
 * and changes it to provoke failures. The tables between them test the name, MIME type and content
 * rules on their own. Limits are tested on both sides of the boundary where they matter.
 */
#include "service/work/artifact/artifact.h"

#include "agent/agent/invocation.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "service/work/workspace/identity.h"
#include "testing/common/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using agent::artifact::Artifact;

// Holds a byte outside ASCII and a CR LF pair, so a save that treated the content as text would
// show up in the comparison.
constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\nIHDR";

// A file of size bytes that takes no room on disk.
void SparseFile(const fs::path& path, std::uint64_t size) {
  // The empty file is created first and then grown, which leaves a hole instead of written data on
  // file systems that support it. A failed ASSERT ends this helper and not the calling test.
  ASSERT_TRUE(base::WriteFileAtomic(path, "").has_value());
  fs::resize_file(path, size);
}

// The save tool called through an invocation in session "thread-1" over
// the file store in a temporary cache folder.
class WorkArtifactToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = newWorkArtifactService(cache_.str());
    ASSERT_TRUE(service.has_value()) << service.error().message();
    service_ = *service;
    inv_ = std::make_shared<agent::agent::Invocation>();
    inv_->artifact_service = service_;
    inv_->session = std::make_shared<agent::session::Session>(agent::session::Key{"Brindell", "u", "thread-1"});
    // The context shares inv_, so a test that later replaces its store or session changes what the
    // tool sees without building a new context.
    ctx_ = agent::agent::WithInvocation(base::Context(), inv_);
  }

  base::Result<base::Json> Call(const base::Json& args) { return tool_->Call(ctx_, args); }
  // The call's error text, or "" when it succeeded.
  std::string Err(const base::Json& args) {
    auto r = Call(args);
    return r ? "" : r.error().message();
  }
  // No version is passed, so the newest one is loaded. An artifact that does not exist gives
  // nullopt quietly; a store error gives nullopt too but also fails the test.
  std::optional<Artifact> Load(const std::string& name) {
    auto a = service_->LoadArtifact(ctx_, workArtifactSessionInfo("thread-1"), name);
    EXPECT_TRUE(a.has_value());
    return a ? *a : std::nullopt;
  }
  std::string Stored(const base::Json& args) {
    auto r = Call(args);
    EXPECT_TRUE(r.has_value()) << args.dump() << ": " << r.error().message();
    auto a = Load(args.at("name").get<std::string>());
    return a ? a->data : "<none>";
  }

  testkit::TempDir cache_;
  testkit::TempDir files_;
  std::shared_ptr<agent::artifact::Service> service_;
  std::shared_ptr<agent::agent::Invocation> inv_;
  base::Context ctx_;
  std::shared_ptr<agent::tool::CallableTool> tool_ = newWorkArtifactSaveTool();
};

TEST_F(WorkArtifactToolTest, DeclarationIsTheModelsContract) {
  auto decl = tool_->Declaration();
  EXPECT_EQ(decl.name, "save_artifact");
  EXPECT_EQ(decl.description,
            "Save a reusable user-facing deliverable as a versioned Work artifact. Use this for completed reports, "
            "markdown documents, HTML pages, code snippets, JSON, or other file-like outputs. Provide the complete "
            "final content and a filename without directories. The saved artifact appears in Work Outputs.");
  const base::Json& schema = decl.input_schema;
  // Two plain strings in braces become a JSON array, so this compares with ["name","content"];
  // mime_type is thereby optional.
  EXPECT_EQ(schema.at("required"), (base::Json{"name", "content"}));
  EXPECT_EQ(schema.at("properties").at("name").at("description"),
            "Filename for the user-facing deliverable, such as report.md or summary.html");
  EXPECT_EQ(schema.at("properties").at("content").at("description"), "Complete artifact content to save");
  EXPECT_EQ(schema.at("properties").at("mime_type").at("description"),
            "Optional MIME type, such as text/markdown or text/html");
}

TEST_F(WorkArtifactToolTest, SavesVersionsUnderTheCacheFolder) {
  // The spaces around the name are trimmed before saving, which is why the next call, without
  // them, makes version 2 of the same artifact.
  auto first = Call({{"name", " report.md "}, {"content", "# One"}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, R"(Saved artifact "report.md" (version 1).)");
  EXPECT_EQ(*Call({{"name", "report.md"}, {"content", "# Two"}}), R"(Saved artifact "report.md" (version 2).)");
  auto stored = Load("report.md");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, "# Two");
  EXPECT_EQ(stored->mime_type, "text/markdown; charset=utf-8");

  const fs::path root = cache_.path() / "artifacts";
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // Keeps the permission bits that 0750 does not allow and expects none: 0700 under a strict umask
  // passes, while 0755 would leave 0005 and fail.
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u);  // 0750 less the umask
  // The user folder comes from the resolved work user, not from the "u" in the invocation's
  // session key.
  const std::string user = resolveWorkUserID().value_or("");
  // On disk the path is app, user, thread, artifact name and version number, with the bytes in
  // "data" and the type in "content_type" beside it.
  EXPECT_EQ(*base::ReadFile(root / "Brindell" / user / "thread-1" / "report.md" / "1" / "data"), "# One");
  EXPECT_EQ(*base::ReadFile(root / "Brindell" / user / "thread-1" / "report.md" / "2" / "content_type"),
            "text/markdown; charset=utf-8");
}

TEST_F(WorkArtifactToolTest, MediaContentMayBeADataURLOrAFile) {
  const std::string png(kPNG);
  const fs::path image = files_.path() / "chart.png";
  ASSERT_TRUE(base::WriteFileAtomic(image, png).has_value());

  // Spaces around the URL are dropped and the base64 marker is matched in any letter case.
  EXPECT_EQ(Stored({{"name", "a.png"}, {"content", "  data:image/png;BASE64," + base::Base64Encode(png) + " "}}), png);
  const std::string b64 = base::Base64Encode(png);
  // Line breaks inside the payload are skipped; the cut after 8 characters falls between two
  // groups of four. The URL names no media type at all.
  EXPECT_EQ(Stored({{"name", "w.png"}, {"content", "data:;base64," + b64.substr(0, 8) + "\r\n" + b64.substr(8)}}), png);
  EXPECT_EQ(Stored({{"name", "b.png"}, {"content", image.string()}}), png);
  // Both layers of quotes, single around double, are stripped before the path is opened.
  EXPECT_EQ(Stored({{"name", "c.png"}, {"content", "'\"" + image.string() + "\"'"}}), png);
  EXPECT_EQ(Stored({{"name", "d.png"}, {"content", "just words"}}), "just words");
  // The name's extension or the given type decides whether content is read.
  EXPECT_EQ(Stored({{"name", "e.bin"}, {"content", image.string()}, {"mime_type", "IMAGE/PNG"}}), png);
  // The same path under a text name is stored as the path's own characters; the file is not read.
  EXPECT_EQ(Stored({{"name", "f.txt"}, {"content", image.string()}}), image.string());
  EXPECT_EQ(Stored({{"name", "g.txt"}, {"content", "data:,x"}}), "data:,x");
  // Percent-encoded payload, "+" read as a space; the URL's own type is ignored.
  EXPECT_EQ(Stored({{"name", "h.png"}, {"content", "data:text/plain,hello+world%21%E4%BD%A0"}}), "hello world!你");
  // A relative path is not looked up but kept as text, although .pdf is a name whose content may
  // be read from a file.
  EXPECT_EQ(Stored({{"name", "i.pdf"}, {"content", "images/relative.png"}}), "images/relative.png");
  // The type was given as "IMAGE/PNG" and is stored in lower case.
  EXPECT_EQ(Load("e.bin")->mime_type, "image/png");
}

TEST_F(WorkArtifactToolTest, ContentErrors) {
  const fs::path folder = files_.path() / "folder.png";
  fs::create_directories(folder);
  const fs::path big = files_.path() / "big.png";
  // One byte over the limit, with a second file exactly at it further down, so an off-by-one in
  // either direction is caught.
  SparseFile(big, kWorkArtifactFileLimit + 1);
  const fs::path exact = files_.path() / "exact.png";
  SparseFile(exact, kWorkArtifactFileLimit);
  const std::string missing = (files_.path() / "missing.png").string();

  struct Case {
    base::Json args;
    std::string want;
  };
  // The base64 cases fail for different reasons: "iVBORw0KGgo" has 11 characters and lacks
  // padding, while in "iVBO-w==" the "-" at offset 4 is outside the standard alphabet. For percent
  // escapes the message quotes what was found, so "50%4", cut short, reports "%4". A URL without a
  // comma has no payload, one with nothing after it has an empty payload.
  const std::vector<Case> cases = {
      {{{"name", "a.png"}, {"content", "data:image/png;base64,"}}, "artifact data URL payload is empty"},
      {{{"name", "a.png"}, {"content", "data:,"}}, "artifact data URL payload is empty"},
      {{{"name", "a.png"}, {"content", "data:image/png;base64"}}, "artifact data URL is missing a payload"},
      {{{"name", "a.png"}, {"content", "data:;base64,iVBORw0KGgo"}},
       "decode artifact data URL: illegal base64 data: length 11 is not a multiple of 4"},
      {{{"name", "a.png"}, {"content", "data:;base64,iVBO-w=="}}, "decode artifact data URL: illegal base64 data at input byte 4"},
      {{{"name", "a.png"}, {"content", "data:,50%zz"}}, R"(decode artifact data URL: invalid URL escape "%zz")"},
      {{{"name", "a.png"}, {"content", "data:,50%4"}}, R"(decode artifact data URL: invalid URL escape "%4")"},
      {{{"name", "a.png"}, {"content", "\"" + missing + "\""}},
       "artifact content path \"" + missing + "\" does not exist"},
      {{{"name", "a.png"}, {"content", folder.string()}},
       "artifact content path \"" + folder.string() + "\" is not a regular file"},
      {{{"name", "a.png"}, {"content", big.string()}}, "artifact file content exceeds the 26214400 byte limit"},
      {{{"name", "a.md"}, {"content", std::string(kWorkArtifactInlineLimit + 1, 'x')}},
       "artifact content exceeds the 2097152 byte limit"},
      {{{"name", 5}, {"content", "x"}}, "invalid args: "},
  };
  for (const Case& c : cases) {
    // The printed arguments are cut to 200 characters because one case holds more than two
    // megabytes of content.
    EXPECT_THAT(Err(c.args), ::testing::StartsWith(c.want)) << c.args.dump().substr(0, 200);
    // The text after "invalid args: " is not pinned, so that case is compared by prefix; the
    // others must match in full.
    if (c.want != "invalid args: ") {
      EXPECT_EQ(Err(c.args), c.want);
    }
  }
  // An oversized payload is refused by its length, before it is decoded.
  auto huge = decodeWorkArtifactDataURL("data:;base64," + std::string((kWorkArtifactFileLimit / 3 + 1) * 4, 'A'));
  // The limit divided by 3 is 8738133, and one more group gives 8738134 groups of four characters,
  // which would decode to 26214402 bytes, two over the limit.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "artifact file content exceeds the 26214400 byte limit");
  // 8738133 groups decode to 26214399 bytes, one under the limit, and are accepted. "A" stands for
  // six zero bits, so the result is all NUL bytes. The first star unwraps the result, the second
  // the optional inside it.
  EXPECT_EQ(**decodeWorkArtifactDataURL("data:;base64," + std::string(kWorkArtifactFileLimit / 3 * 4, 'A')),
            std::string(kWorkArtifactFileLimit / 3 * 3, '\0'));
  // The limits themselves are allowed.
  EXPECT_EQ(Stored({{"name", "exact.png"}, {"content", exact.string()}}).size(), kWorkArtifactFileLimit);
  // Content given as text has its own, lower limit of 2 MiB, and exactly that much is accepted.
  EXPECT_EQ(Stored({{"name", "inline.md"}, {"content", std::string(kWorkArtifactInlineLimit, 'x')}}).size(),
            kWorkArtifactInlineLimit);
  // A failed save keeps what was there.
  EXPECT_FALSE(Load("a.png").has_value());
}

TEST_F(WorkArtifactToolTest, ProtectedPathsAreRefusedAlsoThroughLinks) {
  const fs::path ssh = files_.path() / ".ssh";
  fs::create_directories(ssh);
  ASSERT_TRUE(base::WriteFileAtomic(ssh / "id_rsa", "PRIVATE KEY").has_value());
  const fs::path link = files_.path() / "innocent.png";
  // The link's own name and folder look ordinary, so a check on the given path alone would let it
  // through; its target decides.
  fs::create_symlink(ssh / "id_rsa", link);
  const fs::path dir_link = files_.path() / "keys";
  // Here the link is a parent folder, and the last part of the path is a real file name.
  fs::create_symlink(ssh, dir_link);
  const fs::path rc = files_.path() / ".bashrc";
  ASSERT_TRUE(base::WriteFileAtomic(rc, "export SECRET=1").has_value());

  // The last entry does not exist, yet gets the same refusal and not "does not exist", so the
  // protection is checked before the file is looked for.
  for (const fs::path& p : {ssh / "id_rsa", link, dir_link / "id_rsa", rc, ssh / "missing.png"}) {
    // The artifact is called k.png so that its content is treated as a path at all. The message
    // repeats the path as given and does not reveal where a link leads.
    EXPECT_EQ(Err({{"name", "k.png"}, {"content", p.string()}}),
              "artifact content path \"" + p.string() + "\" is not allowed");
  }
  EXPECT_FALSE(Load("k.png").has_value());
}

TEST_F(WorkArtifactToolTest, NameTable) {
  const std::string required = "artifact name is required";
  const std::string no_dirs = "artifact name must be a filename without directories";
  // Names that amount to nothing, blank or dots alone, are "required"; separators, a drive letter,
  // a NUL or more than 240 characters are "without directories". The NUL case passes its length,
  // or the string would end after "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docs/report.md", no_dirs}, {"docs\\report.md", no_dirs}, {"..", required},
      {".", required},             {"  ", required},              {std::string(241, 'a'), no_dirs},
      {"C:report.md", no_dirs},    {"z:x", no_dirs},              {std::string("a\0b", 3), no_dirs},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(Err({{"name", name}, {"content", "x"}}), want) << name;
    // The tool and the function beneath it must agree, so each bad name goes through both.
    auto direct = normalizeWorkArtifactName(name);
    ASSERT_FALSE(direct.has_value()) << name;
    EXPECT_EQ(direct.error().message(), want);
  }
  // Near misses that are allowed: exactly 240 characters, a colon after a digit instead of a drive
  // letter, a name that merely begins with two dots, and one with no extension.
  for (const std::string& name : std::vector<std::string>{"my report.md", std::string(240, 'a'), "1:x.md", "..x", "notes"}) {
    EXPECT_EQ(Err({{"name", name}, {"content", "x"}}), "") << name;
  }
}

TEST_F(WorkArtifactToolTest, NeedsTheRunsStoreAndSession) {
  const base::Json args = {{"name", "a.md"}, {"content", "x"}};
  // The bare context carries no invocation, which is reported just like an invocation without a
  // store.
  EXPECT_EQ(tool_->Call(base::Context(), args).error().message(), "artifact storage is unavailable for this Work run");
  inv_->artifact_service = nullptr;
  EXPECT_EQ(Err(args), "artifact storage is unavailable for this Work run");
  // The store is put back so that the errors that follow come from the session alone.
  inv_->artifact_service = service_;
  // The session id becomes a folder name in the store, and these are blank, a parent reference or
  // more than one path part.
  for (const std::string id : {"  ", "..", "a/b", "a\\b"}) {
    inv_->session = std::make_shared<agent::session::Session>(agent::session::Key{"Brindell", "u", id});
    EXPECT_EQ(Err(args), "artifact storage requires a Work session") << id;
  }
  // No session at all counts as missing storage, while a session with an unusable id has a message
  // of its own.
  inv_->session = nullptr;
  EXPECT_EQ(Err(args), "artifact storage is unavailable for this Work run");
  // The name is checked first.
  EXPECT_EQ(Err({{"name", ""}, {"content", "x"}}), "artifact name is required");
}

TEST(WorkArtifactMIMEType, Table) {
  struct Case {
    std::string name, given, want;
  };
  // Extensions match in any letter case, and a dot in a folder, as in "dir.d/noext", is not an
  // extension. Unknown or absent extensions give plain text. Types taken from the name may carry a
  // charset, whereas a given type loses its parameters. A parameter without a value, a space
  // before the slash or a line break makes the given type unparsable.
  const std::vector<Case> cases = {
      {"report.md", "", "text/markdown; charset=utf-8"},
      {"notes.MARKDOWN", "  ", "text/markdown; charset=utf-8"},
      {"c.yml", "", "application/yaml; charset=utf-8"},
      {"c.yaml", "", "application/yaml; charset=utf-8"},
      {"d.json", "", "application/json; charset=utf-8"},
      {"p.html", "", "text/html; charset=utf-8"},
      {"a.PNG", "", "image/png"},
      {"a.jpeg", "", "image/jpeg"},
      {"clip.MOV", "", "video/quicktime"},
      {"style.css", "", "text/css; charset=utf-8"},
      {"song.mp3", "", "audio/mpeg"},
      {"x.pdf", "", "application/pdf"},
      {"noext", "", "text/plain; charset=utf-8"},
      {"a.unknownext", "", "text/plain; charset=utf-8"},
      {"dir.d/noext", "", "text/plain; charset=utf-8"},
      // A given type that parses wins, lower case and without parameters.
      {"report.md", "text/markdown; charset=utf-8", "text/markdown"},
      {"page.txt", " TEXT/HTML; charset=UTF-8 ", "text/html"},
      {"a.bin", "image/svg+xml", "image/svg+xml"},
      // One that does not parse falls back to the name.
      {"report.md", "markdown", "text/markdown; charset=utf-8"},
      {"report.md", "text/html; charset", "text/markdown; charset=utf-8"},
      {"report.md", "text /html", "text/markdown; charset=utf-8"},
      {"report.md", "text/html\r\nX-Evil: 1", "text/markdown; charset=utf-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeWorkArtifactMIMEType(c.name, c.given), c.want) << c.name << " " << c.given;
  }
}

TEST(WorkArtifactContent, WhenContentMayStandForBytes) {
  struct Case {
    std::string name, mime;
    bool want;
  };
  // The extension and the type have different reach: a.mp3 alone does not qualify, but any audio
  // type does. A type is trimmed, matched by its start and in any letter case, so even " image/ "
  // is enough. In "a.png/x" the last part has no extension.
  const std::vector<Case> cases = {
      {"a.png", "", true},          {"a.JPG", "", true},         {"a.pdf", "", true},
      {"a.avif", "", true},         {"a.mp3", "", false},        {"a.md", "", false},
      {"a.bin", "audio/mpeg", true}, {"a.bin", "VIDEO/mp4", true}, {"a.bin", "application/pdf", true},
      {"a.bin", "image/png; x=1", true}, {"a.bin", " image/ ", true}, {"a.md", "text/markdown", false},
      {"a.png/x", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(workArtifactShouldReadContentPath(c.name, c.mime), c.want) << c.name << c.mime;
}

// ---- skill media ----

skillcontrol::SkillMediaArtifact Media(std::string path, std::string mime = "", std::string request_id = "") {
  return {.Path = std::move(path), .MIMEType = std::move(mime), .RequestID = std::move(request_id)};
}

TEST(WorkSkillMediaArtifactName, Table) {
  // Without an operation or request id the name takes the first 12 hex digits of the content's
  // SHA-256, so equal bytes at the same index get equal names.
  const std::string sha = base::Sha256Hex("pixels").substr(0, 12);
  struct Case {
    std::string op, kind;
    skillcontrol::SkillMediaArtifact file;
    std::string bytes;
    std::size_t index;
    std::string want;
  };
  // The index counts from 0 and shows from the second file on, so index 1 adds "-2". The id is the
  // operation's, else the request's with unusable characters removed (" req 1/x " becomes
  // "req1x"), else the content hash, else "artifact-" and the position. Ids are cut to 48
  // characters. The path's extension wins over the MIME type, and an image type gives the image
  // prefix even when the kind is "music".
  const std::vector<Case> cases = {
      {"op-42", "image_generate", Media("/out/a.PNG", "image/png"), "x", 1, "generated-image-op-42-2.png"},
      {"op-42", "image_generate", Media("/out/a.PNG"), "x", 0, "generated-image-op-42.png"},
      {"", "screenshot", Media("/out/shot.png", "image/png"), "pixels", 0, "generated-image-" + sha + ".png"},
      {"", "screenshot", Media("/out/shot.png", "image/png"), "pixels", 1, "generated-image-" + sha + "-2.png"},
      {" ", "speech", Media("/out/speech", "audio/mpeg", " req 1/x "), "x", 0, "skill-media-req1x.mp3"},
      {"", "music", Media("/out/song", "application/x-none"), "", 2, "skill-media-artifact-3"},
      {std::string(60, 'a'), "music", Media("/out/s.WAV"), "", 0, "skill-media-" + std::string(48, 'a') + ".wav"},
      {"op", "music", Media("/out.d/noext", "IMAGE/WEBP"), "", 0, "generated-image-op.webp"},
      {"op", "speech", Media("/out/noext", " audio/mpeg; rate=24000 "), "", 0, "skill-media-op.mp3"},
      {"op", "speech", Media("/out/noext", "not a type"), "", 0, "skill-media-op"},
      // Too long a name: the index stands in for the id.
      {"op", "music", Media("/out/a." + std::string(240, 'x')), "", 0, "skill-media-1." + std::string(240, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workSkillMediaArtifactName(c.op, c.kind, c.file, c.bytes, c.index), c.want) << c.file.Path;
  }
}

class WorkSkillMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = newWorkArtifactService(cache_.str());
    ASSERT_TRUE(service.has_value());
    service_ = *service;
  }
  std::string File(const std::string& name, const std::string& data) {
    const fs::path p = files_.path() / name;
    EXPECT_TRUE(base::WriteFileAtomic(p, data).has_value());
    return p.string();
  }
  // A failed listing becomes "<error>", so it cannot be mistaken for a thread with no artifacts.
  std::vector<std::string> Keys(const std::string& thread) {
    auto keys = service_->ListArtifactKeys(base::Context(), workArtifactSessionInfo(thread));
    return keys.value_or(std::vector<std::string>{"<error>"});
  }

  testkit::TempDir cache_;
  testkit::TempDir files_;
  std::shared_ptr<agent::artifact::Service> service_;
};

TEST_F(WorkSkillMediaTest, SavesEachFileIntoTheThread) {
  const std::string a = File("shot-1.png", "first"), b = File("shot-2.png", "second");
  // The thread id has spaces around it and is trimmed: the file is found under "thread-7" below.
  // No operation or request id is given, so the names come from the content.
  skillcontrol::MediaArtifactPublishRequest req{
      .WorkThreadID = " thread-7 ", .Kind = "screenshot", .Artifacts = {Media(a, "image/png"), Media(b, "image/png")}};
  auto saved = saveSkillMediaArtifactsToWork(base::Context(), service_, req);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  const std::string first = "generated-image-" + base::Sha256Hex("first").substr(0, 12) + ".png";
  // The second file gets "-2" from its position, even though its hash already differs from the
  // first one's.
  const std::string second = "generated-image-" + base::Sha256Hex("second").substr(0, 12) + "-2.png";
  EXPECT_EQ(*saved, (std::vector<std::string>{first, second}));
  auto stored = service_->LoadArtifact(base::Context(), workArtifactSessionInfo("thread-7"), second);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->data, "second");
  EXPECT_EQ((*stored)->mime_type, "image/png");
}

TEST_F(WorkSkillMediaTest, RefusalsAndFailures) {
  const std::string ok = File("a.mp3", "sound");
  using Req = skillcontrol::MediaArtifactPublishRequest;
  // Nothing to do.
  EXPECT_EQ(saveSkillMediaArtifactsToWork(base::Context(), service_, Req{.WorkThreadID = " ", .Artifacts = {Media(ok)}})
                ->size(),
            0u);
  // With no files to save, a missing store is not an error. The same holds for a blank thread
  // above, where nothing is saved although a file is given.
  EXPECT_EQ(saveSkillMediaArtifactsToWork(base::Context(), nullptr, Req{.WorkThreadID = "t"})->size(), 0u);
  // No storage for this thread.
  for (const std::string thread : {"a/b", "a\\b", ".."}) {
    // Unlike a blank thread, a thread id that cannot be used as one folder name is an error.
    auto r = saveSkillMediaArtifactsToWork(base::Context(), service_, Req{.WorkThreadID = thread, .Artifacts = {Media(ok)}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "work artifact storage is unavailable");
  }
  // The same null store that was fine with no files is refused once there is one to save.
  auto no_store = saveSkillMediaArtifactsToWork(base::Context(), nullptr, Req{.WorkThreadID = "t", .Artifacts = {Media(ok)}});
  EXPECT_EQ(no_store.error().message(), "work artifact storage is unavailable");
  // None of the calls so far may have written anything. The check needs the folder to exist
  // already, since is_empty throws on a missing path.
  EXPECT_TRUE(fs::is_empty(cache_.path() / "artifacts"));

  const fs::path huge = files_.path() / "huge.wav";
  // One byte over the skill media limit, which is separate from and larger than the tool's file
  // limit.
  SparseFile(huge, skillcontrol::kSkillMediaLimit + 1);
  const std::string missing = (files_.path() / "gone.mp3").string();
  struct Case {
    skillcontrol::SkillMediaArtifact second;
    std::string want;
  };
  // The bad file is the second of two, and the message counts from 1, hence "artifact 2". For the
  // missing file the system's reason follows the colon, so the texts are compared by prefix.
  const std::vector<Case> cases = {
      {Media("  "), "skill media artifact 2 has no path"},
      {Media(missing), "read skill media artifact " + missing + ": "},
      {Media(huge.string()), "skill media artifact " + huge.string() + " exceeds the 268435456 byte limit"},
  };
  for (const Case& c : cases) {
    auto r = saveSkillMediaArtifactsToWork(
        base::Context(), service_, Req{.WorkThreadID = "t", .OperationID = "op", .Artifacts = {Media(ok), c.second}});
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want));
  }
  // What was saved before a failure stays.
  EXPECT_EQ(Keys("t"), (std::vector<std::string>{"skill-media-op.mp3"}));
}

}  // namespace
}  // namespace brindell::service::work
