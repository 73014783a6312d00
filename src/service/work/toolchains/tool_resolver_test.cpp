// ResolveTool over a data folder and a workspace laid out by each test.
#include "service/work/toolchains/tool_resolver.h"

#include "base/file.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p, mode_t mode = 0755) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, "#!/bin/sh\n", mode));
}

// PATH set to one folder for the test's lifetime.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

struct Layout {
  testkit::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path runtimes = data / "work-store" / "toolchains" / "runtimes";
  fs::path bin = dir.path() / "bin";  // the search path
  ScopedPath path{bin.string()};
  Layout() { fs::create_directories(bin); }
};

std::string Resolve(const Layout& l, std::string_view name, const config::WorkConfig& work = {}) {
  auto r = ResolveTool(l.data.string(), name, work);
  return r ? *r : "error: " + r.error().message();
}

TEST(ResolveTool, TheHighestVersionedToolchainWins) {
  Layout l;
  Touch(l.runtimes / "ffmpeg" / "ffmpeg");  // directly in the kind folder: ignored
  Touch(l.runtimes / "ffmpeg" / "1.2.0" / "ffmpeg.exe");
  Touch(l.runtimes / "ffmpeg" / "1.10.0-rc.1" / "bin" / "ffmpeg");
  Touch(l.runtimes / "ffmpeg" / "1.10.0" / "bin" / "FFmpeg.EXE");
  Touch(l.runtimes / "ffmpeg" / "v1.9" / "ffmpeg");
  Touch(l.runtimes / "ffmpeg" / "latest" / "ffmpeg");  // not a version
  Touch(l.runtimes / "ffmpeg" / "2.0.0" / "ffmpeg-static");  // another name
  EXPECT_EQ(Resolve(l, " ffmpeg "), (l.runtimes / "ffmpeg" / "1.10.0" / "bin" / "FFmpeg.EXE").string());

  // ffprobe lives in the ffmpeg folder.
  Touch(l.runtimes / "ffmpeg" / "1.2.0" / "ffprobe");
  EXPECT_EQ(Resolve(l, "ffprobe"), (l.runtimes / "ffmpeg" / "1.2.0" / "ffprobe").string());
  EXPECT_EQ(Resolve(l, "FFPROBE"), (l.runtimes / "ffmpeg" / "1.2.0" / "ffprobe").string());
}

TEST(ResolveTool, PlacesAreSearchedInOrderUntilPATH) {
  Layout l;
  const fs::path root = l.dir.path() / "workspace";
  config::WorkConfig work;
  work.WorkspaceRoot = "  " + root.string() + " ";
  // The state folder in the work store folder. The one an earlier build kept
  // in the workspace is never searched: a command may have written it.
  const fs::path state = l.data / "work-store" / "state";
  const fs::path legacy = root / ".state";
  const fs::path in_toolchain = l.runtimes / "sox" / "14.4.2" / "sox";
  const fs::path managed = state / "toolchain" / "python" / "bin" / "sox";
  const fs::path in_tools = state / "tools" / "audio" / "a" / "SOX.exe";
  const fs::path later_in_tools = state / "tools" / "audio" / "b" / "sox";
  const fs::path on_path = l.bin / "sox";
  const fs::path expected[] = {in_toolchain, managed, in_tools, later_in_tools, on_path};
  for (const fs::path& p : expected) Touch(p);
  Touch(legacy / "toolchain" / "python" / "bin" / "sox.cmd");
  Touch(legacy / "tools" / "audio" / "a" / "SOX.exe");
  Touch(l.data / "work" / ".state" / "tools" / "audio" / "a" / "sox");
  // A folder of the tool's name in the managed folder is not a tool.
  fs::create_directories(state / "toolchain" / "python" / "bin" / "sox.exe");

  for (const fs::path& want : expected) {
    EXPECT_EQ(Resolve(l, "sox", work), want.string());
    fs::remove(want);
  }
  EXPECT_EQ(Resolve(l, "sox", work), "error: sox is not installed in the Work audio toolchain or PATH");
}

TEST(ResolveTool, TheStateFolderIsInTheWorkStoreFolder) {
  Layout l;
  const fs::path managed = l.data / "work-store" / "state" / "toolchain" / "python" / "bin" / "lame.exe";
  Touch(managed);
  EXPECT_EQ(Resolve(l, "lame"), managed.string());
  const fs::path in_tools = l.data / "work-store" / "state" / "tools" / "audio" / "x" / "opusenc";
  Touch(in_tools);
  EXPECT_EQ(Resolve(l, "opusenc"), in_tools.string());
}

TEST(ResolveTool, ABlankNameOrAMissingToolFails) {
  Layout l;
  EXPECT_EQ(Resolve(l, "  "), "error: tool name is required");
  EXPECT_EQ(Resolve(l, " nothing-here "), "error: nothing-here is not installed in the Work audio toolchain or PATH");
}

}  // namespace
}  // namespace brindell::service::work
