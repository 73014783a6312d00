/*
 * Checks the messages built for one run, from the caller's prompt up to the joined list that
 * injectedContextMessages returns. The persona, memory and upload cases work on real stores in a
 * temporary directory, while the naming and text cases use file records made in memory. The last
 * test runs prompt, memory and uploads together, so it also pins their order and both size caps.
 */
#include "service/work/gateway/context.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/text/text.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work::gateway {
namespace {

std::vector<std::string> Texts(const std::vector<agent::model::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    // A wrong role is reported but does not stop the loop, so the texts still come back for the
    // caller to compare.
    EXPECT_EQ(m.role, "system");
    out.push_back(m.content);
  }
  return out;
}

// The name is copied into both Name and Path, so only the other two arguments may be moved from.
uploads::ListedFile File(std::string name, std::string mime, std::string source = "inbound") {
  return {.Name = name, .Path = "/u/" + name, .MimeType = std::move(mime), .Source = std::move(source)};
}

TEST(GatewayContext, PromptChannelAndPersona) {
  const base::Context ctx;
  // With no stores and a blank prompt there is nothing to say, and the result is an empty list
  // rather than an empty message.
  EXPECT_TRUE(injectedContextMessages(ctx, {}, "u", "telegram:dm:u", "").empty());
  EXPECT_TRUE(injectedContextMessages(ctx, {}, "u", "telegram:dm:u", "   ").empty());
  EXPECT_EQ(Texts(injectedContextMessages(ctx, {}, "u", "", " be brief ")), std::vector<std::string>{"be brief"});

  EXPECT_EQ(channelFromSessionID(" telegram:dm:alice"), "telegram");
  // An empty part before the colon counts as no channel, just as an id without a colon does.
  EXPECT_EQ(channelFromSessionID(":x"), "http");
  EXPECT_EQ(channelFromSessionID(""), "http");
  EXPECT_EQ(channelFromSessionID("plain"), "http");

  testkit::TempDir dir;
  auto personas = *persona::NewStore(dir / "personas.json");
  contextStores stores{.personas = personas};
  EXPECT_FALSE(personaContextMessage(stores, "alice", "telegram:dm:alice"));  // "default"
  // The choice is stored under the session id, which is why bob's chat below still has no persona
  // message.
  ASSERT_TRUE(personas->Set(ctx, "telegram:dm:alice", "coach"));
  auto m = personaContextMessage(stores, "alice", "telegram:dm:alice");
  ASSERT_TRUE(m);
  auto coach = persona::Lookup("coach").first;
  EXPECT_EQ(m->content, "Active preset persona for this chat:\n- id: coach\n- name: Coach\n" + coach.Prompt);
  EXPECT_FALSE(personaContextMessage(stores, "bob", "telegram:dm:bob"));
}

