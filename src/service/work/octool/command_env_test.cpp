/*
 * Builds agent runs over a temporary upload store and checks which variables a command would
 * receive. The fixture puts a session and a message into an invocation, wraps that in a context,
 * and hands the context to the functions under test, which read everything from it. Stored files
 * are given set ages so that their order is predictable. The last test feeds the resulting upload
 * variables back into the path resolver, the way the document and image tools use them.
 */
#include "service/work/octool/command_env.h"

#include "agent/agent/invocation.h"
#include "agent/event/event.h"
#include "agent/session/session.h"
#include "base/file.h"
#include "base/text/json.h"
#include "service/work/conversationscope/scope.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace brindell::service::work::octool {
namespace {

namespace fs = std::filesystem;
using agent::model::ContentPart;
using agent::model::Message;

ContentPart FilePart(const std::string& file_id, const std::string& name = "", const std::string& mime = "") {
  agent::model::File f;
  f.file_id = file_id;
  f.name = name;
  f.mime_type = mime;
  return ContentPart::OfFile(f);
}

// An event whose response has a single choice carrying the parts, the shape in which
// uploadEnvFromContext looks for earlier messages.
agent::event::Event MessageEvent(const std::string& role, std::vector<ContentPart> parts) {
  agent::model::Response resp;
  agent::model::Choice choice;
  choice.message.role = role;
  choice.message.content_parts = std::move(parts);
  resp.choices.push_back(choice);
  return agent::event::New("inv", role, resp);
}

class CommandEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = uploads::Store(dir_ / "uploads"); }

  // Replaces inv_ and returns a context that refers to it. Because the invocation is shared, a
  // test can append events to inv_->session afterwards and the context sees them; a later Run
  // starts a new session.
  base::Context Run(const std::string& session_id, const std::string& user, Message message = {}) {
    inv_ = std::make_shared<agent::agent::Invocation>();
    inv_->agent_name = "work";
    inv_->user_message = std::move(message);
    inv_->session = std::make_shared<agent::session::Session>(agent::session::Key{"Brindell", user, session_id});
    return agent::agent::WithInvocation(base::Context(), inv_);
  }

  // Saves a file into the scope, its modification time age seconds in the past.
  std::string Save(const uploads::Scope& scope, const std::string& name, const std::string& mime, int age) {
    auto saved = store_.SaveWithInfo(base::Context(), scope, name, {.MimeType = mime, .Source = "inbound"}, "data of " + name);
    EXPECT_TRUE(saved) << saved.error().message();
    // Setting the modification time fixes the order of the files without waiting between saves.
    fs::last_write_time(saved->Path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    return saved->Path;
  }

  // A file outside the upload store, which can therefore reach the variables only through a
  // message part.
  std::string Loose(const std::string& name) {
    EXPECT_TRUE(base::WriteFileAtomic(dir_.path() / name, "x"));
    return dir_ / name;
  }

  testkit::TempDir dir_;
  uploads::Store store_;
  std::shared_ptr<agent::agent::Invocation> inv_;
};

TEST_F(CommandEnvTest, UploadChannelFromSessionID) {
  EXPECT_EQ(uploadChannelFromSessionID("telegram:42"), "telegram");
  // Text after the first colon is ignored, later colons included, and the channel is trimmed.
  EXPECT_EQ(uploadChannelFromSessionID(" wx :a:b"), "wx");
  EXPECT_EQ(uploadChannelFromSessionID(":42"), "");
  EXPECT_EQ(uploadChannelFromSessionID("42"), "");
}

