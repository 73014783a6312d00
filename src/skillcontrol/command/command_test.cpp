// The real `brindell skill ...` against a recording skill socket: what each
// command line sends, the usage failures that send nothing, the exit
// statuses and the one JSON line on standard output.
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "platform/process/process.h"
#include "skillcontrol/protocol.h"
#include "skillcontrol/server.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace brindell::skillcontrol {
namespace {

using namespace std::chrono_literals;

// Holds the two parts of a request that the tests compare by value. The whole request, with its ID
// and timeout, is kept separately in requests_.
struct Sent {
  std::string operation;
  base::OrderedJson input;  // null when the request had none
};

// Records every request and answers with the test's function (by default
// ok with a small result).
class RecordingHandler final : public Handler {
 public:
  // Runs on the server's side while the test thread waits for the child process. The request is
  // recorded before the answer is worked out, so it is on the lists even when the command has
  // given up waiting.
  Response HandleSkillControl(const base::Context&, const Request& req) override {
    // The function is copied out under the lock and called after the lock is released. An answer
    // that blocks, as in the timeout test, would otherwise hold mu_ and stall every other request
    // and every accessor of this handler.
    std::function<Response(const Request&)> answer;
    {
      std::lock_guard lock(mu_);
      sent_.push_back({req.Operation, req.Input.value_or(base::OrderedJson())});
      requests_.push_back(req);
      answer = answer_;
    }
    // An empty std::function means that the test set no answer, and the fixed result below is
    // used. The table test relies on that result's exact text.
    if (answer) return answer(req);
    return Response{.Version = 1, .RequestID = req.RequestID, .OK = true, .Result = base::OrderedJson{{"done", true}}};
  }
  // Takes effect for requests that arrive afterwards. One already being answered goes on with the
  // copy it took.
  void Answer(std::function<Response(const Request&)> fn) {
    std::lock_guard lock(mu_);
    answer_ = std::move(fn);
  }
  // Hands over the recorded operations and empties both lists, so the next run finds its own
  // request at index 0. A test that needs the request ID must call Requests() first, because this
  // call discards it.
  std::vector<Sent> TakeSent() {
    std::lock_guard lock(mu_);
    requests_.clear();
    return std::exchange(sent_, {});
  }
  // Returns a copy and leaves the record as it is, so the caller can look through it without
  // holding the lock.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Guards the two lists and the answer function, which the test thread and the server's handler
  // calls both touch.
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<Request> requests_;
  std::function<Response(const Request&)> answer_;
};

// Builds an accepting answer that repeats the ID of the request it belongs to, so a test's answer
// function has to supply nothing but the result.
Response Ok(const Request& req, base::OrderedJson result) {
  return Response{.Version = 1, .RequestID = req.RequestID, .OK = true, .Result = std::move(result)};
}

// The status starts at -1, which is none of the exit statuses the tests expect, so a run that
// could not be carried out cannot pass for a successful one.
struct CommandRun {
  int status = -1;
  std::string out, err;
};

// Gives every test its own home directory, a server in that home's .brindell directory and a
// recording handler behind it. The executable under test runs as a separate process and is pointed
// at this server through HOME, so a test sees it from outside: arguments, environment, standard
// input, output, exit status and the requests that arrive.
class SkillCommandTest : public ::testing::Test {
 protected:
  // Both directories have to be there before a test starts: the server is handed the first, and
  // the second is the child's TMPDIR, which TemporaryInputs walks with an iterator that throws if
  // the directory is missing.
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / ".brindell");
    std::filesystem::create_directories(tmp_);
    handler_ = std::make_shared<RecordingHandler>();
    server_ = std::make_unique<Server>(handler_, home_.path() / ".brindell");
    // A fatal failure here makes the test framework skip the test body, so no command is run
    // against a server that did not start.
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override { server_->Stop(); }