TEST(GatewayContext, UploadNamesLinesAndKinds) {
  // The name is trimmed first and the extension is optional, so " file_9 " counts. At least one
  // digit is needed, and a letter among the digits rules the name out.
  const struct {
    std::string name;
    bool placeholder;
  } names[] = {{"file_123.jpg", true}, {" file_9 ", true}, {"file_.jpg", false}, {"file_12a.jpg", false},
               {"photo.jpg", false}};
  for (const auto& n : names) EXPECT_EQ(isUploadPlaceholderName(n.name), n.placeholder) << n.name;

  EXPECT_EQ(uploadContextName(File("file_123.jpg", "image/jpeg")), "your image");
  EXPECT_EQ(uploadContextName(File("file_7.pdf", "application/pdf")), "your PDF");
  EXPECT_EQ(uploadContextName(File("file_7.ogg", "audio/ogg")), "your audio message");
  // The friendly phrase is for inbound files; a derived file with the same placeholder name goes
  // through PreferredName instead.
  EXPECT_EQ(uploadContextName(File("file_123.jpg", "image/jpeg", "derived")),
            uploads::PreferredName("file_123.jpg", "image/jpeg"));
  // The source is printed only when it adds something: "inbound" is left out, "derived" is shown.
  EXPECT_EQ(formatUploadContextLine(File("report.pdf", "application/pdf")), "- report.pdf [pdf]");
  EXPECT_EQ(formatUploadContextLine(File("photo.jpg", "image/jpeg", "derived")), "- photo.jpg [image, derived]");

  const std::vector<uploads::ListedFile> files = {File("new.png", "image/png"), File("notes.txt", "text/plain"),
                                                  File("old.jpg", "image/jpeg"), File("report.pdf", "application/pdf")};
  // The list is newest first, so new.png takes the image line and old.jpg gets none; notes.txt is
  // of kind "file" and is left out.
  EXPECT_EQ(buildUploadKindSummary(files), "- image: new.png\n- pdf: report.pdf");
  const std::string text = buildUploadContextText(files);
  EXPECT_TRUE(base::HasPrefix(text, "Recent chat files/media available to tools in this session (newest first):\n"
                                    "- new.png [image]\n- notes.txt [file]\n- old.jpg [image]\n- report.pdf [pdf]\n"
                                    "Latest matching file by kind in this chat:\n- image: new.png\n- pdf: report.pdf\n"
                                    "Use ZUDUVOZU_LAST_UPLOAD_* for the newest file."))
      << text;
  EXPECT_TRUE(base::HasSuffix(text, "say which files are currently available in this chat."));
}

TEST(GatewayContext, SevenUploadsListSixAndMemoryIsCutOnACharacter) {
  testkit::TempDir dir;
  const base::Context ctx;
  auto up = std::make_shared<uploads::Store>(dir / "uploads");
  const uploads::Scope scope{"telegram", "alice", "telegram:dm:alice"};
  for (int i = 0; i < 7; ++i) {
    auto saved = up->SaveWithInfo(ctx, scope, "n" + std::to_string(i) + ".txt", {.MimeType = "text/plain"},
                                  "data " + std::to_string(i));
    ASSERT_TRUE(saved) << saved.error().message();
    // Fixed times of 1000 to 1006 seconds make n6 the newest and n0 the oldest, however quickly
    // the files were written.
    const timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, saved->Path.c_str(), times, 0), 0);
  }
  auto mem = *memoryfile::NewStore(dir / "memory");
  // Three bytes of heading and 5000 two-byte characters make 10003 bytes, over the 8192 cap. The
  // cap would split a character, since 8189 bytes after the heading is an odd number, so the cut
  // must fall at 3 + 2 * 4094 = 8191.
  const std::string body = "#M\n" + base::ReplaceAll(std::string(5000, '.'), ".", "\xc3\xa9");
  auto path = mem->EnsureMemory(ctx, "Brindell", "alice");
  ASSERT_TRUE(path);
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << body;

  // The spaces around the app name are deliberate: the memory saved under the plain name must
  // still be found.
  const contextStores stores{.appName = " Brindell ", .memoryFiles = mem, .uploads = up};
  auto msgs = Texts(injectedContextMessages(ctx, stores, "alice", "telegram:dm:alice", "hint"));
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "hint");
  EXPECT_TRUE(base::IsValidUTF8(msgs[1]));
  EXPECT_NE(msgs[1].find("for this user:"), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(msgs[1], body.substr(0, 8191)));
  EXPECT_NE(msgs[2].find("- n6.txt [file]\n- n5.txt"), std::string::npos) << msgs[2];
  // Six of the seven files fit, so the oldest one drops out and n1 is the last one listed.
  EXPECT_EQ(msgs[2].find("n0.txt"), std::string::npos);
  EXPECT_NE(msgs[2].find("n1.txt"), std::string::npos);

  // A new user gets a MEMORY.md from the template on the first message.
  auto fresh = memoryFileContextMessages(ctx, stores, "bob");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(*mem->MemoryPath("Brindell", "bob")));
}

}  // namespace
}  // namespace brindell::service::work::gateway