TEST_F(CommandEnvTest, TheSixNewestStoredUploadsWithKindVariables) {
  uploads::Scope scope{"telegram", "u1", "telegram:42"};
  std::string newest, pdf;
  for (int i = 0; i < 7; ++i) {
    // Ages fall from 100 seconds for note0 to 40 for note6, so the file saved last is the newest.
    std::string path = Save(scope, "note" + std::to_string(i) + ".txt", "text/plain", 100 - i * 10);
    if (i == 6) newest = path;
  }
  // At 45 seconds the PDF ranks second, between note6 (40) and note5 (50). Of the eight files, the
  // six kept are note6, the PDF and note5 to note2; note1 and note0 drop out.
  pdf = Save(scope, "report.pdf", "application/pdf", 45);

  // The scope used for saving must match the one derived from the session: its channel "telegram"
  // comes from the text before the colon.
  auto ctx = Run("telegram:42", "u1");
  auto env = uploadEnvFromContext(ctx, &store_);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("ZUDUVOZU_SESSION_UPLOADS_DIR"), store_.ScopeDir(scope));
  EXPECT_EQ(env->at("ZUDUVOZU_LAST_UPLOAD_PATH"), newest);
  EXPECT_EQ(env->at("ZUDUVOZU_LAST_UPLOAD_HOST_REF"), "host://" + newest);
  EXPECT_EQ(env->at("ZUDUVOZU_LAST_UPLOAD_MIME"), "text/plain");
  auto list = base::ParseJSON(env->at("ZUDUVOZU_RECENT_UPLOADS_JSON"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 6u);
  EXPECT_EQ((*list)[0]["path"], newest);
  EXPECT_EQ((*list)[0]["kind"], "file");
  EXPECT_EQ((*list)[0]["source"], "inbound");
  // The PDF isn't the newest upload, yet it is the newest of its kind and gets its own variables.
  EXPECT_EQ(env->at("ZUDUVOZU_LAST_PDF_PATH"), pdf);
  EXPECT_EQ(env->at("ZUDUVOZU_LAST_PDF_MIME"), "application/pdf");
  // A kind without uploads has no variable at all, not an empty one.
  EXPECT_EQ(env->count("ZUDUVOZU_LAST_IMAGE_PATH"), 0u);
  // Without a store only the messages count, and there are none.
  EXPECT_FALSE(uploadEnvFromContext(ctx, nullptr));
}

TEST_F(CommandEnvTest, MessagePartsComeFirstAndOnlyRealFilesCount) {
  uploads::Scope scope{"", "u1", "s1"};
  std::string stored = Save(scope, "photo.png", "image/png", 50);
  std::string loose = Loose("voice.ogg");
  std::string vanished = Loose("gone.pdf");
  // Leaves a well-formed path with no file behind it, to show that existence is checked.
  fs::remove(vanished);
  std::string said_by_assistant = Loose("assistant.pdf");
  std::string earlier = Loose("earlier.mp4");

  Message current = Message::User("look");
  // Read from the back: voice.ogg is taken, the vanished PDF and the relative path are skipped,
  // and photo.png comes second.
  current.content_parts = {FilePart("host://" + stored, "photo.png", "image/png"), FilePart("relative/file.txt"),
                           FilePart(vanished), FilePart("host://" + loose, " voice.ogg ", " audio/ogg ")};
  auto ctx = Run("s1", "u1", current);
  inv_->session->Append(MessageEvent("user", {FilePart(earlier, "", "video/mp4")}));
  // This event is newer than the user's, but its role keeps assistant.pdf out of the list.
  inv_->session->Append(MessageEvent("assistant", {FilePart(said_by_assistant)}));

  auto env = uploadEnvFromContext(ctx, &store_);
  ASSERT_TRUE(env);
  auto list = base::ParseJSON(env->at("ZUDUVOZU_RECENT_UPLOADS_JSON"));
  ASSERT_TRUE(list);
  // The store lists photo.png as well; it is dropped as a repeat, which leaves three entries and
  // not four.
  ASSERT_EQ(list->size(), 3u) << list->dump();
  // No entry has a source, not even the stored photo, since its message part was added first. The
  // padded name and type come out trimmed, and the unnamed video takes its base name.
  EXPECT_EQ(*list, base::Json::parse(R"([)"
                                     R"({"name":"voice.ogg","path":")" + loose + R"(","host_ref":"host://)" + loose +
                                     R"(","mime_type":"audio/ogg","kind":"audio"},)"
                                     R"({"name":"photo.png","path":")" + stored + R"(","host_ref":"host://)" + stored +
                                     R"(","mime_type":"image/png","kind":"image"},)"
                                     R"({"name":"earlier.mp4","path":")" + earlier + R"(","host_ref":"host://)" +
                                     earlier + R"(","mime_type":"video/mp4","kind":"video"}])"));
  EXPECT_EQ(env->at("ZUDUVOZU_LAST_UPLOAD_NAME"), "voice.ogg");
  EXPECT_EQ(env->at("ZUDUVOZU_LAST_IMAGE_PATH"), stored);
  EXPECT_EQ(env->at("ZUDUVOZU_LAST_VIDEO_NAME"), "earlier.mp4");
  EXPECT_EQ(env->count("ZUDUVOZU_LAST_PDF_PATH"), 0u);
}

