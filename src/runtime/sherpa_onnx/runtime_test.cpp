// SherpaOnnxRuntime's lifecycle: registration, the streaming server over the
// engine fake, stop, health, the package's tools and its archives.
#include "runtime/sherpa_onnx/runtime.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>

#include "base/crypto.h"
#include "downloader/downloader.h"
#include "platform/process/process_util.h"
#include "runtime/sherpa_onnx/test_util.h"
#include "testing/http/fake_server.h"
#include "zip/test_util.h"

namespace brindell::runtime::sherpa_onnx {
namespace {

using ::testing::HasSubstr;
using testkit::Eventually;
using zip::testutil::ZipItem;

using SherpaRuntimeTest = SherpaFixture;

// Offline recognition and speech models get a record but no process: the start stores port, engine
// and status, and health passes with no listener behind the port. The rest of the test relies on
// that record surviving a repeated start and going away on a stop.
TEST_F(SherpaRuntimeTest, SpeechAndOfflineModelsAreOnlyRegistered) {
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("para", port));
  ASSERT_TRUE(StartNamed("speech", testkit::FreeLoopbackPort()));
  // ServerStarts gives an empty list both when the record file does not exist and when it holds no
  // start event, so this holds although no server ever ran.
  EXPECT_TRUE(ServerStarts().empty());
  auto rec = rt_->ModelRecord("para");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RunStatus, "running");
  EXPECT_EQ(rec->Port, port);
  EXPECT_EQ(rec->InferenceEngine, "sherpa-onnx");
  EXPECT_EQ(rt_->Status(), "running");
  // Nothing listens on the port, and nothing has to.
  EXPECT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(rt_->ModelRecord("para")->RunStatus, "running");

  // A second start keeps the first one's port and time.
  ASSERT_TRUE(StartNamed("para", testkit::FreeLoopbackPort()));
  EXPECT_EQ(rt_->ModelRecord("para")->Port, port);
  EXPECT_EQ(rt_->ModelRecord("para")->StartTime, rec->StartTime);

  auto listed = rt_->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(listed);
  // Indexing a name that was not listed yields an empty string, so a model missing from the list
  // fails these comparisons too. The list covers models that were not started, here stream.
  std::map<std::string, std::string> seen;
  for (const auto& m : *listed) seen[m.Name] = m.RuntimeInfo.RunStatus;
  EXPECT_EQ(seen["para"], "running");
  EXPECT_EQ(seen["stream"], "stopped");

  // An unknown name is a successful no-op that leaves the other records alone. An empty name
  // stands for all models, so the next call drops both para and speech and the runtime's status
  // falls back to stopped.
  ASSERT_TRUE(rt_->StopModel(base::Context(), "unknown"));
  EXPECT_TRUE(rt_->ModelRecord("para"));
  ASSERT_TRUE(rt_->StopModel(base::Context(), ""));
  EXPECT_FALSE(rt_->ModelRecord("para"));
  EXPECT_FALSE(rt_->ModelRecord("speech"));
  EXPECT_EQ(rt_->Status(), "stopped");
}

