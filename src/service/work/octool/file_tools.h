// The work agent's two reading tools: read_document gives the text of a PDF,
// DOCX or plain-text file, read_spreadsheet rows of a CSV or XLSX file. Both
// find their file from a path, a host reference, the name of a recent chat
// upload or, without a path, the conversation's latest upload, and refuse a
// shell start-up or credential file as the command policy does, the file's
// links followed, and whatever the command sandbox hides (sandbox_open.h).
// Files are opened read-only for the call only.
#pragma once

#include "agent/tool/tool.h"
#include "base/error/error.h"
#include "base/text/json.h"
#include "service/work/octool/exec/request.h"
#include "service/work/octool/exec/sandbox.h"
#include "service/work/uploads/uploads.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::work::octool {

inline constexpr std::int64_t kDocumentDefaultMaxChars = 6000;
inline constexpr std::int64_t kSpreadsheetDefaultMaxChars = 4000;
// The most characters either tool returns, whatever "max_chars" asks: a
// text file is read only up to four bytes a character of it.
inline constexpr std::int64_t kToolMaxChars = 1 << 20;
// The rows read_spreadsheet returns when no row arguments are given.
inline constexpr std::int64_t kSpreadsheetDefaultRows = 20;

class readDocumentTool : public agent::tool::CallableTool {
 public:
  // uploads may be null: only explicit paths are read then. Files are read
  // as commands in sandbox see them with workspace writable (no sandbox: the
  // view of one without private folders).
  explicit readDocumentTool(std::shared_ptr<const uploads::Store> uploads,
                            std::shared_ptr<const commandSandbox> sandbox = nullptr, std::string workspace = "")
      : uploads_(std::move(uploads)), sandbox_(std::move(sandbox)), workspace_(std::move(workspace)) {}
  agent::tool::ToolDeclaration Declaration() const override;
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override;

 private:
  std::shared_ptr<const uploads::Store> uploads_;
  std::shared_ptr<const commandSandbox> sandbox_;
  std::string workspace_;
};

class readSpreadsheetTool : public agent::tool::CallableTool {
 public:
  explicit readSpreadsheetTool(std::shared_ptr<const uploads::Store> uploads,
                               std::shared_ptr<const commandSandbox> sandbox = nullptr, std::string workspace = "")
      : uploads_(std::move(uploads)), sandbox_(std::move(sandbox)), workspace_(std::move(workspace)) {}
  agent::tool::ToolDeclaration Declaration() const override;
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override;

 private:
  std::shared_ptr<const uploads::Store> uploads_;
  std::shared_ptr<const commandSandbox> sandbox_;
  std::string workspace_;
};

// The first limit characters of text (each invalid byte one character, and
// a U+FFFD in the result) and whether any were cut.
std::pair<std::string, bool> cutToCharLimit(std::string_view text, std::int64_t limit);

// The 1-based first and last row chosen of n > 0 rows by the three row
// arguments (0 when absent).
base::Result<std::pair<std::int64_t, std::int64_t>> selectSpreadsheetRows(std::int64_t n, std::int64_t row,
                                                                           std::int64_t start, std::int64_t end);

}  // namespace brindell::service::work::octool