  // brindell skill args..., with env added to a small environment of its own.
  CommandRun Skill(std::vector<std::string> args, std::vector<std::string> env = {}, std::string input = "",
            std::filesystem::path home = {}) {
    // The arguments come in by value, so the leading word can be put in front without changing the
    // caller's row, which is used again in failure messages.
    args.insert(args.begin(), "skill");
    platform::CommandOptions o;
    // TMPDIR points at tmp_ whatever home is passed, so temporary files can be counted even in
    // runs with a foreign home. The fixed LANG keeps the system error texts, which some rows
    // compare word for word, from depending on the machine's language.
    o.env = std::vector<std::string>{"HOME=" + (home.empty() ? home_.path() : home).string(), "TMPDIR=" + tmp_.string(),
                                     "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    o.env->insert(o.env->end(), env.begin(), env.end());
    o.input = std::move(input);
    // Relative paths on a command line resolve against the test's home: "say.txt", "link.png" and
    // "new/dir/x.png" all depend on this.
    o.dir = home_.path();
    // Bounds a command that hangs, so that it ends as a failed run instead of blocking the whole
    // suite.
    o.timeout = 60s;
    auto r = platform::RunCommand(base::Context(), BRINDELL_EXE_PATH, args, o);
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
    // here and the early return below hands back the -1 status.
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    return {r->status.code, r->output, r->error_output};
  }
  // The one JSON line of a run's standard output.
  static base::OrderedJson Line(const CommandRun& r) {
    // One newline in the whole output, together with a newline as its last character, means
    // exactly one line with nothing before or after it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // Calling back() on an empty string is undefined, so empty output is replaced by a blank,
    // which then fails the comparison.
    EXPECT_EQ(r.out.empty() ? ' ' : r.out.back(), '\n');
    auto j = base::ParseOrderedJSON(r.out);
    EXPECT_TRUE(j) << r.out;
    return j.value_or(base::OrderedJson());
  }
  // Lists whatever is in tmp_, without filtering by name, so any leftover shows up. The order of a
  // directory walk is unspecified, so callers look at the number of entries alone.
  std::vector<std::filesystem::path> TemporaryInputs() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  // The order of these members matters: tmp_ is initialised from home_, so home_ must stay in
  // front of it. Destruction runs backwards, so the server goes first and the home directory last.
  testkit::TempDir home_;
  std::filesystem::path tmp_ = home_.path() / "tmp";
  std::shared_ptr<RecordingHandler> handler_;
  std::unique_ptr<Server> server_;
};

// Runs one process per row against the default answer and compares what arrived. The rows also pin
// where blanks are trimmed: `models start` turns " qwen " into "qwen", while `models download` and
// `models status` send the value as typed. Flags that were not given show up either as defaults
// (`monitor start`) or as absent keys (seed, steps and guidance_scale of `audio music`).
TEST_F(SkillCommandTest, EveryCommandSendsItsOperationAndInput) {
  // The transcribe commands look at the file before sending, so it has to exist. They send its
  // path and not its content, which is why four bytes are enough.
  const std::string wav = (home_.path() / "clip.wav").string();
  ASSERT_TRUE(base::WriteFileAtomic(wav, "RIFF"));
  // The blanks are deliberate: the rows expect "thread-7". A value of nothing but blanks leaves
  // the key out of an image request. An explicit --work-thread-id wins over the variable and keeps
  // its blanks, as " mine " shows.
  const std::string thread = "BRINDELL_WORK_THREAD_ID=  thread-7 ";
  struct Row {
    std::vector<std::string> args;
    std::string operation;
    // The expected input as JSON text, parsed before the comparison. Rows that splice in the wav
    // path put it there unescaped, so the path must not contain quotes or backslashes.
    std::string input;
    // Added to the environment that Skill builds; rows without it run with no thread variable at
    // all.
    std::vector<std::string> env = {};
    // Read by the row with `--input-file -`, which expects the text to arrive with its line breaks
    // and angle brackets unchanged.
    std::string stdin_text = "";
  } rows[] = {
      {{"models", "list"}, "models.list", R"({"detail":"brief"})"},
      {{"models", "list", "--json=false", "--installed", "--type", "  image-generation "}, "models.list",
       R"({"detail":"brief","filter":{"type":"image-generation","installed":true}})"},
      {{"models", "list", "--full", "--type", "  ", "stray", "words"}, "models.list", R"({"detail":"full"})"},
      {{"--json", "models", "status", "--model", "   "}, "models.status", R"({"model":"   "})"},
      {{"models", "download", "--model", " qwen "}, "models.download", R"({"model":" qwen "})"},
      {{"models", "cancel-download", "--model", "qwen"}, "models.cancel_download", R"({"model":"qwen"})"},
      {{"models", "start", "--model", " qwen ", "--engine", " llama.cpp ", "--variant", " ",
        "--llamacpp-json", R"( {"ctx_size": 4096, "flags": {"fa": true}} )"},
       "models.start",
       R"({"model":"qwen","inference_engine":"llama.cpp","llamacpp":{"ctx_size":4096,"flags":{"fa":true}},"wait":false})"},
      {{"models", "start", "--model", "kokoro", "--variant", "cpu", "--audio-json", R"({"threads":2})"}, "models.start",
       R"({"model":"kokoro","llama_cpp_variant":"cpu","audio_cpp":{"threads":2},"wait":false})"},
      {{"models", "stop", "--model", "qwen", "--force"}, "models.stop", R"({"model":"qwen","force":true})"},
      {{"models", "uninstall", "--force", "--model", " qwen"}, "models.uninstall", R"({"model":" qwen","force":true})"},
      {{"image", "generate", "--model", "sd", "--prompt", " a cat "}, "image.generate",
       R"({"model":"sd","prompt":" a cat ","size":"","n":1,"async":false,"work_thread_id":"thread-7"})", {thread}},
      {{"image", "generate", "--model", "sd", "--prompt", "cat", "--size", "512x512", "--n", "3", "--async"},
       "image.generate", R"({"model":"sd","prompt":"cat","size":"512x512","n":3,"async":true})",
       {"BRINDELL_WORK_THREAD_ID=   "}},
      {{"image", "status", "--id", " op-1 "}, "operations.status", R"({"id":"op-1","kind":"image_generate"})"},
      {{"image", "set-wallpaper", "--path", " /pictures/a.png "}, "image.set_wallpaper", R"({"path":"/pictures/a.png"})"},
      {{"speech", "synthesize", "--model", "edge", "--text", "hi", "--voice", "v1", "--language", "en"},
       "speech.synthesize", R"({"model":"edge","input":"hi","voice":"v1","language":"en","async":false})", {thread}},
      {{"speech", "synthesize", "--model", "edge", "--input-file", "-", "--async"}, "speech.synthesize",
       R"({"model":"edge","input":"line one\nline <two>\n","voice":"","language":"","async":true})", {},
       "line one\nline <two>\n"},
      {{"speech", "status", "--id", "op-2"}, "operations.status", R"({"id":"op-2","kind":"speech_synthesize"})"},
      {{"audio", "status", "--id", "op-3"}, "operations.status", R"({"id":"op-3"})"},
      {{"audio", "transcribe", "--model", "whisper", "--input-file", " " + wav + " "}, "audio.transcribe",
       R"({"model":"whisper","audio":")" + wav +
           R"(","language":"auto","sample_rate":16000,"channels":1,"sample_format":"s16le","cleanup_input":false,"async":false})"},
      {{"audio", "transcribe-stream", "--input-file", wav, "--sample-rate", "8000", "--channels", "2", "--language",
        "zh", "--sample-format", "f32le"},
       "audio.transcribe_stream",
       R"({"model":"","audio":")" + wav +
           R"(","language":"zh","sample_rate":8000,"channels":2,"sample_format":"f32le","cleanup_input":false})"},
      {{"audio", "speech", "--model", "kokoro", "--text", "hello", "--speed", "1.25", "--stream", "--reference-audio",
        "ref.wav", "--reference-text", "ref words"},
       "audio.speech",
       R"({"model":"kokoro","input":"hello","voice":"","language":"","speed":1.25,"ref_audio":"ref.wav","ref_text":"ref words","stream":true,"async":false})"},
      {{"audio", "music", "--model", "ace", "--prompt", "song"}, "audio.music",
       R"({"model":"ace","prompt":"song","lyrics":"","audio":"","duration":0,"async":false})"},
      {{"audio", "music", "--model", "ace", "--prompt", "song", "--duration", "30", "--seed", "7", "--steps", "20",
        "--guidance-scale", "3.5", "--lyrics", "la", "--async"},
       "audio.music",
       R"({"model":"ace","prompt":"song","lyrics":"la","audio":"","duration":30,"seed":7,"steps":20,"guidance_scale":3.5,"async":true})"},
      {{"screenshot", "capture"}, "screenshot.capture", R"({"scope":"virtual","file_name":""})"},
      {{"screenshot", "capture", "--scope", "primary", "--file-name", "desk"}, "screenshot.capture",
       R"({"scope":"primary","file_name":"desk","work_thread_id":"thread-7"})", {thread}},
      {{"monitor", "start"}, "monitor.start",
       R"({"source_type":"desktop","scope":"virtual","window_title":"","pid":0,"hwnd":"","work_thread_id":"","max_fps":2,"min_interval_ms":500,"max_images":2,"purpose":"observe"})"},
      {{"monitor", "start"}, "monitor.start",
       R"({"source_type":"desktop","scope":"virtual","window_title":"","pid":0,"hwnd":"","work_thread_id":"thread-7","max_fps":2,"min_interval_ms":500,"max_images":2,"purpose":"observe"})",
       {thread}},
      {{"monitor", "start", "--source", "window", "--scope", "primary", "--window-title", "Editor", "--pid", "42",
        "--hwnd", "0x1f", "--work-thread-id", " mine ", "--fps", "0.5", "--min-interval-ms", "250", "--max-images",
        "4", "--purpose", "reply"},
       "monitor.start",
       R"({"source_type":"window","scope":"primary","window_title":"Editor","pid":42,"hwnd":"0x1f","work_thread_id":" mine ","max_fps":0.5,"min_interval_ms":250,"max_images":4,"purpose":"reply"})",
       {thread}},
      {{"monitor", "stop", "--id", " session-1 "}, "monitor.stop", R"({"id":"session-1"})"},
      {{"monitor", "status"}, "monitor.status", R"({"id":""})"},
      {{"monitor", "context", "--id", "session-1", "--max-images", "5"}, "monitor.context",
       R"({"session_id":"session-1","max_images":5})"},
      {{"env", "check"}, "env.check", R"({"scope":"all"})"},
      {{"env", "repair", "--issues", " vc_runtime, ,gpu.driver,,vc_runtime ", "--apply"}, "env.repair",
       R"({"issues":["vc_runtime","gpu.driver","vc_runtime"],"apply":true})"},
      {{"env", "runtime", "list"}, "env.runtime_list", R"({})"},
      {{"env", "runtime", "status", "--runtime", "llama.cpp"}, "env.runtime_status", R"({"runtime":"llama.cpp"})"},
      {{"env", "runtime", "install", "--runtime", "llama.cpp"}, "env.runtime_install",
       R"({"runtime":"llama.cpp","variant_id":""})"},
      {{"env", "runtime", "install", "--runtime", " llama.cpp", "--variant", "cpu-avx2"}, "env.runtime_install",
       R"({"runtime":" llama.cpp","variant_id":"cpu-avx2"})"},
      {{"env", "runtime", "cancel-install", "--runtime", "llama.cpp"}, "env.runtime_cancel_install",
       R"({"runtime":"llama.cpp"})"},
      {{"env", "runtime", "uninstall", "--runtime", "llama.cpp", "--force"}, "env.runtime_uninstall",
       R"({"runtime":"llama.cpp","force":true})"},
  };
  for (const auto& row : rows) {
    const std::string line = base::Join(row.args, " ");
    // All rows share one server and one handler, so each pass must end with an emptied record;
    // TakeSent further down sees to that.
    CommandRun r = Skill(row.args, row.env, row.stdin_text);
    EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << line;
    // The request ID differs from run to run, so the expected line is put together from the
    // recorded one. If nothing arrived, an empty ID is used, and the comparison fails instead of
    // reading past an empty list.
    EXPECT_EQ(r.out, "{\"version\":1,\"request_id\":\"" + (handler_->Requests().empty() ? "" : handler_->Requests()[0].RequestID) +
                         "\",\"ok\":true,\"result\":{\"done\":true}}\n")
        << line;
    const std::vector<Request> reqs = handler_->Requests();
    // No row passes --wait, so a second request would mean that a command polls without being
    // asked to. Stopping here also protects the index 0 accesses below.
    ASSERT_EQ(reqs.size(), 1u) << line;
    // No row passes --timeout, so this is the value a command sends by default.
    EXPECT_EQ(reqs[0].TimeoutSeconds, 900) << line;
    EXPECT_EQ(reqs[0].RequestID.size(), 36u) << line;
    // Must come after the uses of Requests() above, because it empties that list too.
    std::vector<Sent> sent = handler_->TakeSent();
    EXPECT_EQ(sent[0].operation, row.operation) << line;
    // Compared as values: the key order carries no meaning, but the kinds do.
    const base::OrderedJson want = base::ParseOrderedJSON(row.input).value();
    EXPECT_EQ(base::Json(sent[0].input), base::Json(want)) << line << "\n got " << sent[0].input.dump();
    for (auto it = want.begin(); it != want.end(); ++it) {
      // Indexing a mutable object with a missing key would insert it, so the key is looked up
      // first. A missing key has already been reported by the comparison above.
      if (sent[0].input.contains(it.key())) {
        EXPECT_EQ(sent[0].input[it.key()].type_name(), std::string(it.value().type_name())) << line << " " << it.key();
      }
    }
  }
}