// Breaks one precondition of a start at a time and expects a separate code for each. The broken
// starts of stream must leave neither a record nor a server process.
TEST_F(SherpaRuntimeTest, StartChecksComeInOrderAndLaunchNothing) {
  // Renamed rather than deleted, so that the same tree can be put back for the second half of the
  // test.
  fs::rename(install_, dir_ / "aside");
  Build(/*installed=*/false);
  auto st = StartNamed("para", 1);
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "RUNTIME_NOT_INSTALLED");

  fs::rename(dir_ / "aside", install_);
  // A new runtime is needed over the restored folder, because the first one was built from a
  // manifest that lists no versions.
  Build();
  struct {
    std::string name;
    std::function<void(ModelInfo&)> change;
    std::string code;
  } cases[] = {
      {"model folder", [&](ModelInfo& m) { m.InstallPath = (dir_ / "nowhere").string(); }, "MODEL_PATH_MISSING"},
      {"bad parameters", [](ModelInfo& m) { m.Parameters["sherpa_task"] = "vad"; }, "INVALID_OPTIONS"},
      {"wrong type", [](ModelInfo& m) { m.Type = "tts"; }, "INVALID_OPTIONS"},
      {"missing file", [](ModelInfo& m) { m.Parameters["sherpa_files"]["joiner"] = "s/none.onnx"; },
       "MODEL_FILE_MISSING"},
  };
  // The cases use stream because it is the model whose start launches a server, which gives the
  // empty ServerStarts check below its meaning. Each turn takes a fresh Model, so one case's
  // change does not reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelInfo m = Model("stream");
    c.change(m);
    st = rt_->StartModel(base::Context(), m, testkit::FreeLoopbackPort(), Json::object());
    ASSERT_TRUE(StartErr(st));
    EXPECT_EQ(StartErr(st)->Code, c.code);
    EXPECT_FALSE(rt_->ModelRecord("stream"));
  }
  EXPECT_TRUE(ServerStarts().empty());

  // A speech model without its phoneme data but with a lexicon starts.
  fs::remove_all(dir_ / "models" / "speech" / "v" / "espeak-ng-data");
  // The speech parameters still name the removed folder as vits-data-dir, and without a lexicon
  // that counts as a missing model file. Port 1 will do, since a speech model opens no listener.
  st = StartNamed("speech", 1);
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "MODEL_FILE_MISSING");
  ModelInfo lexicon = Model("speech");
  // The tokens file serves as the lexicon because it exists on disk. vits-data-dir still names the
  // removed folder, so it is the added key alone that turns the failure into a start.
  lexicon.Parameters["sherpa_files"]["vits-lexicon"] = "v/tokens.txt";
  EXPECT_TRUE(rt_->StartModel(base::Context(), lexicon, 1, Json::object()));

  // The runtime was built while the folder was there and still counts the package as installed,
  // hence RUNTIME_PATH_MISSING here and not the RUNTIME_NOT_INSTALLED of the first case.
  fs::remove_all(install_);
  st = StartNamed("para", 1);
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "RUNTIME_PATH_MISSING");
}

// Follows one server through its life: the exact launch, a healthy state, a death the runtime did
// not cause, and a stop that clears the error.
TEST_F(SherpaRuntimeTest, AStreamingModelRunsItsServerUntilItDies) {
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("stream", port));
  auto starts = ServerStarts();
  ASSERT_EQ(starts.size(), 1u);
  const std::string s = (dir_ / "models" / "stream" / "s").string() + "/";
  // The argument list is compared whole, so order counts: the port, then the model files by key,
  // then the options by key. Relative sherpa_files are joined to the model's folder, --sample-rate
  // comes from sample_rate, and --provider=cpu appears although stream's parameters name no
  // provider.
  EXPECT_EQ(starts[0]["args"],
            Json({"--port=" + std::to_string(port), "--decoder=" + s + "decoder.onnx",
                  "--encoder=" + s + "encoder.onnx", "--joiner=" + s + "joiner.onnx", "--tokens=" + s + "tokens.txt",
                  "--num-threads=2", "--provider=cpu", "--sample-rate=16000"}));
  EXPECT_EQ(starts[0]["cwd"], bin_.string());
  // The folder must follow the equals sign directly and have a separator after it, so it leads the
  // search list and other entries come behind it.
  EXPECT_THAT(starts[0]["env"].get<std::vector<std::string>>(),
              ::testing::Contains(HasSubstr("PATH=" + bin_.string() + ":")));
  EXPECT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(Servers().size(), 1u);

  // Killed from outside and not through StopModel, so the runtime has to find out by itself that
  // the process is gone.
  for (pid_t pid : Servers()) platform::KillProcessTree(pid);
  std::string failure;
  // The exit is noticed some time after the kill, hence the polling. failure keeps the latest
  // message for the output of a failed test. CheckHealth puts the model's name before the reason,
  // while the record below holds the bare reason.
  EXPECT_TRUE(Eventually([&] {
    auto st = rt_->CheckHealth();
    failure = st ? "" : st.error().message();
    return failure == "stream: sherpa-onnx process exited";
  })) << failure;
  EXPECT_EQ(rt_->Status(), "error");
  EXPECT_EQ(rt_->ModelRecord("stream")->HealthError, "sherpa-onnx process exited");

  // Stopping a model whose server is already dead succeeds and also lifts the runtime out of its
  // error status.
  ASSERT_TRUE(rt_->StopModel(base::Context(), "stream"));
  EXPECT_EQ(rt_->Status(), "stopped");
}