TEST_F(CommandEnvTest, WithoutAUserOnlyTheThreadIDAndTheMessagesRemain) {
  auto ctx = Run("thread-1", " ");
  EXPECT_EQ(workEnvFromContext(ctx), (EnvMap{{"BRINDELL_WORK_THREAD_ID", "thread-1"}}));
  // A blank user leaves the scope incomplete, so neither the folder nor the store's listing is
  // used, and the session has no messages to draw on.
  EXPECT_FALSE(uploadEnvFromContext(ctx, &store_));
  EXPECT_FALSE(workEnvFromContext(base::Context()));
  EXPECT_FALSE(workEnvFromContext(Run(" ", "u")));

  // A part of the current message still names its upload and its folder.
  std::string loose = Loose("a.pdf");
  Message m;
  m.content_parts = {FilePart(loose)};
  auto env = uploadEnvFromContext(Run("thread-1", "", m), &store_);
  ASSERT_TRUE(env);
  // With no scope folder available, the folder of the newest upload stands in.
  EXPECT_EQ(env->at("ZUDUVOZU_SESSION_UPLOADS_DIR"), dir_.str());
  EXPECT_EQ(env->at("ZUDUVOZU_LAST_PDF_PATH"), loose);
}

TEST_F(CommandEnvTest, MemoryFilesOfTheChatAndTheUserAreCreated) {
  auto mem = memoryfile::NewStore(dir_ / "memory");
  ASSERT_TRUE(mem);
  auto ctx = Run("s1", "u1");
  // Gives the chat a storage id other than the user's, so two separate files are expected.
  ctx = conversationscope::WithStorageUserID(ctx, "chat-7");
  auto env = memoryFileEnvFromContext(ctx, mem->get());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("ZUDUVOZU_MEMORY_FILE"), env->at("ZUDUVOZU_CHAT_MEMORY_FILE"));
  EXPECT_NE(env->at("ZUDUVOZU_CHAT_MEMORY_FILE"), env->at("ZUDUVOZU_USER_MEMORY_FILE"));
  EXPECT_TRUE(fs::exists(env->at("ZUDUVOZU_CHAT_MEMORY_FILE")));
  EXPECT_TRUE(fs::exists(env->at("ZUDUVOZU_USER_MEMORY_FILE")));

  // Without that override the chat falls back to the user's id, and both variables name one file.
  auto same = memoryFileEnvFromContext(Run("s1", "u1"), mem->get());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->at("ZUDUVOZU_CHAT_MEMORY_FILE"), same->at("ZUDUVOZU_USER_MEMORY_FILE"));
  EXPECT_FALSE(memoryFileEnvFromContext(Run("s1", ""), mem->get()));
  EXPECT_FALSE(memoryFileEnvFromContext(Run("s1", "u1"), nullptr));
}

TEST_F(CommandEnvTest, ResolveUploadContextPath) {
  uploads::Scope scope{"", "u1", "s1"};
  std::string photo = Save(scope, "photo.png", "image/png", 10);
  std::string folder = store_.ScopeDir(scope);
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(folder) / "derived.txt", "d"));
  // A real file outside the upload folder, so the climbing path below has something it must not
  // reach.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "secret.txt", "s"));
  auto env = uploadEnvFromContext(Run("s1", "u1"), &store_);
  ASSERT_TRUE(env);
  struct Case {
    std::string path, want;
  };
  // The first two cases match the upload by its name and by its base name on disk; derived.txt was
  // written straight into the folder and was never saved as an upload.
  for (const Case& c : std::vector<Case>{
           {"photo.png", photo},
           {fs::path(photo).filename().string(), photo},
           {"derived.txt", folder + "/derived.txt"},
           {"../../secret.txt", ""},  // no way out of the upload folder
           {photo, ""},               // absolute paths are not this resolver's
           {"~/photo.png", ""},
           {"missing.txt", ""},
       }) {
    auto [path, ok] = resolveUploadContextPath(c.path, *env);
    EXPECT_EQ(path, c.want) << c.path;
    // The flag and the path must agree: a refused name gives false together with an empty path.
    EXPECT_EQ(ok, !c.want.empty()) << c.path;
  }
}

}  // namespace
}  // namespace brindell::service::work::octool
