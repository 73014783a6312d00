/*
 * Pins down the exact error texts, the key order of the built JSON and the life of the temporary
 * audio file. Pipes stand in for standard input through the fd parameters, so the process's own
 * input is never touched. Environment variables and files are set up through scoped helpers in
 * each test that needs them.
 */
#include "skillcontrol/command/inputs.h"

#include "base/file.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace brindell::skillcontrol {
namespace {

TEST(BuildStartModelInputTest, TrimsLeavesOutBlanksAndRefusesBadJSON) {
  struct Case {
    std::string model, engine, variant, llamacpp, audio;
    std::string want;  // the input as JSON, or "error: <message>"
  } cases[] = {
      {" qwen ", "", "  ", "", "", R"({"model":"qwen"})"},
      {"m", " llama.cpp ", " cuda ", R"( {"ctx": 4096, "n": {"a": [1]}} )", " ",
       R"({"model":"m","inference_engine":"llama.cpp","llama_cpp_variant":"cuda","llamacpp":{"ctx":4096,"n":{"a":[1]}}})"},
      {"m", "", "", "", R"({"threads":2})", R"({"model":"m","audio_cpp":{"threads":2}})"},
      {"   ", "e", "", "{}", "{}", "error: --model is required"},
      {"m", "", "", "{}", "{}", "error: --llamacpp-json and --audio-json cannot be used together"},
      {"m", "", "", " null ", "", "error: --llamacpp-json must be a JSON object"},
      {"m", "", "", "", "null", "error: --audio-json must be a JSON object"},
  };
  // One loop serves both outcomes: a want that starts with "error: " expects a refusal, anything
  // else the finished JSON.
  for (const auto& c : cases) {
    auto got = buildStartModelInput(c.model, c.engine, c.variant, c.llamacpp, c.audio);
    if (c.want.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(got) << c.want;
      // "error: " is seven characters long, so the rest is the whole message, compared word for
      // word.
      EXPECT_EQ(got.error().message(), c.want.substr(7));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // Compares the dumped text, so a changed order of keys fails as well as a changed value.
      EXPECT_EQ(got->dump(), c.want);
    }
  }
  // Anything but an object carries the parser's word after the colon.
  for (const auto& [text, flag] : {std::pair{"[1, 2]", "--llamacpp-json"}, std::pair{"\"x\"", "--llamacpp-json"},
                                   std::pair{"{broken", "--llamacpp-json"}, std::pair{"42", "--audio-json"}}) {
    // The flag decides which argument gets the text. The other stays empty, as otherwise the check
    // against using both would answer first.
    const bool llama = std::string(flag) == "--llamacpp-json";
    auto got = buildStartModelInput("m", "", "", llama ? text : "", llama ? "" : text);
    ASSERT_FALSE(got) << text;
    const std::string prefix = std::string(flag) + " must be a JSON object: ";
    EXPECT_EQ(got.error().message().rfind(prefix, 0), 0u) << got.error().message();
    // The parser's wording is left open; it only has to say something after the colon.
    EXPECT_GT(got.error().message().size(), prefix.size());
  }
}

TEST(SplitCSVTest, TrimsDropsBlanksKeepsOrderAndRepeats) {
  // Six pieces come out of the split; the blank one and the empty one go, and the second
  // "vc_runtime" stays.
  EXPECT_EQ(splitCSV(" vc_runtime, ,gpu.driver,,vc_runtime , auto"),
            (std::vector<std::string>{"vc_runtime", "gpu.driver", "vc_runtime", "auto"}));
  EXPECT_TRUE(splitCSV(" , ,, ").empty());
  EXPECT_TRUE(splitCSV("").empty());
}

TEST(SpeechTextTest, TextOrFileOrStandardInput) {
  testkit::TempDir dir;
  const std::string file = (dir.path() / "say.txt").string();
  ASSERT_TRUE(base::WriteFileAtomic(file, "from a file"));
  EXPECT_EQ(speechText("hi", "", true).value(), "hi");
  EXPECT_EQ(speechText("", file, false).value(), "from a file");
  // The file does not exist, so this also shows that the clash is reported before any file is
  // opened.
  auto both = speechText("hi", "/no/such/file", true);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "use either --text or --input-file");
  // "-" is standard input only where the command allows it; else a file of that name.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped\ntext", 10), 10);
  ::close(fds[1]);
  // The write end is already closed, which gives the read its end of input. Left open, this call
  // would wait forever.
  EXPECT_EQ(speechText("", "-", true, fds[0]).value(), "piped\ntext");
  ::close(fds[0]);
  // Relies on the working directory holding no file named "-".
  auto dash = speechText("", "-", false);
  ASSERT_FALSE(dash);
  EXPECT_NE(dash.error().message().find("No such file or directory"), std::string::npos) << dash.error().message();
}

TEST(AudioInputPathTest, StandardInputGoesToATemporaryFileThatCleanupRemoves) {
  testkit::TempDir dir;
  testkit::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than one pipe buffer, written while the copy reads.
  const std::string pcm(300000, '\x7f');
  // The writer needs its own thread: once the pipe is full, write blocks until audioInputPath
  // reads, so writing everything first would hang. Closing the write end inside the thread is what
  // ends the copy.
  std::thread writer([&] {
    for (std::size_t done = 0; done < pcm.size();) {
      const ssize_t n = ::write(fds[1], pcm.data() + done, pcm.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  // The blanks around the dash show that trimming happens before the comparison with "-".
  auto in = audioInputPath(" - ", fds[0]);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(in) << in.error().message();
  const std::filesystem::path path(in->path);
  // Holds only while dialsSandboxSocket() is false, since the copy would otherwise go into the
  // current folder.
  EXPECT_EQ(path.parent_path(), dir.path());
  const std::string name = path.filename().string();
  EXPECT_EQ(name.rfind("brindell-audio-input-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".pcm");
  EXPECT_EQ(base::ReadFile(path).value(), pcm);
  ASSERT_TRUE(in->cleanup);
  in->cleanup();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AudioInputPathTest, APathMustExistAndIsSentTrimmed) {
  testkit::TempDir dir;
  const std::string file = (dir.path() / "a.wav").string();
  ASSERT_TRUE(base::WriteFileAtomic(file, "RIFF"));
  auto ok = audioInputPath("  " + file + "\t");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->path, file);
  // An empty cleanup is what keeps a user's own file from being deleted after the request.
  EXPECT_FALSE(ok->cleanup);
  auto blank = audioInputPath("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "--input-file is required");
  auto missing = audioInputPath("/no/such.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat /no/such.wav: No such file or directory");
}

TEST(WorkThreadIDTest, TrimmedOrEmpty) {
  {
    testkit::ScopedEnv set("BRINDELL_WORK_THREAD_ID", "  thread-9 \n");
    EXPECT_EQ(workThreadIDFromEnv(), "thread-9");
  }
  // nullopt takes the variable away altogether, which reaches the null branch of getenv rather
  // than an empty value.
  testkit::ScopedEnv unset("BRINDELL_WORK_THREAD_ID", std::nullopt);
  EXPECT_EQ(workThreadIDFromEnv(), "");
}

}  // namespace
}  // namespace brindell::skillcontrol