// Takes a streaming start through an early exit, a time-out, a cancellation and a missing
// executable. The server record grows through the whole test, so the counts further down include
// the earlier launches.
TEST_F(SherpaRuntimeTest, AFailedStreamingStartLeavesNoServer) {
  Build();
  // An exit before the port opens.
  ServerScript({{"console", {{{"stream", "stderr"}, {"text", std::string(9000, 'x') + " bad model"}}}},
                {"exit", {{"after_ms", 100}, {"code", 2}}},
                {"load_delay_ms", 60000}});
  // The port would open after a minute, so the exit after 100 ms comes first. The start must
  // report it as an exit and not wait for the 10 s ready limit to end in a time-out.
  auto st = StartNamed("stream", testkit::FreeLoopbackPort());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "PROCESS_EXITED");
  // The server writes 9000 filler characters and then 10 more, 9010 in all, against a limit of
  // 8000. Finding the last words shows that the log is cut at its beginning and its end is kept.
  std::string tail = StartErr(st)->Detail.value("recent_log_tail", "");
  EXPECT_LE(tail.size(), 8000u);
  EXPECT_THAT(tail, HasSubstr("bad model"));

  // A port that never opens.
  ServerScript({{"load_delay_ms", 60000}});
  SherpaOnnxTimings t;
  // Half a second against a load delay of a minute makes the time-out certain and keeps the test
  // quick.
  t.ready_limit = 500ms;
  t.ready_step = 100ms;
  rt_->SetTimings(t);
  st = StartNamed("stream", testkit::FreeLoopbackPort());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "STARTUP_TIMEOUT");

  // A start cancelled once its server runs (a fixed time-out could end
  // before a slow machine has even started the server).
  t.ready_limit = 10s;
  rt_->SetTimings(t);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // StartModel blocks until the server is ready or the start fails, so it runs on another thread
  // while this one cancels. c is the task's own copy of the context.
  auto cancelled = std::async(std::launch::async, [&, c = ctx] {
    return rt_->StartModel(c, Model("stream"), testkit::FreeLoopbackPort(), Json::object());
  });
  // Three launches are the early exit, the time-out and this one. The result is kept and asserted
  // later: leaving the test here would block in the future's destructor until the uncancelled
  // start ended.
  const bool started = Eventually([&] { return ServerStarts().size() == 3; });
  cancel();
  st = cancelled.get();
  ASSERT_TRUE(started) << ServerStarts().size() << " starts; the start ended with: "
                       << (st ? std::string("success") : st.error().message());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "CONTEXT_CANCELED");

  // The count is still three after the cancellation, so none of the failed starts launched its
  // server a second time.
  EXPECT_EQ(ServerStarts().size(), 3u);
  // A killed process may take a moment to disappear, so the check polls instead of looking once.
  EXPECT_TRUE(Eventually([&] { return Servers().empty(); }));
  EXPECT_FALSE(rt_->ModelRecord("stream"));

  // The package folder itself stays, which is why the code names the executable and not the
  // runtime's path.
  fs::remove(server_);
  st = StartNamed("stream", testkit::FreeLoopbackPort());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "EXECUTABLE_MISSING");
}

