// The file tool set: "list_file", "read_file", "read_multiple_files",
// "search_file", "search_content", "save_file" and "replace_content" over
// one existing root folder. Every path is opened beneath the root's
// descriptor: a path that leaves it or passes through a link (even one that
// stays inside) is refused, and a write replaces a link at its name rather
// than writing through it. The program that offers the tools may limit them
// further below the root (FileAccessPolicy): what it hides is refused and
// left out of listings and searches, and it says where writes may land.
#pragma once

#include "agent/tool/tool.h"
#include "base/error/error.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::agent::tools {

inline constexpr std::string_view kFileToolSetName = "file";

// What one call of a file tool may reach below the root, decided on real
// paths (absolute, no links: what the root's descriptor led to) and on the
// descriptors actually opened. given is the path as the model wrote it and
// tool the tool's name, for the errors.
class FileAccessView {
 public:
  virtual ~FileAccessView() = default;
  // Whether real is out of reach, whether or not anything lies there: it is
  // refused before it is opened and left out of listings and searches.
  virtual bool Hides(const std::string& real) const = 0;
  // The refusal of a path real that Hides.
  virtual base::Error Hidden(const std::string& real, std::string_view given, std::string_view tool) const = 0;
  // Whether the regular file opened as fd, whose descriptor names real, may be read.
  virtual base::Status MayRead(int fd, const std::string& real, std::string_view given,
                               std::string_view tool) const = 0;
  // Whether a file may be made or replaced at real.
  virtual base::Status MayWrite(const std::string& real, std::string_view given, std::string_view tool) const = 0;
};

class FileAccessPolicy {
 public:
  virtual ~FileAccessPolicy() = default;
  // The view one call decides by; a listing or search takes one for all its entries.
  virtual std::unique_ptr<const FileAccessView> View() const = 0;
  // A sentence for the writing tools' descriptions: where they may write.
  virtual std::string WriteNote() const = 0;
};

struct FileToolOptions {
  std::size_t max_read_bytes = 1u << 20;  // per file read
  std::size_t max_results = 1000;         // entries of one listing or search
  std::size_t max_line_bytes = 16u << 10;  // longer lines are skipped by search_content, and reported
  // None: the root alone bounds the tools.
  std::shared_ptr<const FileAccessPolicy> access;
};

// The tool set rooted at root; refused when root is not an existing folder.
base::Result<std::shared_ptr<tool::ToolSet>> NewFileToolSet(const std::filesystem::path& root,
                                                            FileToolOptions options = {});

}  // namespace brindell::agent::tools
