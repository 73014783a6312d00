// The layer under every `skill` command: sending one request to the running
// desktop process, printing a response or a command-line error as one JSON
// line, the exit status a run ends with, following a long operation until it
// ends, and copying the first produced file to where the caller asks.
#pragma once

#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "skillcontrol/protocol.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::skillcontrol {

// The text of every error that asks the command root for an exit status.
inline constexpr std::string_view kCLIErrorText = "skill command failed";

// "skill command failed", carrying code as its base::ExitStatus detail: the
// command root ends the process with code and prints nothing.
base::Error CLIError(int code);

// Sends operation with input and hands back the response, whatever its ok.
using Caller = std::function<base::Result<Response>(const base::Context& ctx, const std::string& operation,
                                                    const base::OrderedJson& input)>;

// What a run writes to and sends with: standard output, call and the steady
// clock in the real tree; tests hand in their own.
struct CommandIO {
  // Writes text whole; the failure names what could not be written.
  std::function<base::Status(std::string_view text)> write;
  Caller caller;
  std::shared_ptr<const base::Clock> clock;
  std::chrono::nanoseconds wait_limit = std::chrono::hours(24);
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
};

// Standard output, call and the steady clock; 24 hours and 1 second.
CommandIO DefaultCommandIO();

// The request of one command: version 1, a new random UUID, the operation,
// 900 seconds and input, sent to the desktop process of the user's data
// folder under ctx.
base::Result<Response> call(const base::Context& ctx, const std::string& operation, const base::OrderedJson& input);

// The printed form: one compact line as the response was decoded (keys of
// the result sorted, numbers as doubles, "<", ">" and "&" escaped).
std::string formatResponse(const Response& resp);

// Writes resp; the writer's failure when the write fails, else ok when ok is
// true and CLIError(4) when it is false.
base::Status printResponse(const CommandIO& io, const Response& resp);

// Writes {"version":1,"ok":false,"error":{code,message}} (a write failure is
// ignored) and returns CLIError(exit_status).
base::Status printCLIError(const CommandIO& io, int exit_status, std::string_view code, std::string_view message);

// The whole life of a command that follows nothing: send (3 "unavailable"
// when it does not go through), copy the first artifact to output when the
// answer is ok and output is not empty, or write the files that came back
// in it (4 "output_failed" when either fails), print.
base::Status callAndPrint(const CommandIO& io, const std::string& operation, const base::OrderedJson& input,
                          const std::string& output = "");

// Polls "operations.status" {"id", "kind"} with caller at once and then every
// interval (1 s when not positive) until the answer is not ok or reads as a
// terminal operation; "operation <id> did not finish within <limit>" past
// the limit, ctx's error when it ends, "skill control caller is unavailable"
// without a caller.
base::Result<Response> waitForOperationStatus(const base::Context& ctx, const std::string& id, std::string_view kind,
                                              std::chrono::nanoseconds limit, std::chrono::nanoseconds interval,
                                              const Caller& caller, const base::Clock& clock);

// True iff result reads as an operation record whose status is completed,
// failed, cancelled or interrupted.
bool operationResponseIsTerminal(const std::optional<base::OrderedJson>& result);

// The operation record read from result's member "operation"; ok only when
// it reads as a record with a non-empty "id".
struct FoundOperation {
  std::string ID;
  std::string Kind;
  std::string Status;
  std::string Error;
};
bool operationFromResult(const std::optional<base::OrderedJson>& result, FoundOperation* out);

// An ok answer whose result is an operation that did not complete becomes
// "operation_failed" with the operation's error, or "<what> operation ended
// with status %q" without one; what is "model start" or "runtime install".
// Other responses come back unchanged.
Response finalizeOperationResponse(Response resp, std::string_view what = "model start");

// True while a "models.status" result says the download goes on: "operation"
// is "in_progress", the model's "status" is downloading or installing, or the
// download's "status" is queued, running or cancelling.
bool modelDownloadInProgress(const std::optional<base::OrderedJson>& result);

// Copies the file of result's first artifact (the first element of an
// array of {"path"}, or the one such object) to output, making missing
// folders 0750 and the file 0666 before the umask. A regular file or a
// missing name (also through a link) is replaced whole by a rename; a FIFO
// or a character device (/dev/null, /dev/stdout) is written in place, and a
// failed write there (/dev/full) fails; a folder, a socket or a block device
// is refused. The target keeps its type.
base::Status copyFirstArtifact(const std::optional<base::OrderedJson>& result, const std::string& output);

// True iff this command dials the socket $BRINDELL_SKILL_SOCKET names, as
// a command in the work agent's sandbox does: the files the desktop process
// saves are then out of its sight, and come back in the answer.
bool dialsSandboxSocket();

// Writes the files that came back in result (each object with a "path" and
// a "content_base64"): the first to output when it is not empty, the others
// (all of them without output) into the current folder under the file name
// of their path, by copyFirstArtifact's rules for a target; each such
// object's "path" then names the file written, and its content is dropped.
// With output, the first artifact must have come back: its path is the
// desktop process's, never read here. callAndPrint and the status wait do
// this for every answer that carries files, or dialling the sandbox's socket.
base::Status saveReturnedArtifacts(std::optional<base::OrderedJson>& result, const std::string& output);

// The commands that follow their operation with --wait: models start and
// runtime install (both finalised), models download (its own loop) and the
// three status commands.
base::Status runFollowedStart(const CommandIO& io, const std::string& operation, const base::OrderedJson& input,
                              std::string_view kind, std::string_view what);
base::Status runDownloadWait(const CommandIO& io, const base::OrderedJson& input);
base::Status runStatusWait(const CommandIO& io, const std::string& id, std::string_view kind);
// Sends with io's caller and prints the first answer (3 when it does not go through).
base::Status callAndPrintFirst(const CommandIO& io, const std::string& operation, const base::OrderedJson& input);

}  // namespace brindell::skillcontrol