TEST_F(SherpaRuntimeTest, TwoStartsOfAStreamingModelLaunchOneServer) {
  // The delay holds the port closed for 300 ms, which gives the second start time to arrive while
  // the first is still waiting for its server.
  ServerScript({{"load_delay_ms", 300}});
  Build();
  int port = testkit::FreeLoopbackPort();
  auto first = std::async(std::launch::async, [&] { return StartNamed("stream", port); });
  auto second = std::async(std::launch::async, [&] { return StartNamed("stream", port); });
  // Both callers must get success, whichever of them launched the server. The record shows one
  // launch, and the process list shows that one server is alive.
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(ServerStarts().size(), 1u);
  EXPECT_EQ(Servers().size(), 1u);
}

// Three files match the name: this one under a, the fixture's own under sherpa-onnx-v1, and one
// under z. The expected answer is the one whose path sorts first, although its case differs and z
// holds a shallower match. The two added files have no execute bit, so the name alone decides.
TEST_F(SherpaRuntimeTest, ToolsAreFoundByNameIgnoringCase) {
  Build();
  fs::create_directories(install_ / "a" / "deep");
  std::ofstream(install_ / "a" / "deep" / "SHERPA-ONNX-OFFLINE") << "x";
  fs::create_directories(install_ / "z");
  std::ofstream(install_ / "z" / "sherpa-onnx-offline") << "x";
  auto found = rt_->findExecutable(kOfflineASRTool);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (install_ / "a" / "deep" / "SHERPA-ONNX-OFFLINE").string());
  auto none = rt_->findExecutable("nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing not found under " + install_.string());
}

// What the speech tool leaves at its output is read only as a regular file
// within the audio bound: an output swapped for an endless device or grown
// past the bound fails at once instead of filling memory.
TEST_F(SherpaRuntimeTest, TheSpeechToolsOutputIsReadWithinTheBound) {
  Build();
  const int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("speech", port));
  struct Case {
    std::string does;  // shell text run on the output path "$out"
    std::string error;
  } cases[] = {
      {"ln -sf /dev/zero \"$out\"", "is not a regular file"},
      {"truncate -s 300M \"$out\"", "is larger than"},
      {"printf RIFF > \"$out\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.does);
    // The loop takes the output path from the --output-filename argument and puts it in out, on
    // which the case's command then acts. The link case replaces the output with an endless
    // device; truncate makes a sparse file, so 300 MiB take hardly any disk space.
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --output-filename=*) out=\"${a#--output-filename=}\";; "
                               "esac; done\n" + c.does + "\n";
    // The tool is launched anew for each Synthesize call, so replacing the file between turns is
    // enough and the runtime need not be rebuilt.
    ASSERT_TRUE(base::WriteFileAtomic(bin_ / std::string(kTTSTool), script, 0700));
    auto spoken = rt_->Synthesize(base::Context(), port, TTSParams{.Model = "speech", .Text = "hello"});
    if (c.error.empty()) {
      ASSERT_TRUE(spoken) << spoken.error().message();
      // The content is passed on without being parsed as audio: the four bytes RIFF come back as
      // UklGRg== behind the data URL prefix.
      EXPECT_EQ(spoken->AudioURL, "data:audio/wav;base64," + base::Base64Encode("RIFF"));
    } else {
      ASSERT_FALSE(spoken);
      EXPECT_THAT(spoken.error().message(), HasSubstr(c.error));
    }
  }
}

class SherpaArchiveTest : public SherpaFixture {
 protected:
  fs::path Write(const std::string& name, const std::vector<ZipItem>& items) {
    fs::path p = dir_ / name;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // has to return the path.
    EXPECT_TRUE(base::WriteFileAtomic(p, zip::testutil::MakeTarBz2(items)));
    return p;
  }
};