// Each row breaks one or more rules and names the failure that must win, so the table also fixes
// the order of the checks. `models stop --force` complains about the model, and --text together
// with an unreadable --input-file reports the conflict before the file is opened. A lone dash
// means standard input for `speech synthesize`, but is an ordinary file name for `audio speech`.
TEST_F(SkillCommandTest, UsageFailuresExitTwoAndSendNothing) {
  // Makes the file of the `audio speech --input-file say.txt` row readable, so that the missing
  // --model is the one thing left to complain about.
  ASSERT_TRUE(base::WriteFileAtomic(home_.path() / "say.txt", "words"));
  struct Row {
    std::vector<std::string> args;
    std::string code;
    // Must not be empty, since the loop looks at its last character.
    std::string message;  // ends with "*": a prefix
  } rows[] = {
      {{"models", "status"}, "invalid_request", "--model is required"},
      {{"models", "cancel-download", "--model", ""}, "invalid_request", "--model is required"},
      {{"models", "download"}, "invalid_request", "--model is required"},
      {{"models", "start", "--model", "  "}, "invalid_request", "--model is required"},
      {{"models", "start", "--model", "m", "--llamacpp-json", "{}", "--audio-json", "{}"}, "invalid_request",
       "--llamacpp-json and --audio-json cannot be used together"},
      {{"models", "start", "--model", "m", "--llamacpp-json", "[1,2]"}, "invalid_request",
       "--llamacpp-json must be a JSON object: *"},
      {{"models", "start", "--model", "m", "--llamacpp-json", "null"}, "invalid_request",
       "--llamacpp-json must be a JSON object"},
      {{"models", "start", "--model", "m", "--audio-json", "{oops"}, "invalid_request",
       "--audio-json must be a JSON object: *"},
      {{"models", "stop", "--model", "m"}, "force_required", "--force is required to stop a model"},
      {{"models", "stop", "--force"}, "invalid_request", "--model is required"},
      {{"models", "uninstall", "--model", "m", "--force=false"}, "force_required",
       "--force is required to uninstall a model"},
      {{"image", "generate", "--model", "sd"}, "invalid_request", "--model and --prompt are required"},
      {{"image", "generate", "--model", " 'IMAGE_MODEL' ", "--prompt", "cat"}, "invalid_request",
       "image model must be selected from `brindell skill models list`; placeholder model names are not valid"},
      {{"image", "generate", "--model", "  ", "--prompt", "cat"}, "invalid_request",
       "image model is required; run `brindell skill models list` and use the selected model name"},
      {{"image", "generate", "--model", "sd", "--prompt", "\"user_prompt\""}, "invalid_request",
       "image prompt must be the user's actual request; placeholder prompts are not valid"},
      {{"image", "status", "--id", "   "}, "invalid_request", "--id is required"},
      {{"speech", "status"}, "invalid_request", "--id is required"},
      {{"audio", "status", "--wait"}, "invalid_request", "--id is required"},
      {{"image", "set-wallpaper", "--path", " "}, "invalid_request", "--path is required"},
      {{"speech", "synthesize", "--model", "m", "--text", "a", "--input-file", "/no/such/file"}, "invalid_request",
       "use either --text or --input-file"},
      {{"speech", "synthesize", "--text", "hi"}, "invalid_request", "--model and --text or --input-file are required"},
      {{"speech", "synthesize", "--model", "m", "--input-file", "/no/such/file"}, "invalid_request",
       "open /no/such/file: No such file or directory"},
      {{"audio", "speech", "--model", "m", "--input-file", "-"}, "invalid_request",
       "open -: No such file or directory"},
      {{"audio", "speech", "--model", "m", "--text", "  "}, "invalid_request",
       "--model and --text or --input-file are required"},
      {{"audio", "speech", "--input-file", "say.txt"}, "invalid_request",
       "--model and --text or --input-file are required"},
      {{"audio", "transcribe", "--model", "w"}, "invalid_request", "--input-file is required"},
      {{"audio", "transcribe", "--input-file", "/no/such.wav"}, "invalid_request",
       "stat /no/such.wav: No such file or directory"},
      {{"audio", "transcribe-stream", "--input-file", " "}, "invalid_request", "--input-file is required"},
      {{"audio", "music", "--prompt", "song"}, "invalid_request", "--model and --prompt are required"},
      {{"monitor", "stop"}, "invalid_request", "--id is required"},
      {{"monitor", "context", "--id", " "}, "invalid_request", "--id is required"},
      {{"env", "repair", "--issues", " , ,, ", "--apply"}, "invalid_request", "--issues is required"},
      {{"env", "repair", "--issues", "auto"}, "confirmation_required",
       "--apply is required before environment repair can change the system"},
      {{"env", "runtime", "status"}, "invalid_request", "--runtime is required"},
      {{"env", "runtime", "install", "--runtime", "  ", "--wait"}, "invalid_request", "--runtime is required"},
      {{"env", "runtime", "cancel-install"}, "invalid_request", "--runtime is required"},
      {{"env", "runtime", "uninstall", "--runtime", "r"}, "force_required", "--force is required to uninstall a runtime"},
  };
  for (const auto& row : rows) {
    const std::string line = base::Join(row.args, " ");
    CommandRun r = Skill(row.args);
    EXPECT_EQ(r.status, 2) << line << "\n" << r.out << r.err;
    // Usage failures are reported as JSON on standard output, so standard error has to stay
    // silent.
    EXPECT_EQ(r.err, "") << line;
    base::OrderedJson j = Line(r);
    // The three members are version, ok and error. There is no request_id, because no request was
    // made.
    EXPECT_EQ(j.size(), 3u) << r.out;
    // The fallbacks here and in the next check are the opposite of what is expected, so a missing
    // member fails just as a wrong one does.
    EXPECT_EQ(j.value("version", 0), 1) << line;
    EXPECT_EQ(j.value("ok", true), false) << line;
    EXPECT_EQ(j["error"]["code"], row.code) << line;
    const std::string message = j["error"].value("message", "");
    // For "--llamacpp-json must be a JSON object: *" the prefix runs up to and including the blank
    // after the colon. The message must start with it and be longer, so some reason has to follow,
    // but its wording is left open. The row with "null" has no star: that text is valid JSON, and
    // the message ends without a reason.
    if (row.message.back() == '*') {
      const std::string prefix = row.message.substr(0, row.message.size() - 1);
      EXPECT_EQ(message.rfind(prefix, 0), 0u) << line << ": " << message;
      EXPECT_GT(message.size(), prefix.size()) << line;
    } else {
      EXPECT_EQ(message, row.message) << line;
    }
    EXPECT_TRUE(handler_->TakeSent().empty()) << line;
  }
}

