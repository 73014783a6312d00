// Repair progress lines: a repair child writes one compact JSON object per
// line ({"message", "data"}) to its standard output and to a log file named on
// its command line; the parent follows that file and judges the run by its
// lines, never by the child's exit status. The VC++ repair, the AI-cache
// environment repair, repair-all and the environment front-end service use it.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::envfix {

// One progress line. Data is an object or null; it is left out when empty.
struct Line {
  std::string Message;
  base::Json Data;
};
void to_json(base::Json& j, const Line& l);

// One destination of progress lines; each call receives one whole line.
using Writer = std::function<base::Status(std::string_view bytes)>;

// Writes l as compact JSON plus "\n" in a single call of w.
base::Status WriteLine(const Writer& w, std::string_view message, const base::Json& data = nullptr);
// WriteLine to every writer in order, results ignored (how the phases report).
void WriteLines(const std::vector<Writer>& writers, std::string_view message, const base::Json& data = nullptr);

// The terminal messages of the VC++ repair: "envfix.failed", "envfix.complete",
// "envfix.rebootRequired", "envfix.alreadySatisfied" (whole, case-sensitive).
bool IsTerminalMessage(std::string_view message);

using TerminalTest = std::function<bool(std::string_view message)>;
using LineCallback = std::function<base::Status(const std::string& message, const base::Json& data)>;

// How the follower learns that the writing child is gone: nullopt while it
// runs, else its exit status text ("exit status 1").
using ChildEnded = std::function<std::optional<std::string>()>;

// Follows the progress file at path from its start, handing every line with a
// non-empty message to on_line in file order, until a terminal line has been
// delivered (success), ctx ends (ctx's error), or opening, reading or on_line
// fails (that error). A missing file is retried every 50 ms; at the end of
// the file the follower waits 80 ms and reads on. Bytes after the last "\n"
// are held until their "\n" arrives. Lines that are no JSON are skipped. The
// file is opened without following a final symbolic link and must be regular.
base::Status TailJSONLUntil(const base::Context& ctx, const std::filesystem::path& path, const TerminalTest& terminal,
                            const LineCallback& on_line);
// As above; when child_ended reports the child gone and the file holds no
// further line, the follow fails with "repair process exited without a
// terminal status (<status>)" instead of waiting for ctx.
base::Status TailJSONLUntil(const base::Context& ctx, const std::filesystem::path& path, const TerminalTest& terminal,
                            const LineCallback& on_line, const ChildEnded& child_ended);
// TailJSONLUntil with IsTerminalMessage.
base::Status TailJSONL(const base::Context& ctx, const std::filesystem::path& path, const LineCallback& on_line);

// The log file a repair command appends to ("--jsonl-log"): opened write-only,
// created with mode 0644 when missing, in append mode, without following a
// final symbolic link; it must be a regular file in a folder that no other
// user can write. Closed when the last copy of the writer goes away.
base::Result<Writer> OpenJSONLLog(const std::filesystem::path& path);

// The writer list of a repair command: standard output, then the log file when
// path is not empty. Errors are those of OpenJSONLLog.
base::Result<std::vector<Writer>> RepairWriters(const Writer& stdout_writer, const std::string& path);

// A writer onto this process's standard output.
Writer StdoutWriter();

// A folder only this user can use (mode 0700), created afresh under parent
// (the system's temporary folder when empty) with the name prefix followed by
// random characters. Progress files and downloaded installers live in one.
base::Result<std::filesystem::path> MakePrivateTempDir(std::string_view prefix,
                                                       const std::filesystem::path& parent = {});

// Creates the empty file dir/<prefix><random><suffix> with mode 0600 (never
// over an existing name) and returns its path.
base::Result<std::filesystem::path> CreateEmptyTempFile(const std::filesystem::path& dir, std::string_view prefix,
                                                        std::string_view suffix);

}  // namespace brindell::envfix