TEST_F(SherpaArchiveTest, PackagesAreUnpackedUnderTheArchiveRules) {
  Build();
  fs::path out = dir_ / "out";
  fs::create_directories(out);
  // The upper-case ending is accepted for a runtime package. The entries carry a setuid bit with
  // write permission for everyone, and a relative link that stays inside the package.
  auto archive = Write("out/pkg.TAR.BZ2", {{"pkg/bin/tool", "#!", false, 04777},
                                           {"pkg/lib/libx.so.1", "elf"},
                                           {"pkg/lib/libx.so", "libx.so.1", false, 0777, true}});
  std::vector<InstallState> states;
  auto handled = rt_->AfterDownload(base::Context(), archive.string(), [&](InstallState s) { states.push_back(s); });
  ASSERT_TRUE(handled) << handled.error().message();
  // True means that the archive was dealt with here. It is unpacked into the folder that holds it
  // and then deleted.
  EXPECT_TRUE(*handled);
  EXPECT_FALSE(fs::exists(archive));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Stage, "extracting");
  EXPECT_EQ(states[0].Message, "解压 sherpa-onnx 运行时");
  struct stat st {};
  ASSERT_EQ(::stat((out / "pkg/bin/tool").c_str(), &st), 0);
  // Mode 04777 comes out as 0755: the setuid bit and the write bits of group and others are
  // dropped, while the execute bits stay.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(fs::read_symlink(out / "pkg/lib/libx.so"), "libx.so.1");

  // Other files are the base's to unzip.
  auto zip = dir_ / "pkg.zip";
  std::ofstream(zip) << "PK";
  auto other = rt_->AfterDownload(base::Context(), zip.string(), nullptr);
  ASSERT_TRUE(other);
  // False is not a failure; it says that the file was not handled here. The two bytes in it are no
  // complete zip, so the success also shows that it was not opened as one.
  EXPECT_FALSE(*other);
}

TEST_F(SherpaArchiveTest, EntriesThatLeaveTheFolderAreRefused) {
  struct {
    std::string name;
    ZipItem item;
  } cases[] = {
      {"climbs out", {"../x", "evil"}},
      {"absolute", {"/etc/x", "evil"}},
      {"link out", {"lnk", "../../outside", false, 0777, true}},
      {"absolute link", {"lnk", "/etc/passwd", false, 0777, true}},
      {"hard link", {"hard", "first.txt", false, 0644, false, true}},
  };
  // The hard link's target lies inside the folder and it is refused all the same, whereas a
  // symbolic link is judged by where it leads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dest = dir_ / "dest";
    // Without this, first.txt from the previous case would satisfy the check even if nothing had
    // been extracted.
    fs::remove_all(dest);
    // The bad entry sits between two good ones to show where extraction stops: what came before it
    // stays on disk, and what follows is not reached.
    auto archive = Write("m.tar.bz2", {{"first.txt", "kept"}, c.item, {"after.txt", "never"}});
    auto st = extractTarBz2(base::Context(), archive.string(), dest.string());
    ASSERT_FALSE(st);
    EXPECT_TRUE(fs::exists(dest / "first.txt"));
    EXPECT_FALSE(fs::exists(dest / "after.txt"));
    // From dest, ../x would land here.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
  }
  // A cancelled extraction stops before the next entry.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call, so not even the first entry may be written.
  cancel();
  auto archive = Write("m.tar.bz2", {{"a.txt", "a"}});
  EXPECT_FALSE(extractTarBz2(ctx, archive.string(), (dir_ / "cancelled").string()));
  EXPECT_FALSE(fs::exists(dir_ / "cancelled" / "a.txt"));
}