// Failures of the flag parser take another way out than the usage failures above: plain text on
// standard error, nothing on standard output and status 1. The rows cover an unknown flag and
// values that cannot be read as an integer, a number and a boolean.
TEST_F(SkillCommandTest, ParseFailuresExitOneWithTheParsersText) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"models", "list", "--bogus"},
                                             {"image", "generate", "--model", "a", "--prompt", "b", "--n", "two"},
                                             {"monitor", "start", "--fps", "fast"},
                                             {"models", "stop", "--model", "m", "--force=maybe"}}) {
    CommandRun r = Skill(args);
    EXPECT_EQ(r.status, 1) << base::Join(args, " ");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
  }
  // The wording is pinned for this one case; the loop above merely asks for some text that ends in
  // a newline.
  EXPECT_EQ(Skill({"models", "list", "--bogus"}).err, "unknown flag: --bogus\n");
  // Covers all five runs of this test, since nothing has emptied the record in between.
  EXPECT_TRUE(handler_->TakeSent().empty());
}

TEST_F(SkillCommandTest, AnswersArePrintedAsDecodedAndARefusalExitsFour) {
  handler_->Answer([](const Request& req) {
    if (req.Operation == "models.list") {
      // The keys are out of alphabetical order, one number is a whole-valued float and the text
      // holds characters special to HTML, so that each of these shows its printed form in the
      // comparison below.
      return Ok(req, base::OrderedJson{{"zeta", "<b>&"}, {"alpha", {{"y", 1.0}, {"x", 12}}}});
    }
    return Response{.Version = 1, .RequestID = req.RequestID, .OK = false,
                    .Error = Error{"invalid_request", "models list detail must be brief or full"}};
  });
  CommandRun listed = Skill({"models", "list"});
  EXPECT_EQ(listed.status, 0);
  // Using at() turns a missing request into an exception, which fails the test instead of reading
  // past the end.
  const std::string id = handler_->Requests().at(0).RequestID;
  EXPECT_EQ(listed.out, "{\"version\":1,\"request_id\":\"" + id +
                            "\",\"ok\":true,\"result\":{\"alpha\":{\"x\":12,\"y\":1},\"zeta\":\"\\u003cb\\u003e\\u0026\"}}\n");
  handler_->TakeSent();
  CommandRun refused = Skill({"models", "status", "--model", "m"});
  // A refusal is still a complete answer, so it goes to standard output like a success, and the
  // exit status tells the two apart.
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err, "");
  base::OrderedJson j = Line(refused);
  EXPECT_EQ(j["error"]["code"], "invalid_request");
  // Unlike a usage failure, a refusal carries a request ID, because the request did reach the
  // server.
  EXPECT_FALSE(j.value("request_id", "").empty());

  // An answer that cannot be written is the parser-level failure: status 1 and the reason.
  platform::CommandOptions o;
  // Skill captures standard output, so this run needs a shell that redirects it and options of its
  // own.
  o.env = std::vector<std::string>{"HOME=" + home_.str(), "PATH=/usr/bin:/bin"};
  o.timeout = 60s;
  // With `sh -c`, the first argument after the script becomes $0, so the path of the executable
  // needs no quoting inside the script. The exec replaces the shell, which makes the exit status
  // the program's own. Writes to /dev/full fail with "No space left on device".
  auto full = platform::RunCommand(base::Context(), "/bin/sh",
                                   {"-c", std::string("exec \"$0\" skill models list >/dev/full"), BRINDELL_EXE_PATH}, o);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->status.code, 1);
  EXPECT_EQ(full->error_output, "write /dev/stdout: No space left on device\n");
}

