// The record files of the API's file stores (responses, conversations): their
// modes, and the ".json" entries of a folder that are not folders, in
// file-name order.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/error/error.h"
#include "base/text/text.h"

namespace brindell::api::openai {

// The records are the owner's conversations and answers, kept in the data
// folder: only the owner reads them, and a folder a store makes is the
// owner's alone.
inline constexpr mode_t kRecordFileMode = 0600;
inline constexpr mode_t kRecordFolderMode = 0700;

// nullopt when dir does not exist.
inline base::Result<std::optional<std::vector<std::filesystem::path>>> RecordFiles(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::filesystem::path>>();
    return base::Err("failed to read storage directory: {}", ec.message());
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    if (!base::HasSuffix(entry.path().filename().string(), ".json")) continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return std::optional<std::vector<std::filesystem::path>>(std::move(files));
}

}  // namespace brindell::api::openai
