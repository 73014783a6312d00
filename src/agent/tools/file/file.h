// The file tool set: "list_file", "read_file", "read_multiple_files",
// "search_file", "search_content", "save_file" and "replace_content" over
// one existing root folder. Every path is opened beneath the root's
// descriptor: a path that leaves it or passes through a link (even one that
// stays inside) is refused, and a write replaces a link at its name rather
// than writing through it.
#pragma once

#include "agent/tool/tool.h"
#include "base/error/error.h"

#include <cstddef>
#include <filesystem>
#include <memory>

namespace brindell::agent::tools {

inline constexpr std::string_view kFileToolSetName = "file";

struct FileToolOptions {
  std::size_t max_read_bytes = 1u << 20;  // per file read
  std::size_t max_results = 1000;         // entries of one listing or search
  std::size_t max_line_bytes = 16u << 10;  // longer lines are skipped by search_content, and reported
};

// The tool set rooted at root; refused when root is not an existing folder.
base::Result<std::shared_ptr<tool::ToolSet>> NewFileToolSet(const std::filesystem::path& root,
                                                            FileToolOptions options = {});

}  // namespace brindell::agent::tools