TEST_F(SkillCommandTest, WithoutTheDesktopProcessTheRunExitsThree) {
  // An empty home with no server in it. The fixture's server is still running, but the child looks
  // in the home it is given.
  testkit::TempDir nobody;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"models", "list"}, {"models", "start", "--model", "m", "--wait"}, {"image", "status", "--id", "x", "--wait"},
           {"models", "download", "--model", "m", "--wait"}, {"audio", "transcribe", "--input-file", "-", "--async"}}) {
    // The standard input goes to every row, but matters to the transcribe row, which copies it to
    // a temporary file before it tries to send.
    CommandRun r = Skill(args, {}, "pcm bytes", nobody.path());
    EXPECT_EQ(r.status, 3) << base::Join(args, " ");
    EXPECT_EQ(r.err, "");
    base::OrderedJson j = Line(r);
    EXPECT_EQ(j["error"]["code"], "unavailable");
    // Calling rfind with position 0 tests for a prefix; the text after it, the reason for the
    // failed connection, is not compared.
    EXPECT_EQ(j["error"].value("message", "").rfind(
                  "brindell desktop process is not running or skill control is unavailable: ", 0),
              0u)
        << r.out;
  }
  // The temporary input of a request that did not go through is gone.
  EXPECT_TRUE(TemporaryInputs().empty());
}

