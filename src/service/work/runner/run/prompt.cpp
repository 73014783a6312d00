/*
 * Builds the text the model reads about its role, its file access and its tools. One path joins
 * fixed blocks with a workspace or filesystem section chosen from the settings. The other works on
 * a request: it collects the tool names, renders a section from them and a guidance table, and
 * puts that section at the end of the first system message. It finds its own earlier output by the
 * heading, so the heading and the empty line before it must stay the same between calls.
 */
#include "service/work/runner/run/prompt.h"

#include <algorithm>
#include <string_view>

#include "base/file.h"
#include "base/text/text.h"
#include "config/paths.h"

namespace brindell::service::work {

namespace {

constexpr std::string_view kPromptOpening =
    "You are Work, a general-purpose long-running local desktop agent. "
    "You can handle local files, host commands, documents, browsers, scheduled tasks, skills, and web access when "
    "the corresponding tools are available.\n"
    "\n";

constexpr std::string_view kPromptPrinciples =
    "# Working Principles\n"
    "- Be deliverable-oriented: use tools to finish the user's concrete task instead of only planning.\n"
    "- Make reasonable decisions independently. Do not repeatedly ask for confirmation unless the action is "
    "destructive, ambiguous, or blocked.\n"
    "- Reply in Chinese when the user writes Chinese; reply in English when the user writes English.\n"
    "\n";

// Ends without an empty line because one more bullet of the same list follows; workSystemPrompt
// adds the empty line after that bullet.
constexpr std::string_view kPromptToolRules =
    "# Tool Rules\n"
    "- Use only the callable tools listed in the request-specific tool surface. Capabilities described elsewhere "
    "are unavailable unless listed there.\n"
    "- If a tool fails, inspect the error once and switch to a better path or tool; do not repeat equivalent "
    "failed calls.\n"
    "- When a tool answers with machine-readable JSON holding `ok:false` and an `error`, the operation failed: "
    "explain the error to the user in plain language and, if it is recoverable, make the next corrective tool call "
    "instead of staying silent.\n";

constexpr std::string_view kPromptPostToolRule =
    "- Post-tool rule: after a tool call, do not stop with a progress-only sentence. Carry on until the requested "
    "answer or artifact is actually produced, or until user input is genuinely required.\n";

// Stands in for the post-tool rule when PostToolForceContinue is off or there are no settings;
// exactly one of the two is written.
constexpr std::string_view kPromptAfterTools =
    "- After tool calls, continue as needed and then give a concise final answer.\n";

constexpr std::string_view kPromptOutputStyle =
    "# Output Style\n"
    "- Keep final answers concise and direct.\n"
    "- Do not paste long raw tool output; summarize or extract only the useful lines.\n"
    "- When a deliverable is done, state what changed, where the result is, and what the user needs to verify or "
    "use it. If a natural next action would use the result (for example, setting a generated desktop image as the "
    "wallpaper), offer it briefly in one sentence and wait for the user's confirmation before doing it.\n";

// The lines each tool adds to the surface section, in the order they are written.
struct ToolGuidance {
  std::string_view tool;
  // Appended as they are, so an entry needs its own final newline, or the next tool's bullet would
  // join its last line.
  std::string_view lines;
};

// Matching is by exact tool name. A tool with no entry, such as `web_fetch`, is still listed as
// available but adds no lines.
constexpr ToolGuidance kToolGuidance[] = {
    {"exec_command",
     "- Use `exec_command` for shell work and for reading absolute paths. It runs in a sandbox: commands write only "
     "in the workspace and /tmp, the home folder and the system are read-only, this application's data folder is "
     "hidden, and its description says whether there is a network. Provide the bash command body directly without "
     "wrapping it in another shell process.\n"
     "- `exec_command` puts this application's private portable runtimes on PATH when they are installed: Git for "
     "repository work, uv and python for Python, Node.js and pnpm for JavaScript. Use `git`, `python`, `uv`, `node` "
     "and `pnpm` directly, and do not install global packages or change the system PATH.\n"},
    {"save_artifact",
     "- Use `save_artifact` for complete reusable reports, documents, HTML, code, or structured data, not for "
     "progress updates.\n"},
    {"view_image",
     "- Use `view_image` whenever you need to inspect pixels from a local image path; a path shown in text does not "
     "expose the image to the model.\n"},
    {"memory_remember",
     "- Use `memory_remember` only for durable facts the user explicitly asks to retain; never store secrets, raw "
     "tool output, or unverified inference.\n"},
    {"memory_search", "- Use `memory_search` when durable context may already exist.\n"},
    {"memory_forget", "- Use `memory_forget` only when the user clearly requests forgetting.\n"},
    {"skill_load",
     "- Use the available skill knowledge tools for progressive disclosure before reproducing a specialized "
     "workflow from scratch.\n"},
    {"skill_run",
     "- After loading a skill, use `skill_run` for the commands and scripts that skill declares. The command carries "
     "the complete script path from the skill document (such as `python scripts/tool.py info input.pdf`); a bare "
     "internal subcommand such as `info` or `watermark` is invalid. A skill's dependencies belong to its prepared "
     "virtual environment, so do not use `exec_command` for `pip install`, `python -m pip install`, `uv pip install "
     "--system`, or global npm or pnpm installs. Python skills are compatible only when they contain "
     "`requirements.txt` or declare packages under `metadata.zuduvozu.requires.python` or "
     "`metadata.zuduvozu.requires.packages`; otherwise report the skill as incompatible and do not use the host's "
     "Python. Ask for or use the skill runtime prepare/repair flow, then retry `skill_run`.\n"},
    {"browser", "- Use `browser` only when the task requires an interactive page or a signed-in browser session.\n"},
    {"cron", "- Use `cron` only when the user asks to create, inspect, update, or remove a scheduled task.\n"},
};

constexpr std::string_view kNoWorkspaceMemoryLine =
    "- No workspace is configured, so `memory_remember` must not create workspace-scoped memories.\n";

bool HasWorkspaceRoot(const config::WorkConfig* cfg) { return cfg != nullptr && !base::IsBlank(cfg->WorkspaceRoot); }

// The Desktop folder the user's session names in ~/.config/user-dirs.dirs
// (a line XDG_DESKTOP_DIR="$HOME/..." or an absolute path), else home/Desktop.
std::string DesktopDirForHome(const std::string& home) {
  // Also the answer when the file cannot be read or holds no usable line.
  std::string fallback = config::JoinPath(home, "Desktop");
  auto text = base::ReadFile(config::JoinPath(home, ".config/user-dirs.dirs"));
  if (!text) return fallback;
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
  for (std::string_view line : base::Split(*text, "\n")) {
    line = base::TrimSpace(line);
    if (!base::HasPrefix(line, kKey)) continue;
    line.remove_prefix(kKey.size());
    // An unquoted value is passed over without ending the search, so a later well-formed line can
    // still be used. The size test keeps a lone quote from counting as both the opening and the
    // closing one.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string_view value = line.substr(1, line.size() - 2);
    // Only $HOME itself or $HOME followed by a slash is expanded, so $HOMEDIR/x is not taken for
    // the home folder. substr(5) drops "$HOME": with home /home/u, "$HOME/Desk" gives /home/u/Desk
    // and "$HOME" gives /home/u.
    if (value == "$HOME" || base::HasPrefix(value, "$HOME/")) {
      return config::CleanPath(home + std::string(value.substr(5)));
    }
    if (base::HasPrefix(value, "/")) return config::CleanPath(value);
  }
  return fallback;
}

}  // namespace

std::string filesystemScopePrompt() {
  std::string out =
      "# Filesystem scope\n"
      "- No fixed workspace root is configured. The local file system can be read through absolute paths; "
      "commands write only in the default workspace they start in and /tmp.\n"
      "- This is Linux. Prefer bash when a host command tool is available.\n";
  // Without a known home folder the two lines that name it are left out and the rest of the
  // section stands.
  auto home = config::UserHomeDir();
  if (home && !base::IsBlank(*home)) {
    std::string clean = config::CleanPath(base::TrimSpace(*home));
    out += "- Current user home directory: `" + clean + "`.\n";
    out += "- Current user's Desktop directory is usually `" + DesktopDirForHome(clean) +
           "`. Use this absolute path when the user asks about the desktop; commands cannot write there.\n";
  }
  out += "- For destructive file operations outside clearly user-requested paths, briefly confirm intent first.\n\n";
  return out;
}

// Joins the blocks in reading order. An empty line stands before each further heading, either from
// the block before it or added here. The last block ends without one, since
// applyWorkEffectiveToolPrompt brings its own separator.
std::string workSystemPrompt(const config::WorkConfig* cfg) {
  std::string out(kPromptOpening);
  out += kPromptPrinciples;
  out += kPromptToolRules;
  out += cfg != nullptr && cfg->PostToolForceContinue ? kPromptPostToolRule : kPromptAfterTools;
  out += "\n";
  if (HasWorkspaceRoot(cfg)) {
    out += "# Workspace\n";
    out += "- The configured workspace root is `" + config::CleanPath(base::TrimSpace(cfg->WorkspaceRoot)) + "`.\n";
    out +=
        "- Write generated outputs here: commands may write only in this directory and /tmp. Read "
        "user-requested absolute paths directly.\n\n";
  } else {
    out += filesystemScopePrompt();
  }
  out += kPromptOutputStyle;
  return out;
}

std::string workEffectiveToolPrompt(const config::WorkConfig* cfg, std::vector<std::string> tool_names) {
  // Gives the same text for the same tools whatever order they come in, and binary_search below
  // relies on it.
  std::sort(tool_names.begin(), tool_names.end());
  std::string out = std::string(kWorkEffectiveToolSurfaceHeading) + "\n";
  if (tool_names.empty()) {
    out += "- No callable tools are available for this model request. Complete the task without tool calls.\n";
    return out;
  }
  out += "- Available tools for this model request: ";
  for (std::size_t i = 0; i < tool_names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + tool_names[i] + "`";
  }
  out += ".\n";
  out += "- Only call tools in this exact list. Do not invent or request unavailable tools.\n";
  // Walks the table, not the names, so the guidance keeps the table's order: the `memory_remember`
  // lines come before those of `memory_forget`, although the sorted list has them the other way
  // round.
  for (const ToolGuidance& g : kToolGuidance) {
    if (!std::binary_search(tool_names.begin(), tool_names.end(), g.tool)) continue;
    out += g.lines;
    // Follows the tool's own lines directly, and only when that tool is offered, so the limit is
    // never stated about a tool the model lacks.
    if (g.tool == "memory_remember" && !HasWorkspaceRoot(cfg)) out += kNoWorkspaceMemoryLine;
  }
  return out;
}

void applyWorkEffectiveToolPrompt(agent::model::Request* req, const config::WorkConfig* cfg) {
  if (req == nullptr) return;
  std::vector<std::string> names;
  // The map key is the name the model is told; the tool object is not asked for its declaration.
  for (const auto& [name, tool] : req->tools) {
    if (!base::IsBlank(name)) names.push_back(name);
  }
  std::string section = workEffectiveToolPrompt(cfg, std::move(names));
  auto system = std::find_if(req->messages.begin(), req->messages.end(),
                             [](const agent::model::Message& m) { return m.role == agent::model::kRoleSystem; });
  if (system == req->messages.end()) {
    req->messages.insert(req->messages.begin(), agent::model::Message::System(std::move(section)));
    return;
  }
  // A view into the message that is only shortened. The content itself changes once, at the end,
  // after the kept part has been copied.
  std::string_view kept = system->content;
  // Cut the section an earlier model call of the run wrote, so it never appears twice.
  const std::string marker = "\n\n" + std::string(kWorkEffectiveToolSurfaceHeading);
  // The cut runs from the first match to the end, so text that anything else puts after the
  // section is lost at the next call.
  if (auto at = kept.find(marker); at != std::string_view::npos) kept = kept.substr(0, at);
  // The marker needs an empty line before the heading, so a message that holds only the section,
  // as made above, is caught here.
  if (base::HasPrefix(kept, kWorkEffectiveToolSurfaceHeading)) kept = {};
  while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.remove_suffix(1);
  // Trailing line breaks are gone by now, so exactly one empty line separates the two parts, even
  // if the prompt ended in three newlines.
  system->content = kept.empty() ? std::move(section) : std::string(kept) + "\n\n" + section;
}

}  // namespace brindell::service::work
