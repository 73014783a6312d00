/*
 * Implements the tools through which an agent reads skills and runs their commands. The four tools
 * share one SkillTools object, which holds the configuration and the locks for staging. Loading
 * and selecting documents look the skill up, pick the documents and record their paths in session
 * state before replying. Running checks the whole request first, then takes a lock, stages the
 * skill and starts the program in the staged folder. The invocation carried by the context
 * supplies the agent name, the session and, through it, the workspace.
 */
#include "agent/skill/tools.h"

#include "agent/agent/invocation.h"
#include "agent/tool/function_tool.h"
#include "base/crypto.h"
#include "base/sync/keyed_mutex.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>
#include <set>

namespace brindell::agent::skill {

using base::Json;

// Agent "work" and skill "demo" give "skill.loaded.work.demo".
std::string LoadedSkillKey(const std::string& agent_name, const std::string& skill_name) {
  return std::string(kLoadedSkillPrefix) + agent_name + "." + skill_name;
}

namespace {

// Shared by skill_load and skill_select_docs. The names given in Fields are the argument names the
// model sees, and the descriptions in NewSkillTools are keyed by them, so both must change
// together.
struct LoadArgs {
  std::string skill;
  std::vector<std::string> docs;
  bool include_all_docs = false;
};
template <class V>
void Fields(V& v, LoadArgs& a) {
  v("skill", a.skill);
  v("docs", a.docs, base::kOmitEmpty);
  v("include_all_docs", a.include_all_docs, base::kOmitEmpty);
}

struct SkillArgs {
  std::string skill;
};
template <class V>
void Fields(V& v, SkillArgs& a) {
  v("skill", a.skill);
}

struct RunArgs {
  std::string skill;
  std::string command;
  std::map<std::string, std::string> env;
  std::int64_t timeout_seconds = 0;
};
template <class V>
void Fields(V& v, RunArgs& a) {
  v("skill", a.skill);
  v("command", a.command);
  v("env", a.env, base::kOmitEmpty);
  v("timeout_seconds", a.timeout_seconds, base::kOmitEmpty);
}

// Records a session-state value for the run's session, in the live session
// and, when the service keeps state apart, in the stored one too.
base::Status SetSessionState(const base::Context& ctx, const std::string& key, Json value) {
  auto inv = agent::InvocationFromContext(ctx);
  // Without a session there is nowhere to record, and that is no error: the tools also work
  // outside a conversation.
  if (!inv || !inv->session) return base::Ok();
  session::StateMap delta{{key, std::move(value)}};
  // The live session comes first, so later calls of this run see the value without reading the
  // store. An error from the store is returned, and the live session then already holds the value.
  inv->session->MergeState(delta);
  if (auto* states = dynamic_cast<session::StateService*>(inv->session_service.get())) {
    return states->UpdateSessionState(ctx, inv->session->key(), delta);
  }
  return base::Ok();
}

std::string AgentName(const base::Context& ctx) {
  auto inv = agent::InvocationFromContext(ctx);
  // The empty name never reaches a stored key, since SetSessionState records nothing when the
  // invocation is absent.
  return inv ? inv->agent_name : "";
}

// One workspace per conversation, keyed by its app, user and session, so
// that a skill's outputs stay between runs and never meet another user's or
// another app's conversation of the same session id.
std::string WorkspaceID(const base::Context& ctx) {
  auto inv = agent::InvocationFromContext(ctx);
  // Calls without a session all share this one workspace.
  if (!inv || !inv->session) return "default";
  const session::Session& s = *inv->session;
  std::string out = "session-";
  // Makes the id fit for a folder name: at most 40 characters, each other sign replaced, so "a/b
  // c" becomes "a_b_c". The cast is needed because isalnum is undefined for negative char values.
  for (char c : std::string_view(s.ID()).substr(0, 40)) {
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  }
  // The readable part may be the same for different keys; the digest is not.
  const std::string key = s.AppName() + '\0' + s.UserID() + '\0' + s.ID();
  // Session "s1" gives "session-s1-" and 16 hex digits. The zero bytes in the key mark where each
  // part ends, so app "ab" with user "c" differs from app "a" with user "bc".
  return out + "-" + base::Sha256Hex(key).substr(0, 16);
}

// Whether a skill_run call may set the variable: not the program lookup,
// not the dynamic loader's settings, and only well-formed names.
bool SkillEnvNameAllowed(const std::string& name) {
  // An environment entry is the text "name=value" ended by a zero byte. The name "A=B" with value
  // "x" would therefore be read as A set to "B=x", and a zero byte would cut the entry short.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name != "PATH" && !base::HasPrefix(name, "LD_");
}

Json DocumentsJSON(const std::vector<Document>& docs) {
  Json out = Json::array();
  for (const auto& d : docs) out.push_back({{"path", d.path}, {"content", d.content}});
  return out;
}

Json DocumentPaths(const Skill& s) {
  Json out = Json::array();
  for (const auto& d : s.documents) out.push_back(d.path);
  return out;
}

// The documents of s that were asked for; "document %q not found" for others.
base::Result<std::vector<Document>> Pick(const Skill& s, const std::vector<std::string>& wanted, bool all) {
  // Asking for all documents wins over any list given beside it.
  if (all) return s.documents;
  std::vector<Document> out;
  for (const auto& w : wanted) {
    // A wanted path is only compared with the paths the source listed and never opened here, so
    // "../SKILL.md" is simply not found. One unknown path fails the whole call; otherwise the
    // result keeps the order asked for, repeats included.
    auto it = std::find_if(s.documents.begin(), s.documents.end(), [&](const Document& d) { return d.path == w; });
    if (it == s.documents.end()) return base::Err("document {} not found in skill {}", base::Quote(w), base::Quote(s.summary.name));
    out.push_back(*it);
  }
  return out;
}

// The state behind the four tools. Each public method is one tool's body, and calls may arrive at
// the same time; c_ is not changed after construction, and staging_ orders the runs.
class SkillTools {
 public:
  explicit SkillTools(ToolsConfig c) : c_(std::move(c)) {
    if (!c_.stager) c_.stager = NewCopyStager();
  }