// A desktop process that takes too long to answer: each call ends at
// --timeout (at the level of the skill command, inherited below it) with
// the failure of a request that did not go through.
TEST_F(SkillCommandTest, ACallEndsAtItsTimeoutAndExitsThree) {
  // The answer waits until the test has seen every call give up.
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the std::function and waited on by both requests; a plain
  // future allows neither.
  std::shared_future<void> released = release->get_future().share();
  handler_->Answer([released](const Request& req) {
    // The wait has a limit, so the handler calls end on their own even if the test leaves before
    // it releases them.
    released.wait_for(60s);
    return Ok(req, base::OrderedJson{{"late", true}});
  });
  // The flag is given once in front of the area and once on the innermost command, in both the
  // separate and the "=" form.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--timeout", "0.5", "models", "list"}, {"screenshot", "capture", "--timeout=0.5"}}) {
    CommandRun r = Skill(args);
    EXPECT_EQ(r.status, 3) << base::Join(args, " ");
    base::OrderedJson j = Line(r);
    EXPECT_EQ(j["error"]["code"], "unavailable");
    // The limit of 0.5 seconds appears in the message as 500ms.
    EXPECT_NE(j["error"].value("message", "").find("did not answer within 500ms"), std::string::npos) << r.out;
  }
  // Lets the blocked answers finish before TearDown stops the server.
  release->set_value();
}

