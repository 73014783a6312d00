// Helpers of the gateway tests: a fake "whisper" program on PATH, clips it
// reads back as their own transcript, and a loopback-friendly downloader.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "service/work/gateway/fetch.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace brindell::service::work::gateway::testutil {

// A "whisper" that writes its input file, as text, to audio.txt in --output_dir.
inline void WriteFakeWhisper(const std::filesystem::path& dir) {
  const auto exe = dir / "whisper";
  std::ofstream(exe) << "#!/bin/sh\n"
                        "in=\"$1\"; shift\n"
                        "while [ $# -gt 0 ]; do\n"
                        "  case \"$1\" in --output_dir) out=\"$2\"; shift;; esac\n"
                        "  shift\n"
                        "done\n"
                        "cat \"$in\" > \"$out/audio.txt\"\n";
  ::chmod(exe.c_str(), 0755);
}

// A clip whose fake transcript is words: the words padded with blanks past the size floor.
inline std::string Clip(const std::string& words) { return words + std::string(1100, ' '); }

// A downloader that may reach the test's loopback fakes.
inline std::shared_ptr<partFetcher> LoopbackFetcher() {
  return std::make_shared<urlPartFetcher>(partURLPolicy{.allowPrivate = true});
}

}  // namespace brindell::service::work::gateway::testutil