  base::Result<Json> Load(const base::Context& ctx, const LoadArgs& a) {
    auto s = Get(a.skill);
    if (!s) return tl::unexpected(s.error());
    // Runs even when no documents are asked for: the record {"docs": []} is what marks the skill
    // as loaded.
    auto docs = PickAndRecord(ctx, *s, a);
    if (!docs) return tl::unexpected(docs.error());
    return Json{{"skill", s->summary.name},
                {"description", s->summary.description},
                {"instructions", s->body},
                {"documents", DocumentsJSON(*docs)},
                {"available_docs", DocumentPaths(*s)}};
  }

  base::Result<Json> ListDocs(const base::Context&, const SkillArgs& a) {
    auto s = Get(a.skill);
    if (!s) return tl::unexpected(s.error());
    return Json{{"skill", s->summary.name}, {"docs", DocumentPaths(*s)}};
  }

  base::Result<Json> SelectDocs(const base::Context& ctx, const LoadArgs& a) {
    auto s = Get(a.skill);
    if (!s) return tl::unexpected(s.error());
    // Writes under the same key as Load. It does not check that the skill was loaded before.
    auto docs = PickAndRecord(ctx, *s, a);
    if (!docs) return tl::unexpected(docs.error());
    return Json{{"skill", s->summary.name}, {"documents", DocumentsJSON(*docs)}};
  }

  base::Result<Json> Run(const base::Context& ctx, const RunArgs& a) {
    // Everything up to the executor check happens before a workspace is made, so a refused call
    // leaves no folder behind. The trimmed name is used from here on, which makes " demo " and
    // "demo" take the same lock.
    auto name = CheckSkillName(a.skill);
    if (!name) return tl::unexpected(name.error());
    auto argv = codeexec::SplitCommand(a.command);
    if (!argv) return tl::unexpected(argv.error());
    if (argv->empty()) return base::Err("command is required");
    const std::string& program = (*argv)[0];
    // The last part of the path is compared as well, so denying "curl" also refuses
    // "/usr/bin/curl".
    std::string base_name = std::filesystem::path(program).filename().string();
    for (const auto& denied : c_.denied_commands) {
      if (program == denied || base_name == denied) return base::Err("command {} is denied", base::Quote(program));
    }
    for (const auto& [key, value] : a.env) {
      if (!SkillEnvNameAllowed(key)) return base::Err("environment variable {} may not be set", base::Quote(key));
    }
    if (!c_.engine || !c_.engine->Manager() || !c_.engine->Runner()) {
      return base::Err("skill code executor is not configured");
    }
    const std::string workspace_id = WorkspaceID(ctx);
    // Staging replaces the skill's folder: calls of one turn running the same
    // skill in one conversation take turns, so that none removes the folder
    // another is copying or running in.
    auto staging = staging_.Lock(workspace_id + "/" + *name);
    // The lock is held until Run returns, so it covers the program as well as the copying. Runs of
    // different skills in one conversation hold different locks and may share the workspace at the
    // same time.
    auto ws = c_.engine->Manager()->CreateWorkspace(ctx, workspace_id);
    if (!ws) return tl::unexpected(ws.error());
    auto staged = c_.stager->StageSkill(
        ctx, StageRequest{.skill_name = *name, .repository = c_.repository, .engine = c_.engine, .workspace = *ws});
    if (!staged) return tl::unexpected(staged.error());

    codeexec::ProgramSpec spec;
    spec.command = program;
    spec.args.assign(argv->begin() + 1, argv->end());
    // Nothing of our own environment (keys, tokens, proxies) reaches the
    // skill: it sees the default PATH, its name and what the call sets.
    spec.clean_env = true;
    spec.env = a.env;
    spec.caller_env = a.env;
    // Set after the call's variables are copied, so a SKILL_NAME sent by the call is overwritten
    // in env; caller_env keeps what the call sent.
    spec.env[std::string(kSkillNameEnv)] = *name;
    spec.cwd = staged->workspace_path;
    spec.timeout = c_.run_timeout;
    // A call can shorten the limit but not extend it: with the default of 300000 ms, 5 seconds
    // gives 5000 and 600 seconds stays at 300000. Zero or less keeps the configured limit.
    if (a.timeout_seconds > 0) spec.timeout = std::min(spec.timeout, std::chrono::milliseconds(a.timeout_seconds * 1000));
    auto r = c_.engine->Runner()->RunProgram(ctx, *ws, spec);
    // Only a failure of the runner is an error here. A program that ends with a non-zero code is a
    // normal result, so the model can read its exit code and stderr.
    if (!r) return tl::unexpected(r.error());
    Json out{{"skill", *name},
             {"command", a.command},
             {"workdir", staged->workspace_path},
             {"exit_code", r->exit_code},
             {"stdout", r->stdout_text},
             {"stderr", r->stderr_text},
             {"duration_ms", r->duration.count()}};
    // The member is present only after a time-out.
    if (r->timed_out) out["timed_out"] = true;
    return out;
  }