TEST_F(SkillCommandTest, TranscriptionFromStandardInputLeavesTheFileOnlyToABackgroundOperation) {
  std::mutex mu;
  std::string seen_content;
  handler_->Answer([&](const Request& req) {
    const std::string audio = req.Input->value("audio", "");
    {
      std::lock_guard lock(mu);
      // Reading the file while the request is being answered shows that it was complete before the
      // request was sent. The marker stands for a file that could not be read and matches none of
      // the inputs used here.
      seen_content = base::ReadFile(audio).value_or("<missing>");
    }
    if (req.Input->value("async", false)) {
      return Ok(req, base::OrderedJson{{"operation", {{"id", "op-t"}, {"kind", "audio_transcribe"}, {"status", "queued"}}}});
    }
    return Ok(req, base::OrderedJson{{"text", "hello"}});
  });
  // Larger than the 65536 bytes a Linux pipe holds by default, so a copy that stopped early would
  // show in the content check.
  const std::string pcm(100000, 'p');

  CommandRun now = Skill({"audio", "transcribe", "--model", "w", "--input-file", "-"}, {}, pcm);
  EXPECT_EQ(now.status, 0) << now.out << now.err;
  std::vector<Sent> sent = handler_->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  const std::filesystem::path first = sent[0].input.value("audio", "");
  // The file lands in tmp_ because Skill passes that directory as TMPDIR.
  EXPECT_EQ(first.parent_path(), tmp_);
  EXPECT_EQ(first.filename().string().rfind("brindell-audio-input-", 0), 0u) << first;
  EXPECT_EQ(first.extension(), ".pcm");
  // True for a copy the command made itself; the rows of the table test that name a file expect
  // false.
  EXPECT_EQ(sent[0].input["cleanup_input"], true);
  EXPECT_EQ(seen_content, pcm);
  // The answer function deletes nothing, and still the file is gone once the foreground run has
  // ended.
  EXPECT_FALSE(std::filesystem::exists(first));

  CommandRun later = Skill({"audio", "transcribe", "--input-file", "-", "--async"}, {}, "later");
  EXPECT_EQ(later.status, 0);
  sent = handler_->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  const std::filesystem::path kept = sent[0].input.value("audio", "");
  // Each run makes a file of its own, so two transcriptions cannot overwrite each other's input.
  EXPECT_NE(kept, first);
  // The answer said "queued", so the file must outlive the command: the background operation has
  // yet to read it.
  EXPECT_EQ(base::ReadFile(kept).value_or(""), "later");

  // Standard input written with blanks around the dash is a temporary copy too.
  CommandRun stream = Skill({"audio", "transcribe-stream", "--input-file", " - "}, {}, "stream");
  EXPECT_EQ(stream.status, 0);
  sent = handler_->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].input["cleanup_input"], true);
  // The streaming command has no background form, and its input carries no such key.
  EXPECT_FALSE(sent[0].input.contains("async"));
  // The count adds up over three runs: the foreground file is gone, while the one holding "later"
  // and the one from the streaming run remain.
  EXPECT_EQ(TemporaryInputs().size(), 2u);
}