// Builds its own runtime instead of calling Build, because the model must really be downloaded
// from the fake server before its archive can be unpacked.
TEST_F(SherpaArchiveTest, AnInstalledModelHasItsArchivesUnpacked) {
  testkit::FakeServer server;
  const std::string model = zip::testutil::MakeTarBz2({{"v/model.onnx", "onnx"}, {"v/tokens.txt", "tok"}});
  const std::string other = zip::testutil::MakeTarBz2({{"other.txt", "x"}});
  server.ServeBytes("/m.tar.bz2", "m.tar.bz2", model);
  server.ServeBytes("/o.tar.bz2", "o.tar.bz2", other);
  // The manifest gives the second archive an upper-case name although its URL ends in lower case.
  // The name decides both the file on disk and whether it is unpacked.
  auto m = testutil::HostModel(
      "piper",
      {{"model_scope",
        {testutil::File("m.tar.bz2", static_cast<std::int64_t>(model.size()), server.URL("/m.tar.bz2")),
         testutil::File("OTHER.TAR.BZ2", static_cast<std::int64_t>(other.size()), server.URL("/o.tar.bz2"))}}});
  m.type = "tts";
  downloader::Options opts;
  opts.CacheDir = (dir_ / "dlcache").string();
  // With no retries a failed download ends the install at once.
  opts.MaxRetries = 0;
  auto args = testutil::Args((dir_ / "runtimes").string(), testutil::HostManifest("sherpa-onnx", {}), "sherpa-onnx");
  args.model_manifests = {m};
  args.storage.ModelsDir = (dir_ / "models").string();
  args.deps.downloader = std::make_shared<downloader::HTTPDownloader>(opts);
  auto created = CreateInitializedRuntime(std::move(args), SherpaOnnxRuntimeBuilder());
  ASSERT_TRUE(created);
  auto rt = std::dynamic_pointer_cast<SherpaOnnxRuntime>(*created);
  ASSERT_TRUE(rt->InstallModel(base::Context(), m, nullptr));
  auto folder = rt->GetModelDestDir(m);
  ASSERT_TRUE(folder);
  const fs::path dir(*folder);
  EXPECT_EQ(*base::ReadFile(dir / "v" / "model.onnx"), "onnx");
  // A model archive is deleted once its contents are in place.
  EXPECT_FALSE(fs::exists(dir / "m.tar.bz2"));
  // Only the exact ending is a model archive.
  EXPECT_TRUE(fs::exists(dir / "OTHER.TAR.BZ2"));
  EXPECT_FALSE(fs::exists(dir / "other.txt"));
}

// Peak resident memory of this process so far, in KiB.
long PeakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_F(SherpaArchiveTest, ALargeArchiveIsStreamedInBoundedMemory) {
  // 300 shifted left by 20 is 314572800 bytes, or 300 MiB; the 64-bit type is kept from the
  // constant to the file size comparison.
  constexpr std::int64_t kSize = std::int64_t{300} << 20;
  fs::path archive = dir_ / "big.tar.bz2";
  {
    // Written piece by piece, so that making it needs no memory either.
    ::archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_bzip2(a);
    ASSERT_EQ(archive_write_open_filename(a, archive.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "model/big.onnx");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A tar header comes before the data and states its length, so the size must be set before the
    // header is written.
    archive_entry_set_size(e, kSize);
    archive_write_header(a, e);
    archive_entry_free(e);
    std::string chunk(1 << 20, '\0');
    // 300 rounds of 1 MiB each. Zeros compress to very little, so the archive on disk stays small
    // although its entry is large.
    for (std::int64_t done = 0; done < kSize; done += chunk.size()) archive_write_data(a, chunk.data(), chunk.size());
    archive_write_close(a);
    archive_write_free(a);
  }
  // Read after the archive has been made, so that the compressor's memory is already part of the
  // peak and is not counted against the extraction.
  const long before = PeakKiB();
  ASSERT_TRUE(extractTarBz2(base::Context(), archive.string(), (dir_ / "big").string()));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir_ / "big" / "model" / "big.onnx")), kSize);
  // The limit is 65536 KiB, or 64 MiB, about a fifth of the entry, so holding the whole entry in
  // memory would go past it.
  EXPECT_LT(PeakKiB() - before, 64 * 1024);
}

}  // namespace
}  // namespace brindell::runtime::sherpa_onnx
