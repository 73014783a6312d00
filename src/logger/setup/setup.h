// Where the program's log output goes: the set-up of the process logger for
// the desktop application ("Brindell.log") and for the separate commands
// ("envfix.log", "ota.log"), the request-payload log, the per-runtime loggers
// and the search-audit file. The settings come from the log section of the
// configuration; the build mode (config::BuildMode, compared exactly) decides
// whether the console is written: "prod" selects release logging, "dev" adds
// source positions to text records, anything else is a development build
// without them.
// Every set-up installs the search-audit mirror in the logger core.
#pragma once

#include "logger/handler.h"
#include "logger/logger.h"
#include "logger/rotating.h"
#include "logger/writer.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::config {
struct LogConfig;
}

namespace brindell::logger {

inline constexpr std::string_view kDesktopLogFile = "Brindell.log";
inline constexpr std::string_view kPayloadLogFile = "api-payload.log";
inline constexpr std::string_view kSearchAuditLogFile = "gorsel-search.log";
// Messages holding this marker are copied to the search-audit file.
inline constexpr std::string_view kSearchAuditMarker = "[GORSEL_SEARCH]";

// The record handler for out: the section's level (info when absent or
// unknown), JSON when format is exactly "json", else text with source
// positions in a "dev" build.
std::shared_ptr<Handler> BuildHandler(const config::LogConfig* log, std::shared_ptr<Writer> out);

// Installs the process logger writing "Brindell.log" in the section's log folder.
void InitLoggerWithConfig(const config::LogConfig* log);
// The same for a command with its own file: the base name of the trimmed
// name, ".log" added unless present (any case); a blank name is "Brindell.log".
void InitLoggerWithComponentLog(const config::LogConfig* log, std::string_view name);

// The combined writer of the process logger (file, console, broadcaster as the
// build mode says); null before a set-up. The HTTP engine logs through it.
std::shared_ptr<Writer> SharedLogWriter();

// Writes one info record to "api-payload.log" in the log folder, whatever the
// process level. Failures are logged through the process logger, never returned.
void LogAPIPayload(const config::LogConfig* log, std::string_view msg, std::vector<Attr> attrs = {});

// A logger for one runtime's child process writing to out (and the console in
// non-"prod" builds, and the broadcaster); null when log_path is blank or out
// is null, and the runtime keeps the logger it has.
std::shared_ptr<Logger> NewRuntimeFileLogger(const config::LogConfig* log, std::shared_ptr<Writer> out,
                                             std::string_view log_path);

// Appends one "time=... level=... msg=..." line, the message quoted by
// base::Quote, to the search-audit file when message holds the marker,
// whatever the process level; failures are silent.
// The set-ups install it as the logger core's message mirror.
void MirrorSearchAudit(std::string_view level_name, std::string_view message);
// The search-audit file the set-up chose; empty before a set-up.
std::string SearchAuditPath();

// The writer behind the cached payload logger, or null. For tests.
std::shared_ptr<RotatingFileWriter> PayloadLogWriterForTesting();

}  // namespace brindell::logger
