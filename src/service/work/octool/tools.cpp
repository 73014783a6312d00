// exec_command, write_stdin and kill_session over the command Manager.
#include "service/work/octool/tools.h"

#include "base/text/text.h"
#include "service/work/octool/args.h"
#include "service/work/octool/command_env.h"
#include "service/work/octool/workspace_files.h"
#include "service/work/runtimeprofile/profile.h"

#include <nlohmann/json.hpp>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <algorithm>
#include <limits>
#include <tuple>

namespace brindell::service::work::octool {

namespace {

using base::Json;

// Both entries are pairs led by a string, so nlohmann builds an object from the braces and not an
// array.
Json Property(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

// Lays layer over env, a later layer replacing a variable of the same name.
void Overlay(EnvMap& env, const std::optional<EnvMap>& layer) {
  // A missing layer leaves env as it is, so callers can pass on what a context lookup gave them
  // without testing it first.
  if (!layer) return;
  for (const auto& [name, value] : *layer) env[name] = value;
}

// Sets each key only when its list has entries, so a result without markers has no media keys at
// all rather than empty arrays. Existing keys of out stay.
void AddMarkers(Json& out, const std::string& output) {
  auto [files, dirs] = parseExecOutputMarkers(output);
  if (!files.empty()) out["media_files"] = files;
  if (!dirs.empty()) out["media_dirs"] = dirs;
}

// An empty HOME counts as unset and falls through to the user's passwd entry. When that has no
// folder either, the answer is "", which resolveWorkdir turns into an error. HOME is read afresh
// on each call, so a changed variable takes effect at once.
std::string HomeDir() {
  if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

}  // namespace

// Picks one of three texts: no sandbox, a sandbox whose workspace is read-only, or one whose
// workspace is writable. The last two get a closing sentence on the network. The text goes into
// the exec_command declaration, so it has to match what the sandbox really enforces: the model
// plans its commands by it.
std::string execSandboxDescription(const commandSandbox* sandbox, const std::string& workspace) {
  // Null and unenforced read alike, but only an existing sandbox can give the reason it is
  // unavailable, so the reason is left out for null. Returning here also keeps the network
  // sentence below to sandboxes that are enforced.
  if (sandbox == nullptr || !sandbox->enforced()) {
    return "Commands run without a sandbox" +
           (sandbox == nullptr ? std::string() : " (" + sandbox->unavailableReason() + ")") +
           ": only the deny list stands between a command and the user's files, so change nothing the user did not "
           "ask for.";
  }
  std::error_code ec;
  std::string text;
  // Only an existing folder is tested for being writable. An empty path, or one that is no
  // directory yet, takes the other branch and is described as writable. The error_code overload
  // makes a failed lookup answer false instead of throwing.
  if (!workspace.empty() && std::filesystem::is_directory(workspace, ec) &&
      !sandboxWorkspaceWritable(sandbox, workspace)) {
    // A workspace that holds the home folder or this application's folders.
    text = "Commands run in a sandbox: the workspace (" + workspace +
           ") is read-only to them, as it holds the home folder or this application's own folders, so they may "
           "write only in /tmp, which is private to each command; the rest of the system is read-only too, and this "
           "application's data folder and the user's credentials are hidden.";
  } else {
    text = "Commands run in a sandbox: they may write only in the workspace";
    // With no workspace path the parentheses are left out, so the sentence never shows an empty
    // pair.
    if (!workspace.empty()) text += " (" + workspace + ")";
    text += " and /tmp, which is private to each command; the home folder and the rest of the system are read-only, "
            "and this application's data folder and the user's credentials are hidden.";
  }
  // Only kPasta is described as having internet access; any other mode, a newly added one
  // included, is announced as having no network.
  text += sandbox->mode().network == sandboxNetwork::kPasta
              ? " Commands can reach the internet, but not the services of this machine."
              : " Commands have no network at all.";
  return text;
}

// Returns the sentences separately and in reading order; the execTool constructor joins them with
// spaces. withMemory decides whether the memory variables are named at all, so it has to agree
// with whether Call will set them; both go by memoryStore_.
std::vector<std::string> execToolDescription(bool withMemory, const commandSandbox* sandbox,
                                             const std::string& workspace) {
  std::vector<std::string> s = {
      "Run a shell command in this machine's command sandbox. Use this for general local shell work.",
      execSandboxDescription(sandbox, workspace),
      "On Linux, prefer standard shell commands for local filesystem work, process inspection, and OS operations.",
      "On Linux this tool already runs the command inside bash -c; do not wrap commands with bash, sh, bash -c, or "
      "sh -c.",
      "When a command uses shell variables such as $name or $item, write the raw command directly or use a script "
      "file, since a nested bash -c with double quotes can expand the variables before the inner command runs.",
      "Use absolute paths when the user names a host location such as Desktop or a home folder path: it can be read "
      "there; write results into the workspace and tell the user where they are.",
      "If a command fails, inspect the error and switch strategy instead of repeating an equivalent failed command.",
      "Interactive commands can continue with write_stdin.",
      "If you say you will run, inspect, create, write, or verify something with shell work, the same assistant "
      "message must call exec_command or the required tool.",
      "Protected shell and credential paths may be blocked by policy.",
      "Sensitive env values may be redacted from returned output.",
      "Do not use this just to inspect a document already in chat; load brindell-document for PDF/layout/OCR files, "
      "use read_document for plain text/DOCX, or read_spreadsheet for tables.",
  };
  // One sentence put together from pieces, because the memory variables appear in two places: in
  // the list of names and again in the ending that says what they point to. Both pieces hang on
  // the same flag, so change them together.
  std::string uploads =
      "When a chat upload is available, ZUDUVOZU_LAST_UPLOAD_PATH, ZUDUVOZU_LAST_UPLOAD_HOST_REF, "
      "ZUDUVOZU_LAST_UPLOAD_NAME, ZUDUVOZU_LAST_UPLOAD_MIME, the kind-specific ZUDUVOZU_LAST_IMAGE_PATH, "
      "ZUDUVOZU_LAST_AUDIO_PATH, ZUDUVOZU_LAST_VIDEO_PATH and ZUDUVOZU_LAST_PDF_PATH, ";
  if (withMemory) uploads += "ZUDUVOZU_MEMORY_FILE, ZUDUVOZU_USER_MEMORY_FILE, ZUDUVOZU_CHAT_MEMORY_FILE, ";
  uploads += "ZUDUVOZU_SESSION_UPLOADS_DIR and ZUDUVOZU_RECENT_UPLOADS_JSON point to stable attachment metadata, ";
  uploads += withMemory ? "memory-file paths, host refs, and host paths." : "host refs, and host paths.";
  s.push_back(uploads);
  if (withMemory) {
    s.push_back(
        "ZUDUVOZU_MEMORY_FILE is a visible MEMORY.md file for the current scope and remains a compatibility alias, "
        "ZUDUVOZU_USER_MEMORY_FILE is this user's personal memory file, and ZUDUVOZU_CHAT_MEMORY_FILE is the current "
        "chat's shared memory file; they are visible files, not hidden internal state, so when the user asks what you "
        "remember or asks to inspect memory, read the relevant file and quote or summarize the relevant lines.");
    s.push_back(
        "Commands can read the memory files but not change them; the user edits them on the Memory page. If the user "
        "asks you to remember something, use the memory tool when it is offered.");
  }
  s.push_back("Write derived outputs under ZUDUVOZU_SESSION_UPLOADS_DIR when you plan to send them back to the user.");
  s.push_back(
      "If the command prints lines like `MEDIA: /path/to/file` or `MEDIA_DIR: /path/to/dir`, those paths are returned "
      "in structured media_files/media_dirs fields.");
  return s;
}

// Trims first, so " ~ " is the home folder too. With HOME=/home/u, "~/proj" gives /home/u/proj,
// and "~/" gives /home/u/ because joining an empty path adds a separator. "~user" is not expanded
// and comes back as written, as does an empty path. The path need not exist.
base::Result<std::string> resolveWorkdir(std::string_view path) {
  std::string p = base::TrimmedCopy(path);
  if (p != "~" && !base::HasPrefix(p, "~/")) return p;
  std::string home = HomeDir();
  if (home.empty()) return base::Err("$HOME is not defined");
  if (p == "~") return home;
  return (std::filesystem::path(home) / p.substr(2)).string();
}

// Walks the output line by line and keeps the order in which values first appear. A marker counts
// only at the start of a trimmed line and in capitals: "  MEDIA: a.png " gives a.png, while
// "media: x" and "see MEDIA: y" give nothing.
std::pair<std::vector<std::string>, std::vector<std::string>> parseExecOutputMarkers(std::string_view output) {
  std::vector<std::string> files, dirs;
  if (base::IsBlank(output)) return {files, dirs};
  // Drops empty values and repeats within one list. Neither uses up the limit, since the loop
  // counts stored entries and not lines. The same path may still stand once in each list.
  auto add = [](std::vector<std::string>& list, std::string_view value) {
    std::string v = base::TrimmedCopy(value);
    if (v.empty()) return;
    for (const auto& e : list) {
      if (e == v) return;
    }
    list.push_back(std::move(v));
  };
  // The limit is shared by both lists: after ten files there is room for six folders. Once it is
  // reached the rest of the output is not scanned.
  while (files.size() + dirs.size() < kMaxMediaMarkers) {
    auto nl = output.find('\n');
    // On the last line nl is npos and substr takes all that is left. Trimming also removes the
    // '\r' of a CRLF line, so "x\r" and "x" count as the same value.
    std::string_view line = base::TrimSpace(output.substr(0, nl));
    if (base::HasPrefix(line, "MEDIA_DIR:")) {
      add(dirs, line.substr(10));
    } else if (base::HasPrefix(line, "MEDIA:")) {
      add(files, line.substr(6));
    }
    if (nl == std::string_view::npos) break;
    // Moves the view past the newline without copying the output. When the newline was the last
    // character the view becomes empty, and the next round finds no marker and stops.
    output.remove_prefix(nl + 1);
  }
  return {files, dirs};
}

// ---- exec_command ----

execTool::execTool(std::shared_ptr<Manager> mgr, std::shared_ptr<const uploads::Store> uploads,
                   std::shared_ptr<memoryfile::Store> memoryStore)
    : mgr_(std::move(mgr)), uploads_(std::move(uploads)), memoryStore_(std::move(memoryStore)) {
  // It is asked for on every model call and changes with nothing a call does: built once.
  agent::tool::ToolDeclaration& d = declaration_;
  {
    d.name = "exec_command";
    // Reads the members and not the parameters, which were moved from in the initializer list and
    // are null by now. A null manager is allowed here and described as having no sandbox; it is
    // Call that refuses to work without one.
    d.description = base::Join(execToolDescription(memoryStore_ != nullptr, mgr_ ? mgr_->sandbox() : nullptr,
                                                   mgr_ ? mgr_->workspace() : std::string()),
                               " ");
    // In nlohmann's brace syntax a list made up of string-led pairs becomes an object, and any
    // other list an array. So "properties" is an object keyed by argument name, while "required"
    // is the array ["command"].
    d.input_schema = Json{
        {"type", "object"},
        {"required", {"command"}},
        {"properties",
         {
             {"command", Property("string", "Shell command to execute on the current machine.")},
             {"workdir", Property("string", "Optional working directory.")},
             {"env", Property("object", "Optional environment variable overrides.")},
             {"yield_time_ms",
              Property("number", "How long to wait before returning. 0 waits for exit when possible.")},
             {"background", Property("boolean", "Run in the background immediately.")},
             {"timeout_sec", Property("number", "Maximum command runtime in seconds.")},
             {"tty", Property("boolean", "Allocate a TTY for interactive commands.")},
             {"yieldMs", Property("number", "Alias for yield_time_ms.")},
             {"timeoutSec", Property("number", "Alias for timeout_sec.")},
             {"pty", Property("boolean", "Alias for tty.")},
         }},
    };
  }
}

agent::tool::ToolDeclaration execTool::Declaration() const { return declaration_; }

// Works in a fixed order: read and check the arguments, settle the folder, build the environment
// in layers, then run. A refusal in the first two stages comes before any folder is made or the
// manager is asked. A command that runs and exits non-zero is still a successful call, with its
// exit code in the result.
base::Result<Json> execTool::Call(const base::Context& ctx, const Json& args) {
  if (!mgr_) return base::Err("exec tool is not configured");
  ArgReader in(args);
  execParams p;
  p.Command = in.String("command");
  std::string workdir = in.String("workdir");
  EnvMap model_env = in.Env("env");
  // Stays empty when neither name is given, so the manager can tell "not given" from 0, which asks
  // to wait for the exit. When both names are present the first one wins, even with 0.
  p.YieldMs = in.IntOrAlias("yield_time_ms", "yieldMs");
  p.Background = in.Bool("background").value_or(false);
  p.TimeoutS = in.IntOrAlias("timeout_sec", "timeoutSec");
  p.Pty = in.BoolOrAlias("tty", "pty").value_or(false);
  // One check covers all the reads above, which is why none of them is tested by itself. It has to
  // come before the values are used, the blank command test included.
  if (auto st = in.Status(); !st) return tl::unexpected(st.error());
  if (base::IsBlank(p.Command)) return base::Err("command is required");

  auto resolved = resolveWorkdir(workdir);
  if (!resolved) return tl::unexpected(resolved.error());
  // Runs on the expanded path, so the profile judges the folder itself and not a "~" it might take
  // literally. Only its answer is handed to the manager.
  auto confined = runtimeprofile::ResolveWorkdir(ctx, *resolved);
  if (!confined) return tl::unexpected(confined.error());
  p.Workdir = *confined;

  // The layers go on from weakest to strongest: work, memory, uploads, and last the model's own
  // env, which therefore wins for a name they share. The file and folder lists below are taken
  // from the layers themselves and not from p.Env, so a variable overridden by the model does not
  // change which files are read-only or which folder is opened for writing.
  Overlay(p.Env, workEnvFromContext(ctx));
  if (memoryStore_) {
    const std::optional<EnvMap> memory_env = memoryFileEnvFromContext(ctx, memoryStore_.get());
    Overlay(p.Env, memory_env);
    // The memory files reach later conversations: the command may read them,
    // never change them.
    if (memory_env) {
      for (const auto& [name, path] : *memory_env) {
        // Several variables can name the same file, so a path is listed once; empty paths are
        // skipped.
        if (!path.empty() && std::find(p.ReadOnlyFiles.begin(), p.ReadOnlyFiles.end(), path) == p.ReadOnlyFiles.end()) {
          p.ReadOnlyFiles.push_back(path);
        }
      }
    }
  }
  // Asked for even without an uploads store, in which case the pointer passed is null.
  const std::optional<EnvMap> upload_env = uploadEnvFromContext(ctx, uploads_.get());
  Overlay(p.Env, upload_env);
  // The uploads folder is ours (under the data folder, hidden from commands):
  // the command may write its results there.
  if (upload_env) {
    if (auto dir = upload_env->find(std::string(kSessionUploadsDirEnv)); dir != upload_env->end() && !dir->second.empty()) {
      // Made now, so that the sandbox has a folder to leave writable.
      std::error_code ec;
      // The error_code overload keeps a filesystem failure from throwing. The result does not
      // decide anything: the folder is listed and the command runs either way.
      std::filesystem::create_directories(dir->second, ec);
      p.OwnFolders.push_back(dir->second);
    }
  }
  // Nothing attaches a per-request identity, so its layer is left out.
  for (const auto& [name, value] : model_env) p.Env[name] = value;

  // Refusals by the command policy come back through here too, and the error is passed on
  // unchanged.
  auto r = mgr_->Exec(ctx, p);
  if (!r) return tl::unexpected(r.error());
  // The markers are filled in before the result is turned into Json, as the conversion copies what
  // the fields hold at that moment.
  std::tie(r->MediaFiles, r->MediaDirs) = parseExecOutputMarkers(r->Output);
  return Json(*r);
}

// ---- write_stdin ----

agent::tool::ToolDeclaration writeTool::Declaration() const {
  // It never changes and is asked for on every model call, so it is built once.
  static const agent::tool::ToolDeclaration decl = [] {
    // Nothing here depends on the tool object, so one static serves every writeTool; the execTool
    // declaration varies with its manager and memory store and is kept per object instead.
    // Initialization of a local static is thread-safe, and callers get a copy.
    agent::tool::ToolDeclaration d;
    d.name = "write_stdin";
    d.description = "Write to an existing exec_command session. When chars is empty, this acts like a poll.";
    d.input_schema = Json{
        {"type", "object"},
        {"required", {"session_id"}},
        {"properties",
         {
             {"session_id", Property("string", "Session id returned by exec_command.")},
             {"chars", Property("string", "Characters to write. Include \\n when the program expects Enter.")},
             {"yield_time_ms", Property("number", "Optional wait before polling recent output.")},
             {"append_newline", Property("boolean", "Append a newline after chars.")},
             {"sessionId", Property("string", "Alias for session_id.")},
             {"yieldMs", Property("number", "Alias for yield_time_ms.")},
             {"submit", Property("boolean", "Alias for append_newline.")},
         }},
    };
    return d;
  }();
  return decl;
}

// Writes, waits, then polls, so that the answer can hold the program's reaction to the input. An
// unknown session already fails at the write, before any waiting.
base::Result<Json> writeTool::Call(const base::Context& ctx, const Json& args) {
  if (!mgr_) return base::Err("write_stdin tool is not configured");
  ArgReader in(args);
  std::string id = in.SessionID();
  std::string chars = in.String("chars");
  bool newline = in.BoolOrAlias("append_newline", "submit").value_or(false);
  auto yield = in.IntOrAlias("yield_time_ms", "yieldMs");
  if (auto st = in.Status(); !st) return tl::unexpected(st.error());
  if (id.empty()) return base::Err("session id is required");

  if (auto st = mgr_->write(id, chars, newline); !st) return tl::unexpected(st.error());
  // No value or a negative one means 200 ms, 0 means poll at once, and anything above a day is cut
  // to 86,400,000 ms. So -5 waits 200 ms and 50 waits 50 ms.
  std::int64_t wait_ms = !yield || *yield < 0 ? 200 : std::min<std::int64_t>(*yield, 24LL * 3600 * 1000);
  if (wait_ms > 0) {
    // The wait ends early with an error when the request is cancelled. The characters have been
    // sent by then and the session is not killed, so repeating the call would type them again.
    if (auto st = base::SleepFor(ctx, std::chrono::milliseconds(wait_ms)); !st) return tl::unexpected(st.error());
  }
  auto polled = mgr_->poll(id, std::nullopt);
  if (!polled) return tl::unexpected(polled.error());
  // These keys are snake_case, unlike the exec_command result, which says sessionId and exitCode.
  // Renaming either set changes what the model reads.
  Json out{{"session_id", id},
           {"status", polled->Status},
           {"output", polled->Output},
           {"offset", polled->Offset},
           {"next_offset", polled->NextOffset}};
  // Present only once the manager has an exit code, so a session that still runs has no exit_code
  // key rather than a 0.
  if (polled->ExitCode) out["exit_code"] = *polled->ExitCode;
  // Looks at the text of this poll alone; markers returned by earlier calls are not repeated.
  AddMarkers(out, polled->Output);
  return out;
}

// ---- kill_session ----

agent::tool::ToolDeclaration killTool::Declaration() const {
  // It never changes and is asked for on every model call, so it is built once.
  static const agent::tool::ToolDeclaration decl = [] {
    agent::tool::ToolDeclaration d;
    d.name = "kill_session";
    d.description = "Terminate a running exec_command session.";
    d.input_schema = Json{
        {"type", "object"},
        {"required", {"session_id"}},
        {"properties",
         {
             {"session_id", Property("string", "Session id returned by exec_command.")},
             {"sessionId", Property("string", "Alias for session_id.")},
         }},
    };
    return d;
  }();
  return decl;
}

// Takes no account of the context, so a cancelled request can still end its session.
base::Result<Json> killTool::Call(const base::Context&, const Json& args) {
  if (!mgr_) return base::Err("kill_session tool is not configured");
  ArgReader in(args);
  std::string id = in.SessionID();
  if (auto st = in.Status(); !st) return tl::unexpected(st.error());
  if (id.empty()) return base::Err("session id is required");
  auto st = mgr_->kill(id);
  // Built before the outcome is tested because both paths need it: success returns it as the
  // result, failure attaches it to the error as a killResultDetail with ok set to false.
  Json record{{"ok", static_cast<bool>(st)}, {"session_id", id}};
  if (!st) return tl::unexpected(st.error().WithDetail(std::make_shared<killResultDetail>(record)));
  return record;
}

}  // namespace brindell::service::work::octool
