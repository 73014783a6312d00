/*
 * Pins the prompt texts and the way the tool section is put into a request. The system prompt
 * tests check the joins between blocks as well as the words, and one of them reads home and
 * Desktop from a temporary folder set as HOME. The surface test compares whole strings, so a
 * reworded guidance line for a tool used there has to be changed here too. The last test applies
 * the section twice to each request, because the second call must replace the first one's text and
 * not add to it.
 */
#include "service/work/runner/run/prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work {
namespace {

namespace am = agent::model;
using ::testing::HasSubstr;
using ::testing::Not;

// Carries a name and nothing else. applyWorkEffectiveToolPrompt reads only the keys of the tools
// map, so these tests need an object to store under a key, not a working tool.
class PromptTestTool : public am::Tool {
 public:
  explicit PromptTestTool(std::string name) : name_(std::move(name)) {}
  am::ToolDeclaration Declaration() const override { return {.name = name_}; }

 private:
  std::string name_;
};

// The tool rules up to the post-tool line, which the cases vary.
const std::string kRulesHead =
    "# Tool Rules\n"
    "- Use only the callable tools listed in the request-specific tool surface. Capabilities described elsewhere "
    "are unavailable unless listed there.\n"
    "- If a tool fails, inspect the error once and switch to a better path or tool; do not repeat equivalent "
    "failed calls.\n";

TEST(WorkPromptTest, SystemPromptWithWorkspace) {
  config::WorkConfig cfg;
  // Outer spaces, a doubled slash and a trailing slash are all gone from the path expected below,
  // /srv/work/projects.
  cfg.WorkspaceRoot = " /srv/work//projects/ ";
  cfg.PostToolForceContinue = true;
  const std::string prompt = workSystemPrompt(&cfg);
  EXPECT_TRUE(prompt.starts_with(
      "You are Work, a general-purpose long-running local desktop agent. You can handle local files, host commands, "
      "documents, browsers, scheduled tasks, skills, and web access when the corresponding tools are available.\n"
      "\n"
      "# Working Principles\n"
      "- Be deliverable-oriented: use tools to finish the user's concrete task instead of only planning.\n"
      "- Make reasonable decisions independently. Do not repeatedly ask for confirmation unless the action is "
      "destructive, ambiguous, or blocked.\n"
      "- Reply in Chinese when the user writes Chinese; reply in English when the user writes English.\n"
      "\n" +
      kRulesHead))
      << prompt;
  // The leading newline proves that the rule starts its own bullet and does not run on from the
  // tool rules.
  EXPECT_THAT(prompt, HasSubstr("\n- Post-tool rule: after a tool call, do not stop with a progress-only sentence."));
  // Spans from the last word of the post-tool rule into the output style, so both empty lines
  // around the workspace section are part of the match.
  EXPECT_THAT(prompt, HasSubstr(" required.\n"
                                "\n"
                                "# Workspace\n"
                                "- The configured workspace root is `/srv/work/projects`.\n"
                                "- Write generated outputs here: commands may write only in this directory and "
                                "/tmp. Read user-requested absolute paths directly.\n"
                                "\n"
                                "# Output Style\n"
                                "- Keep final answers concise and direct.\n"
                                "- Do not paste long raw tool output; summarize or extract only the useful lines.\n"
                                "- When a deliverable is done,"));
  EXPECT_THAT(prompt, Not(HasSubstr("# Filesystem scope")));
  EXPECT_TRUE(prompt.ends_with("before doing it.\n"));
  // Catches what the substring checks would miss, such as a doubled empty line. The opening and
  // principles make 7, the tool rules with their heading 4, the post-tool rule 1, the empty line
  // after it 1, the workspace section 4 and the output style 4, which gives 21.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 21);
}

// No settings at all must read like the switch being off. The first configuration leaves
// PostToolForceContinue at its default, so this also fixes that default as off.
TEST(WorkPromptTest, PostToolRuleOffOrNoSettings) {
  config::WorkConfig off;
  off.WorkspaceRoot = "/srv/work";
  for (const config::WorkConfig* cfg :
       {static_cast<const config::WorkConfig*>(&off), static_cast<const config::WorkConfig*>(nullptr)}) {
    const std::string prompt = workSystemPrompt(cfg);
    // The final '#' only says that a heading follows: with a root it is the workspace section,
    // without settings the filesystem section.
    EXPECT_THAT(prompt, HasSubstr("instead of staying silent.\n"
                                  "- After tool calls, continue as needed and then give a concise final answer.\n"
                                  "\n#"));
    EXPECT_THAT(prompt, Not(HasSubstr("Post-tool rule")));
  }
}

// Builds the expected section from head, the Desktop path and tail, so that the cases differ in
// the Desktop path alone. HOME points at a temporary folder, which keeps the real user's files out
// of the result.
TEST(WorkPromptTest, FilesystemScopeNamesHomeAndDesktop) {
  testkit::TempDir home;
  testkit::ScopedEnv env("HOME", home.str());
  const std::string head =
      "# Filesystem scope\n"
      "- No fixed workspace root is configured. The local file system can be read through absolute paths; "
      "commands write only in the default workspace they start in and /tmp.\n"
      "- This is Linux. Prefer bash when a host command tool is available.\n"
      "- Current user home directory: `" +
      home.str() + "`.\n";
  const std::string tail =
      "`. Use this absolute path when the user asks about the desktop; commands cannot write there.\n"
      "- For destructive file operations outside clearly user-requested paths, briefly confirm intent first.\n\n";
  // In order: no file, a $HOME path after lines that must be skipped, an absolute path losing its
  // trailing slash, $HOME itself, and an unquoted value that falls back to home/Desktop.
  struct Case {
    std::string user_dirs;  // "" writes no file
    std::string desktop;
  } cases[] = {
      {"", home.str() + "/Desktop"},
      {"# written by "
       "xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
       home.str() + "/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"/data/desk/\"\n", "/data/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", home.str()},
      {"XDG_DESKTOP_DIR=relative\n", home.str() + "/Desktop"},
  };
  for (const auto& c : cases) {
    auto file = home.path() / ".config" / "user-dirs.dirs";
    // Keeps the cases independent of their order: they share one home, and a case that writes no
    // file would otherwise read the one before it.
    std::filesystem::remove(file);
    if (!c.user_dirs.empty()) {
      ASSERT_TRUE(base::MakeDirs(file.parent_path()));
      ASSERT_TRUE(base::WriteFileAtomic(file, c.user_dirs));
    }
    EXPECT_EQ(filesystemScopePrompt(), head + "- Current user's Desktop directory is usually `" + c.desktop + tail)
        << c.user_dirs;
  }
  // A blank workspace root gives the scope section in its place.
  config::WorkConfig blank;
  blank.WorkspaceRoot = "   ";
  const std::string prompt = workSystemPrompt(&blank);
  EXPECT_THAT(prompt, HasSubstr("final answer.\n\n" + head));
  // The tail ends in its own empty line, so the output style heading must come straight after it.
  EXPECT_THAT(prompt, HasSubstr(tail + "# Output Style\n"));
  EXPECT_THAT(prompt, Not(HasSubstr("# Workspace")));
}

// Compares the whole section for each tool list. The expected names are sorted while the guidance
// lines follow the fixed table, and the two-tool memory cases show these orders differing.
TEST(WorkPromptTest, EffectiveToolSurface) {
  config::WorkConfig with_root;
  with_root.WorkspaceRoot = "/srv/work";
  config::WorkConfig blank;
  blank.WorkspaceRoot = " ";
  const std::string exec_lines =
      "- Use `exec_command` for shell work and for reading absolute paths. It runs in a sandbox: commands write only "
      "in the workspace and /tmp, the home folder and the system are read-only, this application's data folder is "
      "hidden, and its description says whether there is a network. Provide the bash command body directly without "
      "wrapping it in another shell process.\n"
      "- `exec_command` puts this application's private portable runtimes on PATH when they are installed: Git for "
      "repository work, uv and python for Python, Node.js and pnpm for JavaScript. Use `git`, `python`, `uv`, `node` "
      "and `pnpm` directly, and do not install global packages or change the system PATH.\n";
  const std::string remember =
      "- Use `memory_remember` only for durable facts the user explicitly asks to retain; never store secrets, raw "
      "tool output, or unverified inference.\n";
  // Expected right after the `memory_remember` lines and before the next tool's, for a blank root
  // and for a null configuration alike.
  const std::string no_workspace =
      "- No workspace is configured, so `memory_remember` must not create workspace-scoped memories.\n";
  struct Case {
    std::string name;
    const config::WorkConfig* cfg;
    std::vector<std::string> tools;
    std::string want;
  } cases[] = {
      {"no tools",
       &with_root,
       {},
       "# Effective Tool Surface\n"
       "- No callable tools are available for this model request. Complete the task without tool calls.\n"},
      {"two tools, sorted, with their lines in the fixed order",
       &with_root,
       {"view_image", "exec_command"},
       "# Effective Tool Surface\n"
       "- Available tools for this model request: `exec_command`, `view_image`.\n"
       "- Only call tools in this exact list. Do not invent or request unavailable tools.\n" +
           exec_lines +
           "- Use `view_image` whenever you need to inspect pixels from a local image path; a path shown in text "
           "does not expose the image to the model.\n"},
      {"listed only, no lines",
       &with_root,
       {"web_fetch", "write_stdin", "skill_list_docs"},
       "# Effective Tool Surface\n"
       "- Available tools for this model request: `skill_list_docs`, `web_fetch`, `write_stdin`.\n"
       "- Only call tools in this exact list. Do not invent or request unavailable tools.\n"},
      {"memory with a workspace",
       &with_root,
       {"memory_remember", "memory_forget"},
       "# Effective Tool Surface\n"
       "- Available tools for this model request: `memory_forget`, `memory_remember`.\n"
       "- Only call tools in this exact list. Do not invent or request unavailable tools.\n" +
           remember + "- Use `memory_forget` only when the user clearly requests forgetting.\n"},
      {"memory without a workspace",
       &blank,
       {"memory_remember", "cron"},
       "# Effective Tool Surface\n"
       "- Available tools for this model request: `cron`, `memory_remember`.\n"
       "- Only call tools in this exact list. Do not invent or request unavailable tools.\n" +
           remember + no_workspace +
           "- Use `cron` only when the user asks to create, inspect, update, or remove a scheduled task.\n"},
      {"memory without settings",
       nullptr,
       {"memory_remember"},
       "# Effective Tool Surface\n"
       "- Available tools for this model request: `memory_remember`.\n"
       "- Only call tools in this exact list. Do not invent or request unavailable tools.\n" +
           remember + no_workspace},
  };
  for (const auto& c : cases) EXPECT_EQ(workEffectiveToolPrompt(c.cfg, c.tools), c.want) << c.name;
}

// Covers what may already be in the message list: a prompt with loose newlines, an old section,
// several system messages, or none. The other messages must keep their order and content.
TEST(WorkPromptTest, SectionGoesIntoTheFirstSystemMessage) {
  config::WorkConfig cfg;
  cfg.WorkspaceRoot = "/srv/work";
  // Lists `browser` alone although a blank-named tool is added to each request below, which shows
  // that blank names are dropped.
  const std::string section =
      "# Effective Tool Surface\n"
      "- Available tools for this model request: `browser`.\n"
      "- Only call tools in this exact list. Do not invent or request unavailable tools.\n"
      "- Use `browser` only when the task requires an interactive page or a signed-in browser session.\n";
  struct Case {
    std::string name;
    std::vector<am::Message> messages;
    std::vector<am::Message> want;
  } cases[] = {
      {"appended after an empty line",
       {am::Message::System("Be brief.\n\n\n"), am::Message::User("hi")},
       {am::Message::System("Be brief.\n\n" + section), am::Message::User("hi")}},
      {"an earlier section and what follows are replaced",
       {am::Message::System("Be brief.\n\n# Effective Tool Surface\n- old\n\nmore text")},
       {am::Message::System("Be brief.\n\n" + section)}},
      {"only the first system message, even when it is not first",
       {am::Message::User("hi"), am::Message::System("A"), am::Message::System("B")},
       {am::Message::User("hi"), am::Message::System("A\n\n" + section), am::Message::System("B")}},
      {"a system message is put in front",
       {am::Message::User("hi")},
       {am::Message::System(section), am::Message::User("hi")}},
  };
  for (const auto& c : cases) {
    am::Request req;
    req.messages = c.messages;
    req.tools["browser"] = std::make_shared<PromptTestTool>("browser");
    req.tools["  "] = std::make_shared<PromptTestTool>("  ");
    applyWorkEffectiveToolPrompt(&req, &cfg);
    ASSERT_EQ(req.messages.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(req.messages[i].role, c.want[i].role) << c.name << " #" << i;
      EXPECT_EQ(req.messages[i].content, c.want[i].content) << c.name << " #" << i;
    }
    // A second call of the same run replaces its own section.
    applyWorkEffectiveToolPrompt(&req, &cfg);
    // An equal count shows that the second call reused the system message it found and did not put
    // another in front.
    ASSERT_EQ(req.messages.size(), c.want.size()) << c.name;
    // In the last case the message holds nothing but the section, so this reaches the branch for a
    // heading with no text before it.
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(req.messages[i].content, c.want[i].content) << c.name << " again #" << i;
    }
  }
  // Passes by returning without touching the pointer.
  applyWorkEffectiveToolPrompt(nullptr, &cfg);
}

}  // namespace
}  // namespace brindell::service::work