TEST_F(SkillCommandTest, OutputCopiesTheFirstArtifactOrFails) {
  const std::filesystem::path a = home_.path() / ".brindell" / "skill-artifacts" / "a.png";
  const std::filesystem::path b = home_.path() / ".brindell" / "skill-artifacts" / "b.png";
  std::filesystem::create_directories(a.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(a, "first image"));
  ASSERT_TRUE(base::WriteFileAtomic(b, "second image"));
  // Gives three shapes of result: a queued operation, a list of two artifacts, and null for any
  // other operation.
  handler_->Answer([&](const Request& req) {
    if (req.Operation == "image.generate" && req.Input->value("async", false)) {
      return Ok(req, base::OrderedJson{{"operation", {{"id", "op-i"}, {"kind", "image_generate"}, {"status", "queued"}}}});
    }
    if (req.Operation == "image.generate") {
      return Ok(req, base::OrderedJson::array({{{"path", a.string()}, {"mime_type", "image/png"}},
                                               {{"path", b.string()}, {"mime_type", "image/png"}}}));
    }
    return Ok(req, nullptr);
  });
  // Neither "new" nor "new/dir" exists, so the command has to create the directories on the way to
  // its output.
  CommandRun two = Skill({"image", "generate", "--model", "sd", "--prompt", "cat", "--n", "2", "--output", "new/dir/x.png"});
  EXPECT_EQ(two.status, 0) << two.out;
  EXPECT_EQ(base::ReadFile(home_.path() / "new/dir/x.png").value_or(""), "first image");
  // A single entry means that the second artifact was not copied and that no temporary file was
  // left beside the output.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path() / "new/dir"),
                          std::filesystem::directory_iterator()),
            1);
  base::OrderedJson printed = Line(two);
  EXPECT_EQ(printed["result"].size(), 2u);
  // The printed answer keeps the artifact's own path; --output adds a copy and does not rewrite
  // the result.
  EXPECT_EQ(printed["result"][0]["path"], a.string());

  // An output that is the artifact itself, or a link to it, leaves it whole.
  std::filesystem::create_symlink(a, home_.path() / "link.png");
  // Opening the target for writing before the source is read would empty both, since they are one
  // file here. The link shows that comparing path names is not enough to notice this.
  for (const std::string& output : {a.string(), std::string("link.png")}) {
    CommandRun same = Skill({"image", "generate", "--model", "sd", "--prompt", "cat", "--output", output});
    EXPECT_EQ(same.status, 0) << output << ": " << same.out;
    EXPECT_EQ(base::ReadFile(a).value_or(""), "first image") << output;
  }

  // The first answer holds an operation and no file yet; the second holds nothing at all. Both
  // count as having no artifact to copy.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"image", "generate", "--model", "sd", "--prompt", "cat", "--async", "--output", "y.png"},
           {"speech", "synthesize", "--model", "m", "--text", "t", "--output", "y.wav"}}) {
    CommandRun r = Skill(args);
    // The desktop process accepted the request, yet the run fails with the status of a refusal,
    // because the output that was asked for could not be made.
    EXPECT_EQ(r.status, 4) << base::Join(args, " ");
    base::OrderedJson j = Line(r);
    EXPECT_EQ(j["error"]["code"], "output_failed");
    EXPECT_EQ(j["error"]["message"], "response did not contain an artifact");
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "y.png"));
}

TEST_F(SkillCommandTest, FollowedOperationsPollTheirStatusAndEndLikeTheOperation) {
  handler_->Answer([](const Request& req) {
    // Serves both as the operation inside the start answer and as the answer to the status request
    // that follows.
    const base::OrderedJson failed{{"id", "op-9"}, {"kind", "model_start"}, {"status", "failed"}, {"error", "no such model"}};
    if (req.Operation == "models.start") return Ok(req, base::OrderedJson{{"operation", failed}});
    if (req.Operation == "env.runtime_install") {
      return Ok(req, base::OrderedJson{{"operation", {{"id", "op-r"}, {"kind", "runtime_install"}, {"status", "queued"}}}});
    }
    const std::string id = req.Input->value("id", "");
    if (id == "op-9") return Ok(req, failed);
    // This operation fails without an error text, which makes the command put its message together
    // from the kind and the status.
    if (id == "op-r") return Ok(req, base::OrderedJson{{"id", "op-r"}, {"kind", "runtime_install"}, {"status", "failed"}});
    // Any other ID is reported as completed at once, so following it ends after the first status
    // request.
    return Ok(req, base::OrderedJson{{"id", id}, {"kind", "audio_transcribe"}, {"status", "completed"}});
  });
  CommandRun start = Skill({"models", "start", "--model", " qwen ", "--wait"});
  EXPECT_EQ(start.status, 4) << start.out;
  base::OrderedJson j = Line(start);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(j["error"], (base::OrderedJson{{"code", "operation_failed"}, {"message", "no such model"}}));
  // The result is the operation itself as the status request returned it, no longer wrapped in an
  // "operation" member.
  EXPECT_EQ(j["result"]["id"], "op-9");
  std::vector<Sent> sent = handler_->TakeSent();
  // The operation had already failed in the first answer, and its status is still asked for once
  // before the run ends.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].input, (base::OrderedJson{{"model", "qwen"}, {"wait", true}}));
  EXPECT_EQ(sent[1].operation, "operations.status");
  // Both the ID and the kind of the status request are taken from the operation in the first
  // answer.
  EXPECT_EQ(sent[1].input, (base::OrderedJson{{"id", "op-9"}, {"kind", "model_start"}}));

  CommandRun install = Skill({"env", "runtime", "install", "--runtime", "llama.cpp", "--wait"});
  EXPECT_EQ(install.status, 4) << install.out;
  // The kind "runtime_install" is printed with a blank in place of the underscore, followed by the
  // status in quotes.
  EXPECT_EQ(Line(install)["error"]["message"], "runtime install operation ended with status \"failed\"");
  sent = handler_->TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].input, (base::OrderedJson{{"id", "op-r"}, {"kind", "runtime_install"}}));

  CommandRun status = Skill({"audio", "status", "--id", " op-a ", "--wait"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(Line(status)["result"]["status"], "completed");
  sent = handler_->TakeSent();
  // A status command that waits has no separate first request: the poll is the request itself, and
  // "completed" ends it.
  ASSERT_EQ(sent.size(), 1u);
  // The ID loses its blanks. The area fixes no kind, so a waiting run sends it empty, while the
  // table test shows that `audio status` without --wait leaves the key out.
  EXPECT_EQ(sent[0].input, (base::OrderedJson{{"id", "op-a"}, {"kind", ""}}));
}

}  // namespace
}  // namespace brindell::skillcontrol