 private:
  // The documents the call asks for, recorded in the session state as the skill's loaded ones.
  base::Result<std::vector<Document>> PickAndRecord(const base::Context& ctx, const Skill& s, const LoadArgs& a) {
    auto docs = Pick(s, a.docs, a.include_all_docs);
    if (!docs) return docs;
    Json selected = Json::array();
    for (const auto& d : *docs) selected.push_back(d.path);
    // Only paths are stored, not contents. The key uses the name in the skill's own summary, not
    // the text the caller typed. If recording fails the call fails, so a reply with documents is
    // not sent without its record.
    if (auto st = SetSessionState(ctx, LoadedSkillKey(AgentName(ctx), s.summary.name), Json{{"docs", selected}});
        !st) {
      return tl::unexpected(st.error());
    }
    return docs;
  }

  base::Result<Skill> Get(const std::string& name) {
    if (!c_.repository) return base::Err("skill repository is not configured");
    // Only a lookup in the source follows, so the folder-name rules of CheckSkillName are not
    // applied here.
    std::string n(base::TrimSpace(name));
    if (n.empty()) return base::Err("skill is required");
    return c_.repository->Get(n);
  }

  ToolsConfig c_;
  base::KeyedMutex staging_;  // by workspace and skill
};

template <class Args>
std::shared_ptr<tool::Tool> Make(std::shared_ptr<SkillTools> t, std::string name, std::string description,
                                 base::Result<Json> (SkillTools::*method)(const base::Context&, const Args&),
                                 std::map<std::string, std::string> descriptions) {
  return tool::NewFunctionTool<Args>(
      std::move(name), std::move(description),
      [t, method](const base::Context& ctx, const Args& a) { return ((*t).*method)(ctx, a); },
      {.descriptions = std::move(descriptions)});
}

}  // namespace

std::vector<std::shared_ptr<tool::Tool>> NewSkillTools(ToolsConfig config) {
  // One object for all tools, since the staging locks work only among calls that share it.
  auto t = std::make_shared<SkillTools>(std::move(config));
  const std::string skill = "The skill's name as listed.";
  return {
      Make<LoadArgs>(t, "skill_load", "Load a skill: its instructions and, when asked, some of its documents.",
                     &SkillTools::Load,
                     {{"skill", skill}, {"docs", "Optional document paths of the skill to include."},
                      {"include_all_docs", "Include every document of the skill."}}),
      Make<SkillArgs>(t, "skill_list_docs", "List the documents a skill offers.", &SkillTools::ListDocs,
                      {{"skill", skill}}),
      Make<LoadArgs>(t, "skill_select_docs", "Read chosen documents of a loaded skill.", &SkillTools::SelectDocs,
                     {{"skill", skill}, {"docs", "Document paths of the skill to read."},
                      {"include_all_docs", "Read every document of the skill."}}),
      Make<RunArgs>(t, "skill_run",
                    "Run one command of a skill in its staged folder. The command is split into words like a "
                    "shell would, but runs without a shell: give the interpreter and the script path from the "
                    "skill document, then the script's arguments.",
                    &SkillTools::Run,
                    {{"skill", skill},
                     {"command", "The command line, such as: python3 scripts/convert.py --input in.txt"},
                     {"env", "Optional extra environment variables."},
                     {"timeout_seconds", "Optional time limit in seconds."}}),
  };
}

}  // namespace brindell::agent::skill
