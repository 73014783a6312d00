// Helpers of the skill runtime manager's tests: stand-in programs written
// into temporary folders and a download-source selector with set answers.
#pragma once

#include "base/file.h"
#include "service/work/skill_runtime.h"

#include <filesystem>
#include <string>
#include <utility>

namespace brindell::service::work::testutil {

// Writes an sh script at path (parents made) that its owner may run.
inline void WriteProgram(const std::filesystem::path& path, const std::string& body) {
  (void)base::MakeDirs(path.parent_path(), 0755);
  (void)base::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755);
}

// A uv stand-in: "--version" prints "uv <version>", anything else writes
// UV_PYTHON and the arguments, one a line, to record.
inline void WriteFakeUv(const std::filesystem::path& path, const std::filesystem::path& record,
                        const std::string& version = "0.8.13") {
  WriteProgram(path, "if [ \"$1\" = --version ]; then echo \"uv " + version + " (0000000 2025-08-21)\"; exit 0; fi\n"
                     "printf '%s\\n' \"UV_PYTHON=$UV_PYTHON\" \"$@\" > '" + record.string() + "'");
}

class FakeSelector : public workDownloadSourceSelector {
 public:
  explicit FakeSelector(std::string selected) : selected_(std::move(selected)) {}
  std::string Select(const base::Context&) override { return selected_; }

 private:
  std::string selected_;
};

class FakeCachedSelector : public FakeSelector, public cachedWorkDownloadSourceSelector {
 public:
  FakeCachedSelector(std::string selected, std::string cached) : FakeSelector(std::move(selected)), cached_(std::move(cached)) {}
  std::string CachedSource() const override { return cached_; }

 private:
  std::string cached_;
};

}  // namespace brindell::service::work::testutil
